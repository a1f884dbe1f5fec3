// An application's road through the shared client-API library against the real service: the
// library loaded with dlopen as applications do, the service run through its host with nginx on
// loopback as origin. The library answers the service's write-permission challenges itself.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"
#include "ov_api.h"

namespace {

using namespace std::chrono_literals;

// 8 MiB, that is 8388608 bytes; the size and the progress reported at the end must both equal it.
constexpr size_t kFileSize = 8u * 1024 * 1024;

// The exports this test uses, resolved from the loaded library.
struct OvLibrary {
    // RTLD_NOW makes a missing dependency symbol fail here and not at the first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of others. If loading fails, the pointers
    // stay null while complete stays true, so handle has to be checked first.
    OvLibrary() {
        handle = ::dlopen(QB_TEST_UNINSTALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return;
        }
        resolve(initialize, "ov_initialize");
        resolve(uninitialize, "ov_uninitialize");
        resolve(downloadFile, "ov_downloadFile");
        resolve(deleteFile, "ov_deleteFile");
        resolve(getFileAttributes, "ov_getFileAttributes");
        resolve(cleanFileAttributes, "ov_cleanFileAttributes");
        resolve(lastError, "ov_getLastError");
        resolve(errorToString, "ov_errorToString");
    }
    ~OvLibrary() {
        if (handle != nullptr) {
            ::dlclose(handle);
        }
    }
    // The function type is deduced from the member, so name and member must belong together. One
    // missing symbol turns complete false for good.
    template <typename Function>
    void resolve(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(::dlsym(handle, name));
        complete = complete && function != nullptr;
    }

    void* handle = nullptr;
    bool complete = true;
    // decltype takes the signatures from the header without using the functions, so the test
    // program need not link against the library.
    decltype(&ov_initialize) initialize = nullptr;
    decltype(&ov_uninitialize) uninitialize = nullptr;
    decltype(&ov_downloadFile) downloadFile = nullptr;
    decltype(&ov_deleteFile) deleteFile = nullptr;
    decltype(&ov_getFileAttributes) getFileAttributes = nullptr;
    decltype(&ov_cleanFileAttributes) cleanFileAttributes = nullptr;
    decltype(&ov_getLastError) lastError = nullptr;
    decltype(&ov_errorToString) errorToString = nullptr;
};

// Keeps the last 6000 bytes, so that a long log does not swamp the failure message.
std::string tail(const std::string& path) {
    const std::string text = QBTestTempDir::read(path);
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

TEST(OvEndToEndTest, DownloadsThroughTheLibraryThenDeletesTheFile) {
    const std::string content = qbtest::randomContent(kFileSize);
    QBTestTempDir origin;
    // The temporary stream is flushed and closed at the end of this statement, so the origin file
    // is whole before nginx starts.
    std::ofstream(origin.path() + "/app.bin", std::ios::binary) << content;
    ::chmod(origin.path().c_str(), 0755);
    QBTestNginx nginx(origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();

    qbtest::Service service;
    // Messages streamed into an assertion are built on failure alone, so the log is not read while
    // all goes well.
    const auto diagnostics = [&] {
        return "host: " + service.hostErrors() + "\nlog tail: " + tail(service.machine().debugLog());
    };
    ASSERT_TRUE(service.start()) << diagnostics();
    // Set before the library is loaded and initialized, with the port the service under test
    // really uses.
    ScopedEnvironment port("QZE_OVERRIDE_PROXY_PORT", std::to_string(service.machine().apiPort()));

    OvLibrary ov;
    ASSERT_NE(ov.handle, nullptr) << ::dlerror();
    ASSERT_TRUE(ov.complete);
    ov_handle handle = nullptr;
    ASSERT_EQ(ov.initialize("end-to-end test", &handle), 0) << ov.lastError();

    const std::string folder = service.machine().dir().path() + "/Downloads";
    // Creates the Downloads folder but not the folders under it that the first refused target
    // names.
    std::filesystem::create_directories(folder);

    // Targets the service cannot place: it refuses them, and its reason reaches the application.
    const struct {
        const char* name;
        std::string path;
    } refused[] = {
        {"a folder that does not exist", folder + "/no/such/folder/app.bin"},
        {"a relative path", "no-such-folder/app.bin"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The index gives each case its own URL, "?refused=0" and "?refused=1", apart from the one
        // downloaded below.
        const std::string refusedUrl = nginx.url("/app.bin?refused=" + std::to_string(&c - refused));
        ov_options options;
        std::memset(&options, 0, sizeof options);
        options.path = c.path.c_str();
        char detail[260] = {};
        options.detail = detail;
        EXPECT_EQ(ov.downloadFile(handle, 0, refusedUrl.c_str(), &options), -1);
        EXPECT_EQ(ov.lastError(), OV_INVALID_ARGUMENT);
        const std::string text = ov.errorToString(OV_INVALID_ARGUMENT);
        // rfind from position 0 is a prefix test. It stops after the quoted path because a
        // relative path is followed by a further hint.
        EXPECT_EQ(text.rfind("Invalid Argument: Target directory doesn't exist. (path '" + c.path + "'", 0), 0u)
            << text;
        EXPECT_EQ(std::string(detail), text.substr(std::strlen("Invalid Argument: "))) << detail;
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }

    const std::string target = folder + "/from the library.bin";
    const std::string url = nginx.url("/app.bin");
    ov_options options;
    std::memset(&options, 0, sizeof options);
    options.path = target.c_str();
    char detail[260] = {};
    options.detail = detail;
    // Success means that the download was accepted, not that it is finished, so its state is
    // polled below.
    ASSERT_EQ(ov.downloadFile(handle, 0, url.c_str(), &options), 0)
        << ov.lastError() << " " << detail << "\n" << diagnostics();

    ov_fileAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    int lastResult = -1;
    const bool complete = qbtest::waitUntil(
        [&] {
            // The result is kept outside the lambda for the failure message, and the status is
            // looked at only after a successful call.
            lastResult = ov.getFileAttributes(handle, 0, url.c_str(), &attributes, 0);
            return lastResult == 0 && attributes.status == OV_STATE_COMPLETE;
        },
        180s);
    ASSERT_TRUE(complete) << "result " << lastResult << " error " << ov.lastError() << " status "
                          << attributes.status << "\n" << diagnostics();
    EXPECT_EQ(attributes.size, static_cast<int64_t>(kFileSize));
    EXPECT_EQ(attributes.progress, static_cast<int64_t>(kFileSize));
    ASSERT_NE(attributes.path, nullptr);
    EXPECT_STREQ(attributes.path, target.c_str());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of binary data. It also
    // shows that no challenge token is left in the file.
    EXPECT_TRUE(QBTestTempDir::read(target) == content);
    EXPECT_EQ(ov.cleanFileAttributes(handle, &attributes, 0), 0);

    // Deletion asks for the same proof of write permission; the file then leaves the disk and the
    // service forgets the download.
    ov_options deleteOptions;
    std::memset(&deleteOptions, 0, sizeof deleteOptions);
    ASSERT_EQ(ov.deleteFile(handle, 0, url.c_str(), &deleteOptions), 0) << ov.lastError() << "\n" << diagnostics();
    // The file may vanish some time after the call has returned, hence the wait.
    EXPECT_TRUE(qbtest::waitUntil([&] { return !std::filesystem::exists(target); }, 60s)) << diagnostics();
    EXPECT_TRUE(qbtest::waitUntil(
        [&] {
            // Both conditions are needed: a call that fails for another reason, such as a broken
            // connection, does not prove that the download is forgotten.
            return ov.getFileAttributes(handle, 0, url.c_str(), &attributes, 0) == -1 &&
                   ov.lastError() == OV_FILE_NOT_FOUND;
        },
        60s))
        << "error " << ov.lastError() << " status " << attributes.status;
    ov.cleanFileAttributes(handle, &attributes, 0);

    // The handle is given back while the service still runs and before the library is unloaded at
    // the end of the scope.
    EXPECT_EQ(ov.uninitialize(handle, 0), 0);
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

}  // namespace
