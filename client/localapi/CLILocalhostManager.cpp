/*
 * Serves loopback TCP ports on one thread. Each pass takes commands, accepts newcomers, takes back
 * sockets from the download engine, drives the connections and then waits for activity with the
 * thread's mutex released. m_connectionMap owns the connections; m_tcpSocketList holds the sockets
 * the manager drives itself, so a lent socket is in the map but not in the list. Connections are
 * bounded in total and, except for root, per account; a newcomer whose account is still being
 * looked up stays undecided until the answer comes. Requests and sockets cross to the engine and
 * back through two lists, each under its own lock.
 */
#include "CLILocalhostManager.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "ICLICacheRequest.h"
#include "PlatformSocket.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBMutex.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBNetWait.h"
#include "QBProcessToken.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* kMetadataResponse = "CN_CLI_JSAPI_INITIALIZE_RESPONSE";
constexpr const char* kPeriodicTasksDone = "RUN_PERIODIC_TASKS_DONE";

// A share of the connections as a setting gives it; below 1 reads as 1.
size_t shareSetting(const CLIConfig::NumberKey& key, QBJsonLockingData& config) {
    // The lower bound is applied while the value is still signed: a setting of -5 gives 1, whereas
    // converted first it would become a huge size_t and lift the limit.
    return static_cast<size_t>(std::max<int64_t>(1, key.calc64(config)));
}

// Whether the waiting connection a has waited longer than b (the earlier accepted of two that began
// to wait in the same microsecond); any connection rather than none.
bool waitedLonger(const CLILocalhostConnection& a, const CLILocalhostConnection* b) {
    return b == nullptr || a.getWaitingSinceUsec() < b->getWaitingSinceUsec() ||
           (a.getWaitingSinceUsec() == b->getWaitingSinceUsec() && a.getAcceptOrder() < b->getAcceptOrder());
}

}  // namespace

// The callback given to the look-ups signals this manager's own host. That ends the wait in
// _waitForActivity, so that an undecided newcomer, whose socket is not waited on, is settled on
// the next pass.
CLILocalhostManager::CLILocalhostManager(CLISharedData& sharedData, CLIGlobalData& globalData,
                                         QBJsonLockingData& config, CLIFileCollection& files,
                                         CLIProxyManager& proxyManager)
    : m_sharedData(sharedData),
      m_globalData(globalData),
      m_config(config),
      m_files(files),
      m_signal(globalData, CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST),
      m_validDomains(globalData, config, proxyManager),
      m_callerLookups(
          [this] { m_signal.signal(m_globalData.getString(CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST)); }) {
    // The setting is in seconds and the timer in microseconds: 60 becomes 60000000.
    m_utilityTimer.duration = CLIConfig::UtilityCheckPeriodSec.calc64(m_config) * 1000000;
    m_utilityTimer.restart();
    _readShares();
}

CLILocalhostManager::~CLILocalhostManager() {
    // Sockets that the engine handed back after this thread ended are closed here.
    {
        QBScopedLock lock(m_tcpSocketTransferLock);
        // Only after onThreadShutdown has run do leftovers belong here: their connections are
        // gone, so nobody else would close them. Without a shutdown the list is left alone and the
        // expectation below reports it.
        if (m_shutDown && !m_tcpSocketTransferList.empty()) {
            QBLOG(CLI_LOCALHOST_MANAGER, INFO, "Closing ", static_cast<unsigned long>(m_tcpSocketTransferList.size()),
                  " socket(s) returned after shutdown.");
            for (QBNetTcpSocket* socket : m_tcpSocketTransferList) {
                QBNetTcpSocketClose(socket);
            }
            m_tcpSocketTransferList.clear();
        }
    }
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_portNumberToPortMap.empty());
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_tcpSocketList.empty());
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_cacheRequestTransferList.empty());
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_tcpSocketTransferList.empty());
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_connectionMap.empty());
}

std::string CLILocalhostManager::_address(int port) {
    return "127.0.0.1:" + QBToString(port);
}

QBNetTcpPort* CLILocalhostManager::_openPort(int port) {
    return QBNetTcpPortOpen(_address(port));
}

// ---- Start and end ----

void CLILocalhostManager::onThreadStartup() {
    const int proxyPort = static_cast<int>(m_globalData.calc64(CLIGlobalData::PROXY_PORT));
    // Three consecutive ports are served: a PROXY_PORT of 8080 gives 8080, 8081 and 8082. The
    // entries exist from here on, null while unbound, and _processPorts walks them to retry.
    for (int port = proxyPort; port <= proxyPort + 2; ++port) {
        m_portNumberToPortMap[port] = nullptr;
    }
    for (auto& [port, listener] : m_portNumberToPortMap) {
        listener = _openPort(port);
        if (listener == nullptr) {
            QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Could not bind to ", _address(port), ". Will retry later");
            // The first retry a second from now, like a port that died.
            QBTimer& timer = m_portRetryTimers[port];
            timer.duration = BIND_RETRY_FIRST_USEC;
            timer.restart();
        }
    }
    m_signal.checkPort(true);
    // Commands queued before this start are dropped unread; at this point there is no connection
    // they could concern.
    m_sharedData.clearQueue(CLISharedData::LOCALHOST_MANAGER_QUEUE);
    _readShares();
}

void CLILocalhostManager::onThreadShutdown() {
    for (auto& [port, listener] : m_portNumberToPortMap) {
        if (listener != nullptr) {
            QBNetTcpPortClose(listener);
        }
    }
    m_portNumberToPortMap.clear();
    // Each connection's socket is either driven here or lent, never both. With 5 connections of
    // which 2 are lent, the list must hold 3. The count has to be taken before the map is cleared.
    size_t lent = 0;
    for (const auto& [socket, connection] : m_connectionMap) {
        lent += connection->isSocketLent() ? 1 : 0;
    }
    QBEXPECT(CLI_LOCALHOST_MANAGER, m_connectionMap.size() == m_tcpSocketList.size() + lent);
    // Each connection closes its socket unless it is lent.
    m_connectionMap.clear();
    {
        QBScopedLock lock(m_cacheRequestTransferLock);
        for (ICLICacheRequest*& request : m_cacheRequestTransferList) {
            // These requests were never fetched by the engine. Their connections count the socket
            // as lent and so did not close it when the map was cleared, which leaves the closing
            // to this loop.
            QBNetTcpSocketClose(request->getSocket());
            QBDeleteOrDie(request);
        }
        m_cacheRequestTransferList.clear();
    }
    {
        QBScopedLock lock(m_tcpSocketTransferLock);
        // Handed back but not yet resumed, so these too were still marked as lent and left open by
        // their connections.
        for (QBNetTcpSocket* socket : m_tcpSocketTransferList) {
            QBNetTcpSocketClose(socket);
        }
        m_tcpSocketTransferList.clear();
        // Set under the same lock that returnSocket takes: a socket returned earlier is closed by
        // the loop above, a later one stays in the list for the destructor.
        m_shutDown = true;
    }
    m_givingWayLent.clear();
    m_tcpSocketList.clear();
    m_signal.closePort();
}

// ---- One pass ----

int64_t CLILocalhostManager::onThreadLoop() {
    // The order matters. Returned sockets rejoin the list before the connections are driven, so
    // they are served in the same pass, and driving comes before the wait because it collects the
    // sockets with bytes still to send.
    _processCommandQueue();
    _processPorts();
    _transferTcpSockets();
    std::list<QBNetTcpSocket*> writeSockets;
    _processConnections(writeSockets);
    _reportActivity();
    _waitForActivity(writeSockets);
    return 0;
}

void CLILocalhostManager::_processCommandQueue() {
    std::string entry;
    while (m_sharedData.dequeue(CLISharedData::LOCALHOST_MANAGER_QUEUE, entry)) {
        _handleCommand(entry);
    }
}

void CLILocalhostManager::_handleCommand(const std::string& text) {
    QBData command;
    if (command.deserialize(text, false) == 0) {
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Couldn't deserialize command '", text, "', ignoring.");
        return;
    }
    const std::string& firstLine = command.getMethod();
    if (QBEndsWithI(firstLine, kMetadataResponse)) {
        const int cid = command.getInt("CustomerID");
        // Lent connections are in this map too, and several connections may have requests for the
        // same customer; each match is told.
        for (const auto& [socket, connection] : m_connectionMap) {
            CLIAPIRequest* request = connection->getApiRequest();
            if (request != nullptr && request->getCustomerId() == cid) {
                request->cpcodeMetadataArrival();
            }
        }
        return;
    }
    if (QBEndsWithI(firstLine, kPeriodicTasksDone)) {
        const bool success = command.getBool("success");
        const int64_t starttime = command.getInt64("starttime");
        QBLOG(CLI_LOCALHOST_MANAGER, TRACE, "Received RUN_PERIODIC_TASKS_DONE from brain: ", QBToString(success), "; ",
              static_cast<long long>(starttime), " - ", static_cast<long long>(command.getInt64("endtime")));
        for (const auto& [socket, connection] : m_connectionMap) {
            CLIAPIRequest* request = connection->getApiRequest();
            // A start time of 0 marks a request that is not concerned. The others are all given
            // the reported start time along with the result, so one message can reach several
            // requests.
            if (request != nullptr && request->getPeriodicTasksStartTime() != 0) {
                request->runPeriodicTasksDone(success, starttime);
            }
        }
        return;
    }
    QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Received invalid message '", firstLine, "', ignoring.");
}

void CLILocalhostManager::_processPorts() {
    m_signal.checkPort(false);
    // Decided once before the ports are walked. _acceptOne may still set it during the walk, which
    // then stops the remaining ports of this pass, and _waitForActivity reads it to leave the
    // listeners out.
    m_listenersHeld = _mustHoldNewcomers();
    for (auto& [port, listener] : m_portNumberToPortMap) {
        if (listener != nullptr && QBNetTcpPortIsAlive(listener)) {
            // At most one connection is taken per port and pass, so a burst of newcomers cannot
            // keep the existing connections from being driven.
            _acceptOne(port, listener);
            continue;
        }
        if (listener != nullptr) {
            QBLOG(CLI_LOCALHOST_MANAGER, WARN, "TCP port #", port, " died.");
            QBNetTcpPortClose(listener);
            listener = nullptr;
            QBTimer& timer = m_portRetryTimers[port];
            // Starts again from the shortest wait, since an earlier series of failures may have
            // left a long one in this timer.
            timer.duration = BIND_RETRY_FIRST_USEC;
            timer.restart();
        }
        _retryBind(port);
    }
}

void CLILocalhostManager::_retryBind(int port) {
    QBTimer& timer = m_portRetryTimers[port];
    if (!timer.checkAndRestart()) {
        return;
    }
    QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Retrying TCP bind after ", static_cast<long long>(timer.duration / 1000000),
          " seconds.");
    QBNetTcpPort* listener = _openPort(port);
    if (listener == nullptr) {
        // Each failure doubles the wait up to the maximum: from 1 second to 2, then to 4, as far
        // as BIND_RETRY_MAX_USEC allows.
        timer.duration = std::min(timer.duration * 2, BIND_RETRY_MAX_USEC);
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Couldn't bind localhost port on ", _address(port), ". Will retry in ",
              static_cast<long long>(timer.duration / 1000000), "s");
        return;
    }
    m_portNumberToPortMap[port] = listener;
}

void CLILocalhostManager::_acceptOne(int port, QBNetTcpPort* listener) {
    const int64_t now = QBGetTimeUsec();
    if (now < m_listenersPausedUntilUsec || m_listenersHeld) {
        return;
    }
    // Cleared so that a null result without an error of its own is not mistaken for an older
    // EMFILE or ENFILE.
    errno = 0;
    QBNetTcpSocket* socket = QBNetTcpPortAccept(listener);
    if (socket == nullptr) {
        if (errno == EMFILE || errno == ENFILE) {
            QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Out of descriptors accepting on port #", port,
                  "; not accepting for a second.");
            // The refused caller stays in the listener's backlog and keeps the listener readable.
            // _waitForActivity therefore leaves the listeners out during the pause; otherwise each
            // wait would end at once and the thread would spin.
            m_listenersPausedUntilUsec = now + ACCEPT_PAUSE_USEC;
        }
        return;
    }
    // At the limit nobody makes room before the newcomer's share is decided: that needs its account.
    const bool full = _heldCount() >= MAX_CONNECTIONS;
    QBLOG(CLI_LOCALHOST_MANAGER, INFO, "Received new localhost request");
    auto connection = std::make_unique<CLILocalhostConnection>(socket, port, m_sharedData, m_globalData, m_config,
                                                               m_files, m_validDomains);
    connection->setApiServices(m_guiStatus, m_downloadRequests, m_brain);
    connection->setCallerLookups(&m_callerLookups);
    connection->setAcceptOrder(++m_acceptCount);
    CLILocalhostConnection& added = *connection;
    // The newcomer enters the map and the list before its admission is decided. The counts in the
    // functions below include it, and for that reason they log _heldCount() - 1 or skip it
    // explicitly.
    m_connectionMap[socket] = std::move(connection);
    m_tcpSocketList.insert(socket);
    // Below the share no account can hold more than it: nobody is looked up for it.
    if (!full && m_connectionMap.size() <= m_accountShare) {
        // This newcomer was not looked up, so the flag no longer holds and the next crowded accept
        // must go over all connections again. With a share of 32, the 32nd connection still
        // returns here and the 33rd starts the look-ups.
        m_everyCallerLookedUp = false;
        return;
    }
    if (m_everyCallerLookedUp) {
        added.startCallerLookup();
    } else {
        // The newcomer is already in the map, so this covers it as well. Older connections need
        // their accounts too, or _shareDecision could not count them.
        _lookUpEveryCaller();
        m_everyCallerLookedUp = true;
    }
    // The look-up may have been answered at once; then the newcomer is settled here and is never
    // marked as pending.
    if (const CLIAccountKey* account = added.knownAccount()) {
        if (!_admit(added, *account)) {
            _dropConnection(socket);
        }
        return;
    }
    added.setAdmissionPending(true);
    // Tells _settleAdmissions that there is something to look for; without it the pending
    // connection would be neither driven nor closed.
    m_admissionsPending = true;
    // Its share is decided before anyone else's comes.
    m_listenersHeld = m_listenersHeld || full;
}

void CLILocalhostManager::_lookUpEveryCaller() {
    for (const auto& [socket, connection] : m_connectionMap) {
        connection->startCallerLookup();
    }
}

// Decides whether the newcomer may stay, first by its account's share and then by the total. False
// leaves closing it to the caller; other connections may be closed on the way to make room. The
// newcomer must already be in the map and must no longer be marked as pending by the time it is
// driven.
bool CLILocalhostManager::_admit(CLILocalhostConnection& newcomer, const CLIAccountKey& account) {
    switch (_shareDecision(newcomer, account)) {
        case ShareDecision::OVER:
            return false;
        case ShareDecision::OWN_PLACE:
            return true;  // (as many as before)
        case ShareDecision::WITHIN:
            break;
    }
    if (_heldCount() <= MAX_CONNECTIONS) {  // (the newcomer among them)
        return true;
    }
    // Beyond this point the total is exceeded by the newcomer. An idle connection of any account
    // goes first; only when all the others are busy may a busy one have to give way, and only for
    // the desktop user.
    const int64_t now = QBGetTimeUsec();
    if (_closeLongestWaiting(now, newcomer)) {
        return true;
    }
    // Root is ruled out first because m_desktopUser is root's account while nobody is logged on.
    // The call to _isDesktopUser also refreshes m_desktopUser, which _giveWayToDesktopUser relies
    // on.
    if (!account.isRoot() && _isDesktopUser(account) && _giveWayToDesktopUser(newcomer, now)) {
        return true;
    }
    if (_limitWarningDue(now)) {
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Already ", static_cast<unsigned long>(_heldCount() - 1),
              " localhost connections; closing new ones.");
    }
    return false;
}

CLILocalhostManager::ShareDecision CLILocalhostManager::_shareDecision(CLILocalhostConnection& newcomer,
                                                                        const CLIAccountKey& account) {
    if (account.isRoot()) {
        return ShareDecision::WITHIN;
    }
    size_t held = 0;
    CLILocalhostConnection* longest = nullptr;
    for (const auto& [socket, connection] : m_connectionMap) {
        CLILocalhostConnection* other = connection.get();
        // Undecided newcomers and connections already giving way hold no place in the share.
        // Counting them could refuse a caller for connections that are about to go.
        if (other == &newcomer || other->isAdmissionPending() || _givingWay(socket)) {
            continue;
        }
        const CLIAccountKey* otherAccount = other->knownAccount();
        if (otherAccount == nullptr || *otherAccount != account) {
            continue;
        }
        ++held;
        // Only an idle connection may be replaced by its owner's newcomer; busy ones count towards
        // the share but are not candidates.
        if (other->isWaiting() && waitedLonger(*other, longest)) {
            longest = other;
        }
    }
    // The newcomer is not in held. With a share of 3, an account holding 2 is let in; at 3 it is
    // over, unless it is the desktop user's and that share is larger, say 5, where 3 is still
    // within.
    if (held < _shareOf(account, held)) {
        return ShareDecision::WITHIN;
    }
    // (Each of the two warnings at most every LIMIT_WARNING_USEC.)
    const int64_t now = QBGetTimeUsec();
    // Replacing and refusing have separate clocks, so that frequent replacements do not silence
    // the warning that callers are being turned away.
    int64_t& last = longest != nullptr ? m_lastShareWarningUsec : m_lastShareRefusalWarningUsec;
    const bool warn = last == 0 || now - last >= LIMIT_WARNING_USEC;
    if (warn) {
        last = now;
    }
    if (longest != nullptr) {
        if (warn) {
            QBLOG(CLI_LOCALHOST_MANAGER, WARN, account.describe(), " holds ",
                  static_cast<unsigned long>(held),
                  " localhost connections, its share; closing the one of its own that waited longest for a "
                  "request.");
        }
        _dropConnection(longest->getSocket());
        return ShareDecision::OWN_PLACE;
    }
    if (warn) {
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, account.describe(), " holds ", static_cast<unsigned long>(held),
              " localhost connections, its share, all busy; closing its new ones.");
    }
    return ShareDecision::OVER;
}

size_t CLILocalhostManager::_shareOf(const CLIAccountKey& account, size_t held) {
    // Below the ordinary share the answer is the same for everyone, so the desktop user is not
    // looked up. The larger of the two shares is taken further down, so a small desktop setting
    // never costs that user places.
    if (held < m_accountShare) {
        return m_accountShare;
    }
    return _isDesktopUser(account) ? std::max(m_desktopUserShare, m_accountShare) : m_accountShare;
}

bool CLILocalhostManager::_isDesktopUser(const CLIAccountKey& account) {
    const int64_t now = QBGetTimeUsec();
    // The answer is kept for DESKTOP_USER_LOOKUP_USEC, so a change of the logged-on user can go
    // unnoticed for that long. Zero means not looked up yet.
    if (m_desktopUserUntilUsec == 0 || now >= m_desktopUserUntilUsec) {
        const QBTokenPtr token = QBGetCurrentUserAccessToken();
        // (Nobody logged on: root's, which no share bounds.)
        m_desktopUser = CLIAccountKey::account(token ? token->uid : 0);
        m_desktopUserUntilUsec = now + DESKTOP_USER_LOOKUP_USEC;
    }
    return account == m_desktopUser;
}

// Takes a busy connection from the account that holds the most, for a desktop user who is within
// the share while the total is reached. False when no other account holds one with a known owner.
bool CLILocalhostManager::_giveWayToDesktopUser(CLILocalhostConnection& newcomer, int64_t now) {
    // What each other account holds (root's count as well; the connections whose account is not
    // known yet count for nobody).
    std::map<CLIAccountKey, size_t> held;
    for (const auto& [socket, connection] : m_connectionMap) {
        if (connection.get() == &newcomer || connection->isAdmissionPending() || _givingWay(socket)) {
            continue;
        }
        const CLIAccountKey* account = connection->knownAccount();
        if (account != nullptr && *account != m_desktopUser) {
            ++held[*account];
        }
    }
    // If one account holds 30 and another 20, the first gives way. On equal counts the first in
    // key order is taken.
    const auto most = std::max_element(held.begin(), held.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == held.end()) {
        return false;
    }
    // Of its connections (every one busy), the one accepted last goes, a call under way before a
    // serve.
    CLILocalhostConnection* chosen = nullptr;
    for (const auto& [socket, connection] : m_connectionMap) {
        CLILocalhostConnection* candidate = connection.get();
        if (candidate == &newcomer || candidate->isAdmissionPending() || _givingWay(socket)) {
            continue;
        }
        const CLIAccountKey* account = candidate->knownAccount();
        if (account == nullptr || *account != most->first) {
            continue;
        }
        // With accept orders 4 and 5 under a call and 7 lent, 5 is chosen: connections that are
        // not lent go first, and among them the latest. The result does not depend on the order of
        // the map. Something is always chosen, since this loop uses the same filter as the count
        // above.
        if (chosen == nullptr || (chosen->isSocketLent() && !candidate->isSocketLent()) ||
            (chosen->isSocketLent() == candidate->isSocketLent() &&
             candidate->getAcceptOrder() > chosen->getAcceptOrder())) {
            chosen = candidate;
        }
    }
    if (m_lastGiveWayWarningUsec == 0 || now - m_lastGiveWayWarningUsec >= LIMIT_WARNING_USEC) {
        m_lastGiveWayWarningUsec = now;
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Already ", static_cast<unsigned long>(_heldCount() - 1),
              " localhost connections, the desktop user's below its share; ", most->first.describe(), ", holding ",
              static_cast<unsigned long>(most->second), ", the most, gives one of its own up.");
    }
    QBNetTcpSocket* socket = chosen->getSocket();
    if (!chosen->isSocketLent()) {
        _dropConnection(socket);
        return true;
    }
    // The engine holds the socket: shut down both ways, its serve ends at the next send and the
    // socket comes back to be closed. Until then it counts for nobody.
    PlatformSocketShutdown(socket->sock, PLATFORM_SHUT_BOTH);
    // The connection stays in the map until the engine returns the socket. This entry makes
    // _transferTcpSockets close it then instead of driving it again.
    m_givingWayLent.insert(socket);
    return true;
}

void CLILocalhostManager::_readShares() {
    m_accountShare = shareSetting(CLIConfig::MaxApiConnectionsPerAccount, m_config);
    m_desktopUserShare = shareSetting(CLIConfig::MaxApiConnectionsOfDesktopUser, m_config);
}

void CLILocalhostManager::_settleAdmissions() {
    if (!m_admissionsPending) {
        return;
    }
    // Cleared first and set again for each newcomer still without an account, so the flag stays
    // true exactly while someone is undecided.
    m_admissionsPending = false;
    // Collected before anything is decided, because _admit can erase connections and would upset a
    // walk over the map.
    std::vector<QBNetTcpSocket*> settled;
    for (const auto& [socket, connection] : m_connectionMap) {
        if (!connection->isAdmissionPending()) {
            continue;
        }
        if (connection->knownAccount() == nullptr) {
            m_admissionsPending = true;
            continue;
        }
        settled.push_back(socket);
    }
    // In the order they came.
    std::sort(settled.begin(), settled.end(), [this](QBNetTcpSocket* a, QBNetTcpSocket* b) {
        return m_connectionMap.at(a)->getAcceptOrder() < m_connectionMap.at(b)->getAcceptOrder();
    });
    for (QBNetTcpSocket* socket : settled) {
        auto it = m_connectionMap.find(socket);
        if (it == m_connectionMap.end()) {
            continue;  // closed to make room for one settled before it
        }
        CLILocalhostConnection& connection = *it->second;
        // Cleared before the decision: once admitted, this connection counts towards the share
        // when the next one of the same account is settled.
        connection.setAdmissionPending(false);
        if (!_admit(connection, *connection.knownAccount())) {
            _dropConnection(socket);
        }
    }
}

void CLILocalhostManager::_dropConnection(QBNetTcpSocket* socket) {
    // Erasing the map entry destroys the connection, which closes its socket, so the pointer must
    // not be used as a socket afterwards. Not for a lent connection, whose socket the engine still
    // uses.
    m_tcpSocketList.erase(socket);
    m_connectionMap.erase(socket);
}

// Whether accepting must stop while the connections are at the limit. It stops only when a delay
// can help: an admission is undecided, or a call that looks busy merely waits for its caller's
// look-up. If all are truly busy, newcomers are accepted so that _admit can decide at once.
bool CLILocalhostManager::_mustHoldNewcomers() const {
    if (_heldCount() < MAX_CONNECTIONS) {
        return false;
    }
    if (m_admissionsPending) {
        return true;  // a newcomer's share is decided first
    }
    bool awaitingCaller = false;
    for (QBNetTcpSocket* socket : m_tcpSocketList) {
        const CLILocalhostConnection& connection = *m_connectionMap.at(socket);
        if (connection.isWaiting()) {
            return false;  // it makes room
        }
        awaitingCaller = awaitingCaller || connection.awaitsCaller();
    }
    return awaitingCaller;
}

// Considers only driven sockets, so lent connections are never closed here, and skips undecided
// newcomers. False when nobody is idle.
bool CLILocalhostManager::_closeLongestWaiting(int64_t now, const CLILocalhostConnection& newcomer) {
    CLILocalhostConnection* longest = nullptr;
    for (QBNetTcpSocket* socket : m_tcpSocketList) {
        CLILocalhostConnection* candidate = m_connectionMap[socket].get();
        if (candidate == &newcomer || candidate->isAdmissionPending() || !candidate->isWaiting()) {
            continue;
        }
        if (waitedLonger(*candidate, longest)) {
            longest = candidate;
        }
    }
    if (longest == nullptr) {
        return false;
    }
    if (_limitWarningDue(now)) {
        QBLOG(CLI_LOCALHOST_MANAGER, WARN, "Already ", static_cast<unsigned long>(_heldCount() - 1),
              " localhost connections; closing the one that waited longest for a request.");
    }
    _dropConnection(longest->getSocket());
    return true;
}

bool CLILocalhostManager::_limitWarningDue(int64_t now) {
    // Zero stands for no warning so far. A true result starts a new interval, so call this only
    // when the warning is really logged; both warnings about the total share this clock.
    if (m_lastLimitWarningUsec != 0 && now - m_lastLimitWarningUsec < LIMIT_WARNING_USEC) {
        return false;
    }
    m_lastLimitWarningUsec = now;
    return true;
}

void CLILocalhostManager::_transferTcpSockets() {
    size_t count = 0;
    m_tcpSocketTransferLock.lock();
    while (!m_tcpSocketTransferList.empty()) {
        QBNetTcpSocket* socket = m_tcpSocketTransferList.front();
        m_tcpSocketTransferList.pop_front();
        // The lock is released while the socket is handled, so the engine can return further
        // sockets meanwhile; the loop picks those up as well.
        m_tcpSocketTransferLock.unlock();
        ++count;
        QBASSERT(CLI_LOCALHOST_MANAGER, QBAssocContains(m_connectionMap, socket));
        // Resumed before the possible erase below: a connection that still counted as lent would
        // leave its socket open when destroyed.
        m_connectionMap[socket]->resumeSocket();
        if (m_givingWayLent.erase(socket) > 0) {
            m_connectionMap.erase(socket);  // gave way to the desktop user's newcomer: closed now
        } else {
            m_tcpSocketList.insert(socket);
        }
        m_tcpSocketTransferLock.lock();
    }
    m_tcpSocketTransferLock.unlock();
    if (count > 0) {
        QBLOG(CLI_LOCALHOST_MANAGER, INFO, "Transferred ", static_cast<unsigned long>(count), " socket(s).");
    }
}

void CLILocalhostManager::_processConnections(std::list<QBNetTcpSocket*>& writeSockets) {
    m_validDomains.update();
    // Runs before the loop because it can close connections and so change m_tcpSocketList, which
    // must not happen while that list is being walked.
    _settleAdmissions();
    if (m_lookBeforeReading) {
        _lookForInput();
    }
    // Ended and lent connections are only noted during the walk and taken out of the list after
    // it.
    std::vector<QBNetTcpSocket*> dead;
    std::vector<QBNetTcpSocket*> transferredSockets;
    for (QBNetTcpSocket* connectedSocket : m_tcpSocketList) {
        QBASSERT(CLI_LOCALHOST_MANAGER, QBAssocContains(m_connectionMap, connectedSocket));
        CLILocalhostConnection& connection = *m_connectionMap[connectedSocket];
        if (connection.isAdmissionPending()) {
            continue;
        }
        // Receiving is skipped on sockets on which nothing was found to collect: with many idle
        // connections a pass would otherwise cost one receive call for each.
        if (!connection.readRequest(connection.takeReadable())) {
            dead.push_back(connectedSocket);
            continue;
        }
        bool wantsWrite = false;
        bool notify = false;
        bool transferred = false;
        connection.processRequest(wantsWrite, notify, transferred);
        if (wantsWrite) {
            writeSockets.push_back(connectedSocket);
        }
        if (transferred) {
            transferredSockets.push_back(connectedSocket);
        }
        if (notify) {
            notifyDownloadManager();
        }
    }
    for (QBNetTcpSocket* socket : dead) {
        m_connectionMap.erase(socket);
        m_tcpSocketList.erase(socket);
    }
    for (QBNetTcpSocket* socket : transferredSockets) {
        std::unique_ptr<CLICacheRequest> request = m_connectionMap[socket]->takeCacheRequest();
        QBASSERT(CLI_LOCALHOST_MANAGER, request != nullptr);
        // Ownership of the request leaves the connection here and goes as a plain pointer into the
        // transfer list, from which the engine takes it.
        lendConnectionSocket(socket, request.release());
    }
}

// Makes up for a wait that ran out: asks with a timeout of 0, thus without blocking, which sockets
// have something to collect, so that input arriving just after that wait is read in this pass.
void CLILocalhostManager::_lookForInput() {
    if (m_tcpSocketList.empty()) {
        return;
    }
    m_watchedSockets.clear();
    for (QBNetTcpSocket* socket : m_tcpSocketList) {
        if (!QBNetTcpSocketPeerEnded(socket)) {  // (readable for ever)
            m_watchedSockets.push_back(socket);
        }
    }
    static const std::list<QBNetUdpPort*> kNoUdpPorts;
    static const std::list<QBNetTcpPort*> kNoTcpPorts;
    static const std::list<QBNetTcpSocket*> kNoWriteSockets;
    m_readableSockets.clear();
    QBNetWait(kNoUdpPorts, kNoTcpPorts, m_watchedSockets, kNoWriteSockets, 0, m_readableSockets);
    _noteReadableSockets();
}

void CLILocalhostManager::_noteReadableSockets() {
    // Brokers' sockets may be among them; only connections are noted.
    for (QBNetTcpSocket* socket : m_readableSockets) {
        // Looked up rather than assumed, since the list can hold sockets that have no connection
        // here.
        auto it = m_connectionMap.find(socket);
        if (it != m_connectionMap.end()) {
            it->second->noteReadable();
        }
    }
}

void CLILocalhostManager::_reportActivity() {
    if (!m_utilityTimer.checkAndRestart()) {
        return;
    }
    // The period and the shares are read again at each tick, so changed settings take effect
    // without a restart.
    m_utilityTimer.duration = CLIConfig::UtilityCheckPeriodSec.calc64(m_config) * 1000000;
    _readShares();
    if (!m_connectionMap.empty()) {
        CLIOnlineQueue::setUserActivity(
            m_globalData,
            "Localhost connections exist: " + QBToString(static_cast<unsigned long>(m_connectionMap.size())));
    }
}

void CLILocalhostManager::_waitForActivity(const std::list<QBNetTcpSocket*>& writeSockets) {
    std::list<QBNetTcpPort*> listeners;
    if (QBGetTimeUsec() >= m_listenersPausedUntilUsec && !m_listenersHeld) {
        for (const auto& [port, listener] : m_portNumberToPortMap) {
            if (listener != nullptr) {
                listeners.push_back(listener);
            }
        }
    }
    std::list<QBNetUdpPort*> udpPorts;
    if (QBNetUdpPort* signalPort = m_signal.getUdpPort()) {
        udpPorts.push_back(signalPort);
    }
    std::list<QBNetTcpSocket*> readSockets;
    // A pipelined request already received is read on the next pass without waiting. A newcomer
    // waiting for its admission is not read (its look-up's answer wakes the thread).
    int64_t timeout = WAIT_USEC;
    for (QBNetTcpSocket* socket : m_tcpSocketList) {
        const CLILocalhostConnection& connection = *m_connectionMap[socket];
        if (connection.isAdmissionPending()) {
            continue;
        }
        if (!QBNetTcpSocketPeerEnded(socket)) {  // (readable for ever)
            readSockets.push_back(socket);
        }
        // A single such connection is enough to make the wait return at once; its bytes are
        // already in memory and the socket might never become readable again.
        if (connection.hasUnparsedInput()) {
            timeout = 0;
        }
    }
    readSockets.splice(readSockets.end(), m_validDomains.getPendingBrokers());
    // Other threads can use the manager only during this wait. The wait works on local lists, so
    // nothing guarded by the mutex is walked meanwhile; m_readableSockets is the thread's own
    // result list.
    QBMutexUnlock(_mutex);
    m_readableSockets.clear();
    const bool ready = QBNetWait(udpPorts, listeners, readSockets, writeSockets, timeout, m_readableSockets);
    // Drained before the next pass looks at its queues and lists: a signal that arrives later
    // stays in the port and ends the next wait.
    m_signal.drain();
    QBMutexLock(_mutex);
    _noteReadableSockets();
    // A wait that ran out may have ended just before bytes came (a caller driving passes by
    // hand): the next pass looks at every socket again before it reads.
    m_lookBeforeReading = !ready;
}

// ---- Engine hand-over ----

void CLILocalhostManager::notifyDownloadManager() {
    const std::string host = m_globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST);
    if (host.empty()) {
        return;
    }
    QBLOG(CLI_LOCALHOST_MANAGER, INFO, "Sending a msg to ", host, " to wake up CLIDownloadManager thread.");
    m_signal.signal(host);
    m_signal.checkPort(false);
}

void CLILocalhostManager::addCacheRequestTransfer(ICLICacheRequest* request) {
    QBScopedLock lock(m_cacheRequestTransferLock);
    m_cacheRequestTransferList.push_back(request);
}

void CLILocalhostManager::lendConnectionSocket(QBNetTcpSocket* socket, ICLICacheRequest* request) {
    QBASSERT(CLI_LOCALHOST_MANAGER, QBAssocContains(m_connectionMap, socket));
    // The socket must be marked as lent and be out of the list before the request is published,
    // because the engine may take the request and write to the socket from that moment on. The
    // signal comes last so that the woken engine finds the request.
    m_connectionMap[socket]->lendSocket();
    m_tcpSocketList.erase(socket);
    addCacheRequestTransfer(request);
    notifyDownloadManager();
}

void CLILocalhostManager::takeCacheRequests(std::list<ICLICacheRequest*>& out) {
    QBScopedLock lock(m_cacheRequestTransferLock);
    // Moves the whole list in one step and leaves it empty; the caller now owns the requests.
    out.splice(out.end(), m_cacheRequestTransferList);
}

ICLICacheRequest* CLILocalhostManager::takeCacheRequest() {
    QBScopedLock lock(m_cacheRequestTransferLock);
    if (m_cacheRequestTransferList.empty()) {
        return nullptr;
    }
    ICLICacheRequest* request = m_cacheRequestTransferList.front();
    m_cacheRequestTransferList.pop_front();
    return request;
}

void CLILocalhostManager::returnSocket(QBNetTcpSocket* socket) {
    // Called from the engine's side, so it only queues the socket under the transfer lock; the
    // connection is touched later on the manager's thread. The socket must be one that was lent,
    // as _transferTcpSockets asserts that it has a connection.
    QBScopedLock lock(m_tcpSocketTransferLock);
    m_tcpSocketTransferList.push_back(socket);
}

// ---- State ----

bool CLILocalhostManager::isPortBound(int port) const {
    auto it = m_portNumberToPortMap.find(port);
    // False both for a port that is not served and for one waiting for its next bind attempt.
    return it != m_portNumberToPortMap.end() && it->second != nullptr;
}

QBTimer CLILocalhostManager::getPortRetryTimer(int port) const {
    auto it = m_portRetryTimers.find(port);
    // A copy of the timer, or a default one for a port that has never failed.
    return it == m_portRetryTimers.end() ? QBTimer() : it->second;
}
