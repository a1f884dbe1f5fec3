// Paces the commands that one thread posts into another thread's named command queue: at most
// one of them reaches the queue per period. The download manager owns one for the online
// manager's queue and sends through it the control-plane messages that add and remove shared
// files, so that the control plane gets at most one per period.
//
// The period is the client-wide messageThrottleRateUsec (microseconds), read every time it is
// needed: a change applies from the next command or the next release. A period of 0 or less
// switches the pacing off: new commands are posted at once, and commands still held when it
// drops are posted together on the next update. Held commands leave in the order they came.
//
// The shared data and the global data are borrowed from the owner. Used only on the owner's
// thread; no lock of its own (the target queue and the global data lock themselves).
// Messages go to the channel CLI_MESSAGE_THROTTLER.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "QBTimer.h"

class CLIGlobalData;
class CLISharedData;

class CLIMessageThrottler {
public:
    CLIMessageThrottler(CLISharedData& sharedData, CLIGlobalData& globalData, std::string queueName);
    CLIMessageThrottler(const CLIMessageThrottler&) = delete;
    CLIMessageThrottler& operator=(const CLIMessageThrottler&) = delete;

    // Posts the command (a serialized QBData) at once and returns false when the pacing is off;
    // otherwise holds it back and returns true. The first held command waits one full period.
    bool queueCommand(const std::string& command);
    // Called on every pass of the owner's loop: releases at most one held command when the
    // period has run out (all of them when the pacing was switched off meanwhile).
    void update();
    // Drops every held command and disarms the timer.
    void clear();

    size_t pendingCount() const { return m_pending.size(); }
    const std::string& getQueueName() const { return m_queueName; }

private:
    // The current period in microseconds; 0 or less means no pacing.
    int64_t _period() const;
    // Starts a period now (duration 0 disarms the timer).
    void _arm(int64_t period);
    // Posts the oldest held command and drops it from the list.
    void _postOldest();

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    const std::string m_queueName;
    std::deque<std::string> m_pending;
    QBTimer m_timer;  // duration 0 = disarmed
};
