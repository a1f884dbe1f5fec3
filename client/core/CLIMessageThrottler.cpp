/*
 * Commands pass through m_pending only while pacing is on; update() then moves them to the target
 * queue one by one. The timer is armed while commands are held and disarmed once the list is
 * empty, so its duration also tells queueCommand whether a wait is already running. Releases
 * depend on the owner calling update() regularly.
 */
#include "CLIMessageThrottler.h"

#include <utility>

#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBLog.h"

CLIMessageThrottler::CLIMessageThrottler(CLISharedData& sharedData, CLIGlobalData& globalData,
                                         std::string queueName)
    : m_sharedData(sharedData), m_globalData(globalData), m_queueName(std::move(queueName)) {}

bool CLIMessageThrottler::queueCommand(const std::string& command) {
    const int64_t period = _period();
    if (period <= 0) {
        m_sharedData.enqueue(m_queueName, command);
        return false;
    }
    m_pending.push_back(command);
    // A running wait is left alone; restarting it for each new command would postpone the release
    // again and again.
    if (m_timer.duration == 0) {
        _arm(period);
    }
    return true;
}

void CLIMessageThrottler::update() {
    const int64_t period = _period();
    if (period <= 0 && !m_pending.empty()) {
        // Pacing switched off while commands were held: the timer would be re-armed with a
        // duration that never expires and keep them for good, so they all go now, in order.
        while (!m_pending.empty()) {
            _postOldest();
        }
        m_timer.duration = 0;
        return;
    }
    if (!m_timer.checkAndRestart()) {
        return;
    }
    if (!m_pending.empty()) {
        _postOldest();
        if (!m_pending.empty()) {
            // With a period of 2000000, three commands queued together leave after about 2, 4 and
            // 6 seconds.
            _arm(period);
            return;
        }
    } else {
        QBLOG(CLI_MESSAGE_THROTTLER, WARN, "timer is fired without queuing command");
    }
    m_timer.duration = 0;
}

void CLIMessageThrottler::clear() {
    m_pending.clear();
    m_timer.duration = 0;
}

int64_t CLIMessageThrottler::_period() const {
    return m_globalData.calc64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC);
}

void CLIMessageThrottler::_arm(int64_t period) {
    m_timer.duration = period;
    m_timer.restart();
}

void CLIMessageThrottler::_postOldest() {
    m_sharedData.enqueue(m_queueName, std::move(m_pending.front()));
    m_pending.pop_front();
}
