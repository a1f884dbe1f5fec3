/*
 * Holds an incoming connection until its first complete message shows what it is for. update
 * checks the socket and the timer, reads, and passes the parsed head to one handler, which either
 * offers the socket to the download manager or sends it off to be closed. A true result from
 * update means the object is done and must not be updated again. The socket leaves through
 * _releaseSocket, which clears the members, so the destructor can close what is left without
 * touching a socket that was handed over.
 */
#include "CLIUnauthenticatedPeer.h"

#include "CLIGlobalData.h"
#include "CLIProtocol.h"
#include "CLISharedData.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"
#include "QBTimeClock.h"

using namespace CLIProtocol;
using namespace CLIProtocol::QbpSource;

CLIDownloadManager::UnauthenticatedPeer::UnauthenticatedPeer(CLISharedData* sharedData, CLIGlobalData* globalData,
                                               ICLISourceEngine* dlm, QBNetTcpSocket* s)
    : _sharedData(sharedData), _globalData(globalData), _dlm(dlm), _s(s) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, _s);
    // Taken while the connection is fresh: a socket that died later no longer knows its peer.
    _host = QBNetTcpSocketGetRemoteHost(_s);
    // The duration is set before the restart, so the timer is fully set up before the socket is
    // registered for events.
    _timer.duration = TIMEOUT_USEC;
    _timer.restart();
    QBNetTcpSocketSetData(_s, this);
    _entry = _dlm->addTCPSocketEntry(_s, this);
    QBASSERT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, _entry);
}

CLIDownloadManager::UnauthenticatedPeer::~UnauthenticatedPeer() {
    // Does nothing when a handler has already released the socket. After a death or a timeout the
    // socket is still held, and this is where it is let go.
    _close(true);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, !_s);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, !_entry);
}

bool CLIDownloadManager::UnauthenticatedPeer::update(bool, bool) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, _s);
    // Both cases return with the socket still open here; the destructor composes the last message
    // from its state.
    if (_checkSocketDied() || _checkTimedOut()) {
        return true;
    }
    _receive();
    QBData head;
    const size_t used = head.deserialize(_recvBuffer, false);
    // Zero means that the buffer does not hold a complete head yet; what was read stays for the
    // next call.
    if (used == 0) {
        return _waitForMore();
    }
    _recvBuffer.erase(0, used);
    _dispatch(head);
    // Whichever handler ran, the socket has been released by now, so the object has nothing more
    // to wait for.
    return true;
}

bool CLIDownloadManager::UnauthenticatedPeer::_checkSocketDied() {
    if (QBNetTcpSocketIsAlive(_s)) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, WARN, "Unauthenticated peer connection from '", _host,
          "' died prematurely, closing.");
    return true;
}

bool CLIDownloadManager::UnauthenticatedPeer::_checkTimedOut() {
    if (!_timer.isExpired()) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, WARN, "Unauthenticated peer connection from '", _host,
          "' timed out after ", static_cast<long long>((QBGetTimeUsec() - _timer.start) / 1000000),
          "s, closing.");
    return true;
}

void CLIDownloadManager::UnauthenticatedPeer::_receive() {
    if (QBNetTcpSocketRecvAppend(_s, _recvBuffer, RECV_CHUNK) > 0) {
        // Restarted by arriving bytes, so the limit is on silence and not on the total time a head
        // may take.
        _timer.restart();
    }
}

bool CLIDownloadManager::UnauthenticatedPeer::_waitForMore() {
    // Bounds what a peer can make this object store before it has said who it is.
    if (_recvBuffer.size() > HEAD_LIMIT) {
        QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, WARN,
              "Receive buffer is too big and we haven't parsed a message, bufsz: ", _recvBuffer.size(),
              ", closing.");
        _close(true);
        return true;
    }
    QBNetEventSetUpdateEntry(_entry, QBNetWantRead);
    QBNetTcpSocketSetData(_s, this);
    return false;
}

// Chooses by the first line of the head. Each branch must release the socket, because update
// reports the object as done straight afterwards.
void CLIDownloadManager::UnauthenticatedPeer::_dispatch(const QBData& head) {
    const std::string& firstLine = head.getMethod();
    if (isMessage(firstLine, StunCliFirewallPing::NAME)) {
        _onFirewallPing(head);
    } else if (isMessage(firstLine, CliCliConnect::NAME)) {
        _onConnectRequest(head, false);
    } else if (isMessage(firstLine, AuthStatus::NAME)) {
        _onConnectRequest(head, true);
    } else {
        _onOther(head);
    }
}

void CLIDownloadManager::UnauthenticatedPeer::_onFirewallPing(const QBData& ping) {
    const std::string& theirs = ping.getValue(StunCliFirewallPing::GUID);
    const std::string mine = _globalData->getString(CLIGlobalData::GUID);
    // A probe without a GUID is never ours, even while our own GUID is not known yet.
    if (theirs.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO,
              "Received STUN_CLI_FIREWALLPING on QBP port but no GUID specified, ignoring.");
    } else if (!QBEqualsI(theirs, mine)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO,
              "Received STUN_CLI_FIREWALLPING on QBP port but GUIDs differ; mine is '", mine,
              "', but PING message was, ignoring: '", ping.serialize(), "'.");
    } else {
        // The contains check separates "not known yet" from "known to be closed": just the second
        // counts as a change worth logging. It has to come before the flag is set to true below.
        if (_globalData->getData().contains(CLIGlobalData::QBP_WAS_OPEN) &&
            !_globalData->test(CLIGlobalData::QBP_WAS_OPEN)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO,
                  "Connectivity changed from non-accessable to accessable.");
        }
        _globalData->setBool(CLIGlobalData::QBP_OPEN, true);
        _globalData->setBool(CLIGlobalData::QBP_WAS_OPEN, true);
        QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO,
              "Received STUN_CLI_FIREWALLPING on our QBP port, notifying the CN.");
        _sharedData->enqueue(CLISharedData::ONLINE_MANAGER_QUEUE,
                              CliCnFirewallStatus::make(_globalData->calc64(CLIGlobalData::QBP_PORT)));
        _globalData->setBool(CLIGlobalData::UPNP_FINISHED, false);
        _dlm->clearAdded();
    }
    // Reached for a missing, a foreign and a matching GUID alike; the connection is closed without
    // composing a disconnect message.
    _close(false);
}

void CLIDownloadManager::UnauthenticatedPeer::_onConnectRequest(const QBData& request, bool help) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, _entry);
    // Released before the offer, so the manager receives a socket with no event entry and no
    // pointer to this object, which it can register for a new owner.
    QBNetTcpSocket* s = _releaseSocket();
    const char* kind = help ? "HELPCONNECT" : "CONNECT";
    QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO, "Received ", kind, " request from '", _host, "'");
    std::string reason;
    // On success the socket belongs to the manager and must not be touched here. On refusal it is
    // still ours to shut down, and reason holds the text for the answer.
    if (help ? _dlm->acceptHELPCONNECT(request, s, reason) : _dlm->acceptCONNECT(request, s, reason)) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, WARN, "Refusing incoming ", kind, " from '", _host, "' because '",
          reason, "', responding and closing:\n", request.serialize());
    // The helper that connected to us expects a DISCONNECT; a downloader expects an answer.
    _dlm->addShutdownSocket(help ? CliCliDisconnect::make(reason) : AuthStatus::makeReply(reason), s);
}

void CLIDownloadManager::UnauthenticatedPeer::_onOther(const QBData& head) {
    const std::string reason = isMessage(head.getMethod(), CliCliDisconnect::NAME)
                                   ? Reason::prematureDisconnect(head.getValue(CliCliDisconnect::REASON))
                                   : Reason::unrecognizedRequest(head.getMethod());
    QBLOG(CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED, INFO, "Refusing incoming connection from '", _host, "' because '",
          reason, "'");
    // A peer that sent a disconnect gets the same kind of reply as one that sent something
    // unknown; just the reason differs.
    _dlm->addShutdownSocket(AuthStatus::makeReply(reason), _releaseSocket());
}

// Gives up ownership: the caller must pass the returned socket on or close it. A second call
// returns null.
QBNetTcpSocket* CLIDownloadManager::UnauthenticatedPeer::_releaseSocket() {
    if (_entry != nullptr) {
        _dlm->removeTCPSocketEntry(_entry);
        _entry = nullptr;
    }
    QBNetTcpSocket* s = _s;
    if (s != nullptr) {
        // This object is about to go away, so the socket must not keep pointing to it.
        QBNetTcpSocketSetData(s, nullptr);
    }
    _s = nullptr;
    return s;
}

void CLIDownloadManager::UnauthenticatedPeer::_close(bool withReason) {
    std::string lastMessage;
    // The message is built before the release, because the liveness check needs _s. The reason is
    // chosen from three facts: whether unparsed bytes remain, whether the socket is alive and
    // whether the timer has expired.
    if (withReason && _s != nullptr) {
        lastMessage = CliCliDisconnect::make(Reason::liveOnDestruction(
            _recvBuffer.empty(), QBNetTcpSocketIsAlive(_s), _timer.isExpired()));
    }
    QBNetTcpSocket* s = _releaseSocket();
    // A null socket means it was handed over earlier, which makes repeated closing harmless.
    if (s != nullptr) {
        _dlm->addShutdownSocket(lastMessage, s);
    }
}
