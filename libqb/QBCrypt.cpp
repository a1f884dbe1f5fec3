/*
 * Wraps OpenSSL's digest and public-key calls. A SHA-1 digest is computed in one call, or by
 * creating a QBCryptSHA1Context, feeding it through QBCryptSHA1HashAdd and ending it with
 * QBCryptSHA1HashFinish, which uses the context up. Broken call contracts end the process, while a
 * failed one-call digest, finish or key operation logs a warning and returns an empty string.
 * Those failure paths also clear OpenSSL's per-thread error queue, so later calls do not find
 * stale errors there.
 */
#include "QBCrypt.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QBCheck.h"
#include "QBDelete.h"

namespace {

constexpr unsigned kSha1Length = 20;

// As unique_ptr deleters, this and PkeyCtxFree release the OpenSSL objects on the early returns
// too.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

QBCryptSHA1Context::QBCryptSHA1Context() : m_ctx(EVP_MD_CTX_new()) {
    // The initialization runs inside the check, so QBASSERT must keep evaluating its expression in
    // every build.
    QBASSERT(QB, m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr) == 1);
}

QBCryptSHA1Context::~QBCryptSHA1Context() {
    EVP_MD_CTX_free(m_ctx);
}

std::string QBCryptSHA1Hash(const void* buffer, int64_t length) {
    QBASSERT(QB, buffer);
    QBASSERT(QB, length >= 0);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (EVP_Digest(buffer, static_cast<size_t>(length), out, &outLength, EVP_sha1(), nullptr) != 1) {
        ERR_clear_error();
        QBLOG(QB, WARN, "SHA-1 digest failed");
        return std::string();
    }
    QBASSERT(QB, outLength == kSha1Length);
    return std::string(reinterpret_cast<const char*>(out), outLength);
}

std::string QBCryptSHA1Hash(const std::string& bytes) {
    return QBCryptSHA1Hash(bytes.data(), bytes.size());
}

void QBCryptSHA1HashAdd(QBCryptSHA1Context* context, const void* buffer, int64_t length) {
    QBASSERT(QB, context);
    QBASSERT(QB, buffer);
    QBASSERT(QB, length >= 0);
    // Updating a SHA-1 context cannot fail short of memory corruption.
    QBASSERT(QB, EVP_DigestUpdate(context->get(), buffer, static_cast<size_t>(length)) == 1);
}

std::string QBCryptSHA1HashFinish(QBCryptSHA1Context*& context) {
    QBASSERT(QB, context);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    const bool done = EVP_DigestFinal_ex(context->get(), out, &outLength) == 1;
    // Deleted before the outcome is examined, so the caller's pointer is null after a failure too.
    QBDeleteOrDie(context);
    if (!done) {
        ERR_clear_error();
        QBLOG(QB, WARN, "SHA-1 digest failed");
        return std::string();
    }
    QBASSERT(QB, outLength == kSha1Length);
    return std::string(reinterpret_cast<const char*>(out), outLength);
}

std::string QBCryptPublicKeyDecrypt(const std::string& signature, const std::string& key) {
    // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
    const unsigned char* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(
        d2i_PUBKEY(nullptr, &keyBytes, static_cast<long>(key.size())));
    if (!publicKey || EVP_PKEY_get_base_id(publicKey.get()) != EVP_PKEY_RSA) {
        ERR_clear_error();
        QBLOG(QB, WARN, "Couldn't load public key.");
        return std::string();
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
    // The key size in bytes bounds the recovered data: 256 for a 2048-bit key. outLength goes in
    // as this capacity and comes back as the actual count.
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(publicKey.get())), '\0');
    size_t outLength = out.size();
    // No digest is set on the context, so the recovered bytes are the whole padded payload,
    // as a raw public-key decryption gives them.
    const bool done = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(
                          ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength,
                          reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) == 1;
    // An empty payload counts as failure, since callers see failure as an empty string.
    if (!done || outLength == 0) {
        ERR_clear_error();
        QBLOG(QB, WARN, "Couldn't decrypt signature.");
        return std::string();
    }
    out.resize(outLength);
    return out;
}
