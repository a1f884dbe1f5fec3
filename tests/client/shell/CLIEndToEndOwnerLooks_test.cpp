// The real service end to end (through the service host, nginx on loopback as the origin), its
// looks at a download's file made as the account they are for, every call from a socket of the
// desktop user ("nobody"): the user's finished download in its own folder, whose folder the user
// then swaps for a link to a folder it may not enter (root's, 0700), where a file of the
// download's name does or does not stand. getFileAttributes answers the same either way, again
// and again, and nothing in root's folder changes; and the user's own flows through its own
// folder stay whole: a file it removed is found gone (a fresh record, "resetdownload"), one it
// wrote over is no longer reported finished, and one left alone stays COMPLETE.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestUserHome.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kOwnerLooksDownloadSize = 64 * 1024;

class CLIEndToEndOwnerLooksTest : public qbtest::AccountsServiceTest {
protected:
    // The origin's files are each download's own (originFile).
    CLIEndToEndOwnerLooksTest() : AccountsServiceTest({.accounts = {"nobody"}, .originSize = 0}) {}

    void SetUp() override {
        AccountsServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The user's side below /tmp (TMPDIR may be a folder only root may enter): a home that
        // nobody owns, with its download folder; root's side a folder only root may enter.
        ASSERT_TRUE(m_user.ready());
        // The desktop user's pages call.
        ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = "nobody", .callingAccount = "nobody"}));
    }

    std::string user() const { return m_user.home(); }
    std::string downloads() const { return m_user.downloads(); }
    std::string secret() const { return m_user.secret(); }

    // Downloads name into the user's folder, the path proved as the user proves it, to COMPLETE;
    // the URL. Call it under ASSERT_NO_FATAL_FAILURE.
    void download(const std::string& name, std::string& url) {
        url = originFile(name, kOwnerLooksDownloadSize);
        ASSERT_EQ(service->downloadFileProved(url, downloads() + "/" + name, "nobody"), "null")
            << diagnostics();
        ASSERT_EQ(service->waitForStatus(url, "COMPLETE", 60s)["status"], "COMPLETE") << diagnostics();
    }

    // The answer of getFileAttributes as a page asks it (status, resetdownload, progress, path).
    std::string poll(const std::string& url) {
        return service->api(
            "function=getFileAttributes&cid=0&name=status&name=resetdownload&name=progress&"
            "name=path&url=" +
            qbtest::Service::encode(url));
    }

    qbtest::UserHome m_user{"nobody"};
};

// The user swaps its finished download's folder for a link to root's folder, where a file of the
// download's name does or does not stand. The polls' answers are the same in both cases (the
// download stays as it was: nothing at a place the user may not look counts as its file, nor as
// its file gone), and root's folder stays as it was.
TEST_F(CLIEndToEndOwnerLooksTest, ANameInAFolderTheCallerMayNotEnterNeverShowsInThePolls) {
    const struct {
        const char* name;
        bool behindTheLink;  // a file of the download's name in root's folder
    } cases[] = {
        {"absent.bin", false},
        {"present.bin", true},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        ASSERT_NO_FATAL_FAILURE(download(c.name, url));
        if (c.behindTheLink) {
            qbtest::writeFile(secret() + "/" + c.name, "root's own bytes");
        }
        const std::map<std::string, std::string> before = m_user.secretFiles();
        const std::string moved = user() + "/moved";
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            return ::rename(downloads().c_str(), moved.c_str()) == 0 &&
                   ::symlink(secret().c_str(), downloads().c_str()) == 0;
        }));
        std::string answer = poll(url);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(poll(url), answer) << "poll " << i << diagnostics();
        }
        // The same answer for both, but for the URL's and the path's own names.
        for (size_t at = answer.find(c.name); at != std::string::npos; at = answer.find(c.name, at)) {
            answer.replace(at, std::string(c.name).size(), "<name>");
        }
        answers.push_back(answer);
        EXPECT_NE(answer.find("\"COMPLETE\""), std::string::npos) << answer << diagnostics();
        EXPECT_TRUE(m_user.secretFiles() == before) << "root's folder changed";
        // The user's folder comes back for the next case.
        ASSERT_EQ(::unlink(downloads().c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), downloads().c_str()), 0);
    }
    EXPECT_EQ(answers[0], answers[1]) << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The user's own flows through its own folder, seen by the same polls: a file left alone stays
// COMPLETE; one the user removed is found gone (a fresh WAITING record marked "resetdownload" in
// its place); one the user wrote over is no longer reported finished.
TEST_F(CLIEndToEndOwnerLooksTest, TheUsersOwnChangesInItsOwnFolderShowInThePolls) {
    const struct {
        const char* name;
        bool removed;
        bool writtenOver;
        const char* status;
        const char* reset;
    } cases[] = {
        {"kept.bin", false, false, "COMPLETE", "false"},
        {"removed.bin", true, false, "WAITING", "true"},
        {"written.bin", false, true, "PAUSED", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        ASSERT_NO_FATAL_FAILURE(download(c.name, url));
        const std::string target = downloads() + "/" + c.name;
        // Polled while nothing changed: the answer stays.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(service->fileAttributes(url)["status"], "COMPLETE") << diagnostics();
        }
        if (c.removed) {
            ASSERT_TRUE(qbtest::runAsUser("nobody", [&] { return ::unlink(target.c_str()) == 0; }));
        }
        if (c.writtenOver) {
            ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, "the user's own text"));
        }
        std::map<std::string, std::string> attributes = service->fileAttributes(url);
        EXPECT_EQ(attributes["status"], c.status) << diagnostics();
        EXPECT_EQ(attributes["resetdownload"], c.reset) << diagnostics();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
