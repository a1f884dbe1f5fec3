// A clock that tests drive. While an instance lives, QBGetTimeUsec (and so timers,
// timed sets, time stamps, HTTP dates and log filter expiry) reads it instead of the
// system clock; destroying it puts back whatever was read before. Instances nest.
// Production code never creates one.
#pragma once

#include <atomic>
#include <cstdint>

class QBTimeTestClock {
public:
    explicit QBTimeTestClock(int64_t nowUsec);
    ~QBTimeTestClock();
    QBTimeTestClock(const QBTimeTestClock&) = delete;
    QBTimeTestClock& operator=(const QBTimeTestClock&) = delete;

    void setUsec(int64_t nowUsec) { m_now.store(nowUsec, std::memory_order_relaxed); }
    void advanceUsec(int64_t deltaUsec) { m_now.fetch_add(deltaUsec, std::memory_order_relaxed); }
    void setSeconds(int64_t nowSeconds) { setUsec(nowSeconds * 1000000); }
    void advanceSeconds(int64_t deltaSeconds) { advanceUsec(deltaSeconds * 1000000); }
    int64_t nowUsec() const { return m_now.load(std::memory_order_relaxed); }

    // The installed clock's time into *nowUsec; false when none is installed.
    static bool readInstalled(int64_t* nowUsec) {
        const QBTimeTestClock* clock = s_installed.load(std::memory_order_acquire);
        if (clock == nullptr) {
            return false;
        }
        *nowUsec = clock->nowUsec();
        return true;
    }

private:
    std::atomic<int64_t> m_now;
    QBTimeTestClock* m_previous;
    static std::atomic<QBTimeTestClock*> s_installed;
};
