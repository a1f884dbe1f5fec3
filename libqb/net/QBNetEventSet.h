// Event sets: a thread's standing registration of handles (TCP sockets, listening TCP ports,
// UDP ports), each with the readiness its owner wants, and the wait that returns the handles
// that fired. An event set and its entries belong to one thread.
//
// Owners keep a socket entry's wanted flags current (QBNetWantRead, QBNetWantWrite, as
// QBNetTcpSocketOpenContinue reports them); a CONNECTING socket is watched for both regardless.
// An event with flags 0 means the socket is DEAD: the owner closes it and removes its entry.
// An owner removes an entry before closing its handle, and every entry before closing the set.
#pragma once

#include <cstdint>
#include <list>

#include "QBNetTcpPort.h"
#include "QBNetUdpPort.h"

// One registered handle. Created by the add operations, freed by QBNetEventSetRemoveEntry.
struct QBNetEventSetEntry {
    enum Type : int32_t { TCP_SOCKET = 0, TCP_PORT = 1, UDP_PORT = 2 };

    void* handle = nullptr;  // the QBNetTcpSocket, QBNetTcpPort or QBNetUdpPort, by type
    int32_t type = TCP_SOCKET;
    // QBNetWantRead | QBNetWantWrite, 0 when added. Only socket entries use them; ports are
    // always watched for reading.
    int32_t wantedFlags = 0;
};

// Created by QBNetEventSetOpen, freed by QBNetEventSetClose.
struct QBNetEventSet {
    std::list<QBNetEventSetEntry*> entryList;  // in the order of adding
};

// Readiness in an event: readable, writable, or both; 0 for a socket that failed.
constexpr int32_t QBNetEventReadable = 1;
constexpr int32_t QBNetEventWritable = 2;

// One entry that fired in a wait.
struct QBNetEvent {
    QBNetEventSetEntry* entry = nullptr;
    int32_t type = QBNetEventSetEntry::TCP_SOCKET;  // the entry's type
    int32_t flags = 0;
    void* handle = nullptr;  // the entry's handle
};

QBNetEventSet* QBNetEventSetOpen();

// Frees the set (not its entries: remove them first; a set still holding entries is warned
// about).
void QBNetEventSetClose(QBNetEventSet* es);

// New entries at the end of the set, with wanted flags 0. The same handle added twice makes
// two entries.
QBNetEventSetEntry* QBNetEventSetAddTCPSocketEntry(QBNetEventSet* es, QBNetTcpSocket* s);
QBNetEventSetEntry* QBNetEventSetAddTCPPortEntry(QBNetEventSet* es, QBNetTcpPort* p);
QBNetEventSetEntry* QBNetEventSetAddUDPPortEntry(QBNetEventSet* es, QBNetUdpPort* p);

// Removes the entry from the set and frees it (an entry not in the set is warned about and
// freed all the same).
void QBNetEventSetRemoveEntry(QBNetEventSetEntry* entry, QBNetEventSet* es);

void QBNetEventSetUpdateEntry(QBNetEventSetEntry* entry, int32_t wantedFlags);
int32_t QBNetEventSetGetFlags(QBNetEventSetEntry* entry);

// Waits at most timeout microseconds (>= 0) until an entry's handle is ready and appends one
// event per entry that fired, in the order of the entries. Socket entries: a CONNECTING socket
// whose connect completed becomes CONNECTED (event writable), one whose connect failed becomes
// DEAD (event 0); a socket reporting an error becomes DEAD (event 0), whatever it wanted;
// otherwise readable / writable as wanted. Port entries: readable. Each of the read, write and
// error sets watches at most QBNetWaitSetCapacity descriptors. With nothing to wait on it
// sleeps the whole timeout and returns false; otherwise true when the event list is not empty
// afterwards.
bool QBNetEventSetWait(QBNetEventSet* es, int64_t timeout, std::list<QBNetEvent>& events);
