/*
 * Checks SHA-1 hashing against known digests and the recovery of a digest from an RSA signature.
 * Data can be hashed in one call or added block by block to a context, and both ways have to
 * agree. For signatures the tests play the signer with OpenSSL: they generate key pairs, sign a
 * digest with the private key and pass the signature and the DER-encoded public key to
 * QBCryptPublicKeyDecrypt. Bad keys and signatures give an empty result and a log line, whereas
 * bad arguments to the hash end the process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QBCrypt.h"
#include "QBLogCapture.h"
#include "QBTestHex.h"

namespace {

TEST(QBCryptSHA1Test, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(QBTestHex(QBCryptSHA1Hash(c.input)), c.digest);
        EXPECT_EQ(QBTestHex(QBCryptSHA1Hash(c.input.data(), static_cast<int64_t>(c.input.size()))), c.digest);
    }
}

TEST(QBCryptSHA1Test, IncrementalDigestOfFileSizedBlocks) {
    // A file portion is fed in blocks of 32768 bytes, the last one short.
    std::string portion(100000, '\0');
    for (size_t i = 0; i < portion.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. The shifted term adds one per 512 bytes, 64 per
        // block, so the blocks differ and a skipped or swapped one changes the digest.
        portion[i] = static_cast<char>(i * 7 + (i >> 9));
    }
    QBCryptSHA1Context* context = new QBCryptSHA1Context;
    // Blocks start at 0, 32768, 65536 and 98304; the last has 1696 bytes.
    for (size_t at = 0; at < portion.size(); at += 32768) {
        QBCryptSHA1HashAdd(context, portion.data() + at,
                           static_cast<int64_t>(std::min<size_t>(32768, portion.size() - at)));
    }
    EXPECT_EQ(QBCryptSHA1HashFinish(context), QBCryptSHA1Hash(portion));
    // Finishing sets the caller's pointer to null, so a finished context cannot be fed again
    // through it.
    EXPECT_EQ(context, nullptr);

    QBCryptSHA1Context* empty = new QBCryptSHA1Context;
    EXPECT_EQ(QBTestHex(QBCryptSHA1HashFinish(empty)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(QBCryptSHA1DeathTest, BadArgumentsEndTheProcess) {
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            QBCryptSHA1Hash("abc", -1);
        },
        testing::ExitedWithCode(255), "");
    // A null pointer is refused even when the length is 0.
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            QBCryptSHA1Hash(nullptr, 0);
        },
        testing::ExitedWithCode(255), "");
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string publicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null output pointer, OpenSSL allocates the buffer itself, and the caller has to
    // release it with OPENSSL_free.
    int length = i2d_PUBKEY(key, &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// What a signer does: the private-key operation over the digest with PKCS #1 v1.5 padding.
std::string privateEncrypt(EVP_PKEY* key, const std::string& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
    std::string signature(length, '\0');
    // No digest type is set on the context, so OpenSSL pads the bare digest without an algorithm
    // identifier, and decrypting gives back just its 20 bytes. The length goes in as the buffer
    // size and comes out as the signature size.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    signature.resize(length);
    return signature;
}

class QBCryptPublicKeyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Generating RSA keys is slow, so both pairs are made once and shared by the tests, which
        // must leave them unchanged.
        s_key = EVP_RSA_gen(1024);
        s_otherKey = EVP_RSA_gen(1024);
        ASSERT_NE(s_key, nullptr);
        ASSERT_NE(s_otherKey, nullptr);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(s_key);
        EVP_PKEY_free(s_otherKey);
    }
    static EVP_PKEY* s_key;
    static EVP_PKEY* s_otherKey;
};
EVP_PKEY* QBCryptPublicKeyTest::s_key = nullptr;
EVP_PKEY* QBCryptPublicKeyTest::s_otherKey = nullptr;

TEST_F(QBCryptPublicKeyTest, RecoversTheSignedDigest) {
    const std::string key = publicDer(s_key);
    EXPECT_EQ(key.size(), 162u);  // a 1024-bit key as the callers keep it
    const std::string digest = QBCryptSHA1Hash(std::string("the signed file"));
    const std::string signature = privateEncrypt(s_key, digest);
    // An RSA signature is as long as the modulus: 1024 bits are 128 bytes.
    ASSERT_EQ(signature.size(), 128u);

    QBLogCapture capture;
    EXPECT_EQ(QBCryptPublicKeyDecrypt(signature, key), digest);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(QBCryptPublicKeyTest, BadKeysAndSignaturesGiveNothing) {
    const std::string key = publicDer(s_key);
    const std::string signature = privateEncrypt(s_key, QBCryptSHA1Hash(std::string("data")));
    std::string flipped = signature;
    // A single flipped bit garbles the whole decrypted block, so its padding no longer fits.
    flipped[60] = static_cast<char>(flipped[60] ^ 0x01);

    // This is a well-formed public key, so refusing it takes a check of the key type and not just
    // of the encoding.
    Pkey ecKey(EVP_EC_gen("P-256"));
    ASSERT_NE(ecKey, nullptr);

    struct Case {
        const char* what;
        std::string signature;
        std::string key;
        const char* message;
    } cases[] = {
        {"key bytes that are no key", signature, "not a key at all", "Couldn't load public key."},
        {"empty key", signature, "", "Couldn't load public key."},
        {"cut-off key", signature, key.substr(0, 100), "Couldn't load public key."},
        {"a key that is not RSA", signature, publicDer(ecKey.get()), "Couldn't load public key."},
        {"changed signature", flipped, key, "Couldn't decrypt signature."},
        {"signature by another key", signature, publicDer(s_otherKey), "Couldn't decrypt signature."},
        {"empty signature", "", key, "Couldn't decrypt signature."},
        {"signature longer than the modulus", signature + "x", key, "Couldn't decrypt signature."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QBLogCapture capture;
        EXPECT_EQ(QBCryptPublicKeyDecrypt(c.signature, c.key), "");
        EXPECT_TRUE(capture.contains(c.message));
    }
}

}  // namespace
