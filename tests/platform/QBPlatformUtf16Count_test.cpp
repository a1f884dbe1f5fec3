/*
 * Puts one table of UTF-8 strings through both utf16Units and fitsUtf16Buffer, so the count and
 * the fit are judged on the same input.
 */
#include <gtest/gtest.h>

#include <string>

#include "QBPlatformUtf16Count.h"

namespace {

TEST(QBPlatformUtf16CountTest, CountsUnitsAndRefusesNulAndMalformedText) {
    const struct {
        // A std::string, not a char pointer, so that a row can hold a NUL.
        std::string text;
        bool valid;
        size_t units;
        bool fitsFour;  // in a buffer of 4 units, terminator included
    } cases[] = {
        {"abc", true, 3, true},
        {"abcd", true, 4, false},
        {"a\xf0\x9f\x98\x80", true, 3, true},  // a character above U+FFFF takes two units
        {std::string("a\0b", 3), false, 0, false},
        {"\xc0\xaf", false, 0, false},      // overlong
        {"\xed\xa0\x80", false, 0, false},  // surrogate
    };
    for (const auto& c : cases) {
        // No valid row expects 99, so a count left unset fails.
        size_t units = 99;
        EXPECT_EQ(qbplatform::utf16Units(c.text, units), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(units, c.units) << c.text;
        }
        EXPECT_EQ(qbplatform::fitsUtf16Buffer(c.text, 4), c.fitsFour) << c.text;
    }
}

}  // namespace
