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
//
// Then a question to a kept process of a script of the longest size evaluated (1 MiB) against one
// of the short script, each served by its own kept process, the two asked in turn round by round
// (the order turning every round) so that both meet the same machine: the long one should cost at
// most twice the short one. Prints both sides' medians and spreads and the per-round quotients.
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
#include "QBPacWire.h"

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
    // With the script's digest, made once, as the service makes it when the script comes.
    const QBPacWire::Question question{script, "http://d.example:80/f", "d.example", 1,
                                       QBPacEvaluator::digestOf(script)};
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

// The short script's function padded with comment lines to exactly the longest script evaluated.
std::string longestScript() {
    std::string script = kShortScript;
    script += "\n";
    const std::string line = "// " + std::string(76, 'x') + "\n";
    while (script.size() + line.size() <= QBPacWire::MAX_SCRIPT_BYTES) {
        script += line;
    }
    script.append(QBPacWire::MAX_SCRIPT_BYTES - script.size(), '\n');
    return script;
}

void BM_LongestAgainstShortScriptKeptProcess(benchmark::State& state) {
    const std::atomic<bool> stopping{false};
    const std::string scripts[2] = {kShortScript, longestScript()};
    const QBPacWire::Question questions[2] = {
        {scripts[0], "http://d.example:80/f", "d.example", 1, QBPacEvaluator::digestOf(scripts[0])},
        {scripts[1], "http://d.example:80/f", "d.example", 1, QBPacEvaluator::digestOf(scripts[1])}};
    QBPacEvaluator::Program program;
    std::string error;
    if (!QBPacEvaluator::openProgram(QB_BENCH_PAC_EVALUATOR, program, error)) {
        state.SkipWithError(("the evaluator is not run: " + error).c_str());
        return;
    }
    QBPacEvaluator evaluators[2] = {QBPacEvaluator(program), QBPacEvaluator(program)};
    // Each process started and its script compiled before the rounds.
    for (int side = 0; side < 2; ++side) {
        if (evaluators[side].evaluate(questions[side], kWaitUsec, stopping).status !=
            QBPacEvaluator::Status::ANSWERED) {
            state.SkipWithError("the script was not answered");
            return;
        }
    }
    std::vector<double> millis[2];
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = (round + turn) % 2;
            const pid_t pid = evaluators[side].pid();
            const auto start = std::chrono::steady_clock::now();
            const QBPacEvaluator::Result result =
                evaluators[side].evaluate(questions[side], kWaitUsec, stopping);
            millis[side].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (result.status != QBPacEvaluator::Status::ANSWERED || evaluators[side].pid() != pid) {
                state.SkipWithError("a question was not answered by the kept process");
                return;
            }
        }
        ++round;
    }
    const QBBenchSpread shortSide = QBBenchSpreadOf(millis[0]);
    const QBBenchSpread longSide = QBBenchSpreadOf(millis[1]);
    const QBBenchSpread ratios = QBBenchSpreadOf(QBBenchRoundRatios(millis[1], millis[0]));
    std::printf("kept process, short script (%zu bytes): %.3f ms per question (median of %zu; %.3f-%.3f)\n",
                questions[0].script.size(), shortSide.median, shortSide.count, shortSide.min, shortSide.max);
    std::printf("kept process, longest script (%zu bytes): %.3f ms per question (median of %zu; %.3f-%.3f)\n",
                questions[1].script.size(), longSide.median, longSide.count, longSide.min, longSide.max);
    std::printf("longest / short: %.2f (median of the rounds' quotients; %.2f-%.2f; goal at most 2)\n",
                ratios.median, ratios.min, ratios.max);
}
BENCHMARK(BM_LongestAgainstShortScriptKeptProcess)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
