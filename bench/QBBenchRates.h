// Benchmark helper for forms that take turns, round after round, in one run: a console reporter
// that keeps the bytes-per-second rate of every run by form, and the median over rounds of one
// form's rate divided by another's from the same round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

inline double QBBenchMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class QBBenchRateReporter : public benchmark::ConsoleReporter {
public:
    // formOf gives the form index (below forms) of a run's name.
    QBBenchRateReporter(size_t forms, std::function<size_t(const std::string&)> formOf)
        : m_rates(forms), m_formOf(std::move(formOf)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.error_occurred) {
                continue;
            }
            const size_t form = m_formOf(run.benchmark_name());
            if (form < m_rates.size()) {
                m_rates[form].push_back(it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The rates of the form's runs, in the order they ran.
    const std::vector<double>& rates(size_t form) const { return m_rates.at(form); }

    // The median over rounds of (rate of form / rate of reference in the same round); 0 without runs.
    double medianRatio(size_t form, size_t reference) const {
        std::vector<double> ratios;
        for (size_t i = 0; i < m_rates.at(form).size() && i < m_rates.at(reference).size(); ++i) {
            ratios.push_back(m_rates[form][i] / m_rates[reference][i]);
        }
        return QBBenchMedian(ratios);
    }

private:
    std::vector<std::vector<double>> m_rates;
    std::function<size_t(const std::string&)> m_formOf;
};

// Registers one round of a benchmark that runs once and is timed by the wall clock (the
// alternating rounds of the comparisons against a reference).
template <class Fn>
inline void QBBenchRegisterRound(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// One labelled contestant of a paired run: its benchmark, what the output calls it, and its CPU
// seconds per GiB, one entry per round.
struct QBBenchContestant {
    const char* name;   // benchmark name prefix
    const char* label;  // as printed
    void (*run)(benchmark::State&);
    const std::vector<double>* cpuPerGiB;
};

// Runs reference and candidate in turn for the given rounds (one iteration each, wall time),
// then prints both throughputs and CPU times per GiB and the median ratio of candidate to
// reference over the rounds.
inline void QBBenchRunPaired(const QBBenchContestant& reference, const QBBenchContestant& candidate,
                             const char* goal, int rounds = 3) {
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        for (const QBBenchContestant* c : {&reference, &candidate}) {
            QBBenchRegisterRound(c->name + suffix, c->run);
        }
    }
    const std::string referenceName = reference.name;
    QBBenchRateReporter reporter(2, [referenceName](const std::string& name) -> size_t {
        return name.rfind(referenceName + "/", 0) == 0 ? 0 : 1;
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.rates(0).empty() || reporter.rates(1).empty()) {
        return;
    }
    for (size_t i = 0; i < 2; ++i) {
        const QBBenchContestant& c = i == 0 ? reference : candidate;
        std::printf("%s: %.0f MB/s, %.3f s CPU per GiB\n", c.label, QBBenchMedian(reporter.rates(i)) / 1e6,
                    QBBenchMedian(*c.cpuPerGiB));
    }
    std::printf("%s / %s: %.3f (goal %s)\n", candidate.label, reference.label, reporter.medianRatio(1, 0),
                goal);
}

// The median and the range of a list of values, as printed by the rotated runs below.
struct QBBenchSpread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline QBBenchSpread QBBenchSpreadOf(const std::vector<double>& values) {
    QBBenchSpread spread;
    if (values.empty()) {
        return spread;
    }
    spread.median = QBBenchMedian(values);
    spread.min = *std::min_element(values.begin(), values.end());
    spread.max = *std::max_element(values.begin(), values.end());
    return spread;
}

// Per-round quotients a[i] / b[i] over the rounds both lists hold.
inline std::vector<double> QBBenchRoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] > 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    return ratios;
}

// Like QBBenchRunPaired, but fair to both sides: the order turns every round (the reference
// first in even rounds, the candidate first in odd ones), warm runs before each contestant's
// round outside its timing (e.g. flushing what the last round wrote and reading the source
// once, so that both find the same caches), and it prints the median and the spread (min-max)
// of the per-round ratios of the rate and of the CPU time per GiB (candidate / reference).
inline void QBBenchRunRotated(const QBBenchContestant& reference, const QBBenchContestant& candidate,
                              const char* rateGoal, const char* cpuGoal, int rounds,
                              const std::function<void()>& warm) {
    static std::function<void()> s_warm;
    s_warm = warm;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        const QBBenchContestant* first = round % 2 == 0 ? &reference : &candidate;
        const QBBenchContestant* second = round % 2 == 0 ? &candidate : &reference;
        for (const QBBenchContestant* c : {first, second}) {
            void (*run)(benchmark::State&) = c->run;
            benchmark::RegisterBenchmark((c->name + suffix).c_str(),
                                         [run](benchmark::State& state) {
                                             if (s_warm) {
                                                 s_warm();
                                             }
                                             run(state);
                                         })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    const std::string referenceName = reference.name;
    QBBenchRateReporter reporter(2, [referenceName](const std::string& name) -> size_t {
        return name.rfind(referenceName + "/", 0) == 0 ? 0 : 1;
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    s_warm = nullptr;
    if (reporter.rates(0).empty() || reporter.rates(1).empty()) {
        return;
    }
    for (size_t i = 0; i < 2; ++i) {
        const QBBenchContestant& c = i == 0 ? reference : candidate;
        std::printf("%s: %.0f MB/s, %.3f s CPU per GiB (medians)\n", c.label,
                    QBBenchMedian(reporter.rates(i)) / 1e6, QBBenchMedian(*c.cpuPerGiB));
    }
    const QBBenchSpread rate = QBBenchSpreadOf(QBBenchRoundRatios(reporter.rates(1), reporter.rates(0)));
    const QBBenchSpread cpu = QBBenchSpreadOf(QBBenchRoundRatios(*candidate.cpuPerGiB, *reference.cpuPerGiB));
    std::printf("rate %s / %s: median %.3f, spread %.3f-%.3f over %zu rounds (goal %s)\n", candidate.label,
                reference.label, rate.median, rate.min, rate.max, reporter.rates(1).size(), rateGoal);
    std::printf("CPU per GiB %s / %s: median %.3f, spread %.3f-%.3f (goal %s)\n", candidate.label,
                reference.label, cpu.median, cpu.min, cpu.max, cpuGoal);
}
