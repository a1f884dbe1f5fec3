// Test helpers for the Mega transport: a fixture with a driven clock, the client configuration,
// log capture of the port's and sockets' channels and one open CLIMegaPort, plus a raw UDP peer
// on 127.0.0.1 that plays the other client packet by packet.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIMegaPacket.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBString.h"
#include "QBTestUdpPeer.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace megatest {

using qbtest::MS;
inline constexpr int64_t SEC = qbtest::SECOND;

// "127.0.0.1:<port>" of an open Mega port (it binds every interface).
inline std::string loopbackEndpoint(const CLIMegaPort& port) {
    return "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(port.getLocalAddress()));
}

inline uint16_t loopbackPort(const CLIMegaPort& port) {
    return static_cast<uint16_t>(QBGetPortFromHostPort(port.getLocalAddress()));
}

// A peer descriptor with a LAN and a public route.
inline std::string descriptor(const std::string& lan, const std::string& pub) {
    return "peer(lan:udp:" + lan + ";fullcone:udp:" + pub + ")";
}

// A raw peer that reads what the port sends it, packet by packet.
class RawPeer : public QBTestUdpPeer {
public:
    // The next datagram within a short wait; false when none came.
    bool next(std::string& datagram, CLIMegaPacket& packet, int timeoutMs = 500) {
        std::string sender;
        uint16_t senderPort = 0;
        if (!receive(datagram, sender, senderPort, timeoutMs)) {
            return false;
        }
        return CLIMegaPacket::parse(datagram, packet) == CLIMegaPacket::NONE;
    }
    // Every datagram waiting now, parsed (unparseable ones are skipped).
    std::vector<CLIMegaPacket> drain(std::vector<std::string>* datagrams = nullptr) {
        std::vector<CLIMegaPacket> packets;
        std::string datagram;
        CLIMegaPacket packet;
        while (receive(datagram, 20)) {
            if (CLIMegaPacket::parse(datagram, packet) == CLIMegaPacket::NONE) {
                packets.push_back(packet);
                if (datagrams) {
                    datagrams->push_back(datagram);
                }
            }
        }
        return packets;
    }
};

inline size_t countType(const std::vector<CLIMegaPacket>& packets, int type) {
    size_t n = 0;
    for (const CLIMegaPacket& p : packets) {
        n += p.type == type ? 1 : 0;
    }
    return n;
}

class MegaFixture : public testing::Test {
protected:
    MegaFixture() : clock(1000 * SEC) {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_MEGA_PORT,TRACE+ ; QB_MEGA_SOCKET,TRACE+");
        CLIConfig::setDefaults(config);
        QBRandomSeed(58);
        port = std::make_unique<CLIMegaPort>(config);
        port->update();
        EXPECT_NE(port->getUdpPort(), nullptr);
    }
    ~MegaFixture() override { QBLog::channelConfig().setFilterFromString(""); }

    std::string endpoint() const { return loopbackEndpoint(*port); }
    uint16_t portNumber() const { return loopbackPort(*port); }
    // Reads what the raw peers sent and returns the sockets a packet reached.
    std::set<CLIMegaSocket*> process() {
        std::set<CLIMegaSocket*> reached;
        port->processPackets(reached);
        return reached;
    }
    bool logged(QBLogSeverityId severity, const std::string& text) const {
        for (const QBLogCapture::Line& line : log.lines()) {
            if (line.severity == severity && line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    QBTimeTestClock clock;
    QBJsonLockingData config;
    QBLogCapture log;
    std::unique_ptr<CLIMegaPort> port;
};

}  // namespace megatest
