/*
 * Tests the parts of the scheduler that its concrete kinds share: block sizes, the transfer rate,
 * the state of a source, the performance tables and the checks at construction. Minimal subclasses
 * fill in the virtual methods with fixed answers, so what is observed comes from the base classes.
 * A test clock supplies the time, which makes rates and speeds exact numbers. Blocks reported to a
 * state raise its byte count and feed the rate estimator, and the performance tables turn counts
 * and elapsed time into text. Warnings and tables are read back from a log capture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CLIFakeSchedulerController.h"
#include "CLIScheduler.h"
#include "CLISchedulerSourceState.h"
#include "CLITransferRate.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

// Seconds turned into microseconds. The LL suffix makes the product 64-bit; 1.8 * 10^15 does not
// fit in 32 bits.
constexpr int64_t SCHEDULER_START_USEC = 1800000000LL * 1000000;
const std::string RULE(70, '-');

// The smallest concrete scheduler and state: the base behaviour is what is tested.
class TestState : public CLIScheduler::SourceState {
public:
    using SourceState::SourceState;
    bool getRangeRequest(CLIScheduler::ByteRange&, bool, int32_t) override { return false; }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int64_t getRequestLimit() override { return -1; }
    // Replaces the whole bitmap and ignores the third argument, so a test has to pass all bits in
    // one call.
    void setHas(const uint8_t* bytes, int32_t byteCount, int32_t) override {
        _has.assign(bytes, bytes + byteCount);
    }

protected:
    // Accepts every block, so the base class's onRecvBlock() does the counting without a
    // scheduler's say.
    bool _onRecvBlock(int32_t) override { return true; }
};

class TestScheduler : public CLIScheduler {
public:
    using CLIScheduler::CLIScheduler;
    SourceState* openSource(const std::string&, bool, int32_t) override { return nullptr; }
    void closeSource(SourceState*) override {}
    void reset(int32_t, const std::vector<uint8_t>&) override {}
    void updateSpeeds() override {}
    int64_t getProgress() override { return 0; }
    int64_t getByteCount() override { return 0; }
    // Sets the received totals directly, since no source of this scheduler ever delivers a block.
    void setCounters(int64_t total, int64_t unique) {
        _totalFileBytesRecv = total;
        _uniqueFileBytesRecv = unique;
    }
};

class CLISchedulerTest : public testing::Test {
protected:
    // QB_PERFORMANCE is opened below the warning level because the tables are logged as INFO.
    CLISchedulerTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_PERFORMANCE,*"); }
    ~CLISchedulerTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // The text of the only QB_PERFORMANCE message, without its prefix and final line feed.
    std::string performanceText() {
        std::vector<QBLogCapture::Line> found;
        for (const QBLogCapture::Line& line : m_capture.lines()) {
            if (line.channel == QBLogChannelId::QB_PERFORMANCE) {
                found.push_back(line);
            }
        }
        // Any number other than one comes back as text, such as "<0 messages>". A failed
        // comparison then shows the count, and a test can also ask for silence this way.
        if (found.size() != 1) {
            return "<" + std::to_string(found.size()) + " messages>";
        }
        EXPECT_EQ(found[0].severity, QBLogSeverityId::INFO);
        const std::string& text = found[0].text;
        // The prefix ends in ": " and the table begins with a line feed. Starting 2 behind the
        // match keeps that line feed, and the length, 3 less than what follows the match's start,
        // cuts the last character of the message.
        const size_t start = text.find(": \n");
        return start == std::string::npos ? text : text.substr(start + 2, text.size() - start - 3);
    }

    QBTimeTestClock m_clock{SCHEDULER_START_USEC};
    QBLogCapture m_capture;
    CLIFakeSchedulerController m_controller;
};

TEST_F(CLISchedulerTest, BlockSizeInFile) {
    struct Case {
        int64_t index;
        int64_t fileSize;
        int64_t blockSize;
        int64_t expected;
        const char* warning;  // empty: none
    };
    const int64_t MiB = 1048576;
    // In a file of 2500 bytes, block 2 starts at 2048 and has 452 bytes left. Block 3 would start
    // at 3072, past the end, and gets the size of the last block with a warning; a negative index
    // gets a full block. In the large file, block 4194304 starts at exactly 2^32, leaving 10
    // bytes.
    const std::vector<Case> cases = {
        {0, 0, 1024, 0, "Excessive offset in computeBlockSizeInFile"},
        {2, 2500, 1024, 452, ""},
        {3, 2500, 1024, 452, "Excessive offset in computeBlockSizeInFile"},
        {-1, 2500, 1024, 1024, "Negative offset in computeBlockSizeInFile"},
        {0, 1000, 1024, 1000, ""},
        {1, 2048, 1024, 1024, ""},
        // Beyond 2 GiB: offsets are 64-bit.
        {3000000, 4096 * MiB, 1024, 1024, ""},
        {4194303, 4096 * MiB + 10, 1024, 1024, ""},
        {4194304, 4096 * MiB + 10, 1024, 10, ""},
        {3, 3 * MiB + 5, MiB, 5, ""},
        {2, 3 * MiB + 5, MiB, MiB, ""},
    };
    for (const Case& c : cases) {
        m_capture.clear();
        const std::string what = std::to_string(c.index) + "/" + std::to_string(c.fileSize);
        EXPECT_EQ(CLIScheduler::computeBlockSizeInFile(c.index, c.fileSize, c.blockSize), c.expected) << what;
        if (*c.warning != '\0') {
            EXPECT_EQ(m_capture.count(c.warning), 1u) << what;
        } else {
            EXPECT_TRUE(m_capture.lines().empty()) << what;
        }
    }
    EXPECT_EQ(CLIScheduler::computeBlockSizeInFile(2, 2500), 452);
}

TEST_F(CLISchedulerTest, TransferRateEstimator) {
    CLITransferRate rate;
    // A rate set beforehand shows that the first sample leaves it alone: with no earlier sample
    // there is no interval to divide by.
    rate.rate = 1000;
    // The first sample only records the count and the time.
    CLIUpdateTransferRate(500, rate);
    EXPECT_DOUBLE_EQ(rate.rate, 1000);
    EXPECT_EQ(rate.lastTime, SCHEDULER_START_USEC);
    EXPECT_EQ(rate.lastBytes, 500);

    // Within 0.1 s of the last sample nothing changes (0.1 s itself included).
    for (int64_t afterUsec : {50000, 100000}) {
        m_clock.setUsec(SCHEDULER_START_USEC + afterUsec);
        // The early count is dropped completely. As the old count and time both stay, its bytes
        // are not lost but fall into the next sample that is accepted.
        CLIUpdateTransferRate(9999, rate);
        EXPECT_DOUBLE_EQ(rate.rate, 1000) << afterUsec;
        EXPECT_EQ(rate.lastTime, SCHEDULER_START_USEC) << afterUsec;
        EXPECT_EQ(rate.lastBytes, 500) << afterUsec;
    }

    struct Case {
        int64_t afterUsec;
        double expected;
    };
    // 3000 new bytes on a rate of 1000 B/s: blended below 1.5 s, plain above.
    for (const Case& c :
         {Case{1000000, (3000 + 0.5 * 1000) / 1.5}, Case{3000000, 1000}, Case{1500000, 2000}}) {
        // Starts again from the same earlier sample, so each interval is measured alone. From 500
        // to 3500 bytes: after 1 s the old rate fills the missing 0.5 s, giving 3500 / 1.5; after
        // 3 s it is 3000 / 3; at 1.5 s the old rate has no weight left and 3000 / 1.5 gives 2000.
        CLITransferRate r;
        r.rate = 1000;
        r.lastBytes = 500;
        r.lastTime = SCHEDULER_START_USEC;
        m_clock.setUsec(SCHEDULER_START_USEC + c.afterUsec);
        CLIUpdateTransferRate(3500, r);
        EXPECT_NEAR(r.rate, c.expected, 1e-9) << c.afterUsec;
        EXPECT_EQ(r.lastBytes, 3500);
        EXPECT_EQ(r.lastTime, SCHEDULER_START_USEC + c.afterUsec);
    }
    EXPECT_NEAR((3000 + 0.5 * 1000) / 1.5, 2333.3, 0.05);
}

TEST_F(CLISchedulerTest, SourceStateCountsBlocksAndSamplesTheRate) {
    // The last argument is the rate the state starts with. 2500 bytes make two blocks of 1024 and
    // one of 452, and the sum below is right only if the last is counted at its real length.
    TestState state("origin", 2500, false, 8192);
    EXPECT_EQ(state.getRate(), 8192);
    EXPECT_TRUE(state.onRecvBlock(0));
    m_clock.advanceSeconds(1);
    EXPECT_TRUE(state.onRecvBlock(1));
    m_clock.advanceSeconds(1);
    EXPECT_TRUE(state.onRecvBlock(2));  // the short last block
    EXPECT_EQ(state.getFileBytesRecv(), 2500);
    EXPECT_EQ(state.getLastRecvTime(), SCHEDULER_START_USEC + 2000000);
    // Second and third samples: (1024 + 0.5 * 8192) / 1.5, then (452 + 0.5 * that) / 1.5.
    const double second = (1024 + 0.5 * 8192) / 1.5;
    // In numbers: 8192 falls to 3413.3 and then to about 1439.1 bytes per second. The first block
    // only started the estimator.
    EXPECT_NEAR(state.getRate(), (452 + 0.5 * second) / 1.5, 1e-9);

    // Without a file size nothing is counted.
    TestState unsized("integrity", 0, false, 0);
    // The block is still accepted and its time recorded; only the byte count stays at 0, as a
    // block's length cannot be derived without the file size.
    EXPECT_TRUE(unsized.onRecvBlock(3));
    EXPECT_EQ(unsized.getFileBytesRecv(), 0);
    EXPECT_EQ(unsized.getLastRecvTime(), SCHEDULER_START_USEC + 2000000);
}

TEST_F(CLISchedulerTest, HasBitsOfAPeer) {
    TestState peer("peer", 1 << 30, true, 0);
    // Until its bitmap arrives, the peer is taken to have whatever is asked for.
    for (int32_t hashblock : {0, 8, 1000000}) {
        EXPECT_TRUE(peer.hasHashblock(hashblock)) << "no HAS yet: " << hashblock;
    }
    // Bits count from the highest of each byte: 0x80 is hash block 0 and 0x01 in the second byte
    // is hash block 15.
    const uint8_t has[] = {0x80, 0x01};
    peer.setHas(has, 2, 0);
    struct Case {
        int32_t hashblock;
        bool expected;
    };
    // Block 16 lies behind the two bytes, and negative blocks are never there. Both negatives
    // matter: -8 / 8 is -1, but -1 / 8 is 0 in C++ and would point into the first byte.
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{7, false}, Case{8, false}, Case{15, true},
                          Case{16, false}, Case{-1, false}, Case{-8, false}}) {
        EXPECT_EQ(peer.hasHashblock(c.hashblock), c.expected) << c.hashblock;
    }
}

TEST_F(CLISchedulerTest, FilePerformanceTable) {
    TestScheduler scheduler(&m_controller, 10240, 1048576, 0);
    // 12288 bytes received, of which 10240 are unique, leave 2048 redundant. The overhead is the
    // total received less the unique bytes, 13312 - 10240 = 3072, so it includes the redundant
    // ones. Percentages refer to the file size and speeds to the 2 seconds since construction.
    scheduler.setCounters(12288, 10240);
    m_clock.advanceSeconds(2);
    scheduler.logPerformance(512, 13312);
    EXPECT_EQ(performanceText(), "\n" + RULE +
                                     "\n"
                                     "              filesize=10240\n"
                                     " total file bytes recv=12288 (120%), 6.00KBps\n"
                                     "unique file bytes recv=10240 (100%), 5.00KBps\n"
                                     "redun. file bytes recv=2048 (20%), 1.00KBps\n" +
                                     RULE +
                                     "\n"
                                     "      total bytes sent=512 (5%), 256Bps\n"
                                     "      total bytes recv=13312 (130%), 6.50KBps\n"
                                     "   overhead bytes recv=3072 (30%), 1.50KBps\n" +
                                     RULE);

    // Nothing while no time has passed or the size is unknown.
    m_capture.clear();
    // Built at the clock's present time, so no time has passed for it. The second scheduler gets
    // its second but has no file size to compute percentages from.
    TestScheduler fresh(&m_controller, 10240, 1048576, 0);
    fresh.logPerformance(1, 1);
    TestScheduler unsized(&m_controller, 0, 0, 0);
    m_clock.advanceSeconds(1);
    unsized.logPerformance(1, 1);
    EXPECT_EQ(performanceText(), "<0 messages>");
}

TEST_F(CLISchedulerTest, SourcePerformanceTable) {
    TestState state("origin", 10240, false, 0);
    for (int32_t block = 0; block < 10; ++block) {
        state.onRecvBlock(block);
    }
    m_clock.advanceSeconds(2);
    // Percentages are cut, not rounded up: 100 of 10240 bytes is 0.98 % and prints as 0%. The
    // speeds cover the 2 seconds since the state was made, although the blocks all came at one
    // instant.
    state.logPerformance(100, 11000);
    EXPECT_EQ(performanceText(), "\n" + RULE +
                                     "Source: 'origin'\n"
                                     "              filesize=10240\n"
                                     "       file bytes recv=10240 (100%), 5.00KBps\n"
                                     "      total bytes sent=100 (0%), 50Bps\n"
                                     "      total bytes recv=11000 (107%), 5.37KBps\n" +
                                     RULE);
}

TEST_F(CLISchedulerTest, ConstructionChecksItsArguments) {
    // The missing controller ends the process with code 255, so gtest runs this construction in a
    // child process. The empty pattern matches whatever is written to the error output.
    EXPECT_EXIT(TestScheduler(nullptr, 10240, 1024, 0), testing::ExitedWithCode(255), "");

    struct Case {
        int64_t fileSize;
        int32_t startBlock;
        const char* warning;
    };
    // 10240 bytes hold ten blocks of 1024, so 0 to 9 are valid; one byte more makes an eleventh
    // and the upper bound 10. With a file size of 0 there is no bound yet, and even block 77
    // passes without a warning.
    for (const Case& c : {Case{10240, 9, ""}, Case{10240, 0, ""}, Case{0, 77, ""},
                          Case{10240, 10, "Lower: 0, block: 10, upper: 9, fileSize: 10240"},
                          Case{10241, -1, "Lower: 0, block: -1, upper: 10, fileSize: 10241"}}) {
        m_capture.clear();
        TestScheduler scheduler(&m_controller, c.fileSize, 1024, c.startBlock);
        if (*c.warning != '\0') {
            EXPECT_TRUE(m_capture.contains(c.warning)) << c.startBlock;
        } else {
            EXPECT_TRUE(m_capture.lines().empty()) << c.startBlock;
        }
    }
}

}  // namespace
