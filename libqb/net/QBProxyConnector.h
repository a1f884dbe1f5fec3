// One outgoing TCP connection to a destination "host:port", directly or through a proxy. The
// connector keeps an ordered list of connection addresses (a proxy from a fixed proxy
// setting or from a proxy auto-configuration script, then "DIRECT"), opens a socket to
// the first address that takes one, negotiates an HTTP CONNECT or SOCKS 4 tunnel when the
// address is a proxy, starts SSL through the tunnel, and falls back to the next address when a
// negotiation fails. Ports of this machine its owner refuses (setRefusedPorts) are never connected
// to: not as the destination, whatever name resolves there, nor as a proxy's address.
//
// A proxy auto-configuration script is asked on the thread "QBPac" (QBNet::askPacUrlList) when
// the connector is made, and its answer fills the list: the entry it names, then "DIRECT". An
// owner that must not wait asks awaitingProxyScript on each pass and opens a socket once it is
// false; openSocket itself waits for the answer (at most the PAC wait limit, after which the
// list is "DIRECT" alone).
//
// Beyond that it never waits and never owns the socket: openSocket hands it out, the owner keeps,
// waits on and closes it and passes it into every call. After each call getWantedFlags tells the
// owner what to wait for (readable or writable) before it calls again. Log lines go to the channel
// QB_PROXY_CONNECTOR.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "QBEnumeration.h"
#include "QBHttpResponse.h"
#include "QBNetRefusedPorts.h"
#include "QBNetTcpSocket.h"

struct QBNetSslContext;
class QBPacQuery;
class QBUrlCredentialsManager;
class QBProxyType;

class QBProxyConnector {
public:
    class Result;
    class ProxyType;
    class State;
    class DisconnectedState;
    class ConnectingState;
    class ConnectedState;
    class GenericProxyTunnelSendState;
    class GenericProxyTunnelReceiveState;

    // The most bytes the tunnel negotiation reads from the socket at once.
    static constexpr int TUNNEL_RECEIVE_CHUNK = 32768;
    // How many proxies a proxy auto-configuration script may contribute.
    static constexpr int PAC_PROXY_LIMIT = 5;
    // 407 answers to a CONNECT retried with new credentials; the next one fails the proxy.
    static constexpr int MAX_AUTH_RETRIES = 3;

    // destination: "host[:port]"; without a valid port it gains 443 (with an SSL context) or 80.
    // sslContext (borrowed, may be null): the connection to the destination is SSL.
    // proxySpec: empty, a fixed proxy "host:port" ("$host:port" for SOCKS 4), or the http or
    // https URL of a proxy auto-configuration script (asked on the PAC thread; see
    // awaitingProxyScript).
    // credentials (borrowed, may be null): proxy usernames and passwords by "host:port".
    // alreadyConnected: the owner wraps a socket it holds already; the connector starts Connected.
    QBProxyConnector(const std::string& destination, QBNetSslContext* sslContext,
                     const std::string& proxySpec, QBUrlCredentialsManager* credentials,
                     bool nonConnectFallbackAllowed, bool alreadyConnected);
    ~QBProxyConnector();
    QBProxyConnector(const QBProxyConnector&) = delete;
    QBProxyConnector& operator=(const QBProxyConnector&) = delete;

    // While the proxy script's answer is still out: true, after waiting at most timeoutUsec for it
    // (0: not at all). Once it came (or the wait limit passed) the connection list holds it, and
    // this is false; always false without a script.
    bool awaitingProxyScript(int64_t timeoutUsec = 0);
    // Waits until the connection list is known (at most the PAC wait limit).
    void waitForProxyScript();

    // Ports of this machine that no socket of the connector reaches, whether directly, through
    // a proxy, or as the proxy's own address (QBNetRefusedPorts; none unless set).
    void setRefusedPorts(const QBNetRefusedPorts& ports);
    // A socket to the first connection address that opens (addresses that fail are dropped
    // from the list), or null when every remaining address failed. A destination whose text
    // names a refused port of this machine empties the list. Waits for the proxy script's answer
    // first when it is still out (waitForProxyScript).
    QBNetTcpSocket* openSocket();
    // The last openSocket left out an address (or the destination) for a refused port.
    bool refusedPort() const { return m_refusedPort; }
    // Steps the connection and its negotiation; true only once the connection is usable.
    bool advanceConnection(QBNetTcpSocket* socket, const Result*& result);
    // Sends from the front of buffer once the connection is usable (sent bytes leave it).
    // "Ok" with 0 bytes while the negotiation goes on.
    const Result& send(QBNetTcpSocket* socket, std::string& buffer, int& bytesSent);
    // Appends at most maximum bytes (QBNet::S_RECEIVE_UNLIMITED: no limit) to buffer once the
    // connection is usable; bytes that arrived behind the proxy's reply come first.
    const Result& recv(QBNetTcpSocket* socket, std::string& buffer, int maximum, int& bytesReceived);
    // Drops the front connection address; false when the list was already empty.
    bool skipConnectionAddress();
    void reset();

    bool isProxied() const;
    const QBProxyType& getQBProxyType() const;
    std::string toString() const;

    const std::string& getDestination() const { return m_destination; }
    const std::string& getConnectionAddress() const { return m_connectionAddress; }
    const ProxyType& getProxyType() const { return *m_proxyType; }
    const State& getState() const { return *m_state; }
    // While the proxy script's answer is out: true ("DIRECT" at least will follow).
    bool hasConnectionAddresses() const { return m_pacQuery != nullptr || !m_connectionList.empty(); }
    // The list as it stands: empty while the proxy script's answer is out.
    const std::list<std::string>& getConnectionList() const { return m_connectionList; }
    // What the owner waits for before its next send: QBNetWantWrite, or QBNetWantRead while the
    // negotiation or the SSL handshake waits for the peer.
    int getWantedFlags() const { return isUsable() ? QBNetWantWrite : m_wantedFlags; }
    // Connected, and any SSL handshake through the tunnel is done.
    bool isUsable() const;

    // Asks the manager for new credentials for url after the pair username / password was
    // refused, then clears both strings. False without a manager or when it answers "Fail".
    static bool requestCredentials(QBUrlCredentialsManager* credentials, const std::string& url,
                                   std::string& username, std::string& password);

private:
    void _setState(const State& state);
    void _buildConnectionList(const std::string& proxySpec);
    // The proxy script's answer (what it named, if anything) into the list, then "DIRECT".
    void _takeProxyScriptAnswer();
    void _endConnectionList();
    void _selectConnectionAddress();
    void _addDefaultPort();
    void _negotiationFailed(bool fallbackPermitted);
    // True when the SSL handshake through the tunnel still has to run.
    bool _proxyTunnelEstablished(QBNetTcpSocket* socket);
    std::string _getTunnelAuthorization();
    bool _hasCredentials() const;

    std::string m_destination;
    std::string m_connectionAddress;
    QBNetSslContext* m_sslContext;
    const ProxyType* m_proxyType;
    std::string m_proxySpec;
    QBUrlCredentialsManager* m_credentials;
    bool m_nonConnectFallbackAllowed;
    std::list<std::string> m_connectionList;
    const State* m_state;
    QBHttpResponse m_proxyResponse;
    std::string m_pending;
    std::string m_username;
    std::string m_password;
    bool m_pac = false;
    int m_pacProxyLimit = PAC_PROXY_LIMIT;
    // The question to the proxy script while its answer is out; null before and after.
    std::shared_ptr<QBPacQuery> m_pacQuery;
    // SSL was started on the socket after the tunnel stood and its handshake is not done yet.
    bool m_tunnelSslPending = false;
    int m_authRetries = 0;  // over the connector's life; reset keeps it
    int m_wantedFlags = QBNetWantWrite;
    QBNetRefusedPorts m_refusedPorts;
    bool m_refusedPort = false;
};

class QBProxyConnector::Result : public QBEnumeration {
public:
    explicit Result(std::string name) : QBEnumeration(std::move(name)) {}

    static const Result OK;
    static const Result DISCONNECTED;
    static const Result NEGOTIATION_ERROR;
};

class QBProxyConnector::ProxyType : public QBEnumeration {
public:
    explicit ProxyType(std::string name) : QBEnumeration(std::move(name)) {}

    static const ProxyType UNKNOWN;
    static const ProxyType NONE;
    static const ProxyType GENERIC_HTTP;
    static const ProxyType GENERIC_HTTP_TUNNEL;
    static const ProxyType SOCKS_TUNNEL;
};

// A state of the connection; the values are the singletons of QBProxyConnectorStates.h.
class QBProxyConnector::State : public QBEnumeration {
public:
    class AdvanceResult;

    explicit State(std::string name) : QBEnumeration(std::move(name)) {}
    virtual const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const = 0;
};

class QBProxyConnector::State::AdvanceResult : public QBEnumeration {
public:
    explicit AdvanceResult(std::string name) : QBEnumeration(std::move(name)) {}

    static const AdvanceResult DISCONNECTED;
    static const AdvanceResult NEGOTIATION_ERROR;
    static const AdvanceResult NO_CHANGE;
    static const AdvanceResult NO_CHANGE_WANTS_READ;
    static const AdvanceResult NO_CHANGE_WANTS_WRITE;
    static const AdvanceResult ADVANCED;
    static const AdvanceResult ADVANCED_CHECK_AGAIN;
};
