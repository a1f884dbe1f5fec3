// URL splitting and decoding, request lines and endpoint texts, redirect Locations (relative and
// absolute) and refused ports. The input's first line is taken as a URL, the lines behind it as a
// domain list, as Locations seen from that URL, and as endpoints.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QBFuzzSupport.h"
#include "QBNetAddress.h"
#include "QBNetRefusedPorts.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBUrl.h"

namespace {

void checkUrlSplit(const std::string& url) {
    std::string protocol, host, path;
    if (QBNet::httpUrlSplit(url, protocol, host, path)) {
        QBFuzz::check(protocol == QBNet::HTTP_PREFIX || protocol == QBNet::HTTPS_PREFIX, "odd protocol", url);
        // The comparison ignores case because the protocol comes back as one of the two constants,
        // while the URL may spell it in capitals. The lengths agree, so cutting that many
        // characters off the URL below leaves the host part.
        QBFuzz::check(QBStartsWithI(url, protocol), "protocol not the URL's start", url);
        const std::string rest = url.substr(protocol.size());
        QBFuzz::check(!path.empty() && path[0] == '/', "path without its slash", url);
        QBFuzz::check(host.find_first_of("/?#") == std::string::npos, "path, query or fragment in the host part",
                      url);
        QBFuzz::check(path.find('#') == std::string::npos, "fragment left in the path", url);
        // Without a '#', find gives npos and the whole rest is kept.
        std::string tail = rest.substr(0, rest.find('#'));
        QBFuzz::check(tail.compare(0, host.size(), host) == 0, "host part not the URL's start", url);
        tail.erase(0, host.size());
        // The second form covers a URL with no slash behind its host. If the rest is "h?q#f", the
        // tail is "h?q", then "?q" once the host is erased, and the path must be "/?q". For
        // "h/p#f" the tail and the path are both "/p".
        QBFuzz::check(path == tail || path == "/" + tail, "pieces do not make the URL", url);
        const std::string target = QBNet::httpRequestTarget(path);
        QBFuzz::check(target.find_first_of(" \t\r\n#") == std::string::npos, "target holds a blank or a '#'",
                      url);
        // Only a path without '%' is compared. For "/a b" the target may hold no blank, yet must
        // decode to the same text as the path does.
        QBFuzz::check(path.find('%') != std::string::npos || QBUrlDecode(target) == QBUrlDecode(path),
                      "target does not decode to the path", url);
        // The first '?' counts even when it stands behind a '#'. Without one, the URL must come
        // back whole.
        QBFuzz::check(QBStripQueryStr(url) == url.substr(0, url.find('?')), "query not cut at '?'", url);
    }
    std::string host2, path2;
    // This form, without the protocol output, runs on any text, also one that the split above
    // refused. Both strings start empty, so a piece written before a failure shows up.
    const bool split = QBNet::httpUrlSplit(url, host2, path2);
    QBFuzz::check(split || (host2.empty() && path2.empty()), "outputs left after a failed split", url);

    const std::string origin = QBNet::httpUrlOrigin(url);
    // An empty origin passes, and one longer than the URL fails.
    QBFuzz::check(url.compare(0, origin.size(), origin) == 0, "origin not a prefix of the URL", url);
    (void)QBIsValidHttpUrl(url);
}

void checkEndpoint(const std::string& endpoint) {
    std::string host;
    // Starting at -1 shows whether the split wrote the port: success must give 0 to 65535, and
    // failure must set it to 0 rather than leave it alone.
    int port = -1;
    if (QBSplitHost(endpoint, host, port)) {
        QBFuzz::check(port >= 0 && port <= 65535, "port out of range", endpoint);
        if (endpoint.find(':') != std::string::npos) {
            std::string host2;
            int port2 = -1;
            // Host and port are compared, not the text, so the writer may spell the endpoint
            // differently.
            QBFuzz::check(
                QBSplitHost(QBMakeHostPort(host, port), host2, port2) && host2 == host && port2 == port,
                "endpoint does not survive its writer", endpoint);
        }
    } else {
        QBFuzz::check(host.empty() && port == 0, "outputs left after a failed split", endpoint);
    }
    (void)QBGetHostFromHostPort(endpoint);
    (void)QBGetPortFromHostPort(endpoint);
    // The conversion runs on any text, but its result counts only where QBIsValidIp accepts the
    // text; the address must then be written with exactly the same characters.
    const uint32_t address = QBNetStringToIp(endpoint);
    if (QBIsValidIp(endpoint)) {
        QBFuzz::check(QBNetInAddrToString(address) == endpoint, "address text does not survive", endpoint);
    }
}

// Whether a path holds a "." or ".." segment.
bool hasDotSegment(const std::string& path) {
    // Whole segments are compared, without decoding: "/a/../b" gives true, while "/a..b/.c" and
    // "/%2e%2e/b" give false.
    for (const std::string& segment : QBFuzz::split(path, '/')) {
        if (segment == "." || segment == "..") {
            return true;
        }
    }
    return false;
}

// A Location seen from the URL: what comes back holds no fragment, and an http(s) URL no dot
// segment in the path the Location gave, whatever its form (absolute ones included); relative
// forms stay on the URL's origin.
void checkLocation(const std::string& base, const std::string& location) {
    const std::string resolved = QBNet::resolveLocation(base, location);
    QBFuzz::check(resolved.find('#') == std::string::npos, "fragment left in the resolved URL",
                  base + " + " + location);
    // (An empty Location, or a query alone, keeps the path of the URL asked for as it is.)
    const std::string reference = location.substr(0, location.find('#'));
    std::string host, path;
    if (!reference.empty() && reference[0] != '?' && QBIsValidHttpUrl(resolved) &&
        QBNet::httpUrlSplit(resolved, host, path)) {
        // The query is cut off first, because dots there are no path segments: of "/a?x=/../b"
        // only "/a" is examined.
        QBFuzz::check(!hasDotSegment(path.substr(0, path.find('?'))), "dot segment left in the path",
                      base + " + " + location);
    }
    // A Location that starts with "//" names its own host, and one with a colon may name its own
    // protocol, so neither has to stay on the origin. The colon test is coarse: it also passes
    // over a relative form such as "a?t=1:2".
    if (!QBIsValidHttpUrl(base) || location.starts_with("//") || location.find(':') != std::string::npos) {
        return;
    }
    const std::string origin = QBNet::httpUrlOrigin(base);
    QBFuzz::check(resolved.compare(0, origin.size(), origin) == 0, "relative Location left the origin",
                  base + " + " + location);
}

void checkRefused(const std::string& endpoint) {
    // First port and count: the range is 9421, 9422 and 9423.
    const QBNetRefusedPorts refused(9421, 3);
    if (refused.refusesEndpoint(endpoint)) {
        // The port is read behind the last colon, so "[::1]:9422" gives 9422. Only refusals are
        // judged here; an endpoint in the range that is let through goes unnoticed.
        const int port = std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
        QBFuzz::check(port >= 9421 && port <= 9423, "refused another port", endpoint);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);

    const std::string decoded = QBUrlDecode(text);
    QBFuzz::check(decoded.size() <= text.size(), "decoding made the text longer");
    const std::string encoded = QBUrlEncode(text);
    // The round trip is asked in this direction only. Encoding the decoded text need not give the
    // input back, since one character can be spelled in more than one way.
    QBFuzz::check(QBUrlDecode(encoded) == text, "encoding does not decode back", text);

    QBUrlParameterMap parameters;
    std::string version, method, path;
    if (QBParseHTTPMethodLine(text, parameters, version, method, path)) {
        QBFuzz::check(version.compare(0, 2, "1.") == 0, "version without its number", text);
        QBFuzz::check(method.find(' ') == std::string::npos, "blank inside the method", text);
    }
    (void)QBExtractReferenceNumber(text);

    // The calls to front() and erase() need at least one element, so this relies on split giving a
    // piece even for empty input.
    std::vector<std::string> lines = QBFuzz::split(text, '\n');
    // A copy, not a reference: the erase below moves the later lines forward, and a reference
    // would then name the second line.
    const std::string url = lines.front();
    lines.erase(lines.begin());
    (void)QBUrlMatchesDomainList(url, lines);
    checkUrlSplit(url);
    checkEndpoint(url);
    checkRefused(url);
    for (const std::string& line : lines) {
        checkEndpoint(line);
        // Each line is resolved against the first line, not against the result of the line before
        // it.
        checkLocation(url, line);
        checkRefused(line);
    }
    return 0;
}
