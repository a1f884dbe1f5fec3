/*
 * Looks up online modes by number and checks the returned mode's name, its identity and the log
 * output: 0 and 1 give their modes silently, while the other numbers tried give Always Online with
 * one warning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "CLIOnlineMode.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

TEST(CLIOnlineModeTest, NumbersNameTheModesAndOthersFallBackToAlwaysOnline) {
    QBLog::channelConfig().setFilterFromString("*,*");
    struct Case {
        int64_t number;
        const char* name;
        const char* warning;  // empty: none
    };
    // 2 and -1 lie just outside the known numbers. 1 << 40 has all of its low 32 bits clear, so a
    // lookup that narrowed it to 32 bits would see 0 and give no warning.
    const Case cases[] = {
        {0, "Always Online", ""},
        {1, "Shareable Files", ""},
        {2, "Always Online", "Unknown online mode 2, defaulting to Always Online"},
        {-1, "Always Online", "Unknown online mode -1, defaulting to Always Online"},
        {int64_t{1} << 40, "Always Online", "Unknown online mode 1099511627776, defaulting to Always Online"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // A fresh capture for each case keeps an earlier case's warning out of the line count.
        QBLogCapture capture;
        const CLIOnlineMode& mode = CLIOnlineMode::getInstance(c.number);
        EXPECT_EQ(mode.toString(), c.name);
        const std::string expected = c.warning;
        if (expected.empty()) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            // Must stop the test on failure, since the checks below index the first line.
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_NE(capture.lines()[0].text.find(expected), std::string::npos) << capture.lines()[0].text;
            EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::CLI_ONLINE_MODE);
            EXPECT_EQ(capture.lines()[0].severity, QBLogSeverityId::WARN);
        }
    }
    // The same number always gives the same instance, and the two modes differ.
    EXPECT_EQ(&CLIOnlineMode::getInstance(1), &CLIOnlineMode::SHAREABLE_FILES());
    EXPECT_EQ(&CLIOnlineMode::getInstance(7), &CLIOnlineMode::ALWAYS_ONLINE());
    EXPECT_NE(&CLIOnlineMode::ALWAYS_ONLINE(), &CLIOnlineMode::SHAREABLE_FILES());
    QBLog::channelConfig().setFilterFromString("");
}
