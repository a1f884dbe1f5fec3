// A File with its real HTTP sources against the loopback test server, driven by the engine's own
// passes and event dispatch: the first download of a plain origin asks for integrity data once and
// goes to simple mode; the simple-mode File then fetches the whole file. Beside it, the pure rules
// of the sources: the HTTP source target, the outcome of an HTTP pass, the upload ratio.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadFileTestFile.h"
#include "CLIError.h"
#include "CLIHttpUpdateResult.h"
#include "CLIIntegrityScheduler.h"
#include "QBBase64.h"
#include "QBNetEventSet.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTestTempDir.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"

namespace {

using Record = CLIFileAttributes;
using File = CLIDownloadManager::File;
using Result = CLIDownloadManager::HttpUpdateResult;

std::string patternBytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

class CLIDownloadFileSourcesTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    CLIDownloadFileSourcesTest() {
        goOnline();
        client.globalData.setString(CLIGlobalData::USER_AGENT, "Agent/1.0");
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
        // Real waits on the engine's event set, kept short so that the passes come quickly.
        engine.setWaiter([](QBNetEventSet* set, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
            return QBNetEventSetWait(set, std::min<int64_t>(timeoutUsec, 20000), events);
        });
        start();
    }

    // A File of the engine (which owns it from now on) over the record, opened and downloading.
    File* addDownloading(std::shared_ptr<CLIFileAttributes> record) {
        auto file = std::make_unique<File>(client.configuration, client.sharedData, client.globalData, engine,
                                           record);
        File* raw = file.get();
        EXPECT_TRUE(raw->init());
        {
            QBSynchronizedLock lock(engine);
            EXPECT_TRUE(raw->setDownloading());
        }
        EXPECT_TRUE(engine.addFile(record->getKey(), std::move(file)));
        return raw;
    }

    // Engine passes until done() holds or the time is up. The commands the engine does not
    // handle yet are taken off its queue first: TRY_COMPLETE is answered as its handler will.
    bool runUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string entry;
            while (client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
                QBData message;
                message.deserialize(entry, false);
                commands.push_back(message.getMethod());
                File* file = engine.findFileByKey(QBFileAttributes::makeFileKey(
                    message.getInt64("cid"), message.getValue("url")));
                if (message.getMethod() == "TRY_COMPLETE" && file != nullptr) {
                    QBSynchronizedLock lock(engine);
                    file->onTRYCOMPLETE();
                }
            }
            if (done()) {
                return true;
            }
            pass();
            if (clock != nullptr) {
                clock->advanceUsec(clockStepUsec);
            }
        }
        return done();
    }

    std::string logText() const {
        std::string out;
        for (const auto& line : log.lines()) {
            out += line.text + "\n";
        }
        return out;
    }

    std::vector<std::string> commands;
    QBTestHttpServer server;
    // When set, each pass moves this clock on by clockStepUsec.
    QBTimeTestClock* clock = nullptr;
    int64_t clockStepUsec = 500000;
};

TEST_F(CLIDownloadFileSourcesTest, PlainOriginGivesOneIntegrityRequestThenSimpleModeDownloadsTheFile) {
    const std::string content = patternBytes(300000);
    server.serveBytes("/file.bin", content);
    auto record = makeRecord(R"("newDownloadMechanism": true, "originurl": ")" + server.url("/file.bin") + "\"",
                             "WAITING", server.url("/file.bin"));

    // Starting the download adds the integrity source (which may have its answer already).
    addDownloading(record);
    ASSERT_TRUE(log.contains("Adding HTTP integrity source to '" + server.url("/file.bin") + "'")) << logText();
    ASSERT_TRUE(runUntil([&] { return engine.getFileCount() == 0; })) << logText();

    // One request: the first byte, asked for with the integrity marker; then simple mode.
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Range: bytes=0-0\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("X-Ovrane-Get-Integrity-Data: integrity\r\n"), std::string::npos);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "GO_SIMPLE"), 1);
    EXPECT_TRUE(record->test(Record::SIMPLE_DOWNLOAD_MECHANISM));
    EXPECT_TRUE(log.contains("Switching to simple download mode for '" + server.url("/file.bin") + "'"));

    // The engine opens the download again: in simple mode one HTTP source fetches the file.
    commands.clear();
    addDownloading(record);
    ASSERT_TRUE(runUntil([&] { return &record->getState() == &QBFileState::S_COMPLETE; }))
        << record->getState().toString() << logText();
    // A finished download with no source left is closed.
    EXPECT_TRUE(runUntil([&] { return engine.getFileCount() == 0; }, 2000));
    std::string stored;
    QBFileLoad(record->getString(Record::PATH), stored);
    EXPECT_TRUE(stored == content) << stored.size();
}

// Origins that go silent, on a clock that each pass moves on: one that takes each request and
// never answers, and one that answers the integrity request (so that simple mode takes over) and
// then stops in the middle of the file. The integrity source, then the simple-mode source, run out
// of time (httptimeoutsec), and the download ends paused, saying it timed out. A time-out of one
// second works too, with the File's passes a little over a second apart (as the engine runs them).
TEST_F(CLIDownloadFileSourcesTest, AnOriginThatGoesSilentPausesTheDownloadWithARequestTimeout) {
    const std::string content = patternBytes(300000);
    struct Case {
        const char* name;
        bool answersIntegrityRequest;
        size_t bytesBeforeSilence;  // of the simple-mode answer
        int64_t timeoutSec;         // httptimeoutsec
        int64_t passUsec;           // how far the clock moves on each pass
    };
    const Case cases[] = {
        {"never answers", false, 0, 20, 500000},
        {"stops in the middle of its answer", true, 100000, 20, 500000},
        {"never answers, 1 s time-out", false, 0, 1, 1100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        commands.clear();
        client.configuration.setInt64(CLIConfig::httptimeoutsec.toString(), c.timeoutSec);
        clockStepUsec = c.passUsec;
        QBTestHttpServer origin;
        origin.setHandler([&](const std::string& request) {
            if (!c.answersIntegrityRequest) {
                return QBTestHttpServer::silent(30000);
            }
            QBTestHttpServer::Reply reply = QBTestHttpServer::fileReply(request, content);
            if (request.find("Range: bytes=0-0\r\n") != std::string::npos) {
                return reply;
            }
            return QBTestHttpServer::stalled(reply, c.bytesBeforeSilence, 30000);
        });
        QBTimeTestClock testClock(QBGetTimeUsec());
        clock = &testClock;
        const std::string url =
            origin.url("/" + std::string(c.answersIntegrityRequest ? "stops" : "silent") + ".bin");
        auto record =
            makeRecord(R"("newDownloadMechanism": true, "originurl": ")" + url + "\"", "WAITING", url);

        // The integrity source gives up (or its answer sends the download to simple mode).
        addDownloading(record);
        ASSERT_TRUE(runUntil([&] { return engine.getFileCount() == 0; })) << logText();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "GO_SIMPLE"), 1);

        // The simple-mode source runs out of time too.
        addDownloading(record);
        ASSERT_TRUE(runUntil([&] { return engine.getFileCount() == 0; })) << logText();
        EXPECT_EQ(&record->getState(), &QBFileState::S_PAUSED) << record->getState().toString();
        EXPECT_EQ(record->calc64(Record::ERROR), CLIErrorConnectivityError::CODE);
        EXPECT_EQ(record->calc64(Record::SUB_ERROR),
                  CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT.getId());
        EXPECT_EQ(record->getString(Record::ERROR_STRING), "Connectivity Error.Request timeout");
        EXPECT_EQ(record->calc64(Record::PROGRESS) > 0, c.bytesBeforeSilence > 0);
        EXPECT_TRUE(log.contains("successful responses); aborting.")) << logText();
        // No connection to the origin is left open.
        EXPECT_TRUE(runUntil([&] { return !origin.serving(); }, 2000));
        clock = nullptr;
    }
}

// nginx as an origin that sends integrity data with every range: the version, the signature and
// the hash of a hash block. Every hash block of the file holds the same bytes, so one hash fits
// all. The File learns the size from the integrity source's first answer, builds its Contigutron
// and fetches the file with several HTTP sources at once.
TEST_F(CLIDownloadFileSourcesTest, IntegrityOriginFillsTheFileThroughTheContigutron) {
    constexpr size_t HASH_BLOCK = 65536;
    const std::string block = patternBytes(HASH_BLOCK);
    std::string content;
    for (int i = 0; i < 6; ++i) {
        content += block;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(block.data(), block.size(), digest, &length, EVP_sha1(), nullptr);
    const std::string hash = QBToBase64(std::string(reinterpret_cast<char*>(digest), length));

    QBTestTempDir dir;
    dir.write("www/file.bin", content);
    dir.write("integrity.conf", "add_header X-Ovrane-Integrity-Data-Version \"SHA1 v1 65536\" always;\n"
                                "add_header X-Ovrane-Integrity-Data-Sig SIG always;\n"
                                "add_header X-Marrowgate-Settings open always;\n"
                                "add_header X-Ovrane-Integrity-Data-Hash \"" + hash + "\" always;\n");
    QBTestNginx::Options options;
    options.serverIncludes = {dir.path() + "/integrity.conf"};
    QBTestNginx nginx(dir.path() + "/www", options);
    ASSERT_TRUE(nginx.started()) << nginx.error();

    const std::string url = nginx.url("/file.bin");
    auto record = makeRecord(R"("newDownloadMechanism": true, "originOnly": true, "originurl": ")" + url + "\"",
                             "WAITING", url);
    addDownloading(record);
    ASSERT_TRUE(runUntil([&] { return &record->getState() == &QBFileState::S_COMPLETE; }, 30000))
        << record->getState().toString() << logText();
    EXPECT_FALSE(record->test(Record::SIMPLE_DOWNLOAD_MECHANISM));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "GO_SIMPLE"), 0);
    std::string stored;
    QBFileLoad(record->getString(Record::PATH), stored);
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_TRUE(stored == content);
}

}  // namespace
