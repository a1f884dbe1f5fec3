// Finds out how this client's NAT treats the Mega UDP port and publishes the result as the
// client's Mega address: the machine's GUID, then "(lan:udp:" + LAN "ip:port" + ";" + NAT
// class + ":udp:" + public "ip:port" + ")". Peers open Mega sockets to that address and the
// download manager reports it to the control plane.
//
// It talks to the NAT-discovery servers of the global data's stunHostList with "QBP/2.0"
// messages sent through the Mega port and read from the port's "QBP/2.0" queue, so that the
// servers see the mapping that peers will see. The list is split into at most 4 mapping and 3
// filtering servers (disjoint). While detecting, mapping requests go to every mapping server
// each retry interval until two servers answered; two different answers mean a symmetric NAT;
// two equal answers are followed by FORWARD requests that ask each mapping server to have a
// filtering server (which never heard from this port) call the client back: a CALLBACK that
// gets through means a full-cone NAT. Without a decision by the give-up time (restarted by each
// new mapping and each CALLBACK) the NAT counts as restricted with two equal answers, else as
// a firewall that lets no UDP in ("fw", public address "0.0.0.0:0"). Once decided, keep-alives
// go to the mapping servers in turn at the interval that CLIKeepalivePort suggests; their
// answers may show a changed mapping, which turns fw into rstrcone, and any other class but
// symmetric into symmetric after two changes in a row.
//
// Only "ip:port" mappings are taken from the servers' answers, so an answer cannot write
// anything else into the Mega address.
//
// Owned by the download manager for the life of the engine: start when it opens the Mega port,
// stop when it closes it, periodicUpdate once per pass. Used only on the thread
// CLIDownloadManager under the download manager's lock; no lock of its own (the global data
// is read and written under its own). Messages go to CLI_NAT.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QBTimer.h"

class CLIGlobalData;
class CLIKeepalivePort;
class CLIMegaPort;
class QBJsonLockingData;

namespace QBStun {
class Message;
class UdpNatType;
}  // namespace QBStun

class CLIStun {
public:
    // The least number of hosts expected in a host list that is not empty.
    static constexpr size_t S_MIN_STUN_HOST_LIST_SIZE = 5;
    static constexpr size_t MAX_MAPPING_SERVERS = 4;
    static constexpr size_t MAX_FILTERING_SERVERS = 3;

    // Both are borrowed and must outlive the object. Draws the token of all requests.
    CLIStun(CLIGlobalData& globalData, QBJsonLockingData& config);
    // Stops when still started.
    ~CLIStun();
    CLIStun(const CLIStun&) = delete;
    CLIStun& operator=(const CLIStun&) = delete;

    // Starts detecting through the Mega port (borrowed until stop). False, with a warning,
    // when the keep-alive port could not be opened: nothing happens then until stop. Calling it
    // twice without stop, or with no port, ends the process.
    bool start(CLIMegaPort* port);
    // Forgets the port and everything learned through it; the server lists stay.
    void stop();
    // One pass; true when the Mega address changed during this call.
    bool periodicUpdate();

    // The Mega address; empty while undecided.
    const std::string& getMegaAddress() const { return m_megaAddress; }

    // For tests: the server lists, the answers counted so far, the keep-alive port and the
    // keep-alive interval in use.
    const std::vector<std::string>& getMappingServers() const { return m_mappingServers; }
    const std::vector<std::string>& getFilteringServers() const { return m_filteringServers; }
    const std::vector<std::string>& getStunResponses() const { return m_stunResponses; }
    const CLIKeepalivePort* getKeepAlivePort() const { return m_keepAlivePort.get(); }
    int64_t getKeepAliveIntervalUsec() const { return m_keepAliveTimer.duration; }
    int getToken() const { return m_token; }

private:
    // periodicUpdate, in order.
    void _updateHostListsFrom(const std::vector<std::string>& newStunHostList);
    void _detect();
    void _keepAlive();

    // Detection.
    void _sendMappingRequests();
    void _sendFilteringRequests();
    void _processMappingResponse(const QBStun::Message& message, const std::string& sender);
    void _processFilteringResponse(const QBStun::Message& message, const std::string& sender);
    void _setRestrictedNat(const std::string& localAddress);
    bool _hasTwoEqualMappings() const;

    // The decision and what follows it.
    void _setMegaPortAddress(const std::string& natHost, const QBStun::UdpNatType& type);
    void _processKeepAliveAndChangeNat(const QBStun::Message& message, const std::string& sender);

    // Takes every queued "QBP/2.0" datagram of the Mega port: mapping answers go to onMapping,
    // callbacks to onCallback, everything else is dropped.
    using MessageHandler = void (CLIStun::*)(const QBStun::Message&, const std::string&);
    void _takeQueuedMessages(MessageHandler onMapping, MessageHandler onCallback);
    void _ignoreCallback(const QBStun::Message& message, const std::string& sender);

    // A received mapping answer to m_token whose "To" is an "ip:port"; null otherwise.
    const std::string* _acceptMapping(const QBStun::Message& message, const std::string& sender) const;
    void _send(const std::string& host, const std::string& bytes);

    std::string m_megaAddress;
    CLIMegaPort* m_port = nullptr;
    int m_token;
    std::vector<std::string> m_mappingServers;
    std::vector<std::string> m_filteringServers;
    QBTimer m_retryTimer;
    QBTimer m_giveUpTimer;
    QBTimer m_keepAliveTimer;
    std::vector<std::string> m_responders;
    std::vector<std::string> m_stunResponses;
    bool m_mappingChangedOnce = false;
    bool m_addressChanged = false;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    std::unique_ptr<CLIKeepalivePort> m_keepAlivePort;
};
