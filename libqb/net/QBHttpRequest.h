// An outgoing HTTP request: a QBData head whose method line is the request line, plus a body
// that is either a text or an open file. Heads go out the QBData way: lower-cased header names
// sorted by name, no blank after the colon, CR, LF, TAB and backslashes escaped.
//
// Header values that hold CR, LF or NUL are refused here, whoever sets them: the header is
// left out (an entry set before stays) and a warning names the header, never the value.
// Log lines go to the channel QB_HTTP_REQUEST.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QBData.h"
#include "QBEnumeration.h"

class QBUrlCredentialsManager;

class QBHttpRequest : public QBData {
public:
    class Header;
    class HttpMethod;
    class HttpVersion;

    // Constant texts of header values.
    static constexpr const char* GZIP = "gzip";
    static constexpr const char* BASIC = "Basic";
    static constexpr const char* KEEP_ALIVE = "keep-alive";
    static constexpr const char* DEFLATE = "deflate";

    // The most bytes readBodyFile and readBodyChunk hand out at once.
    static constexpr size_t BODY_CHUNK_SIZE = 32768;

    QBHttpRequest();
    // The request line and headers from the head at the start of the text (add mode); the
    // bytes behind the head become the body text. Text without a complete head gives an
    // empty request.
    explicit QBHttpRequest(const std::string& text);
    // Closes the body file.
    ~QBHttpRequest();
    QBHttpRequest(const QBHttpRequest&) = delete;
    QBHttpRequest& operator=(const QBHttpRequest&) = delete;

    // ---- Headers, with the CR / LF / NUL check. False when the value was refused. ----
    bool setValue(const std::string& name, const std::string& value);
    bool setValue(const std::string& name, const char* value);
    bool setValue(const std::string& name, int value);
    bool setValue(const std::string& name, int64_t value);
    bool addValue(const std::string& name, const std::string& value);
    bool setValue(const Header& header, const std::string& value);
    const std::string& getValue(const Header& header) const;
    using QBData::getValue;

    // The check every header value passes: false, with a warning naming the header (never the
    // value), when the value holds CR, LF or NUL. Requests written by hand use it too.
    static bool acceptHeaderValue(const std::string& name, const std::string& value);

    // ---- Request line ----
    // Request line "METHOD path HTTP/version" (the path as QBNet::httpRequestTarget writes it:
    // without the fragment, blanks and other bytes a target may not hold percent-encoded),
    // "Host" from the URL (with its port when it names one) and "User-Agent" unless empty. False with a
    // warning for a URL that is not http or https, or whose host part is refused; the request is then
    // unchanged.
    static bool setCommonAttributes(QBHttpRequest& request, const std::string& url, const HttpMethod& method,
                                    const HttpVersion& version, const std::string& userAgent);
    static void makeRequestLine(QBHttpRequest& request, const std::string& path, const HttpMethod& method,
                                const HttpVersion& version);
    // method + " " + target + " " + version, as given.
    static void setRequestLine(QBHttpRequest& request, const std::string& target, const std::string& method,
                               const std::string& version);
    // Exactly three blank-separated tokens; false with a warning otherwise.
    static bool extractRequestLine(const std::string& line, std::string& method, std::string& target,
                                   std::string& version);
    static bool getRequestTarget(const std::string& line, std::string& target);
    // The first token is exactly "HEAD" (of a line with three tokens).
    static bool isHeadRequest(const std::string& line);

    // ---- Rewriting for proxies and redirects ----
    // The head as it goes to an HTTP proxy without a tunnel: the target in absolute form
    // (pathPrefix + target unless it is absolute already) and, with both username and
    // password, a "Proxy-Authorization" header. The request itself keeps its line and headers.
    static bool serializeHeadersForNonConnectProxy(std::string& out, const std::string& pathPrefix,
                                                   QBHttpRequest& request, const std::string* username,
                                                   const std::string* password);
    // Points the request at the new URL: its path (or the whole URL when the old target was
    // absolute) and its host. Method, version, other headers and body stay.
    static bool updateForRedirect(const std::string& newUrl, QBHttpRequest& request);

    // "Basic " + the encoded credentials that the manager holds for the URL, or "".
    static std::string getProxyAuthorization(const std::string& url, QBUrlCredentialsManager* manager);
    static std::string makeBasicAuthorization(const std::string& username, const std::string& password);

    // ---- Body ----
    // Takes ownership of the open file (not null: fatal); the body runs from the file's current
    // position to its end. An earlier file is closed and a body text dropped, each with a warning.
    void setBody(FILE* bodyFile);
    void closeBodyFile();
    // The next bytes of a file body (at most BODY_CHUNK_SIZE; none at its end). False with a
    // warning for a text body, a closed file or a read error.
    bool readBodyFile(std::vector<char>& buffer);
    bool readBodyChunk(std::string& buffer);
    // Back to where the body started; true also without a file.
    bool rewindBodyFile();
    // The body text; owners that send a text body fill it through this reference.
    std::string& getBodyText();
    bool isBodyText() const { return m_bodyIsText; }

private:
    bool _acceptValue(const std::string& name, const std::string& value) const;
    bool _readBody(char* buffer, size_t& count);

    bool m_bodyIsText = true;
    std::string m_bodyText;
    FILE* m_bodyFile = nullptr;
    int64_t m_bodyStart = 0;
};

// The request headers that the system sets; the value's name is the header name.
class QBHttpRequest::Header : public QBEnumeration {
public:
    explicit Header(std::string name) : QBEnumeration(std::move(name)) {}

    static const Header ACCEPT_ENCODING;
    static const Header AUTHORIZATION;
    static const Header CACHE_CONTROL;
    static const Header CONNECTION;
    static const Header CONTENT_ENCODING;
    static const Header CONTENT_LENGTH;
    static const Header COOKIE;
    static const Header HOST;
    static const Header IF_MODIFIED_SINCE;
    static const Header PRAGMA;
    static const Header PROXY_AUTHORIZATION;
    static const Header RANGE;
    static const Header REFERER;
    static const Header USER_AGENT;
    static const Header X_MARROWGATE_CLIENTGUID;
    static const Header X_OVRANE_REQUEST_ID;
};

class QBHttpRequest::HttpMethod : public QBEnumeration {
public:
    explicit HttpMethod(std::string name) : QBEnumeration(std::move(name)) {}

    static const HttpMethod GET;
    static const HttpMethod HEAD;
    static const HttpMethod PUT;
};

class QBHttpRequest::HttpVersion : public QBEnumeration {
public:
    explicit HttpVersion(std::string name) : QBEnumeration(std::move(name)) {}

    static const HttpVersion V1_0;
    static const HttpVersion V1_1;
};
