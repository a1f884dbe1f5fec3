// Steps an outgoing socket-layer connection (and its TLS handshake, if any) to its end.
#pragma once

#include <poll.h>

#include "QBNetTcpSocket.h"
#include "QBNetTestPeers.h"

namespace qbtest {

// Steps the connection until usable (true) or given up (false), waiting for what it asks for.
inline bool driveOpen(QBNetTcpSocket* ns) {
    for (int i = 0; i < 500; ++i) {
        int flags = -1;
        if (!QBNetTcpSocketOpenContinue(ns, &flags)) {
            return false;
        }
        if (flags == QBNetWantNothing) {
            return true;
        }
        waitFor(ns->sock, flags == QBNetWantRead ? POLLIN : POLLOUT, 10);
    }
    return false;
}

}  // namespace qbtest
