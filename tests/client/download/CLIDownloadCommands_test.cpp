#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIPauseReason.h"
#include "QBData.h"
#include "QBTimeClock.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTime.h"
#include "QBTimeTestClock.h"

namespace {

using Record = CLIFileAttributes;
using S = QBFileState;

class CLIDownloadCommandsTest : public testing::Test, public CLIEngineFixture {
protected:
    CLIDownloadCommandsTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FILE,* ; CLI_FILE_STATE_GUARD,*");
    }
    ~CLIDownloadCommandsTest() override { QBLog::channelConfig().setFilterFromString(""); }

    void setConfig(const CLIConfig::Key& key, bool on) { client.configuration.setBool(key.toString(), on); }
    void setConfig(const CLIConfig::Key& key, int64_t value) { client.configuration.setInt64(key.toString(), value); }

    // Everything on the engine's queue, oldest first (taken off it).
    std::vector<QBData> queued() {
        std::vector<QBData> out;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
            QBData message;
            message.deserialize(entry, false);
            out.push_back(message);
        }
        return out;
    }

    // A record of the old mechanism (no offline downloading) in the state, with an existing data
    // file so that the state guard's basic checks pass.
    std::shared_ptr<Record> oldRecord(const QBFileState& state, const std::string& url = "http://127.0.0.1/a.bin") {
        client.dir.write("data/a.bin", "abcd");
        return addRecord("{\"cid\": 7, \"url\": \"" + url + "\", \"appName\": \"app\", \"name\": \"a.bin\", "
                         "\"path\": \"" + client.dir.path() + "/data/a.bin\", \"status\": \"" +
                         state.toString() + "\"}");
    }

    // A record of the new mechanism whose origin takes the request and never answers, so that
    // its download stays running while the test looks at it.
    std::shared_ptr<Record> runningRecord() {
        silentOrigin.setHandler([](const std::string&) { return QBTestHttpServer::silent(2000); });
        const std::string url = silentOrigin.url("/n.bin");
        client.dir.write("n.bin", "");
        return addRecord("{\"cid\": 0, \"url\": \"" + url + "\", \"originurl\": \"" + url +
                         "\", \"status\": \"WAITING\", \"newDownloadMechanism\": true, \"name\": \"n.bin\", "
                         "\"path\": \"" + client.dir.path() + "/n.bin\"}");
    }

    QBLogCapture log;
    QBTestHttpServer silentOrigin;
};

// ---- downloadFile and pauseFile ----

TEST_F(CLIDownloadCommandsTest, DownloadFileAndPauseFilePostWhenTheEngineMayAct) {
    struct Case {
        const char* name;
        bool connected;
        bool newMechanism;
        bool offlineDownloads;
    };
    const Case cases[] = {
        {"connected, old mechanism", true, false, false},
        {"offline, new mechanism with offline downloads", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.connected);
        setConfig(CLIConfig::EnableOfflineDownloads, c.offlineDownloads);
        auto record = oldRecord(S::S_WAITING);
        record->setBool(Record::NEW_DOWNLOAD_MECHANISM, c.newMechanism);

        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration,
                                     record.get());
        CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::AUTOPAUSE.toString(), client.globalData,
                                  client.sharedData, client.configuration, record.get());

        const std::vector<QBData> posted = queued();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].getMethod(), "DOWNLOAD");
        EXPECT_EQ(posted[0].getValue("CustomerID"), "7");
        EXPECT_EQ(posted[0].getValue("URL"), "http://127.0.0.1/a.bin");
        EXPECT_EQ(posted[0].getValue("AppName"), "app");
        EXPECT_EQ(posted[1].getMethod(), "PAUSE");
        EXPECT_EQ(posted[1].getValue("CustomerID"), "7");
        EXPECT_EQ(posted[1].getValue("URL"), "http://127.0.0.1/a.bin");
        EXPECT_EQ(posted[1].getValue("Reason"), "autopause");
        // The record is the engine's to change.
        EXPECT_EQ(&record->getState(), &S::S_WAITING);
    }
}

TEST_F(CLIDownloadCommandsTest, OfflineDownloadFileDisconnectsTheRecordAtOnce) {
    setConfig(CLIConfig::EnableOfflineDownloads, false);
    auto record = oldRecord(S::S_WAITING);
    record->setBool(Record::NEW_DOWNLOAD_MECHANISM, true);  // but offline downloads are off

    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());

    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(&record->getState(), &S::S_DISCONNECTED);
    EXPECT_TRUE(log.contains("Client is offline, setting 'http://127.0.0.1/a.bin' to a disconnected state."));
}

TEST_F(CLIDownloadCommandsTest, OfflinePauseFileStoresTheReasonOnlyWhenTheGuardTookThePause) {
    setConfig(CLIConfig::enforcestatetransitions, true);
    auto accepted = oldRecord(S::S_WAITING, "http://127.0.0.1/a.bin");
    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                              client.sharedData, client.configuration, accepted.get());
    EXPECT_EQ(&accepted->getState(), &S::S_PAUSED);
    EXPECT_EQ(accepted->getString(Record::PAUSE_REASON), "user");

    // Without a path the guard refuses the pause and parks the record with its own reason,
    // which the pause must not overwrite.
    auto refused = addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/b.bin\", \"status\": \"DISCONNECTED\"}");
    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                              client.sharedData, client.configuration, refused.get());
    EXPECT_EQ(&refused->getState(), &S::S_PAUSED);
    EXPECT_EQ(refused->getString(Record::PAUSE_REASON), "state_violation");
    EXPECT_TRUE(queued().empty());
}

TEST_F(CLIDownloadCommandsTest, DownloadFileAndPauseFileIgnoreANullRecord) {
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, nullptr);
    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                              client.sharedData, client.configuration, nullptr);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(log.contains("downloadFile passed null FileAttributes pointer! Doing nothing."));
    EXPECT_TRUE(log.contains("pauseFile passed null FileAttributes pointer! Doing nothing."));
}

// ---- DOWNLOAD ----

TEST_F(CLIDownloadCommandsTest, DownloadCommandChecksItsCustomerIdUrlAndRecord) {
    start();
    client.dir.write("data/a.bin", "abcd");
    addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1/zero.bin\", \"status\": \"WAITING\"}");
    struct Case {
        const char* customerId;
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"0", "http://127.0.0.1/zero.bin", "Received DOWNLOAD for '0:http://127.0.0.1/zero.bin' in state 'WAITING', "
                                           "sending SEARCH."},
        {"-1", "http://127.0.0.1/zero.bin", "Received DOWNLOAD for '-1:http://127.0.0.1/zero.bin' but CID '-1' out "
                                            "of range, ignoring."},
        {"0", "ftp://127.0.0.1/zero.bin", "Received DOWNLOAD for '0:ftp://127.0.0.1/zero.bin' but invalid URL "
                                          "'ftp://127.0.0.1/zero.bin', ignoring."},
        {"0", "http://127.0.0.1/none.bin", "Received DOWNLOAD for '0:http://127.0.0.1/none.bin' but no "
                                           "CLIFileAttributes (file already deleted?), ignoring."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        log.clear();
        post("DOWNLOAD\r\nCustomerID: " + std::string(c.customerId) + "\r\nURL: " + c.url + "\r\n\r\n");
        pass();
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(engine.getFileCount(), 0u);
    }
}

TEST_F(CLIDownloadCommandsTest, DownloadOfACompleteRecordOnlyCopiesIt) {
    start();
    client.dir.write("data/done.bin", "finished bytes");
    const std::string path = client.dir.path() + "/data/done.bin";
    struct Case {
        const char* name;
        std::string copyPath;
        const char* logged;
        bool copied;
    };
    const Case cases[] = {
        {"copy", client.dir.path() + "/out/copy.bin", "Copying download 'http://127.0.0.1/done.bin' from '", true},
        {"no copy path", "", "No copy path specified, leaving download of 'http://127.0.0.1/done.bin' in the working "
                             "directory.", false},
        {"same path", path, "File 'http://127.0.0.1/done.bin' is already in the target location.", false},
        {"unwritable target", client.dir.path() + "/data/done.bin/x", "Couldn't copy file 'http://127.0.0.1/done.bin'",
         false},
        // The target's folder is one that a user could have swapped for a link to root's folder
        // (a link in a folder everybody may write): the copy never goes through it.
        {"target behind a link", client.dir.path() + "/open/swapped/copy.bin",
         "Couldn't copy file 'http://127.0.0.1/done.bin'", false},
    };
    client.dir.write("out/.keep", "");
    client.dir.write("root/copy.bin", "root's file");
    client.dir.write("open/.keep", "");
    ASSERT_EQ(::chmod((client.dir.path() + "/open").c_str(), 0777), 0);
    const std::string swapped = client.dir.path() + "/open/swapped";
    ASSERT_EQ(::symlink((client.dir.path() + "/root").c_str(), swapped.c_str()), 0);
    auto record = addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/done.bin\", \"status\": \"COMPLETE\", "
                            "\"path\": \"" + path + "\"}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        record->setString(Record::COPY_PATH, c.copyPath);
        QBData message("DOWNLOAD");
        message.setValue("CustomerID", "7");
        message.setValue("URL", "http://127.0.0.1/done.bin");
        post(message);
        pass();
        EXPECT_TRUE(log.contains(
            "Received DOWNLOAD for '7:http://127.0.0.1/done.bin' but already COMPLETE, checking to see if we need to copy."));
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(QBTestTempDir::read(client.dir.path() + "/out/copy.bin") == "finished bytes", c.copied);
        // Tried once: the copy path is gone either way.
        EXPECT_TRUE(record->getString(Record::COPY_PATH).empty());
        EXPECT_EQ(&record->getState(), &S::S_COMPLETE);
        EXPECT_EQ(engine.getFileCount(), 0u);
        client.dir.remove("out/copy.bin");
        EXPECT_EQ(QBTestTempDir::read(client.dir.path() + "/root/copy.bin"), "root's file");
    }
}

// A download whose path waits for an account's proof has no place for its file yet: a DOWNLOAD
// (a player's, a control-plane login's) leaves it WAITING, with no error, rather than failing it
// for a file it cannot have. Once a path is decided (no check pending any more) it starts.
TEST_F(CLIDownloadCommandsTest, ADownloadWhosePathWaitsForAProofIsNotStarted) {
    start();
    auto record = addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/w.bin\", \"status\": \"WAITING\", "
                            "\"pendingChecks\": [{\"uid\": 1, \"token\": \"t\", \"asked\": \"/home/d/w.bin\", "
                            "\"checkPath\": \"/home/d/w.bin\", \"askedAt\": " +
                            std::to_string(QBGetTimeUsec() / 1000000) + "}]}");
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: http://127.0.0.1/w.bin\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '7:http://127.0.0.1/w.bin' but its path waits for a proof"));
    EXPECT_EQ(&record->getState(), &S::S_WAITING);
    EXPECT_EQ(record->calc64(Record::ERROR), 0);
    EXPECT_EQ(engine.getFileCount(), 0u);

    record->erase(Record::PENDING_CHECKS);
    record->setBool(Record::VALID_PATH, true);
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: http://127.0.0.1/w.bin\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '7:http://127.0.0.1/w.bin' in state 'WAITING'"));
}

TEST_F(CLIDownloadCommandsTest, DownloadOfAStreamedCompleteRecordGoesOn) {
    start();
    auto record = addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/s.bin\", \"status\": \"COMPLETE\", "
                            "\"streamed\": true, \"searchBlackout\": true, \"copyPath\": \"/nowhere\"}");
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: http://127.0.0.1/s.bin\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains(
        "Received DOWNLOAD for '7:http://127.0.0.1/s.bin' already COMPLETE but intended for streaming, continuing."));
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '7:http://127.0.0.1/s.bin' in state 'COMPLETE', sending SEARCH."));
    EXPECT_FALSE(record->test(Record::SEARCH_BLACKOUT));
    EXPECT_EQ(record->getString(Record::COPY_PATH), "/nowhere");  // no copy attempted
}

// A File that shares a finished download with peers holds its file read-only and its checker the
// finished state: a download that starts over the record (a finished file streamed again for the
// first bytes it kept in memory only) gets a File of its own, which writes.
TEST_F(CLIDownloadCommandsTest, ADownloadNeverStartsInTheFileThatSharesTheFinishedDownload) {
    goOnline();
    start();
    silentOrigin.setHandler([](const std::string&) { return QBTestHttpServer::silent(2000); });
    const std::string url = silentOrigin.url("/s.bin");
    const std::string key = "0:" + url;
    client.dir.write("s.bin", std::string(4096, 's'));
    auto record = addRecord("{\"cid\": 0, \"url\": \"" + url + "\", \"originurl\": \"" + url +
                            "\", \"status\": \"COMPLETE\", \"newDownloadMechanism\": true, \"name\": \"s.bin\", "
                            "\"size\": 4096, \"progress\": 4096, \"httpOnlyBytes\": 1024, \"path\": \"" +
                            client.dir.path() + "/s.bin\"}");
    CLIDownloadManager::File* shared = engine._openFile(record);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->holdsDataFileReadOnly());
    record->prepareForRestreaming();
    ASSERT_EQ(&record->getState(), &S::S_WAITING);
    post("DOWNLOAD\r\nCustomerID: 0\r\nURL: " + url + "\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Closing the file that shares '" + key + "' before it downloads again."));
    CLIDownloadManager::File* downloading = engine.findFileByKey(key);
    ASSERT_NE(downloading, nullptr);
    EXPECT_FALSE(downloading->holdsDataFileReadOnly());
    EXPECT_TRUE(downloading->getFileHandle()->isOpenForDownload());
}

TEST_F(CLIDownloadCommandsTest, DownloadOfAPausedRecordMakesItWaitWithoutItsError) {
    start();
    auto record = oldRecord(S::S_PAUSED);
    record->setInt64(Record::ERROR, 16);
    record->setInt64(Record::SUB_ERROR, 3);
    record->setString(Record::ERROR_STRING, "Access denied");
    record->setBool(Record::SEARCH_BLACKOUT, true);
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: http://127.0.0.1/a.bin\r\n\r\n");
    pass();
    EXPECT_EQ(&record->getState(), &S::S_WAITING);
    EXPECT_TRUE(record->test(Record::RESUMING));
    EXPECT_EQ(record->calc64(Record::ERROR), 0);
    EXPECT_EQ(record->calc64(Record::SUB_ERROR), 0);
    EXPECT_FALSE(record->getData().contains(Record::ERROR_STRING));
    EXPECT_FALSE(record->test(Record::SEARCH_BLACKOUT));
    // The line names the state the command found.
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '7:http://127.0.0.1/a.bin' in state 'PAUSED', sending SEARCH."));
}

TEST_F(CLIDownloadCommandsTest, TwoDownloadsOpenOneFile) {
    start();
    goOnline();
    auto record = runningRecord();
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    pass();
    EXPECT_EQ(engine.getFileCount(), 1u);
    EXPECT_NE(engine.findFile(*record), nullptr);
    const std::string url = record->getString(Record::URL);
    EXPECT_EQ(log.count("Opened file for '" + url + "'."), 1u);
    EXPECT_EQ(log.count("Found existing file for '" + url + "', using this."), 1u);
    EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING);
}

// ---- PAUSE ----

// A PAUSE that finds no File running the download: a download under way all the same (waiting
// for its turn or start, or between two Files: DOWNLOADING or DISCONNECTED while none runs it) is
// paused, so that a start coming later finds it PAUSED; a download that is not under way is left
// as it is.
TEST_F(CLIDownloadCommandsTest, PauseWithoutAnOpenFilePausesADownloadUnderWay) {
    struct Case {
        const QBFileState& state;
        const QBFileState& after;
    };
    const Case cases[] = {
        {S::S_WAITING, S::S_PAUSED},      {S::S_DOWNLOADING, S::S_PAUSED}, {S::S_DISCONNECTED, S::S_PAUSED},
        {S::S_NOT_FOUND, S::S_NOT_FOUND}, {S::S_FORBIDDEN, S::S_FORBIDDEN},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.toString());
        const std::string url = "http://127.0.0.1/" + c.state.toString() + ".bin";
        auto record = oldRecord(c.state, url);
        record->setBool(Record::AUTO_PAUSE_QUEUED, true);  // (as the housekeeping sends it)
        post("PAUSE\r\nCustomerID: 7\r\nURL: " + url + "\r\nReason: autopause\r\n\r\n");
        pass();
        EXPECT_EQ(&record->getState(), &c.after);
        if (&c.after == &S::S_PAUSED) {
            EXPECT_EQ(record->getString(Record::PAUSE_REASON), "autopause");
            EXPECT_TRUE(log.contains("Received PAUSE for '7:" + url + "' in state '" + c.state.toString() +
                                     "' with no open file, pausing."));
        } else {
            EXPECT_TRUE(log.contains("Received PAUSE for '7:" + url + "' but not downloading, ignoring."));
        }
    }
    post("PAUSE\r\nCustomerID: 7\r\nURL: http://127.0.0.1/c.bin\r\nReason: autopause\r\n\r\n");
    post("PAUSE\r\nCustomerID: -3\r\nURL: http://127.0.0.1/a.bin\r\nReason: autopause\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Received PAUSE for '7:http://127.0.0.1/c.bin' but no CLIFileAttributes, ignoring."));
    EXPECT_TRUE(log.contains("Received PAUSE for '-3:http://127.0.0.1/a.bin' but CID '-3' out of range, ignoring."));
}

// An autopause that a page's call took back after the housekeeping sent it (the call found the
// download still running and was answered as done) is dropped: the download runs on. One still
// standing pauses it; a user's pause needs no such mark.
TEST_F(CLIDownloadCommandsTest, AnAutopauseTakenBackByACallMeanwhileIsDropped) {
    start();
    const std::string url = "http://127.0.0.1/taken-back.bin";
    auto record = oldRecord(S::S_WAITING, url);
    record->setBool(Record::AUTO_PAUSE_QUEUED, true);
    record->erase(Record::AUTO_PAUSE_QUEUED);  // (the page's downloadFile)
    post("PAUSE\r\nCustomerID: 7\r\nURL: " + url + "\r\nReason: autopause\r\n\r\n");
    pass();
    EXPECT_EQ(&record->getState(), &S::S_WAITING);
    EXPECT_TRUE(log.contains("Received PAUSE (autopause) for '7:" + url + "' that a call for the download took back"));

    record->setBool(Record::AUTO_PAUSE_QUEUED, true);
    post("PAUSE\r\nCustomerID: 7\r\nURL: " + url + "\r\nReason: autopause\r\n\r\n");
    pass();
    EXPECT_EQ(&record->getState(), &S::S_PAUSED);
    EXPECT_FALSE(record->test(Record::AUTO_PAUSE_QUEUED)) << "the mark goes with the pause it stood for";

    const std::string other = "http://127.0.0.1/users.bin";
    auto users = oldRecord(S::S_WAITING, other);
    post("PAUSE\r\nCustomerID: 7\r\nURL: " + other + "\r\nReason: user\r\n\r\n");
    pass();
    EXPECT_EQ(&users->getState(), &S::S_PAUSED);
}

TEST_F(CLIDownloadCommandsTest, PauseOfAnOpenFileEndsItPausedAndClosesIt) {
    start();
    goOnline();
    auto record = runningRecord();
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    pass();
    ASSERT_EQ(engine.getFileCount(), 1u);
    record->setInt64(Record::ERROR, 16);
    record->setString(Record::ERROR_STRING, "Access denied");

    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                              client.sharedData, client.configuration, record.get());
    pass();
    EXPECT_EQ(engine.getFileCount(), 0u);
    EXPECT_EQ(&record->getState(), &S::S_PAUSED);
    EXPECT_EQ(record->getString(Record::PAUSE_REASON), "user");
    EXPECT_FALSE(record->getData().contains(Record::ERROR));
    EXPECT_FALSE(record->getData().contains(Record::ERROR_STRING));
    EXPECT_TRUE(log.contains("Received PAUSE for '" + record->getString(Record::URL) +
                             "' in state 'DOWNLOADING, pausing."));
}

// A running download that ends waiting (to start again at once: changed on the origin, cut,
// gone simple, ...) posts its own start behind what was queued already. A PAUSE queued before that
// end finds the download waiting and pauses it; the start that follows leaves it paused. Without a
// pause in between, the start takes the download up again.
TEST_F(CLIDownloadCommandsTest, APauseQueuedAheadOfTheEnginesOwnRestartHolds) {
    start();
    goOnline();
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused in between" : "no pause");
        silentOrigin.setHandler([](const std::string&) { return QBTestHttpServer::silent(2000); });
        const std::string name = paused ? "p.bin" : "q.bin";
        const std::string url = silentOrigin.url("/" + name);
        client.dir.write(name, "");
        auto record = addRecord("{\"cid\": 0, \"url\": \"" + url + "\", \"originurl\": \"" + url +
                                "\", \"status\": \"WAITING\", \"newDownloadMechanism\": true, \"name\": \"" + name +
                                "\", \"path\": \"" + client.dir.path() + "/" + name + "\"}");
        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
        pass();
        ASSERT_EQ(&record->getState(), &S::S_DOWNLOADING);
        const std::string key = record->getKey();
        if (paused) {
            CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                                      client.sharedData, client.configuration, record.get());
        }
        {
            QBSynchronizedLock lock(engine);
            CLIDownloadManager::File* file = engine.findFileByKey(key);
            ASSERT_NE(file, nullptr);
            file->_finishDownload(S::S_WAITING, CLIDownloadManager::PauseReason::NONE);
            engine._closeFile(key);
        }
        for (int i = 0; i < 5; ++i) {
            pass();
        }
        if (paused) {
            EXPECT_EQ(&record->getState(), &S::S_PAUSED);
            EXPECT_EQ(record->getString(Record::PAUSE_REASON), "user");
            EXPECT_EQ(engine.getFileCount(), 0u);
            EXPECT_TRUE(log.contains("Received DOWNLOAD to start '" + key +
                                     "' again, but it was paused since: staying paused."));
        } else {
            EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING);
            EXPECT_EQ(engine.getFileCount(), 1u);
        }
        {
            QBSynchronizedLock lock(engine);
            engine._closeFile(key);
        }
    }
}

// The same for the start again of the downloads that waited for the control plane: a PAUSE that
// comes right after the login finds its download disconnected and pauses it, and the start that the
// login posted leaves it paused.
TEST_F(CLIDownloadCommandsTest, APauseRightAfterTheLoginHoldsAgainstTheResume) {
    start();
    auto record = oldRecord(S::S_DISCONNECTED);
    post("CONNECTED\r\n\r\n");
    post("PAUSE\r\nCustomerID: 7\r\nURL: http://127.0.0.1/a.bin\r\nReason: user\r\n\r\n");
    pass();
    pass();
    EXPECT_EQ(&record->getState(), &S::S_PAUSED);
    EXPECT_EQ(record->getString(Record::PAUSE_REASON), "user");
    EXPECT_TRUE(log.contains("Received DOWNLOAD to start '7:http://127.0.0.1/a.bin' again, but it was paused since: "
                             "staying paused."));
}

TEST_F(CLIDownloadCommandsTest, PauseOfAFileThatIsNotRunningIsIgnored) {
    start();
    auto record = addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1:1/n.bin\", \"status\": \"PAUSED\", "
                            "\"newDownloadMechanism\": true}");
    auto file = std::make_unique<CLIDownloadManager::File>(client.configuration, client.sharedData,
                                                           client.globalData, engine, record);
    CLIDownloadManager::File* raw = file.get();
    {
        QBSynchronizedLock lock(engine);
        EXPECT_FALSE(raw->onPAUSE(CLIDownloadManager::PauseReason::USER));
    }
    EXPECT_EQ(&record->getState(), &S::S_PAUSED);
    EXPECT_TRUE(log.contains("Received PAUSE for 'http://127.0.0.1:1/n.bin' in state 'PAUSED, ignoring."));
}

// ---- NOTFOUND ----

TEST_F(CLIDownloadCommandsTest, NotFoundEndsAnOpenDownloadAndIsSilentWithoutOne) {
    start();
    goOnline();
    auto record = runningRecord();
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    pass();
    ASSERT_EQ(engine.getFileCount(), 1u);

    log.clear();
    post("NOTFOUND\r\nCIDURL: 0:http://127.0.0.1/other.bin\r\n\r\n");
    pass();
    EXPECT_FALSE(log.contains("NOTFOUND"));

    post("NOTFOUND\r\nCIDURL: " + record->getKey() + "\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Received NOTFOUND for '" + record->getKey() + "'."));
    EXPECT_EQ(engine.getFileCount(), 0u);
    EXPECT_EQ(&record->getState(), &S::S_NOT_FOUND);
    EXPECT_EQ(record->calc64(Record::ERROR), 15);
    EXPECT_EQ(record->getString(Record::ERROR_STRING), "File not found.");
}

// ---- TRY_COMPLETE and GO_SIMPLE ----

TEST_F(CLIDownloadCommandsTest, CompletionCommandsIgnoreWhatTheyCannotActOn) {
    start();
    addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1/done.bin\", \"status\": \"COMPLETE\", "
              "\"newDownloadMechanism\": true, \"simpleDownloadMechanism\": true}");
    addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/old.bin\", \"status\": \"WAITING\", "
              "\"simpleDownloadMechanism\": true}");
    addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1/new.bin\", \"status\": \"WAITING\", "
              "\"newDownloadMechanism\": true}");
    struct Case {
        const char* command;
        const char* cid;
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"TRY_COMPLETE", "-1", "http://127.0.0.1/new.bin",
         "Received TRY_COMPLETE for '-1:http://127.0.0.1/new.bin' but CID '-1' out of range, ignoring."},
        {"GO_SIMPLE", "-1", "http://127.0.0.1/new.bin",
         "Received GO_SIMPLE for '-1:http://127.0.0.1/new.bin' but CID '-1' out of range, ignoring."},
        {"TRY_COMPLETE", "0", "new.bin",
         "Received TRY_COMPLETE for '0:new.bin' but invalid URL 'new.bin', ignoring."},
        {"GO_SIMPLE", "0", "http://127.0.0.1/gone.bin",
         "Received GO_SIMPLE for '0:http://127.0.0.1/gone.bin' but no CLIFileAttributes (file already deleted?), "
         "ignoring."},
        {"TRY_COMPLETE", "0", "http://127.0.0.1/done.bin",
         "Received TRY_COMPLETE for '0:http://127.0.0.1/done.bin' but already COMPLETE, ignoring."},
        {"GO_SIMPLE", "7", "http://127.0.0.1/old.bin",
         "Received GO_SIMPLE for '7:http://127.0.0.1/old.bin' in state 'WAITING', but it isn't using the new "
         "mechanism, ignoring."},
        {"TRY_COMPLETE", "7", "http://127.0.0.1/old.bin",
         "Received TRY_COMPLETE for '7:http://127.0.0.1/old.bin' in state 'WAITING', but it isn't using the new "
         "mechanism, ignoring."},
        {"GO_SIMPLE", "0", "http://127.0.0.1/new.bin",
         "Received GO_SIMPLE for '0:http://127.0.0.1/new.bin' in state 'WAITING', but simple flag not set, "
         "ignoring."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        log.clear();
        post(std::string(c.command) + "\r\ncid: " + c.cid + "\r\nurl: " + c.url + "\r\n\r\n");
        pass();
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(engine.getFileCount(), 0u);
    }
}

TEST_F(CLIDownloadCommandsTest, GoSimpleClosesTheFileAndTheDownloadComesBackInSimpleMode) {
    start();
    goOnline();
    auto record = runningRecord();
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    pass();
    ASSERT_NE(engine.findFile(*record), nullptr);
    EXPECT_FALSE(engine.findFile(*record)->isSimpleMode());

    // What the File does when the origin sends no integrity data.
    record->setBool(Record::SIMPLE_DOWNLOAD_MECHANISM, true);
    post("GO_SIMPLE\r\ncid: 0\r\nurl: " + record->getString(Record::URL) + "\r\n\r\n");
    pass();
    const std::string key = record->getKey();
    EXPECT_TRUE(log.contains("Got file for '" + key + "' in GO_SIMPLE."));
    EXPECT_TRUE(log.contains("File '" + key + "' switching to simple download mode."));
    // Its waiting end posted DOWNLOAD, which the same pass handled: a new File in simple mode.
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '" + key + "' in state 'WAITING', starting download."));
    ASSERT_NE(engine.findFile(*record), nullptr);
    EXPECT_TRUE(engine.findFile(*record)->isSimpleMode());
    EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING);

    // A second GO_SIMPLE finds it in simple mode already.
    post("GO_SIMPLE\r\ncid: 0\r\nurl: " + record->getString(Record::URL) + "\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Received GO_SIMPLE for '" + key +
                             "' in state 'DOWNLOADING', but already in simple download mode, ignoring."));
    EXPECT_EQ(engine.getFileCount(), 1u);
}

// A File posts TRY_COMPLETE when its download has every byte, and the engine handles it on a later
// pass. A pause, a cut or a deletion may have closed that File meanwhile, and a DOWNLOAD handled in
// between may have opened a new one that counts from byte 0: the stale command finishes nothing.
// (Finished all the same, a download of simple mode ended COMPLETE with size 0 over its data file
// cut to nothing.)
TEST_F(CLIDownloadCommandsTest, AStaleTryCompleteFinishesNothing) {
    start();
    goOnline();
    const std::string content(3000, 'c');
    struct Case {
        const char* name;
        const char* members;
        const QBFileState& state;
    };
    const Case cases[] = {
        {"paused since", "\"status\": \"PAUSED\"", S::S_PAUSED},
        {"cut and fetched again since", "\"status\": \"WAITING\", \"renewDataFile\": true", S::S_WAITING},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "stale" + std::to_string(++n) + ".bin";
        client.dir.write(name, content);
        auto record =
            addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1/" + name + "\", \"name\": \"" + name +
                      "\", \"path\": \"" + client.dir.path() + "/" + name + "\", " + c.members +
                      ", \"newDownloadMechanism\": true, \"simpleDownloadMechanism\": true, "
                      "\"size\": 3000, \"progress\": 3000}");
        post("TRY_COMPLETE\r\ncid: 0\r\nurl: " + record->getString(Record::URL) + "\r\n\r\n");
        pass();
        EXPECT_EQ(&record->getState(), &c.state) << record->getState().toString();
        EXPECT_EQ(record->calc64(Record::SIZE), 3000);
        EXPECT_TRUE(QBTestTempDir::read(record->getString(Record::PATH)) == content);
        EXPECT_EQ(engine.getFileCount(), 0u);
    }

    // Started again meanwhile: a new File of simple mode whose GET has no answer yet.
    auto record = runningRecord();
    record->setBool(Record::SIMPLE_DOWNLOAD_MECHANISM, true);
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    pass();
    ASSERT_NE(engine.findFile(*record), nullptr);
    ASSERT_EQ(&record->getState(), &S::S_DOWNLOADING);
    post("TRY_COMPLETE\r\ncid: 0\r\nurl: " + record->getString(Record::URL) + "\r\n\r\n");
    pass();
    EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING) << record->getState().toString();
    EXPECT_NE(engine.findFile(*record), nullptr);
}

// ---- Resumption after a login ----

TEST_F(CLIDownloadCommandsTest, ConnectedResumesDownloadsThatWaitForTheControlPlane) {
    start();
    struct Case {
        const char* url;
        const char* members;
        bool resumed;
    };
    const Case cases[] = {
        {"http://127.0.0.1/disconnected.bin", "\"status\": \"DISCONNECTED\"", true},
        {"http://127.0.0.1/waiting-old.bin", "\"status\": \"WAITING\"", true},
        {"http://127.0.0.1/waiting-new.bin", "\"status\": \"WAITING\", \"newDownloadMechanism\": true", false},
        {"http://127.0.0.1/deleted.bin", "\"status\": \"DISCONNECTED\", \"delete\": true", false},
        {"http://127.0.0.1/paused.bin", "\"status\": \"PAUSED\"", false},
    };
    std::vector<std::shared_ptr<Record>> records;
    for (const Case& c : cases) {
        records.push_back(addRecord("{\"cid\": 7, \"url\": \"" + std::string(c.url) + "\", " + c.members + "}"));
    }
    post("CONNECTED\r\n\r\n");
    pass();
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(records[i]->test(Record::RESUMING), cases[i].resumed);
        // The DOWNLOAD went round the queue within the pass.
        EXPECT_EQ(log.contains("Received DOWNLOAD for '7:" + std::string(cases[i].url) + "'"), cases[i].resumed);
    }
}

// ---- Administrative download ----

TEST_F(CLIDownloadCommandsTest, AdminDownloadCreatesTheRecordWhenAllowedAndStartsIt) {
    start();
    goOnline();
    QBData command("QBP/1.0 CN_CLI_ADMINDOWNLOAD");
    command.setValue("CID", "5");
    command.setValue("URL", "http://127.0.0.1/admin.bin");
    command.setValue("TargetSpeed", "1000");
    command.setValue("OriginOnly", "true");
    command.setValue("Sequential", "false");
    command.setValue("DelayHttp", "30");
    command.setValue("CookieString", "c=1");
    command.setValue("BasicAuth", "dTpw");
    command.setValue("Referer", "http://127.0.0.1/ref");
    command.setValue("QueryAuth", "token=x");

    // Off by default.
    post(command);
    pass();
    EXPECT_TRUE(log.contains("Skipping download test of '5:http://127.0.0.1/admin.bin' because EnableAdminCmd "
                             "client.ini value is off."));
    EXPECT_FALSE(client.files.getFileAttributes("5:http://127.0.0.1/admin.bin"));

    setConfig(CLIConfig::EnableAdminCmd, true);
    post(command);
    pass();
    auto record = client.files.getFileAttributes("5:http://127.0.0.1/admin.bin");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->calc64(Record::TARGET_SPEED), 1000);
    EXPECT_TRUE(record->test(Record::ORIGIN_ONLY));
    EXPECT_EQ(record->getString(Record::COOKIE_STRING), "c=1");
    EXPECT_EQ(record->getString(Record::BASIC_AUTH), "dTpw");
    EXPECT_EQ(record->getString(Record::REFERER), "http://127.0.0.1/ref");
    EXPECT_EQ(record->getString(Record::QUERY_AUTH), "token=x");
    EXPECT_EQ(record->calc64(Record::DELAY_HTTP), 30);
    EXPECT_TRUE(record->test(Record::ADMIN_DOWNLOAD));
    EXPECT_EQ(client.globalData.getString(CLIGlobalData::USER_ACTIVITY), "Admin download activity");
    // The DOWNLOAD it posted was handled in the same pass.
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '5:http://127.0.0.1/admin.bin' in state 'WAITING'"));

    // A second one finds the record.
    post(command);
    pass();
    EXPECT_TRUE(log.contains("Skipping download test of '5:http://127.0.0.1/admin.bin'. Download already started."));
}

// ---- Records by content hash ----

TEST_F(CLIDownloadCommandsTest, LookupByHashFindsTheFirstRecordInKeyOrderWhateverItsCustomer) {
    addRecord("{\"cid\": 9, \"url\": \"http://127.0.0.1/b.bin\", \"hash\": \"ABCDEF\"}");
    addRecord("{\"cid\": 3, \"url\": \"http://127.0.0.1/a.bin\", \"hash\": \"abcdef\"}");
    addRecord("{\"cid\": 1, \"url\": \"http://127.0.0.1/c.bin\", \"hash\": \"123456\"}");
    auto found = engine._lookupFileByHash("AbCdEf", 9);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getKey(), "3:http://127.0.0.1/a.bin");
    EXPECT_FALSE(engine._lookupFileByHash("feed", 4));
    EXPECT_TRUE(log.contains("File not found with hash: feed cid: 4"));
}

// ---- HTTP sources per file ----

TEST_F(CLIDownloadCommandsTest, HttpSourcesPerFileShareTheLimitWithinItsBounds) {
    struct Case {
        int64_t fileHttpLimit;
        int64_t minSources;
        int32_t expected;
    };
    const Case cases[] = {{4, 1, 3}, {2, 1, 2}, {4, 5, 5}};
    // Three downloading files and one waiting one, which does not count.
    for (const char* state : {"DOWNLOADING", "DOWNLOADING", "DOWNLOADING", "WAITING"}) {
        const std::string url = "http://127.0.0.1/" + std::to_string(engine.getFileCount()) + ".bin";
        auto record = addRecord("{\"cid\": 1, \"url\": \"" + url + "\", \"status\": \"" + state + "\"}");
        engine.addFile(record->getKey(), std::make_unique<CLIEngineFakeFile>(client, engine, record));
    }
    setConfig(CLIConfig::HttpLimit, int64_t{10});
    for (const Case& c : cases) {
        setConfig(CLIConfig::FileHttpLimit, c.fileHttpLimit);
        setConfig(CLIConfig::MinFileHttpSources, c.minSources);
        EXPECT_EQ(engine.totalAvailableHttpSourcesPerFile(), c.expected) << c.fileHttpLimit << " " << c.minSources;
    }
    start();  // the fixture's shutdown closes the files
}

// ---- The first download of a plain origin, through the commands alone ----

class CLIDownloadCommandsOriginTest : public CLIDownloadCommandsTest {
protected:
    CLIDownloadCommandsOriginTest() {
        goOnline();
        client.globalData.setString(CLIGlobalData::USER_AGENT, "Agent/1.0");
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
        // Real waits on the engine's event set, kept short so that the passes come quickly.
        engine.setWaiter([](QBNetEventSet* set, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
            return QBNetEventSetWait(set, std::min<int64_t>(timeoutUsec, 20000), events);
        });
        start();
    }

    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pass();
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

    // Bytes that no two nearby offsets share.
    static std::string originContent(size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
        }
        return content;
    }

    // nginx serving the content as /file.bin (for the rest of the test); its URL, "" when it did
    // not start.
    std::string serveFromOrigin(const std::string& content) {
        client.dir.write("www/file.bin", content);
        m_origin = std::make_unique<QBTestNginx>(client.dir.path() + "/www");
        EXPECT_TRUE(m_origin->started()) << m_origin->error();
        return m_origin->started() ? m_origin->url("/file.bin") : std::string();
    }

    // The record of a download of the URL as the local API creates it (customer id 0, a data
    // file in the cache folder), asked for through the engine's queue.
    std::shared_ptr<Record> startDownload(const std::string& url) {
        EXPECT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        EXPECT_TRUE(record && client.files.setFilePath(*record));
        if (record) {
            CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
        }
        return record;
    }

    // Passes until the record is COMPLETE and the engine has let its File go.
    bool runUntilComplete(const Record& record) {
        return runUntil([&] { return &record.getState() == &S::S_COMPLETE && engine.getFileCount() == 0; }, 30000);
    }

    std::unique_ptr<QBTestNginx> m_origin;
};

TEST_F(CLIDownloadCommandsOriginTest, PlainOriginDownloadGoesSimpleAndCompletesThroughTheCommands) {
    const std::string content = originContent(700000);
    const std::string url = serveFromOrigin(content);
    ASSERT_FALSE(url.empty());
    auto record = startDownload(url);
    ASSERT_TRUE(record);

    ASSERT_TRUE(runUntilComplete(*record))
        << record->getState().toString() << "\n"
        << logText();
    const std::string key = "0:" + url;
    EXPECT_TRUE(log.contains("Received DOWNLOAD for '" + key + "' in state 'WAITING', starting download."));
    EXPECT_TRUE(log.contains("Got file for '" + key + "' in GO_SIMPLE."));
    EXPECT_TRUE(log.contains("File '" + key + "' switching to simple download mode."));
    EXPECT_TRUE(log.contains("Got file for '" + key + "' in TRY_COMPLETE."));
    EXPECT_TRUE(record->test(Record::SIMPLE_DOWNLOAD_MECHANISM));
    EXPECT_TRUE(QBTestTempDir::read(record->getString(Record::PATH)) == content);
}

// The files' periodic update comes once a second; a file the engine opens (for DOWNLOAD, and again
// when a plain origin makes it go simple) gets its first one in the pass that opens it, so a
// download does not wait a second at each of those steps. Under a frozen clock the round of
// updates never comes due again, and the download still completes.
TEST_F(CLIDownloadCommandsOriginTest, AFileIsUpdatedInThePassThatOpensIt) {
    const std::string content(300000, 'x');
    client.dir.write("www/new.bin", content);
    QBTestNginx nginx(client.dir.path() + "/www");
    ASSERT_TRUE(nginx.started()) << nginx.error();
    const std::string url = nginx.url("/new.bin");
    ASSERT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    ASSERT_TRUE(client.files.setFilePath(*record));
    QBTimeTestClock clock(QBGetTimeUsec());
    pass();
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    EXPECT_TRUE(runUntil([&] { return &record->getState() == &S::S_COMPLETE; }, 5000))
        << record->getState().toString() << "\n"
        << logText();
}

// A finished download whose file a token was written over, while a File of the engine holds the
// file read-only to serve a peer: asked for again, the engine closes that File before it resets
// the record, so the download writes through a handle of its own into a new file and ends with
// the origin's bytes, without a disk error.
TEST_F(CLIDownloadCommandsOriginTest, AFinishedDownloadSharedWithAPeerIsFetchedAgainIntoItsOwnFile) {
    const std::string content = originContent(300000);
    const std::string url = serveFromOrigin(content);
    ASSERT_FALSE(url.empty());
    auto record = startDownload(url);
    ASSERT_TRUE(record);
    ASSERT_TRUE(runUntilComplete(*record)) << logText();
    const std::string path = record->getString(Record::PATH);

    CLIDownloadManager::File* shared = engine._openFile(record);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->holdsDataFileReadOnly());
    client.dir.write(path.substr(client.dir.path().size() + 1), std::string(44, 't'));
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    ASSERT_TRUE(runUntilComplete(*record)) << record->getState().toString() << "\n" << logText();
    EXPECT_TRUE(log.contains("Closing the open file of '0:" + url + "' before it is fetched again."));
    EXPECT_EQ(record->calc64(Record::ERROR), 0) << record->getString(Record::ERROR_STRING);
    EXPECT_EQ(record->getString(Record::PATH), path);
    EXPECT_TRUE(QBTestTempDir::read(path) == content);
}

// A download of block mode whose last hash block is verified posts its TRY_COMPLETE; a pause that
// comes before the engine handles it closes the File, and the command finds none. Every byte is
// verified all the same: asked for again, the download is finished, rather than running for ever
// with nothing left to fetch.
TEST_F(CLIDownloadCommandsOriginTest, APauseBeforeTheLastBlocksCompletionIsFinishedWhenResumed) {
    const std::string content = originContent(700000);
    client.dir.write("www/file.bin", content);
    QBTestNginx::Options options;
    options.integrityHashBlockSize = 262144;
    m_origin = std::make_unique<QBTestNginx>(client.dir.path() + "/www", options);
    ASSERT_TRUE(m_origin->started()) << m_origin->error();
    const std::string url = m_origin->url("/file.bin");
    auto record = startDownload(url);
    ASSERT_TRUE(record);
    record->setInt64(Record::TARGET_SPEED, 1 << 30);  // the origin makes up for the peers that never come
    const std::string key = "0:" + url;
    const std::string pause = "PAUSE\r\nCustomerID: 0\r\nURL: " + url + "\r\nReason: user\r\n\r\n";

    // The PAUSE goes ahead of the TRY_COMPLETE that the last hash block posted.
    bool reordered = false;
    ASSERT_TRUE(runUntil(
        [&] {
            if (reordered) {
                return true;
            }
            const std::vector<QBData> waiting = queued();
            for (const QBData& message : waiting) {
                reordered = reordered || message.getMethod() == "TRY_COMPLETE";
            }
            if (reordered) {
                post(pause);
            }
            for (const QBData& message : waiting) {
                post(message);
            }
            return reordered;
        },
        30000))
        << record->getState().toString() << "\n"
        << logText();
    ASSERT_TRUE(
        runUntil([&] { return &record->getState() == &S::S_PAUSED && engine.getFileCount() == 0; }, 10000))
        << record->getState().toString() << "\n"
        << logText();
    EXPECT_FALSE(log.contains("Got file for '" + key + "' in TRY_COMPLETE."));
    EXPECT_EQ(record->calc64(Record::PROGRESS), 700000);

    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    ASSERT_TRUE(runUntilComplete(*record)) << record->getState().toString() << "\n" << logText();
    EXPECT_FALSE(record->test(Record::SIMPLE_DOWNLOAD_MECHANISM));
    EXPECT_TRUE(QBTestTempDir::read(record->getString(Record::PATH)) == content);
}

// A pause asked for while a block-mode download starts holds whichever step of its start the
// engine is at when the PAUSE comes: the download ends PAUSED, the engine lets its File go, and
// nothing starts it again by itself.
TEST_F(CLIDownloadCommandsOriginTest, APauseAtAnyStepOfABlockModeStartHolds) {
    const std::string content = originContent(2u << 20);
    client.dir.write("www/file.bin", content);
    QBTestNginx::Options options;
    options.integrityHashBlockSize = 262144;
    options.serverLines = "limit_rate 256k;\n";  // (still running when the pause comes)
    m_origin = std::make_unique<QBTestNginx>(client.dir.path() + "/www", options);
    ASSERT_TRUE(m_origin->started()) << m_origin->error();
    const std::string url = m_origin->url("/file.bin");
    auto record = startDownload(url);
    ASSERT_TRUE(record);
    const std::string key = record->getKey();
    // The PAUSE after this many passes of the engine, each round from a new start.
    for (int passes = 0; passes < 8; ++passes) {
        SCOPED_TRACE("pause after " + std::to_string(passes) + " passes");
        for (int i = 0; i < passes; ++i) {
            pass();
        }
        CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), client.globalData,
                                  client.sharedData, client.configuration, record.get());
        ASSERT_TRUE(runUntil([&] { return &record->getState() == &S::S_PAUSED && engine.getFileCount() == 0; },
                             5000))
            << record->getState().toString() << "\n"
            << logText();
        for (int i = 0; i < 20; ++i) {
            pass();
        }
        EXPECT_EQ(&record->getState(), &S::S_PAUSED) << logText();
        EXPECT_EQ(engine.getFileCount(), 0u);
        EXPECT_EQ(record->getString(Record::PAUSE_REASON), "user");
        // Started again for the next round.
        log.clear();
        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
    }
}

TEST_F(CLIDownloadCommandsOriginTest, OriginWithoutTheFileEndsTheDownloadNotFound) {
    QBTestHttpServer origin;  // answers every request with 404
    const std::string url = origin.url("/missing.bin");
    ASSERT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    ASSERT_TRUE(client.files.setFilePath(*record));
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());

    ASSERT_TRUE(runUntil([&] { return &record->getState() == &S::S_NOT_FOUND && engine.getFileCount() == 0; },
                         10000))
        << record->getState().toString() << "\n"
        << logText();
    EXPECT_TRUE(log.contains("Received NOTFOUND for '0:" + url + "'."));
    EXPECT_EQ(record->calc64(Record::ERROR), 15);
    EXPECT_EQ(record->getString(Record::ERROR_STRING), "File not found.");
}

}  // namespace
