// What a benchmark prints of figures taken round after round: the median (for an even count the
// mean of the two middle values), the smallest and the largest, and the per-round quotients of
// one side's figures by another's. Header-only; no state.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// The median of the values (0 without any): the middle one, or for an even count the mean of
// the two middle ones.
inline double QBBenchMedian(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median and the range (min-max) of a list of values; zeros without any.
struct QBBenchSpread {
    double median = 0;
    double min = 0;
    double max = 0;
    size_t count = 0;
};

inline QBBenchSpread QBBenchSpreadOf(const std::vector<double>& values) {
    QBBenchSpread spread;
    if (values.empty()) {
        return spread;
    }
    spread.median = QBBenchMedian(values);
    spread.min = *std::min_element(values.begin(), values.end());
    spread.max = *std::max_element(values.begin(), values.end());
    spread.count = values.size();
    return spread;
}

// Per-round quotients a[i] / b[i] over the rounds both lists hold; a round that lacks a figure
// on either side (NaN, or b[i] not above 0) is left out.
inline std::vector<double> QBBenchRoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    return ratios;
}

// The values that are figures (not NaN, the mark of a round without one).
inline std::vector<double> QBBenchFigures(const std::vector<double>& values) {
    std::vector<double> figures;
    for (const double value : values) {
        if (!std::isnan(value)) {
            figures.push_back(value);
        }
    }
    return figures;
}
