// Compares a finished download with the MD5 digest its origin announced in "Content-MD5". The
// checker feeds the file's bytes in order to a running MD5 digest, as far as they are present
// (or, with an integrity checker, verified), and keeps the running state and the number of bytes
// hashed in the record ("contentMd5ContextData", "contentMd5HashedOffset") after every piece, so
// that a restart of the service goes on where the last run stopped. The digest always covers
// exactly the bytes before the stored offset: a short read stops an update after the pieces
// already counted. At completion verify compares the Base64 text of the digest, exactly, with
// the header's value ("contentMd5") and stores it as "verifiedcontentmd5" when they match.
//
// Owned by the download's file object when its record asks for the check ("checkContentMd5");
// holds the record by shared pointer and the integrity checker by pointer. Used only on the
// thread CLIDownloadManager; no lock of its own. Messages go to CLI_CONTENT_MD5_CHECKER.
#pragma once

#include <cstdint>
#include <memory>

class CLIFileAttributes;
class CLIFileHandle;
class CLIIntegrityChecker;
class QBData;
class QBHasher;

class CLIContentMd5Checker {
public:
    // Bytes read from the data file per step of update.
    static constexpr int32_t READ_PIECE_SIZE = 262144;

    // integrityChecker (may be null): when present, only its verified prefix is hashed.
    CLIContentMd5Checker(CLIIntegrityChecker* integrityChecker, std::shared_ptr<CLIFileAttributes> record);
    // Saves the running state in the record.
    ~CLIContentMd5Checker();
    CLIContentMd5Checker(const CLIContentMd5Checker&) = delete;
    CLIContentMd5Checker& operator=(const CLIContentMd5Checker&) = delete;

    // Takes a present, non-empty "Content-MD5" value into the record; false otherwise.
    bool setExpectedFromHeaders(const QBData& headers);
    // Hashes the bytes from the stored offset up to the verified prefix (or the progress).
    void update(CLIFileHandle& file);
    // The verdict on the whole file; a download without the header passes.
    bool verify();
    // Forgets the running digest and what the record says about it (the data is thrown away).
    void reset();

private:
    std::shared_ptr<CLIFileAttributes> m_fileAttr;
    std::unique_ptr<QBHasher> m_hasher;
    CLIIntegrityChecker* m_integrityChecker;
};
