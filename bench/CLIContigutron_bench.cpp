// The contiguous scheduler's bookkeeping for a whole download, against the cheapest thing the
// data itself costs: a simulated 1 GiB download from three HTTP sources at different speeds
// (every range request and one onRecvBlock per 1024-byte block, 1,048,576 in all), and a memcpy
// of 1 GiB in 64 KiB pieces. The combined benchmark runs each once untimed, then both in every
// iteration, the order turning from one iteration to the next, and reports the median times and
// the median and spread (min-max) of the per-iteration ratios (goal: bookkeeping at most 0.25 of
// the memcpy).
//
//   build/bench/CLIContigutron_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "CLIContigutron.h"
#include "CLISchedulerSourceState.h"
#include "ICLISchedulerController.h"
#include "QBBenchSpread.h"
#include "QBTimeClock.h"

namespace {

constexpr int64_t FILE_SIZE = 1LL << 30;
constexpr int64_t HASH_BLOCK_SIZE = 1 << 20;
constexpr int32_t REQUEST_SIZE = 16384;
constexpr size_t PIECE = 64 * 1024;
constexpr size_t RING = 64 * 1024 * 1024;

class AllHashesKnown : public ICLISchedulerController {
public:
    bool isBlockDownloaded(int32_t, bool) override { return false; }
    bool hasHashForHashblock(int32_t) override { return true; }
    bool isHashblockUnverifiable(int32_t) override { return false; }
    void onContiguousBlockDownloaded(int32_t block) override { contiguous = block; }
    void onHashblockDownloaded(int32_t, bool) override { ++hashblocks; }
    int32_t contiguous = -1;
    int32_t hashblocks = 0;
};

// One whole download; returns the number of onRecvBlock calls.
int64_t simulateDownload() {
    AllHashesKnown controller;
    CLIContigutron scheduler(&controller, FILE_SIZE, HASH_BLOCK_SIZE, 0, {}, 0, false, false, 10, false,
                             "http://origin.test/big.bin");
    struct Source {
        CLIScheduler::SourceState* state;
        int blocksPerTurn;  // the relative speed
    };
    std::vector<Source> sources = {{scheduler.openSource("slow", false, 1000000), 1},
                                   {scheduler.openSource("medium", false, 2000000), 2},
                                   {scheduler.openSource("fast", false, 4000000), 4}};
    scheduler.updateSpeeds();
    struct Pending {
        int32_t next = 0;
        int32_t end = 0;
    };
    std::vector<Pending> pending(sources.size());
    int64_t calls = 0;
    bool active = true;
    while (active && scheduler.getBlocksLeft() > 0) {
        active = false;
        for (size_t i = 0; i < sources.size(); ++i) {
            Pending& p = pending[i];
            if (p.next == p.end) {
                CLIScheduler::ByteRange range;
                if (!sources[i].state->getRangeRequest(range, true, REQUEST_SIZE)) {
                    continue;
                }
                p.next = static_cast<int32_t>(range.offset / 1024);
                p.end = static_cast<int32_t>((range.offset + range.length + 1023) / 1024);
            }
            active = true;
            // Each turn a source delivers blocks in proportion to its speed, 16 KiB at a time.
            for (int k = 0; k < sources[i].blocksPerTurn * 16 && p.next < p.end; ++k) {
                sources[i].state->onRecvBlock(p.next++);
                ++calls;
            }
        }
    }
    for (Source& s : sources) {
        scheduler.closeSource(s.state);
    }
    benchmark::DoNotOptimize(controller.hashblocks);
    return calls;
}

void copyOneGiB(const std::vector<char>& piece, std::vector<char>& ring) {
    for (int64_t copied = 0; copied < FILE_SIZE; copied += PIECE) {
        std::memcpy(ring.data() + copied % RING, piece.data(), PIECE);
    }
    benchmark::ClobberMemory();
}

void BM_ContigutronBookkeeping1GiB(benchmark::State& state) {
    int64_t calls = 0;
    for (auto _ : state) {
        calls = simulateDownload();
    }
    state.counters["onRecvBlock"] = static_cast<double>(calls);
}
BENCHMARK(BM_ContigutronBookkeeping1GiB)->Unit(benchmark::kMillisecond);

void BM_Memcpy1GiBIn64KiB(benchmark::State& state) {
    std::vector<char> piece(PIECE, 'x');
    std::vector<char> ring(RING, 0);
    for (auto _ : state) {
        copyOneGiB(piece, ring);
    }
}
BENCHMARK(BM_Memcpy1GiBIn64KiB)->Unit(benchmark::kMillisecond);

// The floor under the bookkeeping: each received block takes a rate sample, which reads the clock.
void BM_ClockReadPerBlock1GiB(benchmark::State& state) {
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t block = 0; block < FILE_SIZE / 1024; ++block) {
            sum += QBGetTimeUsec();
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ClockReadPerBlock1GiB)->Unit(benchmark::kMillisecond);

// Both in one run, with the ratio of their times: one untimed warm-up each, then both in every
// iteration, the bookkeeping first in even iterations and the memcpy first in odd ones.
void BM_BookkeepingToMemcpyRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<char> piece(PIECE, 'x');
    std::vector<char> ring(RING, 0);
    simulateDownload();
    copyOneGiB(piece, ring);
    std::vector<double> bookkeeping;
    std::vector<double> copying;
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool bookkeepingFirst = bookkeeping.size() % 2 == 0;
        double times[2] = {0, 0};  // 0 bookkeeping, 1 memcpy
        for (int turn = 0; turn < 2; ++turn) {
            const int which = bookkeepingFirst ? turn : 1 - turn;
            const Clock::time_point start = Clock::now();
            if (which == 0) {
                simulateDownload();
            } else {
                copyOneGiB(piece, ring);
            }
            times[which] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        bookkeeping.push_back(times[0]);
        copying.push_back(times[1]);
        ratios.push_back(times[0] / times[1]);
    }
    const QBBenchSpread ratio = QBBenchSpreadOf(ratios);
    state.counters["bookkeeping_ms"] = QBBenchMedian(bookkeeping);
    state.counters["memcpy_ms"] = QBBenchMedian(copying);
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_min"] = ratio.min;
    state.counters["ratio_max"] = ratio.max;
}
BENCHMARK(BM_BookkeepingToMemcpyRatio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
