// The real service end to end (through the service host, nginx on loopback as the origin) with
// small bounds from client.ini (3 downloads per account, 1 running at once): every caller is
// bounded, and the turns of the running downloads are sound. Callers whose user ids have no account
// entry (a user namespace's subordinate ids) share one account's bounds, own their downloads by user
// id and wait their turn, and still act on no path. A download in the cache is the service's own:
// another account's call never waits in the line of the account that asked for it first. A play
// lifts the running bound only while its player reads. A call refused outright leaves nothing that
// counts, and an account lets go of a cache download it asked for with a plain deleteFile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFiles.h"
#include "QBTestService.h"

// The file's own namespace: the test files of a program compile together (the unity build).
namespace {
namespace turns {

using namespace std::chrono_literals;
using qbtest::CallingAs;

constexpr const char* kBounds =
    "MaxDownloadsPerAccount=3\r\nMaxRunningDownloadsPerAccount=1\r\n"
    // Another account's call waits for a challenge asked at most this long ago (a proof in the
    // making); the voiding case below waits past it.
    "PendingProofWaitSec=1\r\n"
    "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+\r\n";
constexpr const char* kTooManyDownloads = "Too many downloads for this account (at most 3).";
constexpr const char* kUnknownCaller = "Permission denied. The calling account is not known.";
constexpr const char* kNoFolder = "Target directory doesn't exist.";
// User ids without an account entry, as a user namespace's subordinate ids are.
constexpr uid_t kBareUid = 70000;
constexpr uid_t kOtherBareUid = 70001;

class CLIEndToEndTurnsTest : public qbtest::AccountsServiceTest {
protected:
    // The slow location serves 1 MiB at 8 KiB/s: a download there runs for the whole test.
    CLIEndToEndTurnsTest() : AccountsServiceTest({.originSize = 1u << 20, .slowRate = "8k"}) {}

    void SetUp() override {
        AccountsServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(startService({.extraIni = kBounds}));
    }

    // The statuses of the downloads, as root sees them.
    std::vector<std::string> statuses(const std::vector<std::string>& urls) {
        const CallingAs root(*service, "root");
        std::vector<std::string> out;
        for (const std::string& url : urls) {
            out.push_back(service->fileAttributes(url)["status"]);
        }
        return out;
    }
    static size_t countOfStatus(const std::vector<std::string>& seen, const std::string& status) {
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), status));
    }
    // Polls (bounded) until the condition holds for the statuses: whether it did; the last ones
    // go to last.
    bool waitForStatuses(const std::vector<std::string>& urls,
                         const std::function<bool(const std::vector<std::string>&)>& condition,
                         std::chrono::milliseconds limit, std::vector<std::string>& last) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            last = statuses(urls);
            if (condition(last)) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    static std::string joined(const std::vector<std::string>& seen) {
        std::string out;
        for (const std::string& status : seen) {
            out += " " + status;
        }
        return out;
    }
};

TEST_F(CLIEndToEndTurnsTest, CallersWithoutAnAccountEntryShareOneAccountsBoundsAndWaitTheirTurn) {
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) {
        urls.push_back(originUrl("bare" + std::to_string(i) + ".bin", "slow"));
    }
    {
        const CallingAs bare(*service, kBareUid, kBareUid);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(service->downloadFile(urls[i]), "null") << i << diagnostics();
        }
        EXPECT_EQ(service->downloadFile(urls[3]), kTooManyDownloads) << diagnostics();
        // Such a caller still acts on no path.
        EXPECT_EQ(service->downloadFile(originUrl("bare-path.bin"), sticky() + "/bare-path.bin"),
                  kUnknownCaller);
    }
    {
        // Another user id without an entry counts with the first.
        const CallingAs other(*service, kOtherBareUid, kOtherBareUid);
        EXPECT_EQ(service->downloadFile(urls[3]), kTooManyDownloads) << diagnostics();
    }
    // Its downloads are its user id's, without a name.
    EXPECT_EQ(service->storedMember(urls[0], "ownerUid"), std::to_string(kBareUid));
    EXPECT_EQ(service->storedMember(urls[0], "owner"), "");
    EXPECT_TRUE(service->fileAttributes(urls[3]).empty()) << "a refused call made a download";

    // One of the three runs; the others wait their turn, and keep waiting.
    const std::vector<std::string> accepted(urls.begin(), urls.begin() + 3);
    std::vector<std::string> seen;
    EXPECT_TRUE(waitForStatuses(
        accepted, [](const auto& now) { return countOfStatus(now, "DOWNLOADING") == 1; }, 30s, seen))
        << joined(seen) << diagnostics();
    for (int i = 0; i < 10; ++i) {
        seen = statuses(accepted);
        EXPECT_EQ(countOfStatus(seen, "DOWNLOADING"), 1u) << joined(seen) << diagnostics();
        EXPECT_EQ(countOfStatus(seen, "WAITING"), 2u) << joined(seen);
        std::this_thread::sleep_for(200ms);
    }

    // It lets go of one of its downloads with a plain deleteFile: one more may come.
    {
        const CallingAs bare(*service, kBareUid, kBareUid);
        EXPECT_EQ(service->deleteFileOnceFree(urls[1], 30s), "null") << diagnostics();
        EXPECT_TRUE(service->waitUntilForgotten(urls[1], 30s));
        EXPECT_EQ(service->downloadFile(urls[3]), "null") << diagnostics();
    }
}

TEST_F(CLIEndToEndTurnsTest, AnotherAccountsCallNeverWaitsInTheLineOfTheAccountThatAskedFirst) {
    const std::string busy = originUrl("busy.bin", "slow");
    const std::string shared = originUrl("shared.bin", "slow");
    const std::string proved = originUrl("proved.bin", "slow");
    {
        const CallingAs daemon(*service, "daemon");
        ASSERT_EQ(service->downloadFile(busy), "null") << diagnostics();
        ASSERT_EQ(service->waitForProgress(busy, 60s)["status"], "DOWNLOADING") << diagnostics();
        // Asked first by daemon, whose one running download keeps its turn busy.
        ASSERT_EQ(service->downloadFile(shared), "null") << diagnostics();
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(service->fileAttributes(shared)["status"], "WAITING");
        // And one whose path daemon is to prove.
        const std::string answer = service->downloadFile(proved, ownFolder("daemon") + "/proved.bin");
        ASSERT_TRUE(qbtest::isChallenge(answer)) << answer << diagnostics();
    }
    const CallingAs nobody(*service, "nobody");
    // The desktop user's page asks for the download in the cache: it starts in its own turn.
    EXPECT_EQ(service->downloadFile(shared), "null") << diagnostics();
    EXPECT_EQ(service->waitForProgress(shared, 10s)["status"], "DOWNLOADING") << diagnostics();
    ASSERT_NO_FATAL_FAILURE(pause(shared));
    // Once daemon's challenge is no proof in the making any more, its call without a path voids it
    // and starts that download at once too.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(service->downloadFile(proved), "null") << diagnostics();
    EXPECT_EQ(service->waitForProgress(proved, 10s)["status"], "DOWNLOADING") << diagnostics();
    EXPECT_EQ(service->fileAttributes(busy)["status"], "DOWNLOADING");
}

// daemon's one running download keeps its turn busy. daemon asks for another download at a path
// of its own; the desktop user nobody asks for it without a path within the wait (null: it waits
// for daemon's proof). However daemon's proof ends (it fails: daemon calls again without the
// token; or it is left to expire, and the housekeeping pass takes the download into the cache),
// the download starts in nobody's turn, beside daemon's running one, and is nobody's: never
// dropped, and never waiting in daemon's line.
TEST_F(CLIEndToEndTurnsTest,
       ADownloadThatWaitedForAnotherAccountsProofStartsInTheTurnOfTheAccountThatWaited) {
    const std::string busy = originUrl("busy.bin", "slow");
    {
        const CallingAs daemon(*service, "daemon");
        ASSERT_EQ(service->downloadFile(busy), "null") << diagnostics();
        ASSERT_EQ(service->waitForProgress(busy, 60s)["status"], "DOWNLOADING") << diagnostics();
    }
    const struct {
        const char* name;
        bool fails;  // else left to expire
    } cases[] = {{"the proof fails", true}, {"the proof expires", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case to its end or its first fatal failure.
        [&] {
            const std::string name = "waited" + std::to_string(++n) + ".bin";
            const std::string url = originUrl(name, "slow");
            const std::string target = ownFolder("daemon") + "/" + name;
            const size_t waitsBefore = countOf(service->log(), "it waits for that proof.");
            {
                const CallingAs daemon(*service, "daemon");
                const std::string challenge = service->downloadFile(url, target);
                ASSERT_TRUE(qbtest::isChallenge(challenge)) << challenge << diagnostics();
            }
            {
                const CallingAs nobody(*service, "nobody");
                EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
            }
            // (Within the second of the wait: the call waited for daemon's proof.)
            ASSERT_EQ(countOf(service->log(), "it waits for that proof."), waitsBefore + 1) << diagnostics();
            if (c.fails) {
                const CallingAs daemon(*service, "daemon");
                EXPECT_EQ(service->downloadFile(url, target),
                          "Permission denied. Can't validate token (no file)");
            }
            // The housekeeping looks every 10 s.
            std::map<std::string, std::string> seen = service->waitForProgress(url, 20s);
            EXPECT_EQ(seen["status"], "DOWNLOADING") << diagnostics();
            EXPECT_EQ(service->fileAttributes(busy)["status"], "DOWNLOADING");
            const CallingAs nobody(*service, "nobody");
            // (A downloadFile saves the state at once.)
            EXPECT_EQ(service->downloadFile(url), "null");
            EXPECT_EQ(service->storedMember(url, "ownerUid"), std::to_string(qbtest::uidOf("nobody")));
            // nobody's one running download leaves room for the next case.
            ASSERT_NO_FATAL_FAILURE(pause(url));
        }();
    }
}

TEST_F(CLIEndToEndTurnsTest, APlayLiftsTheRunningBoundOnlyWhileItsPlayerReads) {
    // The desktop user, whose pages make the most (its bound of downloads is the larger one).
    const std::string folder = home() + "/player-nobody";
    ASSERT_TRUE(qbtest::makeFolderFor("nobody", folder, 0755)) << folder;
    const CallingAs nobody(*service, "nobody");
    const std::string busy = originUrl("busy.bin", "slow");
    ASSERT_EQ(service->downloadFile(busy), "null") << diagnostics();
    ASSERT_EQ(service->waitForProgress(busy, 60s)["status"], "DOWNLOADING") << diagnostics();

    // A player reading: its download runs beside the busy one, above the bound.
    const std::string watched = originUrl("watched.bin", "slow");
    const pid_t player =
        service->startPlayerAs(watched, folder, "nobody", {.maxTime = 60s, .bytesPerSecond = 1024});
    ASSERT_GT(player, 0);
    EXPECT_EQ(service->waitForProgress(watched, 30s)["status"], "DOWNLOADING") << diagnostics();
    EXPECT_EQ(service->fileAttributes(busy)["status"], "DOWNLOADING");
    ::kill(player, SIGTERM);
    qbtest::Service::playerAnswer(player, folder, 10s);

    // Each of three played for a moment and then asked for again: none runs beside the busy one.
    std::vector<std::string> played;
    for (int i = 0; i < 3; ++i) {
        played.push_back(originUrl("played" + std::to_string(i) + ".bin", "slow"));
        const pid_t brief =
            service->startPlayerAs(played.back(), folder, "nobody", {.maxTime = 1s, .bytesPerSecond = 1});
        ASSERT_GT(brief, 0);
        qbtest::Service::playerAnswer(brief, folder, 10s);
        EXPECT_EQ(service->downloadFile(played.back()), "null") << diagnostics();
    }
    played.push_back(watched);
    std::vector<std::string> seen;
    EXPECT_TRUE(waitForStatuses(
        played, [](const auto& now) { return countOfStatus(now, "DOWNLOADING") == 0; }, 20s, seen))
        << joined(seen) << diagnostics();
    for (int i = 0; i < 10; ++i) {
        seen = statuses(played);
        EXPECT_EQ(countOfStatus(seen, "DOWNLOADING"), 0u) << joined(seen) << diagnostics();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(service->fileAttributes(busy)["status"], "DOWNLOADING");
    // They wait their turn (or were paused as their players let go, before the call came): once
    // the busy one ends, one of them runs.
    EXPECT_GE(countOfStatus(seen, "WAITING"), 1u) << joined(seen);
    ASSERT_NO_FATAL_FAILURE(pause(busy));
    EXPECT_TRUE(waitForStatuses(
        played, [](const auto& now) { return countOfStatus(now, "DOWNLOADING") == 1; }, 15s, seen))
        << joined(seen) << diagnostics();
}

TEST_F(CLIEndToEndTurnsTest, ACallRefusedOutrightLeavesNothingThatCounts) {
    const CallingAs daemon(*service, "daemon");
    const std::string missing = ownFolder("daemon") + "/missing";
    for (int i = 0; i < 5; ++i) {
        const std::string url = originUrl("refused" + std::to_string(i) + ".bin");
        EXPECT_EQ(service->downloadFile(url, missing + "/x" + std::to_string(i) + ".bin"), kNoFolder);
        EXPECT_TRUE(service->fileAttributes(url).empty()) << i << ": the refused call left a download";
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(service->downloadFile(originUrl("after" + std::to_string(i) + ".bin")), "null")
            << i << diagnostics();
    }
}

TEST_F(CLIEndToEndTurnsTest, AnAccountLetsGoOfACacheDownloadItAskedForWithAPlainDeleteFile) {
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) {
        urls.push_back(originUrl("cached" + std::to_string(i) + ".bin"));
    }
    std::string cacheFile;
    {
        const CallingAs daemon(*service, "daemon");
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(service->downloadFile(urls[i]), "null") << i << diagnostics();
            ASSERT_EQ(service->waitForEnd(urls[i], 60s).at("status"), "COMPLETE") << i << diagnostics();
        }
        ASSERT_EQ(service->downloadFile(urls[3]), kTooManyDownloads);
    }
    {
        // The cache's file is the service's: another account's deletion is still asked to prove it.
        const CallingAs nobody(*service, "nobody");
        cacheFile = service->fileAttributes(urls[0])["path"];
        ASSERT_FALSE(cacheFile.empty());
        EXPECT_TRUE(qbtest::isChallenge(service->deleteFileOnceFree(urls[0], 30s))) << diagnostics();
    }
    const CallingAs daemon(*service, "daemon");
    EXPECT_EQ(service->deleteFileOnceFree(urls[0], 30s), "null") << diagnostics();
    EXPECT_TRUE(service->waitUntilForgotten(urls[0], 30s)) << diagnostics();
    EXPECT_FALSE(qbtest::exists(cacheFile)) << "the cache's file stayed";
    EXPECT_EQ(service->downloadFile(urls[3]), "null") << "the download it let go of still counted";
}

}  // namespace turns
}  // namespace
