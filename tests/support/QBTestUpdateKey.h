// Test helper: the committed test key pair for update signatures (tests/keys). Signs content
// the way the release tooling does (the raw SHA-1 digest in an RSA PKCS #1 v1.5 block) and
// names the public key's PEM file for QZE_OVERRIDE_UPDATE_KEY_FILE.
#pragma once

#include <string>

namespace QBTestUpdateKey {

// Path of the test public key (PEM), in a form the override accepts: the committed file, or,
// when a checkout's umask left it writable by group or others, a private copy made once.
std::string publicPemPath();
// DER bytes of the test public key.
std::string publicDer();
// Hexadecimal signature of the content with the test private key.
std::string sign(const std::string& content);
// Hexadecimal signature of any bytes as the digest (a forged or malformed one).
std::string signDigest(const std::string& digest);

}  // namespace QBTestUpdateKey
