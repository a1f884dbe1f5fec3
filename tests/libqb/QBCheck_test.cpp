/*
 * Checks the condition macros through the log lines they leave in a QBLogCapture. Conditions that
 * hold are evaluated exactly once and stay silent. A failed expectation or soft invariant writes
 * one WARN line with the source position and the condition text, and the code goes on. The two
 * asserting macros are tried here only with conditions that hold.
 */
#include <gtest/gtest.h>

#include "QBCheck.h"
#include "QBLogCapture.h"
#include "QBObject.h"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first, because with a text shorter than the tail the subtraction would
    // wrap around.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Gauge : public QBObject {
public:
    void test() override {
        QBINVARIANT_EXPECT(QB_DATA, "Gauge", m_level >= 0);
        QBINVARIANT_EXPECT(QB_DATA, "Gauge", m_level <= m_limit);
        ++m_tests;
    }
    int m_level = 0;
    int m_limit = 10;
    int m_tests = 0;
};

TEST(QBCheckTest, HoldingConditionsAreEvaluatedOnceAndLogNothing) {
    QBLogCapture capture;
    int evaluations = 0;
    auto holds = [&] {
        ++evaluations;
        return true;
    };
    QBASSERT(QB, holds());
    QBEXPECT(QB, holds());
    QBINVARIANT_ASSERT(QB, "Gauge", holds());
    QBINVARIANT_EXPECT(QB, "Gauge", holds());
    EXPECT_EQ(evaluations, 4);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(QBCheckTest, FailedExpectationWarnsAndGoesOn) {
    QBLogCapture capture;
    int count = 2;
    QBEXPECT(QB_FILE, count == 3);
    count = 5;
    EXPECT_EQ(count, 5);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, QBLogChannelId::QB_FILE);
    EXPECT_EQ(lines[0].severity, QBLogSeverityId::WARN);
    // Searching backwards from position 0 can only match at the start of the text, so this is a
    // prefix test.
    EXPECT_EQ(lines[0].text.rfind("QBCheck_test.cpp:", 0), 0u) << lines[0].text;
    EXPECT_TRUE(endsWith(lines[0].text, "): Expected condition false. (count == 3)\n")) << lines[0].text;
}

TEST(QBCheckTest, SoftInvariantWarnsForEachFailedConditionAndTestGoesOn) {
    QBLogCapture capture;
    Gauge gauge;
    // With level -1 and limit -5 both conditions fail, -1 >= 0 as well as -1 <= -5, so the first
    // failure must not hide the second.
    gauge.m_level = -1;
    gauge.m_limit = -5;
    gauge.test();
    EXPECT_EQ(gauge.m_tests, 1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    const char* expected[] = {"): Gauge invariant failed; (m_level >= 0) is not true.\n",
                              "): Gauge invariant failed; (m_level <= m_limit) is not true.\n"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].severity, QBLogSeverityId::WARN);
        EXPECT_EQ(lines[i].channel, QBLogChannelId::QB_DATA);
        EXPECT_EQ(lines[i].text.rfind("QBCheck_test.cpp:Gauge::test(", 0), 0u) << lines[i].text;
        EXPECT_TRUE(endsWith(lines[i].text, expected[i])) << lines[i].text;
    }
}

}  // namespace
