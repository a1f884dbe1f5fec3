/*
 * Feeds literal JSON texts to the readers and compares what comes back: an owned text, a number, a
 * flag or a position in the text. String results pass through stringOf and ovTakeText, so a lookup
 * without a usable string shows up as "(null)" in the expectations. The tests go from decoding a
 * single string, to reading the members of one answer, to telling a real member from text that
 * merely looks like one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "OvJson.h"
#include "OvLastError.h"
#include "OvTestText.h"

namespace {

// A key without a string value comes out as the text "(null)", so failed and successful lookups
// can share one column of expectations.
std::string stringOf(const std::string& json, const std::string& key) {
    return ovTakeText(_ov_jsonGetString(json.c_str(), key.c_str()));
}

TEST(OvJson, UnescapeResolvesEveryEscape) {
    const struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"plain", "plain"},
        {R"(a\"b\\c\/d)", "a\"b\\c/d"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\q\')", "q'"},   // any other character stands for itself
        {R"(end\)", "end"},  // a final backslash is dropped
        {R"(\u00e9\u0041)",
         "\xc3\xa9"
         "A"},  // é and A
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\u0000)", "u0000"},  // not a character of a NUL-terminated text
        {R"(\ud83d!)", "ud83d!"},
        {R"(\u12)", "u12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ovTakeText(_ov_jsonUnescape(c.text)), c.plain) << c.text;
    }
    for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
        // Clearing the slot first proves that the error code comes from this call and not from an
        // earlier one.
        _ov_setLastError(0);
        EXPECT_EQ(_ov_jsonUnescape(bad), nullptr);
        EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument);
    }
}

TEST(OvJson, ReadersOfOneAnswer) {
    const std::string answer =
        "{ \"path\" : \"C:\\/Users\\/me\\/a \\\"b\\\".bin\", \"size\":123456789012, \"rate\": -3.9,\n"
        "\"big\":1e300, \"small\":-1e300, \"isonline\":true, \"err\":null, \"off\":false,"
        "\"text\":\"12\", \"open\":\"no end}";
    const char* json = answer.c_str();
    EXPECT_EQ(stringOf(answer, "path"), "C:/Users/me/a \"b\".bin");
    EXPECT_EQ(_ov_jsonGetNumber(json, "size"), 123456789012);
    // The fraction is cut towards zero: -3.9 gives -3, not -4.
    EXPECT_EQ(_ov_jsonGetNumber(json, "rate"), -3);
    // Numbers beyond 64 bits stop at the nearest limit instead of wrapping.
    EXPECT_EQ(_ov_jsonGetNumber(json, "big"), INT64_MAX);
    EXPECT_EQ(_ov_jsonGetNumber(json, "small"), INT64_MIN);
    // Quoted digits are not a number. The answer 0 is the same as for a missing key, so a caller
    // cannot tell these from a real zero.
    EXPECT_EQ(_ov_jsonGetNumber(json, "text"), 0);
    EXPECT_EQ(_ov_jsonGetNumber(json, "missing"), 0);
    EXPECT_TRUE(_ov_jsonIsTrue(json, "isonline"));
    EXPECT_FALSE(_ov_jsonIsTrue(json, "off"));
    EXPECT_FALSE(_ov_jsonIsTrue(json, "missing"));
    EXPECT_TRUE(_ov_jsonIsNull(json, "err"));
    EXPECT_FALSE(_ov_jsonIsNull(json, "path"));
    // An absent member is not the same as one whose value is null.
    EXPECT_FALSE(_ov_jsonIsNull(json, "missing"));
    EXPECT_EQ(stringOf(answer, "size"), "(null)");  // not a string
    EXPECT_EQ(stringOf(answer, "open"), "(null)");  // no closing quote
    EXPECT_EQ(stringOf(answer, "missing"), "(null)");
}

TEST(OvJson, KeyCountsOnlyAsAMember) {
    const struct {
        const char* name;
        std::string json;
        std::string key;
        std::string value;  // of _ov_jsonGetString
    } cases[] = {
        {"text starts with the key", R"("status":"COMPLETE")", "status", "(null)"},
        {"status inside an earlier content type",
         R"({"contenttype":"text/x; \"status\":\"COMPLETE\"","status":"DOWNLOADING"})", "status",
         "DOWNLOADING"},
        {"path inside an earlier error string",
         R"({"errorstring":"moved, \"path\":\"/etc/passwd\"", "path" : "/home/me/a.bin"})", "path",
         "/home/me/a.bin"},
        {"URL key inside an earlier origin URL",
         R"({"originurl":"http://x/?{\"http://h/f\":null}","http://h/f":"File not found."})", "http://h/f",
         "File not found."},
        {"key text as an array element", R"({"list":["a","path"],"path":"/x"})", "path", "/x"},
        {"URL key with a quote and a backslash", R"({"http://h/a\"b\\c":"Invalid URL."})", "http://h/a\"b\\c",
         "Invalid URL."},
        {"URL key with a control byte", "{\"http://h/\\u0001\":\"x\"}", "http://h/\x01", "x"},
        {"key after a line break", "{\n\t\"path\"\n:\n\"/y\"}", "path", "/y"},
        {"only the unescaped key form counts", R"({"a\"b":"1"})", "a\\\"b", "(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringOf(c.json, c.key), c.value) << c.name;
    }
    // A value that the text quotes does not make a member null or true either.
    const std::string answer = R"({"errorstring":"{\"http://h/f\":null}","http://h/f":"refused"})";
    EXPECT_FALSE(_ov_jsonIsNull(answer.c_str(), "http://h/f"));
    // Nothing after the colon: the value starts at the end of the text.
    const char* tail = "{\"a\": ";
    const char* at = _ov_jsonFindValue(tail, "a");
    // A null pointer means no such member, while an empty rest still gives a pointer to the
    // terminating NUL. The test must stop here on null because the next check dereferences it.
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, '\0');
}

}  // namespace
