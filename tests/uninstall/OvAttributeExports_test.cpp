/*
 * Runs the attribute calls of the C API against a fake service that returns prepared JSON, and
 * checks both the request sent and the record filled in. The same record is often read into twice,
 * because the calls own the strings inside it: a new read must replace them and a clean call must
 * release them. File records and client records differ on purpose in these checks, in what a
 * failure leaves behind and in how reserved fields are treated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OvFakeApi.h"
#include "OvInstallDir.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"
#include "ov_api.h"

namespace {

const char kAttributesUrl[] = "http://h/f";

bool allZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// dir is declared before installDir because installDir takes its path. TearDown runs before the
// members are destroyed, so the handle is released while the fake API still exists.
class OvAttributeExportsTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ov_initialize("App/1.0", &handle), 0); }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the handle may still be null.
        if (handle != nullptr) {
            ov_uninitialize(handle, 0);
        }
    }

    OvFakeApi api;
    ov_handle handle = nullptr;
    QBTestTempDir dir;
    ScopedEnvironment installDir{kOvInstallDirVariable, dir.path()};
};

TEST_F(OvAttributeExportsTest, AFileRecordIsFilledFromTheAnswerAndCleanedToZero) {
    // The numbers probe conversion to integers. Fractions are cut toward zero (-0.5 gives 0, -7.9
    // gives -7), 1.9e3 gives 1900, and 1e300 is held at INT64_MAX. 9007199254740993 is 2^53 + 1,
    // which a double can't hold, so it arrives as 2^53.
    api.answer("getFileAttributes",
               R"({"http://h/f": {"status": "downloading", "path": "C:\\d\/f.bin", "size": 1.9e3,)"
               R"( "uniquerecv": -0.5, "progress": 42, "downloadrate": 1e300, "errorstring": "none",)"
               R"( "error": -7.9, "suberror": 3, "verifiedcontentmd5": "abc", "totalrecv": 9007199254740993,)"
               R"( "resetdownload": false}})");
    ov_fileAttributes record{};
    ASSERT_EQ(ov_getFileAttributes(handle, 12, kAttributesUrl, &record, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    // The URL travels percent-encoded with lower-case hex digits: ":" becomes %3a and "/" becomes
    // %2f.
    EXPECT_EQ(api.targets().back(),
              "api?function=getFileAttributes&cid=12&apiversion=capi_1.7.1&url="
              "http%3a%2f%2fh%2ff&complete");
    EXPECT_EQ(record.reserved0, 0);
    EXPECT_EQ(record.reserved1, 0);
    EXPECT_EQ(record.cid, 12);
    EXPECT_STREQ(record.url, kAttributesUrl);
    EXPECT_EQ(record.status, OV_STATE_DOWNLOADING);
    // The JSON text holds an escaped backslash and an escaped slash, so the decoded path is
    // C:\d/f.bin.
    EXPECT_STREQ(record.path, "C:\\d/f.bin");
    EXPECT_EQ(record.size, 1900);
    EXPECT_EQ(record.uniqueRecv, 0);
    EXPECT_EQ(record.progress, 42);
    EXPECT_EQ(record.downloadRate, INT64_MAX);
    EXPECT_STREQ(record.errorString, "none");
    EXPECT_EQ(record.error, -7);
    EXPECT_EQ(record.subError, 3);
    EXPECT_STREQ(record.verifiedContentMd5, "abc");
    EXPECT_EQ(record.totalRecv, 9007199254740992);  // read as a double

    // Filling again releases the old strings first (the leak check would see them otherwise).
    api.answer("getFileAttributes", R"({"status": "Teleporting"})");
    // This answer has its members at the top level, not under the URL, and is still accepted. An
    // unknown status word is no failure either: the call succeeds with OV_STATE_UNKNOWN, and
    // absent members become null or 0.
    ASSERT_EQ(ov_getFileAttributes(handle, 12, kAttributesUrl, &record, 0), 0);
    EXPECT_EQ(record.status, OV_STATE_UNKNOWN);
    EXPECT_EQ(record.path, nullptr);
    EXPECT_EQ(record.size, 0);

    ASSERT_EQ(ov_cleanFileAttributes(handle, &record, 0), 0);
    EXPECT_TRUE(allZero(&record, sizeof record));
    // A nonzero last argument is refused, as is a null record below.
    EXPECT_EQ(ov_cleanFileAttributes(handle, &record, 1), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    EXPECT_EQ(ov_cleanFileAttributes(handle, nullptr, 0), -1);
}

TEST_F(OvAttributeExportsTest, EveryStatusWordMapsWithoutCase) {
    const char* const words[] = {
        "SEARCHING",    "waiting",  "Downloading", "PAUSED",   "complete", "InsufficientDiskSpace",
        "DISCONNECTED", "notfound", "MOVING",      "Forbidden"};
    // The words stand in the order of the state numbers from 1, so state 5 is checked with
    // words[4], "complete". The mixed spellings show that case is ignored.
    for (int state = 1; state <= 10; ++state) {
        api.answer("getFileAttributes", std::string(R"({"status": ")") + words[state - 1] + "\"}");
        ov_fileAttributes record{};
        ASSERT_EQ(ov_getFileAttributes(handle, 1, kAttributesUrl, &record, 0), 0) << words[state - 1];
        EXPECT_EQ(record.status, state) << words[state - 1];
        ov_cleanFileAttributes(handle, &record, 0);
    }
}

TEST_F(OvAttributeExportsTest, AFailedReadLeavesTheRecordZeroed) {
    // Error texts are matched more strictly than status words: "File not found." has its own code,
    // while "file not found" falls back to the internal failure. A true resetdownload wins over a
    // valid status, and a status that is not a string is a failure.
    const struct {
        const char* answer;
        int error;
    } cases[] = {
        {R"({"http://h/f": "File not found."})", OV_FILE_NOT_FOUND},
        {R"({"http://h/f": "INVALID URL."})", OV_INVALID_ARGUMENT},
        {R"({"http://h/f": "file not found"})", OV_INTERNAL_FAILURE},
        {R"({"error": "No URLs specified."})", OV_INTERNAL_FAILURE},
        {R"({"resetdownload": true, "status": "WAITING"})", OV_DOWNLOAD_RESET},
        {R"({"status": 5})", OV_INTERNAL_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Two answers are queued: the first fills the record, the second makes the next read fail.
        api.answer("getFileAttributes",
                   {OvFakeApi::json(R"({"status": "COMPLETE", "path": "/p"})"), OvFakeApi::json(c.answer)});
        ov_fileAttributes record{};
        ASSERT_EQ(ov_getFileAttributes(handle, 1, kAttributesUrl, &record, 0), 0);
        // Makes sure there is a string to lose, so that the zero check below proves the failed
        // read cleared old content.
        ASSERT_NE(record.path, nullptr);
        EXPECT_EQ(ov_getFileAttributes(handle, 1, kAttributesUrl, &record, 0), -1);
        EXPECT_EQ(ov_getLastError(), c.error);
        EXPECT_TRUE(allZero(&record, sizeof record));
    }
    ov_fileAttributes record{};
    EXPECT_EQ(ov_getFileAttributes(handle, 1, kAttributesUrl, &record, 1), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
}

TEST_F(OvAttributeExportsTest, ClientAttributesComeFromTheAnswerAndGuidIni) {
    dir.write("guid.ini", "0123456789abcdef0123456789ABCDEF-and-more\r\n");
    // The "error" member does not fail this call. 12.7 is cut to 12, and 4294967297 is 2^32 + 1,
    // so its low 32 bits leave 1.
    api.answer("getClientAttributes",
               R"({"error": "ignored", "isonline": true, "sharerate": 12.7, "downloadrate": 99,)"
               R"( "version": 4294967297, "acceptedeula": true, "executableversion": "3.1",)"
               R"( "configurationversion": "cfg\/7", "uploadspauseduntil": 1700000000})");
    ov_clientAttributes record{};
    // Preset marks show that reading and cleaning leave these reserved fields alone.
    record.reserved0 = 11;
    record.reserved3 = 13;
    ASSERT_EQ(ov_getAttributes(handle, 4, &record, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    EXPECT_EQ(api.targets().back(), "api?function=getClientAttributes&cid=4&apiversion=capi_1.7.1&complete");
    EXPECT_EQ(record.reserved0, 11);
    EXPECT_EQ(record.reserved3, 13);
    EXPECT_EQ(record.isOnline, 1);
    EXPECT_EQ(record.shareRate, 12);
    EXPECT_EQ(record.downloadRate, 99);
    EXPECT_EQ(record.version, 1);  // truncated to 32 bits
    EXPECT_EQ(record.acceptedEula, 1);
    EXPECT_STREQ(record.executableVersion, "3.1");
    EXPECT_STREQ(record.configurationVersion, "cfg/7");
    // The machine id is the first 32 characters of guid.ini; the rest of the line is dropped. A
    // shorter text, as in "short" below, is taken whole.
    EXPECT_STREQ(record.machineId, "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(record.uploadsPausedUntil, 1700000000);

    // A second read replaces the strings; without guid.ini there is no machine id.
    dir.remove("guid.ini");
    api.answer("getClientAttributes", R"({"isonline": false})");
    ASSERT_EQ(ov_getAttributes(handle, 4, &record, 0), 0);
    EXPECT_EQ(record.isOnline, 0);
    EXPECT_EQ(record.executableVersion, nullptr);
    EXPECT_EQ(record.machineId, nullptr);

    // A failed exchange leaves the record untouched.
    dir.write("guid.ini", "short");
    // The first answer fills the record and the second drops the connection, so the "9" checked
    // afterwards comes from the earlier read.
    api.answer("getClientAttributes",
               {OvFakeApi::json(R"({"executableversion": "9"})"), OvFakeApi::hangUp()});
    ASSERT_EQ(ov_getAttributes(handle, 4, &record, 0), 0);
    EXPECT_STREQ(record.machineId, "short");
    EXPECT_EQ(ov_getAttributes(handle, 4, &record, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_NETWORK_FAILURE);
    EXPECT_STREQ(record.executableVersion, "9");

    // A marker error set beforehand shows that a successful clean keeps the last error, whereas a
    // successful read sets OV_SUCCESS.
    _ov_setLastError(OV_FILE_IN_USE);
    ASSERT_EQ(ov_cleanAttributes(handle, &record, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_FILE_IN_USE);
    EXPECT_EQ(record.executableVersion, nullptr);
    EXPECT_EQ(record.configurationVersion, nullptr);
    EXPECT_EQ(record.machineId, nullptr);
    EXPECT_EQ(record.reserved0, 11);
    EXPECT_EQ(ov_cleanAttributes(nullptr, &record, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
}

}  // namespace
