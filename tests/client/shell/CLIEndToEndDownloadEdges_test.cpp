// The real service end to end (through the service host, nginx on loopback as origin) for
// downloads at the edges: names the folder cannot take, a huge URL, a link planted where the
// partial file goes, a finished file served with its origin gone, a download acknowledged just
// before the service is killed, an origin that compresses its answer, and one that accepts the
// connection and never answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "QBTestFiles.h"
#include "QBTestGzip.h"
#include "QBTestHttpConnection.h"
#include "QBTestLoopbackServer.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kEdgeFileSize = 2u * 1024 * 1024;

class CLIEndToEndDownloadEdgesTest : public testing::Test {
protected:
    CLIEndToEndDownloadEdgesTest() {
        m_content = qbtest::randomContent(kEdgeFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        std::ofstream(m_origin.path() + "/file.bin.gz", std::ios::binary) << QBTestGzip(m_content);
        ::chmod(m_origin.path().c_str(), 0755);
    }

    // nginx serving the origin folder at "/", file.bin under any name below "/any/", the same
    // at "/zip/" compressed whenever the client accepts it, and at "/forced/" the compressed
    // bytes marked as such whatever the client asked.
    std::unique_ptr<QBTestNginx> startOrigin() {
        const std::string include = m_conf.path() + "/origin.conf";
        std::ofstream(include)
            << "location /any/ {\n    try_files /file.bin =404;\n}\n"
            << "location /zip/ {\n    alias \"" << m_origin.path()
            << "/\";\n    gzip on;\n    gzip_types *;\n    gzip_min_length 1;\n}\n"
            << "location /forced/ {\n    default_type application/octet-stream;\n"
            << "    try_files /file.bin.gz =404;\n    add_header Content-Encoding gzip;\n}\n";
        QBTestNginx::Options options;
        options.serverIncludes.push_back(include);
        return std::make_unique<QBTestNginx>(m_origin.path(), options);
    }

    std::string diagnostics() const { return service.diagnostics(); }

    // The answer to a ping, or "" when none came.
    std::string ping() { return service.api("function=ping&cid=0", 10000); }

    QBTestTempDir m_origin;
    QBTestTempDir m_conf;
    std::string m_content;
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        // A player's connection waits 2 s for its bytes before it is sent to the origin.
        options.extraIni = "StreamRedirTimeoutMS=2000\r\n";
        return options;
    }
    qbtest::Service service{serviceOptions()};
};

TEST_F(CLIEndToEndDownloadEdgesTest, NamesTheFolderCannotTakeAndHugeUrlsEndNothing) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();

    // A 300-byte file name is shortened, keeping its extension.
    const std::string longName = std::string(300, 'n') + ".bin";
    const std::string url = nginx->url("/any/" + longName);
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    const fs::path saved(attributes["path"]);
    const std::string name = saved.filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".bin") << name;
    EXPECT_EQ(name.substr(0, 10), std::string(10, 'n')) << name;
    EXPECT_TRUE(qbtest::readFile(saved.string()) == m_content);

    // A 60,000-byte URL (its name too long for any folder, its request line longer than origins
    // take) is refused at once with the reason, nothing of it is kept, and the service goes on
    // answering.
    const std::string hugeUrl = nginx->url("/any/" + std::string(60000, 'h') + ".bin");
    EXPECT_EQ(service.downloadFile(hugeUrl), "URL too long (at most 8192 bytes).") << diagnostics();
    EXPECT_TRUE(service.fileAttributes(hugeUrl).empty()) << diagnostics();
    EXPECT_NE(ping().find("pong"), std::string::npos) << diagnostics();

    // A link that points nowhere, planted at the partial file's name of a download to a path, is
    // left alone: the partial file takes the next free name.
    const std::string folder = service.machine().dir().path() + "/Downloads";
    fs::create_directories(folder);
    const std::string target = folder + "/linked.bin";
    const std::string withPath = nginx->url("/any/linked.bin");
    const std::string challenge = service.downloadFile(withPath, target);
    ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge;
    std::ofstream(target, std::ios::binary) << challenge.substr(10);
    fs::create_symlink(folder + "/nowhere/x", target + ".part");
    ASSERT_EQ(service.downloadFile(withPath, target), "null") << diagnostics();
    attributes = service.waitForStatus(withPath, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["path"], target);
    EXPECT_TRUE(qbtest::readFile(target) == m_content);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target + ".part")));

    EXPECT_NE(ping().find("pong"), std::string::npos) << diagnostics();
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndDownloadEdgesTest, ACompleteFileIsServedFromDiskWithTheOriginGone) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    // Plain nginx sends no integrity data: the download completes in simple mode.
    const std::string url = nginx->url("/file.bin");
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    const std::string path = attributes["path"];
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(nginx->stop());

    const std::string out = m_conf.path() + "/played.bin";
    const pid_t curl = qbtest::startProgram(
        {"/usr/bin/curl", "-s", "-S", "--max-time", "60", "-o", out,
         service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(url))},
        qbtest::currentEnvironment(), m_conf.path() + "/curl.out", m_conf.path() + "/curl.err");
    ASSERT_GT(curl, 0);
    EXPECT_EQ(qbtest::finishProgram(curl, 90s), 0) << QBTestTempDir::read(m_conf.path() + "/curl.err");
    EXPECT_TRUE(QBTestTempDir::read(out) == m_content) << diagnostics();

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(qbtest::readFile(path) == m_content);
    EXPECT_EQ(service.fileAttributes(url)["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndDownloadEdgesTest, ADownloadAcknowledgedBeforeAKillIsKnownAfterTheRestart) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    const std::string url = nginx->url("/any/killed.bin");
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    EXPECT_EQ(service.kill(), 128 + SIGKILL);

    ASSERT_TRUE(service.start()) << diagnostics();
    const std::map<std::string, std::string> attributes = service.fileAttributes(url);
    EXPECT_FALSE(attributes.empty()) << diagnostics();
    EXPECT_FALSE(attributes.count("status") == 0 || attributes.at("status").empty()) << diagnostics();
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndDownloadEdgesTest, ACompressedAnswerIsNeverStoredAsTheFile) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();

    // An origin that compresses for clients that accept it sends this one the file's own bytes.
    const std::string zipUrl = nginx->url("/zip/file.bin");
    ASSERT_EQ(service.downloadFile(zipUrl), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(zipUrl, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == m_content);

    // One that compresses whatever was asked is refused with the reason, never COMPLETE.
    const std::string forcedUrl = nginx->url("/forced/file.bin");
    ASSERT_EQ(service.downloadFile(forcedUrl), "null") << diagnostics();
    attributes = service.waitForStatus(forcedUrl, "PAUSED", 60s);
    EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
    EXPECT_NE(attributes["errorstring"].find("unexpected HTTP response"), std::string::npos)
        << attributes["errorstring"];
    EXPECT_EQ(attributes["progress"], "0");
    EXPECT_TRUE(service.waitForLog("with Content-Encoding 'gzip'", 10s)) << diagnostics();
    const std::string path = attributes["path"];
    if (!path.empty() && fs::exists(path)) {
        EXPECT_EQ(qbtest::readFile(path).find(QBTestGzip(m_content).substr(0, 64)), std::string::npos);
    }
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndDownloadEdgesTest, APlayerWhoseOriginNeverAnswersIsSentToTheOrigin) {
    // An origin that takes the connection and says nothing until the test ends.
    qbtest::LoopbackServer silent;
    silent.start([&](int fd) {
        char buffer[4096];
        while (!silent.stopping().load()) {
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
                return;
            }
            ::usleep(20000);
        }
    });
    ASSERT_TRUE(service.start()) << diagnostics();
    const std::string url = "http://" + silent.endpoint() + "/silent.bin";

    qbtest::HttpConnection player(service.machine().apiPort());
    ASSERT_TRUE(player.connected());
    const std::string query = "function=serveFile&cid=0&url=" + qbtest::Service::encode(url);
    const std::string request = "GET " + service.apiUrl(query).substr(service.apiUrl(query).find("/api")) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(player.send(request));
    const qbtest::HttpConnection::Response response = player.read(false, 60000);
    EXPECT_EQ(response.status, 302) << response.head << diagnostics();
    EXPECT_EQ(response.header("Location"), url) << response.head;
    silent.stop();
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

}  // namespace
