/*
 * Checks that the simple scheduler ignores endgame, request size and piece data: it keeps
 * answering offset 0 with length -1, and its progress and byte count stay at 0.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "CLIFakeSchedulerController.h"
#include "CLISchedulerSourceState.h"
#include "CLISimpleScheduler.h"

namespace {

TEST(CLISimpleSchedulerTest, EveryRequestIsTheWholeFile) {
    CLIFakeSchedulerController controller;
    CLISimpleScheduler scheduler(&controller);
    CLIScheduler::SourceState* state = scheduler.openSource("origin", false, 100000);
    for (int i = 0; i < 3; ++i) {
        CLIScheduler::ByteRange out;
        ASSERT_TRUE(state->getRangeRequest(out, i == 0, i * 16384));
        EXPECT_EQ(out.offset, 0);
        EXPECT_EQ(out.length, -1);
        EXPECT_TRUE(state->onRecvBlock(i));
    }
    EXPECT_EQ(state->getRequestLimit(), -1);
    scheduler.reset(5, {0xff});
    scheduler.updateSpeeds();
    EXPECT_EQ(scheduler.getProgress(), 0);
    EXPECT_EQ(scheduler.getByteCount(), 0);

    BlockRangeList list;
    // The block list overload ends the process with code 255; the death test runs it in a child
    // process, so state can still be closed below.
    EXPECT_EXIT(state->getRangeRequest(list), testing::ExitedWithCode(255), "");
    scheduler.closeSource(state);
}

}  // namespace
