// The real service end to end (through the service host, nginx on loopback as the origin): one
// ordinary account's flood of downloads to paths of its own never takes the service beyond what
// one account may make it hold. The bounds are made small through client.ini (6 downloads, 4
// challenges pending, 2 downloads running at once), so that the flood runs in seconds. The
// account daemon sends its calls on one kept connection: beyond the bounds each call is refused at
// once with the answer that says so, and nothing is made for it; its downloads beyond two wait
// their turn and all end COMPLETE. Meanwhile the desktop user's calls are answered and its own
// download ends COMPLETE, and the service stays up.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {
namespace accountbounds {

using namespace std::chrono_literals;
using qbtest::isChallenge;
using qbtest::tokenOf;

constexpr size_t kFileSize = 64 << 10;
constexpr const char* kTooManyDownloads = "Too many downloads for this account (at most 6).";
constexpr const char* kTooManyChallenges =
    "Too many downloads for this account waiting for their challenge (at most 4).";

class CLIEndToEndAccountBoundsTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr || ::getpwnam("daemon") == nullptr) {
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        }
        ::chmod(m_origin.path().c_str(), 0755);
        m_content = qbtest::randomContent(kFileSize);
        qbtest::writeFile(m_origin.path() + "/origin.bin", m_content);
        ASSERT_TRUE(m_home.ready());
        // daemon's downloads come at 16 KiB/s (four seconds each), so that they run long enough
        // to be seen waiting their turn.
        QBTestNginx::Options options;
        options.serverLines = QBTestNginx::slowLocation(m_origin.path(), "16k");
        m_nginx = std::make_unique<QBTestNginx>(m_origin.path(), options);
        ASSERT_TRUE(m_nginx->started()) << m_nginx->error();

        qbtest::Service::Options serviceOptions;
        serviceOptions.extraIni =
            "MaxDownloadsPerAccount=6\r\nMaxPendingChallengesPerAccount=4\r\nMaxRunningDownloadsPerAccount="
            "2\r\n"
            "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+\r\n";
        service = std::make_unique<qbtest::Service>(serviceOptions);
        service->machine().setEnvironment("QB_DESKTOP_USER", "nobody");
        service->setCallingAccount("root");
        ASSERT_TRUE(service->start()) << service->diagnostics();
    }

    // The account's own folder (0755), made on first use.
    std::string ownFolder(const std::string& account) {
        const std::string folder = m_home.path() + "/own-" + account;
        if (!qbtest::exists(folder)) {
            EXPECT_TRUE(qbtest::makeFolderFor(account, folder, 0755)) << folder;
        }
        return folder;
    }

    // The origin's file under a name of its own: its URL ("slow/": served at 16 KiB/s).
    std::string originUrl(const std::string& name, const std::string& location = "") {
        const std::string path = m_origin.path() + "/" + name;
        EXPECT_EQ(::link((m_origin.path() + "/origin.bin").c_str(), path.c_str()), 0) << path;
        return m_nginx->url("/" + location + name);
    }

    QBTestTempDir m_origin;
    QBTestReachableDir m_home{0755};
    std::unique_ptr<QBTestNginx> m_nginx;
    std::string m_content;
    std::unique_ptr<qbtest::Service> service;
};

TEST_F(CLIEndToEndAccountBoundsTest, OneAccountsFloodIsRefusedBeyondItsBoundsWhileOtherAccountsAreServed) {
    const std::string daemons = ownFolder("daemon");
    std::vector<std::string> urls;
    std::vector<std::string> paths;
    for (int i = 0; i < 14; ++i) {
        urls.push_back(originUrl("d" + std::to_string(i) + ".bin", "slow/"));
        paths.push_back(daemons + "/d" + std::to_string(i) + ".bin");
    }
    std::unique_ptr<qbtest::HttpConnection> flood;
    {
        qbtest::CallingAs daemon(*service, "daemon");
        flood = service->keptConnection();
    }
    ASSERT_TRUE(flood);
    // Proves the path with the token of the challenge, on the flood's connection.
    const auto prove = [&](size_t i, const std::string& challenge) {
        ASSERT_TRUE(qbtest::writeFileAsUser("daemon", paths[i], tokenOf(challenge)));
        ASSERT_EQ(service->downloadFileOn(*flood, urls[i], paths[i]), "null") << i << service->diagnostics();
    };

    // Ten asked at once: four challenges, then the bound of the challenges pending.
    std::vector<std::string> challenges;
    for (size_t i = 0; i < 10; ++i) {
        const std::string answer = service->downloadFileOn(*flood, urls[i], paths[i]);
        if (i < 4) {
            ASSERT_TRUE(isChallenge(answer)) << i << ": " << answer << service->diagnostics();
            challenges.push_back(answer);
        } else {
            EXPECT_EQ(answer, kTooManyChallenges) << i;
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_NO_FATAL_FAILURE(prove(i, challenges[i]));
    }
    // Four more: two make six downloads, then the bound of the downloads.
    for (size_t i = 10; i < 14; ++i) {
        const std::string answer = service->downloadFileOn(*flood, urls[i], paths[i]);
        if (i < 12) {
            ASSERT_TRUE(isChallenge(answer)) << i << ": " << answer << service->diagnostics();
            ASSERT_NO_FATAL_FAILURE(prove(i, answer));
        } else {
            EXPECT_EQ(answer, kTooManyDownloads) << i;
        }
    }
    // A refused call made nothing: no download, no file at its path.
    for (const size_t i : {4u, 9u, 12u, 13u}) {
        EXPECT_TRUE(service->fileAttributes(urls[i]).empty()) << i;
        EXPECT_FALSE(qbtest::exists(paths[i])) << i;
    }

    // Meanwhile the desktop user's calls are answered, and its own download ends.
    {
        qbtest::CallingAs nobody(*service, "nobody");
        EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}");
        const std::string own = ownFolder("nobody") + "/own.bin";
        const std::string url = originUrl("own.bin");
        ASSERT_EQ(service->downloadFileProved(url, own, "nobody"), "null") << service->diagnostics();
        const std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
        EXPECT_EQ(attributes.at("status"), "COMPLETE") << service->diagnostics();
        EXPECT_EQ(qbtest::readFile(own), m_content);
    }

    // daemon's six: never more than two at once, the others waiting their turn, all COMPLETE.
    // The polls of a sweep come one after another, so two downloads seen running in one sweep
    // need not have run at once: one may have ended, and the next begun, between their polls. A
    // download runs in one stretch (its switch to simple mode at its start shows WAITING for a
    // moment, in its own turn): one seen running in the sweep and again right after it ran through
    // the moment between the two. Those are the downloads that ran together.
    const std::vector<size_t> accepted = {0, 1, 2, 3, 10, 11};
    const auto isRunning = [](const std::string& status) {
        return status == "DOWNLOADING" || status == "MOVING";
    };
    size_t mostRunning = 0;
    std::string mostRunningSeen;
    bool sawWaiting = false;
    size_t complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (complete < accepted.size() && std::chrono::steady_clock::now() < deadline) {
        std::vector<size_t> seenRunning;
        complete = 0;
        for (const size_t i : accepted) {
            const std::string status = service->fileAttributes(urls[i])["status"];
            if (isRunning(status)) {
                seenRunning.push_back(i);
            }
            sawWaiting = sawWaiting || status == "WAITING";
            complete += status == "COMPLETE" ? 1 : 0;
        }
        size_t together = 0;
        std::string seen;
        for (const size_t i : seenRunning) {
            const std::string status = service->fileAttributes(urls[i])["status"];
            together += isRunning(status) ? 1 : 0;
            seen += " d" + std::to_string(i) + ":" + status;
        }
        if (together > mostRunning) {
            mostRunning = together;
            mostRunningSeen = seen;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(complete, accepted.size()) << service->diagnostics();
    EXPECT_LE(mostRunning, 2u) << "running together:" << mostRunningSeen << service->diagnostics();
    EXPECT_TRUE(sawWaiting) << "no download was seen waiting its turn";
    for (const size_t i : accepted) {
        EXPECT_EQ(qbtest::readFile(paths[i]), m_content) << i;
    }
    EXPECT_TRUE(service->log().find("waits its turn") != std::string::npos);
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}");
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();
}

}  // namespace accountbounds
}  // namespace
