// The state reports of the housekeeping thread: for each "STATEMSG" a HEAD request for the
// record's URL (with its query authorization, cookie, referer and basic authorization), sent
// through the current proxy. The exchanges are advanced one step per pass, never waited for;
// a failed one is logged once and dropped, the reply is not used otherwise.
//
// Only the thread "CLIBrain" uses it; no lock of its own. Messages go to CLI_BRAIN.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "CLIBrain.h"

class QBHttpBroker;

class CLIBrain::SendStateReport {
public:
    // The proxy manager may be null (direct connections, no proxy credentials).
    SendStateReport(CLIGlobalData& globalData, QBJsonLockingData& configuration,
                    CLIProxyManager* proxyManager);
    ~SendStateReport();
    SendStateReport(const SendStateReport&) = delete;
    SendStateReport& operator=(const SendStateReport&) = delete;

    // Starts the report of the record with the message's cookie, then advances every pending one.
    void sendStateMsg(CLIFileAttributes& record, const std::string& cookie);
    // Advances every pending exchange one step; finished ones are examined and dropped.
    void sendPendingStateMsgs();
    size_t getPendingCount() const { return m_pending.size(); }

    // The URL a report asks for: the record's URL with its query authorization appended.
    static std::string reportUrl(const std::string& url, const std::string& queryAuth);

private:
    struct Pending {
        std::string url;
        std::unique_ptr<QBHttpBroker> broker;
    };

    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_configuration;
    CLIProxyManager* m_proxyManager;
    std::vector<Pending> m_pending;
};
