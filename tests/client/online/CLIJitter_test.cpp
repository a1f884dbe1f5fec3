/*
 * Pins down CLIJitter, which moves a period by less than a tenth either way, and
 * CLIRefreshPeriodUsec, which turns seconds into bounded microseconds. Seeded random draws check
 * the limits, and scripted draws check the arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CLIJitter.h"
#include "QBString.h"

namespace {

TEST(CLIJitterTest, StaysWithinTenPercentBothWays) {
    // A fixed seed makes the draws repeatable, so seeing both directions is not left to chance.
    QBRandomSeed(12345);
    // 134,217,728 s in microseconds is a multiple of 2^32 / 10: its tenth has no low 32 bits.
    for (const int64_t period : std::vector<int64_t>{3600LL * 1000000, 1000, 134217728LL * 1000000,
                                                     2 * 134217728LL * 1000000, CLIRefreshPeriodUsec(0)}) {
        SCOPED_TRACE(period);
        bool above = false;
        bool below = false;
        for (int i = 0; i < 2000; ++i) {
            const int64_t jittered = CLIJitter(period);
            EXPECT_LT(jittered, period + period / 10);
            EXPECT_GT(jittered, period - period / 10);
            above |= jittered > period;
            below |= jittered < period;
        }
        EXPECT_TRUE(above && below);
    }
    // Too short to move.
    for (const int64_t period : {int64_t{0}, int64_t{9}, int64_t{-50}}) {
        // A tenth that is zero or negative leaves no range to draw from, so the period comes back
        // unchanged.
        EXPECT_EQ(CLIJitter(period), period);
    }
}

TEST(CLIJitterTest, DrawsDecideSpreadAndSign) {
    std::vector<int> draws;
    auto scripted = [&draws] {
        const int draw = draws.front();
        draws.erase(draws.begin());
        return draw;
    };
    // The first draw is the spread, the second the sign: the tenth of 10000 is 1000, 250 % 1000 is
    // 250, and an odd second draw adds it while an even one subtracts it.
    draws = {250, 1};
    EXPECT_EQ(CLIJitter(10000, scripted), 10250);
    draws = {250, 2};
    EXPECT_EQ(CLIJitter(10000, scripted), 9750);
    draws = {1250, 3};  // taken modulo the tenth
    EXPECT_EQ(CLIJitter(10000, scripted), 10250);
}

TEST(CLIJitterTest, RefreshPeriodFallsBackAndIsBounded) {
    struct Case {
        int64_t seconds;
        int64_t usec;
    };
    const int64_t bound = CLI_REFRESH_PERIOD_BOUND_SEC * 1000000;
    for (const Case& c : std::vector<Case>{{3600, 3600LL * 1000000},
                                           {1, 1000000},
                                           {0, bound},
                                           {-1, bound},
                                           {CLI_REFRESH_PERIOD_BOUND_SEC + 1, bound},
                                           {INT64_MAX, bound}}) {
        // INT64_MAX seconds would overflow when multiplied by 1000000, so the bound has to apply
        // before the conversion.
        EXPECT_EQ(CLIRefreshPeriodUsec(c.seconds), c.usec) << c.seconds;
    }
}

}  // namespace
