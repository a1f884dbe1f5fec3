#include "QBUpdateKey.h"

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "QBCrypt.h"
#include "QBFile.h"
#include "QBHex.h"
#include "QBString.h"

namespace QBUpdateKey {

std::string derFromPem(const std::string& pem) {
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
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) {
        return "";
    }
    std::string result(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return result;
}

std::string publicKeyDer(bool qa) {
    const char* file = std::getenv(OVERRIDE_VARIABLE);
    if (file != nullptr && *file != '\0') {
        std::string pem;
        return QBFileLoad(file, pem) ? derFromPem(pem) : "";
    }
    std::string der;
    hexToBytes(qa ? QA_KEY_HEX : PRODUCTION_KEY_HEX, der);
    return der;
}

bool hexToBytes(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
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
