// Base64, hexadecimal and backslash-escaped texts: decoders take any text, and whatever the
// encoders write decodes back to the original.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "QBBase64.h"
#include "QBEscape.h"
#include "QBFuzzSupport.h"
#include "QBHex.h"
#include "QBString.h"

namespace {

// Runs three independent checks on the same input, for Base64, hexadecimal and escaping. Each one
// gives the raw text to a decoder and also encodes text taken from the input, which must decode
// back to the same bytes. The Base64 and hexadecimal checks offer less room than the text could
// fill and watch a 0xA5 pattern behind it for stray writes. A broken property aborts in
// QBFuzz::check, so a later check sees only inputs that passed the earlier ones.
void checkBase64(const std::string& text) {
    // A buffer of the text's length is always large enough; a guard behind it shows writes
    // past the given size.
    std::vector<unsigned char> buffer(text.size() + 8, 0xA5);
    const int n = QBFromBase64(text, buffer.data(), text.size());
    QBFuzz::check(n <= static_cast<int>(text.size()), "decoded more bytes than room", text);
    for (size_t i = text.size(); i < buffer.size(); ++i) {
        QBFuzz::check(buffer[i] == 0xA5, "wrote past the buffer", text);
    }
    // A third of the length is less than the three quarters that full Base64 yields, so the limit
    // is really reached: 12 characters can hold 9 bytes, but only 4 are offered.
    const size_t small = text.size() / 3;
    std::vector<unsigned char> shortBuffer(small + 8, 0xA5);
    const int m = QBFromBase64(text, shortBuffer.data(), small);
    QBFuzz::check(m <= static_cast<int>(small), "decoded more bytes than room", text);
    for (size_t i = small; i < shortBuffer.size(); ++i) {
        QBFuzz::check(shortBuffer[i] == 0xA5, "wrote past a short buffer", text);
    }

    const std::string encoded = QBToBase64(text);
    // Each started group of three bytes takes four characters, padding included: 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    QBFuzz::check(encoded.size() == (text.size() + 2) / 3 * 4, "odd encoded length", text);
    // The extra byte keeps the buffer real even when the encoding is empty.
    std::vector<unsigned char> back(encoded.size() + 1);
    const int decoded = QBFromBase64(encoded, back.data(), back.size());
    // For an empty text, zero and a negative result both count as nothing decoded.
    QBFuzz::check(text.empty() ? decoded <= 0 : decoded == static_cast<int>(text.size()), "length changed",
                  encoded);
    QBFuzz::check(text.empty() || std::memcmp(back.data(), text.data(), text.size()) == 0, "bytes changed",
                  encoded);
}

void checkHex(const std::string& text) {
    std::vector<unsigned char> buffer(text.size() / 2 + 8, 0xA5);
    // Half of what the digit pairs could fill: 16 digits make 8 bytes, but only 4 may be written
    // and the 12 behind them must keep their pattern.
    const size_t room = text.size() / 4;
    QBHexToBytes(text, buffer.data(), room);
    for (size_t i = room; i < buffer.size(); ++i) {
        QBFuzz::check(buffer[i] == 0xA5, "wrote past the buffer", text);
    }
    uint64_t value = 0;
    (void)QBHexToUInt64(value, text);
    (void)QBHexPrefixToInt64(text);
    (void)QBIsValidGuid(text);
    (void)QBIsValidSha1Hex(text);

    const std::string hex = QBToHex(text);
    QBFuzz::check(hex.size() == 2 * text.size(), "odd hex length", text);
    std::string back(text.size(), '\0');
    QBHexToBytes(hex, reinterpret_cast<unsigned char*>(back.data()), back.size());
    QBFuzz::check(back == text, "hex does not decode back", hex);
    // A uint64_t holds at most 16 digits, so texts of up to 8 bytes must be accepted as a number,
    // the empty one included.
    if (hex.size() <= 16) {
        QBFuzz::check(QBHexToUInt64(value, hex), "own hex rejected", hex);
    }
}

void checkEscape(const std::string& text) {
    // The special sets the line formats use; the first byte picks one.
    static const std::string kSpecials[] = {"\r\n\t", "\r\n:\t", ",", ""};
    // The cast keeps the index from going negative for bytes above 127. 'A' (65) gives 65 % 4 = 1,
    // the set with the colon; the byte itself is then left out of the body.
    const std::string& special = kSpecials[text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 4];
    const std::string body = text.empty() ? text : text.substr(1);
    const std::string escaped = QBEscapeString(body, special);
    QBFuzz::check(QBUnescapeString(escaped) == body, "escaping does not reverse", body);
    for (char c : special) {
        QBFuzz::check(QBFindUnescaped(escaped, c, 0) == std::string::npos, "special byte left unescaped",
                      body);
    }
    (void)QBUnescapeString(body);
    for (size_t start = 0; start <= body.size() && start < 4; ++start) {
        const size_t at = QBFindUnescaped(body, ',', start);
        QBFuzz::check(at == std::string::npos || (at >= start && at < body.size() && body[at] == ','),
                      "found something else", body);
    }

    // Lists: items keep their commas and backslashes; the reader trims them and drops empty ones.
    std::vector<std::string> items = QBFuzz::split(body, '\n');
    std::vector<std::string> expected;
    // Trims a copy, because the writer gets the items untrimmed: " a " and "" must come back as
    // just "a".
    for (std::string item : items) {
        QBTrim(item);
        if (!item.empty()) {
            expected.push_back(item);
        }
    }
    std::vector<std::string> back;
    QBSplitEscapedList(QBComposeEscapedList(items), back);
    QBFuzz::check(back == expected, "list does not survive", body);
    std::unordered_set<std::string> set;
    QBSplitEscapedList(body, set);
    QBSplitEscapedList(body, back);
    // Duplicates collapse in the set but not in the list, so the sizes may differ in this
    // direction only.
    QBFuzz::check(set.size() <= back.size(), "set larger than list", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);
    checkBase64(text);
    checkHex(text);
    checkEscape(text);
    return 0;
}
