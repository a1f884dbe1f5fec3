/*
 * Checks backslash escaping and the comma-separated lists built on it. Escaping puts a backslash
 * before chosen bytes, and unescaping takes it away again; the log variant also makes control
 * bytes visible. Lists escape the commas inside their items, so that splitting cuts only at
 * unescaped commas, the same distinction that QBFindUnescaped makes.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "QBEscape.h"

namespace {

using Strings = std::vector<std::string>;

TEST(QBEscapeTest, EscapeAndUnescapeKnownTexts) {
    struct Case {
        std::string text;
        std::string special;
        std::string escaped;
    };
    const Case cases[] = {
        {"a:b\\c", ":", "a\\:b\\\\c"},
        {"\t\n\r", "\t\n\r", "\\t\\n\\r"},
        {"\t\n\r", "", "\t\n\r"},  // outside the set they pass unchanged
        {"\\", "", "\\\\"},        // the backslash is always escaped
        {"x,y\\,z", ",", "x\\,y\\\\\\,z"},
        {"", ":", ""},
        {std::string("a\0b", 3), std::string(1, '\0'), std::string("a\\\0b", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(QBEscapeString(c.text, c.special), c.escaped);
        // Unescaping needs no list of special bytes: t, n and r after a backslash give control
        // bytes, and another byte stands for itself.
        EXPECT_EQ(QBUnescapeString(c.escaped), c.text);
    }
}

TEST(QBEscapeTest, EscapeForLogLeavesNoControlByte) {
    const struct {
        std::string bytes;
        std::string logged;
    } cases[] = {
        {"GET /api?function=ping HTTP/1.1", "GET /api?function=ping HTTP/1.1"},
        {"a\r\nfake line\tx", "a\\r\\nfake line\\tx"},
        {std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1b[31m\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // bytes above 0x7F pass
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBEscapeForLog(c.bytes), c.logged);
    }
    // Sends all 256 byte values through in one string, so no control byte can be missed.
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    for (const char c : QBEscapeForLog(every)) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<int>(byte);
    }
}

TEST(QBEscapeTest, UnescapeAcceptsAnyInput) {
    const std::pair<std::string, std::string> cases[] = {
        {"x\\", "x\\"},  // a final lone backslash stays
        {"\\q", "q"},    // before any other byte the backslash disappears
        {"\\\\n", "\\n"}, {"\\n\\r\\t", "\n\r\t"}, {"\\", "\\"}, {"", ""},
    };
    // Escapes are read from left to right: two backslashes and an n give one backslash and an n,
    // not a newline.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(QBUnescapeString(text), expected) << testing::PrintToString(text);
    }
}

TEST(QBEscapeTest, FindUnescaped) {
    // The comma at index 2 is escaped, so the one at index 4 is found.
    EXPECT_EQ(QBFindUnescaped("a\\,b,c", ',', 0), 4u);
    EXPECT_EQ(QBFindUnescaped("a\\,b,c", ',', 5), std::string::npos);
    // A start beyond the end finds nothing instead of failing.
    EXPECT_EQ(QBFindUnescaped("a\\,b,c", ',', 99), std::string::npos);
    EXPECT_EQ(QBFindUnescaped("a\\\\,b", ',', 0), 3u);  // an escaped backslash does not escape the comma
    EXPECT_EQ(QBFindUnescaped(",", ',', 0), 0u);
    EXPECT_EQ(QBFindUnescaped("abc\\", ',', 0), std::string::npos);
}

TEST(QBEscapeTest, EscapedListsRoundTrip) {
    EXPECT_EQ(QBComposeEscapedList({"a,b", "c"}), "a\\,b, c");
    // The stale entry shows that the output is replaced and not appended to.
    Strings items = {"stale"};
    QBSplitEscapedList("a\\,b, c", items);
    EXPECT_EQ(items, (Strings{"a,b", "c"}));

    const Strings tricky = {"plain", "with,comma", "back\\slash", "ends\\",
                            ",",     "\\,",        "tab\tinside", "a, b"};
    // The hard item is the one ending in a backslash: its doubled backslash stands right before
    // the separator, which must still split.
    QBSplitEscapedList(QBComposeEscapedList(tricky), items);
    EXPECT_EQ(items, tricky);

    // Empty items and items of blanks do not come back; blanks around items are trimmed.
    QBSplitEscapedList(QBComposeEscapedList({"", "x", "   ", " y "}), items);
    EXPECT_EQ(items, (Strings{"x", "y"}));
    QBSplitEscapedList("", items);
    EXPECT_TRUE(items.empty());
    QBSplitEscapedList(",,, ,", items);
    EXPECT_TRUE(items.empty());

    std::unordered_set<std::string> set = {"stale"};
    // The set version drops duplicates: b occurs twice and is kept once.
    QBSplitEscapedList("b, a\\,1, b", set);
    EXPECT_EQ(set, (std::unordered_set<std::string>{"a,1", "b"}));
}

}  // namespace
