/*
 * Pins the results of the URL and HTTP text helpers: sizes as text, the reference number in an
 * error page, percent coding, domain lists, the HTTP request line and query stripping. Most of it
 * is tables of inputs and expected outputs run through free functions, so a new edge case is a new
 * row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QBLogCapture.h"
#include "QBUrl.h"

namespace {

TEST(QBUrlTest, BytesToString) {
    // Counts below 1024, negative ones included, are printed as plain bytes. The unit is chosen
    // before rounding: 1048575 is one byte short of a megabyte, stays in KB, and 1023.999 rounds
    // to 1024.00KB. GB is the largest unit, so 5 << 40 bytes print as 5 * 1024 = 5120.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {-1, "-1B"},
        {-5000000, "-5000000B"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {1073741823, "1024.00MB"},
        {1073741824, "1.00GB"},
        {int64_t{5} << 40, "5120.00GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBBytesToString(c.bytes), c.text) << c.bytes;
    }
}

TEST(QBUrlTest, ExtractReferenceNumber) {
    const std::string marker = "Reference&#32;&#35;";
    // Just the first 1024 bytes are looked at. With 1000 blanks in front, the 19-byte marker ends
    // at 1019, which leaves room for "12345" but not for the blank that would end the number.
    const struct {
        std::string body;
        // An unterminated number is reported with the raw, undecoded marker. For "kept to 8 bits",
        // 321 - 256 = 65, which is "A".
        std::string reference;
    } cases[] = {
        {"<p>" + marker + "18&#46;5a2c&#46;77\n</p>", "Reference #18.5a2c.77"},
        {marker + "18&#46;5a2c&#46;77 tail", "Reference #18.5a2c.77"},
        {"no marker here", "No Reference # found."},
        {std::string(1024, ' ') + marker + "1 ", "No Reference # found."},
        {std::string(1010, ' ') + marker + "1 ", "No Reference # found."},  // runs past byte 1024
        {std::string(1000, ' ') + marker + "12345 tail",
         "Reference number was unterminated: " + marker + "12345"},
        {marker + "abc", "Reference number was unterminated: " + marker + "abc"},
        // A reference needs two digits before its ";" counts; the first one without ends the text.
        {marker + "1&#4;x&#46;2\t", std::string("Reference #1\x04") + "2"},
        {marker + "7&#46\r", "Reference #7"},
        {marker + "a&b&#65;c ", "Reference #a&bAc"},
        {marker + "&#321; ", "Reference #A"},  // kept to 8 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBExtractReferenceNumber(c.body), c.reference) << c.body.substr(0, 60);
    }
}

TEST(QBUrlTest, EncodeAndDecode) {
    const struct {
        std::string plain;
        std::string encoded;
    } roundTrips[] = {
        {"a b/c", "a%20b%2fc"},
        {"AZaz09._-", "AZaz09._-"},
        {"~+&=?#%", "%7e%2b%26%3d%3f%23%25"},
        {"caf\xc3\xa9", "caf%c3%a9"},
        {std::string("\0\xff", 2), "%00%ff"},
        {"", ""},
    };
    for (const auto& c : roundTrips) {
        EXPECT_EQ(QBUrlEncode(c.plain), c.encoded);
        EXPECT_EQ(QBUrlDecode(c.encoded), c.plain) << c.encoded;
    }
    // These forms are read but not written by QBUrlEncode. A "%" with fewer than two bytes after
    // it stands for itself, and a non-hex digit counts as 0: "%g1" gives byte 1, and in "%%41" the
    // pair "%4" gives byte 4, leaving "1".
    const struct {
        std::string encoded;
        std::string plain;
    } decodes[] = {
        {"a+b%", "a b%"},
        {"%4", "%4"},
        {"%", "%"},
        {"%41%4a%4A", "AJJ"},
        {"%zz", std::string(1, '\0')},
        {"%g1x", "\x01x"},
        {"100%25+", "100% "},
        {"%%41", std::string("\x04") + "1"},
    };
    for (const auto& c : decodes) {
        EXPECT_EQ(QBUrlDecode(c.encoded), c.plain) << c.encoded;
    }
}

TEST(QBUrlTest, MatchesDomainList) {
    const std::vector<std::string> store{"STORE.TEST"};
    // A domain matches the host itself or a tail that starts after a dot, in any case, hence
    // cdn.store.test but not badstore.test. An empty list, an "Any" entry or a URL without a
    // usable host matches too.
    const struct {
        const char* url;
        std::vector<std::string> domains;
        bool matches;
    } cases[] = {
        {"http://cdn.store.test:8080/page", store, true},
        {"https://store.test/", store, true},
        {"https://STORE.test", store, true},
        {"http://badstore.test/", store, false},
        {"http://store.test.evil/", store, false},
        {"http://store.example/x", store, false},
        {"http://store.example/x", {"other.test", "Any"}, true},
        {"http://store.example/x", {}, true},
        {"", store, true},
        {"http:///path", store, true},                 // no host
        {"http://store.example:99999/", store, true},  // no usable host
        {"http://a.store.test/", {"x.test", "store.test"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBUrlMatchesDomainList(c.url, c.domains), c.matches) << c.url;
    }
}

TEST(QBUrlTest, ParseHTTPMethodLine) {
    QBUrlParameterMap parameters;
    std::string version, method, path;
    // The empty piece between the two "&" adds no parameter, while "y" without "=" gets an empty
    // value.
    ASSERT_TRUE(QBParseHTTPMethodLine("GET /api?function=getVersion&x=1&x=2&&y HTTP/1.1", parameters, version,
                                      method, path));
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(path, "/api");
    EXPECT_EQ(version, "1.1");
    const QBUrlParameterMap expected{{"function", {"getVersion"}}, {"x", {"1", "2"}}, {"y", {""}}};
    EXPECT_EQ(parameters, expected);

    // Names and values are decoded but the path is not, and only the first "=" of a piece splits
    // it.
    ASSERT_TRUE(QBParseHTTPMethodLine("GET /a%20b?url=http%3a%2f%2fh%2fx+y&e=a=b&%20t%20=1 HTTP/1.0",
                                      parameters, version, method, path));
    EXPECT_EQ(path, "/a%20b");
    EXPECT_EQ(version, "1.0");
    const QBUrlParameterMap decoded{{"url", {"http://h/x y"}}, {"e", {"a=b"}}, {" t ", {"1"}}};
    EXPECT_EQ(parameters, decoded);

    ASSERT_TRUE(QBParseHTTPMethodLine("POST /plain HTTP/1.1", parameters, version, method, path));
    EXPECT_TRUE(parameters.empty());
    EXPECT_EQ(path, "/plain");
}

TEST(QBUrlTest, ParseHTTPMethodLineRejects) {
    const char* lines[] = {"GET /api", "GET /api HTTP/2.0", "GET/api HTTP/1.1", "HTTP/1.1", ""};
    for (const char* line : lines) {
        // The old entry shows that a rejected line also clears the map.
        QBUrlParameterMap parameters{{"old", {"x"}}};
        std::string version, method, path;
        EXPECT_FALSE(QBParseHTTPMethodLine(line, parameters, version, method, path)) << line;
        EXPECT_TRUE(parameters.empty()) << line;
    }
}

TEST(QBUrlTest, StripQueryStr) {
    EXPECT_EQ(QBStripQueryStr("HTTPS://h/p?q"), "HTTPS://h/p");
    EXPECT_EQ(QBStripQueryStr("http://h/p"), "http://h/p");
    EXPECT_EQ(QBStripQueryStr("http://h/p?a?b"), "http://h/p");
    // Another scheme ends the process, so the check runs in a child process.
    EXPECT_EXIT(QBStripQueryStr("ftp://h/p?q"), testing::ExitedWithCode(255), "");
}

}  // namespace
