// What a File gives an uploading peer connection: verified blocks, their bytes, and the block
// sender.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "CLIBlockSender.h"
#include "CLIDownloadFileTestFile.h"
#include "CLIIntegrityChecker.h"
#include "QBHashAlgorithm.h"

namespace {

// Asks a File, through ICLISourceFile, for what an uploading connection needs. The fixture makes
// the record and the File; each test then brings the File into the state it is about, by setting
// the integrity checker, opening the data file or leaving the size out. Every test pairs requests
// that must be refused with ones that must be granted.
class CLIDownloadFileUploadTest : public testing::Test, public CLIDownloadFileFixture {};

TEST_F(CLIDownloadFileUploadTest, PeersGetOnlyVerifiedBlocksInsideTheFile) {
    const int64_t size = 600000;  // hash blocks of 262144 bytes: 0..2, blocks 0..585
    auto record = makeRecord("\"size\": 600000");
    auto file = makeFile(record);
    ICLISourceFile& upload = *file;
    CLIIntegrityChecker& checker = *file->getIntegrityChecker();
    ASSERT_TRUE(checker.initializeVerificationState(size, 262144, QBHashAlgorithm::sha1(), false, size));
    EXPECT_FALSE(upload.isBlockDownloaded(0, 1));  // downloaded, not verified

    // Only the verified flag changes against the call above. Block 585 holds just 960 bytes
    // (600000 - 585 × 1024) and still counts as present.
    ASSERT_TRUE(checker.initializeVerificationState(size, 262144, QBHashAlgorithm::sha1(), true, size));
    struct Case {
        int64_t block;
        int64_t count;
        bool present;
    };
    // Guards against 32-bit arithmetic: maxBlock plus a count of 2 overflows an int32_t, and 1 <<
    // 40 cut to 32 bits would turn into block 0, which is present.
    const int64_t maxBlock = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {0, 1, true},
        {585, 1, true},
        {250, 20, true},
        {586, 1, false},  // past the end
        {580, 10, false},
        {-1, 1, false},
        {0, 0, false},
        {3, -2, false},
        {maxBlock, 2, false},
        {int64_t{1} << 40, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + "+" + std::to_string(c.count));
        EXPECT_EQ(upload.isBlockDownloaded(c.block, c.count), c.present);
    }
}

TEST_F(CLIDownloadFileUploadTest, ReadsForPeersComeFromTheOpenDataFile) {
    auto record = makeRecord("\"size\": 4096");
    auto file = makeFile(record);
    ICLISourceFile& upload = *file;
    char buffer[16] = {};
    EXPECT_FALSE(upload.read(buffer, 0, 16));
    EXPECT_TRUE(log.contains("the data file is not open"));

    ASSERT_TRUE(file->_openFile(false));
    const std::string bytes = "0123456789abcdef";
    ASSERT_EQ(file->getFileHandle()->write(1000, bytes.data(), 16), 16);
    ASSERT_TRUE(upload.read(buffer, 1000, 16));
    EXPECT_EQ(std::string(buffer, 16), bytes);
    EXPECT_FALSE(upload.read(buffer, 1000, 0));
    EXPECT_FALSE(upload.read(buffer, -1, 16));
    // A length of 2^31 does not fit an int32_t, and the 16-byte buffer relies on the refusal
    // coming before any copying.
    EXPECT_FALSE(upload.read(buffer, 0, int64_t{1} << 31));
}

TEST_F(CLIDownloadFileUploadTest, ABlockSenderNeedsTheFileSize) {
    auto file = makeFile(makeRecord(""));
    ICLISourceFile& upload = *file;
    EXPECT_EQ(upload.createBlockSender(0), nullptr);
    EXPECT_TRUE(log.contains("before its size is known"));
    std::unique_ptr<ICLIBlockSender> sender = upload.createBlockSender(2048);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(dynamic_cast<CLIBlockSender&>(*sender).getFileSize(), 2048);
}

}  // namespace
