// Test helper: certificates made with the openssl command, as an operator would make them: one
// test authority in a folder, and server identities it signs, each a PEM file with the
// certificate and its key (what QBTestProxyTlsFront takes).
#pragma once

#include <string>
#include <vector>

class QBTestOpensslCerts {
public:
    // Makes the authority in the folder (which must exist); ok() tells whether that worked.
    explicit QBTestOpensslCerts(std::string folder);

    bool ok() const { return m_ok; }
    // The authority's certificate (PEM), for the trust list of the side that checks.
    std::string authorityPem() const { return m_folder + "/ca.pem"; }

    // A server identity with the common name and subjectAltName entries ("" for none, else as
    // openssl writes them: "DNS:a.test,IP:127.0.0.1"). The path of its PEM file, "" on failure.
    std::string issue(const std::string& commonName, const std::string& altNames);

private:
    // Runs openssl with the arguments (its output goes to openssl.log in the folder); true when
    // it exited with 0.
    bool _run(const std::vector<std::string>& arguments) const;

    std::string m_folder;
    bool m_ok = false;
    int m_issued = 0;
};
