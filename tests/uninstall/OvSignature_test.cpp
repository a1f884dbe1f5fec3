/*
 * Signs content with a test RSA key and checks that the installer's verification accepts it, while
 * altered or malformed input is refused with a logged reason. The fixture directs both the key
 * lookup and the installer's log into the test's own surroundings through environment variables. A
 * second way of signing, built directly on OpenSSL, supplies a well-formed signature of the wrong
 * kind. The last test covers the hex decoder on its own.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "OvInstallDir.h"
#include "OvSignature.h"
#include "QBCrypt.h"
#include "QBFile.h"
#include "QBHex.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"
#include "QBTestUpdateKey.h"
#include "QBUpdateKey.h"

namespace {

// The same digest signed the way CryptoAPI signs: a DigestInfo in the padding, the bytes
// written least significant first.
std::string cryptoApiStyleSignature(const std::string& content) {
    std::string pem;
    std::string path = QBTestUpdateKey::publicPemPath();
    // The private key is expected beside the public one under the matching name. Searching from
    // the end changes the last "public" in the path and leaves an earlier one in a directory name
    // alone.
    path.replace(path.rfind("public"), 6, "private");
    EXPECT_TRUE(QBFileLoad(path, pem));
    // The BIO reads from pem without copying it, so pem has to stay alive and unchanged while the
    // key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, key.get()), 1);
    // The first call has no output buffer and only reports the size needed; the second one signs
    // into a buffer of that size.
    EXPECT_EQ(EVP_DigestSign(context.get(), nullptr, &length,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size()),
              1);
    std::string signature(length, '\0');
    EXPECT_EQ(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size()),
              1);
    // OpenSSL writes the most significant byte first, so the bytes are reversed before they become
    // hex digits.
    return QBToHex(std::string(signature.rbegin(), signature.rend()));
}

class OvSignatureTest : public testing::Test {
protected:
    // The directory comes first because the next member takes its path, and it must outlive that
    // setting.
    QBTestTempDir dir;
    ScopedEnvironment installDir{kOvInstallDirVariable, dir.path()};
    ScopedEnvironment key{QBUpdateKey::OVERRIDE_VARIABLE, QBTestUpdateKey::publicPemPath()};
    // The explicit length keeps the text past its NUL: 16 + 1 + 10 = 27 bytes. Verification must
    // therefore go by the size passed in, not by the terminator.
    const std::string content = std::string("a signed library\0with a NUL", 27);
    const std::string url = "https://cdn.example/marrowgate_win.so";
};

TEST_F(OvSignatureTest, TheServicesSignaturePassesHereAndInTheServicesCheck) {
    const std::string signature = QBTestUpdateKey::sign(content);
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(_ov_checkAgainstSignature(content.data(), content.size(), url.c_str(), signature.c_str()));
    EXPECT_TRUE(QBUpdateKey::verify(signature, content, QBUpdateKey::publicKeyDer(false)));
    std::string upper = signature;
    for (char& c : upper) {
        // toupper is undefined for negative values, hence the detour through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(_ov_checkAgainstSignature(content.data(), content.size(), url.c_str(), upper.c_str()));
    // A lone last digit is left out.
    EXPECT_TRUE(
        _ov_checkAgainstSignature(content.data(), content.size(), url.c_str(), (signature + "7").c_str()));
}

TEST_F(OvSignatureTest, OtherSignaturesFailAndAreLogged) {
    const std::string good = QBTestUpdateKey::sign(content);
    std::string changed = content;
    // Flipping a single bit is enough: 'a' (0x61) becomes 0x60, and the length stays the same.
    changed[0] ^= 1;
    const struct {
        const char* name;
        std::string body;
        std::string signature;
        const char* logged;
    } cases[] = {
        {"DigestInfo form", content, cryptoApiStyleSignature(content), "in CryptVerifySignature for url "},
        {"changed body", changed, good, "in CryptVerifySignature for url "},
        {"empty signature", content, "", "Invalid parameters received"},
        {"empty body", "", good, "Invalid parameters received"},
        {"not hex", content, "zz" + good.substr(2), "Couldn't get binary signature value for url "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log of the previous case has to go first, or its lines could satisfy the searches
        // below.
        dir.remove("installer.txt");
        EXPECT_FALSE(
            _ov_checkAgainstSignature(c.body.data(), c.body.size(), url.c_str(), c.signature.c_str()));
        std::string log;
        QBFileLoad(dir.path() + "/installer.txt", log);
        EXPECT_NE(log.find("[eror] Installer:_ov_checkAgainstSignature("), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Without the override the production key is in force, which the test key did not sign for.
    ScopedEnvironment production(QBUpdateKey::OVERRIDE_VARIABLE, nullptr);
    EXPECT_FALSE(_ov_checkAgainstSignature(content.data(), content.size(), url.c_str(), good.c_str()));
}

TEST(OvHexToBytesTest, UsesCompletePairsAsManyAsFit) {
    const struct {
        const char* name;
        const char* hex;
        size_t room;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"both cases", "0aFf7B", 8, true, std::string("\x0a\xff\x7b", 3)},
        {"odd length", "0a1", 8, true, std::string("\x0a", 1)},
        {"as many as fit", "01020304", 2, true, std::string("\x01\x02", 2)},
        {"empty", "", 8, true, ""},
        {"not hex", "01g2", 8, false, std::string("\x01", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buffer[8] = {};
        // The length works both ways: the room available going in, the number of bytes written
        // coming out.
        size_t length = c.room;
        EXPECT_EQ(_ov_hexToBytes(c.hex, buffer, &length), c.ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), length), c.bytes);
    }
}

}  // namespace
