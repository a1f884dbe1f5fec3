/*
 * Builds short-lived X.509 credentials in memory and writes them as PEM. writeTestCa makes a
 * self-signed root first, because the server certificate takes its issuer name and signature from
 * it, then writes one file for each. Each Credential frees its own key and certificate.
 */
#include "QBTestCa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace qbtest {

namespace {

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets a value such as "hash" be computed from the certificate's public key, which
    // must therefore be set before extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_EXTENSION_free(extension);
}

}  // namespace

Credential::~Credential() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

void makeCredential(Credential& out, const std::string& commonName, const std::string& altNames,
                    const Credential* issuer, bool isCa, long serial) {
    // The pointers in out are overwritten without being freed, so pass a fresh Credential.
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate names and signs itself, which is why its subject is filled
    // in before the issuer name is copied.
    X509* issuerCert = issuer != nullptr ? issuer->cert : out.cert;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key : out.key;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
    addExtension(out.cert, issuerCert, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    if (isCa) {
        addExtension(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(out.cert, issuerCert, NID_subject_key_identifier, "hash");
    }
    if (!altNames.empty()) {
        addExtension(out.cert, issuerCert, NID_subject_alt_name, altNames);
    }
    // The signature covers all the fields above, so it comes last.
    X509_sign(out.cert, issuerKey, EVP_sha256());
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool ok = (cert == nullptr || PEM_write_X509(file, cert) == 1) &&
              (key == nullptr || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    // fclose comes first so that the file is closed even after a failed write, and buffered bytes
    // that cannot be flushed count as failure.
    return std::fclose(file) == 0 && ok;
}

bool writeTestCa(const std::string& folder, TestCaFiles& out) {
    Credential ca;
    Credential server;
    makeCredential(ca, "QB Test Root", "", nullptr, true, 1);
    makeCredential(server, "qb-test-server", "DNS:localhost,IP:127.0.0.1", &ca, false, 2);
    out.caPem = folder + "/ca.pem";
    out.serverPem = folder + "/server.pem";
    return writePem(out.caPem, ca.cert, nullptr) && writePem(out.serverPem, server.cert, server.key);
}

}  // namespace qbtest
