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
// the first "/" after the protocol (it keeps any port, user information or query); the path
// runs from that "/" on, or is "/" when there is none. False, with a warning, for another
// scheme or nothing after the protocol.
bool httpUrlSplit(const std::string& url, std::string& protocol, std::string& host, std::string& path);
// The same without the protocol; both outputs are emptied on failure.
bool httpUrlSplit(const std::string& url, std::string& host, std::string& path);

// "scheme://host[:port]": the URL up to the first "/" or "?" after "://".
std::string httpUrlOrigin(const std::string& url);

}  // namespace QBNet

// An http or https URL with a host and without control bytes (codes 0 to 31).
bool QBIsValidHttpUrl(const std::string& url);
