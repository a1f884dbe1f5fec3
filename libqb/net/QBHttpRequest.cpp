/*
 * Builds, checks and rewrites the head of an outgoing HTTP request and hands out its body in
 * pieces. The request line lives in the method line of the QBData base, so each change to it goes
 * through replaceMethodLine, while string header values pass acceptHeaderValue before they are
 * stored. The functions that fill in a URL or follow a redirect finish their checks before their
 * first change, so a refusal leaves the request as it was. The body starts out as text; setBody
 * switches to a file that the request then owns, reads forward and can rewind for another sending.
 */
#include "QBHttpRequest.h"

#include <cerrno>

#include "QBCheck.h"
#include "QBEscape.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBUrlCredentialsManager.h"

// These constants are built at program start, in no fixed order relative to globals of other
// source files, so the constructors of such globals must not rely on them.
const QBHttpRequest::Header QBHttpRequest::Header::ACCEPT_ENCODING("Accept-Encoding");
const QBHttpRequest::Header QBHttpRequest::Header::AUTHORIZATION("Authorization");
const QBHttpRequest::Header QBHttpRequest::Header::CACHE_CONTROL("Cache-Control");
const QBHttpRequest::Header QBHttpRequest::Header::CONNECTION("Connection");
const QBHttpRequest::Header QBHttpRequest::Header::CONTENT_ENCODING("Content-Encoding");
const QBHttpRequest::Header QBHttpRequest::Header::CONTENT_LENGTH("Content-Length");
const QBHttpRequest::Header QBHttpRequest::Header::COOKIE("Cookie");
const QBHttpRequest::Header QBHttpRequest::Header::HOST("Host");
const QBHttpRequest::Header QBHttpRequest::Header::IF_MODIFIED_SINCE("If-Modified-Since");
const QBHttpRequest::Header QBHttpRequest::Header::PRAGMA("Pragma");
const QBHttpRequest::Header QBHttpRequest::Header::PROXY_AUTHORIZATION("Proxy-Authorization");
const QBHttpRequest::Header QBHttpRequest::Header::RANGE("Range");
const QBHttpRequest::Header QBHttpRequest::Header::REFERER("Referer");
const QBHttpRequest::Header QBHttpRequest::Header::USER_AGENT("User-Agent");
const QBHttpRequest::Header QBHttpRequest::Header::X_MARROWGATE_CLIENTGUID("X-Marrowgate-ClientGUID");
const QBHttpRequest::Header QBHttpRequest::Header::X_OVRANE_REQUEST_ID("X-Ovrane-Request-ID");

const QBHttpRequest::HttpMethod QBHttpRequest::HttpMethod::GET("GET");
const QBHttpRequest::HttpMethod QBHttpRequest::HttpMethod::HEAD("HEAD");
const QBHttpRequest::HttpMethod QBHttpRequest::HttpMethod::PUT("PUT");

// The values hold the bare number; makeRequestLine puts "HTTP/" in front.
const QBHttpRequest::HttpVersion QBHttpRequest::HttpVersion::V1_0("1.0");
const QBHttpRequest::HttpVersion QBHttpRequest::HttpVersion::V1_1("1.1");

namespace {

// The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
bool holdsLineBreakOrNul(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Replaces the method line and keeps every header. The head has no other way to change its
// first line, so it makes a round trip through its wire form, which keeps names, values and
// their order (values are trimmed, as they are on the wire anyway).
void replaceMethodLine(QBData& head, const std::string& line) {
    const std::string text = head.serialize();
    std::string trimmedLine = line;
    QBTrim(trimmedLine);
    // Everything before the first CR LF is swapped and that CR LF stays with the headers: "GET /a
    // HTTP/1.1\r\nhost:x\r\n\r\n" with the line "HEAD /b HTTP/1.0" becomes "HEAD /b
    // HTTP/1.0\r\nhost:x\r\n\r\n". Escaping the line keeps a CR LF inside it from starting a
    // header of its own.
    head.deserialize(QBEscapeString(trimmedLine, "\r\n\t") + text.substr(text.find("\r\n")), true);
}

bool hasAbsoluteTarget(const std::string& target) {
    return QBIsHttpUrl(target);
}

}  // namespace

QBHttpRequest::QBHttpRequest() = default;

// The base class parses the head without this class's check, so the constructor walks the raw
// header lines a second time and takes out what setValue would have refused.
QBHttpRequest::QBHttpRequest(const std::string& text) {
    const size_t headLength = deserialize(text, true);
    if (headLength == 0) {
        return;
    }
    m_bodyText = text.substr(headLength);
    // Headers whose value unescapes to a line break or a NUL are refused like any other.
    const std::string head = text.substr(0, headLength - 4);
    size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An escaped colon belongs to the name, so the line is split before it is unescaped.
        const size_t colon = QBFindUnescaped(line, ':', 0);
        if (colon != std::string::npos) {
            std::string name = QBUnescapeString(line.substr(0, colon));
            // The test needs the unescaped value: on the wire a line break is present only in its
            // escaped form and would not be found.
            std::string value = QBUnescapeString(line.substr(colon + 1));
            QBTrim(name);
            QBTrim(value);
            if (!_acceptValue(name, value)) {
                QBData::removeValue(name);
            }
        }
        // After the last line end is npos, which ends the loop.
        start = end;
    }
}

QBHttpRequest::~QBHttpRequest() {
    closeBodyFile();
}

bool QBHttpRequest::_acceptValue(const std::string& name, const std::string& value) const {
    return acceptHeaderValue(name, value);
}

bool QBHttpRequest::acceptHeaderValue(const std::string& name, const std::string& value) {
    if (holdsLineBreakOrNul(value)) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Refusing value of header '", name,
              "': it holds a line break or a NUL byte; header left out");
        return false;
    }
    return true;
}

// The check runs before the base class is touched, so a refusal leaves an earlier entry in place.
// The call to the base must stay qualified, or the method would call itself without end.
bool QBHttpRequest::setValue(const std::string& name, const std::string& value) {
    if (!_acceptValue(name, value)) {
        return false;
    }
    QBData::setValue(name, value);
    return true;
}

// A null pointer is stored as an empty value.
bool QBHttpRequest::setValue(const std::string& name, const char* value) {
    return setValue(name, std::string(value != nullptr ? value : ""));
}

// The text of a number cannot hold a line break or a NUL, so the integer overloads skip the check
// and return true.
bool QBHttpRequest::setValue(const std::string& name, int value) {
    QBData::setValue(name, value);
    return true;
}

bool QBHttpRequest::setValue(const std::string& name, int64_t value) {
    QBData::setValue(name, value);
    return true;
}

bool QBHttpRequest::addValue(const std::string& name, const std::string& value) {
    if (!_acceptValue(name, value)) {
        return false;
    }
    QBData::addValue(name, value);
    return true;
}

bool QBHttpRequest::setValue(const Header& header, const std::string& value) {
    return setValue(header.toString(), value);
}

const std::string& QBHttpRequest::getValue(const Header& header) const {
    return QBData::getValue(header.toString());
}

bool QBHttpRequest::setCommonAttributes(QBHttpRequest& request, const std::string& url,
                                        const HttpMethod& method, const HttpVersion& version,
                                        const std::string& userAgent) {
    std::string protocol;
    std::string host;
    std::string path;
    if (!QBNet::httpUrlSplit(url, protocol, host, path)) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Improper format for absolute URI '", url, "'");
        return false;
    }
    // Both values are tested before the request line is written; testing them later could leave a
    // new line next to an old host.
    if (!request._acceptValue(Header::HOST.toString(), host) ||
        !request._acceptValue(Header::USER_AGENT.toString(), userAgent)) {
        return false;
    }
    makeRequestLine(request, QBNet::httpRequestTarget(path), method, version);
    request.setValue(Header::HOST, host);
    // An empty user agent leaves a "User-Agent" that is already set as it is.
    if (!userAgent.empty()) {
        request.setValue(Header::USER_AGENT, userAgent);
    }
    return true;
}

void QBHttpRequest::makeRequestLine(QBHttpRequest& request, const std::string& path, const HttpMethod& method,
                                    const HttpVersion& version) {
    replaceMethodLine(request, method.toString() + " " + path + " " + "HTTP/" + version.toString());
}

// Unlike in makeRequestLine, the version is the whole token, such as "HTTP/1.1", just as
// extractRequestLine delivers it.
void QBHttpRequest::setRequestLine(QBHttpRequest& request, const std::string& target,
                                   const std::string& method, const std::string& version) {
    replaceMethodLine(request, method + " " + target + " " + version);
}

bool QBHttpRequest::extractRequestLine(const std::string& line, std::string& method, std::string& target,
                                       std::string& version) {
    std::vector<std::string> tokens;
    QBSplitList(line, " ", tokens, false, true);
    // A target with a raw blank is refused here: "GET /a b HTTP/1.1" gives 4 tokens. The output
    // arguments are then left unchanged.
    if (tokens.size() != 3) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Did not parse request line into exactly 3 tokens, got ", tokens.size());
        return false;
    }
    method = tokens[0];
    target = tokens[1];
    version = tokens[2];
    return true;
}

bool QBHttpRequest::getRequestTarget(const std::string& line, std::string& target) {
    std::string method;
    std::string version;
    return extractRequestLine(line, method, target, version);
}

// The comparison is case-sensitive, so "head" does not count. A malformed line also gives false,
// which a caller cannot tell from another method.
bool QBHttpRequest::isHeadRequest(const std::string& line) {
    std::string method;
    std::string target;
    std::string version;
    return extractRequestLine(line, method, target, version) && method == HttpMethod::HEAD.toString();
}

bool QBHttpRequest::serializeHeadersForNonConnectProxy(std::string& out, const std::string& pathPrefix,
                                                       QBHttpRequest& request, const std::string* username,
                                                       const std::string* password) {
    if (pathPrefix.empty()) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Path prefix is empty");
        return false;
    }
    // Kept as a copy, because the request's own line may be replaced below and has to be put back.
    const std::string savedLine = request.getMethod();
    std::vector<std::string> tokens;
    QBSplitList(savedLine, " ", tokens, false, true);
    if (tokens.size() != 3) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Invalid request-line '", QBEscapeForLog(savedLine), "'");
        return false;
    }
    if (!hasAbsoluteTarget(tokens[1])) {
        setRequestLine(request, pathPrefix + tokens[1], tokens[0], tokens[2]);
    }
    bool setAuthorization = false;
    if (username != nullptr && password != nullptr) {
        setAuthorization =
            request.setValue(Header::PROXY_AUTHORIZATION, makeBasicAuthorization(*username, *password));
    }
    // The request has to be serialized while the proxy form is in place; the steps after this one
    // undo it.
    out = request.serialize();
    // Without credentials passed in, nothing is removed, and a "Proxy-Authorization" set earlier
    // both goes out and stays.
    if (setAuthorization) {
        request.removeValue(Header::PROXY_AUTHORIZATION.toString());
    }
    if (request.getMethod() != savedLine) {
        replaceMethodLine(request, savedLine);
    }
    return true;
}

bool QBHttpRequest::updateForRedirect(const std::string& newUrl, QBHttpRequest& request) {
    // The target goes into the request line as it is: a blank or a control byte would
    // make a malformed request (or smuggle a second line) that is still sent.
    for (unsigned char c : newUrl) {
        // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be
        // refused as control characters.
        if (c <= 0x20 || c == 0x7F) {
            QBLOG(QB_HTTP_REQUEST, WARN, "Redirect URL holds a blank or a control character, refusing it");
            return false;
        }
    }
    std::string method;
    std::string oldTarget;
    std::string version;
    if (!extractRequestLine(request.getMethod(), method, oldTarget, version)) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Could not extract original request line");
        return false;
    }
    std::string protocol;
    std::string host;
    std::string path;
    if (!QBNet::httpUrlSplit(newUrl, protocol, host, path)) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Redirect URL invalid '", newUrl, "'");
        return false;
    }
    if (!request._acceptValue(Header::HOST.toString(), host)) {
        return false;
    }
    setRequestLine(request, hasAbsoluteTarget(oldTarget) ? newUrl : QBNet::httpRequestTarget(path), method,
                   version);
    request.setValue(Header::HOST, host);
    return true;
}

// An empty result stands for no URL, no manager or no stored credentials alike, so callers test
// for empty before setting the header.
std::string QBHttpRequest::getProxyAuthorization(const std::string& url, QBUrlCredentialsManager* manager) {
    if (url.empty() || manager == nullptr) {
        return std::string();
    }
    std::string username;
    std::string password;
    if (!manager->get(url, username, password)) {
        return std::string();
    }
    return makeBasicAuthorization(username, password);
}

std::string QBHttpRequest::makeBasicAuthorization(const std::string& username, const std::string& password) {
    return std::string(BASIC) + " " + QBEncodeBasicCredentials(username, password);
}

void QBHttpRequest::setBody(FILE* bodyFile) {
    QBASSERT(QB_HTTP_REQUEST, bodyFile != NULL);
    if (m_bodyFile != nullptr) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Existing body file when setting body file");
        closeBodyFile();
    }
    if (!m_bodyText.empty()) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Body text is not empty when setting body file");
        m_bodyText.clear();
    }
    // Nothing in this class switches back to text, so once the file is closed, reads fail instead
    // of turning to the body text.
    m_bodyIsText = false;
    m_bodyFile = bodyFile;
    // The start need not be 0: for a file handed over at position 100, rewindBodyFile returns to
    // 100 and the bytes before it are not sent.
    m_bodyStart = ::ftello(bodyFile);
}

void QBHttpRequest::closeBodyFile() {
    if (m_bodyFile == nullptr) {
        return;
    }
    if (std::fclose(m_bodyFile) != 0) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Could not close file due to error '", errno, "'");
    }
    // Cleared even when fclose reports an error, since the stream may not be used again after it.
    // A later call, such as the destructor's, then does nothing.
    m_bodyFile = nullptr;
}

// The buffer must have room for BODY_CHUNK_SIZE bytes. True with a count of 0 means the end of the
// body: 70000 bytes come as 32768, 32768 and 4464, then 0.
bool QBHttpRequest::_readBody(char* buffer, size_t& count) {
    count = 0;
    if (m_bodyIsText) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Mode is not body file");
        return false;
    }
    if (m_bodyFile == nullptr) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Body file is already closed");
        return false;
    }
    count = std::fread(buffer, 1, BODY_CHUNK_SIZE, m_bodyFile);
    // The end of the file and a read error can both give 0 bytes; ferror tells them apart. Bytes
    // that arrived before an error are still handed out.
    if (count == 0 && std::ferror(m_bodyFile) != 0) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Error occurred when reading file");
        return false;
    }
    return true;
}

bool QBHttpRequest::readBodyFile(std::vector<char>& buffer) {
    // The buffer is grown to full size for the read and then cut to what arrived; after a failure
    // it is empty, so old content does not remain.
    buffer.resize(BODY_CHUNK_SIZE);
    size_t count = 0;
    const bool ok = _readBody(buffer.data(), count);
    buffer.resize(ok ? count : 0);
    return ok;
}

bool QBHttpRequest::readBodyChunk(std::string& buffer) {
    buffer.resize(BODY_CHUNK_SIZE);
    size_t count = 0;
    const bool ok = _readBody(buffer.data(), count);
    buffer.resize(ok ? count : 0);
    return ok;
}

// Needed before a body is sent again, as reading moves the file position. A successful seek also
// clears the end-of-file mark. A text body has no position, so there is nothing to do.
bool QBHttpRequest::rewindBodyFile() {
    if (m_bodyFile == nullptr) {
        return true;
    }
    if (::fseeko(m_bodyFile, m_bodyStart, SEEK_SET) != 0) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Error occurred when seeking back to original position ", m_bodyStart);
        return false;
    }
    return true;
}

// In file mode this only warns and still returns the text, which setBody has emptied.
std::string& QBHttpRequest::getBodyText() {
    if (!m_bodyIsText) {
        QBLOG(QB_HTTP_REQUEST, WARN, "Mode is not body text");
    }
    return m_bodyText;
}
