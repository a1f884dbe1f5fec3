// The real service end to end (through the service host, nginx on loopback as the origins: a plain
// one for simple mode and one of the content network for block mode) with downloads into the
// cache, where one record serves every account: the cache's files and folders are the service's
// own. The account that asks first for a cache download (daemon) is given nothing it could write,
// and the desktop user's call and player get the origin's bytes. A cache file that an earlier
// version gave to the account that asked first (that account holding a descriptor open across the
// restart, or having written other bytes into the finished file in place) is taken back at the
// start: it is the service's again, the download is not COMPLETE until its bytes were checked,
// and what the account wrote, before or after the restart, is never served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

// The file's own namespace: the test files of a program compile together (the unity build).
namespace {
namespace cacheownership {

using namespace std::chrono_literals;
using qbtest::CallingAs;
using qbtest::FileSnapshot;
using qbtest::gidOf;
using qbtest::uidOf;

constexpr const char* kDesktopUser = "nobody";
constexpr const char* kFirstAsker = "daemon";
constexpr size_t kCacheFileSize = 2u << 20;
constexpr int64_t kCacheHashBlock = 512 * 1024;
// What the first asker writes over the download's bytes: one run in the middle of the file.
constexpr size_t kOtherBytesOffset = 700000;
constexpr size_t kOtherBytesLength = 65536;

class CLIEndToEndCacheOwnershipTest : public qbtest::AccountsServiceTest {
protected:
    // The files of the origins, one per case: written before the origins start (the content
    // network's origin hashes what it finds at its start).
    struct Download {
        std::string name;
        bool blocks;
        std::string url;
    };

    // The fixture's origin serves simple mode (each download's file of its own, none shared).
    CLIEndToEndCacheOwnershipTest() : AccountsServiceTest({.accounts = {kDesktopUser, kFirstAsker}, .originSize = 0}) {}

    // The origin file of each download (random bytes), then the content network's origin (the
    // fixture's further origin over its folder "blocks") when a download is in block mode. Call
    // it under ASSERT_NO_FATAL_FAILURE.
    void startOrigins(std::vector<Download>& downloads) {
        bool blocks = false;
        for (Download& download : downloads) {
            blocks = blocks || download.blocks;
            if (download.blocks) {
                m_contents[download.name] = folderFile("blocks", download.name, kCacheFileSize);
            } else {
                m_contents[download.name] = qbtest::randomContent(kCacheFileSize);
                qbtest::writeFile(originFolder() + "/" + download.name, m_contents[download.name]);
            }
        }
        if (blocks) {
            ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", kCacheHashBlock, "", m_blocksOrigin));
        }
        for (Download& download : downloads) {
            download.url = (download.blocks ? *m_blocksOrigin : nginx()).url("/" + download.name);
        }
    }
    const std::string& originBytes(const Download& download) { return m_contents[download.name]; }

    // The service for the desktop user, installed where every account may reach its folders (as
    // an installation below /opt is): what keeps another account from the cache's files is their
    // own owner and mode, and the cache folder's. With a cache folder, its path is the setting an
    // earlier version left (global_cachefolderpath, imported at the first start); else the cache
    // is the installation's Cache/. Call it under ASSERT_NO_FATAL_FAILURE.
    void startService(const std::string& cache = std::string()) {
        m_cacheFolder = cache;
        ASSERT_NO_FATAL_FAILURE(AccountsServiceTest::startService(
            {.desktopUser = kDesktopUser,
             .callingAccount = kDesktopUser,
             .dataDat = cache.empty() ? "" : "global_cachefolderpath=" + cache + "\n\n",
             .reachableByEveryAccount = true}));
        ASSERT_EQ(::chmod(service->machine().dir().path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(service->machine().install().c_str(), 0755), 0);
        ASSERT_TRUE(qbtest::runAsUser(kFirstAsker, [&] {
            return ::access(cacheFolder().c_str(), X_OK) == 0;
        })) << "the first asker cannot reach the cache folder";
    }

    // The first asker's cache download, finished: its path. Call it under ASSERT_NO_FATAL_FAILURE.
    void downloadAsFirstAsker(const Download& download, std::string& path) {
        const CallingAs first(*service, kFirstAsker);
        ASSERT_EQ(service->downloadFile(download.url), "null") << diagnostics();
        const std::map<std::string, std::string> attributes = service->waitForEnd(download.url, 120s);
        ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
        path = attributes.at("path");
        ASSERT_EQ(path.rfind(cacheFolder() + "/", 0), 0u) << path;
        ASSERT_TRUE(qbtest::readFile(path) == originBytes(download)) << "other bytes";
    }

    // The desktop user plays the download and asks for it: the player gets exactly the origin's
    // bytes, the call is answered null, and the download ends COMPLETE at the path with those bytes.
    // The player asks first, while a download taken back is not finished yet, and the file is
    // looked at once the player has ended.
    void desktopUserGetsTheOriginsBytes(const Download& download, const std::string& path) {
        const CallingAs desktop(*service, kDesktopUser);
        const std::string folder = home() + "/player-" + download.name;
        ASSERT_TRUE(qbtest::makeFolderFor(kDesktopUser, folder, 0755)) << folder;
        const pid_t player = service->startPlayerAs(download.url, folder, kDesktopUser);
        ASSERT_GT(player, 0);
        // (A download taken back is DISCONNECTED until the player's call starts it.)
        qbtest::waitUntil([&] { return service->fileAttributes(download.url)["status"] != "DISCONNECTED"; },
                          30s);
        EXPECT_EQ(service->downloadFile(download.url), "null") << diagnostics();
        const std::string answer = qbtest::Service::playerAnswer(player, folder);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
            << answer.substr(0, 300) << QBTestTempDir::read(folder + "/curl.err") << diagnostics();
        EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == originBytes(download))
            << "the player was served other bytes";
        const std::map<std::string, std::string> attributes =
            service->waitForStatus(download.url, "COMPLETE", 120s);
        EXPECT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
        EXPECT_EQ(attributes.at("path"), path);
        EXPECT_TRUE(qbtest::readFile(path) == originBytes(download)) << "the cache file holds other bytes";
    }

    // The cache file and every folder from the cache folder down to it: the service's (root's),
    // and writable by no group or other account.
    void expectTheServicesOwn(const std::string& path) {
        const FileSnapshot file = FileSnapshot::of(path);
        EXPECT_EQ(file.owner, 0u) << path;
        EXPECT_EQ(file.mode & (S_IWGRP | S_IWOTH), 0u) << path << ": mode " << std::oct << file.mode;
        for (std::string folder = path.substr(0, path.rfind('/'));;
             folder = folder.substr(0, folder.rfind('/'))) {
            const FileSnapshot status = FileSnapshot::of(folder);
            EXPECT_EQ(status.owner, 0u) << folder;
            EXPECT_EQ(status.mode & (S_IWGRP | S_IWOTH), 0u)
                << folder << ": mode " << std::oct << status.mode;
            if (folder.size() <= cacheFolder().size()) {
                break;
            }
        }
    }

    // The first asker opens the file for writing (a descriptor, -1 when refused; errno then says
    // why).
    static int openForWritingAsFirstAsker(const std::string& path, int& error) {
        int fd = -1;
        error = 0;
        qbtest::runAsUser(kFirstAsker, [&] {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
            return fd >= 0;
        });
        return fd;
    }

    // Other bytes of the same length written through the descriptor in the middle of the file.
    static void writeOtherBytes(int fd) {
        const std::string other(kOtherBytesLength, 'X');
        EXPECT_EQ(::pwrite(fd, other.data(), other.size(), static_cast<off_t>(kOtherBytesOffset)),
                  static_cast<ssize_t>(other.size()));
    }

    // The origin of the download.
    QBTestNginx& originOf(const Download& download) {
        return download.blocks ? *m_blocksOrigin : nginx();
    }

    // The body bytes the origin sent for the download's file in the requests its access log holds
    // from the offset on (nginx's combined format: ..."GET /name HTTP/1.1" status bytes ...).
    static size_t bytesServed(QBTestNginx& origin, size_t offset, const Download& download) {
        const std::string log = origin.accessLog();
        const std::string request = "\"GET /" + download.name + " HTTP/";
        size_t bytes = 0;
        for (size_t at = log.find(request, offset); at != std::string::npos; at = log.find(request, at + 1)) {
            const size_t end = log.find("\" ", at + 1);
            unsigned status = 0;
            unsigned long long sent = 0;
            if (end != std::string::npos &&
                std::sscanf(log.c_str() + end + 2, "%u %llu", &status, &sent) == 2) {
                bytes += static_cast<size_t>(sent);
            }
        }
        return bytes;
    }
    static size_t accessLogLength(QBTestNginx& origin) { return origin.accessLog().size(); }

    std::string cacheFolder() const {
        return m_cacheFolder.empty() ? service->machine().install() + "/Cache" : m_cacheFolder;
    }

    // The state an earlier version left with the service stopped: the download's file given to
    // the first asker, and the record's identity of its file naming that account as its owner
    // (the earlier version took the identity once it had given the file away). Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void giveToFirstAskerAsAnEarlierVersionDid(const Download& download, const std::string& path) {
        ASSERT_EQ(::chown(path.c_str(), uidOf(kFirstAsker), gidOf(kFirstAsker)), 0) << path;
        std::string pin = service->storedMember(download.url, "dataFileId");
        ASSERT_GE(pin.size(), 2u) << "no identity kept";
        pin = pin.substr(1, pin.size() - 2);  // without its quotes
        // "device:inode:owner[:birth]": the third field names the owner.
        const size_t second = pin.find(':', pin.find(':') + 1);
        ASSERT_NE(second, std::string::npos) << pin;
        const size_t third = pin.find(':', second + 1);
        pin = pin.substr(0, second + 1) + std::to_string(uidOf(kFirstAsker)) +
              (third == std::string::npos ? std::string() : pin.substr(third));
        std::ofstream(service->machine().stateFile(), std::ios::binary | std::ios::app)
            << "\n{\n  \"updates\": {\n    \"files\": {\n      \"0:" << download.url
            << "\": {\"dataFileId\": \"" << pin << "\"}\n    }\n  }\n}\n";
        ASSERT_EQ(service->storedMember(download.url, "dataFileId"), "\"" + pin + "\"");
    }

    QBTestNginx* m_blocksOrigin = nullptr;  // the fixture's
    std::map<std::string, std::string> m_contents;
    std::string m_cacheFolder;  // the setting's; empty: the installation's Cache/
};

// daemon asks first for a cache download (simple and block mode). Finished, its file and the
// folders it lies in are the service's, and daemon cannot open the file for writing: what it tries
// to write never reaches the file, and the desktop user's downloadFile and player get the origin's
// bytes.
TEST_F(CLIEndToEndCacheOwnershipTest, TheAccountThatAsksFirstCannotWriteTheCacheFile) {
    std::vector<Download> downloads = {{"simple.bin", false, ""}, {"blocks.bin", true, ""}};
    ASSERT_NO_FATAL_FAILURE(startOrigins(downloads));
    ASSERT_NO_FATAL_FAILURE(startService());
    for (const Download& download : downloads) {
        SCOPED_TRACE(download.name);
        std::string path;
        ASSERT_NO_FATAL_FAILURE(downloadAsFirstAsker(download, path));
        expectTheServicesOwn(path);
        int error = 0;
        const int fd = openForWritingAsFirstAsker(path, error);
        EXPECT_LT(fd, 0) << "the first asker may write the cache file";
        if (fd >= 0) {
            writeOtherBytes(fd);  // what the first asker could do with it
            ::close(fd);
        } else {
            EXPECT_EQ(error, EACCES);
        }
        desktopUserGetsTheOriginsBytes(download, path);
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The cache files an earlier version gave to daemon, the first asker (simple and block mode): daemon
// wrote other bytes into a finished file in place; or holds a descriptor open across the restart
// and writes through it once the service runs again; or gave the file a second name (a hard link)
// in a folder of its own and wrote through that name. At its start the service takes each file
// back: it is the service's, the download is not reported COMPLETE before its bytes were checked
// (block mode: verified hash block by hash block, what does not match fetched again; simple mode:
// fetched again from its first byte), and the desktop user's downloadFile and player get the
// origin's bytes. daemon's second name keeps the old file, daemon's with daemon's bytes, and what
// daemon writes through it afterwards reaches nothing of the download's.
TEST_F(CLIEndToEndCacheOwnershipTest, ACacheFileAnEarlierVersionGaveAwayIsTakenBackAtStart) {
    enum class Wrote { IN_PLACE, THROUGH_HELD_DESCRIPTOR, THROUGH_LINK };
    struct Case {
        Download download;
        Wrote wrote;  // IN_PLACE and THROUGH_LINK before the restart, else after it
        std::string path;
        int held = -1;
        std::string link;  // daemon's second name of the file
    };
    std::vector<Download> downloads = {{"simple-in-place.bin", false, ""}, {"simple-held.bin", false, ""},
                                       {"simple-linked.bin", false, ""},   {"blocks-in-place.bin", true, ""},
                                       {"blocks-held.bin", true, ""},      {"blocks-linked.bin", true, ""}};
    ASSERT_NO_FATAL_FAILURE(startOrigins(downloads));
    std::vector<Case> cases;
    for (const Download& download : downloads) {
        const Wrote wrote = download.name.find("in-place") != std::string::npos ? Wrote::IN_PLACE
                            : download.name.find("held") != std::string::npos ? Wrote::THROUGH_HELD_DESCRIPTOR
                                                                              : Wrote::THROUGH_LINK;
        cases.push_back({download, wrote, "", -1, ""});
    }
    ASSERT_NO_FATAL_FAILURE(startService());
    for (Case& c : cases) {
        SCOPED_TRACE(c.download.name);
        ASSERT_NO_FATAL_FAILURE(downloadAsFirstAsker(c.download, c.path));
    }
    ASSERT_EQ(service->stop(), 0) << diagnostics();

    // daemon's own folder, beside the installation on its file system.
    const std::string daemonsFolder = ownFolder(kFirstAsker);
    for (Case& c : cases) {
        SCOPED_TRACE(c.download.name);
        ASSERT_NO_FATAL_FAILURE(giveToFirstAskerAsAnEarlierVersionDid(c.download, c.path));
        if (c.wrote == Wrote::THROUGH_LINK) {
            c.link = daemonsFolder + "/" + c.download.name;
            ASSERT_TRUE(qbtest::runAsUser(kFirstAsker, [&] {
                return ::link(c.path.c_str(), c.link.c_str()) == 0;
            })) << "daemon could not link its file";
        }
        int error = 0;
        c.held = openForWritingAsFirstAsker(c.link.empty() ? c.path : c.link, error);
        ASSERT_GE(c.held, 0) << "the first asker's file: " << error;
        if (c.wrote != Wrote::THROUGH_HELD_DESCRIPTOR) {
            writeOtherBytes(c.held);
        }
    }

    const size_t plainLogBefore = accessLogLength(nginx());
    const size_t blocksLogBefore = accessLogLength(*m_blocksOrigin);
    ASSERT_TRUE(service->start()) << diagnostics();
    for (Case& c : cases) {
        SCOPED_TRACE(c.download.name);
        const std::map<std::string, std::string> attributes = service->fileAttributes(c.download.url);
        EXPECT_NE(attributes.at("status"), "COMPLETE") << "finished over bytes no one checked";
        expectTheServicesOwn(c.path);
        if (c.wrote == Wrote::THROUGH_HELD_DESCRIPTOR) {
            writeOtherBytes(c.held);
        }
        desktopUserGetsTheOriginsBytes(c.download, c.path);
        if (c.wrote == Wrote::THROUGH_LINK) {
            // daemon's name: the old file, daemon's, with daemon's bytes; what daemon writes
            // through it now reaches nothing of the download's.
            const FileSnapshot linked = FileSnapshot::of(c.link);
            EXPECT_EQ(linked.owner, uidOf(kFirstAsker));
            EXPECT_NE(linked.inode, FileSnapshot::of(c.path).inode) << "daemon's name is the download's file";
            EXPECT_EQ(qbtest::readFile(c.link).substr(kOtherBytesOffset, kOtherBytesLength),
                      std::string(kOtherBytesLength, 'X'));
            writeOtherBytes(c.held);
            EXPECT_TRUE(qbtest::readFile(c.path) == originBytes(c.download))
                << "daemon wrote into the cache file";
        }
        ::close(c.held);
        // How the bytes were checked: simple mode fetched the whole file again; block mode verified
        // what it kept and fetched again only the hash block the other bytes lay in (the hash
        // blocks' one-byte requests aside).
        const size_t fetched = bytesServed(originOf(c.download),
                                           c.download.blocks ? blocksLogBefore : plainLogBefore, c.download);
        if (!c.download.blocks) {
            EXPECT_GE(fetched, kCacheFileSize);
        } else if (c.wrote != Wrote::THROUGH_HELD_DESCRIPTOR) {
            EXPECT_GE(fetched, static_cast<size_t>(kCacheHashBlock));
            EXPECT_LT(fetched, static_cast<size_t>(2 * kCacheHashBlock));
        } else {
            EXPECT_LT(fetched, static_cast<size_t>(kCacheHashBlock));
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A cache folder that is not the service's own: the desktop user's (with its project folder, and
// a private one in it), or shared by every account with the sticky bit (daemon's private folder
// and the desktop user's folder in it, under names such as the service gives its own folders). A
// cache download's file there that an earlier version gave to daemon is taken back at the next
// start all the same; every other account's folder keeps its owner and mode through that start and
// the one after.
TEST_F(CLIEndToEndCacheOwnershipTest, FoldersInACacheFolderThatIsNotTheServicesStayTheirOwners) {
    struct Folder {
        std::string below;  // "" for the cache folder itself
        std::string account;
        mode_t mode;
    };
    const struct {
        const char* name;
        std::vector<Folder> folders;
    } cases[] = {
        {"users-cache",
         {{"", kDesktopUser, 0755}, {"proj", kDesktopUser, 0775}, {"proj/deep", kDesktopUser, 0700}}},
        {"shared-cache", {{"", "root", 01777}, {"7", kFirstAsker, 0700}, {"a", kDesktopUser, 0775}}},
    };
    std::vector<Download> downloads;
    for (const auto& c : cases) {
        downloads.push_back({std::string(c.name) + ".bin", false, ""});
    }
    ASSERT_NO_FATAL_FAILURE(startOrigins(downloads));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string cache = home() + "/" + c.name;
        std::map<std::string, FileSnapshot> before;
        for (const Folder& folder : c.folders) {
            const std::string path = folder.below.empty() ? cache : cache + "/" + folder.below;
            ASSERT_TRUE(qbtest::makeFolderFor(folder.account, path, folder.mode)) << path;
        }
        for (const Folder& folder : c.folders) {
            const std::string path = folder.below.empty() ? cache : cache + "/" + folder.below;
            before[path] = FileSnapshot::of(path);
        }
        // Owner and mode of each folder as they were made (the cache folder gains the service's
        // folder, so only those are compared for it).
        const auto expectFoldersKept = [&](const char* when) {
            for (const auto& [path, was] : before) {
                const FileSnapshot now = FileSnapshot::of(path);
                if (path == cache) {
                    EXPECT_EQ(now.owner, was.owner) << when << ": " << path;
                    EXPECT_EQ(now.mode, was.mode) << when << ": " << path;
                } else {
                    EXPECT_EQ(now, was) << when << ": " << path;
                }
            }
        };
        ASSERT_NO_FATAL_FAILURE(startService(cache));
        std::string path;
        ASSERT_NO_FATAL_FAILURE(downloadAsFirstAsker(downloads[i], path));
        ASSERT_EQ(service->stop(), 0) << diagnostics();
        expectFoldersKept("after the first start");
        ASSERT_NO_FATAL_FAILURE(giveToFirstAskerAsAnEarlierVersionDid(downloads[i], path));
        const FileSnapshot givenAway = FileSnapshot::of(path);

        ASSERT_TRUE(service->start()) << diagnostics();
        const FileSnapshot taken = FileSnapshot::of(path);
        EXPECT_EQ(taken.owner, 0u) << "the file given away is still the first asker's";
        EXPECT_NE(taken.inode, givenAway.inode) << "the file given away is still the download's";
        EXPECT_NE(service->fileAttributes(downloads[i].url).at("status"), "COMPLETE")
            << "finished over bytes no one checked";
        ASSERT_EQ(service->stop(), 0) << diagnostics();
        expectFoldersKept("after the second start");

        ASSERT_TRUE(service->start()) << diagnostics();
        ASSERT_EQ(service->stop(), 0) << diagnostics();
        expectFoldersKept("after the third start");
    }
}

}  // namespace cacheownership
}  // namespace
