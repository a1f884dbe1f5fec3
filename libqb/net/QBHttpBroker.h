// One HTTP exchange at a time over a connection the broker opens itself, directly or through a
// proxy (QBProxyConnector), with or without SSL. A polled state machine: the owner calls
// isFinished once per pass of its loop (never waits), or blocks in updateUntilFinished, then
// reads the response. On the way the broker follows up to 5 redirects, answers a proxy's
// demand for Basic credentials, falls back through the connector's addresses, restarts a
// socket timer (60 s) on every byte moved, and can carry a further request over the same
// connection (sendTryReuse). A response head that does not end within 64 KiB ends the
// exchange in Error.
//
// Redirects to another origin (scheme, host or port) drop the request's "Authorization" and
// "Cookie" headers and take no cookie along; a redirect within the origin adds the name=value
// part of the answer's "Set-Cookie" to "Cookie". A relative Location is taken against the URL
// asked for (RFC 3986). Ports of this machine the owner refuses (setRefusedPorts) are never
// connected to, for the first URL or any redirect.
//
// With a proxy script, the exchange (and each redirect) first waits in the state "Proxy script"
// for the script's answer, which the thread "QBPac" fetches (QBProxyConnector::
// awaitingProxyScript): a polled owner goes on with its pass meanwhile, and getSocket is null. The
// wait ends at the PAC wait limit at the latest; the exchange then goes on without a proxy.
//
// Owned by one owner on one thread; holds no lock. Log lines go to the channel QB_HTTP_BROKER.
#pragma once

#include <cstdint>
#include <string>

#include "QBEnumeration.h"
#include "QBHttpResponse.h"
#include "QBNetRefusedPorts.h"
#include "QBTimer.h"

class QBHttpRequest;
class QBProxyConnector;
class QBUrlCredentialsManager;
struct QBNetEventSet;
struct QBNetEventSetEntry;
struct QBNetSslContext;
struct QBNetTcpSocket;

class QBHttpBroker {
public:
    class State;
    class DisconnectedState;
    class ProxyScriptState;
    class SendState;
    class ReceiveState;
    class CompleteState;
    class ErrorState;

    static constexpr int MAX_REDIRECTS = 5;
    // Proxy 407 answers one exchange retries with new credentials; the next one moves on to the
    // next connection address, so that a proxy that refuses whatever it is given (or a source of
    // credentials that always has some) cannot keep the exchange going for ever.
    static constexpr int MAX_PROXY_AUTH_RETRIES = 3;
    static constexpr int64_t SOCKET_TIMEOUT_USEC = 60000000;
    // The most bytes one receive step takes.
    static constexpr int RECEIVE_CHUNK = 32768;
    // The longest single wait inside waitForSocketEvent.
    static constexpr int64_t WAIT_SLICE_USEC = 250000;

    // Where an exchange that ended in Error ran out of time (its socket timer, or the bound of
    // updateUntilFinished): not at all (it failed otherwise), while the request was going out
    // (the connection never became usable, or the server took no more bytes), or while the
    // answer was awaited (the server took the request and went silent).
    enum class TimedOut { NO, SENDING, RECEIVING };

    // credentials (borrowed, may be null): proxy usernames and passwords. certFile: the
    // certificate file of the SSL context made for the first https URL ("" for none).
    QBHttpBroker(QBUrlCredentialsManager* credentials, bool followRedirects, const std::string& certFile);
    ~QBHttpBroker();
    QBHttpBroker(const QBHttpBroker&) = delete;
    QBHttpBroker& operator=(const QBHttpBroker&) = delete;

    // Starts the exchange on a new connection; the broker owns the request (not null: fatal)
    // until the next send, sendTryReuse, reset or its destruction. proxyUrl: "" for none, a
    // fixed proxy "host:port" ("$host:port" for SOCKS 4) or the URL of a proxy script.
    bool send(const std::string& url, QBHttpRequest* request, const std::string& proxyUrl);
    // Sends over the current connection when it goes to the same origin through the same proxy
    // and can carry another exchange; otherwise opens a new one when allowed (createdNew set),
    // or deletes the request and ends in Error.
    bool sendTryReuse(const std::string& url, QBHttpRequest* request, const std::string& proxyUrl,
                      bool allowNewConnection, bool& createdNewConnection);

    // One step (waiting at most timeoutMs for the socket). False on an error; complete is set
    // once the response is complete.
    bool update(bool& complete, int64_t timeoutMs);
    // update without waiting: true when the exchange ended (complete or in error).
    bool isFinished();
    // Blocks until the exchange ended; true when it completed. The wait also ends, in Error,
    // within one wait slice of a termination request of the process (which it leaves set for
    // the service's main loop) or once maxUsec (microseconds of the service clock from the
    // call; 0 for no bound besides the socket timer) have passed.
    bool updateUntilFinished(int64_t maxUsec = 0);

    // The response once the state is Complete, else null.
    const QBHttpResponse* getResponse() const;
    // The embedded response, whatever the state (e.g. to set its maximum body size).
    QBHttpResponse& response() { return m_response; }
    bool isComplete() const;
    bool isError() const;
    const State& getState() const { return *m_state; }
    // Why the current exchange is in Error when it ran out of time; NO for any other end, and
    // again once a new exchange starts.
    TimedOut timedOut() const { return m_timedOut; }

    // Complete, and the socket is still there and alive, and the last answer lets the
    // connection carry another exchange.
    bool canReuseConnection();
    // Waits at most timeout microseconds for the socket to become writable (forWrite) or
    // readable. False when there is no socket or it died; otherwise true, with fired saying
    // whether it became ready (false when the time or the socket timer ran out).
    bool waitForSocketEvent(bool forWrite, int64_t timeoutUsec, bool& fired);
    bool waitForSocketEvent(int wantedFlags, int64_t timeoutUsec, bool& fired);

    // Closes the connection, forgets the URL and proxy and deletes the request.
    void reset();

    // Ports of this machine that no connection of the broker reaches, for the first URL and for
    // every redirect (QBProxyConnector::setRefusedPorts); none unless set. Kept across exchanges.
    void setRefusedPorts(const QBNetRefusedPorts& ports) { m_refusedPorts = ports; }
    // The current exchange ended in Error because its destination (or a redirect's) is a refused
    // port of this machine.
    bool refusedPort() const { return m_refusedPort; }
    // The current exchange ended in Error at a redirect beyond MAX_REDIRECTS.
    bool tooManyRedirects() const { return m_tooManyRedirects; }

    // How long the connection may stay silent (microseconds); 60 s unless set.
    void setSocketTimeout(int64_t usec) { m_socketTimer.duration = usec; }
    const std::string& getUrlKey() const { return m_urlKey; }
    const QBProxyConnector* getConnector() const { return m_connector; }
    // The connection's current socket, for an owner's wait (QBNetWait); null when there is none.
    // The broker keeps it: the owner neither closes nor keeps it past the next update.
    QBNetTcpSocket* getSocket() const { return m_socket; }

private:
    void _resetConnector();
    void _closeConnection();
    void _resetResponse();
    void _establishRequest(QBHttpRequest* request);
    bool _sendNew();
    bool _sendExisting();
    bool _prepareToSend();
    bool _rewindBodyFile();
    bool _requestRedirect();
    bool _requestProxyCredentials();
    // True (logged) when the socket timer has expired; the exchange then counts as timed out.
    bool _checkSocketTimer(const char* activity);
    // Notes that the exchange ran out of time in its current state.
    void _noteTimedOut();
    bool _blockingWaitMustEnd() const;
    bool _endBlockingWait();
    void _setState(const State& state) { m_state = &state; }

    const State* m_state;
    std::string m_urlKey;
    QBHttpRequest* m_request = nullptr;
    QBProxyConnector* m_connector = nullptr;
    QBNetTcpSocket* m_socket = nullptr;
    QBNetEventSet* m_eventSet = nullptr;
    QBNetEventSetEntry* m_socketEntry = nullptr;
    QBTimer m_socketTimer;
    QBNetSslContext* m_sslContext = nullptr;
    std::string m_certFile;
    std::string m_proxyUrl;
    QBUrlCredentialsManager* m_credentials;
    bool m_followRedirects;
    int m_redirectCount = 0;
    bool m_nonConnectFallbackAllowed = true;
    std::string m_sendBuffer;
    bool m_bodyStarted = false;
    std::string m_proxyUsername;
    std::string m_proxyPassword;
    int m_proxyAuthRetries = 0;  // of the current exchange
    TimedOut m_timedOut = TimedOut::NO;  // of the current exchange
    QBNetRefusedPorts m_refusedPorts;
    bool m_refusedPort = false;  // of the current exchange
    bool m_tooManyRedirects = false;  // of the current exchange
    QBHttpResponse m_response;
    // Received bytes the response has not taken yet.
    std::string m_receiveBuffer;
    // The last receive step stopped at its limit: more may wait inside the SSL layer, where the
    // socket shows no readiness, so the next step reads without waiting.
    bool m_receiveMayHaveMore = false;
    // Set while updateUntilFinished runs: its waits end early on a termination request or
    // once the deadline (a clock value; 0 for none) has passed.
    bool m_inBlockingWait = false;
    int64_t m_blockingDeadline = 0;
};

// A state of the exchange; the values are the singletons of QBHttpBrokerStates.h.
class QBHttpBroker::State : public QBEnumeration {
public:
    class AdvanceResult;

    explicit State(std::string name) : QBEnumeration(std::move(name)) {}
    virtual const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const = 0;
};

class QBHttpBroker::State::AdvanceResult : public QBEnumeration {
public:
    explicit AdvanceResult(std::string name) : QBEnumeration(std::move(name)) {}

    static const AdvanceResult ERROR;
    static const AdvanceResult NEGOTIATION_ERROR;
    static const AdvanceResult NO_CHANGE;
    static const AdvanceResult ADVANCED;
    static const AdvanceResult ADVANCED_CHECK_AGAIN;
    static const AdvanceResult RESTART_CONNECTOR;
    static const AdvanceResult RECONNECT;
    static const AdvanceResult RECONNECT_NEXT;
};
