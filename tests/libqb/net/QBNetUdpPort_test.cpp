/*
 * Tests UDP ports on loopback with single datagrams, batches, sizes that must be dropped, sends
 * that cannot work and addresses already in use. Port a of a PortPair sends to the address that
 * port b reports, and the tests poll b's descriptor before they expect a datagram, because a
 * receive returns at once when nothing waits. A false or short result has several meanings:
 * nothing waiting, an empty datagram or one dropped for its size. The tests therefore also check
 * the cleared outputs and that the port is still alive.
 */
#include "QBNetUdpPort.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "QBLogCapture.h"
#include "QBNetTestPeers.h"

namespace {

using qbtest::waitFor;

// Two ports on 127.0.0.1 with ephemeral ports.
struct PortPair {
    // A failed open leaves a null pointer here, so ready() must be checked before send(), which
    // reads b's address.
    QBNetUdpPort* a = QBNetUdpPortOpen("127.0.0.1:0", false);
    QBNetUdpPort* b = QBNetUdpPortOpen("127.0.0.1:0", false);
    ~PortPair() {
        for (QBNetUdpPort* p : {a, b}) {
            if (p != nullptr) {
                QBNetUdpPortClose(p);
            }
        }
    }
    bool ready() const { return a != nullptr && b != nullptr; }
    void send(const std::string& bytes) {
        QBNetUdpPortSend(b->localHost, a, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
};

int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, option, &value, &length);
    return value;
}

TEST(QBNetUdpPortTest, CarriesDatagramsUpToTheReceiveSizeWithTheirSender) {
    PortPair ports;
    ASSERT_TRUE(ports.ready());
    EXPECT_EQ(ports.b->localHost.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(QBNetUdpPortGetLocalHost(ports.b), "127.0.0.1:0");

    // Exactly the largest size that is still delivered. The different first and last bytes show
    // that both ends of the datagram arrived.
    std::string largest(QBNetUdpReceiveSize, 'x');
    largest.front() = '<';
    largest.back() = '>';
    ports.send("hello");
    ports.send(largest);

    // Filled beforehand to prove that a receive replaces the contents instead of appending to
    // them.
    std::string datagram = "stale", sender = "stale";
    ASSERT_TRUE(waitFor(ports.b->sock, POLLIN));
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports.b, sender));
    EXPECT_EQ(datagram, "hello");
    EXPECT_EQ(sender, ports.a->localHost);
    ASSERT_TRUE(waitFor(ports.b->sock, POLLIN));
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports.b, sender));
    EXPECT_EQ(datagram, largest);

    // A failed receive clears both strings, so a caller cannot mistake the previous datagram for a
    // new one.
    EXPECT_FALSE(QBNetUdpPortRecv(datagram, ports.b, sender));  // nothing more waiting
    EXPECT_EQ(datagram, "");
    EXPECT_EQ(sender, "");
    EXPECT_TRUE(QBNetUdpPortIsAlive(ports.b));
}

// A datagram longer than the receive size would arrive cut short: it is dropped whole and the
// port goes on with the next one.
TEST(QBNetUdpPortTest, OversizedDatagramIsDroppedAndThePortLivesOn) {
    PortPair ports;
    ASSERT_TRUE(ports.ready());
    // One byte too many tests the limit itself; 60000 is far above it but still fits in a UDP
    // datagram.
    for (size_t size : {size_t{QBNetUdpReceiveSize + 1}, size_t{60000}}) {
        SCOPED_TRACE(size);
        ports.send(std::string(size, 'o'));
        ports.send("after");
        std::string datagram, sender;
        ASSERT_TRUE(waitFor(ports.b->sock, POLLIN));
        // This call uses up the oversized datagram and answers false, so false does not prove that
        // the queue is empty. It takes a second call to get "after".
        EXPECT_FALSE(QBNetUdpPortRecv(datagram, ports.b, sender));
        EXPECT_EQ(datagram, "");
        EXPECT_EQ(sender, "");
        EXPECT_TRUE(QBNetUdpPortIsAlive(ports.b));
        ASSERT_TRUE(waitFor(ports.b->sock, POLLIN));
        EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports.b, sender));
        EXPECT_EQ(datagram, "after");
    }
}

// Batches: what one send of a batch sends (its first count datagrams) arrives in order at each
// peer, with its sender; a receiving batch hands over at most its size and drops what
// QBNetUdpPortRecv drops, counting it as handed over.
TEST(QBNetUdpPortTest, BatchesKeepOrderAndPeersAndDropWhatSingleReceivesDrop) {
    PortPair ports;
    QBNetUdpPort* c = QBNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_TRUE(ports.ready() && c != nullptr);
    // Six rows go to port b and one to c. The row that is one byte too long is not kept, so b must
    // be handed 6 datagrams and deliver 5.
    const struct {
        std::string bytes;
        QBNetUdpPort* to;
        bool kept;
    } table[] = {
        {"one", ports.b, true},  {"elsewhere", c, true},
        {std::string(QBNetUdpReceiveSize + 1, 'o'), ports.b, false},
        {"two", ports.b, true},  {std::string(QBNetUdpReceiveSize, 'x'), ports.b, true},
        {"three", ports.b, true}, {"four", ports.b, true},
    };
    std::vector<QBNetUdpDatagram> out;
    for (const auto& row : table) {
        out.push_back(QBNetUdpDatagram{row.bytes, row.to->localHost});
    }
    out.push_back(QBNetUdpDatagram{"not sent: past the count", ports.b->localHost});
    // out holds 8 entries and the count is 7, so the last one must not be sent.
    QBNetUdpPortSendMany(ports.a, out, out.size() - 1);

    std::vector<std::string> expected;
    size_t expectedHanded = 0;
    for (const auto& row : table) {
        // Counts dropped rows as well, because the handed count includes what the receive threw
        // away.
        expectedHanded += row.to == ports.b ? 1 : 0;
        if (row.to == ports.b && row.kept) {
            expected.push_back(row.bytes);
        }
    }
    std::vector<std::string> got;
    size_t handedTotal = 0;
    // The size of the vector is the most one call may take. If everything is already queued, the
    // first call takes 4 datagrams and keeps 3 of them, and the second takes the other 2.
    std::vector<QBNetUdpDatagram> batch(4);
    // Progress is measured by datagrams handed over, not kept: the dropped one would leave a count
    // of kept datagrams short, and the loop would wait for something that does not come.
    for (int i = 0; i < 50 && handedTotal < expectedHanded; ++i) {
        ASSERT_TRUE(waitFor(ports.b->sock, POLLIN));
        size_t handed = 0;
        const size_t kept = QBNetUdpPortRecvMany(ports.b, batch, handed);
        EXPECT_LE(handed, batch.size());
        EXPECT_LE(kept, handed);
        // The kept datagrams stand together at the front of the batch, with no gap where one was
        // dropped. Entries from kept onwards are not part of the result.
        for (size_t k = 0; k < kept; ++k) {
            got.push_back(batch[k].bytes);
            EXPECT_EQ(batch[k].peer, ports.a->localHost);
        }
        handedTotal += handed;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(handedTotal, expectedHanded);
    // Starts at a wrong value to show that the call sets the count even when it receives nothing.
    size_t handed = 7;
    EXPECT_EQ(QBNetUdpPortRecvMany(ports.b, batch, handed), 0u);  // nothing more waiting
    EXPECT_EQ(handed, 0u);
    EXPECT_TRUE(QBNetUdpPortIsAlive(ports.b));

    std::vector<QBNetUdpDatagram> atC(2);
    ASSERT_TRUE(waitFor(c->sock, POLLIN));
    // One datagram fills a batch of two partly: the call returns with what is there and does not
    // wait for more.
    EXPECT_EQ(QBNetUdpPortRecvMany(c, atC, handed), 1u);
    EXPECT_EQ(atC[0].bytes, "elsewhere");
    EXPECT_EQ(atC[0].peer, ports.a->localHost);
    // c is not part of the PortPair, so nothing else closes it.
    QBNetUdpPortClose(c);
}

TEST(QBNetUdpPortTest, SendWarnsAboutWhatItCannotSendAndKeepsThePortAlive) {
    PortPair ports;
    ASSERT_TRUE(ports.ready());
    const std::string to = ports.b->localHost;
    struct Case {
        std::string destination;
        int32_t length;
        std::vector<std::string> messages;
        bool emptyDatagramArrives;
    };
    // A length of 0 is logged but an empty datagram still reaches the peer, while a negative
    // length sends nothing. A destination without a port or with one above 65535 fails in
    // resolving, before anything is sent.
    const Case cases[] = {
        {to,
         0,
         {"Expected condition false. (length > 0)", "Unable to send 0 UDP bytes to '" + to + "', ignoring."},
         true},
        {to, -5, {"Expected condition false. (length > 0)"}, false},
        {"127.0.0.1", 4, {"Could not resolve host '127.0.0.1', ignoring."}, false},
        {"127.0.0.1:99999", 4, {"Could not resolve host '127.0.0.1:99999', ignoring."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination + " " + std::to_string(c.length));
        QBLogCapture capture;
        QBNetUdpPortSend(c.destination, ports.a, "data", c.length);
        for (const std::string& message : c.messages) {
            EXPECT_TRUE(capture.contains(message)) << message;
        }
        EXPECT_TRUE(QBNetUdpPortIsAlive(ports.a));
        std::string datagram = "stale", sender = "stale";
        // The long wait ends as soon as the datagram arrives. Where none may arrive the wait runs
        // its full length, so it is kept to 50 ms.
        EXPECT_EQ(waitFor(ports.b->sock, POLLIN, c.emptyDatagramArrives ? 5000 : 50), c.emptyDatagramArrives);
        // An empty datagram counts as nothing received, and the port stays alive.
        EXPECT_FALSE(QBNetUdpPortRecv(datagram, ports.b, sender));
        EXPECT_EQ(sender, "");
        EXPECT_TRUE(QBNetUdpPortIsAlive(ports.b));
    }
}

TEST(QBNetUdpPortTest, AnAddressIsNeverShared) {
    // The second argument asks for broadcast, which the SO_BROADCAST check below confirms.
    QBNetUdpPort* first = QBNetUdpPortOpen("127.0.0.1:0", true);
    ASSERT_NE(first, nullptr);
    // With address reuse switched on, the second open of the same address could succeed and the
    // two ports would compete for datagrams.
    EXPECT_EQ(socketOption(first->sock, SO_REUSEADDR), 0);
    EXPECT_NE(socketOption(first->sock, SO_BROADCAST), 0);

    QBLogCapture capture;
    QBNetUdpPort* second = QBNetUdpPortOpen(first->localHost, false);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(capture.contains("WARNING Could not bind port " + first->localHost + ", closing. ["));
    if (second != nullptr) {
        QBNetUdpPortClose(second);
    }
    // Service names are not looked up; the port has to be a number.
    EXPECT_EQ(QBNetUdpPortOpen("127.0.0.1:http", false), nullptr);
    EXPECT_TRUE(capture.contains("WARNING Could not resolve host '127.0.0.1:http', ignoring. ["));
    QBNetUdpPortClose(first);
}

}  // namespace
