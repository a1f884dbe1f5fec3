/*
 * Tests the service's control side: the stop and restart command text, detection of the earlier
 * service key, status reporting to a service host, and the launch of the sc program. The service
 * keeps its status, host and running client in process-wide state, so a test installs a fake host
 * before registering and removes it afterwards. Controls are passed straight to
 * CLIServiceCtrlHandler, and the fake host's recorded reports show what the service answered.
 * Commands run against a script named by QB_SC_PROGRAM, whose output file shows the exact words it
 * received.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIServiceMainCommand.h"
#include "CLIServiceMainControl.h"
#include "CLIServiceTestSupport.h"
#include "QBLogCapture.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"

namespace {

using namespace std::chrono_literals;

TEST(CLIServiceMainTest, FinalCommandStopsAndRestartsUnderTheInstalledName) {
    struct Case {
        bool legacy;
        bool restart;
        const char* command;
    };
    const Case cases[] = {
        {false, false, "sc stop Ovrane"},
        {false, true, "sc stop Ovrane & sc start Ovrane"},
        {true, false, "sc stop quillbraeservice"},
        {true, true, "sc stop quillbraeservice & sc start quillbraeservice"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIServiceFinalCommand(c.legacy, c.restart), c.command) << c.legacy << c.restart;
    }
}

TEST(CLIServiceMainTest, LegacyInstallationIsTheEarlierServiceKeyAndWarnsEachTime) {
    QBTestTempDir root;
    ScopedEnvironment registry("QB_REGISTRY_ROOT", root.path());
    QBLogCapture capture;
    const std::string warning = "This client is still using the old 'quillbraeservice' service name.";

    // Only the Parameters key of the earlier name counts, not its parent or the current name.
    const qbplatform::RegistryStore store(root.path());
    ASSERT_EQ(store.createKey(qbplatform::RegistryHive::LocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\QuillbraeService"),
              0);
    ASSERT_EQ(store.createKey(qbplatform::RegistryHive::LocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\Ovrane\\Parameters"),
              0);
    EXPECT_FALSE(CLIServiceIsLegacyInstallation());
    EXPECT_EQ(capture.count(warning), 0u);

    // The same store now gains the one key that counts, so the answer flips from false to true and
    // the warning count goes from 0 to 1.
    ASSERT_EQ(store.createKey(qbplatform::RegistryHive::LocalMachine, CLI_LEGACY_SERVICE_KEY), 0);
    EXPECT_TRUE(CLIServiceIsLegacyInstallation());
    EXPECT_EQ(capture.count(warning), 1u);
}

// A host that records what the service reports.
struct FakeHost {
    // The host interface holds plain function pointers, so the recorder's state is static and
    // shared by the tests. The mutex guards it because reports may arrive from whichever thread
    // runs the handler. Nothing clears the reports between tests.
    static std::mutex lock;
    static std::string registeredName;
    static std::vector<qbplatform::ServiceStatus> reports;

    static void* registerHandler(const char* name, qbplatform::ServiceControlHandler, void*) {
        std::lock_guard<std::mutex> guard(lock);
        registeredName = name;
        // The address of the name serves as the handle. It is unique and stays valid for the whole
        // run, and setStatus compares against it.
        return &registeredName;
    }
    static int setStatus(void* handle, const qbplatform::ServiceStatus* status) {
        std::lock_guard<std::mutex> guard(lock);
        // A report under a foreign handle is refused and not recorded, so it shows up as a missing
        // report in the counts.
        if (handle != &registeredName) {
            return 0;
        }
        reports.push_back(*status);
        return 1;
    }
    static size_t reportCount() {
        std::lock_guard<std::mutex> guard(lock);
        return reports.size();
    }
    // Calling back() on an empty vector is undefined, so callers first assert that at least one
    // report exists.
    static qbplatform::ServiceStatus lastReport() {
        std::lock_guard<std::mutex> guard(lock);
        return reports.back();
    }
};
std::mutex FakeHost::lock;
std::string FakeHost::registeredName;
std::vector<qbplatform::ServiceStatus> FakeHost::reports;
const qbplatform::ServiceHostInterface g_fakeHost{FakeHost::registerHandler, FakeHost::setStatus};

std::atomic<int> g_logons{0};
void countLogon() {
    ++g_logons;
}

TEST(CLIServiceMainTest, ControlHandlerReportsEveryControlAndStopsOnlyOnStopOrShutdown) {
    qbplatform::setServiceHostForTesting(&g_fakeHost);
    CLIServiceRegister();
    ASSERT_EQ(FakeHost::registeredName, "Ovrane");
    // An exact count of 1 holds only while no earlier test in the process has recorded a report,
    // since the list is never emptied.
    ASSERT_EQ(FakeHost::reportCount(), 1u);
    const qbplatform::ServiceStatus running = FakeHost::lastReport();
    EXPECT_EQ(running.serviceType, 0x30u);
    EXPECT_EQ(running.currentState, qbplatform::kServiceRunning);
    EXPECT_EQ(running.controlsAccepted, 0x85u);
    EXPECT_EQ(running.win32ExitCode + running.serviceSpecificExitCode + running.checkPoint + running.waitHint,
              0u);

    struct Case {
        const char* what;
        uint32_t control;
        uint32_t eventType;
        bool clientRuns;
        int logons;  // calls of the client's logon handler
        uint32_t state;
    };
    // The cases run in order against one registration, so state carries over: after "stop", the
    // last logon must still report STOPPED while the client's handler is called once.
    const Case cases[] = {
        {"interrogate", qbplatform::kServiceControlInterrogate, 0, true, 0, qbplatform::kServiceRunning},
        {"logon before the client", qbplatform::kServiceControlSessionChange, qbplatform::kWtsSessionLogon,
         false, 0, qbplatform::kServiceRunning},
        {"logon", qbplatform::kServiceControlSessionChange, qbplatform::kWtsSessionLogon, true, 1,
         qbplatform::kServiceRunning},
        {"logoff", qbplatform::kServiceControlSessionChange, 6, true, 0, qbplatform::kServiceRunning},
        {"unknown control", 200, 0, true, 0, qbplatform::kServiceRunning},
        {"stop", qbplatform::kServiceControlStop, 0, true, 0, qbplatform::kServiceStopped},
        {"logon after the stop", qbplatform::kServiceControlSessionChange, qbplatform::kWtsSessionLogon, true,
         1, qbplatform::kServiceStopped},
    };
    for (const Case& c : cases) {
        CLIServiceSetRunningClient(c.clientRuns ? countLogon : nullptr);
        g_logons = 0;
        // Counting from here shows that each control yields exactly one report, even an unknown
        // one or one that leaves the state unchanged.
        const size_t before = FakeHost::reportCount();
        EXPECT_EQ(CLIServiceCtrlHandler(c.control, c.eventType, nullptr, nullptr), 1u) << c.what;
        EXPECT_EQ(FakeHost::reportCount(), before + 1) << c.what;
        EXPECT_EQ(FakeHost::lastReport().currentState, c.state) << c.what;
        EXPECT_EQ(g_logons.load(), c.logons) << c.what;
    }
    // Client and host outlive the test as process-wide state, so both are cleared for the tests
    // that follow.
    CLIServiceSetRunningClient(nullptr);
    qbplatform::setServiceHostForTesting(nullptr);
}

// The host delivers a stop asked for during the start as soon as the handler is registered,
// before the registration returns: the start must not report RUNNING over it.
TEST(CLIServiceMainTest, StopDeliveredAtRegistrationIsNotUndoneByTheStart) {
    static const qbplatform::ServiceHostInterface stoppingHost{
        [](const char* name, qbplatform::ServiceControlHandler handler, void* context) {
            // registerHandler has released its mutex by the time it returns, so a status report
            // made from inside the handler call below can take the lock without deadlocking. The
            // service does not have the handle yet at that point, as this lambda has still to
            // return it.
            void* handle = FakeHost::registerHandler(name, handler, context);
            handler(qbplatform::kServiceControlStop, 0, nullptr, context);
            return handle;
        },
        FakeHost::setStatus};
    qbplatform::setServiceHostForTesting(&stoppingHost);
    CLIServiceRegister();
    EXPECT_EQ(CLIServiceGetStatus().currentState, qbplatform::kServiceStopped);
    // Reports left by an earlier test also satisfy this check; it guards the call to back(), and
    // the state comparison carries the proof.
    ASSERT_GT(FakeHost::reportCount(), 0u);
    EXPECT_EQ(FakeHost::lastReport().currentState, qbplatform::kServiceStopped);
    qbplatform::setServiceHostForTesting(nullptr);
}

TEST(CLIServiceMainTest, WithoutAHostRegistrationFailsAndTheHandlerStillStops) {
    // A test program exports no host interface: the run goes on unregistered.
    CLIServiceRegister();
    EXPECT_EQ(CLIServiceGetStatus().currentState, qbplatform::kServiceRunning);
    // With no host to take the report the handler returns 0, where the fake host's test expects 1,
    // yet the state still moves to STOPPED.
    EXPECT_EQ(CLIServiceCtrlHandler(qbplatform::kServiceControlShutdown, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(CLIServiceGetStatus().currentState, qbplatform::kServiceStopped);
}

// The logon handler takes no arguments, so these pointers lead it to the test's local promise and
// future. They are valid only while that test runs.
std::promise<void>* g_logonEntered = nullptr;
std::shared_future<void>* g_logonRelease = nullptr;
void slowLogon() {
    // A promise can be set once, so a second logon through this handler would throw.
    g_logonEntered->set_value();
    g_logonRelease->wait();
}

TEST(CLIServiceMainTest, ClearingTheRunningClientWaitsForALogonInProgress) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    g_logonEntered = &entered;
    g_logonRelease = &releaseFuture;
    CLIServiceSetRunningClient(slowLogon);

    std::thread dispatcher([] {
        CLIServiceCtrlHandler(qbplatform::kServiceControlSessionChange, qbplatform::kWtsSessionLogon, nullptr,
                              nullptr);
    });
    // Clearing must start only after the handler is known to be running; otherwise it could finish
    // first and prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<bool> cleared{false};
    std::thread service([&] {
        CLIServiceSetRunningClient(nullptr);
        cleared = true;
    });
    // Gives the clearing thread time to get through if nothing held it back.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cleared.load()) << "the client was cleared while its logon handler ran";
    // The release has to come before the joins: the clearing thread waits for the handler, and the
    // handler waits for this.
    release.set_value();
    service.join();
    dispatcher.join();
    EXPECT_TRUE(cleared.load());
}

// A stand-in "sc" program that writes its arguments, one a line, to a file.
std::string writeArgumentRecorder(const QBTestTempDir& dir, const std::string& output) {
    const std::string program = dir.path() + "/fake-sc";
    // The script writes to a temporary name and then renames it, so the output file appears only
    // when complete and a polling reader never sees half of it. The path sits in single quotes and
    // so must not contain one.
    dir.write("fake-sc", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + output + ".tmp'\nmv '" +
                             output + ".tmp' '" + output + "'\n");
    ::chmod(program.c_str(), 0755);
    return program;
}

// Polls up to 500 times at 20 ms, about 10 seconds, so the test need not assume that the program
// has finished when CLIRunCommand returns.
bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(CLIServiceMainTest, RunCommandHandsTheWordsOfAnScCommandToTheScProgram) {
    QBTestTempDir dir;
    const std::string output = dir.path() + "/arguments";
    ScopedEnvironment sc("QB_SC_PROGRAM", writeArgumentRecorder(dir, output));

    // The "&" does not start a second command here: it reaches the program as an ordinary third
    // word, followed by "sc", "start" and "Ovrane".
    ASSERT_TRUE(CLIRunCommand("sc stop Ovrane & sc start Ovrane"));
    ASSERT_TRUE(waitForFile(output));
    EXPECT_EQ(QBTestTempDir::read(output), "stop\nOvrane\n&\nsc\nstart\nOvrane\n");

    // Words are never interpreted: shell syntax arrives as it is.
    std::filesystem::remove(output);
    // The program name matches in any case and runs of spaces count as one separator, so "$(touch
    // x);*" splits at its space into "$(touch" and "x);*". The earlier output was removed first so
    // that the wait cannot succeed on it.
    ASSERT_TRUE(CLIRunCommand("SC  stop  $(touch x);*"));
    ASSERT_TRUE(waitForFile(output));
    EXPECT_EQ(QBTestTempDir::read(output), "stop\n$(touch\nx);*\n");
}

TEST(CLIServiceMainTest, RunCommandRefusesOtherCommandsAndAMissingProgram) {
    QBTestTempDir dir;
    {
        // A working program is in place, so these refusals come from the command text alone.
        ScopedEnvironment sc("QB_SC_PROGRAM", writeArgumentRecorder(dir, dir.path() + "/arguments"));
        EXPECT_FALSE(CLIRunCommand("shutdown -r now"));
        EXPECT_FALSE(CLIRunCommand(""));
        // The prefix has 8 characters, which makes 308 with the 300 that follow.
        EXPECT_FALSE(CLIRunCommand("sc stop " + std::string(300, 'x')));  // longer than 260 units
    }
    ScopedEnvironment missing("QB_SC_PROGRAM", dir.path() + "/no-such-program");
    // This command was accepted above, so only the missing program can make it fail.
    EXPECT_FALSE(CLIRunCommand("sc stop Ovrane"));
}

}  // namespace
