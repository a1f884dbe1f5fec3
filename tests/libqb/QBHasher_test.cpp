/*
 * Exercises the MD5 and SHA-1 hashers: lookup by name, hashing in one call or in pieces, and
 * carrying a running digest over to another hasher as hexadecimal text. Adding bytes opens a
 * digest if none is running, computing returns the raw digest and closes it, and serializing
 * leaves it running. Restoring takes only a state of the same algorithm and, when it refuses,
 * leaves the hasher as it was. Log lines are captured because several misuses are reported there
 * and not by the return value alone.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "QBHasher.h"
#include "QBLogCapture.h"
#include "QBTestHex.h"

namespace {

// Takes over the raw pointer that createInstance returns, so the hasher is deleted with the test's
// variable.
std::unique_ptr<QBHasher> make(const QBHashAlgorithm* algorithm) {
    return std::unique_ptr<QBHasher>(QBHasher::createInstance(algorithm));
}

// Bytes that do not repeat with any short period, so a misplaced byte changes the digest.
std::string sampleInput(size_t length) {
    std::string bytes;
    unsigned state = 12345;
    for (size_t i = 0; i < length; ++i) {
        // A linear congruential step with a fixed seed gives the same bytes on every run, and a
        // longer sample starts with the bytes of a shorter one. Overflow is defined for unsigned
        // values. The shift skips the low bits, which repeat after very few steps in such a
        // generator.
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 16);
    }
    return bytes;
}

// The reference for split and restored runs: the raw digest of the whole input from a hasher that
// has seen nothing else.
std::string oneShot(const QBHashAlgorithm* algorithm, const std::string& input) {
    return make(algorithm)->computeHash(input.data(), input.size());
}

TEST(QBHashAlgorithmTest, FindsInstancesByExactName) {
    QBLogCapture capture;
    EXPECT_EQ(QBHashAlgorithm::getInstance("MD5"), QBHashAlgorithm::md5());
    EXPECT_EQ(QBHashAlgorithm::getInstance("SHA1"), QBHashAlgorithm::sha1());
    EXPECT_EQ(QBHashAlgorithm::md5()->toString(), "MD5");
    // Checked before the failing lookup below, so it shows that the two successful lookups logged
    // nothing.
    EXPECT_FALSE(capture.contains("Could not find"));
    // The name is compared with case: "md5" is not "MD5", so the result is null and the log names
    // the text that was asked for.
    EXPECT_EQ(QBHashAlgorithm::getInstance("md5"), nullptr);
    EXPECT_TRUE(capture.contains("Could not find hash algorithm with name md5"));
}

TEST(QBHasherTest, CreatesTheHasherOfTheAlgorithm) {
    QBLogCapture capture;
    // Algorithms are compared by address, which works because md5() and sha1() return the same
    // object on each call.
    EXPECT_EQ(make(QBHashAlgorithm::md5())->getAlgorithm(), QBHashAlgorithm::md5());
    EXPECT_EQ(make(QBHashAlgorithm::sha1())->getAlgorithm(), QBHashAlgorithm::sha1());
    EXPECT_EQ(QBHasher::createInstance(nullptr), nullptr);
    EXPECT_TRUE(capture.contains("Unsupported algorithm"));
}

// One input with its expected digest in lower-case hexadecimal, the form QBTestHex gives.
struct Vector {
    const QBHashAlgorithm* algorithm;
    std::string input;
    const char* digest;
};

std::vector<Vector> knownVectors() {
    const QBHashAlgorithm* md5 = QBHashAlgorithm::md5();
    const QBHashAlgorithm* sha1 = QBHashAlgorithm::sha1();
    // The lengths matter for the 64-byte block. The 80 digits spill into a second block. The
    // 56-byte SHA-1 text fits into one block but leaves no room for the length field, so the
    // padding needs another. The million bytes are exactly 15625 blocks, so the padding gets a
    // block of its own.
    return {
        {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
}

TEST(QBHasherTest, KnownVectorsInOneCallAndInPieces) {
    for (const Vector& v : knownVectors()) {
        SCOPED_TRACE(v.algorithm->toString() + " of " + std::to_string(v.input.size()) + " bytes");
        auto hasher = make(v.algorithm);
        EXPECT_EQ(QBTestHex(hasher->computeHash(v.input.data(), v.input.size())), v.digest);
        // The one-call form closes the digest, which lets the same hasher start afresh for the
        // pieces below.
        EXPECT_FALSE(hasher->isOpen());

        // Pieces of 1 to 7 bytes cross every block boundary at a different place.
        size_t at = 0;
        // The piece size runs 1 to 7 and then starts again at 1. For 80 bytes, two rounds of 28
        // give 56, the sizes 1 to 6 bring it to 77, and the next piece of 7 is cut to the 3 bytes
        // left. An input without bytes skips the loop, so the digest is computed on a hasher that
        // was not opened.
        for (size_t piece = 1; at < v.input.size(); piece = piece % 7 + 1) {
            size_t n = std::min(piece, v.input.size() - at);
            ASSERT_TRUE(hasher->add(v.input.data() + at, n));
            at += n;
        }
        EXPECT_EQ(QBTestHex(hasher->computeAddedHash()), v.digest);
    }
}

TEST(QBHasherTest, ComputeWithNothingAddedIsTheDigestOfNoBytes) {
    auto hasher = make(QBHashAlgorithm::md5());
    EXPECT_EQ(QBTestHex(hasher->computeAddedHash()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(hasher->isOpen());
    const char* empty = "";
    EXPECT_TRUE(hasher->add(empty, 0));  // opens, adds nothing
    EXPECT_TRUE(hasher->isOpen());
    EXPECT_EQ(QBTestHex(hasher->computeAddedHash()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(QBHasherTest, OpenTwiceKeepsTheRunningDigest) {
    QBLogCapture capture;
    auto hasher = make(QBHashAlgorithm::md5());
    ASSERT_TRUE(hasher->open());
    hasher->add("ab", 2);
    // The second open fails without resetting anything: "ab" stays in the digest, and "c"
    // completes it to the known digest of "abc".
    EXPECT_FALSE(hasher->open());
    EXPECT_TRUE(capture.contains("Already opened"));
    hasher->add("c", 1);
    EXPECT_EQ(QBTestHex(hasher->computeAddedHash()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(QBHasherTest, ComputeHashOnARunningDigestIncludesWhatWasAdded) {
    QBLogCapture capture;
    auto hasher = make(QBHashAlgorithm::md5());
    hasher->add("ab", 2);
    // The one-call form does not start over when a digest is running. It logs the misuse and
    // appends, so the result is that of "abc" and not of "c".
    EXPECT_EQ(QBTestHex(hasher->computeHash("c", 1)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(capture.contains("Context already created for call that expects no context"));
}

TEST(QBHasherTest, SerializeOfAClosedHasher) {
    QBLogCapture capture;
    auto hasher = make(QBHashAlgorithm::sha1());
    EXPECT_EQ(hasher->serialize(), "");
    EXPECT_EQ(capture.count("Nothing to compute the hash of"), 1u);
    hasher->computeHash("abc", 3);
    EXPECT_EQ(hasher->serialize(), "");
    EXPECT_EQ(capture.count("Nothing to compute the hash of"), 1u);  // a digest is there: silent
}

// The saved state is what stored records hold: the OpenSSL context words little-endian, the
// incomplete block as received, the byte count last.
TEST(QBHasherTest, SavedStateLayout) {
    // 616263 is "abc", the 122 zeros are the other 61 bytes of the 64-byte block, and 03000000 is
    // the count 3 with its low byte first.
    const std::string tail = "616263" + std::string(122, '0') + "03000000";
    // MD5 has four chaining words and SHA-1 five, which is the only difference in length: 32 or 40
    // digits, then 16 for the bit count, 128 for the block and 8 for the byte count, so 184 or
    // 192. Three bytes are 24 bits, written 18000000. No block is full yet, so the chaining words
    // still have their initial values.
    struct Case {
        const QBHashAlgorithm* algorithm;
        std::string state;
    } cases[] = {
        {QBHashAlgorithm::md5(),
         "0123456789abcdeffedcba9876543210"
         "18000000"
         "00000000" +
             tail},
        {QBHashAlgorithm::sha1(),
         "0123456789abcdeffedcba9876543210f0e1d2c3"
         "18000000"
         "00000000" +
             tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm->toString());
        auto hasher = make(c.algorithm);
        hasher->add("abc", 3);
        EXPECT_EQ(hasher->serialize(), c.state);
    }

    // Past the first block: the chaining words moved on, Nl counts 800 bits, num is 36
    // and the block holds bytes 64 to 99.
    const std::string input = sampleInput(100);
    auto hasher = make(QBHashAlgorithm::sha1());
    hasher->add(input.data(), input.size());
    const std::string state = hasher->serialize();
    ASSERT_EQ(state.size(), 192u);
    EXPECT_NE(state.substr(0, 40), "0123456789abcdeffedcba9876543210f0e1d2c3");
    // 800 is 0x320, which reads 20030000 with the low byte first, followed by the high word of
    // zero.
    EXPECT_EQ(state.substr(40, 16), "2003000000000000");
    // The block starts at digit 40 + 16 = 56, and its 36 bytes take 72 digits. What the block
    // holds after them is left unchecked.
    EXPECT_EQ(state.substr(56, 72), QBTestHex(input.substr(64, 36)));
    EXPECT_EQ(state.substr(184), "24000000");
}

TEST(QBHasherTest, RestoredStateFinishesTheWholeInput) {
    const std::string input = sampleInput(300);
    for (const QBHashAlgorithm* algorithm : {QBHashAlgorithm::md5(), QBHashAlgorithm::sha1()}) {
        const std::string whole = oneShot(algorithm, input);
        const size_t stateLength = algorithm == QBHashAlgorithm::md5() ? 184 : 192;
        // The offsets sit on and around the block boundaries at 64 and 128. 55 is the longest
        // input whose padding still fits into the same block, 0 saves a digest without bytes, and
        // 300 saves one that has everything.
        for (size_t offset : {0, 1, 3, 55, 63, 64, 65, 100, 127, 128, 191, 299, 300}) {
            SCOPED_TRACE(algorithm->toString() + " saved at " + std::to_string(offset));
            auto first = make(algorithm);
            // At offset 0 this call still opens the digest. Without it serialize would have
            // nothing to save and would return an empty text.
            ASSERT_TRUE(first->add(input.data(), offset));
            const std::string saved = first->serialize();
            ASSERT_EQ(saved.size(), stateLength);

            auto second = make(algorithm);
            ASSERT_TRUE(second->deserialize(saved));
            second->add(input.data() + offset, input.size() - offset);
            EXPECT_EQ(second->computeAddedHash(), whole);

            // Saving did not disturb the first hasher, and upper-case digits read the same.
            first->add(input.data() + offset, input.size() - offset);
            EXPECT_EQ(first->computeAddedHash(), whole);
            std::string upper = saved;
            for (char& ch : upper) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            auto third = make(algorithm);
            ASSERT_TRUE(third->deserialize(upper));
            third->add(input.data() + offset, input.size() - offset);
            EXPECT_EQ(third->computeAddedHash(), whole);
        }
    }
}

// A saved state comes from a file; a damaged one must be refused (the caller then hashes
// from the first byte) and must never reach the digest, whose next update would index its
// block buffer with the count.
TEST(QBHasherTest, DamagedSavedStatesAreRefused) {
    const std::string input = sampleInput(200);
    auto source = make(QBHashAlgorithm::md5());
    source->add(input.data(), 100);
    const std::string good = source->serialize();  // num = 36, Nl = 800
    auto withCount = [&](const char* numHex) { return good.substr(0, 176) + numHex; };
    // The low word of the bit count takes digits 32 to 39, right after the four chaining words;
    // the byte count takes the last eight, from 176.
    auto withNl = [&](const char* nlHex) { return good.substr(0, 32) + nlHex + good.substr(40); };

    // The count must be below 64 and agree with the bit count: 800 bits are 100 bytes, 36 of them
    // past the first block, so 0x24 is right and 0x25 is refused. 0x321 is 801 bits, which is no
    // whole number of bytes.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"one digit short", good.substr(0, 183)},
        {"one byte short", good.substr(0, 182)},
        {"half", good.substr(0, 92)},
        {"one digit too many", good + "0"},
        {"a SHA-1 length", good + "00000000"},
        {"not hexadecimal", good.substr(0, 100) + "zz" + good.substr(102)},
        {"a blank inside", good.substr(0, 100) + " 0" + good.substr(102)},
        {"count 64", withCount("40000000")},
        {"count 255", withCount("ff000000")},
        {"count 2^32-1", withCount("ffffffff")},
        {"count that disagrees with the bit count", withCount("25000000")},
        {"bit count of part of a byte", withNl("21030000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a message from an earlier one cannot satisfy the check.
        QBLogCapture capture;
        auto closed = make(QBHashAlgorithm::md5());
        EXPECT_FALSE(closed->deserialize(c.text));
        EXPECT_FALSE(closed->isOpen());
        EXPECT_TRUE(capture.contains("hashing state that is not valid"));

        // A running digest is left as it was.
        auto running = make(QBHashAlgorithm::md5());
        running->add(input.data(), 50);
        EXPECT_FALSE(running->deserialize(c.text));
        running->add(input.data() + 50, input.size() - 50);
        EXPECT_EQ(running->computeAddedHash(), oneShot(QBHashAlgorithm::md5(), input));
    }
    // Kept out of the table because only the refusal is asserted here, not a log line.
    EXPECT_FALSE(make(QBHashAlgorithm::md5())->deserialize(""));

    // The state of one algorithm is not taken by the other.
    EXPECT_FALSE(make(QBHashAlgorithm::sha1())->deserialize(good));
}

TEST(QBHasherTest, RestoringOverARunningDigestReplacesIt) {
    QBLogCapture capture;
    const std::string input = sampleInput(150);
    auto source = make(QBHashAlgorithm::sha1());
    source->add(input.data(), 70);
    auto target = make(QBHashAlgorithm::sha1());
    target->add("other bytes", 11);
    // The eleven bytes added before must leave no trace: the final digest equals that of the 150
    // sample bytes alone. The overwriting is allowed but logged.
    ASSERT_TRUE(target->deserialize(source->serialize()));
    EXPECT_TRUE(capture.contains("deserializing saved context is overwriting existing hashing state."));
    target->add(input.data() + 70, input.size() - 70);
    EXPECT_EQ(target->computeAddedHash(), oneShot(QBHashAlgorithm::sha1(), input));
}

TEST(QBHasherDeathTest, NullBufferEndsTheProcess) {
    // The statement runs in a child process, so the exit with status 255 does not end the test
    // program itself.
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            make(QBHashAlgorithm::md5())->add(nullptr, 1);
        },
        testing::ExitedWithCode(255), "");
}

}  // namespace
