/*
 * Translates between raw datagram strings and CLIMegaPacket values, and between endpoint texts and
 * numbers. A received datagram goes through parse, which checks length, version and type before it
 * reads the fields of that type. Outgoing packets start in header and get their fields at the same
 * offsets that parse reads. buildDATA leaves the slot and sequence number zero; setDataHeader
 * fills them in afterwards. No state is kept between calls.
 */
#include "CLIMegaPacket.h"

#include <arpa/inet.h>

#include <cctype>

#include "QBCheck.h"
#include "QBNetAddress.h"

namespace {

// Neither this nor put16 checks the length: the caller guarantees that offset + 1 lies inside the
// string. The casts to uint8_t matter where char is signed: a low byte of 0xF0 would otherwise be
// sign-extended and overwrite the high byte.
uint16_t get16(const std::string& d, size_t offset) {
    return static_cast<uint16_t>((static_cast<uint8_t>(d[offset]) << 8) | static_cast<uint8_t>(d[offset + 1]));
}

void put16(std::string& d, size_t offset, uint16_t value) {
    d[offset] = static_cast<char>(value >> 8);
    d[offset + 1] = static_cast<char>(value & 0xFF);
}

// size must be at least HEADER_SIZE, because the first four bytes are written unconditionally.
// Whatever follows them stays zero until the builder fills it.
std::string header(int type, uint16_t slot, size_t size) {
    std::string d(size, '\0');
    d[0] = static_cast<char>(CLIMegaPacket::VERSION);
    d[1] = static_cast<char>(type);
    put16(d, 2, slot);
    return d;
}

}  // namespace

// Resetting out first keeps fields of an earlier packet from surviving. Version and type are
// stored before they are checked, so the caller can still log them after a fault; after MALFORMED
// they are merely the defaults.
CLIMegaPacket::Fault CLIMegaPacket::parse(const std::string& datagram, CLIMegaPacket& out) {
    out = CLIMegaPacket();
    if (datagram.size() < HEADER_SIZE) {
        return MALFORMED;
    }
    out.version = static_cast<uint8_t>(datagram[0]);
    out.type = static_cast<uint8_t>(datagram[1]);
    out.slot = get16(datagram, 2);
    if (out.version != VERSION) {
        return WRONG_VERSION;
    }
    if (out.type > LAST_TYPE) {
        return INVALID_TYPE;
    }
    // The fixed offsets below rely on this check: a SYNACK of 13 bytes ends here, while reading
    // its port would need byte 13. Longer datagrams pass.
    if (datagram.size() < minimumLength(out.type)) {
        return TOO_SHORT;
    }
    switch (out.type) {
        case CLIMPT_SYN:
            out.token = get16(datagram, 4);
            out.msec = get16(datagram, 6);
            break;
        case CLIMPT_SYNACK:
            out.token = get16(datagram, 4);
            out.msec = get16(datagram, 6);
            // Bytes 4, 3, 2, 1 at offsets 8 to 11 give 0x01020304, which is 1.2.3.4.
            out.address = static_cast<uint32_t>(static_cast<uint8_t>(datagram[8])) |
                          static_cast<uint32_t>(static_cast<uint8_t>(datagram[9])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(datagram[10])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(datagram[11])) << 24;
            out.port = get16(datagram, 12);
            break;
        case CLIMPT_DATA:
        case CLIMPT_ACK:
            out.seqNum = get16(datagram, 4);
            break;
        default:
            break;
    }
    return NONE;
}

const char* CLIMegaPacket::typeName(int type) {
    static const char* const names[] = {"CLIMPT_SYN",  "CLIMPT_SYNACK",  "CLIMPT_SYNACKACK", "CLIMPT_DATA",
                                        "CLIMPT_ACK",  "CLIMPT_DATAACK", "CLIMPT_FIN",       "CLIMPT_FINACK"};
    return type >= 0 && type <= LAST_TYPE ? names[type] : "CLIMPT_UNKNOWN";
}

size_t CLIMegaPacket::minimumLength(int type) {
    switch (type) {
        case CLIMPT_SYN:
            return SYN_SIZE;
        case CLIMPT_SYNACK:
            return SYNACK_SIZE;
        case CLIMPT_DATA:
            return DATA_HEADER_SIZE;
        case CLIMPT_ACK:
            return ACK_SIZE;
        case CLIMPT_DATAACK:
            return DATAACK_SIZE;
        default:
            return HEADER_SIZE;
    }
}

bool CLIMegaPacket::isQbpMessage(const std::string& datagram) {
    static const char prefix[] = "qbp/2.0";
    // sizeof counts the terminating zero, so seven characters are compared.
    if (datagram.size() < sizeof prefix - 1) {
        return false;
    }
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        if (std::tolower(static_cast<unsigned char>(datagram[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool CLIMegaPacket::isPrivateAddress(uint32_t address) {
    const uint32_t a = address >> 24;
    const uint32_t b = (address >> 16) & 0xFF;
    return a == 10 || (a == 169 && b == 254) || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

std::string CLIMegaPacket::hostPort(uint32_t address, uint16_t port) {
    return QBNetHostPortString(htonl(address), port);
}

bool CLIMegaPacket::parseHostPort(const std::string& text, uint32_t& address, uint16_t& port) {
    address = 0;
    port = 0;
    uint32_t parts[5] = {};
    int part = 0;
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
            // Testing after each digit keeps the value at 65535 or less before the next
            // multiplication, so it reaches at most 655359 and cannot overflow.
            if (parts[part] > 65535) {
                return false;
            }
            digit = true;
        } else if (digit && ((c == '.' && part < 3) || (c == ':' && part == 3))) {
            // A separator counts only after a digit, and only as three dots and then one colon. So
            // "1..2.3:4" fails, and part never passes 4, the last index of parts.
            ++part;
            digit = false;
        } else {
            return false;
        }
    }
    if (part != 4 || !digit || parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255) {
        return false;
    }
    address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    port = static_cast<uint16_t>(parts[4]);
    return true;
}

std::string CLIMegaPacket::buildSYN(uint16_t slot, uint16_t token, uint16_t msec) {
    std::string d = header(CLIMPT_SYN, slot, SYN_SIZE);
    put16(d, 4, token);
    put16(d, 6, msec);
    return d;
}

std::string CLIMegaPacket::buildSYNACK(uint16_t slot, uint16_t token, uint16_t msec, uint32_t address,
                                       uint16_t port) {
    std::string d = header(CLIMPT_SYNACK, slot, SYNACK_SIZE);
    put16(d, 4, token);
    put16(d, 6, msec);
    for (size_t i = 0; i < 4; ++i) {
        d[8 + i] = static_cast<char>((address >> (8 * i)) & 0xFF);
    }
    put16(d, 12, port);
    return d;
}

std::string CLIMegaPacket::buildHeaderOnly(int type, uint16_t slot) {
    return header(type, slot, HEADER_SIZE);
}

std::string CLIMegaPacket::buildACK(uint16_t slot, uint16_t seqNum) {
    std::string d = header(CLIMPT_ACK, slot, ACK_SIZE);
    put16(d, 4, seqNum);
    return d;
}

// payload may be null when length is 0; the result is then a bare keep-alive.
std::string CLIMegaPacket::buildDATA(const char* payload, size_t length) {
    std::string d = header(CLIMPT_DATA, 0, DATA_HEADER_SIZE);
    if (length > 0) {
        d.append(payload, length);
    }
    return d;
}

void CLIMegaPacket::setDataHeader(std::string& packet, uint16_t slot, uint16_t seqNum) {
    QBASSERT(QB_MEGA_SOCKET, packet.size() >= DATA_HEADER_SIZE);
    put16(packet, 2, slot);
    put16(packet, 4, seqNum);
}
