/*
 * Checks the GUID generator, the process CPU and memory figures and the kernel name and version.
 * The process figures come from a temporary folder put in place of /proc, so the expected numbers
 * follow from the texts written there. The GUID and kernel tests run against the real system and
 * check form and consistency instead.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <set>

#include "QBPlatformSystemRoots.h"
#include "QBSystemInfo.h"
#include "QBTestTempDir.h"

namespace {

TEST(QBSystemInfoTest, GuidsAreRandomVersion4InTheCompactForm) {
    // 12 + 1 + 3 + 1 + 15 make 32 characters, with the version digit at index 12 and the variant
    // digit at index 16.
    const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string guid = "left over";
        QBGenerateGUID(guid);
        ASSERT_EQ(guid.size(), S_QB_GUID_SIZE);
        EXPECT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class QBProcessFactsTest : public testing::Test {
protected:
    // m_proc is built before this body and destroyed after the destructor's, so the root never
    // points at a removed folder.
    QBProcessFactsTest() { qbplatform::setProcRoot(m_proc.path()); }
    ~QBProcessFactsTest() override { qbplatform::resetSystemRoots(); }
    QBTestTempDir m_proc;
};

TEST_F(QBProcessFactsTest, CpuTimesAddUserAndSystemTime) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    // 0.5 s of user and 1.5 s of system time; the command name holds blanks and ")"
    const std::string stat = "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
                             std::to_string(hz / 2) + " " + std::to_string(hz * 3 / 2) +
                             " 0 0 20 0 1 0 100 1000 10\n";
    m_proc.write("self/stat", stat);
    // With 100 ticks a second the two fields are 50 and 150, and 200 ticks make 2000000
    // microseconds. Ending the name at its first ")" would shift the fields.
    EXPECT_EQ(QBGetProcessCpuTimes(), 2000000);
    m_proc.write("self/stat", "4242 (cut");
    EXPECT_EQ(QBGetProcessCpuTimes(), 0);
}

TEST_F(QBProcessFactsTest, MemoryUseIsTheResidentSet) {
    m_proc.write("self/statm", "5000 300 100 10 0 200 0\n");
    EXPECT_EQ(QBGetProcessMemoryUse(), 300 * ::sysconf(_SC_PAGESIZE));
    m_proc.remove("self/statm");
    EXPECT_EQ(QBGetProcessMemoryUse(), 0);
}

TEST(QBSystemInfoTest, OsInfoNamesTheKernel) {
    std::string name;
    std::string version;
    // Starts as true so that a 64-bit build shows that the call writes it.
    bool wow64 = true;
    QBGetOSInfo(name, version, wow64);
    EXPECT_EQ(name, "Linux");
    const std::string prefix = std::to_string(QBGetOSMajorVersion()) + ".";
    EXPECT_EQ(version.compare(0, prefix.size(), prefix), 0) << version;
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+ \\(.+\\)"))) << version;
    EXPECT_EQ(wow64, sizeof(void*) == 4);
}

}  // namespace
