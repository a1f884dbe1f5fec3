// The wire format of the Mega transport: one UDP datagram per packet, a 4-byte header
// (version 5, type, slot) and the fields of its type, all 16-bit fields big-endian except
// the IPv4 address of a SYNACK, which is written least significant byte first. Datagrams are
// read and written at explicit byte offsets; a read never looks past the datagram's end.
// Datagrams beginning with "QBP/2.0" (any case) are NAT-discovery messages, not Mega packets.
//
// Plain values and functions; no thread rules of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum CLIMPT : int {
    CLIMPT_SYN = 0,
    CLIMPT_SYNACK = 1,
    CLIMPT_SYNACKACK = 2,
    CLIMPT_DATA = 3,
    CLIMPT_ACK = 4,
    CLIMPT_DATAACK = 5,
    CLIMPT_FIN = 6,
    CLIMPT_FINACK = 7,
};

struct CLIMegaPacket {
    static constexpr uint8_t VERSION = 5;
    static constexpr int LAST_TYPE = CLIMPT_FINACK;
    static constexpr size_t HEADER_SIZE = 4;
    static constexpr size_t SYN_SIZE = 8;
    static constexpr size_t SYNACK_SIZE = 14;
    static constexpr size_t DATA_HEADER_SIZE = 6;  // a DATA of exactly this size is a keep-alive
    static constexpr size_t ACK_SIZE = 6;
    static constexpr size_t DATAACK_SIZE = 8;
    // The slot of a packet whose receiver's slot is not known.
    static constexpr uint16_t NO_SLOT = 0xFFFF;

    // Why a datagram is not a usable packet.
    enum Fault { NONE, MALFORMED, WRONG_VERSION, INVALID_TYPE, TOO_SHORT };

    // The fields in host order; only those of the packet's type are read.
    uint8_t version = 0;
    uint8_t type = 0;
    uint16_t slot = 0;
    uint16_t token = 0;      // SYN, SYNACK
    uint16_t msec = 0;       // SYN, SYNACK: milliseconds since the SYN's socket was created
    uint32_t address = 0;    // SYNACK: the IPv4 address the SYN came from, first octet most significant
    uint16_t port = 0;       // SYNACK: the UDP port the SYN came from
    uint16_t seqNum = 0;     // DATA, ACK

    // Reads the datagram's header and its type's fields. NONE when all are there.
    static Fault parse(const std::string& datagram, CLIMegaPacket& out);

    // The CLIMPT_ name of a type, "CLIMPT_UNKNOWN" for any other value.
    static const char* typeName(int type);
    // The least length a receiver accepts for the type.
    static size_t minimumLength(int type);
    // "QBP/2.0" at the start, without regard to case.
    static bool isQbpMessage(const std::string& datagram);
    // 10/8, 169.254/16, 192.168/16 and 172.16/12 (address with its first octet most significant).
    static bool isPrivateAddress(uint32_t address);
    // "a.b.c.d:port".
    static std::string hostPort(uint32_t address, uint16_t port);
    // "a.b.c.d:port" into the address (first octet most significant) and port; false when the
    // text is no such endpoint.
    static bool parseHostPort(const std::string& text, uint32_t& address, uint16_t& port);

    static std::string buildSYN(uint16_t slot, uint16_t token, uint16_t msec);
    static std::string buildSYNACK(uint16_t slot, uint16_t token, uint16_t msec, uint32_t address, uint16_t port);
    // SYNACKACK, FIN and FINACK: the header alone.
    static std::string buildHeaderOnly(int type, uint16_t slot);
    static std::string buildACK(uint16_t slot, uint16_t seqNum);
    // A DATA packet with empty slot and sequence fields, then the payload.
    static std::string buildDATA(const char* payload, size_t length);
    // Fills in the slot and sequence number of a DATA packet (at least DATA_HEADER_SIZE bytes).
    static void setDataHeader(std::string& packet, uint16_t slot, uint16_t seqNum);
};
