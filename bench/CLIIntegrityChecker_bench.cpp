// Verifying a 256 MiB partial file of 1 MiB hash blocks (all downloaded, every digest known) through
// the data file handle, against one plain SHA-1 pass over the same file read in 1 MiB pieces. The
// file was just written, so both read it from the page cache. After one untimed warm-up pass each,
// the two take turns in the same run, the order turning every round. Prints both rates and the
// median and spread (min-max) of the per-round ratios of the checker's rate to the plain pass's
// (goal: at least 0.9).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLISharedData.h"
#include "QBBenchRates.h"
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBLog::channelConfig().setFilterFromString("*,WARN+");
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
