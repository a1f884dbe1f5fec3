// Measures how long this client's NAT keeps an idle UDP mapping, so that the NAT type
// detection (CLIStun) sends the Mega port's keep-alives often enough and no more often than
// needed. It owns a UDP port of its own on "0.0.0.0:0" and asks one NAT-discovery server at a
// time (the first of its list) to answer a mapping request only after a delay: when the
// answer arrives, the mapping survived that idle time and the delay is doubled and tried at
// once; when it does not arrive within the delay plus a grace (one second per request that
// went unanswered, the missing one included), the delay is halved, never below one second, and
// after two misses in a row the next server of the list becomes the current one. One request
// is in flight at a time, each with a fresh token; answers from other senders, with another
// token or to a request already answered change nothing.
//
// The port is read only in update (it is in no event set); answers wait in the socket buffer
// until the next pass. A port that dies is closed and never reopened while the object lives.
//
// Owned by CLIStun, which creates it in start, deletes it in stop and calls update once per
// download-manager pass; used only on the thread CLIDownloadManager under the download
// manager's lock, no lock of its own. Messages go to QB_KEEP_ALIVE_PORT.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "QBObject.h"
#include "QBTimer.h"

struct QBNetUdpPort;

class CLIKeepalivePort : public QBObject {
public:
    // The shortest idle time tested after a miss, and the suggestion's floor.
    static constexpr uint64_t MIN_KEEP_ALIVE_USEC = 1000000;
    // The grace per unanswered request, and the most grace a request gets.
    static constexpr uint64_t GRACE_STEP_USEC = 1000000;
    static constexpr uint64_t MAX_GRACE_USEC = 3600000000;
    // After this many requests without a valid answer the suggestion is one hour.
    static constexpr uint32_t GIVE_UP_FAILURES = 8;
    static constexpr uint64_t GIVE_UP_SUGGESTION_USEC = 3600000000;
    // Doubling stops here (far beyond any real NAT): it keeps the delay and the timer in range
    // even against a server that answers every request at once.
    static constexpr uint64_t MAX_KEEP_ALIVE_USEC = uint64_t{1} << 52;

    // Opens the UDP port; firstKeepAliveUsec is the first idle time tested.
    explicit CLIKeepalivePort(uint64_t firstKeepAliveUsec);
    // Closes the UDP port when it has one.
    ~CLIKeepalivePort() override;

    // Whether the UDP port is open (false when opening failed or the port was lost).
    bool isOpen() const { return m_udpPort != nullptr; }

    // One pass: aligns the server list with hostList ("host:port" texts), reads the answers
    // that wait on the port and sends the next request when its time has come.
    void update(const std::vector<std::string>& hostList);

    // Handles one datagram that arrived on the port from sender (what update does with each).
    void handleDatagram(const std::string& sender, const std::string& datagram);

    // The interval the Mega port's keep-alives should keep: half the longest idle time proven
    // safe, at least one second; one hour once GIVE_UP_FAILURES requests went unanswered.
    uint64_t getSuggestedKeepAliveUsec() const;

    // For tests: the port's local address, its handle, the servers in order (the first is
    // current), the idle time under test, the requests since the last valid answer, the token
    // in flight and the request timer's interval.
    const std::string& getLocalAddress() const { return m_localAddress; }
    QBNetUdpPort* getUdpPort() const { return m_udpPort; }
    const std::deque<std::string>& getServers() const { return m_servers; }
    uint64_t getKeepAliveUsec() const { return m_keepAliveUsec; }
    uint32_t getFailures() const { return m_failures; }
    int getToken() const { return m_token; }
    int64_t getRequestIntervalUsec() const { return m_requestTimer.duration; }

private:
    // update, in order.
    bool _alignServers(const std::vector<std::string>& hostList);
    bool _checkPort();
    void _readAnswers();
    void _sendRequest();

    void _onValidAnswer(const std::string& sender);

    QBNetUdpPort* m_udpPort = nullptr;
    std::deque<std::string> m_servers;
    uint64_t m_keepAliveUsec;
    QBTimer m_requestTimer;
    int m_token = 0;
    uint32_t m_failures = 0;
    std::string m_localAddress;
};
