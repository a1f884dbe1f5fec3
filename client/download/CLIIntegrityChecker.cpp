/*
 * Tracks which hash blocks of one file are undownloaded, downloaded or verified, and checks
 * downloaded bytes against expected digests. Stages sit in packed two-bit codes, digests in
 * per-chunk slots that are freed once a chunk no longer needs them. establishSize lays out the
 * table, setHashes or setIntegrityData supplies digests, downloaded marks arrivals, and verify
 * hashes what waits and moves it on to verified or back to undownloaded. Stage changes go through
 * _setStage, which keeps the counts, the verified prefix and the waiting range in step. The record
 * holds the verified ones as a base64 bitmask, which initializeVerificationState reads back.
 */
#include "CLIIntegrityChecker.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "QBBase64.h"
#include "QBCheck.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBLog.h"

namespace {

std::string algorithmName(const QBHashAlgorithm* algorithm) {
    return algorithm == nullptr ? std::string() : algorithm->toString();
}

}  // namespace

CLIIntegrityChecker::CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record, int64_t hashBlockSize)
    : m_record(std::move(record)), m_hashBlockSize(hashBlockSize), m_algorithm(QBHashAlgorithm::sha1()) {}

CLIIntegrityChecker::CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record)
    : m_record(std::move(record)) {}

CLIIntegrityChecker::~CLIIntegrityChecker() {
    // The record's mask may be behind what verify found since it was last written.
    if (m_unsavedVerified > 0) {
        serializeVerifiedHashBlockVector();
    }
}

std::string CLIIntegrityChecker::_url() const {
    return m_record ? m_record->getString(QBFileAttributes::URL) : std::string();
}

// The bound is m_count, not m_capacity: downloaded may lay out spare entries, and those are not
// hash blocks yet.
bool CLIIntegrityChecker::_inRange(int32_t hashblock) const {
    return hashblock >= 0 && hashblock < m_count;
}

// ---------------------------------------------------------------- storage

int64_t CLIIntegrityChecker::_chunkBlocksFor(int64_t capacity) {
    // A power of two, so that finding a hash block's chunk is a shift.
    const auto least =
        static_cast<uint64_t>(std::max(MIN_CHUNK_BLOCKS, (capacity + MAX_CHUNKS - 1) / MAX_CHUNKS));
    // The division above rounds up, so the chunk table stays within MAX_CHUNKS entries. A least
    // size of 300 becomes 512 here, which _relayout turns into a shift of 9.
    return static_cast<int64_t>(std::bit_ceil(least));
}

// An upper bound, with slots in every chunk and a full list of start offsets. For 100 hash blocks
// and 20-byte digests the state words take 4 * 8 = 32 bytes, the digest bits 2 * 8 = 16 and the
// slots 2000.
int64_t CLIIntegrityChecker::bytesAtWorst(int64_t hashBlockCount, size_t digestBytes) {
    if (hashBlockCount <= 0) {
        return 0;
    }
    const int64_t n = hashBlockCount;
    const int64_t stateBytes = (n + 31) / 32 * 8 + (n + 63) / 64 * 8;
    const int64_t chunkBlocks = _chunkBlocksFor(n);
    const int64_t tableBytes =
        (n + chunkBlocks - 1) / chunkBlocks * static_cast<int64_t>(sizeof(DigestChunk));
    // At least one byte even without digests, because the first byte of a slot holds the stage of
    // an unverifiable hash block.
    const int64_t slotBytes = static_cast<int64_t>(std::max<size_t>(digestBytes, 1));
    const auto offsetBytes =
        static_cast<int64_t>(MAX_OTHER_HASH_START_OFFSETS * sizeof(std::pair<int32_t, int64_t>));
    return stateBytes + tableBytes + offsetBytes + n * slotBytes;
}

int64_t CLIIntegrityChecker::heldBytes() const {
    int64_t held =
        static_cast<int64_t>((m_stateWords.capacity() + m_hasDigestWords.capacity()) * sizeof(uint64_t) +
                             m_chunks.capacity() * sizeof(DigestChunk) +
                             m_otherHashStartOffsets.capacity() * sizeof(std::pair<int32_t, int64_t>));
    for (size_t c = 0; c < m_chunks.size(); ++c) {
        if (m_chunks[c].slots) {
            held += _chunkLength(c) * static_cast<int64_t>(_slotBytes());
        }
    }
    return held;
}

// The last chunk may be short: with a capacity of 1000 and chunks of 256, chunk 3 has 1000 - 768 =
// 232 hash blocks. Spare capacity counts towards the length.
int64_t CLIIntegrityChecker::_chunkLength(size_t chunk) const {
    return std::min(m_chunkBlocks, m_capacity - static_cast<int64_t>(chunk) * m_chunkBlocks);
}

// Hash block 0 has a field of its own, the others a short list sorted by hash block. One absent
// from the list has offset 0.
int64_t CLIIntegrityChecker::_hashStartOffset(int64_t hashblock) const {
    if (hashblock == 0) {
        return m_firstHashStartOffset;
    }
    const auto it = std::lower_bound(m_otherHashStartOffsets.begin(), m_otherHashStartOffsets.end(),
                                     std::make_pair(static_cast<int32_t>(hashblock), int64_t{0}));
    return it != m_otherHashStartOffsets.end() && it->first == hashblock ? it->second : 0;
}

// Returns false only when a new nonzero offset finds the list full. Offset 0 is stored as absence,
// so setting it erases a listed entry and frees its place.
bool CLIIntegrityChecker::_setHashStartOffset(int32_t hashblock, int64_t offset) {
    if (hashblock == 0) {
        m_firstHashStartOffset = offset;
        return true;
    }
    auto& offsets = m_otherHashStartOffsets;
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), std::make_pair(hashblock, int64_t{0}));
    const bool present = it != offsets.end() && it->first == hashblock;
    if (present) {
        if (offset != 0) {
            it->second = offset;
        } else {
            offsets.erase(it);
        }
        return true;
    }
    if (offset == 0) {
        return true;
    }
    if (offsets.size() == MAX_OTHER_HASH_START_OFFSETS) {
        return false;
    }
    // The position is kept as an index because reserve may move the elements and leave the
    // iterator dangling.
    const auto at = it - offsets.begin();
    offsets.reserve(MAX_OTHER_HASH_START_OFFSETS);  // allocated once, at its bound
    offsets.insert(offsets.begin() + at, {hashblock, offset});
    return true;
}

// In such a chunk the two-bit codes hold plain stages, so this count is what tells that its hash
// blocks are unverifiable.
bool CLIIntegrityChecker::_allUnverifiable(int64_t hashblock) const {
    return _chunkOf(hashblock).unverifiable == _chunkLength(static_cast<size_t>(hashblock >> m_chunkShift));
}

// Null when the chunk has no slots. The mask gives the position in the chunk because m_chunkBlocks
// is a power of two: with 256 per chunk, hash block 600 is at 600 & 255 = 88.
unsigned char* CLIIntegrityChecker::_slot(int64_t hashblock) {
    DigestChunk& chunk = _chunkOf(hashblock);
    return chunk.slots
               ? chunk.slots.get() + (hashblock & (m_chunkBlocks - 1)) * static_cast<int64_t>(_slotBytes())
               : nullptr;
}

const unsigned char* CLIIntegrityChecker::_slot(int64_t hashblock) const {
    const DigestChunk& chunk = _chunkOf(hashblock);
    return chunk.slots
               ? chunk.slots.get() + (hashblock & (m_chunkBlocks - 1)) * static_cast<int64_t>(_slotBytes())
               : nullptr;
}

// Hash block 37 lies in word 1 at shift 5 * 2 = 10. Its old bits are cleared first, as OR alone
// would mix two codes. Counts are left to the caller.
void CLIIntegrityChecker::_setCode(int64_t hashblock, unsigned code) {
    uint64_t& word = m_stateWords[static_cast<size_t>(hashblock / 32)];
    const int shift = static_cast<int>(hashblock % 32 * 2);
    word = (word & ~(uint64_t{3} << shift)) | (uint64_t{code} << shift);
}

// The count moves only when the bit really changes, so storing a digest twice for one hash block
// counts it once.
void CLIIntegrityChecker::_setHasDigestBit(int64_t hashblock, bool on) {
    uint64_t& word = m_hasDigestWords[static_cast<size_t>(hashblock / 64)];
    const uint64_t bit = uint64_t{1} << (hashblock % 64);
    if (((word & bit) != 0) != on) {
        m_digestCount += on ? 1 : -1;
    }
    word = on ? word | bit : word & ~bit;
}

void CLIIntegrityChecker::_setDigestKnown(int64_t hashblock, bool on) {
    const bool was = _waiting(hashblock);
    _setHasDigestBit(hashblock, on);
    _noteWaiting(hashblock, was);
}

// Missing slots mean the chunk was freed with every hash block verified, so VERIFIED is right
// without a stored byte.
CLIIntegrityChecker::Stage CLIIntegrityChecker::_unverifiableStage(int64_t hashblock) const {
    const unsigned char* slot = _slot(hashblock);
    return slot != nullptr ? static_cast<Stage>(*slot) : Stage::VERIFIED;
}

// Callers read the old state before their change and call this after it. m_waitingFrom is a lower
// bound: it drops when an earlier hash block starts to wait, but while others still wait only
// verify raises it, after its scan.
void CLIIntegrityChecker::_noteWaiting(int64_t hashblock, bool was) {
    const bool waiting = _waiting(hashblock);
    if (waiting == was) {
        return;
    }
    if (waiting) {
        ++m_waitingCount;
        m_waitingFrom = std::min(m_waitingFrom, hashblock);
    } else if (--m_waitingCount == 0) {
        m_waitingFrom = NONE_WAITING;
    }
}

// Returns the first hash block in [from, end) whose code is in the set codes, where bit c stands
// for code c, or end when there is none. A word covers 32 hash blocks, so long runs of other codes
// are passed quickly.
int64_t CLIIntegrityChecker::_nextWithCode(int64_t from, int64_t end, unsigned codes) const {
    constexpr uint64_t LOW = 0x5555555555555555ULL;  // the low bit of every hash block's two
    for (int64_t word = from >> 5; (word << 5) < end; ++word) {
        const uint64_t bits = m_stateWords[static_cast<size_t>(word)];
        // Puts the low and the high code bit of a hash block at the same even position, so that
        // the four cases below can test for codes 0 to 3.
        const uint64_t low = bits & LOW;
        const uint64_t high = (bits >> 1) & LOW;
        uint64_t match = 0;
        match |= (codes & 1U) != 0 ? ~low & ~high & LOW : 0;
        match |= (codes & 2U) != 0 ? low & ~high : 0;
        match |= (codes & 4U) != 0 ? ~low & high : 0;
        match |= (codes & 8U) != 0 ? low & high : 0;
        // Hash blocks before from are masked off in the first word: 35 is position 3 of word 1, so
        // the low 6 bits go.
        if (word == from >> 5) {
            match &= ~uint64_t{0} << ((from & 31) * 2);
        }
        if (match != 0) {
            // A lowest match at bit 10 of word 1 gives 32 + 5 = 37. The word may reach past end,
            // hence the minimum.
            return std::min(end, (word << 5) + std::countr_zero(match) / 2);
        }
    }
    return end;
}

int64_t CLIIntegrityChecker::_nextWaiting(int64_t from, int64_t end) const {
    // Downloaded hash blocks, and unverifiable ones of chunks with verifiable ones, are the
    // candidates.
    constexpr unsigned CANDIDATES = 1U << static_cast<unsigned>(Stage::DOWNLOADED) | 1U << UNVERIFIABLE_CODE;
    for (int64_t h = _nextWithCode(from, end, CANDIDATES); h < end;
         h = _nextWithCode(h + 1, end, CANDIDATES)) {
        if (_waiting(h)) {
            return h;
        }
    }
    return end;
}

int64_t CLIIntegrityChecker::_nextUnverified(int64_t from) const {
    constexpr unsigned CANDIDATES = 1U << static_cast<unsigned>(Stage::UNDOWNLOADED) |
                                    1U << static_cast<unsigned>(Stage::DOWNLOADED) | 1U << UNVERIFIABLE_CODE;
    const int64_t end = m_count;
    for (int64_t h = _nextWithCode(from, end, CANDIDATES); h < end;
         h = _nextWithCode(h + 1, end, CANDIDATES)) {
        if (_stage(h) != Stage::VERIFIED) {
            return h;
        }
    }
    return end;
}

int64_t CLIIntegrityChecker::_leadingBytes(int64_t count) const {
    // Every hash block but the last is whole; those past the file hold nothing of it.
    return std::min(count * m_hashBlockSize, m_fileSize);
}

// Two forms mean the same: the special code in a mixed chunk, or a chunk whose unverifiable count
// equals its length, where the code is the stage itself.
bool CLIIntegrityChecker::_unverifiable(int64_t hashblock) const {
    return _code(hashblock) == UNVERIFIABLE_CODE || _allUnverifiable(hashblock);
}

bool CLIIntegrityChecker::_digestLost(int64_t hashblock) const {
    // Slots given back to a chunk after it was freed hold no digest of the hash blocks that stayed
    // verified (one stored since is counted lost too: it is never needed while verified).
    return _chunkOf(hashblock).digestsFreed && _hasDigestBit(hashblock) && !_unverifiable(hashblock) &&
           _stage(hashblock) == Stage::VERIFIED;
}

// Gives the raw digest bytes, or an empty string where no usable digest is held. The tests keep a
// stage byte or a zeroed slot from being read as a digest.
std::string CLIIntegrityChecker::_expectedDigest(int64_t hashblock) const {
    const unsigned char* slot = _slot(hashblock);
    if (slot == nullptr || !_hasDigestBit(hashblock) || _unverifiable(hashblock) || _digestLost(hashblock)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(slot), m_digestBytes);
}

void CLIIntegrityChecker::_allocateSlots(size_t chunk) {
    DigestChunk& entry = m_chunks[chunk];
    if (entry.slots) {
        return;
    }
    const int64_t length = _chunkLength(chunk);
    entry.slots.reset(new unsigned char[static_cast<size_t>(length) * _slotBytes()]());
    if (entry.unverifiable == 0) {
        return;
    }
    // Unverifiable hash blocks of a chunk without slots are all verified (the chunk was freed as
    // such): their stage is written out now.
    const int64_t first = static_cast<int64_t>(chunk) * m_chunkBlocks;
    for (int64_t h = first; h < first + length; ++h) {
        if (_code(h) == UNVERIFIABLE_CODE) {
            *_slot(h) = static_cast<unsigned char>(Stage::VERIFIED);
        }
    }
}

// Called after a hash block became verified or unverifiable, the changes that can make a chunk's
// slots useless. With m_keepVerifiedDigests set, a fully verified chunk keeps them, so its hash
// blocks can be compared again.
void CLIIntegrityChecker::_freeSlotsIfUnneeded(size_t chunk) {
    DigestChunk& entry = m_chunks[chunk];
    if (!entry.slots) {
        return;
    }
    const int64_t length = _chunkLength(chunk);
    if (entry.unverifiable == length) {
        entry.slots.reset();  // no digest is needed, and every stage is in the state bits
    } else if (entry.verified == length && !m_keepVerifiedDigests) {
        entry.slots.reset();
        // The digest bits stay set although the bytes are gone; this flag lets _digestLost tell
        // the difference.
        entry.digestsFreed = 1;
    }
}

// Changes one stage and brings the dependent counts into line. Returns true when a hash block
// leaves VERIFIED after its digest was freed; its digest bit is then cleared, as the digest must
// be supplied again before a check.
bool CLIIntegrityChecker::_setStage(int64_t hashblock, Stage stage) {
    const Stage old = _stage(hashblock);
    if (old == stage) {
        return false;
    }
    // Taken before anything changes, like the loss test below, which answers only for a hash block
    // still in stage VERIFIED.
    const bool wasWaiting = _waiting(hashblock);
    const auto chunk = static_cast<size_t>(hashblock >> m_chunkShift);
    DigestChunk& entry = m_chunks[chunk];
    const bool allUnverifiable = _allUnverifiable(hashblock);
    bool lost = false;
    if (old == Stage::VERIFIED) {
        lost = _digestLost(hashblock);
        if (lost) {
            _setHasDigestBit(hashblock, false);
        }
        // Must come before the new stage is written: an unverifiable hash block in a mixed chunk
        // keeps its stage in a slot, and without slots it would read as verified.
        if (!entry.slots && !allUnverifiable && entry.unverifiable > 0) {
            _allocateSlots(chunk);  // the chunk is no longer all verified
        }
        --entry.verified;
        // With no verified hash block left, no digest of the chunk can count as lost, so digests
        // stored later are used normally.
        if (entry.verified == 0) {
            entry.digestsFreed = 0;
        }
    }
    if (stage == Stage::VERIFIED) {
        ++entry.verified;
    }
    if (_code(hashblock) == UNVERIFIABLE_CODE) {
        *_slot(hashblock) = static_cast<unsigned char>(stage);
    } else {
        _setCode(hashblock, static_cast<unsigned>(stage));
    }
    if (stage == Stage::VERIFIED) {
        _freeSlotsIfUnneeded(chunk);
    }
    // The prefix is the number of leading verified hash blocks. If it is 10, losing hash block 4
    // cuts it to 4; verifying 4 again scans on from 5 and finds 10 if the rest stayed verified.
    if (old == Stage::VERIFIED) {
        --m_verifiedCount;
        m_verifiedPrefix = std::min(m_verifiedPrefix, hashblock);
    } else if (stage == Stage::VERIFIED) {
        ++m_verifiedCount;
        if (hashblock == m_verifiedPrefix) {
            m_verifiedPrefix = _nextUnverified(hashblock + 1);
        }
    }
    _noteWaiting(hashblock, wasWaiting);
    return lost;
}

// Keeps the stage and drops the need for a digest. In a mixed chunk the stage overwrites the first
// digest byte in the slot; once the whole chunk is unverifiable, the stages return to the codes
// and the slots go.
void CLIIntegrityChecker::_markUnverifiable(int64_t hashblock) {
    if (_unverifiable(hashblock)) {
        return;
    }
    const auto chunk = static_cast<size_t>(hashblock >> m_chunkShift);
    DigestChunk& entry = m_chunks[chunk];
    const Stage stage = _stage(hashblock);
    const bool wasWaiting = _waiting(hashblock);
    ++entry.unverifiable;
    if (entry.unverifiable == _chunkLength(chunk)) {
        // Every hash block of the chunk is unverifiable: the state bits hold the stages.
        const int64_t first = static_cast<int64_t>(chunk) * m_chunkBlocks;
        for (int64_t h = first; h < first + _chunkLength(chunk); ++h) {
            // The hash block being marked still has its plain code, which already is its stage, so
            // only those marked earlier need converting.
            if (_code(h) == UNVERIFIABLE_CODE) {
                const unsigned char* slot = _slot(h);
                _setCode(h, slot != nullptr ? *slot : static_cast<unsigned>(Stage::VERIFIED));
            }
        }
        entry.slots.reset();
        entry.digestsFreed = 0;
        _noteWaiting(hashblock, wasWaiting);
        return;
    }
    // The stage needs a slot to go to. If the whole chunk is verified, the slots may be freed
    // again below, and missing slots then read as VERIFIED.
    _allocateSlots(chunk);
    *_slot(hashblock) = static_cast<unsigned char>(stage);
    _setCode(hashblock, UNVERIFIABLE_CODE);
    _freeSlotsIfUnneeded(chunk);
    _noteWaiting(hashblock, wasWaiting);
}

// The pointer must give m_digestBytes readable bytes. The digest counts as known even where its
// bytes are not stored.
void CLIIntegrityChecker::_storeDigest(int64_t hashblock, const char* digest) {
    _setDigestKnown(hashblock, true);
    if (_unverifiable(hashblock)) {
        return;  // never compared; its slot, if any, holds its stage
    }
    const auto chunk = static_cast<size_t>(hashblock >> m_chunkShift);
    DigestChunk& entry = m_chunks[chunk];
    if (!entry.slots) {
        // The slots of a fully verified chunk would only be freed again, so the digest is recorded
        // as known but freed.
        if (entry.verified == _chunkLength(chunk) && !m_keepVerifiedDigests) {
            entry.digestsFreed = 1;  // not needed while the hash block stays verified
            return;
        }
        _allocateSlots(chunk);
    }
    std::memcpy(_slot(hashblock), digest, m_digestBytes);
}

// Rebuilds the table for a new count, capacity or digest length and keeps the stages of the hash
// blocks that fit. The old state is read out first, because the accessors work on members replaced
// below, and is then replayed through the normal setters so that the counts come out right.
void CLIIntegrityChecker::_relayout(int64_t count, int64_t capacity, size_t digestBytes) {
    // What each kept hash block holds, one byte each, and the old digests where they stay valid.
    constexpr unsigned UNVERIFIABLE = 4;
    constexpr unsigned HAS_DIGEST = 8;
    constexpr unsigned LOST = 16;
    const int64_t kept = std::min({static_cast<int64_t>(m_count), count, capacity});
    std::vector<uint8_t> held(static_cast<size_t>(kept));
    for (int64_t h = 0; h < kept; ++h) {
        // The stage takes the low two bits and the flags lie above: a verified hash block with its
        // digest held is 2 + 8 = 10, one with a lost digest 2 + 8 + 16 = 26.
        held[static_cast<size_t>(h)] =
            static_cast<uint8_t>(static_cast<unsigned>(_stage(h)) | (_unverifiable(h) ? UNVERIFIABLE : 0U) |
                                 (_hasDigestBit(h) ? HAS_DIGEST : 0U) | (_digestLost(h) ? LOST : 0U));
    }
    // The old slots stay owned here until the method ends. The old chunk and slot sizes are saved
    // too, since digests are found by the old layout and stored by the new one.
    std::vector<DigestChunk> oldChunks;
    oldChunks.swap(m_chunks);
    const int64_t oldChunkBlocks = m_chunkBlocks;
    const size_t oldSlotBytes = _slotBytes();
    const bool digestsKept = digestBytes == m_digestBytes;

    m_count = static_cast<int32_t>(count);
    m_capacity = capacity;
    m_digestBytes = digestBytes;
    m_chunkBlocks = _chunkBlocksFor(capacity);
    m_chunkShift = std::countr_zero(static_cast<uint64_t>(m_chunkBlocks));
    std::vector<uint64_t>(static_cast<size_t>((capacity + 31) / 32)).swap(m_stateWords);
    std::vector<uint64_t>(static_cast<size_t>((capacity + 63) / 64)).swap(m_hasDigestWords);
    std::vector<DigestChunk>(static_cast<size_t>((capacity + m_chunkBlocks - 1) / m_chunkBlocks))
        .swap(m_chunks);
    // Counted again as the kept hash blocks are laid out below.
    m_verifiedCount = 0;
    m_verifiedPrefix = 0;
    m_waitingCount = 0;
    m_waitingFrom = NONE_WAITING;
    m_digestCount = 0;

    std::erase_if(m_otherHashStartOffsets, [count](const auto& entry) { return entry.first >= count; });
    int64_t dropped = 0;
    for (int64_t h = 0; h < kept; ++h) {
        const unsigned bits = held[static_cast<size_t>(h)];
        // The stage goes first, since _markUnverifiable carries over the stage it finds, and the
        // digest last, since _storeDigest depends on both.
        _setStage(h, static_cast<Stage>(bits & 3U));
        if ((bits & UNVERIFIABLE) != 0) {
            _markUnverifiable(h);
        }
        if ((bits & HAS_DIGEST) == 0) {
            continue;
        }
        const DigestChunk& old = oldChunks[static_cast<size_t>(h / oldChunkBlocks)];
        if ((bits & (UNVERIFIABLE | LOST)) != 0 || (!old.slots && old.digestsFreed)) {
            // Nothing to copy: the digest is not needed, or was freed with its verified chunk.
            _setDigestKnown(h, true);
            if ((bits & UNVERIFIABLE) == 0) {
                // The new slots get no bytes for this digest, so without the flag a zeroed slot
                // would pass for the expected hash.
                _chunkOf(h).digestsFreed = 1;
            }
        } else if (digestsKept && old.slots) {
            _storeDigest(h,
                         reinterpret_cast<const char*>(old.slots.get() + h % oldChunkBlocks * oldSlotBytes));
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Dropping ", dropped, " expected hashes that are not of the ",
              m_digestBytes, " bytes of the hash algorithm for '", _url(), "'");
    }
}

// Clearing _hasHashes makes verify refuse under the old mechanism until setHashes has supplied the
// digests again.
void CLIIntegrityChecker::_reportLostDigests(int64_t lost) {
    if (lost == 0) {
        return;
    }
    QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Expected hashes of ", lost,
          " hash blocks were freed once verified and are needed again for '", _url(), "'");
    _hasHashes = false;
}

int64_t CLIIntegrityChecker::_hashBlockCountFor(int64_t fileSize) const {
    return fileSize / m_hashBlockSize + (fileSize % m_hashBlockSize != 0 ? 1 : 0);
}

// The last hash block can be short: number 2 of 1000 bytes in a 2500-byte file has 500, and number
// 3 has 0, not -500.
int64_t CLIIntegrityChecker::_hashBlockSizeInFile(int32_t hashblock) const {
    if (m_hashBlockSize <= 0 || hashblock < 0) {
        return 0;
    }
    const int64_t offset = static_cast<int64_t>(hashblock) * m_hashBlockSize;
    return std::max<int64_t>(0, std::min(m_hashBlockSize, m_fileSize - offset));
}

// Converts to blocks of 1024 bytes. Hash block 3 of 262144 bytes starts at block 786432 / 1024 =
// 768; the product is formed in 64 bits, as 32 could overflow.
int32_t CLIIntegrityChecker::getFirstBlockOfHashBlock(int32_t hashblock) const {
    return static_cast<int32_t>(static_cast<int64_t>(hashblock) * m_hashBlockSize / 1024);
}

// Later values replace earlier ones with a warning, but an excessive count returns false before
// any member changes. Stages survive for the hash blocks that _relayout keeps, so a changed size
// alone does not reset progress.
bool CLIIntegrityChecker::establishSize(int64_t fileSize, int64_t hashBlockSize,
                                        const QBHashAlgorithm* algorithm) {
    QBASSERT(CLI_INTEGRITY_CHECKER, fileSize > 0);
    QBASSERT(CLI_INTEGRITY_CHECKER, hashBlockSize > 0);
    if (m_fileSize != 0 && m_fileSize != fileSize) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "File size was already established with size ", m_fileSize,
              ", setting to ", fileSize);
    }
    if (m_hashBlockSize != S_HASH_BLOCK_SIZE_UNKNOWN && m_hashBlockSize != hashBlockSize) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Hash block size was already established with size ",
              m_hashBlockSize, ", setting to ", hashBlockSize);
    }
    if (m_algorithm != nullptr && m_algorithm != algorithm) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Hash algorithm was already established with algorithm '",
              algorithmName(m_algorithm), "', setting to '", algorithmName(algorithm), "'");
    }
    const int64_t count = fileSize / hashBlockSize + (fileSize % hashBlockSize != 0 ? 1 : 0);
    if (count > MAX_HASH_BLOCKS) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Excessive hash blocks to be created ", count, " > max allowed ",
              MAX_HASH_BLOCKS, ", file size ", fileSize, ", hash block size ", hashBlockSize);
        return false;
    }
    m_fileSize = fileSize;
    m_hashBlockSize = hashBlockSize;
    m_algorithm = algorithm;
    const size_t digestBytes =
        algorithm != nullptr ? static_cast<size_t>(EVP_MD_get_size(algorithm->getMessageDigest())) : 0;
    if (count != m_count || count != m_capacity || digestBytes != m_digestBytes) {
        _relayout(count, count, digestBytes);
    }
    return true;
}

// Takes raw digests joined without separators in hash block order: with 20-byte digests, hash
// block 2 is at byte 40 and three hash blocks need exactly 60 bytes. The hash block size and
// algorithm must already be known.
void CLIIntegrityChecker::setHashes(const std::string& hashes, int64_t fileSize) {
    if (fileSize <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Illegal file size specified; aborting");
        return;
    }
    if (_hasHashes) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Hashes were previously set");
    }
    if (m_algorithm == nullptr) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "No hash algorithm specified; aborting");
        return;
    }
    if (!establishSize(fileSize, m_hashBlockSize, m_algorithm)) {
        return;
    }
    const size_t digestLength = static_cast<size_t>(EVP_MD_get_size(m_algorithm->getMessageDigest()));
    const size_t expected = static_cast<size_t>(m_count) * digestLength;
    if (hashes.size() != expected) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Length of hashes ", hashes.size(), " does not equal expected ",
              expected, "; aborting");
        return;
    }
    for (int32_t h = 0; h < m_count; ++h) {
        _storeDigest(h, hashes.data() + static_cast<size_t>(h) * digestLength);
    }
    _hasHashes = true;
}

// Sets the starting state: everything verified, or the hash blocks covered by progress downloaded
// and then those in the record's mask verified. The mask comes second because it is rejected if it
// names an undownloaded hash block.
bool CLIIntegrityChecker::initializeVerificationState(int64_t fileSize, int64_t hashBlockSize,
                                                      const QBHashAlgorithm* algorithm, bool allVerified,
                                                      int64_t progress) {
    if (_initialized) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Already initialized previously");
    }
    if (!establishSize(fileSize, hashBlockSize, algorithm)) {
        return false;
    }
    _initialized = true;
    if (allVerified) {
        for (int32_t h = 0; h < m_count; ++h) {
            _setStage(h, Stage::VERIFIED);
        }
        return true;
    }
    if (progress > fileSize) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Progress ", progress, " > file size ", fileSize, ", truncating");
        progress = fileSize;
    }
    // Only fully covered hash blocks count. With 1000-byte ones, progress 2300 of 2500 gives 2,
    // while 2500 gives 3, as the short last one is then complete.
    int64_t count = progress / m_hashBlockSize;
    if (progress == fileSize && progress % m_hashBlockSize != 0) {
        ++count;
    }
    for (int32_t h = 0; h < count; ++h) {
        downloaded(h);
    }
    // The whole mask is read, so that one claiming a hash block beyond the progress is dropped.
    deserializeVerifiedHashBlockVector(getHashBlockCount());
    return true;
}

bool CLIIntegrityChecker::isDownloaded(int32_t hashblock) const {
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Returning true for out of range hash block #", hashblock,
              " for '", _url(), "'");
        return true;
    }
    return _stage(hashblock) != Stage::UNDOWNLOADED;
}

bool CLIIntegrityChecker::isVerified(int32_t hashblock) const {
    return _inRange(hashblock) && _stage(hashblock) == Stage::VERIFIED;
}

void CLIIntegrityChecker::downloaded(int32_t hashblock) {
    QBEXPECT(CLI_INTEGRITY_CHECKER, m_hashBlockSize != S_HASH_BLOCK_SIZE_UNKNOWN);
    // The table never grows past the file's hash blocks (or MAX_HASH_BLOCKS while the file size
    // is unknown), whatever index a source reports.
    const int64_t limit =
        m_fileSize > 0 && m_hashBlockSize > 0 ? _hashBlockCountFor(m_fileSize) : MAX_HASH_BLOCKS;
    if (hashblock < 0 || hashblock >= limit) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to mark an out of range hash block ", hashblock,
              " downloaded for URL '", _url(), "'");
        return;
    }
    if (hashblock >= m_count) {
        // With a capacity of 100, hash block 100 asks for max(101, 100 + 50 + 64) = 214 entries,
        // cut to the limit. If all 214 are granted, 101 to 213 then only raise the count.
        if (hashblock >= m_capacity) {
            // Grown by half again at least, so that hash blocks reported one by one do not lay the
            // table out each time.
            const int64_t capacity =
                std::min(limit, std::max<int64_t>(hashblock + 1, m_capacity + m_capacity / 2 + 64));
            _relayout(hashblock + 1, capacity, m_digestBytes);
        } else {
            m_count = hashblock + 1;  // the hash blocks past the count are undownloaded and hold nothing
        }
    }
    // A repeated report must not take a verified hash block back to downloaded.
    if (_stage(hashblock) == Stage::UNDOWNLOADED) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Finished downloading hash block #", hashblock, " for '", _url(),
              "'");
        _setStage(hashblock, Stage::DOWNLOADED);
        _anyHashBlockDownloaded = true;
    }
}

// Checks one hash block without changing its stage. verify and verifyAll call _verifyHashBlock
// instead, so that the buffer can be reused between hash blocks and is released at the end.
bool CLIIntegrityChecker::verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock) {
    const bool verified = _verifyHashBlock(fileHandle, hashblock);
    _releaseReadBuffer();
    return verified;
}

void CLIIntegrityChecker::_releaseReadBuffer() {
    std::vector<char>().swap(m_readBuffer);
}

bool CLIIntegrityChecker::_verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock) {
    QBASSERT(CLI_INTEGRITY_CHECKER, fileHandle.isOpenForDownload());
    QBASSERT(CLI_INTEGRITY_CHECKER, m_hashBlockSize > 0);
    // The expression is the assertion's log text, spelled as it stands.
    // clang-format off
    QBASSERT(CLI_INTEGRITY_CHECKER, m_hashBlockSize < (1<<30));
    // clang-format on
    QBASSERT(CLI_INTEGRITY_CHECKER, m_fileSize > 0);
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to verify hash block ", hashblock,
              " that is out of range (> ", m_count, ")");
        return false;
    }
    // Passes without reading the file, so a hash block that verify marked unverifiable after a
    // failure is accepted the next time round.
    if (_unverifiable(hashblock)) {
        return true;
    }
    if (_digestLost(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Expected hash of verified hash block ", hashblock, " for '",
              _url(), "' was freed; it cannot be checked again");
        return false;
    }
    const int64_t offset = static_cast<int64_t>(hashblock) * m_hashBlockSize + _hashStartOffset(hashblock);
    QBASSERT(CLI_INTEGRITY_CHECKER, offset >= 0);
    QBASSERT(CLI_INTEGRITY_CHECKER, offset < m_fileSize);
    std::string digest;
    const std::string expected = _expectedDigest(hashblock);
    // The record's attribute picks the way of hashing; without a record the old one is used. A
    // true result does not mean that the digest matched, which the comparison below decides.
    const bool hashed = m_record && m_record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)
                            ? _hashNewMechanism(fileHandle, hashblock, offset, expected, digest)
                            : _hashOldMechanism(fileHandle, hashblock, offset, expected, digest);
    // An empty digest (no hasher) never matches, not even a missing expected one.
    return hashed && !digest.empty() && digest == expected;
}

bool CLIIntegrityChecker::_hashNewMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                                            const std::string& expected, std::string& digest) {
    const std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(m_algorithm));
    if (!hasher) {
        return false;
    }
    // The start offset shortens the range so that it ends with the hash block. For 1000-byte hash
    // blocks and offset 24 it is 976 bytes, but for number 2 of a 2500-byte file only 2500 - 2024
    // = 476.
    const int64_t length = std::min(m_fileSize - offset, m_hashBlockSize - _hashStartOffset(hashblock));
    // A piece, or a whole hash block when that is smaller: 1 KiB hash blocks need no 256 KiB.
    const int64_t piece = std::min<int64_t>(READ_PIECE_SIZE, m_hashBlockSize);
    m_readBuffer.resize(static_cast<size_t>(piece));
    for (int64_t done = 0; done < length;) {
        const int32_t want = static_cast<int32_t>(std::min(length - done, piece));
        const int32_t got = fileHandle.readForDownload(offset + done, m_readBuffer.data(), want);
        if (got > 0) {
            hasher->add(m_readBuffer.data(), static_cast<size_t>(got));
            done += got;
        }
        if (got < want) {
            // A cut or unreadable file would otherwise keep this thread reading nothing for ever.
            QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Only able to read ", done, " of ", length,
                  " bytes of hash block ", hashblock, " for '", _url(), "'");
            return false;
        }
    }
    digest = hasher->computeAddedHash();
    if (digest != expected) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Partial file hash mismatch for '", _url(), "', hashBlock ",
              hashblock, " with hashBlockSize ", m_hashBlockSize, " should be '", QBToHex(expected),
              "', actually is '", QBToHex(digest), "', attempted to hash ", length, " bytes");
    }
    return true;
}

// Hashes the full m_hashBlockSize, so a short last hash block is hashed with zeros behind it: 500
// bytes of data and 500 zeros for a size of 1000. The new mechanism hashes the data alone, so
// digests of the two differ there.
bool CLIIntegrityChecker::_hashOldMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                                            const std::string& expected, std::string& digest) {
    // Refilled with zeros each time, so bytes of an earlier hash block cannot stand in for the
    // padding.
    m_readBuffer.assign(static_cast<size_t>(m_hashBlockSize), '\0');
    const int32_t length = static_cast<int32_t>(std::min(m_fileSize - offset, m_hashBlockSize));
    const int32_t got = fileHandle.readForDownload(offset, m_readBuffer.data(), length);
    QBLOG(CLI_INTEGRITY_CHECKER, TRACE, "Read ", got, " bytes for hashing for file '", _url(), "'");
    const std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(m_algorithm));
    if (hasher) {
        digest = hasher->computeHash(m_readBuffer.data(), m_readBuffer.size());
    }
    if (m_readBuffer.size() > static_cast<size_t>(READ_PIECE_SIZE)) {
        std::vector<char>().swap(m_readBuffer);  // a large hash block is not kept between checks
    }
    if (digest != expected) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Partial file hash mismatch for '", _url(), "', hashBlock ",
              hashblock, " with hashBlockSize ", m_hashBlockSize, " should be '", QBToHex(expected),
              "', actually is '", QBToHex(digest), "', read ", got, " bytes for hashing");
    }
    return true;
}

// Returns true when every hash block of the file is verified, not when this call met no failure.
// The totals cover this call alone and are not written by the early returns, so callers must
// initialize them.
bool CLIIntegrityChecker::verify(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes,
                                 int64_t& verifiedBytes, bool markFailuresUnverifiable) {
    QBASSERT(CLI_INTEGRITY_CHECKER, fileHandle.isOpenForDownload());
    if (m_fileSize == 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "File size unknown for '", _url(), "'");
        return false;
    }
    if (!(m_record && m_record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)) && !_hasHashes) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Verification information unknown for '", _url(), "'");
        return false;
    }
    // Subtracting 1 first gives the last index for exact multiples too: with 1000-byte hash
    // blocks, 2000 bytes give 1999 / 1000 = 1 and 2500 give 2.
    const int64_t last = (m_fileSize - 1) / m_hashBlockSize;
    if (last >= m_count) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Last hash block ", last, " is out of range ", m_count);
        return false;
    }
    failedCount = 0;
    failedBytes = 0;
    verifiedBytes = 0;
    // Only the waiting hash blocks are hashed, in file order; each leaves the waiting ones, verified
    // or undownloaded. Undownloaded hash blocks and downloaded ones whose digest is not known yet
    // wait for their bytes or their digest.
    const int64_t end = last + 1;
    int64_t verifiedCount = 0;
    int64_t h = m_waitingFrom;
    while (m_waitingCount > 0 && (h = _nextWaiting(h, end)) < end) {
        const auto hashblock = static_cast<int32_t>(h);
        const int64_t size = _hashBlockSizeInFile(hashblock);
        if (_verifyHashBlock(fileHandle, hashblock)) {
            _setStage(h, Stage::VERIFIED);
            verifiedBytes += size;
            ++verifiedCount;
        } else {
            _setStage(h, Stage::UNDOWNLOADED);
            if (markFailuresUnverifiable) {
                _markUnverifiable(h);
            }
            ++failedCount;
            failedBytes += size;
        }
        ++h;
    }
    if (m_waitingCount > 0) {
        m_waitingFrom = std::max(m_waitingFrom, std::min(h, end));  // none waits below the scan's end
    }
    _releaseReadBuffer();
    _contiguousVerifiedBytes = _leadingBytes(m_verifiedPrefix);
    const bool allVerified = m_verifiedPrefix >= end;
    m_unsavedVerified += verifiedCount;
    // A save rebuilds the mask for the whole file, so saves are spaced by a share of the count, at
    // least 1 for small files. The destructor writes what is left over.
    if (m_unsavedVerified > 0 &&
        (allVerified || m_unsavedVerified >= std::max<int64_t>(1, m_count / MASK_SAVES))) {
        serializeVerifiedHashBlockVector();
    }
    return allVerified;
}

// Hashes the hash blocks again whatever their stage, except unverifiable ones, which pass. One
// whose digest was freed fails and becomes undownloaded, so the digests must have been kept.
// Failures of 2 and 5 are listed as "2 5 ", with a space after each number.
bool CLIIntegrityChecker::verifyAll(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes,
                                    std::string& failedList, int32_t& hashBlockCount) {
    hashBlockCount = getHashBlockCount();
    const int64_t fileBlocks = m_hashBlockSize > 0 ? _hashBlockCountFor(m_fileSize) : 0;
    const int64_t numHashBlocks = hashBlockCount;
    QBEXPECT(CLI_INTEGRITY_CHECKER, fileBlocks == numHashBlocks);
    failedCount = 0;
    failedBytes = 0;
    failedList.clear();
    int64_t lost = 0;
    for (int32_t i = 0; i < hashBlockCount; ++i) {
        if (_verifyHashBlock(fileHandle, i)) {
            continue;
        }
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hash block ", i, " failed reverification for '", _url(),
              "', marking undownloaded.");
        QBEXPECT(CLI_INTEGRITY_CHECKER, isVerified(i));
        lost += _setStage(i, Stage::UNDOWNLOADED) ? 1 : 0;
        failedBytes += _hashBlockSizeInFile(i);
        ++failedCount;
        failedList += std::to_string(i) + " ";
    }
    _releaseReadBuffer();
    _reportLostDigests(lost);
    if (failedCount > 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "One or more hash blocks (", failedCount,
              ") failed reverification for '", _url(), "'");
        // The record's mask named them verified: a restart must not take them for verified.
        if (m_record && !m_record->getString(QBFileAttributes::VERIFIED_BITMASK).empty()) {
            serializeVerifiedHashBlockVector();
        }
        return false;
    }
    return true;
}

// Takes verified hash blocks back to downloaded, so their bytes need not be fetched again. The
// record's mask goes too, or a restart would restore what is cleared here.
void CLIIntegrityChecker::clearVerificationState() {
    QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Resetting all verified hashBlocks for '", _url(), "'");
    if (m_record) {
        m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    m_unsavedVerified = 0;
    int64_t lost = 0;
    for (int32_t h = 0; h < m_count && m_verifiedCount > 0; ++h) {
        if (_stage(h) == Stage::VERIFIED) {
            QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hash block #", h,
                  " was previously verified, marking downloaded.");
            lost += _setStage(h, Stage::DOWNLOADED) ? 1 : 0;
        }
    }
    _reportLostDigests(lost);
}

// Goes further than clearVerificationState: downloaded hash blocks are reset as well. Digests
// still held and unverifiable marks remain for the next download.
void CLIIntegrityChecker::forgetDownloaded() {
    QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Forgetting every downloaded hash block of '", _url(), "'");
    if (m_record) {
        m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    m_unsavedVerified = 0;
    int64_t lost = 0;
    for (int32_t h = 0; h < m_count; ++h) {
        lost += _setStage(h, Stage::UNDOWNLOADED) ? 1 : 0;
    }
    _reportLostDigests(lost);
    _contiguousVerifiedBytes = 0;
}

// The result is in blocks of 1024 bytes. When nothing is undownloaded it is the block just behind
// the last hash block, and with an unknown hash block size it is 0.
int32_t CLIIntegrityChecker::getFirstUndownloadedBlock() const {
    if (m_hashBlockSize <= 0) {
        return 0;
    }
    // Undownloaded hash blocks, and unverifiable ones of chunks with verifiable ones, are the
    // candidates.
    constexpr unsigned CANDIDATES =
        1U << static_cast<unsigned>(Stage::UNDOWNLOADED) | 1U << UNVERIFIABLE_CODE;
    for (int64_t h = _nextWithCode(0, m_count, CANDIDATES); h < m_count;
         h = _nextWithCode(h + 1, m_count, CANDIDATES)) {
        if (_stage(h) == Stage::UNDOWNLOADED) {
            return getFirstBlockOfHashBlock(static_cast<int32_t>(h));
        }
    }
    QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Didn't find an undownloaded hash block");
    return getFirstBlockOfHashBlock(getHashBlockCount());
}

// Verified hash blocks are skipped, since they need no digest any more. The result 0 stands for
// the first block as well as for none found.
int32_t CLIIntegrityChecker::getFirstUnhashedBlock() const {
    if (m_hashBlockSize <= 0) {
        return 0;
    }
    for (int32_t h = 0; h < m_count; ++h) {
        if (!_hasDigestBit(h) && _stage(h) != Stage::VERIFIED) {
            return getFirstBlockOfHashBlock(h);
        }
    }
    return 0;
}

int64_t CLIIntegrityChecker::getVerifiedRangeLength() const {
    if (m_fileSize == 0 || m_hashBlockSize <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "File size unknown for '", _url(), "'");
        return 0;
    }
    return _leadingBytes(m_verifiedPrefix);
}

bool CLIIntegrityChecker::isAnyHashBlockVerifiable() const {
    if (m_hashBlockSize <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hashblock size unknown for '", _url(), "'");
        return false;
    }
    // The bits past the count are always clear.
    return m_digestCount > 0;
}

// Reads one bit per hash block, the first in the highest bit of a byte: hash block 10 is bit 0x80
// >> 2 = 0x20 of byte 1. Missing or undecodable text changes no stage.
void CLIIntegrityChecker::deserializeVerifiedHashBlockVector(int32_t count) {
    if (!m_record) {
        return;
    }
    const std::string text = m_record->getString(QBFileAttributes::VERIFIED_BITMASK);
    if (text.empty()) {
        return;
    }
    // Six bits per character, padding included, is an upper bound: 28 characters give 168 bits and
    // a buffer of 21 bytes.
    const int64_t bits = static_cast<int64_t>(text.size()) * 6;
    std::vector<unsigned char> mask(static_cast<size_t>((bits + 7) / 8), 0);
    if (QBFromBase64(text, mask.data(), mask.size()) <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN,
              "Unable to convert verified bitmask from base64, ignoring for file '", _url(), "'");
        return;
    }
    const int64_t end = std::min<int64_t>({count, bits, getHashBlockCount()});
    m_unsavedVerified = 0;  // what it restores is in the mask already
    for (int64_t i = 0; i < end; ++i) {
        if ((mask[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) == 0) {
            continue;
        }
        // One impossible claim discredits the whole mask: it is erased from the record, and the
        // verified hash blocks before this one go back to downloaded to be checked anew.
        if (_stage(i) == Stage::UNDOWNLOADED) {
            QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Bitmask says undownloaded hashBlock ", i,
                  " is verified, ignoring bitmask for file '", _url(), "'");
            m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
            int64_t lost = 0;
            for (int64_t j = 0; j < i; ++j) {
                if (_stage(j) == Stage::VERIFIED) {
                    lost += _setStage(j, Stage::DOWNLOADED) ? 1 : 0;
                }
            }
            _reportLostDigests(lost);
            return;
        }
        _setStage(i, Stage::VERIFIED);
    }
}

void CLIIntegrityChecker::serializeVerifiedHashBlockVector() {
    if (m_count == 0 || !m_record) {
        return;
    }
    // Only the mask and its base64 text are built, from the state bits a word of 32 hash blocks at
    // a time; an unverifiable hash block of a chunk with verifiable ones is looked up alone.
    constexpr uint64_t LOW = 0x5555555555555555ULL;
    std::string mask((static_cast<size_t>(m_count) + 7) / 8, '\0');
    for (int64_t word = 0; (word << 5) < m_count; ++word) {
        const uint64_t bits = m_stateWords[static_cast<size_t>(word)];
        const uint64_t low = bits & LOW;
        const uint64_t high = (bits >> 1) & LOW;
        uint64_t verified = ~low & high;  // VERIFIED in the state bits: the low bit of each hash block's two
        // Code 3 hides the stage, so these are looked up one by one; the loop step clears the
        // lowest set bit and so moves to the next.
        for (uint64_t other = low & high; other != 0; other &= other - 1) {
            const int64_t h = (word << 5) + std::countr_zero(other) / 2;
            if (h < m_count && _stage(h) == Stage::VERIFIED) {
                verified |= uint64_t{1} << ((h & 31) * 2);
            }
        }
        // A word gives four mask bytes, fewer at the end of the table. The first hash block of a
        // byte goes on top: with 0 and 2 verified, bits 0 and 4 of the word are set and the byte
        // is 0xA0.
        for (int64_t byte = 0; byte < 4 && (word << 5) + byte * 8 < m_count; ++byte) {
            unsigned value = 0;
            for (int k = 0; k < 8; ++k) {
                value = value << 1 | static_cast<unsigned>(verified >> ((byte * 8 + k) * 2) & 1U);
            }
            mask[static_cast<size_t>(word * 4 + byte)] = static_cast<char>(value);
        }
    }
    m_unsavedVerified = 0;
    m_record->setString(QBFileAttributes::VERIFIED_BITMASK, QBToBase64(mask));
}

// An empty hash forgets the digest. Unlike setHashes this does not set _hasHashes, so under the
// old mechanism verify still refuses until setHashes has run.
void CLIIntegrityChecker::setIntegrityData(int32_t hashblock, const std::string& hash,
                                           int64_t hashStartOffset) {
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to set an out of range hash block ", hashblock,
              " for URL '", _url(), "'");
        return;
    }
    // _storeDigest copies m_digestBytes bytes from the string, so a shorter one must not get that
    // far.
    if (!hash.empty() && hash.size() != m_digestBytes) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Refusing an expected hash of ", hash.size(),
              " bytes for hash block ", hashblock, " for URL '", _url(), "': the hash algorithm's are ",
              m_digestBytes, " bytes");
        return;
    }
    if (hash.empty()) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Clearing integrity data for hash block ", hashblock, " for URL '",
              _url(), "'");
    }
    if (!_setHashStartOffset(hashblock, hashStartOffset)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Ignoring hash offset ", hashStartOffset, " for hash block ",
              hashblock, " for URL '", _url(), "': ", MAX_OTHER_HASH_START_OFFSETS,
              " hash blocks other than 0 have one");
    }
    if (hash.empty()) {
        // Clearing the bit is enough, as _expectedDigest does not use slot bytes without it.
        _setDigestKnown(hashblock, false);
    } else {
        _storeDigest(hashblock, hash.data());
    }
}

void CLIIntegrityChecker::setUnverifiable(int32_t hashblock) {
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to set an out of range hash block ", hashblock,
              " for URL '", _url(), "'");
        return;
    }
    _markUnverifiable(hashblock);
}

// Also true for a digest whose bytes were freed after verification, until the hash block leaves
// VERIFIED and _setStage clears the bit.
bool CLIIntegrityChecker::hasHash(int32_t hashblock) const {
    return _inRange(hashblock) && _hasDigestBit(hashblock);
}

bool CLIIntegrityChecker::isUnverifiable(int32_t hashblock) const {
    return _inRange(hashblock) && _unverifiable(hashblock);
}
