#include "CLIBrainSystemCpuMonitor.h"

#include <utility>

CLIBrain::SystemCpuMonitor::SystemCpuMonitor(std::function<bool(std::string& text)> reader)
    : m_reader(std::move(reader)) {
    // The counter needs nothing set up beyond its reader.
    m_failed = !m_reader;
}

CLIBrain::SystemCpuMonitor::~SystemCpuMonitor() = default;

void CLIBrain::SystemCpuMonitor::_invalidate() {
    m_valid = false;
    m_value.store(-1.0, std::memory_order_relaxed);
}

void CLIBrain::SystemCpuMonitor::sample() {
    if (m_failed) {
        return;
    }
    std::string text;
    qbplatform::CpuTimes times;
    if (!m_reader(text) || !qbplatform::parseCpuTimes(text, times)) {
        _invalidate();
        return;
    }
    if (!m_valid) {
        // A rate needs two samples: the first one only sets the base.
        m_previous = times;
        m_valid = true;
        return;
    }
    if (times.total < m_previous.total || times.idle < m_previous.idle) {
        // The counters went back (they never should): start again from this sample.
        m_previous = times;
        m_value.store(-1.0, std::memory_order_relaxed);
        return;
    }
    const uint64_t total = times.total - m_previous.total;
    if (total == 0) {
        // No tick passed since the last sample: keep the value and the base.
        return;
    }
    const uint64_t idle = times.idle - m_previous.idle;
    const uint64_t busy = idle > total ? 0 : total - idle;
    m_value.store(100.0 * static_cast<double>(busy) / static_cast<double>(total), std::memory_order_relaxed);
    m_previous = times;
}
