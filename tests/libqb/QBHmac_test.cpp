/*
 * Tests how message heads are signed and verified with HMAC-SHA1 and sequence numbers. Signing
 * inserts a sequence line and the signature before the blank line that ends the head: the first
 * message announces a start sequence in Sseq, and later ones carry Rseq, which counts up from the
 * start the peer announced. So each side must have verified the peer's first message before it can
 * send running numbers. Verification takes the raw text and its parsed form, and it compares and
 * advances the sequence before it looks at the signature.
 */
#include <gtest/gtest.h>

#include <string>

#include "QBData.h"
#include "QBHmac.h"
#include "QBLogCapture.h"
#include "QBTimeTestClock.h"

namespace {

const char kKey[] = "c2VaonN4OKkgwG8rDfJ2MV==";  // "secret-key-12345"

// A clock that stands still, so the start sequence taken from it is known in advance.
QBHmac::Clock fixedClock(uint64_t usec) {
    return [usec] { return usec; };
}

// Hands over the same text in both forms that verifyMessage takes, the raw bytes and the parsed
// headers.
bool verify(QBHmac& hmac, const std::string& raw) {
    QBData parsed("");
    parsed.deserialize(raw, false);
    return hmac.verifyMessage(raw, parsed);
}

// A head signed by hand: the headers, the sequence line, then "Sig:" and the signature.
std::string signedHead(const QBHmac& signer, const std::string& headAndSequence) {
    // The signature covers the bytes up to and including the CR LF of the sequence line. Built
    // this way, a head can carry any number or none, independent of the counter that sign keeps.
    return headAndSequence +
           "Sig:" + signer.generateSignature(headAndSequence.data(), headAndSequence.size(), true) +
           "\r\n\r\n";
}

TEST(QBHmacTest, SignatureIsBase64OfHmacSha1) {
    // Reference values from an independent HMAC-SHA1 implementation.
    struct Case {
        std::string key;
        std::string data;
        const char* signature;
    } cases[] = {
        {kKey, "X\r\nA:1\r\n", "6f66EJQMxbPH9XfkJWAroNmgOpE="},
        {"SmVmZQ==", "what do ya want for nothing?\r\n", "JMuyGCU2HfisUo6MRIuonKZPpGE="},
        // A key longer than the hash block is hashed first.
        {"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"
         "qqqqqqqo=",
         "Test Using Larger Than Block-Size Key\r\n", "tjI6M1ejoyrb00oK71xCHIyaFbE="},
        // Text that is no base64 gives an empty key, and signing still works.
        {"!!!!", "X\r\nA:1\r\nSseq:12345\r\n", "eCxyrj/3Vg+ew2bgDl5cexT3zc8="},
        {"", "X\r\nA:1\r\nSseq:12345\r\n", "eCxyrj/3Vg+ew2bgDl5cexT3zc8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QBHmac hmac(c.key);
        EXPECT_EQ(hmac.generateSignature(c.data.data(), c.data.size(), true), c.signature);
    }
}

TEST(QBHmacTest, FirstSignedHeadIsByteExact) {
    // The start sequence is the low 32 bits of the clock: 0x1'0000'3039 gives 12345.
    QBHmac hmac(kKey, fixedClock(0x100003039ull));
    std::string message = "X\r\nA:1\r\n\r\n";
    // The two lines go between the last header and the blank line, with the sequence first because
    // the signature covers it.
    hmac.sign(message);
    EXPECT_EQ(message, "X\r\nA:1\r\nSseq:12345\r\nSig:KZBbo/Qnmlq06U7YHY1/ZKo1K7o=\r\n\r\n");
}

TEST(QBHmacTest, StartSequenceComesFromTheServiceClockByDefault) {
    // Same time as in the test above, but through the replaced service clock, so the two results
    // must be equal byte for byte.
    QBTimeTestClock clock(0x100003039);
    QBHmac hmac(kKey);
    std::string message = "X\r\nA:1\r\n\r\n";
    hmac.sign(message);
    EXPECT_EQ(message, "X\r\nA:1\r\nSseq:12345\r\nSig:KZBbo/Qnmlq06U7YHY1/ZKo1K7o=\r\n\r\n");
}

TEST(QBHmacTest, SigningBeforeThePeersSequenceAddsOnlyTheSignature) {
    QBLogCapture capture;
    QBHmac hmac(kKey, fixedClock(12345));
    std::string first = "X\r\nA:1\r\n\r\n";
    hmac.sign(first);
    std::string second = "X\r\nA:1\r\n\r\n";
    // The start sequence goes out only once, and no message of the peer has supplied a running
    // one. The signature then covers just the two given lines, which is why it equals the first
    // reference value above.
    hmac.sign(second);
    EXPECT_TRUE(capture.contains("No sequence number available to sign with!"));
    EXPECT_EQ(second, "X\r\nA:1\r\nSig:6f66EJQMxbPH9XfkJWAroNmgOpE=\r\n\r\n");
}

TEST(QBHmacTest, RunningSequenceEchoesThePeersStart) {
    QBHmac peer(kKey, fixedClock(1000));
    QBHmac hmac(kKey, fixedClock(7));
    std::string mine = "QBP/1.0 LOGIN\r\n\r\n";
    hmac.sign(mine);  // Sseq:7
    std::string theirs = "QBP/1.0 AUTH\r\n\r\n";
    peer.sign(theirs);  // Sseq:1000
    ASSERT_TRUE(verify(hmac, theirs));

    // The 7 sent above plays no part in these numbers; it is what the peer would count from.
    for (unsigned expected : {1000u, 1001u, 1002u}) {
        std::string message = "QBP/1.0 STATUS\r\n\r\n";
        hmac.sign(message);
        const std::string sequenceLine = "Rseq:" + std::to_string(expected) + "\r\n";
        // "QBP/1.0 STATUS" and its CR LF take 16 characters, so the sequence line must follow the
        // first line directly.
        EXPECT_EQ(message.substr(16, sequenceLine.size()), sequenceLine);
    }
}

// Two sides running the same code keep in step over many messages both ways.
TEST(QBHmacTest, TwoSidesExchangeSignedMessages) {
    QBLogCapture capture;
    QBHmac client(kKey, fixedClock(0xFFFFFFFEull));  // counts through the wrap to 0
    QBHmac server(kKey, fixedClock(500));
    auto send = [](QBHmac& from, QBHmac& to, const std::string& name) {
        QBData data("QBP/1.0 " + name);
        data.setValue("Name", name);
        std::string wire = data.serialize();
        from.sign(wire);
        return verify(to, wire);
    };
    // These two messages exchange the start sequences and have to come first; the loop below
    // depends on both.
    EXPECT_TRUE(send(client, server, "LOGIN"));
    EXPECT_TRUE(send(server, client, "AUTH"));
    // The server's replies carry 4294967294, 4294967295, 0, 1 and 2, while the client's ten
    // messages count from 500 to 509. Two client messages per reply show that the directions count
    // independently.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(send(client, server, "STATUS" + std::to_string(i)));
        EXPECT_TRUE(send(client, server, "MORE" + std::to_string(i)));
        EXPECT_TRUE(send(server, client, "REPLY" + std::to_string(i)));
    }
    EXPECT_TRUE(capture.lines().empty());
}

class QBHmacVerifyTest : public testing::Test {
protected:
    // The receiver has taken the peer's start sequence 1000 and sent its own, 50.
    void SetUp() override {
        std::string mine = "QBP/1.0 LOGIN\r\n\r\n";
        // Signing settles 50 as the first number the receiver expects back, and the AUTH head
        // below gives it 1000 as the first number it will send.
        m_receiver.sign(mine);
        ASSERT_TRUE(verify(m_receiver, signedHead(m_sender, "QBP/1.0 AUTH\r\nSseq:1000\r\n")));
    }
    // A correctly signed peer message with any running number. A header passed in must bring its
    // own CR LF, since it is put in as a whole line before the sequence.
    std::string next(uint32_t sequence, const std::string& header = "") {
        return signedHead(m_sender,
                          "QBP/1.0 STATUS\r\n" + header + "Rseq:" + std::to_string(sequence) + "\r\n");
    }
    QBHmac m_sender{kKey};
    QBHmac m_receiver{kKey, fixedClock(50)};
};

TEST_F(QBHmacVerifyTest, OutOfSequenceAndReplayedMessagesAreRefused) {
    QBLogCapture capture;
    EXPECT_FALSE(verify(m_receiver, next(51)));
    EXPECT_TRUE(capture.contains("Out of sequence message detected, expect: 50 got: 51"));
    EXPECT_TRUE(verify(m_receiver, next(50)));  // the expected value did not move
    // Kept in a variable so that exactly the same bytes are sent twice: the first pass moves the
    // expected number to 52, and the second is refused although its signature is right.
    const std::string replay = next(51);
    EXPECT_TRUE(verify(m_receiver, replay));
    EXPECT_FALSE(verify(m_receiver, replay));
    EXPECT_TRUE(capture.contains("expect: 52 got: 51"));
}

TEST_F(QBHmacVerifyTest, BadSignatureIsRefusedAfterTheSequenceIsTaken) {
    QBLogCapture capture;
    QBHmac otherKey("b3RoZXIta2V5");
    // The number is right but the key is not. The sequence is taken before the signature fails, so
    // 50 is used up: the genuine 50 is then out of sequence, and 51 is accepted.
    const std::string forged = signedHead(otherKey, "QBP/1.0 STATUS\r\nRseq:50\r\n");
    EXPECT_FALSE(verify(m_receiver, forged));
    EXPECT_TRUE(capture.contains("Message failed verification!"));
    EXPECT_FALSE(verify(m_receiver, next(50)));
    EXPECT_TRUE(verify(m_receiver, next(51)));

    // Signature bytes changed in transit, and a signature over other bytes.
    std::string changed = next(52);
    // The head ends in four bytes of CR LF and the signature in one "=", so this is the last
    // base64 digit. Choosing between A and B makes sure that it really changes.
    changed[changed.size() - 6] = changed[changed.size() - 6] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify(m_receiver, changed));
    std::string otherBytes = next(53);
    otherBytes[13] = 'Z';  // STATUS -> STATUZ
    EXPECT_FALSE(verify(m_receiver, otherBytes));
    // The forged, the changed and the altered message each count once. The refused genuine 50 does
    // not, since it failed on its sequence.
    EXPECT_EQ(capture.count("Message failed verification!"), 3u);
}

TEST_F(QBHmacVerifyTest, MalformedMessagesAreRefused) {
    const std::string good = next(50);
    // The 20 bytes of an HMAC-SHA1 make 28 base64 characters.
    const std::string sig = good.substr(good.find("Sig:") + 4, 28);
    // 4294967346 is 2^32 + 50, so a value cut to 32 bits would pass as the expected 50. The last
    // two rows carry the right signature for their number and fail on layout alone: the signature
    // must follow the colon directly, and Sig must be the last header.
    struct Case {
        const char* what;
        std::string raw;
        const char* message;
    } cases[] = {
        {"not ended by CR LF", good.substr(0, good.size() - 1), "improperly terminated message!"},
        {"no sequence", signedHead(m_sender, "QBP/1.0 STATUS\r\n"),
         "Asked to verify an unsequenced message!"},
        {"start sequence where the running one is due", signedHead(m_sender, "QBP/1.0 STATUS\r\nSseq:50\r\n"),
         "Asked to verify an unsequenced message!"},
        {"sequence that is no number", signedHead(m_sender, "QBP/1.0 STATUS\r\nRseq:5x\r\n"),
         "Asked to verify an unsequenced message!"},
        {"sequence beyond 32 bits", signedHead(m_sender, "QBP/1.0 STATUS\r\nRseq:4294967346\r\n"),
         "Asked to verify an unsequenced message!"},
        {"unsigned", "QBP/1.0 STATUS\r\nRseq:50\r\n\r\n", "Asked to verify an unsigned message!"},
        {"blank after the colon of Sig", "QBP/1.0 STATUS\r\nRseq:50\r\nSig: " + sig + "\r\n\r\n",
         "improperly terminated message!"},
        {"a header after Sig", "QBP/1.0 STATUS\r\nRseq:50\r\nSig:" + sig + "\r\nz:1\r\n\r\n",
         "improperly terminated message!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QBLogCapture capture;
        // Each case works on a copy, because a refused message may already have used up the
        // sequence. The receiver itself still expects 50 for the final check.
        QBHmac receiver = m_receiver;
        EXPECT_FALSE(verify(receiver, c.raw));
        EXPECT_TRUE(capture.contains(c.message));
    }
    EXPECT_TRUE(verify(m_receiver, good));
}

// The raw text and the parsed message come separately; a signature longer than the whole
// text must not make the signed part reach before the text's start.
TEST_F(QBHmacVerifyTest, ParsedSignatureLongerThanTheRawText) {
    QBLogCapture capture;
    QBData parsed("");
    // The parsed signature has 64 characters while the raw text below is only 23 bytes long, so
    // counting back from its end by the parsed length would pass its start.
    parsed.deserialize("X\r\nRseq:50\r\nSig:" + std::string(64, 'A') + "\r\n\r\n", false);
    EXPECT_FALSE(m_receiver.verifyMessage("X\r\nRseq:50\r\nSig:abc\r\n\r\n", parsed));
    EXPECT_TRUE(capture.contains("Asked to verify an improperly terminated message!"));
}

TEST(QBHmacDeathTest, SigningTextThatIsNoHeadEndsTheProcess) {
    // The head lacks the blank line at its end, so there is no place to put the sequence and the
    // signature. This ends the process and does not come back as an error.
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            QBHmac hmac(kKey);
            std::string message = "X\r\nA:1";
            hmac.sign(message);
        },
        testing::ExitedWithCode(255), "");
    // Text to be signed has to end in CR LF, and a single LF cannot.
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            QBHmac hmac(kKey);
            hmac.generateSignature("\n", 1, true);
        },
        testing::ExitedWithCode(255), "");
}

TEST(QBHmacTest, MaskKeyHidesOnlyTheKeyHeadersValue) {
    struct Case {
        const char* head;
        const char* masked;
    };
    // The header name is matched whole and in any case, and it keeps its spelling in the result.
    // The first line is skipped even if it looks like the header. A value cut off before its CR LF
    // is masked up to the end of the text.
    const Case cases[] = {
        {"QBP/1.0 AUTH_STATUS\r\npickle:c2VjcmV0\r\nip:1.2.3.4\r\n\r\n",
         "QBP/1.0 AUTH_STATUS\r\npickle:*\r\nip:1.2.3.4\r\n\r\n"},
        {"QBP/1.0 AUTH_STATUS\r\nPickle:a\r\nPICKLE:b\r\n\r\n",
         "QBP/1.0 AUTH_STATUS\r\nPickle:*\r\nPICKLE:*\r\n\r\n"},
        {"Pickle:first line is no header\r\n\r\n", "Pickle:first line is no header\r\n\r\n"},
        {"QBP/1.0 X\r\npickles:kept\r\nxpickle:kept\r\n\r\n",
         "QBP/1.0 X\r\npickles:kept\r\nxpickle:kept\r\n\r\n"},
        {"QBP/1.0 X\r\npickle:torn", "QBP/1.0 X\r\npickle:*"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBHmac::maskKey(c.head), c.masked) << c.head;
    }
}

}  // namespace
