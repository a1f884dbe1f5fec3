// Matching a host against a peer certificate, with OpenSSL's own name checker.
#pragma once

#include <string>

typedef struct x509_st X509;

// The host ("host[:port]") against the certificate, ignoring letter case:
//  - an IPv4 address passes only through a subjectAltName IP entry, never the common name;
//  - a name passes through the subjectAltName DNS entries, or through the common name when the
//    certificate has none. A "*" stands for exactly one whole leading label, and never for the
//    label in front of a single-label suffix ("*.com" matches nothing).
//  - matchDomain: the host's part behind its first "." (which must not be its last character)
//    is matched in place of the host.
bool QBNetSslCertMatchesHost(X509* cert, const std::string& host, bool matchDomain);

// Whether the host is an IPv4 address in dotted form.
bool QBNetSslIsDottedAddress(const std::string& host);

// The host part of "host[:port]".
std::string QBNetSslHostWithoutPort(const std::string& host);

// The subject's common name, for log lines; "" when there is none or it holds a NUL.
std::string QBNetSslCommonName(X509* cert);
