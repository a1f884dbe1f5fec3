// Benchmark helper for forms that take turns, round after round, in one run, against a
// reference: every contestant first gets one untimed warm-up run, then each round runs every
// contestant once in an order that turns from round to round (round r starts with contestant
// r mod n), and a hook runs before every run outside its timing (so that each finds the same
// caches). The console reporter keeps each run's bytes-per-second rate by contestant and round;
// at the end it prints, for every contestant, the median and the spread (min-max) of its rates
// and CPU times per GiB, and for every contestant that has a reference (by default the first
// contestant) the median and spread of its per-round ratios to it. Header-only; the benchmark's
// main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QBBenchSpread.h"

// One contestant: its benchmark, what the output calls it, and where its run appends the CPU
// seconds per GiB of each complete run (null when it measures none).
struct QBBenchContestant {
    std::string name;   // benchmark name prefix, without "/"
    std::string label;  // as printed
    std::function<void(benchmark::State&)> run;
    std::vector<double>* cpuPerGiB = nullptr;
    // The goals of this contestant against its reference, as printed (">= 0.9"); null: none.
    const char* rateGoal = nullptr;
    const char* cpuGoal = nullptr;
    // The index of the contestant it is compared with (by default the first); its own index:
    // none (a reference).
    size_t reference = 0;
};

struct QBBenchRotation {
    int rounds = 5;
    // The contestants time themselves: each run calls state.SetIterationTime with the seconds
    // between the same start and end events for every contestant. Otherwise the wall time of
    // the benchmark loop counts (less PauseTiming) for runs of one iteration, and the main
    // thread's CPU time for micro-benchmarks.
    bool manualTime = false;
    // One iteration per run (a whole transfer); otherwise Google Benchmark picks the count as
    // for a micro-benchmark (--benchmark_min_time).
    bool oneIteration = true;
    // Called before every run, warm-up runs too, outside its timing.
    std::function<void()> beforeEach;
};

// Per contestant, per round: the rate (bytes per second) and the CPU seconds per GiB, NaN where
// the round has no figure (the run failed, or the contestant measures no CPU time).
struct QBBenchRotationResult {
    std::vector<std::vector<double>> rates;
    std::vector<std::vector<double>> cpuPerGiB;
};

// The seconds since start on the steady clock, for SetIterationTime.
inline double QBBenchSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Console output unchanged, and the bytes-per-second rate of every run that names a round
// ("<name>/round:<r>/...") kept by contestant and round.
class QBBenchRateReporter : public benchmark::ConsoleReporter {
public:
    QBBenchRateReporter(std::vector<std::string> names, int rounds)
        : m_names(std::move(names)),
          m_rates(m_names.size(), std::vector<double>(size_t(rounds), std::numeric_limits<double>::quiet_NaN())) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.error_occurred) {
                continue;
            }
            size_t contestant = 0;
            size_t round = 0;
            if (_parse(run.benchmark_name(), contestant, round)) {
                m_rates[contestant][round] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const std::vector<std::vector<double>>& rates() const { return m_rates; }

private:
    bool _parse(const std::string& name, size_t& contestant, size_t& round) const {
        const size_t slash = name.find('/');
        const std::string prefix = name.substr(0, slash);
        const std::string marker = "/round:";
        if (slash == std::string::npos || name.compare(slash, marker.size(), marker) != 0) {
            return false;
        }
        for (contestant = 0; contestant < m_names.size() && m_names[contestant] != prefix; ++contestant) {
        }
        round = size_t(std::strtoul(name.c_str() + slash + marker.size(), nullptr, 10));
        return contestant < m_names.size() && round < m_rates[contestant].size();
    }

    std::vector<std::string> m_names;
    std::vector<std::vector<double>> m_rates;
};

// Runs the rotation, prints the summary described at the top
// and returns the figures of every round. Calls benchmark::RunSpecifiedBenchmarks and
// benchmark::Shutdown.
inline QBBenchRotationResult QBBenchRunRotated(const std::vector<QBBenchContestant>& contestants,
                                              const QBBenchRotation& rotation) {
    struct Shared {
        std::vector<QBBenchContestant> contestants;
        QBBenchRotation rotation;
        std::vector<std::vector<double>> cpu;
    };
    auto shared = std::make_shared<Shared>();
    shared->contestants = contestants;
    shared->rotation = rotation;
    const size_t n = contestants.size();
    const size_t rounds = size_t(std::max(rotation.rounds, 1));
    shared->cpu.assign(n, std::vector<double>(rounds, std::numeric_limits<double>::quiet_NaN()));

    // round < 0: the warm-up run, whose figures are not kept.
    auto registerRun = [&](size_t index, int round) {
        const std::string name = contestants[index].name + (round < 0 ? "/warm-up" : "/round:" + std::to_string(round));
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            name.c_str(), [shared, index, round](benchmark::State& state) {
                if (shared->rotation.beforeEach) {
                    shared->rotation.beforeEach();
                }
                QBBenchContestant& c = shared->contestants[index];
                const size_t before = c.cpuPerGiB != nullptr ? c.cpuPerGiB->size() : 0;
                c.run(state);
                if (round >= 0 && c.cpuPerGiB != nullptr && c.cpuPerGiB->size() > before) {
                    shared->cpu[index][size_t(round)] = c.cpuPerGiB->back();
                }
            });
        b->Unit(benchmark::kMillisecond);
        if (rotation.oneIteration) {
            b->Iterations(1);
        }
        if (rotation.manualTime) {
            b->UseManualTime();
        } else if (rotation.oneIteration) {
            b->UseRealTime();
        }
    };
    for (size_t index = 0; index < n; ++index) {
        registerRun(index, -1);
    }
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < n; ++k) {
            registerRun((round + k) % n, int(round));
        }
    }
    std::vector<std::string> names;
    for (const QBBenchContestant& c : contestants) {
        names.push_back(c.name);
    }
    QBBenchRateReporter reporter(names, int(rounds));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    QBBenchRotationResult result{reporter.rates(), shared->cpu};
    std::printf("after one untimed warm-up run each, %zu rounds in turning order:\n", rounds);
    for (size_t i = 0; i < n; ++i) {
        const QBBenchSpread rate = QBBenchSpreadOf(QBBenchFigures(result.rates[i]));
        if (rate.count == 0) {
            std::printf("  %s: no figure (not run, or every run failed)\n", contestants[i].label.c_str());
            continue;
        }
        std::printf("  %s: %.0f MB/s (spread %.0f-%.0f, %zu rounds)", contestants[i].label.c_str(), rate.median / 1e6,
                    rate.min / 1e6, rate.max / 1e6, rate.count);
        if (contestants[i].cpuPerGiB != nullptr) {
            const QBBenchSpread cpu = QBBenchSpreadOf(QBBenchFigures(result.cpuPerGiB[i]));
            std::printf(", %.3f s CPU per GiB (spread %.3f-%.3f)", cpu.median, cpu.min, cpu.max);
        }
        std::printf("\n");
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t r = contestants[i].reference;
        if (r == i || r >= n || QBBenchFigures(result.rates[i]).empty() || QBBenchFigures(result.rates[r]).empty()) {
            continue;
        }
        const char* label = contestants[i].label.c_str();
        const char* reference = contestants[r].label.c_str();
        const QBBenchSpread rate = QBBenchSpreadOf(QBBenchRoundRatios(result.rates[i], result.rates[r]));
        std::printf("  rate %s / %s: median %.3f, spread %.3f-%.3f over %zu rounds (goal %s)\n", label, reference,
                    rate.median, rate.min, rate.max, rate.count,
                    contestants[i].rateGoal != nullptr ? contestants[i].rateGoal : "none");
        if (contestants[i].cpuPerGiB != nullptr && contestants[r].cpuPerGiB != nullptr) {
            const QBBenchSpread cpu = QBBenchSpreadOf(QBBenchRoundRatios(result.cpuPerGiB[i], result.cpuPerGiB[r]));
            std::printf("  CPU per GiB %s / %s: median %.3f, spread %.3f-%.3f over %zu rounds (goal %s)\n", label,
                        reference, cpu.median, cpu.min, cpu.max, cpu.count,
                        contestants[i].cpuGoal != nullptr ? contestants[i].cpuGoal : "none");
        }
    }
    return result;
}
