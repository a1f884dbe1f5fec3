// The user-interface bridge against the stand-in program (tests/programs/fake_qbwinui): what
// each command makes it start and with which arguments and request, how each reply is used,
// the bounds of an exchange, and the main loop's dispatch and ends.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIGUIManager.h"
#include "CLIProxyManager.h"
#include "CLIRegistryTestSupport.h"
#include "QBAbort.h"
#include "QBData.h"
#include "QBLogCapture.h"
#include "QBPlatformSystemRoots.h"
#include "QBTestFakeUi.h"
#include "QBTestProgram.h"
#include "QBTimeTestClock.h"

namespace {

using Call = qbtest::FakeUi::Call;
using Clock = std::chrono::steady_clock;

class CLIGUIManagerTest : public CLIRegistryTestFixture {
protected:
    CLIGUIManagerTest() {
        // Opens the CLI_GUI_MANAGER channel at every level, because many tests tell one outcome
        // from another only by the text the bridge logs there.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_GUI_MANAGER,*");
        bridge.setProgramPath(qbtest::FakeUi::program());
        // The limit is in microseconds, so this is 10 seconds: ample for a program that answers,
        // and lowered by the test that wants the limit to be reached.
        bridge.setExchangeLimit(10000000);
        // Replaces the deletion of a record with a note of its key, so a test can compare which
        // records would go and in which order.
        bridge.setDeletionMarker(
            [this](const std::shared_ptr<CLIFileAttributes>& record) { marked.push_back(record->getKey()); });
    }

    // Only queues the entry; nothing is handled until runPass() or run() takes it. The overload
    // for plain text exists so that an entry which is no well-formed command can be queued too.
    void post(const QBData& command) { client.sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, command.serialize()); }
    void post(const std::string& entry) { client.sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, entry); }
    static QBData command(const std::string& name, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        QBData data(name);
        for (const auto& [header, value] : headers) {
            data.setValue(header, value);
        }
        return data;
    }
    // The verbs and arguments of the program's starts so far.
    std::vector<std::vector<std::string>> starts() const {
        // Covers the whole life of the fixture, not just the last pass. A test that loops over
        // cases has to cut off the starts of earlier cases itself.
        std::vector<std::vector<std::string>> out;
        for (const Call& call : ui.calls()) {
            out.push_back(call.arguments);
        }
        return out;
    }
    // A file in the test folder with the given mode.
    std::string file(const std::string& name, mode_t mode) {
        // The mode is set after the write, since a mode given at creation would be narrowed by the
        // umask and the tests depend on exact execute bits.
        client.dir.write(name, "content");
        const std::string path = client.dir.path() + "/" + name;
        ::chmod(path.c_str(), mode);
        return path;
    }

    qbtest::FakeUi ui;
    CLIDownloadTestClient client;
    CLIProxyManager proxy{client.configuration, client.globalData};
    CLIGUIManager bridge{client.sharedData, client.globalData, nullptr, client.files, &proxy};
    std::vector<std::string> marked;
    QBLogCapture log;
};

TEST_F(CLIGUIManagerTest, OpenFileAsksThenShowsAndOnlyAnExactOkCounts) {
    // The name holds blanks, both kinds of quotes and parentheses. As the recorded arguments must
    // equal it exactly, a command line that split or quoted the name would fail here.
    const std::string plain = file("it's a \"report\" (1).txt", 0644);
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because one reply contains a NUL and needs its
        // length kept.
        std::string confirm;  // the reply to "o"
        std::vector<std::vector<std::string>> starts;
        const char* logged;
    };
    // The last reply is 11 bytes long: "OK", a NUL and the 8 letters of "trailing". It has to
    // count as "OK", so the comparison is of the text before the NUL, while "ok" fails because
    // case matters. "l" is started only after an agreed "o".
    const std::vector<Case> cases = {
        {"agreed", "OK", {{"o", plain}, {"l", plain}}, nullptr},
        {"lower case declines", "ok", {{"o", plain}}, "User cancelled launching '"},
        {"anything else declines", "No", {{"o", plain}}, "User cancelled launching '"},
        {"NUL ends the reply", std::string("OK\0trailing", 11), {{"o", plain}, {"l", plain}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.setReply("o", c.confirm);
        ui.setReply("l", "OK");
        // The program's record of calls keeps growing over the cases, so the number made before
        // this one is remembered and that many are dropped below.
        const size_t before = ui.calls().size();
        log.clear();
        post(command("OPENFILE", {{"filename", plain}}));
        bridge.runPass();
        std::vector<std::vector<std::string>> made = starts();
        made.erase(made.begin(), made.begin() + static_cast<long>(before));
        EXPECT_EQ(made, c.starts);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // A launch that fails is reported with the program's text.
    ui.setReply("o", "OK");
    // Any text other than "OK" from "l" is taken as the error message, which has to reach the log
    // together with the file's name.
    ui.setReply("l", "no viewer for this type");
    post(command("OPENFILE", {{"filename", plain}}));
    bridge.runPass();
    EXPECT_TRUE(log.contains("Couldn't launch file '" + plain + "', got error: no viewer for this type"));
}

// Each name is refused before the program is asked at all, so the user doesn't even see the
// question. The cases are an execute bit for the owner, one for the group alone, a symbolic link,
// a folder, a missing file and an empty name.
TEST_F(CLIGUIManagerTest, OpenFileNeverStartsTheProgramForWhatCouldRun) {
    ui.setReply("OK");
    // Mode 0644 is the mode of the file that the test above does open, so the link to it can only
    // be refused for being a link.
    const std::string target = file("data.bin", 0644);
    const std::string link = client.dir.path() + "/link.bin";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // In 0654 the owner has read and write only and the 5 gives the group read and execute, so a
    // check of the owner's bit alone would let this file through.
    for (const std::string& name : {file("tool.sh", 0755), file("group-run.bin", 0654), link,
                                    client.dir.path(), client.dir.path() + "/missing.bin", std::string()}) {
        SCOPED_TRACE(name);
        post(command("OPENFILE", {{"filename", name}}));
        bridge.runPass();
    }
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_TRUE(log.contains("Trying to open empty filename. Ignoring."));
}

TEST_F(CLIGUIManagerTest, ProxyCredentialsReplies) {
    struct Case {
        const char* reply;
        bool stored;
        const char* logged;
    };
    // Only "Ok" stores the credentials. Valid JSON without a status, text that is no JSON and an
    // empty reply each take a path with its own message, so a failure can be told from a cancelled
    // dialog.
    const std::vector<Case> cases = {
        {R"({"StatusCode":"Ok","Username":"ann","Password":"pw"})", true, nullptr},
        {R"({"StatusCode":"Canceled"})", false, "Proxy credentials dialog canceled by user"},
        {R"({"StatusCode":"Error"})", false, "Error occurred when retrieving proxy credentials"},
        {R"({"StatusCode":"Maybe"})", false, "Unknown status code Maybe returned"},
        {R"({"Username":"ann"})", false, "No field 'StatusCode' returned"},
        {"not json", false, "JSON error occurred: "},
        {"", false, "Proxy credentials dialog failed silently"},
    };
    // The loop asks for the same proxy seven times, so the retry limit is put far above that to
    // keep it from affecting the later cases.
    client.configuration.setInt64("MaxProxyCredentialsRetries", 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Drops what the first case stored; otherwise get() would still find "ann" in the cases
        // that expect nothing.
        proxy.remove("proxy-a:8080");
        ui.setReply("p", c.reply);
        log.clear();
        proxy.requestNew("proxy-a:8080", "", "");
        ASSERT_EQ(proxy.getCredentialsRequestUrl(), "proxy-a:8080");
        // No command is posted here: the pass itself looks for an open request at the proxy
        // manager and asks the user about it.
        bridge.runPass();
        EXPECT_EQ(ui.calls().back().arguments, (std::vector<std::string>{"p", "proxy-a:8080"}));
        EXPECT_EQ(ui.calls().back().request, "");
        EXPECT_EQ(proxy.getCredentialsRequestUrl(), "");  // answered either way
        std::string user;
        std::string password;
        EXPECT_EQ(proxy.get("proxy-a:8080", user, password), c.stored);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(CLIGUIManagerTest, SaveAsShowsTheFirstNameAndDeletesWhatTheUserDidNotSave) {
    // The name shown is the last part of the URL with its escapes kept, hence "a%20b.bin" below
    // and not "a b.bin".
    const std::string first = "http://origin.test/a%20b.bin";
    const std::string second = "http://origin.test/z.bin";
    ASSERT_TRUE(client.files.addFile(first, 7, 0, false, false, "", 0));
    ASSERT_TRUE(client.files.addFile(second, 7, 0, false, false, "", 0));
    // The message is a JSON object whose members are the URLs. The second URL is written first on
    // purpose: the name shown and the order of deletion follow the sorted members, not the order
    // in the text. The cid of 7 matches the records added above and forms the start of their keys.
    const QBData saveAs = command("SAVEAS", {{"cid", "7"}, {"urlsetid", "42"},
                                              {"msg", "{\"" + second + "\":{},\"" + first + "\":{}}"}});

    // A choice: the request is the whole command, nothing is deleted.
    bridge.pushToSaveAsPendingSet(42);
    ui.setReply("s", "/home/user/Downloads");
    post(saveAs);
    bridge.runPass();
    ASSERT_EQ(ui.calls().size(), 1u);
    EXPECT_EQ(ui.calls()[0].arguments, (std::vector<std::string>{"s", "a%20b.bin"}));
    EXPECT_EQ(ui.calls()[0].request, saveAs.serialize());
    EXPECT_TRUE(marked.empty());
    EXPECT_FALSE(bridge.isSaveAsPending(42));

    // Cancelled: both records go.
    bridge.pushToSaveAsPendingSet(42);
    // An empty reply stands for a cancelled dialog, whereas any folder name counts as a choice.
    ui.setReply("s", "");
    post(saveAs);
    bridge.runPass();
    EXPECT_TRUE(log.contains("User cancelled dialog, not downloading."));
    EXPECT_EQ(marked, (std::vector<std::string>{"7:" + first, "7:" + second}));
    EXPECT_FALSE(bridge.isSaveAsPending(42));

    // An empty set starts nothing; a message that is no object keeps the set pending.
    marked.clear();
    const size_t startsBefore = ui.calls().size();
    bridge.pushToSaveAsPendingSet(43);
    post(command("SAVEAS", {{"cid", "7"}, {"urlsetid", "43"}, {"msg", "{}"}}));
    // Both commands are queued before the one runPass() below, which also shows that a pass goes
    // on to the next command after one it could not use. "[1]" is valid JSON but an array, so no
    // URLs can be taken from it.
    bridge.pushToSaveAsPendingSet(44);
    post(command("SAVEAS", {{"cid", "7"}, {"urlsetid", "44"}, {"msg", "[1]"}}));
    bridge.runPass();
    EXPECT_EQ(ui.calls().size(), startsBefore);
    EXPECT_TRUE(marked.empty());
    EXPECT_FALSE(bridge.isSaveAsPending(43));
    EXPECT_TRUE(bridge.isSaveAsPending(44));
    EXPECT_TRUE(log.contains("Could not deserialize the Json message"));
}

// The arguments carry only a verb and a fixed word. File names and URLs travel in the request,
// which is the serialized command unchanged. One pass handles both commands in the order they were
// queued.
TEST_F(CLIGUIManagerTest, ResumeLinksHandTheCommandOver) {
    const QBData create = command("CREATERESUMELINK", {{"resumeFileName", "a b.bin"}, {"resumeUrl", "http://x/"}});
    const QBData remove = command("DELETERESUMELINKS", {{"resumeFileNames", "a b.bin"}});
    post(create);
    post(remove);
    bridge.runPass();
    ASSERT_EQ(ui.calls().size(), 2u);
    EXPECT_EQ(ui.calls()[0].arguments, (std::vector<std::string>{"c", "createResumeLink"}));
    EXPECT_EQ(ui.calls()[0].request, create.serialize());
    EXPECT_EQ(ui.calls()[1].arguments, (std::vector<std::string>{"d", "deleteResumeLink"}));
    EXPECT_EQ(ui.calls()[1].request, remove.serialize());
}

TEST_F(CLIGUIManagerTest, AcceptedPromptStaysPendingUntilALaterRunOfThePeriodicTasks) {
    // Fixes the time of acceptance at 1000000000, the value that the start times further down are
    // compared with.
    QBTimeTestClock clock(1000000000);
    client.dir.write("user.dat", "");
    client.globalData.setString(CLIGlobalData::INSTALL_PATH, client.dir.path());
    ui.setReply("e", R"({"success":true,"accepted":true,"message":""})");
    post(command("PROMPTEULA"));
    bridge.runPass();
    EXPECT_EQ(starts(), (std::vector<std::vector<std::string>>{{"e", "promptEULA"}}));
    // Starts at a value that is no kind of prompt, so the comparison below proves that
    // getPromptStatus() filled it in.
    int kind = -1;
    EXPECT_TRUE(bridge.getPromptStatus(kind));
    EXPECT_EQ(kind, ICLIGUIStatus::PROMPT_EULA);
    std::string entry;
    // Acceptance makes the bridge ask for a run of the periodic tasks, and the prompt stays open
    // until such a run is reported as done.
    ASSERT_TRUE(client.sharedData.dequeue(CLISharedData::BRAIN_QUEUE, entry));
    EXPECT_EQ(entry, "RUN_PERIODIC_TASKS\r\n\r\n");

    // A second prompt of either kind is skipped while this one is open.
    post(command("PROMPTENABLEUPLOADS"));
    bridge.runPass();
    EXPECT_EQ(ui.calls().size(), 1u);
    EXPECT_TRUE(log.contains("Skipping enable-uploads prompt because a prompt is already pending"));

    // A run that began before the acceptance does not close it; one that began at it does.
    post(command("RUN_PERIODIC_TASKS_DONE", {{"success", "true"}, {"starttime", "999999999"}, {"endtime", "1"}}));
    bridge.runPass();
    EXPECT_TRUE(bridge.getPromptStatus(kind));
    // The start time equals the time of acceptance, which is enough. The run reports failure and
    // still closes the prompt: what counts is when it began, not its success or its end time.
    post(command("RUN_PERIODIC_TASKS_DONE", {{"success", "0"}, {"starttime", "1000000000"}, {"endtime", "2"}}));
    bridge.runPass();
    EXPECT_FALSE(bridge.getPromptStatus(kind));
}

TEST_F(CLIGUIManagerTest, PromptsThatEndAtOnce) {
    struct Case {
        const char* name;
        const char* reply;
        const char* logged;
    };
    // In all four cases the prompt is over within the pass, as there is no acceptance to wait for.
    // A refusal is a regular answer and has no message to look for, unlike a reported failure or a
    // reply that can't be parsed.
    const std::vector<Case> cases = {
        {"refused", R"({"success":true,"accepted":false})", nullptr},
        {"failed", R"({"success":false,"message":"no display"})", "Error during dialog processing: no display"},
        {"not JSON", "yes", "Error parsing dialog result or incorrect JSON type: "},
        {"no reply", "", "Error parsing dialog result or incorrect JSON type: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ui.setReply("u", c.reply);
        post(command("PROMPTENABLEUPLOADS"));
        bridge.runPass();
        EXPECT_EQ(ui.calls().back().arguments, (std::vector<std::string>{"u", "promptEnableUploads"}));
        int kind = -1;
        EXPECT_FALSE(bridge.getPromptStatus(kind));
        // The kind of the last prompt is still given after it has ended; only the return value
        // says whether one is open.
        EXPECT_EQ(kind, ICLIGUIStatus::PROMPT_ENABLE_UPLOADS);
        // Without an acceptance no run of the periodic tasks may be asked for.
        EXPECT_EQ(client.sharedData.queueSize(CLISharedData::BRAIN_QUEUE), 0u);
        // The warnings about calls out of order all begin with "Calling ", so this one count
        // covers them.
        EXPECT_EQ(log.count("Calling "), 0u);  // no out-of-order status call
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(CLIGUIManagerTest, PromptStatusWarnsAboutCallsOutOfOrder) {
    // Used on its own, without the bridge. The first three calls each warn because nothing is
    // pending. start(1) is in order, start(0) warns, and the next call warns because no run was
    // requested yet. The first request after that is accepted and the repeated one warns, which
    // makes six warnings, one of each text.
    CLIGUIManager::PromptStatus status;
    status.done();
    status.runPeriodicTasksDone(true, 5);
    status.runPeriodicTasksRequested();
    status.start(1);
    status.start(0);
    status.runPeriodicTasksDone(true, 5);
    status.runPeriodicTasksRequested();
    status.runPeriodicTasksRequested();
    for (const char* text : {"Calling done on PromptStatus when it's not pending",
                             "Calling runPeriodicTasksDone on PromptStatus when it's not pending",
                             "Calling runPeriodicTasksRequested on PromptStatus when it's not pending",
                             "Calling start on PromptStatus when it's already pending",
                             "Calling runPeriodicTasksDone on PromptStatus when it hasn't first been requested",
                             "Calling runPeriodicTasksRequested on PromptStatus when it's already requested"}) {
        EXPECT_EQ(log.count(text), 1u) << text;
    }
    int kind = -1;
    // None of the misplaced calls ended the prompt. The second start() warned but still replaced
    // kind 1 with 0.
    EXPECT_TRUE(status.get(kind));
    EXPECT_EQ(kind, 0);
}

TEST_F(CLIGUIManagerTest, ExchangeEndsAtTheProgramsExitOrAtTheLimit) {
    struct Case {
        const char* mode;
        int64_t limitUsec;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
        const char* logged;
    };
    // With "exit" the limit is 10 seconds but the pass must end within 5, so it is the program's
    // exit that ends the wait. The other two modes have to use up their 700 milliseconds; the
    // lower bound of 650 leaves some room for timer differences. "mute" gets past connecting and
    // then sends nothing.
    const std::vector<Case> cases = {
        {"exit", 10000000, std::chrono::milliseconds(0), std::chrono::milliseconds(5000),
         "The UI Tool exited without connecting."},
        {"silent", 700000, std::chrono::milliseconds(650), std::chrono::milliseconds(5000),
         "Timed out waiting for the UI Tool to connect."},
        {"mute", 700000, std::chrono::milliseconds(650), std::chrono::milliseconds(5000), "No reply from the UI Tool."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ui.setMode(c.mode);
        // This reply would leave the prompt pending if it arrived, so a closed prompt at the end
        // shows that none did.
        ui.setReply("e", R"({"success":true,"accepted":true})");
        bridge.setExchangeLimit(c.limitUsec);
        log.clear();
        post(command("PROMPTEULA"));
        const Clock::time_point start = Clock::now();
        bridge.runPass();
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_TRUE(log.contains(c.logged));
        int kind = -1;
        EXPECT_FALSE(bridge.getPromptStatus(kind));  // an empty reply closes the prompt
    }
}

// The socket's folder lies in a shared temporary folder and ends up the user's. Whatever stands
// at the socket's name or in the folder's place by the time the socket is handed over, the user
// gets the bridge's own socket and folder and nothing of root's.
TEST_F(CLIGUIManagerTest, TheUserGetsOnlyTheExchangesOwnSocketAndFolder) {
    const struct passwd* nobody = ::getpwnam("nobody");
    // Giving files to another account takes root, and the owner checks below mean something only
    // if the user is somebody else.
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const uid_t userId = nobody->pw_uid;
    qbplatform::setConfiguredDesktopAccount("nobody");
    const std::string parent = client.dir.path() + "/sockets";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    // A parent of the test's own makes it possible to check that an exchange removes its folder,
    // without other programs' temporary files getting in the way.
    bridge.setSocketParent(parent);
    ui.setReply("u", R"({"success":true,"accepted":false})");
    // Undisturbed, an exchange leaves nothing behind.
    post(command("PROMPTENABLEUPLOADS"));
    bridge.runPass();
    EXPECT_TRUE(std::filesystem::is_empty(parent));

    // Per case: root's file, and a folder of the user's holding a link to it at the socket's name.
    std::string rootsFile;
    std::string decoy;

    struct Case {
        const char* name;
        // What is done once the socket is bound; the bridge's real folder ends up at moved.
        std::function<void(const std::string& folder, const std::string& socket, std::string& moved)> swap;
        // Whether the exchange goes on and hands its folder over (a socket that is not the one
        // bound makes it end instead).
        bool handedOver;
    };
    // The functions hold rootsFile and decoy by reference because both get new values for each
    // case, before the hook runs.
    const std::vector<Case> cases = {
        {"folder swapped for a link",
         [&](const std::string& folder, const std::string&, std::string& moved) {
             // The link now leads to the user's decoy, whose ui.sock in turn leads to root's file.
             // A change of owner or mode that went by path would end up at that file, so the
             // bridge has to keep to the folder it made.
             moved = folder + ".moved";
             ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
             ASSERT_EQ(::symlink(decoy.c_str(), folder.c_str()), 0);
         },
         true},
        {"socket swapped for a link",
         [&](const std::string& folder, const std::string& socket, std::string& moved) {
             // Here the folder stays where it is and only the socket is moved aside, with a link
             // to root's file under its name.
             moved = folder;
             ASSERT_EQ(::rename(socket.c_str(), (folder + "/ui.sock.moved").c_str()), 0);
             ASSERT_EQ(::symlink(rootsFile.c_str(), socket.c_str()), 0);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own file and decoy, since mkdir and symlink fail on names that exist
        // already.
        ++n;
        rootsFile = file("roots" + std::to_string(n) + ".txt", 0640);
        decoy = client.dir.path() + "/decoy" + std::to_string(n);
        ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(rootsFile.c_str(), (decoy + "/ui.sock").c_str()), 0);
        std::string moved;
        // Runs inside runPass(), between the binding of the socket and its handover. It refers to
        // this round's moved, and the next round sets a new hook before its pass.
        bridge.setSocketBoundHook([&](const std::string& socket) {
            c.swap(socket.substr(0, socket.rfind('/')), socket, moved);
        });
        post(command("PROMPTENABLEUPLOADS"));
        bridge.runPass();
        // Both swaps set moved first, so an empty value means that the hook was not called and the
        // checks below would prove nothing.
        ASSERT_FALSE(moved.empty());

        struct stat st {};
        // lstat looks at the name itself and doesn't follow links, so a link put in the file's
        // place could not pass for it.
        ASSERT_EQ(::lstat(rootsFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(::lstat((decoy + "/ui.sock").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            << "the user's link is left where it is";
        // The bridge's own folder went to the user (or stayed root's), closed to everybody else.
        ASSERT_EQ(::lstat(moved.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, c.handedOver ? userId : 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(CLIGUIManagerTest, LongReplyIsCutToTheBuffer) {
    // The reply is 5000 characters long, and the log must hold a run of 4096 of them but none of
    // 4097, which fixes the cut at exactly 4096.
    ui.setReply("e", std::string(5000, 'x'));
    post(command("PROMPTEULA"));
    bridge.runPass();
    EXPECT_TRUE(log.contains("EULA dialog result: " + std::string(4096, 'x')));
    EXPECT_FALSE(log.contains(std::string(4097, 'x')));
}

TEST_F(CLIGUIManagerTest, MainLoopDispatchesBySubstringInAnyCase) {
    const std::string plain = file("shown.txt", 0644);
    ui.setReply("o", "no");
    ui.setReply("u", R"({"success":true,"accepted":false})");
    post(command("xxOPENFILEyy", {{"filename", plain}}));
    // Contains two command names, and OPENFILE is looked for before SAVEAS, so the file is opened.
    post(command("SAVEAS_OPENFILE", {{"filename", plain}}));  // the first name in the order wins
    post(command("promptenableuploads"));
    post("no end of head\r\n");
    post(command("HELLO"));
    // run() blocks until it is told to end, so it needs a thread of its own.
    std::thread loop([this] { bridge.run(); });
    // An empty queue is not enough, since the last entry is taken out before it is handled; the
    // message about HELLO shows that it was. The check is an EXPECT because leaving the test early
    // would destroy a running thread, which ends the process.
    EXPECT_TRUE(qbtest::waitUntil([this] { return client.sharedData.queueSize(CLISharedData::GUI_MANAGER_QUEUE) == 0 &&
                                                   log.contains("Unknown message received"); }));
    client.globalData.setBool(CLIGlobalData::EXIT, true);
    loop.join();
    EXPECT_EQ(starts(), (std::vector<std::vector<std::string>>{{"o", plain}, {"o", plain}, {"u", "promptEnableUploads"}}));
    EXPECT_TRUE(log.contains("Couldn't deserialize command 'no end of head\r\n', ignoring."));
    EXPECT_TRUE(log.contains("Unknown message received: HELLO, ignoring."));
}

TEST_F(CLIGUIManagerTest, TerminationEndsTheLoopAtItsNextPassLeavingCommandsQueued) {
    // Queued before the loop starts, so the command is there for the first pass. That it stays
    // queued shows that termination is looked at before the queue.
    post(command("PROMPTEULA"));
    // Calls the handler directly instead of raising a signal, so the request is in place before
    // run() begins.
    _QBOnSignal(SIGTERM);
    const Clock::time_point start = Clock::now();
    bridge.run();
    // It ends without waiting for anything (the bound only leaves room for a busy machine).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client.sharedData.queueSize(CLISharedData::GUI_MANAGER_QUEUE), 1u);
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_FALSE(QBIsTerminationRequested());  // taken by the loop
}

}  // namespace
