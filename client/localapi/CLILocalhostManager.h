// The worker thread "CLILocalhostManager": the local HTTP API on 127.0.0.1. It listens on three
// ports (P = the global data's proxyPort: P for the API and the policy documents, P+1 and P+2
// for Flash players), accepts at most one connection per port and pass, drives every
// CLILocalhostConnection one step per pass, drains "CLILocalhostManager_commandQueue" (customer
// metadata arrivals, periodic-task completions), advances the content network's domain checks
// and lends the sockets of connections that stream a file to the download engine, taking them
// back when the streaming ends. A pass ends in one QBNetWait of at most 250 ms with the thread
// object's lock released. The accounts of the callers are looked up through CLICallerLookups,
// whose thread reads the kernel's tables when netlink cannot tell, and wakes this thread through
// its signal once a read answered: a look-up never holds a pass up.
//
// A port that cannot be bound (at start-up, or after it died) is tried again after 1, 2, 4 ...
// 32 s, then every 60 s. At most MAX_CONNECTIONS connections live at a time. When accepting fails
// for lack of descriptors the listeners stay out of the wait for a second, so that the pending
// connection does not end every wait at once; while newcomers are held they stay out of it too.
//
// The connections are shared among the accounts of the callers: an account other than root holds
// at most MaxApiConnectionsPerAccount of them at once (64 by default; the desktop user, whose pages
// and players make the most, MaxApiConnectionsOfDesktopUser, 128: half of them; the callers without
// an account entry count together as one account, and so do those whose account the kernel cannot
// tell), serving or waiting alike, so that no account's connections shut another's out. Accounts
// are only counted while the API holds more connections than MaxApiConnectionsPerAccount, or all
// MAX_CONNECTIONS: from then on each newcomer's account is looked up at once (and so are those of
// the connections accepted before that were not yet). A newcomer whose look-up is not answered at
// once is neither read nor driven until it is.
// A newcomer's share is decided first, before anyone else's connection is touched: one of an
// account at its share makes room among that account's own connections (the one that has waited
// longest for a request goes), or is closed at once when none of them waits. Only a newcomer
// within its share, at the limit, takes the place of the connection that has waited longest
// without a request (or for its peer to close), whoever's; when every connection is busy it is
// closed, except the desktop user's: while it holds fewer than its share, the account that holds
// the most besides it gives one of its connections up (a serve's socket is shut down, and the
// connection closed when the engine hands it back). While a newcomer at the limit waits for its
// look-up, or every connection is busy and some only wait for their caller's account (a look-up
// under way, answered within one read of the kernel's tables), no connection is accepted: the
// newcomers wait in the listeners' queues until one has room.
//
// Sockets: each is closed exactly once, by whoever holds it. A connection holds its socket,
// except while the socket is lent to a cache request: the request on the transfer list (and
// later the engine) holds it, and the socket comes back on the socket transfer list. Shutdown
// closes the sockets of the connections that hold theirs, then those on the two lists; one that
// comes back after shutdown is closed by the destructor.
//
// Ownership: the client constructs it, starts its thread, stops and joins it before destroying
// it; the manager owns its ports, connections, signal and CLIValidDomains. Threads: everything
// runs on the thread "CLILocalhostManager" under the thread object's lock, except the two
// transfer lists, each behind its own lock, which the download engine uses from its thread
// (ICLILocalServerTransfer). Log lines go to the channel CLI_LOCALHOST_MANAGER.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIAccountKey.h"
#include "CLICallerLookups.h"
#include "CLISignal.h"
#include "CLIValidDomains.h"
#include "ICLILocalServerTransfer.h"
#include "QBSimpleLockable.h"
#include "QBThreadObject.h"
#include "QBTimer.h"

class CLIAPIDownloadRequestCollection;
class CLIFileCollection;
class CLIGlobalData;
class CLILocalhostConnection;
class CLIProxyManager;
class CLISharedData;
class ICLICacheRequest;
class ICLIGUIStatus;
class ICLIHousekeeping;
class QBJsonLockingData;
struct QBNetTcpPort;
struct QBNetTcpSocket;

class CLILocalhostManager : public QBThreadObject, public ICLILocalServerTransfer {
public:
    static constexpr int64_t WAIT_USEC = 250000;
    static constexpr size_t MAX_CONNECTIONS = 256;
    static constexpr int64_t BIND_RETRY_FIRST_USEC = 1000000;
    static constexpr int64_t BIND_RETRY_MAX_USEC = 60000000;
    // How long the listeners stay out of the wait after accepting failed for lack of descriptors.
    static constexpr int64_t ACCEPT_PAUSE_USEC = 1000000;
    // The warning about closed connections at the limit is given at most this often.
    static constexpr int64_t LIMIT_WARNING_USEC = 60000000;
    // Who the desktop user is, for its share of the connections, is looked up at most this often.
    static constexpr int64_t DESKTOP_USER_LOOKUP_USEC = 1000000;

    // All borrowed; they outlive the manager.
    CLILocalhostManager(CLISharedData& sharedData, CLIGlobalData& globalData, QBJsonLockingData& config,
                        CLIFileCollection& files, CLIProxyManager& proxyManager);
    // Closes what came back after shutdown and checks that everything else is gone.
    ~CLILocalhostManager() override;
    CLILocalhostManager(const CLILocalhostManager&) = delete;
    CLILocalhostManager& operator=(const CLILocalhostManager&) = delete;

    void onThreadStartup() override;
    // One pass; always 0: the pass ends in its own wait.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // Wakes the download engine's thread.
    void notifyDownloadManager();
    // Puts a cache request on the list for the engine (it holds the lent socket now).
    void addCacheRequestTransfer(ICLICacheRequest* request);
    // Lends the socket of the connection to the cache request, puts the request on the engine's
    // list and wakes the engine. On this thread, with the lock held.
    void lendConnectionSocket(QBNetTcpSocket* socket, ICLICacheRequest* request);

    // ICLILocalServerTransfer, from the engine's thread.
    void takeCacheRequests(std::list<ICLICacheRequest*>& out) override;
    ICLICacheRequest* takeCacheRequest() override;
    void returnSocket(QBNetTcpSocket* socket) override;

    // State for the owner and tests (with the lock held).
    size_t getConnectionCount() const { return m_connectionMap.size(); }
    const std::map<QBNetTcpSocket*, std::unique_ptr<CLILocalhostConnection>>& getConnections() const {
        return m_connectionMap;
    }
    bool isPortBound(int port) const;
    QBTimer getPortRetryTimer(int port) const;
    CLIValidDomains& getValidDomains() { return m_validDomains; }
    const CLICallerLookups& getCallerLookups() const { return m_callerLookups; }
    // The user-interface bridge's prompt and save-as state and the URL sets' registrations, lent
    // to every API request; borrowed, set before the thread starts (null: none pending, nothing
    // can be registered).
    void setGUIStatus(ICLIGUIStatus* status) { m_guiStatus = status; }
    void setDownloadRequests(CLIAPIDownloadRequestCollection* requests) { m_downloadRequests = requests; }
    // The housekeeping thread, lent the same way (null: deletions only flag the record and no
    // auto-pause is armed).
    void setBrain(ICLIHousekeeping* brain) { m_brain = brain; }

private:
    // The steps of a pass.
    void _processCommandQueue();
    void _processPorts();
    void _transferTcpSockets();
    void _processConnections(std::list<QBNetTcpSocket*>& writeSockets);
    void _reportActivity();
    void _waitForActivity(const std::list<QBNetTcpSocket*>& writeSockets);

    // Which sockets of m_tcpSocketList have something to receive now (one look at all of them,
    // without waiting); their connections are told (CLILocalhostConnection::noteReadable).
    // Otherwise a pass reads on what its last wait reported.
    void _lookForInput();
    // Tells the connections of the sockets in m_readableSockets.
    void _noteReadableSockets();
    void _handleCommand(const std::string& text);
    void _acceptOne(int port, QBNetTcpPort* listener);
    // The connections held, the newcomers among them; those that give way to the desktop user's
    // newcomer from a serve (their socket shut down, not back from the engine yet) count for nobody.
    size_t _heldCount() const { return m_connectionMap.size() - m_givingWayLent.size(); }
    bool _givingWay(QBNetTcpSocket* socket) const {
        return !m_givingWayLent.empty() && m_givingWayLent.count(socket) != 0;
    }
    // Whether the newcomer, its account known, stays: its share is decided first; then, when the
    // API holds more than MAX_CONNECTIONS with it, a newcomer within its share takes the place of
    // the connection that waited longest, whoever's, and when none waits the desktop user's newcomer
    // takes one of the account that holds the most. False when it must be closed.
    bool _admit(CLILocalhostConnection& newcomer, const CLIAccountKey& account);
    // At the limit: closes the waiting connection that waits longest (neither the newcomer nor
    // one waiting for its admission); false when none waits.
    bool _closeLongestWaiting(int64_t now, const CLILocalhostConnection& newcomer);
    // The newcomer's share: WITHIN when its account holds fewer than its share (root always);
    // OWN_PLACE when it holds its share and the one of its own connections that waited longest for a
    // request was closed for it; OVER when each of them is busy. Its account is known.
    enum class ShareDecision { WITHIN, OWN_PLACE, OVER };
    ShareDecision _shareDecision(CLILocalhostConnection& newcomer, const CLIAccountKey& account);
    // The share of an account that holds `held` connections: the desktop user's or an ordinary
    // account's. Who the desktop user is is looked up only for an account that holds an ordinary
    // account's share already.
    size_t _shareOf(const CLIAccountKey& account, size_t held);
    // Whether the account is the desktop user's, looked up at most once a second (it reads the login
    // sessions).
    bool _isDesktopUser(const CLIAccountKey& account);
    // Every connection is busy and the desktop user's newcomer is within its share: the account that
    // holds the most besides it (the first of them in the accounts' order) gives up one connection,
    // a call under way before a serve, the one accepted last. False when no other account's
    // connection is known.
    bool _giveWayToDesktopUser(CLILocalhostConnection& newcomer, int64_t now);
    // Reads the two shares from the configuration.
    void _readShares();
    // The accounts are counted from this many connections on: every connection's look-up is
    // started (those of the newcomer and of the connections accepted before).
    void _lookUpEveryCaller();
    // The newcomers whose account was looked up since the last pass: kept or closed.
    void _settleAdmissions();
    // Closes the connection and forgets it (it holds its socket).
    void _dropConnection(QBNetTcpSocket* socket);
    // At the limit, with some newcomer's account being looked up, or no connection waiting and some
    // waiting for their caller's account: no newcomer is accepted this pass.
    bool _mustHoldNewcomers() const;
    // The limit warning is given at most every LIMIT_WARNING_USEC.
    bool _limitWarningDue(int64_t now);
    void _retryBind(int port);
    QBNetTcpPort* _openPort(int port);
    static std::string _address(int port);

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    CLIFileCollection& m_files;
    std::set<QBNetTcpSocket*> m_tcpSocketList;
    // What the last wait or look was given and reported; kept to reuse their storage.
    std::list<QBNetTcpSocket*> m_watchedSockets;
    std::vector<QBNetTcpSocket*> m_readableSockets;
    // The last wait ran out (or none ran yet): look at every socket before reading.
    bool m_lookBeforeReading = true;
    std::map<QBNetTcpSocket*, std::unique_ptr<CLILocalhostConnection>> m_connectionMap;
    std::map<int, QBTimer> m_portRetryTimers;
    std::map<int, QBNetTcpPort*> m_portNumberToPortMap;
    CLISignal m_signal;
    QBTimer m_utilityTimer;
    CLIValidDomains m_validDomains;
    std::list<ICLICacheRequest*> m_cacheRequestTransferList;
    QBRecursiveLockable m_cacheRequestTransferLock;
    std::list<QBNetTcpSocket*> m_tcpSocketTransferList;
    QBRecursiveLockable m_tcpSocketTransferLock;
    // The listeners stay out of the wait until then (accepting failed for lack of descriptors).
    int64_t m_listenersPausedUntilUsec = 0;
    // This pass accepts nobody (_mustHoldNewcomers), and its wait leaves the listeners out.
    bool m_listenersHeld = false;
    int64_t m_lastLimitWarningUsec = 0;
    int64_t m_lastShareWarningUsec = 0;
    int64_t m_lastShareRefusalWarningUsec = 0;
    int64_t m_lastGiveWayWarningUsec = 0;
    // MaxApiConnectionsPerAccount and MaxApiConnectionsOfDesktopUser, read at the start and with
    // each activity report.
    size_t m_accountShare = 64;
    size_t m_desktopUserShare = 128;
    // The desktop user's account as last looked up, and until when that holds.
    CLIAccountKey m_desktopUser;
    int64_t m_desktopUserUntilUsec = 0;
    // Some connections wait for their admission (CLILocalhostConnection::isAdmissionPending).
    bool m_admissionsPending = false;
    // Every connection's look-up was started (each connection accepted since counts its account).
    bool m_everyCallerLookedUp = false;
    // Lent sockets shut down to give way to the desktop user's newcomer: closed when they come back.
    std::set<QBNetTcpSocket*> m_givingWayLent;
    uint64_t m_acceptCount = 0;
    bool m_shutDown = false;
    ICLIGUIStatus* m_guiStatus = nullptr;
    CLIAPIDownloadRequestCollection* m_downloadRequests = nullptr;
    ICLIHousekeeping* m_brain = nullptr;
    // Last: its thread, which wakes this one through m_signal, ends before the rest goes.
    CLICallerLookups m_callerLookups;
};
