/*
 * Checks the Fennic wire format from both ends: static builders are compared byte for byte with
 * hand-written packets, and the parser is fed whole, cut and damaged payloads. parse() returns a
 * fault code and fills the packet object passed to it; logFault() turns that code, the object, the
 * payload size and a peer name into one log line. The parsed object points into the payload
 * instead of owning its bytes, so each payload sits in a variable or table that outlives the
 * reads. Block numbers are big-endian on the wire, except the first block of a HAS.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CLIFennicPacket.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHex.h"

namespace {

using P = CLIFennicPacket;
using Sev = QBLogSeverityId;

// ---- Building ----

struct FennicWireCase {
    const char* name;
    std::string built;
    std::string expected;
};

// The rows pin the header sizes that the later tests rely on. WANTS has a type, a flags byte and a
// 4-byte block number, so its bits start at offset 6. BLOCK has no flags byte, so its data starts
// at 5. REQUEST has 2 bytes and then 8 per range. SWITCH has the type 255, four magic bytes, type2
// and a length byte, so its version starts at 7.
TEST(CLIFennicPacketTest, BuildsEveryTypeAtItsOffsets) {
    const FennicWireCase cases[] = {
        {"WANTS reverse", P::buildWANTS(true, 0x01020304, QBTestBytes({0xA0})),
         QBTestBytes({0, 1, 1, 2, 3, 4, 0xA0})},
        {"empty WANTS", P::buildWANTS(false, 7, ""), QBTestBytes({0, 0, 0, 0, 0, 7})},
        {"BLOCK", P::buildBLOCK(0x00010203, "xy"), QBTestBytes({1, 0, 1, 2, 3, 'x', 'y'})},
        {"REQUEST of one range", P::buildREQUEST({{0x10, 0x20}}),
         QBTestBytes({3, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x20})},
        {"REQUEST of two ranges, in list order", P::buildREQUEST({{9, 1}, {2, 3}}),
         QBTestBytes({3, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3})},
        {"empty REQUEST", P::buildREQUEST({}), QBTestBytes({3, 0})},
        {"SWITCH accept", P::buildSWITCH(P::SWITCH_ACCEPT, "v1"),
         QBTestBytes({255, 0x99, 0x99, 0x99, 0x99, 1, 2, 'v', '1'})},
    };
    for (const FennicWireCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

TEST(CLIFennicPacketTest, BlockOfAShortLastBlockCarriesOnlyTheTail) {
    const int64_t fileSize = 6000;
    // Block 5 starts at 5 × 1024 = 5120, which leaves 6000 - 5120 = 880 bytes. Block 6 would start
    // at 6144, past the end, and gives 0 instead of a negative size.
    ASSERT_EQ(P::blockSizeInFile(5, fileSize), 880);
    EXPECT_EQ(P::blockSizeInFile(4, fileSize), 1024);
    EXPECT_EQ(P::blockSizeInFile(6, fileSize), 0);
    // 5 header bytes + 880 bytes of data. In the next check 2000 bytes are more than a block may
    // carry, and the builder cuts them to the largest packet size.
    EXPECT_EQ(P::buildBLOCK(5, std::string(880, 'z')).size(), 885u);
    EXPECT_EQ(P::buildBLOCK(0, std::string(2000, 'z')).size(), P::MAX_BLOCK_PACKET_SIZE);
    // Offsets of blocks far into a large file do not wrap at 32 bits.
    EXPECT_EQ(P::blockOffset(0xFFFFFFFFu), int64_t{0xFFFFFFFF} * 1024);
    // This block starts at 5,120,000,000, above the 32-bit limit, so the subtraction from the file
    // size has to be done in 64 bits to leave 10.
    EXPECT_EQ(P::blockSizeInFile(5000000, int64_t{5000000} * 1024 + 10), 10);
}

TEST(CLIFennicPacketTest, HasIsAlways1030BytesWithItsFirstBlockLittleEndian) {
    const uint32_t twoMiB = 2 * 1024 * 1024;
    // The first argument is the index of a vector, not a block number. Each vector covers 1024 × 8
    // = 8192 hash blocks, and a hash block of 2 MiB holds 2048 blocks of 1024 bytes, so vector 1
    // starts at block 8192 × 2048 = 16777216.
    const std::string has = P::buildHAS(1, twoMiB, QBTestBytes({0x80}));
    ASSERT_EQ(has.size(), P::HAS_SIZE);
    EXPECT_EQ(has.substr(0, 6), QBTestBytes({2, 0, 0, 0, 0, 1}));  // 16777216 little-endian
    EXPECT_EQ(static_cast<uint8_t>(has[6]), 0x80);
    // Only one byte of bits was passed in; the builder fills the rest of the 1024 with zeros to
    // keep the fixed size.
    EXPECT_EQ(has.find_first_not_of('\0', 7), std::string::npos);
    P p;
    ASSERT_EQ(P::parse(has, p), P::NONE);
    EXPECT_EQ(p.first, 16777216u);
    EXPECT_EQ(p.bits.size(), 1024u);

    // A small file of 3 hash blocks of 1 MiB with the middle one verified: one full vector,
    // only bit 1 set, nothing past the file's last hash block.
    const std::vector<std::string> small =
        P::buildHASVectors(3 * 1024 * 1024 - 5, 1024 * 1024, [](int64_t h) { return h != 0; });
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].size(), P::HAS_SIZE);
    // The callback is true for hash blocks 1 and 2. Bits are numbered from the most significant
    // end, so the byte is 0110 0000, or 0x60. The file is 5 bytes short of 3 MiB, yet its partial
    // last hash block still gets a bit.
    EXPECT_EQ(static_cast<uint8_t>(small[0][6]), 0x60);
    EXPECT_EQ(small[0].find_first_not_of('\0', 7), std::string::npos);

    // One hash block past 8192 of them needs a second vector, whose first block is 8192 × H / 1024.
    const std::vector<std::string> two =
        P::buildHASVectors(int64_t{8193} * 1024, 1024, [](int64_t h) { return h == 8192; });
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(P::parse(two[1], p), P::NONE);
    EXPECT_EQ(p.first, 8192u);
    // Bit numbers restart in each vector: bit 0 here stands for hash block 8192 of the file.
    EXPECT_TRUE(P::testBit(p.bits, 0));
    EXPECT_FALSE(P::testBit(p.bits, 1));
}

// Ranges beyond the limit are dropped, not refused: of the 184 given, 183 are written, and 2 + 183
// × 8 = 1466 bytes.
TEST(CLIFennicPacketTest, RequestHoldsAtMost183Ranges) {
    EXPECT_EQ(P::MAX_REQUEST_RANGES, 183u);
    std::vector<P::Range> ranges(184, P::Range{1, 2});
    const std::string request = P::buildREQUEST(ranges);
    EXPECT_EQ(request.size(), 1466u);
    EXPECT_LE(request.size(), P::MAX_REQUEST_SIZE);
}

// The version length travels in one byte, so 1 to 255 characters fit and the longest packet is 7 +
// 255 = 262 bytes. An empty result is the only sign of refusal.
TEST(CLIFennicPacketTest, SwitchRefusesAnEmptyOrOverlongVersion) {
    EXPECT_EQ(P::buildSWITCH(P::SWITCH_REQUEST, ""), "");
    EXPECT_EQ(P::buildSWITCH(P::SWITCH_REQUEST, std::string(256, 'v')), "");
    EXPECT_EQ(P::buildSWITCH(P::SWITCH_REQUEST, std::string(255, 'v')).size(), 262u);
}

// ---- Parsing ----

struct ParseCase {
    const char* name;
    std::string payload;
    P::Fault fault;
};

// Most rows come in pairs around a minimum size, one byte too short and just long enough. Changing
// a header size moves both rows of its pair.
TEST(CLIFennicPacketTest, ParsesOrRejectsEachKind) {
    std::string switch40 = P::buildSWITCH(P::SWITCH_REQUEST, std::string(40, 'v'));
    ASSERT_EQ(switch40.size(), 47u);
    std::string oneBitOff = switch40;
    // Offset 4 is the last magic byte, which changes from 0x99 to 0x98; offset 5, changed below,
    // is type2.
    oneBitOff[4] = static_cast<char>(0x98);
    std::string badType2 = switch40;
    badType2[5] = 3;
    std::string noVersion = QBTestBytes({255, 0x99, 0x99, 0x99, 0x99, 0, 0});
    const ParseCase cases[] = {
        {"empty", "", P::EMPTY},
        {"WANTS of 5 bytes", QBTestBytes({0, 0, 0, 0, 0}), P::MALFORMED_WANTS},
        {"WANTS of 6 bytes is a stop", QBTestBytes({0, 0, 0, 0, 0, 0}), P::NONE},
        {"BLOCK of 4 bytes", QBTestBytes({1, 0, 0, 0}), P::MALFORMED_BLOCK},
        {"BLOCK of 5 bytes has no data but parses", QBTestBytes({1, 0, 0, 0, 5}), P::NONE},
        {"HAS of 5 bytes", QBTestBytes({2, 0, 0, 0, 0}), P::MALFORMED_HAS},
        {"REQUEST of 1 byte", QBTestBytes({3}), P::MALFORMED_REQUEST},
        {"REQUEST of 2 bytes is a stop", QBTestBytes({3, 0}), P::NONE},
        {"IGNORE of 6 bytes", QBTestBytes({255, 0x99, 0x99, 0x99, 0x99, 0}), P::MALFORMED_IGNORE},
        {"unknown type", QBTestBytes({4, 0, 0}), P::UNRECOGNIZED_TYPE},
        {"SWITCH of 47 bytes with L 40", switch40, P::NONE},
        {"SWITCH with trailing bytes", switch40 + "xyz", P::NONE},
        {"SWITCH of 46 bytes with L 40", switch40.substr(0, 46), P::SWITCH_TOO_SHORT},
        {"magic off by one bit", oneBitOff, P::BAD_MAGIC},
        {"magic checked before the length", oneBitOff.substr(0, 7), P::BAD_MAGIC},
        {"L of 0", noVersion, P::SWITCH_NO_VERSION},
        {"type2 of 3", badType2, P::SWITCH_BAD_TYPE2},
    };
    for (const ParseCase& c : cases) {
        P p;
        EXPECT_EQ(P::parse(c.payload, p), c.fault) << c.name;
        // Whether a fault ends the source depends on the order of the enum: BAD_MAGIC and the
        // faults after it do, those before it are only ignored. A new fault has to be placed on
        // the right side of BAD_MAGIC.
        EXPECT_EQ(P::endsSource(c.fault), c.fault >= P::BAD_MAGIC) << c.name;
    }
}

// The second byte is not checked, as the 9 in the first row shows. Bytes 0, 0, 1, 0 read
// big-endian give block 256. In the second row three bytes are left after the range, too few for
// another, and they are dropped without a fault.
TEST(CLIFennicPacketTest, RequestReadsWholeRangesAndIgnoresTrailingBytes) {
    const struct {
        std::string payload;
        std::vector<P::Range> ranges;
    } cases[] = {
        {QBTestBytes({3, 9, 0, 0, 1, 0, 0, 0, 0, 4}), {{256, 4}}},
        {QBTestBytes({3, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF}), {{256, 4}}},
        {QBTestBytes({3, 0}), {}},
        {P::buildREQUEST({{5, 6}, {0xFFFFFFFFu, 1}}), {{5, 6}, {0xFFFFFFFFu, 1}}},
    };
    for (const auto& c : cases) {
        P p;
        ASSERT_EQ(P::parse(c.payload, p), P::NONE);
        EXPECT_EQ(p.ranges, c.ranges) << c.payload.size();
    }
}

TEST(CLIFennicPacketTest, ReadsBackWhatWasBuilt) {
    // The parsed views point into the payload, which must outlive them.
    const std::string wants = P::buildWANTS(true, 77, QBTestBytes({0x40, 0x01}));
    const std::string block = P::buildBLOCK(0xDEADBEEF, "abc");
    const std::string switchPacket = P::buildSWITCH(P::SWITCH_REJECT, "ver-9");
    P p;
    ASSERT_EQ(P::parse(wants, p), P::NONE);
    EXPECT_EQ(p.type, CLISPT_WANTS);
    EXPECT_EQ(p.flags & 1, 1);
    EXPECT_EQ(p.first, 77u);
    // 0x40 is 0100 0000, which sets bit 1; the 0x01 that follows sets the last bit of the second
    // byte, 8 + 7 = 15.
    EXPECT_TRUE(P::testBit(p.bits, 1));
    EXPECT_TRUE(P::testBit(p.bits, 15));
    EXPECT_FALSE(P::testBit(p.bits, 0));
    EXPECT_FALSE(P::testBit(p.bits, 16));  // past the vector

    ASSERT_EQ(P::parse(block, p), P::NONE);
    EXPECT_EQ(p.first, 0xDEADBEEFu);
    EXPECT_EQ(p.data, "abc");

    ASSERT_EQ(P::parse(switchPacket, p), P::NONE);
    EXPECT_EQ(p.type2, P::SWITCH_REJECT);
    EXPECT_EQ(p.version, "ver-9");
}

// The difference is brought into -32767 to 32768 by adding or subtracting 65536. For example 3 -
// 65530 = -65527, and adding 65536 gives 9, so 3 counts as nine steps after 65530. Exactly half
// the circle, 32768, stays positive.
TEST(CLIFennicPacketTest, SequenceNumbersFoldAcrossTheWrap) {
    const struct {
        int received, reference, d;
    } cases[] = {
        {3, 65530, 9}, {65530, 3, -9}, {10, 5, 5}, {5, 10, -5}, {32768, 0, 32768}, {32769, 0, -32767}, {0, 32769, 32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::foldSequence(c.received, c.reference), c.d) << c.received << " vs " << c.reference;
    }
}

// ---- The receive checks' messages ----

TEST(CLIFennicPacketTest, LogsEachFaultAtItsSeverity) {
    // Some faults are logged at INFO, so the filter has to let lower severities through or those
    // rows would capture no line.
    QBLog::channelConfig().setFilterFromString("*,TRACE+");
    QBLogCapture log;
    std::string switch40 = P::buildSWITCH(P::SWITCH_REQUEST, std::string(40, 'v'));
    std::string oneBitOff = switch40;
    oneBitOff[4] = static_cast<char>(0x98);
    const struct {
        std::string payload;
        Sev severity;
        std::string text;
    } cases[] = {
        {"", Sev::WARN, "Received malformed packet from 'peer', ignoring."},
        {QBTestBytes({2, 0}), Sev::WARN, "Received malformed HAS from 'peer', ignoring."},
        {QBTestBytes({255, 0}), Sev::INFO, "Received malformed CLISPT_IGNORE packet from 'peer', ignoring."},
        {QBTestBytes({7}), Sev::WARN, "Received unrecognized packet type #7 from 'peer', ignoring."},
        {oneBitOff, Sev::INFO,
         "Received CLISPT_IGNORE packet with invalid magic number '2576980376' from 'peer', closing."},
        {switch40.substr(0, 46), Sev::WARN,
         "Received malformed SWITCH packet from 'peer', expected size 47, actual size 46, closing."},
        {QBTestBytes({255, 0x99, 0x99, 0x99, 0x99, 1, 0}), Sev::WARN,
         "Fennic file SWITCH from 'peer' is missing an object version, closing."},
        {QBTestBytes({255, 0x99, 0x99, 0x99, 0x99, 9, 1, 'v'}), Sev::WARN,
         "Received invalid SWITCH from 'peer' with unknown type2 '9', closing"},
    };
    for (const auto& c : cases) {
        log.clear();
        P p;
        const P::Fault fault = P::parse(c.payload, p);
        // The messages quote the bad type, magic number or type2 and the expected size, so parse()
        // has to store these in the packet even when it returns a fault.
        P::logFault(fault, p, c.payload.size(), "peer");
        const std::vector<QBLogCapture::Line> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].channel, QBLogChannelId::CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE);
        EXPECT_EQ(lines[0].severity, c.severity) << c.text;
        // The message is the whole text after the source location.
        const std::string& text = lines[0].text;
        // The 4 counts the "): " before the message and the newline after it. The size test comes
        // first so that the unsigned subtraction cannot wrap on a short line.
        EXPECT_TRUE(text.size() > c.text.size() + 4 &&
                    text.compare(text.size() - c.text.size() - 4, std::string::npos, "): " + c.text + "\n") == 0)
            << text;
    }
    QBLog::channelConfig().setFilterFromString("");
}

}  // namespace
