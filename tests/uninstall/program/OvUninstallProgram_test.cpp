// The program "uninstall" run as a process against a temporary installation folder, registry
// store and run folder, with a recording "sc" stand-in and scripted dialog answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "QBPlatformRegistryStore.h"
#include "QBTestDirFixture.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestReachableDir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane";

class OvUninstallProgramTest : public QBTestDirFixture {
protected:
    void SetUp() override {
        QBTestDirFixture::SetUp();
        install = at("install");
        makeInstallation();
        program = install + "/uninstall";
        fs::copy_file(QB_TEST_UNINSTALL_PROGRAM, program);
        qbtest::writeFile(at("sc"), "#!/bin/sh\necho \"$@\" >> '" + at("sc.log") + "'\n");
        ::chmod(at("sc").c_str(), 0755);
        fs::create_directories(at("run"));
        using qbplatform::RegistryValue;
        for (const char* name : {"DisplayName", "InstallLocation", "UninstallString"}) {
            ASSERT_EQ(store().setValue(qbplatform::RegistryHive::LocalMachine, kUninstallKey, name,
                                       RegistryValue::string("x")),
                      0);
        }
    }

    qbplatform::RegistryStore store() const { return qbplatform::RegistryStore(at("registry")); }

    void makeInstallation() const {
        fs::create_directories(install + "/Logs");
        for (const char* name :
             {"installer.txt", "guid.ini", "client.ini", "appregistry.dat", "Logs/debug.log"}) {
            qbtest::writeFile(install + "/" + name, name);
        }
    }

    // The program's environment: this one's without display and language, the test's folders,
    // then the extra entries, each replacing one of the same name.
    std::vector<std::string> environmentWith(const std::vector<std::string>& extra) const {
        std::vector<std::string> environment =
            qbtest::currentEnvironmentWithout({"DISPLAY=", "WAYLAND_DISPLAY=", "LANG=", "LC_"});
        for (const std::string& entry :
             {"QB_INSTALL_DIR=" + install, "QB_REGISTRY_ROOT=" + at("registry"), "QB_SC_PROGRAM=" + at("sc"),
              "QB_SERVICE_RUN_DIR=" + at("run"), std::string("QZE_OVERRIDE_PROXY_PORT=1"),
              std::string("LANG=C"), std::string("QB_UNINSTALL_EUID=0")}) {
            environment.push_back(entry);
        }
        for (const std::string& entry : extra) {  // an extra entry replaces one of the same name
            const std::string name = entry.substr(0, entry.find('=') + 1);
            environment.erase(std::remove_if(environment.begin(), environment.end(),
                                             [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                              environment.end());
            environment.push_back(entry);
        }
        return environment;
    }

    // Runs the program with the arguments; its exit status.
    int run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
        const std::vector<std::string> environment = environmentWith(extra);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t pid = qbtest::startProgram(argv, environment, at("out.txt"), at("err.txt"));
        return qbtest::finishProgram(pid, std::chrono::seconds(30));
    }

    std::vector<std::string> installed() const {
        std::vector<std::string> names;
        if (fs::exists(install)) {
            for (const auto& entry : fs::recursive_directory_iterator(install)) {
                names.push_back(fs::relative(entry.path(), install).string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool uninstallValuesPresent() const {
        qbplatform::RegistryValue value;
        return store().getValue(qbplatform::RegistryHive::LocalMachine, kUninstallKey, "DisplayName",
                                value) == 0;
    }

    void expectNothingChanged() {
        EXPECT_EQ(installed(),
                  (std::vector<std::string>{"Logs", "Logs/debug.log", "appregistry.dat", "client.ini",
                                            "guid.ini", "installer.txt", "uninstall"}));
        EXPECT_EQ(qbtest::readFile(at("sc.log")), "");
        EXPECT_TRUE(uninstallValuesPresent());
    }

    std::string install;
    std::string program;
};

TEST_F(OvUninstallProgramTest, SilentRunKeepsTwoFilesAndDeletesItself) {
    EXPECT_EQ(run({"silentRun"}), 0);
    EXPECT_EQ(installed(), (std::vector<std::string>{"guid.ini", "installer.txt"}));
    EXPECT_EQ(qbtest::readFile(at("sc.log")), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
    EXPECT_FALSE(uninstallValuesPresent());
    EXPECT_TRUE(store().keyExists(qbplatform::RegistryHive::LocalMachine, kUninstallKey));
}

TEST_F(OvUninstallProgramTest, AnInteractiveRunConfirmedRemovesTheWholeFolder) {
    EXPECT_EQ(run({}, {"QB_MESSAGEBOX_SCRIPT=200,202"}), 0);
    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(qbtest::readFile(at("sc.log")), "stop Ovrane\nstop Ovrane\ndelete Ovrane\n");
    EXPECT_NE(qbtest::readFile(at("out.txt")).find("Uninstalling Ovrane Marrowgate Interface..."),
              std::string::npos);
}

TEST_F(OvUninstallProgramTest, AnythingButTheUninstallButtonChangesNothing) {
    // "SilentRun" is not the silent word; each answer is one way of not confirming.
    for (const char* answers :
         {"QB_MESSAGEBOX_SCRIPT=201", "QB_MESSAGEBOX_SCRIPT=2", "QB_MESSAGEBOX_SCRIPT="}) {
        SCOPED_TRACE(answers);
        EXPECT_EQ(run({"SilentRun"}, {answers}), 0);
        expectNothingChanged();
    }
}

TEST_F(OvUninstallProgramTest, ASecondInstanceEndsAtOnce) {
    const int lock = ::open(at("run/uninstall.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run({"silentRun"}), 0);
    ::close(lock);
    expectNothingChanged();
    EXPECT_EQ(qbtest::readFile(at("err.txt")), "");
}

TEST_F(OvUninstallProgramTest, WithoutAdministratorRightsItSaysSo) {
    EXPECT_EQ(run({"silentRun"}, {"QB_UNINSTALL_EUID=1000"}), 1);
    expectNothingChanged();
    EXPECT_NE(
        qbtest::readFile(at("err.txt")).find("Uninstall Error: You must run this exe as an Administrator."),
        std::string::npos)
        << qbtest::readFile(at("err.txt"));
}

// A removal that fails ends with status 1 and names the cause: here the service-control
// program that cannot be run, in both the interactive and the silent form.
TEST_F(OvUninstallProgramTest, AFailedEngineReportsTheMissingProgramAndKeepsTheEntry) {
    const std::string missing = at("no-such-sc");
    struct Case {
        std::vector<std::string> arguments;
        std::string answers;
    };
    for (const Case& c :
         {Case{{}, "QB_MESSAGEBOX_SCRIPT=200"}, Case{{"silentRun"}, "QB_MESSAGEBOX_SCRIPT=200"}}) {
        SCOPED_TRACE(c.arguments.empty() ? "interactive" : "silent");
        EXPECT_EQ(run(c.arguments, {c.answers, "QB_SC_PROGRAM=" + missing}), 1);
        const std::string errors = qbtest::readFile(at("err.txt"));
        if (c.arguments.empty()) {
            EXPECT_NE(errors.find("Error Uninstalling.: Internal error.  Aborting uninstallation."),
                      std::string::npos)
                << errors;
        }
        EXPECT_NE(errors.find("the service control program " + missing +
                              " cannot be run (No such file or directory)"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(uninstallValuesPresent());
        EXPECT_TRUE(fs::exists(program));
    }
}

TEST_F(OvUninstallProgramTest, HelpPrintsTheUsageAndChangesNothing) {
    EXPECT_EQ(run({"--help"}), 0);
    const std::string usage = qbtest::readFile(at("out.txt"));
    EXPECT_EQ(usage.rfind("Usage: uninstall [silentRun]\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("QB_SC_PROGRAM"), std::string::npos);
    EXPECT_EQ(qbtest::readFile(at("err.txt")), "");
    expectNothingChanged();
}

// A real account without rights (not the stand-in variable), with the service's run folder owned
// by root as installed: the lock there cannot be taken, yet the user is told why nothing happens
// and the exit status says so.
TEST_F(OvUninstallProgramTest, AnAccountWithoutRightsHearsWhyAndTheExitSaysSo) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    struct statvfs tmp {};
    if (::statvfs("/tmp", &tmp) == 0 && (tmp.f_flag & ST_NOEXEC) != 0) {
        GTEST_SKIP() << "/tmp does not allow running programs";
    }
    // The test's own folder may be closed to other accounts: the program and the run folder go
    // to one that every account can reach.
    QBTestReachableDir reachable;
    ASSERT_TRUE(reachable.ready());
    const std::string copy = reachable.path() + "/uninstall";
    ASSERT_TRUE(fs::copy_file(QB_TEST_UNINSTALL_PROGRAM, copy));
    ::chmod(copy.c_str(), 0755);
    const std::string runFolder = reachable.path() + "/run";
    ASSERT_EQ(::mkdir(runFolder.c_str(), 0755), 0);

    const pid_t pid = qbtest::startProgramAs(
        {copy, "silentRun"}, environmentWith({"QB_UNINSTALL_EUID=", "QB_SERVICE_RUN_DIR=" + runFolder}),
        reachable.path() + "/out.txt", reachable.path() + "/err.txt", nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(qbtest::finishProgram(pid, std::chrono::seconds(30)), 1);
    const std::string err = qbtest::readFile(reachable.path() + "/err.txt");
    EXPECT_NE(err.find("Uninstall Error: You must run this exe as an Administrator."), std::string::npos) << err;
    expectNothingChanged();
    EXPECT_FALSE(fs::exists(runFolder + "/uninstall.lock"));
}

// An installation folder setting that names no installation: the program says which folder it
// refused and why, changes nothing and ends with a failure.
TEST_F(OvUninstallProgramTest, AFolderThatIsNoInstallationIsRefused) {
    const std::string other = at("not-an-installation");
    fs::create_directories(other + "/data");
    qbtest::writeFile(other + "/data/precious", "p");
    EXPECT_EQ(run({"silentRun"}, {"QB_INSTALL_DIR=" + other}), 1);
    const std::string err = qbtest::readFile(at("err.txt"));
    EXPECT_NE(err.find("Not removing '" + other +
                       "': it holds neither guid.ini nor installer.txt, so it is no installation; nothing was "
                       "removed."),
              std::string::npos)
        << err;
    EXPECT_EQ(qbtest::readFile(other + "/data/precious"), "p");
    EXPECT_EQ(qbtest::readFile(at("sc.log")), "");
    EXPECT_TRUE(uninstallValuesPresent());
}

// An installation folder setting under which nothing can be installed: the program says which
// folder it looked at and why nothing is there, changes nothing (the installation it could have
// meant included) and ends with a failure.
TEST_F(OvUninstallProgramTest, AFolderSettingThatNamesNoInstallationIsRefusedByName) {
    const std::string tooLong = "/" + std::string(299, 'l');
    const struct {
        const char* name;
        std::string value;
        std::string message;
    } cases[] = {
        {"a folder that does not exist", at("no-such-folder"),
         "Not removing '" + at("no-such-folder") +
             "': nothing is installed there (the folder does not exist); nothing was removed.\n"},
        {"a relative path that names the installation from here", fs::relative(install).string(),
         "Not removing '" + fs::relative(install).string() +
             "': it is a relative path, so nothing is installed there (an installation folder is named by "
             "its whole path, from /); nothing was removed.\n"},
        {"an empty value: the default folder", "",
         "Not removing '/opt/Ovrane' (the default folder: QB_INSTALL_DIR is empty): nothing is installed "
         "there (the folder does not exist); nothing was removed.\n"},
        {"300 bytes", tooLong,
         "Nothing was removed: the installation folder (QB_INSTALL_DIR) holds 300 bytes, more than the 259 "
         "bytes a path may hold.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value.empty() && fs::exists("/opt/Ovrane")) {
            std::cout << "not run here: " << c.name << " (this machine has /opt/Ovrane)" << std::endl;
            continue;  // never remove a real installation
        }
        // Silent, and confirmed in the dialog, whose failure message then says the same.
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(silent ? "silent" : "interactive");
            const std::vector<std::string> arguments =
                silent ? std::vector<std::string>{"silentRun"} : std::vector<std::string>{};
            EXPECT_EQ(run(arguments, {"QB_INSTALL_DIR=" + c.value, "QB_MESSAGEBOX_SCRIPT=200"}), 1);
            const std::string err = qbtest::readFile(at("err.txt"));
            const std::string before = silent ? "" : "Error Uninstalling.: Internal error.  Aborting uninstallation.\n";
            EXPECT_EQ(err.rfind(before + c.message, 0), 0u) << err;
            EXPECT_NE(err.find("the uninstall engine failed: "), std::string::npos) << err;
            EXPECT_EQ(err.find("Insufficient Memory"), std::string::npos) << err;
            expectNothingChanged();
        }
    }
}

// After a successful removal the program deletes its own file only when that lies inside the
// installation folder; a copy elsewhere (the build's own program) stays, also when it was started
// through a link inside the folder.
TEST_F(OvUninstallProgramTest, ItDeletesItselfOnlyFromInsideTheInstallationFolder) {
    const std::string outside = at("elsewhere/uninstall");
    fs::create_directories(at("elsewhere"));
    fs::copy_file(QB_TEST_UNINSTALL_PROGRAM, outside);
    const struct {
        const char* name;
        std::string file;     // where the program lies
        std::string started;  // the name it is started by
        std::vector<std::string> arguments;
        bool kept;
    } cases[] = {
        {"outside, silent", outside, outside, {"silentRun"}, true},
        {"outside, interactive", outside, outside, {}, true},
        {"through a link inside the folder", outside, install + "/uninstall-link", {"silentRun"}, true},
        {"in a subfolder of the folder", install + "/bin/uninstall", install + "/bin/uninstall", {"silentRun"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstallation();
        if (!fs::exists(c.file)) {
            fs::create_directories(fs::path(c.file).parent_path());
            fs::copy_file(QB_TEST_UNINSTALL_PROGRAM, c.file);
        }
        if (c.started != c.file) {
            fs::create_symlink(c.file, c.started);
        }
        program = c.started;
        EXPECT_EQ(run(c.arguments, {"QB_MESSAGEBOX_SCRIPT=200,202"}), 0) << qbtest::readFile(at("err.txt"));
        EXPECT_EQ(fs::exists(c.file), c.kept);
        EXPECT_FALSE(fs::exists(fs::symlink_status(install + "/uninstall-link")));
        const std::vector<std::string> left = c.arguments.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"guid.ini", "installer.txt"};
        EXPECT_EQ(installed(), left);
    }
}

}  // namespace
