/*
 * Compares the text that JSON values serialize to with exact expected bytes, and parses it again
 * to see that nothing was lost. A negative argument to serialize() gives the compact form; zero or
 * more gives the indented form, starting at that depth. The parsed trees are held in Value, which
 * frees them, while nodes made with new are handed to a container. Numbers are compared down to
 * their bits, random trees with equals().
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <memory>
#include <random>
#include <string>

#include "QBJson.h"
#include "QBJsonTestTrees.h"

namespace {

using Value = std::unique_ptr<QBJsonData>;

// Gives 15 significant digits, as a yardstick for length. The longest results, such as
// -1.79769313486232e+308, take 22 characters, well within the buffer.
std::string printf15g(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

TEST(QBJsonTextTest, IndentedAndCompactForms) {
    // Members are added one at a time so that each object's text has a single member order.
    auto* b = new QBJsonArray();
    b->append(new QBJsonBool(true));
    b->append(new QBJsonNull());
    QBJsonObject inner;
    // The object takes over the array here, so the test does not delete it.
    inner.set("b", b);
    EXPECT_EQ(inner.serialize(0), "{\n  \"b\":\n  [\n    true,\n    null\n  ]\n}");
    EXPECT_EQ(inner.serialize(-1), "{\"b\":[true,null]}");

    QBJsonObject c;
    c.set("c", new QBJsonObject());
    EXPECT_EQ(c.serialize(0), "{\n  \"c\":\n  {}\n}");
    QBJsonObject a;
    a.set("a", new QBJsonNumber(1));
    EXPECT_EQ(a.serialize(0), "{\n  \"a\":1\n}");

    // The three together, byte for byte, in whatever member order the table has.
    Value whole(QBJsonParse("{\"a\":1,\"b\":[true,null],\"c\":{}}"));
    // Holds the indented and the compact text of each member, so that the expected whole can be
    // put together in the order in which the loop below meets them.
    const std::map<std::string, std::pair<std::string, std::string>> lines = {
        {"a", {"  \"a\":1", "\"a\":1"}},
        {"b", {"  \"b\":\n  [\n    true,\n    null\n  ]", "\"b\":[true,null]"}},
        {"c", {"  \"c\":\n  {}", "\"c\":{}"}},
    };
    std::string indented = "{\n", compact = "{";
    for (const auto& member : *whole->asObject()) {
        indented += lines.at(member.first).first + ",\n";
        compact += lines.at(member.first).second + ",";
    }
    // Drops the comma and line feed after the last member. The compact form needs only its last
    // comma replaced by the brace.
    indented.resize(indented.size() - 2);
    indented += "\n}";
    compact.back() = '}';
    EXPECT_EQ(whole->serialize(0), indented);
    EXPECT_EQ(whole->serialize(-1), compact);

    // Nested containers and a starting depth.
    Value nested(QBJsonParse("[[1,[]],{\"k\":\"v\"},\"s\"]"));
    // A starting depth of 1 moves each line two spaces to the right, the first bracket and the
    // last one included.
    EXPECT_EQ(nested->serialize(1),
              "  [\n    [\n      1,\n      []\n    ],\n    {\n      \"k\":\"v\"\n    },\n    \"s\"\n  ]");
    // A scalar is indented too: depth 2 gives four spaces.
    EXPECT_EQ(QBJsonString("x").serialize(2), "    \"x\"");
    EXPECT_EQ(QBJsonArray().serialize(1), "  []");
}

TEST(QBJsonTextTest, Numbers) {
    struct Case {
        double value;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Covers the places where the form changes: the sign of negative zero, exponents, integers
    // around 2^53, and NaN and the infinities, which JSON cannot express and which are therefore
    // written as null.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {3, "3"},
        {-42, "-42"},
        {0.1, "0.1"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000"},
        {1700000000000123.0, "1700000000000123"},  // microsecond timestamps keep their last digit
        {9007199254740991.0, "9007199254740991"},  // 2^53 - 1
        {-9007199254740991.0, "-9007199254740991"},
        {9007199254740992.0, "9007199254740992"},  // 2^53 and beyond: the shortest exact text
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {1234567890123456.5, "1234567890123456.5"},
        {1.0 / 3, "0.3333333333333333"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBJsonNumber(c.value).serialize(-1), c.text) << c.text;
    }
    // Where the former "%.15g" form was exact, the text is no longer than it: the same digits,
    // at most a shorter form.
    std::mt19937 random(3);
    for (int i = 0; i < 5000; ++i) {
        // Scaling by a random power of two spreads the values over the whole range of exponents,
        // subnormals included. A uniform draw over the range would yield almost nothing but huge
        // numbers.
        const double x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(random),
                                    std::uniform_int_distribution<int>(-1074, 1023)(random));
        const std::string text = QBJsonNumber(x).serialize(-1);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        const std::string former = printf15g(x);
        // Fifteen digits do not identify every double: 1.0 / 3 becomes 0.333333333333333, which
        // reads back as another value. The lengths are compared only where the short form was
        // exact.
        if (std::strtod(former.c_str(), nullptr) == x) {
            ASSERT_LE(text.size(), former.size()) << text << " against " << former;
        }
    }
    // A NaN member leaves the whole text readable.
    QBJsonObject object;
    object.set("speed", new QBJsonNumber(nan));
    std::string errors;
    Value back(QBJsonParse(object.serialize(0), &errors));
    ASSERT_NE(back, nullptr) << errors;
    // The member is still there, but as a null and no longer as a number.
    EXPECT_TRUE(back->asObject()->get("speed")->isNull());
}

TEST(QBJsonTextTest, FiniteNumbersReadBackBitIdentical) {
    const double max = std::numeric_limits<double>::max();
    // Includes values that need 17 digits, such as 0.1 + 0.2, which is 0.30000000000000004, and
    // both ends of the normal and subnormal ranges.
    const double cases[] = {
        max,
        -max,
        std::nextafter(max, 0.0),
        std::numeric_limits<double>::min(),         // the smallest normal
        std::numeric_limits<double>::denorm_min(),  // the smallest subnormal
        -std::numeric_limits<double>::denorm_min(),
        std::nextafter(std::numeric_limits<double>::min(), 0.0),  // the largest subnormal
        0.1,
        0.1 + 0.2,
        1.0 / 3,
        2.0 / 3,
        -0.0,
        1e21,
        123456789012345680000.0,
        1e23,
        9007199254740991.0,  // 2^53 - 1
        9007199254740992.0,  // 2^53
        9007199254740994.0,  // 2^53 + 2
        -9007199254740994.0,
        18014398509481990.0,  // near 2^54, a multiple of 4 only
        1234567890123456.5,
        1700000000000123.25,
    };
    for (const double x : cases) {
        const std::string text = QBJsonNumber(x).serialize(-1);
        SCOPED_TRACE(text);
        // Compact and indented, alone and as an array element.
        for (const std::string& document : {text, "[" + text + "]", QBJsonNumber(x).serialize(2)}) {
            std::string errors;
            Value back(QBJsonParse(document, &errors));
            ASSERT_NE(back, nullptr) << errors;
            // The bracketed document parses to an array of one element. The pointer leads into the
            // tree that back owns, so it must not outlive back.
            const QBJsonData* number = back->isArray() ? back->asArray()->at(0) : back.get();
            ASSERT_TRUE(number->isNumber());
            // Comparing bits tells -0.0 from 0.0, which == treats as equal.
            EXPECT_EQ(std::bit_cast<uint64_t>(number->asNumber()->getValue()), std::bit_cast<uint64_t>(x));
            EXPECT_EQ(number->serialize(-1), text) << "written again";
        }
    }
}

TEST(QBJsonTextTest, StringEscapes) {
    // The fields are std::string and not char pointers because one value begins with a zero byte,
    // which would end a C string at once.
    struct Case {
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"a\nb/c", "\"a\\nb/c\""},
        {"\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f\xc3\xa9 ", "\"\x7f\xc3\xa9 \""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBJsonString(c.value).serialize(-1), c.text);
        Value back(QBJsonParse(c.text));
        ASSERT_NE(back, nullptr) << c.text;
        EXPECT_EQ(back->asString()->getValue(), c.value);
    }
    // Member names are quoted the same way.
    QBJsonObject object;
    object.set(std::string("a\x02\"", 3), new QBJsonNull());
    EXPECT_EQ(object.serialize(-1), "{\"a\\u0002\\\"\":null}");
}

TEST(QBJsonTextTest, RandomTreesSurviveTheRoundTrip) {
    QBJsonTestTrees trees(5);
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<QBJsonObject> tree(trees.object(4));
        // Takes the compact form, the indented form and an indented form that starts with leading
        // spaces.
        for (int indent : {-1, 0, 3}) {
            const std::string text = tree->serialize(indent);
            std::string errors;
            size_t end = 0;
            Value back(QBJsonParse(text, &errors, &end));
            ASSERT_NE(back, nullptr) << errors << "\n" << text;
            EXPECT_TRUE(back->equals(tree.get())) << text;
            // The parser reports where it stopped, and that must be the end of the text, with
            // nothing left unread.
            EXPECT_EQ(end, text.size());
        }
    }
}

}  // namespace
