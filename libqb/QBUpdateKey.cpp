/*
 * Chooses the public key that update signatures are checked against, and does the check.
 * publicKeyDer takes the override file through loadOverride and derFromPem when the environment
 * names one, otherwise a built-in key through hexToBytes; the resulting DER bytes are what verify
 * expects. Failure to get a key shows as an empty string, and verify answers false for an empty
 * key, so a refused override makes the check fail.
 */
#include "QBUpdateKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "PlatformFdIo.h"
#include "QBCrypt.h"
#include "QBFile.h"
#include "QBHex.h"
#include "QBString.h"

namespace QBUpdateKey {

std::string derFromPem(const std::string& pem) {
    // The BIO reads the memory of pem in place, so the text must stay unchanged until the key is
    // parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) {
        return "";
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    if (!key) {
        return "";
    }
    // Given a null pointer, i2d_PUBKEY allocates the output itself; the bytes are copied into
    // result and the block goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) {
        return "";
    }
    std::string result(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return result;
}

namespace {

constexpr size_t kMaxPemBytes = 65536;

// Reads the override's file through one descriptor, so that the checked file is the read one;
// the refusal text when it may not be trusted.
std::string loadOverride(const std::string& file, std::string& pem) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat check then
    // refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "it cannot be opened";
    }
    std::string refusal;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        refusal = "it is not a regular file";
    } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        refusal = "it is owned by uid " + std::to_string(info.st_uid) + ", not by root";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "its group or others may write it";
    } else if (info.st_size > static_cast<off_t>(kMaxPemBytes)) {
        refusal = "it is too large for a key";
    } else {
        pem.assign(static_cast<size_t>(info.st_size), '\0');
        pem.resize(PlatformFdReadAll(fd, pem.data(), pem.size()));
    }
    ::close(fd);
    return refusal;
}

}  // namespace

std::string overrideFile() {
    const char* file = std::getenv(OVERRIDE_VARIABLE);
    return file != nullptr ? file : "";
}

std::string overrideRefusal() {
    const std::string file = overrideFile();
    std::string pem;
    return file.empty() ? "" : loadOverride(file, pem);
}

std::string publicKeyDer(bool qa) {
    const std::string file = overrideFile();
    if (!file.empty()) {
        std::string pem;
        // A refused file gives an empty key; there is no fallback to the built-in ones.
        return loadOverride(file, pem).empty() ? derFromPem(pem) : "";
    }
    std::string der;
    hexToBytes(qa ? QA_KEY_HEX : PRODUCTION_KEY_HEX, der);
    return der;
}

bool hexToBytes(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    // The digits are checked before out is written, so a false result leaves out as it was. An
    // empty text succeeds with no bytes, which is why verify tests for an empty signature itself.
    for (const char c : hex) {
        if (QBHexDigitValue(c) < 0) {
            return false;
        }
    }
    out.assign(hex.size() / 2, '\0');
    QBHexToBytes(hex, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return true;
}

bool verify(const std::string& signatureHex, const std::string& content, const std::string& keyDer) {
    std::string signature;
    if (signatureHex.empty() || keyDer.empty() || !hexToBytes(signatureHex, signature)) {
        return false;
    }
    const std::string opened = QBCryptPublicKeyDecrypt(signature, keyDer);
    return !opened.empty() && QBEqualsI(QBToHex(opened), QBToHex(QBCryptSHA1Hash(content)));
}

}  // namespace QBUpdateKey
