/*
 * Checks a downloaded body against its hexadecimal signature. The text is decoded to bytes, the
 * update key is loaded, the body is hashed with SHA-1, and the signature opened with the key must
 * equal that digest byte for byte. Each step that fails logs its own line and ends the check with
 * false, so true is reached only through the final comparison.
 */
#include "OvSignature.h"

#include <openssl/err.h>

#include <cstring>
#include <new>
#include <string>

#include "OvInstallerLog.h"
#include "OvLastError.h"
#include "QBCrypt.h"
#include "QBHex.h"
#include "QBUpdateKey.h"

namespace {

// The update key in force: the production key, or the override file's.
bool loadKey(std::string& keyDer) {
    keyDer = QBUpdateKey::publicKeyDer(false);
    if (keyDer.empty()) {
        OV_LOG_FOR("_ov_checkAgainstSignature", kOvLogError, "Error %lx in CryptImportKey", ERR_get_error());
        return false;
    }
    return true;
}

}  // namespace

bool _ov_hexToBytes(const char* hex, unsigned char* buffer, size_t* length) {
    if (hex == nullptr || length == nullptr || (buffer == nullptr && *length > 0)) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    const size_t pairs = std::strlen(hex) / 2;
    // The smaller of the two counts bounds the loop. "0aFFc" with room for 8 bytes gives 0x0A and
    // 0xFF; with room for 1 it gives just 0x0A, and the later digits are not examined.
    const size_t count = pairs < *length ? pairs : *length;
    for (size_t i = 0; i < count; ++i) {
        const int high = QBHexDigitValue(hex[2 * i]);
        const int low = QBHexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            *length = i;
            _ov_setLastError(kOvErrorInvalidArgument);
            return false;
        }
        // The first digit is the upper half: "a7" becomes 10 << 4 | 7, which is 0xA7.
        buffer[i] = static_cast<unsigned char>(high << 4 | low);
    }
    *length = count;
    return true;
}

bool _ov_checkAgainstSignature(const void* body, size_t length, const char* url, const char* signatureHex) {
    if (body == nullptr || length == 0 || url == nullptr || *url == '\0' || signatureHex == nullptr ||
        std::strlen(signatureHex) < 2) {
        OV_LOG(kOvLogError, "Invalid parameters received");
        return false;
    }
    std::string signature;
    try {
        signature.resize(std::strlen(signatureHex) / 2);
    } catch (const std::bad_alloc&) {
        OV_LOG(kOvLogError, "Couldn't allocate enough memory for signatureBuffer");
        return false;
    }
    // Goes in as the room available and comes back as the number of bytes decoded.
    size_t size = signature.size();
    if (!_ov_hexToBytes(signatureHex, reinterpret_cast<unsigned char*>(signature.data()), &size)) {
        OV_LOG(kOvLogError, "Couldn't get binary signature value for url %s", url);
        return false;
    }
    // The bytes stay in their written order: the signature is the big-endian number that RSA
    // takes, as the service reads the same signatures.
    std::string keyDer;
    if (!loadKey(keyDer)) {
        return false;
    }
    const std::string digest = QBCryptSHA1Hash(body, static_cast<int64_t>(length));
    if (digest.empty()) {
        OV_LOG(kOvLogError, "Error %lx in CryptHashData", ERR_get_error());
        return false;
    }
    // Empties OpenSSL's error queue so that the code logged below does not come from an earlier
    // call.
    ERR_clear_error();
    const std::string opened = QBCryptPublicKeyDecrypt(signature, keyDer);
    // The lengths are compared first, so a shorter or empty result is rejected before memcmp could
    // read past it.
    if (opened.size() != digest.size() || std::memcmp(opened.data(), digest.data(), digest.size()) != 0) {
        OV_LOG(kOvLogError, "Error %lx in CryptVerifySignature for url %s", ERR_get_error(), url);
        return false;
    }
    return true;
}
