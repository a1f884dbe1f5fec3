#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIPauseReason.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

namespace {

using Record = CLIFileAttributes;
using S = QBFileState;

class CLIDownloadCommandsTest : public testing::Test, public CLIEngineFixture {
protected:
    CLIDownloadCommandsTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_FILE_STATE_GUARD,*");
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

    QBLogCapture log;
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

        CLIDownloadManager::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());
        CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::AUTOPAUSE, client.globalData,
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

    CLIDownloadManager::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());

    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(&record->getState(), &S::S_DISCONNECTED);
    EXPECT_TRUE(log.contains("Client is offline, setting 'http://127.0.0.1/a.bin' to a disconnected state."));
}

TEST_F(CLIDownloadCommandsTest, OfflinePauseFileStoresTheReasonOnlyWhenTheGuardTookThePause) {
    setConfig(CLIConfig::enforcestatetransitions, true);
    auto accepted = oldRecord(S::S_WAITING, "http://127.0.0.1/a.bin");
    CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::USER, client.globalData, client.sharedData,
                                  client.configuration, accepted.get());
    EXPECT_EQ(&accepted->getState(), &S::S_PAUSED);
    EXPECT_EQ(accepted->getString(Record::PAUSE_REASON), "user");

    // Without a path the guard refuses the pause and parks the record with its own reason,
    // which the pause must not overwrite.
    auto refused = addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1/b.bin\", \"status\": \"DISCONNECTED\"}");
    CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::USER, client.globalData, client.sharedData,
                                  client.configuration, refused.get());
    EXPECT_EQ(&refused->getState(), &S::S_PAUSED);
    EXPECT_EQ(refused->getString(Record::PAUSE_REASON), "state_violation");
    EXPECT_TRUE(queued().empty());
}

TEST_F(CLIDownloadCommandsTest, DownloadFileAndPauseFileIgnoreANullRecord) {
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    CLIDownloadManager::downloadFile(client.globalData, client.sharedData, client.configuration, nullptr);
    CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::USER, client.globalData, client.sharedData,
                                  client.configuration, nullptr);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(log.contains("downloadFile passed null FileAttributes pointer! Doing nothing."));
    EXPECT_TRUE(log.contains("pauseFile passed null FileAttributes pointer! Doing nothing."));
}

}  // namespace
