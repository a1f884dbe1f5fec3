#include "QBNetUrl.h"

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
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        host = rest;
        path = "/";
    } else {
        host = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    return true;
}

bool QBNet::httpUrlSplit(const std::string& url, std::string& host, std::string& path) {
    std::string protocol;
    if (httpUrlSplit(url, protocol, host, path)) {
        return true;
    }
    host.clear();
    path.clear();
    return false;
}

std::string QBNet::httpUrlOrigin(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?", from);
    return end == std::string::npos ? url : url.substr(0, end);
}

bool QBIsValidHttpUrl(const std::string& url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 32) {
            return false;  // NUL included: the URL would end early at every C interface
        }
    }
    std::string host;
    std::string path;
    return QBNet::httpUrlSplit(url, host, path) && !host.empty();
}
