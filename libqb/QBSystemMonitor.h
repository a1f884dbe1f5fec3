// The machine's load in one log line: processor use, disk read and write time, paging,
// UDP and TCP traffic.
//
// The counters are read from /proc/stat, /proc/diskstats, /proc/vmstat and /proc/net/snmp.
// Rates (per second, or percent of time) are taken between the last two samples, so they
// have a value from the second sample on; the error counts have one from the first. A
// sample is taken by update at most every 5 seconds of the service clock (a QBTimer). Every
// method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "QBTimer.h"

class QBSystemMonitor {
public:
    static constexpr int kCounterCount = 13;
    static constexpr int64_t kSamplingPeriodUsec = 5000000;

    // The process-wide monitor over /proc, created on first use and never destroyed.
    static QBSystemMonitor* getInstance();

    // A monitor over the /proc texts below procRoot. Rates are taken over the time between
    // samples on clockUsec, microseconds that never go back (the process-wide monitor uses
    // the monotonic clock, so a change of the system time does not distort them).
    QBSystemMonitor(std::string procRoot, std::function<int64_t()> clockUsec);
    QBSystemMonitor(const QBSystemMonitor&) = delete;
    QBSystemMonitor& operator=(const QBSystemMonitor&) = delete;

    // Takes a sample when the last one is more than 5 seconds old (the first call samples at once).
    void update();

    // Processor use in percent; -1 when not known.
    int getCpuUtil();
    // Each getter first sets its outputs to -1; false when a value could not be read. From
    // the second sample on, the first failed read is logged at Warn and ends the getter.
    bool getDiskUtil(int& read, int& write);
    bool getSwapCount(int64_t& in, int64_t& out);
    bool getUdpCount(int64_t& received, int64_t& sent, int64_t& noPort, int64_t& errors);
    bool getTcpCount(int64_t& received, int64_t& sent, int64_t& retransmitted, int64_t& connectionFailures);

    // "[cpu: 12%] [disk, read: 0% write: 1%] [swap, in: 0, out: 0] [udp, in: 3, out: 3,
    // noport: 0, error: 0] [tcp, in: 40, out: 38, rexmit: 0, connect fail: 2] " (one line,
    // -1 for a value not read), or the counterless text when no counter could be found.
    std::string toString();

    int sampleCount();

private:
    struct Reading {
        bool present = false;
        uint32_t status = 0;  // why not present
        int64_t a = 0;        // the counter (CPU: all time, disk: milliseconds)
        int64_t b = 0;        // CPU: idle time, disk: number of disks
    };
    struct Sample {
        int64_t timeUsec = 0;
        Reading readings[kCounterCount];
    };

    void _addCounters();
    void _collect();
    uint32_t _readCounter(int counter, int64_t& value) const;
    std::string _pdhErrorText(uint32_t status) const;
    int _getCpuUtil();
    bool _getValues(int first, int count, int64_t* values);
    bool _getDiskUtil(int& read, int& write);

    std::mutex m_lock;
    const std::string m_procRoot;
    const std::function<int64_t()> m_clock;
    bool m_added[kCounterCount] = {};
    QBTimer m_samplingTimer{0, kSamplingPeriodUsec};  // start 0: the first update samples at once
    int m_samples = 0;
    bool m_noCounters = false;
    bool m_havePrevious = false;
    Sample m_previous;
    Sample m_current;
};
