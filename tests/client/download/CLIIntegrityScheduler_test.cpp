#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CLIFakeSchedulerController.h"
#include "CLIIntegrityScheduler.h"
#include "CLISchedulerSourceState.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::MiB;

std::string describeLengths(const BlockRangeList& list) {
    std::string out;
    for (const BlockRange& r : list) {
        out += "{" + std::to_string(r.offset) + "," + std::to_string(r.length) + "}";
    }
    return out;
}

class CLIIntegritySchedulerTest : public testing::Test {
protected:
    // Asks the state for its next request; "none" when it has nothing.
    static std::string request(CLIScheduler::SourceState* state) {
        CLIScheduler::ByteRange out;
        if (!state->getRangeRequest(out, true, 16384)) {
            return "none";
        }
        return std::to_string(out.offset) + "+" + std::to_string(out.length);
    }

    QBTimeTestClock m_clock{1800000000LL * 1000000};
    CLIFakeSchedulerController m_controller{MiB};
    CLIIntegrityScheduler m_scheduler{&m_controller};
};

// A 10 MiB file of 1 MiB hash blocks without any known hash: one byte at the start of hash
// blocks 1 to 9, then hash block 0 while its hash is still unknown, then nothing.
TEST_F(CLIIntegritySchedulerTest, AsksOneBytePerHashBlockAndHashBlockZeroLast) {
    m_scheduler.setSizes(10 * MiB, MiB, 0);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()),
              "{1024,1}{2048,1}{3072,1}{4096,1}{5120,1}{6144,1}{7168,1}{8192,1}{9216,1}");
    EXPECT_EQ(m_scheduler.getBlocksLeft(), 9);

    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 100000);
    EXPECT_EQ(state->getRequestLimit(), -1);
    for (int64_t hashblock = 1; hashblock <= 9; ++hashblock) {
        ASSERT_EQ(request(state), std::to_string(hashblock * MiB) + "+1");
        EXPECT_TRUE(state->onRecvBlock(static_cast<int32_t>(hashblock * 1024)));
        m_controller.knownHashes.insert(static_cast<int32_t>(hashblock));
    }
    EXPECT_EQ(m_scheduler.getBlocksLeft(), 0);
    EXPECT_EQ(m_scheduler.getProgress(), 0);

    EXPECT_EQ(request(state), "0+1");
    EXPECT_TRUE(state->onRecvBlock(0));
    m_controller.knownHashes.insert(0);
    EXPECT_EQ(request(state), "none");
    EXPECT_EQ(m_scheduler.getProgress(), 10 * MiB);
    // This scheduler counts no unique bytes.
    EXPECT_EQ(m_scheduler.getByteCount(), 0);
    m_scheduler.closeSource(state);
}

TEST_F(CLIIntegritySchedulerTest, SkipsKnownAndUnverifiableHashBlocksAndStartsWhereAsked) {
    m_controller.knownHashes = {3, 7};
    m_controller.unverifiable = {5};
    m_scheduler.setSizes(10 * MiB + 100, MiB, 2048);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()),
              "{2048,1}{4096,1}{6144,1}{8192,1}{9216,1}{10240,1}");
    EXPECT_EQ(m_scheduler.getBlocksLeft(), 6);

    // Hash block 0 is not asked for once it is unverifiable.
    m_controller.unverifiable.insert(0);
    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 0);
    for (int i = 0; i < 6; ++i) {
        CLIScheduler::ByteRange out;
        ASSERT_TRUE(state->getRangeRequest(out, false, 0));
        state->onRecvBlock(static_cast<int32_t>(out.offset / 1024));
    }
    EXPECT_EQ(request(state), "none");
    m_scheduler.closeSource(state);
}

// With 1024-byte hash blocks every block starts a hash block; neighbouring ranges stay apart,
// so every request is still one byte.
TEST_F(CLIIntegritySchedulerTest, OneByteHashBlocksStayOneByteRequests) {
    m_controller.hashBlockSize = 1024;
    m_scheduler.setSizes(6 * 1024 + 10, 1024, 0);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()), "{1,1}{2,1}{3,1}{4,1}{5,1}{6,1}");
    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 0);
    for (int32_t block = 1; block <= 6; ++block) {
        ASSERT_EQ(request(state), std::to_string(block * 1024) + "+1");
        state->onRecvBlock(block);
    }
    EXPECT_EQ(request(state), "0+1");
    m_scheduler.closeSource(state);
}

// Many hash blocks, with long runs of known hashes and scattered unverifiable ones, from a start
// that is not a hash block's first block: the requests come in file order, each hash block whose
// hash was unknown at the reset once, whichever source asks, and a closed source's requests first.
TEST_F(CLIIntegritySchedulerTest, ManyHashBlocksAreAskedForInFileOrderOnce) {
    m_controller.hashBlockSize = 2048;
    const int32_t count = 1000;
    for (int32_t h = 0; h < count; ++h) {
        if ((h >= 64 && h < 300) || h % 7 == 0) {
            m_controller.knownHashes.insert(h);
        } else if (h % 11 == 0) {
            m_controller.unverifiable.insert(h);
        }
    }
    // Starting at block 3, the requests fall on odd blocks: 3, 5, 7, ... (hash blocks 1, 2, 3, ...).
    m_scheduler.setSizes(int64_t{count} * 2048, 2048, 3);
    std::vector<std::string> expected;
    for (int32_t block = 3; block < 2 * count; block += 2) {
        const int32_t h = block / 2;
        if (m_controller.knownHashes.count(h) == 0 && m_controller.unverifiable.count(h) == 0) {
            expected.push_back(std::to_string(int64_t{block} * 1024) + "+1");
        }
    }
    EXPECT_EQ(m_scheduler.getBlocksLeft(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(m_scheduler.getUnassignedBlockRangeList().size(), expected.size());

    CLIScheduler::SourceState* first = m_scheduler.openSource("first", false, 0);
    CLIScheduler::SourceState* second = m_scheduler.openSource("second", false, 0);
    std::vector<std::string> asked;
    // The first source takes two requests and closes without an answer: they go out again first.
    EXPECT_EQ(request(first), expected[0]);
    EXPECT_EQ(request(first), expected[0]);
    m_scheduler.closeSource(first);
    CLIScheduler::ByteRange out;
    while (asked.size() <= expected.size() && second->getRangeRequest(out, true, 0)) {
        asked.push_back(std::to_string(out.offset) + "+" + std::to_string(out.length));
        second->onRecvBlock(static_cast<int32_t>(out.offset / 1024));
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(m_scheduler.getBlocksLeft(), 0);
    EXPECT_TRUE(m_scheduler.getUnassignedBlockRangeList().empty());
    m_scheduler.closeSource(second);
}

TEST_F(CLIIntegritySchedulerTest, NothingToScheduleWithoutUsableSizes) {
    struct Case {
        const char* name;
        int64_t fileSize;
        int64_t hashBlockSize;
    };
    for (const Case& c :
         {Case{"inside one hash block", MiB - 1, MiB}, Case{"exactly one hash block", MiB, MiB},
          Case{"no hash block size", 10 * MiB, 0}, Case{"negative hash block size", 10 * MiB, -1024}}) {
        CLIIntegrityScheduler scheduler(&m_controller);
        scheduler.setSizes(c.fileSize, c.hashBlockSize, 0);
        EXPECT_TRUE(scheduler.getUnassignedBlockRangeList().empty()) << c.name;
        EXPECT_EQ(scheduler.getBlocksLeft(), 0) << c.name;
    }

    // Without a size a reset schedules nothing at all.
    m_scheduler.reset(0, {});
    EXPECT_TRUE(m_scheduler.getUnassignedBlockRangeList().empty());
    m_controller.knownHashes.insert(0);
    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 0);
    EXPECT_EQ(request(state), "none");
    m_scheduler.closeSource(state);
}

TEST_F(CLIIntegritySchedulerTest, ClosingGivesTheAssignmentBackToTheFront) {
    m_scheduler.setSizes(5 * MiB, MiB, 0);
    CLIScheduler::SourceState* first = m_scheduler.openSource("first", false, 0);
    // Each request assigns one more range; the answer stays the first undelivered one.
    EXPECT_EQ(request(first), std::to_string(MiB) + "+1");
    EXPECT_EQ(request(first), std::to_string(MiB) + "+1");
    EXPECT_EQ(describeLengths(first->getAssignedBlockRangeList()), "{1024,1}{2048,1}");
    EXPECT_EQ(first->getAssignedBlockCount(), 2);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()), "{3072,1}{4096,1}");

    m_scheduler.closeSource(first);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()), "{1024,1}{2048,1}{3072,1}{4096,1}");
    CLIScheduler::SourceState* second = m_scheduler.openSource("second", false, 0);
    EXPECT_EQ(request(second), std::to_string(MiB) + "+1");

    // An unexpected block is still recorded; a reset reassigns one range to every state.
    EXPECT_TRUE(second->onRecvBlock(4096));
    EXPECT_EQ(describeLengths(m_scheduler.getDownloadedBlockRangeList()), "{4096,1}");
    m_scheduler.reset(2048, {});
    EXPECT_EQ(describeLengths(second->getAssignedBlockRangeList()), "{2048,1}");
    EXPECT_EQ(second->getAssignedBlockCount(), 1);
    EXPECT_EQ(describeLengths(m_scheduler.getUnassignedBlockRangeList()), "{3072,1}{4096,1}");
    m_scheduler.closeSource(second);
}

TEST_F(CLIIntegritySchedulerTest, ListRequestsEndTheProcess) {
    m_scheduler.setSizes(5 * MiB, MiB, 0);
    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 0);
    BlockRangeList list;
    EXPECT_EXIT(state->getRangeRequest(list), testing::ExitedWithCode(255), "");
    m_scheduler.closeSource(state);
}

}  // namespace
