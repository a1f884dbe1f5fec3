/*
 * Drives the library's download, pause and delete exports against a fake HTTP API and compares the
 * exact requests they send, their results, the last error and its text. A test scripts answers
 * under a function's name, calls an export, then reads the recorded targets back. A list of
 * answers is used up one per request in order, while a single answer serves repeated requests
 * until it is replaced. Recorded targets pile up for the whole test, so loops compare counts from
 * before and after a call. The retry wait is replaced by a recorder, so no test sleeps through it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OvAnswers.h"
#include "OvFakeApi.h"
#include "OvRequests.h"
#include "OvText.h"
#include "QBTestTempDir.h"
#include "ov_api.h"

namespace {

// The answers use this plain form as their JSON key, while the request carries the encoded form
// below, with lowercase hex digits.
const char kDownloadUrl[] = "http://h/f";
const std::string kEncodedUrl = "http%3a%2f%2fh%2ff";
// The url parameter closes the fixed part, so a test gets its expected target by appending option
// fragments directly to this string.
const std::string kDownload = "api?function=downloadFile&cid=7&apiversion=capi_1.7.1&url=" + kEncodedUrl;
// A null under the caller's URL means the service accepted the request; a string there is a
// refusal or a challenge.
const std::string kAccepted = R"({"http://h/f": null})";
// The usual answer to the check that follows an accepted download. It has no "resetdownload"
// member, so the download stands as it is.
const std::string kDownloading = R"({"status": "DOWNLOADING"})";

// Kept at namespace level because the sleep hook is a plain function pointer and cannot carry a
// reference to the fixture. It therefore outlives each test and has to be cleared in SetUp.
std::vector<int> g_downloadSleeps;

void recordSleep(int milliseconds) {
    g_downloadSleeps.push_back(milliseconds);
}

// An initialized handle on the fake API; the retry wait is recorded instead of slept.
class OvDownloadExportsTest : public testing::Test {
protected:
    // The recorder is in place before the handle exists, so no call made through the handle can
    // really sleep. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        g_downloadSleeps.clear();
        _ov_setSleepFunction(&recordSleep);
        ASSERT_EQ(ov_initialize("App/1.0", &handle), 0);
    }
    // The hook is process-wide state and is reset even when initialization failed; the null check
    // covers that same case, where there is no handle to give back.
    void TearDown() override {
        _ov_setSleepFunction(nullptr);
        if (handle != nullptr) {
            ov_uninitialize(handle, 0);
        }
    }

    // As a member, the fake is built before SetUp and destroyed after TearDown, so it is still
    // there when ov_uninitialize runs.
    OvFakeApi api;
    ov_handle handle = nullptr;
    QBTestTempDir dir;
};

// Each row changes one option of a zeroed structure and names the text it must add behind the URL;
// the second half sets them together to fix their order.
TEST_F(OvDownloadExportsTest, EachOptionGivesItsFragmentAndAllTogetherKeepTheirOrder) {
    using Setup = void (*)(ov_options&);
    // Some options need their flag as well as a value: a target speed of 500 without 0x1 adds
    // nothing, and with the flag -1 still adds nothing, whereas a delay of -2 is sent as it is. A
    // user without a password and an empty origin URL also add nothing. Basic auth is base64 first
    // and percent-encoding second, so the padding "==" arrives as "%3d%3d". The setups capture
    // nothing, which lets them convert to the plain function pointer type.
    const struct {
        const char* name;
        Setup setup;
        const char* fragment;
    } cases[] = {
        {"target speed", [](ov_options& o) { o.flags = 0x1, o.targetSpeed = 500; }, "&targetspeed=500"},
        {"target speed -1", [](ov_options& o) { o.flags = 0x1, o.targetSpeed = -1; }, ""},
        {"target speed without its flag", [](ov_options& o) { o.targetSpeed = 500; }, ""},
        {"http delay", [](ov_options& o) { o.flags = 0x8, o.delayHttp = -2; }, "&delayhttp=-2"},
        {"content md5", [](ov_options& o) { o.flags = 0x40; }, "&checkcontentmd5"},
        {"path", [](ov_options& o) { o.path = "/tmp/a b&c.bin"; }, "&path=%2ftmp%2fa%20b%26c.bin"},
        {"background", [](ov_options& o) { o.flags = 0x2; }, "&backgroundDownload=1"},
        {"cookies", [](ov_options& o) { o.cookieString = "a=1; b=2"; }, "&cookiestring=a%3d1%3b%20b%3d2"},
        {"query auth", [](ov_options& o) { o.queryAuth = "k=v&x"; }, "&queryauth=k%3dv%26x"},
        {"basic auth",
         [](ov_options& o) { o.basicAuthUser = "Aladdin", o.basicAuthPassword = "open sesame"; },
         "&basicauth=QWxhZGRpbjpvcGVuIHNlc2FtZQ%3d%3d"},
        {"basic auth user alone", [](ov_options& o) { o.basicAuthUser = "Aladdin"; }, ""},
        {"wait", [](ov_options& o) { o.flags = 0x4; }, "&wait=1"},
        {"origin only", [](ov_options& o) { o.flags = 0x10; }, "&originonly"},
        {"reset", [](ov_options& o) { o.flags = 0x200; }, "&resetdownload"},
        {"sequential", [](ov_options& o) { o.flags = 0x80; }, "&sequential"},
        {"origin url", [](ov_options& o) { o.originUrl = "http://o/x"; }, "&originurl=http%3a%2f%2fo%2fx"},
        {"empty origin url", [](ov_options& o) { o.originUrl = ""; }, ""},
        {"resume url", [](ov_options& o) { o.resumeUrl = "http://r/"; }, "&resumeurl=http%3a%2f%2fr%2f"},
        {"resume file", [](ov_options& o) { o.resumeFileName = "r~1.bin"; }, "&resumefilename=r%7e1.bin"},
        {"url set", [](ov_options& o) { o.urlSetId = -3; }, "&urlSetId=-3"},
        {"auto pause", [](ov_options& o) { o.autoPause = 1; }, "&autopause=1"},
        {"bits that are not read", [](ov_options& o) { o.flags = 0x20 | 0x100 | 0x400; }, ""},
    };
    api.answer("downloadFile", kAccepted);
    api.answer("getFileAttributes", kDownloading);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialization zeroes the structure, so no setting leaks from one row into the
        // next.
        ov_options options{};
        c.setup(options);
        const size_t before = api.targets("downloadFile").size();
        ASSERT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &options), 0);
        EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
        const std::vector<std::string> sent = api.targets("downloadFile");
        // Exactly one new request: the answers contain neither a challenge nor a reset, so nothing
        // may be resent.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), kDownload + c.fragment);
    }

    // The order in the request is fixed by the library and follows neither the flag bits nor the
    // order of assignment: "&wait=1" (0x4) comes after "&checkcontentmd5" (0x40). "dTpw" is the
    // base64 form of "u:p".
    ov_options all{};
    all.flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x200;
    all.targetSpeed = 5;
    all.delayHttp = 6;
    all.path = "/p";
    all.cookieString = "c";
    all.queryAuth = "q";
    all.basicAuthUser = "u";
    all.basicAuthPassword = "p";
    all.originUrl = "o";
    all.resumeUrl = "r";
    all.resumeFileName = "n";
    all.urlSetId = 8;
    all.autoPause = 9;
    ASSERT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &all), 0);
    EXPECT_EQ(api.targets("downloadFile").back(),
              kDownload +
                  "&targetspeed=5&delayhttp=6&checkcontentmd5&path=%2fp&backgroundDownload=1&cookiestring=c"
                  "&queryauth=q&basicauth=dTpw&wait=1&originonly&resetdownload&sequential&originurl=o"
                  "&resumeurl=r&resumefilename=n&urlSetId=8&autopause=9");

    // Without options nothing follows the URL, and the check asks for the same download.
    ASSERT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, nullptr), 0);
    EXPECT_EQ(api.targets("downloadFile").back(), kDownload);
    EXPECT_EQ(api.targets("getFileAttributes").back(),
              "api?function=getFileAttributes&cid=7&apiversion=capi_1.7.1&url=" + kEncodedUrl + "&complete");
}

TEST_F(OvDownloadExportsTest, ArgumentsAndAnOverLongBasicAuthAreRefusedBeforeAnyRequest) {
    ov_options longAuth{};
    // Base64 turns each started group of 3 bytes into 4 characters: 95 + 1 + 95 = 191 bytes make
    // 64 groups, so 256 characters, which is refused.
    const std::string user(95, 'u');
    const std::string password(95, 'p');  // "user:password" of 191 bytes takes 256 base64 characters
    longAuth.basicAuthUser = user.c_str();
    longAuth.basicAuthPassword = password.c_str();
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &longAuth), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);

    // Each call gets one thing wrong: no handle, a negative customer id, no URL, a non-zero last
    // argument for pause, and a negative id for delete. The last error is read once, after the
    // delete.
    EXPECT_EQ(ov_downloadFile(nullptr, 7, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_downloadFile(handle, -1, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_downloadFile(handle, 7, nullptr, nullptr), -1);
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 1), -1);
    EXPECT_EQ(ov_deleteFile(handle, -5, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    // Without a function name, targets() covers requests of all functions, so this also shows that
    // ov_initialize in SetUp sends none.
    EXPECT_TRUE(api.targets().empty());

    // 189 bytes still fit.
    const std::string shorter(93, 'p');
    longAuth.basicAuthPassword = shorter.c_str();
    api.answer("downloadFile", kAccepted);
    api.answer("getFileAttributes", kDownloading);
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &longAuth), 0);
}

// The two forms of the URL must not be mixed up: the encoded one goes into the request, the
// caller's own one is the key looked up in the answer.
TEST_F(OvDownloadExportsTest, AUrlIsSentEncodedAndLookedUpAsTheCallerGaveIt) {
    const char url[] = "http://h/a b&c";
    // The first answer is keyed by the plain URL and counts as accepted; the second has the same
    // null under the encoded URL and must not be found.
    api.answer("pauseFile", {OvFakeApi::json(R"({"http://h/a b&c": null})"),
                             OvFakeApi::json(R"({"http%3a%2f%2fh%2fa%20b%26c": null})")});
    EXPECT_EQ(ov_pauseFile(handle, 7, url, 0), 0);
    // The space becomes %20 and the ampersand %26; a bare ampersand would end the url parameter
    // and cut the address short.
    EXPECT_EQ(api.targets("pauseFile").back(),
              "api?function=pauseFile&cid=7&apiversion=capi_1.7.1&url=http%3a%2f%2fh%2fa%20b%26c");
    EXPECT_EQ(ov_pauseFile(handle, 7, url, 0), -1);  // an answer under the encoded form is none
    EXPECT_EQ(ov_getLastError(), OV_INTERNAL_FAILURE);
}

// Calls the mapping directly, so no handle or fake API is needed.
TEST(OvAnswersTest, RefusedAnswersMapToTheirErrors) {
    // A string under "error" is used first; if that member is no string, the entry under the URL
    // decides, as in the second row. Letter case does not matter. Unknown texts, values that are
    // no strings, another URL's entry and input that is no JSON all end at 3. The URL quoted
    // inside another member's text must not match, so a plain text search would not do. Rows with
    // the delimiter j contain a closing parenthesis followed by a quote, which would end an
    // ordinary raw string.
    const struct {
        const char* answer;
        int error;
    } cases[] = {
        {R"({"error": "No URLs specified."})", 1},
        {R"({"error": 5, "http://h/f": "Invalid URL."})", 1},
        {R"({"http://h/f": "file not found"})", 13},
        {R"({"http://h/f": "FILE NOT FOUND"})", 13},
        {R"({"http://h/f": "invalid url."})", 1},
        {R"({"http://h/f": "Target directory doesn't exist."})", 1},
        {R"({"http://h/f": "cannot pause file already completed"})", 22},
        {R"j({"http://h/f": "Permission denied. Can't validate token (no file)"})j", 25},
        {R"j({"http://h/f": "Permission denied. Can't validate token (invalid file size)"})j", 25},
        {R"j({"http://h/f": "Permission denied, Can't validate token (invalid token)"})j", 25},
        {R"({"http://h/f": "cannot pause file no path"})", 3},
        {R"({"http://h/f": 5})", 3},
        {R"({"http://h/g": "file not found"})", 3},
        {R"({"other": "text mentioning \"http://h/f\": \"file not found\""})", 3},
        {"not json", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_ov_errorFromResponse(c.answer, kDownloadUrl), c.error) << c.answer;
    }
    EXPECT_EQ(_ov_errorFromResponse(nullptr, kDownloadUrl), 3);
}

TEST_F(OvDownloadExportsTest, PauseReportsTheRefusalOrTheBrokenExchange) {
    // Four answers for four calls: accepted, refused, connection closed without an answer,
    // accepted again.
    api.answer("pauseFile", {OvFakeApi::json(kAccepted),
                             OvFakeApi::json(R"({"http://h/f": "cannot pause file already completed"})"),
                             OvFakeApi::hangUp(), OvFakeApi::json(kAccepted)});
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_ALREADY_DOWNLOADED);
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_NETWORK_FAILURE);
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 0), 0);  // on a new connection
    // Four calls made four requests, the broken one included, so pause does not repeat a request
    // by itself when the connection breaks.
    EXPECT_EQ(api.targets("pauseFile").size(), 4u);
}

// The service asks for proof that the caller may write to the path: the library writes the token
// from the answer into that file and sends the request again.
TEST_F(OvDownloadExportsTest, AChallengeWritesTheTokenAndResendsWithoutTheReset) {
    const std::string target = dir.path() + "/target.bin";
    ov_options options{};
    options.flags = 0x200 | 0x80;
    options.path = target.c_str();
    api.answer("downloadFile", {OvFakeApi::json(R"({"http://h/f": "Challenge:Tok\/en\"1\u00e9"})"),
                                OvFakeApi::json(kAccepted)});
    api.answer("getFileAttributes", kDownloading);
    ASSERT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &options), 0);

    // The file holds the bare token, without the "Challenge:" prefix and without a line end.
    EXPECT_EQ(QBTestTempDir::read(target), "Tok/en\"1\xc3\xa9");
    // The encoder hands over a malloc'ed buffer that the caller frees; it is copied into a string
    // first.
    char* encoded = _ov_urlEncode(target.c_str());
    const std::string path = "&path=" + std::string(encoded);
    std::free(encoded);
    const std::vector<std::string> sent = api.targets("downloadFile");
    ASSERT_EQ(sent.size(), 2u);
    // The first request has the reset fragment between path and sequential; the resent one drops
    // that fragment and keeps the rest unchanged.
    EXPECT_EQ(sent[0], kDownload + path + "&resetdownload&sequential");
    EXPECT_EQ(sent[1], kDownload + path + "&sequential");
}

// Both rows fail before the resend: one has nothing to write, the other has no folder to write
// into. The error's text tells them apart, as the code is the same.
TEST_F(OvDownloadExportsTest, AChallengeThatCannotBeAnsweredIsAnInternalFailure) {
    const struct {
        const char* name;
        std::string path;
        const char* answer;
        std::string text;
    } cases[] = {
        {"empty token", dir.path() + "/a.bin", R"({"http://h/f": "Challenge:"})",
         "Internal Failure: the service asked for a write-permission challenge without a token"},
        {"folder missing", dir.path() + "/no/such/a.bin", R"({"http://h/f": "Challenge:abc"})",
         "Internal Failure: the write-permission challenge's token cannot be written to '" + dir.path() +
             "/no/such/a.bin' (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ov_options options{};
        options.path = c.path.c_str();
        api.answer("downloadFile", c.answer);
        const size_t before = api.targets("downloadFile").size();
        EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &options), -1);
        EXPECT_EQ(ov_getLastError(), OV_INTERNAL_FAILURE);
        EXPECT_EQ(ov_errorToString(OV_INTERNAL_FAILURE), c.text);
        EXPECT_EQ(api.targets("downloadFile").size(), before + 1);  // not resent
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }
    // Without a path the challenge is only a refusal.
    api.answer("downloadFile", R"({"http://h/f": "Challenge:abc"})");
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_INTERNAL_FAILURE);
    // The check follows accepted downloads alone. As targets pile up, the empty list speaks for
    // the rows above as well.
    EXPECT_TRUE(api.targets("getFileAttributes").empty());
}

// When the check reports "resetdownload", the download is sent a second time with
// "&resetdownload=1", and the check is made again.
TEST_F(OvDownloadExportsTest, AResetDownloadIsRetriedOnceWithTheResetFragment) {
    ov_options options{};
    options.flags = 0x200 | 0x80;
    const std::string reset = R"({"resetdownload": true, "status": "DOWNLOADING"})";
    api.answer("downloadFile", kAccepted);
    // This one answer serves both checks, so the second still asks for a reset and the call fails
    // instead of looping.
    api.answer("getFileAttributes", reset);
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, &options), -1);
    EXPECT_EQ(ov_getLastError(), OV_INTERNAL_FAILURE);
    std::vector<std::string> sent = api.targets("downloadFile");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], kDownload + "&resetdownload&sequential");
    // The retry's fragment takes the place of the flag's own "&resetdownload"; the two never
    // appear together.
    EXPECT_EQ(sent[1], kDownload + "&resetdownload=1&sequential");

    // One reset, then the download stands.
    api.answer("getFileAttributes", {OvFakeApi::json(reset), OvFakeApi::json(kDownloading)});
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, nullptr), 0);
    sent = api.targets("downloadFile");
    // Two requests from the first call and two from this one. The retry adds its fragment even
    // though the caller passed no options.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], kDownload + "&resetdownload=1");

    // The check's own failure is the result.
    api.answer("getFileAttributes", R"({"http://h/f": "File not found."})");
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_FILE_NOT_FOUND);
}

// The two scripted answers map to different errors, so the code shows which one was used: the
// refusal of the download, not the answer prepared for the check.
TEST_F(OvDownloadExportsTest, ARefusedDownloadReportsItsRefusal) {
    api.answer("downloadFile", R"({"http://h/f": "Invalid URL."})");
    api.answer("getFileAttributes", R"({"http://h/f": "File not found."})");
    EXPECT_EQ(ov_downloadFile(handle, 7, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
}

// A request that the service refuses reaches the caller with the service's own words: in the
// text of the last error, and for a download or a deletion also in the options' detail buffer.
// A download's refusal names its path too, and says when that path is relative.
TEST_F(OvDownloadExportsTest, ARefusalCarriesTheServicesWords) {
    using Call = int (*)(ov_handle, ov_options&);
    const Call download = [](ov_handle h, ov_options& o) { return ov_downloadFile(h, 7, kDownloadUrl, &o); };
    const Call pause = [](ov_handle h, ov_options&) { return ov_pauseFile(h, 7, kDownloadUrl, 0); };
    const Call remove = [](ov_handle h, ov_options& o) { return ov_deleteFile(h, 7, kDownloadUrl, &o); };
    const Call attributes = [](ov_handle h, ov_options&) {
        ov_fileAttributes record{};
        return ov_getFileAttributes(h, 7, kDownloadUrl, &record, 0);
    };
    // The table keeps a pointer into this string, so it has to live as long as the table.
    const std::string missing = dir.path() + "/no/such/folder/a.bin";
    const struct {
        const char* name;
        Call call;
        const char* path;
        const char* function;  // the function whose answer is the refusal
        std::string answer;
        int error;
        std::string text;     // ov_errorToString of the error
        bool detailBuffer;    // the text after "<error text>: " is also in options.detail
    } cases[] = {
        {"download into a missing folder", download, missing.c_str(), "downloadFile",
         R"({"http://h/f": "Target directory doesn't exist."})", OV_INVALID_ARGUMENT,
         "Invalid Argument: Target directory doesn't exist. (path '" + missing + "')", true},
        {"download to a relative path", download, "downloads/a.bin", "downloadFile",
         R"({"http://h/f": "Target directory doesn't exist."})", OV_INVALID_ARGUMENT,
         "Invalid Argument: Target directory doesn't exist. (path 'downloads/a.bin' is relative: give the "
         "whole path, from /)",
         true},
        {"download into a folder the user may not write", download, "/srv/a.bin", "downloadFile",
         R"({"http://h/f": "Permission denied, directory."})", OV_INTERNAL_FAILURE,
         "Internal Failure: Permission denied, directory. (path '/srv/a.bin')", true},
        {"download refused whole", download, nullptr, "downloadFile", R"({"error": "No URLs specified."})",
         OV_INVALID_ARGUMENT, "Invalid Argument: No URLs specified.", true},
        {"pause", pause, nullptr, "pauseFile", R"({"http://h/f": "cannot pause file no path"})",
         OV_INTERNAL_FAILURE, "Internal Failure: cannot pause file no path", false},
        {"delete", remove, nullptr, "deleteFile", R"j({"http://h/f": "Permission denied."})j",
         OV_INTERNAL_FAILURE, "Internal Failure: Permission denied.", true},
        {"attributes", attributes, nullptr, "getFileAttributes",
         R"({"http://h/f": "Something else went wrong"})", OV_INTERNAL_FAILURE,
         "Internal Failure: Something else went wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: delete needs a good attributes answer before it sends its own
        // request, while the row for attributes replaces this answer with its refusal on the next
        // line.
        api.answer("getFileAttributes", kDownloading);
        api.answer(c.function, c.answer);
        ov_options options{};
        options.path = c.path;
        // The marker tells a buffer that was never written from one that was written with an empty
        // text.
        char detail[260] = "untouched";
        options.detail = detail;
        EXPECT_EQ(c.call(handle, options), -1);
        EXPECT_EQ(ov_getLastError(), c.error);
        EXPECT_EQ(ov_errorToString(c.error), c.text);
        // Cuts at the first ": ", so later colons stay: in "Invalid Argument: No URLs specified."
        // it is found at 16, and the words start at 18. The relative-path text has a second colon
        // that must survive.
        const std::string words = c.text.substr(c.text.find(": ") + 2);
        EXPECT_EQ(std::string(detail), c.detailBuffer ? words : "untouched");
    }
    // Without words from the service the error's text stays the plain one.
    api.answer("pauseFile", R"({"http://h/f": 5})");
    EXPECT_EQ(ov_pauseFile(handle, 7, kDownloadUrl, 0), -1);
    EXPECT_STREQ(ov_errorToString(ov_getLastError()), "Internal Failure");
}

// A deletion first asks for the file's attributes and then sends deleteFile, repeating it while
// the service says the file is in use.
TEST_F(OvDownloadExportsTest, DeleteRetriesAFileInUseFiveTimesOneSecondApart) {
    api.answer("getFileAttributes", kDownloading);
    api.answer("deleteFile", R"({"http://h/f": "File is in use. Try later"})");
    EXPECT_EQ(ov_deleteFile(handle, 7, kDownloadUrl, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), OV_FILE_IN_USE);
    const std::vector<std::string> sent = api.targets();
    // One attributes request and five deletions.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0],
              "api?function=getFileAttributes&cid=7&apiversion=capi_1.7.1&url=" + kEncodedUrl + "&complete");
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], "api?function=deleteFile&cid=7&apiversion=capi_1.7.1&url=" + kEncodedUrl +
                               "&keepphysicalfileondelete=false");
    }
    // Four waits for five tries: there is none after the last. The parentheses build four elements
    // of 1000, while the braces further down build a single one.
    EXPECT_EQ(g_downloadSleeps, std::vector<int>(4, 1000));

    // Let go after two tries; the physical file is kept.
    g_downloadSleeps.clear();
    api.answer("deleteFile",
               {OvFakeApi::json(R"({"http://h/f": "File is in use."})"), OvFakeApi::json(kAccepted)});
    ov_options keep{};
    keep.keepPhysicalFile = 1;
    EXPECT_EQ(ov_deleteFile(handle, 7, kDownloadUrl, &keep), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    EXPECT_EQ(g_downloadSleeps, std::vector<int>{1000});
    EXPECT_EQ(api.targets("deleteFile").back(), "api?function=deleteFile&cid=7&apiversion=capi_1.7.1&url=" +
                                                    kEncodedUrl + "&keepphysicalfileondelete=true");
}

TEST_F(OvDownloadExportsTest, DeleteAnswersAChallengeAtTheDownloadsPath) {
    const std::string target = dir.path() + "/f.bin";
    // The options are null, so this answer is the one place from which the library can learn where
    // to write the token.
    api.answer("getFileAttributes", R"({"status": "COMPLETE", "path": ")" + target + R"("})");
    api.answer("deleteFile",
               {OvFakeApi::json(R"({"http://h/f": "Challenge:xyz"})"), OvFakeApi::json(kAccepted)});
    EXPECT_EQ(ov_deleteFile(handle, 7, kDownloadUrl, nullptr), 0);
    EXPECT_EQ(QBTestTempDir::read(target), "xyz");
    const std::vector<std::string> sent = api.targets("deleteFile");
    ASSERT_EQ(sent.size(), 2u);
    // The deletion is resent unchanged, unlike a download, which loses its reset fragment.
    EXPECT_EQ(sent[0], sent[1]);
}

// An error in the attributes answer is mapped as usual and stops the deletion before it is sent. A
// refusal of the deletion itself, other than a file in use or a challenge, becomes 3.
TEST_F(OvDownloadExportsTest, DeleteMapsTheFirstAnswerAndFailsAnyOtherSecond) {
    // "No URLs specified." shows the difference: the general mapping gives 1 for it, but as an
    // answer to deleteFile it ends as 3. The pointers lead into namespace-level constants, which
    // outlive the table.
    const struct {
        const char* attributes;
        const char* deletion;
        int error;
        size_t deletions;
    } cases[] = {
        {R"({"http://h/f": "file not found."})", kAccepted.c_str(), 13, 0},
        {R"({"http://h/f": "Invalid URL."})", kAccepted.c_str(), 1, 0},
        {R"({"http://h/f": "Something else"})", kAccepted.c_str(), 3, 0},
        {kDownloading.c_str(), R"j({"http://h/f": "Permission denied."})j", 3, 1},
        {kDownloading.c_str(), R"({"error": "No URLs specified."})", 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes + std::string(" / ") + c.deletion);
        api.answer("getFileAttributes", c.attributes);
        api.answer("deleteFile", c.deletion);
        // Rows that fail at the attributes add 0 deletions, the others exactly 1, so a refusal is
        // not retried.
        const size_t before = api.targets("deleteFile").size();
        EXPECT_EQ(ov_deleteFile(handle, 7, kDownloadUrl, nullptr), -1);
        EXPECT_EQ(ov_getLastError(), c.error);
        EXPECT_EQ(api.targets("deleteFile").size(), before + c.deletions);
    }
}

}  // namespace
