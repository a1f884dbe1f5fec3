/*
 * Feeds fixed text in the form of Linux /proc files to the parsers and compares the numbers they
 * extract. No real /proc file is read, so the results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include "QBPlatformProcFs.h"

namespace {

// One line in the form of /proc/diskstats. The milliseconds spent reading are the fourth number
// after the name.
std::string disk(const std::string& name, int readMs) {
    return "   8 0 " + name + " 1 0 8 " + std::to_string(readMs) + " 1 0 8 1 0 1 1 0 0 0 0\n";
}

TEST(QBPlatformProcFsTest, OnlyWholePhysicalDisksCount) {
    struct Case {
        std::vector<std::string> names;
        unsigned disks;
    };
    // Partitions such as sda1 or nvme0n1p1 must not count beside their disk, and neither do boot
    // areas or virtual and removable devices.
    const Case cases[] = {
        {{"sda", "sda1", "sda2"}, 1},
        {{"sda", "sdaa", "sdaa1"}, 2},  // sdaa is a disk of its own
        {{"nvme0n1", "nvme0n1p1", "nvme1n1"}, 2},
        {{"mmcblk0", "mmcblk0p1", "mmcblk0boot0"}, 2},
        {{"vda", "vda1", "xvdb", "xvdb1"}, 2},
        {{"loop0", "ram0", "zram0", "dm-0", "md127", "nbd0", "sr0", "fd0"}, 0},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& name : c.names) {
            text += disk(name, 10);
        }
        qbplatform::DiskTimes times;
        EXPECT_EQ(qbplatform::parsePhysicalDiskTimes(text, times), c.disks > 0) << text;
        EXPECT_EQ(times.disks, c.disks) << text;
        // Each line carries 10 ms, so two disks give 20; a partition counted by mistake would add
        // another 10.
        EXPECT_EQ(times.readMs, 10u * c.disks) << text;
    }
}

TEST(QBPlatformProcFsTest, SnmpFieldsAreFoundUnderTheirProtocol) {
    // UdpLite comes first, so a lookup matching only the start of the protocol name would return 6
    // instead of 12.
    const std::string text =
        "UdpLite: InDatagrams NoPorts\nUdpLite: 5 6\n"
        "Udp: InDatagrams NoPorts\nUdp: 11 12\n"
        "Tcp: MaxConn AttemptFails\nTcp: -1 3\n";
    int64_t value = 0;
    EXPECT_TRUE(qbplatform::findSnmpValue(text, "Udp", "NoPorts", value));
    EXPECT_EQ(value, 12);
    EXPECT_TRUE(qbplatform::findSnmpValue(text, "Tcp", "MaxConn", value));
    EXPECT_EQ(value, -1);
    EXPECT_FALSE(qbplatform::findSnmpValue(text, "Tcp", "InSegs", value));
    EXPECT_FALSE(
        qbplatform::findSnmpValue("Udp: InDatagrams\n", "Udp", "InDatagrams", value));  // no values line
}

TEST(QBPlatformProcFsTest, ProcessStatusAndCapabilities) {
    // The Uid and Gid columns are real, effective, saved and file system id, hence 1000 and 1001
    // below.
    const std::string status =
        "Name:\tqbwinui helper\nUmask:\t0022\nUid:\t1000\t1001\t1001\t1001\nGid:\t100\t101\t101\t101\n"
        "Groups:\t27 100 \nCapEff:\t000001ffffffffff\n";
    qbplatform::ProcessCredentials credentials;
    ASSERT_TRUE(qbplatform::parseProcessStatus(status, credentials));
    EXPECT_EQ(credentials.name, "qbwinui helper");
    EXPECT_EQ(credentials.realUid, 1000u);
    EXPECT_EQ(credentials.effectiveUid, 1001u);
    EXPECT_EQ(credentials.effectiveGid, 101u);
    EXPECT_EQ(credentials.groups, (std::vector<gid_t>{27, 100}));
    uint64_t mask = 0;
    ASSERT_TRUE(qbplatform::parseEffectiveCapabilities(status, mask));
    // 41 bits are set, more than a 32-bit mask could hold.
    EXPECT_EQ(mask, 0x1ffffffffffull);
    // Refused, as the Uid line ends before the effective id.
    EXPECT_FALSE(qbplatform::parseProcessStatus("Name:\tx\nUid:\t1000\n", credentials));
}

}  // namespace
