// QBTestHttpServer as a file server: whole files, single byte ranges, HEAD and keep-alive.
#include "QBTestHttpServer.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "QBTestLoopback.h"

namespace {

// The request line's three fields.
struct RequestLine {
    std::string method;
    std::string target;
    std::string version;
};

// Cuts the first line at its first two blanks and leaves a field empty when its blank is absent:
// "GET /a" yields method "GET", target "/a" and an empty version, which later counts as anything
// but HTTP/1.0.
RequestLine requestLine(const std::string& request) {
    RequestLine line;
    const std::string first = request.substr(0, request.find("\r\n"));
    const size_t methodEnd = first.find(' ');
    // The check matters because npos + 1 wraps to 0, so the second search would start over at the
    // front of the line.
    const size_t targetEnd = methodEnd == std::string::npos ? std::string::npos : first.find(' ', methodEnd + 1);
    line.method = first.substr(0, methodEnd);
    if (methodEnd != std::string::npos) {
        line.target = first.substr(methodEnd + 1, targetEnd == std::string::npos ? std::string::npos
                                                                                 : targetEnd - methodEnd - 1);
    }
    if (targetEnd != std::string::npos) {
        line.version = first.substr(targetEnd + 1);
    }
    return line;
}

// The path of a request target: an absolute URL loses scheme and authority, any target its query.
std::string targetPath(std::string target) {
    const size_t scheme = target.find("://");
    if (scheme != std::string::npos && target.find('/') > scheme) {
        const size_t path = target.find('/', scheme + 3);
        // An authority without a path asks for the root.
        target = path == std::string::npos ? "/" : target.substr(path);
    }
    return target.substr(0, target.find('?'));
}

// Only value is lowered before the substring search, so token has to be passed in lower case.
bool containsToken(std::string value, const std::string& token) {
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value.find(token) != std::string::npos;
}

// Whether the connection stays open after the answer, as HTTP/1.1 and HTTP/1.0 have it.
bool keepsAlive(const std::string& request, const RequestLine& line) {
    const std::string connection = qbtest::httpHeader(request, "Connection");
    // HTTP/1.0 closes unless the client asks to keep the connection; any other version, an empty
    // one included, keeps it unless the client asks to close.
    if (line.version == "HTTP/1.0") {
        return containsToken(connection, "keep-alive");
    }
    return !containsToken(connection, "close");
}

// The header line that tells the client whether the connection stays, where it needs one.
std::vector<std::string> connectionHeaders(bool closes, const RequestLine& line) {
    if (closes) {
        return {"Connection: close"};
    }
    if (line.version == "HTTP/1.0") {
        return {"Connection: keep-alive"};
    }
    return {};
}

// Accepts digits only, from the first character to the last: from_chars takes no blank or sign for
// an unsigned value, stop != end refuses "12a", and a number above 64 bits comes back as an error.
std::optional<uint64_t> decimal(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Both ends are inclusive offsets and carry meaning only when satisfiable is true.
struct ByteRange {
    bool satisfiable = false;
    uint64_t first = 0;
    uint64_t last = 0;
};

// The one range of a "Range" value over size bytes, as nginx reads it: nothing for another unit
// or several ranges (the header is then ignored); unsatisfiable when it cannot be read, starts
// past the end, or is an empty suffix.
std::optional<ByteRange> singleRange(const std::string& value, uint64_t size) {
    if (value.size() < 6 || strncasecmp(value.c_str(), "bytes=", 6) != 0 || value.find(',') != std::string::npos) {
        return std::nullopt;
    }
    std::string spec = value.substr(6);
    // Blanks are dropped before parsing, so "bytes= 0 - 9" reads as 0-9.
    spec.erase(std::remove(spec.begin(), spec.end(), ' '), spec.end());
    const size_t dash = spec.find('-');
    ByteRange range;
    if (dash == std::string::npos) {
        return range;
    }
    const std::string firstText = spec.substr(0, dash);
    const std::string lastText = spec.substr(dash + 1);
    if (firstText.empty()) {
        const std::optional<uint64_t> suffix = decimal(lastText);
        // Requiring size > 0 keeps size - 1 below from wrapping around on an empty file.
        range.satisfiable = suffix && *suffix > 0 && size > 0;
        if (range.satisfiable) {
            // A suffix longer than the file means the whole file: over 1000 bytes, "-200" gives
            // 800-999 and "-5000" gives 0-999.
            range.first = size - std::min(*suffix, size);
            range.last = size - 1;
        }
        return range;
    }
    const std::optional<uint64_t> first = decimal(firstText);
    // An open end such as "500-" becomes the largest value, which the min below cuts to the last
    // byte.
    const std::optional<uint64_t> last = lastText.empty() ? std::optional<uint64_t>(UINT64_MAX) : decimal(lastText);
    // Since first must lie below size, size is at least 1 here and size - 1 cannot wrap. A
    // reversed range such as "5-2" is unsatisfiable.
    range.satisfiable = first && last && *first <= *last && *first < size;
    if (range.satisfiable) {
        range.first = *first;
        range.last = std::min(*last, size - 1);
    }
    return range;
}

}  // namespace

// The entry is filled before the lock is taken, so the lock covers only the map update. Serving a
// path again replaces the pointer, and a reply still holding the earlier one from _servedFile
// keeps its old bytes.
void QBTestHttpServer::serveBytes(const std::string& path, std::string bytes, std::vector<std::string> headers) {
    auto file = std::make_shared<ServedFile>();
    file->bytes = std::move(bytes);
    file->headers = std::move(headers);
    std::lock_guard<std::mutex> guard(m_lock);
    m_files[path] = std::move(file);
}

// The shared pointer keeps the file alive after the lock is released, even if serveBytes replaces
// the entry meanwhile. Null means that no file has this path.
std::shared_ptr<const QBTestHttpServer::ServedFile> QBTestHttpServer::_servedFile(const std::string& request) const {
    const std::string path = targetPath(requestLine(request).target);
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_files.find(path);
    return found == m_files.end() ? nullptr : found->second;
}

// Follows the client's keep-alive wishes only once at least one file is served; before that,
// closeAfter keeps its default and no connection header is added.
QBTestHttpServer::Reply QBTestHttpServer::_notFound(const std::string& request) const {
    bool servesFiles;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        servesFiles = !m_files.empty();
    }
    Reply reply;
    std::vector<std::string> head;
    if (servesFiles) {
        reply.closeAfter = !keepsAlive(request, requestLine(request));
        head = connectionHeaders(reply.closeAfter, requestLine(request));
    }
    reply.pieces.push_back(response(404, "Not Found", std::string(), head));
    return reply;
}

// Settles the connection first, so that even a 405 or 416 tells the client whether it stays open;
// then come the method, the range and the cut for HEAD.
QBTestHttpServer::Reply QBTestHttpServer::fileReply(const std::string& request, const std::string& bytes,
                                                    const std::vector<std::string>& headers) {
    const RequestLine line = requestLine(request);
    Reply reply;
    reply.closeAfter = !keepsAlive(request, line);
    std::vector<std::string> head = connectionHeaders(reply.closeAfter, line);
    if (line.method != "GET" && line.method != "HEAD") {
        head.push_back("Allow: GET, HEAD");
        reply.pieces.push_back(response(405, "Method Not Allowed", std::string(), head));
        return reply;
    }
    // A request without a Range header gives an empty value here, which singleRange turns into no
    // range and so a 200 with the whole file.
    const std::optional<ByteRange> range = singleRange(qbtest::httpHeader(request, "Range"), bytes.size());
    std::string text;
    size_t bodySize = 0;
    if (range && !range->satisfiable) {
        head.push_back("Content-Range: bytes */" + std::to_string(bytes.size()));
        text = response(416, "Range Not Satisfiable", std::string(), head);
    } else {
        head.push_back("Accept-Ranges: bytes");
        head.insert(head.end(), headers.begin(), headers.end());
        if (range) {
            head.push_back("Content-Range: bytes " + std::to_string(range->first) + "-" +
                           std::to_string(range->last) + "/" + std::to_string(bytes.size()));
            // The + 1 counts the inclusive last byte: 0-499 is 500 bytes.
            const std::string body = bytes.substr(range->first, range->last - range->first + 1);
            bodySize = body.size();
            text = response(206, "Partial Content", body, head);
        } else {
            bodySize = bytes.size();
            text = response(200, "OK", bytes, head);
        }
    }
    if (line.method == "HEAD") {
        // HEAD is built with the body so that its headers match those of GET, then the body is cut
        // off the end. For a 416 bodySize is still 0 and nothing is cut.
        text.resize(text.size() - bodySize);
    }
    reply.pieces.push_back(std::move(text));
    return reply;
}
