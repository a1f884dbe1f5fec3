#include "QBNetSslHostCheck.h"

#include <arpa/inet.h>

#include <strings.h>

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool isDottedAddress(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

std::string QBNetSslHostWithoutPort(const std::string& host) {
    return host.substr(0, host.find(':'));
}

bool QBNetSslNameMatchesHost(const std::string& name, const std::string& host, bool matchDomain) {
    if (name.empty() || host.empty()) {
        return false;
    }
    if (matchDomain) {
        size_t dot = host.find('.');
        return dot != std::string::npos && dot + 1 < host.size() &&
               equalsIgnoringCase(host.substr(dot + 1), name);
    }
    if (name[0] == '*' && name.size() > 1) {
        // The "*" stands for exactly one leading label (not an empty one), and only in a host
        // with a ".": a bare name or an address never matches a wildcard.
        std::string suffix = name.substr(1);
        size_t firstDot = host.find('.');
        if (firstDot == std::string::npos || isDottedAddress(host)) {
            return false;
        }
        return host.size() > suffix.size() && endsWithIgnoringCase(host, suffix) &&
               firstDot + name.size() >= host.size() + 1;
    }
    return equalsIgnoringCase(name, host);
}

bool QBNetSslCertMatchesHost(const QBNetSslCertNames& names, const std::string& host, bool matchDomain) {
    std::string bare = QBNetSslHostWithoutPort(host);
    if (isDottedAddress(bare)) {
        for (const std::string& address : names.ipAddresses) {
            if (address == bare) {
                return true;
            }
        }
    } else {
        for (const std::string& dnsName : names.dnsNames) {
            if (QBNetSslNameMatchesHost(dnsName, bare, matchDomain)) {
                return true;
            }
        }
    }
    return QBNetSslNameMatchesHost(names.commonName, bare, matchDomain);
}
