/*
 * Encodes with a digit table of its own and decodes through OpenSSL's base64 filter stacked on a
 * memory source. Encoding takes three bytes at a time and pads a short tail; decoding keeps
 * reading until the buffer is full or the filter stops.
 */
#include "QBBase64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "QBCheck.h"

namespace {

const std::string& alphabet() {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return kAlphabet;
}

}  // namespace

std::string QBToBase64(const void* buffer, size_t length) {
    std::string text;
    if (length == 0) {
        return text;
    }
    QBASSERT(QB, buffer);
    const std::string& digits = alphabet();
    const auto* p = static_cast<const unsigned char*>(buffer);
    // Rounds up to whole groups of four digits: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        text += digits[b0 >> 2];
        // The mask drops the bits the previous digit already used. Bytes 4D 61 6E give the indexes
        // 19, 22, 5 and 46, "TWFu".
        text += digits[((b0 << 4) & 0x3F) | (b1 >> 4)];
        text += digits[((b1 << 2) & 0x3F) | (b2 >> 6)];
        text += digits[b2 & 0x3F];
    }
    if (length - i == 2) {
        unsigned b0 = p[i], b1 = p[i + 1];
        text += digits[b0 >> 2];
        text += digits[((b0 << 4) & 0x3F) | (b1 >> 4)];
        // The last four bits are filled up with two zero bits: 4D 61 gives "TWE=".
        text += digits[(b1 & 0x0F) << 2];
        text += '=';
    } else if (length - i == 1) {
        unsigned b0 = p[i];
        text += digits[b0 >> 2];
        text += digits[(b0 & 3) << 4];
        text += "==";
    }
    return text;
}

std::string QBToBase64(const std::string& bytes) {
    return QBToBase64(bytes.data(), bytes.size());
}

int QBFromBase64(const std::string& text, void* buffer, size_t size) {
    if (buffer == nullptr || size == 0 || text.empty()) {
        return 0;
    }
    BIO* b64 = BIO_new(BIO_f_base64());
    QBASSERT(QB, b64);
    // Without this flag the filter expects the text to be broken into lines.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX)));
    if (source == nullptr) {
        BIO_free(b64);
        return 0;
    }
    BIO_push(b64, source);
    // The filter may hand out the decoded bytes in several reads.
    auto* out = static_cast<unsigned char*>(buffer);
    const size_t wanted = std::min<size_t>(size, INT_MAX);
    size_t total = 0;
    int result = 0;
    while (total < wanted) {
        int n = BIO_read(b64, out + total, static_cast<int>(wanted - total));
        if (n <= 0) {
            result = n;
            break;
        }
        total += static_cast<size_t>(n);
    }
    BIO_free_all(b64);
    // Bytes decoded before a failure take precedence over its error code.
    return total > 0 ? static_cast<int>(total) : result;
}
