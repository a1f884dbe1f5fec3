// An HTTP response assembled from received bytes: the head parsed into the QBData part (add
// mode: repeated headers all remain, getValue gives the first), the body length decided from
// "Content-Length", a 206 answer's "Content-Range" or "Connection: close", the body collected,
// and a gzip body inflated at the end. Chunked transfer coding is not decoded.
//
// A response ends in an error state (read returns false from then on) for a head that does not
// end within MAX_HEAD_SIZE bytes, a "Content-Length"
// that is negative or not a decimal number, an invalid range of a 206 answer, a body beyond the
// owner's maximum, a gzip body that does not inflate, or a body of open length that reaches
// 4294967296 bytes. Log lines go to the channel QB_HTTP_RESPONSE.
#pragma once

#include <cstdint>
#include <string>

#include "QBData.h"
#include "QBEnumeration.h"

class QBHttpResponse : public QBData {
public:
    class Header;

    static constexpr const char* CLOSE = "close";
    static constexpr const char* GZIP = "gzip";
    // The most bytes a body of open length (read until the connection closes) may have.
    static constexpr int64_t OPEN_LENGTH_LIMIT = 4294967296LL;
    // The most bytes a head may take, its empty last line included.
    static constexpr size_t MAX_HEAD_SIZE = 65536;

    QBHttpResponse();
    QBHttpResponse(const QBHttpResponse&) = delete;
    QBHttpResponse& operator=(const QBHttpResponse&) = delete;

    // Back to the state of construction (the maximum body size stays).
    void reset();
    // Set before the head arrives: the answer to a HEAD request has no body.
    void setIsHead(bool isHead);
    // The largest body (as received, and once inflated) the owner accepts; 0 for no limit of
    // its own. Stays across reset.
    void setMaxBodySize(int64_t maxBodySize) { m_maxBodySize = maxBodySize; }
    int64_t getMaxBodySize() const { return m_maxBodySize; }

    // Takes what it can use from the front of the buffer: the head once it is complete, then
    // body bytes. consumed says how many; the rest belongs to the caller. False on an error.
    // Until the head is complete the caller keeps the bytes it gave and only appends to them:
    // each call looks for the head's end among the new bytes only.
    bool read(const std::string& buffer, size_t& consumed);
    // read, then removes the consumed bytes from the buffer.
    bool consume(std::string& buffer);

    // The head is in and no body bytes remain; never in the error state.
    bool isComplete() const { return m_headersReceived && m_bytesRemaining == 0 && !m_error; }
    bool isError() const { return m_error; }
    bool headersReceived() const { return m_headersReceived; }
    // The error was a head longer than MAX_HEAD_SIZE.
    bool isHeadTooLarge() const { return m_headTooLarge; }
    // The body runs until the connection closes.
    bool isBodyLengthKnown() const { return m_bodyLengthKnown; }
    // Whether the connection may carry a further exchange once this response is complete: not
    // after an error, "Connection: close", a chunked answer, or a body whose end only the
    // closing connection marks (no length for a status that has a body).
    bool isConnectionReusable() const;

    // Inflates a gzip body in place; true also when there is nothing to do.
    bool processBody();

    // The second token of the status line as a number; 0 with a warning before the head or for
    // a line without one.
    int getStatusCode() const;
    bool isOk() const { return getStatusCode() == 200; }

    const QBData& getHeaders() const;
    std::string getHeader(const Header& header) const;
    const std::string& getBody() const;
    int64_t getBytesRemaining() const { return m_bytesRemaining; }

    // The whole file's size: the total of a 206 answer's range, else "Content-Length" (0 when
    // missing or not a number).
    int64_t extractTotalFileSizeFromHeaders() const;
    // "bytes first-last/total" (the "bytes " is optional). A negative total written by a
    // 32-bit server is made right by adding 2^32. True only for first >= 0, last >= first and
    // total > last.
    static bool parseContentRange(const std::string& value, int64_t& last, int64_t& first, int64_t& total);

    // The connection closed while reading a body of open length: the body is complete.
    bool forceCompletionDueToClosedConnection();

private:
    bool _fail();
    bool _setBodyExpectation();
    bool _exceedsMaximum(int64_t bodySize) const;

    bool m_isHead = false;
    bool m_headersReceived = false;
    // Bytes of the caller's buffer already searched for the head's end.
    size_t m_headScanned = 0;
    bool m_headTooLarge = false;
    std::string m_body;
    int64_t m_bytesRemaining = 0;
    bool m_bodyLengthKnown = true;
    bool m_error = false;
    int64_t m_maxBodySize = 0;
};

// The response headers that the system reads; the value's name is the header name.
class QBHttpResponse::Header : public QBEnumeration {
public:
    explicit Header(std::string name) : QBEnumeration(std::move(name)) {}

    static const Header CACHE_CONTROL;
    static const Header CONNECTION;
    static const Header CONTENT_ENCODING;
    static const Header CONTENT_LENGTH;
    static const Header CONTENT_RANGE;
    static const Header DATE;
    static const Header LOCATION;
    static const Header PROXY_AUTHENTICATE;
    static const Header SET_COOKIE;
    static const Header X_CACHE;
    static const Header X_MARROWGATE_AUTH;
    static const Header CL_LIST;
};
