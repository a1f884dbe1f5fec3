// What a write to a download's record costs, as the engine makes them on every pass and every
// block: a number it keeps counting (the progress, the bytes received), a text (its state), and a
// few writes under one lock, for a record the file collection holds (so that its account's figures
// follow it) among 1,000 others of the same account. Beside them what a running download's record
// is asked as the engine goes: the room for the integrity data it holds (64 MiB in 1 KiB hash
// blocks), asked at each answer of its origin, and a move of its state through the state guard.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "CLIAccountBounds.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBBenchTempDir.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

namespace {

struct RecordWritesState {
    RecordWritesState() {
        CLIConfig::setDefaults(configuration);
        globalData.setString(CLIGlobalData::CACHE_PATH, dir.path() + "/cache");
        for (int n = 0; n < 1000; ++n) {
            const std::string url = "http://127.0.0.1/records/" + std::to_string(n) + ".bin";
            files.addFile(url, 0, 0, false, false, std::string(), 0);
            auto each = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
            each->setString(QBFileAttributes::OWNER, "daemon");
            each->setInt64(QBFileAttributes::OWNER_UID, 1);
            if (n == 0) {
                record = each;
            }
        }
        record->setString(QBFileAttributes::STATUS, "DOWNLOADING");
        record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, 1024);
        record->setInt64(QBFileAttributes::SIZE, int64_t{64} << 20);
    }

    QBBenchTempDir dir;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir.path(), "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
    std::shared_ptr<CLIFileAttributes> record;
};

RecordWritesState& state() {
    static RecordWritesState* made = new RecordWritesState();
    return *made;
}

void BM_RecordCountsProgress(benchmark::State& bench) {
    CLIFileAttributes& record = *state().record;
    for (auto _ : bench) {
        record.increment(QBFileAttributes::PROGRESS, 1024);
    }
}
BENCHMARK(BM_RecordCountsProgress);

void BM_RecordWritesItsState(benchmark::State& bench) {
    CLIFileAttributes& record = *state().record;
    bool paused = false;
    for (auto _ : bench) {
        record.setString(QBFileAttributes::STATUS, paused ? "DOWNLOADING" : "PAUSED");
        paused = !paused;
    }
}
BENCHMARK(BM_RecordWritesItsState);

// A block written: the counters the engine moves for it, under one lock.
void BM_RecordTakesABlock(benchmark::State& bench) {
    CLIFileAttributes& record = *state().record;
    for (auto _ : bench) {
        QBScopedLock lock(record);
        record.increment(QBFileAttributes::PROGRESS, 1024);
        record.increment(QBFileAttributes::UNIQUE_RECV, 1024);
        record.increment(QBFileAttributes::TOTAL_RECV, 1024);
        record.setInt64(QBFileAttributes::SERVABLE_PROGRESS, record.calc64(QBFileAttributes::PROGRESS));
    }
}
BENCHMARK(BM_RecordTakesABlock);

// The integrity data's room, as the engine asks it at each answer of a running download's origin.
void BM_RunningDownloadAsksItsIntegrityRoom(benchmark::State& bench) {
    CLIFileAttributes& record = *state().record;
    const int64_t bytes = CLIAccountBounds::integrityWeight(int64_t{64} << 20, 1024, false);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(record.integrityRefusal(bytes));
    }
}
BENCHMARK(BM_RunningDownloadAsksItsIntegrityRoom);

// A move of a running download's state through its guard (DOWNLOADING again, as a resumed source
// makes it).
void BM_StateGuardMovesARunningDownload(benchmark::State& bench) {
    CLIFileAttributes& record = *state().record;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(record.getStateGuard().transition(QBFileState::S_DOWNLOADING));
    }
}
BENCHMARK(BM_StateGuardMovesARunningDownload);

}  // namespace

int main(int argc, char** argv) {
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
