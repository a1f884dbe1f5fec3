#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CLIBlockRangeTestText.h"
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

// The scheduler keeps the blocks it received as bits, one a hash block: whatever order they come
// in (and with blocks an origin answered elsewhere, beyond the file or twice, and block 0 before
// the sizes, as the File reports it), the received blocks, the blocks left and the progress are,
// after every block, those of a list of block ranges fed the same blocks (what it kept before);
// the requests are one byte at each hash block's start, in file order, hash block 0 last.
TEST_F(CLIIntegritySchedulerTest, BlocksInAnyOrderGiveTheProgressOfTheRangeList) {
    using Order = std::function<std::vector<int32_t>(const std::vector<int32_t>& scheduled)>;
    // scheduled: the requests' blocks in the order they go, block 0 last.
    const Order asAsked = [](const std::vector<int32_t>& scheduled) { return scheduled; };
    const Order reversed = [](std::vector<int32_t> scheduled) {
        std::reverse(scheduled.begin(), scheduled.end());
        return scheduled;
    };
    const Order zeroFirst = [](std::vector<int32_t> scheduled) {
        std::rotate(scheduled.rbegin(), scheduled.rbegin() + 1, scheduled.rend());
        return scheduled;
    };
    const Order everyOtherThenTheRest = [](const std::vector<int32_t>& scheduled) {
        std::vector<int32_t> order;
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = static_cast<size_t>(pass); i < scheduled.size(); i += 2) {
                order.push_back(scheduled[i]);
            }
        }
        return order;
    };
    const Order shuffled = [](std::vector<int32_t> scheduled) {
        std::mt19937 random(20240611);
        std::shuffle(scheduled.begin(), scheduled.end(), random);
        return scheduled;
    };
    // Shuffled, each block twice, with blocks next to hash blocks' starts (which join their
    // runs), beyond the file and before it.
    const Order withStrayBlocks = [&shuffled](const std::vector<int32_t>& scheduled) {
        std::vector<int32_t> order = shuffled(scheduled);
        const std::vector<int32_t> again = order;
        for (size_t i = 0; i < again.size(); i += 3) {
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), again[i] + 1);
        }
        order.insert(order.begin() + 5, 1 << 30);
        order.insert(order.end(), again.begin(), again.end());
        order.push_back(-1);  // from then on no progress: the first run starts before the file
        return order;
    };
    struct Case {
        const char* name;
        int64_t hashBlockSize;
        int32_t startBlock;  // 0: from hash block 1
        const Order* order;
        bool zeroBeforeSizes;
    };
    constexpr int64_t kHashblocks = 300;
    const Case cases[] = {
        {"1 KiB, as asked", 1024, 0, &asAsked, false},
        {"1 KiB, as asked, block 0 before the sizes", 1024, 0, &asAsked, true},
        {"1 KiB, reversed", 1024, 0, &reversed, false},
        {"1 KiB, block 0 first", 1024, 0, &zeroFirst, false},
        {"1 KiB, every other first", 1024, 0, &everyOtherThenTheRest, false},
        {"1 KiB, shuffled", 1024, 0, &shuffled, false},
        {"1 KiB, stray blocks", 1024, 0, &withStrayBlocks, true},
        {"2 KiB, as asked", 2048, 0, &asAsked, true},
        {"2 KiB, reversed", 2048, 0, &reversed, false},
        {"2 KiB, every other first", 2048, 0, &everyOtherThenTheRest, false},
        {"2 KiB, shuffled", 2048, 0, &shuffled, false},
        {"2 KiB, stray blocks", 2048, 0, &withStrayBlocks, true},
        {"2 KiB, from an odd block", 2048, 3, &shuffled, false},
        {"16 KiB, shuffled", 16384, 0, &shuffled, true},
        {"16 KiB, stray blocks", 16384, 0, &withStrayBlocks, false},
        {"1 MiB, reversed", MiB, 0, &reversed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIFakeSchedulerController controller(c.hashBlockSize);
        CLIIntegrityScheduler scheduler(&controller);
        const int64_t fileSize = kHashblocks * c.hashBlockSize - 100;
        CLIScheduler::SourceState* state = scheduler.openSource("integrity", false, 0);
        BlockRangeList before;  // the list the scheduler kept before
        int32_t beforeLeft = 0;
        const auto receive = [&](int32_t block) {
            state->onRecvBlock(block);
            BlockRange range{block, 1};
            if (BlockRange::add(before, range) != 0) {
                beforeLeft -= 1;
            }
        };
        if (c.zeroBeforeSizes) {
            receive(0);
        }
        scheduler.setSizes(fileSize, c.hashBlockSize, c.startBlock);
        beforeLeft = scheduler.getBlocksLeft();  // the reset counts anew

        // Every request handed out at once (the reset gave the open state its first): the hash
        // blocks' starts in file order, then block 0.
        std::vector<int32_t> scheduled;
        for (const BlockRangeList& list : {state->getAssignedBlockRangeList(), scheduler.getUnassignedBlockRangeList()}) {
            for (const BlockRange& range : list) {
                scheduled.push_back(range.offset);
            }
        }
        scheduled.push_back(0);
        ASSERT_EQ(scheduled.size(), static_cast<size_t>(kHashblocks));
        for (size_t i = 1; i < scheduled.size(); ++i) {
            ASSERT_EQ(request(state), std::to_string(int64_t{scheduled.front()} * 1024) + "+1");
        }
        std::vector<int32_t> asked;
        for (const BlockRange& range : state->getAssignedBlockRangeList()) {
            asked.push_back(range.offset);
        }
        EXPECT_EQ(asked, scheduled);
        const int64_t blocksPerHashblock = c.hashBlockSize / 1024;
        for (size_t i = 0; i + 1 < scheduled.size(); ++i) {
            ASSERT_EQ(scheduled[i], (c.startBlock == 0 ? blocksPerHashblock : c.startBlock) +
                                        static_cast<int64_t>(i) * blocksPerHashblock);
        }

        size_t step = 0;
        for (const int32_t block : (*c.order)(scheduled)) {
            receive(block);
            ++step;
            const int64_t progress = before.empty() || before.front().offset != 0
                                         ? 0
                                         : std::min(fileSize, int64_t{before.back().offset} * 1024 + c.hashBlockSize);
            ASSERT_EQ(scheduler.getProgress(), progress) << "after block " << block << " (" << step << ")";
            ASSERT_EQ(scheduler.getBlocksLeft(), beforeLeft) << "after block " << block << " (" << step << ")";
            if (step % 37 == 0) {
                ASSERT_EQ(describeRanges(scheduler.getDownloadedBlockRangeList()), describeRanges(before))
                    << "after block " << block << " (" << step << ")";
            }
        }
        EXPECT_EQ(describeRanges(scheduler.getDownloadedBlockRangeList()), describeRanges(before));
        EXPECT_TRUE(state->getAssignedBlockRangeList().empty());
        scheduler.closeSource(state);
    }
}

TEST_F(CLIIntegritySchedulerTest, ListRequestsEndTheProcess) {
    m_scheduler.setSizes(5 * MiB, MiB, 0);
    CLIScheduler::SourceState* state = m_scheduler.openSource("integrity", false, 0);
    BlockRangeList list;
    EXPECT_EXIT(state->getRangeRequest(list), testing::ExitedWithCode(255), "");
    m_scheduler.closeSource(state);
}

}  // namespace
