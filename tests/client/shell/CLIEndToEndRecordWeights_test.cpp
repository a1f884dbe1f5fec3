// The real service end to end (through the service host, nginx on loopback as the origin): what the
// running service accepts for an ordinary account, the next start keeps. The account daemon asks
// for downloads until the service refuses one; every accepted download ends, the service is
// restarted under the same (default) bounds, and each accepted download is still known, nothing
// set aside. With URLs of an ordinary length the account reaches its count bound
// (MaxDownloadsPerAccount), for cache downloads and for downloads to paths of its own; with long
// URLs its weight bound (MaxStateBytesPerAccount) refuses first. Once ended, each download keeps
// what the engine and the origin gave it besides what its call gave (its file's path, its session's
// and data file's names, its Content-Type): the next start weighs all that as the running service
// did.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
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

class CLIEndToEndRecordWeightsTest : public qbtest::AccountsServiceTest,
                                     public testing::WithParamInterface<WeightsCase> {
protected:
    CLIEndToEndRecordWeightsTest()
        : AccountsServiceTest({.accounts = {"nobody", kAccount}, .originSize = 4096}) {}
};

TEST_P(CLIEndToEndRecordWeightsTest, WhatTheRunAcceptedTheNextStartKeeps) {
    const WeightsCase& c = GetParam();
    // The account's downloads all run at once (they end in a moment rather than in turns of 16),
    // under the default bounds of what it keeps.
    ASSERT_NO_FATAL_FAILURE(
        startService({.extraIni = "MaxRunningDownloadsPerAccount=300\r\nLogFilterString=*,WARN+\r\n"}));
    const std::string folder = c.ownPaths ? ownFolder(kAccount) : std::string();
    std::vector<std::string> urls;
    std::string answer = "null";
    {
        qbtest::CallingAs daemon(*service, kAccount);
        for (size_t i = 0; answer == "null" && i <= 300; ++i) {
            std::string url = originUrl("w" + std::to_string(i) + ".bin");
            if (url.size() + 1 < c.urlBytes) {
                url += "?" + std::string(c.urlBytes - url.size() - 1, 'q');
            }
            answer = c.ownPaths ? service->downloadFileProved(url, folder + "/w" + std::to_string(i) + ".bin",
                                                              kAccount)
                                : service->downloadFile(url);
            if (answer == "null") {
                urls.push_back(url);
            }
        }
    }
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

INSTANTIATE_TEST_SUITE_P(
    Downloads, CLIEndToEndRecordWeightsTest,
    testing::Values(WeightsCase{"OrdinaryUrlsInTheCache", 100, false, kCountBound, 250},
                    WeightsCase{"OrdinaryUrlsAtPathsOfItsOwn", 100, true, kCountBound, 250},
                    WeightsCase{"UrlsOf2000BytesInTheCache", 2000, false, kWeightBound, 0},
                    WeightsCase{"UrlsOf8000BytesInTheCache", 8000, false, kWeightBound, 0}),
    [](const testing::TestParamInfo<WeightsCase>& info) { return std::string(info.param.name); });

}  // namespace recordweights
}  // namespace
