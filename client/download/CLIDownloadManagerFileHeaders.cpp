// The download file object: what a File reads from the responses of its HTTP sources (settings,
// support information, size and integrity data), when it gives up on hash blocks for simple
// download mode, and how the record's two progress counters advance.

#include <algorithm>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIDownloadManagerFile.h"
#include "CLIHTTPSource.h"
#include "CLISchedulerSourceState.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLISource.h"
#include "QBBase64.h"
#include "QBCheck.h"
#include "QBComposeKey.h"
#include "QBGuards.h"
#include "QBHashAlgorithm.h"
#include "QBHttpResponse.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBSupportResource.h"
#include "QBSupportResourceCollection.h"
#include "QBTime.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

using StoredRecord = QBFileAttributes;

namespace {

constexpr const char* SETTINGS = "X-Marrowgate-Settings";
constexpr const char* SUPPORT_INFO_URL = "X-Marrowgate-SupportInfo-Url";
constexpr const char* SUPPORT_INFO_NAME = "X-Marrowgate-SupportInfo-Name";
constexpr const char* INTEGRITY_VERSION = "X-Ovrane-Integrity-Data-Version";
constexpr const char* INTEGRITY_MASTER_VERSION = "X-Ovrane-Integrity-Data-Master-Version";
constexpr const char* INTEGRITY_SIG = "X-Ovrane-Integrity-Data-Sig";
constexpr const char* INTEGRITY_HASH = "X-Ovrane-Integrity-Data-Hash";
constexpr const char* INTEGRITY_HASH_RANGE = "X-Ovrane-Integrity-Data-Hash-Range";
constexpr const char* PRAGMA = "Pragma";
constexpr const char* HTTP_ONLY_PREFIX = "httponly_";
// Upper bound for the byte count an origin may ask for with an "httponly_" settings token. It also
// keeps that count far inside the int32_t that onHTTPSuccess casts it to for setMemBufLen.
constexpr int64_t HTTP_ONLY_BYTES_LIMIT = 1048576;

// A response keeps its status line in the method field. The spaces on both sides of the number
// make "HTTP/1.1 206 Partial Content" match, while a longer number that contains 206 does not.
bool isPartialContent(const QBData& response) {
    return response.getMethod().find(" 206 ") != std::string::npos;
}

// A hash-block size the checker and the schedulers can work with: whole blocks, below the limit.
bool isUsableHashBlockSize(int64_t size) {
    // Zero and negative sizes fail first, and the limit itself is already too large. Three times
    // BLOCK_SIZE passes, three times BLOCK_SIZE plus one does not. This judges sizes written in a
    // header; a whole-file hash block, which need not be a multiple of BLOCK_SIZE, is held to the
    // limit in onHTTPSuccess instead.
    return size > 0 && size % CLIDownloadManager::File::BLOCK_SIZE == 0 &&
           size < CLIDownloadManager::File::HASH_BLOCK_SIZE_LIMIT;
}

// The host of an http(s) URL without port and user information; "" when it has none.
std::string hostOf(const std::string& url) {
    std::string hostPart;
    std::string path;
    if (!QBNet::httpUrlSplit(url, hostPart, path)) {
        return {};
    }
    // The last '@' ends the user information, so a password that holds one itself is cut off
    // whole: "user:p@ss@host:80" becomes "host:80".
    const size_t at = hostPart.rfind('@');
    if (at != std::string::npos) {
        hostPart.erase(0, at + 1);
    }
    // An IPv6 literal has colons of its own, so it ends at its closing bracket and not at the
    // first colon: "[::1]:8080" gives "[::1]", brackets kept. Without a closing bracket the text
    // is returned as it stands.
    if (!hostPart.empty() && hostPart.front() == '[') {
        const size_t close = hostPart.find(']');
        return close == std::string::npos ? hostPart : hostPart.substr(0, close + 1);
    }
    // Without a port, find gives npos and substr returns the whole host.
    return hostPart.substr(0, hostPart.find(':'));
}

// Forgets the support resource filed (or filed again) longest ago, to make room for a new one.
void headersForgetOldestSupportResource(QBSupportResourceCollection& collection) {
    // A linear scan over a copy of the keys. The caller holds the collection's lock, so the key
    // chosen here is still the oldest when it is removed.
    std::vector<std::string> keys;
    collection.getKeys(keys);
    std::string oldest;
    int64_t oldestTime = 0;
    for (const std::string& key : keys) {
        const QBJsonDictionaryCollection::Record resource = collection.get(key);
        const int64_t time = resource ? resource->calc64(QBSupportResource::LAST_MODIFIED_TIME) : 0;
        // The empty string marks that no candidate was taken yet, so the first key is taken
        // whatever its time. On equal times the earlier key in the list stays. A key whose record
        // cannot be had counts as time 0 and so goes before those with a real time.
        if (oldest.empty() || time < oldestTime) {
            oldest = key;
            oldestTime = time;
        }
    }
    if (!oldest.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Forgetting the support resource '", oldest,
              "', filed longest ago of ", keys.size(), ", to make room for a new one.");
        collection.remove(oldest);
    }
}

}  // namespace

// ---------------------------------------------------------------- the response of a source

bool CLIDownloadManager::File::onHTTPSuccess(const QBData& response, bool isIntegritySource,
                                             bool isRangeRequest, bool rangeFromZero) {
    // Returns false when the response is to be taken no further: simple mode was asked for, the
    // space check or the opening of the data file failed, or the download has just completed. The
    // order matters: settings come first, then the checks of size and integrity headers, and only
    // then are these stored on the record, the file opened and the schedulers set up.
    CLIFileAttributes& record = *m_fileAttr;
    _takeContentMd5(response);
    if (!_isNewMechanism()) {
        return true;
    }
    if (!record.test(StoredRecord::GOT_SETTINGS)) {
        processSettingsHeader(response.getValue(SETTINGS));
    }
    // The key is set once a support resource has really been filed, so a response without these
    // headers, or with texts that are too long, leaves the question open for the next response.
    if (record.getString(StoredRecord::SUPPORT_RESOURCE_KEY).empty()) {
        processSupportResourcesHeader(response.getValue(SUPPORT_INFO_NAME),
                                      response.getValue(SUPPORT_INFO_URL));
    }
    if (record.test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM) && !_simpleMode) {
        return false;
    }
    int64_t rangeFirst = 0;
    const int64_t size = determineFileSizeFromResponse(response, rangeFirst);
    // Must be read before SIZE is stored further down. Taken later it would be true for a size
    // learned just now, and both the space check of simple mode and the building of the hash-block
    // table would be skipped.
    const bool hadSize = _holdsPositive(StoredRecord::SIZE);

    int64_t hashBlockSize = -1;
    const QBHashAlgorithm* algorithm = nullptr;
    std::string version;
    const QBHashAlgorithm* masterAlgorithm = nullptr;
    std::string masterVersion;
    const std::string signature = response.getValue(INTEGRITY_SIG);
    // What must hold before a download may work with hash blocks. None of these checks stores the
    // response's size or integrity values on the record, so a refused response leaves those fields
    // as they were for the comparison with the next one.
    if (!_simpleMode) {
        if (!_isCacheableResponse(response)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Response for '", _url,
                  "' isn't cacheable, reverting to simple download mode.");
            _requestSimpleMode();
            return false;
        }
        // A full answer to a range that starts at 0 still begins with the byte asked for, so it
        // may pass. For a later range the body would start at byte 0 while the request stands
        // further on, and its bytes would belong elsewhere.
        if ((isRangeRequest && !isPartialContent(response) && !rangeFromZero) || size == 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received a full 200 response to our range request for '",
                  _url, "'");
            // A streamed download or an empty file changes to simple mode. Otherwise this one
            // response is turned down and the download keeps its mode.
            if (record.test(StoredRecord::STREAMED) || size == 0) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Switching to simple download mode for '", _url, "'");
                _requestSimpleMode();
            }
            return false;
        }
        // Negative means there was no Content-Length or the Content-Range could not be parsed.
        // Zero was turned away above, so past this point the size is positive, which the
        // hash-block arithmetic below relies on.
        if (size < 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to determine file size for '", _url,
                  "', downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        bool versionOk = parseIntegrityVersionHeader(response, hashBlockSize, algorithm, version);
        // The -1 stands for a size left out of the header and counts only when parsing succeeded.
        // A header that spells out "-1" fails in the parser and does not become a whole-file hash
        // block.
        if (versionOk && hashBlockSize == -1) {
            // One hash block for the whole file, which the checker must still be able to hash.
            hashBlockSize = size;
            if (hashBlockSize >= HASH_BLOCK_SIZE_LIMIT) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Invalid hash block size ", hashBlockSize,
                      " in version header '", response.getValue(INTEGRITY_VERSION), "'");
                versionOk = false;
            }
        }
        if (!versionOk) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "No valid version header found in response for '", _url,
                  "', downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        // The master version is optional: a missing header leaves the algorithm null and the
        // version empty, and the consistency check then decides whether the record allows that. A
        // header that is present must parse. The null pointer says that no hash-block size is
        // wanted from it.
        if (response.hasKey(INTEGRITY_MASTER_VERSION) &&
            !parseIntegrityVersionHeaderHelper(response.getValue(INTEGRITY_MASTER_VERSION), nullptr,
                                               INTEGRITY_MASTER_VERSION, masterAlgorithm, masterVersion)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "No valid master version header found in response for '",
                  _url, "', downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        if (signature.size() > CLIAccountBounds::kMaxOriginTextBytes) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Signature header of ", signature.size(),
                  " bytes in response for '", _url, "', longer than any real one (at most ",
                  CLIAccountBounds::kMaxOriginTextBytes, "), downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        // A signature already on the record is enough, so later responses of the same download may
        // come without one.
        if (record.getString(StoredRecord::INTEGRITY_SIGNATURE).empty() && signature.empty()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "No signature header found in response for '", _url,
                  "', downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        if (!isIntegrityDataConsistent(rangeFirst, version, algorithm, hashBlockSize, masterAlgorithm,
                                       masterVersion, size)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Inconsistent integrity data in response for '", _url,
                  "', downloading with a single GET request.");
            _requestSimpleMode();
            return false;
        }
        // The integrity data weighs on the download's account from the moment the record holds
        // the file's size and its hash-block size: where the account has no room for it, the
        // record never holds both.
        if (!_integrityDataFits(size, hashBlockSize)) {
            _requestSimpleMode();
            return false;
        }
    }

    // In simple mode the size may still be unknown (-1); then the record keeps what it had. The
    // space check runs for the response that first brings a size.
    if (size >= 0) {
        record.setInt64(StoredRecord::SIZE, size);
        if (_simpleMode && !hadSize && !_checkSpace()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
                  "Simple download mode encountered insufficient disk space for URL '", _url, "'");
            return false;
        }
    } else if (!_simpleMode) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Response file size ", size,
              ", but not in simple download mode");
    }
    // Simple mode does not compare integrity data, so nothing can confirm that the re-streamed
    // file is the same one. The saved state is dropped here, not restored as in the integrity
    // branch below.
    if (_simpleMode && record.test(StoredRecord::RESTREAMING)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Successful response for restreamed file ", _url,
              " in simple download mode, clearing stored state.");
        m_fileAttr->clearRestreamingState();
    }
    // The rest concerns hash blocks and is driven by the integrity source alone; for other sources
    // the response is accepted at this point.
    if (!isIntegritySource || _simpleMode) {
        return true;
    }

    if (rangeFirst == 0) {
        // With no bytes that must come over HTTP, the matching headers alone confirm the
        // re-streamed file. Otherwise the state is restored in _advanceProgress, once progress has
        // reached _getHttpOnlyBytes.
        if (_getHttpOnlyBytes() == 0 && record.test(StoredRecord::RESTREAMING)) {
            m_fileAttr->restoreRestreamingState();
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Integrity check for re-streamed file ", _url,
                  " is OK, restoring pre-restreaming state.");
            _postTryComplete();
            return true;
        }
        // Stored once. Later responses were already compared with these values by
        // isIntegrityDataConsistent, so there is nothing to write again.
        if (record.getString(StoredRecord::INTEGRITY_VERSION).empty()) {
            setIntegrityData(masterAlgorithm, version, algorithm, hashBlockSize, masterVersion, signature,
                             response);
        }
        // Has to be set before processIntegrityHashHeader runs: that method divides by it to find
        // the hash block, and ignores the hash while it is not positive.
        m_hashBlockSize = hashBlockSize;
        // A record that learned its size from this response builds its hash-block table before
        // the data file is opened; too many hash blocks send the download to simple mode.
        if (!hadSize && !_checkHashBlocks()) {
            _requestSimpleMode();
            return false;
        }
        if (!_openFile(false)) {
            return false;
        }
    }
    // True means that the hash just received completed the download, so the set-up below must not
    // run any more.
    if (processIntegrityHashHeader(rangeFirst, response.getValue(INTEGRITY_HASH),
                                   response.getValue(INTEGRITY_HASH_RANGE))) {
        return false;
    }
    if (rangeFirst == 0) {
        createContigutron();
        // Completion through hash block 0 is checked here and not in processIntegrityHashHeader,
        // because this response is also the one that creates the Contigutron, and that has to come
        // first.
        if (m_integrityChecker && m_integrityChecker->getHashBlockCount() > 0 &&
            m_integrityChecker->isDownloaded(0) && _checkCompletion()) {
            return false;
        }
        // A file can be shorter than the number of bytes its settings reserve for HTTP: with 65536
        // reserved and a size of 10000, 10000 is stored and used as the length of the memory
        // buffer.
        const int64_t httpOnly = std::min(record.calc64(StoredRecord::HTTP_ONLY_BYTES), size);
        record.setInt64(StoredRecord::HTTP_ONLY_BYTES, httpOnly);
        if (m_fileHandlePtr) {
            m_fileHandlePtr->setMemBufLen(static_cast<int32_t>(httpOnly));
        }
        _searchAgain(static_cast<int32_t>(_globalData.calc64(CLIGlobalData::MAX_SOURCES)), true);
        // A range request from offset 0 was answered with the full file; full answers to other
        // ranges were turned away above. Each hash block is marked unverifiable, hash block 0
        // included even if its hash was set a moment ago. With no checker there is nothing to
        // mark, and the download goes to simple mode.
        if (isRangeRequest && !isPartialContent(response)) {
            if (!m_integrityChecker) {
                _requestSimpleMode();
                return false;
            }
            if (m_integrityChecker->getFileSize() > 0) {
                for (int32_t i = 0; i < m_integrityChecker->getHashBlockCount(); ++i) {
                    m_integrityChecker->setUnverifiable(i);
                }
            }
        }
        if (_integrityScheduler) {
            int32_t startBlock = 0;
            if (m_integrityChecker) {
                // The first hash block that is neither verified nor holds an expected hash.
                const int32_t count = m_integrityChecker->getHashBlockCount();
                int32_t hashblock = 0;
                while (hashblock < count && (m_integrityChecker->isVerified(hashblock) ||
                                             m_integrityChecker->hasHash(hashblock))) {
                    ++hashblock;
                }
                // When no hash block still lacks a hash, the start is one past the file's last
                // block, rounded up so that a partial last block counts: a size of two blocks and
                // one byte gives 3. Without a checker the start stays at block 0.
                startBlock = hashblock < count ? m_integrityChecker->getFirstBlockOfHashBlock(hashblock)
                                               : static_cast<int32_t>((size + BLOCK_SIZE - 1) / BLOCK_SIZE);
            }
            _integrityScheduler->setSizes(size, m_hashBlockSize, startBlock);
        }
    }
    // More HTTP sources join here (_addHTTPSources) once the File has a Contigutron and the
    // integrity scheduler is not behind it.
    return true;
}

// Returns the size of the whole file, or -1 when the headers do not tell it. In a 206 the
// Content-Length covers the part alone, so the total comes from Content-Range: "bytes
// 500-999/8000" gives 8000 with rangeFirst 500, though Content-Length says 500. A Content-Length
// is required in both cases. rangeFirst stays 0 for a full response and on failure.
int64_t CLIDownloadManager::File::determineFileSizeFromResponse(const QBData& response,
                                                                int64_t& rangeFirst) {
    rangeFirst = 0;
    const std::string length = response.getValue(QBHttpResponse::Header::CONTENT_LENGTH.toString());
    if (length.empty()) {
        return -1;
    }
    if (isPartialContent(response)) {
        const std::string range = response.getValue(QBHttpResponse::Header::CONTENT_RANGE.toString());
        int64_t last = 0;
        int64_t first = 0;
        int64_t total = 0;
        // The parser hands back the last position before the first one; swapping the two would
        // make the end of the range look like its start.
        if (!QBHttpResponse::parseContentRange(range, last, first, total)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unparsable Content-Range header received for '", _url,
                  "' header '", range, "'");
            return -1;
        }
        rangeFirst = first;
        return total;
    }
    return QBStringToInt64(length);
}

// A substring search in both headers, so "max-age=0, no-cache" counts as not cacheable. An empty
// value in both counts as cacheable.
bool CLIDownloadManager::File::_isCacheableResponse(const QBData& response) {
    return response.getValue(QBHttpResponse::Header::CACHE_CONTROL.toString()).find("no-cache") == std::string::npos &&
           response.getValue(PRAGMA).find("no-cache") == std::string::npos;
}

// ---------------------------------------------------------------- integrity data

bool CLIDownloadManager::File::_holdsPositive(const QBFileAttributes::NumberKey& key) const {
    // A size of 0 is what a record holds before anything is known.
    return m_fileAttr->calc64(key) > 0;
}

// Asks the shared parser for the hash-block size as well, by passing its address. After false the
// outputs may be partly set and must not be used.
bool CLIDownloadManager::File::parseIntegrityVersionHeader(const QBData& response,
                                                           int64_t& hashBlockSize,
                                                           const QBHashAlgorithm*& algorithm,
                                                           std::string& version) {
    const std::string value = response.getValue(INTEGRITY_VERSION);
    if (value.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Header ", INTEGRITY_VERSION, " not found");
        return false;
    }
    return parseIntegrityVersionHeaderHelper(value, &hashBlockSize, INTEGRITY_VERSION, algorithm, version);
}

// Reads "algorithm version [hash-block size]", separated by spaces. "SHA1 v3" gives the version
// "v3" and a size of -1, since the third piece may be left out; one piece alone or more than three
// are refused. The outputs are filled piece by piece, so a refused header may already have set the
// algorithm or the version.
bool CLIDownloadManager::File::parseIntegrityVersionHeaderHelper(const std::string& value,
                                                                 int64_t* hashBlockSize,
                                                                 const std::string& headerName,
                                                                 const QBHashAlgorithm*& algorithm,
                                                                 std::string& version) {
    std::vector<std::string> pieces;
    QBSplitList(value, " ", pieces, false, true);
    if (pieces.size() < 2 || pieces.size() > 3) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Improper ", headerName, " header '", value, "'");
        return false;
    }
    algorithm = QBHashAlgorithm::getInstance(pieces[0]);
    if (algorithm == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Bad hash algorithm '", pieces[0], "' found in ", headerName,
              " header '", value, "'");
        return false;
    }
    // The version is kept on the record and compared with each later response, so its length is
    // bounded before it gets there.
    if (pieces[1].size() > CLIAccountBounds::kMaxOriginTokenBytes) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Improper ", headerName, " header: a version of ",
              pieces[1].size(), " bytes, longer than any real one (at most ",
              CLIAccountBounds::kMaxOriginTokenBytes, ").");
        return false;
    }
    version = pieces[1];
    // For a caller that wants no size a third piece is accepted without being looked at.
    if (hashBlockSize == nullptr) {
        return true;
    }
    if (pieces.size() == 2) {
        *hashBlockSize = -1;
        return true;
    }
    // Whole blocks below the limit: other sizes break the block arithmetic of the schedulers or
    // end the process at verification.
    *hashBlockSize = QBStringToInt64(pieces[2]);
    if (isUsableHashBlockSize(*hashBlockSize)) {
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Invalid hash block size ", pieces[2], " in version header '",
          value, "'");
    return false;
}

// Compares a response with what the record holds and changes nothing; storing is left to
// onHTTPSuccess and setIntegrityData. A size or hash-block size of 0 on the record means not known
// yet and matches whatever comes. For algorithms and versions, whether a new value is welcome
// depends on how far the download is.
bool CLIDownloadManager::File::isIntegrityDataConsistent(int64_t rangeFirst, const std::string& version,
                                                         const QBHashAlgorithm* algorithm,
                                                         int64_t hashBlockSize,
                                                         const QBHashAlgorithm* masterAlgorithm,
                                                         const std::string& masterVersion, int64_t size) {
    CLIFileAttributes& record = *m_fileAttr;
    // Both are needed: with bytes already counted, or with a response from the middle of the file,
    // integrity data that appears for the first time cannot be tied to the bytes fetched before
    // it.
    const bool atStart = record.calc64(StoredRecord::PROGRESS) == 0 && rangeFirst == 0;
    if (!checkHashAlgorithmAndVersion(StoredRecord::INTEGRITY_HASH_ALGORITHM, atStart, StoredRecord::INTEGRITY_VERSION,
                                      algorithm, version)) {
        return false;
    }
    if (_holdsPositive(StoredRecord::HASH_BLOCK_SIZE) && record.calc64(StoredRecord::HASH_BLOCK_SIZE) != hashBlockSize) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Hashblock size changed from '",
              record.calc64(StoredRecord::HASH_BLOCK_SIZE), "' to '", hashBlockSize, "'");
        return false;
    }
    if (!checkHashAlgorithmAndVersion(StoredRecord::INTEGRITY_MASTER_HASH_ALGORITHM, atStart,
                                      StoredRecord::INTEGRITY_MASTER_VERSION, masterAlgorithm, masterVersion)) {
        return false;
    }
    if (_holdsPositive(StoredRecord::SIZE) && record.calc64(StoredRecord::SIZE) != size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "File size changed from '", record.calc64(StoredRecord::SIZE),
              "' to '", size, "'");
        return false;
    }
    return true;
}

// Algorithm and version follow one rule. A value on the record must come again unchanged. With
// none on the record, a new one is accepted at the start of the download and refused later, while
// none on both sides is fine at any time. So a master version that first turns up at progress 4096
// is refused, and a download without any master data goes on.
bool CLIDownloadManager::File::checkHashAlgorithmAndVersion(const QBFileAttributes::StringKey& algorithmKey,
                                                            bool atStart,
                                                            const QBFileAttributes::StringKey& versionKey,
                                                            const QBHashAlgorithm* algorithm,
                                                            const std::string& version) {
    CLIFileAttributes& record = *m_fileAttr;
    if (record.getData().contains(algorithmKey)) {
        // The record has an algorithm and the response names none. This happens when the master
        // header is missing from a later response, and it counts as a change.
        if (algorithm == nullptr) {
            return false;
        }
        const std::string stored = record.getString(algorithmKey);
        if (stored != algorithm->toString()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, algorithmKey.toString(), " changed from '", stored,
                  "' to '", algorithm->toString(), "'");
            return false;
        }
    } else if (!atStart && algorithm != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Previously had no hash algorithm and not at beginning, but just received ",
              algorithmKey.toString(), " with value ", algorithm->toString());
        return false;
    }
    if (record.getData().contains(versionKey)) {
        const std::string stored = record.getString(versionKey);
        if (stored == version) {
            return true;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, versionKey.toString(), " changed from '", stored, "' to '",
              version, "'");
        return false;
    }
    if (atStart || version.empty()) {
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
          "Previously had no hash algorithm and not at beginning, but just received ", versionKey.toString(),
          " with value \"", version, "\"");
    return false;
}

// Runs once per record, while its integrity version is still empty, and after the consistency and
// account checks have passed. From then on the stored values are what later responses are measured
// against.
void CLIDownloadManager::File::setIntegrityData(const QBHashAlgorithm* masterAlgorithm,
                                                const std::string& version, const QBHashAlgorithm* algorithm,
                                                int64_t hashBlockSize, const std::string& masterVersion,
                                                const std::string& signature,
                                                const QBData& response) {
    CLIFileAttributes& record = *m_fileAttr;
    const std::string algorithmName = algorithm != nullptr ? algorithm->toString() : "SHA1";
    record.setString(StoredRecord::INTEGRITY_HASH_ALGORITHM, algorithmName);
    record.setString(StoredRecord::INTEGRITY_VERSION, version);
    record.setInt64(StoredRecord::HASH_BLOCK_SIZE, hashBlockSize);
    record.setString(StoredRecord::INTEGRITY_SIGNATURE, signature);
    // The master algorithm and version are stored together or not at all. With just one of them on
    // the record, later responses would be checked against half a pair.
    const bool withMaster = !masterVersion.empty() && masterAlgorithm != nullptr;
    if (withMaster) {
        record.setString(StoredRecord::INTEGRITY_MASTER_HASH_ALGORITHM, masterAlgorithm->toString());
        record.setString(StoredRecord::INTEGRITY_MASTER_VERSION, masterVersion);
    }
    std::string line;
    QBStringAppendAll(line, "Received integrity version with algorithm '", algorithmName, "', version '",
                      version, "', hashblock size '", hashBlockSize);
    if (!signature.empty()) {
        QBStringAppendAll(line, "', signature '", signature);
    }
    line += "'";
    if (withMaster) {
        QBStringAppendAll(line, ", masterHashAlgorithm '", masterAlgorithm->toString(), "', masterVersion '",
                          masterVersion, "'");
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, line, " for '", _url, "'");
    // The start time is taken from the origin's Date header, not from the local clock, and an
    // existing one is kept. A missing or unreadable date leaves it unset and does not fail the
    // response.
    if (!record.getData().contains(StoredRecord::START_TIME)) {
        const std::string date = response.getValue(QBHttpResponse::Header::DATE.toString());
        int64_t seconds = 0;
        if (date.empty()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Missing or empty ", "Date", " header in response");
        } else if (!QBTime::getEpochTimeSecFromHttpDate(date, seconds)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Could not parse date header for start time");
        } else {
            record.setDouble(StoredRecord::START_TIME, static_cast<double>(seconds));
        }
    }
    sendInitiateMessageIfNeeded();
}

// ---------------------------------------------------------------- settings and support information

void CLIDownloadManager::File::processSettingsHeader(const std::string& value) {
    // An empty header does not even set GOT_SETTINGS, so the next response is asked again and the
    // state reports stay queued.
    if (value.empty()) {
        return;
    }
    CLIFileAttributes& record = *m_fileAttr;
    std::vector<std::string> tokens;
    QBSplitList(value, " ", tokens, false, true);
    // Peers have to be allowed by a token; without it the download becomes origin-only. "open peer
    // httponly_65536" enables opening the file, leaves ORIGIN_ONLY false and stores 65536 bytes.
    // Case does not matter, and unknown tokens are skipped.
    bool peer = false;
    for (const std::string& token : tokens) {
        if (QBEqualsI(token, "open")) {
            record.setBool(StoredRecord::ENABLE_OPEN_FILE, true);
        } else if (QBEqualsI(token, "nosr")) {
            record.setBool(StoredRecord::DISABLE_STATE_REPORTS, true);
        } else if (QBEqualsI(token, "peer")) {
            peer = true;
        } else if (QBStartsWithI(token, HTTP_ONLY_PREFIX)) {
            std::vector<std::string> pieces;
            QBSplitList(token, "_", pieces, true, false);
            // The token needs exactly one number after the prefix: "httponly_1_2" splits into
            // three pieces and is ignored. A larger number is capped, so "httponly_5000000" stores
            // 1048576.
            if (pieces.size() == 2) {
                const int64_t bytes = QBStringToUInt(pieces[1].c_str());
                record.setInt64(StoredRecord::HTTP_ONLY_BYTES, std::min(bytes, HTTP_ONLY_BYTES_LIMIT));
            }
        }
    }
    record.setBool(StoredRecord::ORIGIN_ONLY, !peer);
    record.setBool(StoredRecord::GOT_SETTINGS, true);
    // Reports made before the settings were known wait in the queue, because the settings may
    // forbid them. Now they are either sent in their order or dropped; the queue is emptied in
    // both cases, so none is sent twice.
    if (!record.test(StoredRecord::DISABLE_STATE_REPORTS)) {
        for (const QBData& message : _queuedStateReports) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Sending queued state reporting message for '", _url,
                  "'.");
            _sharedData.enqueue(CLISharedData::BRAIN_QUEUE, message.serialize());
        }
    }
    _queuedStateReports.clear();
}

void CLIDownloadManager::File::processSupportResourcesHeader(const std::string& name,
                                                             const std::string& url) {
    if (name.empty() || url.empty()) {
        return;
    }
    std::string resourceName = QBUrlDecode(name);
    std::string resourceUrl = QBUrlDecode(url);
    // Trimmed before the key is built, so that stray spaces in a header do not file the same
    // resource under a second key.
    QBTrim(resourceName);
    QBTrim(resourceUrl);
    // The host comes from the download's own URL, not from the support link, so equal resource
    // names on different hosts get separate entries.
    const std::string domain = hostOf(m_fileAttr->getString(StoredRecord::URL));
    const std::string key = QBComposeKey(resourceName, domain);
    // Kept on the record and among the support resources: within the bounds of an origin's texts.
    if (key.size() > CLIAccountBounds::kMaxOriginNameBytes ||
        resourceUrl.size() > CLIAccountBounds::kMaxOriginTextBytes) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping the support resource of '", _url,
              "': ", key.size(), " bytes of name and host and ", resourceUrl.size(),
              " of link, longer than any real one (at most ", CLIAccountBounds::kMaxOriginNameBytes, " and ",
              CLIAccountBounds::kMaxOriginTextBytes, ").");
        return;
    }
    QBSupportResourceCollection* collection = _manager._supportResources;
    QBJsonDictionaryCollection::Record resource;
    if (collection != nullptr) {
        // The size test, the removal and the creation form one step under the lock; otherwise two
        // downloads could both find room and exceed the maximum. A key that is already filed needs
        // no room, so nothing is removed for it.
        QBScopedLock lock(collection->getLock());
        if (!collection->get(key) && collection->size() >= MAX_SUPPORT_RESOURCES) {
            headersForgetOldestSupportResource(*collection);
        }
        resource = collection->getOrCreate(key);
    }
    // Also reached when the manager has no collection. The record's key stays empty then, and a
    // later response may try again.
    if (!resource) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Can't create a Support Resource object for key - ", key);
        return;
    }
    // An empty link marks a resource that was just created. Name and domain are part of the key
    // and are written this once, while the link is replaced with each response that gets here.
    if (resource->getString(QBSupportResource::RESOURCE_URL).empty()) {
        resource->setString(QBSupportResource::RESOURCE_NAME, resourceName);
        resource->setString(QBSupportResource::DOMAIN_NAME, domain);
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Created a new Support Resource object for key - ", key,
              ", resource name = ", resourceName, ", resource url = ", resourceUrl,
              ", domain name = ", domain);
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE,
              "Updated the resource URL for existing Support Resource object for key - ", key);
    }
    // Renewed on each filing, in seconds. This is the time headersForgetOldestSupportResource
    // compares, so a resource filed again lately outlives one that was not.
    resource->setInt64(QBSupportResource::LAST_MODIFIED_TIME, QBGetTimeUsec() / 1000000);
    resource->setString(QBSupportResource::RESOURCE_URL, resourceUrl);
    m_fileAttr->setString(StoredRecord::SUPPORT_RESOURCE_KEY, key);
}

// ---------------------------------------------------------------- hashes of single hash blocks

uint32_t CLIDownloadManager::File::parseIntegrityHashRangeHeader(const std::string& value) {
    // Returns 0 both for a missing header and for one it cannot read, which the caller takes as a
    // hash that covers its block from the start.
    if (value.empty()) {
        return 0;
    }
    static const std::string prefix = "bytes=";
    const size_t at = value.find(prefix);
    // The prefix must be there with at least one character behind it: "bytes=1024" gives 1024,
    // while "bytes=" alone is invalid.
    if (at == std::string::npos || at + prefix.size() >= value.size()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received an invalid '", INTEGRITY_HASH_RANGE,
              "' header value for '", _url, "', value: '", value, "'");
        return 0;
    }
    const uint32_t offset = QBStringToUInt(value.c_str() + at + prefix.size());
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received hash offset '", offset, "' for '", _url, "'");
    return offset;
}

// Hands the hash of one hash block to the checker. Returns true when that hash completed the
// download, which tells onHTTPSuccess to stop; a hash that is ignored gives false and lets the
// response go on.
bool CLIDownloadManager::File::processIntegrityHashHeader(int64_t rangeFirst, const std::string& hash,
                                                          const std::string& hashRange) {
    CLIFileAttributes& record = *m_fileAttr;
    if (m_hashBlockSize <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Hash for '", _url,
              "' received before its hash-block size, ignoring.");
        return false;
    }
    // The start of the response names the hash block its hash belongs to: with hash blocks of
    // 1048576 bytes, a range from 3145728 carries the hash of hash block 3.
    const auto hashblock = static_cast<int32_t>(rangeFirst / m_hashBlockSize);
    QBLOG(CLI_SCHEDULER, INFO, "Got hash? hashBlock '", hashblock, "' hash '", hash, "' current progress '",
          QBBytesToString(record.calc64(StoredRecord::PROGRESS)), "'");
    // The source's scheduler state counts in blocks, not in hash blocks, and is told of the
    // response even when there is no checker to take the hash.
    if (_integritySource && _integritySource->getSourceState()) {
        _integritySource->getSourceState()->onRecvBlock(static_cast<int32_t>(rangeFirst / BLOCK_SIZE));
    }
    if (!m_integrityChecker) {
        return false;
    }
    // A response without a hash settles the matter for its hash block: it is marked unverifiable
    // and does not go on waiting for a hash.
    if (hash.empty()) {
        m_integrityChecker->setUnverifiable(hashblock);
    } else {
        // Base64 text is longer than the bytes it stands for, so a buffer of the text's length is
        // enough: 28 characters hold the 20 bytes of a SHA-1 hash. A failed decoding leaves an
        // empty hash, not a buffer of zeros.
        std::string decoded(hash.size(), '\0');
        const int length = QBFromBase64(hash, decoded.data(), decoded.size());
        decoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
        int64_t offset = parseIntegrityHashRangeHeader(hashRange);
        if (offset != 0 && hashblock != 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received hash offset '", offset, "' for '", _url,
                  "' for hashblock '", hashblock,
                  "', but this should only happen for hashblock 0, ignoring.");
            offset = 0;
        } else if (hashblock == 0 && offset != 0) {
            // The offset must lie inside hash block 0, which a small file ends early.
            const int64_t recordBlockSize = record.calc64(StoredRecord::HASH_BLOCK_SIZE);
            // With hash blocks of 1048576 bytes and a file of 3000, the limit is 3000, so an
            // offset of 2999 is kept and one of 3000 is ignored. An ignored offset becomes 0 and
            // the hash itself is still used.
            const int64_t limit = std::min(recordBlockSize, record.calc64(StoredRecord::SIZE));
            if (offset >= limit) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Hash offset '", offset, "' is >= hash block size '",
                      limit, "' for '", _url, "', ignoring.");
                offset = 0;
            } else {
                record.setInt64(StoredRecord::HASH_OFFSET, offset);
            }
        }
        m_integrityChecker->setIntegrityData(hashblock, decoded, offset);
    }
    // The bytes of a hash block may all be there before its hash arrives, and then no further data
    // would trigger the completion check. Hash block 0 is left to onHTTPSuccess.
    if (hashblock != 0 && m_integrityChecker->isDownloaded(hashblock)) {
        return _checkCompletion();
    }
    return false;
}

// ---------------------------------------------------------------- progress

int64_t CLIDownloadManager::File::_getHttpOnlyBytes() const {
    // The larger of the two counts, so a re-streamed file is not confirmed before progress has
    // covered both: no reserved bytes and a hash offset of 512 give 512.
    return std::max(m_fileAttr->calc64(StoredRecord::HTTP_ONLY_BYTES), m_fileAttr->calc64(StoredRecord::HASH_OFFSET));
}

// Progress moves forward only; an equal or smaller value is ignored. PROGRESS is stored before the
// servable progress is worked out, since _advanceServableProgress reads it back from the record.
void CLIDownloadManager::File::_advanceProgress(int64_t newProgress) {
    CLIFileAttributes& record = *m_fileAttr;
    // After a cut nothing counts until the download is fetched again: the schedulers still know
    // the blocks that the cut took.
    if (_pendingCut || newProgress <= record.calc64(StoredRecord::PROGRESS)) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Advancing progress of '", _url, "' to ", newProgress);
    record.setInt64(StoredRecord::PROGRESS, newProgress);
    _advanceServableProgress(false);
    // The second half of the re-streaming check begun in onHTTPSuccess: the headers matched there,
    // and now the bytes that must come over HTTP have arrived too.
    if (record.test(StoredRecord::RESTREAMING) && newProgress >= _getHttpOnlyBytes()) {
        m_fileAttr->restoreRestreamingState();
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Integrity check for re-streamed file ", _url,
              " is OK and memory buffer bytes acquired, restoring pre-restreaming state.");
        _postTryComplete();
    }
}

// Works out how far local requests may read. With force the verified length is used even if no
// byte came from a peer, provided there is a checker.
void CLIDownloadManager::File::_advanceServableProgress(bool force) {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t progress = record.calc64(StoredRecord::PROGRESS);
    const int64_t peerRecv = record.calc64(StoredRecord::PEER_RECV);
    const int64_t oldServableProgress = record.calc64(StoredRecord::SERVABLE_PROGRESS);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, (peerRecv == 0) || (m_integrityChecker != NULL));
    // Bytes that came from peers are servable only once verified.
    int64_t servableProgress = progress;
    // With progress 900, verified 600 and some bytes from peers, 600 is servable; had all of them
    // come over HTTP, it would be 900 unless forced.
    if (m_integrityChecker && (peerRecv != 0 || force)) {
        servableProgress = m_integrityChecker->getVerifiedRangeLength();
    }
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, servableProgress <= progress);
    // The stored value does not fall here, even when the first peer bytes make the rule stricter:
    // an old value of 700 stays over a new 600. Lowering it is left to _lowerServableToVerified
    // and to the places that forget the data.
    record.setInt64(StoredRecord::SERVABLE_PROGRESS, std::max(servableProgress, oldServableProgress));
    bool advanced = servableProgress > oldServableProgress;
    // In this mode _updateCacheRequests measures by PROGRESS, so a call that follows new progress
    // (force false) counts as an advance, and a forced one, which brings no new bytes, does not.
    if (_disableServableProgress) {
        advanced = !force;
    }
    if (record.test(StoredRecord::STREAMED) && advanced) {
        _updateCacheRequests();
    }
}
