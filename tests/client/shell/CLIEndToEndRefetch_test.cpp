// The real service end to end (through the service host, nginx as the origin) for a download that
// is fetched again over its own file: the delete check's token written into the file in the middle
// of that fetch (simple and block mode) is never completed, reported or served as the download,
// nor is the hole left by a cut that was grown back while players read the download; a
// finished download whose file the engine holds open read-only to serve a peer is fetched again
// without a disk error; a download left paused with a delete check pending and no file (as a
// download given up before its first byte leaves it) completes when it is asked for again; and a
// download fetched again after a voided delete check is placed again whenever the voided token
// comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "QBTestFakeCn.h"
#include "QBTestFiles.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kRefetchFileSize = 4u * 1024 * 1024;
constexpr int64_t kRefetchHashBlock = 1 << 20;
constexpr const char* kHolderGuid = "0000000000000000000000000000000c";
constexpr const char* kPeerGuid = "0000000000000000000000000000000d";

class CLIEndToEndRefetchTest : public testing::Test {
protected:
    CLIEndToEndRefetchTest() {
        m_content = qbtest::randomContent(kRefetchFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
        ::chmod(m_conf.path().c_str(), 0755);
        // nginx lets a request's first second of bytes go at once: a whole file goes at 1 MiB/s
        // after its first MiB; block mode's ranges, whatever their size, at most four a second and
        // each at 512 KiB/s after its first half MiB. Only while the switch file is there (see
        // slowFromNowOn): a test fetches its first copy of the download at full speed.
        const std::string slowNow = m_conf.path() + "/slow-now";
        std::ofstream(slowNow) << "";
        std::ofstream(m_conf.path() + "/slow-whole.conf")
            << "set $refetch_rate 0;\nif (-e \"" << slowNow << "\") {\n    set $refetch_rate 1m;\n}\n"
            << "limit_rate $refetch_rate;\n";
        std::ofstream(m_conf.path() + "/slow-ranges-zone.conf")
            << "limit_req_zone $refetch_client zone=refetch:1m rate=4r/s;\n";
        std::ofstream(m_conf.path() + "/slow-ranges.conf")
            << "set $refetch_rate 0;\nset $refetch_client \"\";\nif (-e \"" << slowNow << "\") {\n"
            << "    set $refetch_rate 512k;\n    set $refetch_client $binary_remote_addr;\n}\n"
            << "limit_req zone=refetch burst=10000;\nlimit_rate $refetch_rate;\n";
    }

    // Whether the slow origins (startOrigin's) are slow from now on, for the requests that begin
    // after it (a request already running goes on at its rate).
    void slowFromNowOn(bool slow) {
        const std::string slowNow = m_conf.path() + "/slow-now";
        if (slow) {
            std::ofstream(slowNow) << "";
        } else {
            ::unlink(slowNow.c_str());
        }
    }

    // One HTTP connection per download, so that the origin's rate is the download's.
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni =
            "FileHttpLimit=1\r\nMinFileHttpSources=1\r\nLogFilterString=*,WARN+ ; CLI_DOWNLOAD_MANAGER,INFO+\r\n";
        return options;
    }

    // nginx serving the file; at about 1 MiB/s when slow; an origin of the content network
    // (block mode, 1 MiB hash blocks) when blocks is set, else a plain one (simple mode).
    std::unique_ptr<QBTestNginx> startOrigin(bool blocks, bool slow) {
        QBTestNginx::Options options;
        if (slow) {
            if (blocks) {
                options.httpIncludes.push_back(m_conf.path() + "/slow-ranges-zone.conf");
            }
            options.serverIncludes.push_back(m_conf.path() + (blocks ? "/slow-ranges.conf" : "/slow-whole.conf"));
        }
        options.integrityHashBlockSize = blocks ? kRefetchHashBlock : 0;
        return std::make_unique<QBTestNginx>(m_origin.path(), options);
    }

    // Downloads the URL to COMPLETE; its path.
    std::string downloadComplete(qbtest::Service& service, const std::string& url) {
        EXPECT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
        std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
        EXPECT_EQ(attributes["status"], "COMPLETE") << service.diagnostics(8000);
        const std::string held = qbtest::readFile(attributes["path"]);
        EXPECT_TRUE(held == m_content) << attributes["path"] << " holds " << differenceFrom(held)
                                       << service.diagnostics(8000);
        return attributes["path"];
    }

    // How the bytes differ from the content: their length, and where they first differ.
    std::string differenceFrom(const std::string& bytes) const {
        const auto [mine, theirs] = std::mismatch(bytes.begin(), bytes.end(), m_content.begin(), m_content.end());
        return std::to_string(bytes.size()) + " bytes of " + std::to_string(m_content.size()) +
               ", the first that differs at " + std::to_string(mine - bytes.begin());
    }

    // What a caller of the delete check does: writes its token as the file's whole content.
    static void writeToken(const std::string& path, const std::string& token) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << token;
    }

    // Where the log says the download found its file cut: shorter than it must be (on a pass,
    // before a verification or a read for a peer), or with a hole before its end (once all was
    // written: the cut was grown back by the download's own writes); npos when it never did.
    static size_t cutFoundAt(const std::string& log, const std::string& url) {
        const std::string data = "' of '" + url + "' ";
        for (size_t at = log.find(data); at != std::string::npos; at = log.find(data, at + 1)) {
            const std::string rest = log.substr(at + data.size(), 200);
            if ((rest.rfind("holds ", 0) == 0 &&
                 rest.find(": another program cut it.") != std::string::npos) ||
                rest.rfind("has a hole where the download wrote bytes other than zeros", 0) == 0) {
                return at;
            }
        }
        return std::string::npos;
    }

    // The body of an HTTP answer.
    static std::string bodyOf(const std::string& answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

    QBTestTempDir m_origin;
    QBTestTempDir m_conf;
    QBTestTempDir m_work;
    std::string m_content;
};

// A finished download whose file a voided delete token was written over is fetched again over
// that file, slowly; a quarter in, the same token is written over it again (cut, the download
// then writing at its own offsets). The download notices the cut (by the file's length, or by
// the hole that its own writes left over it, once all was written), is never reported finished
// over bytes it did not write, and ends with the origin's bytes; a player that asks right after the
// token gets exactly those bytes, never the token or zeros. The token's writer empties the file
// first and writes its bytes after: also when those come only once the download noticed the cut
// and started over (a writer held up between the two), they never land in the download.
TEST_F(CLIEndToEndRefetchTest, ATokenWrittenInTheMiddleOfARefetchIsNeverFinishedNorServed) {
    struct Case {
        const char* name;
        bool blocks;
        bool lateWriter;  // the token's bytes come after the new fetch wrote the start of the file
    };
    qbtest::Service service(serviceOptions());
    ASSERT_TRUE(service.start()) << service.diagnostics(8000);
    for (const Case& c : {Case{"simple mode", false, false}, Case{"block mode", true, false},
                          Case{"simple mode, late writer", false, true}, Case{"block mode, late writer", true, true}}) {
        SCOPED_TRACE(c.name);
        // Each case a file of its own: no download finds another's bytes in the cache.
        m_content = qbtest::randomContent(kRefetchFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary | std::ios::trunc) << m_content;
        std::unique_ptr<QBTestNginx> nginx = startOrigin(c.blocks, true);
        ASSERT_TRUE(nginx->started()) << nginx->error();
        const std::string url = nginx->url("/file.bin");
        // The first copy at full speed; what is fetched again, slowly.
        slowFromNowOn(false);
        const std::string path = downloadComplete(service, url);
        slowFromNowOn(true);
        ASSERT_FALSE(path.empty());

        // A first caller's delete check, voided by a second caller's call (which checks the file
        // and refuses), and its token written all the same: the finished download is over other
        // bytes.
        const std::string first = service.deleteFileOnceFree(url, 30s);
        ASSERT_EQ(first.rfind("Challenge:", 0), 0u) << first << service.diagnostics(8000);
        const std::string second = service.deleteFileOnceFree(url, 30s);
        ASSERT_EQ(second.rfind("Permission denied", 0), 0u) << second << service.diagnostics(8000);
        const std::string token = first.substr(10);
        writeToken(path, token);

        // Fetched again over the file; a quarter in, the token is written once more.
        ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
        std::map<std::string, std::string> attributes;
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                attributes = service.fileAttributes(url);
                return attributes["status"] == "DOWNLOADING" &&
                       std::stoll("0" + attributes["progress"]) >= static_cast<long long>(kRefetchFileSize / 4);
            },
            60s))
            << attributes["status"] << " " << attributes["progress"] << service.diagnostics(8000);
        if (c.lateWriter) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            // (Seen at whatever length the download's own writes left it meanwhile, or as the hole
            // they left once all was written.)
            ASSERT_TRUE(
                qbtest::waitUntil([&] { return cutFoundAt(service.log(), url) != std::string::npos; }, 60s))
                << service.diagnostics(8000);
            ASSERT_TRUE(qbtest::waitUntil(
                [&] {
                    attributes = service.fileAttributes(url);
                    return attributes["status"] == "DOWNLOADING" && std::stoll("0" + attributes["progress"]) >= 65536;
                },
                60s))
                << attributes["status"] << " " << attributes["progress"] << service.diagnostics(8000);
            EXPECT_EQ(::write(writer, token.data(), token.size()), static_cast<ssize_t>(token.size()));
            ::close(writer);
        } else {
            writeToken(path, token);
        }
        const pid_t player = service.startPlayer(url, m_work.path());
        ASSERT_GT(player, 0);

        // Never finished over the token: the first time it is COMPLETE, the file is the download.
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                attributes = service.fileAttributes(url);
                return attributes["status"] == "COMPLETE";
            },
            120s))
            << attributes["status"] << service.diagnostics(8000);
        EXPECT_TRUE(qbtest::readFile(path) == m_content) << "finished over other bytes";
        EXPECT_EQ(attributes["error"], "0");
        EXPECT_EQ(attributes["path"], path);
        // (The token's writer empties the file before it writes: the cut may be seen at 0 bytes.)
        EXPECT_NE(cutFoundAt(service.log(), url), std::string::npos) << service.diagnostics(8000);

        // The player got the download, whole.
        const std::string answer = qbtest::Service::playerAnswer(player, m_work.path());
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
            << answer.substr(0, 300) << QBTestTempDir::read(m_work.path() + "/curl.err");
        EXPECT_TRUE(bodyOf(answer) == m_content) << bodyOf(answer).size() << " bytes served";
    }
    EXPECT_EQ(service.stop(), 0) << service.diagnostics(8000);
}

// A download's file cut while players stream it (the page's token written over it) and grown
// back over a hole before the download looked, as the download's own next write grows it: here
// the file is given that form in one step (the token written over a hole punched where the
// download's bytes were), so that no look at its length can find the cut. Neither the player that
// was streaming nor one that
// asks right after the cut gets any of the hole or the token; the download finds the hole before
// it ends (simple mode: it is fetched once more; block mode: the hash blocks are verified again
// and what failed is fetched again), and both players get the origin's bytes, whole.
TEST_F(CLIEndToEndRefetchTest, ACutGrownBackOverAHoleWhilePlayersReadServesNoneOfTheHole) {
    qbtest::Service service(serviceOptions());
    ASSERT_TRUE(service.start()) << service.diagnostics(8000);
    const std::string token(44, 't');
    for (const bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block mode" : "simple mode");
        m_content = qbtest::randomContent(kRefetchFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary | std::ios::trunc) << m_content;
        std::unique_ptr<QBTestNginx> nginx = startOrigin(blocks, true);
        ASSERT_TRUE(nginx->started()) << nginx->error();
        const std::string url = nginx->url("/file.bin");
        const auto progressReaches = [&](size_t bytes) {
            std::map<std::string, std::string> attributes;
            const bool reached = qbtest::waitUntil(
                [&] {
                    attributes = service.fileAttributes(url);
                    return attributes["status"] == "DOWNLOADING" &&
                           std::stoll("0" + attributes["progress"]) >= static_cast<long long>(bytes);
                },
                60s);
            EXPECT_TRUE(reached) << attributes["status"] << " " << attributes["progress"]
                                 << service.diagnostics(8000);
            return reached ? attributes["path"] : std::string();
        };
        const std::string players[] = {m_work.path() + (blocks ? "/block-" : "/simple-") + "streaming",
                                       m_work.path() + (blocks ? "/block-" : "/simple-") + "after-the-cut"};
        for (const std::string& folder : players) {
            std::filesystem::create_directories(folder);
        }

        ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
        ASSERT_FALSE(progressReaches(kRefetchFileSize / 4).empty());
        const pid_t streaming = service.startPlayer(url, players[0]);
        ASSERT_GT(streaming, 0);
        const std::string path = progressReaches(kRefetchFileSize / 2);
        ASSERT_FALSE(path.empty());
        const int cutter = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(cutter, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(cutter, &before), 0);
        if (::fallocate(cutter, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, before.st_size) != 0) {
            ::close(cutter);
            GTEST_SKIP() << "the file system of " << path << " punches no holes";
        }
        EXPECT_EQ(::pwrite(cutter, token.data(), token.size(), 0), static_cast<ssize_t>(token.size()));
        ::close(cutter);
        const pid_t afterTheCut = service.startPlayer(url, players[1]);
        ASSERT_GT(afterTheCut, 0);

        std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
        ASSERT_EQ(attributes["status"], "COMPLETE") << service.diagnostics(8000);
        EXPECT_TRUE(qbtest::readFile(attributes["path"]) == m_content) << "finished over other bytes";
        EXPECT_TRUE(service.waitForLog("' of '" + url + "' has a hole at ", 1s)) << service.diagnostics(8000);
        for (const pid_t player : {streaming, afterTheCut}) {
            const std::string& folder = players[player == streaming ? 0 : 1];
            SCOPED_TRACE(folder);
            const std::string answer = qbtest::Service::playerAnswer(player, folder);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
                << answer.substr(0, 300) << QBTestTempDir::read(folder + "/curl.err");
            const std::string body = bodyOf(answer);
            EXPECT_TRUE(body == m_content)
                << body.size() << " bytes served, from byte "
                << std::mismatch(body.begin(), body.end(), m_content.begin(), m_content.end()).first -
                       body.begin()
                << " other than the origin's";
        }
    }
    EXPECT_EQ(service.stop(), 0) << service.diagnostics(8000);
}

// The engine holds a finished download's file open read-only while it serves a peer (here one
// the control plane asked it to connect to, which takes the connection and says nothing). A
// token written over the file and a downloadFile then fetch it again: the engine closes that
// File first, so the new download writes through a handle of its own and ends with the
// origin's bytes, without a disk error.
TEST_F(CLIEndToEndRefetchTest, AFinishedDownloadSharedWithAPeerIsFetchedAgainWithoutADiskError) {
    QBTestFakeCn node;
    ASSERT_TRUE(node.ok());
    qbtest::Service::Options options = serviceOptions();
    options.controlPlane = node.endpoint();
    options.dataDat = std::string("global_guid=") + kHolderGuid + "\nglobal_qb_attributes_acceptedeula=true\n\n";
    qbtest::Service service(options);
    ASSERT_TRUE(service.start()) << service.diagnostics(8000);
    QBTestFakeCn::Message login;
    ASSERT_TRUE(node.waitForMessage("CLI_CN_LOGIN", login, 60s)) << service.diagnostics(8000);

    std::unique_ptr<QBTestNginx> nginx = startOrigin(true, false);
    ASSERT_TRUE(nginx->started()) << nginx->error();
    const std::string url = nginx->url("/file.bin");
    const std::string path = downloadComplete(service, url);
    ASSERT_FALSE(path.empty());
    // Named by its integrity version in the cache.
    const std::string version = std::filesystem::path(path).filename().string();

    // The peer: a listener that takes the service's connection and never answers.
    uint16_t port = 0;
    const int listener = qbtest::listenLoopback(port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(node.sendToGuid(kHolderGuid, std::string("QBP/1.0 CN_CLI_HELPCONNECT\r\nNoQbmdMode:true\r\n") +
                                                 "FragmentId:" + version + "\r\nUser:" + kPeerGuid +
                                                 "\r\nAddress:" + kPeerGuid + "(lan:qbp:127.0.0.1:" +
                                                 std::to_string(port) + ")\r\n\r\n"));
    int peer = -1;
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return peer >= 0;
        },
        30s))
        << service.diagnostics(8000);
    ASSERT_TRUE(service.waitForLog("Successfully processed CN_CLI_HELPCONNECT for '" + url + "'", 10s));

    writeToken(path, std::string(44, 't'));
    ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    EXPECT_EQ(attributes["status"], "COMPLETE") << service.diagnostics(8000);
    EXPECT_EQ(attributes["error"], "0") << attributes["errorstring"];
    EXPECT_TRUE(qbtest::readFile(path) == m_content);
    EXPECT_TRUE(
        service.waitForLog("Closing the open file of '0:" + url + "' before it is fetched again.", 1s))
        << service.diagnostics(8000);
    ::close(peer);
    ::close(listener);
    EXPECT_EQ(service.stop(), 0) << service.diagnostics(8000);
}

// Pages that share a finished download: A asks deleteFile and gets a challenge; B asks deleteFile
// too, which checks A's token against the whole download and refuses ("invalid file size"), and
// B's answer text lands in the file; C asks downloadFile, and the download is fetched again over
// that text, into a new file. Only then does A write its (void) token into the file and ask
// deleteFile again: in the middle of the new fetch, with the file held emptied by A's writer until
// the engine has let go of the download for A's call (the token's bytes coming after), or once
// the new fetch has ended. Whenever it comes, the page that asks for the download again
// (downloadFile, and serveFile for a player) gets it COMPLETE at its own path, with the origin's
// bytes, and the player gets those bytes.
TEST_F(CLIEndToEndRefetchTest, ADownloadFetchedAgainAfterAVoidedDeleteCheckIsPlacedAgain) {
    enum class Token { MID_FETCH, HELD_EMPTY, AFTER_FETCH };
    struct Case {
        const char* name;
        bool blocks;
        Token when;
    };
    qbtest::Service service(serviceOptions());
    ASSERT_TRUE(service.start()) << service.diagnostics(8000);
    int round = 0;
    for (const Case& c : {Case{"simple mode, token mid-fetch", false, Token::MID_FETCH},
                          Case{"simple mode, file held emptied", false, Token::HELD_EMPTY},
                          Case{"simple mode, token after the fetch", false, Token::AFTER_FETCH},
                          Case{"block mode, token mid-fetch", true, Token::MID_FETCH},
                          Case{"block mode, file held emptied", true, Token::HELD_EMPTY},
                          Case{"block mode, token after the fetch", true, Token::AFTER_FETCH}}) {
        SCOPED_TRACE(c.name);
        // Each case a file and a player folder of its own.
        m_content = qbtest::randomContent(kRefetchFileSize);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary | std::ios::trunc) << m_content;
        const std::string played = m_work.path() + "/" + std::to_string(++round);
        std::filesystem::create_directories(played);
        std::unique_ptr<QBTestNginx> nginx = startOrigin(c.blocks, true);
        ASSERT_TRUE(nginx->started()) << nginx->error();
        const std::string url = nginx->url("/file.bin");
        // The first copy at full speed; what is fetched again, slowly.
        slowFromNowOn(false);
        const std::string path = downloadComplete(service, url);
        slowFromNowOn(true);
        ASSERT_FALSE(path.empty());

        const std::string first = service.deleteFileOnceFree(url, 30s);
        ASSERT_EQ(first.rfind("Challenge:", 0), 0u) << first << service.diagnostics(8000);
        const std::string token = first.substr(10);
        const std::string second = service.deleteFileOnceFree(url, 30s);
        ASSERT_EQ(second, "Permission denied. Can't validate token (invalid file size)")
            << service.diagnostics(8000);
        qbtest::writeFile(path, second);
        // (Where the token comes once the new fetch has ended, that fetch goes at full speed.)
        slowFromNowOn(c.when != Token::AFTER_FETCH);
        ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);

        std::map<std::string, std::string> attributes;
        const auto fetchedAQuarter = [&] {
            attributes = service.fileAttributes(url);
            return attributes["status"] == "DOWNLOADING" &&
                   std::stoll("0" + attributes["progress"]) >= static_cast<long long>(kRefetchFileSize / 4);
        };
        std::string again;
        switch (c.when) {
            case Token::MID_FETCH:
                ASSERT_TRUE(qbtest::waitUntil(fetchedAQuarter, 60s))
                    << attributes["status"] << " " << attributes["progress"] << service.diagnostics(8000);
                qbtest::writeFile(path, token);
                again = service.deleteFile(url);
                break;
            case Token::HELD_EMPTY: {
                ASSERT_TRUE(qbtest::waitUntil(fetchedAQuarter, 60s))
                    << attributes["status"] << " " << attributes["progress"] << service.diagnostics(8000);
                const int writer = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                ASSERT_GE(writer, 0);
                again = service.deleteFile(url);
                // "File is in use." has the engine let go of the download (paused for the deletion).
                qbtest::waitUntil(
                    [&] {
                        const std::string status = service.fileAttributes(url)["status"];
                        return status != "DOWNLOADING" && status != "WAITING";
                    },
                    again == "File is in use." ? 30s : 1s);
                EXPECT_EQ(::write(writer, token.data(), token.size()), static_cast<ssize_t>(token.size()));
                ::close(writer);
                break;
            }
            case Token::AFTER_FETCH:
                attributes = service.waitForStatus(url, "COMPLETE", 120s);
                ASSERT_EQ(attributes["status"], "COMPLETE") << service.diagnostics(8000);
                slowFromNowOn(true);
                qbtest::writeFile(path, token);
                again = service.deleteFile(url);
                break;
        }
        // A's token was void: its call is held off or challenged anew, never granted.
        EXPECT_TRUE(again == "File is in use." || again.rfind("Challenge:", 0) == 0) << again;

        // The page asks for the download again.
        ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
        const pid_t player = service.startPlayer(url, played);
        ASSERT_GT(player, 0);
        attributes = service.waitForStatus(url, "COMPLETE", 120s);
        ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << service.diagnostics(8000);
        EXPECT_EQ(attributes["error"], "0");
        EXPECT_EQ(attributes["path"], path);
        EXPECT_EQ(attributes["size"], std::to_string(kRefetchFileSize));
        const std::string held = qbtest::readFile(path);
        EXPECT_TRUE(held == m_content) << "finished over other bytes: " << differenceFrom(held)
                                       << service.diagnostics(8000);
        const std::string answer = qbtest::Service::playerAnswer(player, played);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
            << answer.substr(0, 300) << QBTestTempDir::read(played + "/curl.err");
        EXPECT_TRUE(bodyOf(answer) == m_content) << bodyOf(answer).size() << " bytes served";
    }
    EXPECT_EQ(service.stop(), 0) << service.diagnostics(8000);
}

// A download given up before its first byte, whose delete check was still pending when its empty
// file went, was left paused with "Disk Error.Permission denied", the check and no path, and no
// call could place its file again. Such a record, as an earlier run left it in the state file,
// completes on downloadFile.
TEST_F(CLIEndToEndRefetchTest, ADownloadWithAPendingCheckAndNoFileCompletesWhenAskedAgain) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin(false, false);
    ASSERT_TRUE(nginx->started()) << nginx->error();
    const std::string url = nginx->url("/file.bin");
    qbtest::Service service(serviceOptions());
    const std::string install = service.machine().install();
    std::filesystem::create_directories(install);
    std::ofstream(install + "/qze_state.json")
        << "{\"updates\": {\"files\": {\"0:" << url << "\": {\"cid\": 0, \"url\": \"" << url
        << "\", \"originurl\": \"" << url << "\", \"name\": \"file.bin\", \"status\": \"PAUSED\", "
        << "\"newDownloadMechanism\": true, \"validPath\": true, \"progress\": 0, \"error\": 13, \"suberror\": 2, "
        << "\"errorstring\": \"Disk Error.Permission denied\", \"pauseReason\": \"no_file_permissions\", "
        << "\"checkToken\": \"" << std::string(44, 'k') << "\", \"checkPath\": \"" << install
        << "/Cache/0/file.bin\"}}}}\n";
    ASSERT_TRUE(service.start()) << service.diagnostics(8000);
    std::map<std::string, std::string> attributes = service.fileAttributes(url);
    ASSERT_EQ(attributes["status"], "PAUSED") << service.diagnostics(8000);
    EXPECT_EQ(attributes["path"], "");

    ASSERT_EQ(service.downloadFile(url), "null") << service.diagnostics(8000);
    attributes = service.waitForStatus(url, "COMPLETE", 60s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << service.diagnostics(8000);
    EXPECT_EQ(attributes["error"], "0");
    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == m_content) << attributes["path"];
    EXPECT_EQ(service.stop(), 0) << service.diagnostics(8000);
}

}  // namespace
