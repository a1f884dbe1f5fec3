// The common base of the sources that run over one TCP connection (HTTP and QBP). It owns the
// connection: a QBProxyConnector (made by the subclass) and the socket it opened, registered in
// the download manager's event set so that socket events reach the source's update. It provides
// the mechanics both protocols share: a send buffer flushed through the connector, a receive
// buffer, the list of outstanding range requests, reading one header-framed response head (HTTP
// or QBP), writing body bytes into the File within the receive budget, sending file ranges within
// the send budget, reset, graceful shutdown, and a retry through the connector's next address
// when a proxy negotiation fails. update and _createConnector belong to the subclasses, which
// reset before their destructor ends.
//
// A head is looked for in at most 16384 buffered bytes: past that the source stops reading and
// reports an over-long head, which ends the connection in every protocol.
//
// Owned by its File. Download-manager thread only, under the download manager's lock; no lock of
// its own. Messages go to CLI_DOWNLOAD_MANAGER_TCP_SOURCE.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CLISource.h"
#include "CLIProtocol.h"
#include "QBData.h"
#include "QBProxyConnector.h"

struct QBNetEventSetEntry;
struct QBNetTcpSocket;

// The host of "host:port": the text before the first ":", empty when there is no ":".
std::string QBGetHost(const std::string& address);

class CLIDownloadManager::TCPSource : public CLIDownloadManager::Source {
public:
    // One outstanding range request, as the scheduler gave it.
    struct Request {
        CLIScheduler::ByteRange range{0, 0};  // length -1: up to the end of the file
        int64_t requestTime = 0;              // microseconds
        ICLISourceFile* file = nullptr;
    };

    // What reading a response head came to.
    enum class HeadResult {
        NONE,      // no complete head yet (or an empty one)
        RECEIVED,  // _response holds the head
        TOO_LONG,  // more than HEAD_LIMIT bytes without a complete head: the source stops reading
    };

    // A head must be complete within this many bytes.
    static constexpr size_t HEAD_LIMIT = CLIProtocol::HEAD_LIMIT;
    // Without "HTTP/1." or "QBP/" in more than this many bytes the answer is garbage.
    static constexpr size_t GARBAGE_LIMIT = 1024;
    // The most body bytes one socket read takes. They are read into one buffer of the thread's
    // that every source shares (the bytes go to the File, and what lies past the request to the
    // receive buffer, before the read returns): a source holds no buffer of its own while its
    // body runs, however slowly its bytes come.
    static constexpr int READ_CHUNK = 65536;

    // The arguments of Source; no socket, entry or connector yet.
    using Source::Source;
    ~TCPSource() override;

protected:
    // A new connector to the key given to _openSocket; direct: without a proxy.
    virtual QBProxyConnector* _createConnector(bool direct) = 0;

    // Opens (or keeps) the connection to key ("host[:port]") and registers its socket; false when
    // the key is empty or no address took a socket (the connector is deleted then), or while the
    // connector waits for its proxy script's answer (_proxyScriptPending; the connector is kept,
    // and a later pass calls again).
    bool _openSocket(const std::string& key, bool direct);
    // The last _openSocket opened nothing because the connector's proxy script had not answered
    // yet (QBProxyConnector::awaitingProxyScript): the thread never waits for it.
    bool _proxyScriptPending = false;
    // The last _openSocket failed because the connector refused the address for its port
    // (QBProxyConnector::refusedPort).
    bool _refusedPort = false;
    // Pushes the send buffer through the connector.
    void _send();
    // Sets the entry's wanted flags; the connector's negotiation adds what it waits for.
    void _updateEventSet(bool wantRead, bool wantWrite);
    // Receives within the budget and parses a response head into _response. Head bytes are
    // given back to the budget. Garbage reconnects; a head over HEAD_LIMIT bytes gives TOO_LONG.
    HeadResult _gotResponse();
    // Moves body bytes of the oldest request into the File (when writeToFile): buffered bytes
    // first, then one socket read within the budget. Bytes past the request stay buffered.
    void _writeFileData(bool writeToFile);
    // Sends a file range within the send budget once the send buffer is flushed; the bytes sent.
    int64_t _sendFileData(int64_t offset, int64_t length, ICLISourceFile* file);
    // Drops the connection and all per-connection state, giving outstanding requests back.
    void _reset(bool keepConnector);
    // Hands the socket with a last message to the download manager for a graceful close.
    void _shutdownSocket(const std::string& reason);
    // After a negotiation error with addresses left: reconnects through the next address.
    void checkRetryConnection(const QBProxyConnector::Result& result);
    // Gives every outstanding request of this File back to the scheduler and empties the list.
    void _cancelRequests();

    QBNetTcpSocket* _s = nullptr;
    QBNetEventSetEntry* _eventSetEntry = nullptr;
    std::list<Request> _requestList;
    std::string _sendBuffer;
    std::string _recvBuffer;
    QBData _response;
    // Copy of the request whose body is being written; all zero between requests.
    Request _currentRequest;
    std::string _key;
    QBProxyConnector* m_connector = nullptr;

private:
    void _receiveHead();
    void _writeBufferedBody(Request& request, bool writeToFile);
    void _readBody(Request& request, bool writeToFile);
    void _finishRequest();
    void _countReceived(int received, const char* kind);

    bool _headTooLongLogged = false;
};
