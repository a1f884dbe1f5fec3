// Verifying a 256 MiB partial file of 1 MiB hash blocks (all downloaded, every digest known) through
// the data file handle, against one plain SHA-1 pass over the same file read in 1 MiB pieces. The
// file was just written, so both read it from the page cache. After one untimed warm-up pass each,
// the two take turns in the same run, the order turning every round. Prints both rates and the
// median and spread (min-max) of the per-round ratios of the checker's rate to the plain pass's
// (goal: at least 0.9).
//
// With --small-hash-blocks it runs only the case of many small hash blocks instead: a 64 MiB file
// of 64 Ki hash blocks of 1 KiB, whose digests arrive one hash block at a time (as the integrity
// headers bring them) while each hash block is marked downloaded, then one verify. After one
// untimed warm-up round it prints, over the rounds, the median and spread of the time to set the
// digests and mark the hash blocks, of the verify, and the bytes the checker holds with every
// digest set and after the verify, beside the bound the account charges.
//
// With --arrivals it runs only the case of hash blocks arriving one at a time as a download's File
// sees them: for each hash block of 2 KiB in file order, its digest, then its bytes (downloaded),
// then a verify, as the File runs one after each arrival; for 36,000 and for 72,000 hash blocks,
// the order of the two turning every round. After one untimed warm-up round it prints, over the
// rounds, the median and spread of each count's CPU time (user + system of this process: the
// machine may be shared) and its CPU time per hash block, of the
// per-round ratio of the 72,000's time to the 36,000's (a checker whose cost per arrival does not
// grow with the file gives about 2), and how often the record's map of verified hash blocks was
// written. The record is one the record collection holds, as a download's is: each write of a text
// is weighed for its account. Then the CPU time of one write of the map of 72,000 hash blocks (a
// text of 12 KB) into that record, over 1,000 writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLISharedData.h"
#include "QBBenchCpu.h"
#include "QBBenchRates.h"
#include "QBBenchSpread.h"
#include "QBBenchTempDir.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

namespace {

constexpr int64_t HASH_BLOCK = 1 << 20;
constexpr int64_t FILE_BYTES = 256 * HASH_BLOCK;

// The partial file in a temporary folder, its digests, and a download record for it.
class Fixture {
public:
    Fixture() {
        path = dir + "/file.bin.part";
        std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
        std::vector<char> block(static_cast<size_t>(HASH_BLOCK));
        uint32_t x = 1;
        FILE* out = std::fopen(path.c_str(), "wb");
        for (int64_t h = 0; h < FILE_BYTES / HASH_BLOCK; ++h) {
            for (char& c : block) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            std::fwrite(block.data(), 1, block.size(), out);
            hashes += hasher->computeHash(block.data(), block.size());
        }
        std::fclose(out);
        record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
        record->setString(QBFileAttributes::URL, "http://origin.test/file.bin");
        record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    }

    QBBenchTempDir tempDir;
    const std::string dir = tempDir.path();
    std::string path;
    std::string hashes;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir, "data.dat", configuration};
    std::shared_ptr<CLIFileAttributes> record;
};

Fixture* g_fixture = nullptr;

void plainSha1(benchmark::State& state) {
    std::vector<char> piece(static_cast<size_t>(HASH_BLOCK));
    for (auto _ : state) {
        FILE* in = std::fopen(g_fixture->path.c_str(), "rb");
        std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
        size_t n = 0;
        while ((n = std::fread(piece.data(), 1, piece.size(), in)) > 0) {
            hasher->add(piece.data(), n);
        }
        std::fclose(in);
        benchmark::DoNotOptimize(hasher->computeAddedHash());
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void checkerVerify(benchmark::State& state) {
    for (auto _ : state) {
        CLIFileHandle handle;
        if (!handle.openForDownload(g_fixture->path, "rb")) {
            state.SkipWithError("cannot open the partial file");
            return;
        }
        CLIIntegrityChecker checker(g_fixture->record, HASH_BLOCK);
        checker.initializeVerificationState(FILE_BYTES, HASH_BLOCK, QBHashAlgorithm::sha1(), false,
                                            FILE_BYTES);
        checker.setHashes(g_fixture->hashes, FILE_BYTES);
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        if (!checker.verify(handle, failedCount, failedBytes, verifiedBytes, false) ||
            verifiedBytes != FILE_BYTES) {
            state.SkipWithError("verification failed");
            return;
        }
        handle.closeForDownload();
        g_fixture->record->erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

constexpr int64_t SMALL_HASH_BLOCK = 1024;
constexpr int64_t SMALL_COUNT = 65536;
constexpr int64_t SMALL_FILE_BYTES = SMALL_COUNT * SMALL_HASH_BLOCK;

// Writes count hash blocks of blockSize pseudo-random bytes (from seed) to path; their digests,
// one a hash block.
std::vector<std::string> writeHashBlocks(const std::string& path, int64_t blockSize, int64_t count,
                                         uint32_t seed) {
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    std::vector<char> block(static_cast<size_t>(blockSize));
    std::vector<std::string> digests;
    uint32_t x = seed;
    FILE* out = std::fopen(path.c_str(), "wb");
    for (int64_t h = 0; h < count; ++h) {
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        std::fwrite(block.data(), 1, block.size(), out);
        digests.push_back(hasher->computeHash(block.data(), block.size()));
    }
    std::fclose(out);
    return digests;
}

// The file of small hash blocks and their digests, one a hash block.
struct SmallFixture {
    SmallFixture() {
        path = dir + "/small.bin.part";
        digests = writeHashBlocks(path, SMALL_HASH_BLOCK, SMALL_COUNT, 7);
        record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
        record->setString(QBFileAttributes::URL, "http://origin.test/small.bin");
        record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    }

    QBBenchTempDir tempDir;
    const std::string dir = tempDir.path();
    std::string path;
    std::vector<std::string> digests;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir, "data.dat", configuration};
    std::shared_ptr<CLIFileAttributes> record;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runSmallHashBlocks(int rounds) {
    SmallFixture fixture;
    std::vector<double> setSeconds;
    std::vector<double> verifySeconds;
    std::vector<double> heldFull;
    std::vector<double> heldVerified;
    for (int round = 0; round <= rounds; ++round) {  // round 0 is the warm-up
        CLIFileHandle handle;
        if (!handle.openForDownload(fixture.path, "rb")) {
            std::fprintf(stderr, "cannot open the partial file\n");
            return 1;
        }
        CLIIntegrityChecker checker(fixture.record, SMALL_HASH_BLOCK);
        checker.initializeVerificationState(SMALL_FILE_BYTES, SMALL_HASH_BLOCK, QBHashAlgorithm::sha1(),
                                            false, 0);
        auto start = std::chrono::steady_clock::now();
        for (int32_t h = 0; h < SMALL_COUNT; ++h) {
            checker.setIntegrityData(h, fixture.digests[static_cast<size_t>(h)], 0);
            checker.downloaded(h);
        }
        const double set = secondsSince(start);
        const auto full = static_cast<double>(checker.heldBytes());
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        start = std::chrono::steady_clock::now();
        const bool verified = checker.verify(handle, failedCount, failedBytes, verifiedBytes, false);
        const double verify = secondsSince(start);
        if (!verified || verifiedBytes != SMALL_FILE_BYTES) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        handle.closeForDownload();
        fixture.record->erase(QBFileAttributes::VERIFIED_BITMASK);
        if (round > 0) {
            setSeconds.push_back(set);
            verifySeconds.push_back(verify);
            heldFull.push_back(full);
            heldVerified.push_back(static_cast<double>(checker.heldBytes()));
        }
    }
    const auto print = [](const char* what, const std::vector<double>& values, double scale,
                          const char* unit) {
        const QBBenchSpread spread = QBBenchSpreadOf(values);
        std::printf("  %s: median %.2f %s (spread %.2f-%.2f, %zu rounds)\n", what, spread.median * scale,
                    unit, spread.min * scale, spread.max * scale, spread.count);
    };
    std::printf("%lld hash blocks of %lld bytes, SHA-1, after one untimed warm-up round:\n",
                static_cast<long long>(SMALL_COUNT), static_cast<long long>(SMALL_HASH_BLOCK));
    print("setting every digest and marking every hash block downloaded", setSeconds, 1e3, "ms");
    print("verify", verifySeconds, 1e3, "ms");
    print("held with every digest set", heldFull, 1.0 / 1024, "KiB");
    print("held after the verify", heldVerified, 1.0 / 1024, "KiB");
    std::printf("  bound: bytesAtWorst %.2f KiB, charged %.2f KiB\n",
                static_cast<double>(CLIIntegrityChecker::bytesAtWorst(SMALL_COUNT, 20)) / 1024,
                static_cast<double>(SMALL_COUNT * 20 + (SMALL_COUNT * 3 + 7) / 8 + 4096) / 1024);
    return 0;
}

// One download's arrivals through a checker: the CPU seconds they took (-1 when not every hash
// block was verified), and the mask's writes.
double arrivalsSeconds(const std::string& path, const std::vector<std::string>& digests, int64_t count,
                       const std::shared_ptr<CLIFileAttributes>& record, int& maskWrites) {
    constexpr int64_t BLOCK = 2048;
    CLIFileHandle handle;
    if (!handle.openForDownload(path, "rb")) {
        return -1;
    }
    record->erase(QBFileAttributes::VERIFIED_BITMASK);
    CLIIntegrityChecker checker(record, BLOCK);
    checker.initializeVerificationState(count * BLOCK, BLOCK, QBHashAlgorithm::sha1(), false, 0);
    maskWrites = 0;
    const double start = qbbench::processCpuSeconds();
    bool all = false;
    for (int32_t h = 0; h < count; ++h) {
        checker.setIntegrityData(h, digests[static_cast<size_t>(h)], 0);
        checker.downloaded(h);
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        all = checker.verify(handle, failedCount, failedBytes, verifiedBytes, false);
        maskWrites += checker.getUnsavedVerifiedCount() == 0 ? 1 : 0;
    }
    const double seconds = qbbench::processCpuSeconds() - start;
    handle.closeForDownload();
    return all ? seconds : -1;
}

int runArrivals(int rounds) {
    constexpr int64_t BLOCK = 2048;
    constexpr int64_t COUNTS[] = {36000, 72000};
    QBBenchTempDir tempDir;
    const std::string path = tempDir.path() + "/arrivals.bin.part";
    const std::vector<std::string> digests = writeHashBlocks(path, BLOCK, COUNTS[1], 11);
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{tempDir.path(), "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
    const std::string url = "http://origin.test/arrivals.bin";
    files.addFile(url, 0, 0, false, false, std::string(), 0);
    const std::shared_ptr<CLIFileAttributes> record =
        files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    if (!record) {
        std::fprintf(stderr, "no record\n");
        return 1;
    }
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    record->setInt64(QBFileAttributes::SIZE, COUNTS[1] * BLOCK);
    record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, BLOCK);
    std::vector<double> seconds[2];
    std::vector<double> ratios;
    int maskWrites[2] = {0, 0};
    for (int round = 0; round <= rounds; ++round) {  // round 0 is the warm-up
        double taken[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const int c = round % 2 == 0 ? turn : 1 - turn;
            taken[c] = arrivalsSeconds(path, digests, COUNTS[c], record, maskWrites[c]);
            if (taken[c] < 0) {
                std::fprintf(stderr, "verification failed\n");
                return 1;
            }
        }
        if (round > 0) {
            seconds[0].push_back(taken[0]);
            seconds[1].push_back(taken[1]);
            ratios.push_back(taken[1] / taken[0]);
        }
    }
    std::printf(
        "Hash blocks of %lld bytes arriving one at a time (digest, bytes, verify), CPU time, after one "
        "untimed warm-up round:\n",
        static_cast<long long>(BLOCK));
    for (int c = 0; c < 2; ++c) {
        const QBBenchSpread spread = QBBenchSpreadOf(seconds[c]);
        std::printf(
            "  %lld hash blocks: median %.1f ms (spread %.1f-%.1f, %zu rounds), %.2f us a hash block; "
            "the map written %d times\n",
            static_cast<long long>(COUNTS[c]), spread.median * 1e3, spread.min * 1e3, spread.max * 1e3,
            spread.count, spread.median * 1e6 / static_cast<double>(COUNTS[c]), maskWrites[c]);
    }
    const QBBenchSpread spread = QBBenchSpreadOf(ratios);
    std::printf("  72000 against 36000 hash blocks: median %.2f (spread %.2f-%.2f, %zu rounds)\n",
                spread.median, spread.min, spread.max, spread.count);

    CLIIntegrityChecker checker(record, BLOCK);
    checker.initializeVerificationState(COUNTS[1] * BLOCK, BLOCK, QBHashAlgorithm::sha1(), true,
                                        COUNTS[1] * BLOCK);
    constexpr int WRITES = 1000;
    std::vector<double> perWrite;
    for (int round = 0; round <= rounds; ++round) {
        const double start = qbbench::processCpuSeconds();
        for (int i = 0; i < WRITES; ++i) {
            checker.serializeVerifiedHashBlockVector();
        }
        if (round > 0) {
            perWrite.push_back((qbbench::processCpuSeconds() - start) / WRITES);
        }
    }
    const QBBenchSpread write = QBBenchSpreadOf(perWrite);
    std::printf(
        "  one write of the map of %lld hash blocks (%zu bytes of text): median %.1f us (spread %.1f-%.1f, "
        "%zu rounds)\n",
        static_cast<long long>(COUNTS[1]), record->getString(QBFileAttributes::VERIFIED_BITMASK).size(),
        write.median * 1e6, write.min * 1e6, write.max * 1e6, write.count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small-hash-blocks") == 0) {
            return runSmallHashBlocks(6);
        }
        if (std::strcmp(argv[i], "--arrivals") == 0) {
            return runArrivals(5);
        }
    }
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    QBBenchRotation rotation;
    rotation.rounds = 6;
    QBBenchRunRotated({{"PlainSha1", "plain SHA-1 pass", plainSha1},
                       {"CLIIntegrityCheckerVerify", "CLIIntegrityChecker::verify through the file handle",
                        checkerVerify, nullptr, ">= 0.9", nullptr}},
                      rotation);
    return 0;
}
