// Matching a host name against the names a peer certificate carries.
#pragma once

#include <string>
#include <vector>

// The names of a certificate that a host may match.
struct QBNetSslCertNames {
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries, in order
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries as dotted text
    std::string commonName;                // the subject's common name (may be empty)
};

// One certificate name against a host (without port), ignoring letter case.
//  - matchDomain: the host passes when the text behind its first "." (which must not be its
//    last character) equals the name.
//  - else a name "*" + suffix (longer than "*") matches a host that holds a ".", ends with
//    the suffix, and whose "*" stands for exactly one leading label.
//  - else the name must equal the host.
bool QBNetSslNameMatchesHost(const std::string& name, const std::string& host, bool matchDomain);

// The host ("host[:port]") against the certificate: the subjectAltName entries first (IP
// entries for a dotted host), then the common name.
bool QBNetSslCertMatchesHost(const QBNetSslCertNames& names, const std::string& host, bool matchDomain);

// The host part of "host[:port]".
std::string QBNetSslHostWithoutPort(const std::string& host);
