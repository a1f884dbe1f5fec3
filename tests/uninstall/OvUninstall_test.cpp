// The uninstall engine against a temporary installation folder and registry store, a recording
// "sc" stand-in and a scripted local API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "OvFakeApi.h"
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

class OvUninstallTest : public QBTestDirFixture {
protected:
    void SetUp() override {
        QBTestDirFixture::SetUp();
        install = at("install");
        fs::create_directories(install + "/Logs");
        qbtest::writeFile(install + "/installer.txt", "log");
        qbtest::writeFile(install + "/guid.ini", "guid");
        qbtest::writeFile(install + "/client.ini", "UninstallTimeOutSec=3\n");
        qbtest::writeFile(install + "/Logs/debug.log", "x");
        qbtest::writeFile(at("sc"), "#!/bin/sh\necho \"$@\" >> '" + at("sc.log") + "'\n");
        ::chmod(at("sc").c_str(), 0755);
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_INSTALL_DIR", install));
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_REGISTRY_ROOT", at("registry")));
        m_env.emplace_back(std::make_unique<ScopedEnvironment>("QB_SC_PROGRAM", at("sc")));
        OvUninstallHooks hooks;
        hooks.sleepSeconds = [this](int seconds) { sleeps.push_back(seconds); };
        hooks.isClientRunning = [this] { return serviceRunning; };
        hooks.createListFile = [this](const std::string& path) {
            return failCreatingList ? nullptr : std::fopen(path.c_str(), "wb");
        };
        _ov_setUninstallHooks(hooks);
        api.answer("uninstall", "{}");
        api.answer("getClientAttributes", "{\"uninstallMsgSent\":true}");
    }
    void TearDown() override {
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
    std::vector<std::unique_ptr<ScopedEnvironment>> m_env;
};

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
        fs::create_directories(install);
        qbtest::writeFile(install + "/client.ini", "UninstallTimeOutSec=3\n");
        qbtest::writeFile(install + "/appregistry.dat", c.registry);
        fs::permissions(install + "/appregistry.dat", fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(at("sc.log"));
        const size_t before = api.requests().size();

        EXPECT_EQ(ov_uninstall("app1", 0), 0);

        const std::vector<std::string> requests = api.requests();
        ASSERT_EQ(requests.size(), before + 2);  // the notice and one poll
        const std::string notice = OvFakeApi::requestTarget(requests[before]);
        EXPECT_EQ(OvFakeApi::functionOf(notice), "uninstall");
        EXPECT_EQ(notice.find("&removing=true") != std::string::npos, !c.keepsService) << notice;
        EXPECT_NE(requests[before].find("User-Agent: app1"), std::string::npos);
        if (c.keepsService) {
            EXPECT_EQ(scLog(), "");
            EXPECT_EQ(qbtest::readFile(install + "/appregistry.dat"), c.registryAfter);
            EXPECT_EQ(fs::status(install + "/appregistry.dat").permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_TRUE(fs::exists(install + "/client.ini"));
        } else {
            EXPECT_EQ(scLog(), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
            EXPECT_FALSE(fs::exists(install));
        }
        EXPECT_FALSE(fs::exists(install + "/appregistry.dat.new"));
    }
}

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
    api.answer("getClientAttributes", "{\"uninstallMsgSent\":false}");
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));

    EXPECT_EQ(api.targets("getClientAttributes").size(), 3u);
    const std::vector<std::string> notices = api.targets("uninstall");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("&removing=true"), std::string::npos);
    EXPECT_NE(api.requests().front().find("User-Agent: (force)"), std::string::npos);
    // Three one-second waits between the polls, then the one after the service stopped.
    EXPECT_EQ(sleeps, (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(OvUninstallTest, AReportedRemovalEndsThePolling) {
    api.answer("getClientAttributes", {OvFakeApi::json("{\"uninstallMsgSent\":false}"),
                                       OvFakeApi::json("{\"uninstallMsgSent\":true}")});
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_EQ(api.targets("getClientAttributes").size(), 2u);
}

TEST_F(OvUninstallTest, AStoppedServiceGetsNoRequestAndTheRemovalGoesOn) {
    serviceRunning = false;
    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_TRUE(api.targets().empty());
    EXPECT_EQ(scLog(), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(install)) {
        left.push_back(entry.path().filename());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"guid.ini", "installer.txt"}));
}

TEST_F(OvUninstallTest, AServiceControlProgramThatCannotStartIsError10) {
    serviceRunning = false;
    ScopedEnvironment sc("QB_SC_PROGRAM", at("no-such-sc"));
    EXPECT_FALSE(_ov_uninstallClient(nullptr, false));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorStoppingClient);
    EXPECT_TRUE(fs::exists(install + "/guid.ini"));
}

TEST_F(OvUninstallTest, TheRegistryTracesGo) {
    qbplatform::RegistryStore store(at("registry"));
    using Hive = qbplatform::RegistryHive;
    const std::string applet =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace\\"
        "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}";
    const std::string svchost = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost";
    using Value = qbplatform::RegistryValue;
    ASSERT_EQ(store.setValue(Hive::LocalMachine, applet, "", Value::string("applet")), 0);
    ASSERT_EQ(store.setValue(Hive::LocalMachine, svchost, "Ovrane", Value::multiString({"Ovrane"})), 0);
    ASSERT_EQ(store.setValue(Hive::LocalMachine, svchost, "netsvcs", Value::string("keep")), 0);
    ASSERT_EQ(store.setValue(Hive::ClassesRoot, "CLSID\\{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}", "",
                             Value::string("x")),
              0);
    serviceRunning = false;

    ASSERT_TRUE(_ov_uninstallClient(nullptr, true));
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, applet));
    EXPECT_FALSE(store.keyExists(Hive::ClassesRoot, "CLSID\\{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}"));
    qbplatform::RegistryValue value;
    EXPECT_NE(store.getValue(Hive::LocalMachine, svchost, "Ovrane", value), 0);
    EXPECT_EQ(store.getValue(Hive::LocalMachine, svchost, "netsvcs", value), 0);
}

TEST_F(OvUninstallTest, TimeOutTable) {
    struct Case {
        const char* name;
        const char* clientIni;  // null: no file
        int seconds;
    };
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
        fs::remove(install + "/client.ini");
        if (c.clientIni != nullptr) {
            qbtest::writeFile(install + "/client.ini", c.clientIni);
        }
        EXPECT_EQ(_ov_uninstallTimeout(install), c.seconds);
    }
}

TEST_F(OvUninstallTest, TheRecursiveDeleteKeepsTopLevelNamesAndNeverFollowsALink) {
    const std::string outside = at("outside");
    fs::create_directories(outside + "/deeper");
    qbtest::writeFile(outside + "/precious", "p");
    qbtest::writeFile(outside + "/deeper/guid.ini", "g");
    fs::create_directories(install + "/cache/nested");
    qbtest::writeFile(install + "/cache/guid.ini", "not at the top");
    qbtest::writeFile(install + "/cache/nested/installer.txt", "not at the top");
    qbtest::writeFile(install + "/Guid.ini", "other case");
    fs::create_directory_symlink(outside, install + "/linked-folder");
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
    const pid_t target = qbtest::startProgram({install + "/qbwinui", "60"}, {}, at("a.out"), at("a.err"));
    const pid_t other = qbtest::startProgram({at("qbwinui-not"), "60"}, {}, at("b.out"), at("b.err"));
    const pid_t namesake =
        qbtest::startProgram({at("elsewhere/qbwinui"), "60"}, {}, at("c.out"), at("c.err"));
    ASSERT_GT(target, 0);
    ASSERT_GT(other, 0);
    ASSERT_GT(namesake, 0);
    ASSERT_TRUE(qbtest::waitUntil([&] {
        char path[256];
        const ssize_t length =
            ::readlink(("/proc/" + std::to_string(target) + "/exe").c_str(), path, sizeof path);
        return length > 0 && std::string(path, static_cast<size_t>(length)) == install + "/qbwinui";
    }));

    _ov_uninstallClient(nullptr, true);
    EXPECT_EQ(qbtest::finishProgram(target, std::chrono::seconds(10)), 128 + SIGTERM);
    EXPECT_EQ(qbtest::finishProgram(other, std::chrono::milliseconds(200)), -1);  // still running: killed
    EXPECT_EQ(qbtest::finishProgram(namesake, std::chrono::milliseconds(200)), -1);
}

TEST(OvUninstallExportTest, ANullIdIsError1) {
    EXPECT_EQ(ov_uninstall(nullptr, 1), -1);
    EXPECT_EQ(ov_getLastError(), kOvErrorInvalidArgument);
}

}  // namespace
