/*
 * Checks QBToBase64 and QBFromBase64 against known pairs, pseudo-random round trips, a short
 * buffer and text that is not Base64. Decoding goes through one helper that puts a guard byte
 * behind the buffer, so an overrun shows up in whichever test causes it. The decoder reports how
 * many bytes it wrote, and for garbage that count must be zero or less.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QBBase64.h"

namespace {

std::string decode(const std::string& text, size_t bufferSize, int* count) {
    std::vector<char> buffer(bufferSize + 1, '#');
    *count = QBFromBase64(text, buffer.data(), bufferSize);
    EXPECT_EQ(buffer[bufferSize], '#') << "wrote past the buffer";
    // A count of zero or less becomes an empty string, so a negative count never turns into a huge
    // length.
    return std::string(buffer.data(), *count > 0 ? static_cast<size_t>(*count) : 0);
}

TEST(QBBase64Test, KnownVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(QBToBase64(bytes), text);
        if (!bytes.empty()) {
            int count = 0;
            EXPECT_EQ(decode(text, text.size(), &count), bytes);
            EXPECT_EQ(count, static_cast<int>(bytes.size()));
        }
    }
    int count = 0;
    EXPECT_EQ(decode("YWJj", 4, &count), "abc");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(QBToBase64(nullptr, 0), "");
}

TEST(QBBase64Test, LongTextsRoundTripWithoutLineBreaks) {
    std::mt19937 random(1);
    // 48 bytes encode to exactly 64 characters, a usual line length, so 47 to 49 straddle the
    // point where a line-wrapping encoder would insert a break.
    for (size_t length : {size_t{47}, size_t{48}, size_t{49}, size_t{100}, size_t{1000}, size_t{70000}}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        const std::string text = QBToBase64(bytes);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Each started group of three bytes gives four characters: 49 bytes make 17 groups, so 68.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        int count = 0;
        EXPECT_EQ(decode(text, text.size(), &count), bytes);
        EXPECT_EQ(count, static_cast<int>(length));
    }
}

TEST(QBBase64Test, DecodingStopsAtTheBufferAndRefusesGarbage) {
    int count = 0;
    EXPECT_EQ(decode("Zm9vYmFy", 4, &count), "foob");
    EXPECT_EQ(count, 4);
    for (const char* garbage : {"", "!!!!", "Zm!v", "\x01\x02\x03\x04"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(garbage)));
        decode(garbage, 16, &count);
        EXPECT_LE(count, 0);
    }
}

}  // namespace
