/*
 * Runs the escape hatch's functions against real files in temporary folders and checks what is
 * left on disk, in the registry store, in the log and at a local HTTP collector. The early tests
 * call single steps directly: deleting old libraries, moving old logs, building the log prefix and
 * writing the uninstall entry. The last two run start() and then stop() as a pair, and read the
 * log only afterwards, because stop() is what rotates it. Functions that take no folder work on
 * the process's current directory and on the registry root named by an environment variable, so
 * tests redirect these before calling them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIEscapeHatch.h"
#include "CLIEscapeHatchCleanup.h"
#include "CLIEscapeHatchModule.h"
#include "CLIServiceTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestHttpServer.h"
#include "QBPlatformRegistryStore.h"

namespace {

namespace fs = std::filesystem;

// The files of a folder (not its subfolders' contents), by name.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // The iterator also yields subfolders, so their names are in the result. Its order is
    // unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The one file of the folder whose name starts with prefix and ends with suffix; "" unless
// exactly one does.
std::string onlyFile(const std::string& folder, const std::string& prefix, const std::string& suffix) {
    std::string found;
    int count = 0;
    for (const std::string& name : namesIn(folder)) {
        // The length check has to come before the subtraction: for a name of 1 character and a
        // suffix of 7, the unsigned difference would wrap and compare() would throw
        // std::out_of_range.
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = folder + "/" + name;
            ++count;
        }
    }
    // Several matches give "" just like none, so a caller that checks for a non-empty result also
    // notices a log that was rotated twice.
    return count == 1 ? found : "";
}

TEST(CLIEscapeHatchTest, DeletesOnlyOlderServiceLibrariesBesideTheRunningOne) {
    QBTestTempDir dir;
    struct Case {
        const char* name;
        bool kept;
    };
    // The deleted names share a pattern: one of two base names, then "_", anything or nothing, and
    // ".so" at the very end, with case ignored. The kept ones each miss one part of it, except the
    // first, which fits but is the running library.
    const Case cases[] = {
        {"marrowgate_win_1300.so", true},  // the running library
        {"marrowgate_win_1299.so", false},
        {"MARROWGATE_WIN_1100.SO", false},
        {"qbwin_900.so", false},
        {"QbWin_.so", false},
        {"marrowgate_win.so", true},  // no "_" after the base name
        {"marrowgate_win_1299.so.bak", true},
        {"marrowgate_win_1299.dll", true},
        {"othermarrowgate_win_1.so", true},
        {"helper_1.so", true},
        {"client.ini", true},
    };
    for (const Case& c : cases) {
        dir.write(c.name, "x");
    }
    // The name fits the pattern as well as qbwin_900.so does, so only being a folder can spare it.
    dir.write("qbwin_dir.so/inside", "x");  // a folder is never deleted

    CLIEscapeHatch::deleteOldClientLibraries(dir.path() + "/", "marrowgate_win_1300.so");

    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(dir.path() + "/" + c.name), c.kept) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir.path() + "/qbwin_dir.so/inside"));
}

// The file used here has a name of the kind the previous test sees deleted, so it survives only
// because the running library's name is empty.
TEST(CLIEscapeHatchTest, NoRunningLibraryDeletesNothing) {
    QBTestTempDir dir;
    dir.write("qbwin_1.so", "x");
    CLIEscapeHatch::deleteOldClientLibraries(dir.path() + "/", "");
    EXPECT_TRUE(fs::exists(dir.path() + "/qbwin_1.so"));
}

TEST(CLIEscapeHatchTest, OldLogsMoveIntoTheLogFolder) {
    QBTestTempDir dir;
    dir.write("older.log.151001_101010.upload", "older rotated log");
    dir.write("crash.upload", "another");
    dir.write("folder.upload/keep", "a folder stays");
    dir.write("debug.log", "log of an older version");
    // Makes the Logs folder exist before the migration, which moves files into it.
    dir.write("Logs/.keep", "");
    // migrateOldLogs() takes no folder and works relative to the current directory. The assertion
    // below ends the test if the change failed, so that no files in the directory the test was
    // launched from are touched.
    ScopedCurrentDirectory cwd(dir.path());
    ASSERT_TRUE(cwd.entered());

    CLIEscapeHatch::migrateOldLogs();

    EXPECT_EQ(QBTestTempDir::read(dir.path() + "/Logs/older.log.151001_101010.upload"), "older rotated log");
    EXPECT_EQ(QBTestTempDir::read(dir.path() + "/Logs/crash.upload"), "another");
    EXPECT_TRUE(fs::exists(dir.path() + "/folder.upload/keep"));
    EXPECT_FALSE(fs::exists(dir.path() + "/debug.log"));
    // The middle of the rotated name is not known in advance, so the file is found by its two
    // ends. The dot that closes the prefix keeps a plain debug.log from matching.
    const std::string rotated = onlyFile(dir.path() + "/Logs", "debug.log.", ".upload");
    ASSERT_FALSE(rotated.empty()) << "the old debug.log was not rotated into Logs";
    EXPECT_EQ(QBTestTempDir::read(rotated), "log of an older version");
}

TEST(CLIEscapeHatchTest, LogPrefixCarriesConfigurationAndBinaryVersions) {
    struct Case {
        const char* version;
        const char* library;
        const char* binaryVersion;
        const char* prefix;
    };
    const Case cases[] = {
        {"", "marrowgate_win_1234.so", "1234", "V1.7.1.1(1234):"},
        {"win_42_1.7.1.1-d7", "marrowgate_win.so", "win", "Vwin_42_1.7.1.1-d7(win):"},
        {"ini-key", "marrowgate_win_.so", "marrowgate_win_.so", "Vini-key(marrowgate_win_.so):"},
        {"", "plugin", "plugin", "V1.7.1.1(plugin):"},
        {"", "", "", "V1.7.1.1:"},
    };
    for (const Case& c : cases) {
        const std::string binaryVersion = CLIEscapeHatch::getBinaryVersion(c.library);
        EXPECT_EQ(binaryVersion, c.binaryVersion) << c.library;
        EXPECT_EQ(CLIEscapeHatch::getLogPrefix(c.version, binaryVersion), c.prefix) << c.library;
    }
    // The string is put together as "win_" + ClientBinId + "_" + built-in version + "-" +
    // DeployId. A ClientIniKey replaces all of it, as the next check shows, and both CRLF and LF
    // line ends are accepted.
    EXPECT_EQ(CLIEscapeHatch::getVersionString("ClientBinId=42\r\nDeployId=d7\r\n"), "win_42_1.7.1.1-d7");
    EXPECT_EQ(CLIEscapeHatch::getVersionString("ClientBinId=42\nClientIniKey=k9\n"), "k9");
    // A test program has no service library loaded.
    EXPECT_EQ(CLIEscapeHatch::getModulePath(false), "");
}

TEST(CLIEscapeHatchTest, AddRemoveEntryIsWrittenOnceAndNeverCorrected) {
    QBTestTempDir root;
    ScopedEnvironment registry("QB_REGISTRY_ROOT", root.path());
    // Opened on the same root as the environment variable names, so the test reads back what the
    // escape hatch wrote without going through its code.
    const qbplatform::RegistryStore store(root.path());
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane";
    const auto value = [&](const char* name) {
        qbplatform::RegistryValue v;
        return store.getValue(qbplatform::RegistryHive::LocalMachine, key, name, v) == 0 ? v.text : "<none>";
    };
    // The capture lives for the whole test and its counts add up: 1 after the first write, still 1
    // after the call that changes nothing, 2 after the rewrite.
    QBLogCapture capture;

    CLIEscapeHatch::addEntryToSystemControlPanel("/opt/marrowgate/");
    EXPECT_EQ(value("DisplayName"), "Ovrane Marrowgate Interface");
    EXPECT_EQ(value("InstallLocation"), "/opt/marrowgate/");
    EXPECT_EQ(value("UninstallString"), "/opt/marrowgate/uninstall.exe");
    EXPECT_EQ(capture.count("Adding an entry to Add/Remove programs"), 1u);

    // A complete entry stays as it is, also for another folder, and nothing is logged.
    CLIEscapeHatch::addEntryToSystemControlPanel("/srv/other/");
    EXPECT_EQ(value("InstallLocation"), "/opt/marrowgate/");
    EXPECT_EQ(capture.count("Adding an entry to Add/Remove programs"), 1u);

    // An incomplete one is written again.
    ASSERT_EQ(store.deleteValue(qbplatform::RegistryHive::LocalMachine, key, "UninstallString"), 0);
    CLIEscapeHatch::addEntryToSystemControlPanel("/srv/other/");
    EXPECT_EQ(value("InstallLocation"), "/srv/other/");
    EXPECT_EQ(value("UninstallString"), "/srv/other/uninstall.exe");
    EXPECT_EQ(capture.count("Adding an entry to Add/Remove programs"), 2u);

    // A folder too long for the entry changes nothing.
    CLIEscapeHatch::addEntryToSystemControlPanel("/" + std::string(300, 'a') + "/");
    // The entry is complete again at this point, yet the message appears, so the folder is
    // converted before a complete entry can end the call.
    EXPECT_TRUE(capture.contains("Conversion to UTF8 failed"));
    EXPECT_EQ(value("InstallLocation"), "/srv/other/");
}

TEST(CLIEscapeHatchTest, StartAndStopWriteTheirLinesIntoTheRotatedLog) {
    struct Case {
        const char* clientIni;  // null: no client.ini
        bool restart;
        const char* prefix;
        const char* buildTime;
    };
    const Case cases[] = {
        {nullptr, false, "V1.7.1.1:", ""},
        {"ClientBinId=42\r\nDeployId=d7\r\nBuildTimeString=2026-11-30 10:00\r\nGetClListRetryIntervalSec=0\r\n", true,
         "Vwin_42_1.7.1.1-d7:", "2026-11-30 10:00"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so the rotated log of one run cannot be counted in the
        // next.
        QBTestTempDir dir;
        ScopedEnvironment registry("QB_REGISTRY_ROOT", dir.path() + "/registry");
        if (c.clientIni != nullptr) {
            dir.write("client.ini", c.clientIni);
        }
        ScopedCurrentDirectory cwd(dir.path());
        ASSERT_TRUE(cwd.entered());

        CLIEscapeHatch::start();
        // The test creates neither Logs nor dump, so both come from start().
        EXPECT_TRUE(fs::is_directory(dir.path() + "/Logs/dump"));
        CLIEscapeHatch::stop(c.restart);

        // The stop rotated debug.log: the run's lines are in the one ".upload" file. Before a
        // restart the fresh file holds the upload's lines (here: no collector is named).
        const std::string fresh = QBTestTempDir::read(dir.path() + "/Logs/debug.log");
        if (c.restart) {
            EXPECT_NE(fresh.find("No log upload URL specified in config"), std::string::npos) << fresh;
        } else {
            EXPECT_EQ(fresh, "");
        }
        const std::string rotated = onlyFile(dir.path() + "/Logs", "debug.log.", ".upload");
        ASSERT_FALSE(rotated.empty());
        const std::string log = QBTestTempDir::read(rotated);
        // The binary name is empty because no service library is loaded in a test program. The
        // build time comes from client.ini and stays empty without that file.
        const std::string startLine =
            "Starting up.  Ovrane Marrowgate Interface: Client binary name: [].  Built-in component version: "
            "[1.7.1.1].  client.ini contains: Build time [" +
            std::string(c.buildTime) + "].\n";
        const std::string stopLine = std::string("Stopping (willRestart = ") + (c.restart ? "1" : "0") +
                                     ").  Ovrane Marrowgate Interface: Client binary name: [].  Built-in "
                                     "component version: [1.7.1.1].\n";
        EXPECT_NE(log.find(startLine), std::string::npos) << log;
        EXPECT_NE(log.find(stopLine), std::string::npos) << log;
        // Every line carries the prefix.
        size_t lineStart = 0;
        while (lineStart < log.size()) {
            EXPECT_EQ(log.compare(lineStart, std::strlen(c.prefix), c.prefix), 0)
                << log.substr(lineStart, 60);
            const size_t end = log.find('\n', lineStart);
            // A last line without a newline ends the loop; otherwise the next line starts one
            // character after the newline.
            lineStart = end == std::string::npos ? log.size() : end + 1;
        }
    }
}

TEST(CLIEscapeHatchTest, StopUploadsTheRotatedLogOnlyBeforeARestart) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "no restart");
        QBTestTempDir dir;
        QBTestHttpServer collector;
        // Answers every request with an empty 200 and leaves the connection open.
        collector.setHandler([](const std::string&) {
            QBTestHttpServer::Reply reply;
            reply.pieces = {QBTestHttpServer::response(200, "OK", "")};
            reply.closeAfter = false;
            return reply;
        });
        ScopedEnvironment registry("QB_REGISTRY_ROOT", dir.path() + "/registry");
        // The URL is put together at run time because the endpoint is known only once the
        // collector exists.
        dir.write("client.ini", "LogfileUploadURL=http://" + collector.endpoint() +
                                    "/=logs\r\nLegacyLogfileUploads=true\r\n");
        ScopedCurrentDirectory cwd(dir.path());
        ASSERT_TRUE(cwd.entered());

        CLIEscapeHatch::start();
        CLIEscapeHatch::stop(restart);

        const std::vector<std::string> requests = collector.requests();
        // Without a restart the log is still rotated, but nothing is sent and the file keeps its
        // ".upload" ending.
        if (!restart) {
            EXPECT_TRUE(requests.empty());
            EXPECT_FALSE(onlyFile(dir.path() + "/Logs", "debug.log.", ".upload").empty());
            continue;
        }
        // Must be an assertion, since the checks below index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind("PUT /=logs/00000000000000000000000000000000.log HTTP/1.1\r\n", 0), 0u)
            << requests[0].substr(0, 80);
        // The stop line is in the uploaded body, so it has to be logged before the rotation and
        // the upload.
        EXPECT_NE(requests[0].find("Stopping (willRestart = 1)"), std::string::npos);
        // After the 200 reply the rotated file ends in ".sent" instead of ".upload", which marks
        // it as delivered.
        EXPECT_FALSE(onlyFile(dir.path() + "/Logs", "debug.log.", ".sent").empty());
        EXPECT_TRUE(onlyFile(dir.path() + "/Logs", "debug.log.", ".upload").empty());
    }
}

}  // namespace
