// http and https URLs: splitting into protocol, host part and path, the origin used as a
// connection key, the shared prefix texts, and the answers to a proxy-credentials prompt.
// Log lines go to the channel QB_NET.
#pragma once

#include <string>

#include "QBEnumerationWithLookup.h"

namespace QBNet {

inline constexpr const char* HTTP_PREFIX = "http://";
inline constexpr const char* HTTPS_PREFIX = "https://";
inline constexpr const char* SOCKS_PREFIX = "socks://";
// The proxy-list entry for a direct connection.
inline constexpr const char* DIRECT = "DIRECT";

// The user-interface program's answer to a proxy-credentials prompt: "Ok", "Error" or
// "Canceled", turned back into the value by its name.
class RequestProxyCredentialsResult : public QBEnumerationWithLookup {
public:
    static const RequestProxyCredentialsResult OK;
    static const RequestProxyCredentialsResult ERROR;
    static const RequestProxyCredentialsResult CANCELED;

    // The value of exactly that name (case matters), or null.
    static const RequestProxyCredentialsResult* getByName(const std::string& name);
    static LookupMap& lookupMap();

private:
    explicit RequestProxyCredentialsResult(std::string name);
};

// protocol is "http://" or "https://" (always lower case). The host part is the text up to
// the first "/", "?" or "#" after the protocol (it keeps any port and user information); the
// path runs from there to the fragment ("#...", which never leaves the machine), with a "/" in
// front when it would not begin with one ("http://h?x=1" gives "/?x=1", "http://h" gives "/").
// False, with a warning, for another scheme or nothing after the protocol.
bool httpUrlSplit(const std::string& url, std::string& protocol, std::string& host, std::string& path);
// The same without the protocol; both outputs are emptied on failure.
bool httpUrlSplit(const std::string& url, std::string& host, std::string& path);

// "scheme://host[:port]": the URL up to the first "/", "?" or "#" after "://".
std::string httpUrlOrigin(const std::string& url);

// The URL a redirect's Location names, seen from base (the URL that was asked for, or its origin
// "scheme://host[:port]", which stands for its root "/"), as RFC 3986 resolves a reference: one
// with a scheme keeps its own scheme and host part, "//..." keeps the scheme, "/..." the origin,
// "?..." the path, and any other is taken relative to the base path's folder. The "." and ".."
// segments of the path are removed in every form ("http://h/a/./b/../c" is "http://h/a/c"), and
// the fragment ("#..."), which is never part of a request, is dropped: what comes back is the URL
// to request next.
std::string resolveLocation(const std::string& base, const std::string& location);

// The path as it may stand in a request line: every byte that may not (blanks, controls,
// bytes from 128 on, and '"', '<', '>', '\\', '^', '`', '{', '|', '}', '[', ']', '#') becomes
// "%" and two upper-case hexadecimal digits; so does a "%" that does not begin such an escape.
std::string httpRequestTarget(const std::string& path);

}  // namespace QBNet

// An http or https URL without control bytes (codes 0 to 31) whose host part names a host (an
// IPv6 address in brackets counts) and, when it has a ":" behind the host, a port of 1 to 65535
// in decimal digits. User information in front of an "@" is allowed.
bool QBIsValidHttpUrl(const std::string& url);
