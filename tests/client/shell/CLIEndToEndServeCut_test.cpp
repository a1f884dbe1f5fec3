// The real service end to end (through the service host) for cache downloads whose data file
// another program cuts while a player streams the download from its first byte: the program writes
// a page's 44-byte token as the file's whole content and at once gives the file its length back,
// so no look at the length finds the cut. Simple mode (no integrity data: one GET) and block mode
// (integrity data, 1 MiB hash blocks), cut 1 s and 3 s after the start, from origins that send
// 256 KiB a second on each connection. Every download ends COMPLETE with the origin's bytes, and
// every byte its player got is the origin's: the player may wait while the download has its bytes
// again, or see its connection end, but it never gets the cut's zeros or the token.
//
// The fault this guards against shows only now and then (a block-mode download whose hash block
// fails its check after the cut is served while it is fetched again; whether a byte of the cut
// gets out depends on where the origin's bursts leave the refetch): the cases run round after
// round, several downloads side by side in each (no more than keeps each at its two connections).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CLIEndToEndServeCutTest : public testing::Test {
protected:
    CLIEndToEndServeCutTest() { ::chmod(m_origin.path().c_str(), 0755); }

    std::string diagnostics() const { return m_service.diagnostics(8000); }

    // What a page that answers the delete check does, followed by a program that gives the file
    // its length back: the token as the file's whole content, then the length it had. False when
    // the file was not there.
    static bool cutToTokenAndGrowBack(const std::string& path) {
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0) {
            return false;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            return false;
        }
        const std::string token(44, 't');
        const bool done = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                          ::ftruncate(fd, before.st_size) == 0;
        ::close(fd);
        return done;
    }

    // The first offset where the bytes are not the content's (or lie past its end); npos when
    // every byte is the content's.
    static size_t firstForeignByte(const std::string& bytes, const std::string& content) {
        if (bytes.size() > content.size()) {
            return content.size();
        }
        const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), content.begin());
        return mismatch.first == bytes.end() ? std::string::npos
                                             : static_cast<size_t>(mismatch.first - bytes.begin());
    }

    // The engine's and the serve's Info lines, not their trace of every segment received and
    // written: seven downloads side by side would spend more on the log than on the downloads.
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni =
            "LogFilterString=*,WARN+ ; KEY_EVENTS,* ; CLI_DOWNLOAD_MANAGER,INFO+ ; CLI_CACHE_REQUEST,INFO+\r\n";
        return options;
    }

    QBTestTempDir m_origin;
    QBTestTempDir m_work;
    qbtest::Service m_service{serviceOptions()};
};

TEST_F(CLIEndToEndServeCutTest, APlayerOfADownloadCutUnderItGetsOnlyTheOriginsBytes) {
    constexpr int kRounds = 3;
    struct Case {
        const char* name;
        bool blocks;
        std::chrono::milliseconds cutAfter;
    };
    // Seven side by side: the service's HTTP connections (15) still give each its two.
    const Case cases[] = {
        {"simple mode, cut at 1 s", false, 1000ms}, {"simple mode, cut at 3 s", false, 3000ms},
        {"block mode, cut at 1 s", true, 1000ms},   {"block mode, cut at 3 s", true, 3000ms},
        {"block mode, cut at 1 s", true, 1000ms},   {"block mode, cut at 3 s", true, 3000ms},
        {"block mode, cut at 3 s", true, 3000ms},
    };
    // A cut before the download has this much is not this test's: no file-system block would be
    // lost whole, and the page's token over the first bytes, which the player has not been sent
    // yet, could not be told from the download's own (only their hash block's check finds it).
    constexpr int64_t kCutNotBefore = 64 * 1024;
    // One GET at 256 KiB/s takes 8 s for the simple mode's file; the block mode's is the size the
    // fault was seen with.
    constexpr size_t kSimpleBytes = 2u << 20;
    constexpr size_t kBlockBytes = 8u << 20;

    // nginx as an origin of the content network for block mode, plain nginx for simple mode,
    // each answer sent in pieces of a real network's segment (1448 bytes) at 256 KiB/s: a range
    // fetched again then stops at every few bytes for a moment, as over the Internet, not only
    // where nginx's own pacing would (once a second, at the same place in every answer).
    const std::string rate = "limit_rate 256k;\nsendfile off;\nsendfile_max_chunk 1448;\ntcp_nopush off;\n";
    const std::string blockRoot = m_origin.path() + "/blocks";
    const std::string simpleRoot = m_origin.path() + "/simple";
    for (const std::string& root : {blockRoot, simpleRoot}) {
        std::filesystem::create_directories(root);
        ::chmod(root.c_str(), 0755);
    }
    struct Run {
        const Case* c = nullptr;
        int round = 0;
        std::string name;
        std::string content;
        std::string url;
        std::string folder;
        pid_t player = -1;
        Clock::time_point started;
        bool cut = false;
    };
    std::vector<Run> runs;
    for (int round = 0; round < kRounds; ++round) {
        for (const Case& c : cases) {
            Run run;
            run.c = &c;
            run.round = round;
            run.name = "r" + std::to_string(round) + "-" + std::to_string(runs.size()) + ".bin";
            run.content = qbtest::randomContent(c.blocks ? kBlockBytes : kSimpleBytes);
            qbtest::writeFile((c.blocks ? blockRoot : simpleRoot) + "/" + run.name, run.content);
            runs.push_back(std::move(run));
        }
    }
    QBTestNginx::Options blockOptions;
    blockOptions.serverLines = rate;
    blockOptions.integrityHashBlockSize = 1 << 20;
    QBTestNginx blockOrigin(blockRoot, blockOptions);
    ASSERT_TRUE(blockOrigin.started()) << blockOrigin.error();
    QBTestNginx::Options simpleOptions;
    simpleOptions.serverLines = rate;
    QBTestNginx simpleOrigin(simpleRoot, simpleOptions);
    ASSERT_TRUE(simpleOrigin.started()) << simpleOrigin.error();
    ASSERT_TRUE(m_service.start()) << diagnostics();

    int cutInBlockMode = 0;
    int cutInSimpleMode = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Run*> current;
        for (Run& run : runs) {
            if (run.round == round) {
                current.push_back(&run);
            }
        }
        // Every download of the round starts, its player right behind it.
        for (Run* run : current) {
            run->url = (run->c->blocks ? blockOrigin : simpleOrigin).url("/" + run->name);
            run->folder = m_work.path() + "/" + run->name;
            std::filesystem::create_directories(run->folder);
            ASSERT_EQ(m_service.downloadFile(run->url), "null") << diagnostics();
            run->started = Clock::now();
            run->player = m_service.startPlayer(run->url, run->folder);
            ASSERT_GT(run->player, 0);
        }
        // Each data file cut at its moment (while its download still runs, once it has some bytes).
        std::vector<Run*> byCut = current;
        std::sort(byCut.begin(), byCut.end(), [](const Run* a, const Run* b) {
            return a->started + a->c->cutAfter < b->started + b->c->cutAfter;
        });
        for (Run* run : byCut) {
            std::this_thread::sleep_until(run->started + run->c->cutAfter);
            std::map<std::string, std::string> attributes;
            m_service.waitForAttributes(
                run->url,
                [&](auto& last) {
                    return last["status"] != "DOWNLOADING" ||
                           std::stoll("0" + last["progress"]) >= kCutNotBefore;
                },
                20s, &attributes);
            run->cut = attributes["status"] == "DOWNLOADING" && cutToTokenAndGrowBack(attributes["path"]);
            (run->c->blocks ? cutInBlockMode : cutInSimpleMode) += run->cut ? 1 : 0;
        }
        for (Run* run : current) {
            SCOPED_TRACE(std::string(run->c->name) + ", round " + std::to_string(round) +
                         (run->cut ? "" : " (finished before its cut)"));
            const std::map<std::string, std::string> attributes = m_service.waitForEnd(run->url, 150s);
            ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
            EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == run->content) << "finished over other bytes";
            qbtest::Service::playerAnswer(run->player, run->folder);
            const std::string played = qbtest::readFile(run->folder + "/played.bin");
            const size_t foreign = firstForeignByte(played, run->content);
            EXPECT_EQ(foreign, std::string::npos)
                << "the player got bytes that are not the origin's at offset " << foreign << " (of the "
                << played.size() << " it got)";
        }
    }
    // (A download may finish before its cut on a fast machine; most do not.)
    EXPECT_GT(cutInBlockMode, 0);
    EXPECT_GT(cutInSimpleMode, 0);
    EXPECT_EQ(m_service.stop(), 0) << diagnostics();
}

}  // namespace
