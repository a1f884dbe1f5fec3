/*
 * Turns URLs, request lines and error pages into the pieces the HTTP side needs, working on bytes
 * without regard to character sets. QBParseHTTPMethodLine cuts a request line at its spaces and
 * passes the query's names and values through QBUrlDecode, the counterpart of QBUrlEncode.
 * QBUrlMatchesDomainList takes the host out of a page's URL and compares it with a list. The
 * functions share no state, and the outcome goes back through return values and reference
 * parameters.
 */
#include "QBUrl.h"

#include "QBCheck.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetUrl.h"
#include "QBString.h"

namespace {

// Decodes "&#" digits ";" references. A reference counts only when its ";" stands at least
// four bytes after the "&"; the first "&#" without one ends the decoding.
std::string decodeCharacterReferences(const std::string& token) {
    std::string out;
    size_t i = 0;
    while (i < token.size()) {
        if (token.compare(i, 2, "&#") == 0) {
            // The search starts behind two digits: in "&#32;" the semicolon stands at offset 4. A
            // one-digit reference is therefore not closed by its own semicolon but by a later one,
            // if there is one.
            size_t semicolon = token.find(';', i + 4);
            if (semicolon == std::string::npos) {
                return out;
            }
            int code = QBStringToInt(token.substr(i + 2, semicolon - i - 2));
            // Only the low eight bits are kept, so 35 gives "#" and 321 gives "A" (321 - 256 =
            // 65).
            out += static_cast<char>(code & 0xFF);
            i = semicolon + 1;
            continue;
        }
        out += token[i];
        ++i;
    }
    return out;
}

int hexDigitOrZero(char c) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

}  // namespace

std::string QBBytesToString(int64_t bytes) {
    // Negative counts also take this branch and are printed as plain bytes. The units above are
    // powers of 1024, so 1536 is divided to 1.5 and printed as KB.
    if (bytes < 1024) {
        std::string out;
        QBStringAppend(out, static_cast<long long>(bytes));
        return out + "B";
    }
    const double value = static_cast<double>(bytes);
    if (bytes < 1048576) {
        return QBToString(value / 1024.0, 2) + "KB";
    }
    if (bytes < 1073741824) {
        return QBToString(value / 1048576.0, 2) + "MB";
    }
    return QBToString(value / 1073741824.0, 2) + "GB";
}

std::string QBExtractReferenceNumber(const std::string& body) {
    const std::string window = body.substr(0, 1024);
    // The marker is "Reference #" as the page encodes it. It holds no blank itself, so the search
    // for the end of the token can start at the marker and still runs past it.
    const size_t start = window.find("Reference&#32;&#35;");
    if (start == std::string::npos) {
        return "No Reference # found.";
    }
    const size_t end = window.find_first_of("\r\n\t ", start);
    if (end == std::string::npos) {
        // The text returned here is not decoded: it keeps its "&#32;" and "&#35;" and reaches to
        // the end of the window.
        return "Reference number was unterminated: " + window.substr(start);
    }
    return decodeCharacterReferences(window.substr(start, end - start));
}

std::string QBUrlEncode(const std::string& input) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            out += c;
        } else {
            // A plain char may be negative, which would give an index outside kDigits after the
            // shift. As an unsigned byte, 0xE9 gives 14 and 9, hence "%e9".
            unsigned char byte = static_cast<unsigned char>(c);
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

std::string QBUrlDecode(const std::string& input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == '%' && i + 2 < input.size()) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter "A". The loop's own increment passes
            // the "%", so only the two digits are skipped below.
            out += static_cast<char>(hexDigitOrZero(input[i + 1]) * 16 + hexDigitOrZero(input[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool QBUrlMatchesDomainList(const std::string& url, const std::vector<std::string>& domains) {
    if (url.empty() || domains.empty()) {
        return true;
    }
    std::string hostPart;
    std::string path;
    std::string host;
    int port = 0;
    if (QBNet::httpUrlSplit(url, hostPart, path)) {
        QBSplitHost(hostPart, host, port);
    }
    if (host.empty()) {
        return true;
    }
    host = QBToLower(host);
    for (const std::string& entry : domains) {
        const std::string domain = QBToLower(entry);
        if (domain == "any" || host == domain) {
            return true;
        }
        if (host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
            host.compare(host.size() - domain.size(), domain.size(), domain) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Query parameters of the local API that carry credentials for an origin: their values never
// reach the log.
bool isCredentialName(const std::string& name) {
    return name == "basicauth" || name == "queryauth" || name == "cookiestring";
}

}  // namespace

bool QBParseHTTPMethodLine(const std::string& line, QBUrlParameterMap& parameters, std::string& version,
                           std::string& method, std::string& path) {
    parameters.clear();
    // The last occurrence counts, so the same text inside the path or query is not taken for the
    // version.
    const size_t versionAt = line.rfind("HTTP/1.");
    if (versionAt == std::string::npos) {
        return false;
    }
    // Skips the five bytes of "HTTP/", which leaves "1.1" for HTTP/1.1. Outputs are filled as the
    // parse advances, so after a false result version and method may already be set.
    version = line.substr(versionAt + 5);
    const size_t firstSpace = line.find(' ');
    if (firstSpace == std::string::npos) {
        return false;
    }
    method = line.substr(0, firstSpace);
    const size_t secondSpace = line.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos) {
        return false;
    }
    path = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        const std::string query = path.substr(question + 1);
        path.erase(question);
        std::vector<std::string> pieces;
        // The query is split before decoding, so an encoded "%26" or "%3D" stays part of a name or
        // value and does not separate anything.
        QBSplitList(query, "&", pieces, false, true);
        for (const std::string& piece : pieces) {
            const size_t equals = piece.find('=');
            // Without "=" the position is npos and substr takes the whole piece as the name, with
            // an empty value.
            const std::string name = QBUrlDecode(piece.substr(0, equals));
            const std::string value =
                equals == std::string::npos ? std::string() : QBUrlDecode(piece.substr(equals + 1));
            // The check uses the decoded name, so "query%61uth" is masked as well.
            QBLOG(QB, INFO, "Parsed name: '", name, "', value '", isCredentialName(name) ? "***" : value, "'");
            parameters[name].push_back(value);
        }
    }
    return true;
}

std::string QBStripQueryStr(const std::string& url) {
    QBASSERT(QB, QBStartsWithI(url, "http://") || QBStartsWithI(url, "https://"));
    // Without a "?" find gives npos, and the URL comes back whole.
    return url.substr(0, url.find('?'));
}
