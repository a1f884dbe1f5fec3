/*
 * Samples processor, disk, swap, UDP and TCP figures from files under the proc root and reports
 * them in the style of Windows performance counters. Construction tries each counter once and
 * marks those it could read. update() then takes a sample when the sampling timer allows and keeps
 * the one before it, and the getters work out percentages and rates from that pair. One mutex
 * guards the samples: update() and the getters take it, while the underscore helpers rely on their
 * caller holding it.
 */
#include "QBSystemMonitor.h"

#include <time.h>

#include "QBLog.h"
#include "QBPlatformProcFs.h"
#include "QBPlatformSystemRoots.h"

namespace {

// The counter statuses of the performance-counter interface that this monitor reports.
constexpr uint32_t PDH_NO_DATA = 0x800007D5;
constexpr uint32_t PDH_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
constexpr uint32_t PDH_CALC_NEGATIVE_VALUE = 0x800007D8;
constexpr uint32_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
constexpr uint32_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
constexpr uint32_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr uint32_t PDH_INVALID_HANDLE = 0xC0000BBC;

// The numeric value indexes kSourceFiles and the arrays in Texts, so the order must be the same
// there.
enum class Source { Stat, Diskstats, Vmstat, Snmp };
// Chooses the calculation in _readCounter: Cpu and the disk kinds give percentages, Rate gives
// events per second, and Count gives the running total of the latest sample alone.
enum class Kind { Cpu, DiskRead, DiskWrite, Rate, Count };

struct Counter {
    const char* path;  // the counter's name in messages
    Source source;
    const char* protocol;  // Snmp: "Udp" or "Tcp"
    const char* field;
    Kind kind;
};

// The getters address rows by position: 0 is the processor, 1 and 2 the disks, 3 and 4 swapping, 5
// to 8 UDP and 9 to 12 TCP. Moving or inserting a row means changing the positions they pass as
// well.
const Counter kCounters[QBSystemMonitor::kCounterCount] = {
    {"\\Processor(_Total)\\% Processor Time", Source::Stat, "", "cpu", Kind::Cpu},
    {"\\PhysicalDisk(_Total)\\% Disk Read Time", Source::Diskstats, "", "", Kind::DiskRead},
    {"\\PhysicalDisk(_Total)\\% Disk Write Time", Source::Diskstats, "", "", Kind::DiskWrite},
    {"\\Memory\\Pages Input/sec", Source::Vmstat, "", "pswpin", Kind::Rate},
    {"\\Memory\\Pages Output/sec", Source::Vmstat, "", "pswpout", Kind::Rate},
    {"\\UDPv4\\Datagrams Received/sec", Source::Snmp, "Udp", "InDatagrams", Kind::Rate},
    {"\\UDPv4\\Datagrams Sent/sec", Source::Snmp, "Udp", "OutDatagrams", Kind::Rate},
    {"\\UDPv4\\Datagrams No Port/sec", Source::Snmp, "Udp", "NoPorts", Kind::Rate},
    {"\\UDPv4\\Datagrams Received Errors", Source::Snmp, "Udp", "InErrors", Kind::Count},
    {"\\TCPv4\\Segments Received/sec", Source::Snmp, "Tcp", "InSegs", Kind::Rate},
    {"\\TCPv4\\Segments Sent/sec", Source::Snmp, "Tcp", "OutSegs", Kind::Rate},
    {"\\TCPv4\\Segments Retransmitted/sec", Source::Snmp, "Tcp", "RetransSegs", Kind::Rate},
    {"\\TCPv4\\Connection Failures", Source::Snmp, "Tcp", "AttemptFails", Kind::Count},
};

const char* const kSourceFiles[] = {"stat", "diskstats", "vmstat", "net/snmp"};
constexpr int kSourceCount = 4;

struct Texts {
    bool read[kSourceCount] = {};
    std::string text[kSourceCount];
};

// Each file is read once per pass, so counters with the same source come from the same text. A
// failure marks only its own source, and the rest are still read.
Texts readSources(const std::string& root) {
    Texts texts;
    for (int s = 0; s < kSourceCount; ++s) {
        texts.read[s] = qbplatform::readProcFile(root, kSourceFiles[s], texts.text[s]) == 0;
    }
    return texts;
}

// Reads one counter's raw figures from the texts; 0 or the status that says why not.
uint32_t readRaw(const Counter& counter, const Texts& texts, int64_t& a, int64_t& b) {
    const int source = static_cast<int>(counter.source);
    // An unreadable file counts as a missing object, whereas a readable file without the wanted
    // figure ends below as a missing counter.
    if (!texts.read[source]) {
        return PDH_CSTATUS_NO_OBJECT;
    }
    const std::string& text = texts.text[source];
    bool found = false;
    // What a and b mean depends on the source: total and idle time for the processor, busy
    // milliseconds and the number of disks for the disks. The other two sources set a only.
    switch (counter.source) {
        case Source::Stat: {
            qbplatform::CpuTimes times;
            found = qbplatform::parseCpuTimes(text, times);
            a = static_cast<int64_t>(times.total);
            b = static_cast<int64_t>(times.idle);
            break;
        }
        case Source::Diskstats: {
            qbplatform::DiskTimes times;
            found = qbplatform::parsePhysicalDiskTimes(text, times);
            a = static_cast<int64_t>(counter.kind == Kind::DiskRead ? times.readMs : times.writeMs);
            b = times.disks;
            break;
        }
        case Source::Vmstat:
            found = qbplatform::findVmstatValue(text, counter.field, a);
            break;
        case Source::Snmp:
            found = qbplatform::findSnmpValue(text, counter.protocol, counter.field, a);
            break;
    }
    return found ? 0 : PDH_CSTATUS_NO_COUNTER;
}

// A monotonic clock keeps elapsed times right when the wall clock is set. 3 s and 250000000 ns
// become 3250000.
int64_t monotonicUsec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

QBSystemMonitor* QBSystemMonitor::getInstance() {
    // The static is initialised once even if several threads call at the same moment. The object
    // is never deleted, so it stays usable while the process shuts down.
    static QBSystemMonitor* instance = new QBSystemMonitor(qbplatform::procRoot(), monotonicUsec);
    return instance;
}

QBSystemMonitor::QBSystemMonitor(std::string procRoot, std::function<int64_t()> clockUsec)
    : m_procRoot(std::move(procRoot)), m_clock(std::move(clockUsec)) {
    _addCounters();
}

// Tries every counter against one reading of the sources. A counter that fails here stays out,
// because _collect() skips it from then on, even if its source becomes readable later.
void QBSystemMonitor::_addCounters() {
    static const struct {
        uint32_t status;
        const char* text;
    } kStatusNames[] = {
        {0x800007D0, "PDH_CSTATUS_NO_MACHINE; "}, {0xC0000BB8, "PDH_CSTATUS_NO_OBJECT; "},
        {0xC0000BB9, "PDH_CSTATUS_NO_COUNTER; "}, {0xC0000BBB, "PDH_MEMORY_ALLOCATION_FAILURE; "},
        {0xC0000BBC, "PDH_INVALID_HANDLE; "},     {0xC0000BBD, "PDH_INVALID_ARGUMENT; "},
        {0xC0000BBE, "PDH_FUNCTION_NOT_FOUND; "}, {0xC0000BBF, "PDH_CSTATUS_NO_COUNTERNAME; "},
        {0xC0000BC0, "ERROR_FILE_NOT_FOUND; "},
    };
    const Texts texts = readSources(m_procRoot);
    std::string failed;
    bool usable = false;
    for (int i = 0; i < kCounterCount; ++i) {
        int64_t a = 0;
        int64_t b = 0;
        const uint32_t status = readRaw(kCounters[i], texts, a, b);
        if (status == 0) {
            m_added[i] = true;
            usable = true;
            continue;
        }
        bool listed = false;
        for (const auto& name : kStatusNames) {
            if (name.status == status) {
                failed += kCounters[i].path;
                failed += name.text;
                listed = true;
            }
        }
        if (!listed) {
            QBLOG(QB_SYSTEM_MONITOR, WARN, "PdhAddCounter failed spectacularly with unknown status: ", status,
                  ": ", _pdhErrorText(status));
        }
    }
    // With no usable counter, the flag makes update() return at once and toString() answer with a
    // fixed text; the list of failures is not logged then.
    if (!usable) {
        m_noCounters = true;
    } else if (!failed.empty()) {
        QBLOG(QB_SYSTEM_MONITOR, WARN, "PdhAddCounter failed on the following counters: ", failed);
    }
}

std::string QBSystemMonitor::_pdhErrorText(uint32_t status) const {
    static const struct {
        uint32_t status;
        const char* text;
    } kTexts[] = {
        {PDH_NO_DATA, "No data is available for the counters of the query."},
        {PDH_CALC_NEGATIVE_DENOMINATOR, "The elapsed time between the samples was zero or negative."},
        {PDH_CALC_NEGATIVE_VALUE, "The counter went backwards between the samples."},
        {PDH_CSTATUS_NO_OBJECT, "The source of the counter could not be read."},
        {PDH_CSTATUS_NO_COUNTER, "The counter was not found in its source."},
        {PDH_CSTATUS_INVALID_DATA, "The counter has no valid data yet; rates need two samples."},
        {PDH_INVALID_HANDLE, "The counter was not added to the query."},
    };
    std::string text = "[";
    // The status is shown as a signed number, so 0xC0000BB8 appears as -1073738824.
    QBStringAppendAll(text, static_cast<int>(static_cast<int32_t>(status)), "] ");
    for (const auto& entry : kTexts) {
        if (entry.status == status) {
            return text + entry.text;
        }
    }
    return text + "<FormatMessage() failed. No error string available.>";
}

void QBSystemMonitor::update() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_noCounters) {
        return;
    }
    if (!m_samplingTimer.checkAndRestart()) {
        return;
    }
    _collect();
    // _collect() tests the old count to learn whether m_current already holds a real sample, so
    // the count may rise only afterwards.
    ++m_samples;
}

void QBSystemMonitor::_collect() {
    const Texts texts = readSources(m_procRoot);
    Sample sample;
    // One time stamp serves all counters, so every rate of a sample is divided by the same elapsed
    // time.
    sample.timeUsec = m_clock();
    bool any = false;
    for (int i = 0; i < kCounterCount; ++i) {
        Reading& reading = sample.readings[i];
        if (!m_added[i]) {
            reading.status = PDH_INVALID_HANDLE;
            continue;
        }
        reading.status = readRaw(kCounters[i], texts, reading.a, reading.b);
        reading.present = reading.status == 0;
        any = any || reading.present;
    }
    // The warning is for a sample without a single reading. Lesser failures stay in each reading's
    // status and surface when a getter asks for that counter.
    if (!any) {
        QBLOG(QB_SYSTEM_MONITOR, WARN,
              "PdhCollectQueryData failed with: ", _pdhErrorText(PDH_CSTATUS_NO_OBJECT));
    }
    // The current sample must move to m_previous before it is overwritten. On the first call it is
    // still the initial empty one, so m_havePrevious stays false. A sample without readings is
    // stored too.
    m_previous = m_current;
    m_havePrevious = m_samples > 0;
    m_current = sample;
}

// Works out one counter from the stored samples. The value is written only when 0 is returned;
// otherwise the result is the status that says why there is none.
uint32_t QBSystemMonitor::_readCounter(int counter, int64_t& value) const {
    if (!m_added[counter]) {
        return PDH_INVALID_HANDLE;
    }
    if (m_samples == 0) {
        return PDH_CSTATUS_INVALID_DATA;
    }
    const Reading& now = m_current.readings[counter];
    if (!now.present) {
        return now.status;
    }
    const Kind kind = kCounters[counter].kind;
    // A total needs no earlier sample, so it is available after the first one.
    if (kind == Kind::Count) {
        value = now.a;
        return 0;
    }
    const Reading& before = m_previous.readings[counter];
    // After a gap, a difference is possible again only once two successive samples both hold the
    // counter.
    if (!m_havePrevious || !before.present) {
        return PDH_CSTATUS_INVALID_DATA;
    }
    const int64_t elapsed = m_current.timeUsec - m_previous.timeUsec;
    const int64_t delta = now.a - before.a;
    switch (kind) {
        case Kind::Cpu: {
            // delta is the growth of the total time: if it grew by 400 and the idle time by 300,
            // the result is (400 - 300) * 100 / 400 = 25.
            const int64_t idle = now.b - before.b;
            // The total does not grow when two samples fall within the same clock tick; this also
            // keeps the division below from dividing by zero.
            if (delta <= 0) {
                return PDH_CALC_NEGATIVE_DENOMINATOR;
            }
            if (idle < 0 || idle > delta) {
                return PDH_CALC_NEGATIVE_VALUE;
            }
            value = (delta - idle) * 100 / delta;
            return 0;
        }
        case Kind::DiskRead:
        case Kind::DiskWrite: {
            // A system without disks ends here rather than dividing by zero. Otherwise 500 busy ms
            // over 1000000 microseconds on two disks give 500 * 1000 * 100 / (1000000 * 2) = 25.
            if (elapsed <= 0 || now.b <= 0) {
                return PDH_CALC_NEGATIVE_DENOMINATOR;
            }
            if (delta < 0) {
                return PDH_CALC_NEGATIVE_VALUE;
            }
            // busy milliseconds per disk over the elapsed time, at most 100%
            const int64_t percent = delta * 1000 * 100 / (elapsed * now.b);
            value = percent > 100 ? 100 : percent;
            return 0;
        }
        case Kind::Rate:
            if (elapsed <= 0) {
                return PDH_CALC_NEGATIVE_DENOMINATOR;
            }
            if (delta < 0) {
                return PDH_CALC_NEGATIVE_VALUE;
            }
            // The product comes first to keep precision: 30 events in 2000000 microseconds give
            // 15. The division rounds down, so 1 event in that time reads as 0.
            value = delta * 1000000 / elapsed;
            return 0;
        case Kind::Count:
            break;
    }
    return PDH_CSTATUS_INVALID_DATA;
}

// The work is in _getCpuUtil() because toString() needs the same value while it already holds the
// mutex, and a std::mutex must not be locked twice by one thread.
int QBSystemMonitor::getCpuUtil() {
    std::lock_guard<std::mutex> guard(m_lock);
    return _getCpuUtil();
}

int QBSystemMonitor::_getCpuUtil() {
    int64_t value = 0;
    const uint32_t status = _readCounter(0, value);
    if (status == 0) {
        return static_cast<int>(value);
    }
    // Before the second sample a missing percentage is normal and not logged; neither is a
    // processor time that did not advance between samples. Both still give -1.
    if (m_samples >= 2 && status != PDH_CALC_NEGATIVE_DENOMINATOR) {
        QBLOG(QB_SYSTEM_MONITOR, WARN, "PdhGetFormattedCounterValue failed with: ", _pdhErrorText(status));
    }
    return -1;
}

// Fills values from count successive table rows starting at first, with -1 where there is no
// value, and returns true only if all could be worked out.
bool QBSystemMonitor::_getValues(int first, int count, int64_t* values) {
    for (int k = 0; k < count; ++k) {
        values[k] = -1;
    }
    bool complete = true;
    for (int k = 0; k < count; ++k) {
        const uint32_t status = _readCounter(first + k, values[k]);
        if (status == 0) {
            continue;
        }
        values[k] = -1;
        // From the second sample on, a failure is logged and ends the loop; the rows behind it
        // keep the -1 set at the start. Before that the loop goes on quietly, so totals get
        // through while rates still wait.
        if (m_samples >= 2) {
            QBLOG(QB_SYSTEM_MONITOR, WARN,
                  "PdhGetFormattedCounterValue failed with: ", _pdhErrorText(status));
            return false;
        }
        complete = false;
    }
    return complete;
}

bool QBSystemMonitor::_getDiskUtil(int& read, int& write) {
    int64_t values[2];
    const bool result = _getValues(1, 2, values);
    read = static_cast<int>(values[0]);
    write = static_cast<int>(values[1]);
    return result;
}

bool QBSystemMonitor::getDiskUtil(int& read, int& write) {
    std::lock_guard<std::mutex> guard(m_lock);
    return _getDiskUtil(read, write);
}

bool QBSystemMonitor::getSwapCount(int64_t& in, int64_t& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    int64_t values[2];
    const bool result = _getValues(3, 2, values);
    in = values[0];
    out = values[1];
    return result;
}

bool QBSystemMonitor::getUdpCount(int64_t& received, int64_t& sent, int64_t& noPort, int64_t& errors) {
    std::lock_guard<std::mutex> guard(m_lock);
    int64_t values[4];
    // Three rates per second followed by a running total. After a single sample only errors can
    // have a value, and the result is false.
    const bool result = _getValues(5, 4, values);
    received = values[0];
    sent = values[1];
    noPort = values[2];
    errors = values[3];
    return result;
}

bool QBSystemMonitor::getTcpCount(int64_t& received, int64_t& sent, int64_t& retransmitted,
                                  int64_t& connectionFailures) {
    std::lock_guard<std::mutex> guard(m_lock);
    int64_t values[4];
    // Again three rates, then the total of failed connection attempts.
    const bool result = _getValues(9, 4, values);
    received = values[0];
    sent = values[1];
    retransmitted = values[2];
    connectionFailures = values[3];
    return result;
}

// The lock is held throughout, so all figures in the line come from the same pair of samples. The
// helpers' results are ignored because a missing value already shows as -1.
std::string QBSystemMonitor::toString() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_noCounters) {
        return "PDH Counterless system (typical on non-English machines), no data available";
    }
    const int cpu = _getCpuUtil();
    int read = -1;
    int write = -1;
    _getDiskUtil(read, write);
    int64_t swap[2];
    _getValues(3, 2, swap);
    int64_t udp[4];
    _getValues(5, 4, udp);
    int64_t tcp[4];
    _getValues(9, 4, tcp);
    std::string line;
    QBStringAppendAll(line, "[cpu: ", cpu, "%] ", "[disk, read: ", read, "% write: ", write, "%] ",
                      "[swap, in: ", swap[0], ", out: ", swap[1], "] ", "[udp, in: ", udp[0],
                      ", out: ", udp[1], ", noport: ", udp[2], ", error: ", udp[3], "] ",
                      "[tcp, in: ", tcp[0], ", out: ", tcp[1], ", rexmit: ", tcp[2],
                      ", connect fail: ", tcp[3], "] ");
    return line;
}

int QBSystemMonitor::sampleCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_samples;
}
