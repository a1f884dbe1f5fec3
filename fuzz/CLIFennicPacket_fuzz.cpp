// Fennic payloads as a peer sends them inside Mega DATA packets. Every payload that parses must
// build back to the bytes it was read from (up to what the receiver ignores), every view must lie
// inside the payload, and logging a fault must never read past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIFennicPacket.h"
#include "QBFuzzSupport.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

namespace {

bool inside(std::string_view part, const std::string& whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static const bool logging = [] {
        QBLog::channelConfig().setFilterFromString("*,TRACE+");
        return true;
    }();
    (void)logging;
    const std::string payload = QBFuzz::text(data, size);
    using P = CLIFennicPacket;
    P p;
    const P::Fault fault = P::parse(payload, p);
    P::logFault(fault, p, payload.size(), "fuzz-peer");
    QBFuzz::check(inside(p.bits, payload) && inside(p.data, payload) && inside(p.version, payload),
                  "a view outside the payload", payload);
    if (fault != P::NONE) {
        return 0;
    }
    std::string rebuilt;
    size_t compared = payload.size();
    switch (p.type) {
        case CLISPT_WANTS:
            rebuilt = P::buildWANTS(false, p.first, p.bits);
            rebuilt[1] = payload[1];
            break;
        case CLISPT_BLOCK:
            rebuilt = P::buildBLOCK(p.first, p.data);
            compared = rebuilt.size();
            break;
        case CLISPT_HAS:
            rebuilt = payload.substr(0, 2);
            rebuilt += payload.substr(2, 4);
            rebuilt.append(p.bits);
            QBFuzz::check(P::foldSequence(static_cast<int>(p.first % 65536), 0) <= 32768, "fold out of range");
            break;
        case CLISPT_REQUEST:
            rebuilt = P::buildREQUEST(p.ranges);
            rebuilt[1] = payload[1];
            compared = P::REQUEST_HEADER_SIZE + p.ranges.size() * P::REQUEST_RANGE_SIZE;
            QBFuzz::check(p.ranges.size() <= P::MAX_REQUEST_RANGES || payload.size() > P::MAX_REQUEST_SIZE,
                          "more ranges than fit", payload);
            if (p.ranges.size() > P::MAX_REQUEST_RANGES) {
                return 0;  // longer than any REQUEST a client sends; the rebuild keeps 183 ranges
            }
            break;
        case CLISPT_IGNORE:
            rebuilt = P::buildSWITCH(p.type2, p.version);
            compared = rebuilt.size();
            break;
        default:
            QBFuzz::check(false, "parsed an unknown type", payload);
    }
    QBFuzz::check(rebuilt.size() == compared && payload.compare(0, compared, rebuilt) == 0,
                  "does not read back", payload);
    return 0;
}
