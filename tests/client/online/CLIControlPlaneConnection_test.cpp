/*
 * Drives CLIControlPlaneConnection over loopback sockets and checks how it cuts bytes into
 * messages, when it speaks SSL, how it moves from SSL to signed plain TCP, how it falls back from
 * a refusing proxy and which input ends it. The tests call send, let pump run update until a
 * condition holds, and then look at both ends: the connection's socket and messages, and what the
 * QBTestFakeCn node recorded. Captured log lines show which path was taken where the state alone
 * does not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/CLIRegistryTestSupport.h"
#include "CLIConfig.h"
#include "CLIControlPlaneConnection.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "QBBase64.h"
#include "QBData.h"
#include "QBJsonLockingData.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBTestCa.h"
#include "QBTestFakeCn.h"
#include "QBTestLoopback.h"
#include "QBTestProgram.h"
#include "QBTestProxy.h"
#include "QBTestTempDir.h"

namespace {

using Signature = QBTestFakeCn::Signature;
const std::string kLogin = "QBP/1.0 CLI_CN_LOGIN\r\nGUID:guid-1\r\n\r\n";
const std::string kStat = "QBP/1.0 STAT\r\n\r\n";
// Base64 text of a 16 byte key. startNode hands this text to the node, and the end of the
// hand-over test searches the log for the same text.
const std::string kKey = QBToBase64(std::string("sixteen byte key"));

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

// Every line of every channel is logged while the object lives.
class VerboseLog {
public:
    VerboseLog() { QBLog::channelConfig().setFilterFromString("*,*"); }
    // Sets an empty filter instead of the one in force before, so of two overlapping objects the
    // first one destroyed ends the verbose logging for both.
    ~VerboseLog() { QBLog::channelConfig().setFilterFromString(""); }
};

// Updates the connection until done holds; false when the connection failed or 10 s passed.
bool pump(CLIControlPlaneConnection& connection, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done is tried before the first update, so a condition that already holds costs no update. It
    // runs on every turn, which matters when it has effects: a receive inside it takes the message
    // out.
    while (!done()) {
        // A failed update ends the wait at once, without another look at done. Tests that expect
        // the connection to close therefore ignore the result and read getSocket afterwards.
        if (!connection.update() || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Asks the socket for its total, so bytes count as soon as they are read, even when they make up
// no message yet or are discarded. The total covers the life of the socket, not the time since the
// last call.
uint64_t bytesReceived(CLIControlPlaneConnection& connection) {
    uint64_t sent = 0;
    uint64_t received = 0;
    QBNetTcpSocketGetStats(connection.getSocket(), &sent, &received);
    return received;
}

// Pumps until a message arrives; false after 10 s or a failure.
bool receiveOne(CLIControlPlaneConnection& connection, QBData& message) {
    return pump(connection, [&] { return connection.receive(message); });
}

// Each received message as its first line, plus " k=" and the value of header k when present.
std::vector<std::string> drain(CLIControlPlaneConnection& connection) {
    std::vector<std::string> seen;
    QBData message;
    // Stops at the first receive that yields nothing and calls no update in between, so only
    // messages from bytes already read can appear.
    while (connection.receive(message)) {
        seen.push_back(message.getMethod() + (message.hasKey("k") ? " k=" + message.getValue("k") : ""));
    }
    return seen;
}

// The node sends each feed in one call, and the test waits until all of it was read before it
// tries receive. What comes out then depends only on where the feeds are cut, not on timing.
TEST(CLIControlPlaneConnectionTest, ReceiveCutsByteFeedsIntoMessages) {
    struct Feed {
        std::string bytes;
        std::vector<std::string> messages;  // what receive returns once these bytes arrived
        const char* warning;                // a Warn line that must appear for this feed, or null
    };
    struct Case {
        const char* name;
        std::vector<Feed> feeds;
    };
    // In the short body case the head takes 11 + 18 + 2 = 31 bytes. With a body of 5 the message
    // needs 36, but only 31 + 3 = 34 are there, which are the numbers in the warning. The negative
    // length is one character longer, so that head takes 32 bytes; everything buffered behind it
    // goes, and the next feed is parsed afresh.
    const Case cases[] = {
        {"head split over two reads",
         {{"QBP/1.0 STAT\r\nk:1\r\n", {}, nullptr}, {"\r\n", {"QBP/1.0 STAT k=1"}, nullptr}}},
        {"body shorter than its length waits, then is skipped",
         {{"QBP/1.0 A\r\nContent-Length:5\r\n\r\nabc",
           {},
           "Bytes to be consumed 36 is somehow greater than bytes available 34"},
          {"de", {"QBP/1.0 A"}, nullptr},
          {"QBP/1.0 B\r\n\r\n", {"QBP/1.0 B"}, nullptr}}},
        {"negative length drops what follows the head",
         {{"QBP/1.0 A\r\nContent-Length:-1\r\n\r\nQBP/1.0 LOST\r\n\r\n",
           {"QBP/1.0 A"},
           "Received invalid Content-Length - numDeserialized 32, contentLength -1"},
          {"QBP/1.0 B\r\n\r\n", {"QBP/1.0 B"}, nullptr}}},
        {"two messages in one read",
         {{"QBP/1.0 A\r\n\r\nQBP/1.0 B\r\nk:2\r\n\r\n", {"QBP/1.0 A", "QBP/1.0 B k=2"}, nullptr}}},
        {"the last of a repeated header wins",
         {{"QBP/1.0 A\r\nk:1\r\nk:2\r\n\r\n", {"QBP/1.0 A k=2"}, nullptr}}},
        {"stray line ends and blank heads between messages are skipped",
         {{"QBP/1.0 A\r\n\r\n\n\r\n\r\n", {"QBP/1.0 A"}, nullptr},
          {"\r\nQBP/1.0 B\r\nk:2\r\n\r\n \t\r\n\r\n\r", {"QBP/1.0 B k=2"}, nullptr},
          {"\nQBP/1.0 C\r\n\r\n", {"QBP/1.0 C"}, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestFakeCn::Options options;
        // A reply of the node's own would count in bytesReceived, which would then no longer match
        // fed.
        options.silent = true;
        QBTestFakeCn node(options);
        ASSERT_TRUE(node.ok());
        QBLogCapture log;
        CLIControlPlaneConnection connection(node.endpoint(), nullptr, nullptr);
        ASSERT_NE(connection.getSocket(), nullptr);
        connection.send(kStat);
        QBTestFakeCn::Message first;
        // Once the node has recorded this message the connection is up at both ends, so sendTo has
        // a client to write to.
        ASSERT_TRUE(pump(connection, [&] { return node.messages().size() == 1; }));
        // Grows over all feeds of a case, because the socket's total does not start again between
        // them.
        uint64_t fed = 0;
        for (const Feed& feed : c.feeds) {
            SCOPED_TRACE(feed.bytes);
            log.clear();
            ASSERT_TRUE(node.sendTo(1, feed.bytes));
            fed += feed.bytes.size();
            ASSERT_TRUE(pump(connection, [&] { return bytesReceived(connection) == fed; }));
            EXPECT_EQ(drain(connection), feed.messages);
            if (feed.warning != nullptr) {
                EXPECT_TRUE(log.contains(feed.warning));
            }
            // A second look finds nothing new and warns again while the body is short.
            EXPECT_TRUE(drain(connection).empty());
        }
        // Neither the warnings nor the skipped bytes may cost the connection.
        EXPECT_NE(connection.getSocket(), nullptr);
    }
}

// The port must match as a whole: 4430 and 1443 contain 443 and one case has a space behind it,
// and none of them counts. With the variable at 5555, port 443 is no longer the SSL port, while an
// empty value leaves 443 in force.
TEST(CLIControlPlaneConnectionTest, SslOnlyForTheExactSslPort) {
    struct Case {
        const char* destination;
        const char* overridePort;  // null: unset
        bool ssl;
    };
    const Case cases[] = {
        {"cn1.example.com:443", nullptr, true},   {"cn1.example.com:4430", nullptr, false},
        {"cn1.example.com:1443", nullptr, false}, {"cn1.example.com", nullptr, false},
        {"cn1.example.com:443 ", nullptr, false}, {"127.0.0.1:5555", "5555", true},
        {"127.0.0.1:443", "5555", false},         {"127.0.0.1:443", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " / " + (c.overridePort ? c.overridePort : "unset"));
        if (c.overridePort != nullptr) {
            setenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE, c.overridePort, 1);
        }
        EXPECT_EQ(CLIControlPlaneConnection::wantsSsl(c.destination), c.ssl);
        // Cases with a null override need the variable to be absent, not left over from the case
        // before.
        unsetenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE);
    }
}

// The port decides about TLS, not the presence of a context. No SSL was in use, so the AUTH_STATUS
// reply must not carry ShutdownSSL either.
TEST(CLIControlPlaneConnectionTest, PlainPortWithAnSslContextStaysPlainAndUnsigned) {
    QBTestTempDir dir;
    qbtest::TestCaFiles files;
    ASSERT_TRUE(qbtest::writeTestCa(dir.path(), files));
    QBNetSslInit();
    QBNetSslContext* context = QBNetSslCreateContext("", "", QBNetSslFlagMatchDomain, "");
    ASSERT_NE(context, nullptr);
    {
        QBTestFakeCn node;  // plain TCP: a TLS client would never get an answer
        CLIControlPlaneConnection connection(node.endpoint(), context, nullptr);
        ASSERT_NE(connection.getSocket(), nullptr);
        EXPECT_FALSE(QBNetTcpSocketIsSsl(connection.getSocket()));
        connection.send(kLogin);
        QBData reply;
        ASSERT_TRUE(receiveOne(connection, reply));
        EXPECT_EQ(reply.getMethod(), "QBP/1.0 AUTH_STATUS");
        EXPECT_FALSE(reply.hasKey("ShutdownSSL"));
        EXPECT_FALSE(connection.isSigned());
    }
    // The connection was given this pointer, so the block above ends its life first.
    QBNetSslDestroyContext(context);
}

// A fake node with TLS from the shared test CA; the client trusts that CA and treats the node's
// port as the SSL port.
class CLIControlPlaneConnectionTlsTest : public testing::Test {
protected:
    // The certificate override is set before SSL is initialised and the context is created, so
    // that the test CA is in place for both.
    void SetUp() override {
        ASSERT_TRUE(qbtest::writeTestCa(m_dir.path(), m_files));
        setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", m_files.caPem.c_str(), 1);
        QBNetSslInit();
        m_context = QBNetSslCreateContext("", "", QBNetSslFlagMatchDomain, "");
        ASSERT_NE(m_context, nullptr);
    }
    // The connections are locals of the test bodies and are gone by now, so no connection still
    // holds the context.
    void TearDown() override {
        QBNetSslDestroyContext(m_context);
        unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE");
        unsetenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE);
    }
    // The node's port is known only once it runs, so the variable is set after construction, and a
    // test must call this before it builds its connection. An empty pickle means that the node has
    // no key to hand over; an empty pem selects the certificate of the CA the client trusts.
    std::unique_ptr<QBTestFakeCn> startNode(const std::string& pickle, const std::string& pem = "") {
        QBTestFakeCn::Options options;
        options.tlsPem = pem.empty() ? m_files.serverPem : pem;
        options.pickle = pickle;
        auto node = std::make_unique<QBTestFakeCn>(options);
        setenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE, std::to_string(node->port()).c_str(), 1);
        return node;
    }
    // Logs in and waits for AUTH_STATUS; false when it did not come.
    static bool logIn(CLIControlPlaneConnection& connection, QBData& reply) {
        connection.send(kLogin);
        // The very next message has to be AUTH_STATUS; if another one came first, this returns
        // false without waiting further.
        return receiveOne(connection, reply) && reply.getMethod() == "QBP/1.0 AUTH_STATUS";
    }

    QBTestTempDir m_dir;
    qbtest::TestCaFiles m_files;
    QBNetSslContext* m_context = nullptr;
};

// Goes through the whole life of a keyed connection: login over TLS, the switch to plain TCP,
// three signed exchanges, and a badly signed message that ends it.
TEST_F(CLIControlPlaneConnectionTlsTest, KeyHandOverDropsSslAndSignsBothWays) {
    VerboseLog verbose;
    QBLogCapture log;
    auto node = startNode(kKey);
    {
        CLIControlPlaneConnection connection(node->endpoint(), m_context, nullptr);
        ASSERT_NE(connection.getSocket(), nullptr);
        EXPECT_TRUE(QBNetTcpSocketIsSsl(connection.getSocket()));
        QBData auth;
        ASSERT_TRUE(logIn(connection, auth));
        EXPECT_TRUE(log.contains("CN agreed to shutting SSL down now, so we will."));
        EXPECT_FALSE(QBNetTcpSocketIsSsl(connection.getSocket()));
        EXPECT_TRUE(connection.isSigned());
        EXPECT_FALSE(log.contains("Expected condition false."));
        const std::string nodeSequence = auth.getValue("Sseq");
        ASSERT_FALSE(nodeSequence.empty());

        for (int i = 0; i < 3; ++i) {
            connection.send(kStat);
            QBData ack;
            ASSERT_TRUE(receiveOne(connection, ack)) << i;
            EXPECT_EQ(ack.getMethod(), "QBP/1.0 ACK");
        }
        // The login and the three STAT messages make four, so seen[0] is the login and seen[1] the
        // first message sent under the key.
        ASSERT_TRUE(qbtest::waitUntil([&] { return node->messages().size() == 4; }));
        EXPECT_EQ(node->failedChecks(), 0u);
        const std::vector<QBTestFakeCn::Message> seen = node->messages();
        QBData first;
        first.deserialize(seen[1].text, false);
        EXPECT_TRUE(first.hasKey("Sseq"));
        EXPECT_TRUE(first.hasKey("Sig"));
        for (size_t i = 2; i < seen.size(); ++i) {
            QBData later;
            later.deserialize(seen[i].text, false);
            // If the node's AUTH_STATUS carried Sseq 100, seen[2] must have Rseq 100 and seen[3]
            // must have 101: the number rises by one with each message.
            EXPECT_EQ(later.getInt64("Rseq"), std::stoll(nodeSequence) + static_cast<long long>(i) - 2);
            EXPECT_TRUE(later.hasKey("Sig"));
        }
        const std::vector<QBTestFakeCn::Client> clients = node->clients();
        ASSERT_EQ(clients.size(), 1u);
        // This is the node's own view: it has left TLS and signs too, so both ends made the
        // switch.
        EXPECT_FALSE(clients[0].tls);
        EXPECT_TRUE(clients[0].signing);
        EXPECT_EQ(clients[0].guid, "guid-1");

        // A message whose signature fails closes the connection.
        ASSERT_TRUE(node->sendTo(1, "QBP/1.0 PING\r\n\r\n", Signature::WRONG));
        QBData ping;
        // If the forged PING were handed out, the loop would stop with the socket still open and
        // the next check would fail.
        pump(connection, [&] { return connection.receive(ping) || connection.getSocket() == nullptr; });
        EXPECT_EQ(connection.getSocket(), nullptr);
        EXPECT_TRUE(log.contains("Received unverified signed message type: QBP/1.0 PING"));
    }
    // The key reaches no log line, through neither the connection nor the signer.
    EXPECT_TRUE(log.contains("Creating HMAC interface with key: *"));
    EXPECT_TRUE(log.contains("pickle:*"));
    // The connection has been destroyed before this loop, so lines logged on its way down are
    // searched as well.
    for (const QBLogCapture::Line& line : log.lines()) {
        EXPECT_EQ(line.text.find(kKey), std::string::npos) << line.text;
    }
}

TEST_F(CLIControlPlaneConnectionTlsTest, WithoutAKeyTheConnectionGoesOnPlainAndUnsigned) {
    auto node = startNode("");
    CLIControlPlaneConnection connection(node->endpoint(), m_context, nullptr);
    QBData auth;
    ASSERT_TRUE(logIn(connection, auth));
    EXPECT_TRUE(auth.getBool("ShutdownSSL"));
    EXPECT_FALSE(QBNetTcpSocketIsSsl(connection.getSocket()));
    EXPECT_FALSE(connection.isSigned());
    connection.send(kStat);
    QBData ack;
    ASSERT_TRUE(receiveOne(connection, ack));
    QBTestFakeCn::Message stat;
    ASSERT_TRUE(node->waitForMessage("STAT", stat));
    // The text matches byte for byte, so no Sseq, Rseq or Sig header was added.
    EXPECT_EQ(stat.text, kStat);
}

// The node's certificate comes from a second CA that the client does not know. The handshake must
// fail, and the login must not reach the node in any form.
TEST_F(CLIControlPlaneConnectionTlsTest, CertificateOfAnotherAuthorityFails) {
    QBTestTempDir other;
    qbtest::TestCaFiles otherFiles;
    ASSERT_TRUE(qbtest::writeTestCa(other.path(), otherFiles));
    auto node = startNode(kKey, otherFiles.serverPem);
    CLIControlPlaneConnection connection(node->endpoint(), m_context, nullptr);
    connection.send(kLogin);
    QBData message;
    EXPECT_FALSE(pump(connection, [&] { return connection.receive(message); }));
    EXPECT_TRUE(node->messages().empty());
}

class CLIControlPlaneConnectionProxyTest : public CLIRegistryTestFixture {
protected:
    // config is declared before global because members are initialised in that order and global is
    // built from config.
    CLIControlPlaneConnectionProxyTest() : global(config) { CLIConfig::setDefaults(config); }

    QBJsonLockingData config;
    CLIGlobalData global;
};

TEST_F(CLIControlPlaneConnectionProxyTest, RefusedConnectFallsBackToDirect) {
    QBTestProxy proxy;
    proxy.addAction(QBTestProxy::httpReply(403, "Forbidden"));
    setManualProxy(proxy.endpoint());
    CLIProxyManager proxies(config, global);
    ASSERT_EQ(proxies.getProxyServer(), proxy.endpoint());
    QBTestFakeCn node;
    // The connection's own channel is logged at every level, other channels from WARN up, so both
    // lines checked below can be captured.
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_CONTROL_PLANE_CONNECTION,*");
    QBLogCapture log;

    CLIControlPlaneConnection connection(node.endpoint(), nullptr, &proxies);
    // The login is sent once, before the first update. The reply shows that it survived the change
    // from the proxy to the direct connection.
    connection.send(kLogin);
    QBData auth;
    ASSERT_TRUE(receiveOne(connection, auth));
    EXPECT_EQ(auth.getMethod(), "QBP/1.0 AUTH_STATUS");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].destination, node.endpoint());
    EXPECT_TRUE(log.contains("Negotiation error occurred to '" + node.endpoint() + "'"));
    EXPECT_TRUE(log.contains("Trying new connection to '" + node.endpoint() + "'"));
    // The refused attempt ended at the proxy, so the node saw only the direct one.
    EXPECT_EQ(node.connectionCount(), 1u);
}

// Checks the limits on what the connection will hold: too long a head or too large an announced
// body closes it, while in discarding mode any amount passes through without being kept.
TEST(CLIControlPlaneConnectionBoundsTest, OversizedInputResetsAndDiscardingKeepsNothing) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* warning;
    };
    // The first input is 11 bytes longer than MAX_HEAD_BYTES and has no blank line. The second has
    // a complete head, so its announced length alone must cause the reset, long before that many
    // bytes arrive.
    const Case cases[] = {
        {"endless head", "QBP/1.0 A\r\n" + std::string(CLIControlPlaneConnection::MAX_HEAD_BYTES, 'x'),
         "longer than 1048576 bytes, resetting"},
        {"huge body announced", "QBP/1.0 A\r\nContent-Length:2147483647\r\n\r\n" + std::string(1000, 'b'),
         "Content-Length 2147483647 from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestFakeCn::Options options;
        options.silent = true;
        QBTestFakeCn node(options);
        QBLogCapture log;
        CLIControlPlaneConnection connection(node.endpoint(), nullptr, nullptr);
        connection.send(kStat);
        ASSERT_TRUE(pump(connection, [&] { return node.messages().size() == 1; }));
        ASSERT_TRUE(node.sendTo(1, c.bytes));
        QBData message;
        pump(connection, [&] { return connection.receive(message) || connection.getSocket() == nullptr; });
        EXPECT_EQ(connection.getSocket(), nullptr);
        EXPECT_EQ(connection.getReceiveBufferSize(), 0u);
        EXPECT_TRUE(log.contains(c.warning));
    }

    // The firewall check: a chatty server's bytes are read and dropped.
    QBTestFakeCn::Options options;
    options.silent = true;
    QBTestFakeCn node(options);
    CLIControlPlaneConnection check(node.endpoint(), nullptr, nullptr);
    check.setDiscardReceived(true);
    check.send("QBP/1.0 CLI_STUN_FIREWALLCHECK\r\nGUID:g\r\nPort4:1\r\n\r\n");
    ASSERT_TRUE(pump(check, [&] { return node.messages().size() == 1; }));
    // Three times the head limit of 1048576 bytes and without a line end, so a connection that
    // kept its input would have reset.
    const std::string chatter(3 * 1024 * 1024, 'c');
    ASSERT_TRUE(node.sendTo(1, chatter));
    ASSERT_TRUE(pump(check, [&] { return bytesReceived(check) == chatter.size(); }));
    EXPECT_EQ(check.getReceiveBufferSize(), 0u);
    EXPECT_NE(check.getSocket(), nullptr);
}

TEST(CLIControlPlaneConnectionTest, NoSocketMeansNoUpdateAndNoSend) {
    VerboseLog verbose;
    QBLogCapture log;
    CLIControlPlaneConnection connection("127.0.0.1:" + std::to_string(qbtest::closedLoopbackPort()), nullptr,
                                         nullptr);
    // A refused connect shows on the first update at the latest.
    QBData message;
    // The condition never holds, so only a failed update or the time limit ends this wait.
    pump(connection, [] { return false; });
    EXPECT_EQ(connection.getSocket(), nullptr);
    EXPECT_FALSE(connection.update());
    EXPECT_TRUE(log.contains("Socket is NULL and cannot be updated"));
    // Sending without a socket must return normally and leave a log line; the message itself goes
    // nowhere.
    connection.send(kStat);
    EXPECT_TRUE(log.contains("Trying to send '" + kStat + "' on nonexistent socket to '"));
    EXPECT_FALSE(connection.receive(message));
}

}  // namespace
