/*
 * Opens a TCP socket toward the proxy, polls its state until it is connected, dead or out of
 * checks, and empties the caller's text unless the connection was confirmed.
 */
#include "QBNetCheckProxyConnection.h"

#include "QBLog.h"
#include "QBNetTcpSocket.h"
#include "QBThread.h"

namespace {

constexpr int64_t CHECK_INTERVAL_USEC = 10000;

}  // namespace

void QBNetCheckProxyConnection(std::string& proxy, int checks) {
    std::string endpoint = !proxy.empty() && proxy[0] == '$' ? proxy.substr(1) : proxy;
    QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, endpoint);
    bool reached = false;
    if (ns != nullptr) {
        // A refused or failed connect ends the socket DEAD; there is nothing more to wait for.
        for (int check = 0; check < checks && ns->state != QBNetTcpSocket::DEAD; ++check) {
            _QBCheckTCPConnectedState(ns);
            if (ns->state == QBNetTcpSocket::CONNECTED) {
                break;
            }
            if (ns->state != QBNetTcpSocket::DEAD) {
                QBThreadSleep(CHECK_INTERVAL_USEC);
            }
        }
        // CONNECTED alone is not enough: the socket must also be able to name its peer, so an
        // empty name or "(shutdown)" counts as not reached.
        if (ns->state == QBNetTcpSocket::CONNECTED) {
            std::string peer = QBNetTcpSocketGetRemoteHost(ns);
            reached = !peer.empty() && peer != "(shutdown)";
        }
    }
    if (reached) {
        QBLOG(QB_NET, INFO, "Connection to the proxy could be established.");
        QBNetTcpSocketClose(ns);
        return;
    }
    QBLOG(QB_NET, WARN, "Removing proxy '", proxy, "' because TCP connection failed.");
    // The socket is null when the open itself failed; otherwise it is closed here whatever state
    // it ended in.
    if (ns != nullptr) {
        QBNetTcpSocketClose(ns);
    }
    proxy.clear();
}
