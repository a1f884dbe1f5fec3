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
// Per hash block it holds two bits of state and one bit saying whether an expected digest is
// known; the digests themselves sit in chunks of a fixed number of hash blocks, each allocated
// when its first digest arrives and freed once every hash block in it is verified (unless the
// owner keeps verified digests for a later re-verification). An unverifiable hash block needs no
// digest: its slot holds its download state instead, and a chunk whose hash blocks are all
// unverifiable holds no slots at all. What it holds is bounded by bytesAtWorst().
//
// A hash block's arrival (its bytes or its digest) costs what it changes, not a pass over every
// hash block: the checker counts the hash blocks that are verified and those waiting to be
// verified (downloaded, with a digest or unverifiable), knows that none of the waiting ones lies
// below a point, and keeps the run of verified hash blocks at the start of the file as the states
// change. verify hashes the waiting hash blocks only, in file order; the contiguous verified bytes
// and "every hash block verified" are read off those figures. The scans that remain (the first
// waiting or undownloaded hash block) read the state bits 32 hash blocks a word. The map of
// verified hash blocks in the record is written when every hash block is verified, and otherwise
// once a share of the file (1/MASK_SAVES of its hash blocks) was verified since it was last
// written, so that a download writes it a bounded number of times: the map in the record may be
// behind the verified hash blocks, never ahead of them (a restart verifies the few it misses
// again). The checker writes what it is behind when it is destroyed with its download's File.
//
// Owned by the download's file object (none in simple download mode); holds the record by
// pointer. Used only on the thread CLIDownloadManager, which it blocks while it reads the
// partial file; no lock of its own. Messages go to CLI_INTEGRITY_CHECKER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CLIFileAttributes;
class CLIFileHandle;
class QBHashAlgorithm;

class CLIIntegrityChecker {
public:
    static constexpr int64_t S_HASH_BLOCK_SIZE_UNKNOWN = 0;
    // The most hash blocks a checker holds.
    static constexpr int64_t MAX_HASH_BLOCKS = 89478485;
    // New-mechanism verification reads a hash block in pieces of this many bytes.
    static constexpr int32_t READ_PIECE_SIZE = 262144;
    // verify writes the record's mask once 1/MASK_SAVES of the hash blocks (at least one) were
    // verified since it was last written, and when every hash block is verified.
    static constexpr int64_t MASK_SAVES = 64;

    // File size unknown, the given hash-block size, SHA-1.
    CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record, int64_t hashBlockSize);
    // File size, hash-block size and algorithm unknown.
    explicit CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record);
    ~CLIIntegrityChecker();
    CLIIntegrityChecker(const CLIIntegrityChecker&) = delete;
    CLIIntegrityChecker& operator=(const CLIIntegrityChecker&) = delete;

    // Sets the three values and sizes the hash-block table (existing hash blocks kept; their
    // digests are dropped when the new algorithm's digests have another length). Both sizes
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

    // Marks an undownloaded hash block downloaded (the table grows to hold it when needed, but
    // never past the file's hash-block count, or MAX_HASH_BLOCKS while the file size is unknown:
    // an index beyond is ignored with a warning).
    void downloaded(int32_t hashblock);

    // Verifies every downloaded hash block that can be verified (those waiting for it, in file
    // order), marks the failures undownloaded (and unverifiable when asked) and adds them to the
    // counts, and saves the mask when every hash block is verified or 1/MASK_SAVES of them were
    // verified since it was last saved. True when every hash block of the file is verified. The
    // download handle must be open.
    bool verify(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes, int64_t& verifiedBytes,
                bool markFailuresUnverifiable);

    // Reads the hash block through the file handle and compares its digest with the expected one.
    // An unverifiable hash block passes unread; a hash block that cannot be read whole fails.
    // The read buffer is released afterwards, as at the end of verify and verifyAll.
    bool verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock);

    // Verifies every hash block again; the ones that fail become undownloaded and are listed
    // ("3 7 ", decimal indexes each followed by a space), and a saved mask is saved again without
    // them. True when none failed.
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
    // Whether every hash block of the table is verified (false without hash blocks).
    bool isEveryHashBlockVerified() const { return m_count > 0 && m_verifiedPrefix >= m_count; }
    // Whether any hash block has an expected digest.
    bool isAnyHashBlockVerifiable() const;

    // Restores the verified states of the first count hash blocks from the record's mask. A mask
    // that names an undownloaded hash block verified is dropped from the record, and what it had
    // already restored goes back to downloaded.
    void deserializeVerifiedHashBlockVector(int32_t count);
    // Saves the verified states as the record's mask (nothing without hash blocks).
    void serializeVerifiedHashBlockVector();
    // Hash blocks verified since the mask was last saved (or restored): what the record's mask is
    // behind.
    int64_t getUnsavedVerifiedCount() const { return m_unsavedVerified; }

    // The expected digest of one hash block and the bytes at its start that the digest does not
    // cover; an empty digest clears it (with a warning). Ignored with a warning out of range, and
    // refused with a warning, changing nothing, when the digest's length is not the algorithm's.
    // The origin gives such bytes only for hash block 0; other hash blocks may have them too, up
    // to MAX_OTHER_HASH_START_OFFSETS of them (an offset beyond is ignored with a warning).
    void setIntegrityData(int32_t hashblock, const std::string& hash, int64_t hashStartOffset);
    // Lets the hash block pass verification unread. Ignored with a warning out of range.
    void setUnverifiable(int32_t hashblock);
    // Whether the hash block has an expected digest; a verified hash block keeps answering true
    // after its digest is freed. A hash block whose freed digest is needed again (it is no longer
    // verified) loses it: it answers false, hasHashes() turns false, and the digest is fetched
    // again.
    bool hasHash(int32_t hashblock) const;
    bool isUnverifiable(int32_t hashblock) const;
    // The index of the first 1024-byte block of the hash block.
    int32_t getFirstBlockOfHashBlock(int32_t hashblock) const;

    int64_t getFileSize() const { return m_fileSize; }
    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    int32_t getHashBlockCount() const { return m_count; }
    const QBHashAlgorithm* getAlgorithm() const { return m_algorithm; }
    // Set the first time a hash block became downloaded (the file is announced once then).
    bool isAnyHashBlockDownloaded() const { return _anyHashBlockDownloaded; }
    bool isInitialized() const { return _initialized; }
    // The bytes of the verified hash blocks from the start of the file up to the first that is
    // not verified, as the last verify found them.
    int64_t getContiguousVerifiedBytes() const { return _contiguousVerifiedBytes; }

    // Keeps the digests of verified hash blocks, for an owner that verifies every hash block again
    // (verifyAll). Without it a verified hash block's digest is freed with its chunk, and verifyAll
    // fails such a hash block: it can no longer be checked.
    void setKeepVerifiedDigests(bool keep) { m_keepVerifiedDigests = keep; }

    // What the checker holds on the heap at the worst for a download of that many hash blocks
    // with digests of that many bytes (the algorithm's digest length, at least 1): the states,
    // every digest held at once, the chunk table, the other hash blocks' offsets. The read buffer
    // (held only while verifying: under the new mechanism a piece of READ_PIECE_SIZE bytes, or
    // the hash-block size when smaller) is not counted. The checker
    // promises
    //     bytesAtWorst(n, d) <= n * d + (n * 3 + 7) / 8 + 4096
    // and the account bounds charge for a running download its digests, its states, its chunk
    // table and 256 bytes (CLIAccountBounds::integrityWeight): all of it but the offsets of hash
    // blocks beyond the first, which no real origin names, and which the record's base covers.
    static int64_t bytesAtWorst(int64_t hashBlockCount, size_t digestBytes);
    // What it holds on the heap now (by capacity), the read buffer not counted.
    int64_t heldBytes() const;

private:
    // A hash block's download state.
    enum class Stage : uint8_t { UNDOWNLOADED = 0, DOWNLOADED = 1, VERIFIED = 2 };
    // The two state bits of a hash block hold a Stage, or UNVERIFIABLE_CODE for an unverifiable
    // hash block of a chunk that also has verifiable ones (its Stage is then the first byte of its
    // digest slot, or VERIFIED when the chunk's slots were freed, all its hash blocks verified). In
    // a chunk whose hash blocks are all unverifiable the bits hold the Stage.
    static constexpr unsigned UNVERIFIABLE_CODE = 3;
    // Chunks hold a power of two of hash blocks, at least this many, and a download has at most
    // MAX_CHUNKS.
    static constexpr int64_t MIN_CHUNK_BLOCKS = 1024;
    static constexpr int64_t MAX_CHUNKS = 128;
    static constexpr size_t MAX_OTHER_HASH_START_OFFSETS = 64;

    struct DigestChunk {
        std::unique_ptr<unsigned char[]> slots;  // one slot a hash block; null when none is needed
        uint32_t verified = 0;                   // hash blocks in VERIFIED
        uint32_t unverifiable : 31 = 0;
        // Verified hash blocks of the chunk may have lost their digests with freed slots.
        uint32_t digestsFreed : 1 = 0;
    };

    bool _inRange(int32_t hashblock) const;
    // The number of bytes of the hash block inside the file.
    int64_t _hashBlockSizeInFile(int32_t hashblock) const;
    int64_t _hashBlockCountFor(int64_t fileSize) const;
    std::string _url() const;
    // The digest of the hash block's bytes under each mechanism; false when it cannot be computed
    // (no hasher, or the bytes cannot be read).
    // verifyHashBlock without releasing the read buffer, for the passes over many hash blocks.
    bool _verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock);
    void _releaseReadBuffer();
    bool _hashNewMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                           const std::string& expected, std::string& digest);
    bool _hashOldMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                           const std::string& expected, std::string& digest);

    static int64_t _chunkBlocksFor(int64_t capacity);
    size_t _slotBytes() const { return m_digestBytes > 0 ? m_digestBytes : 1; }
    int64_t _chunkLength(size_t chunk) const;
    DigestChunk& _chunkOf(int64_t hashblock) {
        return m_chunks[static_cast<size_t>(hashblock >> m_chunkShift)];
    }
    const DigestChunk& _chunkOf(int64_t hashblock) const {
        return m_chunks[static_cast<size_t>(hashblock >> m_chunkShift)];
    }
    bool _allUnverifiable(int64_t hashblock) const;
    unsigned char* _slot(int64_t hashblock);
    const unsigned char* _slot(int64_t hashblock) const;
    unsigned _code(int64_t hashblock) const {
        return static_cast<unsigned>(m_stateWords[static_cast<size_t>(hashblock >> 5)] >>
                                     ((hashblock & 31) * 2)) &
               3U;
    }
    void _setCode(int64_t hashblock, unsigned code);
    bool _hasDigestBit(int64_t hashblock) const {
        return (m_hasDigestWords[static_cast<size_t>(hashblock >> 6)] >> (hashblock & 63) & 1U) != 0;
    }
    // Sets the bit and counts it; the waiting count is its callers'.
    void _setHasDigestBit(int64_t hashblock, bool on);
    // The bit, with the waiting count kept.
    void _setDigestKnown(int64_t hashblock, bool on);
    Stage _stage(int64_t hashblock) const {
        const unsigned code = _code(hashblock);
        return code != UNVERIFIABLE_CODE ? static_cast<Stage>(code) : _unverifiableStage(hashblock);
    }
    Stage _unverifiableStage(int64_t hashblock) const;
    // Downloaded, with a digest or unverifiable: what verify hashes next.
    bool _waiting(int64_t hashblock) const {
        return _stage(hashblock) == Stage::DOWNLOADED &&
               (_hasDigestBit(hashblock) || _unverifiable(hashblock));
    }
    // Counts the hash block in or out of the waiting ones after a change; `was` is whether it
    // waited before.
    void _noteWaiting(int64_t hashblock, bool was);
    // The first hash block in [from, end) whose state bits hold one of the codes (a bit 1 << code
    // each), read a word of 32 hash blocks at a time; end when there is none.
    int64_t _nextWithCode(int64_t from, int64_t end, unsigned codes) const;
    // The first waiting hash block in [from, end); end when there is none.
    int64_t _nextWaiting(int64_t from, int64_t end) const;
    // The first hash block at or past `from` that is not verified; m_count when there is none.
    int64_t _nextUnverified(int64_t from) const;
    // The bytes of the first `count` hash blocks inside the file.
    int64_t _leadingBytes(int64_t count) const;
    // A verified hash block whose digest went with its chunk's freed slots.
    bool _digestLost(int64_t hashblock) const;
    bool _unverifiable(int64_t hashblock) const;
    // The expected digest, empty when none is held.
    std::string _expectedDigest(int64_t hashblock) const;
    int64_t _hashStartOffset(int64_t hashblock) const;
    // Records a hash block's offset; false when there is no room for another non-zero one.
    bool _setHashStartOffset(int32_t hashblock, int64_t offset);
    // Gives the chunk its slots (zeroed; the unverifiable hash blocks' stages written) if it has none.
    void _allocateSlots(size_t chunk);
    void _freeSlotsIfUnneeded(size_t chunk);
    // Moves the hash block to the stage; true when it lost a freed digest on leaving VERIFIED.
    bool _setStage(int64_t hashblock, Stage stage);
    void _markUnverifiable(int64_t hashblock);
    void _storeDigest(int64_t hashblock, const char* digest);
    // Lays the table out anew for that many hash blocks (the count and the capacity) and digests of
    // that length, keeping what the hash blocks below both counts hold (their digests only when
    // the length is unchanged).
    void _relayout(int64_t count, int64_t capacity, size_t digestBytes);
    // Logs and counts the digests lost by hash blocks that left VERIFIED after their slots were freed.
    void _reportLostDigests(int64_t lost);

    std::shared_ptr<CLIFileAttributes> m_record;
    int64_t m_fileSize = 0;
    int64_t m_hashBlockSize = S_HASH_BLOCK_SIZE_UNKNOWN;
    const QBHashAlgorithm* m_algorithm = nullptr;
    // The hash blocks: m_count of them; the tables cover m_capacity (more only while the file
    // size is unknown and the table grows with the downloaded hash blocks).
    int32_t m_count = 0;
    int64_t m_capacity = 0;
    int64_t m_chunkBlocks = MIN_CHUNK_BLOCKS;  // a power of two
    int m_chunkShift = 10;
    size_t m_digestBytes = 0;
    std::vector<uint64_t> m_stateWords;      // two bits a hash block, 32 a word
    std::vector<uint64_t> m_hasDigestWords;  // one bit a hash block, 64 a word
    std::vector<DigestChunk> m_chunks;
    // The bytes at the start of hash block 0 that its digest does not cover, and the other hash
    // blocks' non-zero ones (by hash block, few: an origin gives none).
    int64_t m_firstHashStartOffset = 0;
    std::vector<std::pair<int32_t, int64_t>> m_otherHashStartOffsets;
    bool m_keepVerifiedDigests = false;
    bool _anyHashBlockDownloaded = false;
    bool _initialized = false;
    bool _hasHashes = false;
    int64_t _contiguousVerifiedBytes = 0;
    // Kept as the states change (each figure of the hash blocks below m_count).
    static constexpr int64_t NONE_WAITING = INT64_MAX;
    int64_t m_verifiedCount = 0;           // hash blocks in VERIFIED
    int64_t m_verifiedPrefix = 0;          // hash blocks in VERIFIED from the first on
    int64_t m_waitingCount = 0;            // hash blocks waiting to be verified
    int64_t m_waitingFrom = NONE_WAITING;  // no hash block below waits (NONE_WAITING: none waits)
    int64_t m_digestCount = 0;             // hash blocks whose has-digest bit is set
    int64_t m_unsavedVerified = 0;         // verified by verify since the mask was last written
    // What verification reads into, kept from one hash block to the next within a verification and
    // released at its end: one piece (the hash-block size when smaller), or under the old mechanism
    // one whole hash block (released after each one larger than a piece).
    std::vector<char> m_readBuffer;
};
