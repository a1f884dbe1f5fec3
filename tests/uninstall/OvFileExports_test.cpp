/*
 * Checks the two exports that write files into the install folder: ov_acceptEULA, which appends a
 * line to accepteula.txt, and ov_setUploadState, which replaces user.dat. The fixture points the
 * install folder variable at a temporary folder, and the tests read the files back byte for byte.
 * Refused arguments must leave the files as they were, and a folder that does not exist must give
 * a disk failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OvInstallDir.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"
#include "ov_api.h"

namespace {

class OvFileExportsTest : public testing::Test {
protected:
    std::string file(const char* name) const { return QBTestTempDir::read(dir.path() + "/" + name); }

    // Declared before installDir, whose initializer takes its path; members are destroyed in
    // reverse, so the override ends before the folder object does.
    QBTestTempDir dir;
    ScopedEnvironment installDir{kOvInstallDirVariable, dir.path()};
};

TEST_F(OvFileExportsTest, AcceptedEulasAreAppendedOneLineEach) {
    ASSERT_EQ(ov_acceptEULA(5, "Standard EULA", 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    // Id 0 is valid, and the UTF-8 bytes of the name must reach the file unchanged.
    ASSERT_EQ(ov_acceptEULA(0, "\xc3\xa9t\xc3\xa9", 0), 0);
    EXPECT_EQ(file("accepteula.txt"), "5_Standard EULA\r\n0_\xc3\xa9t\xc3\xa9\r\n");

    // A CR or LF in the name would break the one-line-per-acceptance format; an empty or null
    // name, a negative id and a non-zero reserved argument are refused too.
    const struct {
        int id;
        const char* name;
        int reserved;
    } refused[] = {
        {5, "with\rCR", 0}, {5, "with\nLF", 0}, {5, "", 0}, {5, nullptr, 0}, {-1, "n", 0}, {5, "n", 1},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(ov_acceptEULA(c.id, c.name, c.reserved), -1) << (c.name ? c.name : "(null)");
        EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    }
    EXPECT_EQ(file("accepteula.txt"), "5_Standard EULA\r\n0_\xc3\xa9t\xc3\xa9\r\n");
}

TEST_F(OvFileExportsTest, ConcurrentAcceptancesNeverInterleave) {
    const std::string longName(3000, 'n');  // larger than a stdio buffer
    std::vector<std::thread> threads;
    for (int id = 0; id < 8; ++id) {
        threads.emplace_back([&, id] {
            for (int i = 0; i < 40; ++i) {
                ov_acceptEULA(id, longName.c_str(), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream lines(file("accepteula.txt"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // One id digit and the underscore, 3000 name bytes and the CR make 3003; getline has
        // removed the LF. Ids stay below 8 so that the prefix is two bytes wide.
        ASSERT_EQ(line.size(), 2 + longName.size() + 1);
        EXPECT_EQ(line.substr(1), "_" + longName + "\r");
    }
    EXPECT_EQ(count, 8 * 40);
}

TEST_F(OvFileExportsTest, UploadStateReplacesUserDat) {
    // The unrelated Other=1 line shows that the whole file is replaced, not just the one key.
    dir.write("user.dat", "Other=1\r\nUploadsPausedUntil=5\r\n");
    ASSERT_EQ(ov_setUploadState(1700000000123LL, 0), 0);
    EXPECT_EQ(ov_getLastError(), OV_SUCCESS);
    EXPECT_EQ(file("user.dat"), "UploadsPausedUntil=1700000000123\r\n");
    ASSERT_EQ(ov_setUploadState(-1, 0), 0);
    EXPECT_EQ(file("user.dat"), "UploadsPausedUntil=-1\r\n");

    // The refused call must not touch the file, which still holds the -1 written before.
    EXPECT_EQ(ov_setUploadState(1, 2), -1);
    EXPECT_EQ(ov_getLastError(), OV_INVALID_ARGUMENT);
    EXPECT_EQ(file("user.dat"), "UploadsPausedUntil=-1\r\n");
}

TEST(OvFileExportsFailure, AFolderThatCannotBeWrittenIsADiskFailure) {
    QBTestTempDir dir;
    ScopedEnvironment installDir(kOvInstallDirVariable, dir.path() + "/missing");
    EXPECT_EQ(ov_acceptEULA(1, "n", 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_DISK_IO_FAILURE);
    EXPECT_EQ(ov_setUploadState(1, 0), -1);
    EXPECT_EQ(ov_getLastError(), OV_DISK_IO_FAILURE);
}

}  // namespace
