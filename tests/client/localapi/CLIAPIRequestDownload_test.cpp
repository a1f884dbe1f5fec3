#include "CLIAPIRequest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "PlatformDirHandle.h"
#include "PlatformFs.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "QBTestFiles.h"
#include "QBTestTempDir.h"
#include "QBUrl.h"

namespace {

const std::string kDownloadUrl = "http://cdn.test/media/movie.bin";

class CLIAPIRequestDownloadTest : public CLIAPIRequestFixture {
protected:
    CLIAPIRequestDownloadTest() {
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }

    // downloadFile for the customer with the query's further parameters.
    std::unique_ptr<CLITestApiCall> download(const std::string& query,
                                             const std::vector<std::string>& headers = {
                                                 "User-Agent: TestAgent/1.0"}) {
        auto call =
            run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&" + query, kPort, headers);
        EXPECT_TRUE(call->request->isDone());
        return call;
    }
    static std::string urlParam(const std::string& url = kDownloadUrl) { return "url=" + QBUrlEncode(url); }

    std::shared_ptr<CLIFileAttributes> record(const std::string& url = kDownloadUrl) {
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url));
    }
    // A record in the state, as an earlier call of the test's own account made it: that account
    // owns it.
    std::shared_ptr<CLIFileAttributes> addRecord(const std::string& status,
                                                 const std::string& url = kDownloadUrl) {
        EXPECT_TRUE(client.files.addFile(url, kRequestTestCid, 100, false, false, "", 0));
        auto added = record(url);
        added->setString(QBFileAttributes::STATUS, status);
        added->setString(QBFileAttributes::OWNER, client.ownAccount());
        return added;
    }
    // A finished download of 100 bytes in simple mode, at a path its caller (the test's own
    // account, its owner) proved.
    void addFinishedRecord(const std::string& path) {
        auto complete = addRecord("COMPLETE");
        complete->setString(QBFileAttributes::PATH, path);
        complete->setInt64(QBFileAttributes::SIZE, 100);
        complete->setInt64(QBFileAttributes::PROGRESS, 100);
        complete->setInt64(QBFileAttributes::SERVABLE_PROGRESS, 100);
        complete->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
        complete->setBool(QBFileAttributes::VALID_PATH, true);
    }
    std::string urlSetIds() {
        std::unique_ptr<QBJsonData> ids(record()->getJsonClone(QBFileAttributes::URL_SET_IDS));
        return ids ? ids->serialize(-1) : "none";
    }
    // The commands posted to the engine, parsed.
    std::vector<QBData> engineCommands() {
        std::vector<QBData> commands;
        for (const std::string& text : drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
            QBData command;
            command.deserialize(text + "\r\n\r\n", false);
            commands.push_back(command);
        }
        return commands;
    }
    // The reply member of the URL: "null", the string, or "absent".
    static std::string memberOf(const CLITestApiCall& call, const std::string& url = kDownloadUrl) {
        auto json = call.json();
        const QBJsonData* value = json ? json->get(url) : nullptr;
        if (value == nullptr) {
            return "absent";
        }
        if (value->isNull()) {
            return "null";
        }
        return value->isString() ? value->asString()->getValue() : "not a string";
    }
};

// ---- Outcomes of one URL ----

TEST_F(CLIAPIRequestDownloadTest, OneUrlAgainstTheStateOfItsRecord) {
    struct Case {
        const char* name;
        const char* presetStatus;  // null: no record yet
        std::string query;
        const char* command;  // the command posted, null for none
        const char* reason;   // its "Reason" header
        const char* statusAfter;
    };
    const std::vector<Case> cases = {
        {"new record", nullptr, "", "DOWNLOAD", "", "WAITING"},
        {"complete", "COMPLETE", "", nullptr, "", "COMPLETE"},
        {"downloading", "DOWNLOADING", "", nullptr, "", "DOWNLOADING"},
        {"wait on a new record", nullptr, "&wait=1", "PAUSE", "wait_is_set", "WAITING"},
        {"disk full", "INSUFFICIENTDISKSPACE", "", "DOWNLOAD", "", "PAUSED"},
        {"paused", "PAUSED", "", "DOWNLOAD", "", "PAUSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = record()) {
            client.files.removeFile(old, false);
        }
        if (c.presetStatus != nullptr) {
            addRecord(c.presetStatus);
        }
        auto call = download(urlParam() + c.query);
        EXPECT_EQ(memberOf(*call), "null") << call->replyBody();
        std::vector<QBData> commands = engineCommands();
        if (c.command == nullptr) {
            EXPECT_TRUE(commands.empty());
        } else {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0].getMethod(), c.command);
            EXPECT_EQ(commands[0].getValue("CustomerID"), std::to_string(kRequestTestCid));
            EXPECT_EQ(commands[0].getValue("URL"), kDownloadUrl);
            if (std::string(c.command) == "DOWNLOAD") {
                EXPECT_EQ(commands[0].getValue("AppName"), "TestAgent/1.0");
            } else {
                EXPECT_EQ(commands[0].getValue("Reason"), c.reason);
            }
        }
        ASSERT_NE(record(), nullptr);
        EXPECT_EQ(record()->getString(QBFileAttributes::STATUS), c.statusAfter);
    }
}

TEST_F(CLIAPIRequestDownloadTest, CompleteFilesStillJoinTheirUrlSetOnce) {
    addRecord("COMPLETE");
    auto call = download(urlParam() + "&urlSetId=7");
    EXPECT_EQ(memberOf(*call), "null");
    EXPECT_TRUE(engineCommands().empty());
    EXPECT_EQ(urlSetIds(), "[7]");
    // Two values are no single urlSetId: nothing appended.
    download(urlParam() + "&urlSetId=8&urlSetId=9");
    EXPECT_EQ(urlSetIds(), "[7]");
}

// Offline, only downloads of requests without a customer id may go on, and only while offline
// downloads are allowed; the others are DISCONNECTED at once.
TEST_F(CLIAPIRequestDownloadTest, OfflineOnlyOfflineDownloadsAreStarted) {
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    validDomains.setDomainValidity("cdn.test", CLIValidDomains::VALID, 60);
    struct Case {
        int cid;
        bool offlineDownloads;
        bool posted;
    };
    const std::vector<Case> cases = {{0, true, true}, {0, false, false}, {kRequestTestCid, true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string url = "http://cdn.test/offline" + std::to_string(++n) + ".bin";
        client.configuration.setBool(CLIConfig::EnableOfflineDownloads.toString(), c.offlineDownloads);
        auto call = run("function=downloadFile&cid=" + std::to_string(c.cid) + "&" + urlParam(url));
        EXPECT_EQ(memberOf(*call, url), "null") << call->replyBody();
        EXPECT_EQ(engineCommands().size(), c.posted ? 1u : 0u);
        auto added = client.files.getFileAttributes(QBFileAttributes::makeFileKey(c.cid, url));
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM), c.cid == 0);
        EXPECT_EQ(added->getString(QBFileAttributes::STATUS), c.posted ? "WAITING" : "DISCONNECTED");
    }
}

TEST_F(CLIAPIRequestDownloadTest, RefusedCallsAndUrls) {
    auto none = download("");
    EXPECT_EQ(none->member("error"), "No URLs specified.");
    EXPECT_TRUE(log.contains("Received downloadFile call for CID 5 with no URLs."));

    // One bad URL does not stop the other one.
    auto mixed = download("url=ftp%3A%2F%2Fcdn.test%2Ff&" + urlParam());
    EXPECT_EQ(memberOf(*mixed, "ftp://cdn.test/f"), "Invalid URL.");
    EXPECT_EQ(memberOf(*mixed), "null");
    EXPECT_EQ(
        client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, "ftp://cdn.test/f")),
        nullptr);
    EXPECT_EQ(engineCommands().size(), 1u);
}

// serveFile's use: a file whose path still waits for its check is started all the same.
TEST_F(CLIAPIRequestDownloadTest, StreamingStartsAFileWhosePathIsNotAuthorized) {
    addRecord("WAITING");
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        record()->erase(QBFileAttributes::PATH);
        record()->setString(QBFileAttributes::CHECK_PATH, client.dir.path() + "/x.bin");
        // A request that has settled its customer.
        auto call = run("function=getFileAttributes&cid=5");
        QBJsonObject reply;
        EXPECT_TRUE(call->request->downloadUrl(kDownloadUrl, "", false, reply, false, streaming));
        EXPECT_TRUE(reply.get(kDownloadUrl)->isNull());
        std::vector<QBData> commands = engineCommands();
        ASSERT_EQ(commands.size(), streaming ? 1u : 0u);
        EXPECT_EQ(record()->test(QBFileAttributes::STREAMED), streaming);
        EXPECT_FALSE(record()->test(QBFileAttributes::VALID_PATH));
    }
}

// ---- Another account's proof in the making ----

// Another account (uid kPage) asked for the download at a path of its own: its challenge is a proof
// in the making for PendingProofWaitSec. This account's call without a path within that wait is
// answered null and starts nothing; the housekeeping pass starts nothing either until the proof
// is older, then takes the download into the cache (its path decided, the other account's check
// void and that account's note left) and starts it. A proof answered meanwhile leaves nothing to
// start; a call that asks the download to wait leaves nothing for the housekeeping to start.
TEST_F(CLIAPIRequestDownloadTest, ACallWithoutAPathWaitsForAProofInTheMakingThenHousekeepingStartsIt) {
    constexpr uid_t kPage = 4242;
    CLIBrain& brain = useBrain();
    const int64_t wait = CLIConfig::PendingProofWaitSec.calc64(client.configuration);
    ASSERT_GE(wait, 1);
    const struct {
        const char* name;
        const char* extra;    // further parameters of the call without a path
        bool proofAnswered;   // the page's proof placed the download meanwhile
        bool startedInCache;  // by the housekeeping, once the proof is older
    } cases[] = {
        {"the proof never comes", "", false, true},
        {"the proof comes in time", "", true, false},
        {"a call that asks the download to wait", "&wait=1", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/media/held" + std::to_string(++n) + ".bin";
        const int64_t asked = clock.nowUsec();
        addRecord("WAITING", url);
        CLIPathChecks::Check check;
        check.uid = kPage;
        check.token = "token";
        check.asked = check.checkPath = "/home/page/held.bin";
        CLIPathChecks::put(*record(url), check);

        auto call = download(urlParam(url) + c.extra);
        EXPECT_EQ(memberOf(*call, url), "null");
        EXPECT_TRUE(engineCommands().empty()) << "started over the proof in the making";
        EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH));
        EXPECT_TRUE(CLIPathChecks::of(*record(url), kPage).has_value());
        brain.dropVoidChecks();
        EXPECT_TRUE(engineCommands().empty()) << "started by the housekeeping within the wait";

        if (c.proofAnswered) {
            // What the page's proof leaves (CLIAPIRequest::_checkChallengeToken).
            CLIPathChecks::remove(*record(url), kPage);
            record(url)->setString(QBFileAttributes::CHECK_PATH, check.checkPath);
            record(url)->setBool(QBFileAttributes::VALID_PATH, true);
        }
        clock.setUsec(asked + (wait + 1) * 1000000);
        brain.dropVoidChecks();
        const std::vector<QBData> started = engineCommands();
        EXPECT_EQ(started.size(), c.startedInCache ? 1u : 0u);
        EXPECT_EQ(CLIPathChecks::takeVoidedNote(*record(url), kPage).has_value(), c.startedInCache);
        EXPECT_FALSE(CLIPathChecks::cacheWanted(*record(url)));
        if (c.startedInCache) {
            EXPECT_TRUE(record(url)->test(QBFileAttributes::VALID_PATH));
            EXPECT_EQ(record(url)->getString(QBFileAttributes::CHECK_PATH), "");
            EXPECT_FALSE(CLIPathChecks::anyPending(*record(url), false));
        }
        brain.dropVoidChecks();
        EXPECT_TRUE(engineCommands().empty()) << "started twice";
        clock.setUsec(asked);
    }
}

// ---- Speeds and delays ----

TEST_F(CLIAPIRequestDownloadTest, TargetSpeedAndHttpDelay) {
    struct Case {
        const char* name;
        std::string query;
        std::function<void(CLIFileAttributes&)> preset;  // on an existing record; null: none
        bool disableMaxSpeed;
        int64_t targetSpeed;
        int64_t delayHttp;
    };
    const std::vector<Case> cases = {
        {"targetspeed", "&targetspeed=512", nullptr, false, 512, 0},
        {"maxspeed with 100 % overhead", "&maxspeed=1000", nullptr, false, 2000, 0},
        {"maxspeed switched off", "&maxspeed=1000", nullptr, true, 2147483647, 0},
        {"maxspeed beyond 32 bits", "&maxspeed=2147483647", nullptr, false, 2147483647, 0},
        {"maxspeed just over the old limit", "&maxspeed=21474837", nullptr, false, 42949674, 0},
        {"targetspeed wins", "&targetspeed=3&maxspeed=1000", nullptr, false, 3, 0},
        {"none", "", nullptr, false, 2147483647, 0},
        {"stored speed kept by a reset", "&resetdownload=1",
         [](CLIFileAttributes& r) { r.setInt64(QBFileAttributes::TARGET_SPEED, 777); }, false, 777, 0},
        {"delayhttp", "&delayhttp=30", nullptr, false, 2147483647, 30},
        {"stored delay", "", [](CLIFileAttributes& r) { r.setInt64(QBFileAttributes::DELAY_HTTP, 12); },
         false, 100, 12},
        {"origin only forces no delay", "&delayhttp=30&originonly=1", nullptr, false, 2147483647, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = record()) {
            client.files.removeFile(old, false);
        }
        if (c.preset) {
            c.preset(*addRecord("PAUSED"));
        }
        client.configuration.setBool(CLIConfig::DisableMaxSpeed.toString(), c.disableMaxSpeed);
        download(urlParam() + c.query);
        ASSERT_NE(record(), nullptr);
        EXPECT_EQ(record()->calc64(QBFileAttributes::TARGET_SPEED), c.targetSpeed);
        EXPECT_EQ(record()->calc64(QBFileAttributes::DELAY_HTTP), c.delayHttp);
    }
    // The log shows the bytes of the clamped target, never a wrapped negative value.
    EXPECT_TRUE(log.contains("given 'maxspeed' of '"));
    EXPECT_FALSE(log.contains("Setting 'targetspeed' to '-"));
}

// ---- Reset and vanished files ----

TEST_F(CLIAPIRequestDownloadTest, ResetDownloadStartsAfresh) {
    const std::string partial = client.dir.path() + "/movie.bin.part";
    struct Case {
        const char* status;
        bool oldFileDeleted;
    };
    for (const Case& c : std::vector<Case>{{"PAUSED", true}, {"COMPLETE", false}}) {
        SCOPED_TRACE(c.status);
        if (auto old = record()) {
            client.files.removeFile(old, false);
        }
        client.dir.write("movie.bin.part", "partial bytes");
        auto old = addRecord(c.status);
        old->setString(QBFileAttributes::PATH, partial);
        old->setInt64(QBFileAttributes::TOTAL_RECV, 13);
        old.reset();
        auto call = download(urlParam() + "&resetdownload=1");
        EXPECT_EQ(memberOf(*call), "null");
        ASSERT_NE(record(), nullptr);
        EXPECT_EQ(record()->calc64(QBFileAttributes::TOTAL_RECV), 0);
        EXPECT_FALSE(record()->getData().contains(QBFileAttributes::OLD_PATH));
        EXPECT_EQ(QBFileExists(partial), !c.oldFileDeleted);
    }
}

TEST_F(CLIAPIRequestDownloadTest, ResetOfARecordInUseKeepsIt) {
    auto held = addRecord("PAUSED");
    held->setInt64(QBFileAttributes::TOTAL_RECV, 13);
    download(urlParam() + "&resetdownload=1");
    EXPECT_EQ(record().get(), held.get());
    EXPECT_EQ(held->calc64(QBFileAttributes::TOTAL_RECV), 13);
    EXPECT_TRUE(log.contains("File '5:" + kDownloadUrl + "' requested for reset but usecount is not 0."));
}

TEST_F(CLIAPIRequestDownloadTest, RecordsWhoseFileVanishedAreCreatedAgainAndNotStarted) {
    const std::string path = client.dir.path() + "/gone.bin";
    client.dir.write("gone.bin", "x");
    auto old = addRecord("PAUSED");
    old->setString(QBFileAttributes::PATH, path);
    old->setInt64(QBFileAttributes::TARGET_SPEED, 4321);
    old->setBool(QBFileAttributes::ORIGIN_ONLY, true);

    // Still on disk, or marked for deletion: left alone.
    EXPECT_FALSE(CLIAPIRequest::checkFileOnDisk(client.files, old));
    ASSERT_TRUE(QBFileDelete(path));
    old->setBool(QBFileAttributes::DELETE, true);
    EXPECT_FALSE(CLIAPIRequest::checkFileOnDisk(client.files, old));
    old->setBool(QBFileAttributes::DELETE, false);

    // Held elsewhere: kept, with a warning.
    auto extra = old;
    EXPECT_FALSE(CLIAPIRequest::checkFileOnDisk(client.files, old));
    EXPECT_TRUE(
        log.contains("File '5:" + kDownloadUrl + "' requested to reset but not on disk and use count > 0."));
    extra.reset();

    ASSERT_TRUE(CLIAPIRequest::checkFileOnDisk(client.files, old));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old.get(), record().get());
    EXPECT_TRUE(old->test(QBFileAttributes::RESET_DOWNLOAD));
    EXPECT_EQ(old->calc64(QBFileAttributes::TARGET_SPEED), 4321);
    EXPECT_TRUE(old->test(QBFileAttributes::ORIGIN_ONLY));
    EXPECT_EQ(old->getString(QBFileAttributes::STATUS), "WAITING");

    // A later downloadFile finds the record with its file gone again and never starts it.
    old->setString(QBFileAttributes::PATH, path);
    old.reset();
    auto call = download(urlParam());
    EXPECT_EQ(memberOf(*call), "null");
    EXPECT_TRUE(record()->test(QBFileAttributes::RESET_DOWNLOAD));
    // Instead of starting, the engine is asked to hold it.
    std::vector<QBData> commands = engineCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].getMethod(), "PAUSE");
    EXPECT_EQ(commands[0].getValue("Reason"), "wait_is_set");
}

// A poll looks for a vanished file at the moment the engine moves the finished download out of
// its ".part" name, on its own thread. The look of the old name and the rename never interleave:
// the download is not taken for gone, and its file stays at its new name. (Interleaved, the
// reset deleted the finished file at the new name the record had meanwhile.)
TEST_F(CLIAPIRequestDownloadTest, ALookForAVanishedFileNeverMeetsAMoveHalfDone) {
    const std::string target = client.dir.path() + "/moved.bin";
    const std::string part = target + ".part";
    client.dir.write("moved.bin.part", "the finished bytes");
    auto finished = addRecord("MOVING");
    finished->setString(QBFileAttributes::PATH, part);
    finished->setString(QBFileAttributes::DOT_PART_EXT, ".part");
    finished->setString(QBFileAttributes::OWNER, "root");  // the engine's look is the owner's
    CLIFileAttributes& engineSide = *finished;

    std::thread engine;
    std::atomic<bool> moved{false};
    // Runs once, when the path's folder was opened for the look: between reading the path and
    // looking at it, the engine moves the file; the look goes on once the move is done, or after a
    // while when the move waits for the look.
    std::function<void()> hook = [&] {
        engine = std::thread([&] { moved = CLIDataFile::moveIntoPlace(engineSide, target); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!moved && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    PlatformDirHandle::setOpenedHook([&](const std::string&) {
        if (hook) {
            std::function<void()> once = std::move(hook);
            hook = nullptr;
            once();
        }
    });
    EXPECT_FALSE(CLIAPIRequest::checkFileOnDisk(client.files, finished));
    PlatformDirHandle::setOpenedHook(nullptr);
    ASSERT_TRUE(engine.joinable()) << "the path was never looked at";
    engine.join();
    EXPECT_TRUE(moved);
    EXPECT_EQ(QBTestTempDir::read(target), "the finished bytes");
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record().get(), finished.get());
    EXPECT_EQ(record()->getString(QBFileAttributes::PATH), target);
    EXPECT_FALSE(record()->test(QBFileAttributes::RESET_DOWNLOAD));
}

// A finished download whose file holds other bytes (a delete check's token written over it and
// the check never completed) is fetched again by downloadFile when its file lies in the service's
// cache: the engine is asked to take it back, then to start it (it resets the record on its own
// thread, where a File of it may hold the file); one whose file has its size is not. A file at a
// path a caller named that holds other bytes is the user's edit: the call asks for the path to be
// proved again (a challenge for that path, whatever path the call names), the engine only takes
// the record back, and the download starts once the token is in the file. No file is touched here.
TEST_F(CLIAPIRequestDownloadTest, ACompleteFileOverOtherBytesIsFetchedAgain) {
    enum class Then { NOTHING, FETCHED, PROVED };
    const struct {
        const char* name;
        size_t bytes;
        bool inCache;
        Then then;
    } cases[] = {
        {"its own bytes", 100, true, Then::NOTHING},
        {"a token over it", 44, true, Then::FETCHED},
        {"longer", 150, true, Then::FETCHED},
        {"empty", 0, true, Then::FETCHED},
        {"its own bytes, at a caller's path", 100, false, Then::NOTHING},
        {"the user's edit at a caller's path", 44, false, Then::PROVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = record()) {
            client.files.removeFile(old, false);
        }
        const std::string path = (c.inCache ? client.cachePath() : client.dir.path()) + "/movie.bin";
        QBDirCreateRecursive(client.cachePath());
        ASSERT_TRUE(QBFileSave(path, std::string(c.bytes, 'x')));
        addFinishedRecord(path);
        auto call = download(urlParam() + "&path=" + QBUrlEncode(client.dir.path() + "/elsewhere.bin"));
        const std::vector<QBData> commands = engineCommands();
        switch (c.then) {
            case Then::NOTHING:
                EXPECT_EQ(memberOf(*call), "null");
                EXPECT_TRUE(commands.empty());
                EXPECT_EQ(record()->calc64(QBFileAttributes::PROGRESS), 100);
                break;
            case Then::FETCHED:
                EXPECT_EQ(memberOf(*call), "null");
                ASSERT_EQ(commands.size(), 2u);
                EXPECT_EQ(commands[0].getMethod(), "REFETCH");
                EXPECT_FALSE(commands[0].getBool("Download"));
                EXPECT_EQ(commands[1].getMethod(), "REFETCH");
                EXPECT_TRUE(commands[1].getBool("Download"));
                EXPECT_EQ(commands[1].getValue("URL"), kDownloadUrl);
                EXPECT_TRUE(record()->test(QBFileAttributes::RENEW_DATA_FILE));
                break;
            case Then::PROVED: {
                const std::string answer = memberOf(*call);
                ASSERT_EQ(answer.rfind("Challenge:", 0), 0u) << answer;
                ASSERT_EQ(commands.size(), 1u);
                EXPECT_EQ(commands[0].getMethod(), "REFETCH");
                EXPECT_FALSE(commands[0].getBool("Download"));
                const std::optional<CLIPathChecks::Check> pending = CLIPathChecks::of(*record(), ::geteuid());
                ASSERT_TRUE(pending.has_value());
                EXPECT_EQ(pending->checkPath, path);
                // The token in the file proves it: the download starts (into a new file, which the
                // engine makes).
                ASSERT_TRUE(QBFileSave(path, answer.substr(10)));
                auto again = download(urlParam());
                EXPECT_EQ(memberOf(*again), "null");
                const std::vector<QBData> started = engineCommands();
                ASSERT_FALSE(started.empty());
                EXPECT_TRUE(started.back().getBool("Download")) << started.back().getMethod();
                EXPECT_FALSE(CLIEngineQueue::needsPathProof(*record()));
                EXPECT_EQ(qbtest::readFile(path), answer.substr(10))
                    << "the token file is the data file, left to the engine";
                break;
            }
        }
        EXPECT_EQ(record()->getString(QBFileAttributes::STATUS), "COMPLETE");
        if (c.then != Then::PROVED) {
            EXPECT_EQ(QBFileSize(path), static_cast<int64_t>(c.bytes));
        }
        EXPECT_EQ(record()->getString(QBFileAttributes::PATH), path) << "a placed download stays where it is";
    }
}

// A player's serveFile of such a download (a file at a caller's path that holds the user's edit)
// can answer no challenge: it is asked none, so the caller's next downloadFile gets the challenge
// rather than the failed check of a token nobody was given; and a token pending for that caller
// stays through another player's call, to prove the path once it is in the file.
TEST_F(CLIAPIRequestDownloadTest, AStreamingCallLeavesTheProofOfAnEditedFileToTheCaller) {
    const std::string path = client.dir.path() + "/movie.bin";
    ASSERT_TRUE(QBFileSave(path, std::string(44, 'x')));
    addFinishedRecord(path);
    // A request that has settled its customer, as serveFile's is.
    auto player = run("function=getFileAttributes&cid=" + std::to_string(kRequestTestCid));
    const auto stream = [&] {
        QBJsonObject reply;
        EXPECT_TRUE(player->request->downloadUrl(kDownloadUrl, "", false, reply, false, true));
    };
    stream();
    EXPECT_TRUE(CLIEngineQueue::needsPathProof(*record()));
    EXPECT_FALSE(CLIPathChecks::anyPending(*record(), false));

    const std::string challenge = memberOf(*download(urlParam()));
    ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge;
    stream();
    const std::optional<CLIPathChecks::Check> pending = CLIPathChecks::of(*record(), ::geteuid());
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->token, challenge.substr(10));
    ASSERT_TRUE(QBFileSave(path, challenge.substr(10)));
    EXPECT_EQ(memberOf(*download(urlParam())), "null");
    EXPECT_FALSE(CLIEngineQueue::needsPathProof(*record()));
    engineCommands();
}

// ---- Resume links ----

TEST_F(CLIAPIRequestDownloadTest, ResumeFileNamesAreStoredAsPlainNames) {
    struct Case {
        std::string given;  // query text of resumefilename; empty: absent
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"..%2F..%2F.bashrc", "bashrc"},    {"a%2Fb", "ab"},   {"..", "movie.bin"},
        {"Season%201.mp4", "Season 1.mp4"}, {"", "movie.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string query = urlParam() + "&resumeurl=" + QBUrlEncode("http://cdn.test/page");
        if (!c.given.empty()) {
            query += "&resumefilename=" + c.given;
        }
        download(query);
        const std::string stored = record()->getString(QBFileAttributes::RESUME_FILENAME);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(stored.find('/'), std::string::npos);
        EXPECT_EQ(stored.find(".."), std::string::npos);
        EXPECT_EQ(record()->getString(QBFileAttributes::RESUME_URL), "http://cdn.test/page");
    }
}

// A deleteFile that finds the download in use asks its holders to let go of it ("closeForDelete"),
// and the engine pauses a running download for the deletion. A download asked for since keeps it:
// the request is void, and a DOWNLOAD is posted also for a running download, which the engine may
// have paused for the request just before.
TEST_F(CLIAPIRequestDownloadTest, ADownloadAskedForVoidsTheCloseForADeletion) {
    for (const char* status : {"DOWNLOADING", "WAITING", "PAUSED"}) {
        SCOPED_TRACE(status);
        if (auto old = record()) {
            client.files.removeFile(old, false);
        }
        addRecord(status)->setBool(QBFileAttributes::CLOSE_FOR_DELETE, true);
        auto call = download(urlParam());
        EXPECT_EQ(memberOf(*call), "null") << call->replyBody();
        EXPECT_FALSE(record()->test(QBFileAttributes::CLOSE_FOR_DELETE));
        const std::vector<QBData> commands = engineCommands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].getMethod(), "DOWNLOAD");
    }
}

// With the housekeeping thread lent: every call naming a file re-arms its auto-pause, and a new
// download request takes a deletion mark back so that the pass keeps the record.
TEST_F(CLIAPIRequestDownloadTest, HousekeepingAutoPauseAndDeletionMark) {
    CLIBrain& brain = useBrain();
    const std::string plain = "http://cdn.test/media/plain.bin";
    download(urlParam() + "&autopause=30");
    download(urlParam(plain));
    EXPECT_EQ(brain.getAutoPause().getPauseTime(record()->getKey()), clock.nowUsec() + 30000000);
    EXPECT_EQ(brain.getAutoPause().getPauseTime(record(plain)->getKey()), -1) << "no auto-pause asked";

    clock.advanceSeconds(20);
    run("function=getFileAttributes&cid=" + std::to_string(kRequestTestCid) + "&" + urlParam());
    EXPECT_EQ(brain.getAutoPause().getPauseTime(record()->getKey()), clock.nowUsec() + 30000000);

    brain.markFileForDeletion(record(plain), true);
    ASSERT_EQ(brain.getDeleteFileA().getQueuedKeys(), std::vector<std::string>{record(plain)->getKey()});
    download(urlParam(plain));
    EXPECT_FALSE(record(plain)->test(QBFileAttributes::DELETE));
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_NE(record(plain), nullptr);

    // An autopause the housekeeping sent and the engine has not applied yet: a page's call takes
    // it back (the engine then drops it); a look at the download does not.
    record()->setBool(QBFileAttributes::AUTO_PAUSE_QUEUED, true);
    run("function=getFileAttributes&cid=" + std::to_string(kRequestTestCid) + "&" + urlParam());
    EXPECT_TRUE(record()->test(QBFileAttributes::AUTO_PAUSE_QUEUED));
    download(urlParam() + "&autopause=30");
    EXPECT_FALSE(record()->test(QBFileAttributes::AUTO_PAUSE_QUEUED));
}

}  // namespace
