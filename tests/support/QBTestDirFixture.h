// Test fixture: an empty temporary folder for each test (below TMPDIR, else /tmp), removed with
// everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

class QBTestDirFixture : public testing::Test {
protected:
    // A fatal test failure when the folder cannot be made.
    void SetUp() override;
    void TearDown() override;

    // The path of an entry below the folder.
    std::string at(const std::string& relative) const { return dir + "/" + relative; }

    std::string dir;
};
