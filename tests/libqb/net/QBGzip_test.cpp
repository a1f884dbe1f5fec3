/*
 * Checks the gzip inflaters, which take the caller's malloc'ed block and its length by address. On
 * success both describe the inflated bytes, and on failure they are null and zero. The ungzip
 * helper hides that exchange so that the tests can compare strings, and pattern supplies texts
 * around the output step of 131072 bytes.
 */
#include "QBGzip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QBTestGzip.h"

namespace {

// Runs QBNetUngzip on a malloc'ed copy; the result, or "<failed>".
std::string ungzip(const std::string& input, uint64_t limit = 0) {
    char* block = static_cast<char*>(std::malloc(input.size() + 1));
    std::memcpy(block, input.data(), input.size());
    size_t length = input.size();
    const bool ok = limit == 0 ? QBNetUngzip(&block, &length) : QBNetUngzipLimited(&block, &length, limit);
    if (!ok) {
        // The block is already freed on failure, so there is nothing left to release here.
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(length, 0u);
        return "<failed>";
    }
    EXPECT_EQ(block[length], '\0');  // the terminator behind the bytes
    std::string out(block, length);
    std::free(block);
    return out;
}

std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The text repeats every 338 bytes, which does not divide 131072, so an output step
        // written twice or left out would change it.
        text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    return text;
}

TEST(QBGzip, InflateTable) {
    const std::string exactStep = pattern(131072);
    const std::string threeSteps = pattern(3 * 131072 + 5);
    const std::string member = QBTestGzip("first");
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // A gzip member ends in an 8-byte trailer, so cutting 4 bytes leaves the compressed data whole
    // but the check incomplete. Ten bytes are just a gzip header.
    const Case cases[] = {
        {"small", QBTestGzip("hello"), "hello"},
        {"exactly one output step", QBTestGzip(exactStep), exactStep},
        {"several output steps", QBTestGzip(threeSteps), threeSteps},
        {"two members: the first only", member + QBTestGzip("second"), "first"},
        {"trailing garbage ignored", member + "garbage", "first"},
        {"truncated stream", QBTestGzip(threeSteps).substr(0, 200), "<failed>"},
        {"truncated before the trailer", member.substr(0, member.size() - 4), "<failed>"},
        {"ten bytes", member.substr(0, 10), "<failed>"},
        {"not gzip", "this is plain text, not gzip", "<failed>"},
        {"zlib wrapper is not accepted",
         std::string("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13), "<failed>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ungzip(c.input), c.expected) << c.name;
    }
}

TEST(QBGzip, MissingArgumentsFail) {
    size_t length = 20;
    EXPECT_FALSE(QBNetUngzip(nullptr, &length));
    EXPECT_EQ(length, 0u);
    char* none = nullptr;
    // The call before set the length to zero, so it is filled again.
    length = 20;
    EXPECT_FALSE(QBNetUngzip(&none, &length));
    char* block = static_cast<char*>(std::malloc(20));
    EXPECT_FALSE(QBNetUngzip(&block, nullptr));
    EXPECT_EQ(block, nullptr);  // freed
}

TEST(QBGzip, CallerLimitOnInflatedSize) {
    const std::string text = pattern(1000);
    EXPECT_EQ(ungzip(QBTestGzip(text), 999), "<failed>");
    EXPECT_EQ(ungzip(QBTestGzip(text), 5000), text);
    // 200000 bytes need a second output step, which goes past the limit.
    EXPECT_EQ(ungzip(QBTestGzip(pattern(200000)), 131072), "<failed>");
    // Exactly one output step inflates without a second one: a limit of one step is enough.
    EXPECT_EQ(ungzip(QBTestGzip(pattern(131072)), 131072), pattern(131072));
}

}  // namespace
