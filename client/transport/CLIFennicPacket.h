// The packets two clients exchange over one Mega connection to trade the blocks of one file.
// Each is the whole payload of one Mega DATA packet, so it has no length field of its own; byte 0
// is its type. Blocks are 1024 bytes of the file (the last one shorter); 32-bit fields are
// big-endian except the first-block field of HAS, which is little-endian. Bit vectors are read
// most significant bit first. Payloads are read at explicit offsets and never past their end.
//
// Also here: the folded comparison of 16-bit Mega sequence numbers, the values the sender keeps
// per sequence number (a block number, or HAS, REQUEST, SWITCH), and the texts and severities of
// the receive checks, logged on CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE.
//
// Plain values and functions; no thread rules of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum CLISPT : int {
    CLISPT_WANTS = 0,
    CLISPT_BLOCK = 1,
    CLISPT_HAS = 2,
    CLISPT_REQUEST = 3,
    CLISPT_IGNORE = 255,  // carries SWITCH
};

struct CLIFennicPacket {
    static constexpr int64_t BLOCK_SIZE = 1024;
    static constexpr size_t WANTS_HEADER_SIZE = 6;  // a WANTS of exactly this size asks to stop
    static constexpr size_t BLOCK_HEADER_SIZE = 5;
    static constexpr size_t MAX_BLOCK_PACKET_SIZE = BLOCK_HEADER_SIZE + BLOCK_SIZE;
    static constexpr size_t HAS_HEADER_SIZE = 6;
    static constexpr size_t HAS_VECTOR_BYTES = 1024;
    static constexpr uint32_t HAS_VECTOR_BITS = HAS_VECTOR_BYTES * 8;
    static constexpr size_t HAS_SIZE = HAS_HEADER_SIZE + HAS_VECTOR_BYTES;
    static constexpr size_t REQUEST_HEADER_SIZE = 2;  // a REQUEST of exactly this size asks to stop
    static constexpr size_t REQUEST_RANGE_SIZE = 8;
    static constexpr size_t MAX_REQUEST_SIZE = 1472;
    static constexpr size_t MAX_REQUEST_RANGES = (MAX_REQUEST_SIZE - REQUEST_HEADER_SIZE) / REQUEST_RANGE_SIZE;
    static constexpr size_t SWITCH_HEADER_SIZE = 7;
    static constexpr size_t MAX_SWITCH_VERSION = 255;
    static constexpr uint32_t SWITCH_MAGIC = 0x99999999u;
    // Once a packet this far past the reference sequence number arrives, comparing stops.
    static constexpr int SEQUENCE_CUTOFF = 500;

    // What a sent packet carried, by its sequence number: a block number (0 or more) or these.
    static constexpr int SENT_HAS = -1;
    static constexpr int SENT_REQUEST = -2;
    static constexpr int SENT_SWITCH = -3;

    // The kinds of SWITCH (type2).
    enum SwitchType { SWITCH_REQUEST = 0, SWITCH_ACCEPT = 1, SWITCH_REJECT = 2 };

    // Why a payload is not usable. The first group drops the packet; the SWITCH faults
    // (BAD_MAGIC onwards) end the source that received it.
    enum Fault {
        NONE,
        EMPTY,
        MALFORMED_WANTS,
        MALFORMED_BLOCK,
        MALFORMED_HAS,
        MALFORMED_REQUEST,
        MALFORMED_IGNORE,
        UNRECOGNIZED_TYPE,
        BAD_MAGIC,
        SWITCH_TOO_SHORT,
        SWITCH_NO_VERSION,
        SWITCH_BAD_TYPE2,
    };

    struct Range {
        uint32_t first = 0;
        uint32_t count = 0;
        bool operator==(const Range&) const = default;
    };

    // The fields in host order; only those of the packet's type are filled. Views point into
    // the parsed payload and live as long as it does.
    int type = -1;
    uint8_t flags = 0;          // WANTS: bit 0 = serve in reverse order
    uint32_t first = 0;         // WANTS, HAS: first block; BLOCK: the block number
    std::string_view bits;      // WANTS, HAS: the bit vector
    std::string_view data;      // BLOCK: the block's bytes
    std::vector<Range> ranges;  // REQUEST
    uint32_t magic = 0;         // SWITCH
    int type2 = -1;             // SWITCH
    size_t versionLength = 0;   // SWITCH: L as sent
    std::string_view version;   // SWITCH

    static Fault parse(std::string_view payload, CLIFennicPacket& out);
    // True for the faults that end the receiving source.
    static bool endsSource(Fault fault) { return fault >= BAD_MAGIC; }
    // Logs a fault of a payload of the given length from peer at its severity.
    static void logFault(Fault fault, const CLIFennicPacket& p, size_t length, const std::string& peer);

    // reverse sets flag bit 0.
    static std::string buildWANTS(bool reverse, uint32_t first, std::string_view bits);
    // data: the block's bytes (at most BLOCK_SIZE).
    static std::string buildBLOCK(uint32_t block, std::string_view data);
    // Vector k of a file whose hash blocks are hashBlockSize bytes; bits is padded with zeros
    // (or cut) to HAS_VECTOR_BYTES so that every HAS is HAS_SIZE bytes.
    static std::string buildHAS(uint32_t k, uint32_t hashBlockSize, std::string_view bits);
    // All HAS vectors of a file: ceil(fileSize / (hashBlockSize × 8192)) of them, bit i of
    // vector k set when verified(k × 8192 + i) holds for a hash block inside the file.
    static std::vector<std::string> buildHASVectors(int64_t fileSize, uint32_t hashBlockSize,
                                                    const std::function<bool(int64_t)>& verified);
    // The ranges in order; at most MAX_REQUEST_RANGES are written (the caller trims and logs).
    static std::string buildREQUEST(const std::vector<Range>& ranges);
    // Empty when the version is empty or longer than MAX_SWITCH_VERSION bytes.
    static std::string buildSWITCH(int type2, std::string_view version);

    // received − reference folded into −32768..32768; negative means sent before the reference.
    static int foldSequence(int received, int reference);
    // Bit i of a vector, most significant bit first; false past the vector's end.
    static bool testBit(std::string_view bits, size_t i);
    static void setBit(std::string& bits, size_t i);
    // The file offset of a block, in 64 bits.
    static int64_t blockOffset(uint32_t block) { return static_cast<int64_t>(block) * BLOCK_SIZE; }
    // The bytes of a block inside a file of fileSize bytes: BLOCK_SIZE, the tail for the last
    // block, 0 for a block at or past the end.
    static int64_t blockSizeInFile(uint32_t block, int64_t fileSize);
};
