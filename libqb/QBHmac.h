// Signing of the messages of one control-plane connection. Each side picks a start sequence
// and sends it once in "Sseq"; afterwards each message carries "Rseq", the peer's start
// sequence counted up by one per message, and every head ends with "Sig", the base64
// HMAC-SHA1 of the head before it:
//
//   QBP/1.0 STATUS\r\n
//   name:value\r\n
//   Rseq:1001\r\n
//   Sig:<28 base64 characters>\r\n
//   \r\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QBData;

class QBHmac {
public:
    // Microseconds since 1970 UTC; the start sequence is taken from it.
    using Clock = std::function<uint64_t()>;

    // The key is base64 text; text that does not decode gives an empty key. Without a clock
    // the service clock (QBGetTimeUsec) is read.
    explicit QBHmac(const std::string& base64Key, Clock clock = Clock());

    // Adds the sequence and signature headers to a serialized head (which ends with the
    // empty line).
    void sign(std::string& message);

    // Checks the sequence and the signature of a received head; raw is the head exactly as
    // received, parsed the same head as a QBData. The sequence is taken (and counted)
    // before the signature is compared.
    bool verifyMessage(const std::string& raw, const QBData& parsed);

    // The base64 HMAC-SHA1 of bytes that end with CR LF.
    std::string generateSignature(const char* data, size_t len, bool signing) const;

    // The head with the value of every "Pickle" header line (the key a CN hands over) replaced
    // by "*": what log lines show of a head.
    static std::string maskKey(const std::string& head);

    // Logs the bytes to be signed or verified (TRACE), the key masked.
    void dumpSigningData(const char* data, size_t len, bool signing) const;

private:
    std::string m_key;
    int m_keyLength = 0;
    uint32_t m_ownSequence = 0;   // the value the next incoming "Rseq" must carry
    uint32_t m_peerSequence = 0;  // the value the next outgoing "Rseq" carries
    bool m_peerSequenceKnown = false;
    bool m_ownSequenceSent = false;
    Clock m_clock;
};
