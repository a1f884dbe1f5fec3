// The fake control-plane node, in process and as the program fake_cn: its default answers,
// scripted rules with copied headers, several clients at once, the record file, handlers that
// answer on another client's connection, and refusing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "QBBase64.h"
#include "QBData.h"
#include "QBHmac.h"
#include "QBTestCa.h"
#include "QBTestFakeCn.h"
#include "QBTestLoopback.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"

namespace {

// Reads the next head from fd (bytes behind it stay in pending; raw gets the head's bytes);
// false after 5 s or at the end of the stream.
bool readMessage(int fd, std::string& pending, QBData& message, std::string* raw = nullptr) {
    // The stop flag handed to receiveMore stays false, so only new bytes, the time limit or the
    // end of the stream end a wait.
    static const std::atomic<bool> never{false};
    for (;;) {
        // Parsing comes before reading because one receive can deliver several messages; one
        // already waiting in pending is returned without touching the socket. Zero means the head
        // is still incomplete.
        const size_t used = message.deserialize(pending, false);
        if (used > 0) {
            if (raw != nullptr) {
                // Copied before the erase below, which removes these bytes from pending.
                raw->assign(pending, 0, used);
            }
            pending.erase(0, used);
            return true;
        }
        // The limit is passed afresh on each round, so a head that arrives in pieces may take
        // longer than 5 s in total.
        if (!qbtest::receiveMore(fd, pending, 1 << 20, 5000, never)) {
            return false;
        }
    }
}

size_t countOf(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "ana" is
    // found twice in "banana".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

TEST(QBTestFakeCnTest, ProgramAnswersThreeClientsAndRecordsEveryMessage) {
    QBTestTempDir dir;
    const std::string out = dir.path() + "/out.txt";
    const std::string record = dir.path() + "/record.txt";
    // Port 0 lets the system pick a free port, which is then read from the program's output. The
    // doubled backslashes reach the program as the two characters \r and \n, and the ECHOED check
    // below holds only if it turns them into line ends and replaces {GUID} with the sender's GUID.
    const pid_t pid =
        qbtest::startProgram({QBTestFakeCn::programPath(), "--listen", "127.0.0.1:0", "--cn", "cn7.test",
                              "--auth", "DLStatInterval:30", "--on", "CLI_CN_ECHO", "--send",
                              "QBP/1.0 ECHOED\\r\\nWho:{GUID}\\r\\n\\r\\n", "--record", record},
                             qbtest::currentEnvironment(), out, dir.path() + "/err.txt");
    ASSERT_GT(pid, 0);
    uint16_t port = 0;
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            const std::string text = qbtest::readFile(out);
            const size_t at = text.find("listening 127.0.0.1:");
            // The newline must be there as well, or a half-written port number could be parsed.
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
                return false;
            }
            port = static_cast<uint16_t>(std::stoi(text.substr(at + 20)));
            return true;
        },
        std::chrono::seconds(10)));

    std::vector<std::thread> clients;
    // One slot per thread, sized before the threads start: each thread writes only its own string,
    // so no lock is needed, and the slots are read after the joins.
    std::vector<std::string> failures(3);
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference and outlives the joins.
        clients.emplace_back([&, i] {
            const std::string guid = "guid-" + std::to_string(i);
            const int fd = qbtest::connectLoopback(port);
            std::string pending;
            QBData reply;
            // Sends one request and takes the next reply on this connection. A failure is noted
            // and returned as false, so the callers' && looks at reply values only when the
            // expected message arrived.
            const auto check = [&](const std::string& request, const std::string& method) {
                if (!qbtest::writeAll(fd, request) || !readMessage(fd, pending, reply) ||
                    reply.getMethod() != method) {
                    failures[i] += "no " + method + " for " + request.substr(0, request.find('\r')) + "; ";
                    return false;
                }
                return true;
            };
            // ShutdownSSL must be absent on this plain connection; the TLS test below expects it
            // to be set.
            if (check("QBP/1.0 CLI_CN_LOGIN\r\nGUID:" + guid + "\r\n\r\n", "QBP/1.0 AUTH_STATUS") &&
                (reply.getValue("IP") != "127.0.0.1" || reply.getValue("CN") != "cn7.test" ||
                 reply.getInt("DLStatInterval") != 30 || reply.hasKey("ShutdownSSL"))) {
                failures[i] += "AUTH_STATUS " + reply.serialize();
            }
            if (check("QBP/1.0 CLI_CN_ECHO\r\nGUID:" + guid + "\r\n\r\n", "QBP/1.0 ECHOED") &&
                reply.getValue("Who") != guid) {
                failures[i] += "ECHOED " + reply.serialize();
            }
            // The four body bytes must be consumed together with this message, or they would stand
            // in front of the next request and spoil its answer.
            check("QBP/1.0 STAT\r\nContent-Length:4\r\n\r\nbody", "QBP/1.0 ACK");
            // The digit is appended to "4", so the three clients send 40, 41 and 42 and each must
            // get its own number back.
            if (check("QBP/1.0 CLI_CN_JSAPI_INITIALIZE\r\nCustomerID:4" + std::to_string(i) + "\r\n\r\n",
                      "QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE") &&
                (reply.getInt("CustomerID") != 40 + i || !reply.getBool("Success"))) {
                failures[i] += "JSAPI " + reply.serialize();
            }
            ::close(fd);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }

    // The record is read only after the program has ended, so nothing can still be written to it.
    // SIGTERM has to lead to an orderly exit with status 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(qbtest::finishProgram(pid, std::chrono::seconds(10)), 0);
    const std::string recorded = qbtest::readFile(record);
    // Each client sends four messages. Login, echo and initialize end with the empty line, which
    // gives 3 * 3 = 9 records; the three STAT messages have "body" before the separator and are
    // counted on the next line.
    EXPECT_EQ(countOf(recorded, "\r\n\r\n----\n"), 9u);
    EXPECT_EQ(countOf(recorded, "\r\n\r\nbody----\n"), 3u);
    // An exact match of one whole login shows that messages arriving from several clients at once
    // are not mixed within a record.
    EXPECT_EQ(countOf(recorded, "QBP/1.0 CLI_CN_LOGIN\r\nGUID:guid-1\r\n\r\n----\n"), 1u);
    EXPECT_EQ(countOf(recorded, "unverified"), 0u);
}

TEST(QBTestFakeCnTest, ProgramRejectsBadArguments) {
    QBTestTempDir dir;
    // An address without a port, an --on with no --send after it, an --auth pair without a colon,
    // and an unknown option. The first entry spells out its type so that the compiler can deduce
    // the list's element type.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--listen", "127.0.0.1"},
                                                      {"--on", "X"},
                                                      {"--auth", "novalue"},
                                                      {"--bogus"}}) {
        std::vector<std::string> command{QBTestFakeCn::programPath()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const pid_t pid = qbtest::startProgram(command, qbtest::currentEnvironment(), dir.path() + "/out",
                                               dir.path() + "/err");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(qbtest::finishProgram(pid, std::chrono::seconds(10)), 2) << arguments[0];
        EXPECT_NE(qbtest::readFile(dir.path() + "/err").find("usage: fake_cn"), std::string::npos);
    }
}

TEST(QBTestFakeCnTest, HandlerReachesAnotherClientByGuidAndWrongSignaturesAreVisible) {
    QBTestFakeCn node;
    // Returning false leaves a message to the node's default answers, which is why the logins
    // below still get their reply; returning true claims it. The help request arrives on one
    // connection and is answered on another, found by GUID.
    node.setHandler([](QBTestFakeCn& cn, size_t, const QBData& message, const std::string&) {
        if (message.getMethod() != "QBP/1.0 CLI_CN_HELP") {
            return false;
        }
        cn.sendToGuid(message.getValue("Target"),
                      "QBP/1.0 CN_CLI_HELPCONNECT\r\nFrom:" + message.getValue("GUID") + "\r\n\r\n");
        return true;
    });
    const int a = qbtest::connectLoopback(node.port());
    const int b = qbtest::connectLoopback(node.port());
    std::string pendingA;
    std::string pendingB;
    QBData reply;
    // Each login reply is awaited before going on, so both GUIDs are known to the node when a asks
    // for b. Client a also comes first in both connecting and logging in, which the checks on
    // clients[0] rely on.
    ASSERT_TRUE(qbtest::writeAll(a, "QBP/1.0 CLI_CN_LOGIN\r\nGUID:a\r\n\r\n"));
    ASSERT_TRUE(readMessage(a, pendingA, reply));
    ASSERT_TRUE(qbtest::writeAll(b, "QBP/1.0 CLI_CN_LOGIN\r\nGUID:b\r\n\r\n"));
    ASSERT_TRUE(readMessage(b, pendingB, reply));
    ASSERT_TRUE(qbtest::writeAll(a, "QBP/1.0 CLI_CN_HELP\r\nGUID:a\r\nTarget:b\r\n\r\n"));
    ASSERT_TRUE(readMessage(b, pendingB, reply));
    EXPECT_EQ(reply.getMethod(), "QBP/1.0 CN_CLI_HELPCONNECT");
    EXPECT_EQ(reply.getValue("From"), "a");

    QBTestFakeCn::Message help;
    // The name is given without the "QBP/1.0 " prefix, while the text of the message keeps it.
    ASSERT_TRUE(node.waitForMessage("CLI_CN_HELP", help));
    EXPECT_EQ(help.text, "QBP/1.0 CLI_CN_HELP\r\nGUID:a\r\nTarget:b\r\n\r\n");
    const std::vector<QBTestFakeCn::Client> clients = node.clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].guid, "a");
    EXPECT_EQ(clients[0].lastByName.at("CLI_CN_HELP"), help.text);

    // A wrong signature on an unsigned connection is an added "Sig" header.
    ASSERT_TRUE(node.sendTo(clients[1].connection, "QBP/1.0 PING\r\n\r\n", QBTestFakeCn::Signature::WRONG));
    ASSERT_TRUE(readMessage(b, pendingB, reply));
    EXPECT_TRUE(reply.hasKey("Sig"));

    node.close(clients[0].connection);
    // The close takes effect on the node's side some time after the call, hence the polling. A
    // closed client stays in the list with open cleared, so index 0 still means a.
    EXPECT_TRUE(qbtest::waitUntil([&] { return !node.clients()[0].open; }));
    EXPECT_FALSE(node.sendToGuid("a", "QBP/1.0 PING\r\n\r\n"));
    node.setRefusing(true);
    const int c = qbtest::connectLoopback(node.port());
    std::string pendingC;
    EXPECT_FALSE(readMessage(c, pendingC, reply));  // closed at once
    // The refused connection counts as well: a, b and c make 3.
    EXPECT_EQ(node.connectionCount(), 3u);
    for (int fd : {a, b, c}) {
        ::close(fd);
    }
}

// Two clients announce themselves; the second searches for the first one's version, once with
// and once without Mega, and then for a version nobody announced.
TEST(QBTestFakeCnTest, PeerSearchAnswersFromWhatTheOtherClientsAnnounced) {
    QBTestFakeCn::Options options;
    options.peerSearch = true;
    QBTestFakeCn node(options);
    const int holder = qbtest::connectLoopback(node.port());
    const int searcher = qbtest::connectLoopback(node.port());
    std::string pendingHolder;
    std::string pendingSearcher;
    QBData reply;
    ASSERT_TRUE(qbtest::writeAll(holder, "QBP/1.0 CLI_CN_LOGIN\r\nGUID:a\r\n\r\n"));
    ASSERT_TRUE(readMessage(holder, pendingHolder, reply));
    // None of these three messages is answered, so the next thing the holder reads after its login
    // reply is the MEGAHELPCONNECT further down.
    ASSERT_TRUE(qbtest::writeAll(holder,
                                 "QBP/1.0 CLI_CN_SETADDRESS\r\nAddress:a(lan:qbp:127.0.0.1:4000)\r\n\r\n"
                                 "QBP/1.0 CLI_CN_SETADDRESS\r\nAddress:a(lan:udp:127.0.0.1:5000)\r\n\r\n"
                                 "QBP/1.0 CLI_CN_ADD2\r\nFileId:v1\r\nFileSubId:m1\r\n\r\n"));
    ASSERT_TRUE(qbtest::writeAll(searcher, "QBP/1.0 CLI_CN_LOGIN\r\nGUID:b\r\n\r\n"));
    ASSERT_TRUE(readMessage(searcher, pendingSearcher, reply));
    QBTestFakeCn::Message added;
    // Messages on different connections have no order between them. Waiting for ADD2, the last of
    // the holder's three, makes sure the announcement has arrived before the search is sent.
    ASSERT_TRUE(node.waitForMessage("CLI_CN_ADD2", added));
    // Both go out on one connection, so the searcher's address arrives ahead of the search that
    // needs it.
    ASSERT_TRUE(qbtest::writeAll(searcher,
                                 "QBP/1.0 CLI_CN_SETADDRESS\r\nAddress:b(lan:udp:127.0.0.1:6000)\r\n\r\n"
                                 "QBP/1.0 CLI_CN_SEARCH2\r\nFileId:v1\r\nFileSubId:m1\r\nMega:1\r\n\r\n"));
    std::string raw;
    ASSERT_TRUE(readMessage(searcher, pendingSearcher, reply, &raw));
    // With Mega the holder's udp address is chosen, not its qbp one. Token 1 also appears in the
    // message to the holder below, which ties the two together. Comparing the raw text pins the
    // lower-case header names and their alphabetical order too.
    EXPECT_EQ(raw,
              "QBP/1.0 CN_CLI_SEARCHRESULT2\r\naddresslist:a(lan:udp:127.0.0.1:5000)\r\nfileid:v1\r\n"
              "filesubid:m1\r\nmega:true\r\ntokenlist:1\r\n\r\n");
    ASSERT_TRUE(readMessage(holder, pendingHolder, reply, &raw));
    EXPECT_EQ(raw,
              "QBP/1.0 CN_CLI_MEGAHELPCONNECT\r\naddress:b(lan:udp:127.0.0.1:6000)\r\nfragmentid:v1\r\n"
              "noqbmdmode:true\r\ntoken:1\r\n\r\n");

    // Without Mega: the holder's QBP address, a fresh token, and nothing for the holder.
    ASSERT_TRUE(qbtest::writeAll(searcher, "QBP/1.0 CLI_CN_SEARCH2\r\nFileId:v1\r\nFileSubId:m1\r\n\r\n"));
    ASSERT_TRUE(readMessage(searcher, pendingSearcher, reply));
    EXPECT_EQ(reply.getValue("AddressList"), "a(lan:qbp:127.0.0.1:4000)");
    EXPECT_EQ(reply.getValue("TokenList"), "2");
    EXPECT_FALSE(reply.hasKey("Mega"));

    // An unknown version is still answered, with both lists empty, so a searcher is not left
    // waiting.
    ASSERT_TRUE(qbtest::writeAll(searcher, "QBP/1.0 CLI_CN_SEARCH2\r\nFileId:v7\r\nFileSubId:m7\r\n\r\n"));
    ASSERT_TRUE(readMessage(searcher, pendingSearcher, reply, &raw));
    EXPECT_EQ(raw, "QBP/1.0 CN_CLI_SEARCHRESULT2\r\naddresslist:\r\nfileid:v7\r\nfilesubid:m7\r\ntokenlist:\r\n\r\n");
    // The holder heard nothing more.
    QBTestFakeCn::Message last;
    ASSERT_TRUE(node.waitForMessage("CLI_CN_SEARCH2", last));
    EXPECT_TRUE(pendingHolder.empty());
    for (int fd : {holder, searcher}) {
        ::close(fd);
    }
}

TEST(QBTestFakeCnTest, TlsLoginHandsOverTheKeyThenChecksEveryMessage) {
    QBTestTempDir dir;
    qbtest::TestCaFiles files;
    ASSERT_TRUE(qbtest::writeTestCa(dir.path(), files));
    // The same Base64 text is given to the node, must come back in the Pickle header, and keys the
    // client's own hmac below.
    const std::string key = QBToBase64(std::string("another test key"));
    QBTestFakeCn::Options options;
    options.tlsPem = files.serverPem;
    options.pickle = key;
    options.closeOnBadSignature = true;
    options.recordFile = dir.path() + "/record.txt";
    QBTestFakeCn node(options);
    ASSERT_TRUE(node.ok());

    // A raw TLS client (blocking) that drops TLS without a close alert after AUTH_STATUS.
    const int fd = qbtest::connectLoopback(node.port());
    ASSERT_GE(fd, 0);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string login = "QBP/1.0 CLI_CN_LOGIN\r\nGUID:g\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, login.data(), static_cast<int>(login.size())), static_cast<int>(login.size()));
    std::string pending;
    QBData auth;
    // A read may bring only part of the message, so the loop goes on until it parses. deserialize
    // does not remove what it parsed, so pending still holds the full text for the signature check
    // below.
    while (auth.deserialize(pending, false) == 0) {
        char buffer[4096];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        pending.append(buffer, static_cast<size_t>(n));
    }
    // Freeing the session without SSL_shutdown sends no close alert. The descriptor set by
    // SSL_set_fd is not closed with it, so the same TCP connection carries on in plain.
    SSL_free(ssl);
    SSL_CTX_free(context);
    EXPECT_EQ(auth.getMethod(), "QBP/1.0 AUTH_STATUS");
    EXPECT_TRUE(auth.getBool("ShutdownSSL"));
    EXPECT_EQ(auth.getValue("Pickle"), key);
    QBHmac hmac(key);
    // AUTH_STATUS is already signed with the key it delivers.
    ASSERT_TRUE(hmac.verifyMessage(pending, auth));
    // Emptied so that the next read starts at the first plain message.
    pending.clear();

    // Plain and signed from here on: a good message is answered in kind.
    std::string stat = "QBP/1.0 STAT\r\n\r\n";
    hmac.sign(stat);
    ASSERT_TRUE(qbtest::writeAll(fd, stat));
    QBData ack;
    std::string rawAck;
    ASSERT_TRUE(readMessage(fd, pending, ack, &rawAck));
    EXPECT_EQ(ack.getMethod(), "QBP/1.0 ACK");
    EXPECT_TRUE(hmac.verifyMessage(rawAck, ack));
    const std::vector<QBTestFakeCn::Client> clients = node.clients();
    ASSERT_EQ(clients.size(), 1u);
    // The node must have noticed the switch: the client is listed without TLS but with signing on.
    EXPECT_FALSE(clients[0].tls);
    EXPECT_TRUE(clients[0].signing);

    // A wrong signature is recorded and, as configured, closes the connection.
    std::string bad = "QBP/1.0 STAT\r\n\r\n";
    hmac.sign(bad);
    // Flips the lowest bit of the first character after "Sig:". The length and line structure stay
    // intact, so the message still parses and only its signature is wrong.
    bad[bad.rfind("Sig:") + 4] ^= 1;
    ASSERT_TRUE(qbtest::writeAll(fd, bad));
    QBData none;
    EXPECT_FALSE(readMessage(fd, pending, none));
    EXPECT_EQ(node.failedChecks(), 1u);
    const std::string recorded = qbtest::readFile(options.recordFile);
    // The login and the good STAT give two plain separators. The bad one does not match here,
    // because a space, not a newline, follows its dashes.
    EXPECT_EQ(countOf(recorded, "----\n"), 2u);
    EXPECT_EQ(countOf(recorded, "---- unverified\n"), 1u);
    ::close(fd);
}

}  // namespace
