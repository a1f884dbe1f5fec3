// The one-shot wait of a thread that serves sockets: after one pass of work, wait at most a
// given time until one of its handles is ready. Only reports whether anything happened; the
// caller then polls its handles (receive on sockets and UDP ports, accept on TCP ports).
#pragma once

#include <cstdint>
#include <list>

#include "QBNetTcpPort.h"
#include "QBNetUdpPort.h"

// Waits at most timeout microseconds (>= 0) for: data on the alive UDP and TCP ports, data on
// the read sockets, room on the write sockets (DEAD sockets and dead ports are skipped). Also
// carries connects on: a CONNECTING read socket becomes CONNECTED when its connect completed,
// DEAD when it failed; a read socket or port that reports an error becomes DEAD / not alive.
// With nothing to wait on it sleeps the whole timeout. Each of the read, write and error sets
// watches at most QBNetWaitSetCapacity descriptors. True when something was ready (or the
// wait failed), false on timeout.
bool QBNetWait(const std::list<QBNetUdpPort*>& udpPorts, const std::list<QBNetTcpPort*>& tcpPorts,
               const std::list<QBNetTcpSocket*>& readSockets, const std::list<QBNetTcpSocket*>& writeSockets,
               int64_t timeout);
