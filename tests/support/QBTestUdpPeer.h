// Test helper: a UDP socket on a loopback address (127.0.0.1 unless told otherwise; any
// 127.x.y.z works on Linux) that stands in for a peer of the code under test: it receives
// datagrams with a bounded wait and sends datagrams to loopback ports. Owned by one test
// thread; the destructor closes it.
#pragma once

#include <cstdint>
#include <string>

class QBTestUdpPeer {
public:
    // Binds address:port (port 0 for an ephemeral one); check bound() afterwards.
    explicit QBTestUdpPeer(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~QBTestUdpPeer();
    QBTestUdpPeer(const QBTestUdpPeer&) = delete;
    QBTestUdpPeer& operator=(const QBTestUdpPeer&) = delete;

    bool bound() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    // "address:port"
    std::string endpoint() const;

    // The next datagram within timeoutMs into datagram, its sender's "a.b.c.d:port" into sender
    // and the sender's port into senderPort; false when none came.
    bool receive(std::string& datagram, std::string& sender, uint16_t& senderPort, int timeoutMs = 2000);
    bool receive(std::string& datagram, int timeoutMs = 2000);
    // Sends one datagram to address:port on loopback; false when it could not be sent.
    bool sendTo(uint16_t port, const std::string& datagram, const std::string& address = "127.0.0.1");

private:
    int m_fd = -1;
    std::string m_address;
    uint16_t m_port = 0;
};
