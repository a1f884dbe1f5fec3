// The shared client-API library as applications meet it: loaded with dlopen, its exports
// resolved by name, and nothing but the ov_ functions visible.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "QBTestFiles.h"
#include "ov_api.h"

namespace {

// Both the lookup by name and the exact comparison with the symbol table use this list, so a
// function added to or dropped from the exports has to be changed here too.
const char* const kExports[] = {
    "ov_getLastError",  "ov_errorToString",   "ov_fileStatusToString", "ov_initialize",
    "ov_uninitialize",  "ov_downloadFile",    "ov_pauseFile",          "ov_deleteFile",
    "ov_getAttributes", "ov_cleanAttributes", "ov_getFileAttributes",  "ov_cleanFileAttributes",
    "ov_acceptEULA",    "ov_setUploadState",  "ov_install",       "ov_uninstall",
};

TEST(OvLibraryTest, TheLinkNamesTheVersionedLibrary) {
    const std::filesystem::path library = QB_TEST_UNINSTALL_LIBRARY;
    EXPECT_EQ(library.filename(), "libuninstall.so.1");
    const std::filesystem::path link = library.parent_path() / "libuninstall.so";
    // The test stops here if this is no link, since read_symlink throws on anything else. The
    // stored target is a bare file name, so it resolves next to the link wherever the directory
    // is.
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "libuninstall.so.1");
}

TEST(OvLibraryTest, AConsumerLoadsItAndResolvesEveryExport) {
    // RTLD_NOW makes an unresolved function fail at this line rather than at its first call, and
    // RTLD_LOCAL keeps the library's symbols out of the global lookup.
    void* library = ::dlopen(QB_TEST_UNINSTALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const char* name : kExports) {
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    }
    // Internals stay inside.
    for (const char* name : {"_ov_errorFromResponse", "_ov_apiRequest", "_ov_setLastError"}) {
        EXPECT_EQ(::dlsym(library, name), nullptr) << name;
    }
    using ErrorText = const char* (*)(int);
    auto errorText = reinterpret_cast<ErrorText>(::dlsym(library, "ov_errorToString"));
    ASSERT_NE(errorText, nullptr);
    EXPECT_STREQ(errorText(13), "File Not Found");
    using Accept = int (*)(int32_t, const char*, int);
    using LastError = int (*)();
    auto accept = reinterpret_cast<Accept>(::dlsym(library, "ov_acceptEULA"));
    auto lastError = reinterpret_cast<LastError>(::dlsym(library, "ov_getLastError"));
    ASSERT_NE(accept, nullptr);
    ASSERT_NE(lastError, nullptr);
    // The order matters: the refused name returns -1 and leaves code 1, which the next call reads
    // on the same thread.
    EXPECT_EQ(accept(5, "bad\rname", 0), -1);
    EXPECT_EQ(lastError(), 1);  // the library's own per-thread slot
    // The function pointers taken above must not be called after this point.
    EXPECT_EQ(::dlclose(library), 0);
}

TEST(OvLibraryTest, ItExportsNoFunctionButTheOvOnes) {
    const std::string listing =
        qbtest::commandOutput(std::string("nm -D --defined-only ") + QB_TEST_UNINSTALL_LIBRARY);
    ASSERT_FALSE(listing.empty());
    std::set<std::string> functions;
    std::istringstream lines(listing);
    std::string address;
    std::string type;
    std::string name;
    // Each line of nm has three fields: address, type letter and name. Undefined symbols have no
    // address and would shift the fields, which is why --defined-only is given.
    while (lines >> address >> type >> name) {
        // T and t are code, W is a weak symbol and i an indirect function. Any other letter, such
        // as one for exported data, fails the test.
        if (type == "T" || type == "t" || type == "W" || type == "i") {
            functions.insert(name);
        } else {
            ADD_FAILURE() << "exported " << type << " " << name;
        }
    }
    // Comparing whole sets catches a missing export as well as an extra one.
    EXPECT_EQ(functions, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

}  // namespace
