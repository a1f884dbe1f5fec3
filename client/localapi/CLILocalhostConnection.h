// One TCP connection accepted by the local server on 127.0.0.1. It reads HTTP requests, answers
// the fixed routes itself (the two policy documents, the raw Flash socket policy, refusals),
// turns "/api" requests and streaming-media paths into a CLIAPIRequest, sends the answer and
// keeps the connection open when the client asked for keep-alive. Pipelined requests are
// answered in order. Every HTTP answer says in its "Connection" line what the connection does
// once the answer is out: "keep-alive" when it stays open, "close" when it is shut down (a
// caller told keep-alive and then cut off would take the close for an error).
//
// Heads come from any web page or local program and are held to limits: a head must be complete
// within MAX_HEAD_BYTES and within HEAD_TIMEOUT_USEC of the moment the connection began to wait
// for it (accepted, or the previous answer sent), so that a caller who never sends a byte does
// not hold a connection for ever; a peer that does not close within HEAD_TIMEOUT_USEC of a
// graceful shutdown is closed as well; no more than
// MAX_BUFFERED_BYTES may wait while a request is parked or the connection is closing; a "Host"
// other than 127.0.0.1 or localhost (a page whose own name was pointed at this machine) is
// refused. Header values reach the request unchanged (no unescaping). Credentials in request
// lines are masked in the log.
//
// A caller may shut its sending side down once it has asked, and read on (shell tools, relays and
// some proxies do): the end of its stream leaves the socket alive for sending
// (QBNetTcpSocketKeepAfterPeerEnd). Whether it closed altogether is asked of its own socket
// (PlatformSocketOwner::peerOfAccepted) once: a caller that closed is gone, and its connection
// ends at once, its requests unanswered, as always; one that only shut its sending side down is
// answered what it asked before the end (a serveFile served whole), and its connection ends once
// nothing of it is left to answer (no whole request waits, or the answer's shutdown was made).
// The manager waits on such a socket for nothing but writability (it would be readable for ever).
//
// A polled state machine (READING, PROCESSING, CLOSING; see CLILocalhostConnectionStates.h): the
// manager calls readRequest and then processRequest once per pass. A call that may act for its
// caller (every function but those that only read, such as getFileAttributes or ping) waits in
// PROCESSING, without running, until the account of the connection's caller is known: the first
// such call of a connection starts the look-up (CLICallerLookups, lent by the manager), which is
// answered at once when netlink tells, else on the look-ups' thread, which wakes the manager.
// The socket is the connection's and is closed by its destructor, except while it is lent to a
// cache request that the download engine drives: then the connection is not driven and does not
// close it.
//
// Owned by CLILocalhostManager; used only on the thread "CLILocalhostManager" under the manager's
// lock. Log lines go to the channel CLI_LOCALHOST_CONNECTION.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "CLIAccountKey.h"
#include "CLICaller.h"
#include "CLICallerLookups.h"
#include "QBData.h"
#include "QBEnumeration.h"
#include "QBUrl.h"

class CLIAPIDownloadRequestCollection;
class CLIAPIRequest;
class CLICacheRequest;
class ICLIGUIStatus;
class CLIFileCollection;
class CLIGlobalData;
class CLISharedData;
class CLIValidDomains;
class ICLIHousekeeping;
class QBJsonLockingData;
struct QBNetTcpSocket;

class CLILocalhostConnection {
public:
    class State;
    class ReadingState;
    class ProcessingState;
    class ClosingState;

    // The most bytes read from the socket in one pass.
    static constexpr int RECEIVE_CHUNK = 32768;
    // A head longer than this is refused.
    static constexpr size_t MAX_HEAD_BYTES = 65536;
    // The most bytes that may wait while a request is parked or the connection is closing.
    static constexpr size_t MAX_BUFFERED_BYTES = 65536;
    // How long a connection may wait for a complete head (from accept or the previous answer),
    // and for the peer to close after a graceful shutdown.
    static constexpr int64_t HEAD_TIMEOUT_USEC = 30000000;
    // The raw Flash socket policy request.
    static constexpr const char* POLICY_FILE_REQUEST = "<policy-file-request/>";
    // The body of "/clientaccesspolicy.xml".
    static const char* const CLIENT_ACCESS_POLICY;

    // Every reference is borrowed from the manager and outlives the connection; the socket is
    // the connection's.
    CLILocalhostConnection(QBNetTcpSocket* socket, int localPort, CLISharedData& sharedData,
                           CLIGlobalData& globalData, QBJsonLockingData& config, CLIFileCollection& files,
                           CLIValidDomains& validDomains);
    // Deletes the API request and closes the socket unless it is lent.
    ~CLILocalhostConnection();
    CLILocalhostConnection(const CLILocalhostConnection&) = delete;
    CLILocalhostConnection& operator=(const CLILocalhostConnection&) = delete;

    // Ready for the next request: READING, response, head and query cleared, no API request.
    // Received bytes stay (pipelined requests).
    void reset();
    // Deletes the API request; CLOSING when the connection is not kept alive or close is set,
    // otherwise reset. True when CLOSING.
    bool finishRequest(bool close);
    // The response buffer holds the whole answer; endKeepAlive closes after sending it.
    void setResponseReady(bool endKeepAlive);
    // Receives and, in READING, parses and routes a request. False only when the connection
    // must end (the socket died, or a limit was passed). mayHaveInput false: the manager's last wait (or
    // look) found nothing to collect on the socket, so nothing is received this time (the rest
    // still runs).
    bool readRequest(bool mayHaveInput = true);
    // Drives the API request and sends the answer. wantsWrite: bytes wait to be sent;
    // notifyDownloadManager: the engine has work; transferred: the socket went to a cache request.
    void processRequest(bool& wantsWrite, bool& notifyDownloadManager, bool& transferred);
    void deleteApiRequest();

    // The socket goes to a cache request: the connection is not driven and will not close it
    // until resumeSocket.
    QBNetTcpSocket* lendSocket();
    void resumeSocket();
    bool isSocketLent() const { return m_socketLent; }
    // The manager's wait or look found something to collect on the socket. A new connection and
    // one whose socket came back count as such. takeReadable tells and clears it.
    void noteReadable() { m_readable = true; }
    bool takeReadable() {
        const bool readable = m_readable;
        m_readable = false;
        return readable;
    }
    // The cache request that the last processRequest made of a serveFile answer (it reported
    // transferred); the caller lends it the socket. Null when there is none.
    std::unique_ptr<CLICacheRequest> takeCacheRequest();

    // READING with received bytes that were not yet looked at (a pipelined request): the manager
    // passes again at once instead of waiting.
    bool hasUnparsedInput() const;
    CLIAPIRequest* getApiRequest() const { return m_apiRequest.get(); }
    // Lent to every API request of the connection (see CLIAPIRequest::setGUIStatus); may be null.
    void setApiServices(ICLIGUIStatus* guiStatus, CLIAPIDownloadRequestCollection* downloadRequests,
                        ICLIHousekeeping* brain = nullptr) {
        m_guiStatus = guiStatus;
        m_downloadRequests = downloadRequests;
        m_brain = brain;
    }
    QBNetTcpSocket* getSocket() const { return m_socket; }
    const State& getState() const { return *m_state; }
    // Only waiting: for a request's head (READING) or for the peer to close (CLOSING), no request
    // in progress and the socket not lent. The manager may close such a connection when it is full.
    bool isWaiting() const;
    // Since when the connection waits (accept, the last answer, the graceful shutdown).
    int64_t getWaitingSinceUsec() const { return m_waitingSinceUsec; }
    // The manager's count of accepted connections at this one's accept: orders connections that
    // began to wait in the same microsecond.
    void setAcceptOrder(uint64_t order) { m_acceptOrder = order; }
    // The account that owns the caller's socket: every call on the connection acts for it. The
    // kernel is asked once per connection, when its first call that may act for its caller comes
    // (a call that only reads, such as a poll of getFileAttributes, never asks); unknown when it
    // cannot tell, and when the caller's socket is one of this process's own. Asked for before
    // the look-up was answered, the kernel is asked on this thread.
    const CLICaller& getCaller();
    // The same, told instead of asked (tests).
    void setCaller(const CLICaller& caller) {
        m_caller = caller;
        m_accountKey.reset();
    }
    // The call waits for the look-up of its caller's account (under way, or answered and the call
    // not run yet): it goes on once the look-up is in. (A look-up the manager started only to count
    // the connection's account holds no call.)
    bool awaitsCaller() const { return m_callWaitsForCaller; }
    // Where the look-ups of callers go (borrowed from the manager; null: each is made on this
    // thread when a call needs it).
    void setCallerLookups(CLICallerLookups* lookups) { m_callerLookups = lookups; }
    // Starts the look-up of the caller's account now, if none was started and the caller is not
    // known yet (the manager counts each account's connections while one could hold its share).
    // Nothing without the look-ups' object.
    void startCallerLookup();
    // The account the caller's connections count for (CLIAccountKey::ofCaller) once the caller is
    // known: told, or looked up and answered (the answer is taken then); null while the look-up
    // runs or when none was started. Never asks the kernel itself; kept once found.
    const CLIAccountKey* knownAccount();
    // Accepted while the API is crowded and its caller's account not known yet: the manager
    // neither reads nor drives it until it is, and then keeps it or closes it.
    bool isAdmissionPending() const { return m_admissionPending; }
    void setAdmissionPending(bool pending) { m_admissionPending = pending; }
    // The call of the query may act for its caller, so it waits until the caller is known: every
    // function but those that only read (the attribute and status polls, ping, the Flash and
    // policy functions) and a missing or unknown one.
    static bool callMayActForCaller(const QBUrlParameterMap& query);
    uint64_t getAcceptOrder() const { return m_acceptOrder; }
    bool isKeepAlive() const { return m_keepAlive; }
    // The request asks for keep-alive: its "Connection" header holds "keep-alive" (any case).
    // Only such a request to "/api" keeps the connection open after its answer.
    static bool asksForKeepAlive(const QBData& requestHead);
    // The "Connection" line (without its line end) of an answer after which the connection stays
    // open (keepAlive) or is shut down.
    static std::string connectionLine(bool keepAlive) {
        return keepAlive ? "Connection: keep-alive" : "Connection: close";
    }

    // The end of the head at the start of the buffer: lines split at LF (a CR before it dropped),
    // each header line at its first ":", names without case, values trimmed, a repeated name
    // keeping its last value, nothing unescaped. The number of bytes the head takes (through its
    // empty line), 0 while it is incomplete, or MALFORMED_HEAD once a line holds a CR that no LF
    // follows.
    static size_t parseHead(const std::string& buffer, QBData& head);
    static constexpr size_t MALFORMED_HEAD = std::string::npos;
    // A "Host" value that names this machine: 127.0.0.1 or localhost (any case), optionally with
    // ":" and digits.
    static bool isLocalHostHeader(const std::string& value);
    // "/ms/" or "/adobe/" + host + "/" + rest (rest holding one more "/", host at least two
    // characters) into "http://" + host + "/" + rest and the query in name order; false when
    // the path has another form.
    static bool rewriteMediaUrl(const std::string& path, const QBUrlParameterMap& query, std::string& url);

private:
    friend class ReadingState;
    friend class ProcessingState;
    friend class ClosingState;

    // Appends what the socket holds (at most RECEIVE_CHUNK) unless mayHaveInput is false; false
    // when the socket is dead.
    bool _receive(bool mayHaveInput);
    // READING: the raw policy, the head, the request line, the method, Host, media URLs, routes.
    bool _readInReading();
    // After a read: false when the caller ended its stream and the connection must end (it closed
    // altogether, or nothing of it is left to answer); logged.
    bool _goesOnAfterPeerEnd();
    // The connection waited longer than HEAD_TIMEOUT_USEC.
    bool _waitedTooLong() const;
    bool _isRawPolicyRequest() const;
    void _answerRawPolicyRequest();
    void _route(const std::string& firstLine, const std::string& path);
    // Answers with the 400 page (the message as its body) and shuts the connection down.
    void _refuse(const std::string& message);
    // PROCESSING: the API request, then sending.
    void _processApiRequest(bool& notifyDownloadManager, bool& transferred);
    // The API request names a file to serve: a cache request takes over the answer.
    void _startCacheRequest(bool& notifyDownloadManager, bool& transferred);
    void _send(bool& wantsWrite);
    // PROCESSING: false while the call waits for its caller's account (starts the look-up when
    // none runs yet); true once the call may run.
    bool _callerReadyForCall();
    // The answer of a look-up (a copy: the look-up goes) as the connection's caller (reported
    // when unknown).
    void _takeCaller(PlatformSocketOwner::Result owner);
    int _proxyPort() const;
    const std::string& _webServer() const;

    const State* m_state;
    QBNetTcpSocket* m_socket;
    int m_localPort;
    bool m_keepAlive = false;
    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    CLIFileCollection& m_files;
    std::string m_responseBuffer;
    QBData m_requestHead;
    QBUrlParameterMap m_query;
    std::string m_receiveBuffer;
    int m_headOnly = 0;
    std::unique_ptr<CLIAPIRequest> m_apiRequest;
    std::unique_ptr<CLICacheRequest> m_cacheRequest;
    bool m_responseReady = false;
    std::set<int> m_authenticatedCustomers;
    CLIValidDomains& m_validDomains;
    bool m_socketLent = false;
    bool m_readable = true;
    bool m_unparsedInput = false;
    // The caller's end of stream was seen and its socket looked at (once).
    bool m_peerEndLooked = false;
    // When the connection began to wait for the head being read (accept, the previous answer,
    // the previous head of pipelined requests), or for the peer to close.
    int64_t m_waitingSinceUsec = 0;
    uint64_t m_acceptOrder = 0;
    std::optional<CLICaller> m_caller;
    std::optional<CLIAccountKey> m_accountKey;
    bool m_admissionPending = false;
    // The request being processed may act for its caller (callMayActForCaller).
    bool m_callMayActForCaller = false;
    // The call found its caller's look-up unanswered and has not run since (awaitsCaller).
    bool m_callWaitsForCaller = false;
    CLICallerLookups* m_callerLookups = nullptr;
    std::shared_ptr<const CLICallerLookups::Lookup> m_callerLookup;
    mutable std::string m_webServer;
    ICLIGUIStatus* m_guiStatus = nullptr;
    CLIAPIDownloadRequestCollection* m_downloadRequests = nullptr;
    ICLIHousekeeping* m_brain = nullptr;
};

// The connection's states: what readRequest and processRequest do in each.
class CLILocalhostConnection::State : public QBEnumeration {
public:
    explicit State(std::string name) : QBEnumeration(std::move(name)) {}
    // After the bytes were received: false ends the connection.
    virtual bool read(CLILocalhostConnection& connection) const = 0;
    virtual void process(CLILocalhostConnection& connection, bool& wantsWrite, bool& notifyDownloadManager,
                         bool& transferred) const = 0;
};
