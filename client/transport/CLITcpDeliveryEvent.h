// The delivery result of one Mega DATA packet and the event that carries it. The sender's
// congestion control produces one result per sequence number it admitted (acknowledged,
// dropped or timed out); the socket adds "cleared" for packets its owner flushed before they
// left. The socket hands these events to its owner in the order they were produced.
// Plain values; no thread rules of their own.
#pragma once

#include <cstdint>

// The values are fixed: owners count results in arrays indexed by them.
enum QBTCPR : int {
    QBTCPR_ACKNOWLEDGED = 0,  // the peer acknowledged the packet
    QBTCPR_DROPPED = 1,       // declared lost, or pushed out of a full pipe
    QBTCPR_TIMEDOUT = 2,      // the retransmission timeout expired while it was in flight
    QBTCPR_CLEARED = 3,       // still queued when the owner flushed the send queue
};

// "Acknowledged", "Dropped", "Timed Out", "Cleared"; "Unknown" for any other value.
const char* QBTCPRName(int result);

struct CLITcpDeliveryEvent {
    uint16_t seqNum;
    int result;  // a QBTCPR value

    bool operator==(const CLITcpDeliveryEvent&) const = default;
};
