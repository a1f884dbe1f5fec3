/*
 * Runs a proxy connector against small servers on the loopback address and checks its address
 * list, the bytes it sends to a proxy, and how it moves on when a proxy refuses. A typical test
 * scripts the proxy's answers, builds a connector, takes a socket from openSocket and steps it
 * with drive until it is usable or fails. A failed attempt costs its socket: the test closes it
 * and calls openSocket again, while the connector carries the remaining addresses, the proxy type
 * and the retry count over to the next attempt. Results, states and types are shared constant
 * objects, so the checks compare their addresses and not their contents. The fixture supplies an
 * SSL context and a server certificate for the cases that need them.
 */
#include "QBProxyConnector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetSsl.h"
#include "QBNetTestPeers.h"
#include "QBProxyConnectorStates.h"
#include "QBProxyType.h"
#include "QBTestHttpServer.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProxy.h"
#include "QBTestProxyTlsFront.h"
#include "QBUrlCredentialsManager.h"

namespace {

// Initialising this variable makes the call run at program start, ahead of the tests that evaluate
// proxy scripts. Its value is not read, hence the attribute.
[[maybe_unused]] const bool kConnectorTestsEvaluateScripts = qbtest::usePacEvaluator();

using ConnectorResult = QBProxyConnector::Result;
using ProxyType = QBProxyConnector::ProxyType;
using List = std::list<std::string>;

// Sets the log filter for as long as the object lives. The destructor writes a fixed filter and
// does not put back the one it found, so nested objects would not stack. Copying is deleted
// because the end of a copy would change the filter while the original is still in use.
class VerboseConnectorLog {
public:
    VerboseConnectorLog() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_PROXY_CONNECTOR,*"); }
    ~VerboseConnectorLog() { QBLog::channelConfig().setFilterFromString(""); }
    VerboseConnectorLog(const VerboseConnectorLog&) = delete;
    VerboseConnectorLog& operator=(const VerboseConnectorLog&) = delete;
};

// Steps the connection, waiting on the socket for what the connector asks for, until it is
// usable (true) or a step reports anything but "Ok". wants collects the flags asked for, each
// with whether the connector was Connected at the time.
bool drive(QBProxyConnector& connector, QBNetTcpSocket* socket, const ConnectorResult*& result,
           std::vector<std::pair<int, bool>>* wants = nullptr,
           const std::function<void(int wanted, bool connected)>& onWait = {}) {
    // The bound keeps a stuck connection from hanging the test run. Running out of rounds returns
    // false with result still pointing at OK, so a test that also expects NEGOTIATION_ERROR tells
    // a stall from a real failure.
    for (int i = 0; i < 500; ++i) {
        if (connector.advanceConnection(socket, result)) {
            return true;
        }
        // False from advanceConnection has two meanings: "not yet" when result is OK, and "given
        // up" otherwise. Only the first may go on to the wait below.
        if (result != &ConnectorResult::OK) {
            return false;
        }
        // Read after the step, because the step decides what the connector waits for next.
        const int wanted = connector.getWantedFlags();
        // Connected does not yet mean usable: with SSL the tunnel already stands in this state
        // while the handshake is still running, and advanceConnection keeps returning false.
        const bool connected = &connector.getState() == &QBProxyConnector::ConnectedState::INSTANCE;
        if (wants != nullptr) {
            wants->emplace_back(wanted, connected);
        }
        // Called before the wait, so that a test can release the very peer this wait is for. After
        // the wait it would come a round too late.
        if (onWait) {
            onWait(wanted, connected);
        }
        // Anything other than exactly QBNetWantRead waits for the socket to be writable. The
        // outcome of the wait is ignored, since a timeout merely leads to another step.
        qbtest::waitFor(socket->sock, wanted == QBNetWantRead ? POLLIN : POLLOUT, 20);
    }
    return false;
}

// A proxy answer written as given, after which the proxy holds the connection.
QBTestProxy::Action holdAfter(std::vector<std::string> pieces, int pauseMs = 0) {
    // Holding the connection open keeps an end of stream from deciding the outcome, so the
    // connector has to judge by the bytes alone. With no pieces the proxy accepts and stays
    // silent.
    QBTestProxy::Action action;
    action.pieces = std::move(pieces);
    action.pauseMs = pauseMs;
    action.then = QBTestProxy::Action::HOLD;
    action.holdMs = 5000;
    return action;
}

// An SSL context checking against a test authority of its own.
class QBProxyConnectorTest : public testing::Test {
protected:
    void SetUp() override {
        qbtest::makeCredential(m_ca, "QB Test Root", "", nullptr, true, 1);
        qbtest::makeCredential(m_identity, "qb-test-server", "IP:127.0.0.1", &m_ca, false, 2);
        ASSERT_TRUE(qbtest::writePem(m_dir.file("ca.pem"), m_ca.cert, nullptr));
        ASSERT_TRUE(qbtest::writePem(m_dir.file("server.pem"), m_identity.cert, m_identity.key));
        // Set before the SSL setup and the context creation, so that the test root is in place
        // whichever of them reads it.
        setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", m_dir.file("ca.pem").c_str(), 1);
        QBNetSslInit();
        m_ssl = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
        ASSERT_NE(m_ssl, nullptr);
    }
    void TearDown() override {
        QBNetSslDestroyContext(m_ssl);
        unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE");
    }

    qbtest::TempDir m_dir;
    qbtest::Credential m_ca;
    qbtest::Credential m_identity;
    // Starts as null because TearDown also runs when an assertion in SetUp fails before the
    // context exists.
    QBNetSslContext* m_ssl = nullptr;
};

TEST_F(QBProxyConnectorTest, DestinationAndConnectionListFromTheProxySpecification) {
    struct Case {
        const char* destination;
        bool ssl;
        const char* proxy;
        const char* finalDestination;
        List list;
    };
    // A missing port becomes 80, or 443 with SSL, and an explicit port wins over both: "h:8080"
    // with SSL stays 8080. 99999 is above the largest port, 65535, and such a destination loses
    // its host and ends as ":80". A given proxy goes ahead of "DIRECT", with a leading "$" marking
    // SOCKS, and a proxy setting of "DIRECT" is not listed twice.
    const Case cases[] = {
        {"h", false, "", "h:80", {"DIRECT"}},
        {"h", true, "", "h:443", {"DIRECT"}},
        {"h:8080", true, "", "h:8080", {"DIRECT"}},
        {"h:99999", false, "", ":80", {"DIRECT"}},
        {"h:80", false, "127.0.0.1:3128", "h:80", {"127.0.0.1:3128", "DIRECT"}},
        {"h:80", false, "$127.0.0.1:1080", "h:80", {"$127.0.0.1:1080", "DIRECT"}},
        {"h:80", false, "DIRECT", "h:80", {"DIRECT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " / " + c.proxy);
        // Nothing is opened in this test, so even the rows with a proxy at the head of the list
        // report no proxy, an unknown type and an empty connection address.
        QBProxyConnector connector(c.destination, c.ssl ? m_ssl : nullptr, c.proxy, nullptr, true, false);
        EXPECT_EQ(connector.getDestination(), c.finalDestination);
        EXPECT_EQ(connector.getConnectionList(), c.list);
        EXPECT_FALSE(connector.isProxied());
        EXPECT_EQ(connector.toString(), "Destination address '" + std::string(c.finalDestination) +
                                            "', State 'Disconnected', Proxy type 'Unknown', External proxy "
                                            "type 'UNKNOWN', Connection address ''");
    }
}

TEST_F(QBProxyConnectorTest, ConnectionListFromAProxyScript) {
    // Both listeners exist so that openSocket finds an open port. Nobody accepts or answers, which
    // is enough because the test stops after the first open.
    qbtest::Listener destination;
    qbtest::Listener proxy;
    struct Case {
        std::string script;  // "" for a script URL where nothing answers
        List list;
        const QBProxyType* type;  // after the first open
    };
    // "DIRECT" ends the list even when the script names only a SOCKS proxy. A script that does not
    // parse and a script that cannot be fetched both give a plain "DIRECT", and the type still
    // records that a script was configured.
    const Case cases[] = {
        {"return \"PROXY " + proxy.endpoint() + "; DIRECT\";",
         {proxy.endpoint(), "DIRECT"},
         &QBProxyType::HTTP_CONNECT_PAC},
        {"return \"SOCKS " + proxy.endpoint() + "\";",
         {"$" + proxy.endpoint(), "DIRECT"},
         &QBProxyType::SOCKSV4_PAC},
        {"return \"DIRECT\";", {"DIRECT"}, &QBProxyType::DIRECT_PAC},
        {"this is not a script", {"DIRECT"}, &QBProxyType::DIRECT_PAC},
        {"", {"DIRECT"}, &QBProxyType::DIRECT_PAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        QBTestHttpServer scripts;
        const std::string script = "function FindProxyForURL(url, host) {\n" + c.script + "\n}\n";
        // The script is captured by value because the local string is destroyed before the server
        // that holds this handler.
        scripts.setHandler([script](const std::string&) {
            QBTestHttpServer::Reply reply;
            reply.pieces.push_back(QBTestHttpServer::response(200, "OK", script));
            return reply;
        });
        const std::string scriptUrl =
            c.script.empty() ? "http://" + qbtest::loopbackEndpoint(qbtest::closedLoopbackPort()) + "/p"
                             : scripts.url("/proxy.pac");
        QBProxyConnector connector(destination.endpoint(), nullptr, scriptUrl, nullptr, true, false);
        // True even before the script has been waited for, so a caller does not mistake a pending
        // script for an exhausted list.
        EXPECT_TRUE(connector.hasConnectionAddresses());
        connector.waitForProxyScript();
        EXPECT_FALSE(connector.awaitingProxyScript());
        EXPECT_EQ(connector.getConnectionList(), c.list);
        QBNetTcpSocket* socket = connector.openSocket();
        ASSERT_NE(socket, nullptr);
        // The type follows the address that was actually opened, which is why it is checked after
        // openSocket and not next to the list.
        EXPECT_EQ(&connector.getQBProxyType(), c.type) << connector.getQBProxyType().toString();
        QBNetTcpSocketClose(socket);
    }
}

TEST_F(QBProxyConnectorTest, BytesBehindTheProxyReplyComeFirstFromRecv) {
    VerboseConnectorLog verbose;
    QBTestProxy proxy;
    // A 2xx answer to CONNECT has no body, whatever its headers say.
    proxy.addAction(
        holdAfter({"HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nHELLOWORLD"}, 100));
    QBProxyConnector connector("127.0.0.1:443", nullptr, proxy.endpoint(), nullptr, true, false);
    QBNetTcpSocket* socket = connector.openSocket();
    ASSERT_NE(socket, nullptr);
    // A plain proxy address starts out as a tunnel, even though this connector may fall back to
    // using the proxy without one.
    EXPECT_EQ(&connector.getProxyType(), &ProxyType::GENERIC_HTTP_TUNNEL);

    // Before the tunnel stands, send and recv move nothing.
    std::string out = "early";
    std::string in;
    // Starts at -1 so that a call which sets the count to 0 differs from one which leaves it
    // alone.
    int moved = -1;
    EXPECT_EQ(&connector.send(socket, out, moved), &ConnectorResult::OK);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(out, "early");
    EXPECT_EQ(&connector.recv(socket, in, QBNet::S_RECEIVE_UNLIMITED, moved), &ConnectorResult::OK);
    EXPECT_EQ(moved, 0);

    const ConnectorResult* result = nullptr;
    std::vector<std::pair<int, bool>> wants;
    ASSERT_TRUE(drive(connector, socket, result, &wants));
    // While the proxy had not answered, the connector waited for it to be readable.
    EXPECT_EQ(wants.back().first, QBNetWantRead);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].bytes, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");

    // Ten bytes arrived behind the reply head. Obeying the Content-Length of 5 would lose or split
    // them, so all ten must come out as tunnel data. The limit of 3 yields "HEL" and leaves seven
    // bytes waiting.
    EXPECT_EQ(&connector.recv(socket, in, 3, moved), &ConnectorResult::OK);
    EXPECT_EQ(moved, 3);
    EXPECT_EQ(in, "HEL");
    // recv appends to the string: "HEL" is still there and "LOWORLD" joins it.
    EXPECT_EQ(&connector.recv(socket, in, QBNet::S_RECEIVE_UNLIMITED, moved), &ConnectorResult::OK);
    EXPECT_EQ(in, "HELLOWORLD");
    EXPECT_EQ(&connector.getQBProxyType(), &QBProxyType::HTTP_CONNECT);
    QBNetTcpSocketClose(socket);
}

TEST_F(QBProxyConnectorTest, SocksReplyInPiecesIsJudgedWhole) {
    QBTestProxy proxy;
    // A SOCKS4 reply is 8 bytes long, with 0x5a in the second meaning granted. The first piece
    // holds 3 of them, and the second holds the other 5 followed by two bytes of tunnel data.
    // Seeing 0x5a early must not end the negotiation, or the remaining reply bytes would pass for
    // data. The lengths are explicit because the literals contain zero bytes.
    proxy.addAction(holdAfter({std::string("\0\x5a\0", 3), std::string("\0\0\0\0\0XY", 7)}, 100));
    QBProxyConnector connector("127.0.0.1:8080", nullptr, "$" + proxy.endpoint(), nullptr, true, false);
    QBNetTcpSocket* socket = connector.openSocket();
    ASSERT_NE(socket, nullptr);
    const ConnectorResult* result = nullptr;
    ASSERT_TRUE(drive(connector, socket, result));
    EXPECT_EQ(&connector.getQBProxyType(), &QBProxyType::SOCKSV4);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].bytes, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01\x00", 9));
    std::string in;
    int moved = 0;
    EXPECT_EQ(&connector.recv(socket, in, QBNet::S_RECEIVE_UNLIMITED, moved), &ConnectorResult::OK);
    EXPECT_EQ(in, "XY");
    QBNetTcpSocketClose(socket);
}

// Which CONNECT refusals let the same proxy be used without a tunnel, and when.
TEST_F(QBProxyConnectorTest, RefusedConnectFallsBackOrSkipsTheProxy) {
    struct Case {
        int status;
        bool fallbackAllowed;
        bool ssl;
        bool fallsBack;
        const char* log;
    };
    // Falling back takes three things at once: one of the statuses 403, 405, 501 or 502,
    // permission from the caller, and no SSL, which needs the tunnel. The last three rows each
    // break one of them, and the proxy is then dropped from the list.
    const Case cases[] = {
        {405, true, false, true, "Proxy connection failed with response 'HTTP/1.1 405 Refused': "},
        {403, true, false, true, "Proxy connection failed with response"},
        {501, true, false, true, "Proxy connection failed with response"},
        {502, true, false, true, "Proxy connection failed with response"},
        {405, false, false, false, "type 'Generic HTTP Tunnel' failed, clearing connection"},
        {405, true, true, false, "type 'Generic HTTP Tunnel' failed, clearing connection"},
        {500, true, false, false, "Unexpected proxy response 'HTTP/1.1 500 Refused': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.fallbackAllowed ? " fallback" : "") +
                     (c.ssl ? " ssl" : ""));
        VerboseConnectorLog verbose;
        QBLogCapture capture;
        QBTestProxy proxy;
        // One action for each connection: the first gets the refusal, and the second serves the
        // reopened socket in the rows that fall back.
        proxy.addAction(QBTestProxy::httpReply(c.status, "Refused", {}, "page"));
        proxy.addAction(holdAfter({}));
        QBProxyConnector connector("127.0.0.1:80", c.ssl ? m_ssl : nullptr, proxy.endpoint(), nullptr,
                                   c.fallbackAllowed, false);
        QBNetTcpSocket* socket = connector.openSocket();
        ASSERT_NE(socket, nullptr);
        const ConnectorResult* result = nullptr;
        // The attempt fails in every row, including those that fall back, because the switch to no
        // tunnel takes effect only on a new socket.
        EXPECT_FALSE(drive(connector, socket, result));
        EXPECT_EQ(result, &ConnectorResult::NEGOTIATION_ERROR);
        EXPECT_TRUE(capture.contains(c.log));
        QBNetTcpSocketClose(socket);
        if (c.fallsBack) {
            EXPECT_EQ(connector.getConnectionList(), (List{proxy.endpoint(), "DIRECT"}));
            EXPECT_EQ(&connector.getProxyType(), &ProxyType::GENERIC_HTTP);
            // The same proxy again, now usable at once without a tunnel.
            socket = connector.openSocket();
            ASSERT_NE(socket, nullptr);
            EXPECT_EQ(connector.getConnectionAddress(), proxy.endpoint());
            // The second connection gets no bytes from the proxy, so success here shows that
            // without a tunnel there is no reply to wait for.
            EXPECT_TRUE(drive(connector, socket, result));
            EXPECT_EQ(&connector.getQBProxyType(), &QBProxyType::HTTP_NON_CONNECT);
            QBNetTcpSocketClose(socket);
        } else {
            // The test stops at the list. Opening "DIRECT" would connect to port 80 of this
            // machine.
            EXPECT_EQ(connector.getConnectionList(), List{"DIRECT"});
        }
    }
}

// A proxy whose answer to CONNECT never ends its head is given up at 64 KiB.
TEST_F(QBProxyConnectorTest, EndlessProxyReplyHeadIsANegotiationError) {
    QBLogCapture capture;
    QBTestProxy proxy;
    QBTestProxy::Action endless;
    endless.pieces = {"HTTP/1.1 200 Connection established\r\n"};
    // Each filler line is 10 + 32768 + 2 = 32780 bytes, so two of them already exceed the limit of
    // 65536 and the other two leave a margin. None is followed by the blank line that would end
    // the head, so the 200 status must not count as success.
    for (int i = 0; i < 4; ++i) {
        endless.pieces.push_back("X-Filler: " + std::string(32768, 'f') + "\r\n");
    }
    endless.then = QBTestProxy::Action::HOLD;
    endless.holdMs = 5000;
    proxy.addAction(endless);
    QBProxyConnector connector("127.0.0.1:80", nullptr, proxy.endpoint(), nullptr, false, false);
    QBNetTcpSocket* socket = connector.openSocket();
    ASSERT_NE(socket, nullptr);
    const ConnectorResult* result = nullptr;
    EXPECT_FALSE(drive(connector, socket, result));
    EXPECT_EQ(result, &ConnectorResult::NEGOTIATION_ERROR);
    EXPECT_TRUE(capture.contains("Proxy reply head is longer than 65536 bytes: "));
    QBNetTcpSocketClose(socket);
}

TEST_F(QBProxyConnectorTest, BasicAuthenticationRetriesTheSameProxyWithNewCredentials) {
    QBTestProxy proxy;
    // The scheme is in capitals here and in mixed case in the next test. Both must be recognised
    // as Basic.
    proxy.addAction(QBTestProxy::httpReply(407, "Auth", {"Proxy-Authenticate: BASIC realm=\"r\""}));
    proxy.addAction(holdAfter({"HTTP/1.1 200 OK\r\n\r\n"}));
    QBUrlCredentialsManager credentials;
    class Give : public QBUrlCredentialsManager::RequestCallback {
    public:
        bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string&,
                     const std::string&) override {
            manager.set(url, "u", "p");
            return true;
        }
    };
    credentials.setRequestCallback(new Give);
    QBProxyConnector connector("127.0.0.1:80", nullptr, proxy.endpoint(), &credentials, true, false);
    QBNetTcpSocket* socket = connector.openSocket();
    const ConnectorResult* result = nullptr;
    EXPECT_FALSE(drive(connector, socket, result));
    EXPECT_EQ(result, &ConnectorResult::NEGOTIATION_ERROR);
    // A 407 answered with new credentials keeps the proxy at the head of the list, whereas other
    // refusals without a fallback remove it. The retry needs a new socket.
    EXPECT_EQ(connector.getConnectionList(), (List{proxy.endpoint(), "DIRECT"}));
    QBNetTcpSocketClose(socket);

    socket = connector.openSocket();
    ASSERT_TRUE(drive(connector, socket, result));
    EXPECT_EQ(&connector.getQBProxyType(), &QBProxyType::HTTP_CONNECT_AUTH);
    // Stops the test here if the second request is missing, since the next check indexes it.
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_NE(
        proxy.requests()[1].bytes.find("Proxy-Authorization: Basic " + QBEncodeBasicCredentials("u", "p")),
        std::string::npos);
    QBNetTcpSocketClose(socket);
}

// A CONNECT refused with 407 whatever credentials come: the connector retries a few times and
// then gives the proxy up for the next address.
TEST_F(QBProxyConnectorTest, BasicAuthenticationRetriesAreBounded) {
    QBTestProxy proxy;
    // The loop below connects MAX_AUTH_RETRIES + 1 times, so at least that many refusals have to
    // be queued. Raise this number if the limit ever grows past it.
    for (int i = 0; i < 10; ++i) {
        proxy.addAction(QBTestProxy::httpReply(407, "Auth", {"Proxy-Authenticate: Basic realm=\"r\""}));
    }
    QBUrlCredentialsManager credentials;
    class Always : public QBUrlCredentialsManager::RequestCallback {
    public:
        bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string&,
                     const std::string&) override {
            // A different user name for each call (u1, u2 and so on) means the connector cannot
            // stop because the credentials are unchanged. Only its own count can end the retries.
            manager.set(url, "u" + std::to_string(++calls), "p");
            return true;
        }
        int calls = 0;
    };
    auto* always = new Always;
    credentials.setRequestCallback(always);
    QBProxyConnector connector("127.0.0.1:80", nullptr, proxy.endpoint(), &credentials, false, false);
    // The first attempt is not a retry, hence <=. The proxy must still head the list before each
    // attempt, the last one included.
    for (int attempt = 0; attempt <= QBProxyConnector::MAX_AUTH_RETRIES; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(connector.getConnectionList().front(), proxy.endpoint());
        QBNetTcpSocket* socket = connector.openSocket();
        ASSERT_NE(socket, nullptr);
        const ConnectorResult* result = nullptr;
        EXPECT_FALSE(drive(connector, socket, result));
        EXPECT_EQ(result, &ConnectorResult::NEGOTIATION_ERROR);
        QBNetTcpSocketClose(socket);
    }
    // The last refusal no longer asks for credentials. With a limit of 3, for example, there would
    // be 4 requests and 3 calls, and the proxy would leave the list after the fourth refusal.
    EXPECT_EQ(always->calls, QBProxyConnector::MAX_AUTH_RETRIES);
    EXPECT_EQ(connector.getConnectionList(), (List{"DIRECT"}));
    EXPECT_EQ(proxy.requests().size(), static_cast<size_t>(QBProxyConnector::MAX_AUTH_RETRIES) + 1);
}

// The SSL handshake through a tunnel runs step by step, asking to wait for the peer while it
// waits for the peer (no busy loop on a writable socket).
TEST_F(QBProxyConnectorTest, SslThroughTheTunnelWaitsForWhatTheHandshakeNeeds) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::response(200, "OK", "secret"));
    QBTestProxyTlsFront front(m_dir.file("server.pem"), server.endpoint());
    QBTestProxy proxy;
    proxy.addAction(QBTestProxy::connectEstablished());
    QBProxyConnector connector(front.endpoint(), m_ssl, proxy.endpoint(), nullptr, true, false);
    QBNetTcpSocket* socket = connector.openSocket();
    ASSERT_NE(socket, nullptr);
    // openSocket returns a plain socket because CONNECT has to travel unencrypted. SSL starts on
    // the same socket once the tunnel stands.
    EXPECT_FALSE(QBNetTcpSocketIsSsl(socket));
    const ConnectorResult* result = nullptr;
    std::vector<std::pair<int, bool>> wants;
    // The server answers the handshake only once the connector waits for that answer; however
    // slowly this side runs, the answer cannot be there before it is awaited.
    front.holdHandshakes(true);
    // The handshake is released from inside the wait callback, the first time the connector is
    // Connected and asks to read. A connector that asked only for writability would leave it held,
    // and drive would run out of rounds.
    ASSERT_TRUE(drive(connector, socket, result, &wants, [&front](int wanted, bool connected) {
        if (connected && wanted == QBNetWantRead) {
            front.holdHandshakes(false);
        }
    }));
    EXPECT_TRUE(QBNetTcpSocketIsSsl(socket));
    bool handshakeWaitedToRead = false;
    for (const auto& [flags, connected] : wants) {
        // Waits to read before Connected are for the proxy's answer to CONNECT and prove nothing
        // about the handshake, so they do not count.
        handshakeWaitedToRead = handshakeWaitedToRead || (connected && flags == QBNetWantRead);
    }
    EXPECT_TRUE(handshakeWaitedToRead);

    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    int moved = 0;
    // send removes from the string what it has taken and reports OK even if that was only a part
    // or nothing, so the loop runs until the string is empty.
    while (!request.empty()) {
        ASSERT_EQ(&connector.send(socket, request, moved), &ConnectorResult::OK);
    }
    std::string answer;
    // recv appends, so "secret" is found even if it arrives split over two reads. The bound ends
    // the loop if the answer does not come.
    for (int i = 0; i < 200 && answer.find("secret") == std::string::npos; ++i) {
        qbtest::waitFor(socket->sock, POLLIN, 20);
        connector.recv(socket, answer, QBNet::S_RECEIVE_UNLIMITED, moved);
    }
    EXPECT_NE(answer.find("secret"), std::string::npos);
    QBNetTcpSocketClose(socket);
}

TEST_F(QBProxyConnectorTest, EveryAddressFailingLeavesNoSocket) {
    VerboseConnectorLog verbose;
    QBLogCapture capture;
    const std::string deadProxy = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    // A destination without a valid port never opens (it would reach this machine's port 80).
    QBProxyConnector connector("127.0.0.1:99999", nullptr, deadProxy, nullptr, true, false);
    QBNetTcpSocket* socket = connector.openSocket();
    // A refused connect may show at once, in which case openSocket has already run through both
    // addresses and returned null. Otherwise the first address fails in drive, and the second
    // openSocket call finds only "DIRECT", which cannot open.
    if (socket != nullptr) {
        // The refusal may only show once the connect is looked at.
        const ConnectorResult* result = nullptr;
        EXPECT_FALSE(drive(connector, socket, result));
        EXPECT_EQ(result, &ConnectorResult::NEGOTIATION_ERROR);
        QBNetTcpSocketClose(socket);
        socket = connector.openSocket();
    }
    EXPECT_EQ(socket, nullptr);
    EXPECT_FALSE(connector.hasConnectionAddresses());
    // Skipping with an empty list is allowed: it returns false and logs the message checked below.
    EXPECT_FALSE(connector.skipConnectionAddress());
    EXPECT_TRUE(capture.contains("Could not skip connection address, as connection list is empty"));
}

TEST_F(QBProxyConnectorTest, AlreadyConnectedSocketIsUsedAsItIs) {
    qbtest::Listener listener;
    QBNetTcpSocket* socket = QBNetTcpSocketOpen(nullptr, listener.endpoint());
    ASSERT_NE(socket, nullptr);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // The last argument says that the socket is already connected, so the connector starts in
    // Connected with type DIRECT. Neither openSocket nor advanceConnection is called before
    // sending.
    QBProxyConnector connector(listener.endpoint(), nullptr, "", nullptr, false, true);
    EXPECT_EQ(&connector.getState(), &QBProxyConnector::ConnectedState::INSTANCE);
    EXPECT_EQ(&connector.getQBProxyType(), &QBProxyType::DIRECT);
    std::string out = "hi";
    int moved = 0;
    // The socket may not be writable yet and a send may take nothing, so it is retried until the
    // string is empty.
    for (int i = 0; i < 100 && !out.empty(); ++i) {
        qbtest::waitFor(socket->sock, POLLOUT, 20);
        EXPECT_EQ(&connector.send(socket, out, moved), &ConnectorResult::OK);
    }
    char buffer[2] = {};
    EXPECT_EQ(::recv(peer, buffer, 2, 0), 2);
    // The buffer has no terminating zero, so the length is given.
    EXPECT_EQ(std::string(buffer, 2), "hi");
    ::close(peer);
    QBNetTcpSocketClose(socket);
}

}  // namespace
