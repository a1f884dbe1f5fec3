/*
 * Converts between the payload of one Mega packet and the fields of a CLIFennicPacket. A received
 * payload goes through parse, which checks its size against the header of its type before reading
 * the fields and returns NONE or a fault for logFault to report. The build functions write the
 * same layouts for sending. No state is kept between calls.
 */
#include "CLIFennicPacket.h"

#include "QBLog.h"

namespace {

// The caller must have checked that four bytes exist from at, since string_view's operator[] does
// no bounds check. Going through uint8_t keeps a signed char such as 0xFF from widening to
// 0xFFFFFFFF and overwriting the other bytes.
uint32_t readBig32(std::string_view p, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8 | static_cast<uint8_t>(p[at + 3]);
}

// Same precondition as readBig32, lowest byte first: 00 20 00 00 gives 8192, where readBig32 would
// give 2097152.
uint32_t readLittle32(std::string_view p, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[at + 3])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 8 | static_cast<uint8_t>(p[at]);
}

void appendBig32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void appendLittle32(std::string& out, uint32_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 24);
}

using P = CLIFennicPacket;

// Called by parse once the seven header bytes are known to exist. Each field is stored before its
// check because logFault prints it for a rejected packet. The first failed check decides: no
// version together with an unknown type2 reports SWITCH_NO_VERSION.
P::Fault parseSwitch(std::string_view payload, P& out) {
    out.magic = readBig32(payload, 1);
    if (out.magic != P::SWITCH_MAGIC) {
        return P::BAD_MAGIC;
    }
    out.type2 = static_cast<uint8_t>(payload[5]);
    out.versionLength = static_cast<uint8_t>(payload[6]);
    // A version length of 40 needs a payload of at least 47 bytes; bytes after the version are
    // accepted and left out of it.
    if (payload.size() < P::SWITCH_HEADER_SIZE + out.versionLength) {
        return P::SWITCH_TOO_SHORT;
    }
    if (out.versionLength == 0) {
        return P::SWITCH_NO_VERSION;
    }
    if (out.type2 > P::SWITCH_REJECT) {
        return P::SWITCH_BAD_TYPE2;
    }
    out.version = payload.substr(P::SWITCH_HEADER_SIZE, out.versionLength);
    return P::NONE;
}

}  // namespace

CLIFennicPacket::Fault CLIFennicPacket::parse(std::string_view payload, CLIFennicPacket& out) {
    // Drops the ranges and views of an earlier parse, so that a reused object mixes no two
    // packets.
    out = CLIFennicPacket();
    if (payload.empty()) {
        return EMPTY;
    }
    out.type = static_cast<uint8_t>(payload[0]);
    switch (out.type) {
        case CLISPT_WANTS:
            // The test has to be < and not <=, because a payload of exactly the header size is the
            // valid stop request, with empty bits.
            if (payload.size() < WANTS_HEADER_SIZE) {
                return MALFORMED_WANTS;
            }
            out.flags = static_cast<uint8_t>(payload[1]);
            out.first = readBig32(payload, 2);
            out.bits = payload.substr(WANTS_HEADER_SIZE);
            return NONE;
        case CLISPT_BLOCK:
            if (payload.size() < BLOCK_HEADER_SIZE) {
                return MALFORMED_BLOCK;
            }
            out.first = readBig32(payload, 1);
            out.data = payload.substr(BLOCK_HEADER_SIZE);
            return NONE;
        case CLISPT_HAS:
            if (payload.size() < HAS_HEADER_SIZE) {
                return MALFORMED_HAS;
            }
            out.first = readLittle32(payload, 2);
            out.bits = payload.substr(HAS_HEADER_SIZE);
            return NONE;
        case CLISPT_REQUEST: {
            if (payload.size() < REQUEST_HEADER_SIZE) {
                return MALFORMED_REQUEST;
            }
            // Rounds down: 20 bytes hold (20 - 2) / 8 = 2 ranges and the last 2 bytes are ignored.
            // A payload of just the header gives no ranges and still returns NONE.
            const size_t n = (payload.size() - REQUEST_HEADER_SIZE) / REQUEST_RANGE_SIZE;
            out.ranges.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                const size_t at = REQUEST_HEADER_SIZE + i * REQUEST_RANGE_SIZE;
                out.ranges.push_back(Range{readBig32(payload, at), readBig32(payload, at + 4)});
            }
            return NONE;
        }
        case CLISPT_IGNORE:
            if (payload.size() < SWITCH_HEADER_SIZE) {
                return MALFORMED_IGNORE;
            }
            return parseSwitch(payload, out);
        default:
            return UNRECOGNIZED_TYPE;
    }
}

// p must be the packet parse filled for this fault, as the texts print its type, magic,
// versionLength and type2. They end in "closing" for the faults endsSource picks out and in
// "ignoring" for the others, so a fault moved across BAD_MAGIC needs a new text.
void CLIFennicPacket::logFault(Fault fault, const CLIFennicPacket& p, size_t length, const std::string& peer) {
    switch (fault) {
        case NONE:
            return;
        case EMPTY:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed packet from '", peer, "', ignoring.");
            return;
        case MALFORMED_WANTS:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed WANTS from '", peer, "', ignoring.");
            return;
        case MALFORMED_BLOCK:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed BLOCK from '", peer, "', ignoring.");
            return;
        case MALFORMED_HAS:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed HAS from '", peer, "', ignoring.");
            return;
        case MALFORMED_REQUEST:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed REQUEST from '", peer,
                  "', ignoring.");
            return;
        case MALFORMED_IGNORE:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received malformed CLISPT_IGNORE packet from '", peer,
                  "', ignoring.");
            return;
        case UNRECOGNIZED_TYPE:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received unrecognized packet type #", p.type, " from '",
                  peer, "', ignoring.");
            return;
        case BAD_MAGIC:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received CLISPT_IGNORE packet with invalid magic number '",
                  p.magic, "' from '", peer, "', closing.");
            return;
        case SWITCH_TOO_SHORT:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed SWITCH packet from '", peer,
                  "', expected size ", p.versionLength + SWITCH_HEADER_SIZE, ", actual size ", length, ", closing.");
            return;
        case SWITCH_NO_VERSION:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Fennic file SWITCH from '", peer,
                  "' is missing an object version, closing.");
            return;
        case SWITCH_BAD_TYPE2:
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received invalid SWITCH from '", peer,
                  "' with unknown type2 '", p.type2, "', closing");
            return;
    }
}

std::string CLIFennicPacket::buildWANTS(bool reverse, uint32_t first, std::string_view bits) {
    std::string out;
    out.reserve(WANTS_HEADER_SIZE + bits.size());
    out += static_cast<char>(CLISPT_WANTS);
    out += static_cast<char>(reverse ? 1 : 0);
    appendBig32(out, first);
    out.append(bits);
    return out;
}

std::string CLIFennicPacket::buildBLOCK(uint32_t block, std::string_view data) {
    std::string out;
    out.reserve(BLOCK_HEADER_SIZE + data.size());
    out += static_cast<char>(CLISPT_BLOCK);
    appendBig32(out, block);
    out.append(data.substr(0, static_cast<size_t>(BLOCK_SIZE)));
    return out;
}

// With k = 1 and hash blocks of 4096 bytes the first-block field is 1 × 4096 × 8 = 32768: hash
// block 8192 starts at byte 33554432, which is block 32768.
std::string CLIFennicPacket::buildHAS(uint32_t k, uint32_t hashBlockSize, std::string_view bits) {
    std::string out;
    out.reserve(HAS_SIZE);
    out += static_cast<char>(CLISPT_HAS);
    out += '\0';
    // The block at which hash block k × 8192 starts, kept to 32 bits as peers expect.
    appendLittle32(out, k * hashBlockSize * 8u);
    out.append(bits.substr(0, HAS_VECTOR_BYTES));
    out.resize(HAS_SIZE, '\0');
    return out;
}

// Both divisions round up. A file of 10000000 bytes with hash blocks of 1024 has 9766 of them,
// hence 2 vectors, the second using 9766 - 8192 = 1574 bits. An empty file or a zero hash block
// size gives no vectors and never reaches the division.
std::vector<std::string> CLIFennicPacket::buildHASVectors(int64_t fileSize, uint32_t hashBlockSize,
                                                          const std::function<bool(int64_t)>& verified) {
    std::vector<std::string> out;
    if (fileSize <= 0 || hashBlockSize == 0) {
        return out;
    }
    const int64_t hashBlocks = (fileSize + hashBlockSize - 1) / hashBlockSize;
    const int64_t vectors = (hashBlocks + HAS_VECTOR_BITS - 1) / HAS_VECTOR_BITS;
    for (int64_t k = 0; k < vectors; ++k) {
        std::string bits(HAS_VECTOR_BYTES, '\0');
        // The second condition ends the last vector at the file's last hash block, so verified is
        // not asked beyond it and the spare bits stay zero.
        for (int64_t i = 0; i < HAS_VECTOR_BITS && k * HAS_VECTOR_BITS + i < hashBlocks; ++i) {
            if (verified(k * HAS_VECTOR_BITS + i)) {
                setBit(bits, static_cast<size_t>(i));
            }
        }
        out.push_back(buildHAS(static_cast<uint32_t>(k), hashBlockSize, bits));
    }
    return out;
}

// A full packet has (1472 - 2) / 8 = 183 ranges in 1466 bytes. An empty list gives the two-byte
// stop request.
std::string CLIFennicPacket::buildREQUEST(const std::vector<Range>& ranges) {
    const size_t n = ranges.size() < MAX_REQUEST_RANGES ? ranges.size() : MAX_REQUEST_RANGES;
    std::string out;
    out.reserve(REQUEST_HEADER_SIZE + n * REQUEST_RANGE_SIZE);
    out += static_cast<char>(CLISPT_REQUEST);
    out += '\0';
    for (size_t i = 0; i < n; ++i) {
        appendBig32(out, ranges[i].first);
        appendBig32(out, ranges[i].count);
    }
    return out;
}

// The length travels in one byte, so 255 is the most it can state; 256 would be written as 0.
std::string CLIFennicPacket::buildSWITCH(int type2, std::string_view version) {
    if (version.empty() || version.size() > MAX_SWITCH_VERSION) {
        return std::string();
    }
    std::string out;
    out.reserve(SWITCH_HEADER_SIZE + version.size());
    out += static_cast<char>(CLISPT_IGNORE);
    appendBig32(out, SWITCH_MAGIC);
    out += static_cast<char>(type2);
    out += static_cast<char>(version.size());
    out.append(version);
    return out;
}

// Sequence numbers wrap at 65536, so the shorter way round counts: 5 against reference 65530
// differs by -65525, folded to 11, and is therefore later. Both arguments must lie in 0..65535, as
// only one wrap is undone.
int CLIFennicPacket::foldSequence(int received, int reference) {
    int d = received - reference;
    if (d > 32768) {
        d -= 65536;
    } else if (d < -32768) {
        d += 65536;
    }
    return d;
}

bool CLIFennicPacket::testBit(std::string_view bits, size_t i) {
    return i / 8 < bits.size() && (static_cast<uint8_t>(bits[i / 8]) & (0x80u >> (i % 8))) != 0;
}

// Grows a short vector with zero bytes: setting bit 20 in an empty one makes it 3 bytes long, the
// last being 0x08.
void CLIFennicPacket::setBit(std::string& bits, size_t i) {
    if (i / 8 >= bits.size()) {
        bits.resize(i / 8 + 1, '\0');
    }
    bits[i / 8] = static_cast<char>(static_cast<uint8_t>(bits[i / 8]) | (0x80u >> (i % 8)));
}

// In a file of 2500 bytes block 2 starts at 2048 and has 452 bytes; block 3 would start at 3072,
// so it has 0.
int64_t CLIFennicPacket::blockSizeInFile(uint32_t block, int64_t fileSize) {
    const int64_t left = fileSize - blockOffset(block);
    if (left <= 0) {
        return 0;
    }
    return left < BLOCK_SIZE ? left : BLOCK_SIZE;
}
