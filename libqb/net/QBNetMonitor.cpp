/*
 * Keeps byte totals for the process and the machine's interfaces and turns their growth into
 * smoothed rates and traffic budgets. Socket threads add to two atomic counters without locking,
 * while a periodic update call reads the interfaces, compares both kinds of totals with the
 * previous ones and averages the result into the rates. The rates, maxima and previous totals are
 * guarded by one mutex. Budgets are derived on request from the stored rates, so they are only as
 * fresh as the last update that computed them.
 */
#include "QBNetMonitor.h"

#include <algorithm>
#include <vector>

#include "PlatformInterfaceCounters.h"
#include "QBLog.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

std::string rateText(int64_t n) {
    return QBBytesToString(n) + "ps";
}

// Bytes per second of a counter's growth over dt microseconds; a counter that went backwards
// (an interface reset or removed) counts as no traffic.
int64_t sampleRate(int64_t current, int64_t previous, int64_t dt) {
    int64_t delta = current - previous;
    if (delta <= 0) {
        return 0;
    }
    // The 128-bit product cannot overflow, while a 64-bit one would once the growth passes about
    // 9.2 * 10^12 bytes. For example, 3000000 bytes over 2000000 microseconds give 1500000 per
    // second. dt must not be 0; update calls this only above its minimum interval.
    return static_cast<int64_t>(static_cast<__int128>(delta) * 1000000 / dt);
}

}  // namespace

QBNetMonitor& QBNetMonitor::getInstance() {
    static QBNetMonitor instance(deviceReaderForFile(PLATFORM_NET_DEV_PATH));
    return instance;
}

QBNetMonitor::QBNetMonitor(DeviceReader reader) : m_reader(std::move(reader)) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_updateTimer.start = 0;
    _resetLocked();
    m_updateTimer.duration = S_UPDATE_INTERVAL_USEC;
}

QBNetMonitor::DeviceReader QBNetMonitor::deviceReaderForFile(const std::string& path) {
    // The path is captured by value, so the reader stays usable after the caller's string is gone.
    // Both sums are zeroed before the read, so a failure leaves 0 and 0.
    return [path](int64_t* bytesOut, int64_t* bytesIn) {
        *bytesOut = 0;
        *bytesIn = 0;
        std::vector<PlatformInterfaceCounters> rows;
        int error = 0;
        if (!PlatformReadInterfaceCounters(path, rows, &error)) {
            QBLOG(QB_NET_MONITOR, WARN, "Cannot read the interface table '", path, "' error #", error,
                  ", ignoring.");
            return false;
        }
        for (const PlatformInterfaceCounters& row : rows) {
            if (row.loopback) {
                continue;
            }
            *bytesOut += static_cast<int64_t>(row.bytesOut);
            *bytesIn += static_cast<int64_t>(row.bytesIn);
            QBLOG(QB_NET_MONITOR, TRACE, "Device: ", row.name);
            QBLOG(QB_NET_MONITOR, TRACE, "Bytes out: ", static_cast<unsigned long long>(row.bytesOut),
                  " Bytes in: ", static_cast<unsigned long long>(row.bytesIn));
        }
        return true;
    };
}

void QBNetMonitor::reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    _resetLocked();
}

// The caller must hold m_mutex. A last update time of 0 marks that there is no earlier reading, so
// the next update that passes the timer stores interface totals and the time but computes no
// rates.
void QBNetMonitor::_resetLocked() {
    m_lastUpdateTime = 0;
    m_bytesSent.store(0, std::memory_order_relaxed);
    m_bytesReceived.store(0, std::memory_order_relaxed);
    m_deviceBytesOut = 0;
    m_deviceBytesIn = 0;
    m_processSendRate = 0;
    m_processReceiveRate = 0;
    m_deviceSendRate = 0;
    m_deviceReceiveRate = 0;
    m_maxDeviceSendRate = 0;
    m_maxDeviceReceiveRate = 0;
    m_lastBytesSent = 0;
    m_lastBytesReceived = 0;
}

void QBNetMonitor::addBytesSent(int64_t count) {
    // Relaxed order is enough because the counter stands alone: no other data is published through
    // it.
    m_bytesSent.fetch_add(count, std::memory_order_relaxed);
}

void QBNetMonitor::addBytesReceived(int64_t count) {
    m_bytesReceived.fetch_add(count, std::memory_order_relaxed);
}

void QBNetMonitor::getRates(int64_t* receiveRate, int64_t* sendRate) {
    // The lock makes both rates come from the same update.
    std::lock_guard<std::mutex> guard(m_mutex);
    *receiveRate = m_processReceiveRate;
    *sendRate = m_processSendRate;
}

// The two totals are loaded separately and without the lock, so bytes counted in between may show
// in one and not in the other.
void QBNetMonitor::getProcessTotals(int64_t* bytesSent, int64_t* bytesReceived) const {
    *bytesSent = m_bytesSent.load(std::memory_order_relaxed);
    *bytesReceived = m_bytesReceived.load(std::memory_order_relaxed);
}

void QBNetMonitor::update() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_updateTimer.checkAndRestart()) {
        return;
    }
    // Saved before the new reading overwrites them. If the read fails, old and current totals stay
    // equal, so the device sample is 0 and the device rates halve.
    int64_t previousOut = m_deviceBytesOut;
    int64_t previousIn = m_deviceBytesIn;
    int64_t bytesOut = 0;
    int64_t bytesIn = 0;
    bool deviceRead = m_reader(&bytesOut, &bytesIn);
    if (deviceRead) {
        m_deviceBytesOut = bytesOut;
        m_deviceBytesIn = bytesIn;
    }
    // An unreadable table keeps the previous totals: a later good reading must not count the
    // interfaces' whole lifetime as one interval's traffic.

    int64_t now = QBGetTimeUsec();
    int64_t dt = now - m_lastUpdateTime;
    if (m_lastUpdateTime != 0 && dt > S_MIN_RATE_INTERVAL_USEC) {
        // Each total is loaded once, and the same value becomes the next baseline. Bytes that
        // socket threads add meanwhile therefore fall into the next sample instead of being lost.
        int64_t sent = m_bytesSent.load(std::memory_order_relaxed);
        int64_t received = m_bytesReceived.load(std::memory_order_relaxed);
        // Each new sample weighs as much as all the history before it. Starting from 0, a steady
        // 1000 bytes per second gives 500, then 750, then 875.
        m_processSendRate = (sampleRate(sent, m_lastBytesSent, dt) + m_processSendRate) / 2;
        m_processReceiveRate = (sampleRate(received, m_lastBytesReceived, dt) + m_processReceiveRate) / 2;
        m_deviceSendRate = (sampleRate(m_deviceBytesOut, previousOut, dt) + m_deviceSendRate) / 2;
        m_deviceReceiveRate = (sampleRate(m_deviceBytesIn, previousIn, dt) + m_deviceReceiveRate) / 2;
        // The maxima follow the smoothed rates and not the raw samples, so a single burst counts
        // by half at most. They fall only on a reset.
        m_maxDeviceSendRate = std::max(m_maxDeviceSendRate, m_deviceSendRate);
        m_maxDeviceReceiveRate = std::max(m_maxDeviceReceiveRate, m_deviceReceiveRate);
        m_lastBytesSent = sent;
        m_lastBytesReceived = received;
        QBLOG(QB_NET_MONITOR, TRACE, "maxSend=", rateText(m_maxDeviceSendRate),
              ", sendSpeed=", rateText(m_deviceSendRate), ", processSend=", rateText(m_processSendRate));
        QBLOG(QB_NET_MONITOR, TRACE, "maxRecv=", rateText(m_maxDeviceReceiveRate),
              ", recvSpeed=", rateText(m_deviceReceiveRate),
              ", processRecv=", rateText(m_processReceiveRate));
    }
    m_lastUpdateTime = now;
}

void QBNetMonitor::getBudgets(int64_t* sendBudget, int64_t* receiveBudget) {
    int64_t processSend, processReceive, deviceSend, deviceReceive, maxDeviceSend, maxDeviceReceive;
    {
        // Copying under the lock gives one consistent set of rates and keeps the arithmetic and
        // logging below outside it.
        std::lock_guard<std::mutex> guard(m_mutex);
        processSend = m_processSendRate;
        processReceive = m_processReceiveRate;
        deviceSend = m_deviceSendRate;
        deviceReceive = m_deviceReceiveRate;
        maxDeviceSend = m_maxDeviceSendRate;
        maxDeviceReceive = m_maxDeviceReceiveRate;
    }
    // These floors keep the budgets usable before any traffic was measured: receiving counts as at
    // least 131072 and sending as at least a quarter of the receive maximum, 32768. With no other
    // traffic the budgets are then 32768 for receiving and 8192 for sending.
    int64_t maxReceive = std::max(maxDeviceReceive, S_MIN_RECEIVE_RATE);
    int64_t maxSend = std::max(maxDeviceSend, maxReceive / 4);
    // Excess is the machine's traffic that this process did not cause, held at 0 when the process
    // rate is the higher one. It cannot exceed the device maximum, so the budgets do not go
    // negative.
    int64_t excessSend = std::max<int64_t>(deviceSend - processSend, 0);
    int64_t excessReceive = std::max<int64_t>(deviceReceive - processReceive, 0);
    *sendBudget = (maxSend - excessSend) / 4;
    *receiveBudget = (maxReceive - excessReceive) / 4;
    QBLOG(QB_NET_MONITOR, INFO, "maxRecv=", rateText(maxReceive), ", recvSpeed=", rateText(deviceReceive),
          ", excessRecv=", rateText(excessReceive));
    QBLOG(QB_NET_MONITOR, INFO, "maxSend=", rateText(maxSend), ", sendSpeed=", rateText(deviceSend),
          ", excessSend=", rateText(excessSend));
}

void QBNetMonitor::getDeviceStatistics(int64_t* bytesOut, int64_t* bytesIn) {
    *bytesOut = 0;
    *bytesIn = 0;
    // Calls the reader without m_mutex and leaves the stored totals alone, so asking for
    // statistics does not disturb the next rate sample. The reader may thus run at the same time
    // as the one in update.
    m_reader(bytesOut, bytesIn);
}

std::string QBNetMonitor::toString() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::string text;
    QBStringAppendAll(text, "[max, send: ", rateText(m_maxDeviceSendRate),
                      ", recv: ", rateText(m_maxDeviceReceiveRate), "] ",
                      "[current process, send: ", rateText(m_processSendRate),
                      ", recv: ", rateText(m_processReceiveRate), "]");
    return text;
}
