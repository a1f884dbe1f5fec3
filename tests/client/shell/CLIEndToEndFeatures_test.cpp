// The real service end to end (through the service host, nginx on loopback as origin) for what
// goes beyond a plain download: a player served while the file downloads, an origin that answers
// 404, a pause from the API, and a download checked against the origin's Content-MD5.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "QBBase64.h"
#include "QBHasher.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kFeatureFileSize = 8u * 1024 * 1024;

// Lines of nginx's access log for requests of this path.
std::vector<std::string> requestLines(const QBTestNginx& nginx, const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream log(nginx.accessLog());
    for (std::string line; std::getline(log, line);) {
        if (line.find(" " + path + " HTTP/") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

class CLIEndToEndFeaturesTest : public testing::Test {
protected:
    CLIEndToEndFeaturesTest() {
        m_content = qbtest::randomContent(kFeatureFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
    }

    // nginx serving the origin folder at "/", and again at "/slow/" at rate bytes per second per
    // connection, plus the extra server lines given. Its request counter answers at /status.
    std::unique_ptr<QBTestNginx> startOrigin(const std::string& rate, const std::string& extra = "") {
        QBTestNginx::Options options;
        options.serverLines = QBTestNginx::slowLocation(m_origin.path(), rate) +
                              "location = /status {\n    stub_status;\n}\n" + extra;
        return std::make_unique<QBTestNginx>(m_origin.path(), options);
    }

    // Starts the service with nginx sending the slow copy at rate, asks for it, and returns once
    // some of its bytes have arrived (the origin and the URL through the arguments). Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void startSlowDownload(const std::string& rate, std::unique_ptr<QBTestNginx>& nginx, std::string& url) {
        nginx = startOrigin(rate);
        ASSERT_TRUE(nginx->started()) << nginx->error();
        ASSERT_TRUE(service.start()) << diagnostics();
        url = nginx->url("/slow/file.bin");
        ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
        ASSERT_TRUE(service.waitForAttributes(url, qbtest::Service::receiving, 60s)) << diagnostics();
    }

    // The number of requests nginx has taken so far, counted as each one begins (this one too).
    static long originRequests(const QBTestNginx& nginx) {
        qbtest::HttpConnection connection(nginx.port());
        const std::string body =
            connection.exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000).body;
        std::smatch match;
        if (!std::regex_search(body, match, std::regex(R"(\n\s*\d+\s+\d+\s+(\d+)\s*\n)"))) {
            return -1;
        }
        return std::stol(match[1]);
    }

    std::string diagnostics() const { return service.diagnostics(); }

    QBTestTempDir m_origin;
    QBTestTempDir m_conf;
    std::string m_content;
    // The engine's Info lines go to the log too (the hand-over of a player's connection is one).
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni = "LogFilterString=*,WARN+ ; KEY_EVENTS,* ; CLI_DOWNLOAD_MANAGER,INFO+\r\n";
        return options;
    }

    qbtest::Service service{serviceOptions()};
};

TEST_F(CLIEndToEndFeaturesTest, APlayerServedWhileTheFileDownloadsGetsEveryByte) {
    std::unique_ptr<QBTestNginx> nginx;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(startSlowDownload("2m", nginx, url));

    // curl as the player: the answer streams as the download goes on.
    const std::string out = m_conf.path() + "/played.bin";
    const pid_t curl = qbtest::startProgram(
        {"/usr/bin/curl", "-s", "-S", "--max-time", "150", "-o", out,
         service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(url))},
        qbtest::currentEnvironment(), m_conf.path() + "/curl.out", m_conf.path() + "/curl.err");
    ASSERT_GT(curl, 0);
    EXPECT_EQ(qbtest::finishProgram(curl, 180s), 0) << QBTestTempDir::read(m_conf.path() + "/curl.err");
    const std::string played = QBTestTempDir::read(out);
    EXPECT_EQ(played.size(), m_content.size());
    EXPECT_TRUE(played == m_content);
    EXPECT_NE(QBTestTempDir::read(service.machine().debugLog()).find("Transferred 1 cache request(s)."),
              std::string::npos)
        << diagnostics();

    EXPECT_EQ(service.stop(), 0);
}

TEST_F(CLIEndToEndFeaturesTest, TwoPlayersAndARangeRequestShareOneDownloadingFile) {
    std::unique_ptr<QBTestNginx> nginx;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(startSlowDownload("1m", nginx, url));

    // Each player writes its body and the status code it got.
    struct Player {
        std::string name;
        std::vector<std::string> options;
        pid_t pid = -1;
    };
    std::vector<Player> players = {{"first", {}}, {"second", {}}, {"range", {"--range", "1000000-2999999"}}};
    const std::string serve = service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(url));
    for (Player& player : players) {
        std::vector<std::string> arguments = {"/usr/bin/curl", "-s", "-S", "--max-time", "150", "-w", "%{http_code}",
                                              "-o", m_conf.path() + "/" + player.name + ".bin"};
        arguments.insert(arguments.end(), player.options.begin(), player.options.end());
        arguments.push_back(serve);
        player.pid = qbtest::startProgram(arguments, qbtest::currentEnvironment(),
                                          m_conf.path() + "/" + player.name + ".out",
                                          m_conf.path() + "/" + player.name + ".err");
        ASSERT_GT(player.pid, 0);
    }
    for (const Player& player : players) {
        EXPECT_EQ(qbtest::finishProgram(player.pid, 180s), 0)
            << player.name << ": " << QBTestTempDir::read(m_conf.path() + "/" + player.name + ".err");
    }
    for (const char* name : {"first", "second"}) {
        EXPECT_EQ(QBTestTempDir::read(m_conf.path() + "/" + name + ".out"), "200") << name;
        const std::string played = QBTestTempDir::read(m_conf.path() + "/" + name + ".bin");
        EXPECT_EQ(played.size(), m_content.size()) << name;
        EXPECT_TRUE(played == m_content) << name;
    }
    EXPECT_EQ(QBTestTempDir::read(m_conf.path() + "/range.out"), "206");
    EXPECT_TRUE(QBTestTempDir::read(m_conf.path() + "/range.bin") == m_content.substr(1000000, 2000000));

    EXPECT_EQ(service.stop(), 0);
}

TEST_F(CLIEndToEndFeaturesTest, AnOriginThatAnswers404EndsTheDownloadNotFound) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin("2m");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();

    const std::string url = nginx->url("/no-such-file.bin");
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "NOTFOUND", 60s);
    EXPECT_EQ(attributes["status"], "NOTFOUND") << diagnostics();
    EXPECT_EQ(attributes["error"], "15");
    EXPECT_EQ(attributes["errorstring"], "File not found.");

    EXPECT_EQ(service.stop(), 0);
}

// An origin that cannot be reached (nothing listens on its port): the download ends paused with
// an error and a text that names the cause, and leaves no empty file in the cache.
TEST_F(CLIEndToEndFeaturesTest, AnOriginThatCannotBeReachedEndsWithAConnectivityErrorAndNoFile) {
    ASSERT_TRUE(service.start()) << diagnostics();
    const uint16_t port = qbtest::closedLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes;
    ASSERT_TRUE(service.waitForAttributes(
        url, [](auto& last) { return last["error"] != "" && last["error"] != "0"; }, 180s, &attributes))
        << attributes["status"] << "\n"
        << diagnostics();
    EXPECT_EQ(attributes["status"], "PAUSED");
    EXPECT_EQ(attributes["error"], "12");
    EXPECT_EQ(attributes["suberror"], "1");
    EXPECT_EQ(attributes["errorstring"], "Connectivity Error.Server unreachable");
    // No file is left in the cache folder once the engine has let the download go.
    const std::string cache = service.machine().install() + "/Cache";
    std::vector<std::string> files;
    EXPECT_TRUE(qbtest::waitUntil(
        [&] {
            files.clear();
            std::error_code error;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(cache, error)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path().string());
                }
            }
            return files.empty();
        },
        30s))
        << files.front() << "\n"
        << diagnostics();
    attributes = service.fileAttributes(url);
    EXPECT_EQ(attributes["status"], "PAUSED");
    EXPECT_EQ(attributes["error"], "12");

    // Asked again once the origin answers, the download starts afresh and completes.
    QBTestNginx::Options options;
    options.port = port;
    QBTestNginx nginx(m_origin.path(), options);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    attributes = service.waitForStatus(url, "COMPLETE", 180s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["error"], "0") << diagnostics();
    EXPECT_TRUE(QBTestTempDir::read(attributes["path"]) == m_content) << attributes["path"];
    EXPECT_EQ(service.stop(), 0);
}

// A URL that is no http(s) URL is answered as invalid, not as a refused domain, and starts nothing.
TEST_F(CLIEndToEndFeaturesTest, AUrlThatIsNotHttpIsAnsweredInvalid) {
    ASSERT_TRUE(service.start()) << diagnostics();
    for (const std::string url : {"ftp://127.0.0.1/file.bin", "http:///file.bin", "127.0.0.1/file.bin"}) {
        SCOPED_TRACE(url);
        std::unique_ptr<QBJsonObject> answer =
            service.apiObject("function=downloadFile&cid=0&url=" + qbtest::Service::encode(url));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->get("error"), nullptr) << answer->serialize(-1);
        const QBJsonData* member = answer->get(url);
        ASSERT_NE(member, nullptr) << answer->serialize(-1);
        ASSERT_TRUE(member->isString());
        EXPECT_EQ(member->asString()->getValue(), "Invalid URL.");
        EXPECT_TRUE(service.fileAttributes(url).empty());
    }
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(CLIEndToEndFeaturesTest, PauseDuringASlowDownloadStopsEveryRequestToTheOrigin) {
    std::unique_ptr<QBTestNginx> nginx;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(startSlowDownload("256k", nginx, url));
    std::map<std::string, std::string> attributes;

    std::unique_ptr<QBJsonObject> answer = service.apiObject("function=pauseFile&cid=0&url=" + qbtest::Service::encode(url));
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(answer->get(url), nullptr);
    EXPECT_TRUE(answer->get(url)->isNull());
    attributes = service.waitForStatus(url, "PAUSED", 30s);
    ASSERT_EQ(attributes["status"], "PAUSED") << diagnostics();

    // Nothing more reaches the origin: its counter moves only by the test's own status requests.
    const long before = originRequests(*nginx);
    ASSERT_GT(before, 0);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(originRequests(*nginx), before + 1);
    attributes = service.fileAttributes(url);
    EXPECT_EQ(attributes["status"], "PAUSED");

    EXPECT_EQ(service.stop(), 0);
}

TEST_F(CLIEndToEndFeaturesTest, AContentMd5CheckedDownloadCompletesVerifiedAfterOneGet) {
    QBMd5Hasher md5;
    const std::string& digest = md5.computeHash(m_content.data(), m_content.size());
    const std::string contentMd5 = QBToBase64(digest);
    std::unique_ptr<QBTestNginx> nginx =
        startOrigin("2m", "location /md5/ {\n    alias \"" + m_origin.path() + "/\";\n    add_header Content-MD5 \"" +
                              contentMd5 + "\";\n}\n");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();

    const std::string url = nginx->url("/md5/file.bin");
    std::unique_ptr<QBJsonObject> answer = service.apiObject(
        "function=downloadFile&cid=0&checkcontentmd5=1&url=" + qbtest::Service::encode(url));
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(answer->get(url), nullptr);
    EXPECT_TRUE(answer->get(url)->isNull());
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["verifiedcontentmd5"], contentMd5);
    EXPECT_TRUE(QBTestTempDir::read(attributes["path"]) == m_content);

    // nginx writes a request's line once it has answered it. Besides the one-byte range that
    // probes the origin, the file was fetched by a single whole-file GET: a checker that failed
    // would have fetched it again.
    const std::regex whole(R"re("GET /md5/file\.bin HTTP/1\.[01]" 200 )re" +
                           std::to_string(kFeatureFileSize) + " ");
    const auto wholeGets = [&] {
        const std::vector<std::string> lines = requestLines(*nginx, "/md5/file.bin");
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return std::regex_search(line, whole); });
    };
    EXPECT_TRUE(qbtest::waitUntil([&] { return wholeGets() > 0; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wholeGets(), 1) << nginx->accessLog();
    for (const std::string& line : requestLines(*nginx, "/md5/file.bin")) {
        EXPECT_TRUE(std::regex_search(line, whole) || line.find("\" 206 1 ") != std::string::npos) << line;
    }

    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
