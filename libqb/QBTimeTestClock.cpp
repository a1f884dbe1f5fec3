/*
 * Installs itself over the current clock and restores that one when destroyed, so nested instances
 * must end in reverse order.
 */
#include "QBTimeTestClock.h"

constinit std::atomic<QBTimeTestClock*> QBTimeTestClock::s_installed{nullptr};

QBTimeTestClock::QBTimeTestClock(int64_t nowUsec)
    : m_now(nowUsec), m_previous(s_installed.exchange(this, std::memory_order_acq_rel)) {}

QBTimeTestClock::~QBTimeTestClock() {
    s_installed.store(m_previous, std::memory_order_release);
}
