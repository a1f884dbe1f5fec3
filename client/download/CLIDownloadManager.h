// The download engine: the thread "CLIDownloadManager" that runs every download and every share
// of the client. It owns the open download objects (File), the connections of other clients that
// have not identified themselves yet, the local cache requests handed over by the local API
// server, the QBP and Mega ports and the wake-up signal; no other thread touches them. Other
// threads post text commands (serialized QBData) to "CLIDownloadManager_commandQueue" and wake
// the thread through the signal.
//
// One pass (onThreadLoop) drains the whole command queue, does the upkeep, runs the top-down
// update of every File at most once a second, waits at most 250 ms for socket events with the
// object's lock released, and hands each event to the connection that owns the socket. The
// engine also keeps the list of files announced to the control plane and answers its requests
// to announce them again (CLIDownloadManagerAnnounce.cpp). Downloads are started and paused by
// "DOWNLOAD" and "PAUSE" (CLIDownloadManagerDownload.cpp), completed or moved to simple mode by
// the "TRY_COMPLETE" and "GO_SIMPLE" their Files post, and resumed after each login
// (CLIDownloadManagerCompletion.cpp); every HTTP request to an edge carries the tracking headers
// of CLIDownloadManagerRequestTracking.cpp. Pooled peer connections move to another fragment of
// a stream in CLIDownloadManagerSwitch.cpp. The local server lends the engine the connections
// that stream a file (CLIDownloadManagerCacheRequests.cpp): the pass takes them over, the File
// of their record serves them while it is open, the engine holds them otherwise, and a finished
// one's socket goes back to the local server, which is woken through the signal.
// Peer searches go to the control plane, and their results come back, through
// CLIDownloadManagerSearch.cpp. Connections that other clients open to the QBP port are
// accepted and their first message judged, and the control plane's help-connect commands
// checked, in CLIDownloadManagerAccept.cpp; the Mega connections this client opens are counted,
// with a warning when too many fail, in CLIDownloadManagerConnectivity.cpp.
//
// The nested classes are only named here; each is defined in a header of its own, the sources'
// and the incoming peer connections' in sources/ (CLISource.h, CLITCPSource.h,
// CLIHttpUpdateResult.h, ...), the others here (CLIDownloadManagerFile.h, CLIPauseReason.h,
// CLIAddReason.h). Peer is CLIPeer (CLIPeer.h), the connection base
// that the transport names without this header. What the sources ask of the engine
// goes through ICLISourceEngine (getSourceEngine), what they ask of their File through
// ICLISourceFile.
//
// Ownership: the online manager creates the engine in its thread start, starts its thread, and
// at its own thread end stops it, waits for it and deletes it. The collaborators given to the
// constructor are borrowed and outlive the engine (brain, local server, proxy manager and the
// support-resource collection may be null). Threads: everything but the static operations runs on
// the thread "CLIDownloadManager" with the object's lock held (the thread procedure holds it; the
// pass releases it only for its wait). The static operations (the request tracking, the record
// tests, the peer texts) use only records, queues, the configuration and the client-wide data,
// each under its own lock, and may be called from any thread. What other threads ask of the
// engine without holding it (start, pause, withdraw a record, is anything downloading or
// shareable) is CLIEngineQueue's.
// Messages go to CLI_DOWNLOAD_MANAGER.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIEngineQueue.h"
#include "CLISignal.h"
#include "QBData.h"
#include "QBThreadObject.h"
#include "QBTimer.h"

class CLIDownloadTurns;
class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLIMegaPort;
class CLIMegaSocket;
class CLIMessageThrottler;
class CLIPeer;
class CLIStun;
class CLIPersistentConnectionPool;
class CLIProxyManager;
class CLISharedData;
class ICLICacheRequest;
class ICLIHousekeeping;
class ICLILocalServerTransfer;
class ICLIMegaSocket;
class ICLISourceEngine;
class QBJsonLockingData;
class QBSupportResourceCollection;
struct QBNetEvent;
struct QBNetEventSet;
struct QBNetEventSetEntry;
struct QBNetTcpPort;
struct QBNetTcpSocket;

class CLIDownloadManager : public QBThreadObject {
public:
    using Peer = CLIPeer;
    class Source;
    class TCPSource;
    class HTTPSource;
    class QBPSource;
    class FennicSource;
    class File;
    class UnauthenticatedPeer;
    class PauseReason;
    class AddReason;
    class HttpUpdateResult;

    // The longest wait of one pass.
    static constexpr int64_t MAX_WAIT_USEC = 250000;
    // The period of the top-down update.
    static constexpr int64_t UPDATE_PERIOD_USEC = 1000000;

    // One command of the table that the pass dispatches on the first line of a queue entry.
    enum class Match { ENDS_WITH_I, ENDS_WITH, CONTAINS_I };
    struct Command {
        const char* name;
        Match rule;
        // Null while the handler is not part of the engine yet: the entry is then logged as
        // unrecognized, like one that matches no row.
        void (CLIDownloadManager::*handler)(QBData& message);
    };

    // What a pass waits with: the event set, the time-out and the fired events (a test may
    // replace it; the default is QBNetEventSetWait).
    using Waiter =
        std::function<bool(QBNetEventSet* eventSet, int64_t timeoutUsec, std::list<QBNetEvent>& events)>;

    CLIDownloadManager(CLISharedData& sharedData, CLIGlobalData& globalData, ICLIHousekeeping* brain,
                       QBJsonLockingData& configuration, CLIFileCollection* fileCollection,
                       QBSupportResourceCollection* supportResources, ICLILocalServerTransfer* localServer,
                       CLIProxyManager* proxyManager);
    // Expects the thread end to have emptied the engine (warns for what it finds).
    ~CLIDownloadManager() override;

    void test() override;
    void onThreadStartup() override;
    // One pass; always 0: the pass ends in its own wait.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // ---- The seam of the sources (ICLISourceEngine, through getSourceEngine) ----
    // The socket's entry in the event set, whose events reach the socket's Peer (its data).
    QBNetEventSetEntry* addTCPSocketEntry(QBNetTcpSocket* s, Peer* owner);
    // Removes and frees the entry. During the event dispatch of a pass, later events of that
    // entry in the same pass are skipped.
    void removeTCPSocketEntry(QBNetEventSetEntry* entry);
    // Takes the socket: the next pass writes lastMessage on it (when not empty) and closes it.
    void addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s);
    // Closes one Mega connection through the Mega port; without a port there is nothing to
    // close (warned) and the socket is left alone. A null socket ends the process.
    void closeMegaSocket(ICLIMegaSocket* s);
    ICLISourceEngine& getSourceEngine();

    // ---- Listening ports (CLIDownloadManagerPorts.cpp) ----
    // The upkeep of the top-down update (Mega first): opens the port while it is wanted, closes
    // it when it is not, keeps the firewall entries and the client-wide values in step.
    void handleQbpPort();
    void handleMegaPort();
    // The QBP port: a TCP listener on all interfaces with a port the system picks; a failed
    // open doubles the retry period (at most an hour). Nothing opens without an IP address.
    void openQbpPort();
    // Removes the firewall entries and the event-set entry, closes the port and, while
    // connected, tells the control plane that the port is closed.
    void closeQbpPort();
    // The Mega port with its NAT detection (which starts on it); nothing without an IP address.
    void openMegaPort();
    void closeMegaPort();
    // Reports the Mega address that the NAT detection found (CLI_CN_SETADDRESS) and, once the
    // QBP port's reachability check ended, has every file announced again.
    void sendMegaAddressToCn();
    CLIMegaPort* getMegaPort() const { return m_megaPort; }
    QBNetTcpPort* getQbpPort() const { return _qbpPort; }
    const QBTimer& getQbpPortRetryTimer() const { return _qbpPortRetryTimer; }
    CLIStun& getStun() { return *_stun; }

    // ---- Incoming peers and help-connect (CLIDownloadManagerAccept.cpp) ----
    // The record that a CN_CLI_HELPCONNECT or CN_CLI_MEGAHELPCONNECT names, when it may be
    // shared; null (logged) otherwise.
    std::shared_ptr<CLIFileAttributes> validateHelpConnect(QBData& message, const std::string& name);
    void _onHELPCONNECT(QBData& message);
    void _onMEGAHELPCONNECT(QBData& message);
    // Accepts at most one waiting connection on the QBP port and gives it to a new
    // unauthenticated peer; a dead port is closed, for the upkeep to open a new one.
    void _accept();
    // The decision on the first message of an incoming connection: CONNECT (the peer wants to
    // download from us) and HELPCONNECT (a peer the control plane sent to help our download).
    // True: the socket belongs to a new source of the file. False: status says why, and the
    // caller keeps the socket.
    bool acceptCONNECT(const QBData& request, QBNetTcpSocket* s, std::string& status);
    bool acceptHELPCONNECT(const QBData& request, QBNetTcpSocket* s, std::string& status);
    // The header checks both share; byFileId tells whether the request names a file id.
    bool validatePeerRequest(const QBData& request, std::string& status, bool& byFileId);
    // Counts one Mega connection this client opened (descriptor: the peer's connectivity) and
    // warns, with reports, when the connectivity falls below the configured threshold
    // (CLIDownloadManagerConnectivity.cpp).
    void countMegaConnection(bool success, const std::string& descriptor);
    // This client's Mega address as the NAT detection published it (empty while unknown).
    std::string getMegaConnectivity();
    const std::list<UnauthenticatedPeer*>& getUnauthenticatedPeers() const { return _unauthenticatedList; }

    // ---- Files and records ----
    File* findFile(const CLIFileAttributes& record);
    File* findFileByKey(const std::string& key);
    // Adds an open File under its key (the engine owns it from now on); false when the key is taken.
    bool addFile(const std::string& key, std::unique_ptr<File> file);
    size_t getFileCount() const { return _cidURLFileMap.size(); }
    // Takes the File out of the table and deletes it.
    void _closeFile(const std::string& key);
    // The HTTP sources each downloading File may run: HttpLimit shared among the downloading
    // Files, at most FileHttpLimit and at least MinFileHttpSources.
    int32_t totalAvailableHttpSourcesPerFile();

    static bool isOfflineDownloadAllowed(QBJsonLockingData& configuration, const CLIFileAttributes& record);
    // True when the lower-cased installation path contains none of "testclient", "debug" and
    // "release".
    static bool isProductionInstall(CLIGlobalData& globalData);

    // ---- Starting downloads (CLIDownloadManagerDownload.cpp) ----
    // Starts a download the engine accepted: a record of the new mechanism gets its open File
    // (set downloading); one of the old mechanism waits for a search result. A download of an
    // account that runs as many as it may at once waits its turn instead (CLIDownloadTurns), and
    // each top-down update starts the next ones whose turn came (_startWaitingTurns). call: the
    // local API call that asked for the start, whose account's turn it takes (none: the engine's
    // own start).
    void startDownload(const std::string& appName, const std::shared_ptr<CLIFileAttributes>& record,
                       const std::optional<CLIEngineQueue::Call>& call = std::nullopt);
    // The open File of the record, created, initialized and added when there is none; null when
    // its initialization failed (the record then holds the state the failure chose).
    File* _openFile(const std::shared_ptr<CLIFileAttributes>& record);
    // Copies a completed download to the record's "copyPath" (once: the path is erased first) and
    // gives the copy to the logged-on user; true when copied.
    bool _copyIfNeeded(CLIFileAttributes& record);
    // The first record (in key order) whose hash is the text, case ignored; the customer id is
    // only logged.
    std::shared_ptr<CLIFileAttributes> _lookupFileByHash(const std::string& hash, int64_t cid);
    // The turns of the accounts' downloads.
    CLIDownloadTurns& getTurns() { return *m_turns; }
    // Re-posts "DOWNLOAD" for every record that waits for the control plane (DISCONNECTED, or
    // WAITING without offline downloading) and is not marked for deletion, marking it resuming.
    void resumeDisconnectedFiles();

    // ---- Source switching (CLIDownloadManagerSwitch.cpp) ----
    // May a pooled connection that served master version masterVersion move to the fragment of
    // newVersion (fennic: a Mega connection, else a QBP one)? Each refusal is logged.
    bool validateSourceSwitch(const std::string& newVersion, bool fennic, const std::string& masterVersion);
    // Moves the connection to the open File of newVersion (opened when needed); true when that
    // File took it, false when the caller keeps it.
    bool switchFennicSource(const std::string& newVersion, const std::string& masterVersion, ICLIMegaSocket* s);
    bool switchQbpSource(const std::string& newVersion, const std::string& masterVersion, const std::string& peer,
                         QBNetTcpSocket* s);
    // Sends the SWITCH packet (type passed through) on an established Mega connection: the
    // packet's sequence number, -1 when nothing was sent, or another negative value the socket
    // returned.
    int sendFennicSWITCH(const std::string& version, ICLIMegaSocket* s, int type);
    // The SWITCH packet for the version: 255, the magic 99 99 99 99, the type, the version's
    // length (1 to 255) and the version; empty for an empty or longer version.
    static std::string buildSWITCH(const std::string& version, int type);
    // Takes a pooled QBP connection for masterVersion out of the pool: its peer text, with its
    // socket and last speed; empty (s null) when there is none.
    std::string lookupPooledQbp(const std::string& masterVersion, QBNetTcpSocket*& s, int32_t& speed);

    // ---- Local cache requests (CLIDownloadManagerCacheRequests.cpp) ----
    // Takes over, one at a time, the requests the local API server queued: each gets its socket
    // into the wait, joins the engine's list, goes to the open File of its record and is updated
    // once.
    void transferCacheRequests();
    // Puts a request no File holds into the engine's list.
    void addCacheRequest(ICLICacheRequest* request);
    // Ends a request: the File that holds it lets it go, its socket leaves the wait and goes
    // back to the local API server (which is woken), and the request is deleted.
    void closeCacheRequest(ICLICacheRequest* request);
    // Moves the request from the engine's list to the File; false when no File is given.
    bool handCacheRequestToFile(ICLICacheRequest* request, File* file);
    // Wakes the local API server's thread.
    void signalLocalhostManager();
    // The local API server that lends the engine its streaming connections (null: none).
    void setLocalServer(ICLILocalServerTransfer* localServer) { _localServer = localServer; }
    const std::list<ICLICacheRequest*>& getCacheRequests() const { return m_cacheRequestList; }

    // ---- Peer searches and their results (CLIDownloadManagerSearch.cpp) ----
    // Asks the control plane for up to numResults peers of the record's download (CLI_CN_SEARCH
    // by customer id and URL under the old mechanism, CLI_CN_SEARCH2 by version under the new
    // one). A new-mechanism search also hands the stored late results of its master version to
    // the record's File and forgets them.
    void sendSearch(int32_t numResults, const std::string& appName, const std::shared_ptr<CLIFileAttributes>& record);
    // CN_CLI_SEARCHRESULT2: to the File of its version, else to a download of its master
    // version, else kept for a while as a late result.
    void processSearchResultV2(QBData& message);
    void processSearchResultV2SubId(QBData& message);
    // SEARCHRESULT: checks the result of an old-mechanism search and hands it to the record's
    // File, which it opens.
    void _onSEARCHRESULT(QBData& message);
    // Late results, at most one per master version, alive StoredLateSearchResultTimeoutMsec.
    void storeLateSearchResult(const QBData& message);
    bool lookupStoredLateSearchResult(const std::string& masterVersion, std::list<QBData>& results);
    void cleanupStoredLateSearchResult(const std::string& masterVersion);
    size_t getLateSearchResultCount() const { return _lateSearchResults.size(); }
    // Whether the engine runs its Mega UDP port (what Fennic peers need).
    bool hasMegaPort() const { return m_megaPort != nullptr || _assumeMegaPort; }
    // For tests: behave as if the Mega port ran.
    void assumeMegaPortForTest(bool on) { _assumeMegaPort = on; }

    // ---- Request tracking (CLIDownloadManagerRequestTracking.cpp) ----
    // Appends the tracking headers of a request of the record's download: "Pragma" entries that
    // ask the edge for its cache status and request id, and the record's request id. Any thread.
    static void addRequestTrackingHeaders(QBJsonLockingData& configuration,
                                          std::vector<std::pair<std::string, std::string>>& headers,
                                          CLIFileAttributes& record);
    // Appends the edge address named by the response's "X-Cache" to the record's "dreviks"; the
    // list keeps the MAX_DREVIKS newest entries (every response of a long download names an edge,
    // and the list is persisted and logged with each source).
    static constexpr size_t MAX_DREVIKS = 16;
    static void storeRequestTrackingHeadersResponse(QBJsonLockingData& configuration, const QBData& response,
                                                    CLIFileAttributes& record);
    // The dotted address in the host name after the second blank of an "X-Cache" value (a
    // letter, four octets joined by "-", then "." or a blank); false when there is none.
    static bool parseIpFromXcacheResponseHeader(const std::string& value, std::string* ip);
    // Reads the text from *position up to the first of the delimiters (at most 3 characters)
    // and moves past the delimiter; false when no delimiter follows or the text is too long.
    static bool parseIpFromXcacheResponseHeaderParseOctet(const char* delimiters, std::string* octet,
                                                          const std::string& value, size_t* position);

    // ---- Commands ----
    // The row of the command table that the first line matches (rows are tried in order), or
    // null when none does.
    static const Command* matchCommand(const std::string& firstLine);

    // ---- Announcements to the control plane (CLIDownloadManagerAnnounce.cpp) ----
    static bool canAddFiles(CLIGlobalData& globalData);
    // Announces one record; true when a message went to the throttler.
    bool _addFile(const AddReason& reason, bool completed, int64_t region, CLIFileAttributes& record);
    // Announces all records, or those whose serial is selected.
    void _addFiles(const AddReason& reason, const std::string& serials, int64_t numSerial, int64_t region);
    void _removeFile(CLIFileAttributes& record);
    void _removeFiles();
    void sendRemoveFileCommandToCn(const QBData& message, const std::string& url);
    // True when the withdrawal of version under master should be sent (its last fragment).
    bool eraseMasterVersion(const std::string& version, const std::string& master);
    // Applies the peer upload ratio, stores the result in peerRatioExceeded and returns it.
    bool _checkPeerRatioExceeded(CLIFileAttributes& record);
    void _onREADD(QBData& message);
    void _processReaddQueue();
    // Drops the unsent announcements and withdrawals and forgets what was announced.
    void clearAdded();
    // The first record (in key order) whose integrityVersion is exactly the text; none for an
    // empty text.
    std::shared_ptr<CLIFileAttributes> _lookupFileByVersion(const std::string& version);
    std::shared_ptr<CLIFileAttributes> _lookupDownloadingFileByMasterVersion(const std::string& master);

    // The proxies and their credentials for the engine's HTTP requests; null when the client has none.
    CLIProxyManager* getProxyManager() const { return _proxyManager; }
    // The collection of records; null when the engine runs without one.
    CLIFileCollection* getFileCollection() const { return _fileCollection; }

    // ---- For tests ----
    void setWaiter(Waiter waiter) { _waiter = std::move(waiter); }
    // What opens the QBP port, given "host:port" (the default is QBNetTcpPortOpen).
    using QbpPortOpener = std::function<QBNetTcpPort*(const std::string& localHost)>;
    void setQbpPortOpener(QbpPortOpener opener) { _openQbpPort = std::move(opener); }
    CLIMessageThrottler& getMessageThrottler() { return *_messageThrottler; }
    bool isThrottlingUploads() const { return _throttleUploads; }
    int64_t getLastCnConnectTime() const { return _lastCnConnectTime; }
    size_t getReaddQueueSize() const { return _readdQueue.size(); }
    const QBTimer& getReaddAlarm() const { return _readdAlarm; }
    const std::map<std::string, std::set<std::string>>& getAddedMasterVersions() const {
        return _addedMasterVersions;
    }
    int64_t getLastWaitUsec() const { return _lastWaitUsec; }
    QBNetEventSet* getEventSet() const { return _eventSet; }
    CLIPersistentConnectionPool* getPool() const { return _pool.get(); }
    CLISignal& getSignal() { return _signal; }
    // Raises or lowers the count of TCP connections being set up by the sources.
    void adjustConnectingTCPConnections(int32_t delta) { _numberOfConnectingTCPConnections += delta; }

    // Updates one connection after a socket event and disposes of it when it asks to be
    // destroyed; true when it was destroyed.
    bool _updatePeer(Peer* peer, int32_t flags);

private:
    class SourceEngine;

    // The pass, one helper per step.
    void _checkReaddAlarm();
    void _drainCommandQueue();
    void _handleCommand(const std::string& text);
    void _updateMessageThrottler();
    void _updateTopDown();
    void _updateCacheRequestsTopDown();
    // Hands the requests of the engine's list that ask for the File's URL to the File.
    void _handCacheRequestsToOpenedFile(File* file);
    void _updateFiles();
    // Counts each account's running downloads afresh and starts those waiting whose turn came.
    void _startWaitingTurns();
    // The first update of the files opened since the last update of all files: a new download
    // does not wait up to a second for its size request and first sources.
    void _updateNewFiles();
    // One file's update with its share of the upload budget; the file is closed when it asks to be.
    void _updateFile(const std::string& key, int64_t sendShare);
    int64_t _sendShare();
    void _closeShutdownSockets();
    void _storeRates();
    void _updateEventSet();
    void _wait(int64_t waitUsec, std::list<QBNetEvent>& events);
    // Mega sockets that packets reached go into received.
    void _handleEvents(const std::list<QBNetEvent>& events, std::set<CLIMegaSocket*>& received);
    void _handleTcpEvent(const QBNetEvent& event);

    // Command handlers.
    void _onDOWNLOAD(QBData& message);
    void _onPAUSE(QBData& message);
    void _onADMINDOWNLOAD(QBData& message);
    void _onTRYCOMPLETE(QBData& message);
    void _onGOSIMPLE(QBData& message);
    // A finished download whose file holds other bytes: its File (which may hold the file
    // read-only for a peer) is closed, the record reset, and the download started when asked.
    void _onREFETCH(QBData& message);
    void _onNOTFOUND(QBData& message);
    void _onADDALLFILES(QBData& message);
    void _onREMOVEALLFILES(QBData& message);
    void _onREMOVEFILE(QBData& message);
    void _onCONNECTED(QBData& message);

    // The pass's Mega steps: the port's update (its next deadline shortens the wait) and the
    // NAT detection's, and the peers of the Mega sockets that received data or still send.
    int64_t _updateMegaPort(int64_t waitUsec);
    void _updateMegaPeers(const std::set<CLIMegaSocket*>& received);
    void _updateUnauthenticatedTopDown();
    void _deleteUnauthenticatedPeer(UnauthenticatedPeer* peer);

    // Private helpers of the listening ports (CLIDownloadManagerPorts.cpp).
    // Takes the QBP port out of the event set and closes it (the port must be open).
    void _releaseQbpPort();
    // Ends every connection that still runs on a socket of the Mega port (sources through their
    // File, pooled ones through the pool): the port deletes its sockets with it.
    void _endMegaConnections();
    QbpPortOpener _openQbpPort;  // empty: QBNetTcpPortOpen

    // Private helpers of incoming peers and help-connect (CLIDownloadManagerAccept.cpp).
    // The record a help-connect command names (by version in NoQbmdMode, else by customer id
    // and hash), null (logged) when the names are invalid or no record has them.
    std::shared_ptr<CLIFileAttributes> _lookupHelpConnectRecord(QBData& message, const std::string& name);
    // Whether the record may be offered to a peer the control plane names; each refusal logged.
    bool _isHelpConnectShareable(QBData& message, const std::string& name, CLIFileAttributes& record);
    // The record a share request names, or null with the status; by hash, the customer id must
    // be the record's.
    std::shared_ptr<CLIFileAttributes> _lookupShareRecord(const QBData& request, bool byFileId,
                                                          int64_t customerId, std::string& status);
    // The checks of a share request on the record it names (ratio, dontShare, uploads paused).
    bool _checkShareAllowed(CLIFileAttributes& record, std::string& status);
    // A HELPCONNECT for a file not open any more: to the download of another fragment of its
    // stream, else to the connection pool; false when neither took the socket.
    bool _acceptLateHELPCONNECT(const std::string& key, const std::string& peer, QBNetTcpSocket* s);

    // Private helpers of the Mega connection statistics (CLIDownloadManagerConnectivity.cpp).
    // The warning with its reports, given when the connectivity fell below the threshold.
    void _warnConnectivity(int64_t connectivity, int64_t threshold);
    std::string _natConnectivityReport() const;
    std::string _openFilesReport() const;

    // The record of a TRY_COMPLETE or GO_SIMPLE that passes the checks both share, with its open
    // File (GO_SIMPLE opens one; a TRY_COMPLETE acts only on the File that downloads); null
    // (logged) when the command is to be ignored.
    File* _completionFile(QBData& message, const std::string& name, bool simple);

    // Records of the collection in key order.
    std::list<std::shared_ptr<CLIFileAttributes>> _recordsInKeyOrder();

    CLISharedData& _sharedData;
    CLIGlobalData& _globalData;
    ICLIHousekeeping* _brain;
    QBJsonLockingData& _config;
    CLIFileCollection* _fileCollection;
    QBSupportResourceCollection* _supportResources;
    std::map<std::string, std::unique_ptr<File>> _cidURLFileMap;
    QBTimer _updateTimer{0, UPDATE_PERIOD_USEC};
    // Files opened since the last update of all files, not updated yet.
    std::vector<std::string> _newFileKeys;
    QBNetTcpPort* _qbpPort = nullptr;
    QBNetEventSetEntry* _qbpPortEntry = nullptr;
    QBTimer _qbpPortRetryTimer{0, UPDATE_PERIOD_USEC};
    QBNetEventSet* _eventSet = nullptr;
    std::list<UnauthenticatedPeer*> _unauthenticatedList;
    bool _throttleUploads = false;
    CLIMegaPort* m_megaPort = nullptr;
    std::list<std::pair<QBNetTcpSocket*, std::string>> _shutdownSocketList;
    int32_t _numberOfConnectingTCPConnections = 0;
    int64_t _lastCnConnectTime = 0;
    std::deque<QBData> _readdQueue;
    QBTimer _readdAlarm;                                 // duration 0 = disarmed
    std::unique_ptr<CLIPersistentConnectionPool> _pool;  // made at thread start
    // The cache requests the engine holds and no File has taken (owned).
    std::list<ICLICacheRequest*> m_cacheRequestList;
    CLISignal _signal;
    std::unique_ptr<CLIMessageThrottler> _messageThrottler;
    std::map<std::string, std::set<std::string>> _addedMasterVersions;
    ICLILocalServerTransfer* _localServer;
    struct LateSearchResult {
        QBData message;
        int64_t storedUsec = 0;
    };
    std::multimap<std::string, LateSearchResult> _lateSearchResults;
    bool _assumeMegaPort = false;
    std::unique_ptr<CLIStun> _stun;
    // Mega connection statistics (countMegaConnection): all attempts and failures, the same per
    // NAT class, and when the last connectivity warning was given (0: never).
    int64_t _megaAttempts = 0;
    int64_t _megaFailures = 0;
    std::map<std::string, int64_t> _megaNatAttempts;
    std::map<std::string, int64_t> _megaNatFailures;
    int64_t _lastConnectivityWarnUsec = 0;
    CLIProxyManager* _proxyManager;

    std::unique_ptr<CLIDownloadTurns> m_turns;
    std::unique_ptr<SourceEngine> _sourceEngine;
    Waiter _waiter;
    int64_t _lastWaitUsec = 0;
    // While the events of a pass are dispatched: the entries removed so far in this pass, with
    // the remote host of their socket as it was at removal.
    bool _dispatching = false;
    std::map<QBNetEventSetEntry*, std::string> _removedEntries;
};

// The peer text of a QBP peer: its GUID, "(TCP4:", its address with port, and ")".
std::string CLIMakePeer(const std::string& guid, const std::string& address);
// Splits a peer text; both outputs are cleared first and set only on success. The GUID may be
// empty and holds hexadecimal digits only.
bool CLIParsePeer(const std::string& peer, std::string& address, std::string& guid);
