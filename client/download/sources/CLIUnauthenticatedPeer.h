// A connection that another client (or the control plane's reachability probe) opened to our QBP
// port, until its first complete message has arrived. It collects bytes (at most RECV_CHUNK per
// update, at most HEAD_LIMIT without a complete head, and not longer than TIMEOUT_USEC without
// receiving anything) and then handles exactly one message, dispatched on the end of its first
// line without regard to case:
//   - STUN_CLI_FIREWALLPING for our GUID: the QBP port is reachable; sets qbpOpen and qbpWasOpen,
//     reports CLI_CN_FIREWALLSTATUS through "CLIOnlineManager_commandQueue", clears upnpFinished
//     and has every file announced again. Any probe closes the connection without a message.
//   - CLI_CLI_CONNECT: the download manager's acceptCONNECT decides; a refusal is answered with
//     AUTH_STATUS carrying the reason.
//   - AUTH_STATUS (a HELPCONNECT): acceptHELPCONNECT decides; a refusal is answered with
//     CLI_CLI_DISCONNECT carrying the reason.
//   - anything else (a CLI_CLI_DISCONNECT first, an unknown message): refused with AUTH_STATUS.
// It never writes to the socket itself: the socket goes to a new QBP source or, with its last
// message, to the download manager's shutdown list. A peer destroyed while it still owns its
// socket sends CLI_CLI_DISCONNECT "live on destruction (...)". Bytes behind the first head are
// dropped with the peer.
//
// Owned by the download manager, which creates it on an accepted connection (Nagle off), updates
// it at once, on socket events and on its passes, and deletes it when update returns true. Only
// the thread CLIDownloadManager, under the download manager's lock; no lock of its own. Messages
// go to CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED.
#pragma once

#include <cstdint>
#include <string>

#include "CLIDownloadManager.h"
#include "CLIPeer.h"
#include "QBTimer.h"

class CLIGlobalData;
class CLISharedData;
class ICLISourceEngine;
class QBData;
struct QBNetEventSetEntry;
struct QBNetTcpSocket;

class CLIDownloadManager::UnauthenticatedPeer : public CLIDownloadManager::Peer {
public:
    // At most this many bytes are read per update.
    static constexpr int RECV_CHUNK = 32768;
    // More buffered bytes than this without a complete head end the connection.
    static constexpr size_t HEAD_LIMIT = 65536;
    // Silence longer than this ends the connection; every receive that brings bytes restarts it.
    static constexpr int64_t TIMEOUT_USEC = 10000000;

    // Takes the accepted socket, points it back to this peer and registers it in the download
    // manager's event set (which must succeed: the process ends otherwise). The three others are
    // borrowed and outlive the peer.
    UnauthenticatedPeer(CLISharedData* sharedData, CLIGlobalData* globalData, ICLISourceEngine* dlm,
                           QBNetTcpSocket* s);
    // Hands a socket it still owns to the shutdown list with the live-on-destruction DISCONNECT.
    ~UnauthenticatedPeer() override;

    // One step; true when the peer is finished and is to be deleted.
    bool update(bool readable, bool writable) override;

    // Bytes received and not yet parsed.
    size_t getBufferedBytes() const { return _recvBuffer.size(); }
    // Whether the peer still owns a socket.
    bool hasSocket() const { return _s != nullptr; }

private:
    // The steps of update; each true one ends the peer.
    bool _checkSocketDied();
    bool _checkTimedOut();
    void _receive();
    // No complete head yet: waits for more, or ends a peer that sent too much.
    bool _waitForMore();
    void _dispatch(const QBData& head);
    void _onFirewallPing(const QBData& ping);
    // CLI_CLI_CONNECT, or AUTH_STATUS (help): the engine decides; a refusal is the last message.
    void _onConnectRequest(const QBData& request, bool help);
    void _onOther(const QBData& head);
    // Removes the event-set entry, detaches the socket and gives it up to the caller.
    QBNetTcpSocket* _releaseSocket();
    // Hands a socket still owned to the shutdown list, with the live-on-destruction DISCONNECT
    // when withReason, else without a message.
    void _close(bool withReason);

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    ICLISourceEngine* _dlm;
    QBNetTcpSocket* _s;                    // owned while set
    QBNetEventSetEntry* _entry = nullptr;  // null once removed
    std::string _recvBuffer;
    QBTimer _timer;
    std::string _host;  // the remote "ip:port", for the log
};
