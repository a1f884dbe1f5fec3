/*
 * Assembles an HTTP response from the buffers a caller feeds to read or consume, then answers
 * questions about it. The head is located and parsed, _setBodyExpectation turns it into a byte
 * count, arriving body bytes count that down to zero, and processBody inflates the result if
 * needed. m_headersReceived, m_bytesRemaining and m_error carry the progress between calls, and
 * isComplete is derived from them. A body of open length finishes through
 * forceCompletionDueToClosedConnection instead. The object needs a reset before it can take
 * another response.
 */
#include "QBHttpResponse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "QBCheck.h"
#include "QBGzip.h"
#include "QBLog.h"
#include "QBString.h"

// These objects are built during static initialization, so initializers of globals in other source
// files must not rely on them.
const QBHttpResponse::Header QBHttpResponse::Header::CACHE_CONTROL("Cache-Control");
const QBHttpResponse::Header QBHttpResponse::Header::CONNECTION("Connection");
const QBHttpResponse::Header QBHttpResponse::Header::CONTENT_ENCODING("Content-Encoding");
const QBHttpResponse::Header QBHttpResponse::Header::CONTENT_LENGTH("Content-Length");
const QBHttpResponse::Header QBHttpResponse::Header::CONTENT_RANGE("Content-Range");
const QBHttpResponse::Header QBHttpResponse::Header::DATE("Date");
const QBHttpResponse::Header QBHttpResponse::Header::LOCATION("Location");
const QBHttpResponse::Header QBHttpResponse::Header::PROXY_AUTHENTICATE("Proxy-Authenticate");
const QBHttpResponse::Header QBHttpResponse::Header::SET_COOKIE("Set-Cookie");
const QBHttpResponse::Header QBHttpResponse::Header::X_CACHE("X-Cache");
const QBHttpResponse::Header QBHttpResponse::Header::X_MARROWGATE_AUTH("X-Marrowgate-Auth");
const QBHttpResponse::Header QBHttpResponse::Header::CL_LIST("CL-List");

namespace {

// Any transfer coding (in practice "chunked") hides where the body ends.
constexpr const char* kTransferEncoding = "Transfer-Encoding";

// A length header is decimal digits, nothing else (blanks around them are trimmed by the head).
bool parseLength(const std::string& value, int64_t& length) {
    // The empty check is needed because find_first_not_of also returns npos for an empty string. A
    // sign counts as a non-digit, so "-5" and "+5" are both refused.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = QBStringToInt64(value);
    return true;
}

}  // namespace

QBHttpResponse::QBHttpResponse() = default;

void QBHttpResponse::reset() {
    // Assigning through the base reference replaces just the parsed head; the class's own
    // assignment is deleted, so the other fields are set one by one.
    static_cast<QBData&>(*this) = QBData();
    m_isHead = false;
    m_headersReceived = false;
    m_headScanned = 0;
    m_headTooLarge = false;
    m_body.clear();
    m_bytesRemaining = 0;
    m_bodyLengthKnown = true;
    m_error = false;
}

void QBHttpResponse::setIsHead(bool isHead) {
    // _setBodyExpectation uses the flag as soon as the head is parsed. A later change would leave
    // that length as decided, while isConnectionReusable would already see the new value.
    QBEXPECT(QB_HTTP_RESPONSE, !m_headersReceived);
    m_isHead = isHead;
}

bool QBHttpResponse::_fail() {
    // The error is sticky until reset. Returning false lets callers write "return _fail()" or
    // "processBody() || _fail()".
    m_error = true;
    return false;
}

bool QBHttpResponse::_exceedsMaximum(int64_t bodySize) const {
    // A body of exactly the maximum size is still accepted.
    if (m_maxBodySize > 0 && bodySize > m_maxBodySize) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Body of ", bodySize, " bytes exceeds the maximum of ", m_maxBodySize,
              " bytes");
        return true;
    }
    return false;
}

bool QBHttpResponse::_setBodyExpectation() {
    const std::string& contentLength = Header::CONTENT_LENGTH.toString();
    // This comes before the length headers because a HEAD answer may announce a length without
    // sending a body: "Content-Length: 500" must still give 0 here.
    if (m_isHead) {
        m_bytesRemaining = 0;
        return true;
    }
    if (hasKey(contentLength)) {
        int64_t length = 0;
        if (!parseLength(getValue(contentLength), length)) {
            QBLOG(QB_HTTP_RESPONSE, WARN, "Invalid ", contentLength, " header '", getValue(contentLength),
                  "'");
            return false;
        }
        m_bytesRemaining = length;
        return !_exceedsMaximum(length);
    }
    const int status = getStatusCode();
    const std::string& range = getValue(Header::CONTENT_RANGE.toString());
    if (status == 206 && !range.empty()) {
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = 0;
        if (!parseContentRange(range, last, first, total)) {
            QBLOG(QB_HTTP_RESPONSE, WARN, "Invalid ", Header::CONTENT_RANGE.toString(),
                  " header for status code ", 206, ", value '", range, "'");
            return false;
        }
        // Both ends of the range are inclusive, so "bytes 200-299/1000" means 299 - 200 + 1 = 100
        // body bytes.
        m_bytesRemaining = last - first + 1;
        return !_exceedsMaximum(m_bytesRemaining);
    }
    if (status == 200 || status == 206) {
        if (QBToLower(getValue(Header::CONNECTION.toString())) == CLOSE) {
            QBLOG(QB_HTTP_RESPONSE, INFO, "No ", contentLength, " header for status code ", status,
                  ", so reading a maximum of ", OPEN_LENGTH_LIMIT, " bytes until close");
            // This is a countdown towards the limit, not an expected size. Clearing
            // m_bodyLengthKnown makes read check the owner's maximum as bytes arrive and allows a
            // closed connection to complete the body.
            m_bytesRemaining = OPEN_LENGTH_LIMIT;
            m_bodyLengthKnown = false;
            return true;
        }
    }
    // Without a length the response completes with an empty body; for a 200 answer
    // isConnectionReusable then returns false.
    m_bytesRemaining = 0;
    return true;
}

bool QBHttpResponse::read(const std::string& buffer, size_t& consumed) {
    consumed = 0;
    if (m_error) {
        return false;
    }
    // Returning early keeps read from running processBody twice: Content-Encoding still says gzip
    // once the body has been inflated.
    if (isComplete()) {
        return true;
    }
    if (!m_headersReceived) {
        // A buffer shorter than the part already searched cannot be the same one grown longer, so
        // the search restarts at 0.
        const size_t from = m_headScanned <= buffer.size() ? m_headScanned : 0;
        const size_t headEnd = findHeadEnd(buffer, from);
        // The 4 bytes are the blank-line terminator. A head end found at 65532 just fits (65536 in
        // total), one at 65533 is too long.
        if (headEnd == std::string::npos || headEnd + 4 > MAX_HEAD_SIZE) {
            if (headEnd != std::string::npos || buffer.size() >= MAX_HEAD_SIZE) {
                QBLOG(QB_HTTP_RESPONSE, WARN, "Response head exceeds the maximum of ", MAX_HEAD_SIZE, " bytes");
                m_headTooLarge = true;
                return _fail();
            }
            m_headScanned = buffer.size();
            return true;
        }
        consumed = deserialize(buffer, true, from);
        // This must be set before _setBodyExpectation, whose getStatusCode call returns 0 while
        // the head counts as missing.
        m_headersReceived = true;
        if (!_setBodyExpectation()) {
            return _fail();
        }
    }
    if (m_bytesRemaining > 0) {
        // In the call that parsed the head, consumed is the head's size and the body starts right
        // after it. In later calls it is 0, so the caller must already have dropped the bytes
        // reported before.
        const int64_t available = static_cast<int64_t>(buffer.size() - consumed);
        const int64_t n = available < m_bytesRemaining ? available : m_bytesRemaining;
        // A known length was checked against the maximum when the head arrived; an open one can
        // only be checked as it grows, before the bytes are appended.
        if (!m_bodyLengthKnown && _exceedsMaximum(static_cast<int64_t>(m_body.size()) + n)) {
            return _fail();
        }
        m_body.append(buffer, consumed, static_cast<size_t>(n));
        consumed += static_cast<size_t>(n);
        m_bytesRemaining -= n;
    }
    if (m_bytesRemaining != 0) {
        return true;
    }
    // Reaching zero with an unknown length means the whole open-length limit was used up, not that
    // the body ended.
    if (!m_bodyLengthKnown) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Body size unknown and read maximum bytes ", OPEN_LENGTH_LIMIT);
        return _fail();
    }
    return processBody() || _fail();
}

bool QBHttpResponse::consume(std::string& buffer) {
    size_t consumed = 0;
    const bool ok = read(buffer, consumed);
    // The bytes are removed on failure too: a head with an invalid length is consumed although
    // read returns false.
    buffer.erase(0, consumed);
    return ok;
}

bool QBHttpResponse::isConnectionReusable() const {
    if (!isComplete() || m_error || !m_bodyLengthKnown) {
        return false;
    }
    if (QBEqualsI(getValue(Header::CONNECTION.toString()), CLOSE) || hasKey(kTransferEncoding)) {
        return false;
    }
    // In these cases the end of the response is fixed by the head, so the next response starts at
    // a known byte.
    if (m_isHead || hasKey(Header::CONTENT_LENGTH.toString())) {
        return true;
    }
    const int status = getStatusCode();
    if (status == 206 && !getValue(Header::CONTENT_RANGE.toString()).empty()) {
        return true;
    }
    // Statuses that never carry a body; any other answer without a length ends with the connection.
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool QBHttpResponse::processBody() {
    if (!QBEqualsI(getValue(Header::CONTENT_ENCODING.toString()), GZIP)) {
        return true;
    }
    if (m_body.empty()) {
        return true;
    }
    size_t length = m_body.size();
    // The ungzip call receives the addresses of both pointer and length and may change them, so it
    // works on a malloc block instead of the string's own storage. This method frees whatever
    // block points to afterwards.
    char* block = static_cast<char*>(std::malloc(length));
    if (block == nullptr) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Could not allocate memory for ungzipping");
        return false;
    }
    std::memcpy(block, m_body.data(), length);
    const size_t oldSize = length;
    // A maximum of 0 means no limit, which has to become the largest value here rather than a
    // limit of zero bytes.
    const uint64_t limit = m_maxBodySize > 0 ? static_cast<uint64_t>(m_maxBodySize) : UINT64_MAX;
    QBNetUngzipLimited(&block, &length, limit);
    // Either a null block or a zero length counts as failure; free accepts null, so one path
    // serves both.
    if (block == nullptr || length == 0) {
        std::free(block);
        QBLOG(QB_HTTP_RESPONSE, WARN, "Failed ungzipping buffer");
        return false;
    }
    QBLOG(QB_HTTP_RESPONSE, INFO, "Successfully decompressed ", oldSize, " bytes into ", length, " bytes");
    m_body.assign(block, length);
    std::free(block);
    return true;
}

int QBHttpResponse::getStatusCode() const {
    if (!m_headersReceived) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Retrieving status code when headers are not received");
        return 0;
    }
    std::vector<std::string> tokens;
    // "HTTP/1.1 206 Partial Content" splits into tokens whose second one, "206", is the code.
    QBSplitList(getMethod(), " ", tokens, false, true);
    if (tokens.size() < 2) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Invalid status line '", getMethod(), "'");
        return 0;
    }
    return QBStringToInt(tokens[1]);
}

const QBData& QBHttpResponse::getHeaders() const {
    if (!m_headersReceived) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Retrieving headers when headers are not received");
    }
    return *this;
}

std::string QBHttpResponse::getHeader(const Header& header) const {
    // Going through getHeaders adds its warning when the head has not arrived yet.
    return getHeaders().getValue(header.toString());
}

const std::string& QBHttpResponse::getBody() const {
    if (!isComplete()) {
        // The warning does not stop the call: the caller gets the bytes collected so far, by
        // reference to a member that read and reset change.
        QBLOG(QB_HTTP_RESPONSE, WARN, "Retrieving body when response is not complete");
    }
    return m_body;
}

int64_t QBHttpResponse::extractTotalFileSizeFromHeaders() const {
    // The range takes precedence because a partial answer's Content-Length covers just the part:
    // "bytes 0-99/1000" gives 1000 here, while Content-Length would say 100. An unusable range
    // falls back to that header.
    if (getStatusCode() == 206) {
        const std::string& range = getValue(Header::CONTENT_RANGE.toString());
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = 0;
        if (parseContentRange(range, last, first, total)) {
            return total;
        }
        QBLOG(QB_HTTP_RESPONSE, WARN, "Could not parse ", Header::CONTENT_RANGE.toString(), " header '",
              range, "'");
    }
    return getInt64(Header::CONTENT_LENGTH.toString());
}

// Mind the parameter order: last comes before first. The outputs are filled as parsing proceeds,
// so they may be changed even when the result is false.
bool QBHttpResponse::parseContentRange(const std::string& value, int64_t& last, int64_t& first,
                                       int64_t& total) {
    const size_t start = QBStartsWithI(value, "bytes ") ? 6 : 0;
    first = QBStringToInt64(value.substr(start));
    const size_t dash = value.find('-', start);
    if (dash == std::string::npos) {
        QBLOG(QB_HTTP_RESPONSE, INFO, "Could not find byte range separator character '", "-", "' in '", value,
              "'");
        return false;
    }
    last = QBStringToInt64(value.substr(dash + 1));
    const size_t slash = value.find('/', dash + 1);
    if (slash == std::string::npos) {
        QBLOG(QB_HTTP_RESPONSE, INFO, "Could not find total file size separator character '", "/", "' in '",
              value, "'");
        return false;
    }
    total = QBStringToInt64(value.substr(slash + 1));
    if (total < 0) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Applying hack to negative file size in range value '", value, "'");
        // A size of 3000000000 stored in a signed 32-bit number reads -1294967296; adding
        // 4294967296 restores it.
        total += 4294967296LL;
    }
    return first >= 0 && last >= first && total > last;
}

bool QBHttpResponse::forceCompletionDueToClosedConnection() {
    if (m_error) {
        return false;
    }
    if (isComplete()) {
        QBLOG(QB_HTTP_RESPONSE, WARN, "Already complete, so ignoring");
        return true;
    }
    // The flag starts out true, so this also refuses a connection that closed before the head
    // arrived, and the assertion below holds.
    if (m_bodyLengthKnown) {
        QBLOG(QB_HTTP_RESPONSE, WARN,
              "Can only force completion when the body size is unknown after receiving headers");
        return false;
    }
    QBASSERT(QB_HTTP_RESPONSE, m_headersReceived);
    // Zero makes isComplete true. m_bodyLengthKnown stays false, which keeps isConnectionReusable
    // false.
    m_bytesRemaining = 0;
    return processBody() || _fail();
}
