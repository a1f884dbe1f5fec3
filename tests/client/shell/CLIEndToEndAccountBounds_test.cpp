// The real service end to end (through the service host, nginx on loopback as the origin): one
// ordinary account's flood of downloads to paths of its own never takes the service beyond what
// one account may make it hold. The bounds are made small through client.ini (6 downloads, 4
// challenges pending, 2 downloads running at once), so that the flood runs in seconds. The
// account daemon sends its calls on one kept connection: beyond the bounds each call is refused at
// once with the answer that says so, and nothing is made for it; its downloads beyond two wait
// their turn and all end COMPLETE. Meanwhile the desktop user's calls are answered and its own
// download ends COMPLETE, and the service stays up.
//
// What a caller makes the service keep is bounded in bytes too: URLs beyond MaxUrlBytes are refused
// for downloads and URL sets, an account's weight and the other accounts' weight in sum are
// refused beyond theirs, URL sets beyond their count; and a state file written beyond the bounds
// (by the service itself, under larger bounds) is loaded within them at the next start, the rest
// kept in "qze_state.json.set-aside". With the default bounds, two ordinary accounts at their own
// leave room to every other account, and to the callers without an account entry, before and
// after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBJsonObject.h"
#include "QBPersistentData.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestService.h"

namespace {
namespace accountbounds {

using namespace std::chrono_literals;
using qbtest::isChallenge;
using qbtest::tokenOf;

constexpr size_t kFileSize = 64 << 10;
constexpr const char* kTooManyDownloads = "Too many downloads for this account (at most 6).";
constexpr const char* kTooManyChallenges =
    "Too many downloads for this account waiting for their challenge (at most 4).";

// daemon's downloads come at 16 KiB/s (four seconds each), so that they run long enough to be seen
// waiting their turn.
class CLIEndToEndAccountBoundsTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndAccountBoundsTest()
        : AccountsServiceTest(
              {.accounts = {"nobody", "daemon", "bin", "sys"}, .originSize = kFileSize, .slowRate = "16k"}) {}

    // registerUrl's answer ("null", or the refusal as JSON text) for the URL in the set.
    std::string registerUrl(const std::string& urlSetId, const std::string& url) {
        const std::string answer =
            service->api("function=registerUrl&urlSetId=" + urlSetId + "&url=" + qbtest::Service::encode(url));
        const std::string prefix = "{\"result\":";
        return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size(), answer.size() - prefix.size() - 1)
                                            : answer;
    }
};

TEST_F(CLIEndToEndAccountBoundsTest, OneAccountsFloodIsRefusedBeyondItsBoundsWhileOtherAccountsAreServed) {
    const std::string daemons = ownFolder("daemon");
    std::vector<std::string> urls;
    std::vector<std::string> paths;
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "MaxDownloadsPerAccount=6\r\nMaxPendingChallengesPerAccount=4\r\nMaxRunningDownloadsPerAccount="
                     "2\r\n"
                     "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+\r\n"}));
    for (int i = 0; i < 14; ++i) {
        urls.push_back(originUrl("d" + std::to_string(i) + ".bin", "slow"));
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
        EXPECT_EQ(qbtest::readFile(own), originBytes());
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
        EXPECT_EQ(qbtest::readFile(paths[i]), originBytes()) << i;
    }
    EXPECT_TRUE(service->log().find("waits its turn") != std::string::npos);
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}");
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();
}

// URLs beyond MaxUrlBytes are refused at once for a download and for a URL set, and nothing is kept;
// an account's downloads beyond its weight are refused, and so are another account's beyond the
// accounts' weight in sum, while the desktop user keeps its own room; the service stays up.
TEST_F(CLIEndToEndAccountBoundsTest, BytesBeyondTheBoundsAreRefusedAndTheServiceStaysUp) {
    // A download of a short URL weighs some 4.7 to 5 KB (a call's estimate, the record kept): one
    // fits in 8,000 bytes, two do not.
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "MaxUrlBytes=2048\r\nMaxStateBytesPerAccount=8000\r\n"
                                                      "MaxStateBytesOfOtherAccounts=8000\r\n"
                                                      "MaxStateBytesOfDesktopUser=200000\r\n"}));
    const std::string longUrl = originUrl("long.bin") + "?" + std::string(3000, 'q');
    {
        qbtest::CallingAs daemon(*service, "daemon");
        EXPECT_EQ(service->downloadFile(longUrl), "URL too long (at most 2048 bytes).");
        EXPECT_EQ(registerUrl("77", longUrl), "\"URL too long (at most 2048 bytes).\"");
    }
    EXPECT_TRUE(service->fileAttributes(longUrl).empty());
    // daemon: one, then its own bound.
    const std::vector<std::string> daemons = {originUrl("w0.bin"), originUrl("w1.bin")};
    std::vector<std::string> answers;
    {
        qbtest::CallingAs daemon(*service, "daemon");
        for (const std::string& url : daemons) {
            answers.push_back(service->downloadFile(url));
        }
    }
    EXPECT_EQ(answers,
              (std::vector<std::string>{"null", "Too much kept for this account (at most 8000 bytes)."}))
        << service->diagnostics();
    // bin, within its own bound, is beyond the accounts' in sum.
    const std::string bins = originUrl("b0.bin");
    {
        qbtest::CallingAs bin(*service, "bin");
        EXPECT_EQ(service->downloadFile(bins),
                  "Too much kept for the local accounts together (at most 8000 bytes).")
            << service->diagnostics();
    }
    EXPECT_TRUE(service->fileAttributes(daemons[1]).empty());
    EXPECT_TRUE(service->fileAttributes(bins).empty());
    // The desktop user's room is its own.
    {
        qbtest::CallingAs nobody(*service, "nobody");
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(service->downloadFile(originUrl("n" + std::to_string(i) + ".bin")), "null") << i;
        }
    }
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}");
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();
}

// Two ordinary accounts flood the service with downloads of long URLs (8,000 bytes, the heaviest a
// call may name) until each is at its own weight bound; with the default bounds those two leave
// room to the others: a third account and a caller without an account entry each get their
// download, and so after a restart, which sets nothing aside.
TEST_F(CLIEndToEndAccountBoundsTest, TwoAccountsAtTheirBoundsLeaveRoomToTheOthers) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string ownBound = "Too much kept for this account (at most 1572864 bytes).";
    int n = 0;
    // An 8,000-byte URL of the origin's file, numbered.
    const auto longUrl = [&] {
        const std::string url = originUrl("l" + std::to_string(n++) + ".bin") + "?";
        return url + std::string(8000 - url.size(), 'q');
    };
    for (const char* account : {"daemon", "bin"}) {
        qbtest::CallingAs calling(*service, account);
        std::string answer = "null";
        int accepted = 0;
        for (; answer == "null" && accepted <= 100; ++accepted) {
            answer = service->downloadFile(longUrl());
        }
        EXPECT_EQ(answer, ownBound) << account << " after " << accepted - 1 << " downloads" << diagnostics();
        EXPECT_GT(accepted, 10) << account;
    }
    const auto othersGetTheirs = [&](const std::string& when) {
        {
            qbtest::CallingAs sys(*service, "sys");
            EXPECT_EQ(service->downloadFile(longUrl()), "null") << when << diagnostics();
        }
        {
            // A user id without an account entry, as a user namespace's subordinate ids are.
            qbtest::CallingAs bare(*service, 70000, 70000);
            EXPECT_EQ(service->downloadFile(longUrl()), "null") << when << diagnostics();
        }
        qbtest::CallingAs daemon(*service, "daemon");
        EXPECT_EQ(service->downloadFile(longUrl()), ownBound) << when;
    };
    othersGetTheirs("before the restart");
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    ASSERT_TRUE(service->start()) << diagnostics();
    othersGetTheirs("after the restart");
    EXPECT_EQ(service->log().find("Set aside"), std::string::npos);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// An account's URL sets beyond MaxUrlSetsPerAccount and its URLs in them beyond
// MaxUrlSetEntriesPerAccount are refused and nothing is kept; no other account adds to its sets.
TEST_F(CLIEndToEndAccountBoundsTest, UrlSetsBeyondTheirBoundsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(
        startService({.extraIni = "MaxUrlSetsPerAccount=2\r\nMaxUrlSetEntriesPerAccount=3\r\n"}));
    const std::string url = originUrl("set.bin");
    {
        qbtest::CallingAs daemon(*service, "daemon");
        EXPECT_EQ(registerUrl("11", url + "?1"), "null");
        EXPECT_EQ(registerUrl("11", url + "?2"), "null");
        EXPECT_EQ(registerUrl("11", url + "?2"), "null") << "registered again: nothing more is kept";
        EXPECT_EQ(registerUrl("12", url + "?3"), "null");
        EXPECT_EQ(registerUrl("13", url + "?4"), "\"Too many URL sets for this account (at most 2).\"");
        EXPECT_EQ(registerUrl("12", url + "?5"), "\"Too many URLs in URL sets for this account (at most 3).\"");
    }
    {
        qbtest::CallingAs bin(*service, "bin");
        EXPECT_EQ(registerUrl("11", url + "?6"), "\"This URL set is another account's.\"");
        EXPECT_EQ(registerUrl("21", url + "?7"), "null");
    }
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}");
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();
    // Only what was accepted is in the state file.
    QBJsonObject merged;
    std::string errors;
    QBPersistentData::mergeJournal(service->machine().stateFile(), errors, merged);
    const QBJsonData* sets = merged.get("downloadrequests");
    ASSERT_TRUE(sets != nullptr && sets->isObject()) << errors;
    EXPECT_EQ(sets->asObject()->size(), 3u);
    EXPECT_EQ(sets->asObject()->get("13"), nullptr);
}

// A state file the service wrote under larger bounds holds more than the bounds of the next start
// allow: that start loads it within them, keeps the rest in the set-aside file beside the journal
// (a journal of its own) and says whose it was, and the service stays up.
TEST_F(CLIEndToEndAccountBoundsTest, AStateBeyondTheBoundsIsLoadedWithinThemAndTheRestSetAside) {
    ASSERT_NO_FATAL_FAILURE(startService());
    std::vector<std::string> urls;
    {
        qbtest::CallingAs daemon(*service, "daemon");
        for (int i = 0; i < 8; ++i) {
            urls.push_back(originUrl("s" + std::to_string(i) + ".bin"));
            ASSERT_EQ(service->downloadFile(urls.back()), "null") << i << service->diagnostics();
        }
        for (int set = 1; set <= 4; ++set) {
            ASSERT_EQ(registerUrl(std::to_string(30 + set), urls[0] + "?set" + std::to_string(set)), "null");
        }
    }
    for (const std::string& url : urls) {
        ASSERT_EQ(service->waitForEnd(url, 60s).at("status"), "COMPLETE") << service->diagnostics();
    }
    ASSERT_EQ(service->stop(), 0) << service->diagnostics();

    // The next start's bounds: three downloads and two URL sets an account.
    const std::string ini = service->machine().install() + "/client.ini";
    const std::string withoutBounds = qbtest::readFile(ini);
    qbtest::writeFile(ini, withoutBounds + "MaxDownloadsPerAccount=3\r\nMaxUrlSetsPerAccount=2\r\n");
    ASSERT_TRUE(service->start()) << service->diagnostics();
    std::this_thread::sleep_for(2s);  // the watchdog's passes run meanwhile
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << service->diagnostics();
    for (size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(service->fileAttributes(urls[i]).empty(), i >= 3) << i;
    }
    const std::string log = service->log();
    EXPECT_NE(log.find("Set aside 5 downloads and 2 URL sets of the account 'daemon'"), std::string::npos) << log;
    EXPECT_EQ(log.find("Aborting because memory"), std::string::npos);

    // The set-aside file holds the rest, as the journal held it.
    QBJsonObject aside;
    std::string errors;
    EXPECT_TRUE(QBPersistentData::mergeJournal(service->machine().stateFile() + ".set-aside", errors, aside))
        << errors;
    const QBJsonData* files = aside.get("files");
    const QBJsonData* sets = aside.get("downloadrequests");
    ASSERT_TRUE(files != nullptr && files->isObject() && sets != nullptr && sets->isObject());
    EXPECT_EQ(files->asObject()->size(), 5u);
    EXPECT_EQ(sets->asObject()->size(), 2u);
    std::vector<std::string> asideUrls;
    for (const auto& [key, record] : *files->asObject()) {
        const QBJsonData* url = record->isObject() ? record->asObject()->get("url") : nullptr;
        asideUrls.push_back(url != nullptr ? url->serialize(-1) : key);
    }
    std::sort(asideUrls.begin(), asideUrls.end());
    std::vector<std::string> beyond;
    for (size_t i = 3; i < urls.size(); ++i) {
        beyond.push_back("\"" + urls[i] + "\"");
    }
    EXPECT_EQ(asideUrls, beyond);
    // The bounds hold from now on.
    {
        qbtest::CallingAs daemon(*service, "daemon");
        EXPECT_EQ(service->downloadFile(originUrl("s8.bin")), "Too many downloads for this account (at most 3).");
    }
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();

    // A start with the default bounds again takes everything back: each download is answered as it
    // was, COMPLETE (its file kept meanwhile), and nothing is set aside any more.
    qbtest::writeFile(ini, withoutBounds);
    ASSERT_TRUE(service->start()) << service->diagnostics();
    for (const std::string& url : urls) {
        EXPECT_EQ(service->fileAttributes(url)["status"], "COMPLETE") << url << service->diagnostics();
    }
    EXPECT_TRUE(service->waitForLog("Took back 5 downloads and 2 URL sets of the account 'daemon'", 10s))
        << service->diagnostics();
    EXPECT_FALSE(std::filesystem::exists(service->machine().stateFile() + ".set-aside"));
    EXPECT_EQ(service->stop(), 0) << service->diagnostics();
}

}  // namespace accountbounds
}  // namespace
