// The real service end to end (through the service host, nginx on loopback as an origin of the
// content network in hash blocks of 1 KiB): a download that a service left paused part way in small
// hash blocks, whose integrity data its account's room at the next start no longer holds (an
// earlier version's, which did not weigh it; here the same service under a lower bound), is kept
// by that start as a download with a single GET, never set aside, and the log says so. Asked for
// again, it downloads with one GET from the first byte and ends COMPLETE with the origin's bytes.
//
// The origin sends the requests of a download in hash blocks (which name the integrity data they
// want) at 64 KiB/s, so that the first run is paused part way, and a single GET at full speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "CLIAccountBounds.h"
#include "QBJsonObject.h"
#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestService.h"

namespace {
namespace startsingleget {

using namespace std::chrono_literals;

constexpr const char* kAccount = "daemon";
constexpr size_t kFileSize = 1u << 20;

class CLIEndToEndStartSingleGetTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndStartSingleGetTest()
        : AccountsServiceTest({.accounts = {"nobody", kAccount}, .originSize = 0}) {}
};

// The requests for the path in the access log's lines from `from` on (the first is 0): how many,
// and how many of them were answered 200 with the whole file.
std::pair<size_t, size_t> wholeFileAnswers(const std::string& log, size_t from, const std::string& path) {
    std::istringstream lines(log);
    std::string line;
    size_t number = 0;
    std::pair<size_t, size_t> counted{0, 0};
    while (std::getline(lines, line)) {
        if (number++ < from || line.find("GET " + path + " ") == std::string::npos) {
            continue;
        }
        counted.first += 1;
        counted.second += line.find("\" 200 " + std::to_string(kFileSize) + " ") != std::string::npos ? 1 : 0;
    }
    return counted;
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CLIEndToEndStartSingleGetTest, ADownloadPausedInSmallHashBlocksIsKeptAsASingleGetAndEndsComplete) {
    const std::string bytes = folderFile("blocks", "b.bin", kFileSize);
    QBTestNginx* origin = nullptr;
    // The hash blocks' ranges come slowly, so that the download is still running when it is paused
    // (a loaded machine may look at it only after much of it came); the single GET after the start
    // asks for no range and comes at once.
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", 1024, "limit_rate $ranges_rate;\n", origin,
                                        "map $http_range $ranges_rate {\n    \"\" 0;\n    default 4k;\n}\n"));
    const std::string url = origin->url("/b.bin");
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "LogFilterString=*,WARN+\r\n"}));
    {
        qbtest::CallingAs daemon(*service, kAccount);
        ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
        std::map<std::string, std::string> last;
        ASSERT_TRUE(service->waitForAttributes(
            url, [](auto& a) { return a["progress"] != "" && std::stoll(a["progress"]) >= (32 << 10); }, 60s,
            &last))
            << last["status"] << diagnostics();
        ASSERT_NO_FATAL_FAILURE(pause(url));
    }
    ASSERT_EQ(service->stop(), 0) << diagnostics();

    // As saved: in hash blocks of 1 KiB, part way. The next start's bound holds the record, not its
    // integrity data.
    const std::unique_ptr<QBJsonObject> saved = service->storedRecord(url);
    ASSERT_TRUE(saved);
    ASSERT_EQ(service->storedMember(url, "hashBlockSize"), "1024");
    ASSERT_EQ(service->storedMember(url, "simpleDownloadMechanism"), "");
    const int64_t integrity = CLIAccountBounds::integrityWeight(*saved);
    ASSERT_GT(integrity, 20000);
    const int64_t bound = CLIAccountBounds::recordWeight(*saved) - integrity / 2;
    const std::string ini = service->machine().install() + "/client.ini";
    qbtest::writeFile(ini,
                      qbtest::readFile(ini) + "MaxStateBytesPerAccount=" + std::to_string(bound) + "\r\n");
    const size_t requestsBefore = origin->requestCount();
    const size_t linesBefore = lineCount(origin->accessLog());

    ASSERT_TRUE(service->start()) << diagnostics();
    std::map<std::string, std::string> kept = service->fileAttributes(url);
    ASSERT_FALSE(kept.empty()) << "set aside" << diagnostics();
    EXPECT_EQ(kept["status"], "PAUSED");
    const std::string log = service->log();
    EXPECT_NE(log.find("Excessive hash blocks for the account's room: 1024 of 1024 bytes for '" + url +
                       "' would hold " + std::to_string(integrity) +
                       " bytes [Too much kept for this account (at most " + std::to_string(bound) +
                       " bytes).], downloading with a single GET request from its first byte."),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(log.find("Set aside"), std::string::npos) << diagnostics();
    EXPECT_EQ(origin->requestCount(), requestsBefore) << "the paused download ran";

    // Asked for again: one GET of the whole file, COMPLETE with the origin's bytes.
    {
        qbtest::CallingAs daemon(*service, kAccount);
        ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
    }
    const std::map<std::string, std::string> ended = service->waitForEnd(url, 60s);
    ASSERT_EQ(ended.at("status"), "COMPLETE") << ended.at("errorstring") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(ended.at("path")) == bytes) << "other bytes";
    const auto [requests, whole] = wholeFileAnswers(origin->accessLog(), linesBefore, "/b.bin");
    EXPECT_GE(requests, 1u);
    EXPECT_EQ(whole, requests) << origin->accessLog();
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_EQ(service->storedMember(url, "simpleDownloadMechanism"), "true");
    EXPECT_EQ(service->storedMember(url, "hashBlockSize"), "");
}

}  // namespace startsingleget
}  // namespace
