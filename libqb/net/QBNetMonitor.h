// The process-wide account of network traffic: the bytes the service moves itself and the byte
// counters of the machine's interfaces, smoothed into rates, and from them the send and receive
// budgets that leave room for the machine's other traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "QBTimer.h"

class QBNetMonitor {
public:
    // Sums of the interfaces' bytes out and in, loopback excluded; false when unreadable.
    using DeviceReader = std::function<bool(int64_t* bytesOut, int64_t* bytesIn)>;

    static constexpr int64_t S_UPDATE_INTERVAL_USEC = 2000000;
    static constexpr int64_t S_MIN_RATE_INTERVAL_USEC = 500000;
    static constexpr int64_t S_MIN_RECEIVE_RATE = 131072;

    // The monitor of the process, made on first use (thread-safe) and never freed. It reads
    // the interface table of /proc/net/dev.
    static QBNetMonitor& getInstance();

    // A monitor of its own on the given interface counters (tests). Time is the service clock.
    explicit QBNetMonitor(DeviceReader reader);
    QBNetMonitor(const QBNetMonitor&) = delete;
    QBNetMonitor& operator=(const QBNetMonitor&) = delete;

    // A reader of the interface table at path ("/proc/net/dev" in production).
    static DeviceReader deviceReaderForFile(const std::string& path);

    // Zeroes every total, rate and maximum (the update timer keeps running).
    void reset();

    // Counting from the socket threads; lock-free.
    void addBytesSent(int64_t count);
    void addBytesReceived(int64_t count);

    // The process's smoothed rates in bytes per second.
    void getRates(int64_t* receiveRate, int64_t* sendRate);

    // At most once per update interval: reads the interfaces and, when the previous reading is
    // more than half a second old, folds new samples into the rates.
    void update();

    // What the download engine may send and receive per second.
    void getBudgets(int64_t* sendBudget, int64_t* receiveBudget);

    // Sums of the interface counters now (loopback excluded); 0 and 0 when unreadable.
    void getDeviceStatistics(int64_t* bytesOut, int64_t* bytesIn);

    // The process's byte totals since the last reset.
    void getProcessTotals(int64_t* bytesSent, int64_t* bytesReceived) const;

    std::string toString();

private:
    void _resetLocked();

    const DeviceReader m_reader;

    mutable std::mutex m_mutex;  // a leaf: nothing else is locked while it is held
    std::atomic<int64_t> m_bytesSent{0};
    std::atomic<int64_t> m_bytesReceived{0};
    int64_t m_lastUpdateTime = 0;
    int64_t m_deviceBytesOut = 0;
    int64_t m_deviceBytesIn = 0;
    int64_t m_processSendRate = 0;
    int64_t m_processReceiveRate = 0;
    int64_t m_deviceSendRate = 0;
    int64_t m_deviceReceiveRate = 0;
    int64_t m_maxDeviceSendRate = 0;
    int64_t m_maxDeviceReceiveRate = 0;
    int64_t m_lastBytesSent = 0;
    int64_t m_lastBytesReceived = 0;
    QBTimer m_updateTimer;
};
