// The real service end to end (through the service host, nginx on loopback as the origin) acting
// for the desktop user "nobody" in the places a caller may name: a shared sticky folder (like
// /tmp), a folder of root's that the user may not write, and the user's own folder. Whatever the
// user, another account or a caller does around a download (another account's file put at its
// name, its own file removed, cut or edited, a file of root's renamed over it, the service killed
// or its control plane gone meanwhile), the service acts with the user's rights and on the
// download's own file only: another account's file keeps its name, owner, inode, mode and bytes,
// a file the download was written into in place is never removed, and a call that only looks at
// a download writes nothing. The user's own downloads still land, resume, delete and reset as
// before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QBJson.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestChallenge.h"
#include "QBTestFakeCn.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
using qbtest::FileSnapshot;
using qbtest::isChallenge;
using qbtest::tokenOf;
using qbtest::uidOf;

// The desktop user the downloads are asked for.
constexpr const char* kRightsUser = "nobody";
// A small file comes at once; a slow one (the origin's /slow/ location, 1 MB/s) runs for about
// four seconds: long enough to pause it, cut it, or stop the service while it runs.
constexpr size_t kRightsFileSize = 200000;
constexpr size_t kRightsSlowSize = 4u << 20;
constexpr const char* kRightsDiskError = "Disk Error.Permission denied";

// The calls come from the desktop user. The folders a caller names: the shared sticky folder of
// root's, a folder of root's that only root may write, and the user's own folder.
class CLIEndToEndUserRightsTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndUserRightsTest() : AccountsServiceTest({.slowRate = "1m"}) {}

    void SetUp() override {
        AccountsServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(qbtest::makeFolderFor("root", roots(), 0755));
        ASSERT_TRUE(qbtest::makeFolderFor(kRightsUser, user(), 0755));
    }

    // The service, for the desktop user, who calls. Call it under ASSERT_NO_FATAL_FAILURE.
    void startService(ServiceStart start = {}) {
        start.desktopUser = kRightsUser;
        start.callingAccount = kRightsUser;
        AccountsServiceTest::startService(start);
    }

    std::string roots() const { return home() + "/roots"; }
    std::string user() const { return home() + "/user"; }

    // A file of the origin with random bytes: its URL (slow: served at 1 MB/s).
    std::string originFile(const std::string& name, size_t size, bool slow = false) {
        return AccountsServiceTest::originFile(name, size, slow ? "slow" : "");
    }

    // Waits until the engine took back the finished download whose file holds other bytes (what
    // a look at it asked for).
    bool waitForTakeBack(const std::string& url) {
        return service->waitForLog("' of the COMPLETE download '" + url + "' no longer holds its ", 30s);
    }

    // registerUrl of the URL in a new URL set, with resetdownload: the "result" member.
    std::string registerUrlAgain(const std::string& url) {
        std::unique_ptr<QBJsonObject> set = service->apiObject("function=createUrlSet&cid=0");
        const QBJsonData* id = set ? set->get("urlSetId") : nullptr;
        if (id == nullptr) {
            return "no url set";
        }
        std::unique_ptr<QBJsonObject> answer =
            service->apiObject("function=registerUrl&cid=0&urlSetId=" + id->serialize(-1) +
                               "&resetdownload=1&url=" + qbtest::Service::encode(url));
        const QBJsonData* result = answer ? answer->get("result") : nullptr;
        return result == nullptr ? "no result" : result->serialize(-1);
    }

    // A download stopped while it runs into the shared sticky folder, and another account (null:
    // nobody) that puts a file of its own at its ".part" name meanwhile, with this mode.
    struct ResumeCase {
        const char* name;
        const char* account;
        mode_t mode;
    };
    static std::string sharedName(const std::string& stem, size_t index) {
        return stem + std::to_string(index) + ".bin";
    }
    // Starts as many slow downloads into the shared folder ("<stem>N.bin", proved by the user),
    // each twice the usual slow size (some eight seconds): every path is proved first and then
    // the downloads are asked for back to back, so that on a loaded machine the first still runs
    // when the test stops the service. Then waits until each runs with its ".part" file there.
    // Their URLs.
    void startRunningInShared(const std::string& stem, size_t count, std::vector<std::string>& urls) {
        for (size_t i = 0; i < count; ++i) {
            const std::string name = sharedName(stem, i);
            const std::string path = sticky() + "/" + name;
            urls.push_back(originFile(name, 2 * kRightsSlowSize, true));
            const std::string challenge = service->downloadFile(urls.back(), path);
            ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, path, tokenOf(challenge)));
        }
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(service->downloadFile(urls[i], sticky() + "/" + sharedName(stem, i)), "null")
                << diagnostics();
        }
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(service->waitForProgress(urls[i], 60s)["status"], "DOWNLOADING") << diagnostics();
            ASSERT_TRUE(waitForPartFile(sticky() + "/" + sharedName(stem, i) + ".part"))
                << "placed at " << service->fileAttributes(urls[i])["path"] << diagnostics();
        }
    }
    // With the downloads stopped, each ".part" file still the user's: the user removes it and the
    // case's account puts its own file there. Snapshots of those files by path.
    void replacePartFiles(const std::string& stem, const std::vector<ResumeCase>& cases,
                          std::map<std::string, FileSnapshot>& theirs) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string part = sticky() + "/" + sharedName(stem, i) + ".part";
            const FileSnapshot stopped = FileSnapshot::of(part);
            ASSERT_TRUE(stopped.exists && stopped.owner == uidOf(kRightsUser))
                << cases[i].name << ": " << stopped << "\n"
                << diagnostics();
            if (cases[i].account != nullptr) {
                ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::unlink(part.c_str()) == 0; }));
                ASSERT_TRUE(
                    qbtest::makeFileAsUser(cases[i].account, part, "another account's file", cases[i].mode));
                theirs[part] = FileSnapshot::of(part);
            }
        }
    }
    // Once resumed (askAgain: by a downloadFile of each, which finds it DISCONNECTED): a download
    // whose ".part" name another account took pauses with the disk error, that file neither filled
    // nor moved to the download's name; an untouched one completes byte for byte, as the user's file.
    void expectResumed(const std::string& stem, const std::vector<ResumeCase>& cases,
                       const std::vector<std::string>& urls, std::map<std::string, FileSnapshot>& theirs,
                       bool askAgain) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const std::string name = sharedName(stem, i);
            const std::string target = sticky() + "/" + name;
            if (askAgain) {
                EXPECT_EQ(service->fileAttributes(urls[i])["status"], "DISCONNECTED") << diagnostics();
                ASSERT_EQ(service->downloadFile(urls[i]), "null") << diagnostics();
            }
            const std::map<std::string, std::string> attributes = service->waitForEnd(urls[i], 120s);
            if (cases[i].account != nullptr) {
                EXPECT_EQ(attributes.at("status"), "PAUSED") << diagnostics();
                EXPECT_EQ(attributes.at("errorstring"), kRightsDiskError) << diagnostics();
                EXPECT_EQ(FileSnapshot::of(target + ".part"), theirs[target + ".part"]);
                EXPECT_FALSE(qbtest::exists(target)) << "moved to the download's name";
            } else {
                EXPECT_EQ(attributes.at("status"), "COMPLETE")
                    << attributes.at("errorstring") << diagnostics();
                EXPECT_EQ(attributes.at("path"), target);
                EXPECT_TRUE(qbtest::readFile(target) == originBytes(name)) << "other bytes";
                EXPECT_EQ(FileSnapshot::of(target).owner, uidOf(kRightsUser));
            }
        }
    }
    // Waits (bounded) until the running download's ".part" file at the proved path exists and
    // holds bytes: the download was placed where its caller proved, and is written there.
    static bool waitForPartFile(const std::string& part) {
        return qbtest::waitUntil(
            [&] {
                const FileSnapshot snapshot = FileSnapshot::of(part);
                return snapshot.exists && !snapshot.bytes.empty();
            },
            std::chrono::seconds(60));
    }
};

// Another account's file comes to a download's name in the shared sticky folder once the user's
// own file left it: after the user proved the name (its token file goes then) and before the
// download starts, after the download finished and the user removed it, or at its ".part" name
// while it was paused. Neither starting the download nor resetting it (downloadFile or registerUrl
// with resetdownload; a finished one at once or after a look that paused it) removes or writes
// that file.
TEST_F(CLIEndToEndUserRightsTest, AnotherAccountsFileAtADownloadsNameIsNeverRemoved) {
    ASSERT_NO_FATAL_FAILURE(startService());
    enum class Then { START, RESET_BY_DOWNLOAD, RESET_BY_REGISTER };
    enum class Before { FINISHED, LOOKED_AT, PAUSED };
    struct Case {
        const char* name;
        Then then;
        // For a reset: the download finished, finished and then looked at (a getFileAttributes,
        // which pauses it), or paused while it ran (its ".part" file the one replaced).
        Before before;
        const char* account;
    };
    const Case cases[] = {
        {"proved with wait, then started", Then::START, Before::FINISHED, "root"},
        {"proved with wait, then started (daemon's file)", Then::START, Before::FINISHED, "daemon"},
        {"downloadFile&resetdownload of the finished download", Then::RESET_BY_DOWNLOAD, Before::FINISHED,
         "root"},
        {"downloadFile&resetdownload once a look paused it", Then::RESET_BY_DOWNLOAD, Before::LOOKED_AT,
         "daemon"},
        {"downloadFile&resetdownload of the paused download", Then::RESET_BY_DOWNLOAD, Before::PAUSED,
         "root"},
        {"registerUrl&resetdownload of the finished download", Then::RESET_BY_REGISTER, Before::FINISHED,
         "daemon"},
        {"registerUrl&resetdownload once a look paused it", Then::RESET_BY_REGISTER, Before::LOOKED_AT,
         "root"},
        {"registerUrl&resetdownload of the paused download", Then::RESET_BY_REGISTER, Before::PAUSED,
         "daemon"},
    };
    std::map<std::string, FileSnapshot> theirs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "x" + std::to_string(i) + ".bin";
        const std::string url = originFile(
            name, c.before == Before::PAUSED ? kRightsSlowSize : kRightsFileSize, c.before == Before::PAUSED);
        // The name the other account's file comes to.
        const std::string target = sticky() + "/" + name + (c.before == Before::PAUSED ? ".part" : "");
        const std::string bytes = std::string(c.account) + "'s own file";
        if (c.then == Then::START) {
            const std::string challenge = service->downloadFile(url, target);
            ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, tokenOf(challenge)));
            qbtest::Service::Caller waiting;
            waiting.query = "&wait=1";
            ASSERT_EQ(service->downloadFile(url, target, waiting), "null") << diagnostics();
            ASSERT_FALSE(qbtest::exists(target)) << "the proved token file went";
            ASSERT_TRUE(qbtest::makeFileAsUser(c.account, target, bytes, 0644));
            theirs[target] = FileSnapshot::of(target);
            ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
            const std::map<std::string, std::string> attributes = service->waitForEnd(url, 120s);
            // Written under its ".part" name, it finds the name taken at its move.
            EXPECT_EQ(attributes.at("status"), "PAUSED") << diagnostics();
            EXPECT_EQ(attributes.at("errorstring"), kRightsDiskError) << diagnostics();
            EXPECT_TRUE(qbtest::readFile(target + ".part") == originBytes(name))
                << "the download's bytes are kept";
        } else {
            if (c.before == Before::PAUSED) {
                ASSERT_NO_FATAL_FAILURE(downloadRunning(url, sticky() + "/" + name));
                ASSERT_NO_FATAL_FAILURE(pause(url));
            } else {
                ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
            }
            ASSERT_EQ(FileSnapshot::of(target).owner, uidOf(kRightsUser));
            ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::unlink(target.c_str()) == 0; }));
            ASSERT_TRUE(qbtest::makeFileAsUser(c.account, target, bytes, 0644));
            theirs[target] = FileSnapshot::of(target);
            if (c.before == Before::LOOKED_AT) {
                EXPECT_EQ(service->fileAttributes(url)["status"], "PAUSED");
                ASSERT_TRUE(waitForTakeBack(url)) << diagnostics();
            }
            if (c.then == Then::RESET_BY_DOWNLOAD) {
                qbtest::Service::Caller reset;
                reset.query = "&resetdownload=1";
                EXPECT_EQ(service->downloadFile(url, "", reset), "null") << diagnostics();
            } else {
                EXPECT_EQ(registerUrlAgain(url), "null") << diagnostics();
            }
        }
        EXPECT_EQ(FileSnapshot::of(target), theirs[target]);
    }
    // Nothing goes later either (a housekeeping pass, the reset downloads' own ends).
    service->api("function=runPeriodicTasks&cid=0");
    for (const auto& [path, snapshot] : theirs) {
        EXPECT_EQ(FileSnapshot::of(path), snapshot) << path;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A file of another account's that the user may write (mode 0666) in the shared sticky folder,
// whose name the user may not remove. Proved as a download's path (the token written into it), it
// is written in place: no other name appears beside it, and it stays the other account's, with
// its inode and mode. Or it came to the name of the user's finished download once the user removed
// its own file. Either way deleting the download (its challenge answered in that file, which the
// user may write) forgets the record and keeps the file with what the user wrote into it.
TEST_F(CLIEndToEndUserRightsTest, AnotherAccountsWritableFileInAStickyFolderIsNeverUnlinked) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Case {
        const char* name;
        const char* account;
        bool provedInIt;  // else it replaced the user's finished download
    };
    const Case cases[] = {
        {"root's file, proved as the path", "root", true},
        {"daemon's file, proved as the path", "daemon", true},
        {"root's file in place of the user's finished download", "root", false},
        {"daemon's file in place of the user's finished download", "daemon", false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "writable" + std::to_string(i) + ".bin";
        const std::string target = sticky() + "/" + name;
        const std::string url = originFile(name, kRightsSlowSize / 4, true);
        FileSnapshot before;
        if (c.provedInIt) {
            ASSERT_TRUE(qbtest::makeFileAsUser(c.account, target, "the other account's bytes", 0666));
            before = FileSnapshot::of(target);
            const std::set<std::string> others = qbtest::entryNames(sticky());
            std::set<std::string> seen;
            ASSERT_EQ(service->downloadFileProved(url, target, kRightsUser), "null") << diagnostics();
            std::map<std::string, std::string> attributes;
            qbtest::waitUntil(
                [&] {
                    const std::set<std::string> now = qbtest::entryNames(sticky());
                    seen.insert(now.begin(), now.end());
                    attributes = service->fileAttributes(url);
                    return attributes["status"] == "COMPLETE" || !attributes["errorstring"].empty();
                },
                120s);
            ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
            EXPECT_EQ(attributes["path"], target);
            EXPECT_EQ(seen, others) << "a name beside the file";
            FileSnapshot written = before;
            written.bytes = originBytes(name);
            EXPECT_EQ(FileSnapshot::of(target), written);
        } else {
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
            ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::unlink(target.c_str()) == 0; }));
            ASSERT_TRUE(qbtest::makeFileAsUser(c.account, target, "the other account's bytes", 0666));
            before = FileSnapshot::of(target);
        }

        ASSERT_EQ(service->deleteFileProved(url, kRightsUser), "null") << diagnostics();
        EXPECT_TRUE(service->waitUntilForgotten(url, 30s)) << diagnostics();
        FileSnapshot proved = FileSnapshot::of(target);
        EXPECT_EQ(proved.bytes.size(), 44u) << "the delete token the user wrote";
        proved.bytes = before.bytes;
        EXPECT_EQ(proved, before) << "the file stays the other account's, at its name";
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A download written in place into root's file (mode 0666) in root's folder, which the user may
// not write: neither deleting it (its challenge answered in the file), nor resetting it while it
// is paused (downloadFile or registerUrl with resetdownload), nor resetting it once the user cut
// the finished file (at once, or after a look paused it) removes the file: root's name stays in
// root's folder, with root's inode and mode, and a cut file as the user left it.
TEST_F(CLIEndToEndUserRightsTest, ADownloadWrittenInPlaceIsNeverRemoved) {
    ASSERT_NO_FATAL_FAILURE(startService());
    enum class Then {
        DELETE,
        RESET_PAUSED_BY_DOWNLOAD,
        RESET_PAUSED_BY_REGISTER,
        RESET_CUT,
        RESET_CUT_AFTER_A_LOOK
    };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {"deleteFile, its token written into the file", Then::DELETE},
        {"downloadFile&resetdownload while paused", Then::RESET_PAUSED_BY_DOWNLOAD},
        {"registerUrl&resetdownload while paused", Then::RESET_PAUSED_BY_REGISTER},
        {"downloadFile&resetdownload of the finished file the user cut", Then::RESET_CUT},
        {"downloadFile&resetdownload of the cut file once a look paused it", Then::RESET_CUT_AFTER_A_LOOK},
    };
    std::map<std::string, FileSnapshot> kept;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "in-place" + std::to_string(i) + ".bin";
        const std::string target = roots() + "/" + name;
        qbtest::writeFile(target, "root's bytes");
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        const struct stat made = [&] {
            struct stat status {};
            ::lstat(target.c_str(), &status);
            return status;
        }();
        const bool paused =
            c.then == Then::RESET_PAUSED_BY_DOWNLOAD || c.then == Then::RESET_PAUSED_BY_REGISTER;
        const std::string url = originFile(name, paused ? kRightsSlowSize : kRightsFileSize, paused);
        if (paused) {
            ASSERT_NO_FATAL_FAILURE(downloadRunning(url, target));
            ASSERT_NO_FATAL_FAILURE(pause(url));
        } else {
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
            EXPECT_TRUE(qbtest::readFile(target) == originBytes(name)) << "other bytes";
        }
        EXPECT_EQ(qbtest::entryNames(roots()).count(name + ".part"), 0u) << "written in place";
        qbtest::Service::Caller reset;
        reset.query = "&resetdownload=1";
        switch (c.then) {
            case Then::DELETE:
                EXPECT_EQ(service->deleteFileProved(url, kRightsUser), "null") << diagnostics();
                EXPECT_TRUE(service->waitUntilForgotten(url, 30s)) << diagnostics();
                break;
            // (The paused download's last bytes may still be on their way to the file: what is
            // kept is the file itself.)
            case Then::RESET_PAUSED_BY_DOWNLOAD:
                EXPECT_EQ(service->downloadFile(url, "", reset), "null") << diagnostics();
                break;
            case Then::RESET_PAUSED_BY_REGISTER:
                EXPECT_EQ(registerUrlAgain(url), "null") << diagnostics();
                break;
            case Then::RESET_CUT:
            case Then::RESET_CUT_AFTER_A_LOOK:
                ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, ""));
                kept[target] = FileSnapshot::of(target);
                if (c.then == Then::RESET_CUT_AFTER_A_LOOK) {
                    EXPECT_EQ(service->fileAttributes(url)["status"], "PAUSED");
                    ASSERT_TRUE(waitForTakeBack(url)) << diagnostics();
                }
                EXPECT_EQ(service->downloadFile(url, "", reset), "null") << diagnostics();
                break;
        }
        const FileSnapshot now = FileSnapshot::of(target);
        EXPECT_TRUE(now.exists) << "root's file was removed";
        EXPECT_EQ(now.inode, made.st_ino);
        EXPECT_EQ(now.owner, 0u);
        EXPECT_EQ(now.mode, made.st_mode);
        if (kept.count(target) != 0) {
            EXPECT_EQ(now, kept[target]);
        }
    }
    service->api("function=runPeriodicTasks&cid=0");
    for (const auto& [path, snapshot] : kept) {
        EXPECT_EQ(FileSnapshot::of(path), snapshot) << path;
    }
    EXPECT_EQ(qbtest::entryNames(roots()).size(), std::size(cases)) << "no other name in root's folder";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The user proves a file of its own in its own folder while it has made the folder 0555 (no name
// may be made there): the download is written in place into that file. The folder is 0755 again
// afterwards, and the user renames a file of root's over the path (a 0644 file, a set-user-id
// program 04755, or a 0666 file, which only the download's kept identity tells from its own):
// while the download is paused (then resumed), or right after the user cut the file under the
// running download. The download was decided in place once and for all: it never
// makes a ".part" name now that it could, and never writes root's file, which keeps its owner,
// mode, set-user-id bit, inode and bytes; the download pauses with the disk error.
TEST_F(CLIEndToEndUserRightsTest, TheInPlaceDecisionIsTakenOnce) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string folder = user() + "/in-place";
    ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::mkdir(folder.c_str(), 0755) == 0; }));
    const auto folderMode = [&](mode_t mode) {
        return qbtest::runAsUser(kRightsUser, [&] { return ::chmod(folder.c_str(), mode) == 0; });
    };
    enum class When { PAUSED, RIGHT_AFTER_A_CUT };
    struct Case {
        const char* name;
        When when;
        mode_t rootsMode;
        const char* rootsBytes;
    };
    const Case cases[] = {
        {"a 0644 file while paused", When::PAUSED, 0644, "root's settings\n"},
        {"a set-user-id program while paused", When::PAUSED, 04755, "#!/bin/sh\nexec id\n"},
        {"a 0666 file (the user may write it) while paused", When::PAUSED, 0666, "root's shared notes\n"},
        {"a 0644 file right after a cut", When::RIGHT_AFTER_A_CUT, 0644, "root's settings\n"},
        {"a set-user-id program right after a cut", When::RIGHT_AFTER_A_CUT, 04755, "#!/bin/sh\nexec id\n"},
        {"a 0666 file (the user may write it) right after a cut", When::RIGHT_AFTER_A_CUT, 0666,
         "root's shared notes\n"},
    };
    std::map<std::string, FileSnapshot> roots;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "target" + std::to_string(i) + ".bin";
        const std::string target = folder + "/" + name;
        const std::string url = originFile(name, kRightsSlowSize, true);
        ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, "the user's own file"));

        // The two calls while the folder takes no new name.
        ASSERT_TRUE(folderMode(0555));
        const std::string challenge = service->downloadFile(url, target);
        ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
        ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, tokenOf(challenge)));
        ASSERT_EQ(service->downloadFile(url, target), "null") << diagnostics();
        ASSERT_TRUE(folderMode(0755));
        ASSERT_EQ(service->waitForProgress(url, 60s)["status"], "DOWNLOADING") << diagnostics();
        EXPECT_EQ(qbtest::entryNames(folder).count(name + ".part"), 0u) << "written in place";

        const std::string staged = folder + "/.roots" + std::to_string(i);
        ASSERT_TRUE(qbtest::makeFileAsUser("root", staged, c.rootsBytes, c.rootsMode));
        if (c.when == When::PAUSED) {
            ASSERT_NO_FATAL_FAILURE(pause(url));
            ASSERT_TRUE(qbtest::runAsUser(kRightsUser,
                                          [&] { return ::rename(staged.c_str(), target.c_str()) == 0; }));
            roots[target] = FileSnapshot::of(target);
            EXPECT_EQ(service->downloadFile(url, target), "null") << diagnostics();
        } else {
            ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] {
                return ::truncate(target.c_str(), 0) == 0 && ::rename(staged.c_str(), target.c_str()) == 0;
            }));
            roots[target] = FileSnapshot::of(target);
        }
        const std::map<std::string, std::string> attributes = service->waitForEnd(url, 120s);
        EXPECT_EQ(attributes.at("status"), "PAUSED") << diagnostics();
        EXPECT_EQ(attributes.at("errorstring"), kRightsDiskError) << diagnostics();
        EXPECT_EQ(FileSnapshot::of(target), roots[target]) << "root's file changed";
        EXPECT_EQ(roots[target].owner, 0u);
        EXPECT_EQ(roots[target].mode & 07777, c.rootsMode);
    }
    // Asked again, nothing changes either: the download stays paused, root's files as they were.
    for (const auto& [target, snapshot] : roots) {
        EXPECT_EQ(FileSnapshot::of(target), snapshot) << target;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < std::size(cases); ++i) {
        names.insert("target" + std::to_string(i) + ".bin");
    }
    EXPECT_EQ(qbtest::entryNames(folder), names) << "no other name in the user's folder";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A download running into the shared sticky folder under its ".part" name is stopped (the
// service killed with SIGKILL and started again) and comes back DISCONNECTED; meanwhile the user
// removed its ".part" file and another account (root, daemon) put a file of its own at that name
// (0644; or 0666, which the user could write). Resumed, the download never opens that file: it is
// neither filled nor moved to the download's name, and the download pauses with the disk error. A download
// stopped the same way whose file nobody touched resumes and completes byte for byte, as the user's file.
TEST_F(CLIEndToEndUserRightsTest, ADownloadResumedAfterAKillNeverOpensAnotherAccountsFileAtItsPartName) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::vector<ResumeCase> cases = {
        {"root's file", "root", 0644},
        {"daemon's file", "daemon", 0644},
        {"root's file that the user may write", "root", 0666},
        {"untouched", nullptr, 0},
    };
    std::vector<std::string> urls;
    ASSERT_NO_FATAL_FAILURE(startRunningInShared("resumed", cases.size(), urls));
    // A call of a page that polls saves the downloads as they are now, their ".part" files made.
    for (const std::string& url : urls) {
        ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
        ASSERT_EQ(service->fileAttributes(url)["status"], "DOWNLOADING") << "ended before the kill";
    }
    EXPECT_EQ(service->kill(), 128 + SIGKILL);

    std::map<std::string, FileSnapshot> theirs;
    ASSERT_NO_FATAL_FAILURE(replacePartFiles("resumed", cases, theirs));
    ASSERT_TRUE(service->start()) << diagnostics();
    // Asked for again by a page: each comes back from DISCONNECTED.
    expectResumed("resumed", cases, urls, theirs, true);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The same when the control-plane node goes away (offline downloads are off: a running download
// stops DISCONNECTED) and comes back (its login resumes the downloads): another account's file put
// at a ".part" name meanwhile is neither filled nor moved, and an untouched download completes.
TEST_F(CLIEndToEndUserRightsTest, ADownloadResumedAtALoginNeverOpensAnotherAccountsFileAtItsPartName) {
    QBTestFakeCn node;
    ASSERT_TRUE(node.ok());
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "EnableOfflineDownloads=false\r\nMaxCnReconSec=1\r\n", .controlPlane = node.endpoint()}));
    QBTestFakeCn::Message login;
    ASSERT_TRUE(node.waitForMessage("CLI_CN_LOGIN", login, 60s)) << diagnostics();
    const auto online = [&] {
        std::unique_ptr<QBJsonObject> attributes = service->apiObject("function=getClientAttributes");
        const QBJsonData* value = attributes ? attributes->get("isonline") : nullptr;
        return value != nullptr && value->serialize(-1) == "true";
    };
    ASSERT_TRUE(qbtest::waitUntil(online, 60s)) << diagnostics();

    const std::vector<ResumeCase> cases = {
        {"root's file", "root", 0644},
        {"daemon's file that the user may write", "daemon", 0666},
        {"untouched", nullptr, 0},
    };
    std::vector<std::string> urls;
    ASSERT_NO_FATAL_FAILURE(startRunningInShared("away", cases.size(), urls));

    node.setRefusing(true);
    for (const QBTestFakeCn::Client& client : node.clients()) {
        if (client.open) {
            node.close(client.connection);
        }
    }
    for (const std::string& url : urls) {
        EXPECT_EQ(service->waitForStatus(url, "DISCONNECTED", 60s)["status"], "DISCONNECTED")
            << diagnostics();
    }
    std::map<std::string, FileSnapshot> theirs;
    ASSERT_NO_FATAL_FAILURE(replacePartFiles("away", cases, theirs));
    node.setRefusing(false);
    ASSERT_TRUE(qbtest::waitUntil(online, 60s)) << diagnostics();

    // Resumed by the login alone.
    expectResumed("away", cases, urls, theirs, false);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A finished download in a sticky folder whose file the user removed, and at whose name another
// account put its own file. Polls (getFileAttributes, which asks the engine to take the download
// back) and downloadFile calls come for a few seconds while the user spins unlink() on the name:
// the service never makes a new file beside that name to swap in (no ".<name>.renewNNNNNN" ever
// appears in the folder), the other account's file keeps its name, and every downloadFile answers
// null, the download staying paused with the disk error.
TEST_F(CLIEndToEndUserRightsTest, ARefetchWhileTheUserSpinsUnlinkNeverMovesAnotherAccountsFile) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string folder = home() + "/race";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    for (const char* account : {"root", "daemon"}) {
        SCOPED_TRACE(account);
        const std::string name = std::string(account) + "-race.bin";
        const std::string target = folder + "/" + name;
        const std::string url = originFile(name, kRightsFileSize);
        ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
        ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::unlink(target.c_str()) == 0; }));
        ASSERT_TRUE(qbtest::makeFileAsUser(account, target, "the other account's file", 0644));
        const FileSnapshot theirs = FileSnapshot::of(target);
        const std::set<std::string> before = qbtest::entryNames(folder);

        std::atomic<bool> stop{false};
        std::set<std::string> seen;
        std::thread watcher([&] {
            while (!stop) {
                const std::set<std::string> now = qbtest::entryNames(folder);
                seen.insert(now.begin(), now.end());
            }
        });
        std::thread spinner([&] {
            qbtest::runAsUser(kRightsUser, [&] {
                while (!stop) {
                    ::unlink(target.c_str());
                }
                return true;
            });
        });
        std::vector<std::string> answers;
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            service->fileAttributes(url);
            answers.push_back(service->downloadFile(url));
        }
        stop = true;
        spinner.join();
        watcher.join();

        EXPECT_EQ(seen, before) << "another name appeared in the folder";
        EXPECT_EQ(FileSnapshot::of(target), theirs);
        for (const std::string& answer : answers) {
            EXPECT_EQ(answer, "null") << diagnostics();
        }
        const std::map<std::string, std::string> attributes = service->waitForEnd(url, 30s);
        EXPECT_EQ(attributes.at("status"), "PAUSED") << diagnostics();
        EXPECT_EQ(attributes.at("errorstring"), kRightsDiskError) << diagnostics();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A finished download, which the user then edits (a line appended, or the file rewritten
// shorter): in the user's own folder, or written in place into root's file (0666) in root's
// folder. One call that only looks at the download (getFileAttributes with complete=1 or
// name=status, pauseFile, openFile, a player's serveFile) leaves the edited file exactly as the
// user left it (its bytes, its inode) and the download is reported PAUSED with progress 0.
// downloadFile, even naming another path, then asks for the download's own path to be proved
// before anything is written; once the user wrote the token into its file, the download is
// fetched again: into a new file at that name, or into the file itself when written in place.
// The other path stays untouched.
TEST_F(CLIEndToEndUserRightsTest, ACallThatOnlyLooksLeavesTheUsersEditAsItIs) {
    // A player whose download cannot go on gets the redirect to the origin soon.
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "StreamRedirTimeoutMS=1000\r\n"}));
    const std::string folder = user() + "/Downloads";
    ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::mkdir(folder.c_str(), 0755) == 0; }));
    QBTestTempDir player;
    struct Where {
        const char* name;
        bool inPlace;
    };
    struct Edit {
        const char* name;
        bool append;
    };
    struct Look {
        const char* name;
        const char* query;   // with "&url=<the URL>" appended; null: a player's serveFile
        const char* answer;  // the URL's member in the answer, as JSON; null: an object
    };
    const Where places[] = {{"in the user's folder", false}, {"in place in root's folder", true}};
    const Edit edits[] = {{"a line appended", true}, {"rewritten shorter", false}};
    const Look looks[] = {
        {"getFileAttributes complete=1", "function=getFileAttributes&cid=0&complete=1", nullptr},
        {"getFileAttributes name=status", "function=getFileAttributes&cid=0&name=status",
         "{\"status\":\"PAUSED\"}"},
        {"pauseFile", "function=pauseFile&cid=0", "null"},
        {"openFile", "function=openFile&cid=0", "\"Download not completed, not opening.\""},
        {"serveFile", nullptr, nullptr},
    };
    int n = 0;
    for (const Where& where : places) {
        for (const Edit& edit : edits) {
            for (const Look& look : looks) {
                SCOPED_TRACE(std::string(where.name) + ", " + edit.name + ", " + look.name);
                const std::string name = "edited" + std::to_string(++n) + ".bin";
                const std::string home = where.inPlace ? roots() : folder;
                const std::string target = home + "/" + name;
                const std::string elsewhere = home + "/elsewhere" + std::to_string(n) + ".bin";
                const std::string url = originFile(name, kRightsFileSize);
                if (where.inPlace) {
                    qbtest::writeFile(target, "root's bytes");
                    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
                }
                ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
                const FileSnapshot finished = FileSnapshot::of(target);
                ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] {
                    const int fd = ::open(target.c_str(), O_WRONLY | (edit.append ? O_APPEND : O_TRUNC));
                    const std::string text = edit.append ? "a line of the user's\n" : "shorter";
                    const bool written =
                        fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                    return ::close(fd) == 0 && written;
                }));
                const FileSnapshot edited = FileSnapshot::of(target);

                if (look.query == nullptr) {
                    // Never served as the download: the player is sent to the origin.
                    const std::string answer = qbtest::Service::playerAnswer(
                        service->startPlayer(url, player.path()), player.path());
                    EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer.substr(0, 300);
                } else {
                    std::unique_ptr<QBJsonObject> answer =
                        service->apiObject(look.query + std::string("&url=") + qbtest::Service::encode(url));
                    const QBJsonData* member = answer ? answer->get(url) : nullptr;
                    ASSERT_NE(member, nullptr) << diagnostics();
                    if (look.answer != nullptr) {
                        EXPECT_EQ(member->serialize(-1), look.answer);
                    } else {
                        ASSERT_TRUE(member->isObject());
                        EXPECT_EQ(member->asObject()->get("status")->serialize(-1), "\"PAUSED\"");
                        EXPECT_EQ(member->asObject()->get("progress")->serialize(-1), "0");
                    }
                }
                ASSERT_TRUE(waitForTakeBack(url)) << diagnostics();
                EXPECT_EQ(FileSnapshot::of(target), edited) << "the look changed the file";
                std::map<std::string, std::string> attributes = service->fileAttributes(url);
                EXPECT_EQ(attributes["status"], "PAUSED");
                EXPECT_EQ(attributes["progress"], "0");

                const std::string challenge = service->downloadFile(url, elsewhere);
                EXPECT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
                if (!isChallenge(challenge)) {
                    continue;
                }
                EXPECT_EQ(FileSnapshot::of(target), edited) << "written before the path was proved";
                ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, tokenOf(challenge)));
                ASSERT_EQ(service->downloadFile(url, elsewhere), "null") << diagnostics();
                // (A player's look left the error of the fetch it could not start until the engine
                // starts it again.)
                attributes = service->waitForStatus(url, "COMPLETE", 120s);
                EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
                EXPECT_EQ(attributes["path"], target);
                const FileSnapshot fetched = FileSnapshot::of(target);
                EXPECT_TRUE(fetched.bytes == originBytes(name)) << "other bytes";
                if (where.inPlace) {
                    EXPECT_EQ(fetched, finished) << "fetched again into root's file itself";
                } else {
                    EXPECT_NE(fetched.inode, edited.inode) << "fetched again into the file the user edited";
                    EXPECT_EQ(fetched.owner, uidOf(kRightsUser));
                }
                EXPECT_FALSE(qbtest::exists(elsewhere));
            }
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The user makes its own folder read-only (chmod 0555) while a download it asked for into that
// folder runs: the finished file cannot take its name. The download is never reported COMPLETE
// at a name where nothing stands: getFileAttributes shows it PAUSED with the disk error, every
// byte kept under its ".part" name. Once the folder is writable again, the next downloadFile moves
// it into place: COMPLETE at the proved name, byte for byte the origin's file, the user's.
TEST_F(CLIEndToEndUserRightsTest, AMoveRefusedByAFolderMadeReadOnlyIsMadeWhenAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string folder = user() + "/Downloads";
    const auto setMode = [&](mode_t mode) {
        return qbtest::runAsUser(kRightsUser, [&] { return ::chmod(folder.c_str(), mode) == 0; });
    };
    ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::mkdir(folder.c_str(), 0755) == 0; }));
    const std::string target = folder + "/refused.bin";
    const std::string url = originFile("refused.bin", kRightsSlowSize, true);
    ASSERT_NO_FATAL_FAILURE(downloadRunning(url, target));
    ASSERT_TRUE(waitForPartFile(target + ".part")) << diagnostics();
    ASSERT_TRUE(setMode(0555));

    std::map<std::string, std::string> attributes = service->waitForEnd(url, 120s);
    EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
    EXPECT_EQ(attributes["errorstring"], kRightsDiskError) << diagnostics();
    EXPECT_EQ(attributes["path"], target + ".part");
    EXPECT_FALSE(qbtest::exists(target));
    EXPECT_TRUE(qbtest::readFile(target + ".part") == originBytes("refused.bin")) << "the bytes are kept";

    ASSERT_TRUE(setMode(0755));
    EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
    attributes = service->waitForStatus(url, "COMPLETE", 60s);
    EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
    EXPECT_EQ(attributes["errorstring"], "");
    EXPECT_EQ(attributes["path"], target);
    EXPECT_TRUE(qbtest::readFile(target) == originBytes("refused.bin")) << "other bytes";
    EXPECT_EQ(FileSnapshot::of(target).owner, uidOf(kRightsUser));
    EXPECT_FALSE(qbtest::exists(target + ".part"));
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A finished download in the user's own folder that the user then saves over as an editor, an
// office program, "sed -i" or "cp" then "mv" do: a new file of the user's written beside it and
// renamed over its name, holding the same bytes or edited ones. The next downloadFile asks for
// that path to be proved ("Challenge:<token>") and writes nothing before; once the user wrote the
// token into the file there, the download is fetched again into a new file at that name: COMPLETE,
// byte for byte the origin's file, the user's.
TEST_F(CLIEndToEndUserRightsTest, AFileTheUserSavedOverAFinishedDownloadIsAskedForAndFetchedAgain) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string folder = user() + "/Documents";
    ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::mkdir(folder.c_str(), 0755) == 0; }));
    struct Case {
        const char* name;
        bool edited;
    };
    const Case cases[] = {{"saved with the same bytes", false}, {"saved edited", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "saved" + std::to_string(++n) + ".bin";
        const std::string target = folder + "/" + name;
        const std::string url = originFile(name, kRightsFileSize);
        ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
        const FileSnapshot finished = FileSnapshot::of(target);
        const std::string bytes = originBytes(name) + (c.edited ? "a line of the user's\n" : "");
        const std::string saving = folder + "/." + name + ".swp";
        ASSERT_TRUE(qbtest::makeFileAsUser(kRightsUser, saving, bytes, 0644));
        ASSERT_TRUE(qbtest::runAsUser(kRightsUser, [&] { return ::rename(saving.c_str(), target.c_str()) == 0; }));
        const FileSnapshot saved = FileSnapshot::of(target);
        ASSERT_NE(saved.inode, finished.inode);

        const std::string challenge = service->downloadFile(url);
        ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
        ASSERT_TRUE(waitForTakeBack(url)) << diagnostics();
        EXPECT_EQ(FileSnapshot::of(target), saved) << "written before the path was proved";
        ASSERT_TRUE(qbtest::writeFileAsUser(kRightsUser, target, tokenOf(challenge)));
        ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
        std::map<std::string, std::string> attributes = service->waitForStatus(url, "COMPLETE", 120s);
        EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
        EXPECT_EQ(attributes["path"], target);
        const FileSnapshot fetched = FileSnapshot::of(target);
        EXPECT_TRUE(fetched.bytes == originBytes(name)) << "other bytes";
        EXPECT_EQ(fetched.owner, uidOf(kRightsUser));
        EXPECT_NE(fetched.inode, saved.inode) << "fetched again into the file the user saved";
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The user's own downloads work as before: into the cache (in the service's folders), into the
// user's own folder and into the shared sticky folder (each the user's file, byte for byte);
// deleting them (the challenge answered in their files) removes their files; resetting one that is
// paused (downloadFile or registerUrl with resetdownload) removes its partial file.
TEST_F(CLIEndToEndUserRightsTest, TheUsersOwnDownloadsLandDeleteAndResetAsBefore) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string cachedUrl = originFile("cached.bin", kRightsFileSize);
    ASSERT_EQ(service->downloadFile(cachedUrl), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service->waitForEnd(cachedUrl, 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
    EXPECT_EQ(attributes["path"].rfind(service->machine().install() + "/Cache/", 0), 0u)
        << attributes["path"];
    // (Its file and the folders it lies in are the service's: every account is served it.)
    const std::string cacheFolder = attributes["path"].substr(0, attributes["path"].rfind('/'));
    EXPECT_EQ(FileSnapshot::of(cacheFolder).owner, 0u) << cacheFolder;
    EXPECT_EQ(FileSnapshot::of(attributes["path"]).owner, 0u);
    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == originBytes("cached.bin"));

    for (const std::string& target : {user() + "/own.bin", sticky() + "/own.bin"}) {
        SCOPED_TRACE(target);
        const std::string name = target == user() + "/own.bin" ? "own-folder.bin" : "sticky.bin";
        const std::string url = originFile(name, kRightsFileSize);
        ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
        const FileSnapshot made = FileSnapshot::of(target);
        EXPECT_EQ(made.owner, uidOf(kRightsUser));
        EXPECT_TRUE(made.bytes == originBytes(name)) << "other bytes";
        ASSERT_EQ(service->deleteFileProved(url, kRightsUser), "null") << diagnostics();
        EXPECT_TRUE(service->waitUntilForgotten(url, 30s)) << diagnostics();
        EXPECT_FALSE(qbtest::exists(target)) << "the user's download was not deleted";
    }

    for (bool byRegister : {false, true}) {
        SCOPED_TRACE(byRegister ? "registerUrl&resetdownload" : "downloadFile&resetdownload");
        const std::string name = byRegister ? "reset-by-register.bin" : "reset-by-download.bin";
        const std::string target = user() + "/" + name;
        const std::string url = originFile(name, kRightsSlowSize, true);
        ASSERT_NO_FATAL_FAILURE(downloadRunning(url, target));
        ASSERT_NO_FATAL_FAILURE(pause(url));
        ASSERT_TRUE(qbtest::exists(target + ".part"));
        if (byRegister) {
            EXPECT_EQ(registerUrlAgain(url), "null") << diagnostics();
        } else {
            qbtest::Service::Caller reset;
            reset.query = "&resetdownload=1&wait=1";
            EXPECT_EQ(service->downloadFile(url, "", reset), "null") << diagnostics();
        }
        EXPECT_FALSE(qbtest::exists(target + ".part")) << "the partial file stayed";
        EXPECT_FALSE(qbtest::exists(target));
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
