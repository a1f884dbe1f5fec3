// What peers send to the Mega port, interleaved with what the engine does: datagrams from two
// loopback senders, sockets opened and closed, passes after a step of the clock, data queued,
// flushed and read. Every datagram that parses must read back as the bytes that were sent;
// every socket in the slot table must sit in its own slot with a known state, the queues must
// stay within their bounds, and teardown must free everything.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "CLIConfig.h"
#include "CLIMegaPacket.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

// Re-builds a parsed packet's fixed fields and compares them with the datagram's first bytes.
void checkReadsBack(const std::string& datagram, const CLIMegaPacket& p) {
    // The packet is rebuilt from the fields that parse filled in, so a field read from the wrong
    // offset or with the wrong width shows up as a byte difference.
    std::string rebuilt;
    switch (p.type) {
        case CLIMPT_SYN:
            rebuilt = CLIMegaPacket::buildSYN(p.slot, p.token, p.msec);
            break;
        case CLIMPT_SYNACK:
            rebuilt = CLIMegaPacket::buildSYNACK(p.slot, p.token, p.msec, p.address, p.port);
            break;
        case CLIMPT_ACK:
            rebuilt = CLIMegaPacket::buildACK(p.slot, p.seqNum);
            break;
        case CLIMPT_DATA:
            // An empty payload leaves just the header, and the slot and sequence number are then
            // written into it, so payload bytes take no part in the comparison.
            rebuilt = CLIMegaPacket::buildDATA(nullptr, 0);
            CLIMegaPacket::setDataHeader(rebuilt, p.slot, p.seqNum);
            break;
        default:
            rebuilt = CLIMegaPacket::buildHeaderOnly(p.type, p.slot);
            // The first byte is copied from the datagram, so for these types the check says
            // nothing about it and covers just the rest of the header.
            rebuilt[0] = datagram[0];
            break;
    }
    // Bytes after the rebuilt length are ignored, but a datagram shorter than the rebuilt packet
    // fails.
    QBFuzz::check(datagram.compare(0, rebuilt.size(), rebuilt) == 0, "a packet that does not read back", datagram);
}

}  // namespace

// The input is read as a small program: an operation byte, a byte picking a socket if there are
// any, then that operation's own arguments. The table is checked after each operation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    QBTimeTestClock clock(1000000000);
    QBJsonLockingData config;
    CLIConfig::setDefaults(config);
    auto port = std::make_unique<CLIMegaPort>(config);
    port->update();
    const std::string senders[] = {"127.0.0.1:9", "127.0.0.1:10"};
    const std::string descriptors[] = {"p(lan:udp:127.0.0.1:9;fullcone:udp:127.0.0.1:9)",
                                       "p(lan:udp:127.0.0.1:10;fullcone:udp:127.0.0.1:10)", "q(lan:udp:127.0.0.1:9)"};
    std::set<CLIMegaSocket*> reached;
    QBFuzz::Reader in(data, size);
    while (!in.empty()) {
        const uint8_t op = in.byte();
        // This list is taken before the operation, which may open or close sockets, so the checks
        // below fetch a new one.
        const auto sockets = port->getSockets();
        CLIMegaSocket* some = sockets.empty() ? nullptr : sockets[in.byte() % sockets.size()].socket;
        switch (op % 7) {
            case 0:
            case 1: {
                const std::string datagram = in.bytes(in.byte());
                CLIMegaPacket packet;
                if (CLIMegaPacket::parse(datagram, packet) == CLIMegaPacket::NONE) {
                    checkReadsBack(datagram, packet);
                }
                // Dispatch also gets datagrams that failed to parse. The sender follows the parity
                // of the whole byte, not the case: 7 is case 0 but sends from the second address.
                port->dispatch(datagram, senders[op % 2], reached);
                break;
            }
            case 2:
                port->openSocket(descriptors[in.byte() % 3], in.byte() % 4);
                break;
            case 3:
                if (some && some->getState() != CLIMegaSocket::CLEANUP && !some->isPastEstab()) {
                    port->closeSocket(some);
                }
                break;
            case 4:
                // One byte moves the clock 0 to 5.1 seconds; 50 gives one second, and 0 repeats
                // the pass at the same time.
                clock.advanceUsec(int64_t{in.byte()} * 20000);
                port->update();
                break;
            case 5:
                if (some) {
                    const std::string payload = in.bytes(in.byte() % 16);
                    // A refused send forces a flush; otherwise the top bit decides. Both 5 and 131
                    // land here, but only 131 flushes regardless.
                    if (some->queuedSend(payload.size(), payload.data()) < 0 || (op & 0x80)) {
                        some->flushSendQueue();
                    }
                }
                break;
            default:
                for (const CLIMegaPort::SocketInfo& info : sockets) {
                    std::string payload;
                    while (info.socket->recv(payload)) {
                    }
                    std::vector<CLITcpDeliveryEvent> events;
                    info.socket->takeEvents(events);
                }
                break;
        }
        size_t slot = 0;
        for (const CLIMegaPort::SocketInfo& info : port->getSockets()) {
            // The variable holds the lowest slot still allowed, so slots must strictly rise: after
            // slot 3 the next must be at least 4, and a repeated 3 fails.
            QBFuzz::check(info.socket->getOurSlot() >= static_cast<int>(slot), "a socket out of its slot");
            slot = static_cast<size_t>(info.socket->getOurSlot()) + 1;
            QBFuzz::check(info.socket->getState() >= 0 && info.socket->getState() <= CLIMegaSocket::CLEANUP,
                          "a state out of range");
            QBFuzz::check(info.socket->getSendQueueLength() <= info.socket->getSendQueueLimit() &&
                              info.socket->getSendQueueLimit() <= 128,
                          "a send queue past its limit");
        }
        QBFuzz::check(port->getUnmatchedSynCount() <= 256, "too many unmatched SYNs");
    }
    // The port is destroyed here, while the clock and configuration it was used with still exist
    // and the log filter is still in force.
    port.reset();
    QBLog::channelConfig().setFilterFromString("");
    return 0;
}
