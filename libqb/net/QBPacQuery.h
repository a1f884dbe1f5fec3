// One question put to a proxy auto-configuration script: the connection address it names for a
// destination URL (the answer of QBNet::retrievePacUrlList: at most one entry, a proxy "host:port",
// "$host:port" for a SOCKS proxy, or "DIRECT"). QBNet::askPacUrlList puts it; the thread "QBPac"
// fetches the script, evaluates its FindProxyForURL for the destination and answers. The asker
// never waits for the script unless it wants to: a polled owner looks at answered() once per pass
// of its loop, a blocking one calls wait().
//
// A question has a wait limit (QBNetPacSetWaitLimit, from the moment it is put): once it passes
// without an answer, the question counts as answered and failed ("without a proxy script"), with
// a log line, and its asker goes on as it would after a script that could not be fetched. The
// fetch itself goes on (bounded by the download timeout) for the questions that share it; an
// answer that comes after the limit is dropped.
//
// Shared (std::shared_ptr) by its asker and the PAC thread, which may answer after the asker let
// go of it. Any thread; its own lock. Log lines go to the channel QB_NET.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QBPacQuery {
public:
    // waitLimitUsec: how long the question may stay unanswered (microseconds from now).
    QBPacQuery(std::string destinationUrl, std::string pacUrl, int wanted, int64_t waitLimitUsec);
    QBPacQuery(const QBPacQuery&) = delete;
    QBPacQuery& operator=(const QBPacQuery&) = delete;

    // True once answered, or once the wait limit has passed (then failed). Never waits.
    bool answered();
    // Waits at most timeoutUsec for the answer (or the end of the wait limit); answered().
    bool waitFor(int64_t timeoutUsec);
    // Waits until answered() (never past the wait limit).
    void wait();

    // Once answered: whether the script named an entry (entries holds it) or not (failed, or no
    // answer within the wait limit: entries is empty).
    bool succeeded() const;
    std::vector<std::string> entries() const;
    // It ended at its wait limit, without the script's answer.
    bool timedOut() const;
    // How long until its wait limit passes (microseconds; 0 once it has).
    int64_t usecLeft() const;

    const std::string& destinationUrl() const { return m_destinationUrl; }
    const std::string& pacUrl() const { return m_pacUrl; }
    int wanted() const { return m_wanted; }

    // The PAC thread's answer (and that of the argument checks made before a question goes to
    // it). Only the first answer counts, and none after the wait limit has passed.
    void answer(bool succeeded, std::vector<std::string> entries);

private:
    using Clock = std::chrono::steady_clock;

    // With the lock held: ends the question at its wait limit when that has passed.
    void _checkWaitLimitLocked(Clock::time_point now);

    const std::string m_destinationUrl;
    const std::string m_pacUrl;
    const int m_wanted;
    const Clock::time_point m_deadline;

    mutable std::mutex m_lock;  // guards the fields below
    std::condition_variable m_answeredSignal;
    bool m_answered = false;
    bool m_succeeded = false;
    bool m_timedOut = false;
    std::vector<std::string> m_entries;
};
