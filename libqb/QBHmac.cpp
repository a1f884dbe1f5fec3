/*
 * Signs outgoing heads and checks incoming ones under a shared HMAC-SHA1 key while keeping the
 * connection's sequence numbers. Signing and verifying both go through generateSignature, so the
 * two directions hash by the same rules. They also share the counters: sign stores the own start
 * value that verifyMessage later expects back, and verifyMessage stores the peer's start value
 * that sign needs from its second message on. One object therefore serves one connection, with
 * calls in message order; nothing here locks the counters.
 */
#include "QBHmac.h"

#include <strings.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "QBBase64.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

const std::string kSignatureHeader = "Sig";
const std::string kStartSequenceHeader = "Sseq";
const std::string kRunningSequenceHeader = "Rseq";

uint64_t serviceClockUsec() {
    return static_cast<uint64_t>(QBGetTimeUsec());
}

// A sequence value: unsigned decimal digits that fit 32 bits.
bool parseSequence(const std::string& text, uint32_t& value) {
    uint64_t n = 0;
    // Larger numbers are refused instead of cut: the cast would turn 4294967296 into 0.
    if (!QBParseDecimal(text, n) || n > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

QBHmac::QBHmac(const std::string& base64Key, Clock clock)
    : m_clock(clock ? std::move(clock) : serviceClockUsec) {
    // The key itself never reaches the log: logs are uploaded.
    QBLOG(QB_HMAC, TRACE, "Creating HMAC interface with key: ", "*");
    // Base64 text is longer than the bytes it encodes, so a buffer of the text's size has room for
    // them.
    std::string buffer(base64Key.size(), '\0');
    const int decoded = base64Key.empty() ? 0 : QBFromBase64(base64Key, buffer.data(), buffer.size());
    // Text that decodes to nothing gives an empty key, never a negative length.
    m_keyLength = decoded > 0 ? decoded : 0;
    m_key.assign(buffer.data(), static_cast<size_t>(m_keyLength));
}

std::string QBHmac::generateSignature(const char* data, size_t len, bool signing) const {
    QBASSERT(QB_HMAC, len >= 2);
    QBASSERT(QB_HMAC, data[len - 2] == '\r' && data[len - 1] == '\n');
    if (QBLOG_ENABLED(QB_HMAC, TRACE)) {
        dumpSigningData(data, len, signing);
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // OpenSSL's HMAC calls can give a null key pointer a meaning of its own, so an empty key goes
    // in as a valid pointer with length 0.
    static const unsigned char kNoKey = 0;
    const void* key = m_keyLength > 0 ? static_cast<const void*>(m_key.data()) : &kNoKey;
    const bool done = HMAC(EVP_sha1(), key, m_keyLength, reinterpret_cast<const unsigned char*>(data), len,
                           mac, &macLength) != nullptr;
    QBASSERT(QB_HMAC, done && macLength == 20);
    std::string signature = QBToBase64(mac, macLength);
    QBLOG(QB_HMAC, TRACE, "Signature: ", signature);
    return signature;
}

// Copies the head line by line, so line ends and other headers come out unchanged: "Pickle:abc"
// becomes "Pickle:*" with the same CR LF.
std::string QBHmac::maskKey(const std::string& head) {
    static const char kKeyHeader[] = "Pickle";
    std::string masked;
    masked.reserve(head.size());
    size_t start = 0;
    bool firstLine = true;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        end = end == std::string::npos ? head.size() : end + 2;
        const size_t colon = head.find(':', start);
        // The colon found may belong to a later line; demanding it exactly 6 bytes after start,
        // behind a name without line breaks, rules that out. The first line is no header and is
        // copied as it is.
        if (!firstLine && colon == start + sizeof(kKeyHeader) - 1 &&
            strncasecmp(head.c_str() + start, kKeyHeader, sizeof(kKeyHeader) - 1) == 0) {
            masked.append(head, start, colon + 1 - start).append("*");
            if (head.compare(end - 2, 2, "\r\n") == 0) {
                masked.append("\r\n");
            }
        } else {
            masked.append(head, start, end - start);
        }
        firstLine = false;
        start = end;
    }
    return masked;
}

void QBHmac::dumpSigningData(const char* data, size_t len, bool signing) const {
    QBLOG(QB_HMAC, TRACE, "Data length: ", len);
    QBLOG(QB_HMAC, TRACE, signing ? "Signing:\n" : "Verifying:\n", maskKey(std::string(data, len)));
}

void QBHmac::sign(std::string& message) {
    QBASSERT(QB_HMAC, message.size() >= 2);
    // clang-format off
    QBASSERT(QB_HMAC, message[message.size( ) - 2] == '\r' && message[message.size( ) - 1] == '\n');
    // clang-format on
    message.resize(message.size() - 2);

    // The own start value is the low 32 bits of the clock. Later messages count the peer's value
    // instead: after an incoming Sseq:1000 they carry Rseq:1000, then Rseq:1001, wrapping from
    // 4294967295 to 0.
    if (!m_ownSequenceSent) {
        m_ownSequence = static_cast<uint32_t>(m_clock());
        m_ownSequenceSent = true;
        QBStringAppendAll(message, kStartSequenceHeader, ":", m_ownSequence, "\r\n");
    } else if (m_peerSequenceKnown) {
        QBStringAppendAll(message, kRunningSequenceHeader, ":", m_peerSequence, "\r\n");
        ++m_peerSequence;
    } else {
        QBLOG(QB_HMAC, WARN, "No sequence number available to sign with!");
    }

    // The hash covers the sequence header just added; the empty line cut off above comes back
    // behind the signature.
    const std::string signature = generateSignature(message.data(), message.size(), true);
    QBStringAppendAll(message, kSignatureHeader, ":", signature, "\r\n\r\n");
}

bool QBHmac::verifyMessage(const std::string& raw, const QBData& parsed) {
    static const char kBadEnd[] = "Asked to verify an improperly terminated message!";
    if (raw.size() < 2 || raw[raw.size() - 2] != '\r' || raw[raw.size() - 1] != '\n') {
        QBLOG(QB_HMAC, WARN, kBadEnd);
        return false;
    }
    const std::string& sequenceText =
        parsed.getValue(m_peerSequenceKnown ? kRunningSequenceHeader : kStartSequenceHeader);
    if (sequenceText.empty()) {
        QBLOG(QB_HMAC, WARN, "Asked to verify an unsequenced message!");
        return false;
    }
    const std::string& provided = parsed.getValue(kSignatureHeader);
    if (provided.empty()) {
        QBLOG(QB_HMAC, WARN, "Asked to verify an unsigned message!");
        return false;
    }
    uint32_t sequence = 0;
    if (!parseSequence(sequenceText, sequence)) {
        QBLOG(QB_HMAC, WARN, "Asked to verify an unsequenced message!");
        return false;
    }

    // The sequence is taken before the signature is compared.
    if (m_peerSequenceKnown) {
        // After an own start value of 5000 the peer must send 5000, then 5001. Refusals up to here
        // leave both counters as they were.
        if (sequence != m_ownSequence) {
            QBLOG(QB_HMAC, WARN, "Out of sequence message detected, expect: ", m_ownSequence,
                  " got: ", sequence);
            return false;
        }
        ++m_ownSequence;
    } else {
        m_peerSequence = sequence;
        m_peerSequenceKnown = true;
    }

    // The signed part ends just before "Sig:" <signature> CR LF CR LF.
    const size_t trailer = kSignatureHeader.size() + 1 + provided.size() + 4;
    // A 28-character signature makes a trailer of 3 + 1 + 28 + 4 = 36 bytes, so a 100-byte head
    // has 64 signed bytes. The 2 extra bytes keep the subtraction from wrapping and the reads
    // below inside raw.
    if (raw.size() < trailer + 2) {
        QBLOG(QB_HMAC, WARN, kBadEnd);
        return false;
    }
    const size_t signedLength = raw.size() - trailer;
    if (raw[signedLength - 2] != '\r' || raw[signedLength - 1] != '\n') {
        QBLOG(QB_HMAC, WARN, kBadEnd);
        return false;
    }
    const std::string computed = generateSignature(raw.data(), signedLength, false);
    QBLOG(QB_HMAC, TRACE, "Provided: ", provided, " computed: ", computed);
    // Lengths come first because CRYPTO_memcmp reads the same count from both sides; its running
    // time does not depend on where they differ.
    if (computed.size() != provided.size() ||
        CRYPTO_memcmp(computed.data(), provided.data(), computed.size()) != 0) {
        QBLOG(QB_HMAC, WARN, "Message failed verification!");
        return false;
    }
    return true;
}
