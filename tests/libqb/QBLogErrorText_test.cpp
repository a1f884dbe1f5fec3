/*
 * Checks the "[code] text" form of system errors, for a code passed in and for the current errno.
 * The functions either fill a given string or return one, and a null string ends the process.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "QBLog.h"

namespace {

TEST(QBLogErrorTextTest, CodesAndTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // The code is printed as a signed number: 0x80070005 minus 2^32 is -2147024891.
    const Case cases[] = {
        {0, "[0] <No error.>"},
        {2, "[2] No such file or directory"},
        {111, "[111] Connection refused"},
        {0x80070005u, "[-2147024891] <FormatMessage() failed. No error string available.>"},
        {99999, "[99999] <FormatMessage() failed. No error string available.>"},
    };
    for (const Case& c : cases) {
        // The old content shows that the result is replaced and not appended to.
        std::string result = "old";
        QBLog::errorMessageWin32(&result, c.code);
        EXPECT_EQ(result, c.text);
        EXPECT_EQ(QBLog::errorMessageWin32(c.code), c.text);
    }
}

TEST(QBLogErrorTextTest, LastErrorVariantsReadErrno) {
    std::string result;
    errno = 0;
    QBLog::errorMessageLibC(&result);
    EXPECT_EQ(result, "[0] <No error.>");
    // errno is set right before each call because library calls in between, the assertions' own
    // included, may change it.
    errno = EACCES;
    QBLog::errorMessageLibC(&result);
    EXPECT_EQ(result, "[13] Permission denied");
    errno = 99999;
    // Here an unknown code gets the C library's own text, unlike in the test above.
    EXPECT_EQ(QBLog::errorMessageLibC(), "[99999] Unknown error 99999");

    errno = ECONNRESET;
    QBLog::netErrorMessage(&result);
    EXPECT_EQ(result, "[104] Connection reset by peer");
    errno = ENOENT;
    EXPECT_EQ(QBLog::getSystemErrorMessage(), "[2] No such file or directory");
    errno = 0;
    EXPECT_EQ(QBLog::getSystemErrorMessage(), "[0] <No error.>");
}

TEST(QBLogErrorTextDeathTest, NullResultAborts) {
    EXPECT_EXIT(QBLog::errorMessageLibC(nullptr), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBLog::errorMessageWin32(nullptr, 5), testing::ExitedWithCode(255), "");
}

}  // namespace
