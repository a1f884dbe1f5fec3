/*
 * Checks the exported ov_ functions for error texts, the last error, initialization and release,
 * against a scripted loopback service or a closed port. The last error is the state that links
 * them: it belongs to one thread, outlasts a single test, and decides whether ov_errorToString
 * gives a code's plain text or one naming a detail. ov_initialize pings first and yields a handle
 * only after a good answer; later requests then share a connection kept by that handle until
 * ov_uninitialize frees it. The failing calls return -1 and leave their reason in ov_getLastError.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "OvFakeApi.h"
#include "OvLastError.h"
#include "QBTestLoopback.h"
#include "QBTestScopedEnvironment.h"
#include "ov_api.h"

namespace {

TEST(OvExportsTexts, ErrorAndStateTablesAreExact) {
    const char* const errors[] = {
        "Success",
        "Invalid Argument",
        "Not Installed",
        "Internal Failure",
        "Insufficient Memory",
        "Network Failure",
        "client.ini Failure",
        "Disk I/O Failure",
        "Platform-specific Failure",
        "Error Starting Client",
        "Error Stopping Client",
        "JSON Error",
        "File In Use",
        "File Not Found",
        "A resource on your machine (TCP port 9421) required by the Marrowgate client is either blocked or "
        "in "
        "use by another application. Please check your firewall and antivirus settings",
        "Network Failure. Failed to download a file",
        "Disk I/O Failure: Failed in writing contents of a file to disk",
        "Client.ini Failure: a path not found",
        "Client.ini Failure: Error in parsing a path",
        "Disk I/O Failure: Unable to open a path",
        "Disk I/O Failure: Unable to seek in a file",
        "A download failed verification",
        "File already downloaded",
        "Running of periodic tasks is throttled",
        "File download was reset",
        "Error in Challenge-Response",
    };
    // A detail left on this thread by an earlier test would replace one of the plain texts
    // compared below.
    _ov_setLastError(0);
    // The array index is the code. The three adjacent literals of the TCP port message join into
    // the single entry 14, which makes 26 entries, 0 to 25.
    for (int code = 0; code < 26; ++code) {
        EXPECT_STREQ(ov_errorToString(code), errors[code]) << code;
    }
    // 26 is the first code past the table; -1 and 1000 check that a value outside it on either
    // side gets a text rather than an out-of-range read.
    for (int code : {26, -1, 1000}) {
        EXPECT_STREQ(ov_errorToString(code), "Unknown Error") << code;
    }

    // Index 0 and index 11 both read "Unknown State": 0 is a state with that text, while 11 is the
    // first value past the named states 1 to 10.
    const char* const states[] = {
        "Unknown State",           "Searching",    "Waiting",   "Downloading", "Paused",    "Complete",
        "Insufficient Disk Space", "Disconnected", "Not Found", "Moving",      "Forbidden", "Unknown State"};
    for (int state = 0; state <= 11; ++state) {
        EXPECT_STREQ(ov_fileStatusToString(state), states[state]) << state;
    }
    EXPECT_STREQ(ov_fileStatusToString(-1), "Unknown State");
}

TEST(OvExportsLastError, IsPerThreadAndZeroOnAThreadThatNeverSetOne) {
    _ov_setLastError(7);
    // Starts at -1 so that the 0 expected below can only come from the call on the new thread.
    int other = -1;
    std::thread([&] { other = ov_getLastError(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ov_getLastError(), 7);
}

// The text of the thread's last error names its detail (the failing URL, path or key); other
// codes, and the same code on another thread, keep their plain text.
TEST(OvExportsTexts, TheLastErrorsTextNamesItsDetail) {
    struct Case {
        int code;
        const char* detail;
        const char* text;
    };
    // The last row's detail holds %s and %n: it must come out unchanged, so a detail is inserted
    // as text and not used as a format.
    const Case cases[] = {
        {15, "https://example.invalid/marrowgate_win.dll",
         "Network Failure. Failed to download https://example.invalid/marrowgate_win.dll"},
        {17, "QBWinUIPath", "Client.ini Failure: QBWinUIPath path not found"},
        {21, "qbwinui", "qbwinui failed verification"},
        {19, "/opt/Ovrane/%s%n", "Disk I/O Failure: Unable to open path /opt/Ovrane/%s%n"},
    };
    for (const Case& c : cases) {
        _ov_setLastErrorDetail(c.code, c.detail);
        EXPECT_STREQ(ov_errorToString(c.code), c.text);
        // A code other than the one last set must keep its plain text. 15 is asked for, except in
        // the row that sets 15 itself, which asks for 16.
        EXPECT_STREQ(ov_errorToString(c.code == 15 ? 16 : 15),
                     c.code == 15 ? "Disk I/O Failure: Failed in writing contents of a file to disk"
                                  : "Network Failure. Failed to download a file");
        std::string other;
        // The same code on a thread that set no error must not show this thread's detail.
        std::thread([&] { other = ov_errorToString(c.code); }).join();
        EXPECT_EQ(other.find(c.detail), std::string::npos) << other;
    }
    // Setting a code without a detail drops the old one, so 15 is back to its general wording.
    _ov_setLastError(15);
    EXPECT_STREQ(ov_errorToString(15), "Network Failure. Failed to download a file");
}

TEST(OvExportsInitialize, NothingListeningIsNotInstalledAndTheTextSaysTheServiceDoesNotAnswer) {
    const uint16_t closed = qbtest::closedLoopbackPort();
    ScopedEnvironment port("QZE_OVERRIDE_PROXY_PORT", std::to_string(closed));
    ov_handle handle = nullptr;
    EXPECT_EQ(ov_initialize("App/1.0", &handle), -1);
    EXPECT_EQ(ov_getLastError(), OV_NOT_INSTALLED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(std::string(ov_errorToString(OV_NOT_INSTALLED)),
              "Not Installed: the service does not answer on 127.0.0.1:" + std::to_string(closed) +
                  " (it is not running, or not installed)");
}

TEST(OvExportsInitialize, NullArgumentsAreRefusedBeforeAnyRequest) {
    OvFakeApi api;
    ov_handle handle = nullptr;
    EXPECT_EQ(ov_initialize(nullptr, &handle), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    EXPECT_EQ(ov_initialize("App/1.0", nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    // Not even the ping went out: both null checks come before the network is used.
    EXPECT_TRUE(api.requests().empty());

    EXPECT_EQ(ov_uninitialize(nullptr, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
}

TEST(OvExportsInitialize, PingsOnItsOwnConnectionThenRequestsShareOne) {
    OvFakeApi api;
    api.answer("pauseFile", R"({"http://h/f": null})");
    ov_handle handle = nullptr;
    ASSERT_EQ(ov_initialize("App/1.0", &handle), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ov_pauseFile(handle, 3, "http://h/f", 0), 0);
    ASSERT_EQ(ov_pauseFile(handle, 3, "http://h/f", 0), 0);

    const std::vector<std::string> requests = api.requests();
    // One ping and two pauses. The ping carries the numeric host, the handle's requests carry
    // localhost, and the url argument is percent-encoded with lower-case hex digits, so "://"
    // becomes %3a%2f%2f.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "GET /api?function=ping&installcpcode=-1 HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: App/1.0\r\n"
              "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(requests[1],
              "GET /api?function=pauseFile&cid=3&apiversion=capi_1.7.1&url=http%3a%2f%2fh%2ff HTTP/1.0\r\n"
              "Host: localhost\r\nUser-Agent: App/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(api.server().connectionCount(), 2u);  // the ping's, then the handle's kept one

    // A reserved argument other than 0 is refused; the handle stays usable and is freed after.
    EXPECT_EQ(ov_uninitialize(handle, 1), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    // A non-zero value is planted first, so a successful release that reset the error to 0 would
    // be noticed.
    _ov_setLastError(OV_FILE_IN_USE);
    EXPECT_EQ(ov_uninitialize(handle, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_FILE_IN_USE);  // left as it was
}

TEST(OvExportsInitialize, APingAnsweredWithAnErrorStatusIsNotInstalled) {
    OvFakeApi api;
    // The connection works and an answer arrives, yet status 500 counts the same as no service at
    // all.
    api.answer("ping", {OvFakeApi::Reply{{QBTestHttpServer::response(500, "Oops", "x")}}});
    ov_handle handle = nullptr;
    EXPECT_EQ(ov_initialize("App/1.0", &handle), -1);
    EXPECT_EQ(ov_getLastError(), OV_NOT_INSTALLED);
}

}  // namespace
