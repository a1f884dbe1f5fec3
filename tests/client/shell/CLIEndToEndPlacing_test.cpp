// The real service end to end (through the service host, nginx as the origins) under a mix of
// pages: about fifty clients at once, for a bounded time, ask downloadFile, pauseFile, deleteFile
// answered through the challenge (the token written into the file that "path" names),
// getFileAttributes and serveFile (players that let go after a few seconds) for ten URLs of two
// origins, a plain one (simple mode) and one of the content network (block mode), some of them
// slowed. Asked for once more afterwards, every URL ends COMPLETE at its path with the origin's
// bytes (never COMPLETE over other bytes), and no player is ever announced another length than the
// origin's.
//
// QB_TEST_MIX_SECONDS runs the mix longer than its default (25 s); QB_TEST_SEED repeats the
// clients' choices (each failure names the seed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestSeed.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPlacingClients = 50;
constexpr int kPlacingUrlsPerOrigin = 5;
constexpr int kPlacingDefaultSeconds = 25;
constexpr int64_t kPlacingHashBlock = 1 << 20;

// A positive number from the environment, else the fallback.
long placingSetting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

// One URL of the mix and the bytes its origin serves.
struct PlacingUrl {
    std::string url;
    std::string content;
};

// What the clients saw that the service must never do, and how often they asked what.
class PlacingFindings {
public:
    void fault(const std::string& text) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_faults.push_back(text);
    }
    void count(const std::string& what) {
        const std::lock_guard<std::mutex> lock(m_lock);
        ++m_counts[what];
    }
    std::vector<std::string> faults() const {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_faults;
    }
    std::string counts() const {
        const std::lock_guard<std::mutex> lock(m_lock);
        std::string out;
        for (const auto& [what, n] : m_counts) {
            out += what + ": " + std::to_string(n) + "\n";
        }
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_faults;
    std::map<std::string, int> m_counts;
};

class CLIEndToEndPlacingTest : public testing::Test {
protected:
    CLIEndToEndPlacingTest() {
        ::chmod(m_plain.path().c_str(), 0755);
        ::chmod(m_blocks.path().c_str(), 0755);
        ::chmod(m_conf.path().c_str(), 0755);
        // Files whose names begin with "slow" go at 1 MiB/s per request (after its first second's
        // bytes, which nginx lets go at once).
        std::ofstream(m_conf.path() + "/rates.conf")
            << "map $uri $placing_rate {\n    ~^/slow 1m;\n    default 0;\n}\nlimit_rate $placing_rate;\n";
    }

    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        // What a failure's report needs: the calls, the engine's steps and every change of state.
        options.extraIni =
            "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+ ; "
            "CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; CLI_FILE_STATE_GUARD,INFO+ ; QB_JSON_DICTIONARY,INFO+\r\n";
        return options;
    }

    // Writes the origin's files (1 to 4 MiB and a few bytes, every other one slowed) and starts
    // it; the URLs join m_urls.
    std::unique_ptr<QBTestNginx> startOrigin(const QBTestTempDir& root, bool blocks) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < kPlacingUrlsPerOrigin; ++i) {
            const std::string name = std::string(i % 2 == 0 ? "/slow" : "/fast") + std::to_string(i) + ".bin";
            files.emplace_back(
                name, qbtest::randomContent(static_cast<size_t>((1 + i % 4) * (1 << 20) + 1000 * i)));
            qbtest::writeFile(root.path() + name, files.back().second);
        }
        QBTestNginx::Options options;
        options.httpIncludes.push_back(m_conf.path() + "/rates.conf");
        options.integrityHashBlockSize = blocks ? kPlacingHashBlock : 0;
        auto nginx = std::make_unique<QBTestNginx>(root.path(), options);
        for (const auto& [name, content] : files) {
            m_urls.push_back({nginx->url(name), content});
        }
        return nginx;
    }

    // The service's log lines that name the URL, the last ones.
    std::string logOf(const std::string& url) const {
        return lastLogLines([&](const std::string& line) { return line.find(url) != std::string::npos; });
    }

    // The last of the service's log lines that pass the test (at most 40, each cut to 400 bytes).
    std::string lastLogLines(const std::function<bool(const std::string&)>& wanted) const {
        std::istringstream lines(m_service.log());
        std::vector<std::string> kept;
        for (std::string line; std::getline(lines, line);) {
            if (wanted(line)) {
                kept.push_back(line);
            }
        }
        std::string out;
        for (size_t i = kept.size() > 40 ? kept.size() - 40 : 0; i < kept.size(); ++i) {
            out += kept[i].substr(0, 400) + "\n";
        }
        return out;
    }

    // One client of the mix until the end: a URL and a call at random, then a pause of up to a
    // fifth of a second.
    void runClient(int client, unsigned seed, std::chrono::steady_clock::time_point end) {
        std::mt19937 random(seed + static_cast<unsigned>(client));
        const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
        for (int call = 0; std::chrono::steady_clock::now() < end; ++call) {
            const PlacingUrl& target = m_urls[static_cast<size_t>(pick(static_cast<int>(m_urls.size())))];
            const int choice = pick(100);
            if (choice < 25) {
                m_findings.count("downloadFile " + m_service.downloadFile(target.url));
            } else if (choice < 45) {
                m_findings.count("getFileAttributes " + m_service.fileAttributes(target.url)["status"]);
            } else if (choice < 60) {
                m_findings.count("pauseFile " + m_service.pauseFile(target.url));
            } else if (choice < 80) {
                const std::string answer = m_service.deleteFileThroughChallenge(target.url, 10s);
                m_findings.count("deleteFile " +
                                 answer.substr(0, answer.rfind("Challenge:", 0) == 0 ? 10 : 60));
            } else {
                play(target, m_work.path() + "/" + std::to_string(client) + "-" + std::to_string(call),
                     1 + pick(4));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
        }
    }

    // A player that lets go after the given seconds. A whole answer (200) announces the origin's
    // length: never another one (such as 0 for a download finished over an empty file).
    void play(const PlacingUrl& target, const std::string& folder, int seconds) {
        std::filesystem::create_directories(folder);
        const pid_t player = m_service.startPlayer(target.url, folder, std::chrono::seconds(seconds));
        qbtest::finishProgram(player, std::chrono::seconds(seconds + 30));
        const std::string head = QBTestTempDir::read(folder + "/played.head");
        m_findings.count("serveFile " + head.substr(0, head.find('\r')));
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
            const std::string length =
                "\r\nContent-Length: " + std::to_string(target.content.size()) + "\r\n";
            if (head.find(length) == std::string::npos) {
                m_findings.fault(target.url + " served with another length:\n" + head);
            }
        }
        std::filesystem::remove_all(folder);
    }

    QBTestTempDir m_plain;
    QBTestTempDir m_blocks;
    QBTestTempDir m_conf;
    QBTestTempDir m_work;
    std::vector<PlacingUrl> m_urls;
    PlacingFindings m_findings;
    qbtest::Service m_service{serviceOptions()};
};

TEST_F(CLIEndToEndPlacingTest, EveryUrlOfAMixOfPagesEndsCompleteWithItsOwnBytes) {
    const unsigned seed = QBTestSeed();
    const long seconds = placingSetting("QB_TEST_MIX_SECONDS", kPlacingDefaultSeconds);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(seconds) + " s of mix");
    std::unique_ptr<QBTestNginx> plain = startOrigin(m_plain, false);
    ASSERT_TRUE(plain->started()) << plain->error();
    std::unique_ptr<QBTestNginx> blocks = startOrigin(m_blocks, true);
    ASSERT_TRUE(blocks->started()) << blocks->error();
#if defined(__SANITIZE_ADDRESS__)
    // The service bounds its own resident size and ends itself beyond it (CLIBrain's memory check,
    // four times as much in a sanitizer build). There that size counts the allocator's quarantine
    // of freed memory, 256 MiB by default, which the churn of fifty clients fills, past the bound;
    // the service itself stays far below it (about 25 MB in the normal build). A smaller
    // quarantine keeps the check for what it is there for.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    m_service.machine().setEnvironment(
        "ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=64");
#endif
    ASSERT_TRUE(m_service.start()) << m_service.hostErrors();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int client = 0; client < kPlacingClients; ++client) {
        clients.emplace_back([this, client, seed, end] { runClient(client, seed, end); });
    }
    for (std::thread& client : clients) {
        client.join();
    }

    // Every URL asked for once more, each by a page of its own that then watches it (about five
    // times a second) until it is COMPLETE: from then on it must be over its own bytes.
    std::vector<std::string> answers(m_urls.size());
    std::vector<std::map<std::string, std::string>> last(m_urls.size());
    std::vector<std::thread> pages;
    for (size_t i = 0; i < m_urls.size(); ++i) {
        pages.emplace_back([this, i, &answers, &last] {
            answers[i] = m_service.downloadFile(m_urls[i].url);
            const auto deadline = std::chrono::steady_clock::now() + 240s;
            do {
                last[i] = m_service.fileAttributes(m_urls[i].url);
                std::this_thread::sleep_for(200ms);
            } while (last[i]["status"] != "COMPLETE" && std::chrono::steady_clock::now() < deadline);
        });
    }
    for (std::thread& page : pages) {
        page.join();
    }
    for (size_t i = 0; i < m_urls.size(); ++i) {
        const PlacingUrl& target = m_urls[i];
        std::map<std::string, std::string>& attributes = last[i];
        EXPECT_EQ(answers[i], "null") << target.url;
        if (attributes["status"] != "COMPLETE") {
            ADD_FAILURE() << target.url << " never COMPLETE: " << attributes["status"] << " (error "
                          << attributes["error"] << " " << attributes["errorstring"] << "), path '"
                          << attributes["path"] << "', progress " << attributes["progress"] << "\n"
                          << logOf(target.url);
            continue;
        }
        const std::string bytes = qbtest::readFile(attributes["path"]);
        EXPECT_TRUE(attributes["size"] == std::to_string(target.content.size()) && bytes == target.content)
            << target.url << " COMPLETE over other bytes: size " << attributes["size"] << ", " << bytes.size()
            << " bytes at '" << attributes["path"] << "'\n"
            << logOf(target.url);
    }
    for (const std::string& fault : m_findings.faults()) {
        ADD_FAILURE() << fault;
    }
    if (HasFailure()) {
        std::cout << "The clients' calls and answers:\n"
                  << m_findings.counts() << "The service's errors and the end of an abort:\n"
                  << lastLogLines([](const std::string& line) {
                         return line.find("[eror]") != std::string::npos ||
                                line.find("QBAbort") != std::string::npos ||
                                line.find("CLIBrainLoad") != std::string::npos;
                     });
    }
    EXPECT_EQ(m_service.stop(), 0) << m_service.hostErrors();
}

}  // namespace
