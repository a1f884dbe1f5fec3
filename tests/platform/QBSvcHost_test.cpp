// The service host and the "sc" stand-in as programs, with the real service library: a run
// from start line to stop line, and the service control commands.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"
#include "QBTestProgram.h"
#include "QBTestSeed.h"
#include "QBTestServiceMachine.h"
#include "QBTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbtest::ServiceMachine;
using qbtest::waitUntil;

std::string hostProgram() {
    return ServiceMachine::hostProgram();
}

// Reads the whole file again on each call, so it can be polled while another process is still
// writing.
bool fileContains(const std::string& path, const std::string& text) {
    return QBTestTempDir::read(path).find(text) != std::string::npos;
}

// The ".upload" files of a folder, concatenated.
std::string rotatedLogs(const std::string& folder) {
    // In the order they were written: a running client rotates the log more than once.
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    // The iterator gives entries in no fixed order, which is why the times are collected and
    // sorted. It throws filesystem_error when the folder does not exist, so a caller that may run
    // before the first log has to check or catch that.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".upload") {
            files.emplace_back(entry.last_write_time(), entry.path().string());
        }
    }
    // Pairs compare by time first and by path second, so files with the same time stamp are joined
    // in name order.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) {
        all += QBTestTempDir::read(file.second);
    }
    return all;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The texts counted here cannot overlap themselves.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The build time is the BuildTimeString that the tests write to client.ini; change both together.
// The closing newline makes a match cover the line to its end.
const char* const kStartLine =
    "Starting up.  Ovrane Marrowgate Interface: Client binary name: [marrowgate_win.so].  Built-in component "
    "version: [1.7.1.1].  client.ini contains: Build time [2026-12-01].\n";
// With willRestart = 0 in the text, a stop that announces a restart does not match.
const char* const kStopLine =
    "Stopping (willRestart = 0).  Ovrane Marrowgate Interface: Client binary name: [marrowgate_win.so].  "
    "Built-in component version: [1.7.1.1].\n";

// Each stage waits for a visible sign of the one before: client.ini.json for the start, the host's
// error output for the session change, the end of the process for the final logs. Checks moved
// ahead of their sign would race with the host.
TEST(QBSvcHostTest, HostRunsTheServiceUntilSigtermAndEndsCleanly) {
    ServiceMachine machine;
    machine.dir().write("install/client.ini",
                        "ClientBinId=42\r\nDeployId=d7\r\nBuildTimeString=2026-12-01\r\nHttpLimit=4\r\n");
    const std::string err = machine.dir().path() + "/host.err";
    const pid_t host =
        machine.start({hostProgram(), machine.library()}, machine.dir().path() + "/host.out", err);
    ASSERT_GT(host, 0);

    // Started: the start line, the configuration read, the host's pid file.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(machine.install() + "/client.ini.json"); }))
        << QBTestTempDir::read(err);
    EXPECT_TRUE(fileContains(machine.debugLog(), std::string("Vwin_42_1.7.1.1-d7(win):")));
    EXPECT_TRUE(fileContains(machine.debugLog(), kStartLine)) << QBTestTempDir::read(machine.debugLog());
    EXPECT_TRUE(fileContains(machine.install() + "/client.ini.json", "\"HttpLimit\""));
    // The recorded pid is the one that start returned, so the service runs in the host process
    // itself and not in a child.
    EXPECT_EQ(machine.servicePid(), host);
    const qbplatform::RegistryStore store(machine.registryRoot());
    qbplatform::RegistryValue location;
    EXPECT_EQ(store.getValue(qbplatform::RegistryHive::LocalMachine,
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane",
                             "InstallLocation", location),
              0);
    // The registered location is expected with a trailing slash.
    EXPECT_EQ(location.text, machine.install() + "/");

    // A user logon reaches the handler: the running client reads the proxy setting again, and the
    // status is reported again.
    ASSERT_EQ(::kill(host, SIGUSR1), 0);
    EXPECT_TRUE(waitUntil([&] {
        return fileContains(err, "SESSIONCHANGE (event 5) delivered; handler returned 1; state RUNNING");
    })) << QBTestTempDir::read(err);

    ASSERT_EQ(::kill(host, SIGTERM), 0);
    // Waiting for the exit comes before reading the logs and the pid file, since the host may
    // change them until it has ended.
    EXPECT_EQ(ServiceMachine::finish(host), 0) << QBTestTempDir::read(err);

    // The stop line ends the rotated log; the pid file is gone.
    const std::string logs = rotatedLogs(machine.install() + "/Logs");
    // The start line was seen in the debug log above; after the stop it must be found in the
    // ".upload" files, and just once.
    EXPECT_EQ(countOf(logs, kStartLine), 1u);
    EXPECT_NE(logs.find(std::string("Vwin_42_1.7.1.1-d7(win):")), std::string::npos);
    const size_t stop = logs.find(kStopLine);
    ASSERT_NE(stop, std::string::npos) << logs;
    // A missing SIGTERM line gives npos, the largest size_t, so this one comparison checks that
    // the line is there and that it comes before the stop line.
    EXPECT_LT(logs.find("System signalled SIGTERM"), stop);
    EXPECT_EQ(logs.find("UNCLEAN SHUTDOWN"), std::string::npos);
    EXPECT_FALSE(fs::exists(machine.pidFile()));
    const std::string hostLog = QBTestTempDir::read(err);
    EXPECT_LT(hostLog.find("service reports STOPPED"), hostLog.find("ServiceMain returned 0")) << hostLog;
}

// Whether the host has SIGTERM blocked (its dispatcher reads it from then on).
bool blocksSigterm(pid_t pid) {
    std::error_code error;
    // The link gives the absolute path of the running program, so hostProgram() must have that
    // same form for the test to match. If the link cannot be read, for instance because the
    // process is gone, the error overload returns an empty path and the answer is false instead of
    // an exception.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != fs::path(hostProgram())) {
        return false;  // not yet the host: between fork and exec, the mask is the test's
    }
    const std::string status = QBTestTempDir::read("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the match to the start of a line. The pattern is 9 characters long,
    // newline and tab included, so at + 9 below is the first hex digit of the mask, and strtoull
    // stops at the end of that line.
    const size_t at = status.find("\nSigBlk:\t");
    if (at == std::string::npos) {
        return false;
    }
    const unsigned long long blocked = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGTERM is 15, so bit 14, or 0x4000, is tested.
    return (blocked & (1ULL << (SIGTERM - 1))) != 0;
}

// Start and SIGTERM the host over and over, the signal at random moments (before the library is
// loaded, while it starts, once it runs): every run must end by itself with status 0, never
// by a signal. QB_STRESS_CYCLES sets the number of cycles (`make stress`), QB_TEST_SEED repeats
// a run.
TEST(QBSvcHostTest, StartAndSigtermCyclesNeverEndInASignal) {
    const char* cyclesText = std::getenv("QB_STRESS_CYCLES");
    // Without the variable 50 cycles run. Text that does not start with a number gives 0, and then
    // the loop is not entered.
    const int cycles = cyclesText != nullptr ? std::atoi(cyclesText) : 50;
    const unsigned seed = QBTestSeed();
    // Adds the seed to every failure message below, so that a failing run can be repeated with the
    // same delays.
    SCOPED_TRACE("QB_TEST_SEED=" + std::to_string(seed));
    // One generator serves all cycles, so the seed fixes the whole sequence of phases and delays;
    // an extra draw anywhere shifts all that follow.
    std::mt19937 random(seed);

    // All cycles share this machine, so whatever one run leaves behind, such as a pid file, is met
    // by the next start.
    ServiceMachine machine;
    machine.dir().write("install/client.ini", "BuildTimeString=2026-12-01\n");
    const std::string err = machine.dir().path() + "/host.err";
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const pid_t host = machine.start({hostProgram(), machine.library()}, "/dev/null", err);
        ASSERT_GT(host, 0);
        // Before the host blocks SIGTERM (its first instructions) the default action applies.
        ASSERT_TRUE(waitUntil([&] { return blocksSigterm(host); }, 10s));
        // Picks the phase in which the signal arrives: 0 to just under 20 ms after SIGTERM is
        // blocked, 20 to just under 100 ms after it, or up to 50 ms after the service has reported
        // RUNNING.
        switch (random() % 3) {
            case 0:  // early: often before the library has set up its signal handling
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                break;
            case 1:  // while it starts
                std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 80000));
                break;
            default:  // once it runs
                // The result is not checked, as this wait only chooses the moment: the signal is
                // sent in either case, and the exit status decides the cycle.
                waitUntil([&] { return fileContains(err, "service reports RUNNING"); }, 10s);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
                break;
        }
        ASSERT_EQ(::kill(host, SIGTERM), 0);
        const int status = ServiceMachine::finish(host, 30s);
        // ASSERT leaves the test at the first bad cycle. A host that did not end could still hold
        // the pid file, and the next start would then be refused as a second instance.
        ASSERT_EQ(status, 0) << "cycle " << cycle << " (128 + n: ended by signal n; -1: did not end)\n"
                             << QBTestTempDir::read(err);
    }
}

// Covers three refusals, each with exit status 1 and a message of its own: no library known, a
// library that cannot be loaded, and a service that is already running. The first instance must
// come through the last one unharmed, which its clean end shows.
TEST(QBSvcHostTest, HostRefusesAMissingLibraryAndASecondInstance) {
    ServiceMachine machine;
    const std::string err = machine.dir().path() + "/host.err";
    // No library named: the service's ServiceDll value is read, and there is none.
    EXPECT_EQ(ServiceMachine::finish(machine.start({hostProgram()}, "/dev/null", err)), 1);
    EXPECT_TRUE(fileContains(err, "no ServiceDll value for service 'Ovrane'")) << QBTestTempDir::read(err);

    EXPECT_EQ(ServiceMachine::finish(
                  machine.start({hostProgram(), machine.install() + "/none.so"}, "/dev/null", err)),
              1);
    EXPECT_TRUE(fileContains(err, "cannot load ServiceMain")) << QBTestTempDir::read(err);
    // The refused starts must not leave a pid file, which could stand in the way of the real start
    // below.
    EXPECT_FALSE(fs::exists(machine.pidFile()));

    const pid_t first = machine.start({hostProgram(), machine.library()}, "/dev/null", err);
    // The second start has to wait until the first host has recorded its pid; before that, the two
    // would race for the role of running instance.
    ASSERT_TRUE(waitUntil([&] { return machine.servicePid() == first; }));
    // A file of its own, because the first host is still writing to the other one, which is
    // searched for the SIGINT message at the end.
    const std::string err2 = machine.dir().path() + "/host2.err";
    EXPECT_EQ(ServiceMachine::finish(machine.start({hostProgram(), machine.library()}, "/dev/null", err2)),
              1);
    EXPECT_TRUE(fileContains(err2, "is already running")) << QBTestTempDir::read(err2);
    ::kill(first, SIGINT);  // Ctrl-C stops it as SIGTERM does
    EXPECT_EQ(ServiceMachine::finish(first), 0);
    EXPECT_TRUE(fileContains(err, "SIGINT: stopping the service"));
}

// A mapped shared library of this test program: it loads, but is no service library.
std::string foreignLibrary() {
    const std::string maps = QBTestTempDir::read("/proc/self/maps");
    const size_t at = maps.find("libstdc++.so");
    // Empty when no libstdc++ is mapped, as in a statically linked build. The caller asserts
    // against this, since an empty path would test something else.
    if (at == std::string::npos) {
        return "";
    }
    // The path is the last column of a maps line, so it begins after the last space before the
    // match and ends at the newline. A line ending in "   /usr/lib/libstdc++.so.6" gives
    // "/usr/lib/libstdc++.so.6". The path itself must not contain a space.
    const size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, maps.find('\n', at) - start);
}

TEST(QBSvcHostTest, CheckLoadsALibraryInAProcessOfItsOwn) {
    ServiceMachine machine;
    // A file that exists but is no shared object, so that a load failing on content is tested
    // apart from one failing on a missing file.
    machine.dir().write("text.so", "not a library\n");
    const std::string foreign = foreignLibrary();
    ASSERT_FALSE(foreign.empty());
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // The exit status tells the outcomes apart: 0 for a library that loads as a service, 1 for one
    // that is refused, 2 for a wrong command line. The foreign library does load, so its row
    // reaches the later test for the ServiceMain export.
    const Case cases[] = {
        {{"--check", machine.library()}, 0, "check: " + machine.library() + " loads"},
        {{"--check", machine.install() + "/none.so"}, 1, "check: cannot load"},
        {{"--check", machine.dir().path() + "/text.so"}, 1, "check: cannot load"},
        {{"--check", foreign}, 1, "does not export ServiceMain"},
        {{"--check"}, 2, "--check needs exactly one library"},
        {{"--check", machine.library(), "extra"}, 2, "--check needs exactly one library"},
    };
    const std::string err = machine.dir().path() + "/check.err";
    for (const Case& c : cases) {
        std::vector<std::string> arguments{hostProgram()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(ServiceMachine::finish(machine.start(arguments, "/dev/null", err)), c.status) << c.message;
        EXPECT_TRUE(fileContains(err, c.message)) << QBTestTempDir::read(err);
    }
    // A check is no service run: no pid file.
    EXPECT_FALSE(fs::exists(machine.pidFile()));
}

TEST(QBSvcHostTest, HostRunsTheLibraryOfAnExpandableServiceDll) {
    ServiceMachine machine;
    machine.dir().write("install/client.ini", "BuildTimeString=2026-12-01\n");
    // Set before the host starts, because a process receives its environment at that point.
    machine.setEnvironment("MG_INSTALL", machine.install());
    const qbplatform::RegistryStore store(machine.registryRoot());
    // With MG_INSTALL set to the install folder, the value expands to that folder plus
    // "/marrowgate_win.so". This must equal machine.library(), the path that the "loaded" message
    // is compared with below.
    ASSERT_EQ(store.setValue(qbplatform::RegistryHive::LocalMachine, qbplatform::serviceParametersPath("Ovrane"),
                             "ServiceDll", qbplatform::RegistryValue::expandString("%MG_INSTALL%/marrowgate_win.so")),
              0);
    const std::string err = machine.dir().path() + "/host.err";
    // No library on the command line, so the host has to look up ServiceDll.
    const pid_t host = machine.start({hostProgram()}, "/dev/null", err);
    ASSERT_TRUE(waitUntil([&] { return fileContains(err, "service reports RUNNING"); })) << QBTestTempDir::read(err);
    EXPECT_TRUE(fileContains(err, "loaded " + machine.library() + " for service 'Ovrane'")) << QBTestTempDir::read(err);
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    // The first host must have ended before the value is changed and the next one started, or that
    // one would be refused as a second instance.
    EXPECT_EQ(ServiceMachine::finish(host), 0);

    // A reference to a variable that is not set stays as written.
    ASSERT_EQ(store.setValue(qbplatform::RegistryHive::LocalMachine, qbplatform::serviceParametersPath("Ovrane"),
                             "ServiceDll", qbplatform::RegistryValue::expandString("%MG_UNSET%/marrowgate_win.so")),
              0);
    // The unexpanded path names no file, so the host fails with status 1, and its message shows
    // the text with the percent signs still in it.
    EXPECT_EQ(ServiceMachine::finish(machine.start({hostProgram()}, "/dev/null", err)), 1);
    EXPECT_TRUE(fileContains(err, "%MG_UNSET%/marrowgate_win.so")) << QBTestTempDir::read(err);
}

TEST(QBSvcHostTest, ScStartsStopsAndRestartsTheRegisteredService) {
    ServiceMachine machine;
    machine.dir().write("install/client.ini", "BuildTimeString=2026-12-01\n");
    // Option names and their values are separate arguments here, "binPath=" and then the command.
    // That command names no library; the host gets it through the serviceDll= entry.
    auto created = machine.sc({"create", "Ovrane", "binPath=", hostProgram() + " -k Ovrane", "type=", "share",
                               "start=", "auto", "serviceDll=", machine.library()});
    ASSERT_EQ(created.status, 0) << created.err;

    auto started = machine.sc({"start", "Ovrane"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.out.find("RUNNING"), std::string::npos);
    // Can be read without polling, since "sc start" has already reported RUNNING.
    const pid_t first = machine.servicePid();
    // The client may rotate its log into ".upload" files at any time: count the start lines in
    // the log and in what it rotated.
    const auto starts = [&]() -> size_t {
        const std::string logs = machine.install() + "/Logs";
        try {
            // The folder may not exist until the client first writes a log, and listing a missing
            // folder throws.
            const std::string rotated = fs::is_directory(logs) ? rotatedLogs(logs) : std::string();
            // The rotated files are read before the live log. A log that moves between the two
            // reads is then missed for one poll, whereas the opposite order could count the same
            // start line twice and end a wait too early.
            return countOf(rotated + QBTestTempDir::read(machine.debugLog()), "Starting up.");
        } catch (const fs::filesystem_error&) {
            return 0;  // a file moved while it was listed: the next poll sees it
        }
    };
    ASSERT_TRUE(waitUntil([&] { return starts() >= 1; }));
    // The name is given in lower case on purpose: the lookup of a service ignores case.
    EXPECT_NE(machine.sc({"query", "ovrane"}).out.find("4  RUNNING"), std::string::npos);

    // "stop & start", as the service issues it when it restarts.
    auto restarted = machine.sc({"stop", "Ovrane", "&", "sc", "start", "Ovrane"});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    const pid_t second = machine.servicePid();
    EXPECT_NE(second, first);
    // Checked without a wait: by the time the new instance is up, the old process must already be
    // gone.
    EXPECT_FALSE(qbplatform::processRunning(first));
    ASSERT_TRUE(waitUntil([&] { return starts() >= 2; }));
    // The first run's own final "sc stop" must not end the second instance.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(qbplatform::processRunning(second));

    auto stopped = machine.sc({"stop", "Ovrane"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_FALSE(qbplatform::processRunning(second));
    EXPECT_NE(machine.sc({"query", "Ovrane"}).out.find("1  STOPPED"), std::string::npos);
    // Both hosts have ended, so the rotated files are complete. Two runs must give two start lines
    // and two stop lines, and the stop line counted is the one with willRestart = 0, for the
    // restart through sc as well.
    const std::string logs = rotatedLogs(machine.install() + "/Logs");
    EXPECT_EQ(countOf(logs, "Starting up."), 2u) << logs;
    EXPECT_EQ(countOf(logs, kStopLine), 2u) << logs;
}

TEST(QBSvcHostTest, ScCommandsAndTheirFailures) {
    ServiceMachine machine;
    // Prepares a key "Pre" that has Parameters but no ImagePath, for the create row further down.
    // The value must outlive that create, which the last check confirms.
    ASSERT_EQ(qbplatform::RegistryStore(machine.registryRoot())
                  .setValue(qbplatform::RegistryHive::LocalMachine,
                            "SYSTEM\\CurrentControlSet\\Services\\Pre\\Parameters", "ServiceMain",
                            qbplatform::RegistryValue::string("ServiceMain")),
              0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* output;  // in the standard output or error
    };
    // The rows run in order on one machine and build on each other: the first query fails because
    // Ovrane does not exist yet, the second create because it does, and the second delete because
    // the first removed it. Status 1 goes with a FAILED code from the service commands, 2 with a
    // wrong command line. In a chain with "&" the last command sets the status: querying Nope
    // prints FAILED 1060, but the query of Off makes it 0.
    const Case cases[] = {
        {{"query", "Ovrane"}, 1, "FAILED 1060"},
        {{"create", "Ovrane", "binPath=", "/bin/true", "start=", "demand",
          "DisplayName=", "Download service"},
         0,
         "CreateService SUCCESS"},
        {{"create", "ovrane", "binPath=/bin/true"}, 1, "FAILED 1073"},
        {{"description", "Ovrane", "Moves files; stop=never"}, 0, "ChangeServiceConfig2 SUCCESS"},
        {{"description", "Ovrane"}, 2, "description needs a text"},
        {{"description", "Nope", "text"}, 1, "FAILED 1060"},
        {{"create", "Other", "binPath=", "/bin/true", "error=", "sometimes"}, 2, "error= takes"},
        {{"create", "Other"}, 2, "needs binPath="},
        {{"create", "Other", "binPath=", "/bin/true", "start=", "sometimes"}, 2, "start= takes"},
        {{"create", "Other", "binPath="}, 2, "has no value"},
        {{"query", "OVRANE"}, 0, "1  STOPPED"},
        {{"stop", "Ovrane"}, 1, "FAILED 1062"},
        {{"control", "Ovrane", "logon"}, 1, "FAILED 1062"},
        {{"control", "Ovrane", "dance"}, 2, "control takes"},
        {{"failure", "Ovrane", "reset=", "86400", "actions=", "restart/60000/restart/60000/none/0"},
         0,
         "ChangeServiceConfig2 SUCCESS"},
        {{"failure", "Ovrane", "actions=", "explode/1"}, 1, "FAILED 87"},
        {{"failure", "Ovrane", "actions=", "restart"}, 1, "FAILED 87"},
        {{"create", "Off", "binPath=", "/bin/true", "start=", "disabled"}, 0, "CreateService SUCCESS"},
        // Only a key with ImagePath is a service: one holding nothing but Parameters is created.
        {{"create", "Pre", "binPath=", "/bin/true", "type=", "interact", "type=", "share",
          "error=", "severe"},
         0,
         "CreateService SUCCESS"},
        {{"start", "Off"}, 1, "FAILED 1058"},
        {{"query", "Nope", "&", "sc", "query", "Off"}, 0, "FAILED 1060"},
        {{"query", "Off", "&", "rm", "-rf", "x"}, 2, "'rm' is not an sc command"},
        {{"delete", "Ovrane"}, 0, "DeleteService SUCCESS"},
        {{"delete", "Ovrane"}, 1, "FAILED 1060"},
        {{"dance", "Ovrane"}, 2, "unknown command"},
    };
    for (const Case& c : cases) {
        const auto result = machine.sc(c.arguments);
        // The messages use the first two arguments, so every row needs at least two.
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << " " << c.arguments[1] << "\n" << result.err;
        EXPECT_NE((result.out + result.err).find(c.output), std::string::npos)
            << c.arguments[0] << " " << c.arguments[1] << "\n"
            << result.out << result.err;
        // Looked up right after its row, because a later row deletes the service and its values.
        // The failing description rows are left out by the status test.
        if (c.arguments[0] == "description" && c.status == 0) {
            qbplatform::RegistryValue text;
            EXPECT_EQ(qbplatform::RegistryStore(machine.registryRoot())
                          .getValue(qbplatform::RegistryHive::LocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\Ovrane", "Description", text),
                      0);
            EXPECT_EQ(text.text, "Moves files; stop=never");  // every word after the name, "=" or not
        }
        // The same holds for the failure settings: the rows with malformed actions are skipped,
        // and the good one is checked before they run. The reset period is stored as a number, the
        // actions as the text that was given.
        if (c.arguments[0] == "failure" && c.status == 0) {
            const qbplatform::RegistryStore store(machine.registryRoot());
            qbplatform::RegistryValue reset;
            qbplatform::RegistryValue actions;
            const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Ovrane";
            EXPECT_EQ(store.getValue(qbplatform::RegistryHive::LocalMachine, key, "FailureActionsResetPeriod",
                                     reset),
                      0);
            EXPECT_EQ(reset.number, 86400u);
            EXPECT_EQ(store.getValue(qbplatform::RegistryHive::LocalMachine, key, "FailureActions", actions),
                      0);
            EXPECT_EQ(actions.text, "restart/60000/restart/60000/none/0");
        }
    }
    const qbplatform::RegistryStore store(machine.registryRoot());
    const auto value = [&](const std::string& service, const char* name) {
        qbplatform::RegistryValue v;
        if (store.getValue(qbplatform::RegistryHive::LocalMachine,
                           "SYSTEM\\CurrentControlSet\\Services\\" + service, name, v) != 0) {
            return std::string("<none>");
        }
        return v.type == qbplatform::RegistryValue::Type::Dword ? std::to_string(v.number) : v.text;
    };
    // Off was created without error=, so this is the default; Pre was given "severe", which is
    // stored as 2.
    EXPECT_EQ(value("Off", "ErrorControl"), "1");
    EXPECT_EQ(value("Pre", "ErrorControl"), "2");
    EXPECT_EQ(value("Pre", "Type"), "32");  // "interact" leaves the type as given
    EXPECT_EQ(value("Pre", "ImagePath"), "/bin/true");
    {
        // Creating the service over the existing key must add to it and leave the Parameters below
        // it in place.
        qbplatform::RegistryValue kept;
        EXPECT_EQ(store.getValue(qbplatform::RegistryHive::LocalMachine,
                                 "SYSTEM\\CurrentControlSet\\Services\\Pre\\Parameters", "ServiceMain", kept),
                  0);
    }
}

}  // namespace
