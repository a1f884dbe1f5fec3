// The public keys that check the signatures of programs the service downloads and installs
// (its own library, the helper programs, the installer's payload): RSA-1024 keys kept as the
// hexadecimal text of a DER SubjectPublicKeyInfo, one for QA installations and one for all
// others. The environment variable QZE_OVERRIDE_UPDATE_KEY_FILE names a PEM public key that
// replaces both, so that test runs sign with a key of their own. Since whoever may write that
// file decides what the service installs, it is honoured only when the file is owned by root
// (or by the account the process runs as, which could replace the process anyway) and neither
// its group nor others may write it; otherwise no signature verifies.
// Keeps no state; any thread may call it.
#pragma once

#include <string>

namespace QBUpdateKey {

constexpr const char* OVERRIDE_VARIABLE = "QZE_OVERRIDE_UPDATE_KEY_FILE";
constexpr const char* PRODUCTION_KEY_HEX =
    "30819f300d06092a864886f70d010101050003818d0030818902818100ecc9ac986b02c9329a9242845e1fdedad78718e311f298bea0beb5b909e0ddae83feb463cfd4b213c33cedef992754e2db4c04e7f460f2904060cb57b019a901adc9845cd628002ee2a898945c32bcd080974004bc13fcd0e6c12b1c1d1de1fb48d80dfd70746977402f2c26ab7582e41ff2d1860433439993a2bf328b05159b0203010001";
constexpr const char* QA_KEY_HEX =
    "30819f300d06092a864886f70d010101050003818d0030818902818100bf76a1afaa2bff0b6efad25307b191a400584847d755575647396087308a284ff42940a44582ad5600538ee7f3012122eaf15eebf30ca959b1fb86eaf1994463eec901879c069e3f55c21475d2c6430de0c54b8781359f46e96e60233e5ea6955d33278a3754949a8ddea937f2b937a7a1867457e32ad1519d0e9cd410bd4ef30203010001";

// The DER bytes of the key in force for a QA or a production installation; empty (every check
// fails) when the override names a file that is not a readable PEM public key or that others
// than its trusted owner may change.
std::string publicKeyDer(bool qa);

// The file the override names, "" without one.
std::string overrideFile();

// Why the override's file is not honoured ("" when it is, or when no override is set).
std::string overrideRefusal();

// The DER bytes of a PEM public key; empty when the text holds none.
std::string derFromPem(const std::string& pem);

// Bytes of a hexadecimal text of even length; false for anything else.
bool hexToBytes(const std::string& hex, std::string& out);

// True when the signature (hexadecimal text) opens with the key (DER bytes) to the SHA-1
// digest of the content, compared as hexadecimal text without regard to case.
bool verify(const std::string& signatureHex, const std::string& content, const std::string& keyDer);

}  // namespace QBUpdateKey
