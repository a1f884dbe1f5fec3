/*
 * Tests the scheduler that decides which 1024-byte blocks of a file each HTTP or peer source
 * fetches next. A test sets up a fake controller, builds a scheduler with make(), opens sources
 * with a speed hint, asks them for ranges and compares the block lists as text. Blocks move from
 * the unassigned list into a source's assignment and, once received, into the downloaded list;
 * closing a source gives its unfinished blocks back. Fixed examples cover window sizes, HTTP-only
 * prefixes, HAS bits, cancelling, endgame and logging. A randomized model then mixes these
 * operations and checks the lists after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CLIBlockRangeTestText.h"
#include "CLIContigutron.h"
#include "CLIContigutronSourceState.h"
#include "CLIFakeSchedulerController.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

// A fixed start, in microseconds, so that speeds and log expiry depend only on how far a test
// advances the clock.
constexpr int64_t CONTIGUTRON_START_USEC = 1800000000LL * 1000000;

// Asks for one byte range and gives it as "offset+length" in bytes, or "none". The call changes
// the scheduler: it may assign blocks, and a range once given is not given again unless it is
// cancelled or reset.
std::string request(CLIScheduler::SourceState* state, int32_t requestSize = 0) {
    CLIScheduler::ByteRange out;
    if (!state->getRangeRequest(out, true, requestSize)) {
        // A refusal also has to leave the offset at -1, so a caller cannot mistake old contents
        // for a range.
        EXPECT_EQ(out.offset, -1);
        return "none";
    }
    return std::to_string(out.offset) + "+" + std::to_string(out.length);
}

// Half-open ranges in blocks, not bytes: "[0,195)" corresponds to "0+199680" from request().
std::string assignment(CLIScheduler::SourceState* state) {
    return describeRanges(state->getAssignedBlockRangeList());
}

// The scheduler holds a pointer to the controller, so m_controller is declared before m_scheduler
// and outlives it.
class CLIContigutronTest : public testing::Test {
protected:
    CLIContigutronTest() {
        // With this set, no range is held back for want of a hash; the random runs also try it
        // unset.
        m_controller.allHashesKnown = true;
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_SCHEDULER_CONTIGUTRON,INFO+");
    }
    ~CLIContigutronTest() override { QBLog::channelConfig().setFilterFromString(""); }

    struct Options {
        // The default is 1024 blocks per hash block; most tests choose a few blocks instead to
        // keep the expected lists short.
        int64_t hashBlockSize = 1048576;
        int32_t startBlock = 0;
        std::vector<uint8_t> blockMap;
        int32_t httpOnlyBlocks = 0;
        bool restreaming = false;
        bool useEndgameV2 = false;
        // High enough to keep the small-range warning out of tests that are not about it.
        int32_t minSizeCountBeforeWarn = 1000;
        bool increaseLogging = false;
    };

    // Builds a scheduler whose first reset has already run, so the controller's downloaded hash
    // blocks and the block map must be set before the call. The next call destroys the previous
    // scheduler, and references and source states taken from it must not be used after that.
    CLIContigutron& make(int64_t fileSize, const Options& o) {
        m_controller.hashBlockSize = o.hashBlockSize;
        m_scheduler = std::make_unique<CLIContigutron>(&m_controller, fileSize, o.hashBlockSize, o.startBlock,
                                                       o.blockMap, o.httpOnlyBlocks, o.restreaming,
                                                       o.useEndgameV2, o.minSizeCountBeforeWarn,
                                                       o.increaseLogging, "http://origin.test/file.bin");
        return *m_scheduler;
    }

    QBTimeTestClock m_clock{CONTIGUTRON_START_USEC};
    QBLogCapture m_capture;
    CLIFakeSchedulerController m_controller;
    std::unique_ptr<CLIContigutron> m_scheduler;
};

TEST_F(CLIContigutronTest, ResetSortsHashBlocksIntoDownloadedAndUnassigned) {
    CLIContigutron& fresh = make(10000 * 1024, {});
    EXPECT_EQ(describeRanges(fresh.getUnassignedBlockRangeList()), "[0,10000)");
    EXPECT_EQ(fresh.getBlocksLeft(), 10000);
    EXPECT_EQ(fresh.getByteCount(), 0);

    // Hash blocks 2 and 3 cover blocks 2 * 1024 = 2048 up to 4 * 1024 = 4096, which leaves 10000 -
    // 2048 = 7952.
    m_controller.downloadedHashblocks = {2, 3};
    CLIContigutron& some = make(10000 * 1024, {});
    EXPECT_EQ(describeRanges(some.getDownloadedBlockRangeList()), "[2048,4096)");
    EXPECT_EQ(describeRanges(some.getUnassignedBlockRangeList()), "[0,2048)[4096,10000)");
    EXPECT_EQ(some.getBlocksLeft(), 7952);
    EXPECT_EQ(some.getByteCount(), 2 * 1048576);
    // Progress is the unbroken run from the start of the file, so two hash blocks behind a gap add
    // nothing to it.
    EXPECT_EQ(some.getProgress(), 0);

    // Later resets count no bytes again.
    m_controller.downloadedHashblocks = {0, 2, 3};
    some.reset(1024, {});
    EXPECT_EQ(describeRanges(some.getDownloadedBlockRangeList()), "[0,1024)[2048,4096)");
    EXPECT_EQ(some.getByteCount(), 2 * 1048576);
    // Hash block 0 closes the front of the file, but blocks 1024 to 2047 are still missing and the
    // run ends there.
    EXPECT_EQ(some.getProgress(), 1048576);
}

// The first reset restores partly downloaded hash blocks from the block map. A hash block the
// controller already reports stays counted once, and runs after it are still recorded.
TEST_F(CLIContigutronTest, FirstResetRestoresTheBlockMap) {
    // That is 40860 bytes: 39 full blocks and a last one of 924 bytes.
    const int64_t fileSize = 40 * 1024 - 100;  // 40 blocks of 4-block hash blocks, short last block
    std::vector<uint8_t> map(5, 0);
    // The highest bit of a byte is its first block: block 5 is 0x04 of byte 0, and block 39 is
    // 0x01 of byte 4.
    auto set = [&map](int32_t block) { map[block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8)); };
    for (int32_t block : {0, 1, 2, 3, 5, 6, 12, 13, 14, 15, 20, 21, 22, 39}) {
        set(block);
    }
    // Hash block 3 is blocks 12 to 15, which the map marks as well.
    m_controller.downloadedHashblocks = {3};
    Options options;
    options.hashBlockSize = 4096;
    options.blockMap = map;
    CLIContigutron& scheduler = make(fileSize, options);
    EXPECT_EQ(describeRanges(scheduler.getDownloadedBlockRangeList()), "[0,4)[5,7)[12,16)[20,23)[39,40)");
    EXPECT_EQ(describeRanges(scheduler.getUnassignedBlockRangeList()), "[4,5)[7,12)[16,20)[23,39)");
    EXPECT_EQ(scheduler.getBlocksLeft(), 26);
    // The runs [0,4), [12,16), [5,7), [20,23) and the short block 39. Hash block 3 appears once
    // although both sources report it, and block 39 adds 924 bytes, not 1024.
    EXPECT_EQ(scheduler.getByteCount(), 4096 + 4096 + 2048 + 3072 + 924);
    EXPECT_EQ(scheduler.getProgress(), 4096);
    // Only hash block 0 is completed by the map: 3 was known before, and 1, 5 and 9 have gaps. The
    // flag is true for a restored hash block and false for one completed by received blocks.
    EXPECT_EQ(m_controller.hashblockCalls, (std::vector<std::pair<int32_t, bool>>{{0, true}}));
    EXPECT_FALSE(m_capture.contains("WARN")) << m_capture.lines().front().text;

    // A map that ends inside a run still records the run; a later reset does not read the map.
    m_controller.downloadedHashblocks.clear();
    // A hash block now has 16 blocks while the map has bits for 8, so the run stops in the middle
    // of hash block 0.
    options.hashBlockSize = 16384;
    options.blockMap = {0xff};
    CLIContigutron& shortMap = make(32 * 1024, options);
    EXPECT_EQ(describeRanges(shortMap.getDownloadedBlockRangeList()), "[0,8)");
    EXPECT_EQ(shortMap.getBlocksLeft(), 24);
    EXPECT_EQ(shortMap.getByteCount(), 8192);
    // The partly restored hash block is forgotten and its blocks are due again, yet the bytes
    // counted for it stay.
    shortMap.reset(0, {0xff, 0xff});
    EXPECT_EQ(describeRanges(shortMap.getUnassignedBlockRangeList()), "[0,32)");
    EXPECT_EQ(shortMap.getByteCount(), 8192);
}

// One HTTP source at 100,000 B/s with 10,000 blocks left: a 4 s window, 391 blocks in chunks of
// at most 195, answered one chunk per request.
TEST_F(CLIContigutronTest, HttpSourceGetsBlocksInProportionToItsSpeed) {
    CLIContigutron& scheduler = make(10000 * 1024, {});
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 100000);
    scheduler.updateSpeeds();
    EXPECT_EQ(scheduler.getTotalSpeed(), 100000);
    // 100,000 B/s for 4 s is 400,000 bytes, or 390.6 blocks, rounded up to 391. Each request
    // returns one chunk: 195 * 1024 = 199680.
    EXPECT_EQ(request(http), "0+199680");
    EXPECT_EQ(assignment(http), "[0,195)[195,390)[390,391)");
    EXPECT_EQ(http->getAssignedBlockCount(), 391);
    EXPECT_EQ(request(http), "199680+199680");
    EXPECT_EQ(request(http), "399360+1024");
    // More than 9,600 blocks are still free, but the source gets no new work while its whole share
    // is requested and none of it has arrived.
    EXPECT_EQ(request(http), "none");
    scheduler.closeSource(http);
    // Returned ranges are not joined with their neighbours; the next assignment below still shows
    // the same cuts.
    EXPECT_EQ(describeRanges(scheduler.getUnassignedBlockRangeList()),
              "[0,195)[195,390)[390,391)[391,10000)");

    // With a request size the target is a whole number of requests, in one chunk.
    CLIScheduler::SourceState* sized = scheduler.openSource("origin", false, 100000);
    // A request size of 16384 is 16 blocks, so 391 is rounded up to 25 * 16 = 400.
    EXPECT_EQ(request(sized, 16384), "0+199680");
    // The first three free ranges hold 391 blocks, so the missing 9 come from the front of
    // [391,10000).
    EXPECT_EQ(assignment(sized), "[0,195)[195,390)[390,391)[391,400)");
    scheduler.closeSource(sized);
}

TEST_F(CLIContigutronTest, WindowIsHalfASecondNearTheEnd) {
    CLIContigutron& scheduler = make(100 * 1024, {});
    // The fast source never asks for anything; it is there to raise the total speed. At 1,000,000
    // B/s the 102,400 bytes left take about 0.1 s, and the window does not shrink below half a
    // second.
    CLIScheduler::SourceState* fast = scheduler.openSource("fast", false, 991808);
    CLIScheduler::SourceState* slow = scheduler.openSource("slow", false, 8192);
    scheduler.updateSpeeds();
    EXPECT_EQ(scheduler.getTotalSpeed(), 1000000);
    // 8192 B/s for 0.5 s: 4 blocks (a 4 s window would give 32).
    EXPECT_EQ(request(slow), "0+4096");
    EXPECT_EQ(slow->getAssignedBlockCount(), 4);
    scheduler.closeSource(fast);
    scheduler.closeSource(slow);
}

TEST_F(CLIContigutronTest, PeersSkipTheHttpOnlyPrefix) {
    Options options;
    options.hashBlockSize = 10240;
    options.httpOnlyBlocks = 10;
    CLIContigutron& scheduler = make(40 * 1024, options);
    // The whole file is 4 s of work at 10240 B/s, 40 blocks in chunks of 20. The candidate [0,20)
    // loses its ten prefix blocks, and [10,20) remains.
    CLIScheduler::SourceState* peer = scheduler.openSource("peer", true, 10240);
    scheduler.updateSpeeds();
    BlockRangeList ranges;
    EXPECT_TRUE(peer->getRangeRequest(ranges));
    EXPECT_EQ(describeRanges(ranges), "[10,20)");
    EXPECT_TRUE(m_capture.contains(
        "First 10 blocks need to come from HTTP sources;  adjusting block range, offset='10 length='10'"));
    // Exactly the blocks given to the peer left the unassigned list.
    EXPECT_EQ(describeRanges(scheduler.getUnassignedBlockRangeList()), "[0,10)[20,40)");

    // A candidate wholly inside the prefix is refused and the next element is tried.
    m_controller.downloadedHashblocks = {1};
    options.hashBlockSize = 5120;
    CLIContigutron& gapped = make(40 * 1024, options);
    CLIScheduler::SourceState* other = gapped.openSource("peer", true, 8192);
    gapped.updateSpeeds();
    EXPECT_TRUE(other->getRangeRequest(ranges));
    // 8192 B/s for 4 s is 32 blocks in chunks of 16, but only 30 lie behind the prefix: 16 and
    // then 14.
    EXPECT_EQ(describeRanges(ranges), "[10,26)[26,40)");
    EXPECT_EQ(describeRanges(gapped.getUnassignedBlockRangeList()), "[0,5)");
}

TEST_F(CLIContigutronTest, HttpSourceOfARestreamingDownloadFillsTheMemoryBufferFirst) {
    Options options;
    options.hashBlockSize = 4096;
    options.httpOnlyBlocks = 6;
    options.restreaming = true;
    CLIContigutron& scheduler = make(40 * 1024, options);
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 8192);
    // The speed would allow 32 blocks; the source gets only the 6 of the memory buffer, so that
    // these arrive before the rest is handed out.
    EXPECT_EQ(request(http), "0+6144");
    EXPECT_TRUE(m_capture.contains("Only giving 'origin' 6 blocks to satisify the memory buffer."));
    EXPECT_EQ(assignment(http), "[0,6)");
    EXPECT_EQ(describeRanges(scheduler.getUnassignedBlockRangeList()), "[6,40)");
}

TEST_F(CLIContigutronTest, HasBitsLimitWhatAPeerGets) {
    Options options;
    options.hashBlockSize = 4096;
    // HAS bits are per hash block, highest bit first: 0xdf has the bit for hash block 2 cleared,
    // which is blocks 8 to 11.
    const uint8_t lacksHashblock2[] = {0xdf, 0xff};

    m_controller.downloadedHashblocks = {0};
    CLIContigutron& scheduler = make(40 * 1024, options);
    CLIScheduler::SourceState* peer = scheduler.openSource("peer", true, 8192);
    scheduler.updateSpeeds();
    peer->setHas(lacksHashblock2, 2, 0);
    BlockRangeList ranges;
    EXPECT_TRUE(peer->getRangeRequest(ranges));
    // The candidate [4,20) is cut at block 8, where the hash block that the peer lacks begins.
    EXPECT_EQ(describeRanges(ranges), "[4,8)");
    EXPECT_TRUE(m_capture.contains(
        "BlockRange spans undownloadable blocks, offset = '4' length = '16' adjusted length = '4'"));

    m_controller.downloadedHashblocks = {0, 1};
    CLIContigutron& later = make(40 * 1024, options);
    CLIScheduler::SourceState* other = later.openSource("peer", true, 8192);
    other->setHas(lacksHashblock2, 2, 0);
    // The only free range begins with the missing hash block, so the peer gets nothing, even
    // though it has the blocks from 12 on. The refusal must leave the free list as it was.
    EXPECT_FALSE(other->getRangeRequest(ranges));
    EXPECT_EQ(describeRanges(later.getUnassignedBlockRangeList()), "[8,40)");

    // HAS bits that arrive after the assignment give back the ranges the peer cannot serve.
    CLIScheduler::SourceState* third = later.openSource("third", true, 8192);
    EXPECT_TRUE(third->getRangeRequest(ranges));
    EXPECT_EQ(describeRanges(ranges), "[8,24)[24,40)");
    // 0xbf in the second byte clears the bit for hash block 9, blocks 36 to 39.
    const uint8_t lacksHashblock9[] = {0xff, 0xbf};
    third->setHas(lacksHashblock9, 2, 0);
    // A range is given back whole: blocks 24 to 35 go too, although the peer has them, and the
    // count drops from 32 to 16.
    EXPECT_EQ(assignment(third), "[8,24)");
    EXPECT_EQ(third->getAssignedBlockCount(), 16);
    EXPECT_EQ(describeRanges(later.getUnassignedBlockRangeList()), "[24,40)");
}

// HAS bytes come from a peer's packet: offsets outside the file's HAS bytes change nothing.
TEST_F(CLIContigutronTest, HasOutsideTheFileIsRefused) {
    Options options;
    options.hashBlockSize = 4096;
    CLIContigutron& scheduler = make(40 * 1024, options);  // 10 hash blocks: 2 HAS bytes
    CLIScheduler::SourceState* peer = scheduler.openSource("peer", true, 8192);
    BlockRangeList ranges;
    ASSERT_TRUE(peer->getRangeRequest(ranges));
    const std::string before = assignment(peer);
    // As large as the biggest count used below. All bits are zero, so bytes that were wrongly
    // accepted would empty the assignment and show up at once.
    const std::vector<uint8_t> nothing(1024, 0);
    struct Case {
        int32_t blockOffset;
        int32_t byteCount;
    };
    // With 4 blocks per hash block one HAS byte stands for 32 blocks. Offset 64 is therefore the
    // first byte behind the file's two, and -32 the byte before them. The extreme values would
    // overflow careless arithmetic on offset and count.
    for (const Case& c :
         {Case{-32, 2}, Case{INT32_MIN, 1024}, Case{64, 1}, Case{INT32_MAX, 1024}, Case{0, -5}, Case{0, 0}}) {
        peer->setHas(nothing.data(), c.byteCount, c.blockOffset);
        EXPECT_TRUE(peer->getHas().empty()) << c.blockOffset;
        EXPECT_EQ(assignment(peer), before) << c.blockOffset;
    }
    // A vector longer than the file is cut to the file's HAS bytes.
    peer->setHas(nothing.data(), 1024, 32);
    EXPECT_EQ(peer->getHas(), (std::vector<uint8_t>{0, 0}));
}

TEST_F(CLIContigutronTest, BlockDeliveredTwiceCountsOnce) {
    Options options;
    // Two blocks per hash block, so block 1 completes hash block 0.
    options.hashBlockSize = 2048;
    CLIContigutron& scheduler = make(10 * 1024, options);
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 8192);
    ASSERT_EQ(request(http), "0+10240");
    EXPECT_TRUE(http->onRecvBlock(0));
    // The result tells whether the block was new. A duplicate raises the total of received bytes
    // but not the unique bytes, the blocks left or the calls to the controller.
    EXPECT_FALSE(http->onRecvBlock(0));
    EXPECT_EQ(scheduler.getTotalFileBytesRecv(), 2048);
    EXPECT_EQ(scheduler.getUniqueFileBytesRecv(), 1024);
    EXPECT_EQ(scheduler.getBlocksLeft(), 9);
    // The controller hears of each block that extends the unbroken run from the start, once and in
    // order.
    EXPECT_EQ(m_controller.contiguousCalls, std::vector<int32_t>{0});
    EXPECT_TRUE(m_controller.hashblockCalls.empty());
    EXPECT_TRUE(http->onRecvBlock(1));
    EXPECT_EQ(m_controller.contiguousCalls, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(m_controller.hashblockCalls, (std::vector<std::pair<int32_t, bool>>{{0, false}}));
    EXPECT_EQ(http->getAssignedBlockCount(), 8);
    // Blocks outside the file are not counted.
    EXPECT_FALSE(http->onRecvBlock(10));
    EXPECT_FALSE(http->onRecvBlock(-1));
    EXPECT_EQ(scheduler.getBlocksLeft(), 8);
}

// A cancelled request is offered again, whole, even when some of its blocks arrived in between;
// a request answers only blocks that were not requested before.
TEST_F(CLIContigutronTest, CancelledBlocksAreRequestedAgain) {
    CLIContigutron& scheduler = make(10000 * 1024, {});
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 100000);
    scheduler.updateSpeeds();
    ASSERT_EQ(request(http), "0+199680");
    // Three blocks at the front and one in the middle, so that the cancelled range is left with
    // two separate holes.
    for (int32_t block : {0, 1, 2, 100}) {
        http->onRecvBlock(block);
    }
    // The caller cancels the range it asked for, though only 191 of its 195 blocks are still
    // outstanding. The mismatch is logged, and the rest must still be released.
    http->cancelRange({0, 199680});
    EXPECT_TRUE(
        m_capture.contains("Expected condition false. (BlockRange::remove( m_cancelableBlockRangeList, "
                           "offset, length ) == length)"));
    // The cancelable list is not part of the base class; the states this scheduler hands out are
    // of the derived type.
    auto* contigutronState = static_cast<CLIContigutron::ContigutronSourceState*>(http);
    EXPECT_EQ(describeRanges(contigutronState->getCancelableBlockRangeList()), "");
    // Blocks 3 to 99 and then 101 to 194: what arrived before the cancel is not fetched again.
    EXPECT_EQ(request(http), std::to_string(3 * 1024) + "+" + std::to_string(97 * 1024));
    EXPECT_EQ(request(http), std::to_string(101 * 1024) + "+" + std::to_string(94 * 1024));

    // After a reset the blocks requested before are not asked for twice.
    // The reset forgets blocks of hash blocks that are not complete, so 0 to 2 are due again.
    scheduler.reset(0, {});
    EXPECT_EQ(assignment(http), "[0,195)[195,390)[390,391)");
    // [3,100) and [101,195) are still outstanding, so only the holes come back: blocks 0 to 2,
    // then block 100. After them comes [195,390), which was not requested before.
    EXPECT_EQ(request(http), "0+3072");
    EXPECT_EQ(request(http), std::to_string(100 * 1024) + "+1024");
    EXPECT_EQ(request(http), std::to_string(195 * 1024) + "+" + std::to_string(195 * 1024));
}

TEST_F(CLIContigutronTest, EndgameTakesFromSlowerSourcesOnly) {
    for (bool v2 : {false, true}) {
        Options options;
        options.hashBlockSize = 4096;
        options.useEndgameV2 = v2;
        CLIContigutron& scheduler = make(20 * 1024, options);
        CLIScheduler::SourceState* a = scheduler.openSource("a", false, 8192);
        CLIScheduler::SourceState* b = scheduler.openSource("b", false, 8192);
        scheduler.updateSpeeds();
        // 20 blocks at 16384 B/s in total are 1.25 s of work, and 1.25 s at 8192 B/s is 10 blocks
        // for each source.
        ASSERT_EQ(request(a), "0+10240") << v2;
        ASSERT_EQ(request(b), "10240+10240") << v2;
        // Source a finishes its half, so from here on any work for a newcomer has to come from b.
        for (int32_t block = 0; block < 10; ++block) {
            a->onRecvBlock(block);
        }
        // HTTP sources never take from each other.
        EXPECT_EQ(request(a), "none") << v2;
        EXPECT_EQ(assignment(b), "[10,20)") << v2;

        // A peer no faster than b gets nothing under version 2; version 1 shares out.
        CLIScheduler::SourceState* peer = scheduler.openSource("peer", true, 8192);
        BlockRangeList ranges;
        peer->getRangeRequest(ranges);
        // Version 1 takes the last two blocks of b's range; version 2 wants a faster taker and
        // leaves b alone.
        EXPECT_EQ(describeRanges(ranges), v2 ? "" : "[18,20)") << v2;
        EXPECT_EQ(assignment(b), v2 ? "[10,20)" : "[10,18)") << v2;
        scheduler.closeSource(peer);

        // A fast peer lacking hash block 3 gets exactly the blocks b gives up (after what the
        // closed peer gave back).
        CLIScheduler::SourceState* fast = scheduler.openSource("fast", true, 50000);
        // The bit for hash block 3, blocks 12 to 15, is cleared.
        const uint8_t lacksHashblock3[] = {0xef};
        fast->setHas(lacksHashblock3, 1, 0);
        fast->getRangeRequest(ranges);
        // What b gives up ends at block 12, where the peer's gap begins. Under version 1 the free
        // [18,20) from the closed peer is handed out before anything is taken from b.
        EXPECT_EQ(describeRanges(ranges), v2 ? "[10,12)" : "[18,20)[10,12)") << v2;
        EXPECT_EQ(assignment(b), v2 ? "[12,20)" : "[12,18)") << v2;
        EXPECT_EQ(b->getAssignedBlockCount(), v2 ? 8 : 6) << v2;
        scheduler.closeSource(fast);
        scheduler.closeSource(a);
        scheduler.closeSource(b);
    }
}

TEST_F(CLIContigutronTest, SmallRangesToHttpSourcesWarnOnceAndRaiseLogging) {
    Options options;
    options.hashBlockSize = 4096;
    options.minSizeCountBeforeWarn = 2;
    options.increaseLogging = true;
    // Every second hash block is there, so the free list is four separate ranges of 4 KB, each
    // smaller than the 16 KB request size.
    m_controller.downloadedHashblocks = {1, 3, 5, 7};
    CLIContigutron& scheduler = make(32 * 1024, options);
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 8192);
    // The fixture's filter lets through INFO and above for this channel, so a later TRACE can only
    // come from the raised logging.
    EXPECT_FALSE(QBLOG_ENABLED(CLI_SCHEDULER_CONTIGUTRON, TRACE));
    // One call assigns [0,4) and [8,12), which reaches the limit of 2. The message therefore
    // describes the two ranges still free, at 16 KB and 24 KB.
    EXPECT_EQ(request(http, 16384), "0+4096");
    EXPECT_EQ(m_capture.count(
                  "There have been 2 small (<16.00KB) block ranges scheduled to HTTP sources for "
                  "'http://origin.test/file.bin', progress: 0B, file size: 32.00KB, unassigned range "
                  "stats: (count: 2 shortest: [16.00KB,4.00KB] longest: [16.00KB,4.00KB] mean: 4.00KB)\n"),
              1u);
    EXPECT_EQ(m_capture.count("Bumping up logging to debug scheduler."), 1u);
    EXPECT_TRUE(QBLOG_ENABLED(CLI_SCHEDULER_CONTIGUTRON, TRACE));
    EXPECT_TRUE(QBLOG_ENABLED(CLI_DOWNLOAD_MANAGER_HTTP, TRACE));

    // Once only.
    for (int32_t block : {0, 1, 2, 3, 8, 9, 10, 11}) {
        http->onRecvBlock(block);
    }
    request(http, 16384);
    EXPECT_EQ(m_capture.count("small (<16.00KB)"), 1u);
    // The count stays at the value it had when the warning was logged.
    EXPECT_EQ(scheduler.getSmallRangeCount(), 2);

    // The raised logging ends after 32 seconds.
    m_clock.advanceSeconds(33);
    // Expired entries go when they are purged, so moving the clock alone is not what the check
    // below relies on.
    QBLog::channelConfig().purgeExpiredTokens();
    EXPECT_FALSE(QBLOG_ENABLED(CLI_SCHEDULER_CONTIGUTRON, TRACE));
}

TEST_F(CLIContigutronTest, SmallRangeTakenInTheEndgameWarnsWithEmptyStatistics) {
    Options options;
    options.hashBlockSize = 4096;
    options.minSizeCountBeforeWarn = 1;
    options.increaseLogging = true;
    CLIContigutron& scheduler = make(8 * 1024, options);
    // The peer takes the whole file first and leaves nothing unassigned, so the HTTP source can
    // only get blocks that the peer gives up.
    CLIScheduler::SourceState* peer = scheduler.openSource("peer", true, 8192);
    BlockRangeList ranges;
    ASSERT_TRUE(peer->getRangeRequest(ranges));
    ASSERT_EQ(describeRanges(ranges), "[0,8)");
    CLIScheduler::SourceState* http = scheduler.openSource("origin", false, 8192);
    // 8 KB is below the request size of 16 KB and so counts as small, which reaches the limit of 1
    // at once.
    EXPECT_EQ(request(http, 16384), "0+8192");
    EXPECT_TRUE(m_capture.contains(
        "unassigned range stats: (count: 0 shortest: [0,0] longest: [0,0] mean: 0) (scavenged)\n"));
    // Although increaseLogging is set, a range taken from another source does not raise the
    // logging.
    EXPECT_FALSE(m_capture.contains("Bumping up logging"));
}

// A randomized run against a model. Sources come and go, speeds change, peers send HAS bits,
// hashes become known, resets happen, and blocks arrive out of order, twice or never (their
// request is cancelled). After every step each block not yet downloaded is either unassigned or
// in exactly one assignment, every block is in at most one of those lists, and the assigned
// counts match the assignments. In the end one HTTP source fetches every block.
class ContigutronModel {
public:
    // The two vectors run in parallel: asked[i] is the byte range that requests[i] came from, and
    // entries are added and erased in both together. An offset of -1 in asked marks a request made
    // as a block list.
    struct Source {
        CLIScheduler::SourceState* state;
        std::vector<std::vector<int32_t>> requests;  // blocks of each outstanding request
        std::vector<CLIScheduler::ByteRange> asked;
    };

    ContigutronModel(CLIContigutron& scheduler, CLIFakeSchedulerController& controller,
                     QBTimeTestClock& clock, int32_t blockCount, int32_t hashblockCount, uint32_t seed)
        : m_scheduler(scheduler),
          m_controller(controller),
          m_clock(clock),
          m_blockCount(blockCount),
          m_hashblockCount(hashblockCount),
          m_random(seed) {}

    // n must be positive. The plain modulo keeps a seed's run the same everywhere, because the
    // output of std::mt19937 is fixed by the standard, while that of the library's distributions
    // is not.
    int pick(int n) { return static_cast<int>(m_random() % static_cast<uint32_t>(n)); }

    // Opens a peer or an HTTP source with equal chance and a speed hint from 2048 to 262144 B/s, a
    // power of two. The running number keeps names distinct in error texts.
    void openSource() {
        const bool peer = pick(2) == 0;
        const int32_t hint = 2048 << pick(8);
        m_sources.push_back(
            Source{m_scheduler.openSource((peer ? "peer" : "http") + std::to_string(m_opened++), peer, hint),
                   {},
                   {}});
    }

    // The outstanding requests vanish with the source: their blocks never arrive, and the
    // scheduler has to hand them out again.
    void closeSource(size_t index) {
        m_scheduler.closeSource(m_sources[index].state);
        m_sources.erase(m_sources.begin() + static_cast<long>(index));
    }

    void ask(Source& source) {
        CLIScheduler::ByteRange out;
        // Only peers use the call that returns a block list; half of the time they ask for a byte
        // range like HTTP sources.
        if (source.state->isPeer() && pick(2) == 0) {
            BlockRangeList ranges;
            source.state->getRangeRequest(ranges);
            std::vector<int32_t> blocks;
            for (const BlockRange& r : ranges) {
                for (int32_t b = r.offset; b < r.end(); ++b) {
                    blocks.push_back(b);
                }
            }
            // An empty request is not stored, because deliver() picks a block from each stored
            // request and could not do so from an empty one.
            if (!blocks.empty()) {
                source.requests.push_back(blocks);
                source.asked.push_back(CLIScheduler::ByteRange{-1, 0});  // list requests are not cancelled
            }
            return;
        }
        if (!source.state->getRangeRequest(out, true, pick(2) == 0 ? 0 : 16384)) {
            return;
        }
        EXPECT_GE(out.offset, 0);
        EXPECT_GT(out.length, 0);
        std::vector<int32_t> blocks;
        // Runs to the end of the byte range, so a range that stops inside a block, as at the short
        // end of the file, still includes that block.
        for (int64_t b = out.offset / 1024; b * 1024 < out.offset + out.length; ++b) {
            blocks.push_back(static_cast<int32_t>(b));
        }
        source.requests.push_back(blocks);
        source.asked.push_back(out);
    }

    // Delivers one block of a random outstanding request, and one time in eight delivers it twice.
    void deliver(Source& source) {
        if (source.requests.empty()) {
            return;
        }
        const size_t r = static_cast<size_t>(pick(static_cast<int>(source.requests.size())));
        std::vector<int32_t>& blocks = source.requests[r];
        // Three times in four the next block in order, otherwise a random one of the request, so
        // that gaps appear in the downloaded list.
        const size_t i = pick(4) == 0 ? static_cast<size_t>(pick(static_cast<int>(blocks.size()))) : 0;
        const int32_t block = blocks[i];
        source.state->onRecvBlock(block);
        if (pick(8) == 0) {
            source.state->onRecvBlock(block);
        }
        blocks.erase(blocks.begin() + static_cast<long>(i));
        if (blocks.empty()) {
            source.requests.erase(source.requests.begin() + static_cast<long>(r));
            source.asked.erase(source.asked.begin() + static_cast<long>(r));
        }
    }

    // Cancels the range as it was asked for, including blocks that have arrived since. A
    // block-list request is just dropped, as if its blocks were lost; they stay assigned until the
    // scheduler moves them or the source closes.
    void cancel(Source& source, size_t r) {
        if (source.asked[r].offset >= 0) {
            source.state->cancelRange(source.asked[r]);
        }
        source.requests.erase(source.requests.begin() + static_cast<long>(r));
        source.asked.erase(source.asked.begin() + static_cast<long>(r));
    }

    // One bit per hash block, rounded up to whole bytes: 40 hash blocks need 5. A partial vector
    // is random, so the peer lacks about half of the hash blocks and may have to give back
    // assigned ranges.
    void sendHas(Source& source, bool full) {
        std::vector<uint8_t> has(static_cast<size_t>((m_hashblockCount + 7) / 8), 0xff);
        if (!full) {
            for (uint8_t& byte : has) {
                byte = static_cast<uint8_t>(m_random());
            }
        }
        source.state->setHas(has.data(), static_cast<int32_t>(has.size()), 0);
    }

    // Makes one random move. The thresholds act as percentages: 60 of 100 moves deliver a block
    // and 18 ask for work, so runs make headway between the rarer disturbances.
    void step() {
        const int action = pick(100);
        lastAction = action;
        // A model without sources has to open one first, because the branches below pick from the
        // list. With six sources open, the numbers below 4 fall through and close one instead.
        if (m_sources.empty() || (action < 4 && m_sources.size() < 6)) {
            openSource();
        } else if (action < 7 && m_sources.size() > 1) {
            closeSource(static_cast<size_t>(pick(static_cast<int>(m_sources.size()))));
        } else if (action < 12) {
            m_scheduler.updateSpeeds();
        } else if (action < 15) {
            Source& source = m_sources[static_cast<size_t>(pick(static_cast<int>(m_sources.size())))];
            if (source.state->isPeer()) {
                sendHas(source, pick(3) == 0);
            }
        } else if (action < 16) {
            // The reset starts at the current progress with an empty map, so blocks of incomplete
            // hash blocks become due again while requests are still outstanding.
            m_scheduler.reset(static_cast<int32_t>(m_scheduler.getProgress() / 1024), {});
        } else if (action < 17) {
            m_controller.allHashesKnown = true;
        } else if (action < 35) {
            ask(m_sources[static_cast<size_t>(pick(static_cast<int>(m_sources.size())))]);
        } else if (action < 40) {
            Source& source = m_sources[static_cast<size_t>(pick(static_cast<int>(m_sources.size())))];
            if (!source.requests.empty()) {
                cancel(source, static_cast<size_t>(pick(static_cast<int>(source.requests.size()))));
            }
        } else {
            Source& source = m_sources[static_cast<size_t>(pick(static_cast<int>(m_sources.size())))];
            // The clock moves up to 0.3 s per delivery, so measured speeds vary and shares change
            // with them.
            m_clock.advanceUsec(pick(300000));
            deliver(source);
        }
    }

    // Public so that a failing run can name the move that broke an invariant.
    int lastAction = -1;

    // Returns an empty text when the invariants hold, else what is wrong.
    std::string checkInvariants() {
        std::vector<bool> downloaded(static_cast<size_t>(m_blockCount), false);
        // Starting at -1 lets the first range begin at 0. An offset equal to the previous end is
        // refused as well, so touching ranges must have been joined.
        int64_t previousEnd = -1;
        for (const BlockRange& r : m_scheduler.getDownloadedBlockRangeList()) {
            if (r.length <= 0 || r.offset <= previousEnd || r.end() > m_blockCount) {
                return "downloaded list " + describeRanges(m_scheduler.getDownloadedBlockRangeList());
            }
            previousEnd = r.end();
            for (int32_t b = r.offset; b < r.end(); ++b) {
                downloaded[static_cast<size_t>(b)] = true;
            }
        }
        std::vector<int> seen(static_cast<size_t>(m_blockCount), 0);
        // Adds a list's blocks to seen, or returns a text as soon as a range leaves the file. The
        // bounds are checked before the index is used.
        auto count = [&](const BlockRangeList& list, const std::string& name) -> std::string {
            for (const BlockRange& r : list) {
                if (r.length <= 0 || r.offset < 0 || r.end() > m_blockCount) {
                    return name + " holds " + describeRanges(list);
                }
                for (int32_t b = r.offset; b < r.end(); ++b) {
                    seen[static_cast<size_t>(b)] += 1;
                }
            }
            return "";
        };
        std::string error = count(m_scheduler.getUnassignedBlockRangeList(), "unassigned");
        for (CLIContigutron::ContigutronSourceState* state : m_scheduler.getSourceStates()) {
            error += count(state->getAssignedBlockRangeList(), state->getName());
            int64_t sum = 0;
            for (const BlockRange& r : state->getAssignedBlockRangeList()) {
                sum += r.length;
            }
            // The scheduler keeps this count separately from the list, so the two could drift
            // apart when ranges are split, received or given back.
            if (sum != state->getAssignedBlockCount()) {
                error += state->getName() + " counts " + std::to_string(state->getAssignedBlockCount()) +
                         " for " + assignment(state);
            }
        }
        int32_t missing = 0;
        // Skipped after an earlier error, because seen is then incomplete; the loop also ends at
        // the first bad block.
        for (int32_t b = 0; b < m_blockCount && error.empty(); ++b) {
            const int n = seen[static_cast<size_t>(b)];
            if (!downloaded[static_cast<size_t>(b)]) {
                ++missing;
            }
            // A missing block must be in exactly one list: in none it would never be fetched, in
            // two it would be fetched twice. A downloaded block may still be in one list, but not
            // in more.
            if (n > 1 || (!downloaded[static_cast<size_t>(b)] && n != 1)) {
                error = "block " + std::to_string(b) + " is in " + std::to_string(n) + " lists: unassigned " +
                        describeRanges(m_scheduler.getUnassignedBlockRangeList());
                for (CLIContigutron::ContigutronSourceState* state : m_scheduler.getSourceStates()) {
                    error += ", " + state->getName() + " " + assignment(state);
                }
            }
        }
        if (error.empty() && missing != m_scheduler.getBlocksLeft()) {
            error = "blocks left " + std::to_string(m_scheduler.getBlocksLeft()) + ", missing " +
                    std::to_string(missing);
        }
        return error;
    }

    // Every other source goes; one HTTP source with every hash known fetches the rest (the
    // memory buffer of a restreaming download is full by then).
    void drain() {
        m_controller.allHashesKnown = true;
        m_scheduler.setRestreaming(false);
        while (!m_sources.empty()) {
            closeSource(0);
        }
        openSource();
        Source& last = m_sources.back();
        // openSource() chooses the kind at random, and a peer may lack hash blocks or be refused
        // the HTTP-only prefix, so it is replaced by an HTTP source.
        if (last.state->isPeer()) {
            closeSource(0);
            m_sources.push_back(Source{m_scheduler.openSource("drain", false, 65536), {}, {}});
        }
        // Taken only now, because closing and adding sources invalidates earlier references into
        // the vector.
        Source& http = m_sources.back();
        // The limit turns a scheduler that stops handing out blocks into a failed check instead of
        // an endless loop.
        for (int round = 0; round < 100000 && m_scheduler.getBlocksLeft() > 0; ++round) {
            ask(http);
            while (!http.requests.empty()) {
                deliver(http);
            }
        }
    }

private:
    // References only: the scheduler, controller and clock must outlive the model.
    CLIContigutron& m_scheduler;
    CLIFakeSchedulerController& m_controller;
    QBTimeTestClock& m_clock;
    int32_t m_blockCount;
    int32_t m_hashblockCount;
    std::mt19937 m_random;
    std::vector<Source> m_sources;
    int m_opened = 0;
};

TEST_F(CLIContigutronTest, RandomRunsKeepTheInvariantsAndFinish) {
    // Cancelling partly received ranges logs warnings by design, and thousands of steps would
    // flood the output.
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        Options options;
        // The seed also picks the options: hash blocks of 4, 8 or 16 KB, an HTTP-only prefix of 0
        // to 15 blocks, version 2 of the endgame for even seeds and restreaming for seeds 5 and
        // 10.
        options.hashBlockSize = 4096 << (seed % 3);
        options.httpOnlyBlocks = static_cast<int32_t>(seed % 4) * 5;
        options.useEndgameV2 = seed % 2 == 0;
        options.restreaming = seed % 5 == 0;
        const int32_t blockCount = 300 + static_cast<int32_t>(seed) * 17;
        // The last block has 724 bytes, so byte counts and block counts cannot be mixed up
        // unnoticed. Seed 1 gives 317 blocks and 324308 bytes.
        const int64_t fileSize = static_cast<int64_t>(blockCount) * 1024 - 300;
        // Clears what the previous seed left behind. It comes before make(), which sets the hash
        // block size on the controller and runs the first reset against it.
        m_controller = CLIFakeSchedulerController();
        m_controller.completedAreDownloaded = true;
        m_controller.allHashesKnown = seed % 3 != 0;
        m_controller.unverifiable = {static_cast<int32_t>(seed % 7)};
        CLIContigutron& scheduler = make(fileSize, options);
        // Rounded up, since the last hash block may be short: for seed 1, 324308 bytes in hash
        // blocks of 8192 give 40.
        const int32_t hashblockCount =
            static_cast<int32_t>((fileSize + options.hashBlockSize - 1) / options.hashBlockSize);
        ContigutronModel model(scheduler, m_controller, m_clock, blockCount, hashblockCount, seed);
        for (int step = 0; step < 3000; ++step) {
            model.step();
            // Checked after each step, so a failure points at the move that caused it; the seed
            // and step number are enough to repeat the run.
            const std::string error = model.checkInvariants();
            ASSERT_EQ(error, "") << "seed " << seed << " step " << step << " action " << model.lastAction;
        }
        model.drain();
        ASSERT_EQ(model.checkInvariants(), "") << "seed " << seed;
        EXPECT_EQ(scheduler.getBlocksLeft(), 0) << "seed " << seed;
        EXPECT_EQ(describeRanges(scheduler.getDownloadedBlockRangeList()),
                  "[0," + std::to_string(blockCount) + ")")
            << "seed " << seed;
        // The progress ends at the exact file size, not at the end of the last block, which would
        // be 300 bytes more.
        EXPECT_EQ(scheduler.getProgress(), fileSize) << "seed " << seed;
    }
}

// A peer's share follows its speed as soon as it asks again, not only at the File's periodic
// reschedule (which here never runs): after it received 2 MiB in 0.2 s, its next range is sized
// from that speed; an HTTP source's speed is still sampled only by the reschedule.
TEST_F(CLIContigutronTest, APeersShareFollowsItsSpeedWhenItAsksAgain) {
    const int64_t size = int64_t{64} << 20;
    // Reads the part behind the plus sign. It would throw on "none", so the results are checked
    // for that before it is used.
    const auto rangeLength = [](const std::string& text) { return std::stoll(text.substr(text.find('+') + 1)); };
    struct Case {
        const char* name;
        bool isPeer;
        bool grows;
    };
    for (const Case c : {Case{"peer", true, true}, Case{"HTTP source", false, false}}) {
        CLIContigutron& scheduler = make(size, Options());
        CLIScheduler::SourceState* source = scheduler.openSource(c.name, c.isPeer, 8192);
        const std::string first = request(source);
        ASSERT_NE(first, "none") << c.name;
        // Every block of its work arrives, and 2 MiB more of the file in all, within 0.2 s.
        const int32_t from = static_cast<int32_t>(std::stoll(first) / 1024);
        for (int32_t block = from; block < from + 2048; ++block) {
            source->onRecvBlock(block);
        }
        // The 2048 blocks above are 2 MiB, so 0.2 s makes about 10 MB/s, over a thousand times the
        // hint of 8192 B/s.
        m_clock.advanceUsec(200000);
        const std::string second = request(source);
        ASSERT_NE(second, "none") << c.name;
        if (c.grows) {
            // A factor of 64 is far below the measured gain, so the check leaves room for
            // smoothing and for limits on the window, yet fails if the old speed is still in use.
            EXPECT_GT(rangeLength(second), 64 * rangeLength(first)) << first << " then " << second;
        } else {
            // No updateSpeeds() runs in this test, so the HTTP source keeps the rate it was opened
            // with.
            EXPECT_EQ(source->getRate(), 8192) << c.name;
        }
    }
}

}  // namespace
