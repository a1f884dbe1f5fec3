// The real service end to end (through the service host, nginx on loopback as the origin): what the
// running service accepts for an ordinary account, the next start keeps. The account daemon asks
// for downloads until the service refuses one; every accepted download ends, the service is
// restarted under the same (default) bounds, and each accepted download is still known, nothing
// set aside. With URLs of an ordinary length the account reaches its count bound
// (MaxDownloadsPerAccount), for cache downloads and for downloads to paths of its own; with long
// URLs its weight bound (MaxStateBytesPerAccount) refuses first. Once ended, each download keeps
// what the engine and the origin gave it besides what its call gave (its file's path, its session's
// and data file's names, its Content-Type): the next start weighs all that as the running service
// did. So does it what the engine writes as downloads run: the error texts of downloads whose
// origin refuses every connection, up to the weight bound, and the maps of verified hash blocks
// of downloads in 1 KiB hash blocks paused part way (as many as the account has room for; the
// others go to a single GET): each is still known after a restart, with what it had verified.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestService.h"

namespace {
namespace recordweights {

using namespace std::chrono_literals;

constexpr const char* kAccount = "daemon";
constexpr const char* kCountBound = "Too many downloads for this account (at most 250).";
constexpr const char* kWeightBound = "Too much kept for this account (at most 1572864 bytes).";

struct WeightsCase {
    const char* name;
    size_t urlBytes;      // each URL padded to this length by a query (0: as the origin names it)
    bool ownPaths;        // downloads to paths of daemon's own, proved, else cache downloads
    const char* refusal;  // what the first call beyond the account's bound is answered
    size_t accepted;      // how many are accepted before it (0: any number, at least 10)
};

void PrintTo(const WeightsCase& c, std::ostream* out) {
    *out << c.name;
}

// The account daemon's downloads and a restart of the service under the same bounds.
class RecordWeightsFixture : public qbtest::AccountsServiceTest {
protected:
    RecordWeightsFixture() : AccountsServiceTest({.accounts = {"nobody", kAccount}, .originSize = 4096}) {}

    // The account's downloads all run at once, under the default bounds of what it keeps. Call it
    // under ASSERT_NO_FATAL_FAILURE.
    void startService() {
        ASSERT_NO_FATAL_FAILURE(AccountsServiceTest::startService(
            {.extraIni = "MaxRunningDownloadsPerAccount=300\r\nLogFilterString=*,WARN+\r\n"}));
    }

    // The URL padded to that length by a query (as it is when it is as long or longer).
    static std::string padded(std::string url, size_t bytes) {
        if (url.size() + 1 < bytes) {
            url += "?" + std::string(bytes - url.size() - 1, 'q');
        }
        return url;
    }

    // daemon asks for the downloads of urlOf(0), urlOf(1), ... (to paths of its own in the folder
    // when one is given, else into the cache) until one is refused, at most 300: the accepted
    // ones' URLs, with the refusal's text in answer ("null" when none was refused).
    std::vector<std::string> askUntilRefused(const std::function<std::string(size_t)>& urlOf, std::string& answer,
                                             const std::string& folder = std::string()) {
        std::vector<std::string> urls;
        answer = "null";
        qbtest::CallingAs daemon(*service, kAccount);
        for (size_t i = 0; answer == "null" && i <= 300; ++i) {
            const std::string url = urlOf(i);
            answer = !folder.empty()
                         ? service->downloadFileProved(url, folder + "/w" + std::to_string(i) + ".bin", kAccount)
                         : service->downloadFile(url);
            if (answer == "null") {
                urls.push_back(url);
            }
        }
        return urls;
    }

    // The service stopped and started again under the same bounds: each download is still known,
    // none set aside, and the service stopped once more.
    void expectKeptAcrossARestart(const std::vector<std::string>& urls) {
        ASSERT_EQ(service->stop(), 0) << diagnostics();
        ASSERT_TRUE(service->start()) << diagnostics();
        size_t unknown = 0;
        for (const std::string& url : urls) {
            unknown += service->fileAttributes(url).empty() ? 1 : 0;
        }
        EXPECT_EQ(unknown, 0u) << "of " << urls.size() << diagnostics();
        EXPECT_EQ(service->log().find("Set aside"), std::string::npos) << diagnostics();
        EXPECT_EQ(service->stop(), 0) << diagnostics();
    }
};

class CLIEndToEndRecordWeightsTest : public RecordWeightsFixture, public testing::WithParamInterface<WeightsCase> {};

TEST_P(CLIEndToEndRecordWeightsTest, WhatTheRunAcceptedTheNextStartKeeps) {
    const WeightsCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startService());
    std::string answer;
    const std::vector<std::string> urls = askUntilRefused(
        [&](size_t i) { return padded(originUrl("w" + std::to_string(i) + ".bin"), c.urlBytes); }, answer,
        c.ownPaths ? ownFolder(kAccount) : std::string());
    EXPECT_EQ(answer, c.refusal) << "after " << urls.size() << " downloads" << diagnostics();
    if (c.accepted > 0) {
        EXPECT_EQ(urls.size(), c.accepted);
    } else {
        EXPECT_GE(urls.size(), 10u);
    }
    // Ended, each download keeps all it will keep (its file's name and place, its origin's texts).
    for (const std::string& url : urls) {
        ASSERT_EQ(service->waitForEnd(url, 60s)["status"], "COMPLETE") << url << diagnostics();
    }
    expectKeptAcrossARestart(urls);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, CLIEndToEndRecordWeightsTest,
    testing::Values(WeightsCase{"OrdinaryUrlsInTheCache", 100, false, kCountBound, 250},
                    WeightsCase{"OrdinaryUrlsAtPathsOfItsOwn", 100, true, kCountBound, 250},
                    WeightsCase{"UrlsOf2000BytesInTheCache", 2000, false, kWeightBound, 0},
                    WeightsCase{"UrlsOf8000BytesInTheCache", 8000, false, kWeightBound, 0}),
    [](const testing::TestParamInfo<WeightsCase>& info) { return std::string(info.param.name); });

// What the engine writes into the records of an account at its weight bound while its downloads
// run (their error texts, their maps of verified hash blocks) was charged before it is written:
// the next start under the same bounds keeps each download.
class CLIEndToEndRecordWeightsEngineTest : public RecordWeightsFixture {
protected:
    // A port of 127.0.0.1 bound and never listening, held for the test: every connection to it
    // is refused (no other socket can take the port meanwhile).
    void SetUp() override {
        RecordWeightsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_refusing = qbtest::bindLoopback(m_refusingPort);
        ASSERT_GE(m_refusing, 0);
    }
    void TearDown() override {
        if (m_refusing >= 0) {
            ::close(m_refusing);
        }
        RecordWeightsFixture::TearDown();
    }

    // daemon's downloads of 2,000-byte URLs of the refusing port until its weight bound refuses
    // one; each ends PAUSED with the engine's error text. Their URLs. Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void unreachableUntilTheBound(std::vector<std::string>& urls) {
        std::string answer;
        urls = askUntilRefused(
            [&](size_t i) {
                return padded("http://127.0.0.1:" + std::to_string(m_refusingPort) + "/u" + std::to_string(i) + ".bin",
                              2000);
            },
            answer);
        ASSERT_EQ(answer, kWeightBound) << "after " << urls.size() << " downloads" << diagnostics();
        for (const std::string& url : urls) {
            std::map<std::string, std::string> last;
            ASSERT_TRUE(service->waitForAttributes(
                url, [](auto& a) { return a["status"] == "PAUSED" && !a["errorstring"].empty(); }, 180s, &last))
                << url << ": " << last["status"] << diagnostics();
        }
    }

    int m_refusing = -1;
    uint16_t m_refusingPort = 0;
};

TEST_F(CLIEndToEndRecordWeightsEngineTest, AnAccountAtItsBoundWhoseOriginIsOutOfReachKeepsEveryDownload) {
    ASSERT_NO_FATAL_FAILURE(startService());
    std::vector<std::string> urls;
    ASSERT_NO_FATAL_FAILURE(unreachableUntilTheBound(urls));
    EXPECT_GE(urls.size(), 10u);
    expectKeptAcrossARestart(urls);
}

// Downloads in hash blocks of 1 KiB, paused once some were verified, beside downloads whose origin
// is out of reach up to the account's bound: the integrity data of as many as fit weighs on the
// account (the others go to a single GET), and a restart keeps each download and what it verified.
TEST_F(CLIEndToEndRecordWeightsEngineTest, DownloadsPausedMidVerificationInSmallHashBlocksAreKept) {
    // Ten files of 8 MiB: the integrity data of each (8,192 hash blocks) weighs some 175 KB, of
    // eight together more than the account's room, sent slowly enough to be paused part way.
    constexpr int kBlockDownloads = 10;
    for (int i = 0; i < kBlockDownloads; ++i) {
        folderFile("blocks", "b" + std::to_string(i) + ".bin", 8u << 20);
    }
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", 1024, "limit_rate 256k;\n", origin));
    ASSERT_NO_FATAL_FAILURE(startService());
    std::vector<std::string> blocks;
    {
        qbtest::CallingAs daemon(*service, kAccount);
        for (int i = 0; i < kBlockDownloads; ++i) {
            blocks.push_back(origin->url("/b" + std::to_string(i) + ".bin"));
            ASSERT_EQ(service->downloadFile(blocks.back()), "null") << diagnostics();
        }
        for (const std::string& url : blocks) {
            std::map<std::string, std::string> last;
            ASSERT_TRUE(service->waitForAttributes(
                url, [](auto& a) { return a["progress"] != "" && std::stoll(a["progress"]) >= (64 << 10); }, 60s,
                &last))
                << url << ": " << last["status"] << diagnostics();
            ASSERT_NO_FATAL_FAILURE(pause(url));
        }
    }
    std::vector<std::string> unreachable;
    ASSERT_NO_FATAL_FAILURE(unreachableUntilTheBound(unreachable));

    // As saved before the restart: which downloads verify in hash blocks, and what they verified.
    // (The debug log is read before the service stops: a stop moves it away.)
    const std::string log = service->log();
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    std::map<std::string, std::pair<std::string, std::string>> verified;
    size_t single = 0;
    for (const std::string& url : blocks) {
        if (log.find("Excessive hash blocks for the account's room: 8192 of 1024 bytes for '" + url + "'") !=
            std::string::npos) {
            ++single;
            EXPECT_EQ(service->storedMember(url, "simpleDownloadMechanism"), "true") << url;
            continue;
        }
        verified[url] = {service->storedMember(url, "verifiedBytes"), service->storedMember(url, "verifiedBitmask")};
        EXPECT_NE(verified[url].first, "") << url;
        EXPECT_NE(verified[url].first, "0") << url;
        EXPECT_NE(verified[url].second, "") << url;
    }
    EXPECT_GE(verified.size(), 1u) << diagnostics();
    EXPECT_GE(single, 1u) << "every download's integrity data fit" << diagnostics();

    std::vector<std::string> urls = blocks;
    urls.insert(urls.end(), unreachable.begin(), unreachable.end());
    ASSERT_TRUE(service->start()) << diagnostics();
    EXPECT_NO_FATAL_FAILURE(expectKeptAcrossARestart(urls));
    for (const auto& [url, before] : verified) {
        EXPECT_EQ(service->storedMember(url, "verifiedBytes"), before.first) << url;
        EXPECT_EQ(service->storedMember(url, "verifiedBitmask"), before.second) << url;
    }
}

}  // namespace recordweights
}  // namespace
