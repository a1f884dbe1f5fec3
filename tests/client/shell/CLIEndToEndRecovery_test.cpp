// The real service end to end (through the service host, origins on loopback) for downloads that
// must come back whole: one killed after downloadFile answered and before the origin sent a byte,
// a state file with one damaged record among the records of twelve downloads, and a finished
// download whose file a caller of the delete check wrote its token into when the check was voided
// or failed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBJson.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kRecoveryFileSize = 1024 * 1024;

class CLIEndToEndRecoveryTest : public testing::Test {
protected:
    CLIEndToEndRecoveryTest() {
        m_content = qbtest::randomContent(kRecoveryFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
    }

    std::string diagnostics() const { return service.diagnostics(); }

    // deleteFile for the URL (cid 0): the answer's member for it ("null" when deleted, else its text).
    std::string deleteFile(const std::string& url) const { return service.deleteFile(url); }

    // The whole answer a player gets from serveFile for the URL (status line, head and body).
    std::string play(const std::string& url) {
        const std::string answer = qbtest::Service::playerAnswer(service.startPlayer(url, m_work.path()), m_work.path());
        EXPECT_FALSE(answer.empty()) << QBTestTempDir::read(m_work.path() + "/curl.err");
        return answer;
    }

    QBTestTempDir m_origin;
    QBTestTempDir m_work;
    std::string m_content;
    qbtest::Service service;
};

// Killed after downloadFile answered and before the origin sent its first byte, the download
// comes back as one killed while downloading does: DISCONNECTED, never WAITING with nothing to
// start it, and a new downloadFile completes it with the origin's bytes.
TEST_F(CLIEndToEndRecoveryTest, ADownloadKilledBeforeItsFirstByteComesBackDisconnectedAndCompletes) {
    // The origin holds every answer while the test says so, then serves the file.
    std::atomic<bool> hold{true};
    QBTestHttpServer origin;
    origin.setHandler([&](const std::string& request) {
        return hold.load() ? QBTestHttpServer::silent(2000) : QBTestHttpServer::fileReply(request, m_content);
    });
    ASSERT_TRUE(service.start()) << diagnostics();

    // The state file is written every ten seconds: a kill right after the answer finds the new
    // record as the answer left it, WAITING; the rare kill that comes after a periodic write
    // (DOWNLOADING) is tried again with another file.
    std::string url;
    for (int attempt = 0; attempt < 3 && url.empty(); ++attempt) {
        const std::string candidate = origin.url("/killed" + std::to_string(attempt) + ".bin");
        ASSERT_EQ(service.downloadFile(candidate), "null") << diagnostics();
        EXPECT_EQ(service.kill(), 128 + SIGKILL);
        std::unique_ptr<QBJsonObject> stored = service.storedRecord(candidate);
        ASSERT_TRUE(stored) << QBTestTempDir::read(service.machine().stateFile());
        const QBJsonData* status = stored->get("status");
        ASSERT_NE(status, nullptr);
        if (status->serialize(-1) == "\"WAITING\"") {
            url = candidate;
            const QBJsonData* progress = stored->get("progress");
            EXPECT_TRUE(progress == nullptr || progress->serialize(-1) == "0") << stored->serialize(-1);
        } else {
            ASSERT_TRUE(service.start()) << diagnostics();
        }
    }
    ASSERT_FALSE(url.empty()) << "no kill found the record WAITING";

    hold = false;
    ASSERT_TRUE(service.start()) << diagnostics();
    std::map<std::string, std::string> attributes = service.fileAttributes(url);
    EXPECT_EQ(attributes["status"], "DISCONNECTED") << diagnostics();
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == m_content);
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

// Twelve downloads, each journalled by its own change record, and one damaged byte in the sixth:
// after a restart the other eleven are known, the file is kept aside, and the service answers.
TEST_F(CLIEndToEndRecoveryTest, OneDamagedRecordAmongTwelveLosesOnlyItself) {
    // Offline without offline downloads, downloadFile parks each record DISCONNECTED itself: the
    // state file gets one record per call and nothing else (and no full rewrite meanwhile).
    qbtest::Service::Options options;
    options.extraIni = "EnableOfflineDownloads=false\r\nStateFullRewriteRatio=1000\r\n";
    qbtest::Service offline(options);
    ASSERT_TRUE(offline.start()) << offline.hostErrors();
    std::vector<std::string> urls;
    for (int n = 1; n <= 12; ++n) {
        urls.push_back("http://127.0.0.1:9/download" + std::to_string(n) + ".bin");
        ASSERT_EQ(offline.downloadFile(urls.back()), "null");
    }
    ASSERT_EQ(offline.stop(), 0) << offline.hostErrors();
    const std::string path = offline.machine().install() + "/qze_state.json";
    const std::string original = QBTestTempDir::read(path);
    const size_t sixth = original.find("\"0:" + urls[5] + "\"");
    ASSERT_NE(sixth, std::string::npos) << original;
    // The change record that brought the sixth download, and a byte of it to damage per case.
    const size_t record = original.rfind("\n{", sixth) + 1;
    const struct {
        const char* name;
        size_t at;
        char byte;
    } cases[] = {
        {"a quote of its key", sixth, '#'},
        {"its opening brace", record, 'x'},
        {"the colon behind its key", original.find("\":", sixth + 1) + 1, ';'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(offline.machine().install())) {
            if (entry.path().filename().string().rfind("qze_state.json.bad-", 0) == 0) {
                fs::remove(entry.path());
            }
        }
        std::string damaged = original;
        damaged[c.at] = c.byte;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;

        ASSERT_TRUE(offline.start()) << offline.hostErrors();
        for (size_t i = 0; i < urls.size(); ++i) {
            const std::map<std::string, std::string> attributes = offline.fileAttributes(urls[i]);
            if (i == 5) {
                EXPECT_TRUE(attributes.empty()) << "the damaged record";
            } else {
                EXPECT_EQ(attributes.count("status") == 1 ? attributes.at("status") : "", "DISCONNECTED")
                    << urls[i] << "\n"
                    << QBTestTempDir::readTail(offline.machine().debugLog(), 6000);
            }
        }
        EXPECT_TRUE(offline.waitForLog("Error loading data from ", 1s) ||
                    offline.waitForLog("Can only merge QBJsonObject data types!", 1s));
        bool keptAside = false;
        for (const auto& entry : fs::directory_iterator(offline.machine().install())) {
            keptAside = keptAside || (entry.path().filename().string().rfind("qze_state.json.bad-", 0) == 0 &&
                                      QBTestTempDir::read(entry.path().string()) == damaged);
        }
        EXPECT_TRUE(keptAside);
        EXPECT_EQ(offline.stop(), 0) << offline.hostErrors();
    }
}

// The delete check asks the caller to write a token into the download's own file. When another
// caller's deleteFile voids the token in between, or the token written is a wrong one, the file
// holds 44 bytes that are not the download: they are never reported or served as it, and
// downloadFile (or serveFile) fetches it again.
TEST_F(CLIEndToEndRecoveryTest, AFinishedDownloadOverAVoidedTokenIsFetchedAgainNotServed) {
    QBTestNginx nginx(m_origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(service.start()) << diagnostics();
    const std::string url = nginx.url("/file.bin");
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    const std::string path = attributes["path"];
    ASSERT_TRUE(qbtest::readFile(path) == m_content);

    // The challenge of a first caller (asked again while the engine still holds the file).
    const auto challenge = [&] {
        std::string answer;
        qbtest::waitUntil(
            [&] {
                answer = deleteFile(url);
                return answer.rfind("Challenge:", 0) == 0;
            },
            30s);
        return answer;
    };

    // A second caller's deleteFile in between voids the first caller's token, which is then
    // written into the file all the same.
    const std::string first = challenge();
    ASSERT_EQ(first.rfind("Challenge:", 0), 0u) << first << diagnostics();
    EXPECT_NE(deleteFile(url), "null");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << first.substr(10);
    EXPECT_EQ(deleteFile(url).rfind("Challenge:", 0), 0u);
    ASSERT_EQ(fs::file_size(path), 44u);

    // Not reported as the finished download ...
    attributes = service.fileAttributes(url);
    EXPECT_NE(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["progress"], "0");
    // ... and fetched again by downloadFile.
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["path"], path);
    EXPECT_TRUE(qbtest::readFile(path) == m_content);

    // A wrong token written: the check refuses, and a player asking right after gets the
    // download, never the 44 bytes.
    ASSERT_EQ(challenge().rfind("Challenge:", 0), 0u) << diagnostics();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(44, 'w');
    EXPECT_EQ(deleteFile(url).rfind("Permission denied", 0), 0u);
    const std::string answer = play(url);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(answer.substr(body + 4) == m_content) << answer.size() << " bytes answered";
    attributes = service.waitForStatus(url, "COMPLETE", 120s);
    EXPECT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(path) == m_content);
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

}  // namespace
