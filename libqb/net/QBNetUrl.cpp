/*
 * Takes http and https URLs apart, resolves redirect references against a base URL, and escapes
 * paths for a request line. The work is done on plain strings, without decoding escapes or looking
 * up hosts. httpUrlSplit looks only at the prefix and the delimiters; QBIsValidHttpUrl adds the
 * checks on control bytes, host and port. resolveLocation builds on httpUrlOrigin and removes dot
 * segments from the path alone, never from the query. Also defines the named answers to a
 * proxy-credentials prompt.
 */
#include "QBNetUrl.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "QBLog.h"
#include "QBString.h"

QBEnumerationWithLookup::LookupMap& QBNet::RequestProxyCredentialsResult::lookupMap() {
    static LookupMap map;  // built on first use, before the first value registers
    return map;
}

QBNet::RequestProxyCredentialsResult::RequestProxyCredentialsResult(std::string name)
    : QBEnumerationWithLookup(std::move(name), lookupMap()) {}

const QBNet::RequestProxyCredentialsResult QBNet::RequestProxyCredentialsResult::OK("Ok");
const QBNet::RequestProxyCredentialsResult QBNet::RequestProxyCredentialsResult::ERROR("Error");
const QBNet::RequestProxyCredentialsResult QBNet::RequestProxyCredentialsResult::CANCELED("Canceled");

const QBNet::RequestProxyCredentialsResult* QBNet::RequestProxyCredentialsResult::getByName(
    const std::string& name) {
    return QBEnumerationWithLookup::getByName<RequestProxyCredentialsResult>(lookupMap(), name);
}

bool QBNet::httpUrlSplit(const std::string& url, std::string& protocol, std::string& host,
                         std::string& path) {
    if (QBStartsWithI(url, HTTP_PREFIX)) {
        protocol = HTTP_PREFIX;
    } else if (QBStartsWithI(url, HTTPS_PREFIX)) {
        protocol = HTTPS_PREFIX;
    } else {
        QBLOG(QB_NET, WARN, "No valid HTTP protocol supplied in URL '", url, "'");
        return false;
    }
    const std::string rest = url.substr(protocol.size());
    if (rest.empty()) {
        QBLOG(QB_NET, WARN, "No valid host supplied in URL '", url, "'");
        return false;
    }
    const size_t hostEnd = rest.find_first_of("/?#");
    host = rest.substr(0, hostEnd);
    path = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
    // The min turns "not found" into the end of the string, where erase does nothing; erase with
    // npos itself would throw. The fragment goes before the "/" test, so that "#f" alone becomes
    // "/".
    path.erase(std::min(path.find('#'), path.size()));
    if (path.empty() || path[0] != '/') {
        path.insert(0, "/");
    }
    return true;
}

bool QBNet::httpUrlSplit(const std::string& url, std::string& host, std::string& path) {
    std::string protocol;
    if (httpUrlSplit(url, protocol, host, path)) {
        return true;
    }
    // The four-argument form leaves both outputs untouched on failure, so they are emptied here.
    host.clear();
    path.clear();
    return false;
}

std::string QBNet::httpUrlOrigin(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", from);
    return end == std::string::npos ? url : url.substr(0, end);
}

namespace {

// A reference that begins with a scheme ("name:" before any "/", "?" or "#").
bool hasScheme(const std::string& reference) {
    // A colon behind a delimiter belongs to the path or query: "a/b:c" has no scheme. Without a
    // delimiter the comparison is against npos, which no colon position exceeds.
    const size_t colon = reference.find(':');
    if (colon == 0 || colon == std::string::npos || colon > reference.find_first_of("/?#") ||
        !std::isalpha(static_cast<unsigned char>(reference[0]))) {
        return false;
    }
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The path without its "." and ".." segments (RFC 3986, 5.2.4); ".." never climbs above the root.
std::string removeDotSegments(std::string input) {
    std::string output;
    // The last segment and the "/" in front of it, if any.
    const auto dropLastSegment = [&output] {
        // With no slash left everything is erased, and on an empty output nothing happens, which
        // is what stops ".." at the root.
        const size_t slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    // Moves segments from input to output, undoing the last one at each "..". For "/a/b/../c" the
    // output grows to "/a/b", shrinks to "/a" and ends as "/a/c". A final "/." or "/.." is turned
    // into "/", so the result keeps its closing slash: "/a/." gives "/a/".
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.erase(0, 3);
        } else if (input.starts_with("./")) {
            input.erase(0, 2);
        } else if (input.starts_with("/./")) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.erase(0, 3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // Searching from 1 keeps the leading "/" with its segment. From 0 it would find that
            // same slash, remove nothing and loop forever.
            const size_t end = input.find('/', 1);
            output += input.substr(0, end);
            input.erase(0, end == std::string::npos ? input.size() : end);
        }
    }
    return output;
}

// A reference with a scheme (and no fragment) with its path's dot segments removed (RFC 3986,
// 5.2.2): the path runs from behind "scheme:" and the authority ("//" up to the next "/" or "?")
// to the query.
std::string withoutDotSegments(const std::string& reference) {
    size_t pathStart = reference.find(':') + 1;
    if (reference.compare(pathStart, 2, "//") == 0) {
        pathStart = std::min(reference.find_first_of("/?", pathStart + 2), reference.size());
    }
    const size_t pathEnd = std::min(reference.find('?', pathStart), reference.size());
    return reference.substr(0, pathStart) +
           removeDotSegments(reference.substr(pathStart, pathEnd - pathStart)) + reference.substr(pathEnd);
}

}  // namespace

std::string QBNet::resolveLocation(const std::string& base, const std::string& location) {
    // A fragment names a place within what is fetched: it is never part of a request.
    const std::string reference = location.substr(0, location.find('#'));
    if (hasScheme(reference)) {
        return withoutDotSegments(reference);
    }
    const std::string origin = httpUrlOrigin(base);
    if (reference.starts_with("//")) {
        // A reference without a scheme names another host under the same scheme.
        const std::string scheme = origin.substr(0, origin.find("://") + 1);
        // For a base without "://", npos + 1 wraps to 0 and the scheme is empty; the reference is
        // then returned as it came.
        return scheme.empty() ? reference : withoutDotSegments(scheme + reference);
    }
    std::string baseRest = base.substr(std::min(origin.size(), base.size()));
    baseRest.erase(std::min(baseRest.find('#'), baseRest.size()));
    std::string basePath = baseRest.substr(0, baseRest.find('?'));
    if (basePath.empty()) {
        basePath = "/";
    }
    // An empty reference, or one that was only a fragment, means the base itself, with its query.
    if (reference.empty()) {
        return origin + (baseRest.empty() ? "/" : baseRest);
    }
    if (reference[0] == '?') {
        return origin + basePath + reference;
    }
    const size_t pathEnd = std::min(reference.find('?'), reference.size());
    const std::string path = reference.substr(0, pathEnd);
    // path is not empty here, because an empty reference and one starting with "?" have already
    // returned. A relative path replaces whatever follows the last slash of basePath: "/a/b"
    // contributes "/a/".
    const std::string merged = path[0] == '/' ? path : basePath.substr(0, basePath.rfind('/') + 1) + path;
    return origin + removeDotSegments(merged) + reference.substr(pathEnd);
}

// Turns "/a b%2F%zz" into "/a%20b%2F%25zz". Valid escapes are kept, so applying it to its own
// result changes nothing.
std::string QBNet::httpRequestTarget(const std::string& path) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    static constexpr std::string_view kPlainMarks = "-._~!$&'()*+,;=:@/?";
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string target;
    target.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        // Only the "%" is judged here; its two digits pass as plain characters in their own turns.
        // The bound keeps the look-ahead inside the string, so a final "%4" becomes "%254".
        const bool escape = c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
        const bool plain =
            std::isalnum(c) || kPlainMarks.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain || escape) {
            target += static_cast<char>(c);
        } else {
            target += '%';
            target += kHex[c >> 4];
            target += kHex[c & 0x0F];
        }
    }
    return target;
}

namespace {

// The host part without its user information names a host, and its port (if any) is 1 to 65535.
bool isValidHostPart(const std::string& hostPart) {
    // The last "@" ends the user information, so a ":" in a password is not taken for the port:
    // "u:p@h:80" leaves "h:80".
    const size_t at = hostPart.rfind('@');
    const std::string hostPort = at == std::string::npos ? hostPart : hostPart.substr(at + 1);
    size_t hostEnd = 0;
    // A bracketed address contains colons itself, so the port is looked for behind the "]". For
    // "[::1]:443" hostEnd becomes 5; "[]" is refused as empty.
    if (!hostPort.empty() && hostPort[0] == '[') {
        hostEnd = hostPort.find(']');
        if (hostEnd == std::string::npos || hostEnd == 1) {
            return false;
        }
        ++hostEnd;
    } else {
        hostEnd = std::min(hostPort.find(':'), hostPort.size());
        if (hostEnd == 0) {
            return false;
        }
    }
    if (hostEnd == hostPort.size()) {
        return true;
    }
    const std::string port = hostPort.substr(hostEnd + 1);
    // At most five digits and nothing else, so std::stoi cannot throw or overflow: the largest
    // value is 99999. This refuses "h:" and "[::1]x", while "h:0" and "h:70000" fail the range
    // test.
    if (hostPort[hostEnd] != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::stoi(port);
    return number >= 1 && number <= 65535;
}

}  // namespace

// Scans for control bytes first, so a URL holding any never reaches the warnings that httpUrlSplit
// logs. The cast to unsigned keeps bytes from 128 on from counting as negative, and so as below
// 32, where char is signed.
bool QBIsValidHttpUrl(const std::string& url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 32) {
            return false;  // NUL included: the URL would end early at every C interface
        }
    }
    std::string host;
    std::string path;
    return QBNet::httpUrlSplit(url, host, path) && isValidHostPart(host);
}
