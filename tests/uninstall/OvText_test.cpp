/*
 * Runs tables of inputs through the percent encoder, the Base64 encoder and the line lookup, and
 * checks that the last-error slot belongs to one thread. Results handed out as allocated strings
 * go through ovTakeText, which frees them and turns null into "(null)", so a table row can expect
 * a missing value as plain text. The null-argument checks set the slot to 0 first, so the code
 * read afterwards has to come from the call just made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "OvLastError.h"
#include "OvTestText.h"
#include "OvText.h"

namespace {

// Takes a malloc'ed result; "(null)" stands for a null result.
TEST(OvText, PercentEncodingKeepsOnlyUnreservedBytes) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"aZ09-._", "aZ09-._"},
        {" ", "%20"},
        {"&", "%26"},
        {"\xc3\xa9", "%c3%a9"},
        {"~", "%7e"},
        {"http://h/a b?c=d&e", "http%3a%2f%2fh%2fa%20b%3fc%3dd%26e"},
        {"\x7f\xff", "%7f%ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ovTakeText(_ov_urlEncode(c.text)), c.encoded) << c.text;
    }
    _ov_setLastError(0);
    EXPECT_EQ(_ov_urlEncode(nullptr), nullptr);
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument);
}

TEST(OvText, Base64FitsUpTo189Bytes) {
    std::string aaa189;  // "aaa" encodes to "YWFh"
    for (int i = 0; i < 63; ++i) {
        aaa189 += "YWFh";
    }
    const struct {
        std::string text;
        bool fits;
        std::string encoded;
    } cases[] = {
        {"", true, ""},
        {"f", true, "Zg=="},
        {"fo", true, "Zm8="},
        {"user:pass word", true, "dXNlcjpwYXNzIHdvcmQ="},
        {std::string(189, 'a'), true, aaa189},  // 252 characters
        {std::string(190, 'a'), false, ""},     // 256 characters would not fit
        {std::string(300, 'a'), false, ""},
    };
    for (const auto& c : cases) {
        char out[kOvBase64BufferSize];
        ASSERT_EQ(_ov_base64Encode(c.text.c_str(), out), c.fits) << c.text.size();
        // The buffer is compared only after a success; for a refused text the table makes no
        // promise about what it holds.
        if (c.fits) {
            EXPECT_EQ(std::string(out), c.encoded);
        }
    }
    char out[kOvBase64BufferSize];
    EXPECT_FALSE(_ov_base64Encode(nullptr, out));
}

// The value stops before the line break, whether that is "\n" or "\r\n": "a=1\r\nb=2\r\n" with key
// "a=" gives "1", without the carriage return.
TEST(OvText, LineValueTakesTheLastOccurrenceEndedByALineBreak) {
    const struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"a=1\nb=2\n", "b=", "2"},
        {"a=1\r\nb=2\r\n", "a=", "1"},
        {"x=1\nx=2\nx=3\n", "x=", "3"},
        {"HTTP/1.1 302 Found\r\nLocation: http://h/p\r\n\r\n", "Location: ", "http://h/p"},
        {"a=1\nb=2", "b=", "(null)"},  // the last line has no line break
        {"a=1\n", "c=", "(null)"},
        {"A=1\n", "a=", "(null)"},  // case-sensitive
        {"a=\n", "a=", ""},
        {"xa=1\n", "a=", "1"},  // a plain substring search
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ovTakeText(_ov_lineValue(c.text, c.key)), c.value) << c.text << " / " << c.key;
    }
    _ov_setLastError(0);
    EXPECT_EQ(_ov_lineValue(nullptr, "a="), nullptr);
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument);
}

TEST(OvLastError, SlotIsPerThread) {
    _ov_setLastError(5);
    // Starts at -1, so the 0 expected below shows that the new thread really read its slot and did
    // not see the 5 set here.
    int seen = -1;
    std::thread([&seen] { seen = _ov_getLastErrorTls(); }).join();
    EXPECT_EQ(seen, 0);
    std::thread([] { _ov_setLastError(4); }).join();
    EXPECT_EQ(_ov_getLastErrorTls(), 5);
}

}  // namespace
