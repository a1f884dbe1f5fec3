// One-call and incremental SHA-1 digests, and the RSA public-key decryption that opens the
// digest inside a signature.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/evp.h>

// A running SHA-1 digest for QBCryptSHA1HashAdd. Made with new by the caller and deleted by
// QBCryptSHA1HashFinish.
class QBCryptSHA1Context {
public:
    QBCryptSHA1Context();
    ~QBCryptSHA1Context();
    QBCryptSHA1Context(const QBCryptSHA1Context&) = delete;
    QBCryptSHA1Context& operator=(const QBCryptSHA1Context&) = delete;

    EVP_MD_CTX* get() const { return m_ctx; }

private:
    EVP_MD_CTX* m_ctx;
};

// The 20 raw bytes of the SHA-1 digest.
std::string QBCryptSHA1Hash(const void* buffer, int64_t length);
std::string QBCryptSHA1Hash(const std::string& bytes);

// Feeds bytes to a running digest.
void QBCryptSHA1HashAdd(QBCryptSHA1Context* context, const void* buffer, int64_t length);
// The 20 raw digest bytes; deletes the context and clears the pointer.
std::string QBCryptSHA1HashFinish(QBCryptSHA1Context*& context);

// Opens an RSA signature (PKCS #1 v1.5 padding) with a public key given as DER
// SubjectPublicKeyInfo bytes. The recovered bytes, or empty when the key or the signature
// is not good.
std::string QBCryptPublicKeyDecrypt(const std::string& signature, const std::string& key);
