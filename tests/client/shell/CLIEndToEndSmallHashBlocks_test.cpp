// The real service end to end (through the service host, nginx on loopback as origins of the
// content network) with origins that name hash blocks of 1 KiB, the smallest the service takes.
// A download's integrity data weighs on its account from the moment the download knows its size
// and hash-block size; where the account has no room for it, the download goes to a single GET
// (the log says so) and its hash blocks are never held. So one ordinary account's calls for large
// files in such blocks, one and sixteen at once, leave the service up and its resident size under
// its watchdog's warning line while they run; each download ends COMPLETE, a large one with a
// single GET, a small one (whose integrity data fits) in blocks, with the origin's bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CLIBrain.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestService.h"

namespace {
namespace smallhashblocks {

using namespace std::chrono_literals;

constexpr const char* kAccount = "daemon";
constexpr int64_t kHashBlock = 1024;
constexpr const char* kNoRoom = "Excessive hash blocks for the account's room: ";
// The small files: 1,024 hash blocks each, whose integrity data (some 22 KB) fits the account.
constexpr size_t kSmallSize = 1u << 20;
// The SHA-1 of 4 GiB of zeros (`head -c 4G /dev/zero | sha1sum`): the version the origin names
// for such a file, which would take seconds to hash at every run.
constexpr const char* kZeros4GiBSha1 = "1bf99ee9f374e58e201e4dda4f474e570eb77229";

struct HashBlocksCase {
    const char* name;
    int large;          // downloads of large files of zeros in 1 KiB hash blocks
    int64_t largeSize;  // their size
    int small;          // downloads of small files of random bytes in 1 KiB hash blocks
};

void PrintTo(const HashBlocksCase& c, std::ostream* out) {
    *out << c.name;
}

// The SHA-1 of that many zeros, lower-case hexadecimal.
std::string zerosSha1(int64_t size) {
    if (size == int64_t{4} << 30) {
        return kZeros4GiBSha1;
    }
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    const std::string zeros(1u << 20, '\0');
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(zeros.size())) {
        hasher->add(zeros.data(), static_cast<size_t>(std::min<int64_t>(left, zeros.size())));
    }
    return QBToHex(hasher->computeAddedHash());
}

class CLIEndToEndSmallHashBlocksTest : public qbtest::AccountsServiceTest,
                                       public testing::WithParamInterface<HashBlocksCase> {
protected:
    CLIEndToEndSmallHashBlocksTest() : AccountsServiceTest({.accounts = {"nobody", kAccount}, .originSize = 0}) {}
};

TEST_P(CLIEndToEndSmallHashBlocksTest, LargeFilesInSmallHashBlocksKeepTheServiceUnderItsWarningLine) {
    const HashBlocksCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build writes the 4 GiB file at a fraction of the speed, and its code path is
    // the one the sixteen calls take too: the plain build runs it.
    if (c.large == 1) {
        GTEST_SKIP() << "the 4 GiB case runs in the plain build";
    }
#endif
    // The large files are sparse files of zeros (nothing to write, nothing to hash at the origin's
    // start); their origin sends the integrity headers without any hash block's hash, which the
    // service, with no room for them, never asks for. The small ones are hashed by their origin.
    std::string largeLines;
    for (int i = 0; i < c.large; ++i) {
        const std::string name = "large" + std::to_string(i) + ".bin";
        zerosFile("large", name, c.largeSize);
        largeLines += QBTestNginx::integrityHeadersLocation("/" + name, zerosSha1(c.largeSize), kHashBlock);
    }
    for (int i = 0; i < c.small; ++i) {
        folderFile("small", "small" + std::to_string(i) + ".bin", kSmallSize);
    }
    QBTestNginx* largeOrigin = nullptr;
    QBTestNginx* smallOrigin = nullptr;
    if (c.large > 0) {
        ASSERT_NO_FATAL_FAILURE(startOrigin("large", 0, largeLines, largeOrigin));
    }
    if (c.small > 0) {
        ASSERT_NO_FATAL_FAILURE(startOrigin("small", kHashBlock, "", smallOrigin));
    }
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "LogFilterString=*,WARN+\r\n"}));

    std::vector<std::string> large;
    std::vector<std::string> small;
    {
        qbtest::CallingAs daemon(*service, kAccount);
        for (int i = 0; i < std::max(c.large, c.small); ++i) {
            if (i < c.large) {
                large.push_back(largeOrigin->url("/large" + std::to_string(i) + ".bin"));
                ASSERT_EQ(service->downloadFile(large.back()), "null") << diagnostics();
            }
            if (i < c.small) {
                small.push_back(smallOrigin->url("/small" + std::to_string(i) + ".bin"));
                ASSERT_EQ(service->downloadFile(small.back()), "null") << diagnostics();
            }
        }
    }

    // Every download ends, the host's resident size read all the while. (A service that held every
    // hash block of the large files took hundreds of MiB and ended itself.)
    std::vector<std::string> urls = large;
    urls.insert(urls.end(), small.begin(), small.end());
    std::map<std::string, std::map<std::string, std::string>> ended;
    int64_t resident = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (ended.size() < urls.size() && service->running() && std::chrono::steady_clock::now() < deadline) {
        resident = std::max(resident, service->hostResidentBytes());
        for (const std::string& url : urls) {
            if (ended.count(url) == 0) {
                std::map<std::string, std::string> attributes = service->fileAttributes(url);
                if (attributes["status"] == "COMPLETE" || !attributes["errorstring"].empty()) {
                    ended[url] = attributes;
                }
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    resident = std::max(resident, service->hostResidentBytes());
    ASSERT_TRUE(service->running()) << diagnostics();
    ASSERT_EQ(ended.size(), urls.size()) << diagnostics();
    EXPECT_LT(resident, CLIBrain::kMemoryWarnBytes) << diagnostics();
    EXPECT_LT(service->hostPeakResidentBytes(), CLIBrain::kMemoryWarnBytes) << diagnostics();
    const std::string log = service->log();
    EXPECT_EQ(log.find("Memory use is '"), std::string::npos) << diagnostics();

    // A large download went to a single GET for want of room, and holds its file's zeros.
    for (const std::string& url : large) {
        std::map<std::string, std::string>& attributes = ended[url];
        EXPECT_EQ(attributes["status"], "COMPLETE") << url << ": " << attributes["errorstring"] << diagnostics();
        EXPECT_NE(log.find(kNoRoom + std::to_string(c.largeSize / kHashBlock) + " of 1024 bytes for '" + url + "'"),
                  std::string::npos)
            << url << diagnostics();
        struct stat file {};
        const std::string path = attributes["path"];
        ASSERT_EQ(::stat(path.c_str(), &file), 0) << path;
        EXPECT_EQ(file.st_size, c.largeSize) << path;
    }
    // A small one was verified in its hash blocks, and holds the origin's bytes.
    for (size_t i = 0; i < small.size(); ++i) {
        const std::string& url = small[i];
        std::map<std::string, std::string>& attributes = ended[url];
        EXPECT_EQ(attributes["status"], "COMPLETE") << url << ": " << attributes["errorstring"] << diagnostics();
        EXPECT_EQ(log.find(kNoRoom + std::to_string(kSmallSize / kHashBlock) + " of 1024 bytes for '" + url + "'"),
                  std::string::npos)
            << url;
        EXPECT_TRUE(qbtest::readFile(attributes["path"]) ==
                    originBytes("small/small" + std::to_string(i) + ".bin"))
            << url << ": other bytes";
    }
    // As saved: the large ones with a single GET, the small ones in their hash blocks, all verified.
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    for (const std::string& url : large) {
        EXPECT_EQ(service->storedMember(url, "simpleDownloadMechanism"), "true") << url;
    }
    for (const std::string& url : small) {
        EXPECT_EQ(service->storedMember(url, "simpleDownloadMechanism"), "") << url;
        EXPECT_EQ(service->storedMember(url, "hashBlockSize"), "1024") << url;
        EXPECT_EQ(service->storedMember(url, "verifiedBytes"), std::to_string(kSmallSize)) << url;
    }
}

// The service writes every byte a download gets, zeros too (some 200 MB/s to this disk with 8
// cores): one call for 4 GiB takes about 25 s. Sixteen such calls would write 64 GiB; sixteen
// calls of which twelve are for 256 MiB each write 3 GiB in about 20 s, and their hash blocks,
// three million, would still take a service that held them some 170 MiB.
INSTANTIATE_TEST_SUITE_P(
    Calls, CLIEndToEndSmallHashBlocksTest,
    testing::Values(HashBlocksCase{"OneCall", 1, int64_t{4} << 30, 0},
                    HashBlocksCase{"SixteenCalls", 12, int64_t{256} << 20, 4}),
    [](const testing::TestParamInfo<HashBlocksCase>& info) { return std::string(info.param.name); });

}  // namespace smallhashblocks
}  // namespace
