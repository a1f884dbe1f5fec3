// The log statement's costs: a disabled statement (the enable test alone), on one
// thread and on eight together, and enabled lines delivered to a writer.
//
//   build/bench/QBLog_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <atomic>

#include "QBLog.h"

namespace {

// Counts the bytes it is given; safe for concurrent calls.
class CountingWriter : public QBLog::Writer {
public:
    CountingWriter() : QBLog::Writer("benchCounter") {}
    void writeRaw(const std::string& line) override {
        bytes.fetch_add(line.size(), std::memory_order_relaxed);
    }
    std::atomic<size_t> bytes{0};
};

void BM_DisabledTrace(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        QBLOG(QB_NET, TRACE, "Value ", i, " of '", "host", "'");
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledTrace)->Threads(1)->Threads(8)->UseRealTime();

void BM_EnabledLine(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        QBLOG(QB_NET, WARN, "Cannot connect to '", "peer.example.org", "': attempt ", ++i, " failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QBLog::registerWriter(new CountingWriter);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QBLog::unregisterAllWriters();
    return 0;
}
