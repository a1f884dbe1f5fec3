// The machine's CPU use, sampled once per pass of the housekeeping thread from the "cpu" line of
// /proc/stat: the busy share of the time between two samples, in percent. The value is -1.0
// until two samples were taken and again after a sample failed.
//
// Sampled on the thread "CLIBrain" only; the value is an atomic that the local API reads
// without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "CLIBrain.h"
#include "QBPlatformProcFs.h"
#include "QBSynchronizedObject.h"

class CLIBrain::SystemCpuMonitor : public QBSynchronizedObject {
public:
    // reader: the text of /proc/stat; false when it cannot be read.
    explicit SystemCpuMonitor(std::function<bool(std::string& text)> reader);
    ~SystemCpuMonitor() override;

    // Takes one sample; the value is set from the second good sample on.
    void sample();
    double getValue() const { return m_value.load(std::memory_order_relaxed); }
    bool isValid() const { return m_valid; }

private:
    void _invalidate();

    std::function<bool(std::string& text)> m_reader;
    std::atomic<double> m_value{-1.0};
    bool m_valid = false;
    bool m_failed = false;
    qbplatform::CpuTimes m_previous;
};
