// Benchmark helper for forms that take turns, round after round, in one run: a console reporter
// that keeps the bytes-per-second rate of every run by form, and the median over rounds of one
// form's rate divided by another's from the same round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
