// The turns of an account's downloads in the engine: beyond MaxRunningDownloadsPerAccount an
// account's downloads wait their turn (WAITING, no File) in the order asked, while root's run
// at once; as running ones end (a pause closes its File), the next ones whose turn came start at
// the next top-down update, and one paused while it waited is left paused. A running download
// that switches to simple mode (its File closed and opened again) goes on in its own turn. A
// call's start takes the calling account's turn, not that of the account that asked first; owners
// whose user id has no entry share one line; a play lifts the bound only while a player reads.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIDownloadTurns.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIPauseReason.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestAsUser.h"
#include "QBTestHttpServer.h"
#include "QBTestReachableDir.h"

namespace {

using S = QBFileState;

class CLIDownloadTurnsTest : public testing::Test, public CLIEngineFixture {
protected:
    CLIDownloadTurnsTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,INFO+");
        origin.setHandler([](const std::string&) { return QBTestHttpServer::silent(5000); });
    }
    ~CLIDownloadTurnsTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // A download into the test's folder from the origin that never answers (it runs until paused),
    // owned by the account.
    struct Account {
        std::string name;
        uid_t uid;
    };
    // In the folder given, its file is the owner's own.
    std::shared_ptr<CLIFileAttributes> download(const std::string& name, const Account& owner,
                                                const std::string& folder = "") {
        const std::string url = origin.url("/" + name);
        const std::string path = (folder.empty() ? client.dir.path() : folder) + "/" + name;
        if (folder.empty()) {
            client.dir.write(name, "");
        } else {
            EXPECT_TRUE(qbtest::writeFileAsUser(owner.name, path, "")) << path;
        }
        return addRecord("{\"cid\": 0, \"url\": \"" + url + "\", \"originurl\": \"" + url +
                         "\", \"status\": \"WAITING\", \"newDownloadMechanism\": true, \"name\": \"" + name +
                         "\", \"path\": \"" + path + "\", \"owner\": \"" + owner.name +
                         "\", \"ownerUid\": " + std::to_string(owner.uid) + "}");
    }
    // A download in the cache owned by the user id alone, as a caller without an account entry
    // owns one.
    std::shared_ptr<CLIFileAttributes> bareUidDownload(const std::string& name, uid_t uid) {
        const std::string url = origin.url("/" + name);
        client.dir.write("cache/" + name, "");
        return addRecord("{\"cid\": 0, \"url\": \"" + url + "\", \"originurl\": \"" + url +
                         "\", \"status\": \"WAITING\", \"newDownloadMechanism\": true, \"name\": \"" + name +
                         "\", \"path\": \"" + client.cachePath() + "/" + name +
                         "\", \"owner\": \"\", \"ownerUid\": " + std::to_string(uid) + "}");
    }
    // Asked for by the engine itself (no call), or by a local API call of the account.
    void ask(const std::shared_ptr<CLIFileAttributes>& record,
             const std::optional<CLIEngineQueue::Call>& call = std::nullopt) {
        CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration,
                                     record.get(), call);
    }
    void pauseByUser(const std::shared_ptr<CLIFileAttributes>& record) {
        post("PAUSE\r\nCustomerID: 0\r\nURL: " + record->getString(CLIFileAttributes::URL) +
             "\r\nReason: " + CLIDownloadManager::PauseReason::USER.toString() + "\r\n\r\n");
    }
    // Passes until the condition holds (bounded): whether it did.
    bool passUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pass();
        }
        return done();
    }
    bool running(const std::shared_ptr<CLIFileAttributes>& record) {
        return engine.findFile(*record) != nullptr;
    }

    QBLogCapture log;
    QBTestHttpServer origin;
};

TEST_F(CLIDownloadTurnsTest, AnAccountsDownloadsBeyondItsBoundWaitTheirTurnAndStartAsRunningOnesEnd) {
    const struct passwd* daemonAccount = ::getpwnam("daemon");
    if (daemonAccount == nullptr || ::getpwuid(0) == nullptr) {
        GTEST_SKIP() << "needs the accounts daemon and root";
    }
    // Each entry read before the next look-up reuses its buffer.
    const Account daemon{daemonAccount->pw_name, daemonAccount->pw_uid};
    const Account root{"root", 0};
    client.configuration.setInt64(CLIConfig::MaxRunningDownloadsPerAccount.toString(), 2);
    start();
    std::vector<std::shared_ptr<CLIFileAttributes>> daemons;
    for (int i = 0; i < 5; ++i) {
        daemons.push_back(download("d" + std::to_string(i) + ".bin", daemon));
    }
    std::vector<std::shared_ptr<CLIFileAttributes>> roots;
    for (int i = 0; i < 3; ++i) {
        roots.push_back(download("r" + std::to_string(i) + ".bin", root));
    }
    for (const auto& record : daemons) {
        ask(record);
    }
    for (const auto& record : roots) {
        ask(record);
    }
    // Asked again while it waits: it keeps its place, once.
    ask(daemons[3]);
    pass();

    EXPECT_TRUE(running(daemons[0]) && running(daemons[1]));
    for (int i = 2; i < 5; ++i) {
        EXPECT_FALSE(running(daemons[i])) << i;
        EXPECT_TRUE(daemons[i]->isInState(S::S_WAITING)) << i << ": " << daemons[i]->getState().toString();
    }
    for (const auto& record : roots) {
        EXPECT_TRUE(running(record)) << "root's downloads never wait";
    }
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 3u);
    EXPECT_TRUE(log.contains("' waits its turn: 2 downloads of its account's run already."));

    // The third waits no more once it is paused; the first running one ends: the fourth's turn.
    post("PAUSE\r\nCustomerID: 0\r\nURL: " + daemons[2]->getString(CLIFileAttributes::URL) +
         "\r\nReason: " + CLIDownloadManager::PauseReason::USER.toString() + "\r\n\r\n");
    post("PAUSE\r\nCustomerID: 0\r\nURL: " + daemons[0]->getString(CLIFileAttributes::URL) +
         "\r\nReason: " + CLIDownloadManager::PauseReason::USER.toString() + "\r\n\r\n");
    ASSERT_TRUE(passUntil([&] { return running(daemons[3]); }));
    EXPECT_FALSE(running(daemons[0]));
    EXPECT_TRUE(daemons[2]->isInState(S::S_PAUSED)) << daemons[2]->getState().toString();
    EXPECT_FALSE(running(daemons[2]));
    EXPECT_FALSE(running(daemons[4])) << "two of daemon's run: the fifth still waits";
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 1u);

    // The second ends as well: the fifth starts.
    post("PAUSE\r\nCustomerID: 0\r\nURL: " + daemons[1]->getString(CLIFileAttributes::URL) +
         "\r\nReason: " + CLIDownloadManager::PauseReason::USER.toString() + "\r\n\r\n");
    ASSERT_TRUE(passUntil([&] { return running(daemons[4]); }));
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 0u);
    EXPECT_EQ(engine.getTurns().running(daemon.uid), 2u);
}

TEST_F(CLIDownloadTurnsTest, ARunningDownloadThatSwitchesToSimpleModeKeepsItsTurn) {
    const struct passwd* daemonAccount = ::getpwnam("daemon");
    if (daemonAccount == nullptr) {
        GTEST_SKIP() << "needs the account daemon";
    }
    const Account daemon{daemonAccount->pw_name, daemonAccount->pw_uid};
    // In simple mode the File opens its data file with its owner's rights.
    QBTestReachableDir home;
    ASSERT_TRUE(home.ready());
    const std::string folder = home.path() + "/daemon";
    ASSERT_TRUE(qbtest::makeFolderFor(daemon.name, folder, 0755));
    client.configuration.setInt64(CLIConfig::MaxRunningDownloadsPerAccount.toString(), 2);
    start();
    std::vector<std::shared_ptr<CLIFileAttributes>> daemons;
    for (int i = 0; i < 4; ++i) {
        daemons.push_back(download("d" + std::to_string(i) + ".bin", daemon, folder));
        ask(daemons.back());
    }
    pass();
    ASSERT_TRUE(running(daemons[0]) && running(daemons[1]));

    // The origin gave no integrity data: the first one's File closes and opens again in simple
    // mode, as its own File posts it.
    daemons[0]->setBool(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    post("GO_SIMPLE\r\ncid: 0\r\nurl: " + daemons[0]->getString(CLIFileAttributes::URL) + "\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        pass();
    }
    ASSERT_TRUE(log.contains("switching to simple download mode"));
    EXPECT_TRUE(running(daemons[0])) << daemons[0]->getState().toString();
    EXPECT_TRUE(engine.findFile(*daemons[0]) != nullptr && engine.findFile(*daemons[0])->isSimpleMode());
    EXPECT_FALSE(running(daemons[2]) || running(daemons[3])) << "the switch gave its turn to the next one";
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 2u);
    EXPECT_EQ(engine.getTurns().running(daemon.uid), 2u);

    // The others still start in the order asked.
    post("PAUSE\r\nCustomerID: 0\r\nURL: " + daemons[1]->getString(CLIFileAttributes::URL) +
         "\r\nReason: " + CLIDownloadManager::PauseReason::USER.toString() + "\r\n\r\n");
    ASSERT_TRUE(passUntil([&] { return running(daemons[2]); }));
    EXPECT_FALSE(running(daemons[3]));
}

TEST_F(CLIDownloadTurnsTest, ACallStartsADownloadInTheCallingAccountsTurnAndBareUserIdsShareOneLine) {
    const struct passwd* daemonAccount = ::getpwnam("daemon");
    if (daemonAccount == nullptr) {
        GTEST_SKIP() << "needs the account daemon";
    }
    const Account daemon{daemonAccount->pw_name, daemonAccount->pw_uid};
    const uid_t other = daemon.uid + 1;  // any other account's user id: the turns go by user id
    client.configuration.setInt64(CLIConfig::MaxRunningDownloadsPerAccount.toString(), 1);
    start();
    const auto first = download("first.bin", daemon);
    const auto asked = download("asked.bin", daemon);
    ask(first, CLIEngineQueue::Call{daemon.uid, false});
    ask(asked, CLIEngineQueue::Call{daemon.uid, false});
    pass();
    ASSERT_TRUE(running(first));
    ASSERT_FALSE(running(asked)) << "daemon runs one already";
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 1u);

    // Another account's call does not wait in daemon's line: it starts the download in its own
    // turn, where it counts from then on.
    ask(asked, CLIEngineQueue::Call{other, false});
    pass();
    EXPECT_TRUE(running(asked));
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 0u);
    EXPECT_EQ(engine.getTurns().running(daemon.uid), 1u);
    EXPECT_EQ(engine.getTurns().running(other), 1u);
    // The other account's own next one waits in its own line (root's call takes no turn).
    const auto third = download("third.bin", daemon);
    ask(third, CLIEngineQueue::Call{other, false});
    pass();
    EXPECT_FALSE(running(third));
    EXPECT_EQ(engine.getTurns().waiting(other), 1u);
    ask(third, CLIEngineQueue::Call{0, false});
    pass();
    EXPECT_TRUE(running(third)) << "root's call starts it at once";
    EXPECT_EQ(engine.getTurns().waiting(other), 0u);

    // Downloads owned by user ids without an account entry share one account's turns, whichever
    // id owns them.
    const auto bare1 = bareUidDownload("bare1.bin", 70000);
    const auto bare2 = bareUidDownload("bare2.bin", 70001);
    ask(bare1);
    ask(bare2);
    pass();
    EXPECT_NE(running(bare1), running(bare2)) << "one runs, one waits";
    EXPECT_EQ(engine.getTurns().running(CLICaller::WITHOUT_ENTRY), 1u);
    EXPECT_EQ(engine.getTurns().waiting(CLICaller::WITHOUT_ENTRY), 1u);
}

TEST_F(CLIDownloadTurnsTest, APlayLiftsTheBoundOnlyWhileAPlayerReads) {
    const struct passwd* daemonAccount = ::getpwnam("daemon");
    if (daemonAccount == nullptr) {
        GTEST_SKIP() << "needs the account daemon";
    }
    const Account daemon{daemonAccount->pw_name, daemonAccount->pw_uid};
    client.configuration.setInt64(CLIConfig::MaxRunningDownloadsPerAccount.toString(), 1);
    // The origin stays silent beyond the play's grace: the busy download runs all along.
    origin.setHandler([](const std::string&) { return QBTestHttpServer::silent(30000); });
    start();
    const CLIEngineQueue::Call call{daemon.uid, false};
    const CLIEngineQueue::Call play{daemon.uid, true};
    const auto busy = download("busy.bin", daemon);
    ask(busy, call);
    pass();
    ASSERT_TRUE(running(busy));

    // Two plays start at once above the bound; a player reads the first one all along, nobody
    // the second (its player let go, and a call resumed it meanwhile).
    const auto watched = download("watched.bin", daemon);
    const auto left = download("left.bin", daemon);
    watched->setInt64(CLIFileAttributes::ACTIVE_STREAM_COUNT, 1);
    ask(watched, play);
    ask(left, play);
    pass();
    ASSERT_TRUE(running(watched) && running(left));
    EXPECT_EQ(engine.getTurns().running(daemon.uid), 3u);
    // A download once streamed is not lifted by that alone: a call that resumes it waits.
    const auto streamedOnce = download("streamed.bin", daemon);
    streamedOnce->setBool(CLIFileAttributes::STREAMED, true);
    ask(streamedOnce, call);
    pass();
    EXPECT_FALSE(running(streamedOnce));

    // Once no player has read it for a while, the second waits its turn again; the first runs on.
    ASSERT_TRUE(passUntil([&] { return !running(left); }));
    for (int i = 0; i < 3; ++i) {
        pass();
    }
    EXPECT_TRUE(left->isInState(S::S_WAITING)) << left->getState().toString();
    EXPECT_FALSE(running(left)) << "its start again waits";
    EXPECT_TRUE(running(watched));
    EXPECT_EQ(engine.getTurns().waiting(daemon.uid), 2u);

    // Its player gone as well, the first one keeps running only in a turn of its own: the busy
    // one still runs, so it waits too; once the busy one ends, the line goes on in order.
    watched->setInt64(CLIFileAttributes::ACTIVE_STREAM_COUNT, 0);
    ASSERT_TRUE(passUntil([&] { return !running(watched); }));
    EXPECT_TRUE(running(busy));
    pauseByUser(busy);
    ASSERT_TRUE(passUntil([&] { return running(streamedOnce); }));
    EXPECT_FALSE(running(left) || running(watched));
    EXPECT_EQ(engine.getTurns().running(daemon.uid), 1u);
}

}  // namespace
