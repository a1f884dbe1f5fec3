// The one UDP port of the Mega transport. It opens the port on any interface with a port the
// system picks (and re-opens it with back-off when it dies), reads every datagram, hands Mega
// packets to their sockets (SYNs by token, everything else by slot number), keeps SYNs that
// arrive before their socket exists for 5 s, learns this client's external address from the
// peers' SYNACKs, steps every socket once per pass and deletes the sockets that were closed.
// "QBP/2.0" datagrams are NAT-discovery answers: the port queues them (at most 100) for the
// NAT type detection, which sends its own requests through send().
//
// It sends only to the addresses it is given: the peers' descriptors and the answers to the
// packets they sent. Owns its UDP port and its sockets: a socket lives from openSocket until
// updateSockets deletes it after closeSocket; sockets still held when the port is deleted are
// deleted with it (their owners are gone by then). Owned by the download manager. Used only on
// the download-manager thread, under the download manager's lock; no lock of its own.
// Messages go to QB_MEGA_PORT; a failed event-set registration or a null socket handed to
// closeSocket ends the process.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIPeer.h"
#include "CLIMegaPacket.h"
#include "QBNetUdpPort.h"
#include "QBTimer.h"

class CLIMegaSocket;
class QBJsonLockingData;
struct QBNetEventSet;
struct QBNetEventSetEntry;
struct QBNetUdpPort;

class CLIMegaPort {
public:
    static constexpr int64_t REOPEN_INTERVAL_USEC = 250000;
    static constexpr int64_t MAX_REOPEN_INTERVAL_USEC = 1800000000;
    static constexpr int64_t CLOSED_WAIT_USEC = 500000;
    static constexpr int64_t OPEN_WAIT_USEC = 250000;
    static constexpr int64_t SLOW_LOOP_USEC = 5000000;
    static constexpr size_t MAX_QBP_QUEUE = 100;
    static constexpr size_t MAX_UNMATCHED_SYNS = 256;
    static constexpr int64_t UNMATCHED_SYN_USEC = 5000000;
    static constexpr size_t MAX_SLOTS = 65536;
    static constexpr int64_t SILENT_SOCKET_USEC = 10000000;
    static constexpr int64_t SOCKET_DEADLINE_USEC = 1000000;
    // Asked of the system for the UDP port (it caps the value at its own maximum).
    static constexpr int RECEIVE_BUFFER_BYTES = 2 << 20;
    // Datagrams read, or sent by the sockets' step and by the answers to what arrived, in one
    // system call at most.
    static constexpr size_t BATCH_DATAGRAMS = 64;

    // One socket and the peer it serves (none while unowned).
    struct SocketInfo {
        CLIMegaSocket* socket;
        CLIPeer* owner;
    };

    // config: the client configuration (borrowed; read when a socket is created).
    explicit CLIMegaPort(QBJsonLockingData& config);
    virtual ~CLIMegaPort();
    CLIMegaPort(const CLIMegaPort&) = delete;
    CLIMegaPort& operator=(const CLIMegaPort&) = delete;

    // Registers the open port in the event set (remove clear) or takes it out (remove set, or
    // the port closed). Called with remove clear before every wait, with remove set before the
    // port is deleted.
    void updateEventSet(QBNetEventSet* eventSet, bool remove);
    // One datagram to host "ip:port"; only logged while the port is closed.
    void send(const std::string& host, const char* bytes, size_t length);
    // The oldest queued "QBP/2.0" datagram; false when none waits.
    bool popQbpPacket(std::string& from, std::string& datagram);
    std::string getLocalAddress() const { return m_localAddress; }
    std::string getExternalAddress() const { return m_externalAddress; }
    // The NAT type detection sets the mapping it settled.
    void setExternalAddress(const std::string& address) { m_externalAddress = address; }

    // A new connection to the peer with this descriptor and token (owned by the port).
    CLIMegaSocket* openSocket(const std::string& descriptor, int token);
    // Starts closing a connection; the port deletes it once it is finished.
    void closeSocket(CLIMegaSocket* s);
    // The per-pass step; returns the longest wait before the next call (µs).
    int64_t update();
    // Reads and dispatches every waiting datagram; sockets gets every socket a packet reached.
    void processPackets(std::set<CLIMegaSocket*>& sockets);
    // Handles one datagram that arrived from sender (what processPackets does with each).
    void dispatch(const std::string& datagram, const std::string& sender, std::set<CLIMegaSocket*>& sockets);
    // A snapshot of the sockets in the slot table with their owners, in slot order.
    std::vector<SocketInfo> getSockets() const;

    uint64_t m_sendRateLimit = 0;  // bytes per second, 0 = no limit

    // For tests: the open UDP handle (null while closed), the slot table's size, the interval
    // of the re-open timer and the number of queued unmatched SYNs and closing sockets.
    QBNetUdpPort* getUdpPort() const { return m_udpPort; }
    size_t getSlotCount() const { return m_slots.size(); }
    int64_t getReopenIntervalUsec() const { return m_reopenTimer.duration; }
    size_t getUnmatchedSynCount() const { return m_unmatchedSyns.size(); }
    size_t getClosingSocketCount() const { return m_closingSockets.size(); }

    // True for 10/8, 169.254/16, 192.168/16, 172.16/12 ("a.b.c.d" or "a.b.c.d:port").
    static bool isPrivateAddress(const std::string& hostPort);

private:
    struct UnmatchedSyn {
        int64_t receivedUsec;
        std::string sender;
        CLIMegaPacket syn;
    };

    bool _openPort();
    bool _checkAlive();
    void _updateLoopTimer();
    int64_t _updateSockets();

    // _updateSockets, in order.
    void _expireUnmatchedSyns();
    void _shrinkSlotTable();
    void _computeBudget();
    int64_t _stepSockets();
    void _deleteFinishedSockets();

    // dispatch.
    void _queueQbp(const std::string& datagram, const std::string& sender);
    void _onSYN(const CLIMegaPacket& packet, const std::string& sender, std::set<CLIMegaSocket*>& sockets);
    void _onSYNACKAddress(const CLIMegaPacket& packet);

    // openSocket: the slot of a new socket.
    void _assignSlot(CLIMegaSocket* s, const std::string& descriptor);
    void _removeEventSetEntry();
    // Sends the datagrams gathered while batching.
    void _flushOutgoing();

    QBJsonLockingData& m_config;
    QBNetUdpPort* m_udpPort = nullptr;
    std::string m_localAddress;
    std::string m_externalAddress;
    std::deque<std::pair<std::string, std::string>> m_qbpQueue;
    QBTimer m_reopenTimer;
    int64_t m_lastUpdateUsec;
    std::vector<CLIMegaSocket*> m_slots;
    std::list<CLIMegaSocket*> m_closingSockets;
    std::deque<UnmatchedSyn> m_unmatchedSyns;
    std::set<CLIMegaSocket*> m_ownedSockets;  // every socket not yet deleted, slotless ones included
    int64_t m_budgetUsec = 0;
    uint64_t m_sendBudget = 0;
    QBNetEventSetEntry* m_eventSetEntry = nullptr;
    QBNetEventSet* m_eventSet = nullptr;
    // While the sockets step and while received packets are handled, send() gathers datagrams
    // (the first m_outgoingCount entries of m_outgoing) instead of sending each at once.
    bool m_batching = false;
    std::vector<QBNetUdpDatagram> m_outgoing;
    size_t m_outgoingCount = 0;
    std::vector<QBNetUdpDatagram> m_incoming;
};
