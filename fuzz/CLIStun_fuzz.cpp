// What NAT-discovery servers (or anyone else) send back: datagrams queued by the Mega port for
// the NAT type detection, and datagrams on the keep-alive port, interleaved with passes after a
// step of the clock. Some inputs carry the right token so that the parsing behind the token
// checks is reached. Whatever arrives, a Mega address that is set must be a valid connectivity
// descriptor of this client, at most two mappings are kept, and the keep-alive suggestion stays
// within its bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLIMegaPort.h"
#include "CLIStun.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBMegaUtils.h"
#include "QBNetUdpPort.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingResponse.h"
#include "QBTimeTestClock.h"

namespace {

const char kGuid[] = "0123456789abcdef0123456789abcdef";

// Loopback ports that stand in for the servers: requests land there and are never read.
struct Sinks {
    Sinks() {
        for (int i = 0; i < 5; ++i) {
            QBNetUdpPort* p = QBNetUdpPortOpen("127.0.0.1:0", false);
            if (p != nullptr) {
                ports.push_back(p);
                hosts.push_back(QBNetUdpPortGetLocalHost(p));
            }
        }
    }
    ~Sinks() {
        for (QBNetUdpPort* p : ports) {
            QBNetUdpPortClose(p);
        }
    }
    std::vector<QBNetUdpPort*> ports;
    std::vector<std::string> hosts;
};

void checkAddress(const CLIStun& stun) {
    const std::string& address = stun.getMegaAddress();
    if (address.empty()) {
        return;
    }
    QBFuzz::check(address.rfind(kGuid, 0) == 0, "an address without this client's GUID", address);
    QBFuzz::check(QBMegaUtilsIsValidConnectivity(address), "an address that does not parse back", address);
    QBFuzz::check(stun.getStunResponses().empty(), "mappings kept after the decision", address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    static Sinks sinks;
    QBTimeTestClock clock(int64_t{1000000000} * 1000000);
    QBJsonLockingData config;
    CLIConfig::setDefaults(config);
    CLIGlobalData global(config);
    global.setString(CLIGlobalData::GUID, kGuid);
    global.setString(CLIGlobalData::IP_ADDRESS, "192.168.1.20");
    for (const std::string& host : sinks.hosts) {
        global.getData().pushBack(CLIGlobalData::STUN_HOST_LIST.toString(), new QBJsonString(host));
    }
    auto port = std::make_unique<CLIMegaPort>(config);
    port->update();
    auto stun = std::make_unique<CLIStun>(global, config);
    if (!stun->start(port.get())) {
        return 0;
    }
    CLIKeepalivePort keepAlive(1000000);
    std::set<CLIMegaSocket*> reached;

    QBFuzz::Reader in(data, size);
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const std::string sender = sinks.hosts.empty() ? std::string("127.0.0.1:9")
                                                        : sinks.hosts[in.byte() % sinks.hosts.size()];
        switch (op % 6) {
            case 0:  // any datagram
                port->dispatch((op & 0x80 ? "QBP/2.0 " : "") + in.bytes(in.byte()), sender, reached);
                break;
            case 1:  // a mapping answer with our token and any mapping
                port->dispatch(QBStun::MappingResponse(stun->getToken(), in.bytes(in.byte() % 48)).serialize(),
                               sender, reached);
                break;
            case 2:  // a callback with our token
                port->dispatch(QBStun::FilteringResponse(stun->getToken()).serialize(), sender, reached);
                break;
            case 3: {  // the keep-alive port: any datagram, or an answer with its token
                const std::string from = keepAlive.getServers().empty() || (op & 0x40)
                                             ? sender
                                             : keepAlive.getServers().front();
                const std::string datagram = op & 0x80 ? in.bytes(in.byte())
                                                       : QBStun::MappingResponse(keepAlive.getToken(),
                                                                                 in.bytes(in.byte() % 24))
                                                             .serialize();
                keepAlive.handleDatagram(from, datagram);
                break;
            }
            case 4:
                clock.advanceUsec(int64_t{in.byte()} * 50000);
                port->update();
                stun->periodicUpdate();
                keepAlive.update(sinks.hosts);
                break;
            default:
                stun->periodicUpdate();
                break;
        }
        checkAddress(*stun);
        QBFuzz::check(stun->getStunResponses().size() <= 2, "more than two mappings kept");
        const uint64_t suggestion = keepAlive.getSuggestedKeepAliveUsec();
        QBFuzz::check(suggestion >= CLIKeepalivePort::MIN_KEEP_ALIVE_USEC &&
                          suggestion <= CLIKeepalivePort::GIVE_UP_SUGGESTION_USEC +
                                            CLIKeepalivePort::MAX_KEEP_ALIVE_USEC,
                      "a keep-alive suggestion out of range");
        QBFuzz::check(keepAlive.getKeepAliveUsec() <= CLIKeepalivePort::MAX_KEEP_ALIVE_USEC,
                      "an idle time past its bound");
    }
    stun->periodicUpdate();
    checkAddress(*stun);
    stun.reset();
    port.reset();
    QBLog::channelConfig().setFilterFromString("");
    return 0;
}
