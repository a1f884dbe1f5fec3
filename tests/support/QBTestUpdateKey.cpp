/*
 * Serves the two halves of a test key pair: the public half as a file path or DER bytes, the
 * private half through signatures. sign() hashes the content and leaves the rest to signDigest(),
 * which reads the private key file afresh for each call. Failures while signing come back as an
 * empty string, so a caller should check for that.
 */
#include "QBTestUpdateKey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "QBCrypt.h"
#include "QBFile.h"
#include "QBHex.h"
#include "QBUpdateKey.h"

namespace QBTestUpdateKey {

std::string publicPemPath() {
    // The initializer runs once per process, even with several threads, so later calls get the
    // same path.
    static const std::string path = [] {
        const std::string committed = std::string(QB_TEST_KEYS_DIR) + "/update-test-public.pem";
        struct stat info {};
        // Mode 0644 passes and the committed path is used; 0664 has the group write bit and leads
        // to the copy.
        if (::stat(committed.c_str(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return committed;
        }
        std::string pem;
        QBFileLoad(committed, pem);
        std::string copy = (std::filesystem::temp_directory_path() / "qbtest-update-public-XXXXXX").string();
        const int fd = ::mkstemp(copy.data());
        if (fd < 0) {
            return committed;
        }
        // mkstemp creates the file with mode 0600, and fchmod ignores the umask, so the copy ends
        // at exactly 0644. After a short write the committed path is returned instead.
        const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        return written ? copy : committed;
    }();
    return path;
}

std::string publicDer() {
    std::string pem;
    QBFileLoad(publicPemPath(), pem);
    return QBUpdateKey::derFromPem(pem);
}

std::string sign(const std::string& content) {
    return signDigest(QBCryptSHA1Hash(content));
}

std::string signDigest(const std::string& digest) {
    std::string pem;
    if (!QBFileLoad(std::string(QB_TEST_KEYS_DIR) + "/update-test-private.pem", pem)) {
        return "";
    }
    // The BIO reads straight from pem without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        return "";
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    // No digest algorithm is set on the context, so OpenSSL pads the given bytes as they are,
    // without a DigestInfo prefix. Padding can be set only after the sign initialisation. Input
    // longer than the key size less 11 bytes (245 for a 2048-bit key) makes signing fail.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return "";
    }
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    // With a null output this call just reports the largest signature size; the second call signs
    // and stores the real length.
    if (EVP_PKEY_sign(context.get(), nullptr, &length, in, digest.size()) <= 0) {
        return "";
    }
    std::string signature(length, '\0');
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in,
                      digest.size()) <= 0) {
        return "";
    }
    signature.resize(length);
    return QBToHex(signature);
}

}  // namespace QBTestUpdateKey
