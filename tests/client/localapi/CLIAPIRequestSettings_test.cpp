/*
 * Drives API calls for prompts, user settings, uninstall and periodic tasks, and checks the JSON
 * replies together with their side effects: queue entries, global flags and log lines. The direct
 * tests build a request over the fixture's client objects, run update() once and then drain the
 * command queues; global data and records carry over between the calls of a test. Draining empties
 * a queue, so one step's commands are not counted in the next. The periodic-task test uses HTTP
 * connections to the local server instead, plays the thread that answers on the server's queue,
 * and moves the clock by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGUIStatusStandIn.h"
#include "CLIGlobalData.h"
#include "CLILocalServerTestSupport.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBJson.h"
#include "QBPersistentData.h"
#include "QBTestHttpConnection.h"

namespace {

const char* const kGui = CLISharedData::GUI_MANAGER_QUEUE;

class CLIAPIRequestSettingsTest : public CLIAPIRequestFixture {
protected:
    // A call with the stand-in bridge and the registrations, run once.
    std::unique_ptr<CLITestApiCall> api(const std::string& query, const std::vector<std::string>& headers = {}) {
        auto call = makeCall(query, kPort, headers);
        // Both pointers have to be set before update(), which does the work of the call and writes
        // the response.
        call->request->setGUIStatus(&gui);
        call->request->setDownloadRequests(&downloadRequests);
        call->request->update();
        return call;
    }
    // The reply equals the JSON text.
    static void expectReply(const CLITestApiCall& call, const std::string& json) {
        // Both sides are parsed, so spacing in the reply does not matter. A failed ASSERT leaves
        // only this helper; the test that called it goes on.
        auto expected = qbtest::parse(json);
        auto actual = call.json();
        ASSERT_TRUE(actual) << call.replyBody();
        EXPECT_TRUE(actual->equals(expected.get())) << call.replyBody() << " instead of " << json;
    }
    // The first lines of the queue's entries (the queue is emptied).
    std::vector<std::string> commands(const char* queue) {
        std::vector<std::string> methods;
        for (const std::string& entry : drain(queue)) {
            // An entry without a line break is kept whole, because find() then gives npos and
            // substr() takes everything.
            methods.push_back(entry.substr(0, entry.find("\r\n")));
        }
        return methods;
    }
    void setUploadsPaused(bool paused) {
        if (paused) {
            // -1 stands for a pause without an end; erasing the value is how the tests get enabled
            // uploads.
            client.globalData.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, -1);
        } else {
            client.globalData.erase(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME);
        }
    }
    CLIFileCollection::FileRecord addRecord(int cid, const std::string& url) {
        // The argument order differs: addFile takes the URL before the cid, makeFileKey the cid
        // before the URL. The returned record is the stored one, so attributes set on it are seen
        // by later calls.
        EXPECT_TRUE(client.files.addFile(url, cid, 0, false, false, "", 0));
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
    }

    CLIGUIStatusStandIn gui;
    CLIAPIDownloadRequestCollection downloadRequests;
};

// ---- Prompts ----

TEST_F(CLIAPIRequestSettingsTest, PromptsAreShownOnlyWhenNothingIsPendingAndTheEulaStateFits) {
    // The reply is null whether or not a prompt is shown, so the queue is what tells the cases
    // apart. In pendingKind, -1 means that no prompt is open, 0 the licence prompt and 1 the
    // uploads prompt. Either kind holds back a new prompt: kind 1 stops the licence, kind 0 stops
    // the uploads.
    struct Case {
        const char* name;
        const char* function;
        bool accepted;
        bool uploadsPaused;
        int pendingKind;
        std::vector<std::string> posted;
    };
    const std::vector<Case> cases = {
        {"licence shown", "promptEULA", false, false, -1, {"PROMPTEULA"}},
        {"licence already accepted", "promptEULA", true, false, -1, {}},
        {"licence while a prompt is pending", "promptEULA", false, false, 1, {}},
        {"uploads shown", "promptEnableUploads", true, true, -1, {"PROMPTENABLEUPLOADS"}},
        {"uploads before the licence", "promptEnableUploads", false, true, -1, {}},
        {"uploads already enabled", "promptEnableUploads", true, false, -1, {}},
        {"uploads while the licence is pending", "promptEnableUploads", true, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole state is set again for every row, so no row depends on what the one before it
        // left behind.
        client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, c.accepted);
        setUploadsPaused(c.uploadsPaused);
        gui.promptKind = c.pendingKind;
        auto call = api(std::string("function=") + c.function);
        expectReply(*call, R"({"result":null})");
        EXPECT_EQ(commands(kGui), c.posted);
    }
    // The log gathers the lines of the whole loop. This one can only come from the row with the
    // accepted licence and no prompt open, the next one from the last row, the only one with kind
    // 0.
    EXPECT_TRUE(log.contains("Skipping EULA prompt: pending = false; accepted = true; promptType = -1"));
    EXPECT_TRUE(log.contains("Skipping uploads prompt: pending = true; accepted = true; enabled = false; "
                             "promptType = 0"));
}

// Licence and uploads state stay fixed here, so only the pending flag can change: kind 1 gives
// pending false to the licence query and true to the uploads query, and kind 0 the reverse.
TEST_F(CLIAPIRequestSettingsTest, SelectionStatusCountsOnlyItsOwnPromptKind) {
    struct Case {
        const char* function;
        int pendingKind;
        std::string reply;
    };
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    setUploadsPaused(true);
    const std::vector<Case> cases = {
        {"getEulaSelectionStatus", -1, R"({"pending":false,"accepted":true})"},
        {"getEulaSelectionStatus", 0, R"({"pending":true,"accepted":true})"},
        {"getEulaSelectionStatus", 1, R"({"pending":false,"accepted":true})"},
        {"getEnableUploadsSelectionStatus", 1, R"({"pending":true,"enabled":false})"},
        {"getEnableUploadsSelectionStatus", 0, R"({"pending":false,"enabled":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.pendingKind));
        gui.promptKind = c.pendingKind;
        expectReply(*api(std::string("function=") + c.function), c.reply);
    }
}

TEST_F(CLIAPIRequestSettingsTest, PathSelectionStatusPollsTheDialogueThenTheRecordOfTheCidParameter) {
    // The same URL is stored under customers 0 and 7 with opposite VALID_PATH values, so the reply
    // shows which of the two records was read.
    addRecord(0, "http://h.example/zero")->setBool(QBFileAttributes::VALID_PATH, false);
    addRecord(7, "http://h.example/zero")->setBool(QBFileAttributes::VALID_PATH, true);
    addRecord(0, "http://h.example/valid")->setBool(QBFileAttributes::VALID_PATH, true);
    // Set 42 has a dialogue open. Its query names a URL with a valid path, yet the reply holds
    // only the pending flag, because the dialogue is looked at before the record.
    gui.saveAsPending.insert(42);
    struct Case {
        std::string query;
        std::string reply;
        std::string warning;
    };
    // Naming cid twice does not select customer 7: the reply is false, as in customer 0's record,
    // while customer 7's holds true. A URL without a record leaves hasvalidpath out instead of
    // giving false.
    const std::vector<Case> cases = {
        {"url=http://h.example/valid", R"({"error":"No urlSetId"})", "No UrlSetId in getPathSelectionStatus."},
        {"urlSetId=42&url=http://h.example/valid", R"({"pending":true})", ""},
        {"urlSetId=43&url=http://h.example/valid", R"({"pending":false,"hasvalidpath":true})", ""},
        {"urlSetId=43&url=http://h.example/zero", R"({"pending":false,"hasvalidpath":false})",
         "Valid path not set for http://h.example/zero"},
        {"urlSetId=43&url=http://h.example/zero&cid=7&cid=7", R"({"pending":false,"hasvalidpath":false})", ""},
        {"urlSetId=43&url=http://h.example/none", R"({"pending":false})",
         "File attributes not set for http://h.example/none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Cleared per row so that a warning can only come from this row's call. Rows with an empty
        // warning do not check the log.
        log.clear();
        expectReply(*api("function=getPathSelectionStatus&" + c.query), c.reply);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
    // The record of customer 7 is found when the parameter names it once.
    setCustomer(7, {"example.com"}, {});
    // The Referer matches the domain just stored for customer 7. With cid given once, the reply
    // turns true, the value of that customer's record.
    expectReply(*api("function=getPathSelectionStatus&urlSetId=43&url=http://h.example/zero&cid=7",
                     {"Referer: http://example.com/"}),
                R"({"pending":false,"hasvalidpath":true})");
}

// ---- Settings ----

TEST_F(CLIAPIRequestSettingsTest, UpdateUserSettingsReloadsUserDatAndStopsSharingWhenUploadsArePaused) {
    // Points the settings lookup at the temporary folder. No user.dat has been written there yet,
    // so the first call reports a load failure and must leave the download queue empty.
    client.globalData.setString(CLIGlobalData::INSTALL_PATH, client.dir.path());
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    expectReply(*api("function=updateUserSettings"), R"({"result":"Unable to load user settings file"})");
    EXPECT_TRUE(commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());

    // 0 means not paused: the file loads, but neither the download manager nor the online manager
    // is told anything.
    client.dir.write("user.dat", "UploadsPausedUntil = 0\n");
    expectReply(*api("function=updateUserSettings"), R"({"result":null})");
    EXPECT_TRUE(commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
    EXPECT_TRUE(commands(CLISharedData::ONLINE_MANAGER_QUEUE).empty());

    // With -1 the reload has three effects: the download manager is told to drop its files, the
    // online manager gets the new upload status 0, and ALL_FILES_REMOVED is set.
    client.dir.write("user.dat", "UploadsPausedUntil = -1\n");
    expectReply(*api("function=updateUserSettings"), R"({"result":null})");
    EXPECT_EQ(commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE), std::vector<std::string>{"REMOVEALLFILES"});
    const std::vector<std::string> online = drain(CLISharedData::ONLINE_MANAGER_QUEUE);
    ASSERT_EQ(online.size(), 1u);
    QBData update;
    // deserialize returns 0 when the text cannot be read, so the checks below would have nothing
    // to look at.
    ASSERT_NE(update.deserialize(online[0], false), 0u);
    EXPECT_EQ(update.getMethod(), "QBP/1.0 CLI_CN_CONFIG_UPDATE");
    EXPECT_EQ(update.getValue("UploadStatus"), "0");
    EXPECT_TRUE(client.globalData.test(CLIGlobalData::ALL_FILES_REMOVED));
}

// ---- Uninstall ----

TEST_F(CLIAPIRequestSettingsTest, UninstallKeepsTheRemovalMessageAcrossARestart) {
    // The records cover three edge cases for the list of links: a name used twice, a name
    // containing a comma, and a record with no resume name.
    addRecord(0, "http://h.example/a")->setString(QBFileAttributes::RESUME_FILENAME, "a.mp4");
    addRecord(0, "http://h.example/b")->setString(QBFileAttributes::RESUME_FILENAME, "b, c.mp4");
    addRecord(0, "http://h.example/c")->setString(QBFileAttributes::RESUME_FILENAME, "a.mp4");
    addRecord(0, "http://h.example/d");

    // Without removing=true the message counts as sent at once: nothing is queued for the online
    // manager or the bridge, and the request ID is echoed as text.
    auto plain = api("function=uninstall&requestID=3", {"User-Agent: Remover/1.0"});
    expectReply(*plain, R"({"requestID":"3"})");
    EXPECT_TRUE(client.globalData.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    EXPECT_EQ(client.globalData.onlineOnlyCommandListSize(), 0u);
    EXPECT_TRUE(drain(kGui).empty());

    // With removing=true the flag goes back to false, since a message now waits in the online-only
    // list.
    expectReply(*api("function=uninstall&removing=true", {"User-Agent: Remover/1.0"}), "{}");
    EXPECT_FALSE(client.globalData.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    // This local hides the fixture's gui member for the rest of the test.
    const std::vector<std::string> gui = drain(kGui);
    ASSERT_EQ(gui.size(), 1u);
    QBData links;
    ASSERT_NE(links.deserialize(gui[0], false), 0u);
    EXPECT_EQ(links.getMethod(), "DELETERESUMELINKS");
    std::vector<std::string> names;
    links.getListValue("resumeFileNames", names);
    // Four records give two names: a.mp4 appears once, the record without a name adds nothing, and
    // the comma does not split "b, c.mp4" in two.
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b, c.mp4"}));

    // The state file carries the message over a restart, still unsent.
    const std::string path = client.dir.path() + "/state.json";
    QBPersistentData writer({{"globaldata", &client.globalData}}, path);
    ASSERT_TRUE(writer.saveAll());
    // A second global data object plays the restarted client. It is registered under the same
    // name, globaldata, as the one that was saved, so what it holds after load() came from the
    // file.
    CLIGlobalData restarted(client.configuration);
    QBPersistentData reader({{"globaldata", &restarted}}, path);
    reader.load();
    EXPECT_FALSE(restarted.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    ASSERT_EQ(restarted.onlineOnlyCommandListSize(), 1u);
    QBData message;
    // AppName is taken from the User-Agent header of the call that asked for the removal.
    ASSERT_NE(message.deserialize(restarted.onlineOnlyCommandListPopFront(), false), 0u);
    EXPECT_EQ(message.getMethod(), "QBP/1.0 CLI_CN_UNINSTALL");
    EXPECT_EQ(message.getValue("AppName"), "Remover/1.0");
    EXPECT_EQ(message.getValue("Removed"), "true");
}

// ---- Periodic tasks, with the local server and the housekeeping thread played on its queue ----

class CLIAPIRequestPeriodicTasksTest : public CLILocalServerFixture {
protected:
    // Keep-alive matters because the test sends more than one request over the same connection.
    static std::string get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    }
    // The housekeeping thread's answer.
    void answer(bool success, int64_t starttime) {
        // The start time is the moment the test noted after the command was queued; the end is one
        // microsecond later. The server picks the entry up from its own queue on a later pass.
        QBData done("RUN_PERIODIC_TASKS_DONE");
        done.setValue("success", success ? "true" : "false");
        done.setValue("starttime", starttime);
        done.setValue("endtime", starttime + 1);
        client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE, done.serialize());
    }
};

// The first request gets its reply only after the answer arrives, and both outcomes of the answer
// are played. The second row also proves that the throttle has run out, since its request must
// reach the housekeeping queue again.
TEST_F(CLIAPIRequestPeriodicTasksTest, TheRequestWaitsForTheHousekeepingThreadAndThrottlesOthers) {
    startManual();
    struct Case {
        bool success;
        const char* reply;
    };
    for (const Case& c : {Case{true, R"({"result":null})"},
                          Case{false, R"({"result":"Error while running periodic operations"})"}}) {
        SCOPED_TRACE(c.reply);
        qbtest::HttpConnection waiting(static_cast<uint16_t>(port));
        qbtest::HttpConnection other(static_cast<uint16_t>(port));
        pass();
        pass();
        ASSERT_TRUE(waiting.send(get("/api?function=runPeriodicTasks")));
        pass();
        pass();
        const std::vector<std::string> brain = drain(CLISharedData::BRAIN_QUEUE);
        ASSERT_EQ(brain.size(), 1u);
        EXPECT_EQ(brain[0].substr(0, brain[0].find("\r\n")), "RUN_PERIODIC_TASKS");
        const int64_t started = clock.nowUsec();

        // Parked; a second caller 1.5 s later is throttled at once and asks for nothing.
        clock.advanceUsec(1500000);
        pass();
        // No reply may be there yet, as nobody has answered; the short wait keeps this negative
        // check quick.
        EXPECT_FALSE(waiting.read(false, 50).complete);
        ASSERT_TRUE(other.send(get("/api?function=runPeriodicTasks")));
        pass();
        pass();
        EXPECT_EQ(other.read().body, R"({"result":"Running of periodic tasks is throttled"})");
        // A throttled caller must not start a second run.
        EXPECT_TRUE(drain(CLISharedData::BRAIN_QUEUE).empty());

        answer(c.success, started);
        pass();
        pass();
        EXPECT_EQ(waiting.read().body, c.reply);

        // The waiting request's last pass pushed the throttle forward: calls pass again 2 s after it.
        clock.advanceUsec(1999999);
        // One microsecond short of 2,000,000 the call is still refused. The last microsecond is
        // added below, so the next row's request comes exactly 2 s after the waiting request
        // finished; it passes, which shows that the refused call did not extend the throttle.
        ASSERT_TRUE(other.send(get("/api?function=runPeriodicTasks")));
        pass();
        pass();
        EXPECT_EQ(other.read().body, R"({"result":"Running of periodic tasks is throttled"})");
        clock.advanceUsec(1);
    }
}

}  // namespace
