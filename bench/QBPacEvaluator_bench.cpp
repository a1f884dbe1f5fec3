// What one proxy script question costs the evaluator (QBPacEvaluator), two ways side by side:
//   - "a process per question", as the version before evaluated every question: a fresh process
//     (spawn, confinement, the script engine's start and the script's compilation), one
//     FindProxyForURL, kill and reap;
//   - "kept process": one process serves every question of the script (its first question's start
//     counted in), one FindProxyForURL each;
// for a short script, and (a process per question) for one that loops until the wait (100 ms)
// ends it, which shows what is spent beyond the wait. Prints the median and spread (min-max) of
// the per-question times over the rounds, and the CPU time per question (this process's and its
// children's, the evaluators reaped at the end of each side).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "QBBenchCpu.h"
#include "QBBenchSpread.h"
#include "QBPacEvaluator.h"

namespace {

constexpr int64_t kWaitUsec = 100 * 1000;
constexpr const char* kShortScript =
    "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':3128; DIRECT'; }";

// This process's CPU time and that of its children reaped so far, in seconds.
double cpuWithChildren() {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    return qbbench::processCpuSeconds() + qbbench::cpuSeconds(children);
}

void evaluateRounds(benchmark::State& state, const std::string& script, QBPacEvaluator::Status expected,
                    bool kept, const char* label) {
    const std::atomic<bool> stopping{false};
    const QBPacWire::Question question{script, "http://d.example:80/f", "d.example"};
    QBPacEvaluator::Program program;
    std::string error;
    if (!QBPacEvaluator::openProgram(QB_BENCH_PAC_EVALUATOR, program, error)) {
        state.SkipWithError(("the evaluator is not run: " + error).c_str());
        return;
    }
    std::vector<double> millis;
    std::unique_ptr<QBPacEvaluator> evaluator;
    const double cpuBefore = cpuWithChildren();
    for (auto _ : state) {
        if (!kept || !evaluator) {
            evaluator = std::make_unique<QBPacEvaluator>(program);
        }
        const auto start = std::chrono::steady_clock::now();
        const QBPacEvaluator::Result result = evaluator->evaluate(question, kWaitUsec, stopping);
        if (!kept) {
            evaluator.reset();  // killed and reaped, as each question's process was
        }
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (result.status != expected) {
            state.SkipWithError("unexpected result");
            return;
        }
    }
    evaluator.reset();
    const double cpuMillis = (cpuWithChildren() - cpuBefore) * 1000 / double(millis.size());
    const QBBenchSpread spread = QBBenchSpreadOf(millis);
    std::printf("%s: %.3f ms per question (median of %zu; %.3f-%.3f), CPU %.3f ms per question\n", label,
                spread.median, spread.count, spread.min, spread.max, cpuMillis);
}

void BM_ShortScriptAProcessPerQuestion(benchmark::State& state) {
    evaluateRounds(state, kShortScript, QBPacEvaluator::Status::ANSWERED, false,
                   "short script, a process per question");
}
BENCHMARK(BM_ShortScriptAProcessPerQuestion)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ShortScriptKeptProcess(benchmark::State& state) {
    evaluateRounds(state, kShortScript, QBPacEvaluator::Status::ANSWERED, true, "short script, kept process");
}
BENCHMARK(BM_ShortScriptKeptProcess)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_LoopingScriptEndedAtTheWait(benchmark::State& state) {
    evaluateRounds(state, "function FindProxyForURL(url, host) { while (true) {} }",
                   QBPacEvaluator::Status::TIMED_OUT, false, "looping script, 100 ms wait");
}
BENCHMARK(BM_LoopingScriptEndedAtTheWait)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
