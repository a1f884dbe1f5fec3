// The uninstall engine against a temporary installation folder and registry store, a recording
// "sc" stand-in and a scripted local API.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "OvFakeApi.h"
#include "OvInstallDir.h"
#include "OvLastError.h"
#include "OvUninstall.h"
#include "QBPlatformRegistryStore.h"
#include "QBTestDirFixture.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestScopedEnvironment.h"
#include "ov_api.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own installation folder, registry store and "sc" script below the test
// directory, and points the engine at them through environment variables. The hooks replace
// waiting, the check for a running client and the creation of the new list file, so a test steers
// these through the members below and polling costs no real time.
class OvUninstallTest : public QBTestDirFixture {
protected:
    void SetUp() override {
        QBTestDirFixture::SetUp();
        install = at("install");
        fs::create_directories(install + "/Logs");
        qbtest::writeFile(install + "/installer.txt", "log");
        qbtest::writeFile(install + "/guid.ini", "guid");
        // Three seconds here become at most three polls in the tests that let the service stay
        // silent.
        qbtest::writeFile(install + "/client.ini", "UninstallTimeOutSec=3\n");
        qbtest::writeFile(install + "/Logs/debug.log", "x");
        // The script appends its arguments to sc.log, one line for each call, so a test can check
        // both which commands were given and their order.
        qbtest::writeFile(at("sc"), "#!/bin/sh\necho \"$@\" >> '" + at("sc.log") + "'\n");
        ::chmod(at("sc").c_str(), 0755);
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_INSTALL_DIR", install));
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_REGISTRY_ROOT", at("registry")));
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_SC_PROGRAM", at("sc")));
        OvUninstallHooks hooks;
        // Records the length of each wait instead of sleeping.
        hooks.sleepSeconds = [this](int seconds) { sleeps.push_back(seconds); };
        hooks.isClientRunning = [this] { return serviceRunning; };
        // A null result stands for a file that cannot be opened; otherwise the file is really
        // created, so the engine's writing is exercised too.
        hooks.createListFile = [this](const std::string& path) {
            return failCreatingList ? nullptr : std::fopen(path.c_str(), "wb");
        };
        _ov_setUninstallHooks(hooks);
        // By default the service accepts the notice and reports it as sent at the first poll. A
        // test that needs another course sets its own answer for the same function.
        api.answer("uninstall", "{}");
        api.answer("getClientAttributes", "{\"uninstallMsgSent\":true}");
    }
    void TearDown() override {
        // The hooks capture this fixture by its address, so they have to be replaced before the
        // object goes away; a later call would otherwise use a dead object.
        _ov_setUninstallHooks({});
        QBTestDirFixture::TearDown();
    }

    std::string scLog() { return qbtest::readFile(at("sc.log")); }

    std::string install;
    OvFakeApi api;
    std::vector<int> sleeps;
    bool serviceRunning = true;
    bool failCreatingList = false;

private:
    // Keeps the overrides alive for as long as the fixture object, so they cover the test body and
    // TearDown.
    std::vector<std::unique_ptr<ScopedEnvironment>> m_env;
};

// Removing app1 from "app1\napp2\n" leaves one application, so the service and the files stay;
// removing it from "app1\n" leaves none, so the whole installation goes. Each row runs the export
// and checks the notice, the sc commands and what is left on disk.
TEST_F(OvUninstallTest, RegistrationTable) {
    struct Case {
        const char* name;
        std::string registry;
        bool keepsService;
        std::string registryAfter;
    };
    const Case cases[] = {
        {"one of two leaves", "app1\napp2\n", true, "app2\n"},
        {"a line without its line feed", "app2\napp1", true, "app2\n"},
        {"the last one leaves", "app1\n", false, ""},
        {"every copy of the id goes", "app1\napp1\n", false, ""},
        {"an empty line counts as an application", "app1\n\n", true, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have deleted the whole folder, so each row builds what it needs
        // again.
        fs::create_directories(install);
        qbtest::writeFile(install + "/guid.ini", "guid");  // gone with the folder after a last removal
        qbtest::writeFile(install + "/client.ini", "UninstallTimeOutSec=3\n");
        qbtest::writeFile(install + "/appregistry.dat", c.registry);
        // Sets a mode of owner read and write only, so the check after the removal can tell
        // whether the rewritten list kept the permissions of the old one.
        fs::permissions(install + "/appregistry.dat", fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(at("sc.log"));
        // The fake API keeps its requests from row to row; the count taken here marks where this
        // row's requests begin.
        const size_t before = api.requests().size();

        EXPECT_EQ(ov_uninstall("app1", 0), 0);

        const std::vector<std::string> requests = api.requests();
        ASSERT_EQ(requests.size(), before + 2);  // the notice and one poll
        const std::string notice = OvFakeApi::requestTarget(requests[before]);
        EXPECT_EQ(OvFakeApi::functionOf(notice), "uninstall");
        // Both sides are truth values: the parameter has to be present exactly when the service is
        // not kept. In the first row it must be missing, in the third it must be there.
        EXPECT_EQ(notice.find("&removing=true") != std::string::npos, !c.keepsService) << notice;
        EXPECT_NE(requests[before].find("User-Agent: app1"), std::string::npos);
        if (c.keepsService) {
            EXPECT_EQ(scLog(), "");
            EXPECT_EQ(qbtest::readFile(install + "/appregistry.dat"), c.registryAfter);
            EXPECT_EQ(fs::status(install + "/appregistry.dat").permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_TRUE(fs::exists(install + "/client.ini"));
        } else {
            // The log was removed at the start of the row, so these three lines are all the
            // commands of this removal: two stops, then the delete.
            EXPECT_EQ(scLog(), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
            EXPECT_FALSE(fs::exists(install));
        }
        // The new list must not be left behind under its temporary name, whichever way the row
        // ended.
        EXPECT_FALSE(fs::exists(install + "/appregistry.dat.new"));
    }
}

// The list is rewritten before the service is told anything, so a failure at that step has to end
// the call with nothing changed: the list, an existing backup, the service and its registration
// all stay as they were.
TEST_F(OvUninstallTest, AFailedNewListLeavesTheOriginalAndTheService) {
    qbtest::writeFile(install + "/appregistry.dat", "app1\napp2\n");
    qbtest::writeFile(install + "/appregistry.dat.bak", "older\n");
    failCreatingList = true;

    EXPECT_EQ(ov_uninstall("app1", 0), -1);
    EXPECT_EQ(ov_getLastError(), kOvErrorDiskIo);
    EXPECT_EQ(qbtest::readFile(install + "/appregistry.dat"), "app1\napp2\n");
    EXPECT_EQ(qbtest::readFile(install + "/appregistry.dat.bak"), "older\n");
    EXPECT_TRUE(api.targets().empty());
    EXPECT_EQ(scLog(), "");
}

TEST_F(OvUninstallTest, AServiceThatNeverReportsGetsAtMostTheTimeOutInPolls) {
    // Takes the place of the fixture's answer, so no poll ever sees the notice as sent and only
    // the limit of 3 from client.ini ends the polling.
    api.answer("getClientAttributes", "{\"uninstallMsgSent\":false}");
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));

    EXPECT_EQ(api.targets("getClientAttributes").size(), 3u);
    const std::vector<std::string> notices = api.targets("uninstall");
    // However often the state is polled, the notice itself goes out once.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("&removing=true"), std::string::npos);
    // With a null id there is no application to name, so the request carries "(force)" where an
    // ordinary removal carries the id.
    EXPECT_NE(api.requests().front().find("User-Agent: (force)"), std::string::npos);
    // Three one-second waits between the polls, then the one after the service stopped.
    EXPECT_EQ(sleeps, (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(OvUninstallTest, AReportedRemovalEndsThePolling) {
    // The answers are given out in order: the first poll sees false, the second true. Two polls
    // out of the three allowed show that the report, not the limit, ended the loop.
    api.answer("getClientAttributes", {OvFakeApi::json("{\"uninstallMsgSent\":false}"),
                                       OvFakeApi::json("{\"uninstallMsgSent\":true}")});
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_EQ(api.targets("getClientAttributes").size(), 2u);
}

TEST_F(OvUninstallTest, AStoppedServiceGetsNoRequestAndTheRemovalGoesOn) {
    serviceRunning = false;
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_TRUE(api.targets().empty());
    // The stop and delete commands are expected even though the client was not running; only the
    // requests to it are left out.
    EXPECT_EQ(scLog(), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(install)) {
        left.push_back(entry.path().filename());
    }
    // A directory iterator returns entries in no particular order, so the names are sorted before
    // the comparison.
    std::sort(left.begin(), left.end());
    // The second argument, true, keeps these two files and with them the folder; client.ini and
    // Logs are gone.
    EXPECT_EQ(left, (std::vector<std::string>{"guid.ini", "installer.txt"}));
}

TEST_F(OvUninstallTest, AServiceControlProgramThatCannotStartIsError10) {
    serviceRunning = false;
    // Hides the fixture's script for this test only, so starting the program itself fails.
    ScopedEnvironment sc("QB_SC_PROGRAM", at("no-such-sc"));
    EXPECT_FALSE(_ov_uninstallClient(nullptr, false));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorStoppingClient);
    // The call asked for a full removal, yet the file is still there: the service step comes
    // before the files are deleted, and its failure stops the engine.
    EXPECT_TRUE(fs::exists(install + "/guid.ini"));
}

TEST_F(OvUninstallTest, TheRegistryTracesGo) {
    // Opens the same root that QB_REGISTRY_ROOT names, so the engine finds the entries written
    // here and the store sees what the engine removed.
    qbplatform::RegistryStore store(at("registry"));
    using Hive = qbplatform::RegistryHive;
    const std::string applet =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace\\"
        "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}";
    const std::string svchost = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost";
    using Value = qbplatform::RegistryValue;
    ASSERT_EQ(store.setValue(Hive::LocalMachine, applet, "", Value::string("applet")), 0);
    ASSERT_EQ(store.setValue(Hive::LocalMachine, svchost, "Ovrane", Value::multiString({"Ovrane"})), 0);
    // A neighbour in the same key: the engine may delete only the "Ovrane" value, because the key
    // also holds values of others.
    ASSERT_EQ(store.setValue(Hive::LocalMachine, svchost, "netsvcs", Value::string("keep")), 0);
    ASSERT_EQ(store.setValue(Hive::ClassesRoot, "CLSID\\{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}", "",
                             Value::string("x")),
              0);
    serviceRunning = false;

    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, applet));
    EXPECT_FALSE(store.keyExists(Hive::ClassesRoot, "CLSID\\{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}"));
    qbplatform::RegistryValue value;
    // getValue returns 0 for a value it found, so a result other than 0 means the value is gone.
    EXPECT_NE(store.getValue(Hive::LocalMachine, svchost, "Ovrane", value), 0);
    EXPECT_EQ(store.getValue(Hive::LocalMachine, svchost, "netsvcs", value), 0);
}

TEST_F(OvUninstallTest, TimeOutTable) {
    struct Case {
        const char* name;
        const char* clientIni;  // null: no file
        int seconds;
    };
    // Values that are missing, zero or negative fall back to 10 seconds. When the key occurs twice
    // the first one counts, so 4 wins over 9, whereas _ov_lineValue takes the last occurrence.
    const Case cases[] = {
        {"the value", "A=1\nUninstallTimeOutSec=3\n", 3},
        {"the first of two", "UninstallTimeOutSec=4\nUninstallTimeOutSec=9\n", 4},
        {"no key", "Other=1\n", 10},
        {"zero", "UninstallTimeOutSec=0\n", 10},
        {"negative", "UninstallTimeOutSec=-5\n", 10},
        {"no file", nullptr, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already written a client.ini; without this step the row for a missing
        // file would read that one, or the one of the row before.
        fs::remove(install + "/client.ini");
        if (c.clientIni != nullptr) {
            qbtest::writeFile(install + "/client.ini", c.clientIni);
        }
        EXPECT_EQ(_ov_uninstallTimeout(install), c.seconds);
    }
}

TEST_F(OvUninstallTest, TheRecursiveDeleteKeepsTopLevelNamesAndNeverFollowsALink) {
    // This folder lies beside the installation and is reached only through the links made below,
    // so a change in it would mean that the deletion went through a link.
    const std::string outside = at("outside");
    fs::create_directories(outside + "/deeper");
    qbtest::writeFile(outside + "/precious", "p");
    qbtest::writeFile(outside + "/deeper/guid.ini", "g");
    fs::create_directories(install + "/cache/nested");
    // The names to keep count only directly in the installation folder. This file and the
    // installer.txt below it have to go, or their folders could not be removed.
    qbtest::writeFile(install + "/cache/guid.ini", "not at the top");
    qbtest::writeFile(install + "/cache/nested/installer.txt", "not at the top");
    // Names are compared with their case, so "Guid.ini" is not kept although "guid.ini" is.
    qbtest::writeFile(install + "/Guid.ini", "other case");
    fs::create_directory_symlink(outside, install + "/linked-folder");
    // A link deep in the tree, to check that the rule for links holds at each level and not just
    // for the top folder's own entries.
    fs::create_directory_symlink(outside, install + "/cache/nested/linked");
    fs::create_symlink(outside + "/precious", install + "/linked-file");

    _ov_removeDirectory(install, true);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(install)) {
        left.push_back(entry.path().filename());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"guid.ini", "installer.txt"}));
    EXPECT_EQ(qbtest::readFile(outside + "/precious"), "p");
    EXPECT_EQ(qbtest::readFile(outside + "/deeper/guid.ini"), "g");

    // With false nothing is kept, and the folder itself goes as well.
    _ov_removeDirectory(install, false);
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(OvUninstallTest, TheUserInterfaceProgramIsToldToEnd) {
    // Three copies of one program: only the installation's own "qbwinui" ends, not one of
    // another name nor one of the same name in another folder.
    fs::create_directories(install);
    fs::create_directories(at("elsewhere"));
    fs::copy_file("/bin/sleep", install + "/qbwinui");
    fs::copy_file("/bin/sleep", at("qbwinui-not"));
    fs::copy_file("/bin/sleep", at("elsewhere/qbwinui"));
    // Each copy would sleep for 60 seconds, far longer than the waits below, so an early end has
    // to come from a signal.
    const pid_t target = qbtest::startProgram({install + "/qbwinui", "60"}, {}, at("a.out"), at("a.err"));
    const pid_t other = qbtest::startProgram({at("qbwinui-not"), "60"}, {}, at("b.out"), at("b.err"));
    const pid_t namesake =
        qbtest::startProgram({at("elsewhere/qbwinui"), "60"}, {}, at("c.out"), at("c.err"));
    ASSERT_GT(target, 0);
    ASSERT_GT(other, 0);
    ASSERT_GT(namesake, 0);
    // Waits until the process runs the copied program, since the engine could miss it if it looked
    // earlier. readlink adds no terminating null, so the returned length bounds the text.
    ASSERT_TRUE(qbtest::waitUntil([&] {
        char path[256];
        const ssize_t length =
            ::readlink(("/proc/" + std::to_string(target) + "/exe").c_str(), path, sizeof path);
        return length > 0 && std::string(path, static_cast<size_t>(length)) == install + "/qbwinui";
    }));

    _ov_uninstallClient(nullptr, true);
    // A program ended by a signal is reported as 128 plus the signal number, here 128 + 15 = 143.
    EXPECT_EQ(qbtest::finishProgram(target, std::chrono::seconds(10)), 128 + SIGTERM);
    EXPECT_EQ(qbtest::finishProgram(other, std::chrono::milliseconds(200)), -1);  // still running: killed
    EXPECT_EQ(qbtest::finishProgram(namesake, std::chrono::milliseconds(200)), -1);
}

// A folder path over the limit is named as such, not taken for a lack of memory.
TEST_F(OvUninstallTest, AnOverLongFolderNamesTheLimit) {
    // The slash and 299 letters make the 300 bytes named in the message. No such folder exists
    // either, so the error expected below also shows that the length is checked before the search
    // for an installation.
    const ScopedEnvironment installDir("QB_INSTALL_DIR", "/" + std::string(299, 'l'));
    EXPECT_FALSE(_ov_uninstallClient(nullptr, false));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInternal);
    EXPECT_STREQ(ov_errorToString(kOvErrorInternal),
                 "Internal Failure: the installation folder (QB_INSTALL_DIR) holds 300 bytes, more than the 259 "
                 "bytes a path may hold");
    EXPECT_EQ(scLog(), "");
    EXPECT_TRUE(api.requests().empty());
}

TEST(OvUninstallExportTest, ANullIdIsError1) {
    EXPECT_EQ(ov_uninstall(nullptr, 1), -1);
    EXPECT_EQ(ov_getLastError(), kOvErrorInvalidArgument);
}

// Folders the uninstaller must never empty, whatever QB_INSTALL_DIR names. Only the check is run
// on the machine's own folders; the removal itself is tried on folders of the test.
TEST_F(OvUninstallTest, RefusesFoldersThatAreNoInstallation) {
    // Root's home folder is read from the password database because its place differs between
    // systems; where it is "/", the table expects the reason for the root folder instead.
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string home = at("home");
    fs::create_directories(home);
    // The marker file makes this folder pass as an installation, so only the rule about home
    // folders can refuse it.
    qbtest::writeFile(home + "/guid.ini", "a home that looks like an installation");
    const ScopedEnvironment homeVariable("HOME", home);
    const struct {
        std::string folder;
        // Only the start is compared, so the rest of a reason may differ with the folder.
        const char* refusal;  // the start of the reason
    } cases[] = {
        {"/", "it is the root folder or a folder at the top"},
        {"//", "it is the root folder or a folder at the top"},
        {"/usr/..", "it is the root folder or a folder at the top"},
        {"/usr", "it is the root folder or a folder at the top"},
        {"/etc", "it is the root folder or a folder at the top"},
        {"/tmp", "it is the root folder or a folder at the top"},
        {fs::canonical("/bin").string(), "it is the root folder or a folder at the top"},
        {root->pw_dir, root->pw_dir == std::string("/") ? "it is the root" : "it is"},
        {home, "it is a home folder"},
        {at("Logs-only"), "it holds neither guid.ini nor installer.txt"},
        {at("linked-install"), "the folder cannot be opened as a folder of its own"},
        {at("no-such-folder"), "nothing is installed there (the folder does not exist)"},
        {"relative/install", "it is a relative path, so nothing is installed there"},
        // Relative to the current folder it names the installation, yet what it names depends on
        // where the uninstaller was started.
        {fs::relative(install).string(), "it is a relative path, so nothing is installed there"},
        {"", "it is a relative path"},
    };
    // The table holds only paths, so the folders can be made after it. This one gets names that
    // come close to the markers, a backup file and a folder called installer.txt, and neither may
    // count.
    fs::create_directories(at("Logs-only/Logs"));
    qbtest::writeFile(at("Logs-only/guid.ini.bak"), "not the name");
    fs::create_directory(at("Logs-only/installer.txt"));  // a folder of that name is no marker
    fs::create_directory_symlink(install, at("linked-install"));
    for (const auto& c : cases) {
        // rfind with position 0 can match only at the very start, which makes this a test for a
        // prefix.
        const std::string refusal = _ov_installDirRemovalRefusal(c.folder);
        EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.folder << ": " << refusal;
    }
    // An empty reason means that the folder may be removed; without this check a function that
    // refused everything would pass the table.
    EXPECT_EQ(_ov_installDirRemovalRefusal(install), "");

    // The removal and the whole engine leave such folders as they are.
    for (const std::string& folder : {home, at("Logs-only"), at("linked-install"), fs::relative(install).string()}) {
        // Clears the code left by the previous folder, which is the same one expected here.
        _ov_setLastError(0);
        EXPECT_FALSE(_ov_removeDirectory(folder, false)) << folder;
        EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorNotInstalled) << folder;
        // For the linked folder this follows the link, so it also shows that the installation
        // behind it still exists.
        EXPECT_TRUE(fs::exists(folder)) << folder;
    }
    // The engine, and the export with it, change nothing when the folder is no installation,
    // does not exist or is relative: no application is unregistered, the service (which may run
    // from another folder) is neither told nor stopped.
    for (const std::string& folder :
         {home, at("Logs-only"), at("linked-install"), at("no-such-folder"), fs::relative(install).string()}) {
        // Lasts for one pass of the loop, so each folder in turn is the one the engine sees.
        const ScopedEnvironment installDir("QB_INSTALL_DIR", folder);
        _ov_setLastError(0);
        EXPECT_FALSE(_ov_uninstallClient(nullptr, false)) << folder;
        EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorNotInstalled) << folder;
        EXPECT_EQ(ov_uninstall("app1", 0), -1) << folder;
        EXPECT_EQ(ov_getLastError(), kOvErrorNotInstalled) << folder;
    }
    EXPECT_EQ(qbtest::readFile(home + "/guid.ini"), "a home that looks like an installation");
    EXPECT_TRUE(fs::is_directory(at("Logs-only/Logs")));
    EXPECT_EQ(qbtest::readFile(install + "/guid.ini"), "guid");
    EXPECT_EQ(scLog(), "");
    EXPECT_TRUE(api.requests().empty());
}

// Applications that unregister at the same time, each from its own thread: every removal holds,
// none brings back an id that another removed, and the list ends up empty.
TEST_F(OvUninstallTest, ConcurrentRemovalsLoseNoChange) {
    // Six threads with eight ids each make 48 lines, all different, and every thread removes only
    // its own.
    constexpr int kThreads = 6;
    constexpr int kIdsEach = 8;
    std::string list;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kIdsEach; ++i) {
            list += "app." + std::to_string(t) + "." + std::to_string(i) + "\n";
        }
    }
    qbtest::writeFile(install + "/appregistry.dat", list);
    // Atomic because the threads may count failures at the same time.
    std::atomic<int> failures{0};
    std::vector<std::thread> removers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied, as the loop goes on changing its variable while the threads
        // run. The rest is used by reference and outlives the threads, which are joined below.
        removers.emplace_back([&, t] {
            for (int i = 0; i < kIdsEach; ++i) {
                int kept = 0;
                if (!_ov_removeAppRegistration(install, "app." + std::to_string(t) + "." + std::to_string(i), kept)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& remover : removers) {
        remover.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // If two threads read the same list and each wrote it back without its own id, the later write
    // would restore the other's id. One such loss would leave a line here.
    EXPECT_EQ(qbtest::readFile(install + "/appregistry.dat"), "");
}

}  // namespace
