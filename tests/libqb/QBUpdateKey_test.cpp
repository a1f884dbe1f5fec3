/*
 * Checks how update signatures are verified and which public key is chosen for it. The tests sign
 * short texts through QBTestUpdateKey and pass its public half to QBUpdateKey::verify as DER
 * bytes, while the built-in keys are hex constants. Two tests name a PEM file in the environment
 * and read the outcome through publicKeyDer. The environment belongs to the whole process, so both
 * unset the variable after their override cases.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QBFile.h"
#include "QBHex.h"
#include "QBTestTempDir.h"
#include "QBTestUpdateKey.h"
#include "QBUpdateKey.h"

namespace {

TEST(QBUpdateKeyTest, BuiltInKeysAreRsa1024PublicKeys) {
    for (const char* hex : {QBUpdateKey::PRODUCTION_KEY_HEX, QBUpdateKey::QA_KEY_HEX}) {
        // 324 hex digits are 162 bytes, the DER size of a 1024-bit RSA public key with the usual
        // exponent 65537.
        EXPECT_EQ(std::string(hex).size(), 324u);
        std::string der;
        ASSERT_TRUE(QBUpdateKey::hexToBytes(hex, der));
        // A signature made with another key never opens with them.
        EXPECT_FALSE(QBUpdateKey::verify(QBTestUpdateKey::sign("body"), "body", der));
    }
    EXPECT_NE(std::string(QBUpdateKey::PRODUCTION_KEY_HEX), QBUpdateKey::QA_KEY_HEX);
}

TEST(QBUpdateKeyTest, Verify) {
    const std::string key = QBTestUpdateKey::publicDer();
    ASSERT_FALSE(key.empty());
    const std::string content = "program bytes\n";
    const std::string signature = QBTestUpdateKey::sign(content);
    ASSERT_FALSE(signature.empty());
    std::string upper = signature;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string flipped = signature;
    // The new digit is valid hex and differs from the old one, so this row fails on the signature
    // itself and not on decoding.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string signature;
        std::string content;
        bool ok;
    };
    const Case cases[] = {
        {"good", signature, content, true},
        {"upper-case hex", upper, content, true},
        {"other content", signature, content + "x", false},
        {"damaged signature", flipped, content, false},
        {"empty signature", "", content, false},
        {"odd length", signature.substr(1), content, false},
        {"not hex", "zz" + signature.substr(2), content, false},
        {"short", "00ff", content, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBUpdateKey::verify(c.signature, c.content, key), c.ok) << c.name;
    }
    // publicKeyDer returns an empty string for an override it cannot read, so an empty key must
    // refuse even a good signature.
    EXPECT_FALSE(QBUpdateKey::verify(signature, content, ""));
}

TEST(QBUpdateKeyTest, OverrideFileReplacesBothKeys) {
    setenv(QBUpdateKey::OVERRIDE_VARIABLE, QBTestUpdateKey::publicPemPath().c_str(), 1);
    EXPECT_EQ(QBUpdateKey::publicKeyDer(false), QBTestUpdateKey::publicDer());
    EXPECT_EQ(QBUpdateKey::publicKeyDer(true), QBTestUpdateKey::publicDer());
    setenv(QBUpdateKey::OVERRIDE_VARIABLE, "/nonexistent/key.pem", 1);
    EXPECT_EQ(QBUpdateKey::publicKeyDer(false), "");
    unsetenv(QBUpdateKey::OVERRIDE_VARIABLE);
    // The built-in keys are back within the same process, so the choice is made on each call and
    // not kept from the first.
    EXPECT_EQ(QBToHex(QBUpdateKey::publicKeyDer(false)), QBUpdateKey::PRODUCTION_KEY_HEX);
    EXPECT_EQ(QBToHex(QBUpdateKey::publicKeyDer(true)), QBUpdateKey::QA_KEY_HEX);
    EXPECT_EQ(QBUpdateKey::derFromPem("not a key"), "");
}

// The override's file decides what the service installs: only one that no one but its owner
// (root, or the account the process runs as) may change counts.
TEST(QBUpdateKeyTest, OverrideFileCountsOnlyWhenOthersCannotChangeIt) {
    QBTestTempDir dir;
    std::string pem;
    ASSERT_TRUE(QBFileLoad(QBTestUpdateKey::publicPemPath(), pem));
    const passwd* nobody = ::getpwnam("nobody");
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool honoured;
    } cases[] = {
        {"owner writes, all read", 0644, false, true},
        {"owner reads only", 0400, false, true},
        {"group writes", 0664, false, false},
        {"others write", 0646, false, false},
        {"another account owns it", 0644, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && (::geteuid() != 0 || nobody == nullptr)) {
            continue;  // only root can give a file away
        }
        // The mode is printed in decimal, so 0644 gives 420.pem; the suffix keeps the two rows
        // with mode 0644 in separate files.
        const std::string path = dir.path() + "/" + std::to_string(c.mode) + (c.otherOwner ? "-other" : "") + ".pem";
        dir.write(path.substr(dir.path().size() + 1), pem);
        // Set explicitly, because the umask may have cleared bits when the file was created.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        setenv(QBUpdateKey::OVERRIDE_VARIABLE, path.c_str(), 1);
        EXPECT_EQ(QBUpdateKey::publicKeyDer(false), c.honoured ? QBTestUpdateKey::publicDer() : "");
        // The refusal text is empty exactly when the file is honoured, so a refused override comes
        // with a reason.
        EXPECT_EQ(QBUpdateKey::overrideRefusal().empty(), c.honoured) << QBUpdateKey::overrideRefusal();
    }
    unsetenv(QBUpdateKey::OVERRIDE_VARIABLE);
    EXPECT_EQ(QBUpdateKey::overrideRefusal(), "");
}

}  // namespace
