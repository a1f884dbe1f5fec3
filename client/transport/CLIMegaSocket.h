// One connection to one peer over the Mega port. Both clients open a socket for each other with
// the same token at about the same time; each side sends SYNs on up to two routes (the peer's
// LAN address when both sit behind the same NAT, and its public address) and the route whose
// SYNACK comes back first, or a faster one later, carries the data. Once established, the
// payloads the owner queued leave as DATA packets with 16-bit sequence numbers, paced by the
// congestion control (CLITcpSender); every DATA is acknowledged by its own ACK and the owner
// learns for every number whether it was acknowledged, dropped, timed out or cleared. The
// socket never sends a DATA twice. Received payloads go to the owner in arrival order,
// duplicates included. An idle established socket sends a keep-alive each second; their
// results never reach the owner.
//
// Created and deleted only by its CLIMegaPort (openSocket / updateSockets after closeSocket),
// which steps it once per pass and hands it the packets addressed to it. The owner (a Fennic
// source or the pooled Mega peer) is a plain pointer the owner sets itself. Used only on the
// download-manager thread, under the download manager's lock; no lock of its own. Messages go
// to QB_MEGA_SOCKET; a broken precondition ends the process.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIPeer.h"
#include "CLIMegaPacket.h"
#include "CLITcpSender.h"
#include "ICLIMegaSocket.h"
#include "QBTimer.h"

class CLIMegaPort;

class CLIMegaSocket : public ICLIMegaSocket {
public:
    enum State : int {
        CONNECTING = 0,   // created, not yet stepped
        SYN_SENT = 1,     // sending SYNs, nothing heard from the peer
        SYN_RCVD = 2,     // the peer's SYN arrived; sending SYNs and answering SYNACKs
        SYN_MATCHED = 3,  // as SYN_RCVD, with a SYN that waited in the port before the socket existed
        ESTAB = 4,        // data flows
        CLOSING = 5,      // closed by the owner while established; sending FINs
        CLOSED = 6,       // the peer sent FIN
        CLEANUP = 7,      // finished; the port deletes the socket
    };

    // Received payloads the owner has not taken yet; a DATA beyond them is dropped without an
    // ACK (the peer's congestion control sees it lost), so that a socket whose owner does not
    // read (or that no owner holds) cannot grow without bound.
    static constexpr size_t MAX_RECV_QUEUE = 1024;

    // One route to the peer, with its own pacing.
    class MegaHost {
    public:
        // "ip:port"; empty or "0.0.0.0:0" when the route does not exist.
        std::string m_host;
        int64_t m_lastSendUsec = 0;  // 0 = never sent

        // Sends the packet when the route may send at `rate` packets per second (several copies,
        // at most 10, after a late pass); returns the microseconds until it may send again.
        // bytesSent grows by the bytes that left.
        int64_t send(CLIMegaPort* port, int64_t rate, const std::string& packet, int64_t& bytesSent);
        bool exists() const { return !m_host.empty() && m_host != "0.0.0.0:0"; }
    };

    // Statistics as getStatistics reports them.
    struct Statistics {
        int64_t packetsSent = 0;
        int64_t packetsAcknowledged = 0;
        int64_t dataPacketsReceived = 0;
        int64_t outOfOrderPackets = 0;
        int64_t rttUsec = 0;
        int64_t bytesSent = 0;
        int64_t bytesReceived = 0;
    };

    // address: the peer's connectivity descriptor (must be valid); token 0..65535; port not null.
    CLIMegaSocket(CLIMegaPort* port, const std::string& address, int token, bool tryLocal, int64_t minRtoUsec,
                  int64_t minStoUsec);
    ~CLIMegaSocket() override;
    CLIMegaSocket(const CLIMegaSocket&) = delete;
    CLIMegaSocket& operator=(const CLIMegaSocket&) = delete;

    // ---- The owner's side ----
    // Queues one DATA packet; its sequence number, or -1 when the queue is full.
    int queuedSend(size_t length, const char* bytes);
    // The oldest received payload and its sequence number; false when none waits.
    bool recv(std::string& payload, uint16_t& seqNum);
    // Appends the pending delivery events in order; false (nothing appended) when there are none.
    bool takeEvents(std::vector<CLITcpDeliveryEvent>& out);
    // Reports every queued packet as cleared and gives their sequence numbers back.
    void flushSendQueue();
    void getTimestamps(int64_t& createdUsec, int64_t& establishedUsec, int64_t& lastRecvUsec) const;
    Statistics getStatistics() const;

    // ICLIMegaSocket (the pooled Mega peer).
    bool recv(std::string& payload) override;
    bool isPastEstab() const override { return m_state > ESTAB; }
    void takeEvents() override;
    void setOwner(CLIPeer* owner) override { m_owner = owner; }

    CLIPeer* getOwner() const { return m_owner; }
    std::string getAddress() const { return m_address; }
    const char* getStateName() const { return stateName(m_state); }
    static const char* stateName(int state);
    int getState() const { return m_state; }
    int getOurSlot() const { return m_ourSlot; }
    int getTheirSlot() const { return m_theirSlot; }
    uint16_t getToken() const { return m_token; }
    size_t getSendQueueLength() const { return m_sendQueue.size(); }
    uint32_t getSendQueueLimit() const { return m_sendQueueLimit; }
    bool getThrottle() const { return m_throttle; }
    void setThrottle(bool throttle) { m_throttle = throttle; }
    bool getTryLocal() const { return m_tryLocal; }
    // The route chosen for data; empty until a SYNACK or SYNACKACK chose one.
    std::string getRoute() const { return m_route.m_host; }
    std::string getRemoteRoute() const { return m_remoteRoute.m_host; }
    // Whether a packet from sender ("ip:port") comes from this connection's peer: one of its
    // routes (the chosen one, the public one as its SYN adopted it, the LAN one). The port
    // hands a socket no packet from anyone else, so that a third party who guesses a slot can
    // neither close the connection nor feed it data, acknowledgements or a route.
    bool isFromPeer(const std::string& sender) const;
    size_t getRecvQueueLength() const { return m_recvQueue.size(); }

    // ---- The port's side: packet fields arrive in host order ----
    void setOurSlot(int slot) { m_ourSlot = slot; }
    void onSYN(const std::string& sender, const CLIMegaPacket& syn, bool matched);
    // False when the SYNACK does not answer this connection's SYN (a foreign token).
    bool onSYNACK(const CLIMegaPacket& packet, const std::string& sender);
    void onSYNACKACK(const std::string& sender);
    void onACK(const CLIMegaPacket& packet);
    void onDATA(const std::string& datagram, const std::string& sender, const CLIMegaPacket& packet);
    void onFIN(const std::string& sender);
    void onFINACK();
    void onClose();
    // One step of the port's pass: may lower deadlineUsec and spend budget.
    void onUpdate(int64_t& deadlineUsec, int slot, uint64_t& budget);

private:
    // Counts a received control packet.
    void _received(size_t bytes);
    void _sendRaw(const std::string& host, const std::string& packet, size_t payloadLength);
    uint16_t _slotOrNone(int slot) const { return slot < 0 ? CLIMegaPacket::NO_SLOT : static_cast<uint16_t>(slot); }
    void _enterEstab();
    // "<prefix>Socket '<address>' received <packet> from '<sender>' while in state '<state>" (logs only).
    std::string _head(const char* packetName, const std::string& sender) const;

    // onUpdate by state.
    void _updateConnecting(int64_t& deadlineUsec, int slot);
    void _updateEstab(int64_t& deadlineUsec, uint64_t& budget);
    void _updateClosing(int64_t& deadlineUsec);

    // _updateEstab, in order.
    void _collectSenderEvents();
    void _sendQueued(int64_t& localDeadlineUsec, uint64_t& budget);
    void _growQueueLimit(bool wasFull);
    void _sendKeepAlive(int64_t& localDeadlineUsec);

    CLIMegaPort* m_port;
    int m_state = CONNECTING;
    std::string m_address;
    std::string m_logPrefix;
    uint16_t m_token;
    int64_t m_createdUsec;
    bool m_tryLocal;
    bool m_throttle = false;
    int64_t m_establishedUsec = 0;
    int64_t m_lastRecvUsec;
    int64_t m_dataPacketsReceived = 0;
    int64_t m_outOfOrderPackets = 0;
    int64_t m_payloadBytesReceived = 0;
    int64_t m_headerBytesReceived = 0;
    int64_t m_headerBytesSent = 0;
    std::deque<std::string> m_sendQueue;
    uint32_t m_sendQueueLimit = 4;
    std::deque<std::pair<std::string, uint16_t>> m_recvQueue;
    std::vector<CLITcpDeliveryEvent> m_events;
    uint16_t m_nextSeqNum;
    int64_t m_payloadBytesQueued = 0;
    CLIPeer* m_owner = nullptr;
    int m_ourSlot = -1;
    int m_theirSlot = -1;
    MegaHost m_localRoute;
    MegaHost m_remoteRoute;
    MegaHost m_route;
    CLITcpSender m_sender;
    int m_highestSeqNum = -1;
    QBTimer m_keepAliveTimer;
    int64_t m_bestRttUsec = 0;
    std::set<uint16_t> m_keepAliveSeqNums;

    static constexpr uint32_t MAX_SEND_QUEUE = 128;
};
