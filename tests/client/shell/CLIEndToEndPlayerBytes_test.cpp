// The real service end to end (through the service host, nginx on loopback as the origin, curl as
// the player; qbtest::AccountsServiceTest) for what a player of serveFile gets, and what its serve
// leaves behind:
//   - players of block-mode downloads to a path, each waiting for its download's last bytes when
//     the download finishes and its file is moved into place: every player gets every byte;
//   - a finished block-mode download played again is served from its file as it is: its record
//     reads COMPLETE with every byte, and its file has the download's length, all along;
//   - a hole punched into a finished file (in the desktop user's folder, or in the cache) is never
//     served as the download's zeros: the download no longer counts as finished and is fetched
//     again, as a file edited since it finished is;
//   - the pause a player's serve asks for ends with that player: a download its page resumes
//     afterwards downloads on, also when the player let go while the download could not run;
//   - a pause asked for as a block-mode download starts holds, whenever it comes;
//   - a player that shuts its sending side down once it has asked (and reads on) is served whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPlayerBytesUser = "nobody";
constexpr int64_t kHashBlock = 1 << 20;

// The engine's and the serve's Info lines, not their trace of every segment.
constexpr const char* kLogLines =
    "LogFilterString=*,WARN+ ; KEY_EVENTS,* ; CLI_DOWNLOAD_MANAGER,INFO+ ; CLI_CACHE_REQUEST,INFO+\r\n";
// As kLogLines, with every line of the serves: the end of each ("Destroying cache request for"),
// whichever of the engine's roads ended it.
constexpr const char* kServeEndLogLines =
    "LogFilterString=*,WARN+ ; KEY_EVENTS,* ; CLI_DOWNLOAD_MANAGER,INFO+ ; CLI_CACHE_REQUEST,*\r\n";

class CLIEndToEndPlayerBytesTest : public qbtest::AccountsServiceTest {
protected:
    // The fixture's slow location sends 256 KiB/s: a download of 8 MiB still runs when a test ends.
    CLIEndToEndPlayerBytesTest()
        : AccountsServiceTest({.accounts = {kPlayerBytesUser}, .slowRate = "256k"}) {}

    // The service, its calls made as root, or as the desktop user when one is named, logging the
    // lines named (kLogLines unless told). A player that cannot be served within 5 s goes to the
    // origin. Call it under ASSERT_NO_FATAL_FAILURE.
    void startPlayerService(const std::string& desktopUser = "", const char* logLines = kLogLines) {
        ASSERT_NO_FATAL_FAILURE(
            startService({.extraIni = std::string(logLines) + "StreamRedirTimeoutMS=5000\r\n",
                          .desktopUser = desktopUser.empty() ? "nobody" : desktopUser,
                          .callingAccount = desktopUser.empty() ? "root" : desktopUser}));
    }

    // A folder for a player's files, that the account may write (root when none is named).
    std::string playerFolder(const std::string& name, const std::string& account = "root") {
        const std::string folder = home() + "/player-" + name;
        EXPECT_TRUE(qbtest::makeFolderFor(account, folder, 0755)) << folder;
        return folder;
    }

    // The GETs of the file in the origin's access log.
    static size_t getsOf(const QBTestNginx& origin, const std::string& name) {
        std::istringstream log(origin.accessLog());
        size_t count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line.find("\"GET /" + name + " ") != std::string::npos;
        }
        return count;
    }

    // Whether the bytes are the first bytes of the content (none at all counts).
    static bool beginsTheContent(const std::string& bytes, const std::string& content) {
        return bytes.size() <= content.size() && std::equal(bytes.begin(), bytes.end(), content.begin());
    }

    // A player of the URL's serveFile (the test's own account) that sends its request and then
    // shuts its sending side down, as shell tools and relays do, reading on until the answer it
    // announced came whole, the service closed, or nothing came for 30 s.
    qbtest::HttpConnection::Response playHalfClosed(const std::string& url) {
        const std::string target =
            service->apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(url));
        qbtest::HttpConnection player(service->machine().apiPort());
        if (!player.send("GET " + target.substr(target.find("/api?")) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
            !player.shutdownSending()) {
            ADD_FAILURE() << "the player could not ask";
            return {};
        }
        return player.read(false, 30000);
    }

    // Looks at the downloads four times, 1.5 s apart: how often each was seen PAUSED. (Every call
    // that names a download puts its serve's pause off by a second: a page that looked more often
    // would never see it.)
    std::map<std::string, int> pausedWhilePolled(const std::vector<std::string>& urls) {
        std::map<std::string, int> paused;
        for (int look = 0; look < 4; ++look) {
            std::this_thread::sleep_for(1500ms);
            for (const std::string& url : urls) {
                paused[url] += service->fileAttributes(url)["status"] == "PAUSED";
            }
        }
        return paused;
    }
};

// Eight block-mode downloads to a path at once, the origin sending 512 KiB/s on each connection,
// each with a player that reads as fast as it is served: every player waits for the last bytes
// its download holds back when the download finishes and is moved into place (MOVING). Each gets
// every byte of the origin's, and each download ends COMPLETE at its path.
TEST_F(CLIEndToEndPlayerBytesTest, PlayersOfDownloadsToAPathGetEveryByte) {
    constexpr int kDownloads = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < kDownloads; ++i) {
        contents.push_back(folderFile("blocks", "p" + std::to_string(i) + ".bin", (2u + i % 3) << 20));
    }
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", kHashBlock, "limit_rate 512k;\n", origin));
    ASSERT_NO_FATAL_FAILURE(startPlayerService());
    const std::string targets = ownFolder("root");
    struct Played {
        std::string url;
        std::string target;
        std::string folder;
        pid_t player = -1;
    };
    std::vector<Played> played;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bin";
        Played p{origin->url("/" + name), targets + "/" + name, playerFolder(name)};
        std::string answer = service->downloadFile(p.url, p.target);
        if (answer.rfind("Challenge:", 0) == 0) {
            qbtest::writeFile(p.target, answer.substr(10));
            answer = service->downloadFile(p.url, p.target);
        }
        ASSERT_EQ(answer, "null") << diagnostics();
        p.player = service->startPlayer(p.url, p.folder);
        ASSERT_GT(p.player, 0);
        played.push_back(p);
    }
    for (int i = 0; i < kDownloads; ++i) {
        const Played& p = played[i];
        const std::string& content = contents[i];
        SCOPED_TRACE(p.target);
        const std::string answer = qbtest::Service::playerAnswer(p.player, p.folder);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
        const std::string bytes = qbtest::readFile(p.folder + "/played.bin");
        EXPECT_TRUE(bytes == content) << "the player got " << bytes.size() << " of " << content.size()
                                      << " bytes" << (beginsTheContent(bytes, content) ? "" : ", other bytes");
        const std::map<std::string, std::string> attributes = service->waitForEnd(p.url, 60s);
        EXPECT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring");
        EXPECT_EQ(attributes.at("path"), p.target);
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Players that send their request and then shut their sending side down, reading on (shell tools,
// relays and some proxies do): two at once, each of a download that its request starts and that
// runs while it is served (1 MiB at 256 KiB/s from the origin's slow location in simple mode, and
// from an origin at that rate in block mode), then each of the same download finished. Each gets
// a 200 with every byte of the origin's: the half-close is no player that left, and the serve never
// ends the answer short.
TEST_F(CLIEndToEndPlayerBytesTest, APlayerThatHalfClosesItsConnectionGetsEveryByte) {
    const std::string& blocksContent = folderFile("halfpaced", "half-blocks.bin", 1u << 20);
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("halfpaced", kHashBlock, "limit_rate 256k;\n", origin));
    const std::string simple = originFile("half-simple.bin", 1u << 20, "slow");
    const std::string blocks = origin->url("/half-blocks.bin");
    const std::map<std::string, std::string> contents = {{simple, originBytes("half-simple.bin")},
                                                         {blocks, blocksContent}};
    ASSERT_NO_FATAL_FAILURE(startPlayerService());
    for (const char* when : {"running", "finished"}) {
        std::map<std::string, std::future<qbtest::HttpConnection::Response>> players;
        for (const std::string& url : {simple, blocks}) {
            players[url] = std::async(std::launch::async, [this, url] { return playHalfClosed(url); });
        }
        for (auto& [url, player] : players) {
            SCOPED_TRACE(std::string(when) + ": " + url);
            const std::string& content = contents.at(url);
            const qbtest::HttpConnection::Response answer = player.get();
            EXPECT_EQ(answer.status, 200) << answer.head << diagnostics();
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(content.size())) << answer.head;
            EXPECT_TRUE(answer.complete && answer.body == content)
                << "the player got " << answer.body.size() << " of " << content.size() << " bytes"
                << (beginsTheContent(answer.body, content) ? "" : ", other bytes") << diagnostics();
        }
        if (std::string(when) == "running") {
            for (const std::string& url : {simple, blocks}) {
                const std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
                ASSERT_EQ(attributes.at("status"), "COMPLETE")
                    << attributes.at("errorstring") << diagnostics();
            }
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A finished block-mode download in the cache, played again at 1 MiB/s: served from its file as
// it is. Throughout, its record reads COMPLETE with every byte and its file has the download's
// length (never the engine's block map behind it), no GET of it reaches the origin, and the player
// gets every byte. (curl lets about the first 2 MiB through at full speed before its rate limit
// holds: 6 MiB give some 4 s of play to look at.)
TEST_F(CLIEndToEndPlayerBytesTest, AFinishedDownloadPlayedAgainIsServedFromItsFileAsItIs) {
    constexpr size_t kSize = 6u << 20;
    const std::string& content = folderFile("blocks", "again.bin", kSize);
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", kHashBlock, "", origin));
    ASSERT_NO_FATAL_FAILURE(startPlayerService());
    const std::string url = origin->url("/again.bin");
    ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
    const std::map<std::string, std::string> finished = service->waitForEnd(url, 60s);
    ASSERT_EQ(finished.at("status"), "COMPLETE") << finished.at("errorstring") << diagnostics();
    const std::string path = finished.at("path");
    const size_t gets = getsOf(*origin, "again.bin");

    const std::string folder = playerFolder("again");
    const pid_t player = service->startPlayer(url, folder, qbtest::Service::Player{60s, 1 << 20});
    ASSERT_GT(player, 0);
    // Looked at as often as the calls allow while the player plays (a look can take a few hundred
    // milliseconds under the sanitizers on a busy machine).
    std::map<std::string, int> otherwise;  // what was seen instead, and how often
    int looks = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code unknown;
    const auto playedBytes = [&] {
        const uintmax_t size = std::filesystem::file_size(folder + "/played.bin", unknown);
        return unknown ? 0 : size;
    };
    while (playedBytes() < kSize && std::chrono::steady_clock::now() < deadline) {
        struct stat before {};
        ::stat(path.c_str(), &before);
        std::map<std::string, std::string> attributes = service->fileAttributes(url);
        struct stat after {};
        ::stat(path.c_str(), &after);
        ++looks;
        if (attributes["status"] != "COMPLETE" || attributes["progress"] != std::to_string(kSize)) {
            ++otherwise[attributes["status"] + " with progress " + attributes["progress"]];
        }
        for (const off_t length : {before.st_size, after.st_size}) {
            if (static_cast<size_t>(length) != kSize) {
                ++otherwise["a file of " + std::to_string(length) + " bytes"];
            }
        }
    }
    const std::string answer = qbtest::Service::playerAnswer(player, folder);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    EXPECT_TRUE(qbtest::readFile(folder + "/played.bin") == content) << "the player got other bytes";
    EXPECT_GT(looks, 4);
    for (const auto& [seen, times] : otherwise) {
        ADD_FAILURE() << "while it was played: " << seen << " (" << times << " of " << looks << " looks)";
    }
    EXPECT_EQ(getsOf(*origin, "again.bin"), gets) << "streamed again from the origin";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A 64 KiB hole punched into a finished file (its length kept), then the file played: in the
// desktop user's own folder (simple and block mode) and in the cache (simple mode). No player
// gets the hole's zeros. At the user's path the file is the user's edit: no longer reported
// COMPLETE, asked for again with a challenge, and fetched again once the path is proved; in the
// cache it is fetched again at once, and its player gets it whole.
TEST_F(CLIEndToEndPlayerBytesTest, AHoleCutIntoAFinishedFileIsNeverServedAsZeros) {
    constexpr size_t kSize = 1u << 20;
    constexpr int64_t kHoleAt = 256 * 1024;
    constexpr int64_t kHole = 64 * 1024;
    struct Case {
        const char* name;
        bool blocks;
        bool atAPath;  // in the user's folder, else in the cache
    };
    const Case cases[] = {
        {"simple.bin", false, true},
        {"blocks.bin", true, true},
        {"cached.bin", false, false},
    };
    struct Played {
        const Case* c;
        std::string url;
        std::string content;
        std::string path;  // the finished file
        std::string folder;
        pid_t player = -1;
    };
    std::vector<Played> played;
    for (const Case& c : cases) {
        played.push_back(Played{&c, "", folderFile(c.blocks ? "blocks" : "plain", c.name, kSize), "", ""});
    }
    QBTestNginx* blocks = nullptr;
    QBTestNginx* plain = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", kHashBlock, "", blocks));
    ASSERT_NO_FATAL_FAILURE(startOrigin("plain", 0, "", plain));
    ASSERT_NO_FATAL_FAILURE(startPlayerService(kPlayerBytesUser));
    const std::string usersFolder = ownFolder(kPlayerBytesUser);
    for (Played& p : played) {
        p.url = (p.c->blocks ? blocks : plain)->url("/" + std::string(p.c->name));
        const std::string answer =
            p.c->atAPath ? service->downloadFileProved(p.url, usersFolder + "/" + p.c->name, kPlayerBytesUser)
                         : service->downloadFile(p.url);
        ASSERT_EQ(answer, "null") << diagnostics();
    }
    for (Played& p : played) {
        const std::map<std::string, std::string> finished = service->waitForEnd(p.url, 60s);
        ASSERT_EQ(finished.at("status"), "COMPLETE") << p.c->name << finished.at("errorstring") << diagnostics();
        p.path = finished.at("path");
        if (!qbtest::punchHole(p.path, kHoleAt, kHole)) {
            GTEST_SKIP() << "the file system of " << p.path << " punches no holes";
        }
    }
    for (Played& p : played) {
        p.folder = playerFolder(p.c->name, kPlayerBytesUser);
        p.player = service->startPlayerAs(p.url, p.folder, kPlayerBytesUser);
        ASSERT_GT(p.player, 0);
    }
    for (Played& p : played) {
        SCOPED_TRACE(p.c->name);
        const std::string answer = qbtest::Service::playerAnswer(p.player, p.folder);
        const std::string bytes = qbtest::readFile(p.folder + "/played.bin");
        EXPECT_TRUE(beginsTheContent(bytes, p.content))
            << "the player got other bytes than the origin's (" << bytes.size() << " bytes)";
        if (!p.c->atAPath) {
            // Fetched again into a new file, and served from it.
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300) << diagnostics();
            EXPECT_TRUE(bytes == p.content);
            const std::map<std::string, std::string> attributes = service->waitForEnd(p.url, 60s);
            EXPECT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring");
            EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == p.content) << "finished over the hole";
            continue;
        }
        // The user's edit: not finished, nothing of it counted, and its path to be proved again.
        std::map<std::string, std::string> attributes = service->fileAttributes(p.url);
        EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
        EXPECT_EQ(attributes["progress"], "0");
        const std::string challenge = service->downloadFile(p.url);
        ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge << diagnostics();
        ASSERT_TRUE(qbtest::writeFileAsUser(kPlayerBytesUser, p.path, challenge.substr(10)));
        EXPECT_EQ(service->downloadFile(p.url), "null") << diagnostics();
        // (Until the engine's thread takes the download up, it reads PAUSED with the disk error of
        // the wait for the proof: that is no end yet.)
        EXPECT_TRUE(service->waitForAttributes(
            p.url, [](std::map<std::string, std::string>& a) { return a["status"] == "COMPLETE"; }, 60s,
            &attributes))
            << attributes["status"] << " " << attributes["errorstring"] << diagnostics();
        EXPECT_EQ(attributes["path"], p.path);
        EXPECT_TRUE(qbtest::readFile(p.path) == p.content) << "finished over other bytes";
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Three downloads that their players start (serveFile) and play for 2 s, from origins slow enough
// that they still run when the test ends: two in block mode, one in simple mode. The first is
// paused about a second after its player let go, and its page then resumes it; the page of the
// second asks for it as soon as its player has let go. Neither is paused afterwards: the pause
// of a player's serve ended with the player. The one in simple mode, which a pause would start
// again from byte 0, is not paused for its player at all.
TEST_F(CLIEndToEndPlayerBytesTest, AServesPauseEndsWithItsPlayer) {
    for (const char* name : {"resumed.bin", "asked.bin"}) {
        folderFile("paced", name, 32u << 20);
    }
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("paced", kHashBlock, "limit_rate 16k;\n", origin));
    const std::string resumed = origin->url("/resumed.bin");
    const std::string asked = origin->url("/asked.bin");
    const std::string simple = originFile("simple.bin", 8u << 20, "slow");
    ASSERT_NO_FATAL_FAILURE(startPlayerService("", kServeEndLogLines));
    std::vector<std::pair<pid_t, std::string>> players;
    for (const std::string& url : {resumed, asked, simple}) {
        const std::string folder = playerFolder(url.substr(url.rfind('/') + 1));
        players.emplace_back(service->startPlayer(url, folder, 60s), folder);
        ASSERT_GT(players.back().first, 0);
    }
    // Each plays for 2 s once it is served (a loaded machine may take longer than that to answer
    // it), then lets go: its connection closes.
    for (const auto& [player, folder] : players) {
        EXPECT_TRUE(qbtest::waitUntil(
            [&] { return qbtest::readFile(folder + "/played.head").rfind("HTTP/1.1 200", 0) == 0; }, 30s))
            << folder << " was not served" << diagnostics();
    }
    std::this_thread::sleep_for(2s);
    for (const auto& [player, folder] : players) {
        ::kill(player, SIGTERM);
        qbtest::finishProgram(player, 30s);
    }
    // asked's page calls once the service saw its player go (its serve ended: the serve logs it
    // as it goes, whether the player's closing or a failed send ended it), and a moment later: a
    // call in the same moment finds the player still playing.
    EXPECT_TRUE(service->waitForLog("Destroying cache request for '" + asked + "'", 30s))
        << "the serve of asked.bin did not end with its player" << diagnostics();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service->downloadFile(asked), "null");
    // Every call that names the download puts its pause off by a second: looked at less often.
    std::map<std::string, std::string> attributes;
    qbtest::waitUntil(
        [&] {
            std::this_thread::sleep_for(1500ms);
            attributes = service->fileAttributes(resumed);
            return attributes["status"] == "PAUSED";
        },
        10s);
    ASSERT_EQ(attributes["status"], "PAUSED") << "not paused after its player let go" << diagnostics();
    EXPECT_EQ(service->fileAttributes(simple)["status"], "DOWNLOADING")
        << "simple mode paused" << diagnostics();
    EXPECT_EQ(service->downloadFile(resumed), "null");
    attributes = service->waitForStatus(resumed, "DOWNLOADING", 10s);
    ASSERT_EQ(attributes["status"], "DOWNLOADING") << "not resumed" << diagnostics();

    std::map<std::string, int> paused = pausedWhilePolled({resumed, asked, simple});
    for (const std::string& url : {resumed, asked, simple}) {
        EXPECT_EQ(paused[url], 0) << url << " was paused again";
        EXPECT_EQ(service->fileAttributes(url)["status"], "DOWNLOADING") << url;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A page's block-mode download at a path of the desktop user's, paused as soon as it runs; its
// folder closed to everybody (0000), then a player of it that gives up after 2 s, served nothing
// (the serve resumed a download that cannot open its file). With next to nothing servable, the
// serve has nothing to send once the folder is opened again either (and no failed send to end
// it) until the download runs again. The page then resumes the download: it downloads on. The
// player counted no more once its connection closed, so the pause of its serve ended then,
// though nothing that the download did came to end the serve.
TEST_F(CLIEndToEndPlayerBytesTest, AServesPauseEndsWithAPlayerThatLetGoWhileItsDownloadCouldNotRun) {
    folderFile("paced", "closed.bin", 32u << 20);
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("paced", kHashBlock, "limit_rate 64k;\n", origin));
    const std::string url = origin->url("/closed.bin");
    // (A player is sent to the origin after 30 s, long after this one gave up.)
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = kLogLines, .desktopUser = kPlayerBytesUser, .callingAccount = kPlayerBytesUser}));
    const std::string folder = ownFolder(kPlayerBytesUser);
    ASSERT_EQ(service->downloadFileProved(url, folder + "/closed.bin", kPlayerBytesUser), "null")
        << diagnostics();
    ASSERT_EQ(service->waitForStatus(url, "DOWNLOADING", 30s)["status"], "DOWNLOADING") << diagnostics();
    // (Refused, and said so, until the download has its path: asked again then. A pause the call
    // took holds, however early it comes.)
    std::string answer = service->pauseFile(url);
    for (int ask = 0; ask < 200 && answer == "cannot pause file no path"; ++ask) {
        std::this_thread::sleep_for(5ms);
        answer = service->pauseFile(url);
    }
    ASSERT_EQ(answer, "null") << diagnostics();
    std::map<std::string, std::string> attributes = service->waitForStatus(url, "PAUSED", 3s);
    ASSERT_EQ(attributes["status"], "PAUSED") << diagnostics();

    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    const std::string players = playerFolder("closed", kPlayerBytesUser);
    const pid_t player = service->startPlayerAs(url, players, kPlayerBytesUser, 2s);
    ASSERT_GT(player, 0);
    qbtest::finishProgram(player, 30s);  // (let go by curl's time limit)
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(qbtest::readFile(players + "/played.bin"), "") << "served from a folder closed to its account";
    // The serve waited 2 s on every pass of the engine: it said that it could not open the file
    // once at most, and nothing of its waiting on each pass.
    const std::string log = service->log();
    const auto occurrences = [&log](const std::string& text) {
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_LE(occurrences("' for serving '" + url + "': "), 1u);
    EXPECT_EQ(occurrences("File not ready or response waiting for '" + url + "'"), 0u);

    // (Once the service saw the player go: a call in the same moment may find it still playing.)
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
    attributes = service->waitForStatus(url, "DOWNLOADING", 10s);
    ASSERT_EQ(attributes["status"], "DOWNLOADING") << "not resumed" << diagnostics();
    EXPECT_EQ(pausedWhilePolled({url})[url], 0) << "paused again" << diagnostics();
    attributes = service->fileAttributes(url);
    EXPECT_NE(attributes["status"], "PAUSED") << attributes["reason"] << diagnostics();  // (COMPLETE: ran on)
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Pages' block-mode downloads at paths of the desktop user's, each paused as it starts (right
// after the call that starts it, or once it is seen DOWNLOADING, at once or a little later): a
// pause that comes while a download is still being set up holds all the same. The call answers as
// done, and the download is PAUSED and stays so, every time.
TEST_F(CLIEndToEndPlayerBytesTest, APauseAsTheDownloadStartsHoldsEveryTime) {
    struct Case {
        bool seenRunning;  // paused once seen DOWNLOADING, else right after the start's call
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {{false, 0ms}, {false, 2ms}, {false, 20ms}, {true, 0ms}, {true, 0ms},
                          {true, 0ms},  {true, 5ms},  {true, 20ms},  {true, 100ms}};
    const size_t count = std::size(cases);
    for (size_t i = 0; i < count; ++i) {
        folderFile("paced", "early" + std::to_string(i) + ".bin", 32u << 20);
    }
    QBTestNginx* origin = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("paced", kHashBlock, "limit_rate 64k;\n", origin));
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = kLogLines, .desktopUser = kPlayerBytesUser, .callingAccount = kPlayerBytesUser}));
    const std::string folder = ownFolder(kPlayerBytesUser);
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        const std::string name = "early" + std::to_string(i) + ".bin";
        const std::string url = origin->url("/" + name);
        SCOPED_TRACE(name + ": paused " + std::to_string(c.delay.count()) + " ms after " +
                     (c.seenRunning ? "it was seen DOWNLOADING" : "its start"));
        ASSERT_EQ(service->downloadFileProved(url, folder + "/" + name, kPlayerBytesUser), "null")
            << diagnostics();
        if (c.seenRunning) {
            ASSERT_EQ(service->waitForStatus(url, "DOWNLOADING", 30s)["status"], "DOWNLOADING") << diagnostics();
        }
        std::this_thread::sleep_for(c.delay);
        // (Refused, and said so, until the download has its path: asked again then.)
        std::string answer = service->pauseFile(url);
        for (int ask = 0; ask < 200 && answer == "cannot pause file no path"; ++ask) {
            std::this_thread::sleep_for(5ms);
            answer = service->pauseFile(url);
        }
        ASSERT_EQ(answer, "null") << diagnostics();
        EXPECT_EQ(service->waitForStatus(url, "PAUSED", 3s)["status"], "PAUSED") << diagnostics();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(service->fileAttributes(url)["status"], "PAUSED") << "started again" << diagnostics();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
