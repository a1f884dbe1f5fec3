/*
 * Keeps one question and its answer behind a mutex, with a deadline fixed at construction. No
 * timer ends the question: answered(), waitFor(), wait() and answer() each check the deadline
 * through _checkWaitLimitLocked. The plain readers succeeded(), entries() and timedOut() do not,
 * so they show an expired question as still open until one of those four runs.
 */
#include "QBPacQuery.h"

#include <algorithm>
#include <utility>

#include "QBLog.h"

// A wait limit of 0 or less puts the deadline at the present, so the first check ends the
// question.
QBPacQuery::QBPacQuery(std::string destinationUrl, std::string pacUrl, int wanted, int64_t waitLimitUsec)
    : m_destinationUrl(std::move(destinationUrl)),
      m_pacUrl(std::move(pacUrl)),
      m_wanted(wanted),
      m_deadline(Clock::now() + std::chrono::microseconds(waitLimitUsec > 0 ? waitLimitUsec : 0)) {}

bool QBPacQuery::answered() {
    std::lock_guard<std::mutex> guard(m_lock);
    _checkWaitLimitLocked(Clock::now());
    return m_answered;
}

bool QBPacQuery::waitFor(int64_t timeoutUsec) {
    std::unique_lock<std::mutex> guard(m_lock);
    const Clock::time_point now = Clock::now();
    // With 2 s left and a timeout of 5 s, this waits at most 2 s.
    const Clock::time_point end = std::min(now + std::chrono::microseconds(timeoutUsec > 0 ? timeoutUsec : 0),
                                           m_deadline);
    m_answeredSignal.wait_until(guard, end, [this] { return m_answered; });
    _checkWaitLimitLocked(Clock::now());
    return m_answered;
}

void QBPacQuery::wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_answered) {
        m_answeredSignal.wait_until(guard, m_deadline, [this] { return m_answered; });
        // If the wait ended at the deadline, this sets m_answered and so ends the loop.
        _checkWaitLimitLocked(Clock::now());
    }
}

bool QBPacQuery::succeeded() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_answered && m_succeeded;
}

std::vector<std::string> QBPacQuery::entries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

bool QBPacQuery::timedOut() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timedOut;
}

int64_t QBPacQuery::usecLeft() const {
    const int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

void QBPacQuery::answer(bool succeeded, std::vector<std::string> entries) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Checked before m_answered, so a late answer is dropped even if nobody polled since the
        // deadline.
        _checkWaitLimitLocked(Clock::now());
        if (m_answered) {
            return;
        }
        m_answered = true;
        m_succeeded = succeeded;
        if (succeeded) {
            m_entries = std::move(entries);
        }
    }
    m_answeredSignal.notify_all();
}

// Needs no notify: a waiter never sleeps past m_deadline and then runs this check itself.
// m_answered also keeps the log line to one per question.
void QBPacQuery::_checkWaitLimitLocked(Clock::time_point now) {
    if (m_answered || now < m_deadline) {
        return;
    }
    m_answered = true;
    m_timedOut = true;
    QBLOG(QB_NET, WARN, "No answer from PAC script URL '", m_pacUrl, "' for destination URL '", m_destinationUrl,
          "' within the wait limit; going on without a proxy script");
}
