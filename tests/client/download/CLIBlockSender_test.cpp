/*
 * Drives the sender that chooses which 1024-byte block of a file goes out next. It draws on two
 * sources, explicitly requested runs and a WANT bit vector, and requests take precedence. The
 * caller alternates `getNextSendBlock` and `onBlockSent`, and `fromWants` tells which source a
 * block came from. Blocks already sent are remembered as in flight and held back until feedback
 * reports them lost, a newer vector drops the mark, or the memory for requested blocks is full.
 */
#include "CLIBlockSender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CLITcpDeliveryEvent.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"
#include "QBUrl.h"

namespace {

// Also the block size in these tests: a file of 10 * KB + 1 bytes has blocks 0 to 10, the last
// with a single byte.
constexpr int64_t KB = 1024;

struct Sent {
    uint32_t block;
    bool fromWants;
    bool operator==(const Sent& o) const { return block == o.block && fromWants == o.fromWants; }
};

// Sends what the sender offers, as the uploading source does, until it offers nothing (or the
// limit); each block is reported sent before the next is asked for.
std::vector<Sent> sendAll(CLIBlockSender& sender, size_t limit = 100000) {
    std::vector<Sent> sent;
    uint32_t block = 0;
    bool fromWants = false;
    // The limit is tested first, so once it is reached the sender is not asked for another block.
    // A limit of 2 thus leaves exactly two blocks reported as sent.
    while (sent.size() < limit && sender.getNextSendBlock(block, fromWants)) {
        sender.onBlockSent(block, fromWants);
        sent.push_back({block, fromWants});
    }
    return sent;
}

std::vector<uint32_t> blocks(const std::vector<Sent>& sent) {
    std::vector<uint32_t> out;
    for (const Sent& s : sent) {
        out.push_back(s.block);
    }
    return out;
}

class CLIBlockSenderTest : public testing::Test {
protected:
    // The test clock is in place before a test body creates its sender, so elapsed time is
    // whatever the test advances.
    CLIBlockSenderTest() : clock(1000000000) {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_BLOCK_SENDER,* ; QB_PERFORMANCE,*");
    }
    ~CLIBlockSenderTest() override { QBLog::channelConfig().setFilterFromString(""); }

    QBTimeTestClock clock;
    QBLogCapture log;
};

TEST_F(CLIBlockSenderTest, AFileOfTwoWholeBlocksOffersTheBlockAtItsEndWithLengthZero) {
    CLIBlockSender sender(2048);
    // The byte wants blocks 0 to 7, but the walk ends with block 2, which starts at offset 2048,
    // the file's very end.
    sender.setWANTVector(0, false, std::string(1, '\xff'));
    const std::vector<Sent> sent = sendAll(sender);
    EXPECT_EQ(blocks(sent), (std::vector<uint32_t>{0, 1, 2}));
    for (const Sent& s : sent) {
        EXPECT_TRUE(s.fromWants);
    }
    // Block 2 counts nothing: it starts at the end of the file.
    EXPECT_EQ(sender.getBytesSent(), 2048);
    uint32_t block = 0;
    bool fromWants = false;
    EXPECT_FALSE(sender.getNextSendBlock(block, fromWants));
}

TEST_F(CLIBlockSenderTest, AWantVectorMayStartAtTheLastBlockButNotAfterIt) {
    struct Case {
        int64_t fileSize;
        uint32_t offset;
        bool accepted;
    };
    // The highest accepted offset is the file size divided by 1024, rounded down. That gives 10
    // for both 10241 and 10240 bytes, so 11 is refused in both.
    const Case cases[] = {
        {10 * KB + 1, 10, true},   // the block that holds the last byte
        {10 * KB + 1, 11, false},
        {10 * KB, 10, true},       // the block that starts at the end
        {10 * KB, 11, false},
        {10 * KB, 0x80000000u, false},  // negative on the wire
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + " bytes, offset " + std::to_string(c.offset));
        CLIBlockSender sender(c.fileSize);
        log.clear();
        // The highest bit of the first byte stands for the block at the offset itself, so an
        // accepted vector wants exactly that one block.
        sender.setWANTVector(c.offset, false, std::string(1, '\x80'));
        EXPECT_EQ(log.contains("Received invalid WANT vector"), !c.accepted);
        uint32_t block = 0;
        bool fromWants = false;
        ASSERT_EQ(sender.getNextSendBlock(block, fromWants), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(block, c.offset);
        }
    }
}

TEST_F(CLIBlockSenderTest, WalksForwardAndInReverse) {
    struct Case {
        const char* name;
        int64_t fileSize;
        uint32_t offset;
        bool reverse;
        std::string bits;
        std::vector<uint32_t> expected;
    };
    // Bits count from the high end of each byte. The bytes a0 01 have bits 0, 2 and 15 set, which
    // with offset 4 gives blocks 4, 6 and 19. A reverse walk yields the same blocks in the
    // opposite order and does not go below the offset.
    const Case cases[] = {
        {"forward, set bits only", 100 * KB, 4, false, "\xa0\x01", {4, 6, 19}},
        {"reverse, from the last bit", 100 * KB, 4, true, "\xa0\x01", {19, 6, 4}},
        {"forward stops at the end of the file", 5 * KB + 10, 0, false, "\xff\xff", {0, 1, 2, 3, 4, 5}},
        // The vector reaches past the file: the reverse walk starts at the file's last block
        // instead of stopping at once.
        {"reverse starts at the file's last block", 5 * KB + 10, 0, true, "\xff\xff", {5, 4, 3, 2, 1, 0}},
        {"reverse from a later first block", 5 * KB + 10, 3, true, "\xff\xff", {5, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIBlockSender sender(c.fileSize);
        sender.setWANTVector(c.offset, c.reverse, c.bits);
        EXPECT_EQ(blocks(sendAll(sender)), c.expected);
    }
}

TEST_F(CLIBlockSenderTest, ABlockSentAndWantedAgainIsNotSentFromTheNewVector) {
    CLIBlockSender sender(100 * KB);
    sender.setWANTVector(8, false, std::string(1, '\xf0'));  // blocks 8..11
    // The limit stops after 8 and 9, so 10 and 11 are wanted but not yet sent when the next vector
    // arrives.
    EXPECT_EQ(blocks(sendAll(sender, 2)), (std::vector<uint32_t>{8, 9}));
    // The new vector covers 4..19 and wants 6, 8, 9 (in flight) and 10.
    sender.setWANTVector(4, false, std::string("\x2e\x00", 2));
    EXPECT_TRUE(log.contains("In-flight block #8 has been re-requested; clearing."));
    EXPECT_TRUE(log.contains("In-flight block #9 has been re-requested; clearing."));
    EXPECT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{6, 10}));
    // The marks of the previous vector are gone: a third vector that wants 8 gets it.
    sender.setWANTVector(8, false, std::string(1, '\x80'));
    // Still one message from the earlier vector: the third one found no mark on block 8 to clear.
    EXPECT_EQ(log.count("In-flight block #8"), 1u);
    EXPECT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{8}));
}

TEST_F(CLIBlockSenderTest, RequestsComeFirstAndSkipBlocksInFlight) {
    CLIBlockSender sender(100 * KB);
    sender.setWANTVector(0, false, std::string(1, '\x80'));
    sender.addRequest(10, 3);
    sender.addRequest(20, 1);
    std::vector<Sent> sent = sendAll(sender);
    // The vector was set before the requests were added, yet its block 0 goes last.
    EXPECT_EQ(sent, (std::vector<Sent>{{10, false}, {11, false}, {12, false}, {20, false}, {0, true}}));

    // Every requested block is in flight: nothing is sent, not even from the WANT vector.
    sender.setWANTVector(40, false, std::string(1, '\x80'));
    sender.clearRequests();
    sender.addRequest(10, 3);
    uint32_t block = 0;
    // Preset to true so that the check below proves the call writes the flag even when it returns
    // false.
    bool fromWants = true;
    EXPECT_FALSE(sender.getNextSendBlock(block, fromWants));
    EXPECT_FALSE(fromWants);
    // The exhausted range is gone; the WANT vector's turn comes.
    EXPECT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{40}));

    // A run that overlaps the blocks in flight sends only the others.
    sender.addRequest(11, 4);
    EXPECT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{13, 14}));
}

TEST_F(CLIBlockSenderTest, AtMost1024RequestedBlocksAreRememberedInFlight) {
    CLIBlockSender sender(4096 * KB);
    sender.addRequest(0, 1100);
    EXPECT_EQ(sendAll(sender).size(), 1100u);
    // Of 1100 blocks sent, 1024 are remembered. The first 76, numbers 0 to 75, have dropped out.
    EXPECT_EQ(sender.getInFlightCount(), CLIBlockSender::MAX_IN_FLIGHT);
    // The oldest left first: block 76 is still in flight, block 75 may be sent again.
    sender.addRequest(76, 1);
    EXPECT_TRUE(sendAll(sender).empty());
    sender.addRequest(75, 1);
    EXPECT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{75}));
}

TEST_F(CLIBlockSenderTest, ALostBlockMayBeRequestedAgainAnAcknowledgedOneMayNot) {
    struct Case {
        int result;
        bool sentAgain;
    };
    const Case cases[] = {
        {QBTCPR_ACKNOWLEDGED, false},
        {QBTCPR_DROPPED, true},
        {QBTCPR_TIMEDOUT, true},
        {QBTCPR_CLEARED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QBTCPRName(c.result));
        CLIBlockSender sender(100 * KB);
        sender.addRequest(7, 1);
        ASSERT_EQ(blocks(sendAll(sender)), (std::vector<uint32_t>{7}));
        // Feedback that reports a loss takes the block out of flight, so the repeated request is
        // served. An acknowledged block stays held back. Each result also has its own counter.
        sender.onFeedback(7, c.result);
        EXPECT_EQ(sender.getFeedbackCount(c.result), 1);
        sender.addRequest(7, 1);
        EXPECT_EQ(sendAll(sender).size(), c.sentAgain ? 1u : 0u);
    }
}

// A peer's REQUEST ranges are taken as they come off the wire.
TEST_F(CLIBlockSenderTest, HostileRequestRangesYieldNothingOutsideTheFile) {
    const int64_t fileSize = 10 * KB + 1;  // blocks 0..10
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t count;
        std::vector<uint32_t> expected;
    };
    // The numbers arrive unsigned but are judged as signed: fffffffe is -2. Such a run is dropped
    // whole, although -2 plus 5 would reach blocks 0 to 2. A run that merely goes past the end is
    // clipped: 9 with count 1000 gives 9 and 10.
    const Case cases[] = {
        {"negative first block", 0xfffffffeu, 5, {}},
        {"top bit of the first block", 0x80000000u, 1, {}},
        {"count 0", 3, 0, {}},
        {"negative count", 3, 0xffffffffu, {}},
        {"first block past the end", 11, 2, {}},
        {"run past the end is clipped", 9, 1000, {9, 10}},
        {"huge count", 0, 0x7fffffffu, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIBlockSender sender(fileSize);
        sender.addRequest(c.first, c.count);
        // The limit of 100 ends the loop soon even if the sender kept offering blocks; the
        // comparison would then fail.
        EXPECT_EQ(blocks(sendAll(sender, 100)), c.expected);
    }
}

TEST_F(CLIBlockSenderTest, PerformanceTable) {
    const int64_t fileSize = 4000;
    CLIBlockSender sender(fileSize);
    // Nothing has been sent yet, so there is no table and the call below logs nothing.
    EXPECT_EQ(sender.performanceTable(10000, 500), "");
    sender.logPerformance(10000, 500);
    EXPECT_EQ(log.count("filesize="), 0u);

    sender.addRequest(0, 4);
    sendAll(sender);  // 1024 * 3 + 928 bytes
    clock.advanceUsec(2000000);
    const std::string rule(70, '-');
    // Two seconds have passed on the test clock, so 4000 bytes become a rate of 2000 per second.
    auto rate = [](int64_t bytes) { return QBBytesToString(bytes * 1000000 / 2000000) + "ps"; };
    // Percentages relate to the file size and are cut to whole numbers: 500 of 4000 is 12.5 and
    // prints as 12. Overhead is the total sent minus the file bytes, 6000 - 4000 = 2000.
    const std::string table = "\n" + rule + "\n              filesize=4000\n total file bytes sent=4000 (100%), " +
                              rate(4000) + "\n" + rule + "\n      total bytes sent=6000 (150%), " + rate(6000) +
                              "\n      total bytes recv=500 (12%), " + rate(500) +
                              "\n   overhead bytes sent=2000 (50%), " + rate(2000) + "\n" + rule;
    EXPECT_EQ(sender.performanceTable(6000, 500), table);

    // The feedback section appears only after results have come in. Its shares relate to the
    // number of results: 3 of 4 is 75%.
    sender.onFeedback(0, QBTCPR_ACKNOWLEDGED);
    sender.onFeedback(1, QBTCPR_ACKNOWLEDGED);
    sender.onFeedback(2, QBTCPR_ACKNOWLEDGED);
    sender.onFeedback(3, QBTCPR_TIMEDOUT);
    EXPECT_EQ(sender.performanceTable(6000, 500),
              table + "\nAcknowledged: 3 (75%)\nDropped: 0 (0%)\nTimed Out: 1 (25%)\nCleared: 0 (0%)\n" + rule);
    sender.logPerformance(6000, 500);
    EXPECT_EQ(log.count("Timed Out: 1 (25%)"), 1u);
}

}  // namespace
