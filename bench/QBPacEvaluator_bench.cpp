// What one proxy script question costs now that each is evaluated in a process of its own
// (QBPacEvaluator: spawn, confinement, the script engine's start, one FindProxyForURL, kill and
// reap): a short script, and one that loops until the wait (100 ms) ends it, which shows what is
// spent beyond the wait. Prints the median and spread (min-max) of the per-question times over
// the rounds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "QBBenchSpread.h"
#include "QBPacEvaluator.h"

namespace {

constexpr int64_t kWaitUsec = 100 * 1000;

void evaluateRounds(benchmark::State& state, const std::string& script, QBPacEvaluator::Status expected,
                    const char* label) {
    const std::atomic<bool> stopping{false};
    const QBPacWire::Question question{script, "http://d.example:80/f", "d.example"};
    QBPacEvaluator::Program program;
    std::string error;
    if (!QBPacEvaluator::openProgram(QB_BENCH_PAC_EVALUATOR, program, error)) {
        state.SkipWithError(("the evaluator is not run: " + error).c_str());
        return;
    }
    std::vector<double> millis;
    for (auto _ : state) {
        QBPacEvaluator evaluator(program);
        const auto start = std::chrono::steady_clock::now();
        const QBPacEvaluator::Result result = evaluator.evaluate(question, kWaitUsec, stopping);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (result.status != expected) {
            state.SkipWithError("unexpected result");
            return;
        }
    }
    const QBBenchSpread spread = QBBenchSpreadOf(millis);
    std::printf("%s: %.2f ms per question (median of %zu; %.2f-%.2f)\n", label, spread.median, spread.count,
                spread.min, spread.max);
}

void BM_ShortScript(benchmark::State& state) {
    evaluateRounds(state, "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':3128; DIRECT'; }",
                   QBPacEvaluator::Status::ANSWERED, "short script");
}
BENCHMARK(BM_ShortScript)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_LoopingScriptEndedAtTheWait(benchmark::State& state) {
    evaluateRounds(state, "function FindProxyForURL(url, host) { while (true) {} }", QBPacEvaluator::Status::TIMED_OUT,
                   "looping script, 100 ms wait");
}
BENCHMARK(BM_LoopingScriptEndedAtTheWait)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
