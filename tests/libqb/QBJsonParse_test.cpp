/*
 * Pins down what QBJsonParse accepts, what it rejects, and what it reports in each case. Success
 * gives a value, leaves the error text empty and sets the end offset just past the value; failure
 * gives null, a message, and leaves the end offset alone. Tables of exact texts come first, then
 * the nesting limit, the handling of the optional arguments, number accuracy against strtod, and
 * randomly damaged documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "QBJson.h"

namespace {

using Value = std::unique_ptr<QBJsonData>;

struct Parsed {
    Value value;
    std::string errors;
    size_t end = 0;
};

Parsed parseWithReport(const std::string& text) {
    Parsed result;
    // A marker that no accepted case ends at, so a test can tell whether the parser wrote the
    // offset.
    result.end = 12345;
    result.value.reset(QBJsonParse(text, &result.errors, &result.end));
    return result;
}

TEST(QBJsonParseTest, AcceptedTextsAndWhereTheyEnd) {
    struct Case {
        std::string text;
        std::string compact;  // the parsed value written back compact
        size_t end;
    };
    // Leading blanks count toward the end and trailing text is left unread, so "  {}  " ends at 4
    // and "[1,2] x" at 5. A container may also stop right after its opening bracket or a
    // separator: "[1," gives [1], while "[1, " with a blank behind it is an error in the next
    // test. An unknown escape keeps its backslash. 1e400 overflows to infinity, which JSON can't
    // express, so it is written as null.
    const Case cases[] = {
        {"  {}  ", "{}", 4},
        {"[1,2] x", "[1,2]", 5},
        {"[", "[]", 1},
        {"[ ", "[]", 2},
        {"{", "{}", 1},
        {"[1,", "[1]", 3},
        {"{\"a\":1,", "{\"a\":1}", 7},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}", 13},
        {"\t\r\n null", "null", 8},
        {"nullx", "null", 4},
        {"true", "true", 4},
        {"false ", "false", 5},
        {"[ true , false , null ]", "[true,false,null]", 23},
        {"{ \"k\" : [ { } , [ ] ] }", "{\"k\":[{},[]]}", 23},
        // Numbers: whatever strtod takes behind a digit or a minus sign.
        {"007", "7", 3},
        {"1.", "1", 2},
        {"-0.5e+2", "-50", 7},
        {"1e", "1", 1},
        {"1.5E3x", "1500", 5},
        {"0x10", "16", 4},
        {"-.5", "-0.5", 3},
        {"1e400", "null", 5},
        {"-inf", "null", 4},
        {"123456789012345678901234", "1.2345678901234569e+23", 24},  // the nearest double
        {"9007199254740993", "9007199254740992", 16},
        // Strings and escapes.
        {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\"", 12},
        {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\"", 12},
        {"\"\\q\"", "\"\\\\q\"", 4},
        {"\"\\u00e9\"", "\"\xc3\xa9\"", 8},
        {"\"\\u20AC\"", "\"\xe2\x82\xac\"", 8},
        {"\"\\u0041\\u0000\"", "\"A\\u0000\"", 14},
        {"\"\\ud83d\"", "\"\xed\xa0\xbd\"", 8},  // a lone surrogate, encoded on its own
        {"\"raw\x01tab\"", "\"raw\\u0001tab\"", 9},
    };
    for (const Case& c : cases) {
        Parsed p = parseWithReport(c.text);
        // Fatal, because the next line uses the value.
        ASSERT_NE(p.value, nullptr) << c.text << ": " << p.errors;
        EXPECT_EQ(p.value->serialize(-1), c.compact) << c.text;
        EXPECT_EQ(p.end, c.end) << c.text;
        EXPECT_EQ(p.errors, "") << c.text;
    }
}

TEST(QBJsonParseTest, ErrorsNameTheReasonAndTheOffset) {
    struct Case {
        std::string text;
        std::string errors;
    };
    const Case cases[] = {
        {"", "Reached end of string looking for token at offset 0"},
        {"   ", "Reached end of string looking for token at offset 0"},
        {"{1:2}", "String didn't start with S_DELIMITER at offset 1"},
        {"[1 2]", "Malformed array, value followed by neither S_SEPARATOR nor S_END at offset 3"},
        {"[1, ", "Reached end of string looking for token at offset 3"},
        {"{\"a\":1, ", "Reached end of string looking for S_DELIMITER at offset 7"},
        {"nul", "Malformed S_JSON_NULL at offset 0"},
        {"nulL", "Malformed S_JSON_NULL at offset 0"},
        {"tru", "Malformed boolean value at offset 0"},
        {"[fals]", "Malformed boolean value at offset 1"},
        {"\"abc", "Unterminated string at offset 4"},
        {"\"abc\\", "Unterminated string at offset 5"},
        {"\"\\u12\"",
         "Couldn't decode unicode escape string in json string, this value is probably corrupt."},
        {"\"\\u12", "Couldn't decode unicode escape string in json string, this value is probably corrupt."},
        {"\"\\uZZZZ\"",
         "Couldn't decode unicode escape string in json string, this value is probably corrupt."},
        {"\"\\u-001\"",
         "Couldn't decode unicode escape string in json string, this value is probably corrupt."},
        {"x", "Couldn't decide data type at offset 0"},
        {"[1,]", "Couldn't decide data type at offset 3"},
        {"-", "strtod failed trying to parse number at offset 0"},
        {"[ -x]", "strtod failed trying to parse number at offset 2"},
        {"[1", "Reached end of string immediately following array value at offset 2"},
        {"[1  ", "Reached end of string immediately following array value at offset 2"},
        {"{\"a\"", "Reached end of string looking for OBJ_KV_SEPARATOR at offset 4"},
        {"{\"a\" 1}", "Object key not followed by S_KV_SEPARATOR at offset 5"},
        {"{\"a\": ", "Reached end of string looking for object value at offset 5"},
        {"{\"a\":1", "Reached end of string immediately following object value at offset 6"},
        {"{\"a\":1 \"b\":2}",
         "Malformed object: value followed by neither S_OBJ_SEPARATOR nor S_END at offset 7"},
        {"{\"a\":[1,{\"b\":tx}]}", "Malformed boolean value at offset 13"},
    };
    for (const Case& c : cases) {
        Parsed p = parseWithReport(c.text);
        EXPECT_EQ(p.value, nullptr) << c.text;
        EXPECT_EQ(p.errors, c.errors) << c.text;
        EXPECT_EQ(p.end, 12345u) << c.text;  // untouched on failure
    }
}

TEST(QBJsonParseTest, NestingIsCappedWithAnOffset) {
    // Exactly at the limit, which must still pass.
    const std::string ok = std::string(QB_JSON_MAX_DEPTH, '[') + std::string(QB_JSON_MAX_DEPTH, ']');
    Parsed fine = parseWithReport(ok);
    ASSERT_NE(fine.value, nullptr) << fine.errors;
    EXPECT_EQ(fine.end, ok.size());

    // The bracket one past the limit is the 513th, at offset 512, and it is refused before the
    // missing closing brackets matter.
    Parsed deep = parseWithReport(std::string(QB_JSON_MAX_DEPTH + 1, '['));
    EXPECT_EQ(deep.value, nullptr);
    EXPECT_EQ(deep.errors, "Nesting deeper than 512 levels at offset 512");

    // Mixed objects and arrays count alike; a million levels fail quickly instead of
    // overflowing the stack.
    std::string mixed;
    // Each pair of rounds adds 6 characters and 2 levels, so the limit of 512 is used up after 256
    // pairs, at offset 6 * 256 = 1536.
    for (int i = 0; i < 1000000; ++i) {
        mixed += (i % 2 == 0) ? "{\"a\":" : "[";
    }
    Parsed hostile = parseWithReport(mixed);
    EXPECT_EQ(hostile.value, nullptr);
    EXPECT_EQ(hostile.errors, "Nesting deeper than 512 levels at offset 1536");  // 256 times {"a":[
}

TEST(QBJsonParseTest, ErrorsOnEntryMakeTheResultNullAndNullArgumentsAreFine) {
    // The text "[1]" is valid, yet a message already in the string makes the result null and stays
    // as it was. A string used for several parses must therefore be emptied after a failure.
    std::string errors = "earlier trouble";
    EXPECT_EQ(QBJsonParse("[1]", &errors), nullptr);
    EXPECT_EQ(errors, "earlier trouble");

    Value plain(QBJsonParse("{\"a\":[1]}"));
    ASSERT_NE(plain, nullptr);
    // Without an error string, the null result is the only sign of failure.
    EXPECT_EQ(QBJsonParse("[1 2]"), nullptr);
}

TEST(QBJsonParseTest, NumbersMatchStrtod) {
    std::mt19937 random(7);
    // Picks hard spots: a subnormal, the smallest normal and the largest double, an integer beyond
    // 64 signed bits, and 4503599627370497.5, which lies halfway between two doubles and rounds to
    // the even 4503599627370498.
    const char* samples[] = {"0",
                             "-0",
                             "1e-320",
                             "2.2250738585072014e-308",
                             "1.7976931348623157e308",
                             "0.1",
                             "123456.789",
                             "4503599627370497.5",
                             "9999999999999999999",
                             "1e23"};
    for (const char* text : samples) {
        Value v(QBJsonParse(text));
        ASSERT_NE(v, nullptr) << text;
        EXPECT_EQ(v->asNumber()->getValue(), std::strtod(text, nullptr)) << text;
        // The comparison above treats 0 and -0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(v->asNumber()->getValue()), std::signbit(std::strtod(text, nullptr))) << text;
    }
    for (int i = 0; i < 2000; ++i) {
        char text[64];
        // Scales a fraction by a power of two from -80 to 80, which spreads the samples over many
        // magnitudes and both signs.
        const double x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(random),
                                    std::uniform_int_distribution<int>(-80, 80)(random));
        // Alternates between 17 significant digits, enough to identify any double, and a shorter
        // form with an exponent.
        std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.9e", x);
        Value v(QBJsonParse(text));
        ASSERT_NE(v, nullptr) << text;
        EXPECT_EQ(v->asNumber()->getValue(), std::strtod(text, nullptr)) << text;
    }
}

// Damaged texts of every kind: the parser must answer (a value or an error) without reading
// outside the text; the sanitizer build watches the reads.
TEST(QBJsonParseTest, DamagedTextsNeverCrash) {
    const std::string document =
        "{\"files\":{\"1:http://x/a b\":{\"size\":1700000000000123,\"name\":\"\\u00e9t\\u00E9\\n\","
        "\"ok\":true,\"list\":[1,-2.5e3,null,false,\"\\\\\"],\"ratio\":0.25}},\"empty\":{},\"arr\":[]}";
    // The fixed seed repeats the same generator sequence, so a failure can be reproduced.
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        std::string text = document;
        const int edits = std::uniform_int_distribution<int>(1, 4)(random);
        for (int e = 0; e < edits; ++e) {
            const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
                case 0:
                    // Any byte may appear, zero included, so the parser has to go by the string's
                    // length and not by a terminator.
                    text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    text.resize(at);
                    break;
            }
            // Cutting at offset 0 leaves nothing, and the size() - 1 of the next edit would wrap
            // around to a huge offset.
            if (text.empty()) {
                break;
            }
        }
        std::string errors;
        size_t end = 0;
        Value v(QBJsonParse(text, &errors, &end));
        // Damage doesn't have to make the text invalid, for instance when a letter inside a name
        // changes, so both outcomes are allowed. What must hold is that a value comes with no
        // error text and an end inside the text, and a null with a message.
        if (v) {
            EXPECT_TRUE(errors.empty());
            EXPECT_LE(end, text.size());
        } else {
            EXPECT_FALSE(errors.empty()) << text;
        }
    }
}

}  // namespace
