// The origins that tests download from: nginx started by its script, and the in-process test
// server serving bytes. Both answer whole files, byte ranges and HEAD alike on one kept-alive
// connection; nginx runs from private folders and stops cleanly; the test server's scripted
// answers, cuts and per-connection log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QBBase64.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBTestHttpConnection.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestTempDir.h"

namespace {

using qbtest::HttpConnection;

// 1,048,576 bytes, so the last byte is 1048575. The range cases below spell these numbers out and
// must change together with this size.
constexpr size_t kSize = 1 << 20;

// Built at the first call and shared by the tests after that. The fixed seed gives the same bytes
// on each run, and random content makes a range taken from the wrong offset show up as a mismatch,
// which a repeated pattern could hide.
const std::string& sample() {
    static const std::string bytes = [] {
        std::mt19937 random(7);
        std::string out(kSize, '\0');
        for (char& byte : out) {
            // Keeps the low 8 bits of a 32-bit draw.
            byte = static_cast<char>(random());
        }
        return out;
    }();
    return bytes;
}

// extra holds whole header lines, each with its own CR LF. The last CR LF here is the blank line
// that ends the head, so an empty extra still gives a complete request.
std::string get(const std::string& path, const std::string& extra = std::string(),
                const std::string& version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// True while the process runs (a zombie nobody reaps has exited).
bool processRuns(pid_t pid) {
    const std::string stat = QBTestTempDir::read("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the stat line is the program's name in parentheses, and the name may
    // itself hold spaces or a ')'. The state letter is therefore found from the last ')': in "812
    // (nginx) S 1" it stands two characters after it. Text without a ')' counts as not running.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

enum class Origin { Nginx, TestServer };

// Runs the same test body against both origins. SetUp fills one of m_nginx and m_server according
// to the parameter, and the test reaches it through m_port alone, so an expectation that holds for
// one origin but not the other fails under that origin's name.
class QBTestHttpOriginTest : public testing::TestWithParam<Origin> {
protected:
    void SetUp() override {
        if (GetParam() == Origin::Nginx) {
            // mkdtemp made the folder private (0700): the workers must read it all the same.
            m_dir.write("www/data.bin", sample());
            m_nginx = std::make_unique<QBTestNginx>(m_dir.path() + "/www");
            // A fatal failure in SetUp makes gtest skip the test body, so the test does not go on
            // with m_port still 0.
            ASSERT_TRUE(m_nginx->started()) << m_nginx->error();
            m_port = m_nginx->port();
        } else {
            m_server = std::make_unique<QBTestHttpServer>();
            m_server->serveBytes("/data.bin", sample());
            m_port = m_server->port();
        }
    }

    // Declared before m_nginx so that it is destroyed after it: nginx serves from this folder
    // until it is gone.
    QBTestTempDir m_dir;
    std::unique_ptr<QBTestNginx> m_nginx;
    std::unique_ptr<QBTestHttpServer> m_server;
    uint16_t m_port = 0;
};

// Sends all the cases over one connection, so each answer must also leave the stream exactly at
// the start of the next one. A wrong Content-Length or an early close would fail the case that
// follows.
TEST_P(QBTestHttpOriginTest, AnswersTheWholeFileRangesAndHeadOnOneConnection) {
    struct Case {
        const char* range;  // the Range value; none when empty
        int status;
        std::string contentRange;
        size_t first;
        size_t size;
    };
    const std::string total = "/" + std::to_string(kSize);
    // The edges of a file of 1048576 bytes. "1048000-" leaves 1048576 - 1048000 = 576 bytes and
    // "-10" starts at 1048566. A suffix longer than the file is the whole file, still as a 206,
    // and a last byte past the end is clamped to 1048575. Ranges that select nothing (a start at
    // the size, last before first, an empty suffix) get 416, while a unit other than bytes is
    // ignored and gets the plain 200.
    const Case cases[] = {
        {"", 200, "", 0, kSize},
        {"bytes=0-0", 206, "bytes 0-0" + total, 0, 1},
        {"bytes=1000-1999", 206, "bytes 1000-1999" + total, 1000, 1000},
        {"bytes=1048000-", 206, "bytes 1048000-1048575" + total, 1048000, 576},
        {"bytes=-10", 206, "bytes 1048566-1048575" + total, kSize - 10, 10},
        {"bytes=-2000000", 206, "bytes 0-1048575" + total, 0, kSize},
        {"bytes=1048570-2000000", 206, "bytes 1048570-1048575" + total, 1048570, 6},
        {"bytes=0-1048575", 206, "bytes 0-1048575" + total, 0, kSize},
        {"bytes=1048576-", 416, "bytes *" + total, 0, 0},
        {"bytes=5-2", 416, "bytes *" + total, 0, 0},
        {"bytes=-0", 416, "bytes *" + total, 0, 0},
        {"items=0-1", 200, "", 0, kSize},
    };
    HttpConnection connection(m_port);
    ASSERT_TRUE(connection.connected());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const std::string range = *c.range != '\0' ? std::string("Range: ") + c.range + "\r\n" : std::string();
        const HttpConnection::Response response = connection.exchange(get("/data.bin", range));
        // Fatal, because after an incomplete answer the later cases would read from a stream in an
        // unknown position.
        ASSERT_TRUE(response.complete) << response.head;
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        // The 416 rows leave first and size at 0, so there is no expected body to compare.
        if (c.status != 416) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the body's size rather than
            // two strings of up to 1 MiB.
            EXPECT_TRUE(response.body == sample().substr(c.first, c.size)) << response.body.size();
        }
    }

    // The answer announces the full length but carries no body. Had an origin sent one, its bytes
    // would be taken for the start of the 404 read next on this connection.
    const HttpConnection::Response head = connection.exchange("HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(kSize));
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(connection.exchange(get("/missing.bin")).status, 404);
    // Nothing so far asked for a close, and neither a 416 nor a 404 may cause one. An open
    // connection makes this wait the full 100 ms, hence the short limit.
    EXPECT_FALSE(connection.closedByServer(100));

    // The client's wish to close is followed, on HTTP/1.1 and HTTP/1.0 alike.
    const HttpConnection::Response last = connection.exchange(get("/data.bin", "Range: bytes=1-2\r\nConnection: close\r\n"));
    EXPECT_EQ(last.body, sample().substr(1, 2));
    EXPECT_TRUE(connection.closedByServer());

    // HTTP/1.0 closes by default, so without a Connection header the server must end the
    // connection after its answer.
    HttpConnection old(m_port);
    EXPECT_EQ(old.exchange(get("/data.bin", "Range: bytes=3-3\r\n", "HTTP/1.0")).body, sample().substr(3, 1));
    EXPECT_TRUE(old.closedByServer());
    // With keep-alive asked for, the second exchange on the same connection is the proof that the
    // first answer left it open.
    HttpConnection oldKept(m_port);
    EXPECT_EQ(oldKept.exchange(get("/data.bin", "Connection: keep-alive\r\nRange: bytes=4-4\r\n", "HTTP/1.0")).status,
              206);
    EXPECT_EQ(oldKept.exchange(get("/data.bin", "Connection: keep-alive\r\nRange: bytes=5-5\r\n", "HTTP/1.0")).body,
              sample().substr(5, 1));
}

INSTANTIATE_TEST_SUITE_P(Origins, QBTestHttpOriginTest, testing::Values(Origin::Nginx, Origin::TestServer),
                         [](const testing::TestParamInfo<Origin>& info) {
                             // This becomes the end of the test's name, as in ".../Nginx". gtest
                             // accepts only letters, digits and underscores here.
                             return info.param == Origin::Nginx ? "Nginx" : "TestServer";
                         });

TEST(QBTestNginxTest, StopEndsTheMasterAndItsConnectionsAndFreesThePort) {
    QBTestTempDir dir;
    dir.write("www/a.txt", "alpha");
    auto nginx = std::make_unique<QBTestNginx>(dir.path() + "/www");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    const uint16_t port = nginx->port();
    // Read while nginx runs, since it removes its pid file when it exits. atol turns text that is
    // not a number into 0, which the next check refuses.
    const pid_t master = static_cast<pid_t>(std::atol(QBTestTempDir::read(nginx->stateDir() + "/nginx.pid").c_str()));
    ASSERT_GT(master, 0);
    EXPECT_TRUE(processRuns(master));

    // An idle kept-alive connection does not hold the stop up.
    HttpConnection idle(port);
    // A full exchange first, so that a worker has accepted the connection and holds it idle; a
    // bare connect could still be waiting in the listen queue.
    EXPECT_EQ(idle.exchange(get("/a.txt")).body, "alpha");
    ASSERT_TRUE(nginx->stop()) << nginx->error();
    EXPECT_FALSE(processRuns(master));
    EXPECT_TRUE(idle.closedByServer(1000));
    // A negative result means that nobody listens on the port any more.
    const int refused = qbtest::connectLoopback(port);
    EXPECT_LT(refused, 0);
    // Reached only when the check above has failed: the unexpected connection is closed so that
    // its descriptor does not leak into later tests.
    if (refused >= 0) {
        ::close(refused);
    }
    EXPECT_TRUE(nginx->stop());  // nothing runs: nothing to do
    EXPECT_NE(nginx->accessLog().find("GET /a.txt HTTP/1.1\" 200"), std::string::npos) << nginx->accessLog();

    // The port is free at once for the next start.
    QBTestNginx::Options samePort;
    // Asks for the very port just released. The stop ended the idle connection from the server's
    // side, which can leave it in TIME_WAIT on this port, and the new start has to succeed
    // regardless.
    samePort.port = port;
    QBTestNginx again(dir.path() + "/www", samePort);
    ASSERT_TRUE(again.started()) << again.error();
    EXPECT_EQ(HttpConnection(port).exchange(get("/a.txt")).body, "alpha");
}

// Covers the two places an include can land: http.conf adds a whole server with its own port next
// to the origin, and server.conf adds a location inside the origin's server, beside its files.
TEST(QBTestNginxTest, IncludesAddLocationsToTheOriginAndServersOfTheirOwn) {
    QBTestTempDir dir;
    dir.write("www/a.txt", "alpha");
    dir.write("server.conf", "location = /policy {\n    add_header Cache-Control \"max-age=3600\";\n"
                             "    return 200 \"policy\";\n}\n");
    QBTestNginx::Options options;
    // Only the path is set here. The file is written in the loop below, before each start, because
    // its content depends on the port picked.
    options.httpIncludes = {dir.path() + "/http.conf"};
    options.serverIncludes = {dir.path() + "/server.conf"};
    // The included server's port is fixed in its file, so another test may take it between the
    // pick and the start: a start refused for it is tried again with another port.
    uint16_t otherPort = 0;
    std::unique_ptr<QBTestNginx> started;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        otherPort = qbtest::freeLoopbackPorts(1);
        ASSERT_NE(otherPort, 0);
        dir.write("http.conf", "server {\n    listen 127.0.0.1:" + std::to_string(otherPort) +
                                   ";\n    location / {\n        return 204;\n    }\n}\n");
        auto nginx = std::make_unique<QBTestNginx>(dir.path() + "/www", options);
        if (nginx->started()) {
            started = std::move(nginx);
        } else {
            // Attempts 0 to 3 may fail and are retried; a failure of attempt 4 ends the test.
            // After the loop started is therefore set, and dereferencing it is valid.
            ASSERT_LT(attempt, 4) << nginx->error();
        }
    }
    QBTestNginx& nginx = *started;

    HttpConnection origin(nginx.port());
    const HttpConnection::Response policy = origin.exchange("HEAD /policy HTTP/1.1\r\nHost: any.example\r\n\r\n");
    EXPECT_EQ(policy.status, 200);
    EXPECT_EQ(policy.header("Cache-Control"), "max-age=3600");
    EXPECT_EQ(origin.exchange(get("/a.txt")).body, "alpha");
    EXPECT_EQ(HttpConnection(otherPort).exchange(get("/anything")).status, 204);
}

// As an origin of the content network: every file present at start carries the integrity headers,
// and a one-byte request at the start of a hash block gets that block's SHA-1; other requests get
// none, and a file whose name nginx would read differently is served plain.
TEST(QBTestNginxTest, AnIntegrityOriginSendsTheHeadersAndEachHashBlocksHash) {
    constexpr int64_t kBlock = 256 * 1024;
    QBTestTempDir dir;
    // 3 * 262144 + 1000 = 787432 bytes: three full blocks and a last one of 1000 bytes, so that
    // the hash of a short final block is checked too.
    const std::string content = sample().substr(0, 3 * kBlock + 1000);
    dir.write("www/media/clip.bin", content);
    // A ';' ends a directive in nginx's configuration, which makes this name one that cannot stand
    // there unquoted.
    dir.write("www/odd;name.bin", "plain");
    dir.write("www/empty.bin", "");
    QBTestNginx::Options options;
    options.integrityHashBlockSize = kBlock;
    QBTestNginx nginx(dir.path() + "/www", options);
    ASSERT_TRUE(nginx.started()) << nginx.error();

    QBSha1Hasher whole;
    // The version is the SHA-1 of the whole file in hex, while the block hashes below are SHA-1 in
    // base64.
    const std::string version = QBToHex(whole.computeHash(content.data(), content.size()));
    HttpConnection origin(nginx.port());
    for (int64_t block = 0; block < 4; ++block) {
        SCOPED_TRACE(block);
        const int64_t offset = block * kBlock;
        // A range of one byte at the block's start: block 1 asks for "262144-262144", block 3 for
        // "786432-786432".
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset);
        const HttpConnection::Response answer = origin.exchange(get("/media/clip.bin", "Range: bytes=" + range + "\r\n"));
        EXPECT_EQ(answer.status, 206);
        EXPECT_EQ(answer.body, content.substr(static_cast<size_t>(offset), 1));
        EXPECT_EQ(answer.header("X-Ovrane-Integrity-Data-Version"), "SHA1 " + version + " " + std::to_string(kBlock));
        EXPECT_EQ(answer.header("X-Ovrane-Integrity-Data-Sig"), "nginx-serve-" + version);
        EXPECT_EQ(answer.header("X-Marrowgate-Settings"), "peer");
        QBSha1Hasher hasher;
        // substr stops at the end of the content, so block 3 yields its 1000 bytes and the
        // expected hash covers just those, without padding.
        const std::string piece = content.substr(static_cast<size_t>(offset), static_cast<size_t>(kBlock));
        EXPECT_EQ(answer.header("X-Ovrane-Integrity-Data-Hash"),
                  QBToBase64(hasher.computeHash(piece.data(), piece.size())));
    }
    // Starts at a block boundary but asks for 100 bytes, so the block hash must be absent while
    // the version header stays.
    const HttpConnection::Response content0 = origin.exchange(get("/media/clip.bin", "Range: bytes=0-99\r\n"));
    EXPECT_EQ(content0.status, 206);
    EXPECT_EQ(content0.header("X-Ovrane-Integrity-Data-Hash"), "");
    EXPECT_NE(content0.header("X-Ovrane-Integrity-Data-Version"), "");
    for (const char* plain : {"/odd;name.bin", "/empty.bin"}) {
        SCOPED_TRACE(plain);
        const HttpConnection::Response answer = origin.exchange(get(plain));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("X-Ovrane-Integrity-Data-Version"), "");
    }
}

// Two failures at different stages: a folder that does not exist, and a configuration that nginx
// itself rejects, whose own message must come through in error().
TEST(QBTestNginxTest, SaysWhyItDidNotStart) {
    QBTestTempDir dir;
    QBTestNginx missing(dir.path() + "/none");
    EXPECT_FALSE(missing.started());
    EXPECT_NE(missing.error().find("no such file or folder"), std::string::npos) << missing.error();

    dir.write("bad.conf", "shout loudly;\n");
    // The folder has to exist here, so that the bad directive is the reason for the failure.
    dir.write("www/a.txt", "alpha");
    QBTestNginx::Options options;
    options.serverIncludes = {dir.path() + "/bad.conf"};
    QBTestNginx broken(dir.path() + "/www", options);
    EXPECT_FALSE(broken.started());
    EXPECT_NE(broken.error().find("unknown directive"), std::string::npos) << broken.error();
}

// Three requests on one connection, each answered by the next source in line. The queued reply
// wins although /data.bin is also served, and the handler gets only the path that no file matches.
TEST(QBTestHttpServerTest, QueuedRepliesComeBeforeServedBytesAndTheHandlerAfter) {
    QBTestHttpServer server;
    server.serveBytes("/data.bin", "0123456789", {"ETag: \"v1\""});
    QBTestHttpServer::Reply odd;
    odd.pieces.push_back(QBTestHttpServer::rawResponse("HTTP/1.1 200", {"Content-Length: 2"}, "ok"));
    // Replies close by default; without this the second request would find the connection gone.
    odd.closeAfter = false;
    server.addReply(odd);
    server.setHandler([](const std::string&) {
        // closeAfter keeps its default of true, so this reply ends the connection and has to come
        // last.
        return QBTestHttpServer::Reply{{QBTestHttpServer::response(503, "Busy, retry in 30 s", "later")}};
    });

    HttpConnection connection(server.port());
    const HttpConnection::Response scripted = connection.exchange(get("/data.bin"));
    EXPECT_EQ(scripted.head, "HTTP/1.1 200\r\nContent-Length: 2\r\n");
    EXPECT_EQ(scripted.body, "ok");
    // An absolute URL, as a client sends to a proxy, names the same path; the query does not count.
    const HttpConnection::Response served =
        connection.exchange(get("http://127.0.0.1/data.bin?x=1", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.header("ETag"), "\"v1\"");
    EXPECT_EQ(served.body, "234");
    const HttpConnection::Response handled = connection.exchange(get("/other"));
    EXPECT_EQ(handled.status, 503);
    EXPECT_EQ(handled.body, "later");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(QBTestHttpServerTest, RepliesCutShortOrResetEndTheConnection) {
    QBTestHttpServer server;
    const std::string whole = QBTestHttpServer::response(200, "OK", std::string(100, 'x'));
    QBTestHttpServer::Reply cut;
    cut.pieces = {whole.substr(0, 20), whole.substr(20)};
    cut.pauseMs = 10;
    // Drops the last 60 of the 100 body bytes, which leaves the 40 expected below. The cut falls
    // in the second piece, so the limit must be counted across pieces and not per piece.
    cut.cutAfter = whole.size() - 60;
    cut.closeAfter = false;  // the cut closes all the same
    server.addReply(cut);
    QBTestHttpServer::Reply reset;
    reset.pieces = {whole};
    // Nothing at all is written: the client's request is answered by the reset alone.
    reset.cutAfter = 0;
    reset.reset = true;
    server.addReply(reset);

    HttpConnection first(server.port());
    const HttpConnection::Response shortened = first.exchange(get("/a"));
    EXPECT_FALSE(shortened.complete);
    EXPECT_EQ(shortened.status, 200);
    EXPECT_EQ(shortened.body, std::string(40, 'x'));
    EXPECT_TRUE(first.closedByServer());
    // A cut without reset ends the stream in an orderly way, which the client can tell from the
    // second connection's reset.
    EXPECT_FALSE(first.resetByServer());

    HttpConnection second(server.port());
    EXPECT_FALSE(second.exchange(get("/b")).complete);
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(second.resetByServer());
}

TEST(QBTestHttpServerTest, KeepsTheRequestHeadsOfEachConnection) {
    QBTestHttpServer server;
    server.serveBytes("/data.bin", "abc");
    const std::string one = get("/data.bin", "Range: bytes=0-0\r\n");
    const std::string two = get("/data.bin", "Range: bytes=1-1\r\n");
    const std::string post = "POST /data.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    {
        // The scope closes this connection before the next one opens. The server handles one
        // connection at a time, so a second one would have to wait while this one stayed open.
        HttpConnection connection(server.port());
        EXPECT_EQ(connection.exchange(one).body, "a");
        EXPECT_EQ(connection.exchange(two).body, "b");
    }
    HttpConnection connection(server.port());
    EXPECT_EQ(connection.exchange(post + "body").status, 405);

    // The POST appears here without its four body bytes, whereas requests() keeps them. A head is
    // logged before its answer is written, so both are in place once the exchanges have returned.
    const std::vector<std::vector<std::string>> expected{{one, two}, {post}};
    EXPECT_EQ(server.connectionHeads(), expected);
    EXPECT_EQ(server.requests().back(), post + "body");
}

}  // namespace
