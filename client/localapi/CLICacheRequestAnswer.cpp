// CLICacheRequest: readiness, ranges and the answer heads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "CLIActAsOwner.h"
#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLIPlacedDownload.h"
#include "CLIStreamingUrl.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBHttpCannedResponses.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTime.h"

namespace {

constexpr const char* kLineEnd = "\r\n";

// The value without CR, LF and NUL; a value that had any is reported with its line's name.
std::string headerValue(const std::string& value, const char* line) {
    static const std::string kBreaks("\r\n\0", 3);
    if (value.find_first_of(kBreaks) == std::string::npos) {
        return value;
    }
    std::string safe;
    safe.reserve(value.size());
    for (char c : value) {
        if (kBreaks.find(c) == std::string::npos) {
            safe.push_back(c);
        }
    }
    QBLOG(CLI_CACHE_REQUEST, WARN, "Removed line breaks and NUL bytes from the ", line, " line of a served file's head");
    return safe;
}

void appendLine(std::string& head, const char* name, const std::string& value) {
    head.append(name).append(": ").append(headerValue(value, name)).append(kLineEnd);
}

void appendDate(std::string& head) {
    std::string date;
    if (QBTime::getCurrentFormattedDate(date)) {
        appendLine(head, "Date", date);
    } else {
        QBLOG(CLI_CACHE_REQUEST, WARN, "Couldn't get current time in HTTP Date format; omitting date header");
    }
}

// The leading decimal digits as a number; saturates instead of overflowing.
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) {
            return INT64_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Adds the range to the list, merged with every range it overlaps; the merged range takes the
// place of the first of them.
void mergeRange(std::vector<CLICacheRequest::Range>& ranges, CLICacheRequest::Range range) {
    size_t slot = ranges.size();
    bool merged = true;
    while (merged) {
        merged = false;
        for (size_t i = 0; i < ranges.size(); ++i) {
            const CLICacheRequest::Range& other = ranges[i];
            if (range.start < other.start + other.length && other.start < range.start + range.length) {
                const int64_t start = std::min(range.start, other.start);
                const int64_t end = std::max(range.start + range.length, other.start + other.length);
                range = CLICacheRequest::Range{start, end - start, 0};
                slot = std::min(slot, i);
                ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
                merged = true;
                break;
            }
        }
    }
    ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(std::min(slot, ranges.size())), range);
}

}  // namespace

// ---- Ranges ----

std::vector<CLICacheRequest::Range> CLICacheRequest::parseByteRanges(bool hasRange, const std::string& value,
                                                                     int64_t size) {
    static const std::string kUnit = "bytes=";
    std::vector<Range> ranges;
    if (!hasRange) {
        return ranges;
    }
    if (value.compare(0, kUnit.size(), kUnit) != 0) {
        QBLOG(CLI_CACHE_REQUEST, WARN, "Ignoring invalid range: ", value);
        return ranges;
    }
    if (static_cast<size_t>(std::count(value.begin(), value.end(), ',')) >= MAX_RANGE_PIECES) {
        QBLOG(CLI_CACHE_REQUEST, WARN, "Ignoring range of more than ", static_cast<unsigned long>(MAX_RANGE_PIECES),
              " pieces.");
        return ranges;
    }
    size_t position = kUnit.size();
    while (position <= value.size()) {
        size_t comma = value.find(',', position);
        if (comma == std::string::npos) {
            comma = value.size();
        }
        std::string piece;
        for (size_t i = position; i < comma; ++i) {
            if (value[i] != ' ' && value[i] != '\t') {
                piece.push_back(value[i]);
            }
        }
        position = comma + 1;
        if (piece.empty()) {
            continue;
        }
        const size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            QBLOG(CLI_CACHE_REQUEST, WARN, "Ignoring invalid range: ", value);
            return {};
        }
        int64_t start = 0;
        int64_t end = size - 1;
        if (dash == 0) {
            start = size - leadingNumber(piece.substr(1));
        } else {
            start = leadingNumber(piece);
            if (dash + 1 < piece.size()) {
                end = leadingNumber(piece.substr(dash + 1));
            }
        }
        if (start < 0) {
            start = 0;
        }
        if (end >= size) {
            end = size - 1;
        }
        if (end < start) {
            QBLOG(CLI_CACHE_REQUEST, WARN, "Ignoring invalid range: ", value);
            return {};
        }
        QBLOG(CLI_CACHE_REQUEST, INFO, "Parsed range '", piece, "' into ", start, "-", end);
        mergeRange(ranges, Range{start, end - start + 1, 0});
    }
    if (ranges.size() > MAX_RANGES) {
        QBLOG(CLI_CACHE_REQUEST, WARN, "Ignoring range of ", static_cast<unsigned long>(ranges.size()),
              " parts (at most ", static_cast<unsigned long>(MAX_RANGES), "): ", QBUtf8Cut(value, 200));
        return {};
    }
    return ranges;
}

void CLICacheRequest::_computeByteRanges(int64_t size) {
    const std::vector<Range> ranges = parseByteRanges(m_hasRange, m_requestHead.getValue("Range"), size);
    m_rangeQueue.clear();
    m_totalRangeBytes = 0;
    m_multipart = false;
    if (ranges.empty()) {
        // No usable range (also "bytes=" with no piece at all): the whole file.
        m_rangeQueue.push_back(Range{0, size, 0});
        return;
    }
    for (const Range& range : ranges) {
        m_rangeQueue.push_back(range);
        m_totalRangeBytes += range.length;
    }
    if (m_rangeQueue.size() > 1) {
        m_multipart = true;
        m_multipartBoundary.clear();
        for (size_t i = 0; i < BOUNDARY_DIGITS; ++i) {
            m_multipartBoundary.push_back(static_cast<char>('0' + QBRandom() % 10));
        }
        QBLOG(CLI_CACHE_REQUEST, INFO, "Multi-part response will consist of ",
              static_cast<unsigned long>(m_rangeQueue.size()), "parts.");
    }
    QBLOG(CLI_CACHE_REQUEST, INFO, "m_totalRangeBytes == ", m_totalRangeBytes);
}

// ---- Heads ----

void CLICacheRequest::_constructResponseHeader(int64_t size) {
    std::string head;
    if (m_totalRangeBytes != 0) {
        head += "HTTP/1.1 206 Partial Content\r\n";
        if (m_multipart) {
            QBASSERT(CLI_CACHE_REQUEST, m_multipartBoundary.size() > 0);
            head += "Content-type: multipart/byteranges; boundary=" + m_multipartBoundary + kLineEnd;
        } else {
            QBASSERT(CLI_CACHE_REQUEST, m_rangeQueue.size() == 1);
            const Range& range = m_rangeQueue.front();
            head += "Content-Length: " + QBToString(range.length) + kLineEnd;
            head += "Content-Range: bytes " + QBToString(range.start) + "-" +
                    QBToString(range.start + range.length - 1) + "/" + QBToString(size) + kLineEnd;
        }
    } else {
        head += "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + QBToString(size) + kLineEnd;
        appendLine(head, "Content-Type", m_fileAttributes->getString(CLIFileAttributes::CONTENT_TYPE));
        appendLine(head, "Content-Disposition", m_fileAttributes->getString(CLIFileAttributes::CONTENT_DISPOSITION));
    }
    appendDate(head);
    appendLine(head, "Server", m_globalData.getString(CLIGlobalData::WEB_SERVER));
    head += "Accept-Ranges: bytes\r\n";
    // A page served from here would otherwise run as the local API's own origin.
    head += "Content-Security-Policy: sandbox\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (m_multipart) {
        // Without a length the multipart body ends only where the connection does.
        head += "Connection: close\r\n";
        m_closeAfterAnswer = true;
    } else {
        head += _connectionLine() + kLineEnd;
    }
    head += kLineEnd;
    if (m_multipart) {
        head += _partHeader(m_rangeQueue.front(), size);
    }
    m_responseBuffer += head;
}

std::string CLICacheRequest::_connectionLine() const {
    // The local connection keeps only a socket whose request asked for keep-alive.
    if (CLILocalhostConnection::asksForKeepAlive(m_requestHead)) {
        return "Connection: " + headerValue(m_requestHead.getValue("Connection"), "Connection");
    }
    return CLILocalhostConnection::connectionLine(false);
}

std::string CLICacheRequest::_partHeader(const Range& range, int64_t size) const {
    std::string part = "--" + m_multipartBoundary + kLineEnd;
    appendLine(part, "Content-Type", m_fileAttributes->getString(CLIFileAttributes::CONTENT_TYPE));
    part += "Content-Range: bytes " + QBToString(range.start) + "-" + QBToString(range.start + range.length - 1) +
            "/" + QBToString(size) + kLineEnd;
    part += kLineEnd;
    return part;
}

void CLICacheRequest::_constructForbiddenResponse() {
    std::string head = "HTTP/1.1 403 Forbidden\r\n";
    appendDate(head);
    appendLine(head, "Server", m_globalData.getString(CLIGlobalData::WEB_SERVER));
    head += "Connection: close\r\n";
    head += "Content-Length: 0\r\n";
    head += kLineEnd;
    m_responseBuffer += head;
    m_closeAfterAnswer = true;
}

// ---- Readiness ----

bool CLICacheRequest::_readyToServeFile() {
    if (m_fd >= 0 && m_started) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File for '", m_url, "' is open, ready for serving.");
        return true;
    }
    if (&m_fileAttributes->getState() == &QBFileState::S_FORBIDDEN) {
        _constructForbiddenResponse();
        m_done = true;
        return false;
    }
    // Another account's download at a path of its own is played from the origin, at once.
    if (!m_started && (m_toOrigin || !CLIPlacedDownload::mayServeAccount(*m_fileAttributes, _cachePath(), m_caller))) {
        _redirectToOrigin("it is placed at a path of another account's");
        return false;
    }
    if (!m_started && _redirectServed()) {
        return false;
    }
    const int64_t size = m_fileAttributes->calc64(CLIFileAttributes::SIZE);
    if (size == 0) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File size for '", m_url, "' is unknown, not ready for serving.");
        return false;
    }
    if (m_fileAttributes->getString(CLIFileAttributes::PATH).empty()) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File for '", m_url, "' has no path set, not ready for serving.");
        return false;
    }
    if (getServableBytes() <= 0) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File for '", m_url, "' has no servable progress, not ready for serving.");
        return false;
    }
    if (!m_fileHandle) {
        if (&m_fileAttributes->getState() != &QBFileState::S_COMPLETE) {
            QBLOG(CLI_CACHE_REQUEST, TRACE, "No open handle for '", m_url, "' and not COMPLETE, not ready for serving.");
            return false;
        }
        // The request's own descriptor is all a COMPLETE file needs. No CLIFileHandle is made
        // here: a download that later takes the request in must keep its own.
        QBLOG(CLI_CACHE_REQUEST, TRACE, "Creating new file handle for '", m_url, "' in COMPLETE.");
    }
    if (m_fd < 0 && !_openDescriptor()) {
        return false;
    }
    if (m_started) {
        return true;
    }
    if (!_dataFileWhole(getServableBytes())) {
        // Cut under the download, which fetches it again (the serve asked it to run).
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File for '", m_url, "' is shorter than it must be, not ready for serving.");
        return false;
    }
    m_started = true;
    m_readBuffer.resize(CHUNK_BYTES);
    if (!m_headOnly) {
        _computeByteRanges(size);
    }
    const size_t before = m_responseBuffer.size();
    _constructResponseHeader(size);
    QBLOG(CLI_CACHE_REQUEST, INFO, "Sending HTTP response for cached file '", m_url, "':\r\n",
          m_responseBuffer.substr(before));
    if (m_headOnly) {
        QBLOG(CLI_CACHE_REQUEST, INFO, "Finished sending HEAD response for '", m_url, "'");
        m_done = true;
        return false;
    }
    return true;
}

bool CLICacheRequest::_openDescriptor() {
    // (A request that opens its file at the first try never looks at the clock here.)
    if (m_openRetryUsec != 0) {
        const int64_t now = QBGetTimeUsec();
        if (now < m_openRetryUsec && now >= m_openRetryUsec - OPEN_RETRY_USEC) {
            return false;
        }
    }
    if (_tryOpenDescriptor()) {
        m_openRetryUsec = 0;
        return true;
    }
    m_openRetryUsec = QBGetTimeUsec() + OPEN_RETRY_USEC;
    return false;
}

bool CLICacheRequest::_tryOpenDescriptor() {
    const std::string path = m_fileAttributes->getString(CLIFileAttributes::PATH);
    // The file may lie in a user's folder: never reached through a link swapped in for a folder
    // on its way, nor one at its own name.
    int fd = -1;
    {
        // Read with the rights of the account that asked for the serve where a caller named the
        // path: a player reads only what its account may read.
        const CLICaller::Scope acting(m_caller);
        CLIActAsOwner::inFolderOf(*m_fileAttributes, path, [&](const PlatformDirHandle& folder) {
            fd = folder.openEntry(folder.name(), O_RDONLY | O_NONBLOCK);
            return fd >= 0;
        });
    }
    if (fd < 0) {
        // Once until it opens again: a waiting request tries again and again.
        const int error = errno;
        if (!m_openFailureLogged) {
            m_openFailureLogged = true;
            QBLOG(CLI_CACHE_REQUEST, INFO, "Unable to open '", path, "' for serving '", m_url, "': ",
                  std::strerror(error), "; trying again every ", OPEN_RETRY_USEC / 1000, " ms.");
        } else {
            QBLOG(CLI_CACHE_REQUEST, TRACE, "Still unable to open '", path, "' for serving '", m_url, "': ",
                  std::strerror(error));
        }
        return false;
    }
    if (m_openFailureLogged) {
        m_openFailureLogged = false;
        QBLOG(CLI_CACHE_REQUEST, INFO, "Opened '", path, "' for serving '", m_url, "' again.");
    }
    PlatformFileId file;
    const struct stat& st = file.status();
    if (PlatformFileId::ofDescriptor(fd, file) != 0 || !S_ISREG(st.st_mode)) {
        QBLOG(CLI_CACHE_REQUEST, WARN, "Not serving '", path, "' for '", m_url, "': not a regular file");
        ::close(fd);
        return false;
    }
    if (!CLIPlacedDownload::mayServe(*m_fileAttributes, _cachePath(), m_caller, fd, st)) {
        // Bytes that an account other than the player's and root's may write (its mode, its
        // access list or the accounts of its group say so) are never served as the download.
        QBLOG(CLI_CACHE_REQUEST, WARN, "Not serving '", path, "' for '", m_url, "' to ", m_caller.describe(),
              ": an account other than the player's may write it.");
        ::close(fd);
        m_toOrigin = true;
        return false;
    }
    if (st.st_nlink > 1) {
        // The service never gives a download's file a second name: a user who made one may have
        // made it a name of somebody else's file, put in the download's place.
        QBLOG(CLI_CACHE_REQUEST, WARN, "Not serving '", path, "' for '", m_url, "': it has another name as well");
        ::close(fd);
        return false;
    }
    if (CLIEngineQueue::isCompleteOverOtherBytes(*m_fileAttributes, file)) {
        // Other bytes were written over the finished download: they are never served as it. The
        // engine fetches it again, and this request waits for it (or goes to the origin).
        QBLOG(CLI_CACHE_REQUEST, WARN, "Not serving '", path, "' for '", m_url, "': it holds ",
              static_cast<long long>(st.st_size), " bytes, not the download's ",
              m_fileAttributes->calc64(CLIFileAttributes::SIZE));
        ::close(fd);
        const CLICaller::Scope acting(m_caller);  // its look at the path is the caller's too
        CLIEngineQueue::requestRefetch(*m_fileAttributes, true);
        return false;
    }
    if (!CLIDataFile::isOwnFile(*m_fileAttributes, file)) {
        // Not the file the download made: what another account or program put at its name is
        // never served as the download.
        QBLOG(CLI_CACHE_REQUEST, WARN, "Not serving '", path, "' for '", m_url,
              "': it is not the download's own file");
        ::close(fd);
        return false;
    }
    if (&m_fileAttributes->getState() == &QBFileState::S_COMPLETE &&
        _cutIntoFinishedFile(fd, 0, m_fileAttributes->calc64(CLIFileAttributes::SIZE))) {
        // A hole cut into the finished download (logged): its zeros are never served as it. As
        // for other bytes written over it, the engine fetches it again.
        ::close(fd);
        const CLICaller::Scope acting(m_caller);
        CLIEngineQueue::requestRefetch(*m_fileAttributes, true);
        return false;
    }
    m_fd = fd;
    return true;
}

int64_t CLICacheRequest::_lengthNeeded(int64_t end) const {
    // A finished download's file is never shorter than its size, nor a running one's than the
    // length its download gave it: a shorter one was cut, and what lay past the cut is gone.
    if (&m_fileAttributes->getState() == &QBFileState::S_COMPLETE) {
        return m_fileAttributes->calc64(CLIFileAttributes::SIZE);
    }
    if (m_file != nullptr && m_file->hasPendingCut()) {
        return INT64_MAX;  // nothing of that file is the download's any more
    }
    // (Bytes below the memory-buffer length live in memory only.)
    const int64_t inFile = m_fileHandle && end <= m_fileHandle->getMemBufLen() ? 0 : end;
    return std::max(inFile, m_file != nullptr ? m_file->getDataFileLength() : 0);
}

bool CLICacheRequest::_dataFileShort(int64_t end) const {
    struct stat st;
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 && static_cast<int64_t>(st.st_size) < _lengthNeeded(end);
}

bool CLICacheRequest::_dataFileWhole(int64_t end) {
    if (!_dataFileShort(end)) {
        return true;
    }
    ::close(m_fd);
    m_fd = -1;
    return _openDescriptor() && !_dataFileShort(end);
}

// ---- Redirect ----

int64_t CLICacheRequest::_redirectWaitMs() const {
    int64_t wait = CLIConfig::StreamRedirTimeoutMS.calc64(m_config);
    // The path of the request line: "/ms/..." or "/adobe/..." for a rewritten media URL.
    const std::string& line = m_requestHead.getMethod();
    const size_t first = line.find(' ');
    if (first != std::string::npos) {
        const size_t second = line.find(' ', first + 1);
        const std::string path = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                    : second - first - 1);
        if (CLIStreamingUrl::isStreamingFragmentUrl(path, false)) {
            wait = std::min(wait, CLIConfig::StreamFragmentRedirTimeoutMS.calc64(m_config));
        }
    }
    return wait;
}

bool CLICacheRequest::_redirectServed() {
    const int64_t waitMs = _redirectWaitMs();
    const int64_t now = QBGetTimeUsec();
    if (now <= m_createdUsec + waitMs * 1000) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "Still didn't find download after ", (now - m_createdUsec) / 1000000, "s");
        return false;
    }
    QBLOG(CLI_CACHE_REQUEST, WARN, "Can't find cache file '", m_url, "' in qb_fileAttributes after timeout of ",
          waitMs, " milliseconds, redirecting straight to origin URL. (Time now:", now, ", request came in: ",
          m_createdUsec, ")");
    _redirectToOrigin(nullptr);
    return true;
}

void CLICacheRequest::_redirectToOrigin(const char* why) {
    if (why != nullptr) {
        QBLOG(CLI_CACHE_REQUEST, INFO, "Sending the player of '", m_url, "' (", m_caller.describe(),
              ") to the origin URL: ", why, ".");
    }
    m_responseBuffer +=
        QBNetHttpResponse302(m_url, m_globalData.getString(CLIGlobalData::WEB_SERVER), {_connectionLine()});
    m_done = true;
}

std::string CLICacheRequest::_cachePath() const {
    return m_globalData.getString(CLIGlobalData::CACHE_PATH);
}
