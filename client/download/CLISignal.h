// The wake-up signal of a thread that waits on sockets: a UDP port on 127.0.0.1 that sits in
// the owner's event set. Its address ("127.0.0.1:<port>") is published in the client-wide data
// under the owner's key; another thread that has posted work for the owner sends one byte to
// that address, which ends the owner's wait at once. Datagrams carry no meaning: the owner
// drains and discards them.
//
// The owner calls checkPort(true) at its thread start, checkPort(false) and updateEventSet on
// every pass, drain after a wait that returned events, and closePort then updateEventSet at
// its thread end, before it closes the event set. A port that cannot be opened is retried
// after 1, 2, 4 ... at most 60 seconds; a port that dies is reopened about a second later.
// The key holds a value exactly while the port is open.
//
// Every operation holds the object's own lock. Messages go to CLI_SIGNAL (the per-send trace
// to CLI_DOWNLOAD_MANAGER).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QBGlobalData.h"
#include "QBSynchronizedObject.h"
#include "QBTimer.h"

class CLIGlobalData;
struct QBNetEventSet;
struct QBNetEventSetEntry;
struct QBNetUdpPort;

class CLISignal {
public:
    // Opens a UDP port on the given "host:port"; null on failure.
    using PortOpener = std::function<QBNetUdpPort*(const std::string& host)>;

    static constexpr int64_t MIN_RETRY_USEC = 1000000;
    static constexpr int64_t MAX_RETRY_USEC = 60000000;

    // Both borrowed. Erases the key, so that no address left from an earlier run is used.
    CLISignal(CLIGlobalData& globalData, const QBGlobalData::StringKey& hostKey);
    // Closes nothing: the owner closes the port and removes the entry before (warned when not).
    virtual ~CLISignal();
    CLISignal(const CLISignal&) = delete;
    CLISignal& operator=(const CLISignal&) = delete;

    // Opens the port when none is open and the retry time has come (or force is set), and
    // closes a port that died so that it is reopened later.
    void checkPort(bool force);
    // Sends one byte from this object's port to host, another owner's published address (it
    // must begin with "127.0.0.1:"). False for another host or without an open port.
    bool signal(const std::string& host);
    // Reads and discards every datagram waiting on the port.
    void drain();
    // Erases the key and closes the port (its event-set entry is removed first).
    void closePort();
    // Keeps the port's entry in the owner's event set in step with the port.
    void updateEventSet(QBNetEventSet* eventSet);

    // The name of the key under which the address is published.
    const std::string& getHostKeyName() const { return m_hostKey.toString(); }
    // The open port (null when none), for the owner's waits.
    QBNetUdpPort* getUdpPort();
    QBNetEventSetEntry* getEventSetEntry();
    // The retry timer as it stands (start 0 after a successful open).
    QBTimer getRetryTimer();
    // Replaces the way ports are opened (tests make it fail).
    void setPortOpener(PortOpener opener);

private:
    // Removes the event-set entry (when one exists) and closes the port. Caller holds the lock.
    void _closeUdpPort();

    CLIGlobalData& m_globalData;
    const QBGlobalData::StringKey& m_hostKey;
    QBNetUdpPort* m_udpPort = nullptr;
    QBTimer m_retryTimer;
    QBSynchronizedObject m_lock;
    QBNetEventSetEntry* m_eventSetEntry = nullptr;
    // The set that holds m_eventSetEntry.
    QBNetEventSet* m_eventSet = nullptr;
    PortOpener m_openPort;
};
