/*
 * Checks how a detail text is copied into a fixed buffer of 260 bytes: at most 259 bytes of text
 * and a terminator, cut between UTF-8 characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OvInstallDir.h"
#include "OvRequests.h"

namespace {

TEST(OvRequestsDetail, CopiesAtMost259BytesAndNeverHalfACharacter) {
    const std::string e = "\xc3\xa9";         // two bytes
    const std::string euro = "\xe2\x82\xac";  // three bytes
    const struct {
        const char* name;
        std::string text;
        std::string copied;
    } cases[] = {
        {"short", "http://h/f", "http://h/f"},
        {"exactly 259", std::string(259, 'a'), std::string(259, 'a')},
        {"ASCII cut", std::string(300, 'a'), std::string(259, 'a')},
        {"two-byte character ends at 259", std::string(257, 'a') + e + "b", std::string(257, 'a') + e},
        {"two-byte character straddles", std::string(258, 'a') + e, std::string(258, 'a')},
        {"three-byte character straddles", std::string(257, 'a') + euro, std::string(257, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char detail[kOvPathLimit + 8];
        // The filler makes a missing terminator or a write past the limit visible.
        std::memset(detail, 'x', sizeof detail);
        _ov_copyDetail(detail, c.text.c_str());
        EXPECT_EQ(std::string(detail), c.copied);
        EXPECT_EQ(detail[kOvPathLimit], 'x');  // nothing written past 260 bytes
    }
    char detail[kOvPathLimit] = "old";
    // A null text empties the buffer, so the old content does not remain.
    _ov_copyDetail(detail, nullptr);
    EXPECT_STREQ(detail, "");
    _ov_copyDetail(nullptr, "text");  // no buffer given: nothing happens
}

}  // namespace
