// One attempt to have the Internet gateway of the local network forward the client's QBP port
// (TCP) to this machine, so that other clients can connect to it. The request searches for the
// gateway with SSDP (six datagrams, one a second, alternating the root-device and the
// gateway-device search; only answers from the gateway's own address count), downloads the
// device description that the answer's Location names (an HTTP/1.1 form, then an HTTP/1.0 form,
// 5 s each), finds the control URL of the WANIPConnection:1 service and calls AddPortMapping
// on it (POST, then M-POST). The outcome goes into the global data flags
// QBGlobalData::UPNP_AVAILABLE (a description was fetched) and UPNP_SUCCEEDED (the mapping
// was accepted); the owner clears both before the first update.
//
// The stage follows from the members: search while the description URL is empty, description
// while the control URL is empty, mapping once it is set. Every failure moves on to the next
// candidate of its list or finishes the request; nothing is retried beyond the lists.
//
// Where the search goes is a setting: the SSDP target ("239.255.255.250:1900" by default) and
// the local SSDP port (5000 by default, 0 for a free one). A search from a loopback address goes
// only to a loopback target, so a client whose control plane is on loopback never multicasts
// onto the network.
//
// Owned by the online manager, which creates it, calls update on every pass of its thread
// "CLIOnlineManager" and deletes it once update returns true; no other thread touches it and it
// has no lock of its own (the flags are written under the global data record's lock). Log lines
// go to the channel CLI_UPNP_REQUEST.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "QBObject.h"
#include "QBTimer.h"

class CLIGlobalData;
class QBHttpBroker;
struct QBNetUdpPort;

class CLIUPnPRequest : public QBObject {
public:
    // Where SSDP searches go unless told otherwise (the multicast group of the local network).
    static constexpr const char* DEFAULT_SSDP_TARGET = "239.255.255.250:1900";
    static constexpr int DEFAULT_SSDP_PORT = 5000;
    static constexpr int SEARCH_COUNT = 6;
    static constexpr int64_t SEARCH_PERIOD_USEC = 1000000;
    static constexpr int64_t DESCRIPTION_TIMEOUT_USEC = 5000000;
    // What the gateway lists the mapping as.
    static constexpr const char* MAPPING_DESCRIPTION = "Quillbrae";

    // The environment variables that point a whole-service run at a test gateway.
    static constexpr const char* SSDP_TARGET_VARIABLE = "QB_UPNP_SSDP_TARGET";
    static constexpr const char* SSDP_PORT_VARIABLE = "QB_UPNP_SSDP_PORT";
    static constexpr const char* GATEWAY_VARIABLE = "QB_UPNP_GATEWAY";

    // globalData is borrowed and must outlive the request. localIP: this machine's address
    // "a.b.c.d" toward the control plane (the mapping's internal client and the SSDP port's
    // address); gatewayIP: the gateway's address "a.b.c.d"; port: the QBP port to map.
    // ssdpTarget: "host:port" the searches go to; ssdpPort: the local SSDP port (0: a free one).
    CLIUPnPRequest(CLIGlobalData* globalData, const std::string& localIP, const std::string& gatewayIP, int port,
                   const std::string& ssdpTarget = DEFAULT_SSDP_TARGET, int ssdpPort = DEFAULT_SSDP_PORT);
    // Closes the SSDP port and abandons a running HTTP exchange.
    ~CLIUPnPRequest() override;

    // One step; never blocks. True once the request has finished, successfully or not.
    bool update();

    // The settings from the environment: QB_UPNP_SSDP_TARGET ("host:port"),
    // QB_UPNP_SSDP_PORT (0 to 65535) and QB_UPNP_GATEWAY (an address "a.b.c.d"). An unset
    // variable gives the default (no gateway for the last); a malformed one is logged and also
    // gives the default.
    static std::string ssdpTargetFromEnvironment();
    static int ssdpPortFromEnvironment();
    static bool gatewayFromEnvironment(std::string& gateway);

    // ---- The texts and parsers, shared with the tests and the fuzz target ----
    // SSDP search datagram A (root device) or B (Internet gateway device).
    static std::string searchDatagram(bool gatewayDevice);
    // The HTTP/1.1 (first) or HTTP/1.0 (second) description request for a description URL;
    // empty when the URL cannot be split.
    static std::string descriptionRequest(const std::string& descriptionUrl, bool first);
    // The AddPortMapping envelope and the POST (first) or M-POST (second) request carrying it.
    static std::string mappingEnvelope(const std::string& localIP, int port);
    static std::string mappingRequest(const std::string& controlPath, const std::string& gatewayIP,
                                      const std::string& envelope, bool first);
    // The Location of an SSDP answer; false when the datagram holds no complete head.
    static bool parseSearchAnswer(const std::string& datagram, std::string& location);
    // The control path of the WANIPConnection:1 service in a device description, in the case
    // the description writes it; false with the reason ("can't find <serviceType>", ...).
    static bool findControlPath(const std::string& description, std::string& path, std::string& error);

private:
    enum class Step { CONTINUE, FINISHED };

    Step _search();
    Step _openSearchPort();
    void _receiveSearchAnswers();
    Step _describe();
    Step _takeDescription();
    Step _map();
    void _startExchange(const std::string& url, const std::string& text);
    void _deleteBroker();

    CLIGlobalData* m_globalData;
    std::string _localIP;
    std::string m_gateway;
    int m_port;
    std::string m_ssdpTarget;
    int m_ssdpPort;
    QBNetUdpPort* _broadcastPort = nullptr;
    std::string m_descriptionUrl;
    std::string m_controlUrl;
    std::list<std::string> m_searchList;
    std::list<std::string> m_descriptionList;
    std::list<std::string> m_mappingList;
    QBHttpBroker* m_broker = nullptr;
    QBTimer m_timer{0, SEARCH_PERIOD_USEC};
};
