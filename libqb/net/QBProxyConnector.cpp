/*
 * Takes a connection to its destination, directly or through an HTTP or SOCKS proxy, by trying the
 * addresses of m_connectionList from the front. openSocket returns a socket for the first address
 * that opens; the caller keeps it and passes it to advanceConnection, send or recv, which run the
 * current state object until the connection is usable. A failed address is dropped or, in one
 * case, kept for a second try with another proxy type. With a proxy script the list stays empty
 * until the answer in m_pacQuery is taken, so the methods that open or skip an address wait for it
 * first.
 */
#include "QBProxyConnector.h"

#include <climits>
#include <vector>

#include "QBHttpRequest.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetUrl.h"
#include "QBPac.h"
#include "QBPacQuery.h"
#include "QBProxyConnectorStates.h"
#include "QBProxyType.h"
#include "QBString.h"
#include "QBUrlCredentialsManager.h"

// Results and proxy types are told apart by the address of these objects, not by their text, so
// code must compare with them and hand out references or pointers to them, never copies.
const QBProxyConnector::Result QBProxyConnector::Result::OK("Ok");
const QBProxyConnector::Result QBProxyConnector::Result::DISCONNECTED("Disconnected");
const QBProxyConnector::Result QBProxyConnector::Result::NEGOTIATION_ERROR("Negotiation Error");

const QBProxyConnector::ProxyType QBProxyConnector::ProxyType::UNKNOWN("Unknown");
const QBProxyConnector::ProxyType QBProxyConnector::ProxyType::NONE("None");
const QBProxyConnector::ProxyType QBProxyConnector::ProxyType::GENERIC_HTTP("Generic HTTP");
const QBProxyConnector::ProxyType QBProxyConnector::ProxyType::GENERIC_HTTP_TUNNEL("Generic HTTP Tunnel");
const QBProxyConnector::ProxyType QBProxyConnector::ProxyType::SOCKS_TUNNEL("SOCKS Tunnel");

using AdvanceResult = QBProxyConnector::State::AdvanceResult;

// What a state's advance() reports; advanceConnection compares these by address as well.
const AdvanceResult AdvanceResult::DISCONNECTED("Disconnected");
const AdvanceResult AdvanceResult::NEGOTIATION_ERROR("Negotiation Error");
const AdvanceResult AdvanceResult::NO_CHANGE("No change");
const AdvanceResult AdvanceResult::NO_CHANGE_WANTS_READ("No change - Wants read");
const AdvanceResult AdvanceResult::NO_CHANGE_WANTS_WRITE("No change - Wants write");
const AdvanceResult AdvanceResult::ADVANCED("Advanced");
const AdvanceResult AdvanceResult::ADVANCED_CHECK_AGAIN("Advanced - Check again");

QBProxyConnector::QBProxyConnector(const std::string& destination, QBNetSslContext* sslContext,
                                   const std::string& proxySpec, QBUrlCredentialsManager* credentials,
                                   bool nonConnectFallbackAllowed, bool alreadyConnected)
    : m_destination(destination),
      m_sslContext(sslContext),
      m_proxyType(&ProxyType::UNKNOWN),
      m_proxySpec(proxySpec),
      m_credentials(credentials),
      m_nonConnectFallbackAllowed(nonConnectFallbackAllowed),
      m_state(&DisconnectedState::INSTANCE) {
    // The order counts: the script's URL is built from m_destination, so the port has to be there
    // first. The connected state comes last because building the list ends in reset(), which would
    // put the connector back to disconnected.
    _addDefaultPort();
    _buildConnectionList(proxySpec);
    if (alreadyConnected) {
        m_proxyType = &ProxyType::NONE;
        _setState(ConnectedState::INSTANCE);
    }
}

void QBProxyConnector::_addDefaultPort() {
    std::string host;
    int port = 0;
    QBSplitHost(m_destination, host, port);
    if (port == 0) {
        // "example.com" becomes port 443 with an SSL context and port 80 without one; a port that
        // is already given stays.
        m_destination = QBMakeHostPort(host, m_sslContext != nullptr ? 443 : 80);
    }
}

QBProxyConnector::~QBProxyConnector() = default;

void QBProxyConnector::_buildConnectionList(const std::string& proxySpec) {
    if (!proxySpec.empty()) {
        // An http or https URL as the proxy setting means a proxy script; anything else is taken
        // as the address of one proxy.
        if (QBStartsWithI(proxySpec, QBNet::HTTP_PREFIX) || QBStartsWithI(proxySpec, QBNet::HTTPS_PREFIX)) {
            m_pac = true;
            const std::string url =
                std::string(m_sslContext != nullptr ? QBNet::HTTPS_PREFIX : QBNet::HTTP_PREFIX) +
                m_destination;
            m_pacQuery = QBNet::askPacUrlList(url, proxySpec, m_pacProxyLimit);
            // A question that is already answered is used at once. Otherwise the list stays empty,
            // and awaitingProxyScript or waitForProxyScript completes it later.
            if (!m_pacQuery->answered()) {
                reset();
                return;
            }
            _takeProxyScriptAnswer();
            return;
        }
        m_connectionList.push_back(proxySpec);
    }
    _endConnectionList();
}

// Letting go of m_pacQuery marks the answer as taken, so the entries cannot be added twice. A
// failed or timed out question has no entries, which leaves the direct connection alone.
void QBProxyConnector::_takeProxyScriptAnswer() {
    const std::vector<std::string> entries = m_pacQuery->entries();
    m_pacQuery.reset();
    m_connectionList.insert(m_connectionList.end(), entries.begin(), entries.end());
    _endConnectionList();
}

// Makes the direct connection the last resort: "proxy:8080" gives the list "proxy:8080", DIRECT,
// and an empty list gives DIRECT. A list that already ends in DIRECT gets no second one.
void QBProxyConnector::_endConnectionList() {
    if (m_connectionList.empty() || m_connectionList.back() != QBNet::DIRECT) {
        m_connectionList.push_back(QBNet::DIRECT);
    }
    reset();
}

// For a polled owner: true means ask again later. Once it returns false the list is complete and
// openSocket does not block on the script.
bool QBProxyConnector::awaitingProxyScript(int64_t timeoutUsec) {
    if (m_pacQuery == nullptr) {
        return false;
    }
    if (!m_pacQuery->waitFor(timeoutUsec)) {
        return true;
    }
    _takeProxyScriptAnswer();
    return false;
}

void QBProxyConnector::waitForProxyScript() {
    if (m_pacQuery != nullptr) {
        m_pacQuery->wait();
        _takeProxyScriptAnswer();
    }
}

// An empty list counts as direct. A leading '$' marks a SOCKS proxy and is cut off: "$proxy:1080"
// connects to "proxy:1080".
void QBProxyConnector::_selectConnectionAddress() {
    if (!m_connectionList.empty() && m_connectionList.front() != QBNet::DIRECT) {
        m_connectionAddress = m_connectionList.front();
        if (!m_connectionAddress.empty() && m_connectionAddress[0] == '$') {
            m_proxyType = &ProxyType::SOCKS_TUNNEL;
            // An HTTP proxy starts as a tunnel only while the type is UNKNOWN. That keeps a
            // GENERIC_HTTP set by _negotiationFailed, so the same proxy is then used without a
            // tunnel rather than failing in the same way again.
            m_connectionAddress.erase(0, 1);
        } else if (m_proxyType == &ProxyType::UNKNOWN) {
            m_proxyType = &ProxyType::GENERIC_HTTP_TUNNEL;
        }
    } else {
        m_connectionAddress = m_destination;
        m_proxyType = &ProxyType::NONE;
    }
}

// Takes effect at the next openSocket; a socket that is already open is not checked again.
void QBProxyConnector::setRefusedPorts(const QBNetRefusedPorts& ports) {
    m_refusedPorts = ports;
}

// Blocks while a proxy script is still unanswered. Returns nullptr once no address is left, or at
// once if the destination's port is refused.
QBNetTcpSocket* QBProxyConnector::openSocket() {
    waitForProxyScript();
    reset();
    m_refusedPort = false;
    if (m_refusedPorts.refusesEndpoint(m_destination)) {
        // Through a proxy too: a proxy on this machine would connect there itself.
        QBLOG(QB_PROXY_CONNECTOR, WARN, "Not connecting to '", m_destination, "': ports ",
              m_refusedPorts.toString(), " of this machine are refused to this connection.");
        m_refusedPort = true;
        // With no addresses left, skipConnectionAddress returns false, so a caller that skips on
        // failure finds nothing more to try.
        m_connectionList.clear();
        return nullptr;
    }
    for (;;) {
        _selectConnectionAddress();
        const bool direct = m_proxyType == &ProxyType::NONE;
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Opening ", direct ? "direct" : "proxy",
              " connection to: ", toString());
        // An address without a host (a destination whose port was not valid) would reach this
        // machine itself: it never opens.
        QBNetTcpSocket* socket = nullptr;
        if (!QBGetHostFromHostPort(m_connectionAddress).empty()) {
            // Through a proxy the socket starts plain; SSL begins once the tunnel stands.
            bool refused = false;
            socket = QBNetTcpSocketOpen(direct ? m_sslContext : nullptr, m_connectionAddress, m_refusedPorts,
                                        refused);
            // Stays true once any address of this call was refused, even if a later one opens.
            m_refusedPort = m_refusedPort || refused;
        }
        if (socket != nullptr) {
            _setState(ConnectingState::INSTANCE);
            // The state has yet to confirm the connection; a TCP connect under way shows its end
            // by the socket becoming writable.
            m_wantedFlags = QBNetWantWrite;
            return socket;
        }
        // Passing false rules out the change of proxy type, so each failed pass drops an address
        // and the loop comes to an end.
        _negotiationFailed(false);
        if (m_connectionList.empty()) {
            return nullptr;
        }
    }
}

// True only when application data may flow. False with Result::OK means that the negotiation is
// still going on: wait for m_wantedFlags, then call again.
bool QBProxyConnector::advanceConnection(QBNetTcpSocket* socket, const Result*& result) {
    if (socket == nullptr) {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Socket is NULL");
        result = &Result::DISCONNECTED;
        return false;
    }
    const AdvanceResult* advance = nullptr;
    // A state may replace m_state and ask for another round, so that the next state runs now
    // instead of waiting for a socket event that might not come.
    do {
        advance = &m_state->advance(*this, socket);
    } while (advance == &AdvanceResult::ADVANCED_CHECK_AGAIN);

    // While the proxy's reply is awaited the connector wants to read, unless the state asks for
    // writing; in all other cases it wants to write. Wrong flags could leave the owner waiting for
    // an event that does not come.
    if (advance == &AdvanceResult::NO_CHANGE_WANTS_READ ||
        (advance != &AdvanceResult::NO_CHANGE_WANTS_WRITE &&
         m_state == &GenericProxyTunnelReceiveState::INSTANCE)) {
        m_wantedFlags = QBNetWantRead;
    } else {
        m_wantedFlags = QBNetWantWrite;
    }
    if (advance == &AdvanceResult::DISCONNECTED) {
        reset();
        result = &Result::DISCONNECTED;
        return false;
    }
    // Unlike a disconnect, this does not reset here; state and address stay as advance() left
    // them.
    if (advance == &AdvanceResult::NEGOTIATION_ERROR) {
        result = &Result::NEGOTIATION_ERROR;
        return false;
    }
    result = &Result::OK;
    return isUsable();
}

bool QBProxyConnector::isUsable() const {
    // Once a tunnel stands, ConnectedState alone is not enough: while SSL is pending inside it,
    // data must not be sent yet.
    return m_state == &ConnectedState::INSTANCE && !m_tunnelSslPending;
}

// Sends what the socket takes and removes just that from the buffer: of 10 bytes with 4 sent, 6
// stay for the next call. OK with bytesSent 0 means that the negotiation goes on or the socket
// took nothing, so the caller keeps the buffer and tries again.
const QBProxyConnector::Result& QBProxyConnector::send(QBNetTcpSocket* socket, std::string& buffer,
                                                       int& bytesSent) {
    bytesSent = 0;
    const Result* result = nullptr;
    if (!advanceConnection(socket, result)) {
        return *result;
    }
    const int length =
        buffer.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    bytesSent = length > 0 ? QBNetTcpSocketSend(socket, buffer.data(), length) : 0;
    if (bytesSent != 0 || QBNetTcpSocketIsAlive(socket)) {
        buffer.erase(0, static_cast<size_t>(bytesSent));
        return Result::OK;
    }
    reset();
    return Result::DISCONNECTED;
}

const QBProxyConnector::Result& QBProxyConnector::recv(QBNetTcpSocket* socket, std::string& buffer,
                                                       int maximum, int& bytesReceived) {
    bytesReceived = 0;
    const Result* result = nullptr;
    if (!advanceConnection(socket, result)) {
        return *result;
    }
    const bool limited = maximum != QBNet::S_RECEIVE_UNLIMITED;
    // m_pending holds received bytes that have not been handed out, and they go first to keep the
    // stream in order. With 10 pending and a maximum of 4, the caller gets 4 and the socket is not
    // read; with 3 pending and a maximum of 10, up to 7 more are read.
    if (!m_pending.empty()) {
        size_t take = m_pending.size();
        if (limited && take > static_cast<size_t>(maximum)) {
            take = static_cast<size_t>(maximum);
        }
        buffer.append(m_pending, 0, take);
        m_pending.erase(0, take);
        bytesReceived = static_cast<int>(take);
        if (limited && bytesReceived >= maximum) {
            return Result::OK;
        }
    }
    const int remaining = limited ? maximum - bytesReceived : QBNet::S_RECEIVE_UNLIMITED;
    bytesReceived += QBNetTcpSocketRecvAppend(socket, buffer, remaining);
    // If pending bytes were delivered, a closed socket is not reported yet; the next call that
    // gets nothing reports it.
    if (bytesReceived > 0 || QBNetTcpSocketIsAlive(socket)) {
        return Result::OK;
    }
    reset();
    return Result::DISCONNECTED;
}

bool QBProxyConnector::skipConnectionAddress() {
    waitForProxyScript();
    const bool hadAddress = !m_connectionList.empty();
    if (hadAddress) {
        // Logged before the pop and the reset, which clear the address that the line shows.
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Skipping connection address: ", toString());
        m_connectionList.pop_front();
    } else {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Could not skip connection address, as connection list is empty");
    }
    reset();
    return hadAddress;
}

// Forgets what belongs to one attempt but leaves the connection list, m_proxyType and
// m_refusedPort alone. _negotiationFailed relies on this: its change of type has to outlive the
// reset.
void QBProxyConnector::reset() {
    _setState(DisconnectedState::INSTANCE);
    m_connectionAddress.clear();
    m_proxyResponse.reset();
    m_pending.clear();
    m_username.clear();
    m_password.clear();
    m_tunnelSslPending = false;
    m_wantedFlags = QBNetWantWrite;
}

void QBProxyConnector::_setState(const State& state) {
    m_state = &state;
    if (m_state == &ConnectedState::INSTANCE) {
        QBLOG(QB_PROXY_CONNECTOR, TRACE, "Established connection to: ", toString());
    }
}

void QBProxyConnector::_negotiationFailed(bool fallbackPermitted) {
    const ProxyType* oldType = m_proxyType;
    // Only a plain connection may fall back to a proxy without a tunnel, since SSL to the
    // destination needs the tunnel. The address then stays at the front of the list and the next
    // openSocket tries it again.
    if (fallbackPermitted && m_nonConnectFallbackAllowed && m_sslContext == nullptr &&
        m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL) {
        m_proxyType = &ProxyType::GENERIC_HTTP;
    }
    // Copied because reset() clears m_connectionAddress before the last log line needs it.
    const std::string address = m_connectionAddress;
    if (m_proxyType != oldType) {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Connection to '", address, "' type '", oldType->toString(),
              "' failed, switching to '", m_proxyType->toString(), "'");
        reset();
        return;
    }
    QBLOG(QB_PROXY_CONNECTOR, INFO, "Connection to '", address, "' type '", m_proxyType->toString(),
          "' failed, clearing connection");
    if (!skipConnectionAddress()) {
        QBLOG(QB_PROXY_CONNECTOR, WARN, "Connection list is somehow empty when skipping connection to '",
              address, "' due to failure");
    }
}

// Without an SSL context the tunnel is ready as it stands. With one, SSL starts on the open socket
// for m_destination, not for the proxy's address; false means that it could not be set up.
bool QBProxyConnector::_proxyTunnelEstablished(QBNetTcpSocket* socket) {
    if (m_sslContext == nullptr) {
        return true;
    }
    QBLOG(QB_PROXY_CONNECTOR, INFO, "Tunneling SSL through proxy to: ", toString());
    if (QBNetTcpSocketSetSsl(m_sslContext, socket, m_destination) == nullptr) {
        return false;
    }
    // Holds isUsable at false, so send and recv pass no data.
    m_tunnelSslPending = true;
    return true;
}

// Looks the credentials up by the proxy's address, so _selectConnectionAddress must have run. They
// stay in m_username and m_password, which makes getQBProxyType report an authenticated proxy
// until reset() clears them. An empty text means that there are none.
std::string QBProxyConnector::_getTunnelAuthorization() {
    if (m_credentials != nullptr && m_credentials->get(m_connectionAddress, m_username, m_password)) {
        return QBHttpRequest::makeBasicAuthorization(m_username, m_password);
    }
    return std::string();
}

bool QBProxyConnector::_hasCredentials() const {
    return !m_username.empty() || !m_password.empty();
}

bool QBProxyConnector::requestCredentials(QBUrlCredentialsManager* credentials, const std::string& url,
                                          std::string& username, std::string& password) {
    if (credentials == nullptr) {
        return false;
    }
    const QBUrlCredentialsManager::RequestResult& result = credentials->requestNew(url, username, password);
    username.clear();
    password.clear();
    return &result != &QBUrlCredentialsManager::RequestResult::FAIL;
}

// The type outlives reset(), so this still answers for the last address after a disconnect.
bool QBProxyConnector::isProxied() const {
    return m_proxyType != &ProxyType::UNKNOWN && m_proxyType != &ProxyType::NONE;
}

// Combines the type in use, whether a script chose it and whether credentials are held. SOCKS has
// no variant with credentials, so they make no difference there.
const QBProxyType& QBProxyConnector::getQBProxyType() const {
    const bool auth = _hasCredentials();
    if (m_proxyType == &ProxyType::NONE) {
        return m_pac ? QBProxyType::DIRECT_PAC : QBProxyType::DIRECT;
    }
    if (m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL) {
        if (m_pac) {
            return auth ? QBProxyType::HTTP_CONNECT_AUTH_PAC : QBProxyType::HTTP_CONNECT_PAC;
        }
        return auth ? QBProxyType::HTTP_CONNECT_AUTH : QBProxyType::HTTP_CONNECT;
    }
    if (m_proxyType == &ProxyType::GENERIC_HTTP) {
        if (m_pac) {
            return auth ? QBProxyType::HTTP_NON_CONNECT_AUTH_PAC : QBProxyType::HTTP_NON_CONNECT_PAC;
        }
        return auth ? QBProxyType::HTTP_NON_CONNECT_AUTH : QBProxyType::HTTP_NON_CONNECT;
    }
    if (m_proxyType == &ProxyType::SOCKS_TUNNEL) {
        return m_pac ? QBProxyType::SOCKSV4_PAC : QBProxyType::SOCKSV4;
    }
    return QBProxyType::UNKNOWN;
}

std::string QBProxyConnector::toString() const {
    return "Destination address '" + m_destination + "', State '" + m_state->toString() + "', Proxy type '" +
           m_proxyType->toString() + "', External proxy type '" + getQBProxyType().toString() +
           "', Connection address '" + m_connectionAddress + "'";
}
