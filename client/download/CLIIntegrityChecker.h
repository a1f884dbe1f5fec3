// The state of every hash block of one download: not yet downloaded, downloaded, or verified
// against its expected digest. It learns the file size, the hash-block size and the algorithm,
// receives the expected digests (all at once from the integrity file, or one hash block at a
// time from the integrity headers), is told when a hash block has been downloaded, reads hash
// blocks back through the download's file handle to verify them, and keeps the set of verified
// hash blocks in the record ("verifiedBitmask", base64, first hash block in the top bit of the
// first byte) so that a restart does not verify them again.
//
// Hash block h covers bytes [h × hash-block size, min((h + 1) × hash-block size, file size)).
// Under the new download mechanism a hash block is hashed as it stands, read in pieces of
// 256 KiB; under the old one the last, short hash block is hashed as a whole hash block whose
// missing part is zeros. Digests are compared byte for byte.
//
// Owned by the download's file object (none in simple download mode); holds the record by
// pointer. Used only on the thread CLIDownloadManager, which it blocks while it reads the
// partial file; no lock of its own. Messages go to CLI_INTEGRITY_CHECKER.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QBEnumeration.h"

class CLIFileAttributes;
class CLIFileHandle;
class QBHashAlgorithm;

class CLIIntegrityChecker {
public:
    class HashBlock;

    static constexpr int64_t S_HASH_BLOCK_SIZE_UNKNOWN = 0;
    // The most entries the hash-block vector may hold.
    static constexpr int64_t MAX_HASH_BLOCKS = 89478485;
    // New-mechanism verification reads a hash block in pieces of this many bytes.
    static constexpr int32_t READ_PIECE_SIZE = 262144;

    // File size unknown, the given hash-block size, SHA-1.
    CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record, int64_t hashBlockSize);
    // File size, hash-block size and algorithm unknown.
    explicit CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record);
    ~CLIIntegrityChecker();
    CLIIntegrityChecker(const CLIIntegrityChecker&) = delete;
    CLIIntegrityChecker& operator=(const CLIIntegrityChecker&) = delete;

    // Sets the three values and sizes the hash-block vector (existing entries kept). Both sizes
    // must be positive (the process ends otherwise; callers check). False, changing nothing, when
    // the file would need more than MAX_HASH_BLOCKS hash blocks.
    bool establishSize(int64_t fileSize, int64_t hashBlockSize, const QBHashAlgorithm* algorithm);

    // Stores the expected digests of all hash blocks, one digest-length slice each, in order.
    // Refused (nothing stored, a warning) without an algorithm, for a file size of 0 or less, and
    // when the length is not the hash-block count times the digest length.
    void setHashes(const std::string& hashes, int64_t fileSize);

    // Creates the hash-block states of a download: all verified, or the hash blocks below the
    // progress downloaded and, of those, the ones the saved mask names verified. False when the
    // size cannot be established.
    bool initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                     const QBHashAlgorithm* algorithm, bool allVerified, int64_t progress);

    // True past the end (with a warning): nothing there is left to download.
    bool isDownloaded(int32_t hashblock) const;
    // False past the end.
    bool isVerified(int32_t hashblock) const;
    bool hasHashes() const { return _hasHashes; }

    // Marks an undownloaded hash block downloaded (the vector grows to hold it when needed, but
    // never past the file's hash-block count, or MAX_HASH_BLOCKS while the file size is unknown:
    // an index beyond is ignored with a warning).
    void downloaded(int32_t hashblock);

    // Verifies every downloaded hash block that can be verified, marks the failures undownloaded
    // (and unverifiable when asked) and adds them to the counts, and saves the mask when any
    // bytes are verified. True when every hash block of the file is verified. The download handle
    // must be open.
    bool verify(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes, int64_t& verifiedBytes,
                bool markFailuresUnverifiable);

    // Reads the hash block through the file handle and compares its digest with the expected one.
    // An unverifiable hash block passes unread; a hash block that cannot be read whole fails.
    bool verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock);

    // Verifies every hash block again; the ones that fail become undownloaded and are listed
    // ("3 7 ", decimal indexes each followed by a space). True when none failed.
    bool verifyAll(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes,
                   std::string& failedList, int32_t& hashBlockCount);

    // Turns every verified hash block back to downloaded and forgets the saved mask.
    void clearVerificationState();
    // Turns every hash block back to undownloaded (their expected digests stay) and forgets the
    // saved mask: the bytes the download had are gone.
    void forgetDownloaded();

    // The first 1024-byte block of the first undownloaded hash block (of the hash block after the
    // last when all are downloaded, with a warning); 0 while the hash-block size is unknown.
    int32_t getFirstUndownloadedBlock() const;
    // The first block of the first hash block that is neither verified nor has a digest; 0 when
    // there is none or the hash-block size is unknown.
    int32_t getFirstUnhashedBlock() const;
    // The bytes of the leading verified hash blocks; 0 while the size is unknown.
    int64_t getVerifiedRangeLength() const;
    // Whether any hash block has an expected digest.
    bool isAnyHashBlockVerifiable() const;

    // Restores the verified states of the first count hash blocks from the record's mask. A mask
    // that names an undownloaded hash block verified is dropped from the record, and what it had
    // already restored goes back to downloaded.
    void deserializeVerifiedHashBlockVector(int32_t count);
    // Saves the verified states as the record's mask (nothing without hash blocks).
    void serializeVerifiedHashBlockVector();

    // The expected digest of one hash block and the bytes at its start that the digest does not
    // cover; an empty digest clears it (with a warning). Ignored with a warning out of range.
    void setIntegrityData(int32_t hashblock, const std::string& hash, int64_t hashStartOffset);
    // Lets the hash block pass verification unread. Ignored with a warning out of range.
    void setUnverifiable(int32_t hashblock);
    bool hasHash(int32_t hashblock) const;
    bool isUnverifiable(int32_t hashblock) const;
    // The index of the first 1024-byte block of the hash block.
    int32_t getFirstBlockOfHashBlock(int32_t hashblock) const;

    int64_t getFileSize() const { return m_fileSize; }
    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    int32_t getHashBlockCount() const;
    const QBHashAlgorithm* getAlgorithm() const { return m_algorithm; }
    // Set the first time a hash block became downloaded (the file is announced once then).
    bool isAnyHashBlockDownloaded() const { return _anyHashBlockDownloaded; }
    bool isInitialized() const { return _initialized; }
    // The bytes of the verified hash blocks from the start of the file up to the first that is
    // not verified, as the last verify found them.
    int64_t getContiguousVerifiedBytes() const { return _contiguousVerifiedBytes; }

private:
    bool _inRange(int32_t hashblock) const;
    // The number of bytes of the hash block inside the file.
    int64_t _hashBlockSizeInFile(int32_t hashblock) const;
    int64_t _hashBlockCountFor(int64_t fileSize) const;
    std::string _url() const;
    // The digest of the hash block's bytes under each mechanism; false when it cannot be computed
    // (no hasher, or the bytes cannot be read).
    bool _hashNewMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset, std::string& digest);
    bool _hashOldMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset, std::string& digest);

    std::shared_ptr<CLIFileAttributes> m_record;
    int64_t m_fileSize = 0;
    int64_t m_hashBlockSize = S_HASH_BLOCK_SIZE_UNKNOWN;
    std::vector<HashBlock> m_hashBlocks;
    const QBHashAlgorithm* m_algorithm = nullptr;
    bool _anyHashBlockDownloaded = false;
    bool _initialized = false;
    bool _hasHashes = false;
    int64_t _contiguousVerifiedBytes = 0;
    // What verification reads into, kept between hash blocks: one piece, or under the old
    // mechanism one whole hash block (released afterwards when larger than a piece).
    std::vector<char> m_readBuffer;
};

class CLIIntegrityChecker::HashBlock {
public:
    class State : public QBEnumeration {
    public:
        explicit State(std::string name) : QBEnumeration(std::move(name)) {}

        static const State UNDOWNLOADED;
        static const State DOWNLOADED;
        static const State VERIFIED;
    };

    const State* state = &State::UNDOWNLOADED;
    std::string expectedHash;  // raw digest bytes; empty until known
    bool unverifiable = false;
    int64_t hashStartOffset = 0;  // bytes at the start that the digest does not cover
};

// Defined here, once HashBlock is complete: the vector's members need the complete type.
inline int32_t CLIIntegrityChecker::getHashBlockCount() const { return static_cast<int32_t>(m_hashBlocks.size()); }
