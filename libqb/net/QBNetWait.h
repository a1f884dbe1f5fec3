// The one-shot wait of a thread that serves sockets: after one pass of work, wait at most a
// given time until one of its handles is ready. Reports whether anything happened (and, in its
// second form, which read sockets have something to collect); the caller then polls its handles
// (receive on sockets and UDP ports, accept on TCP ports).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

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

// The same wait; readable receives (appended, in the order of readSockets) every read socket that
// has something to collect: data, the end of the stream, an error, or a state this wait changed
// (a completed or failed connect), or that the wait could not watch (a DEAD socket, or one past
// the sets' capacity). After a failed wait every read socket is there. A read socket
// not named has nothing to receive now, so a caller may skip receiving on it.
bool QBNetWait(const std::list<QBNetUdpPort*>& udpPorts, const std::list<QBNetTcpPort*>& tcpPorts,
               const std::list<QBNetTcpSocket*>& readSockets, const std::list<QBNetTcpSocket*>& writeSockets,
               int64_t timeout, std::vector<QBNetTcpSocket*>& readable);
