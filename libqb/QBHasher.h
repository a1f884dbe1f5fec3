// Resumable MD5 and SHA-1 hashing. A hasher's running state can be saved as text and
// restored later, in another hasher or another process, so that a long check can go on
// where it stopped without reading the bytes already hashed.
//
//   QBHasher* hasher = QBHasher::createInstance(QBHashAlgorithm::md5());
//   hasher->add(block, size);
//   std::string saved = hasher->serialize();       // 184 hex digits for MD5, 192 for SHA-1
//   ...
//   other->deserialize(saved);                      // false: start again from the first byte
//   other->add(rest, restSize);
//   const std::string& digest = other->computeAddedHash();   // raw digest bytes
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "QBHashAlgorithm.h"

class QBHasher {
public:
    // A new hasher for the algorithm, owned by the caller; null for an unknown algorithm.
    static QBHasher* createInstance(const QBHashAlgorithm* algorithm);

    QBHasher(const QBHasher&) = delete;
    QBHasher& operator=(const QBHasher&) = delete;
    virtual ~QBHasher();

    virtual const EVP_MD* getMessageDigest() const = 0;
    virtual const QBHashAlgorithm* getAlgorithm() const = 0;

    // Starts a new running digest; false when one is running already or it cannot start.
    bool open();
    // Drops the running digest and the last result.
    void close();
    bool isOpen() const { return m_context != nullptr; }

    // Feeds bytes to the running digest, opening it first when needed.
    bool add(const void* buffer, size_t length);
    // Finishes the running digest (the digest of no bytes when none runs) and closes the
    // hasher. The raw digest bytes, or empty on failure.
    const std::string& computeAddedHash();
    // The digest of exactly these bytes, for a closed hasher.
    const std::string& computeHash(const void* buffer, size_t length);

    // The running state as lower-case hex text; empty when no digest runs.
    std::string serialize() const;
    // Restores a state that serialize() gave for the same algorithm. False, with the hasher
    // left as it was, for an empty, short, long or inconsistent text.
    bool deserialize(const std::string& text);

protected:
    QBHasher();

private:
    class Context;
    std::unique_ptr<Context> m_context;  // the running digest; null while closed
    std::string m_digest;                // the last computed digest, or empty
};

class QBMd5Hasher : public QBHasher {
public:
    const EVP_MD* getMessageDigest() const override { return EVP_md5(); }
    const QBHashAlgorithm* getAlgorithm() const override { return QBHashAlgorithm::md5(); }
};

class QBSha1Hasher : public QBHasher {
public:
    const EVP_MD* getMessageDigest() const override { return EVP_sha1(); }
    const QBHashAlgorithm* getAlgorithm() const override { return QBHashAlgorithm::sha1(); }
};
