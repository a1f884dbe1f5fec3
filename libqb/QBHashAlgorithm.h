// The digest algorithms that hashers can be made for, found by name ("MD5", "SHA1").
#pragma once

#include <string>

#include <openssl/evp.h>

// One value per algorithm. Values live for the whole process and are compared by address.
class QBHashAlgorithm {
public:
    QBHashAlgorithm(const QBHashAlgorithm&) = delete;
    QBHashAlgorithm& operator=(const QBHashAlgorithm&) = delete;
    virtual ~QBHashAlgorithm() = default;

    // The OpenSSL message digest of the algorithm.
    virtual const EVP_MD* getMessageDigest() const = 0;

    const std::string& toString() const { return m_name; }

    // The two values. They and the name registry are made on first use, so any
    // static initializer may ask for them.
    static const QBHashAlgorithm* md5();
    static const QBHashAlgorithm* sha1();

    // The value of that exact name (case matters), or null with a warning.
    static const QBHashAlgorithm* getInstance(const std::string& name);

protected:
    explicit QBHashAlgorithm(std::string name) : m_name(std::move(name)) {}

private:
    const std::string m_name;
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
