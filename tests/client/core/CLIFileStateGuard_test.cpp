/*
 * Tests how the state guard of a file record decides on a change of state. The fixture builds a
 * record backed by a real data file in a temporary directory; a test then varies a condition and
 * asks the guard. transition() is checked together with its effects on the record and the log,
 * with enforcement off and on, while isValidTransition() is checked as a question that leaves the
 * status alone. Connection flag, configuration and directory belong to one shared client, so a
 * test that runs through many cases has to put them back between cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIFileStateGuard.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

namespace {

using S = QBFileState;

// Holds the client whose settings the guard consults and a log capture for the length of one test.
// The log filter is reached through a static call, so it is cleared again at the end; otherwise it
// would carry over into later tests.
class CLIFileStateGuardTest : public testing::Test {
protected:
    CLIFileStateGuardTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_FILE_STATE_GUARD,INFO+");
    }
    ~CLIFileStateGuardTest() override { QBLog::channelConfig().setFilterFromString(""); }

    void enforce(bool on) { client.configuration.setBool(CLIConfig::enforcestatetransitions.toString(), on); }

    // An old-mechanism record in the given state with a name and an existing data file of
    // `bytes` bytes, `size` known and all of it verified; the test's own account its owner, with
    // whose rights the checks look at the file.
    std::shared_ptr<CLIFileAttributes> record(const QBFileState& state, int64_t size = 4, int64_t bytes = 4) {
        // Written afresh at the same path on every call, so records of one test share the file,
        // and a case that emptied or removed it does not affect the next one.
        client.dir.write("data/file.bin", std::string(static_cast<size_t>(bytes), 'x'));
        auto r = client.makeOwnedRecord();
        r->setString(QBFileAttributes::URL, "http://origin.test/file.bin");
        r->setString(QBFileAttributes::NAME, "file.bin");
        r->setString(QBFileAttributes::PATH, client.dir.path() + "/data/file.bin");
        r->setString(QBFileAttributes::STATUS, state.toString());
        r->setInt64(QBFileAttributes::SIZE, size);
        // Follows the size argument, not the length of the file. A test that makes the two differ
        // therefore still passes the check of verified bytes and reaches the comparison with the
        // length on disk.
        r->setInt64(QBFileAttributes::VERIFIED_BYTES, size);
        return r;
    }

    CLIDownloadTestClient client;
    // Collects messages over the whole test, not per record, so a match may stem from an earlier
    // request; the assertions name the pair of states to keep them apart.
    QBLogCapture log;
};

TEST_F(CLIFileStateGuardTest, UndefinedTransitionIsOnlyReportedWithoutEnforcement) {
    enforce(false);
    auto r = record(S::S_COMPLETE);
    // Without enforcement the guard only advises: the call returns true and the new status is
    // written although the pair is not defined.
    EXPECT_TRUE(r->getStateGuard().transition(S::S_DOWNLOADING));
    EXPECT_EQ(r->getString(QBFileAttributes::STATUS), "DOWNLOADING");
    EXPECT_TRUE(log.contains(
        "Undefined transition 'COMPLETE->DOWNLOADING' requested for 'http://origin.test/file.bin'"));
    EXPECT_TRUE(log.contains(
        "Transition 'COMPLETE->DOWNLOADING' requested for 'http://origin.test/file.bin' violates policy."));
    EXPECT_TRUE(log.contains(
        "Transition for 'COMPLETE->DOWNLOADING' requested for 'http://origin.test/file.bin' is allowed."));
}

TEST_F(CLIFileStateGuardTest, RefusedTransitionParksInPausedButLeavesCompleteAlone) {
    enforce(true);
    auto complete = record(S::S_COMPLETE);
    // A finished file must not lose its status to a bad request: it stays COMPLETE and gets no
    // pause reason.
    EXPECT_FALSE(complete->getStateGuard().transition(S::S_DOWNLOADING));
    EXPECT_EQ(complete->getString(QBFileAttributes::STATUS), "COMPLETE");
    EXPECT_FALSE(complete->getData().contains(QBFileAttributes::PAUSE_REASON));

    // Not connected and not allowed offline: the connection check fails.
    auto waiting = record(S::S_WAITING);
    EXPECT_FALSE(waiting->getStateGuard().transition(S::S_DOWNLOADING));
    // Here the refusal does change the record. It ends in neither the old nor the requested state
    // but in PAUSED, with a reason that marks the guard as the cause.
    EXPECT_EQ(waiting->getString(QBFileAttributes::STATUS), "PAUSED");
    EXPECT_EQ(waiting->getString(QBFileAttributes::PAUSE_REASON), "state_violation");
    EXPECT_TRUE(
        log.contains("Transition 'WAITING->DOWNLOADING' requested for 'http://origin.test/file.bin' failed, "
                     "not connected."));
}

// Each row starts from a record that is in order and changes what its name says, so a refusal can
// be put down to that one condition. Rows come in pairs where possible, one allowed and one
// refused.
TEST_F(CLIFileStateGuardTest, TransitionTableWithEnforcement) {
    enforce(true);
    using Setup = std::function<void(CLIFileAttributes&, CLIGlobalData&)>;
    const Setup none = [](CLIFileAttributes&, CLIGlobalData&) {};
    const Setup online = [](CLIFileAttributes&, CLIGlobalData& g) {
        g.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    };
    const struct {
        const char* name;
        const QBFileState& from;
        const QBFileState& to;
        Setup setup;
        bool allowed;
    } cases[] = {
        {"basic passes", S::S_DOWNLOADING, S::S_PAUSED, none, true},
        {"no path", S::S_DOWNLOADING, S::S_PAUSED,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.erase(QBFileAttributes::PATH); }, false},
        {"no name", S::S_PAUSED, S::S_PAUSED,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.erase(QBFileAttributes::NAME); }, false},
        {"file missing", S::S_NOT_FOUND, S::S_NOT_FOUND,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.setString(QBFileAttributes::PATH, "/nonexistent/x"); },
         false},
        {"undefined pair", S::S_SEARCHING, S::S_PAUSED, none, false},
        {"nothing enters MOVING but from DOWNLOADING", S::S_PAUSED, S::S_MOVING, none, false},
        {"download when connected", S::S_PAUSED, S::S_DOWNLOADING, online, true},
        {"download offline, old mechanism", S::S_DISCONNECTED, S::S_DOWNLOADING, none, false},
        {"download offline, new mechanism", S::S_NOT_FOUND, S::S_DOWNLOADING,
         [](CLIFileAttributes& r, CLIGlobalData&) {
             r.setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
         },
         true},
        {"offline downloads switched off", S::S_FORBIDDEN, S::S_DOWNLOADING,
         [this](CLIFileAttributes& r, CLIGlobalData&) {
             // Same flag as in the row before, so the refusal comes from the configuration alone.
             // The setting outlives this row's record; the loop switches it on again.
             r.setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
             client.configuration.setBool(CLIConfig::EnableOfflineDownloads.toString(), false);
         },
         false},
        {"wait while disconnected", S::S_PAUSED, S::S_WAITING, none, false},
        {"wait while connected", S::S_PAUSED, S::S_WAITING, online, true},
        {"disconnect while connected", S::S_DOWNLOADING, S::S_DISCONNECTED, online, false},
        {"disconnect while offline", S::S_WAITING, S::S_DISCONNECTED, none, true},
        {"restream without the flag", S::S_COMPLETE, S::S_WAITING, none, false},
        {"restream", S::S_COMPLETE, S::S_WAITING,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.setBool(QBFileAttributes::RESTREAMING, true); }, true},
        {"moved file complete", S::S_MOVING, S::S_COMPLETE, none, true},
        {"complete, bytes unverified", S::S_DOWNLOADING, S::S_COMPLETE,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.setInt64(QBFileAttributes::VERIFIED_BYTES, 3); },
         false},
        {"complete, size unknown", S::S_DOWNLOADING, S::S_COMPLETE,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.erase(QBFileAttributes::SIZE); }, false},
        {"complete, file too short", S::S_DOWNLOADING, S::S_COMPLETE,
         [](CLIFileAttributes& r, CLIGlobalData&) {
             // Size and verified bytes agree at 5, so that check passes; the file of 4 bytes is
             // what fails.
             r.setInt64(QBFileAttributes::SIZE, 5);
             r.setInt64(QBFileAttributes::VERIFIED_BYTES, 5);
         },
         false},
        {"restreamed file of its size", S::S_DOWNLOADING, S::S_COMPLETE,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.setInt64(QBFileAttributes::STREAM_COUNT, 1); }, true},
        {"simple download, size 0", S::S_DOWNLOADING, S::S_COMPLETE,
         [](CLIFileAttributes& r, CLIGlobalData&) {
             r.setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
             // The file still holds 4 bytes while the size says 0, and the change is allowed: a
             // simple download is not held to the length on disk here.
             r.setInt64(QBFileAttributes::SIZE, 0);
             r.setInt64(QBFileAttributes::VERIFIED_BYTES, 0);
         },
         true},
        {"moving without .part", S::S_DOWNLOADING, S::S_MOVING, none, false},
        {"moving with .part", S::S_DOWNLOADING, S::S_MOVING,
         [](CLIFileAttributes& r, CLIGlobalData&) { r.setBool(QBFileAttributes::USE_DOT_PART, true); }, true},
        {"no space, data written", S::S_DOWNLOADING, S::S_INSUFFICIENT_DISK_SPACE, none, false},
        {"no space, nothing written", S::S_WAITING, S::S_INSUFFICIENT_DISK_SPACE,
         [this](CLIFileAttributes&, CLIGlobalData&) { client.dir.write("data/file.bin", ""); }, true},
        {"no space, no file yet", S::S_WAITING, S::S_INSUFFICIENT_DISK_SPACE,
         [this](CLIFileAttributes&, CLIGlobalData&) { client.dir.remove("data/file.bin"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is shared by all rows, so what an earlier setup changed, such as the
        // connection flag or offline downloads, is put back before the next record is made.
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
        client.configuration.setBool(CLIConfig::EnableOfflineDownloads.toString(), true);
        auto r = record(c.from);
        // Must follow record(), which would otherwise overwrite the file and the attributes the
        // setup has just changed.
        c.setup(*r, client.globalData);
        EXPECT_EQ(r->getStateGuard().isValidTransition(c.to, false), c.allowed);
        // Asking leaves the status as it was even when the answer is no, unlike transition(),
        // which may park the record in PAUSED.
        EXPECT_EQ(r->getString(QBFileAttributes::STATUS), c.from.toString());
    }
}

TEST_F(CLIFileStateGuardTest, BlockMapAllowanceWhileFinishing) {
    enforce(true);
    // The results fit one bit for each started block of 1024 bytes, rounded up to whole bytes:
    // 1048576 bytes are 1024 blocks, so 1024 / 8 = 128 bytes are added; 1025 bytes are 2 blocks
    // and add 1 byte; an empty file adds nothing.
    EXPECT_EQ(CLIFileStateGuard::sizeWithBlockMap(1048576), 1048704);
    EXPECT_EQ(CLIFileStateGuard::sizeWithBlockMap(1025), 1025 + 1);
    EXPECT_EQ(CLIFileStateGuard::sizeWithBlockMap(0), 0);

    // The size is the plain one, but the file on disk is 128 bytes longer, exactly the allowance
    // for the map.
    auto r = record(S::S_DOWNLOADING, 1048576, 1048704);
    r->setBool(QBFileAttributes::USE_DOT_PART, true);
    EXPECT_TRUE(r->getStateGuard().isValidTransition(S::S_COMPLETE, true));
    // Finishing may lead to COMPLETE or to MOVING, and both have to accept the longer file. MOVING
    // also needs the .part flag set above.
    EXPECT_TRUE(r->getStateGuard().isValidTransition(S::S_MOVING, true));
    // Without the map the same file is too long.
    EXPECT_FALSE(r->getStateGuard().isValidTransition(S::S_COMPLETE, false));
    EXPECT_TRUE(log.contains("File size '1048576' does not match actual size '1048704'"));
    // Simple downloads carry no map.
    r->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    EXPECT_TRUE(r->getStateGuard().isValidTransition(S::S_COMPLETE, true));
}

TEST_F(CLIFileStateGuardTest, NewMechanismIsExemptFromTheBasicCheckButNotFromTheSpaceCheck) {
    // No name, path or size is given. The new mechanism passes the basic check all the same; once
    // the flag is off, the same record fails it.
    auto r = client.makeRecord(R"({"newDownloadMechanism": true, "status": "WAITING"})");
    EXPECT_TRUE(CLIFileStateGuard::basicFileStateChecks(*r));
    EXPECT_FALSE(CLIFileStateGuard::transitionToInsufficientDiskSpace(*r));
    r->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, false);
    EXPECT_FALSE(CLIFileStateGuard::basicFileStateChecks(*r));
}

}  // namespace
