// The real service end to end (through the service host, nginx on loopback as the origin) asked
// by callers that prove less than they claim: a page or program that names an origin URL on a
// host nobody vouched for, a program whose User-Agent spares it the challenge (as the desktop
// user "nobody"), and a caller who may write a file but not its folder. What they name is refused
// or written where they proved they may write, and no file of another account, nor of the user,
// is replaced or given away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CLIAPIRequest.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBData.h"
#include "QBTestFakeCn.h"
#include "QBTestFiles.h"
#include "QBTestIntegrityFile.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// At 1 MB/s a download of 4 MiB runs for about four seconds: long enough for a file to appear at
// its name meanwhile.
constexpr size_t kSlowSize = 4u << 20;
constexpr size_t kFileSize = 777777;
// The customer of the programs that the challenge leaves alone (its metadata asks for none).
constexpr int kCustomer = 5;

class CLIEndToEndTrustTest : public qbtest::AccountsServiceTest {
protected:
    // The origin's files are each test's own (originFile below); its slow location at 1 MB/s.
    CLIEndToEndTrustTest() : AccountsServiceTest({.accounts = {"nobody"}, .originSize = 0, .slowRate = "1m"}) {}

    void SetUp() override {
        AccountsServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_nobody = ::getpwnam("nobody");
        ::chmod(m_otherOrigin.path().c_str(), 0755);
        ASSERT_EQ(::mkdir((originFolder() + "/qbmd").c_str(), 0755), 0);
        ASSERT_TRUE(qbtest::makeFolderFor("nobody", user(), 0755));

        // The customer's metadata as the control plane sends it: no challenge asked for. Its
        // downloads (of the old mechanism) start with the control plane's search result, which
        // names the file's size and integrity file (served by the origin): no peers, so they come
        // from the origin.
        ASSERT_TRUE(m_node.ok());
        m_node.addRule(
            "CLI_CN_JSAPI_INITIALIZE",
            "QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE\r\nCustomerID:{CustomerID}\r\nSuccess:true\r\n"
            "qb_disableChallenge:true\r\n\r\n");
        m_node.setHandler(
            [this](QBTestFakeCn& node, size_t connection, const QBData& message, const std::string&) {
                return message.getMethod() == "QBP/1.0 CLI_CN_SEARCH" &&
                       node.sendTo(connection,
                                   _searchResult(message.getValue("Url"), message.getValue("CustomerID")));
            });
        // The desktop user's pages and programs call.
        ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "QBMDServerURL=" + nginx().url("/qbmd/") + "\r\n",
                                              .desktopUser = "nobody",
                                              .callingAccount = "nobody",
                                              .controlPlane = m_node.endpoint()}));
    }

    std::string user() const { return home() + "/user"; }

    // A file of the origin, with random bytes, and its integrity file: its URL (slow: served at
    // 1 MB/s).
    std::string originFile(const std::string& name, size_t size, bool slow = false) {
        const std::string content = qbtest::randomContent(size);
        qbtest::writeFile(originFolder() + "/" + name, content);
        const std::string url = nginx().url((slow ? "/slow/" : "/") + name);
        const qbtest::IntegrityFile integrity = qbtest::makeIntegrityFile(content);
        qbtest::writeFile(originFolder() + "/qbmd/" + integrity.name(), integrity.bytes);
        std::lock_guard<std::mutex> guard(m_integrityLock);
        m_integrity[url] = {size, integrity};
        return url;
    }
    std::string originBytes(const std::string& name) const {
        return qbtest::readFile(originFolder() + "/" + name);
    }

    // A download asked for by a program that the challenge leaves alone.
    qbtest::Service::Caller exemptProgram() const {
        qbtest::Service::Caller caller;
        caller.cid = kCustomer;
        caller.headers = {std::string("User-Agent: ") + CLIAPIRequest::EXEMPT_AGENT_TOKEN_BULK + "/2.1"};
        return caller;
    }

    // The download's attributes once it has ended: COMPLETE, or stopped with an error text.
    std::map<std::string, std::string> waitForEnd(const std::string& url, int cid = 0) {
        return service->waitForEnd(url, 120s, cid);
    }

    // A file's owner, mode and bytes.
    struct FileState {
        uid_t owner = 0;
        mode_t mode = 0;
        std::string bytes;
        bool operator==(const FileState& other) const {
            return owner == other.owner && mode == other.mode && bytes == other.bytes;
        }
    };
    static FileState fileState(const std::string& path) {
        FileState state;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            state.owner = st.st_uid;
            state.mode = st.st_mode;
        }
        state.bytes = qbtest::readFile(path);
        return state;
    }

    // The search result for a URL of the origin: its size and integrity file when known.
    std::string _searchResult(const std::string& url, const std::string& cid) {
        QBData result("QBP/1.0 CN_CLI_SEARCHRESULT");
        result.setValue("Url", url);
        result.setValue("CustomerID", cid);
        std::lock_guard<std::mutex> guard(m_integrityLock);
        const auto known = m_integrity.find(url);
        if (known != m_integrity.end()) {
            result.setValue("FileSize", static_cast<int64_t>(known->second.first));
            result.setValue("MetadataHash", known->second.second.metadataHash);
            result.setValue("Hash", known->second.second.fileHash);
        }
        return result.serialize();
    }

    const struct passwd* m_nobody = nullptr;
    QBTestTempDir m_otherOrigin;
    std::mutex m_integrityLock;
    std::map<std::string, std::pair<size_t, qbtest::IntegrityFile>> m_integrity;  // by URL
    QBTestFakeCn m_node;
};

// A second origin on another loopback address, which the content server does not vouch for: an
// originurl there refuses the call as a URL there would (downloadFile and serveFile), and not a
// request reaches it. An originurl on the vouched origin still takes the download's bytes from
// there.
TEST_F(CLIEndToEndTrustTest, AnOriginUrlIsHeldToTheDomainCheck) {
    QBTestNginx::Options options;
    options.address = "127.0.0.2";
    QBTestNginx other(m_otherOrigin.path(), options);
    ASSERT_TRUE(other.started()) << other.error();
    qbtest::writeFile(m_otherOrigin.path() + "/secret.bin", qbtest::randomContent(kFileSize));
    const std::string url = originFile("vouched.bin", kFileSize);
    const std::string elsewhere = other.url("/secret.bin");

    qbtest::Service::Caller page;
    page.query = "&originurl=" + qbtest::Service::encode(elsewhere);
    EXPECT_NE(service->downloadFile(url, "", page).find("This domain is not authorized!"), std::string::npos)
        << diagnostics();
    const std::string served =
        service->api("function=serveFile&cid=0&url=" + qbtest::Service::encode(url) + page.query);
    EXPECT_TRUE(served == "This domain is not authorized!") << served.size() << " bytes served";
    EXPECT_TRUE(service->fileAttributes(url).empty()) << "no download was made";

    // A vouched origin URL: the download is known by its URL and has the origin URL's bytes.
    const std::string mirror = originFile("mirror.bin", kFileSize);
    qbtest::Service::Caller vouched;
    vouched.query = "&originurl=" + qbtest::Service::encode(mirror);
    ASSERT_EQ(service->downloadFile(url, "", vouched), "null") << diagnostics();
    std::map<std::string, std::string> attributes = waitForEnd(url);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["originurl"], mirror);
    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == originBytes("mirror.bin")) << "other bytes";
    EXPECT_EQ(other.requestCount(), 0u) << other.accessLog();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A program that the challenge leaves alone (its User-Agent) may only make new files: where a file
// stands at the name (another account's in a shared sticky folder, the user's own) it gets the
// challenge and nothing starts; a new name downloads. A file that appears at the name while the
// download runs is not replaced either: the download pauses with a disk error, its bytes kept
// under the ".part" name.
TEST_F(CLIEndToEndTrustTest, TheExemptUserAgentOnlyMakesNewFiles) {
    const std::string shared = home() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string downloads = user() + "/Downloads";
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] { return ::mkdir(downloads.c_str(), 0755) == 0; }));
    qbtest::writeFile(shared + "/roots.bin", "root's file in the shared folder");
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        std::ofstream(downloads + "/.profile") << "the user's own settings";
        return true;
    }));

    struct Case {
        const char* name;
        std::string target;
    };
    const std::vector<Case> existing = {
        {"another account's file in a sticky folder", shared + "/roots.bin"},
        {"the user's own file", downloads + "/.profile"},
    };
    std::vector<FileState> before;
    for (const Case& c : existing) {
        SCOPED_TRACE(c.name);
        before.push_back(fileState(c.target));
        const std::string url = originFile(fs::path(c.target).filename().string() + ".src", kFileSize);
        const std::string answer = service->downloadFile(url, c.target, exemptProgram());
        EXPECT_EQ(answer.rfind("Challenge:", 0), 0u) << answer << diagnostics();
        std::map<std::string, std::string> attributes = service->fileAttributes(url, kCustomer);
        EXPECT_EQ(attributes["path"], "") << "nothing was placed";
        EXPECT_NE(attributes["status"], "DOWNLOADING");
    }

    // A new name downloads (and, downloads being taken in order, the ones above would have ended
    // by now had they started).
    const std::string fresh = downloads + "/fresh.bin";
    const std::string freshUrl = originFile("fresh.bin", kFileSize);
    ASSERT_EQ(service->downloadFile(freshUrl, fresh, exemptProgram()), "null") << diagnostics();
    std::map<std::string, std::string> attributes = waitForEnd(freshUrl, kCustomer);
    EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
    EXPECT_EQ(attributes["path"], fresh);
    EXPECT_TRUE(qbtest::readFile(fresh) == originBytes("fresh.bin")) << "other bytes";
    EXPECT_EQ(fileState(fresh).owner, m_nobody->pw_uid);

    for (size_t i = 0; i < existing.size(); ++i) {
        EXPECT_TRUE(fileState(existing[i].target) == before[i]) << existing[i].name << " changed";
    }
    EXPECT_EQ(before[0].owner, 0u);
    EXPECT_EQ(before[1].owner, m_nobody->pw_uid);
    EXPECT_EQ(qbtest::entryNames(shared), std::set<std::string>{"roots.bin"});
    EXPECT_EQ(qbtest::entryNames(downloads), (std::set<std::string>{".profile", "fresh.bin"}));

    // Another account's file appears at a new name of the shared folder while the download runs.
    const std::string late = shared + "/late.bin";
    const std::string lateUrl = originFile("late.bin", kSlowSize, true);
    ASSERT_EQ(service->downloadFile(lateUrl, late, exemptProgram()), "null") << diagnostics();
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            attributes = service->fileAttributes(lateUrl, kCustomer);
            return attributes["status"] == "DOWNLOADING" && attributes["progress"] != "0" &&
                   !attributes["progress"].empty();
        },
        60s))
        << diagnostics();
    qbtest::writeFile(late, "root's file that came meanwhile");
    attributes = waitForEnd(lateUrl, kCustomer);
    EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
    EXPECT_EQ(attributes["errorstring"], "Disk Error.Permission denied") << diagnostics();
    EXPECT_EQ(qbtest::readFile(late), "root's file that came meanwhile");
    EXPECT_EQ(fileState(late).owner, 0u);
    EXPECT_EQ(attributes["path"], late + ".part");
    EXPECT_TRUE(qbtest::readFile(late + ".part").substr(0, kSlowSize) == originBytes("late.bin"))
        << "the downloaded bytes are kept";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Root's folder that the user may not write holds root's file that the user may (mode 0666). The
// user answers the challenge in that file; the download then goes into the file itself: no
// ".part" or other name ever appears in the folder, and the file stays root's, with its mode, and
// ends with the downloaded bytes. The user then writes bytes of its own over the finished file and
// the download is asked for again: the call asks for the path to be proved again and touches
// nothing before; proved, the download is fetched again into the same file (the same inode, owner
// and mode), still with no other name in the folder.
TEST_F(CLIEndToEndTrustTest, AFileInAFolderTheUserMayNotWriteIsWrittenAndFetchedAgainInPlace) {
    const std::string folder = home() + "/roots";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/shared.bin";
    qbtest::writeFile(target, "root's bytes");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    const std::string url = originFile("shared.bin", kSlowSize, true);
    // What the user writes into the file, cutting it first, as the user.
    const auto writeAsUser = [&](const std::string& bytes) {
        return qbtest::runAsUser("nobody", [&] {
            const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
            const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
            return ::close(fd) == 0 && written;
        });
    };
    // The folder is watched until the download ends: no other name may appear in it meanwhile.
    std::set<std::string> seen;
    const auto watchUntilEnd = [&] {
        std::map<std::string, std::string> attributes;
        qbtest::waitUntil(
            [&] {
                const std::set<std::string> now = qbtest::entryNames(folder);
                seen.insert(now.begin(), now.end());
                attributes = service->fileAttributes(url);
                return attributes["status"] == "COMPLETE" || !attributes["errorstring"].empty();
            },
            120s);
        return attributes;
    };

    const std::string challenge = service->downloadFile(url, target);
    ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge << diagnostics();
    ASSERT_TRUE(writeAsUser(challenge.substr(10)));
    ASSERT_EQ(service->downloadFile(url, target), "null") << diagnostics();
    std::map<std::string, std::string> attributes = watchUntilEnd();
    EXPECT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(seen, std::set<std::string>{"shared.bin"});
    struct stat first {};
    ASSERT_EQ(::stat(target.c_str(), &first), 0);
    EXPECT_EQ(first.st_uid, 0u);
    EXPECT_EQ(first.st_mode & 07777, 0666u);
    EXPECT_TRUE(qbtest::readFile(target) == originBytes("shared.bin")) << "other bytes";

    // The user's own bytes in the file now: it is fetched again only once the user proves the path
    // again, and the token goes into the file like the first one.
    ASSERT_TRUE(writeAsUser(std::string(44, 't')));
    const std::string proveAgain = service->downloadFile(url, target);
    ASSERT_EQ(proveAgain.rfind("Challenge:", 0), 0u) << proveAgain << diagnostics();
    EXPECT_EQ(qbtest::readFile(target), std::string(44, 't')) << "the user's bytes stay until the proof";
    ASSERT_TRUE(writeAsUser(proveAgain.substr(10)));
    ASSERT_EQ(service->downloadFile(url, target), "null") << diagnostics();
    attributes = watchUntilEnd();
    EXPECT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["path"], target);
    EXPECT_EQ(seen, std::set<std::string>{"shared.bin"});
    struct stat again {};
    ASSERT_EQ(::stat(target.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_uid, 0u);
    EXPECT_EQ(again.st_mode & 07777, 0666u);
    EXPECT_TRUE(qbtest::readFile(target) == originBytes("shared.bin")) << "other bytes";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A finished download in a shared sticky folder whose file the user removed, and at whose name
// another account then put a file of its own: asked for again, the download never replaces that
// file nor writes into it (not on this call, not on the next), and leaves no other name in the
// folder; it stays paused with a disk error, its record kept.
TEST_F(CLIEndToEndTrustTest, AnotherAccountsFileAtAFinishedDownloadsNameIsNeverReplaced) {
    const std::string shared = home() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string target = shared + "/mine.bin";
    const std::string url = originFile("mine.bin", kFileSize);
    ASSERT_EQ(service->downloadFile(url, target, exemptProgram()), "null") << diagnostics();
    std::map<std::string, std::string> attributes = waitForEnd(url, kCustomer);
    ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
    ASSERT_EQ(fileState(target).owner, m_nobody->pw_uid);

    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] { return ::unlink(target.c_str()) == 0; }));
    qbtest::writeFile(target, "root's file that came meanwhile");
    const FileState roots = fileState(target);
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    const std::string staysPaused = "' is not its own file: staying paused.";
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        ASSERT_EQ(service->downloadFile(url, target, exemptProgram()), "null") << diagnostics();
        attributes = waitForEnd(url, kCustomer);
        EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
        EXPECT_EQ(attributes["errorstring"], "Disk Error.Permission denied") << diagnostics();
        EXPECT_EQ(attributes["path"], target);
        // The call's own start of the download was turned down too, not only the fetch again.
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                const std::string log = service->log();
                int refusals = 0;
                for (size_t at = log.find(staysPaused); at != std::string::npos; at = log.find(staysPaused, at + 1)) {
                    ++refusals;
                }
                return refusals >= call;
            },
            30s))
            << diagnostics();
        EXPECT_EQ(service->fileAttributes(url, kCustomer)["status"], "PAUSED");
        struct stat now {};
        ASSERT_EQ(::lstat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_TRUE(fileState(target) == roots) << "root's file changed";
        EXPECT_EQ(qbtest::entryNames(shared), std::set<std::string>{"mine.bin"});
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
