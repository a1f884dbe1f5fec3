/*
 * Checks how the download manager's File treats the record it is built over: which checker and
 * scheduler it takes, what it reports, and how a finished download gets its final name. A test
 * builds a record from JSON, opens a File on it, then reads the record, the captured log or the
 * shared queue. The record is shared and outlives the File, so a bare open(r) statement runs
 * construction and destruction in one go, and the checks after it see the effect of both. The
 * fixture supplies the client and the engine, and the move fixture adds real files in a temporary
 * folder. Settings, global data and the test clock go in before the File is opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFileId.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIEngineQueue.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "PlatformDirHandle.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBHashAlgorithm.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestAsUser.h"
#include "QBTestReachableDir.h"
#include "QBTimeTestClock.h"

namespace {

using StoredRecord = QBFileAttributes;
using S = QBFileState;

// A File whose remaining operations do nothing; the test reaches the counters the searches and
// sources keep.
class TestFile : public CLIEngineFakeFile {
public:
    TestFile(CLIDownloadTestClient& client, CLIDownloadManager& engine,
             std::shared_ptr<CLIFileAttributes> record)
        : CLIEngineFakeFile(client, engine, std::move(record)) {}
    using File::_checkLastMTime;
    using File::_completeWhenVerified;
    using File::_recordMbTimes;
    using File::_resetVerification;
    using File::_setThrottleBudgets;

    // Puts the File in the state that a run of searches would leave, without running one. The two
    // fields go together: the count says how many searches there were, the flag whether the latest
    // found nobody.
    void searched(int32_t count, bool lastEmpty) {
        _searchCount = count;
        _lastSearchEmpty = lastEmpty;
    }
    // Writes the count directly, past the check that decrementDLPeerCount makes, so that a test
    // can also set a value such as -1.
    void setDownloadingPeers(int32_t n) { _numDLPeers = n; }
    // What a finished download has already reported and cleared.
    void clearSearches() { _searchCount = 0; }
    // The total goes into both the peer total and the overall total, so those two agree and only
    // the relation of content to peer total varies. With (10, 5) the content exceeds what the
    // peers sent at all.
    void setPeerContentBytes(int64_t content, int64_t total) {
        _dlstatPeerContentBytesReceived = content;
        _dlstatPeerTotalBytesReceived = total;
        _dlstatTotalBytesReceived = total;
    }
};

class CLIDownloadFileTest : public testing::Test, public CLIEngineFixture {
protected:
    // The tests look for messages below WARN too, so the channel of the File is let through at
    // each level and that of the manager from INFO up, while the other channels stay at WARN and
    // above. The configuration is reached through a static call and is not part of the fixture,
    // which is why the destructor sets the filter again.
    CLIDownloadFileTest() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,* ; CLI_DOWNLOAD_MANAGER,INFO+");
    }
    ~CLIDownloadFileTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // extraJson is a bare list of members, without braces or a leading comma. It goes after the
    // defaults, so it may name one of them again: the tests that pass "status": "DOWNLOADING" rely
    // on the later value winning over WAITING.
    std::shared_ptr<CLIFileAttributes> record(const std::string& extraJson = "") {
        return client.makeRecord(R"({"url": "http://origin.test/x.bin", "cid": 7, "status": "WAITING")" +
                                 (extraJson.empty() ? std::string() : ", " + extraJson) + "}");
    }
    // The caller owns the File. When the result is dropped, the File is destroyed at the end of
    // that statement; a test that wants to look at a live File has to keep the pointer.
    std::unique_ptr<TestFile> open(std::shared_ptr<CLIFileAttributes> r) {
        return std::make_unique<TestFile>(client, engine, std::move(r));
    }
    void setConfig(const CLIConfig::Key& key, bool on) { client.configuration.setBool(key.toString(), on); }

    QBLogCapture log;
};

// The old mechanism ignores the 1000 in the record, uses 262144 and writes that back. The new one
// takes the 524288 it finds. The simple one has no checker, so the sources read 0, and the 1000 in
// the record stays untouched.
TEST_F(CLIDownloadFileTest, EachMechanismGetsItsChecker) {
    struct Case {
        const char* name;
        const char* json;
        bool checker;
        int64_t fileHashBlockSize;    // what the sources read
        int64_t recordHashBlockSize;  // left in the record
    };
    const Case cases[] = {
        {"old", R"("hashBlockSize": 1000)", true, 262144, 262144},
        {"new", R"("newDownloadMechanism": true, "hashBlockSize": 524288)", true, 524288, 524288},
        {"simple", R"("simpleDownloadMechanism": true, "hashBlockSize": 1000)", false, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record(c.json);
        auto file = open(r);
        EXPECT_EQ(file->getIntegrityChecker() != nullptr, c.checker);
        EXPECT_EQ(file->getHashBlockSize(), c.fileHashBlockSize);
        EXPECT_EQ(r->calc64(StoredRecord::HASH_BLOCK_SIZE), c.recordHashBlockSize);
        EXPECT_EQ(file->isSimpleMode(), std::string(c.name) == "simple");
        // Forgetting the verified hash blocks must be safe without a checker too.
        file->_resetVerification();
    }
    // This record names no hash-block size at all, and the checker still gets 262144.
    auto old = open(record());
    EXPECT_EQ(old->getIntegrityChecker()->getHashBlockSize(), 262144);
}

// The id lives in the record, not in the File: the File that made it is gone before it is read. A
// second File over the same record has to find the id there and keep it, otherwise the download
// would change its id each time it is opened.
TEST_F(CLIDownloadFileTest, SridIsMadeOnceFromLettersAndDigits) {
    auto r = record();
    open(r);
    const std::string srid = r->getString(StoredRecord::SRID);
    ASSERT_EQ(srid.size(), 10u);
    for (char ch : srid) {
        // The cast is needed because std::isupper and std::isdigit have undefined behaviour for a
        // negative char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) ||
                    std::isdigit(static_cast<unsigned char>(ch)))
            << srid;
    }
    open(r);
    EXPECT_EQ(r->getString(StoredRecord::SRID), srid);
}

// A 0 counts as "not set" and passes the choice on: with 0, 7, 9 the ratio is 7, with 0, 0, 9 it
// is 9. isUserPeerRatio tells whether the user's own value was the one used, so it is true just
// for the first row.
TEST_F(CLIDownloadFileTest, PeerRatioPrefersTheUserThenTheControlPlaneThenTheConfiguration) {
    struct Case {
        int64_t user, controlPlane, configured, expected;
        bool userRatio;
    };
    const Case cases[] = {{5, 7, 9, 5, true}, {0, 7, 9, 7, false}, {0, 0, 9, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        client.globalData.setInt64(CLIGlobalData::USER_SETTING_PEER_RATIO, c.user);
        client.globalData.setInt64(CLIGlobalData::MAX_UL_DL_RATIO, c.controlPlane);
        client.configuration.setInt64(CLIConfig::MaxUploadRatio.toString(), c.configured);
        auto file = open(record());
        EXPECT_EQ(file->getPeerRatio(), c.expected);
        EXPECT_EQ(file->isUserPeerRatio(), c.userRatio);
    }
}

TEST_F(CLIDownloadFileTest, ConstructionOnlyReportsOddSavedState) {
    // Blocks are 1024 bytes, so 1500 is one block and 476 bytes over. The oddity is logged, but
    // the saved number must stay as it is.
    auto partial = record(R"("progress": 1500, "size": 3000)");
    open(partial);
    EXPECT_TRUE(log.contains("Progress not a multiple of blocksize: 1500"));
    EXPECT_EQ(partial->calc64(StoredRecord::PROGRESS), 1500);

    // 4096 is a whole number of blocks, so what is wrong here is only that it lies beyond the size
    // of 3000. Again the value is reported and not cut down.
    auto beyond = record(R"("progress": 4096, "size": 3000)");
    open(beyond);
    EXPECT_TRUE(log.contains("Expected condition false. (progress <= size)"));
    EXPECT_EQ(beyond->calc64(StoredRecord::PROGRESS), 4096);

    // Built without the helper, because record() would put a status in. States are compared by
    // address: getState returns a reference to one of the shared QBFileState constants.
    auto unknown = client.makeRecord(R"({"url": "http://origin.test/u.bin", "cid": 7})");
    open(unknown);
    EXPECT_TRUE(log.contains(
        "Downloader for 'http://origin.test/u.bin' being created in unexpected state 'UNKNOWN', ignoring."));
    EXPECT_EQ(&unknown->getState(), &S::S_UNKNOWN);
}

TEST_F(CLIDownloadFileTest, DelayedHttpStartsItsTimerAtConstruction) {
    // The clock counts microseconds, so it stands at 1000 seconds. That gives the units of the
    // checks below: delayHttp 3 becomes a duration of 3000000, the timer starts at 1000000000, and
    // the cache timestamp is stored in whole seconds as 1000.
    QBTimeTestClock clock(1000000000);
    auto delayed = open(record(R"("delayHttp": 3)"));
    EXPECT_EQ(delayed->getDelayHttpTimer().duration, 3000000);
    EXPECT_EQ(delayed->getDelayHttpTimer().start, 1000000000);
    // Without delayHttp in the record the timer has no duration, so HTTP is not held back.
    EXPECT_EQ(open(record())->getDelayHttpTimer().duration, 0);
    auto r = record();
    open(r);
    EXPECT_EQ(r->calc64(StoredRecord::CACHE_TIMESTAMP), 1000);
}

TEST_F(CLIDownloadFileTest, ContiguousBlocksAdvanceProgressUpToTheSize) {
    auto file = open(record(R"("size": 9500)"));
    // The argument is the number of the last contiguous block, counted from 0, so progress is (n +
    // 1) * 1024, capped at the size. Block 9 would give 10240 and is cut to 9500; block 1 gives
    // 2048.
    EXPECT_EQ(file->contiguousProgress(9), 9500);
    EXPECT_EQ(file->contiguousProgress(1), 2048);
    // Block numbers are far apart from byte offsets: the product must not wrap.
    auto large = open(record(R"("size": 5000000000000)"));
    // The expected value is 2048000001024, well beyond 32 bits but below the size, so the cap
    // cannot hide a wrapped product. The LL suffix keeps the arithmetic of the test itself in 64
    // bits.
    EXPECT_EQ(large->contiguousProgress(2000000000), 2000000001LL * 1024);
}

// What the peer sources tell their File: peer counts (a decrement below 1 warns and goes on), a
// reschedule on the next pass, and hash blocks to verify, refused where there is nothing to verify.
TEST_F(CLIDownloadFileTest, PeerSourcesCountRescheduleAndVerifyThroughTheFile) {
    auto file = open(record(R"("size": 1048576)"));
    file->incrementDLPeerCount();
    file->incrementULPeerCount();
    EXPECT_EQ(file->getNumDLPeers(), 1);
    EXPECT_EQ(file->getNumULPeers(), 1);
    file->decrementDLPeerCount();
    file->decrementULPeerCount();
    EXPECT_EQ(log.count("Expected condition false"), 0u);
    // The count is already 0 here. The condition is checked before the subtraction and only logs,
    // so the count still goes down to -1.
    file->decrementDLPeerCount();
    EXPECT_EQ(file->getNumDLPeers(), -1);
    EXPECT_EQ(log.count("Expected condition false"), 1u);

    // Restarted first so that the timer has a start of its own; the 0 seen afterwards then comes
    // from rescheduleNow.
    file->getRescheduleTimer().restart();
    file->rescheduleNow();
    EXPECT_EQ(file->getRescheduleTimer().start, 0);

    // No data file open yet, and numbers from a peer outside the file: nothing verifies.
    EXPECT_FALSE(file->verifyHashblock(0));
    EXPECT_FALSE(file->verifyHashblock(-1));
    // The file has 1048576 / 262144 = 4 hash blocks, numbered 0 to 3. This number lies far past
    // them and does not fit in 32 bits either, so it would turn into 0 if it were narrowed on the
    // way.
    EXPECT_FALSE(file->verifyHashblock(int64_t{1} << 40));
    auto simple = open(record(R"("size": 1048576, "simpleDownloadMechanism": true)"));
    EXPECT_FALSE(simple->verifyHashblock(0));
}

TEST_F(CLIDownloadFileTest, BlocksMapToTheirHashBlockAndTheFirstOneAnnouncesTheFile) {
    start();
    goOnline();
    // Half of it is there: shareable once announced.
    auto file = open(record(R"("size": 1048576, "progress": 524288)"));
    ASSERT_TRUE(file->getIntegrityChecker()->establishSize(1048576, 262144, QBHashAlgorithm::sha1()));
    EXPECT_FALSE(file->isBlockDownloaded(300, false));

    file->onHashblockDownloaded(1, false);
    // A hash block of 262144 bytes holds 256 blocks of 1024, so hash block 1 covers blocks 256 to
    // 511. Blocks 300 and 256 are in it, while 255 is the last block of hash block 0 and stays
    // absent.
    EXPECT_TRUE(file->isBlockDownloaded(300, false));
    EXPECT_TRUE(file->isBlockDownloaded(256, false));
    EXPECT_FALSE(file->isBlockDownloaded(255, false));
    EXPECT_FALSE(file->isBlockDownloaded(300, true));
    EXPECT_EQ(log.count("Adding 'http://origin.test/x.bin'"), 1u);

    // Neither a further hash block nor a repeat of one already reported may announce the file a
    // second time. Block 600 then counts as present because hash block 2 covers 512 to 767.
    file->onHashblockDownloaded(2, false);
    file->onHashblockDownloaded(1, false);
    EXPECT_TRUE(file->isBlockDownloaded(600, false));
    EXPECT_EQ(log.count("Adding 'http://origin.test/x.bin'"), 1u);
}

TEST_F(CLIDownloadFileTest, HashQuestionsDependOnTheMechanism) {
    auto old = open(record());
    // The old mechanism answers yes for a hash block whose hash nobody has set, and calls none
    // unverifiable, so its sources are not held up waiting for hashes.
    EXPECT_TRUE(old->hasHashForHashblock(5));
    EXPECT_FALSE(old->isHashblockUnverifiable(5));

    auto fresh = open(record(R"("newDownloadMechanism": true, "hashBlockSize": 262144, "size": 524288)"));
    CLIIntegrityChecker& checker = *fresh->getIntegrityChecker();
    ASSERT_TRUE(checker.establishSize(524288, 262144, QBHashAlgorithm::sha1()));
    // 20 bytes is the length of a SHA-1 digest. The file has two hash blocks: 0 gets a hash and 1
    // is marked unverifiable. Number 50 is out of range, and both questions must answer false for
    // it.
    checker.setIntegrityData(0, std::string(20, 'h'), 0);
    checker.setUnverifiable(1);
    EXPECT_TRUE(fresh->hasHashForHashblock(0));
    EXPECT_FALSE(fresh->hasHashForHashblock(1));
    EXPECT_FALSE(fresh->hasHashForHashblock(50));
    EXPECT_FALSE(fresh->isHashblockUnverifiable(0));
    EXPECT_TRUE(fresh->isHashblockUnverifiable(1));
    EXPECT_FALSE(fresh->isHashblockUnverifiable(50));
    // Before the integrity headers give a hash-block size nothing counts as present.
    auto unsized = open(record(R"("newDownloadMechanism": true)"));
    EXPECT_FALSE(unsized->isBlockDownloaded(3, false));
}

// Three searches with an empty last one make the network count as empty, and a fourth makes it
// count as unreachable too; a connected peer and a last search that found someone undo both. Being
// offline matters to the new mechanism alone, which then gives up on peers without any search. The
// new mechanism in simple mode sees an empty network even when online.
TEST_F(CLIDownloadFileTest, SearchesAndConnectivityDecideWhetherPeersCanHelp) {
    struct Case {
        const char* name;
        const char* json;
        bool online;
        int32_t searches;
        bool lastEmpty;
        int32_t peers;
        bool emptyNetwork, cantConnect;
    };
    const Case cases[] = {
        {"fresh", "", true, 0, false, 0, false, false},
        {"three searches", "", true, 3, true, 0, true, false},
        {"four searches", "", true, 4, true, 0, true, true},
        {"four searches, a peer", "", true, 4, false, 1, false, false},
        {"old mechanism offline", "", false, 0, false, 0, false, false},
        {"new mechanism offline", R"("newDownloadMechanism": true)", false, 0, false, 0, true, true},
        {"new mechanism online", R"("newDownloadMechanism": true)", true, 0, false, 0, false, false},
        {"new mechanism simple", R"("newDownloadMechanism": true, "simpleDownloadMechanism": true)", true, 0,
         false, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.online);
        auto file = open(record(c.json));
        file->searched(c.searches, c.lastEmpty);
        file->setDownloadingPeers(c.peers);
        EXPECT_EQ(file->emptyNetwork(), c.emptyNetwork);
        EXPECT_EQ(file->cantConnect(), c.cantConnect);
        // The File is destroyed at the end of this pass. The numbers set by hand are put back
        // first, so that its destructor does not act on searches and peers that did not exist.
        file->searched(0, false);
        file->setDownloadingPeers(0);
    }
}

// The records start with an old error and the resuming flag, so the checks show that
// setDownloading clears them, not merely that they were absent. The interval is in seconds and the
// timer in microseconds: 30 becomes 30000000, and 0 switches the periodic timer off.
TEST_F(CLIDownloadFileTest, SetDownloadingClearsTheErrorAndMakesTheSchedulerOfTheMechanism) {
    struct Case {
        const char* name;
        const char* json;
        int64_t interval;
        bool simple, integrity;
    };
    const Case cases[] = {
        {"old", "", 0, false, false},
        {"new", R"("newDownloadMechanism": true)", 30, false, true},
        {"simple", R"("simpleDownloadMechanism": true)", 30, true, false},
    };
    QBTimeTestClock clock(5000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.globalData.setInt64(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST_INTERVAL_SECS, c.interval);
        // The comma is added only when the case has members of its own; a trailing comma would
        // make the JSON invalid.
        auto r =
            record(std::string(R"("error": 3, "suberror": 4, "errorstring": "Forbidden", "resuming": true)") +
                   (*c.json ? ", " : "") + c.json);
        auto file = open(r);
        EXPECT_TRUE(file->setDownloading());
        EXPECT_EQ(&r->getState(), &S::S_DOWNLOADING);
        EXPECT_EQ(r->calc64(StoredRecord::ERROR), 0);
        EXPECT_EQ(r->calc64(StoredRecord::SUB_ERROR), 0);
        EXPECT_EQ(r->getString(StoredRecord::ERROR_STRING), "");
        EXPECT_FALSE(r->test(StoredRecord::RESUMING));
        EXPECT_EQ(file->getDlstatTimer().duration, c.interval * 1000000);
        EXPECT_EQ(file->getSimpleScheduler() != nullptr, c.simple);
        EXPECT_EQ(file->getIntegrityScheduler() != nullptr, c.integrity);
        // Takes the record out of DOWNLOADING before the File goes at the end of this pass, since
        // the destructor warns about that state while the client is connected.
        r->setString(StoredRecord::STATUS, "PAUSED");
    }
    EXPECT_TRUE(log.contains("Disabling periodic DLSTAT timer. Set value is '0'"));
    EXPECT_TRUE(log.contains("Starting periodic DLSTAT timer to 30 seconds"));
}

// A finished download in a temporary folder: "<dir>/data/<name><ext>" with its bytes, owned by
// the test's own account (the account that proved the path), or by none.
class CLIDownloadFileMoveTest : public CLIDownloadFileTest {
protected:
    // The name on disk is given apart from the name and the extension, so that a test can make
    // them disagree: "x" with ".2.part" and a file "x" is a download already moved. Size, progress
    // and verified bytes all equal the content's 3008 bytes, so the record describes a whole,
    // verified file.
    std::shared_ptr<CLIFileAttributes> finished(const QBFileState& state, const std::string& name,
                                                const std::string& ext, const std::string& onDisk,
                                                bool owned = true) {
        client.dir.write("data/" + onDisk, content);
        auto r = record(R"("name": ")" + name + R"(", "useDotPart": true)");
        if (owned) {
            r->setString(StoredRecord::OWNER, client.ownAccount());
        }
        r->setString(StoredRecord::STATUS, state.toString());
        r->setString(StoredRecord::PATH, client.dir.path() + "/data/" + onDisk);
        r->setString(StoredRecord::DOT_PART_EXT, ext);
        r->setInt64(StoredRecord::SIZE, static_cast<int64_t>(content.size()));
        r->setInt64(StoredRecord::PROGRESS, static_cast<int64_t>(content.size()));
        r->setInt64(StoredRecord::VERIFIED_BYTES, static_cast<int64_t>(content.size()));
        return r;
    }
    std::string dataPath(const std::string& name) const { return client.dir.path() + "/data/" + name; }
    std::string load(const std::string& name) const {
        std::string out;
        QBFileLoad(dataPath(name), out);
        return out;
    }

    const std::string content = std::string(3000, 'a') + "the end\n";
};

TEST_F(CLIDownloadFileMoveTest, FinishedFileMovesOutOfItsPartNameAndEndsComplete) {
    // A record that already says COMPLETE but still points at the part name gets the same move as
    // one that says MOVING.
    for (const QBFileState* state : {&S::S_MOVING, &S::S_COMPLETE}) {
        SCOPED_TRACE(state->toString());
        auto r = finished(*state, "x", ".2.part", "x.2.part");
        open(r);
        EXPECT_EQ(load("x"), content);
        EXPECT_FALSE(QBFileExists(dataPath("x.2.part")));
        EXPECT_EQ(r->getString(StoredRecord::PATH), dataPath("x"));
        EXPECT_EQ(&r->getState(), &S::S_COMPLETE);
        EXPECT_FALSE(r->test(StoredRecord::USE_DOT_PART));
        EXPECT_EQ(r->getString(StoredRecord::DOT_PART_EXT), "");
        // The record has to hold the time of the file under its final name. Later checks compare
        // these saved times with the disk and warn when they differ.
        EXPECT_EQ(r->calc64(StoredRecord::LAST_MTIME), QBFileMTime(dataPath("x")));
        EXPECT_EQ(r->calc64(StoredRecord::COMPLETE_MTIME), QBFileMTime(dataPath("x")));
        // Frees the name for the second state: a target that exists is not replaced, so the next
        // move would be refused.
        QBFileDelete(dataPath("x"));
    }
    // Checked before the ownerless download below, because the log keeps what it captured and that
    // download does write this message.
    EXPECT_FALSE(log.contains("downloaded with 'saveas' but no owner specified."));

    // A download without an owner acts on no path outside the cache: its file keeps the ".part"
    // name, and the download waits there with the disk error, as after any move that failed.
    auto ownerless = finished(S::S_MOVING, "x", ".2.part", "x.2.part", false);
    open(ownerless);
    EXPECT_TRUE(log.contains("downloaded with 'saveas' but no owner specified."));
    EXPECT_EQ(load("x.2.part"), content);
    EXPECT_FALSE(QBFileExists(dataPath("x")));
    EXPECT_EQ(ownerless->getString(StoredRecord::PATH), dataPath("x.2.part"));
    EXPECT_EQ(&ownerless->getState(), &S::S_PAUSED);
    EXPECT_EQ(ownerless->getString(StoredRecord::ERROR_STRING), "Disk Error.Permission denied");
}

// What stands at the name by the time of the move (a file put there since the download began,
// maybe another account's) is never replaced: the download keeps its ".part" name.
TEST_F(CLIDownloadFileMoveTest, AnExistingTargetIsNeverReplacedAndTheExtensionMatchesWithoutCase) {
    // The record says ".part" and the disk "x.PART". The suffix must still come off and leave "x".
    auto r = finished(S::S_MOVING, "x", ".part", "x.PART");
    open(r);
    EXPECT_EQ(load("x"), content);
    EXPECT_FALSE(QBFileExists(dataPath("x.PART")));

    client.dir.write("data/y", "another file");
    auto taken = finished(S::S_MOVING, "y", ".part", "y.part");
    open(taken);
    EXPECT_EQ(load("y"), "another file");
    EXPECT_EQ(load("y.part"), content);
    EXPECT_EQ(taken->getString(StoredRecord::PATH), dataPath("y.part"));
    EXPECT_EQ(&taken->getState(), &S::S_PAUSED);
    EXPECT_EQ(taken->getString(StoredRecord::ERROR_STRING), "Disk Error.Permission denied");
    // The extension stays in the record after the refusal, as a later try needs it to work out the
    // final name from the path.
    EXPECT_EQ(taken->getString(StoredRecord::DOT_PART_EXT), ".part");
}

TEST_F(CLIDownloadFileMoveTest, AlreadyMovedOrUnnamedPartIsLeftWhereItIs) {
    // The path does not end in the recorded extension, so there is nothing to strip. The part keys
    // are dropped from the record, but the state stays MOVING: this way out does not finish the
    // download.
    auto moved = finished(S::S_MOVING, "x", ".2.part", "x");
    open(moved);
    EXPECT_TRUE(log.contains("File 'http://origin.test/x.bin' is already moved, strange..."));
    EXPECT_EQ(&moved->getState(), &S::S_MOVING);
    EXPECT_EQ(moved->getString(StoredRecord::DOT_PART_EXT), "");
    EXPECT_FALSE(moved->test(StoredRecord::USE_DOT_PART));

    // Without an extension the final name cannot be derived from the path, so the file stays where
    // it is and only a message tells of it.
    auto noExt = finished(S::S_COMPLETE, "y", "", "y.part");
    open(noExt);
    EXPECT_TRUE(
        log.contains("No dot part ext specified, leaving download of 'http://origin.test/x.bin' in the "
                     "working directory."));
    EXPECT_TRUE(QBFileExists(dataPath("y.part")));
    EXPECT_EQ(noExt->getString(StoredRecord::PATH), dataPath("y.part"));
}

// A finished download whose ".part" file went before its move is not COMPLETE over nothing: it
// ends PAUSED with the disk error, and is not taken for one whose move only waits.
TEST_F(CLIDownloadFileMoveTest, AMoveWhosePartFileWentEndsPausedNotComplete) {
    auto r = finished(S::S_MOVING, "x", ".part", "x.part");
    // The record still describes a whole file of 3008 bytes; only the disk shows that it is gone.
    QBFileDelete(dataPath("x.part"));
    open(r);
    EXPECT_EQ(&r->getState(), &S::S_PAUSED);
    EXPECT_EQ(r->getString(StoredRecord::ERROR_STRING),
              "Disk Error.The specified file or directory does not exist or cannot be found");
    EXPECT_EQ(r->getString(StoredRecord::PATH), dataPath("x.part"));
    EXPECT_EQ(r->getString(StoredRecord::DOT_PART_EXT), ".part");
    EXPECT_EQ(r->calc64(StoredRecord::COMPLETE_MTIME), 0);
    // The path and the extension look just as they do after a refused move. This question must
    // still tell the two apart, because here no file is left to move and asking again has to fetch
    // the bytes.
    EXPECT_FALSE(CLIDownloadManager::File::waitsOnlyForItsMove(*r));
}

// A finished download whose ".part" file another program cut to 0 and grew back before its File
// closed: the zeros there are a hole that this File never wrote. The file is not moved into place
// over them: its bytes are forgotten and the download is fetched again at once, into a new file.
TEST_F(CLIDownloadFileMoveTest, AFinishedFileCutBeforeItsMoveIsFetchedAgainNotMoved) {
    goOnline();
    auto r = finished(S::S_MOVING, "x", ".part", "x.part");
    // Cutting to 0 and growing back to 3008 leaves a file of the right size that reads as zeros,
    // so comparing sizes alone would let it through.
    ASSERT_EQ(::truncate(dataPath("x.part").c_str(), 0), 0);
    ASSERT_EQ(::truncate(dataPath("x.part").c_str(), static_cast<off_t>(content.size())), 0);
    open(r);
    EXPECT_FALSE(QBFileExists(dataPath("x"))) << "moved into place over zeros";
    EXPECT_EQ(&r->getState(), &S::S_WAITING);
    EXPECT_EQ(r->getString(StoredRecord::PATH), dataPath("x.part"));
    EXPECT_EQ(r->calc64(StoredRecord::PROGRESS), 0);
    EXPECT_TRUE(r->test(StoredRecord::RENEW_DATA_FILE));
    EXPECT_EQ(r->calc64(StoredRecord::COMPLETE_MTIME), 0);
    std::string queued;
    ASSERT_TRUE(client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, queued));
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(queued.rfind("DOWNLOAD", 0), 0u) << queued;
}

// The move into place of a download that the desktop user "nobody" asked for into its own folder
// is refused: the folder was made read-only while it downloaded, or the account is gone. The
// download is never COMPLETE at a name where its file does not stand (every later downloadFile
// would answer that it is finished, and the proved name would never appear): it ends PAUSED with
// the disk error, its bytes and its ".part" keys kept. Asked for again once the folder is
// writable (the account back), the engine only moves the file (nothing is fetched again) and the
// download ends COMPLETE at the name, the user's file.
TEST_F(CLIDownloadFileMoveTest, ARefusedMoveEndsPausedAndIsTriedAgainWhenAskedFor) {
    const struct passwd* nobody = ::getpwnam("nobody");
    // Giving folders and files to another account takes root, and the account has to exist on the
    // machine.
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    QBTestReachableDir home;
    ASSERT_TRUE(home.ready());
    using Step = std::function<void(CLIFileAttributes&, const std::string& folder)>;
    struct Case {
        const char* name;
        Step refuse;
        Step allow;
    };
    // Each refusal comes with the step that undoes it. Mode 0555 stops a rename because that needs
    // write permission on the folder; root would pass regardless, so the refusal also shows that
    // the move runs with the owner's rights. An ASSERT inside a lambda leaves only the lambda: it
    // marks the test as failed, but the loop goes on.
    const Case cases[] = {
        {"the folder made read-only",
         [](CLIFileAttributes&, const std::string& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0555), 0); },
         [](CLIFileAttributes&, const std::string& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); }},
        {"the owner's account gone",
         [](CLIFileAttributes& r, const std::string&) { r.setString(StoredRecord::OWNER, "qb-no-such-account"); },
         [](CLIFileAttributes& r, const std::string&) { r.setString(StoredRecord::OWNER, "nobody"); }},
    };
    goOnline();
    start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder and, further down, its own URL, so that neither files nor
        // records of the first case reach the second.
        const std::string folder = home.path() + "/folder" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const std::string target = folder + "/x.bin";
        ASSERT_TRUE(qbtest::makeFileAsUser("nobody", target + ".part", content, 0644));
        PlatformFileId made;
        ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, (target + ".part").c_str(), made), 0);
        const std::string url = "http://origin.test/x" + std::to_string(n) + ".bin";
        auto r = addRecord(R"({"cid": 7, "url": ")" + url + R"(", "status": "MOVING", "name": "x.bin",
            "owner": "nobody", "useDotPart": true, "validPath": true})");
        r->setString(StoredRecord::PATH, target + ".part");
        r->setString(StoredRecord::DOT_PART_EXT, ".part");
        r->setInt64(StoredRecord::SIZE, static_cast<int64_t>(content.size()));
        r->setInt64(StoredRecord::PROGRESS, static_cast<int64_t>(content.size()));
        r->setInt64(StoredRecord::VERIFIED_BYTES, static_cast<int64_t>(content.size()));
        // Ties the record to the very file created above. Its identity is kept in made as well,
        // for the inode comparison at the end.
        CLIDataFile::pin(*r, made);

        c.refuse(*r, folder);
        open(r);
        EXPECT_EQ(&r->getState(), &S::S_PAUSED);
        EXPECT_EQ(r->getString(StoredRecord::ERROR_STRING), "Disk Error.Permission denied");
        EXPECT_EQ(r->getString(StoredRecord::PATH), target + ".part");
        EXPECT_TRUE(r->test(StoredRecord::USE_DOT_PART));
        EXPECT_EQ(r->getString(StoredRecord::DOT_PART_EXT), ".part");
        EXPECT_EQ(r->calc64(StoredRecord::PROGRESS), static_cast<int64_t>(content.size()));
        EXPECT_EQ(QBTestTempDir::read(target + ".part"), content);
        EXPECT_FALSE(QBFileExists(target));

        // Asked for again while the move is still refused: nothing changes.
        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, r.get());
        // The request is handled in a pass of the engine, so its outcome can be checked only after
        // this call.
        pass();
        EXPECT_EQ(&r->getState(), &S::S_PAUSED);
        EXPECT_EQ(r->getString(StoredRecord::ERROR_STRING), "Disk Error.Permission denied");
        EXPECT_EQ(QBTestTempDir::read(target + ".part"), content);

        c.allow(*r, folder);
        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, r.get());
        pass();
        EXPECT_EQ(&r->getState(), &S::S_COMPLETE);
        EXPECT_EQ(r->getString(StoredRecord::PATH), target);
        EXPECT_EQ(QBTestTempDir::read(target), content);
        EXPECT_FALSE(QBFileExists(target + ".part"));
        // Looks for the keys themselves: they must be gone from the record, where test() or
        // getString() could not tell a missing key from a false or empty one.
        EXPECT_FALSE(r->getData().contains(StoredRecord::USE_DOT_PART));
        EXPECT_FALSE(r->getData().contains(StoredRecord::DOT_PART_EXT));
        EXPECT_EQ(r->calc64(StoredRecord::ERROR), 0);
        EXPECT_EQ(r->getString(StoredRecord::ERROR_STRING), "");
        EXPECT_EQ(engine.getFileCount(), 0u) << "nothing fetched again";
        struct stat moved {};
        ASSERT_EQ(::stat(target.c_str(), &moved), 0);
        // The same inode as at the start proves a rename: a copy or a new download would have made
        // another file. The owner is unchanged for the same reason.
        EXPECT_EQ(moved.st_ino, made.status().st_ino);
        EXPECT_EQ(moved.st_uid, nobody->pw_uid);
    }
}

// The move into place hands nothing over: the data file got its owner when it was made, and a
// rename keeps it. A change of owner by path after the rename would follow the folder that the
// user swapped for a link in between, to root's file of the same name. (With the service's own
// rights, as for a download that root asked for: with another user's, the kernel refuses the
// user what the user may not do anyway.)
TEST_F(CLIDownloadFileMoveTest, TheMoveIntoPlaceHandsNoFileOverByItsPath) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    auto r = finished(S::S_MOVING, "x", ".part", "x.part");
    // The bait: after the swap, the path data/x leads to this file, so anything done by path would
    // land on it.
    client.dir.write("root/x", "root's file");
    const std::string data = client.dir.path() + "/data";
    const std::string moved = client.dir.path() + "/moved";
    // Asserted after the run, since without the swap the remaining checks would pass without
    // proving anything.
    bool swapped = false;
    // (The folder is opened first for the completion gate's look at the file, then for the
    // rename: the swap comes right after the rename's open.)
    int opens = 0;
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        // The order of the conditions matters: opens goes up only when the opened folder is data,
        // so other folders do not shift the count. At the second open the real folder is renamed
        // away and a link to root's folder takes its name.
        if (opened == data && ++opens == 2 && !swapped) {
            swapped = ::rename(data.c_str(), moved.c_str()) == 0 &&
                      ::symlink((client.dir.path() + "/root").c_str(), data.c_str()) == 0;
        }
    });
    open(r);
    // The hook is static and its lambda refers to locals of this test, so it must be removed
    // before they go out of scope.
    PlatformDirHandle::setOpenedHook(nullptr);
    ASSERT_TRUE(swapped);
    // The file took its final name inside the folder that had been opened, wherever that folder
    // stands now. This shows that the rename worked on the open handle and did not look the path
    // up again.
    EXPECT_EQ(QBTestTempDir::read(moved + "/x"), content);
    struct stat st;
    ASSERT_EQ(::stat((client.dir.path() + "/root/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(QBTestTempDir::read(client.dir.path() + "/root/x"), "root's file");
    EXPECT_EQ(r->getString(StoredRecord::PATH), dataPath("x"));
    EXPECT_FALSE(log.contains("Unable to chown"));
}

TEST_F(CLIDownloadFileTest, DestructionWhileDownloadingWarnsWhenConnected) {
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    auto r = record(R"("status": "DOWNLOADING")");
    open(r);
    EXPECT_TRUE(
        log.contains("File 'http://origin.test/x.bin' shouldn't be in the 'DOWNLOADING' state on destruction "
                     "when connected to the CN."));
    // Cleared because the next check is that the message is absent, and the first download has
    // just written it.
    log.clear();
    // The same state on the way out is expected when the download is being deleted, so no warning
    // is due.
    auto deleting = record(R"("status": "DOWNLOADING", "delete": true)");
    open(deleting);
    EXPECT_FALSE(log.contains("shouldn't be in the"));
}

TEST_F(CLIDownloadFileTest, DestructionWritesThePerformanceLogAndThePeerRatioWarning) {
    setConfig(CLIConfig::EnablePerformanceLog, true);
    client.globalData.setInt64(CLIGlobalData::USER_SETTING_PEER_RATIO, 3);
    QBTimeTestClock clock(5000000);
    // The ratio is 7000 / 2000 = 3.5, and the message shows it as 3. The log text already in the
    // record must be kept and added to.
    auto r = record(R"("performanceLog": "old$", "peerRatioExceeded": true, "peersent": 7000, "size": 2000)");
    {
        // The inner scope matters: the events are gathered in the File and reach the record when
        // it is destroyed at the closing brace.
        auto file = open(r);
        file->recordPerformanceEvent("b", 2);
        clock.advanceUsec(1500);
        file->recordPerformanceEvent("a", 1);
        file->recordPerformanceEvent("b", 4);
    }
    // Times are milliseconds, rounded down: 5000000 microseconds give 5000, and 1500 more give
    // 5001. Events are grouped by name and the names sorted, so "a" stands before "b" although "b"
    // came first. Each group is the name followed by pairs of time and value, ended by "$".
    EXPECT_EQ(r->getString(StoredRecord::PERFORMANCE_LOG), "old$a|5001|1$b|5000|2|5001|4$");
    EXPECT_TRUE(log.contains("Exceeded peer ratio 3, current ratio: 3, peer sent: 7000, file size: 2000"));
    EXPECT_TRUE(r->test(StoredRecord::SENT_PEER_RATIO_WARN));
    log.clear();
    // The flag set in the record by the first File keeps a second one from repeating the warning.
    open(r);
    EXPECT_FALSE(log.contains("Exceeded peer ratio"));

    setConfig(CLIConfig::EnablePerformanceLog, false);
    auto quiet = record();
    open(quiet)->recordPerformanceEvent("a", 1);
    EXPECT_EQ(quiet->getString(StoredRecord::PERFORMANCE_LOG), "");
}

TEST_F(CLIDownloadFileTest, MbTimesGetOneEntryPerMiBPassed) {
    QBTimeTestClock clock(10000000);
    auto r = record();
    auto file = open(r);
    clock.advanceSeconds(4);
    // Two whole MiB and 10 bytes in 4 seconds: the time is shared out evenly, 2000 ms for each
    // MiB. The total received is one byte short of its first MiB and so gets no entry.
    r->setInt64(StoredRecord::PROGRESS, 2 * 1048576 + 10);
    r->setInt64(StoredRecord::TOTAL_RECV, 1048575);
    file->_recordMbTimes();
    EXPECT_EQ(file->getProgressMbTimes().msPerMb, (std::list<int64_t>{2000, 2000}));
    // The mark stops at the last whole MiB, not at the 10 bytes beyond it, so those bytes count
    // towards the next entry.
    EXPECT_EQ(file->getProgressMbTimes().mark, 2 * 1048576);
    EXPECT_EQ(file->getProgressMbTimes().markTime, 14000000);
    EXPECT_TRUE(file->getTotalRecvMbTimes().msPerMb.empty());

    clock.advanceSeconds(1);
    r->setInt64(StoredRecord::PROGRESS, 3 * 1048576);
    r->setInt64(StoredRecord::TOTAL_RECV, 1048576);
    file->_recordMbTimes();
    // Progress passed one more MiB in the 1 second since its mark. The total received had no mark
    // since construction, so its first entry covers the whole 4 + 1 seconds.
    EXPECT_EQ(file->getProgressMbTimes().msPerMb, (std::list<int64_t>{2000, 2000, 1000}));
    EXPECT_EQ(file->getTotalRecvMbTimes().msPerMb, (std::list<int64_t>{5000}));
    EXPECT_TRUE(file->getUniqueRecvMbTimes().msPerMb.empty());
}

// Three things are needed: progress equal to the size, a size above 0, and the caller's word that
// the bytes are verified. The row with 0 and 0 matters because there progress equals the size too,
// and an unknown size must not pass for a finished file.
TEST_F(CLIDownloadFileTest, TryCompleteIsPostedOnlyForAWholeVerifiedFile) {
    struct Case {
        int64_t size, progress;
        bool verified, posted;
    };
    const Case cases[] = {
        {4096, 4096, true, true}, {4096, 4096, false, false}, {4096, 1024, true, false}, {0, 0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        auto r = record();
        r->setInt64(StoredRecord::SIZE, c.size);
        r->setInt64(StoredRecord::PROGRESS, c.progress);
        auto file = open(r);
        EXPECT_EQ(file->_completeWhenVerified(c.verified), c.posted);
        std::string entry;
        // The dequeue result must agree with the return value. It also takes a posted entry off
        // the queue, so that the next row starts with none.
        EXPECT_EQ(client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry), c.posted);
        if (c.posted) {
            QBData message;
            message.deserialize(entry, false);
            EXPECT_EQ(message.getMethod(), "TRY_COMPLETE");
            EXPECT_EQ(message.getValue("cid"), "7");
            EXPECT_EQ(message.getValue("url"), "http://origin.test/x.bin");
        }
    }
}

TEST_F(CLIDownloadFileTest, ThrottleBudgetsAndPeerCountsFeedTheSources) {
    auto file = open(record());
    file->_setThrottleBudgets(5000);
    EXPECT_EQ(file->getTargetUploadSpeed(), -1);
    EXPECT_EQ(file->getTargetDownloadSpeed(), -1);

    // Starts from 1, so the first decrement is legal and silent and the second, from 0, is the one
    // that warns.
    file->setDownloadingPeers(1);
    file->decrementDLPeerCount();
    EXPECT_EQ(file->getNumDLPeers(), 0);
    EXPECT_FALSE(log.contains("_numDLPeers > 0"));
    file->decrementDLPeerCount();
    EXPECT_TRUE(log.contains("Expected condition false. (_numDLPeers > 0)"));
    EXPECT_EQ(file->getNumDLPeers(), -1);
    file->setDownloadingPeers(0);
}

TEST_F(CLIDownloadFileTest, InvariantsWarnOnCountersAndEndTheProcessOnNegativePeerCounts) {
    auto file = open(record());
    // No contigutron scheduler was made, so any content bytes from peers break the first rule, and
    // 10 out of 5 breaks the second. Both are logged, and the process goes on.
    file->setPeerContentBytes(10, 5);
    file->test();
    EXPECT_TRUE(
        log.contains("CLIDownloadManager::File invariant failed; (_contigutronScheduler || "
                     "!_dlstatPeerContentBytesReceived) is not true."));
    EXPECT_TRUE(log.contains(
        "invariant failed; (_dlstatPeerContentBytesReceived <= _dlstatPeerTotalBytesReceived) is not true."));
    // Put right again so that the process started below meets the negative peer count as its only
    // new violation.
    file->setPeerContentBytes(0, 0);

    // EXPECT_EXIT runs the statement in a child process. Setting -1 inside it leaves the File of
    // the parent at 0, so the test can go on and destroy it normally.
    EXPECT_EXIT(
        {
            file->setDownloadingPeers(-1);
            file->test();
        },
        testing::ExitedWithCode(255), "");
}

TEST_F(CLIDownloadFileTest, ModificationTimesThatDifferFromTheRecordAreReported) {
    client.dir.write("data/x.part", "bytes");
    const std::string path = client.dir.path() + "/data/x.part";
    const int64_t mtime = QBFileMTime(path);
    // A time of 0 stands for "no time" in the checked code, so the cases below would mean
    // something else with it.
    ASSERT_NE(mtime, 0);
    struct Case {
        const char* name;
        int64_t last, complete;
        bool checkComplete;
        std::vector<std::string> expected;
    };
    const std::string url = "http://origin.test/x.bin";
    const std::string m = std::to_string(mtime);
    // A saved last time of 0 gives one message and ends the matter. A complete time of 0 is not
    // compared, so "last differs" yields a single message. A wrong complete time yields two, one
    // against the disk and one against the last time, unless the caller turns that check off.
    const Case cases[] = {
        {"matching", mtime, mtime, true, {}},
        {"no saved time",
         0,
         0,
         true,
         {"Either stat or file attributes returned 0 mtime for '" + url + "', stat '" + m + "', last '0'"}},
        {"last differs",
         mtime - 5,
         0,
         true,
         {"Last mtime for '" + url + "' is not what we think it should be, mtime '" + m + "', expect '" +
          std::to_string(mtime - 5) + "' status: WAITING"}},
        {"complete differs",
         mtime,
         mtime - 7,
         true,
         {"Complete mtime for '" + url + "' is not what we think it should be, mtime '" + m + "', expect '" +
              std::to_string(mtime - 7) + "'",
          "Complete and last mtimes differ for '" + url + "', complete '" + std::to_string(mtime - 7) +
              "', last '" + m + "'"}},
        {"complete not checked", mtime, mtime - 7, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record();
        r->setString(StoredRecord::PATH, path);
        r->setString(StoredRecord::OWNER, "root");  // the engine looks at the file as its owner
        r->setInt64(StoredRecord::LAST_MTIME, c.last);
        r->setInt64(StoredRecord::COMPLETE_MTIME, c.complete);
        auto file = open(r);
        // Drops what opening the File may have logged, so that the count below is of this call
        // alone.
        log.clear();
        file->_checkLastMTime(c.checkComplete);
        // The count is of messages, not of occurrences: one expected text can hold the word twice.
        // It catches a surplus message that the loop below would miss.
        EXPECT_EQ(log.count("mtime"), c.expected.size());
        for (const std::string& text : c.expected) {
            EXPECT_TRUE(log.contains(text)) << text;
        }
        // The check reports and does not repair: the saved time stays even when the disk says
        // otherwise.
        EXPECT_EQ(r->calc64(StoredRecord::LAST_MTIME), c.last);
    }
}

}  // namespace
