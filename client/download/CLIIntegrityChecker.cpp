#include "CLIIntegrityChecker.h"

#include <algorithm>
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

using State = CLIIntegrityChecker::HashBlock::State;

const State State::UNDOWNLOADED("Undownloaded");
const State State::DOWNLOADED("Downloaded");
const State State::VERIFIED("Verified");

namespace {

std::string algorithmName(const QBHashAlgorithm* algorithm) {
    return algorithm == nullptr ? std::string() : algorithm->toString();
}

}  // namespace

CLIIntegrityChecker::CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record, int64_t hashBlockSize)
    : m_record(std::move(record)), m_hashBlockSize(hashBlockSize), m_algorithm(QBHashAlgorithm::sha1()) {}

CLIIntegrityChecker::CLIIntegrityChecker(std::shared_ptr<CLIFileAttributes> record)
    : m_record(std::move(record)) {}

CLIIntegrityChecker::~CLIIntegrityChecker() = default;

std::string CLIIntegrityChecker::_url() const {
    return m_record ? m_record->getString(QBFileAttributes::URL) : std::string();
}

bool CLIIntegrityChecker::_inRange(int32_t hashblock) const {
    return hashblock >= 0 && static_cast<size_t>(hashblock) < m_hashBlocks.size();
}

int64_t CLIIntegrityChecker::_hashBlockCountFor(int64_t fileSize) const {
    return fileSize / m_hashBlockSize + (fileSize % m_hashBlockSize != 0 ? 1 : 0);
}

int64_t CLIIntegrityChecker::_hashBlockSizeInFile(int32_t hashblock) const {
    if (m_hashBlockSize <= 0 || hashblock < 0) {
        return 0;
    }
    const int64_t offset = static_cast<int64_t>(hashblock) * m_hashBlockSize;
    return std::max<int64_t>(0, std::min(m_hashBlockSize, m_fileSize - offset));
}

int32_t CLIIntegrityChecker::getFirstBlockOfHashBlock(int32_t hashblock) const {
    return static_cast<int32_t>(static_cast<int64_t>(hashblock) * m_hashBlockSize / 1024);
}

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
    m_hashBlocks.resize(static_cast<size_t>(count));
    return true;
}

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
    const size_t expected = m_hashBlocks.size() * digestLength;
    if (hashes.size() != expected) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Length of hashes ", hashes.size(), " does not equal expected ",
              expected, "; aborting");
        return;
    }
    for (size_t i = 0; i < m_hashBlocks.size(); ++i) {
        m_hashBlocks[i].expectedHash = hashes.substr(i * digestLength, digestLength);
    }
    _hasHashes = true;
}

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
        for (HashBlock& block : m_hashBlocks) {
            block.state = &State::VERIFIED;
        }
        return true;
    }
    if (progress > fileSize) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Progress ", progress, " > file size ", fileSize, ", truncating");
        progress = fileSize;
    }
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
    return m_hashBlocks[static_cast<size_t>(hashblock)].state != &State::UNDOWNLOADED;
}

bool CLIIntegrityChecker::isVerified(int32_t hashblock) const {
    return _inRange(hashblock) && m_hashBlocks[static_cast<size_t>(hashblock)].state == &State::VERIFIED;
}

void CLIIntegrityChecker::downloaded(int32_t hashblock) {
    QBEXPECT(CLI_INTEGRITY_CHECKER, m_hashBlockSize != S_HASH_BLOCK_SIZE_UNKNOWN);
    // The vector never grows past the file's hash blocks (or MAX_HASH_BLOCKS while the file size
    // is unknown), whatever index a source reports.
    const int64_t limit = m_fileSize > 0 && m_hashBlockSize > 0 ? _hashBlockCountFor(m_fileSize) : MAX_HASH_BLOCKS;
    if (hashblock < 0 || hashblock >= limit) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to mark an out of range hash block ", hashblock,
              " downloaded for URL '", _url(), "'");
        return;
    }
    if (static_cast<size_t>(hashblock) >= m_hashBlocks.size()) {
        m_hashBlocks.resize(static_cast<size_t>(hashblock) + 1);
    }
    HashBlock& block = m_hashBlocks[static_cast<size_t>(hashblock)];
    if (block.state == &State::UNDOWNLOADED) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Finished downloading hash block #", hashblock, " for '", _url(),
              "'");
        block.state = &State::DOWNLOADED;
        _anyHashBlockDownloaded = true;
    }
}

bool CLIIntegrityChecker::verifyHashBlock(CLIFileHandle& fileHandle, int32_t hashblock) {
    QBASSERT(CLI_INTEGRITY_CHECKER, fileHandle.isOpenForDownload());
    QBASSERT(CLI_INTEGRITY_CHECKER, m_hashBlockSize > 0);
    // The expression is the assertion's log text, spelled as it stands.
    // clang-format off
    QBASSERT(CLI_INTEGRITY_CHECKER, m_hashBlockSize < (1<<30));
    // clang-format on
    QBASSERT(CLI_INTEGRITY_CHECKER, m_fileSize > 0);
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to verify hash block ", hashblock,
              " that is out of range (> ", m_hashBlocks.size(), ")");
        return false;
    }
    const HashBlock& block = m_hashBlocks[static_cast<size_t>(hashblock)];
    if (block.unverifiable) {
        return true;
    }
    const int64_t offset = static_cast<int64_t>(hashblock) * m_hashBlockSize + block.hashStartOffset;
    QBASSERT(CLI_INTEGRITY_CHECKER, offset >= 0);
    QBASSERT(CLI_INTEGRITY_CHECKER, offset < m_fileSize);
    std::string digest;
    const bool hashed = m_record && m_record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)
                            ? _hashNewMechanism(fileHandle, hashblock, offset, digest)
                            : _hashOldMechanism(fileHandle, hashblock, offset, digest);
    // An empty digest (no hasher) never matches, not even a missing expected one.
    return hashed && !digest.empty() && digest == block.expectedHash;
}

bool CLIIntegrityChecker::_hashNewMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                                            std::string& digest) {
    const std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(m_algorithm));
    if (!hasher) {
        return false;
    }
    const HashBlock& block = m_hashBlocks[static_cast<size_t>(hashblock)];
    const int64_t length = std::min(m_fileSize - offset, m_hashBlockSize - block.hashStartOffset);
    m_readBuffer.resize(static_cast<size_t>(READ_PIECE_SIZE));
    for (int64_t done = 0; done < length;) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(length - done, READ_PIECE_SIZE));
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
    if (digest != block.expectedHash) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Partial file hash mismatch for '", _url(), "', hashBlock ",
              hashblock, " with hashBlockSize ", m_hashBlockSize, " should be '", QBToHex(block.expectedHash),
              "', actually is '", QBToHex(digest), "', attempted to hash ", length, " bytes");
    }
    return true;
}

bool CLIIntegrityChecker::_hashOldMechanism(CLIFileHandle& fileHandle, int32_t hashblock, int64_t offset,
                                            std::string& digest) {
    const HashBlock& block = m_hashBlocks[static_cast<size_t>(hashblock)];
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
    if (digest != block.expectedHash) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Partial file hash mismatch for '", _url(), "', hashBlock ",
              hashblock, " with hashBlockSize ", m_hashBlockSize, " should be '", QBToHex(block.expectedHash),
              "', actually is '", QBToHex(digest), "', read ", got, " bytes for hashing");
    }
    return true;
}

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
    const int64_t last = (m_fileSize - 1) / m_hashBlockSize;
    if (last >= static_cast<int64_t>(m_hashBlocks.size())) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Last hash block ", last, " is out of range ",
              m_hashBlocks.size());
        return false;
    }
    failedCount = 0;
    failedBytes = 0;
    verifiedBytes = 0;
    bool contiguous = true;
    _contiguousVerifiedBytes = 0;
    for (int32_t h = 0; h <= last; ++h) {
        HashBlock& block = m_hashBlocks[static_cast<size_t>(h)];
        const int64_t size = _hashBlockSizeInFile(h);
        if (block.state == &State::VERIFIED) {
            if (contiguous) {
                _contiguousVerifiedBytes += size;
            }
        } else if (block.state == &State::UNDOWNLOADED) {
            contiguous = false;
        } else if (block.expectedHash.empty() && !block.unverifiable) {
            contiguous = false;  // downloaded, but its digest is not known yet
        } else if (verifyHashBlock(fileHandle, h)) {
            block.state = &State::VERIFIED;
            verifiedBytes += size;
            if (contiguous) {
                _contiguousVerifiedBytes += size;
            }
        } else {
            contiguous = false;
            block.state = &State::UNDOWNLOADED;
            if (markFailuresUnverifiable) {
                block.unverifiable = true;
            }
            ++failedCount;
            failedBytes += size;
        }
    }
    if (verifiedBytes > 0) {
        serializeVerifiedHashBlockVector();
    }
    return contiguous;
}

bool CLIIntegrityChecker::verifyAll(CLIFileHandle& fileHandle, int32_t& failedCount, int64_t& failedBytes,
                                    std::string& failedList, int32_t& hashBlockCount) {
    hashBlockCount = getHashBlockCount();
    const int64_t fileBlocks = m_hashBlockSize > 0 ? _hashBlockCountFor(m_fileSize) : 0;
    const int64_t numHashBlocks = hashBlockCount;
    QBEXPECT(CLI_INTEGRITY_CHECKER, fileBlocks == numHashBlocks);
    failedCount = 0;
    failedBytes = 0;
    failedList.clear();
    for (int32_t i = 0; i < hashBlockCount; ++i) {
        if (verifyHashBlock(fileHandle, i)) {
            continue;
        }
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hash block ", i, " failed reverification for '", _url(),
              "', marking undownloaded.");
        QBEXPECT(CLI_INTEGRITY_CHECKER, isVerified(i));
        m_hashBlocks[static_cast<size_t>(i)].state = &State::UNDOWNLOADED;
        failedBytes += _hashBlockSizeInFile(i);
        ++failedCount;
        failedList += std::to_string(i) + " ";
    }
    if (failedCount > 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "One or more hash blocks (", failedCount,
              ") failed reverification for '", _url(), "'");
        return false;
    }
    return true;
}

void CLIIntegrityChecker::clearVerificationState() {
    QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Resetting all verified hashBlocks for '", _url(), "'");
    if (m_record) {
        m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    for (size_t i = 0; i < m_hashBlocks.size(); ++i) {
        if (m_hashBlocks[i].state == &State::VERIFIED) {
            QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hash block #", i,
                  " was previously verified, marking downloaded.");
            m_hashBlocks[i].state = &State::DOWNLOADED;
        }
    }
}

void CLIIntegrityChecker::forgetDownloaded() {
    QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Forgetting every downloaded hash block of '", _url(), "'");
    if (m_record) {
        m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    for (HashBlock& block : m_hashBlocks) {
        block.state = &State::UNDOWNLOADED;
    }
    _contiguousVerifiedBytes = 0;
}

int32_t CLIIntegrityChecker::getFirstUndownloadedBlock() const {
    if (m_hashBlockSize <= 0) {
        return 0;
    }
    for (size_t h = 0; h < m_hashBlocks.size(); ++h) {
        if (m_hashBlocks[h].state == &State::UNDOWNLOADED) {
            return getFirstBlockOfHashBlock(static_cast<int32_t>(h));
        }
    }
    QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Didn't find an undownloaded hash block");
    return getFirstBlockOfHashBlock(getHashBlockCount());
}

int32_t CLIIntegrityChecker::getFirstUnhashedBlock() const {
    if (m_hashBlockSize <= 0) {
        return 0;
    }
    for (size_t h = 0; h < m_hashBlocks.size(); ++h) {
        if (m_hashBlocks[h].state != &State::VERIFIED && m_hashBlocks[h].expectedHash.empty()) {
            return getFirstBlockOfHashBlock(static_cast<int32_t>(h));
        }
    }
    return 0;
}

int64_t CLIIntegrityChecker::getVerifiedRangeLength() const {
    if (m_fileSize == 0 || m_hashBlockSize <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "File size unknown for '", _url(), "'");
        return 0;
    }
    int64_t length = 0;
    for (int32_t h = 0; h < getHashBlockCount() && isVerified(h); ++h) {
        length += _hashBlockSizeInFile(h);
    }
    return length;
}

bool CLIIntegrityChecker::isAnyHashBlockVerifiable() const {
    if (m_hashBlockSize <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, INFO, "Hashblock size unknown for '", _url(), "'");
        return false;
    }
    return std::any_of(m_hashBlocks.begin(), m_hashBlocks.end(),
                       [](const HashBlock& block) { return !block.expectedHash.empty(); });
}

void CLIIntegrityChecker::deserializeVerifiedHashBlockVector(int32_t count) {
    if (!m_record) {
        return;
    }
    const std::string text = m_record->getString(QBFileAttributes::VERIFIED_BITMASK);
    if (text.empty()) {
        return;
    }
    const int64_t bits = static_cast<int64_t>(text.size()) * 6;
    std::vector<unsigned char> mask(static_cast<size_t>((bits + 7) / 8), 0);
    if (QBFromBase64(text, mask.data(), mask.size()) <= 0) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN,
              "Unable to convert verified bitmask from base64, ignoring for file '", _url(), "'");
        return;
    }
    const int64_t end = std::min<int64_t>({count, bits, getHashBlockCount()});
    for (int64_t i = 0; i < end; ++i) {
        if ((mask[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) == 0) {
            continue;
        }
        HashBlock& block = m_hashBlocks[static_cast<size_t>(i)];
        if (block.state == &State::UNDOWNLOADED) {
            QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Bitmask says undownloaded hashBlock ", i,
                  " is verified, ignoring bitmask for file '", _url(), "'");
            m_record->erase(QBFileAttributes::VERIFIED_BITMASK);
            for (int64_t j = 0; j < i; ++j) {
                if (m_hashBlocks[static_cast<size_t>(j)].state == &State::VERIFIED) {
                    m_hashBlocks[static_cast<size_t>(j)].state = &State::DOWNLOADED;
                }
            }
            return;
        }
        block.state = &State::VERIFIED;
    }
}

void CLIIntegrityChecker::serializeVerifiedHashBlockVector() {
    if (m_hashBlocks.empty() || !m_record) {
        return;
    }
    std::string mask((m_hashBlocks.size() + 7) / 8, '\0');
    for (size_t i = 0; i < m_hashBlocks.size(); ++i) {
        if (m_hashBlocks[i].state == &State::VERIFIED) {
            mask[i / 8] = static_cast<char>(mask[i / 8] | (0x80 >> (i % 8)));
        }
    }
    m_record->setString(QBFileAttributes::VERIFIED_BITMASK, QBToBase64(mask));
}

void CLIIntegrityChecker::setIntegrityData(int32_t hashblock, const std::string& hash,
                                           int64_t hashStartOffset) {
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to set an out of range hash block ", hashblock,
              " for URL '", _url(), "'");
        return;
    }
    if (hash.empty()) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Clearing integrity data for hash block ", hashblock, " for URL '",
              _url(), "'");
    }
    HashBlock& block = m_hashBlocks[static_cast<size_t>(hashblock)];
    block.expectedHash = hash;
    block.hashStartOffset = hashStartOffset;
}

void CLIIntegrityChecker::setUnverifiable(int32_t hashblock) {
    if (!_inRange(hashblock)) {
        QBLOG(CLI_INTEGRITY_CHECKER, WARN, "Attempted to set an out of range hash block ", hashblock,
              " for URL '", _url(), "'");
        return;
    }
    m_hashBlocks[static_cast<size_t>(hashblock)].unverifiable = true;
}

bool CLIIntegrityChecker::hasHash(int32_t hashblock) const {
    return _inRange(hashblock) && !m_hashBlocks[static_cast<size_t>(hashblock)].expectedHash.empty();
}

bool CLIIntegrityChecker::isUnverifiable(int32_t hashblock) const {
    return _inRange(hashblock) && m_hashBlocks[static_cast<size_t>(hashblock)].unverifiable;
}
