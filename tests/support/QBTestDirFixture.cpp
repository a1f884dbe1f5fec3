/*
 * Makes a uniquely named folder with mkdtemp before each test and deletes it recursively
 * afterwards, ignoring errors of the removal.
 */
#include "QBTestDirFixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

void QBTestDirFixture::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qbtest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void QBTestDirFixture::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
