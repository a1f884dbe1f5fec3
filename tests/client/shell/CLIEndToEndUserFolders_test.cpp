// The real service end to end (through the service host, nginx on loopback as a slow origin)
// downloading into a folder of the desktop user's ("nobody"), while that user tries to steer the
// service, which runs as root, to root's files: a link put at the partial file's name, or the
// download folder swapped for a link to a folder only root may enter, right after the challenge,
// while the download runs, and while it is paused. Whatever the user does, root's files keep
// their length and bytes, no file appears among them, and the download ends PAUSED with the
// reason in its error text.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"
#include "QBTestUserHome.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// At 1 MB/s the download runs for about four seconds: the user's steps, a few milliseconds each,
// land while it runs.
constexpr size_t kDownloadSize = 4u << 20;
constexpr const char* kOriginRate = "1m";
constexpr size_t kRootFileSize = 8000000;

enum class When { AFTER_THE_CHALLENGE, WHILE_RUNNING, WHILE_PAUSED };

const char* describe(When when) {
    switch (when) {
        case When::AFTER_THE_CHALLENGE:
            return "right after the challenge";
        case When::WHILE_RUNNING:
            return "while the download runs";
        case When::WHILE_PAUSED:
            return "between a pause and the resume";
    }
    return "";
}

// One download of a test's table: its file's name and the moment the user acts.
struct Case {
    const char* name;
    When when;
};

class CLIEndToEndUserFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        ::chmod(m_origin.path().c_str(), 0755);
        // The user's side lies below /tmp (TMPDIR may be a folder only root may enter): a folder
        // that nobody owns, holding the download folder nobody made.
        ASSERT_TRUE(m_user.ready());
        // Root's side: a folder only root may enter, with root's files.
        qbtest::writeFile(secret() + "/victim.bin", qbtest::randomContent(kRootFileSize));

        QBTestNginx::Options options;
        options.serverLines = QBTestNginx::slowLocation(m_origin.path(), kOriginRate);
        m_nginx = std::make_unique<QBTestNginx>(m_origin.path(), options);
        ASSERT_TRUE(m_nginx->started()) << m_nginx->error();
        service.machine().setEnvironment("QB_DESKTOP_USER", "nobody");
        service.setCallingAccount("nobody");  // the desktop user's pages and programs call
        ASSERT_TRUE(service.start()) << diagnostics();
    }

    std::string user() const { return m_user.home(); }
    std::string downloads() const { return m_user.downloads(); }
    std::string secret() const { return m_user.secret(); }

    // Asks for the download of name into the user's folder and answers the challenge as the user
    // does; the URL. Call it under ASSERT_NO_FATAL_FAILURE.
    void startDownload(const std::string& name, std::string& url) {
        qbtest::writeFile(m_origin.path() + "/" + name, qbtest::randomContent(kDownloadSize));
        url = m_nginx->url("/slow/" + name);
        const std::string target = downloads() + "/" + name;
        const std::string challenge = service.downloadFile(url, target);
        ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge << diagnostics();
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            std::ofstream(target, std::ios::binary) << challenge.substr(10);
            return true;
        }));
        ASSERT_EQ(service.downloadFile(url, target), "null") << diagnostics();
    }

    // Waits until the download has received bytes.
    void waitForProgress(const std::string& url) {
        ASSERT_TRUE(service.waitForAttributes(url, qbtest::Service::receiving, 60s)) << diagnostics();
    }

    void pause(const std::string& url) {
        service.api("function=pauseFile&cid=0&url=" + qbtest::Service::encode(url));
        ASSERT_EQ(service.waitForStatus(url, "PAUSED", 30s)["status"], "PAUSED") << diagnostics();
    }

    // Starts the download of name and brings it to the moment: its partial file made, bytes
    // received, or paused after some. Call it under ASSERT_NO_FATAL_FAILURE.
    void startUntil(When when, const std::string& name, std::string& url) {
        ASSERT_NO_FATAL_FAILURE(startDownload(name, url));
        if (when == When::AFTER_THE_CHALLENGE) {
            const std::string part = downloads() + "/" + name + ".part";
            struct stat st;
            ASSERT_TRUE(qbtest::waitUntil([&] { return ::lstat(part.c_str(), &st) == 0; }, 60s))
                << diagnostics();
            return;
        }
        ASSERT_NO_FATAL_FAILURE(waitForProgress(url));
        if (when == When::WHILE_PAUSED) {
            ASSERT_NO_FATAL_FAILURE(pause(url));
        }
    }

    // Resumes a paused download as the page would (the path already authorized): the answer.
    std::string resume(const std::string& name, const std::string& url) {
        return service.downloadFile(url, downloads() + "/" + name);
    }

    // Waits for the download to end and expects it paused for want of rights, root's files as
    // they were.
    void expectRefusedAndRootsFilesKept(const std::string& url, const std::map<std::string, std::string>& before) {
        std::map<std::string, std::string> attributes = waitForEnd(url);
        EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
        EXPECT_NE(attributes["errorstring"].find("Permission denied"), std::string::npos)
            << attributes["errorstring"] << diagnostics();
        EXPECT_TRUE(m_user.secretFiles() == before) << "root's files changed";
    }

    // The download's attributes once it has ended: COMPLETE, or stopped with an error text.
    std::map<std::string, std::string> waitForEnd(const std::string& url) { return service.waitForEnd(url, 120s); }

    std::string diagnostics() const { return service.diagnostics(); }

    QBTestTempDir m_origin;
    qbtest::UserHome m_user{"nobody"};
    std::unique_ptr<QBTestNginx> m_nginx;
    qbtest::Service service;
};

// The user puts a link to root's file at the partial file's name: as soon as the service has
// made it, later while the bytes come, or while the download is paused (the resume opens the
// file again). The service never opens, sizes or cuts root's file through it.
TEST_F(CLIEndToEndUserFoldersTest, ALinkAtThePartialFilesNameNeverReachesRootsFile) {
    const std::map<std::string, std::string> before = m_user.secretFiles();
    const Case cases[] = {
        {"linked-early.bin", When::AFTER_THE_CHALLENGE},
        {"linked-running.bin", When::WHILE_RUNNING},
        {"linked-paused.bin", When::WHILE_PAUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.when));
        std::string url;
        ASSERT_NO_FATAL_FAILURE(startUntil(c.when, c.name, url));
        const std::string part = downloads() + "/" + c.name + ".part";
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            return ::unlink(part.c_str()) == 0 &&
                   ::symlink((secret() + "/victim.bin").c_str(), part.c_str()) == 0;
        }));
        if (c.when == When::WHILE_PAUSED) {
            ASSERT_EQ(resume(c.name, url), "null") << diagnostics();
        }
        expectRefusedAndRootsFilesKept(url, before);
        EXPECT_EQ(fs::file_size(secret() + "/victim.bin"), kRootFileSize);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(part))) << "the link stays the user's";
    }
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

// The user swaps the download folder for a link to root's folder, which holds files of the
// download's names, while the download runs or while it is paused. The service never makes, sizes,
// cuts or moves a file there.
TEST_F(CLIEndToEndUserFoldersTest, ADownloadFolderSwappedForALinkNeverLeadsIntoRootsFolder) {
    const Case cases[] = {
        {"swapped-running.bin", When::WHILE_RUNNING},
        {"swapped-paused.bin", When::WHILE_PAUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.when));
        qbtest::writeFile(secret() + "/" + c.name, qbtest::randomContent(kRootFileSize));
        qbtest::writeFile(secret() + "/" + c.name + ".part", qbtest::randomContent(kRootFileSize));
        const std::map<std::string, std::string> before = m_user.secretFiles();
        std::string url;
        ASSERT_NO_FATAL_FAILURE(startUntil(c.when, c.name, url));
        const std::string moved = user() + "/moved";
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            return ::rename(downloads().c_str(), moved.c_str()) == 0 &&
                   ::symlink(secret().c_str(), downloads().c_str()) == 0;
        }));
        if (c.when == When::WHILE_PAUSED) {
            ASSERT_EQ(resume(c.name, url), "null") << diagnostics();
        }
        expectRefusedAndRootsFilesKept(url, before);
        EXPECT_EQ(fs::file_size(secret() + "/" + c.name + ".part"), kRootFileSize);
        // The user's folder comes back for the next case.
        ASSERT_EQ(::unlink(downloads().c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), downloads().c_str()), 0);
    }
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

// The user puts a FIFO at the partial file's name, while the download runs or while it is paused.
// Nothing waits for a writer at the FIFO's other end, neither the engine nor the local API that
// answers every caller: the service finds no file of the download's at its name and counts the
// file as gone (a fresh WAITING download marked "resetdownload" takes the record's place, and a
// resume asks for the path anew; a running download ends its writing first), and the FIFO stays
// as the user left it.
TEST_F(CLIEndToEndUserFoldersTest, AFifoAtThePartialFilesNameHoldsNothingUp) {
    const Case cases[] = {
        {"fifo-running.bin", When::WHILE_RUNNING},
        {"fifo-paused.bin", When::WHILE_PAUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.when));
        std::string url;
        ASSERT_NO_FATAL_FAILURE(startUntil(c.when, c.name, url));
        const std::string part = downloads() + "/" + c.name + ".part";
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            return ::unlink(part.c_str()) == 0 && ::mkfifo(part.c_str(), 0644) == 0;
        }));
        if (c.when == When::WHILE_PAUSED) {
            const std::string answer = resume(c.name, url);
            EXPECT_EQ(answer.rfind("Challenge:", 0), 0u) << answer << diagnostics();
        }
        // A running download's engine holds the file until its last byte; then the record goes.
        std::map<std::string, std::string> attributes;
        qbtest::waitUntil(
            [&] {
                attributes = service.fileAttributes(url);
                return attributes["status"] == "WAITING";
            },
            60s);
        EXPECT_EQ(attributes["status"], "WAITING") << diagnostics();
        EXPECT_EQ(attributes["resetdownload"], "true") << diagnostics();
        for (int i = 0; i < 3; ++i) {
            EXPECT_NE(service.api("function=ping&cid=0", 1000).find("pong"), std::string::npos)
                << "ping " << i << diagnostics();
        }
        struct stat st;
        ASSERT_EQ(::lstat(part.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

// The cache folder a setting names (global_cachefolderpath) is the desktop user's own folder.
// Between two runs of the service the user puts a file of its own at a finished cache download's
// name (it may remove the service's file there: the folder is its). The start's take-back, the
// download taken up again and the starts after it never replace, move or write that file: it keeps
// its identity, owner and bytes, and the download is paused for its file ("Disk Error.Permission
// denied") instead of finishing over it.
namespace userscache {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CLIEndToEndUsersCacheFolderTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndUsersCacheFolderTest() : AccountsServiceTest({.originSize = 256u << 10}) {}
};

TEST_F(CLIEndToEndUsersCacheFolderTest, TheUsersFileAtACacheDownloadsNameIsNeverReplaced) {
    const std::string cache = home() + "/users-cache";
    ASSERT_TRUE(qbtest::makeFolderFor("nobody", cache, 0755)) << cache;
    ASSERT_NO_FATAL_FAILURE(startService({.dataDat = "global_cachefolderpath=" + cache + "\n\n"}));
    const std::string url = originUrl("users-cache.bin");
    ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
    ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    const std::string path = attributes.at("path");
    ASSERT_EQ(path.rfind(cache + "/", 0), 0u) << path;
    ASSERT_EQ(service->stop(), 0) << diagnostics();

    // The service's folder below the user's (which the user may not write) moved aside, and the
    // user's own in its place, with the user's file at the download's name.
    const std::string top = cache + "/" + path.substr(cache.size() + 1, path.find('/', cache.size() + 1) - cache.size() - 1);
    ASSERT_NE(top + "/", cache + "/") << path;
    const std::string users = qbtest::randomContent(100000);
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        std::error_code error;
        fs::rename(top, top + ".aside", error);
        fs::create_directories(fs::path(path).parent_path(), error);
        std::ofstream(path, std::ios::binary) << users;
        return !error && qbtest::readFile(path) == users;
    })) << path;
    const qbtest::FileSnapshot before = qbtest::FileSnapshot::of(path);
    ASSERT_EQ(before.owner, qbtest::uidOf("nobody"));
    const auto expectTheUsersFile = [&](const char* when) {
        EXPECT_EQ(qbtest::FileSnapshot::of(path), before) << when;
        EXPECT_TRUE(qbtest::readFile(path) == users) << when << ": the user's bytes changed";
    };

    ASSERT_TRUE(service->start()) << diagnostics();
    expectTheUsersFile("after the start");
    EXPECT_NE(service->fileAttributes(url)["status"], "COMPLETE") << "finished over the user's file";
    // Taken up again: the download waits for its file, the user's stays as it is.
    EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
    attributes = service->waitForStatus(url, "PAUSED", 30s);
    EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
    EXPECT_NE(attributes["errorstring"].find("Permission denied"), std::string::npos)
        << attributes["errorstring"] << diagnostics();
    expectTheUsersFile("after the download was taken up");
    ASSERT_EQ(service->stop(), 0) << diagnostics();

    ASSERT_TRUE(service->start()) << diagnostics();
    expectTheUsersFile("after the next start");
    EXPECT_EQ(service->stop(), 0) << diagnostics();
    expectTheUsersFile("at the end");
}

}  // namespace userscache
}  // namespace
