/*
 * Checks the string helpers and a few small numeric and container helpers declared in the three
 * included QB headers. Much of it is table driven: a local array pairs inputs with expected
 * results, and a loop runs the helper over the rows under a trace that names the failing row.
 * Tests of output parameters fill the target with a stale value first, so that a helper that
 * leaves it alone or adds to it shows up. Failures that are logged are read through a capture
 * object that must exist before the call. The random tests reseed the calling thread themselves,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "QBAssocDifference.h"
#include "QBLogCapture.h"
#include "QBString.h"

namespace {

using Strings = std::vector<std::string>;

TEST(QBStringTest, NumberAndTruthTexts) {
    std::string appended = "x";
    // The appends nest because the result of one call is the target of the next. The pieces are
    // "-5", "4294967295" and "2.50": a double without a given precision gets two decimals.
    QBStringAppend(QBStringAppend(QBStringAppend(appended, -5), 4294967295u), 2.5);
    EXPECT_EQ(appended, "x-542949672952.50");

    // The second argument for a double is the number of decimals, with rounding, so 0.004 at two
    // decimals is "0.00". The width for hex is a minimum: 255 at width 4 is padded to "00ff",
    // while 0x12345 at width 2 keeps its five digits.
    const std::pair<std::string, std::string> cases[] = {
        {QBToString(1.0 / 3, 0), "0"},
        {QBToString(0.004, 2), "0.00"},
        {QBToString(-1.5, 1), "-1.5"},
        {QBToString(0.5, 3), "0.500"},
        {QBToString(int64_t{INT64_MIN}), "-9223372036854775808"},
        {QBToString(uint64_t{UINT64_MAX}), "18446744073709551615"},
        {QBToString(static_cast<unsigned short>(65535)), "65535"},
        {QBToString(-7), "-7"},
        {QBToString(true), "true"},
        {QBToString(false), "false"},
        {QBBoolToYesNo(true), "yes"},
        {QBBoolToYesNo(false), "no"},
        {QBFormatHex(255, 4), "00ff"},
        {QBFormatHex(0x12345, 2), "12345"},
        {QBFormatHex(0xABCDEF0123ull, 0), "abcdef0123"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

// Lenient parsing: leading blanks and a sign are skipped, digits are read up to the first other
// character, and text without leading digits gives 0.
TEST(QBStringTest, TextToNumbers) {
    struct Case {
        const char* text;
        int64_t asInt64;
        int asInt;
        unsigned int asUInt;
    };
    // For the unsigned column the magnitude is judged before the sign is applied. 17 fits 32 bits,
    // so "-17abc" wraps to 4294967296 - 17 = 4294967279, but 4294967297 does not fit and gives
    // UINT_MAX with or without the minus.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"  \t-17abc", -17, -17, 4294967279u},
        {"+8", 8, 8, 8},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"4294967297", 4294967297LL, INT_MAX, UINT_MAX},  // beyond 32 bits: the nearest limit
        {"-4294967297", -4294967297LL, INT_MIN, UINT_MAX},
        {"99999999999999999999", INT64_MAX, INT_MAX, UINT_MAX},
        {"-99999999999999999999", INT64_MIN, INT_MIN, UINT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QBStringToInt64(c.text), c.asInt64);
        EXPECT_EQ(QBStringToInt(c.text), c.asInt);
        EXPECT_EQ(QBStringToUInt(c.text), c.asUInt);
    }
    EXPECT_EQ(QBStringToUInt(nullptr), 0u);
}

// Strict counterpart of the lenient conversions above: a blank, a sign or a trailing letter
// refuses the whole text, and the result is told apart from a real 0 by the return value.
TEST(QBStringTest, ParseDecimalTakesDigitsAloneThatFit64Bits) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // The limit is tested on both sides: 18446744073709551615 is the largest 64-bit value and is
    // accepted, one more is refused instead of wrapping to 0. Leading zeros are allowed and do not
    // switch to octal.
    const Case cases[] = {
        {"0", true, 0},
        {"65535", true, 65535},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"7x", false, 0},
        {" 7", false, 0},
        {"+7", false, 0},
        {"-7", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no row expects, so that a write on a refused text cannot go
        // unnoticed.
        uint64_t value = 12345;
        EXPECT_EQ(QBParseDecimal(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345u);  // untouched on refusal
    }
}

TEST(QBStringTest, CaseInsensitiveComparisons) {
    EXPECT_TRUE(QBEqualsI("Keep-Alive", "keep-alive"));
    EXPECT_TRUE(QBEqualsI(std::string("Keep-Alive"), std::string("KEEP-ALIVE")));
    EXPECT_FALSE(QBEqualsI("Keep-Alive", "keep-alive "));
    // Folding is ASCII only: "É" and "é" differ.
    EXPECT_FALSE(QBEqualsI("caf\xC3\x89", "caf\xC3\xA9"));
    // Bytes 32 apart outside A-Z are not folded ("@" and "`").
    EXPECT_FALSE(QBEqualsI("@", "`"));

    EXPECT_TRUE(QBContainsI("Connection: Keep-Alive", "keep-alive"));
    // The search has to start again one byte further after a partial match: at offset 0 the second
    // "a" fails against "b", and the match is found at offset 1.
    EXPECT_TRUE(QBContainsI("aab", "ab"));
    EXPECT_TRUE(QBContainsI("text", ""));
    EXPECT_TRUE(QBContainsI("", ""));
    EXPECT_FALSE(QBContainsI("", "a"));
    EXPECT_FALSE(QBContainsI("abc", "abcd"));
    EXPECT_TRUE(QBContainsI("xyABC", std::string("abc")));  // match ending at the last byte

    EXPECT_TRUE(QBEndsWithI("file.PART", ".part"));
    EXPECT_FALSE(QBEndsWith("file.PART", ".part"));
    EXPECT_TRUE(QBEndsWith("file.part", ".part"));
    // The suffix is longer than the text here, so the length must be compared before an offset is
    // computed from the difference of the sizes.
    EXPECT_FALSE(QBEndsWithI("art", ".part"));
    EXPECT_TRUE(QBEndsWithI("abc", ""));

    EXPECT_TRUE(QBStartsWithI("HTTP/1.1 200 OK", "http/"));
    EXPECT_FALSE(QBStartsWithI("HT", std::string("http")));
    EXPECT_TRUE(QBIsHttpUrl("HTTPS://example.com/"));
    EXPECT_TRUE(QBIsHttpUrl("http://a"));
    EXPECT_FALSE(QBIsHttpUrl("ftp://a"));
    // Both slashes after the colon belong to the prefix, so one slash is not enough.
    EXPECT_FALSE(QBIsHttpUrl("http:/a"));
}

TEST(QBStringTest, Editing) {
    std::string text = "\t a b\r\n";
    QBTrim(text);
    EXPECT_EQ(text, "a b");
    text = "   ";
    QBTrim(text);
    EXPECT_EQ(text, "");
    text = "\v x \v";  // vertical tab is not whitespace here
    QBTrim(text);
    EXPECT_EQ(text, "\v x \v");

    EXPECT_EQ(QBToLower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
    // The backquote and the brace are the neighbours of a and z in ASCII, so an off-by-one range
    // test would change them.
    EXPECT_EQ(QBToUpper("MiXeD-\xC3\xA9 `az{"), "MIXED-\xC3\xA9 `AZ{");  // only a to z change

    std::string path = "a\\b\\c";
    // A const source selects the form that returns a changed copy, while the call on the mutable
    // path below edits the string in place.
    const std::string original = path;
    EXPECT_EQ(QBReplaceAll(original, '\\', '/'), "a/b/c");
    EXPECT_EQ(original, "a\\b\\c");
    QBReplaceAll(path, '\\', '/');
    EXPECT_EQ(path, "a/b/c");

    text = "h-e-l_l-o";
    QBRemoveChars(text, "-_");
    EXPECT_EQ(text, "hello");

    // The result is empty both when the separator ends the text and when it does not occur, so a
    // caller cannot tell these two cases apart by the result.
    EXPECT_EQ(QBSubstringAfterLast("dir/sub/file.bin", "/"), "file.bin");
    EXPECT_EQ(QBSubstringAfterLast("dir/sub/", "/"), "");
    EXPECT_EQ(QBSubstringAfterLast("file.bin", "/"), "");
    EXPECT_EQ(QBSubstringAfterLast("a::b::c", std::string("::")), "c");
}

TEST(QBStringTest, SplitListOptions) {
    struct Case {
        const char* text;
        const char* separators;
        // Applied after trimming: an item of blanks counts as empty when trim is set, which is why
        // " , " gives no items without keepEmpty and two empty ones with it.
        bool keepEmpty;
        bool trim;
        // Chooses between one separator string and a set of separator bytes. For "a::b:c" and "::"
        // the string form gives "a" and "b:c"; the byte form also splits at the single colon and
        // gives three items.
        bool separatorIsString;
        // Counts bytes of the text that are looked at, not items. With limit 3, "a,b,c,d" is read
        // as "a,b"; with limit 4 it is read as "a,b,", whose last separator leaves an empty item
        // if those are kept. A limit beyond the end is harmless.
        size_t limit;
        Strings expected;
    };
    const size_t all = std::string::npos;
    const Case cases[] = {
        {"a;b;;c", ";", false, true, false, all, {"a", "b", "c"}},
        {"a;b;;c", ";", true, true, false, all, {"a", "b", "", "c"}},
        {"a, b ,c", ",", false, false, false, all, {"a", " b ", "c"}},
        {"a, b ,c", ",", false, true, false, all, {"a", "b", "c"}},
        {"a,;b", ",;", true, false, false, all, {"a", "", "b"}},  // any separator byte
        {"a::b:c", "::", false, true, true, all, {"a", "b:c"}},
        {"a::b:c", "::", false, true, false, all, {"a", "b", "c"}},
        {"a::", "::", true, false, true, all, {"a", ""}},
        {"a,,b", ",", true, false, false, all, {"a", "", "b"}},
        {"a,,b", ",", false, false, false, all, {"a", "b"}},
        {"a,", ",", true, false, false, all, {"a", ""}},
        {"a,", ",", false, false, false, all, {"a"}},
        {"", ",", true, false, false, all, {""}},
        {"", ",", false, false, false, all, {}},
        {" , ", ",", false, true, false, all, {}},
        {" , ", ",", true, true, false, all, {"", ""}},
        {"a,b,c,d", ",", false, false, false, 3, {"a", "b"}},
        {"a,b,c,d", ",", true, false, false, 4, {"a", "b", ""}},
        {"a,b", ",", false, false, false, 100, {"a", "b"}},
        {"a==b=", "==", false, false, true, 4, {"a", "b"}},  // the separator must fit inside the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "'" << c.text << "' at '" << c.separators << "' keepEmpty " << c.keepEmpty << " trim "
                     << c.trim << " string " << c.separatorIsString << " limit " << c.limit);
        // The old content must be gone afterwards: the split replaces the list and does not append
        // to it.
        Strings list = {"stale"};
        QBSplitList(c.text, std::string(c.separators), list, c.keepEmpty, c.trim, c.separatorIsString,
                    c.limit);
        EXPECT_EQ(list, c.expected);
    }

    Strings list;
    QBSplitList("x|y", "|", list, false, false);
    EXPECT_EQ(list, (Strings{"x", "y"}));

    // The set form clears its target too, trims the items, drops empty ones and merges duplicates:
    // "a" occurs twice in the text and once in the result.
    std::unordered_set<std::string> set = {"stale"};
    QBSplitList(set, " a ; b,a;; ", ";,");
    EXPECT_EQ(set, (std::unordered_set<std::string>{"a", "b"}));
}

// An empty separator ends the process with status 255 instead of returning, so the call runs in
// the child process that the death test starts.
TEST(QBStringDeathTest, SplitListRefusesEmptySeparators) {
    Strings list;
    EXPECT_EXIT(QBSplitList("a,b", std::string(), list, false, false), testing::ExitedWithCode(255), "");
}

// Separators stand between items only, so a single item has none and two empty items still give
// one. The container is walked in its own order: a std::set comes out sorted.
TEST(QBStringTest, ComposeList) {
    EXPECT_EQ(QBComposeList(Strings{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(QBComposeList(Strings{"a"}, ", "), "a");
    EXPECT_EQ(QBComposeList(Strings{}, ", "), "");
    EXPECT_EQ(QBComposeList(Strings{"", ""}, ","), ",");
    EXPECT_EQ(QBComposeList(std::set<std::string>{"c", "a", "b"}, "+"), "a+b+c");
    // An unordered set promises no order, so both sequences are accepted.
    std::string joined = QBComposeList(std::unordered_set<std::string>{"x", "y"}, "|");
    EXPECT_TRUE(joined == "x|y" || joined == "y|x") << joined;
}

TEST(QBStringTest, PrintfAppendsResultsOfAnyLength) {
    // The text after the word adds 11 characters, so length 0 gives 11 and fits a first buffer of
    // 32, while length 31 already gives 42 and needs a larger one. The long lengths check that
    // growth does not stop after a small step.
    for (size_t length : {size_t{0}, size_t{31}, size_t{32}, size_t{100}, size_t{5000}}) {
        SCOPED_TRACE(length);
        const std::string word(length, 'w');
        std::string target = "#";
        // Several arguments of different kinds: each attempt must see them all again.
        int appended = QBStringPrintf(target, "%s|%d|%s|%.1f", word.c_str(), 42, "end", 0.25);
        // 0.25 is exact in binary and lies halfway between 0.2 and 0.3, and the formatter rounds
        // such a tie to the even digit, hence "0.2".
        const std::string expected = "#" + word + "|42|end|0.2";
        EXPECT_EQ(target, expected);
        // The return value counts the characters added by this call, so the "#" that was already
        // in the target is subtracted.
        EXPECT_EQ(appended, static_cast<int>(expected.size()) - 1);
    }

    std::string target = "x";
    EXPECT_EQ(QBStringPrintf(target, "%s", std::string(100, 'a').c_str()), 100);
    EXPECT_EQ(target.size(), 101u);

    // The wide form counts wide characters, not bytes: 300 for the word and two for "-7" make 302.
    std::wstring wide = L"#";
    const std::wstring longWide(300, L'\u00e9');
    EXPECT_EQ(QBStringPrintf(wide, L"%ls-%d", longWide.c_str(), 7), 302);
    EXPECT_EQ(wide, L"#" + longWide + L"-7");
}

// The attribute lets the compiler check the arguments against the format. It needs a declaration
// of its own, because GCC does not accept an attribute after the parameter list of a definition.
int tryOnce(std::string& target, size_t* bufSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Runs a single attempt with a fresh va_list. A va_list that has been read through cannot be used
// again, so a second attempt has to start from the arguments anew.
int tryOnce(std::string& target, size_t* bufSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = QBStringPrintfTryBufferSize(format, target, bufSize, args);
    va_end(args);
    return result;
}

TEST(QBStringTest, PrintfAttemptStartsAt32AndAsksForTheNeededSize) {
    const std::string forty(40, 'f');
    std::string target;
    // Zero asks for the default size. The 40 characters do not fit 32 bytes, so the first attempt
    // returns -1, leaves the target empty and stores 40 + 1 = 41, counting the terminating zero.
    // The second attempt passes that 41 back and succeeds.
    size_t bufSize = 0;
    EXPECT_EQ(tryOnce(target, &bufSize, "%s", forty.c_str()), -1);
    EXPECT_EQ(target, "");
    EXPECT_EQ(bufSize, 41u);
    EXPECT_EQ(tryOnce(target, &bufSize, "%s", forty.c_str()), 40);
    EXPECT_EQ(target, forty);

    bufSize = 0;
    EXPECT_EQ(tryOnce(target, &bufSize, "%d", 12345), 5);
    EXPECT_EQ(bufSize, 32u);
}

// A conversion error is no shortage of room: a retry with a larger buffer would fail again without
// end. The call must therefore give up, return 0 rather than -1 and leave the target as it was.
TEST(QBStringTest, PrintfEncodingErrorAppendsNothingAndEnds) {
    QBLogCapture capture;
    const wchar_t badWide[] = {static_cast<wchar_t>(0xD800), L'\0'};  // a lone surrogate
    std::string target = "kept";
    EXPECT_EQ(QBStringPrintf(target, "%ls", badWide), 0);
    EXPECT_EQ(target, "kept");
    EXPECT_TRUE(capture.contains("Cannot format '%ls'"));

    std::wstring wide = L"kept";
    // In a wide format %s takes a narrow string and decodes it, so here the bad bytes are on the
    // input side; FF and FE occur in no UTF-8 text.
    EXPECT_EQ(QBStringPrintf(wide, L"%s", "\xFF\xFE"), 0);
    EXPECT_EQ(wide, L"kept");
}

TEST(QBStringTest, Utf8ConversionsRoundTrip) {
    // Covers characters of one to four bytes, including 7F, the last one that takes a single byte.
    const char* texts[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "clef \xF0\x9D\x84\x9E", "\x7F"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        wchar_t* allocated = nullptr;
        ASSERT_TRUE(QBUtf8ToWide(text, &allocated));
        // The converter hands over an array that the caller must release with delete[], which this
        // owner does even when a later assertion leaves the test.
        std::unique_ptr<wchar_t[]> owner(allocated);
        char back[64];
        ASSERT_TRUE(QBWideToUtf8(allocated, back, sizeof back));
        EXPECT_STREQ(back, text);

        std::u16string utf16;
        ASSERT_TRUE(QBUtf8ToUtf16(text, utf16));
        std::string again;
        ASSERT_TRUE(QBUtf16ToUtf8(utf16, again));
        EXPECT_EQ(again, text);
    }
    std::u16string clef;
    ASSERT_TRUE(QBUtf8ToUtf16("\xF0\x9D\x84\x9E", clef));
    EXPECT_EQ(clef, u"\U0001D11E");
    EXPECT_EQ(clef.size(), 2u);  // two UTF-16 units for a character above U+FFFF
}

TEST(QBStringTest, Utf8ConversionsRefuseInvalidText) {
    const char* invalid[] = {
        "\x80",              // stray continuation byte
        "a\xC3",             // truncated sequence
        "\xE2\x82",          // truncated three-byte sequence
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong "/"
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // invalid lead byte
        "\xC3\x28",          // bad continuation
    };
    for (const char* text : invalid) {
        // The bytes are printed in escaped form, since the raw text is not valid UTF-8 and would
        // garble the failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(QBIsValidUtf8(text));
        wchar_t buffer[16];
        EXPECT_FALSE(QBUtf8ToWide(text, buffer, 16));
        // Starts as a non-null value that is never dereferenced, so the null check below proves
        // that a refusal resets the pointer. A caller may then delete it without looking at the
        // result.
        wchar_t* allocated = reinterpret_cast<wchar_t*>(1);
        EXPECT_FALSE(QBUtf8ToWide(text, &allocated));
        EXPECT_EQ(allocated, nullptr);
        std::u16string utf16;
        EXPECT_FALSE(QBUtf8ToUtf16(text, utf16));
    }
    // A lone low surrogate, and then the first value above the last code point, U+10FFFF.
    const wchar_t badWide[] = {L'a', static_cast<wchar_t>(0xDC00), L'\0'};
    const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), L'\0'};
    char out[16];
    EXPECT_FALSE(QBWideToUtf8(badWide, out, sizeof out));
    EXPECT_FALSE(QBWideToUtf8(tooLarge, out, sizeof out));
    std::string utf8;
    // A high surrogate with nothing after it, then a low surrogate with no high one before it:
    // each half of a pair must be refused alone.
    EXPECT_FALSE(QBUtf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800)), utf8));
    EXPECT_FALSE(QBUtf16ToUtf8(u"a" + std::u16string(1, static_cast<char16_t>(0xDC00)), utf8));
}

// A cut to a bound never splits a whole character: it ends before a two-, three- or four-byte
// character that the bound runs into, at the bound where the bound falls between characters,
// and at the bound as well among bytes that are no whole character (a text that was not valid
// UTF-8 stays no worse: nothing valid before the bound is dropped).
TEST(QBStringTest, Utf8CutNeverSplitsAWholeCharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t bound;
        // Length in bytes of what remains. In "a", a three-byte character and "z", bound 3 falls
        // on the third byte of the character, so the cut goes back to its lead byte and keeps 1.
        size_t kept;
    };
    const Case cases[] = {
        {"within its bound", "caf\xC3\xA9", 5, 5},
        {"under its bound", "caf\xC3\xA9", 9, 5},
        {"plain", "abcdef", 3, 3},
        {"nothing", "abc", 0, 0},
        {"before a two-byte character", "a\xC3\xA9z", 1, 1},
        {"inside a two-byte character", "a\xC3\xA9z", 2, 1},
        {"after a two-byte character", "a\xC3\xA9z", 3, 3},
        {"inside a three-byte character, one in", "a\xE2\x82\xACz", 2, 1},
        {"inside a three-byte character, two in", "a\xE2\x82\xACz", 3, 1},
        {"after a three-byte character", "a\xE2\x82\xACz", 4, 4},
        {"inside a four-byte character, one in", "a\xF0\x9D\x84\x9Ez", 2, 1},
        {"inside a four-byte character, two in", "a\xF0\x9D\x84\x9Ez", 3, 1},
        {"inside a four-byte character, three in", "a\xF0\x9D\x84\x9Ez", 4, 1},
        {"after a four-byte character", "a\xF0\x9D\x84\x9Ez", 5, 5},
        {"inside the first character", "\xC3\xA9z", 1, 0},
        {"between two characters", "\xC3\xA9\xE2\x82\xAC", 2, 2},
        // Bytes that are no whole character are cut at the bound as they stand.
        {"among stray continuation bytes", "a\x80\x80\x80\x80z", 3, 3},
        {"after a lead byte without its continuation", "a\xC3z", 2, 2},
        {"inside an overlong form", "\xC0\x80z", 1, 1},
        {"inside an encoded surrogate", "\xED\xA0\x80z", 2, 2},
        {"inside a cut sequence", "a\xE2\x82z", 2, 2},
        {"at a stray byte after a whole character", "\xC3\xA9\xA9z", 2, 2},
        {"at a stray byte after a four-byte character", "\xF0\x9D\x84\x9E\x80z", 4, 4},
        {"inside a whole character after stray bytes", "\x80\x80\xC3\xA9", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QBUtf8CutLength(c.text, c.bound), c.kept);
        EXPECT_EQ(QBUtf8Cut(c.text, c.bound), c.text.substr(0, c.kept));
    }
}

// Every cut of a valid text, at every bound, is valid, within the bound, and the longest such:
// the next character would not fit. A tail kept from a valid text is valid too, within its
// bytes and the longest such.
TEST(QBStringTest, Utf8CutsOfAValidTextStayValidAtEveryBound) {
    // The literal is broken before "b" because a hex escape takes as many hex digits as follow,
    // and "\x9Eb" would be read as one too large escape. The text has 21 bytes.
    const std::string text =
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"
        "b\xF0\x9F\x98\x80\xC3\xB1\xE2\x80\x94z";
    ASSERT_TRUE(QBIsValidUtf8(text));
    // Expected cut positions, worked out apart from the tested functions: the offsets whose byte
    // is not a continuation byte (10xxxxxx), and the end. Here they are 0, 1, 3, 6, 10, 11, 15,
    // 17, 20 and 21.
    std::set<size_t> boundaries;
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            boundaries.insert(at);
        }
    }
    for (size_t bound = 0; bound <= text.size() + 1; ++bound) {
        SCOPED_TRACE(bound);
        const std::string cut = QBUtf8Cut(text, bound);
        EXPECT_TRUE(QBIsValidUtf8(cut));
        EXPECT_LE(cut.size(), bound);
        // The largest boundary not above the bound: for bound 5 that is 3. Stepping back from
        // upper_bound is valid because 0 is in the set.
        EXPECT_EQ(cut.size(), *std::prev(boundaries.upper_bound(std::min(bound, text.size()))));

        const size_t start = QBUtf8TailStart(text, bound);
        const std::string tail = text.substr(start);
        EXPECT_TRUE(QBIsValidUtf8(tail));
        EXPECT_LE(tail.size(), bound);
        // The first boundary that leaves no more than the bound: for bound 5 the search starts at
        // 21 - 5 = 16 and finds 17, a tail of four bytes. The condition keeps the unsigned
        // subtraction from wrapping when the bound exceeds the size.
        EXPECT_EQ(start, *boundaries.lower_bound(bound >= text.size() ? 0 : text.size() - bound));
    }
    // A tail among bytes that are no whole character starts where the bytes ask it to.
    EXPECT_EQ(QBUtf8TailStart("\x80\x80\x80z", 2), 2u);
    // Two bytes from the end is the second byte of the two-byte character, so the start moves
    // forward to 3; a tail shrinks where a cut would move back.
    EXPECT_EQ(QBUtf8TailStart("a\xC3\xA9z", 2), 3u);
    EXPECT_EQ(QBUtf8TailStart("", 0), 0u);
    EXPECT_EQ(QBUtf8TailStart(std::string_view("ab\xC3\xA9", 4), 0), 4u);
}

// The size argument counts elements of the output buffer, wchar_t for the wide form and bytes for
// the narrow one. In both directions a text that fills the buffer without room for the zero is
// refused.
TEST(QBStringTest, Utf8ConversionsCountTheTerminatingZero) {
    wchar_t wide[4];
    EXPECT_TRUE(QBUtf8ToWide("ab\xC3\xA9", wide, 4));  // three characters and the zero
    EXPECT_EQ(std::wstring(wide), L"ab\u00e9");
    EXPECT_FALSE(QBUtf8ToWide("abc\xC3\xA9", wide, 4));
    char narrow[4];
    EXPECT_TRUE(QBWideToUtf8(L"a\u00e9", narrow, 4));  // three bytes and the zero
    EXPECT_STREQ(narrow, "a\xC3\xA9");
    EXPECT_FALSE(QBWideToUtf8(L"ab\u00e9", narrow, 4));
}

TEST(QBStringTest, RandomIsThirtyBitsPerThreadAndSeedable) {
    QBRandomSeed(7);
    std::vector<int> first;
    // Collects the bits of the draws by OR, so a bit that stays 0 through the whole run is missing
    // at the end.
    int seenBits = 0;
    for (int i = 0; i < 2000; ++i) {
        int value = QBRandom();
        ASSERT_TRUE(QBInRange(0, value, (1 << 30) - 1)) << value;
        seenBits |= value;
        first.push_back(value);
    }
    EXPECT_EQ(seenBits, (1 << 30) - 1);  // every one of the 30 bits occurs

    // Another thread's draws and seeds leave this thread's sequence alone.
    QBRandomSeed(7);
    // Repeats the first run from the same seed, with the other thread's work placed between draws
    // 1000 and 1001. A generator shared between threads would make the second half differ.
    std::vector<int> again;
    for (int i = 0; i < 1000; ++i) {
        again.push_back(QBRandom());
    }
    std::thread other([] {
        QBRandomSeed(99);
        for (int i = 0; i < 500; ++i) {
            QBRandom();
        }
    });
    other.join();
    for (int i = 1000; i < 2000; ++i) {
        again.push_back(QBRandom());
    }
    EXPECT_EQ(again, first);

    // Unseeded threads do not all repeat one sequence.
    int a = 0, b = 0;
    std::thread ta([&] { a = QBRandom(); });
    std::thread tb([&] { b = QBRandom() ^ QBRandom(); });  // two draws to differ even on equal seeds
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
}

TEST(QBStringTest, RandomShuffleKeepsTheItemsAndReachesEveryOrder) {
    QBRandomSeed(11);
    std::set<std::vector<int>> orders;
    // Three items have 3! = 6 orders, and 200 shuffles from a fixed seed are enough to meet them.
    // Comparing a sorted copy catches an item that was lost or doubled.
    for (int i = 0; i < 200; ++i) {
        std::vector<int> items = {1, 2, 3};
        QBRandomShuffle(items);
        std::vector<int> sorted = items;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (std::vector<int>{1, 2, 3}));
        orders.insert(items);
    }
    EXPECT_EQ(orders.size(), 6u);  // the first and the last place move too
    std::vector<int> none;
    QBRandomShuffle(none);
    EXPECT_TRUE(none.empty());
}

TEST(QBStringTest, SmallHelpers) {
    // The order of arguments is lower limit, value, upper limit, and both limits belong to the
    // range.
    EXPECT_TRUE(QBInRange<int64_t>(1, 1, 1));
    EXPECT_FALSE(QBInRange<int64_t>(1, 0, 5));
    EXPECT_FALSE(QBInRange<signed char>(-5, 6, 5));

    // UINT64_MAX divided by 2 must round up to 2^63. The usual (a + b - 1) / b would wrap to 0
    // there, so the division has to work without that sum.
    const std::pair<uint64_t, uint64_t> divisions[] = {
        {0, 5}, {10, 5}, {11, 5}, {UINT64_MAX, 2}, {UINT64_MAX, UINT64_MAX}};
    const uint64_t quotients[] = {0, 2, 3, uint64_t{1} << 63, 1};
    for (size_t i = 0; i < std::size(divisions); ++i) {
        EXPECT_EQ(QBDivRoundUp(divisions[i].first, divisions[i].second), quotients[i]) << i;
    }

    std::map<std::string, int> map = {{"a", 1}, {"b", 2}};
    EXPECT_TRUE(QBAssocContains(map, "a"));
    EXPECT_FALSE(QBAssocContains(map, "c"));

    Strings additions = {"kept"};
    Strings removals;
    // Compares the keys of the first container with the items of the second: "c" is new and "a" is
    // gone. The output lists are appended to, as the earlier "kept" shows.
    QBComputeAssocContainerDifference(map, Strings{"b", "c"}, &additions, &removals);
    EXPECT_EQ(additions, (Strings{"kept", "c"}));
    EXPECT_EQ(removals, Strings{"a"});

    std::set<int> ports = {1, 2, 3};
    std::vector<int> added, removed;
    // The repeated 4 is reported once. The removed items are sorted before the comparison so that
    // the test does not depend on their order.
    QBComputeAssocContainerDifference(ports, std::vector<int>{3, 4, 4}, &added, &removed);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(added, std::vector<int>{4});
    EXPECT_EQ(removed, (std::vector<int>{1, 2}));
}

}  // namespace
