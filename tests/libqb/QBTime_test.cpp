/*
 * Covers the clock, the timer, the timed set, the parsing of HTTP dates and the formatting of
 * dates and durations. Nearly all of it runs on QBTimeTestClock, which replaces the system clock
 * for as long as it exists, so expiry can be checked to the microsecond without waiting. Timers
 * and timed sets share the rule that a start in the future counts as expired, with an exception
 * for timers of duration 0. The date tests also read the log, because a format that did not fit
 * leaves a trace there.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <ctime>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTime.h"
#include "QBTimeTestClock.h"
#include "QBTimedSet.h"
#include "QBTimer.h"

namespace {

constexpr int64_t kSecond = 1000000;

TEST(QBTimeClockTest, FollowsTheInstalledTestClockAndTheSystemClockOtherwise) {
    QBTimeVal real;
    QBGetTimeOfDay(&real);
    // The two clocks are read one after the other, so a second may turn in between; 2 seconds are
    // allowed.
    EXPECT_NEAR(static_cast<double>(real.seconds), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_GE(real.microseconds, 0);
    EXPECT_LT(real.microseconds, 1000000);
    QBGetTimeOfDay(nullptr);  // nothing happens

    {
        QBTimeTestClock clock(1796878036 * kSecond + 250);
        EXPECT_EQ(QBGetTimeUsec(), 1796878036 * kSecond + 250);
        {
            // Test clocks nest: the inner one hides the outer one and gives it back when it ends,
            // with its time unchanged.
            QBTimeTestClock inner(42);
            EXPECT_EQ(QBGetTimeUsec(), 42);
        }
        clock.advanceUsec(kSecond);
        QBTimeVal split;
        QBGetTimeOfDay(&split);
        EXPECT_EQ(split.seconds, 1796878037);
        EXPECT_EQ(split.microseconds, 250);
    }
    EXPECT_NEAR(static_cast<double>(QBGetTimeUsec() / kSecond), static_cast<double>(time(nullptr)), 2.0);
}

TEST(QBTimerTest, ExpiresStrictlyAfterStartPlusDuration) {
    QBTimeTestClock clock(1000 * kSecond);
    QBTimer timer;
    timer.duration = 5 * kSecond;
    EXPECT_TRUE(timer.isExpired());  // start 0: fires at once
    // A true result also sets start to now, which is why the same call right after it returns
    // false.
    EXPECT_TRUE(timer.checkAndRestart());
    EXPECT_EQ(timer.start, 1000 * kSecond);
    EXPECT_FALSE(timer.checkAndRestart());
    EXPECT_EQ(timer.getRemainingUsec(), 5 * kSecond);

    // The comparison is strict, so at 1005 s the timer has nothing remaining and is still not
    // expired. A remaining time of 0 therefore does not prove expiry.
    clock.advanceUsec(5 * kSecond);  // exactly start + duration
    EXPECT_FALSE(timer.isExpired());
    EXPECT_EQ(timer.getRemainingUsec(), 0);
    clock.advanceUsec(1);
    EXPECT_TRUE(timer.isExpired());
    EXPECT_EQ(timer.getRemainingUsec(), 0);
}

TEST(QBTimerTest, ZeroDurationNeverExpires) {
    QBTimeTestClock clock(1000 * kSecond);
    QBTimer timer;
    EXPECT_FALSE(timer.isExpired());
    EXPECT_FALSE(timer.checkAndRestart());
    // The end, 0 + 0, lies far in the past, and the negative difference is raised to 0.
    EXPECT_EQ(timer.getRemainingUsec(), 0);
    timer.start = 1003 * kSecond;  // in the future: remaining is start - now
    EXPECT_FALSE(timer.isExpired());
    EXPECT_EQ(timer.getRemainingUsec(), 3 * kSecond);
}

// The clock set back (by an administrator, a time sync) must not freeze running timers until
// it catches up: a start or insertion in the future counts as expired.
TEST(QBTimerTest, ClockSetBackExpiresRunningTimersAtOnce) {
    const struct {
        const char* label;
        int64_t duration;
        int64_t moveUsec;  // from the restart
        bool expired;
        int64_t remaining;
    } cases[] = {
        {"unmoved", 60 * kSecond, 0, false, 60 * kSecond},
        {"forward, inside", 60 * kSecond, 59 * kSecond, false, kSecond},
        {"back one microsecond", 60 * kSecond, -1, true, 0},
        {"back an hour", 60 * kSecond, -3600 * kSecond, true, 0},
        {"back an hour, a day long", 86400 * kSecond, -3600 * kSecond, true, 0},
        {"back, never expiring", 0, -3600 * kSecond, false, 3600 * kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QBTimeTestClock clock(100000 * kSecond);
        QBTimer timer;
        timer.duration = c.duration;
        timer.restart();
        clock.advanceUsec(c.moveUsec);
        EXPECT_EQ(timer.isExpired(), c.expired);
        EXPECT_EQ(timer.getRemainingUsec(), c.remaining);
        EXPECT_EQ(timer.checkAndRestart(), c.expired);
        if (c.expired) {  // restarted on the new clock: runs its full duration from here
            EXPECT_EQ(timer.start, clock.nowUsec());
            EXPECT_FALSE(timer.isExpired());
        }

        QBTimedSet<int> set(true);
        // The timer part has moved the clock, so the set begins again from the same moment.
        clock.setUsec(100000 * kSecond);
        set.insert(1);
        clock.advanceUsec(c.moveUsec);
        // Unlike a timer, the set has no exception for duration 0: in the last case the timer is
        // not expired, but the key is. A negative move means that the insertion lies in the
        // future.
        EXPECT_EQ(set.isExpired(1, c.duration), c.moveUsec < 0 || c.moveUsec > c.duration) << c.label;
    }
    // Without true in the constructor the set keeps no insertion times, so nothing in it expires,
    // whether the key is there or not.
    QBTimedSet<int> untimed;
    untimed.insert(1);
    EXPECT_FALSE(untimed.isExpired(1, 0));
    EXPECT_FALSE(untimed.isExpired(2, 0));
}

TEST(QBTimerTest, HugeDurationDoesNotOverflow) {
    QBTimeTestClock clock(1000 * kSecond);
    QBTimer timer;
    timer.restart();
    // start is 1000000000, so start + duration would not fit in an int64_t, and signed overflow is
    // undefined. The result has to be a timer that is still running.
    timer.duration = INT64_MAX;
    EXPECT_FALSE(timer.isExpired());
    EXPECT_GT(timer.getRemainingUsec(), 0);
    // The other end of the range: a negative duration puts the end before the start, so the timer
    // is expired at once.
    timer.duration = INT64_MIN;
    EXPECT_TRUE(timer.isExpired());
    EXPECT_EQ(timer.getRemainingUsec(), 0);
}

TEST(QBTimedSetTest, KeepsInsertionOrderAndFirstInsertion) {
    QBTimeTestClock clock(500 * kSecond);
    QBTimedSet<int> set(true);
    EXPECT_TRUE(set.insert(1).second);
    clock.advanceUsec(kSecond);
    EXPECT_TRUE(set.insert(2).second);
    EXPECT_TRUE(set.insert(3).second);
    clock.advanceUsec(kSecond);
    // As with std::set, the pair holds the element already there and false. Time and place in the
    // order stay those of the first insertion.
    auto again = set.insert(1);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(*again.first, 1);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.insertionTimeUsec(1), 500 * kSecond);  // the repeated insert changed nothing
    EXPECT_EQ(set.oldestKey(), 1);

    EXPECT_EQ(set.erase(1), 1u);
    EXPECT_EQ(set.erase(1), 0u);
    EXPECT_EQ(set.oldestKey(), 2);
    // An erased key comes back as the newest: the order is now 2, 3, 1.
    set.insert(1);
    EXPECT_EQ(set.oldestKey(), 2);
    set.clear();
    EXPECT_EQ(set.size(), 0u);

    QBTimedSet<int> untimed;
    untimed.insert(7);
    EXPECT_EQ(untimed.insertionTimeUsec(7), -1);
}

TEST(QBTimedSetTest, CapEvictsOldestFirst) {
    // The block sender's use: above 1023 keys, drop the oldest before inserting.
    QBTimedSet<int> set;
    for (int key = 0; key < 1500; ++key) {
        // The check comes before the insert, so the set grows to 1024 keys and stays there. Of
        // 1500 keys the first 476, 0 to 475, are dropped, which leaves 476 as the oldest.
        if (set.size() > 1023) {
            set.erase(set.oldestKey());
        }
        set.insert(key);
    }
    EXPECT_EQ(set.size(), 1024u);
    EXPECT_EQ(set.oldestKey(), 1500 - 1024);
    EXPECT_FALSE(set.contains(1500 - 1025));
    EXPECT_TRUE(set.contains(1499));
}

// Callers have to know that the set holds a key before asking for the oldest one; an empty set
// ends the process with code 255.
TEST(QBTimedSetDeathTest, OldestKeyOfEmptySetAborts) {
    QBTimedSet<int> set;
    EXPECT_EXIT(set.oldestKey(), testing::ExitedWithCode(255), "");
}

// Enables every severity on QB_TIME for the test's duration.
class QBHttpDateTest : public testing::Test {
protected:
    // Two-digit years are placed by their distance from the current year, so the clock is fixed to
    // keep the expected dates stable.
    QBHttpDateTest() : m_clock(1767225600 * kSecond) {  // 2026-01-01
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; KEY_EVENTS,* ; QB_TIME,*");
    }
    // The filter outlives the fixture, so it is set again here for the tests that follow.
    ~QBHttpDateTest() override { QBLog::channelConfig().setFilterFromString(""); }

    QBTimeTestClock m_clock;
    QBLogCapture m_capture;
};

TEST_F(QBHttpDateTest, ParsesTheThreeFormsToEpochSeconds) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    // Seen from 2026, the year 75 as 2075 is 49 years ahead and stays; 77 as 2077 would be 51
    // ahead and becomes 1977, and 94 becomes 1994 in the same way. A one-digit day is accepted
    // only with the extra blank in front of it.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},  // two-digit year: the past century
        {"Sun Nov  6 08:49:37 1994", true, 784111777},        // asctime with a padded one-digit day
        {"Sun Nov 06 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 01 Feb 2040 00:00:00 GMT", true, 2211667200},   // past 2038
        {"Friday, 01-Mar-75 00:00:00 GMT", true, 3318624000},  // not more than 50 years ahead: 2075
        {"Tuesday, 01-Mar-77 00:00:00 GMT", true, 226022400},  // more than 50 years ahead: 1977
        {"Sun Nov 6 08:49:37 1994", false, 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 30 Feb 1994 08:49:37 GMT", false, 0},
        {"not a date", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A failed parse must leave the output alone. Because 0 is a valid result, only the return
        // value tells success from failure.
        int64_t seconds = -7;
        EXPECT_EQ(QBTime::getEpochTimeSecFromHttpDate(c.text, seconds), c.ok) << c.text;
        EXPECT_EQ(seconds, c.ok ? c.seconds : -7) << c.text;
    }
}

TEST_F(QBHttpDateTest, LogsEachFormThatDidNotFit) {
    boost::posix_time::ptime parsed;
    ASSERT_TRUE(QBTime::getPosixTimeFromHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", parsed));
    EXPECT_TRUE(m_capture.contains("Could not parse date 'Sunday, 06-Nov-94 08:49:37 GMT' using RFC 1123"));
    // The formats are tried in turn, RFC 1123 first, and trying stops at the first that fits, so
    // the one that matched leaves no message.
    EXPECT_FALSE(m_capture.contains("RFC 850 format"));

    m_capture.clear();
    ASSERT_TRUE(QBTime::getPosixTimeFromHttpDate("Sun Nov  6 08:49:37 1994", parsed));
    EXPECT_EQ(boost::posix_time::to_iso_string(parsed), "19941106T084937");
    // The text is cut off after "RFC" so that it matches the messages of both RFC formats.
    EXPECT_EQ(m_capture.count("Could not parse date 'Sun Nov  6 08:49:37 1994' using RFC"), 2u);
    EXPECT_TRUE(m_capture.contains("QBTime::getPosixTimeFromHttpDate("));
    EXPECT_TRUE(
        m_capture.contains("Converted HTTP date header from Sun Nov  6 08:49:37 1994 to "
                           "Sun Nov 06 08:49:37 1994 in order to check ANSI-C format due to "
                           "single-digit day"));

    m_capture.clear();
    int64_t seconds = 5;
    EXPECT_FALSE(QBTime::getEpochTimeSecFromHttpDate("not a date", seconds));
    EXPECT_EQ(seconds, 5);
    auto lines = m_capture.lines();
    // One line for each of the three formats and a final warning. The conversion line is absent,
    // as this text has no one-digit day to pad.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].text.find("Could not parse date 'not a date' using ANSI-C format"),
              std::string::npos);
    EXPECT_EQ(lines[3].severity, QBLogSeverityId::WARN);
    EXPECT_NE(lines[3].text.find(
                  "Could not parse date 'not a date' with an accepted HTTP header date format"),
              std::string::npos);
}

TEST(QBTimeTest, CurrentDateAndTimestampInUtc) {
    // The 999999 microseconds are cut off, not rounded up to the next second.
    QBTimeTestClock clock(1796878036 * kSecond + 999999);
    std::string date = "unchanged";
    EXPECT_TRUE(QBTime::getCurrentFormattedDate(date));
    EXPECT_EQ(date, "Thu, 10 Dec 2026 04:47:16 GMT");
    // Two digits each for year, month and day, an underscore, then hour, minute and second.
    EXPECT_EQ(QBTime::getCurrentTimestamp(), "261210_044716");

    clock.setSeconds(2211667200);  // 2040
    EXPECT_TRUE(QBTime::getCurrentFormattedDate(date));
    EXPECT_EQ(date, "Wed, 01 Feb 2040 00:00:00 GMT");
    EXPECT_EQ(QBTime::getCurrentTimestamp(), "400201_000000");

    QBLogCapture capture;
    // One second after the end of 9999. The date call fails and keeps the earlier text, while the
    // timestamp still has its 13 characters, 6 + 1 + 6.
    clock.setSeconds(253402300800LL);  // year 10000 has no date text
    EXPECT_FALSE(QBTime::getCurrentFormattedDate(date));
    EXPECT_EQ(date, "Wed, 01 Feb 2040 00:00:00 GMT");
    EXPECT_TRUE(capture.contains("Could not convert current time '253402300800'"));
    EXPECT_EQ(QBTime::getCurrentTimestamp().size(), 13u);
}

TEST(QBTimeTest, DurationTexts) {
    struct Case {
        int64_t usec;
        const char* text;
    };
    // The largest unit that fits is chosen: 90 seconds are 1.50m and 5400 seconds are 1.50h.
    // Values below 1000, negative ones included, stay whole microseconds; larger ones get two
    // decimals.
    const Case cases[] = {
        {999, "999us"},          {1000, "1.00ms"},         {-5, "-5us"},
        {1500, "1.50ms"},        {2500000, "2.50s"},       {90000000, "1.50m"},
        {5400000000LL, "1.50h"}, {86400000000LL, "1.00d"}, {0, "0us"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBTime::durationToString(c.usec), c.text) << c.usec;
    }
}

}  // namespace
