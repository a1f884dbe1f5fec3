#include "CLIContentMd5Checker.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "QBBase64.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBLog.h"
#include "QBString.h"

using StoredRecord = QBFileAttributes;

CLIContentMd5Checker::CLIContentMd5Checker(CLIIntegrityChecker* integrityChecker,
                                           std::shared_ptr<CLIFileAttributes> record)
    : m_fileAttr(std::move(record)),
      m_hasher(QBHasher::createInstance(QBHashAlgorithm::md5())),
      m_integrityChecker(integrityChecker) {
    QBASSERT(CLI_CONTENT_MD5_CHECKER, m_hasher);
    const std::string saved = m_fileAttr->getString(StoredRecord::CONTENT_MD5_CONTEXT_DATA);
    const bool restored = !saved.empty() && m_hasher->deserialize(saved);
    // Without a state that matches it the stored offset would claim bytes the digest lacks:
    // hashing starts again from the first byte.
    if (!restored && m_fileAttr->calc64(StoredRecord::CONTENT_MD5_HASHED_OFFSET) != 0) {
        QBLOG(CLI_CONTENT_MD5_CHECKER, WARN, "No usable saved md5 state for ", m_fileAttr->getString(StoredRecord::URL),
              ", hashing again from the start.");
        m_fileAttr->erase(StoredRecord::CONTENT_MD5_HASHED_OFFSET);
        m_fileAttr->erase(StoredRecord::CONTENT_MD5_CONTEXT_DATA);
    }
}

CLIContentMd5Checker::~CLIContentMd5Checker() {
    const std::string state = m_hasher->serialize();
    if (state.empty()) {
        m_fileAttr->erase(StoredRecord::CONTENT_MD5_CONTEXT_DATA);
    } else {
        m_fileAttr->setString(StoredRecord::CONTENT_MD5_CONTEXT_DATA, state);
    }
}

bool CLIContentMd5Checker::setExpectedFromHeaders(const QBData& headers) {
    const std::string& value = headers.getValue("Content-MD5");
    if (value.empty()) {
        return false;
    }
    // A digest is 24 characters: one longer than any real one is kept only up to the bound of an
    // origin's texts (at a character's boundary, so that the record stays UTF-8), which matches no
    // digest either, so that the check still fails.
    if (value.size() > CLIAccountBounds::kMaxOriginTokenBytes) {
        const std::string kept = QBUtf8Cut(value, CLIAccountBounds::kMaxOriginTokenBytes);
        QBLOG(CLI_CONTENT_MD5_CHECKER, WARN, "Content-MD5 of ", m_fileAttr->getString(StoredRecord::URL),
              " is ", value.size(), " bytes, longer than any real one: keeping its first ", kept.size(), ".");
        m_fileAttr->setString(StoredRecord::CONTENT_MD5, kept);
        return true;
    }
    m_fileAttr->setString(StoredRecord::CONTENT_MD5, value);
    return true;
}

void CLIContentMd5Checker::update(CLIFileHandle& file) {
    const int64_t end = m_integrityChecker != nullptr ? m_integrityChecker->getVerifiedRangeLength()
                                                      : m_fileAttr->calc64(StoredRecord::PROGRESS);
    int64_t position = m_fileAttr->calc64(StoredRecord::CONTENT_MD5_HASHED_OFFSET);
    if (!m_hasher || end <= position) {
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(end - position, READ_PIECE_SIZE)));
    while (position < end) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(end - position, READ_PIECE_SIZE));
        const int32_t got = file.readForDownload(position, buffer.data(), want);
        if (got != want || !m_hasher->add(buffer.data(), static_cast<size_t>(got))) {
            // What was added so far is recorded below each piece; the rest waits for the next call.
            return;
        }
        position += got;
        // The offset and the state move together, so the digest never holds a byte twice.
        m_fileAttr->setInt64(StoredRecord::CONTENT_MD5_HASHED_OFFSET, position);
        m_fileAttr->setString(StoredRecord::CONTENT_MD5_CONTEXT_DATA, m_hasher->serialize());
    }
}

bool CLIContentMd5Checker::verify() {
    // Finishing the digest closes it; the running state comes back afterwards so that the
    // digest still matches the stored offset should the file go on.
    const std::string running = m_hasher->serialize();
    const std::string digest = m_hasher->computeAddedHash();
    if (!running.empty()) {
        m_hasher->deserialize(running);
    }
    const std::string computed = QBToBase64(digest);
    const int64_t size = m_fileAttr->calc64(StoredRecord::SIZE);
    const int64_t hashed = m_fileAttr->calc64(StoredRecord::CONTENT_MD5_HASHED_OFFSET);
    const std::string expected = m_fileAttr->getString(StoredRecord::CONTENT_MD5);
    const std::string url = m_fileAttr->getString(StoredRecord::URL);
    if (expected.empty()) {
        QBLOG(CLI_CONTENT_MD5_CHECKER, WARN, "Looked for md5sum of ", url, " but no header!");
        return true;
    }
    if (hashed == size && computed == expected) {
        QBLOG(CLI_CONTENT_MD5_CHECKER, INFO, "Good md5sum for ", url, "; \"", computed, "\" did match \"", expected,
              "\" from the Content-MD5 header.");
        m_fileAttr->setString(StoredRecord::VERIFIED_CONTENT_MD5, computed);
        return true;
    }
    if (hashed == size) {
        QBLOG(CLI_CONTENT_MD5_CHECKER, WARN, "Failed to md5sum ", url, "; \"", computed, "\" did not match \"",
              expected, "\" from the Content-MD5 header.");
        return false;
    }
    QBLOG(CLI_CONTENT_MD5_CHECKER, WARN, "Failed to md5sum ", url, "; only checked ", hashed, " of ", size,
          " bytes.");
    return false;
}

void CLIContentMd5Checker::reset() {
    m_fileAttr->erase(StoredRecord::CONTENT_MD5_CONTEXT_DATA);
    m_fileAttr->erase(StoredRecord::CONTENT_MD5_HASHED_OFFSET);
    m_fileAttr->erase(StoredRecord::VERIFIED_CONTENT_MD5);
    m_hasher->close();
}
