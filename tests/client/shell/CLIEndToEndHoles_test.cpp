// The real service end to end (through the service host) for a download whose data file holds a
// hole. A cut that the download's own writes grew back over a hole is never finished nor served,
// however often it comes back at the same place: a download at a path whose ".part" file is cut
// to 0 right before the last write of fetch after fetch, a cache download that a page's token is
// written over at that moment, and a download whose file is cut every tenth of a second while
// the origin sends the same pieces (simple and block mode) are fetched again until their file
// holds the origin's bytes. A run of zeros that the download wrote and the file system keeps as
// a hole (as a compressing one does) is the download's own: its player is served past it while
// the download runs, the download finishes without fetching it again, and it is served as the
// download's own once finished.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

// The origin's last piece of an answer: the download's last write.
constexpr size_t kHolesLastPiece = 65536;

// Holds the origin's answer before its last piece until the test lets it go, so that the test
// acts on the download's file between its last two writes.
class HolesLastPieceGate {
public:
    // On the origin's thread: waits (bounded) until the test lets this answer go; at once while
    // the gate is open.
    void arrive() {
        std::unique_lock<std::mutex> lock(m_lock);
        const int arrival = ++m_arrived;
        m_changed.notify_all();
        m_changed.wait_for(lock, 60s, [&] { return m_open || m_released >= arrival; });
    }
    // On the test's thread: whether an answer waits now, after waiting at most limit.
    bool waitForArrival(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_arrived > m_released; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_released;
        m_changed.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_released = 0;
    bool m_open = false;
};

// A plain origin (simple mode) of content: the answer to the first byte as a file server's, the
// GET of the whole file in pieces of pieceBytes counted from its end (the same pieces at the same
// offsets on every fetch), pauseMs before each, held before the last one while a gate is given.
// Counts the GETs of the whole file.
class HolesPieceOrigin {
public:
    HolesPieceOrigin(std::string content, size_t pieceBytes, int pauseMs, HolesLastPieceGate* gate)
        : m_content(std::move(content)) {
        m_server.setHandler([this, pieceBytes, pauseMs, gate](const std::string& request) {
            QBTestHttpServer::Reply reply = QBTestHttpServer::fileReply(request, m_content);
            if (request.rfind("GET ", 0) != 0 || request.find("Range: bytes=0-0\r\n") != std::string::npos) {
                return reply;
            }
            ++m_fetches;
            const std::string answer = reply.pieces.front();
            reply.pieces.clear();
            for (size_t end = answer.size(); end > 0;) {
                const size_t start = end > pieceBytes ? end - pieceBytes : 0;
                reply.pieces.insert(reply.pieces.begin(), answer.substr(start, end - start));
                end = start;
            }
            reply.pauseMs = pauseMs;
            return reply;
        });
        if (gate != nullptr) {
            // (Only the answers of whole-file GETs come in more than one piece.)
            m_server.setPieceHook([gate](size_t piece, size_t pieces) {
                if (pieces > 1 && piece == pieces - 1) {
                    gate->arrive();
                }
            });
        }
    }
    std::string url(const std::string& path) const { return m_server.url(path); }
    int fetches() const { return m_fetches; }

private:
    const std::string m_content;
    std::atomic<int> m_fetches{0};
    QBTestHttpServer m_server;
};

class CLIEndToEndHolesTest : public testing::Test {
protected:
    CLIEndToEndHolesTest() { ::chmod(m_origin.path().c_str(), 0755); }

    std::string diagnostics() const { return m_service.diagnostics(8000); }

    // Asks for the download of url, at target (answering the challenge as its caller does) or
    // into the cache when target is empty. Call it under ASSERT_NO_FATAL_FAILURE.
    void startDownload(const std::string& url, const std::string& target) {
        std::string answer = m_service.downloadFile(url, target);
        if (!target.empty() && answer.rfind("Challenge:", 0) == 0) {
            qbtest::writeFile(target, answer.substr(10));
            answer = m_service.downloadFile(url, target);
        }
        ASSERT_EQ(answer, "null") << diagnostics();
    }

    // Waits (bounded) until the download runs with at least bytes received: its data file's path,
    // empty when it did not come to that.
    std::string runningPast(const std::string& url, size_t bytes, std::chrono::milliseconds limit) {
        std::map<std::string, std::string> attributes;
        m_service.waitForAttributes(
            url,
            [&](auto& last) {
                return last["status"] == "DOWNLOADING" &&
                       std::stoll("0" + last["progress"]) >= static_cast<long long>(bytes);
            },
            limit, &attributes);
        return attributes["status"] == "DOWNLOADING" ? attributes["path"] : std::string();
    }

    // The download ended COMPLETE with the content at its path, and a player gets it whole.
    void expectFinishedWhole(const std::string& url, const std::string& content, const std::string& folder) {
        const std::map<std::string, std::string> attributes = m_service.waitForEnd(url, 120s);
        ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == content) << "finished over other bytes";
        std::filesystem::create_directories(folder);
        const pid_t player = m_service.startPlayer(url, folder);
        ASSERT_GT(player, 0);
        const std::string answer = qbtest::Service::playerAnswer(player, folder);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
        const size_t body = answer.find("\r\n\r\n");
        EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4) == content) << "served other bytes";
    }

    // What a caller of the delete check does: writes its token as the file's whole content.
    static void writeToken(const std::string& path) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(44, 't');
    }

    // (An origin held before its last piece stays silent longer than the default HTTP timeout.)
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni = "httptimeoutsec=90\r\n";
        return options;
    }

    QBTestTempDir m_origin;
    QBTestTempDir m_targets;
    QBTestTempDir m_work;
    qbtest::Service m_service{serviceOptions()};
};

// The data file cut right before the download's last write, fetch after fetch: the write grows the
// file back to its length over a hole with the same start and end each time. No fetch is finished
// over it; once the cuts stop, the download finishes with the origin's bytes.
TEST_F(CLIEndToEndHolesTest, ACutBeforeTheLastWriteOfEveryFetchIsNeverFinishedOverZeros) {
    constexpr int kCutFetches = 4;
    constexpr size_t kSize = 1u << 20;
    struct Case {
        const char* name;
        bool atAPath;  // else a cache download
        bool token;    // a page's token written over the file, else the file cut to 0
    };
    const Case cases[] = {
        {"a download at a path, its .part file cut to 0", true, false},
        {"a cache download, a page's token written over it", false, true},
    };
    ASSERT_TRUE(m_service.start()) << diagnostics();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const std::string content = qbtest::randomContent(kSize);
        HolesLastPieceGate gate;
        HolesPieceOrigin origin(content, kHolesLastPiece, 0, &gate);
        const std::string url = origin.url("/cut-" + std::to_string(round) + ".bin");
        const std::string target = c.atAPath ? m_targets.path() + "/cut-" + std::to_string(round) + ".bin" : "";
        ASSERT_NO_FATAL_FAILURE(startDownload(url, target));

        int cuts = 0;
        bool finishedMeanwhile = false;
        while (cuts < kCutFetches && !finishedMeanwhile) {
            // The next fetch at its last piece, unless the download ended before.
            const bool held = qbtest::waitUntil(
                [&] {
                    finishedMeanwhile = m_service.fileAttributes(url)["status"] == "COMPLETE";
                    return finishedMeanwhile || gate.waitForArrival(100ms);
                },
                60s);
            if (!held || finishedMeanwhile) {
                break;
            }
            const std::string path = runningPast(url, kSize - kHolesLastPiece, 10s);
            if (!path.empty()) {
                if (c.token) {
                    writeToken(path);
                } else {
                    EXPECT_EQ(::truncate(path.c_str(), 0), 0) << path;
                }
                ++cuts;
            }
            gate.release();
        }
        gate.open();
        EXPECT_FALSE(finishedMeanwhile) << "finished after " << cuts << " cuts" << diagnostics();
        EXPECT_EQ(cuts, kCutFetches) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/" + std::to_string(round)));
        EXPECT_GT(origin.fetches(), kCutFetches);
    }
    EXPECT_EQ(m_service.stop(), 0) << diagnostics();
}

// As a user's program may do: the ".part" file of a download at a path cut to 0 every tenth of a
// second for 12 s, while the origin sends the same pieces on every fetch. The download is never
// finished over what the cuts took; once they stop, it finishes with the origin's bytes.
TEST_F(CLIEndToEndHolesTest, ADataFileCutEveryTenthOfASecondIsNeverFinishedOverZeros) {
    struct Case {
        const char* name;
        bool blocks;
    };
    ASSERT_TRUE(m_service.start()) << diagnostics();
    for (const Case& c : {Case{"simple mode", false}, Case{"block mode", true}}) {
        SCOPED_TRACE(c.name);
        const std::string name = c.blocks ? "blocks.bin" : "simple.bin";
        std::string content;
        std::unique_ptr<HolesPieceOrigin> plain;
        std::unique_ptr<QBTestNginx> nginx;
        std::string url;
        if (c.blocks) {
            // nginx as an origin of the content network (1 MiB hash blocks): its ranges at most
            // two a second, each at 512 KiB/s after its first half MiB.
            content = qbtest::randomContent(4u << 20);
            qbtest::writeFile(m_origin.path() + "/" + name, content);
            QBTestNginx::Options options;
            options.httpLines =
                "limit_req_zone $binary_remote_addr zone=holes:1m rate=2r/s;\n"
                "limit_req zone=holes burst=10000;\nlimit_rate 512k;\n";
            options.integrityHashBlockSize = 1 << 20;
            nginx = std::make_unique<QBTestNginx>(m_origin.path(), options);
            ASSERT_TRUE(nginx->started()) << nginx->error();
            url = nginx->url("/" + name);
        } else {
            // 512 KiB in two pieces, each 100 ms after the one before: a cut lands between the two
            // writes of most fetches, at the same place.
            content = qbtest::randomContent(512u << 10);
            plain = std::make_unique<HolesPieceOrigin>(content, 262144, 100, nullptr);
            url = plain->url("/" + name);
        }
        const std::string target = m_targets.path() + "/" + name;
        ASSERT_NO_FATAL_FAILURE(startDownload(url, target));
        const std::string part = runningPast(url, 1, 60s);
        ASSERT_EQ(part, target + ".part") << diagnostics();

        std::atomic<bool> cutting{true};
        std::thread cutter([&] {
            while (cutting) {
                ::truncate(part.c_str(), 0);
                std::this_thread::sleep_for(100ms);
            }
        });
        bool finishedMeanwhile = false;
        qbtest::waitUntil(
            [&] {
                finishedMeanwhile = m_service.fileAttributes(url)["status"] == "COMPLETE";
                return finishedMeanwhile;
            },
            12s);
        cutting = false;
        cutter.join();
        if (finishedMeanwhile) {
            // A fetch that no cut reached may finish: then with the origin's bytes.
            EXPECT_TRUE(qbtest::readFile(target) == content) << "finished over other bytes" << diagnostics();
        }
        ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/" + name));
    }
    EXPECT_EQ(m_service.stop(), 0) << diagnostics();
}

// A run of zeros that the download wrote, punched out of its file as a file system that keeps
// such runs as holes does, while the download still has its last piece to write: its player is
// served past the run (as zeros) before the download ends, and the download finishes COMPLETE
// without fetching the file again. A player of the finished download is served the run too, and
// the download stays COMPLETE.
TEST_F(CLIEndToEndHolesTest, ARunOfZerosKeptAsAHoleIsServedAndFinishedAsTheDownloadsOwn) {
    constexpr size_t kSize = 4u << 20;
    constexpr size_t kZerosAt = 1u << 20;
    constexpr size_t kZeros = 1u << 20;
    std::string content = qbtest::randomContent(kSize);
    content.replace(kZerosAt, kZeros, std::string(kZeros, '\0'));
    HolesLastPieceGate gate;
    HolesPieceOrigin origin(content, kHolesLastPiece, 0, &gate);
    const std::string url = origin.url("/zeros.bin");
    ASSERT_TRUE(m_service.start()) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(startDownload(url, ""));
    ASSERT_TRUE(gate.waitForArrival(60s)) << diagnostics();
    const std::string path = runningPast(url, kSize - kHolesLastPiece, 10s);
    ASSERT_FALSE(path.empty()) << diagnostics();
    if (!qbtest::punchHole(path, kZerosAt, kZeros)) {
        gate.open();
        GTEST_SKIP() << "the file system of " << path << " punches no holes";
    }
    const off_t hole = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t at = ::lseek(fd, static_cast<off_t>(kZerosAt), SEEK_HOLE);
        ::close(fd);
        return at;
    }();
    ASSERT_EQ(hole, static_cast<off_t>(kZerosAt)) << "the run is a hole";

    // The player gets past the hole while the download still waits for its last piece.
    const std::string folder = m_work.path() + "/streaming";
    std::filesystem::create_directories(folder);
    const pid_t player = m_service.startPlayer(url, folder);
    ASSERT_GT(player, 0);
    // (Its last few KiB wait for more bytes: the player is updated in steps.)
    const size_t pastTheHole = kZerosAt + kZeros + (1u << 20);
    struct stat played {};
    EXPECT_TRUE(qbtest::waitUntil(
        [&] {
            return ::stat((folder + "/played.bin").c_str(), &played) == 0 &&
                   static_cast<size_t>(played.st_size) >= pastTheHole;
        },
        20s))
        << "the player waits at the hole, after " << played.st_size << " bytes" << diagnostics();
    EXPECT_EQ(m_service.fileAttributes(url)["status"], "DOWNLOADING");

    gate.open();
    const std::map<std::string, std::string> attributes = m_service.waitForEnd(url, 120s);
    ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == content);
    EXPECT_EQ(origin.fetches(), 1) << "fetched again over its own zeros";
    const std::string answer = qbtest::Service::playerAnswer(player, folder);
    const size_t body = answer.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4) == content) << answer.substr(0, 300);

    // Played again once finished: the hole is still the download's own, never taken for a cut.
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/again"));
    EXPECT_EQ(m_service.fileAttributes(url)["status"], "COMPLETE");
    EXPECT_EQ(origin.fetches(), 1) << "fetched again over its own zeros once finished";
    EXPECT_EQ(m_service.stop(), 0) << diagnostics();
}

// A file system that keeps every run of zeros as a hole (as a compressing one does) leaves far
// more holes over the download's own zeros than the record keeps one by one: the origin's file is
// data and zeros block by block, every run punched out while the download waits for its last
// piece. The download finishes once, its players are served the whole file, before and after a
// restart, and it is never fetched again for those holes; a hole punched into its data since is
// a cut: the download is fetched again and ends with the origin's bytes.
TEST_F(CLIEndToEndHolesTest, AFinishedFileWithMoreOwnHolesThanARecordListsIsNeverFetchedAgainForThem) {
    constexpr size_t kBlock = 4096;
    constexpr size_t kRuns = 1100;
    std::string content;
    for (size_t i = 0; i < kRuns; ++i) {
        content += qbtest::randomContent(kBlock) + std::string(kBlock, '\0');
    }
    content += qbtest::randomContent(kBlock);
    const auto run = [](size_t i) { return (2 * i + 1) * kBlock; };
    HolesLastPieceGate gate;
    HolesPieceOrigin origin(content, kHolesLastPiece, 0, &gate);
    const std::string url = origin.url("/many-zeros.bin");
    ASSERT_TRUE(m_service.start()) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(startDownload(url, ""));
    ASSERT_TRUE(gate.waitForArrival(60s)) << diagnostics();
    const std::string path = runningPast(url, content.size() - kHolesLastPiece, 10s);
    ASSERT_FALSE(path.empty()) << diagnostics();
    size_t punched = 0;
    for (size_t i = 0; run(i) + kBlock <= content.size() - kHolesLastPiece; ++i, ++punched) {
        if (!qbtest::punchHole(path, run(i), kBlock)) {
            gate.open();
            GTEST_SKIP() << "the file system of " << path << " punches no holes";
        }
    }
    ASSERT_GT(punched, 1024u);

    gate.open();
    std::map<std::string, std::string> attributes = m_service.waitForEnd(url, 120s);
    ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    EXPECT_EQ(origin.fetches(), 1) << "fetched again over its own zeros";
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/first"));
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/second"));
    EXPECT_EQ(m_service.downloadFile(url), "null") << diagnostics();
    EXPECT_EQ(m_service.fileAttributes(url)["status"], "COMPLETE");
    EXPECT_EQ(origin.fetches(), 1) << "fetched again over its own zeros once finished";

    ASSERT_EQ(m_service.stop(), 0) << diagnostics();
    ASSERT_TRUE(m_service.start()) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/after-restart"));
    EXPECT_EQ(m_service.fileAttributes(url)["status"], "COMPLETE");
    EXPECT_EQ(origin.fetches(), 1) << "fetched again over its own zeros after a restart";

    // A cut into its data: found at the next serve, and the download is fetched again.
    ASSERT_TRUE(qbtest::punchHole(path, run(kRuns / 2) + kBlock, kBlock));
    const std::string folder = m_work.path() + "/cut";
    std::filesystem::create_directories(folder);
    const pid_t player = m_service.startPlayer(url, folder);
    ASSERT_GT(player, 0);
    qbtest::Service::playerAnswer(player, folder);
    EXPECT_TRUE(qbtest::waitUntil([&] { return origin.fetches() >= 2; }, 60s))
        << "a cut taken for the download's own" << diagnostics();
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhole(url, content, m_work.path() + "/fetched-again"));
    EXPECT_EQ(m_service.stop(), 0) << diagnostics();
}

}  // namespace
