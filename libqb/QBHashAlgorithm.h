// The digest algorithms that hashers can be made for, found by name ("MD5", "SHA1").
#pragma once

#include <string>

#include <openssl/evp.h>

#include "QBEnumeration.h"

// One value per algorithm, named by the algorithm. Values live for the whole process and are
// compared by address.
class QBHashAlgorithm : public QBEnumeration {
public:
    // The OpenSSL message digest of the algorithm.
    virtual const EVP_MD* getMessageDigest() const = 0;

    // The two values. They and the name registry are made on first use, so any
    // static initializer may ask for them.
    static const QBHashAlgorithm* md5();
    static const QBHashAlgorithm* sha1();

    // The value of that exact name (case matters), or null with a warning.
    static const QBHashAlgorithm* getInstance(const std::string& name);

protected:
    explicit QBHashAlgorithm(std::string name) : QBEnumeration(std::move(name)) {}
};

class QBMd5HashAlgorithm : public QBHashAlgorithm {
public:
    QBMd5HashAlgorithm() : QBHashAlgorithm("MD5") {}
    const EVP_MD* getMessageDigest() const override { return EVP_md5(); }
};

class QBSha1HashAlgorithm : public QBHashAlgorithm {
public:
    QBSha1HashAlgorithm() : QBHashAlgorithm("SHA1") {}
    const EVP_MD* getMessageDigest() const override { return EVP_sha1(); }
};
