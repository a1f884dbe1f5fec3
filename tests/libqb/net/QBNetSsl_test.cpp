#include "QBNetSsl.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetSslHostCheck.h"
#include "QBNetTcpSocket.h"
#include "QBNetTestDrive.h"
#include "QBNetTestPeers.h"
#include "QBTestHttpServer.h"
#include "QBTestOpensslCerts.h"
#include "QBTestProxyTlsFront.h"

namespace {

using qbtest::Credential;
using qbtest::driveOpen;
using qbtest::TempDir;
using qbtest::TlsEchoServer;
using qbtest::TlsSession;
using qbtest::waitFor;

constexpr const char* OVERRIDE = "QZE_OVERRIDE_ROOT_CERTS_FILE";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends the text and waits for its echo.
std::string echo(QBNetTcpSocket* ns, const std::string& text) {
    std::string out = text;
    for (int i = 0; i < 500 && !out.empty() && QBNetTcpSocketIsAlive(ns); ++i) {
        QBNetTcpSocketSendString(ns, out);
    }
    std::string received;
    for (int i = 0; i < 500 && received.size() < text.size() && QBNetTcpSocketIsAlive(ns); ++i) {
        waitFor(ns->sock, POLLIN, 10);
        QBNetTcpSocketRecvAppend(ns, received, QBNet::S_RECEIVE_UNLIMITED);
    }
    return received;
}

// A test authority (its certificate is given to the layer through the override variable) and
// a server identity it signed.
class QBNetSslTest : public testing::Test {
protected:
    void SetUp() override {
        qbtest::makeCredential(m_ca, "QB Test Root", "", nullptr, true, 1);
        qbtest::makeCredential(m_server, "qb-test-server", "DNS:localhost,DNS:*.wild.test,IP:127.0.0.1",
                               &m_ca, false, 2);
        ASSERT_TRUE(qbtest::writePem(m_dir.file("ca.pem"), m_ca.cert, nullptr));
        setenv(OVERRIDE, m_dir.file("ca.pem").c_str(), 1);
        QBNetSslInit();
        m_context = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
        ASSERT_NE(m_context, nullptr);
    }
    void TearDown() override {
        QBNetSslDestroyContext(m_context);
        unsetenv(OVERRIDE);
    }

    // Plain connection to the server, then SSL for the given host, driven to the end.
    QBNetTcpSocket* connectAs(uint16_t port, const std::string& host, bool* usable) {
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, qbtest::loopbackEndpoint(port));
        *usable = false;
        if (ns == nullptr || !driveOpen(ns)) {
            return ns;
        }
        if (QBNetTcpSocketSetSsl(m_context, ns, host) == nullptr) {
            return ns;
        }
        *usable = driveOpen(ns);
        return ns;
    }

    TempDir m_dir;
    Credential m_ca;
    Credential m_server;
    QBNetSslContext* m_context = nullptr;
};

TEST_F(QBNetSslTest, HandshakeCarriesDataAndCloseSendsTheAlertFirst) {
    TlsEchoServer server(m_server);
    QBNetTcpSocket* ns = QBNetTcpSocketOpen(m_context, "localhost:" + std::to_string(server.port()));
    ASSERT_NE(ns, nullptr);
    EXPECT_TRUE(QBNetTcpSocketIsSsl(ns));
    ASSERT_TRUE(driveOpen(ns));
    EXPECT_EQ(echo(ns, "ping over tls"), "ping over tls");
    uint64_t sent = 0, received = 0;
    QBNetTcpSocketGetStats(ns, &sent, &received);
    EXPECT_EQ(sent, 13u);  // payload, not the encrypted records
    EXPECT_EQ(received, 13u);
    QBNetTcpSocketClose(ns);

    std::vector<TlsSession> sessions = server.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].handshakeOk);
    EXPECT_EQ(sessions[0].serverName, "localhost");
    EXPECT_TRUE(sessions[0].closeNotify);  // the alert left before the descriptor was closed
}

TEST_F(QBNetSslTest, PeerNamesAreMatchedAgainstTheHost) {
    TlsEchoServer server(m_server);
    struct Case {
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"localhost:443", true},         // subjectAltName DNS entry
        {"LocalHost", true},             // letter case does not matter
        {"node.wild.test", true},        // wildcard entry, one label
        {"deep.node.wild.test", false},  // the wildcard covers one label only
        {"wild.test", false},            // nor none
        {"127.0.0.1", true},             // subjectAltName IP entry
        {"qb-test-server", false},       // not the common name: the certificate has DNS names
        {"other.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        QBLogCapture capture;
        bool usable = false;
        QBNetTcpSocket* ns = connectAs(server.port(), c.host, &usable);
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(usable, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(echo(ns, "hi"), "hi");
        } else {
            EXPECT_FALSE(QBNetTcpSocketIsSsl(ns));
            EXPECT_TRUE(capture.contains("Certificate did not pass x.509 verification."));
            EXPECT_TRUE(capture.contains("' doesn't match CN host 'qb-test-server'"));
        }
        QBNetTcpSocketClose(ns);
    }
}

TEST_F(QBNetSslTest, PeerOfAnUnknownAuthorityIsRefused) {
    Credential otherCa, impostor;
    qbtest::makeCredential(otherCa, "Other Root", "", nullptr, true, 7);
    qbtest::makeCredential(impostor, "localhost", "DNS:localhost", &otherCa, false, 8);
    TlsEchoServer server(impostor);
    QBLogCapture capture;
    bool usable = true;
    QBNetTcpSocket* ns = connectAs(server.port(), "localhost", &usable);
    ASSERT_NE(ns, nullptr);
    EXPECT_FALSE(usable);
    EXPECT_TRUE(capture.contains("Didn't receive X509_V_OK, got: "));
    QBNetTcpSocketClose(ns);
}

// Peers are verified against the system's trust store too: its folder of certificates under their
// subject's hash is looked up when a handshake needs an issuer, and a bundle that SSL_CERT_FILE
// names, or the system's bundle where no folder holds hashed certificates, is read whole.
TEST_F(QBNetSslTest, TheSystemsTrustStoreIsLookedUpInItsFolderOrReadFromItsBundle) {
    Credential systemCa, peer;
    qbtest::makeCredential(systemCa, "System Root", "", nullptr, true, 11);
    qbtest::makeCredential(peer, "localhost", "DNS:localhost", &systemCa, false, 12);
    TlsEchoServer server(peer);
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(systemCa.cert));
    std::filesystem::create_directories(m_dir.file("hashed"));
    std::filesystem::create_directories(m_dir.file("plain"));
    ASSERT_TRUE(qbtest::writePem(m_dir.file("hashed/") + hashed, systemCa.cert, nullptr));
    ASSERT_TRUE(qbtest::writePem(m_dir.file("plain/system-root.pem"), systemCa.cert, nullptr));
    ASSERT_TRUE(qbtest::writePem(m_dir.file("bundle.pem"), systemCa.cert, nullptr));
    ASSERT_TRUE(qbtest::writePem(m_dir.file("other-bundle.pem"), m_ca.cert, nullptr));
    struct Case {
        const char* folder;  // SSL_CERT_DIR
        const char* bundle;  // SSL_CERT_FILE, "" for none
        bool accepted;
    };
    const Case cases[] = {
        {"hashed", "", true},                 // looked up in the folder
        {"hashed", "other-bundle.pem", true},  // a bundle named besides: both count
        {"plain", "bundle.pem", true},         // read from the bundle
        {"plain", "other-bundle.pem", false},  // a file not under its hash is never looked up
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.bundle);
        setenv("SSL_CERT_DIR", m_dir.file(c.folder).c_str(), 1);
        if (c.bundle[0] != '\0') {
            setenv("SSL_CERT_FILE", m_dir.file(c.bundle).c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        QBNetSslDestroyContext(m_context);
        m_context = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
        unsetenv("SSL_CERT_DIR");
        unsetenv("SSL_CERT_FILE");
        ASSERT_NE(m_context, nullptr);
        bool usable = false;
        QBNetTcpSocket* ns = connectAs(server.port(), "localhost", &usable);
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(usable, c.accepted);
        if (usable) {
            EXPECT_EQ(echo(ns, "trusted"), "trusted");
        }
        QBNetTcpSocketClose(ns);
    }
}

TEST_F(QBNetSslTest, SessionIsReusedForTheSameHostOnly) {
    TlsEchoServer server(m_server);
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET_SSL,*");
    QBLogCapture capture;
    const char* hosts[] = {"localhost", "localhost", "node.wild.test", "localhost"};
    for (const char* host : hosts) {
        bool usable = false;
        QBNetTcpSocket* ns = connectAs(server.port(), host, &usable);
        ASSERT_NE(ns, nullptr);
        ASSERT_TRUE(usable) << host;
        EXPECT_EQ(echo(ns, "x"), "x");  // also takes in the session ticket
        QBNetTcpSocketClose(ns);
    }
    std::vector<TlsSession> sessions = server.sessions(4);
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_FALSE(sessions[0].reused);
    EXPECT_TRUE(sessions[1].reused);
    EXPECT_FALSE(sessions[2].reused);  // another host: the cached session is dropped
    EXPECT_FALSE(sessions[3].reused);  // and the first host's session is gone for good
    EXPECT_EQ(capture.count("Attempting to reuse a previous SSL session to 'localhost'"), 1u);
    EXPECT_TRUE(
        capture.contains("Previous session host 'localhost' doesn't match current host 'node.wild.test'"));
    QBLog::channelConfig().setFilterFromString("");
}

TEST_F(QBNetSslTest, DroppingSslContinuesInPlainText) {
    TlsEchoServer server(m_server, /*plainAfterFirst=*/true);
    bool usable = false;
    QBNetTcpSocket* ns = connectAs(server.port(), "localhost", &usable);
    ASSERT_TRUE(usable);
    EXPECT_EQ(echo(ns, "secret"), "secret");
    QBNetTcpSocketShutdownSsl(ns);
    EXPECT_FALSE(QBNetTcpSocketIsSsl(ns));
    EXPECT_EQ(echo(ns, "plain words"), "plain words");
    QBNetTcpSocketClose(ns);
}

// A server context that takes plain-text peers hands their bytes over untouched.
TEST_F(QBNetSslTest, FallbackServerReadsAPlainTextPeer) {
    std::string keyFile = m_dir.file("server.pem");
    ASSERT_TRUE(qbtest::writePem(keyFile, m_server.cert, m_server.key));
    QBNetSslContext* serverContext =
        QBNetSslCreateContext(keyFile, "", QBNetSslFlagNoCertCheck | QBNetSslFlagPlainTextFallback, "");
    ASSERT_NE(serverContext, nullptr);
    qbtest::Listener listener;
    QBNetTcpSocket* client = QBNetTcpSocketOpen(nullptr, listener.endpoint());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(driveOpen(client));
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PlatformSocketSetNonBlocking(fd));

    QBNetSslConnection* connection = QBNetSslAccept(fd, serverContext);
    ASSERT_NE(connection, nullptr);
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(QBNetTcpSocketSendString(client, request), 18);
    ASSERT_TRUE(waitFor(fd, POLLIN));
    char buffer[64];
    int n = QBNetSslRecv(buffer, connection, sizeof buffer);
    EXPECT_EQ(connection, nullptr);
    ASSERT_EQ(n, 18);
    EXPECT_EQ(std::string(buffer, 18), "GET / HTTP/1.0\r\n\r\n");

    QBNetTcpSocketClose(client);
    ::close(fd);
    QBNetSslDestroyContext(serverContext);
}

TEST(QBNetSslRootCertsTest, RootFileIsWrittenOnlyWhenNoOverrideIsGiven) {
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    unsetenv(OVERRIDE);
    EXPECT_EQ(_QBNetRootCertsFile(), "root.pem");
    setenv(OVERRIDE, "", 1);  // an empty value counts as none
    EXPECT_EQ(_QBNetRootCertsFile(), "root.pem");
    QBNetSslInit();
    std::string written = readFile("root.pem");
    EXPECT_NE(written.find("GTE CyberTrust Global Root"), std::string::npos);
    EXPECT_NE(written.find("Class 3 Public Primary Certification Authority"), std::string::npos);
    QBNetSslContext* context = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
    EXPECT_NE(context, nullptr);
    QBNetSslDestroyContext(context);

    // A file named by the operator is read, never overwritten.
    std::string bundle = dir.file("bundle.pem");
    { std::ofstream(bundle) << "operator's bundle\n"; }
    setenv(OVERRIDE, bundle.c_str(), 1);
    EXPECT_EQ(_QBNetRootCertsFile(), bundle);
    QBNetSslInit();
    EXPECT_EQ(readFile(bundle), "operator's bundle\n");

    // A CA list that cannot be read means no context.
    setenv(OVERRIDE, dir.file("missing.pem").c_str(), 1);
    QBLogCapture capture;
    EXPECT_EQ(QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, ""), nullptr);
    EXPECT_TRUE(capture.contains("Can't read CA list from: " + dir.file("missing.pem")));

    // A process that never wrote root.pem (the installer, inside another program's folder)
    // verifies against the built-in certificates.
    unsetenv(OVERRIDE);
    ASSERT_EQ(std::remove("root.pem"), 0);
    context = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
    EXPECT_NE(context, nullptr);
    QBNetSslDestroyContext(context);
    ASSERT_EQ(chdir(previous), 0);
}

// Certificates made with the openssl command, served by the TLS front: the host is checked
// against the alternative names (the common name only when there is no DNS name, never for an
// address), and a wildcard covers exactly one label, never a single-label suffix.
TEST(QBNetSslHostCheckTest, HostsAreCheckedAgainstCertificatesMadeByOpenssl) {
    TempDir dir;
    QBTestOpensslCerts certs(dir.path());
    ASSERT_TRUE(certs.ok()) << "the openssl command is needed";
    setenv(OVERRIDE, certs.authorityPem().c_str(), 1);
    QBNetSslInit();
    QBNetSslContext* full = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
    QBNetSslContext* domain = QBNetSslCreateContext("", "", QBNetSslFlagMatchDomain, "");
    ASSERT_NE(full, nullptr);
    ASSERT_NE(domain, nullptr);
    QBTestHttpServer upstream;

    struct Case {
        const char* commonName;
        const char* altNames;
        const char* host;
        bool matchDomain;
        bool accepted;
    };
    const Case cases[] = {
        {"localhost", "DNS:wrong.test", "localhost", false, false},  // DNS names present: no common name
        {"localhost", "DNS:wrong.test", "wrong.test:443", false, true},
        {"localhost", "", "LOCALHOST", false, true},                 // no DNS name: the common name
        {"localhost", "IP:127.0.0.1", "localhost", false, true},     // an IP entry is no DNS name
        {"127.0.0.1", "", "127.0.0.1", false, false},                // an address never by the common name
        {"127.0.0.1", "DNS:127.0.0.1", "127.0.0.1", false, false},   // nor by a DNS name
        {"qb-test-server", "IP:127.0.0.1", "127.0.0.1", false, true},
        {"qb-test-server", "IP:127.0.0.2", "127.0.0.1", false, false},
        {"*.com", "", "example.com", false, false},
        {"qb-test-server", "DNS:*.com", "example.com", false, false},
        {"qb-test-server", "DNS:*.example.com", "a.example.com", false, true},
        {"qb-test-server", "DNS:*.example.com", "a.b.example.com", false, false},
        {"qb-test-server", "DNS:*.example.com", "example.com", false, false},
        {"qb-test-server", "DNS:a*.example.com", "ab.example.com", false, false},  // no partial wildcard
        {"example.com", "", "cp.EXAMPLE.com", true, true},  // the part behind the host's first "."
        {"example.com", "", "example.com", true, false},
        {"example.com", "", "example.", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.commonName) + " / " + c.altNames + " for " + c.host);
        const std::string identity = certs.issue(c.commonName, c.altNames);
        ASSERT_FALSE(identity.empty());
        QBTestProxyTlsFront front(identity, upstream.endpoint());
        QBLogCapture capture;
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, qbtest::loopbackEndpoint(front.port()));
        ASSERT_NE(ns, nullptr);
        ASSERT_TRUE(driveOpen(ns));
        bool usable = QBNetTcpSocketSetSsl(c.matchDomain ? domain : full, ns, c.host) != nullptr;
        usable = usable && driveOpen(ns);
        EXPECT_EQ(usable, c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(capture.contains("' doesn't match CN host '" + std::string(c.commonName) + "'"));
        }
        QBNetTcpSocketClose(ns);
    }
    QBNetSslDestroyContext(full);
    QBNetSslDestroyContext(domain);
    unsetenv(OVERRIDE);
}

}  // namespace
