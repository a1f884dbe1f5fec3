/*
 * Checks a peer certificate against the host that was asked for: the port is cut off first, then
 * an IPv4 address goes to OpenSSL's address check and anything else to its host name check.
 */
#include "QBNetSslHostCheck.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <cstring>

bool QBNetSslIsDottedAddress(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string QBNetSslHostWithoutPort(const std::string& host) {
    return host.substr(0, host.find(':'));
}

bool QBNetSslCertMatchesHost(X509* cert, const std::string& host, bool matchDomain) {
    if (cert == nullptr) {
        return false;
    }
    const std::string bare = QBNetSslHostWithoutPort(host);
    // The IPv4 calls read a C string and stop at a NUL, so a host with one inside would be judged
    // by its front part alone.
    if (bare.empty() || bare.find('\0') != std::string::npos) {
        return false;
    }
    if (QBNetSslIsDottedAddress(bare)) {
        return X509_check_ip_asc(cert, bare.c_str(), 0) == 1;
    }
    std::string name = bare;
    if (matchDomain) {
        const size_t dot = bare.find('.');
        if (dot == std::string::npos || dot + 1 >= bare.size()) {
            return false;
        }
        name = bare.substr(dot + 1);
    }
    return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string QBNetSslCommonName(X509* cert) {
    if (cert == nullptr) {
        return "";
    }
    char commonName[1024] = {0};
    const int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, commonName, sizeof commonName);
    // n does not count the closing NUL, so a shorter strlen shows a NUL inside the name.
    return n > 0 && static_cast<size_t>(n) == std::strlen(commonName) ? commonName : "";
}
