// Test helper: keys and certificates made at test time with OpenSSL, never read from anywhere:
// a certificate authority, identities it signs, and the PEM files that the TLS front and
// QZE_OVERRIDE_ROOT_CERTS_FILE take.
#pragma once

#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace qbtest {

// A key and a certificate signed by an issuer (itself when issuer is null).
struct Credential {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Credential() = default;
    Credential(const Credential&) = delete;
    Credential& operator=(const Credential&) = delete;
    ~Credential();
};

// A P-256 key and a certificate valid from an hour ago for a day. altNames in OpenSSL's
// configuration form, e.g. "DNS:localhost,IP:127.0.0.1" (may be empty).
void makeCredential(Credential& out, const std::string& commonName, const std::string& altNames,
                    const Credential* issuer, bool isCa, long serial);

// Writes the certificate and then the key (either may be null) to a new file at path.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key);

// The files of a test CA written into a folder.
struct TestCaFiles {
    std::string caPem;      // the CA certificate: the trust file for clients
    std::string serverPem;  // the server certificate and its key, for IP:127.0.0.1 and localhost
};

// Makes a new CA and a server identity that it signs, and writes them as "ca.pem" and
// "server.pem" into the folder. False when a file cannot be written.
bool writeTestCa(const std::string& folder, TestCaFiles& out);

}  // namespace qbtest
