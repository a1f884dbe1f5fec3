/*
 * Builds complete HTTP/1.1 responses as single strings, head and body together.
 * QBNetMakeHttpResponse does the assembly; the functions named after a status code choose the
 * status text, and where needed the content type, body or "Location" line, and hand the rest
 * through. Texts that callers supply for the head pass through headerSafe on their way in, while
 * the body is appended byte for byte. No state is kept between calls.
 */
#include "QBHttpCannedResponses.h"

#include "QBLog.h"

namespace {

constexpr const char* kCannedLineEnd = "\r\n";

// The text without CR, LF and NUL bytes; what is removed is reported, the text itself is not.
std::string headerSafe(const std::string& text, const char* what) {
    // The length 3 is needed: built from the bare literal, the string would end before its NUL and
    // that byte would slip through.
    static const std::string kBreaks("\r\n\0", 3);
    if (text.find_first_of(kBreaks) == std::string::npos) {
        return text;
    }
    std::string safe;
    safe.reserve(text.size());
    for (char c : text) {
        // Bytes are dropped, not replaced: "a\r\nX: 1" becomes "aX: 1", which stays one header
        // line.
        if (kBreaks.find(c) == std::string::npos) {
            safe.push_back(c);
        }
    }
    QBLOG(QB_NET, WARN, "Removed line breaks and NUL bytes from the ", what, " of a response head");
    return safe;
}

}  // namespace

std::string QBNetMakeHttpResponse(const std::string& body, const std::vector<std::string>& extraHeaderLines,
                                  const std::string& statusText, const std::string& serverName,
                                  const std::string& contentType) {
    std::string out;
    out.reserve(128 + body.size());
    out.append("HTTP/1.1 ").append(headerSafe(statusText, "status text")).append(kCannedLineEnd);
    out.append("Server: ").append(headerSafe(serverName, "server name")).append(kCannedLineEnd);
    // The count is in bytes of the body as passed in, which is appended unchanged below, so the
    // two agree.
    out.append("Content-Length: ").append(std::to_string(body.size())).append(kCannedLineEnd);
    if (!contentType.empty()) {
        out.append("Content-Type: ").append(headerSafe(contentType, "content type")).append(kCannedLineEnd);
    }
    for (const std::string& line : extraHeaderLines) {
        // Cleaning comes before the test for empty, because a line of nothing but CR LF becomes
        // empty only here.
        const std::string safe = headerSafe(line, "extra header line");
        if (safe.empty()) {
            // An empty line would end the head here and push the rest into the body.
            QBLOG(QB_NET, WARN, "Left out an empty extra header line of a response head");
            continue;
        }
        out.append(safe).append(kCannedLineEnd);
    }
    out.append(kCannedLineEnd);
    out.append(body);
    return out;
}

std::string QBNetHttpResponse200(const std::string& body, const std::string& serverName,
                                 const std::string& contentType) {
    return QBNetMakeHttpResponse(body, {}, "200 OK", serverName, contentType);
}

std::string QBNetHttpResponse200(const std::string& body, const std::string& serverName,
                                 const std::string& contentType,
                                 const std::vector<std::string>& extraHeaderLines) {
    return QBNetMakeHttpResponse(body, extraHeaderLines, "200 OK", serverName, contentType);
}

std::string QBNetHttpResponse302(const std::string& targetUrl, const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines) {
    // Cleaned here so that the warning names the redirect target; the second pass, as an extra
    // header line, then finds nothing to remove.
    std::vector<std::string> lines = {"Location: " + headerSafe(targetUrl, "redirect target")};
    lines.insert(lines.end(), extraHeaderLines.begin(), extraHeaderLines.end());
    return QBNetMakeHttpResponse(std::string(), lines, "302 Found", serverName, std::string());
}

std::string QBNetHttpResponse400(const std::string& message, const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines) {
    return QBNetMakeHttpResponse(message, extraHeaderLines, "400 Bad Request", serverName, "text/plain");
}

// The empty body still gives "Content-Length: 0", which tells the client that the response ends
// with its head.
std::string QBNetHttpResponse404(const std::string& serverName, const std::vector<std::string>& extraHeaderLines) {
    return QBNetMakeHttpResponse(std::string(), extraHeaderLines, "404 Not Found", serverName, std::string());
}

std::string QBNetHttpResponse501(const std::string& serverName, const std::vector<std::string>& extraHeaderLines) {
    return QBNetMakeHttpResponse(std::string(), extraHeaderLines, "501 Not Implemented", serverName, std::string());
}
