/*
 * Tests the installer's helpers for its folder, its files and its log against real files and a
 * loopback HTTP server. The folder comes from an environment variable, so the folder and log tests
 * set that variable for their own scope, and the log helpers then work on installer.txt in the
 * folder it names. Failures show in the return value and in a last-error value, which several
 * tests set to 0 or to a marker before a call. The log fixture also fixes the clock so that whole
 * lines can be compared, and the upload tests compare what the server received with what the log
 * holds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "OvFile.h"
#include "OvInstallDir.h"
#include "OvInstallerLog.h"
#include "OvLastError.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace {

// An empty value counts as unset: both lead to /opt/Ovrane. Trailing slashes are dropped before
// the file name is joined on, so "/srv/install//" gives "/srv/install/installer.txt" with a single
// slash.
TEST(OvInstallDirTest, FolderComesFromTheEnvironmentOrIsOptOvrane) {
    const struct {
        const char* name;
        const char* configured;  // null: unset
        const char* folder;
        const char* file;
    } cases[] = {
        {"unset", nullptr, "/opt/Ovrane", "/opt/Ovrane/installer.txt"},
        {"empty", "", "/opt/Ovrane", "/opt/Ovrane/installer.txt"},
        {"set", "/srv/install", "/srv/install", "/srv/install/installer.txt"},
        {"trailing slashes", "/srv/install//", "/srv/install", "/srv/install/installer.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env(kOvInstallDirVariable, c.configured);
        std::string folder;
        std::string file;
        ASSERT_TRUE(_ov_installDir(folder));
        ASSERT_TRUE(_ov_installFilePath("installer.txt", file));
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(file, c.file);
    }
}

TEST(OvInstallDirTest, PathsMustFitInTwoHundredSixtyBytesWithTheirNul) {
    // The leading slash plus length - 1 letters makes a path of exactly length bytes: 259 and the
    // NUL fill 260, while 260 would need 261. On failure the output string must keep its old
    // value, which the "unchanged" marker shows.
    for (size_t length : {259u, 260u}) {
        SCOPED_TRACE(length);
        const std::string configured = "/" + std::string(length - 1, 'd');
        ScopedEnvironment env(kOvInstallDirVariable, configured);
        std::string folder = "unchanged";
        _ov_setLastError(0);
        EXPECT_EQ(_ov_installDir(folder), length == 259);
        EXPECT_EQ(folder, length == 259 ? configured : "unchanged");
        EXPECT_EQ(_ov_getLastErrorTls(), length == 259 ? 0 : kOvErrorMemory);
    }
    // The file's path obeys the same limit.
    ScopedEnvironment env(kOvInstallDirVariable, "/" + std::string(250, 'd'));
    std::string path;
    EXPECT_TRUE(_ov_installFilePath("1234567", path));    // 251 + 1 + 7 = 259
    EXPECT_FALSE(_ov_installFilePath("12345678", path));  // 260
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorMemory);
}

// The text is 300 + 1 + 2 + 1 + 3 = 307 characters, so the starting sizes 0, 1 and 4 are too small
// and 1000 is enough; the result must be the same. Size 0 matters because a buffer that grew by
// doubling alone would stay at 0.
TEST(OvFileTest, AllocPrintfGrowsPastItsFirstBuffer) {
    for (size_t initial : {0u, 1u, 4u, 1000u}) {
        SCOPED_TRACE(initial);
        char* text = nullptr;
        ASSERT_TRUE(_ov_allocPrintf(initial, &text, "%s-%d-%s", std::string(300, 'x').c_str(), 42, "end"));
        EXPECT_EQ(std::string(text), std::string(300, 'x') + "-42-end");
        // The caller owns the buffer. Releasing it through the pointer's address also clears the
        // pointer, so a later use or second release can't reach the old memory.
        _ov_freeAndNull(&text);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(OvFileTest, WriteReadAndHiddenReportDiskErrors) {
    QBTestTempDir dir;
    const std::string file = dir.path() + "/a.bin";
    // The explicit length keeps the NUL in the middle, where a plain literal would end at "one".
    // Writing and reading must therefore go by byte count: 7 bytes, then 1 appended, read back as
    // 8.
    const std::string bytes("one\0two", 7);
    ASSERT_TRUE(_ov_writeFile(file.c_str(), "wb", bytes.data(), bytes.size()));
    ASSERT_TRUE(_ov_writeFile(file.c_str(), "ab", "!", 1));
    char buffer[16] = {};
    EXPECT_EQ(_ov_readFile(file.c_str(), buffer, sizeof buffer), 8u);
    EXPECT_EQ(std::string(buffer, 8), bytes + "!");
    EXPECT_TRUE(_ov_setHidden(file.c_str(), true));
    EXPECT_EQ(qbtest::readFile(file), bytes + "!");

    const std::string missing = dir.path() + "/no/such/file";
    _ov_setLastError(0);
    EXPECT_EQ(_ov_readFile(missing.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorDiskIo);
    // Reset again because both failures report the same code: without it the second check would
    // pass on the value the failed read left.
    _ov_setLastError(0);
    EXPECT_FALSE(_ov_writeFile(missing.c_str(), "wb", "x", 1));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorDiskIo);
    EXPECT_FALSE(_ov_setHidden(missing.c_str(), true));
}

// An installation folder of the test's own and a fixed clock: 2026-03-04 05:06:07 UTC.
class OvInstallerLogTest : public testing::Test {
protected:
    static constexpr int64_t kNow = 1772600767;

    std::string log() const { return qbtest::readFile(dir.path() + "/installer.txt"); }

    // Must stay declared before installDir: members are built in declaration order, and installDir
    // takes its value from dir.path().
    QBTestTempDir dir;
    ScopedEnvironment installDir{kOvInstallDirVariable, dir.path()};
    // The clock takes microseconds, hence the factor on the seconds in kNow.
    QBTimeTestClock clock{kNow * 1000000};
};

TEST_F(OvInstallerLogTest, LinesAreByteExact) {
    EXPECT_EQ(_ov_timestamp(), "260304_050607");
    ASSERT_TRUE(_ov_writeLog(kOvLogInfo, "Installer", "ov_install", 12, "Downloaded %s", "client.ini"));
    ASSERT_TRUE(_ov_writeLog(kOvLogError, "Installer", "_ov_uploadLogs", 345, "Got error %d", 7));
    // Level 7 comes out as "warn", and a message of 600 characters must reach the file uncut.
    ASSERT_TRUE(_ov_writeLog(7, "Installer", "f", 1, "%s", std::string(600, 'm').c_str()));
    EXPECT_EQ(log(),
              "V1000:260304_050607: [info] Installer:ov_install(12): Downloaded client.ini\n"
              "V1000:260304_050607: [eror] Installer:_ov_uploadLogs(345): Got error 7\n"
              "V1000:260304_050607: [warn] Installer:f(1): " +
                  std::string(600, 'm') + "\n");
}

TEST_F(OvInstallerLogTest, MissingPartsWriteNothingAndAFailedWriteIsSilent) {
    // An empty component, a null function name and an empty format each make the call return false
    // and leave the log without a line.
    EXPECT_FALSE(_ov_writeLog(kOvLogInfo, "", "f", 1, "x"));
    EXPECT_FALSE(_ov_writeLog(kOvLogInfo, "Installer", nullptr, 1, "x"));
    const char* empty = "";
    EXPECT_FALSE(_ov_writeLog(kOvLogInfo, "Installer", "f", 1, empty, 0));
    EXPECT_EQ(log(), "");

    // A folder that does not exist: nothing is written, and the caller's error stays.
    ScopedEnvironment gone(kOvInstallDirVariable, dir.path() + "/missing");
    // The value 15 is just a marker. A caller may log while its own error is still to be read, so
    // a lost line must not replace that error, and the macro still yields true.
    _ov_setLastError(15);
    EXPECT_TRUE(OV_LOG(kOvLogWarn, "lost"));
    EXPECT_EQ(_ov_getLastErrorTls(), 15);
}

TEST_F(OvInstallerLogTest, UploadChecksTheUrlAndPutsToItsPortAndPath) {
    QBTestHttpServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The file name is the machine's name plus ".log", joined to the URL's path with one slash:
    // "/logs" and "/logs/" both give "/logs/machine-1.log". A URL that ends after the port has no
    // path and is refused, while a bare "/" is accepted.
    const struct {
        const char* name;
        std::string url;
        const char* target;  // null: nothing is sent
        const char* logged;  // the "eror" line's message
    } cases[] = {
        {"empty", "", nullptr, "No upload URL"},
        {"not http", "https://127.0.0.1/logs/", nullptr, "Not a valid upload URL: https://127.0.0.1/logs/"},
        {"no path", base, nullptr, "Not a valid upload URL, has no path: "},
        {"root path", base + "/", "/machine-1.log", nullptr},
        {"path with slash", base + "/logs/", "/logs/machine-1.log", nullptr},
        {"path without slash", base + "/logs", "/logs/machine-1.log", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so that an error line from an earlier case can't decide
        // the checks of this one.
        dir.write("installer.txt", "earlier line\n");
        const size_t before = server.requests().size();
        if (c.target != nullptr) {
            // Queued just for the cases that send; for a refused URL the reply would stay in the
            // queue and answer a later case.
            server.addReply(QBTestHttpServer::response(200, "OK", ""));
        }
        _ov_uploadLogs(c.url.c_str(), "machine-1");
        const std::string text = log();
        if (c.target == nullptr) {
            EXPECT_EQ(server.requests().size(), before);
            EXPECT_NE(text.find(std::string("[eror] Installer:_ov_uploadLogs(")), std::string::npos) << text;
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(server.requests().size(), before + 1);
        const std::string request = server.requests().back();
        EXPECT_EQ(request.substr(0, request.find("\r\n")), std::string("PUT ") + c.target + " HTTP/1.1");
        EXPECT_NE(request.find("user-agent:Installer\r\n"), std::string::npos) << request;
        // The body is the log as it stood, with the upload's own first line.
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        EXPECT_EQ(body.rfind("earlier line\n", 0), 0u) << body;
        EXPECT_NE(body.find("[info] Installer:_ov_uploadLogs("), std::string::npos) << body;
        EXPECT_EQ(text.find("[eror]"), std::string::npos) << text;
    }
}

TEST_F(OvInstallerLogTest, AFailedUploadIsLoggedWithTheStatus) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::response(500, "Server Error", ""));
    dir.write("installer.txt", "x\n");
    const std::string url = server.url("/logs/");
    _ov_uploadLogs(url.c_str(), "m");
    // The 500 answer is logged as error 1, so the number in this line is not the HTTP status.
    EXPECT_NE(log().find("Could not upload logs to " + url + ". Got error 1"), std::string::npos) << log();

    // No log file: nothing to send.
    dir.remove("installer.txt");
    // Removing the file alone would not do: the upload logs a line of its own first, which would
    // create installer.txt again and give it something to send. In a missing folder that line is
    // lost.
    ScopedEnvironment readOnly(kOvInstallDirVariable, dir.path() + "/missing");
    const size_t before = server.requests().size();
    _ov_uploadLogs(url.c_str(), "m");
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
