// The File's update pass on its own: the closing rules in their order, the pending state
// transitions, the HTTP source target and pacing, the outcome of an HTTP source's pass, the upload
// ratio and the Contigutron read back from a partial file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIDownloadFileTestFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIHttpUpdateResult.h"
#include "CLIFileStateGuard.h"
#include "CLIHTTPSource.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"

namespace {

using Record = CLIFileAttributes;
using Result = CLIDownloadManager::HttpUpdateResult;

class UpdateFile : public CLITestDownloadFile {
public:
    using CLITestDownloadFile::CLITestDownloadFile;
    // The File's own closing, not the recording one of the test double.
    void closeSource(bool reuse, CLIDownloadManager::Source* source) override { File::closeSource(reuse, source); }
    void pendForbidden() { _pendingForbidden = true; }
    void pendDiskSpace() { _pendingInsufficientDiskSpace = true; }
    void setSimple(bool on) { _simpleMode = on; }
    void setPeerRatio(int64_t ratio) { _peerRatio = ratio; }
    void setHashBlockSize(int64_t size) { m_hashBlockSize = size; }
    QBTimer& httpTimer() { return _httpSourceTimer; }
    QBTimer& delayTimer() { return _delayHttpTimer; }
    // HTTP has given up: its pacing has reached the longest wait, and no HTTP source runs.
    void giveUpHttp() {
        _httpSourceTimer.start = QBGetTimeUsec();
        _httpSourceTimer.duration = HTTP_SOURCE_MAX_WAIT_USEC;
    }
};

class CLIDownloadFileUpdateTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    CLIDownloadFileUpdateTest() { goOnline(); }
    std::unique_ptr<UpdateFile> make(const std::string& members, const std::string& status = "DOWNLOADING") {
        return std::make_unique<UpdateFile>(client.configuration, client.sharedData, client.globalData, engine,
                                            makeRecord(members, status));
    }
    void setConfig(const std::string& key, int64_t value) {
        client.configuration.getJsonObject()->set(key, new QBJsonNumber(value));
    }
    void setCidNumber(const std::string& key, int64_t value) {
        setCidFlag(CLIConfig::ReverifyOnComplete, false);  // makes the section
        QBJsonObject* config = client.configuration.getJsonObject();
        config->get(CLIConfig::CID_INFO)->asObject()->get("0")->asObject()->set(key, new QBJsonNumber(value));
    }
};

// The closing rules: the first that applies decides, and each leaves the record where it should.
TEST_F(CLIDownloadFileUpdateTest, CloseRulesInTheirOrder) {
    struct Case {
        const char* name;
        std::string members;
        std::string status;
        std::function<void(UpdateFile&, CLIDownloadFileUpdateTest&)> setUp;
        int32_t liveSources;
        bool close;
        const char* state;        // afterwards
        const char* pauseReason;  // afterwards ("" for none)
        const char* logged;
    };
    const auto none = [](UpdateFile&, CLIDownloadFileUpdateTest&) {};
    const auto idleNetwork = [](UpdateFile& f, CLIDownloadFileUpdateTest&) {
        f.setSearchCounters(3, true);
        f.giveUpHttp();
    };
    const std::vector<Case> cases = {
        {"nothing to do", "", "DOWNLOADING", none, 1, false, "DOWNLOADING", "", ""},
        {"simple-mode switch", R"("newDownloadMechanism": true)", "DOWNLOADING",
         [](UpdateFile& f, CLIDownloadFileUpdateTest&) {
             f.getRecord().setBool(Record::SIMPLE_DOWNLOAD_MECHANISM, true);
         },
         1, true, "WAITING", "", "Switching to simple download mode for"},
        {"pending FORBIDDEN before INSUFFICIENTDISKSPACE", "", "DOWNLOADING",
         [](UpdateFile& f, CLIDownloadFileUpdateTest&) {
             f.pendForbidden();
             f.pendDiskSpace();
         },
         1, true, "FORBIDDEN", "", "to FORBIDDEN state."},
        {"integrity mismatch", R"("integrityInfoMismatch": true)", "DOWNLOADING", none, 1, true, "PAUSED",
         "integrity_info_mismatch", "due to integrity information mismatch"},
        {"idle and not downloading", "", "COMPLETE", none, 0, true, "COMPLETE", "",
         "Closing file because 0 active sources and status is 'COMPLETE'"},
        {"uploading, not downloading", "", "COMPLETE", none, 1, false, "COMPLETE", "", ""},
        {"idle after 503", R"("httpBlockedUntil": 1)", "DOWNLOADING", idleNetwork, 0, true, "PAUSED", "HTTP_503",
         "due to HTTP 503 responses and no peers."},
        {"idle, first time", "", "DOWNLOADING", idleNetwork, 0, true, "WAITING", "",
         "will tear-down and re-try."},
        {"idle while delayHttp runs", "", "DOWNLOADING",
         [](UpdateFile& f, CLIDownloadFileUpdateTest& t) {
             f.setSearchCounters(3, true);
             f.giveUpHttp();
             f.delayTimer() = QBTimer{QBGetTimeUsec(), 60000000};
             (void)t;
         },
         0, false, "DOWNLOADING", "", ""},
        {"idle with HTTP still trying", "", "DOWNLOADING",
         [](UpdateFile& f, CLIDownloadFileUpdateTest&) { f.setSearchCounters(3, true); }, 0, false, "DOWNLOADING",
         "", ""},
        {"MOVING", "", "MOVING", none, 1, true, "MOVING", "", "need to move it to a new location."},
        {"ratio stop", R"("peerRatioExceeded": true)", "COMPLETE", none, 1, true, "COMPLETE", "",
         "because the peer UL/DL ratio has been exceeded."},
        {"delete while downloading", R"("closeForDelete": true)", "DOWNLOADING", none, 1, true, "PAUSED",
         "delete_requested", "due to delete request."},
        {"delete while not downloading", R"("delete": true)", "COMPLETE", none, 1, true, "COMPLETE", "",
         "User requested a delete"},
        {"origin-only switch", R"("size": 100, "totalrecv": 500)", "DOWNLOADING", none, 1, true, "WAITING", "",
         "switch to originOnly"},
        {"too much received", R"("size": 100, "totalrecv": 1000, "originOnly": true)", "DOWNLOADING", none, 1,
         true, "PAUSED", "totalRecv_too_large", "Received enough bytes to pause download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto file = make(c.members, c.status);
        c.setUp(*file, *this);
        EXPECT_EQ(file->_checkIfCloseRequired(c.liveSources), c.close);
        EXPECT_EQ(file->getRecord().getState().toString(), c.state);
        EXPECT_EQ(file->getRecord().getString(Record::PAUSE_REASON), c.pauseReason);
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged));
        }
        if (std::string(c.name) == "pending FORBIDDEN before INSUFFICIENTDISKSPACE") {
            EXPECT_FALSE(file->hasPendingForbidden());
            EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
        }
        if (std::string(c.name) == "idle after 503") {
            EXPECT_EQ(file->getRecord().getString(Record::ERROR_STRING).find("The service is temporarily unavailable") !=
                          std::string::npos ||
                          log.contains("The service is temporarily unavailable"),
                      true);
        }
        if (std::string(c.name) == "too much received") {
            EXPECT_EQ(file->getRecord().calc64(Record::PAUSE_TOTAL_RECV), 1000);
        }
    }
}

// An idle download goes to WAITING; the inactivity count survives that, so with a limit of 2
// (maxInactivityBeforePause 0) the second time pauses it for want of sources.
TEST_F(CLIDownloadFileUpdateTest, RepeatedIdlePausesForWantOfSources) {
    setCidNumber("maxInactivityBeforePause", 0);
    auto record = makeRecord("");
    for (const char* expected : {"WAITING", "PAUSED"}) {
        record->getStateGuard().transition(QBFileState::S_DOWNLOADING);
        UpdateFile file(client.configuration, client.sharedData, client.globalData, engine, record);
        file.setSearchCounters(3, true);
        file.giveUpHttp();
        EXPECT_TRUE(file._checkIfCloseRequired(0));
        EXPECT_EQ(record->getState().toString(), expected);
    }
    EXPECT_EQ(record->getString(Record::PAUSE_REASON), "no_sources");
    EXPECT_NE(record->calc64(Record::ERROR), 0);
}

// Once paused for too much received, the next pause comes only after another pauseRatio × size.
TEST_F(CLIDownloadFileUpdateTest, TooMuchReceivedPausesAgainOnlyAfterAsMuchMore) {
    auto record = makeRecord(R"("size": 100, "totalrecv": 1000, "originOnly": true)");
    {
        UpdateFile file(client.configuration, client.sharedData, client.globalData, engine, record);
        EXPECT_TRUE(file._checkIfCloseRequired(1));
    }
    record->getStateGuard().transition(QBFileState::S_WAITING);
    record->getStateGuard().transition(QBFileState::S_DOWNLOADING);
    record->setInt64(Record::TOTAL_RECV, 1999);
    {
        UpdateFile file(client.configuration, client.sharedData, client.globalData, engine, record);
        EXPECT_FALSE(file._checkIfCloseRequired(1));
        record->setInt64(Record::TOTAL_RECV, 2000);
        EXPECT_TRUE(file._checkIfCloseRequired(1));
    }
    EXPECT_EQ(record->calc64(Record::PAUSE_TOTAL_RECV), 2000);
}

// A download that starts again from byte 0 because its file lost its bytes (cut, replaced, taken
// back: CLIEngineQueue::forgetDownloadedBytes) counts what it received before no more toward the
// pause for too much received: a download fetched whole ten times over, each time good, is not
// paused as content that never verifies.
TEST_F(CLIDownloadFileUpdateTest, BytesReceivedBeforeTheFileLostThemCountNoMoreTowardTooMuchReceived) {
    auto record = makeRecord(R"("size": 100, "totalrecv": 950, "originOnly": true)");
    CLIEngineQueue::forgetDownloadedBytes(*record);
    record->getStateGuard().transition(QBFileState::S_DOWNLOADING);
    record->setInt64(Record::TOTAL_RECV, 1100);
    {
        UpdateFile file(client.configuration, client.sharedData, client.globalData, engine, record);
        EXPECT_FALSE(file._checkIfCloseRequired(1));
        EXPECT_EQ(record->getState().toString(), "DOWNLOADING");
        // Ten times the size since the start again does pause it.
        record->setInt64(Record::TOTAL_RECV, 1950);
        EXPECT_TRUE(file._checkIfCloseRequired(1));
    }
    EXPECT_EQ(record->getString(Record::PAUSE_REASON), "totalRecv_too_large");
    EXPECT_EQ(record->calc64(Record::TOTAL_RECV), 1950) << "the download's own count of what it received";
}

TEST_F(CLIDownloadFileUpdateTest, TargetHttpCount) {
    setConfig("HttpLimit", 15);
    setConfig("FileHttpLimit", 3);
    setConfig("MinFileHttpSources", 3);
    struct Case {
        const char* name;
        std::string members;
        bool workingPeers;  // the last search found peers
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"target 0 with working peers", R"("targetSpeed": 0)", true, 0},
        {"peers under the target", R"("targetSpeed": 100)", true, 1},
        {"origin only: the full count", R"("targetSpeed": 0, "originOnly": true)", true, 3},
        {"streamed: capped at StreamHttpMax", R"("targetSpeed": 0, "originOnly": true, "streamed": true)", true, 2},
        {"no peers: the full count", R"("targetSpeed": 0)", false, 3},
        {"HTTP-only bytes missing", R"("targetSpeed": 0, "httpOnlyBytes": 5000, "size": 10000)", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = make(c.members);
        file->setSearchCounters(1, !c.workingPeers);
        EXPECT_EQ(file->getTargetHTTPCount(), c.expected);
    }
    auto simple = make(R"("originOnly": true)");
    simple->setSimple(true);
    EXPECT_EQ(simple->getTargetHTTPCount(), 1);
}

// Attempts to add HTTP sources: at once, then 1, 2, 4 … 512 s apart, then every 600 s; a 503
// blocks them until its time has passed.
TEST_F(CLIDownloadFileUpdateTest, HttpSourcesArePacedAndBlockedBy503) {
    QBTimeTestClock clock(1000000000000);
    auto file = make(R"("targetSpeed": 100)");
    file->setSearchCounters(1, false);
    std::vector<int64_t> waits;
    for (int attempt = 0; attempt < 13; ++attempt) {
        const int64_t before = file->httpTimer().start;
        file->_addHTTPSources();
        if (attempt > 0) {
            waits.push_back((file->httpTimer().start - before) / 1000000);
        }
        // The source (without an origin to reach) went again at once: every attempt adds one.
        EXPECT_TRUE(file->getHttpSources().empty());
        // Just before the wait is over nothing happens.
        clock.advanceUsec(file->httpTimer().duration);
        const int64_t start = file->httpTimer().start;
        file->_addHTTPSources();
        EXPECT_EQ(file->httpTimer().start, start);
        clock.advanceUsec(1);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}));
    EXPECT_EQ(log.count("Adding HTTP source to '"), 13u);
    log.clear();

    auto blocked = make(R"("targetSpeed": 100)");
    blocked->getRecord().setInt64(Record::HTTP_BLOCKED_UNTIL, QBGetTimeUsec() / 1000000 + 10);
    blocked->_addHTTPSources();
    EXPECT_TRUE(blocked->getHttpSources().empty());
    EXPECT_EQ(blocked->httpTimer().start, 0);
    clock.advanceSeconds(11);
    blocked->_addHTTPSources();
    EXPECT_FALSE(blocked->getRecord().getData().contains(Record::HTTP_BLOCKED_UNTIL));
    EXPECT_EQ(log.count("Adding HTTP source to '"), 1u);
}

TEST_F(CLIDownloadFileUpdateTest, HttpUpdateResults) {
    const std::string url = "http://127.0.0.1:1/file.bin";
    {
        auto file = make("");
        EXPECT_TRUE(file->handleHttpUpdateResult(nullptr, Result::OK));
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::HTTP_FORBIDDEN));
        EXPECT_TRUE(file->hasPendingForbidden());
        EXPECT_TRUE(log.contains("Access denied") ||
                    file->getRecord().getString(Record::ERROR_STRING).find("Access denied") != std::string::npos);
        EXPECT_TRUE(file->_completePendingStateTransitions());
        EXPECT_EQ(file->getRecord().getState().toString(), "FORBIDDEN");
    }
    {
        // A credential the origin sent that could not be kept: paused with the disk error that says so.
        auto file = make("");
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::CREDENTIAL_NOT_KEPT));
        EXPECT_TRUE(file->_completePendingStateTransitions());
        EXPECT_EQ(file->getRecord().getState().toString(), "PAUSED");
        EXPECT_EQ(file->getRecord().calc64(Record::ERROR), CLIErrorDiskError::CODE);
        EXPECT_EQ(file->getRecord().getString(Record::ERROR_STRING),
                  "Disk Error.The origin's new credential could not be kept");
        EXPECT_FALSE(file->_completePendingStateTransitions()) << "once";
    }
    {
        auto file = make("");
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::HTTP_NOT_FOUND));
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::HTTP_NOT_FOUND));
        int found = 0;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
            QBData message;
            message.deserialize(entry, false);
            EXPECT_EQ(message.getMethod(), "NOTFOUND");
            EXPECT_EQ(message.getValue("CIDURL"), "0:" + url);
            ++found;
        }
        EXPECT_EQ(found, 2);
    }
    {
        auto file = make(R"("lastModified": "Mon")");
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::CONTENT_CHANGED));
        EXPECT_FALSE(file->handleHttpUpdateResult(nullptr, Result::CONTENT_CHANGED));
        std::vector<std::string> sent;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) {
            sent.push_back(entry);
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "QBP/1.0 CLI_CN_CHECKMODIFIED\r\nCID:0\r\nURL:" + url + "\r\n\r\n");
        EXPECT_EQ(file->getRecord().getString(Record::INVALID_LAST_MODIFIED), "Mon");
        EXPECT_EQ(file->getCheckModifiedCount(), 2);
    }
    {
        // Failures of a plain HTTP source change nothing; the error limit is exceeded at the 13th.
        auto file = make(R"("newDownloadMechanism": true)");
        CLITestSource plain(client, *file, false, nullptr);
        EXPECT_FALSE(file->handleHttpUpdateResult(&plain, Result::CONNECTION_FAILURE));
        EXPECT_FALSE(file->getRecord().test(Record::SIMPLE_DOWNLOAD_MECHANISM));
        for (int i = 1; i <= 12; ++i) {
            EXPECT_FALSE(file->handleNonFatalHttpError()) << i;
        }
        EXPECT_TRUE(file->handleNonFatalHttpError());
        EXPECT_TRUE(file->getRecord().test(Record::SIMPLE_DOWNLOAD_MECHANISM));
    }
}

TEST_F(CLIDownloadFileUpdateTest, PeerRatioStopsUploadsAtItsLimit) {
    auto file = make(R"("size": 100)", "COMPLETE");
    file->setPeerRatio(2);
    file->updatePeerSent(150);
    EXPECT_FALSE(file->getRecord().test(Record::PEER_RATIO_EXCEEDED));
    file->updatePeerSent(49);
    EXPECT_FALSE(file->getRecord().test(Record::PEER_RATIO_EXCEEDED));
    file->updatePeerSent(1);
    EXPECT_TRUE(file->getRecord().test(Record::PEER_RATIO_EXCEEDED));
    EXPECT_EQ(file->getRecord().calc64(Record::PEER_SENT), 200);
    EXPECT_TRUE(file->_checkIfCloseRequired(1));
}

// The Contigutron takes the received blocks from the block map behind a partial file's content.
TEST_F(CLIDownloadFileUpdateTest, ContigutronReadsTheBlockMapOfAPartialFile) {
    const int64_t size = 8 * 1024;
    std::string bytes(size, 'x');
    bytes += std::string(1, static_cast<char>(0xE0));  // blocks 0, 1 and 2 received
    ASSERT_TRUE(QBFileSave(dataPath(), bytes));
    auto file = make(R"("size": 8192, "progress": 0, "uniquerecv": 0, "newDownloadMechanism": true,
                        "integrityHashAlgorithm": "SHA1")");
    file->setHashBlockSize(4096);
    ASSERT_TRUE(file->_checkHashBlocks());
    EXPECT_EQ(file->getIntegrityChecker()->getHashBlockCount(), 2);
    file->createContigutron();
    ASSERT_NE(file->getContigutron(), nullptr);
    EXPECT_EQ(file->getContigutron()->getByteCount(), 3 * 1024);
    EXPECT_EQ(file->getRecord().calc64(Record::UNIQUE_RECV), 3 * 1024);
    EXPECT_EQ(file->getRecord().calc64(Record::PROGRESS), 3 * 1024);
}

// Whatever stands at the data file's name when the Contigutron is made, reading the block map
// never waits on it: with the file open, the map comes from the open file; a FIFO at the name of
// a file not open is no map.
TEST_F(CLIDownloadFileUpdateTest, TheBlockMapReadNeverWaitsOnAFifoAtTheName) {
    struct Case {
        const char* name;
        bool open;
        int64_t received;
    };
    const std::vector<Case> cases = {
        {"the open file swapped for a FIFO", true, 3 * 1024},
        {"a FIFO at the name of a file not open", false, 0},
    };
    std::string bytes(8 * 1024, 'x');
    bytes += std::string(1, static_cast<char>(0xE0));  // blocks 0, 1 and 2 received
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        ASSERT_TRUE(QBFileSave(dataPath(), bytes));
        auto file = make(R"("size": 8192, "progress": 0, "uniquerecv": 0, "newDownloadMechanism": true,
                            "integrityHashAlgorithm": "SHA1")");
        file->setHashBlockSize(4096);
        ASSERT_TRUE(file->_checkHashBlocks());
        if (c.open) {
            ASSERT_TRUE(file->_openFile(false));
            ASSERT_TRUE(file->getFileHandle()->isOpenForDownload());
        }
        ASSERT_EQ(std::rename(dataPath().c_str(), (dataPath() + ".moved").c_str()), 0);
        ASSERT_EQ(::mkfifo(dataPath().c_str(), 0644), 0);
        log.clear();

        // Made on a thread of its own, so that a read held by the FIFO can be released (a writer
        // opens and closes it) and reported instead of hanging the test.
        std::promise<void> made;
        std::future<void> done = made.get_future();
        std::thread maker([&] {
            file->createContigutron();
            made.set_value();
        });
        const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) {
            const int writer = ::open(dataPath().c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        maker.join();
        EXPECT_TRUE(ended) << "the block map read waited on the FIFO";
        ASSERT_NE(file->getContigutron(), nullptr);
        EXPECT_EQ(file->getContigutron()->getByteCount(), c.received);
        if (!c.open) {
            EXPECT_TRUE(log.contains("Unable to open '" + dataPath() + "' for reading blockmap, aborting."));
        } else {
            file->getFileHandle()->closeForDownload();
        }
        std::remove(dataPath().c_str());
        std::remove((dataPath() + ".moved").c_str());
    }
}

// HAS vectors: one per 8,192 hash blocks, the offset in KiB little-endian, one bit per verified
// hash block, most significant first, nothing past the last hash block.
TEST_F(CLIDownloadFileUpdateTest, HasVectorsCoverTheHashBlocksInKiBOffsets) {
    constexpr int64_t MIB = 1048576;
    struct Case {
        const char* name;
        int64_t size;
        std::vector<uint32_t> offsets;
    };
    const std::vector<Case> cases = {
        {"4 GiB in 1 MiB hash blocks", 4096 * MIB, {0}},
        {"one hash block more than 8 GiB", 8193 * MIB, {0, 8388608}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = make(R"("newDownloadMechanism": true, "integrityHashAlgorithm": "SHA1", "size": )" +
                         std::to_string(c.size));
        file->setHashBlockSize(MIB);
        ASSERT_TRUE(file->_checkHashBlocks());
        std::vector<std::string> vectors;
        ASSERT_TRUE(file->createHASVectors(vectors));
        ASSERT_EQ(vectors.size(), c.offsets.size());
        for (size_t k = 0; k < vectors.size(); ++k) {
            const std::string& v = vectors[k];
            ASSERT_EQ(v.size(), 1030u);
            EXPECT_EQ(v[0], 2);
            EXPECT_EQ(v[1], 0);
            const uint32_t offset = static_cast<uint8_t>(v[2]) | static_cast<uint8_t>(v[3]) << 8 |
                                    static_cast<uint8_t>(v[4]) << 16 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(v[5])) << 24;
            EXPECT_EQ(offset, c.offsets[k]);
        }
    }
    // A complete file offers every hash block it has, and nothing past its end.
    auto complete = make(R"("newDownloadMechanism": true, "integrityHashAlgorithm": "SHA1", "size": )" +
                             std::to_string(5 * MIB),
                         "COMPLETE");
    complete->setHashBlockSize(MIB);
    ASSERT_TRUE(complete->_checkHashBlocks());
    std::vector<std::string> full;
    ASSERT_TRUE(complete->createHASVectors(full));
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(full[0][6]), 0xF8);
    EXPECT_EQ(full[0].find_first_not_of('\0', 7), std::string::npos);

    // Without a hash-block table there is nothing to offer.
    auto fresh = make(R"("newDownloadMechanism": true)");
    std::vector<std::string> none;
    EXPECT_FALSE(fresh->createHASVectors(none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
