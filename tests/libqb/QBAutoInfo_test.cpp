/*
 * Builds a scoped QBAutoInfo on a test clock and checks that it logs a start line when created and
 * a finish line with the elapsed time when destroyed.
 */
#include <gtest/gtest.h>

#include "QBAutoInfo.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

TEST(QBAutoInfoTest, LogsStartAndDurationOnTheServiceClock) {
    QBTimeTestClock clock(1700000000LL * 1000000);
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB,INFO+");
    QBLogCapture capture;
    {
        QBAutoInfo info("copy");
        EXPECT_TRUE(capture.contains("Starting [copy]."));
        // 1500 microseconds of test time have to come out as 1.50ms.
        clock.advanceUsec(1500);
    }
    EXPECT_TRUE(capture.contains("Finished [copy] (1.50ms)."));
    for (const QBLogCapture::Line& line : capture.lines()) {
        EXPECT_EQ(line.channel, QBLogChannelId::QB);
        EXPECT_EQ(line.severity, QBLogSeverityId::INFO);
    }
    QBLog::channelConfig().setFilterFromString("");
}

}  // namespace
