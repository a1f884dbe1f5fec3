/*
 * Checks the conversions between bytes, hexadecimal text and numbers, and the validators for
 * identifiers. Decoding is bounded both by the text and by the length of the output, and the
 * number parser reports bad input while still writing a value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "QBHex.h"

namespace {

TEST(QBHexTest, BytesToHexAndBack) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF, 0x10, 0x7E};
    EXPECT_EQ(QBToHex(bytes, 3), "00abff");
    EXPECT_EQ(QBToHex(std::string("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(QBToHex(bytes, 0), "");

    std::array<unsigned char, 5> out;
    // 0xEE marks the bytes that must stay untouched, so a write past the decoded part shows up.
    out.fill(0xEE);
    QBHexToBytes(QBToHex(bytes, sizeof bytes), out.data(), out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), bytes, sizeof bytes));

    out.fill(0xEE);
    QBHexToBytes("ABcd1", out.data(), out.size());  // upper case read; the odd digit is ignored
    EXPECT_EQ(out, (std::array<unsigned char, 5>{0xAB, 0xCD, 0xEE, 0xEE, 0xEE}));

    out.fill(0xEE);
    QBHexToBytes("0102030405060708", out.data(), 2);  // never past the given length
    EXPECT_EQ(out, (std::array<unsigned char, 5>{0x01, 0x02, 0xEE, 0xEE, 0xEE}));
}

TEST(QBHexTest, HexToUInt64) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    };
    // The value is written on failure too: a text that breaks off keeps the digits read so far, so
    // "1g" gives 1, while one with too many digits gives 0. No digits at all counts as a valid 0.
    const Case cases[] = {
        {"FF", true, 255},
        {"", true, 0},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"0123456789abcdefA", false, 0},      // 17 digits
        {"1g", false, 1},                     // stops at the bad digit
        {std::string("1\x05", 2), false, 1},  // control bytes are not digits
        {"1\xff", false, 1},
        {" 1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Starts at a value no case expects, so an expected 0 proves that the function wrote it.
        uint64_t value = 12345;
        EXPECT_EQ(QBHexToUInt64(value, c.text), c.ok);
        EXPECT_EQ(value, c.value);
    }

    // Fourteen digits are 56 bits, so a valid prefix never comes out negative and -1 is free to
    // report a bad digit. A shorter text is taken whole.
    EXPECT_EQ(QBHexPrefixToInt64("da39a3ee5e6b4b0d3255bfef95601890afd80709"), 0xda39a3ee5e6b4bLL);
    EXPECT_EQ(QBHexPrefixToInt64("ff"), 255);
    EXPECT_EQ(QBHexPrefixToInt64("zz39a3ee5e6b4b0d"), -1);
    EXPECT_EQ(QBHexPrefixToInt64("da39a3ee5e6b4bzz"), 0xda39a3ee5e6b4bLL);  // only 14 digits count
}

TEST(QBHexTest, IdentifierValidators) {
    const std::string guid = "0123456789abcdef0123456789abcdef";
    // A GUID is exactly 32 digits in lower case, while a SHA-1 is exactly 40 digits in either
    // case.
    EXPECT_TRUE(QBIsValidGuid(guid));
    EXPECT_FALSE(QBIsValidGuid("0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(QBIsValidGuid(guid + "0"));
    EXPECT_FALSE(QBIsValidGuid(guid.substr(1)));
    EXPECT_FALSE(QBIsValidGuid("0123456789abcdeg0123456789abcdef"));

    const std::string sha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    EXPECT_TRUE(QBIsValidSha1Hex(sha1));
    EXPECT_TRUE(QBIsValidSha1Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_FALSE(QBIsValidSha1Hex(sha1.substr(1)));
    EXPECT_FALSE(QBIsValidSha1Hex("G" + sha1.substr(1)));
    EXPECT_FALSE(QBIsValidSha1Hex(guid));
}

}  // namespace
