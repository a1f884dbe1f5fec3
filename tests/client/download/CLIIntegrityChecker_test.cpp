/*
 * Checks CLIIntegrityChecker, which keeps for each hash block of a download whether it is
 * downloaded, verified or unverifiable and which digest it should have. A typical test writes
 * known bytes through the fixture's file handle, tells the checker the file size, gives it digests
 * and downloaded marks, runs a verify, and compares states, byte counts, log lines and the bitmask
 * saved in the record. The record outlives a checker, so whatever one checker saves there is read
 * by the next one initialized from it. Two tests replay long operation sequences against plain
 * models that apply the same rules with one entry for each hash block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "CLIDownloadTestSupport.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "QBBase64.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestUnits.h"

namespace {

using qbtest::MiB;

// Returns the digest as raw bytes, 20 for each call, so digests can simply be joined into the
// single string setHashes takes. The unique_ptr owns the hasher that createInstance hands out.
std::string sha1(const std::string& bytes) {
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    return hasher->computeHash(bytes.data(), bytes.size());
}

// Bytes that repeat only after a long stretch, so each hash block has a digest of its own.
std::string checkedContent(size_t length) {
    std::string out(length, '\0');
    // The fixed start value gives the same bytes in each run, so a failure can be repeated, and a
    // shorter content is a prefix of a longer one.
    uint32_t x = 12345;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of a generator that wraps at 32 bits repeat
        // after very short periods; blocks built from them could share a digest.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Gives each test a record, a data file handle and a log capture of its own. The record is made by
// the client, so the client must stay declared before it: members are initialized in declaration
// order and destroyed in reverse.
class CLIIntegrityCheckerTest : public testing::Test {
protected:
    CLIIntegrityCheckerTest() {
        // Several tests look for lines the checker logs, so its channel is let through from INFO
        // up while the other channels start at WARN.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_INTEGRITY_CHECKER,INFO+");
        // The log lines the tests match quote this URL, so changing it here means changing those
        // expected texts too.
        record->setString(QBFileAttributes::URL, "http://origin.test/file.bin");
    }
    // The channel configuration is reached through a static call and outlives the fixture, so the
    // filter is set again here instead of being left as the test had it.
    ~CLIIntegrityCheckerTest() override { QBLog::channelConfig().setFilterFromString(""); }

    std::string dataPath() const { return client.dir.path() + "/file.bin.part"; }

    // The data file with the bytes, open in the handle.
    void writeFile(const std::string& bytes) {
        // An ASSERT in a helper leaves the helper and not the calling test, so after a failure
        // here the test goes on with a file that is not ready. The size is cast to int32_t, so the
        // content must stay below 2 GiB.
        ASSERT_TRUE(handle.openForDownload(dataPath(), "wb+"));
        ASSERT_EQ(handle.write(0, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
    }

    // The digest of hash block h of the bytes, the last one zero-padded to a whole hash block
    // when asked.
    static std::string blockHash(const std::string& bytes, int64_t hashBlockSize, int64_t h, bool padded) {
        // substr stops at the end of the bytes, so the last block may come out short: for
        // 2,500,000 bytes in 1 MiB blocks, h = 2 starts at 2,097,152 and yields 402,848 bytes. A
        // block starting past the end would make substr throw.
        std::string part =
            bytes.substr(static_cast<size_t>(h * hashBlockSize), static_cast<size_t>(hashBlockSize));
        if (padded) {
            // Grows a short part with zeros to the whole block, here from 402,848 to 1,048,576
            // bytes. A part that is already whole is unchanged, so padding makes a difference for
            // a short last block alone.
            part.resize(static_cast<size_t>(hashBlockSize), '\0');
        }
        return sha1(part);
    }

    CLIDownloadTestClient client;
    std::shared_ptr<CLIFileAttributes> record = client.makeRecord();
    CLIFileHandle handle;
    QBLogCapture log;
};

// The mechanism flag in the record decides what the last digest must cover: the block filled up
// with zeros under the old one, the file's bytes alone under the new one. The four cases cross
// both mechanisms with both digests, and a mismatch may cost the last block but not the two whole
// ones.
TEST_F(CLIIntegrityCheckerTest, LastShortHashBlockIsZeroPaddedOnlyUnderTheOldMechanism) {
    const std::string bytes = checkedContent(2500000);
    writeFile(bytes);
    const struct {
        const char* label;
        bool newMechanism;
        bool paddedLastHash;
        bool allVerified;
    } cases[] = {
        {"old mechanism, padded digest", false, true, true},
        {"old mechanism, digest of the short bytes", false, false, false},
        {"new mechanism, digest of the short bytes", true, false, true},
        {"new mechanism, padded digest", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, c.newMechanism);
        // Without this, the mask saved in the previous case would restore blocks as verified, and
        // the next verify would count fewer bytes than expected.
        record->erase(QBFileAttributes::VERIFIED_BITMASK);
        CLIIntegrityChecker checker(record, MiB);
        // The last argument is the progress in bytes. Being the whole file size, it makes all
        // three hash blocks start as downloaded, which is what lets verify look at them.
        ASSERT_TRUE(
            checker.initializeVerificationState(2500000, MiB, QBHashAlgorithm::sha1(), false, 2500000));
        ASSERT_EQ(checker.getHashBlockCount(), 3);
        std::string hashes;
        for (int h = 0; h < 3; ++h) {
            hashes += blockHash(bytes, MiB, h, c.paddedLastHash && h == 2);
        }
        checker.setHashes(hashes, 2500000);
        ASSERT_TRUE(checker.hasHashes());

        // Starting at -1 shows that verify writes its outputs itself, including when the result is
        // 0.
        int32_t failedCount = -1;
        int64_t failedBytes = -1;
        int64_t verifiedBytes = -1;
        EXPECT_EQ(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false), c.allVerified);
        // With the wrong digest only hash block 2 fails: 2,500,000 - 2 * 1,048,576 = 402,848
        // failed bytes, and the two whole blocks before it make up the verified ones.
        EXPECT_EQ(failedCount, c.allVerified ? 0 : 1);
        EXPECT_EQ(failedBytes, c.allVerified ? 0 : 402848);
        EXPECT_EQ(verifiedBytes, c.allVerified ? 2500000 : 2 * MiB);
        EXPECT_EQ(checker.getContiguousVerifiedBytes(), verifiedBytes);
        EXPECT_EQ(checker.isDownloaded(2), c.allVerified);
        EXPECT_EQ(checker.getVerifiedRangeLength(), verifiedBytes);
    }
}

// Digests are taken as a complete set or not at all. A string of the wrong length cannot be split
// reliably among the blocks, so none of it is kept, not even the digests that would fit.
TEST_F(CLIIntegrityCheckerTest, HashesOfTheWrongLengthAreRefused) {
    CLIIntegrityChecker checker(record, MiB);
    // One byte short: 2,500,000 bytes in 1 MiB blocks make three hash blocks, and three digests of
    // 20 bytes are 60. The file size comes with the call, as the checker was not given one before.
    checker.setHashes(std::string(59, 'h'), 2500000);
    EXPECT_TRUE(log.contains("Length of hashes 59 does not equal expected 60; aborting"));
    EXPECT_FALSE(checker.hasHashes());
    EXPECT_FALSE(checker.isAnyHashBlockVerifiable());

    // Built without a hash block size, this checker has no algorithm either, so it cannot tell how
    // long a digest is and refuses a string of the right length too.
    CLIIntegrityChecker unknownAlgorithm(record);
    unknownAlgorithm.setHashes(std::string(60, 'h'), 2500000);
    EXPECT_TRUE(log.contains("No hash algorithm specified; aborting"));
    EXPECT_FALSE(unknownAlgorithm.hasHashes());
}

TEST_F(CLIIntegrityCheckerTest, ExcessiveHashBlockCountIsRefusedWithoutChange) {
    CLIIntegrityChecker checker(record, 1024);
    // One hash block more than allowed. The int64_t matters: 89,478,486 * 1024 is 91,625,969,664,
    // far past what 32 bits hold.
    EXPECT_FALSE(checker.establishSize(int64_t{89478486} * 1024, 1024, QBHashAlgorithm::sha1()));
    EXPECT_TRUE(
        log.contains("Excessive hash blocks to be created 89478486 > max allowed 89478485, file size "
                     "91625969664, hash block size 1024"));
    // The refusal comes before anything is stored, so size and count still have their starting
    // values.
    EXPECT_EQ(checker.getFileSize(), 0);
    EXPECT_EQ(checker.getHashBlockCount(), 0);
    // One byte more than the largest allowed number of whole blocks rounds up to one block too
    // many, so the limit applies to the rounded count.
    EXPECT_FALSE(checker.initializeVerificationState(int64_t{89478485} * 1024 + 1, 1024,
                                                     QBHashAlgorithm::sha1(), true, 0));
    EXPECT_FALSE(checker.isInitialized());
}

// A hash-block index from a source never grows the state vector past the file's hash blocks,
// nor past MAX_HASH_BLOCKS while the file size is unknown.
TEST_F(CLIIntegrityCheckerTest, DownloadedHashBlocksBeyondTheFileAreIgnored) {
    CLIIntegrityChecker sized(record, MiB);
    ASSERT_TRUE(sized.establishSize(2500000, MiB, QBHashAlgorithm::sha1()));
    const struct {
        int32_t hashblock;
        // Three blocks have indexes 0 to 2. Beside both ends of the range, the cases try the first
        // index past it, a negative one and the largest int32_t, whose successor would overflow.
        bool taken;
    } cases[] = {{0, true}, {2, true}, {3, false}, {-1, false}, {2147483647, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hashblock);
        sized.downloaded(c.hashblock);
        EXPECT_EQ(sized.getHashBlockCount(), 3);
        // A refused index is not asked about; what counts for it is that the number of blocks
        // stays at 3.
        if (c.taken) {
            EXPECT_TRUE(sized.isDownloaded(c.hashblock));
        }
    }
    // Indexes 3, -1 and 2147483647 each leave one line, while the two accepted ones leave none.
    EXPECT_EQ(log.count("Attempted to mark an out of range hash block "), 3u);

    CLIIntegrityChecker unsized(record, MiB);
    // With no file size there is no block count to compare against, so MAX_HASH_BLOCKS is what
    // stops this index from asking for a huge state vector.
    unsized.downloaded(2147483647);
    EXPECT_EQ(unsized.getHashBlockCount(), 0);
    unsized.downloaded(4);
    EXPECT_EQ(unsized.getHashBlockCount(), 5) << "grows as blocks come while the size is unknown";
}

TEST_F(CLIIntegrityCheckerTest, VerifiedMaskIsSavedAndRestored) {
    // Ten hash blocks of 1 KiB under the new mechanism; only blocks 0, 1 and 9 have digests.
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    // 9,316 bytes: nine whole hash blocks and a last one of 100 bytes.
    const std::string bytes = checkedContent(9 * 1024 + 100);
    writeFile(bytes);
    CLIIntegrityChecker checker(record, 1024);
    ASSERT_TRUE(checker.initializeVerificationState(bytes.size(), 1024, QBHashAlgorithm::sha1(), false,
                                                    static_cast<int64_t>(bytes.size())));
    // setIntegrityData gives digests one block at a time, so a partly known set is possible here,
    // unlike with setHashes, which wants them all.
    for (int h : {0, 1, 9}) {
        checker.setIntegrityData(h, blockHash(bytes, 1024, h, false), 0);
    }
    int32_t failedCount = 0;
    int64_t failedBytes = 0;
    int64_t verifiedBytes = 0;
    // False although nothing failed: the blocks without a digest, 2 to 8, stay downloaded and
    // unverified, and verify returns true just when every block is verified.
    EXPECT_FALSE(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false));
    // Blocks 0 and 1 give 2,048 bytes and the short block 9 gives 100. The contiguous count below
    // stops at block 2 and leaves those 100 out.
    EXPECT_EQ(verifiedBytes, 2048 + 100);
    EXPECT_EQ(checker.getContiguousVerifiedBytes(), 2048);
    const std::string mask = record->getString(QBFileAttributes::VERIFIED_BITMASK);
    // The mask has one bit for each hash block, highest bit first. Blocks 0 and 1 are the top two
    // bits of the first byte, 0xC0; block 9 is the second bit of the second byte, 0x40.
    EXPECT_EQ(mask, QBToBase64(std::string("\xC0\x40", 2)));

    // Stands for the program starting again: the new checker gets no digests, so what it knows as
    // verified can come from the record's mask alone.
    CLIIntegrityChecker restarted(record, 1024);
    ASSERT_TRUE(restarted.initializeVerificationState(bytes.size(), 1024, QBHashAlgorithm::sha1(), false,
                                                      static_cast<int64_t>(bytes.size())));
    for (int h = 0; h < 10; ++h) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(restarted.isDownloaded(h));
        EXPECT_EQ(restarted.isVerified(h), h == 0 || h == 1 || h == 9);
    }
    // Saving straight after restoring must give the same text, or the mask would drift from one
    // restart to the next.
    restarted.serializeVerifiedHashBlockVector();
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), mask);
}

TEST_F(CLIIntegrityCheckerTest, MaskClaimingABlockBeyondTheProgressIsDropped) {
    // Names blocks 0, 1 and 9 as verified, the last of which the progress given below does not
    // reach.
    record->setString(QBFileAttributes::VERIFIED_BITMASK, QBToBase64(std::string("\xC0\x40", 2)));
    CLIIntegrityChecker checker(record, 1024);
    // Progress covers hash blocks 0 to 4; the mask says 9 is verified too.
    ASSERT_TRUE(
        checker.initializeVerificationState(10 * 1024, 1024, QBHashAlgorithm::sha1(), false, 5 * 1024));
    EXPECT_TRUE(
        log.contains("Bitmask says undownloaded hashBlock 9 is verified, ignoring bitmask for file "
                     "'http://origin.test/file.bin'"));
    // The whole mask is dropped, not just the bit for block 9: blocks 0 and 1 lie within the
    // progress and still come back unverified. The saved text is emptied too, so the next restart
    // does not meet it again.
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), "");
    for (int h = 0; h < 10; ++h) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(checker.isVerified(h));
        EXPECT_EQ(checker.isDownloaded(h), h < 5);
    }

    // Text that is no base64 at all changes nothing.
    record->setString(QBFileAttributes::VERIFIED_BITMASK, "!!!!");
    // A new checker is needed because the mask is read during initializeVerificationState.
    // Unreadable text leaves a log line but does not make the initialization fail, so the blocks
    // are just checked again.
    CLIIntegrityChecker garbled(record, 1024);
    ASSERT_TRUE(
        garbled.initializeVerificationState(10 * 1024, 1024, QBHashAlgorithm::sha1(), false, 10 * 1024));
    EXPECT_TRUE(log.contains("Unable to convert verified bitmask from base64"));
    EXPECT_FALSE(garbled.isVerified(0));
}

TEST_F(CLIIntegrityCheckerTest, GapStopsTheContiguousBytesButNotTheVerification) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    const std::string bytes = checkedContent(3 * MiB);
    // The first 4 KiB are the HTTP-only prefix: held in memory, never on disk.
    ASSERT_TRUE(handle.openForDownload(dataPath(), "wb+"));
    // Set before the writes, so that the first 4,096 bytes written go to the memory buffer.
    // Verifying block 0 then works only if the handle joins that prefix with the rest from disk.
    handle.setMemBufLen(4096);
    ASSERT_EQ(handle.write(0, bytes.data(), static_cast<int32_t>(MiB)), MiB);
    // Writes the third block and leaves the second one out, so the file has a hole from 1 MiB to 2
    // MiB.
    ASSERT_EQ(handle.write(2 * MiB, bytes.data() + 2 * MiB, static_cast<int32_t>(MiB)), MiB);

    CLIIntegrityChecker checker(record, MiB);
    ASSERT_TRUE(checker.establishSize(3 * MiB, MiB, QBHashAlgorithm::sha1()));
    for (int h = 0; h < 3; ++h) {
        checker.setIntegrityData(h, blockHash(bytes, MiB, h, false), 0);
    }
    // establishSize takes no progress, so the blocks that arrived must be marked by hand before
    // verify will look at them.
    checker.downloaded(0);
    checker.downloaded(2);
    EXPECT_TRUE(checker.isAnyHashBlockDownloaded());

    int32_t failedCount = 0;
    int64_t failedBytes = 0;
    int64_t verifiedBytes = 0;
    // The missing block makes the result false, yet it is not counted as failed: it was not
    // downloaded, so there was nothing to check.
    EXPECT_FALSE(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false));
    EXPECT_TRUE(checker.isVerified(0));
    EXPECT_FALSE(checker.isDownloaded(1));
    EXPECT_TRUE(checker.isVerified(2));
    EXPECT_EQ(failedCount, 0);
    EXPECT_EQ(verifiedBytes, 2 * MiB);
    EXPECT_EQ(checker.getContiguousVerifiedBytes(), MiB);
    // The answer is in units of 1 KiB and not in hash blocks: hash block 1 starts at 1,048,576
    // bytes, which is unit 1024.
    EXPECT_EQ(checker.getFirstUndownloadedBlock(), 1024);
}

TEST_F(CLIIntegrityCheckerTest, FailedBlocksReturnToUndownloadedAndMayBeMarkedUnverifiable) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    std::string bytes = checkedContent(4 * 1024);
    std::vector<std::string> hashes;
    // The digests are taken before the damage below, so they describe the right bytes and block 1
    // cannot match.
    for (int h = 0; h < 4; ++h) {
        hashes.push_back(blockHash(bytes, 1024, h, false));
    }
    bytes[1024 + 7] ^= 1;  // hash block 1 arrives damaged
    writeFile(bytes);

    for (bool markUnverifiable : {false, true}) {
        SCOPED_TRACE(markUnverifiable);
        // The first round saves a mask naming blocks 0, 2 and 3. Left in the record, it would make
        // them verified from the start, and the second round would not count 3,072 newly verified
        // bytes.
        record->erase(QBFileAttributes::VERIFIED_BITMASK);
        CLIIntegrityChecker checker(record, 1024);
        ASSERT_TRUE(checker.initializeVerificationState(4096, 1024, QBHashAlgorithm::sha1(), false, 4096));
        for (int h = 0; h < 4; ++h) {
            checker.setIntegrityData(h, hashes[static_cast<size_t>(h)], 0);
        }
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        EXPECT_FALSE(checker.verify(handle, failedCount, failedBytes, verifiedBytes, markUnverifiable));
        EXPECT_EQ(failedCount, 1);
        EXPECT_EQ(failedBytes, 1024);
        EXPECT_EQ(verifiedBytes, 3072);
        // A failed block goes back to undownloaded so that it is fetched again; the flag passed to
        // verify only decides whether it is also marked unverifiable.
        EXPECT_FALSE(checker.isDownloaded(1));
        EXPECT_EQ(checker.isUnverifiable(1), markUnverifiable);
        EXPECT_EQ(checker.getContiguousVerifiedBytes(), 1024);
        EXPECT_TRUE(
            log.contains("Partial file hash mismatch for 'http://origin.test/file.bin', hashBlock 1 with "
                         "hashBlockSize 1024 should be '"));

        // Downloaded again: an unverifiable block now passes without a digest check.
        checker.downloaded(1);
        // The file still holds the damaged byte. In the first round the digest is compared again
        // and the block fails; in the second the block is unverifiable and passes, which makes
        // every block verified and the result true.
        EXPECT_EQ(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false), markUnverifiable);
    }
}

// Under the new mechanism a hash block is read in pieces of at most READ_PIECE_SIZE bytes (the
// hash-block size when smaller) into a buffer released after every pass: hash blocks below, at and
// above a piece, and a last byte damaged in the last piece of a hash block, through a verify, a
// second verify after the states were cleared, and a verifyAll.
TEST_F(CLIIntegrityCheckerTest, HashBlocksAroundTheReadPieceVerifyPassAfterPass) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    const int64_t piece = CLIIntegrityChecker::READ_PIECE_SIZE;
    // The last size, 3 * piece - 1024, needs two whole pieces and a shorter third. The braces make
    // the small numbers int64_t, since the elements of the list must share one type.
    for (const int64_t hashBlockSize :
         {int64_t{1024}, int64_t{3072}, piece, piece + 1024, 3 * piece - 1024}) {
        SCOPED_TRACE(hashBlockSize);
        record->erase(QBFileAttributes::VERIFIED_BITMASK);
        // Two whole hash blocks and a short last one.
        const int64_t size = 2 * hashBlockSize + hashBlockSize / 2 + 7;
        // For 1 KiB hash blocks the size is 2,048 + 512 + 7 = 2,567 bytes, so the last block has
        // 519 and ends at no round boundary.
        std::string bytes = checkedContent(static_cast<size_t>(size));
        std::vector<std::string> hashes;
        for (int h = 0; h < 3; ++h) {
            hashes.push_back(blockHash(bytes, hashBlockSize, h, false));
        }
        // Damaging the very last byte catches a digest that leaves out the end of the final piece;
        // such a digest would let the block pass.
        bytes[static_cast<size_t>(2 * hashBlockSize - 1)] ^= 1;  // hash block 1's last byte
        writeFile(bytes);

        CLIIntegrityChecker checker(record, hashBlockSize);
        // Once every block of a chunk is verified, its digests are freed unless this is set. The
        // repaired file below gets fully verified, and verifyAll then needs the digests again.
        checker.setKeepVerifiedDigests(true);
        ASSERT_TRUE(
            checker.initializeVerificationState(size, hashBlockSize, QBHashAlgorithm::sha1(), false, size));
        for (int h = 0; h < 3; ++h) {
            checker.setIntegrityData(h, hashes[static_cast<size_t>(h)], 0);
        }
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            // Changes nothing in the first pass, where the progress already covers the block. In
            // the second it brings back block 1, which the first pass returned to undownloaded.
            checker.downloaded(1);
            int32_t failedCount = 0;
            int64_t failedBytes = 0;
            int64_t verifiedBytes = 0;
            EXPECT_FALSE(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false));
            EXPECT_EQ(failedCount, 1);
            EXPECT_EQ(failedBytes, hashBlockSize);
            EXPECT_EQ(verifiedBytes, size - hashBlockSize);
            EXPECT_TRUE(checker.isVerified(0));
            EXPECT_FALSE(checker.isDownloaded(1));
            EXPECT_TRUE(checker.isVerified(2));
            // Takes blocks 0 and 2 from verified back to downloaded, so the second pass reads them
            // again and must reach the same counts. Without it that pass would count no verified
            // bytes.
            checker.clearVerificationState();
        }

        // Repaired: every hash block passes, one at a time and all together.
        bytes[static_cast<size_t>(2 * hashBlockSize - 1)] ^= 1;
        ASSERT_EQ(handle.write(2 * hashBlockSize - 1, &bytes[static_cast<size_t>(2 * hashBlockSize - 1)], 1),
                  1);
        // The last verify failed this block and returned it to undownloaded, so repairing the byte
        // is not enough for verify to look at it again.
        checker.downloaded(1);
        // Checks the block and reports the answer without marking it verified: the verify that
        // follows still counts all bytes of the file as newly verified.
        EXPECT_TRUE(checker.verifyHashBlock(handle, 1));
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        EXPECT_TRUE(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false));
        EXPECT_EQ(verifiedBytes, size);
        std::string failedList;
        int32_t hashBlockCount = 0;
        EXPECT_TRUE(checker.verifyAll(handle, failedCount, failedBytes, failedList, hashBlockCount));
        EXPECT_EQ(failedCount, 0);
        EXPECT_EQ(hashBlockCount, 3);
        // The rounds share the fixture's handle and path, so the file is closed before writeFile
        // opens it for the next size.
        handle.closeForDownload();
    }
}

TEST_F(CLIIntegrityCheckerTest, ReverificationListsTheBlocksThatNoLongerMatch) {
    const std::string bytes = checkedContent(5000);
    writeFile(bytes);
    std::string hashes;
    for (int h = 0; h < 5; ++h) {
        // The record does not ask for the new mechanism, so the last digest must cover the
        // zero-padded block. Passing true for every block is fine because the first four are
        // already whole.
        hashes += blockHash(bytes, 1024, h, true);
    }
    CLIIntegrityChecker checker(record, 1024);
    checker.setKeepVerifiedDigests(true);  // as an owner that verifies everything again does
    ASSERT_TRUE(checker.initializeVerificationState(5000, 1024, QBHashAlgorithm::sha1(), true, 5000));
    checker.setHashes(hashes, 5000);

    int32_t failedCount = 0;
    int64_t failedBytes = 0;
    std::string failedList;
    int32_t hashBlockCount = 0;
    // Reads and compares every block again whatever its state, where verify looks at downloaded
    // blocks that are not yet verified.
    EXPECT_TRUE(checker.verifyAll(handle, failedCount, failedBytes, failedList, hashBlockCount));
    EXPECT_EQ(hashBlockCount, 5);

    // Someone changes bytes of hash blocks 1 and 4 (the short last one) after completion; the
    // saved mask named every hash block verified.
    checker.serializeVerifiedHashBlockVector();
    // Five verified blocks set the five highest bits: 11111000 is 0xF8. The three bits left over
    // stay 0.
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), QBToBase64(std::string("\xF8", 1)));
    // Offset 2000 lies in block 1, which covers 1024 to 2047, and 4999 is the last byte of the
    // file, in block 4. Writing through the handle does not tell the checker, whose states still
    // say verified.
    ASSERT_EQ(handle.write(2000, "?", 1), 1);
    ASSERT_EQ(handle.write(4999, "?", 1), 1);
    EXPECT_FALSE(checker.verifyAll(handle, failedCount, failedBytes, failedList, hashBlockCount));
    EXPECT_EQ(failedCount, 2);
    // Block 1 is whole; block 4 holds the remaining 5,000 - 4,096 = 904 bytes. The failed list
    // names each index followed by a space, the last one too.
    EXPECT_EQ(failedBytes, 1024 + 904);
    EXPECT_EQ(failedList, "1 4 ");
    EXPECT_FALSE(checker.isDownloaded(1));
    EXPECT_TRUE(checker.isVerified(2));
    EXPECT_TRUE(
        log.contains("One or more hash blocks (2) failed reverification for 'http://origin.test/file.bin'"));
    // Blocks 0, 2 and 3 remain: 10110000 is 0xB0. verifyAll saved this mask itself, with no call
    // to serializeVerifiedHashBlockVector in between.
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), QBToBase64(std::string("\xB0", 1)))
        << "a restart must not take the failed hash blocks for verified";
    // The verified range counts from the start of the file and ends at the first gap, so blocks 2
    // and 3 add nothing behind the failed block 1.
    EXPECT_EQ(checker.getVerifiedRangeLength(), 1024);
    EXPECT_FALSE(checker.isEveryHashBlockVerified());

    // Verified blocks fall back to downloaded, so their data is kept and just checked again. The
    // saved mask is emptied as well; otherwise a restart would bring the cleared states back.
    checker.clearVerificationState();
    EXPECT_FALSE(checker.isVerified(0));
    EXPECT_TRUE(checker.isDownloaded(0));
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), "");
}

TEST_F(CLIIntegrityCheckerTest, FileCutShortFromOutsideFailsTheHashBlock) {
    const std::string bytes = checkedContent(3 * MiB);
    writeFile(bytes);
    // Both mechanisms must refuse a short read in the middle of the file. Zero-padding under the
    // old one is for a last block that is short by the file's size, not for bytes that have gone
    // missing.
    for (bool newMechanism : {true, false}) {
        SCOPED_TRACE(newMechanism);
        record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, newMechanism);
        CLIIntegrityChecker checker(record, MiB);
        ASSERT_TRUE(checker.establishSize(3 * MiB, MiB, QBHashAlgorithm::sha1()));
        for (int h = 0; h < 3; ++h) {
            checker.setIntegrityData(h, blockHash(bytes, MiB, h, false), 0);
        }
        // Cuts the file by its path, behind the open handle, to 1,572,864 bytes: block 0 stays
        // whole, block 1 keeps 524,288 bytes and block 2 none. The second round cuts to the same
        // length and changes nothing more.
        ASSERT_EQ(::truncate(dataPath().c_str(), MiB + MiB / 2), 0);
        // No block was marked downloaded, so verifyHashBlock evidently checks whatever the file
        // holds without asking for that state.
        EXPECT_TRUE(checker.verifyHashBlock(handle, 0));
        EXPECT_FALSE(checker.verifyHashBlock(handle, 1));
        EXPECT_FALSE(checker.verifyHashBlock(handle, 2));
        // Three blocks end at index 2; an index past them gives false and a log line, not a read
        // beyond the table.
        EXPECT_FALSE(checker.verifyHashBlock(handle, 3));
    }
    EXPECT_TRUE(
        log.contains("Only able to read 524288 of 1048576 bytes of hash block 1 for "
                     "'http://origin.test/file.bin'"));
    EXPECT_TRUE(log.contains("Attempted to verify hash block 3 that is out of range (> 3)"));
}

TEST_F(CLIIntegrityCheckerTest, HashStartOffsetLeavesTheFirstBytesOutOfTheDigest) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    const std::string bytes = checkedContent(2500);
    writeFile(bytes);
    CLIIntegrityChecker checker(record, 1024);
    ASSERT_TRUE(checker.establishSize(2500, 1024, QBHashAlgorithm::md5()));
    std::unique_ptr<QBHasher> md5(QBHasher::createInstance(QBHashAlgorithm::md5()));
    // The last argument is where in the block the digest starts. With 100 bytes left out, 1,024 -
    // 100 = 924 are hashed, up to the end of block 0.
    checker.setIntegrityData(0, md5->computeHash(bytes.data() + 100, 924), 100);
    // The offset also works in the short last block: it starts at 2,048, skipping 10 bytes leads
    // to 2,058, and 2,500 - 2,058 = 442 bytes remain.
    checker.setIntegrityData(2, md5->computeHash(bytes.data() + 2048 + 10, 442), 10);
    EXPECT_TRUE(checker.verifyHashBlock(handle, 0));
    EXPECT_TRUE(checker.verifyHashBlock(handle, 2));

    // Without a digest a hash block never passes, whatever its bytes.
    EXPECT_FALSE(checker.verifyHashBlock(handle, 1));
    // The file has three hash blocks, so index 5 is refused with a log line. Once the size is
    // known, setting a digest does not make the table grow.
    checker.setIntegrityData(5, "x", 0);
    EXPECT_TRUE(
        log.contains("Attempted to set an out of range hash block 5 for URL 'http://origin.test/file.bin'"));
}

// The formula the account bounds charge for a running download.
int64_t chargedBytes(int64_t count, size_t digestBytes) {
    // Digests in full, three bits for each hash block rounded up to whole bytes, and 4,096 bytes
    // of fixed allowance. For 1,000 blocks with 20-byte digests: 20,000 + 375 + 4,096 = 24,471.
    return count * static_cast<int64_t>(digestBytes) + (count * 3 + 7) / 8 + 4096;
}

TEST(CLIIntegrityCheckerBound, WorstCaseStaysWithinTheChargedFormula) {
    // Most counts sit just below, at and just above a place where storage grows by a step, such as
    // 64 or the chunk size of 1,024, because rounding costs most right after one. Zero and the
    // largest allowed count close the range.
    const int64_t counts[] = {0,      1,      7,       63,       64,
                              65,     1023,   1024,    1025,     131072,
                              131073, 262143, 4194304, 50000001, CLIIntegrityChecker::MAX_HASH_BLOCKS};
    for (const size_t digestBytes : {size_t{16}, size_t{20}, size_t{32}, size_t{64}}) {
        for (const int64_t count : counts) {
            SCOPED_TRACE(testing::Message() << count << " hash blocks, " << digestBytes << "-byte digests");
            const int64_t worst = CLIIntegrityChecker::bytesAtWorst(count, digestBytes);
            EXPECT_LE(worst, chargedBytes(count, digestBytes));
            // The lower limit keeps the bound honest: a worst case smaller than the digests
            // themselves could not be one.
            EXPECT_GE(worst, count * static_cast<int64_t>(digestBytes));
        }
    }
}

// Every digest set and no hash block verified is the most the checker holds; verifying hash
// blocks gives their chunks' digests back.
TEST_F(CLIIntegrityCheckerTest, HeldBytesStayWithinTheBoundAndFallAsHashBlocksAreVerified) {
    const struct {
        int64_t count;
        const QBHashAlgorithm* algorithm;
    } sizes[] = {{1, QBHashAlgorithm::sha1()},
                 {1000, QBHashAlgorithm::md5()},
                 {5000, QBHashAlgorithm::sha1()},
                 {300000, QBHashAlgorithm::sha1()}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.count);
        const size_t digestBytes = size.algorithm == QBHashAlgorithm::md5() ? 16 : 20;
        // Ten bytes short of whole blocks, so the last one has 54 bytes and the count still rounds
        // up to size.count.
        const int64_t fileSize = size.count * 64 - 10;
        CLIIntegrityChecker checker(record, 64);
        ASSERT_TRUE(checker.initializeVerificationState(fileSize, 64, size.algorithm, false, 0));
        // Measured after the initialization and before the digests, so the difference from the
        // later figure is what the digests cost.
        const int64_t empty = checker.heldBytes();
        std::string hashes;
        for (int64_t h = 0; h < size.count; ++h) {
            std::string digest(digestBytes, '\0');
            // Writes the block index into the first 8 bytes, so no two digests are equal and
            // storing equal ones once could not lower the figure. They need not match any data, as
            // nothing is verified in this loop.
            std::memcpy(digest.data(), &h, sizeof h);
            hashes += digest;
        }
        checker.setHashes(hashes, fileSize);
        ASSERT_TRUE(checker.hasHashes());
        const int64_t full = checker.heldBytes();
        EXPECT_GE(full, empty + size.count * static_cast<int64_t>(digestBytes));
        EXPECT_LE(full, CLIIntegrityChecker::bytesAtWorst(size.count, digestBytes));
        EXPECT_LE(full, chargedBytes(size.count, digestBytes));
        // Unverifiable hash blocks among them hold nothing more.
        for (int32_t h = 0; h < size.count; h += 3) {
            checker.setUnverifiable(h);
        }
        EXPECT_LE(checker.heldBytes(), full);
    }

    // Verified for real: the chunks of verified hash blocks give their digests back.
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    const int64_t count = 5000;
    const std::string bytes = checkedContent(static_cast<size_t>(count * 64));
    writeFile(bytes);
    std::string hashes;
    for (int64_t h = 0; h < count; ++h) {
        hashes += blockHash(bytes, 64, h, false);
    }
    QBLog::channelConfig().setFilterFromString("*,WARN+");  // no line a hash block
    CLIIntegrityChecker checker(record, 64);
    // With progress 0 every block starts undownloaded, and the digests set next are all held: this
    // is the highest figure, and the rounds below may only go down from it.
    ASSERT_TRUE(checker.initializeVerificationState(count * 64, 64, QBHashAlgorithm::sha1(), false, 0));
    checker.setHashes(hashes, count * 64);
    int64_t held = checker.heldBytes();
    // 100 blocks leave the first chunk unfinished, 2,500 complete two chunks of 1,024 and part of
    // a third, and the full count completes the rest.
    for (const int64_t upTo : {int64_t{100}, int64_t{2500}, count}) {
        SCOPED_TRACE(upTo);
        // Starts at 0 in each round; marking a block that is already verified leaves it verified,
        // so only the new ones are read.
        for (int64_t h = 0; h < upTo; ++h) {
            checker.downloaded(static_cast<int32_t>(h));
        }
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        EXPECT_EQ(checker.verify(handle, failedCount, failedBytes, verifiedBytes, false), upTo == count);
        EXPECT_EQ(failedCount, 0);
        EXPECT_LE(checker.heldBytes(), held);
        held = checker.heldBytes();
    }
    // All verified: what is left is the state bits and the chunk table.
    EXPECT_LT(held, count);
    for (int32_t h = 0; h < count; ++h) {
        ASSERT_TRUE(checker.hasHash(h)) << h;  // a verified hash block keeps its answer
    }
    EXPECT_TRUE(checker.isAnyHashBlockVerifiable());
    // 0 is also the answer when no block lacks a digest, which is the case here since verified
    // blocks no longer need one.
    EXPECT_EQ(checker.getFirstUnhashedBlock(), 0);
}

// A verified hash block's digest is gone once its chunk is all verified: checking it again fails
// it rather than passing it unread, and one that stops being verified asks for its digest again.
TEST_F(CLIIntegrityCheckerTest, FreedDigestsAreNeverTakenForAPass) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    const int64_t count = 3000;  // chunks of 1024, 1024 and 952 hash blocks
    const std::string bytes = checkedContent(static_cast<size_t>(count * 64));
    writeFile(bytes);
    std::string hashes;
    for (int64_t h = 0; h < count; ++h) {
        hashes += blockHash(bytes, 64, h, false);
    }
    // Three ways for a block to stop being verified. The lambdas capture nothing, so they convert
    // to the plain function pointer. The last field says whether the data still counts as
    // downloaded afterwards: clearing the verification keeps it, while forgetting it or failing
    // the check does not.
    const struct {
        const char* label;
        void (*forget)(CLIIntegrityChecker&, CLIFileHandle&);
        bool downloadedAfter;
    } cases[] = {
        {"clearVerificationState", [](CLIIntegrityChecker& c, CLIFileHandle&) { c.clearVerificationState(); },
         true},
        {"forgetDownloaded", [](CLIIntegrityChecker& c, CLIFileHandle&) { c.forgetDownloaded(); }, false},
        {"verifyAll",
         [](CLIIntegrityChecker& c, CLIFileHandle& handle) {
             int32_t failedCount = 0;
             int64_t failedBytes = 0;
             std::string failedList;
             int32_t hashBlockCount = 0;
             EXPECT_FALSE(c.verifyAll(handle, failedCount, failedBytes, failedList, hashBlockCount));
             // Hash blocks 0 to 2047 lost their digests with their chunks (5, unverifiable, passes
             // unread); 2048 on kept theirs.
             EXPECT_EQ(failedCount, 2047);
             EXPECT_EQ(failedList.substr(0, 12), "0 1 2 3 4 6 ");
             EXPECT_EQ(failedList.find(" 2048 "), std::string::npos);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CLIIntegrityChecker checker(record, 64);
        // The previous case's checker leaves a mask in the record that names verified blocks. With
        // progress 0 they all lie beyond the progress, so the mask is dropped and each case starts
        // from nothing without an erase.
        ASSERT_TRUE(checker.initializeVerificationState(count * 64, 64, QBHashAlgorithm::sha1(), false, 0));
        checker.setHashes(hashes, count * 64);
        // Marked before the verify, so the block passes without its digest and later tells apart a
        // block that needs a digest from one that does not.
        checker.setUnverifiable(5);
        // The first two chunks whole, and one hash block of the third.
        for (int32_t h = 0; h <= 2048; ++h) {
            checker.downloaded(h);
        }
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
        // The result is not looked at: blocks 2049 and up are not downloaded, so it cannot be
        // true. The verified bytes checked next show that the 2,049 marked blocks passed.
        checker.verify(handle, failedCount, failedBytes, verifiedBytes, false);
        ASSERT_EQ(verifiedBytes, 2049 * 64);
        // The first chunk is fully verified and its digests are freed, yet hasHash still says yes,
        // because a verified block has no use for one. The answer changes only when the block
        // stops being verified, as below.
        ASSERT_TRUE(checker.hasHash(0));
        ASSERT_TRUE(checker.hasHashes());

        c.forget(checker, handle);
        EXPECT_FALSE(checker.hasHash(0));
        EXPECT_FALSE(checker.hasHash(2047));
        EXPECT_TRUE(checker.hasHash(5)) << "unverifiable: it never needs its digest";
        EXPECT_TRUE(checker.isUnverifiable(5));
        EXPECT_TRUE(checker.hasHash(2048)) << "its chunk kept its digests";
        EXPECT_FALSE(checker.hasHashes()) << "the digests are to be read again";
        EXPECT_EQ(checker.isDownloaded(0), c.downloadedAfter);
        EXPECT_FALSE(checker.isVerified(0));
        EXPECT_EQ(checker.getFirstUnhashedBlock(), 0);

        // Given again, the digests verify again.
        checker.setHashes(hashes, count * 64);
        for (int32_t h = 0; h <= 2048; ++h) {
            checker.downloaded(h);
        }
        checker.verify(handle, failedCount, failedBytes, verifiedBytes, false);
        EXPECT_EQ(failedCount, 0);
        EXPECT_TRUE(checker.isVerified(0));
        EXPECT_TRUE(checker.isVerified(2048));
    }
}

// Every state a hash block can be in, mixed within and across chunks, through random operations
// against a plain model of the old entry-per-hash-block table.
TEST_F(CLIIntegrityCheckerTest, StatesDigestsAndUnverifiableHashBlocksMatchAPlainModel) {
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    constexpr int32_t COUNT = 2600;  // chunks of 1024, 1024 and 552 hash blocks
    constexpr int64_t BLOCK = 32;
    const std::string bytes = checkedContent(static_cast<size_t>(COUNT * BLOCK));
    writeFile(bytes);
    enum Stage { UNDOWNLOADED, DOWNLOADED, VERIFIED };
    struct Entry {
        Stage stage = UNDOWNLOADED;
        int digest = 0;  // 0 none, 1 right, 2 wrong
        bool unverifiable = false;
    };
    // Each seed gives a fixed sequence, so a failure can be repeated from the seed, step and block
    // in its message.
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<Entry> model(COUNT);
        CLIIntegrityChecker checker(record, BLOCK);
        // Keeps the digests of verified chunks, so the model can leave freeing out and an entry's
        // digest changes only when an operation sets or clears it.
        checker.setKeepVerifiedDigests(true);
        ASSERT_TRUE(
            checker.initializeVerificationState(COUNT * BLOCK, BLOCK, QBHashAlgorithm::sha1(), false, 0));
        for (int step = 0; step < 400; ++step) {
            // A run of hash blocks, now and then a whole chunk, takes one operation.
            const bool wholeChunk = random() % 8 == 0;
            // Dividing and multiplying by 1024 rounds down to the start of a chunk: 1,500 becomes
            // 1,024. Runs that fill a chunk exactly are needed to reach its uniform states, which
            // short random runs would rarely do.
            const int32_t first =
                static_cast<int32_t>(random() % COUNT) / (wholeChunk ? 1024 : 1) * (wholeChunk ? 1024 : 1);
            const int32_t length = wholeChunk ? 1024 : 1 + static_cast<int32_t>(random() % 40);
            // The last chunk is not full: a run from 2,048 would end at 3,072 and is cut at 2,600.
            const int32_t end = std::min(COUNT, first + length);
            // Of ten equally likely values, 8 and 9 act on the whole file and ignore the run; the
            // smaller ones go through it block by block in the loop below.
            const unsigned op = random() % 10;
            if (op == 8) {
                int32_t failedCount = 0;
                int64_t failedBytes = 0;
                int64_t verifiedBytes = 0;
                const bool unverifiableFailures = random() % 2 == 0;
                checker.verify(handle, failedCount, failedBytes, verifiedBytes, unverifiableFailures);
                for (Entry& e : model) {
                    // Verify passes over a block that is not downloaded or is already verified,
                    // and over one with neither a digest nor the unverifiable mark; the last kind
                    // waits as downloaded until its digest comes.
                    if (e.stage != DOWNLOADED || (e.digest == 0 && !e.unverifiable)) {
                        continue;
                    }
                    // The unverifiable mark is looked at before the digest, so such a block passes
                    // even with a wrong one.
                    if (e.unverifiable || e.digest == 1) {
                        e.stage = VERIFIED;
                    } else {
                        e.stage = UNDOWNLOADED;
                        e.unverifiable = e.unverifiable || unverifiableFailures;
                    }
                }
            } else if (op == 9) {
                if (random() % 2 == 0) {
                    checker.clearVerificationState();
                    for (Entry& e : model) {
                        e.stage = e.stage == VERIFIED ? DOWNLOADED : e.stage;
                    }
                } else {
                    checker.forgetDownloaded();
                    for (Entry& e : model) {
                        e.stage = UNDOWNLOADED;
                    }
                }
            }
            for (int32_t h = first; h < end && op < 8; ++h) {
                Entry& e = model[static_cast<size_t>(h)];
                switch (op) {
                    case 0:
                    case 1:
                    case 2:
                        checker.downloaded(h);
                        // Moves a block forward from undownloaded only; data reported again does
                        // not take the verified state away.
                        e.stage = e.stage == UNDOWNLOADED ? DOWNLOADED : e.stage;
                        break;
                    case 3:
                    case 4:
                        checker.setIntegrityData(h, blockHash(bytes, BLOCK, h, false), 0);
                        e.digest = 1;
                        break;
                    case 5:
                        // A real digest of other text, so it has the right length and is accepted.
                        // One of another length would be refused, and the block would keep what it
                        // had.
                        checker.setIntegrityData(h, sha1("not the block"), 0);
                        e.digest = 2;
                        break;
                    case 6:
                        // An empty digest takes the stored one away instead of being refused for
                        // its length.
                        checker.setIntegrityData(h, "", 0);
                        e.digest = 0;
                        break;
                    default:
                        checker.setUnverifiable(h);
                        e.unverifiable = true;
                        break;
                }
            }
            int32_t firstUndownloaded = COUNT;
            int32_t firstUnhashed = -1;
            bool anyDigest = false;
            for (int32_t h = 0; h < COUNT; ++h) {
                const Entry& e = model[static_cast<size_t>(h)];
                ASSERT_EQ(checker.isDownloaded(h), e.stage != UNDOWNLOADED)
                    << "step " << step << " block " << h;
                ASSERT_EQ(checker.isVerified(h), e.stage == VERIFIED) << "step " << step << " block " << h;
                ASSERT_EQ(checker.hasHash(h), e.digest != 0) << "step " << step << " block " << h;
                ASSERT_EQ(checker.isUnverifiable(h), e.unverifiable) << "step " << step << " block " << h;
                if (e.stage == UNDOWNLOADED && firstUndownloaded == COUNT) {
                    firstUndownloaded = h;
                }
                // Matches getFirstUnhashedBlock, which skips verified blocks but does count an
                // unverifiable one that has no digest.
                if (e.stage != VERIFIED && e.digest == 0 && firstUnhashed < 0) {
                    firstUnhashed = h;
                }
                anyDigest = anyDigest || e.digest != 0;
            }
            // With nothing left to download there is no first block to name, so the answer is left
            // unchecked in that case.
            if (firstUndownloaded < COUNT) {
                ASSERT_EQ(checker.getFirstUndownloadedBlock(),
                          checker.getFirstBlockOfHashBlock(firstUndownloaded));
            }
            // The checker answers 0 both when block 0 lacks a digest and when none does, so the
            // model folds -1 into 0 before comparing.
            ASSERT_EQ(checker.getFirstUnhashedBlock(),
                      firstUnhashed < 0 ? 0 : checker.getFirstBlockOfHashBlock(firstUnhashed));
            ASSERT_EQ(checker.isAnyHashBlockVerifiable(), anyDigest);
            ASSERT_LE(checker.heldBytes(), CLIIntegrityChecker::bytesAtWorst(COUNT, 20));
        }
    }
}

// How hash blocks and their digests arrive, step by step (`first` to `end`, hash blocks):
//   D downloaded; H its right digest; W a wrong one; C the digest cleared; U unverifiable;
//   V verify; M verify marking the failures unverifiable; F forget the downloaded hash blocks;
//   R clear the verified states; S a restart (the checker gone, a new one from the record with the
//   progress of the leading downloaded hash blocks; digests come again).
// With `verifyEach` a verify follows every arrival, as the download's File runs one.
struct ArrivalStep {
    // Whole-file operations (V, M, F, R and S) are written with the range 0 to 0, which the test
    // does not use for them.
    char op;
    int32_t first;
    int32_t end;
};

// One scenario for the parameterized test. Its count must stay below 1,024 so that all hash blocks
// fit in one chunk, as the model's rule for freed digests assumes.
struct ArrivalOrder {
    const char* name;
    int32_t count;  // hash blocks of 64 bytes, the last one 20 bytes short
    bool verifyEach;
    std::vector<ArrivalStep> steps;
};

// GoogleTest finds this through the argument's namespace and prints the scenario's name with a
// failure. Without it, it would dump the bytes of the struct.
void PrintTo(const ArrivalOrder& order, std::ostream* out) {
    *out << order.name;
}

// What a full pass over every hash block finds, the checker's rules written plainly: the states,
// what each verify finds, the mask a restart reads.
class FullPassModel {
public:
    enum Stage { UNDOWNLOADED, DOWNLOADED, VERIFIED };
    struct Entry {
        Stage stage = UNDOWNLOADED;
        int digest = 0;  // 0 none, 1 right, 2 wrong
        bool unverifiable = false;
    };
    struct Pass {
        bool allVerified = false;
        int32_t failedCount = 0;
        int64_t failedBytes = 0;
        int64_t verifiedBytes = 0;
    };

    FullPassModel(int32_t count, int64_t block, int64_t fileSize)
        : entries(static_cast<size_t>(count)), m_block(block), m_fileSize(fileSize) {}

    // Each block has the full size except the last. With ten blocks of 64 and 620 bytes, block 9
    // gets min(64, 620 - 576) = 44.
    int64_t size(int32_t h) const { return std::min(m_block, m_fileSize - h * m_block); }

    Pass verify(bool markFailuresUnverifiable) {
        Pass pass;
        for (size_t h = 0; h < entries.size(); ++h) {
            Entry& e = entries[h];
            // Blocks verified by an earlier pass are skipped, so the byte counts cover this pass
            // alone, while allVerified at the end looks at the state of all blocks.
            if (e.stage != DOWNLOADED || (e.digest == 0 && !e.unverifiable)) {
                continue;
            }
            if (e.unverifiable || e.digest == 1) {
                e.stage = VERIFIED;
                pass.verifiedBytes += size(static_cast<int32_t>(h));
            } else {
                e.stage = UNDOWNLOADED;
                e.unverifiable = e.unverifiable || markFailuresUnverifiable;
                ++pass.failedCount;
                pass.failedBytes += size(static_cast<int32_t>(h));
            }
        }
        pass.allVerified = allVerified();
        return pass;
    }
    bool allVerified() const {
        return std::all_of(entries.begin(), entries.end(),
                           [](const Entry& e) { return e.stage == VERIFIED; });
    }
    // Every hash block to DOWNLOADED (a cleared verification: only the verified ones move) or to
    // UNDOWNLOADED (forgotten). The hash blocks (fewer than a chunk's 1,024) lost their digests
    // when every one of them was verified: they need them again.
    void leaveVerified(Stage stage) {
        // Taken before the loop, since the loop changes the very stages it depends on.
        const bool freed = allVerified();
        for (Entry& e : entries) {
            if (stage == UNDOWNLOADED || e.stage == VERIFIED) {
                e.stage = stage;
            }
            // An unverifiable block keeps its digest entry, as it passes without one and does not
            // ask for it again.
            e.digest = freed && !e.unverifiable ? 0 : e.digest;
        }
    }
    int64_t contiguousVerifiedBytes() const {
        int64_t bytes = 0;
        for (size_t h = 0; h < entries.size() && entries[h].stage == VERIFIED; ++h) {
            bytes += size(static_cast<int32_t>(h));
        }
        return bytes;
    }
    // The progress a restart takes: the bytes of the leading downloaded hash blocks.
    int64_t progress() const {
        int64_t bytes = 0;
        for (size_t h = 0; h < entries.size() && entries[h].stage != UNDOWNLOADED; ++h) {
            bytes += size(static_cast<int32_t>(h));
        }
        return bytes;
    }
    // A restart: the hash blocks below the progress downloaded, those the mask names verified
    // (none when it names one beyond), no digest.
    void restart(const std::vector<bool>& mask) {
        // Rounds up so that a short last block counts as covered. With all ten blocks of a
        // 620-byte file present, (620 + 63) / 64 = 10, where plain division would give 9.
        const auto below = static_cast<size_t>((progress() + m_block - 1) / m_block);
        bool beyond = false;
        for (size_t h = below; h < mask.size(); ++h) {
            // A single verified bit past the progress makes the whole mask unusable, so it is
            // looked for before any entry is filled in.
            beyond = beyond || mask[h];
        }
        for (size_t h = 0; h < entries.size(); ++h) {
            // Digests and unverifiable marks are not in the mask, so a restart loses them and the
            // scenario has to give them again.
            entries[h] = Entry{};
            if (h < below) {
                entries[h].stage = !beyond && h < mask.size() && mask[h] ? VERIFIED : DOWNLOADED;
            }
        }
    }

    std::vector<Entry> entries;

private:
    int64_t m_block;
    int64_t m_fileSize;
};

// The record's mask, a flag a hash block.
std::vector<bool> savedMask(const CLIFileAttributes& record, int32_t count) {
    const std::string text = record.getString(QBFileAttributes::VERIFIED_BITMASK);
    std::vector<bool> bits(static_cast<size_t>(count), false);
    // With no mask saved, no block counts as verified.
    if (text.empty()) {
        return bits;
    }
    // Decoded bytes take less room than their base64 text, so a buffer of the text's length is
    // enough; it is then cut to the number of bytes decoded.
    std::string mask(text.size(), '\0');
    // The lower limit of 0 turns a negative result into an empty mask; cast to size_t as it is, it
    // would ask resize for an enormous length.
    mask.resize(static_cast<size_t>(std::max(0, QBFromBase64(text, mask.data(), mask.size()))));
    for (int32_t h = 0; h < count && static_cast<size_t>(h / 8) < mask.size(); ++h) {
        // Block h is bit h % 8 of byte h / 8, counted from the highest: block 9 is 0x40 in byte 1.
        // Blocks past the end of a short mask stay false.
        bits[static_cast<size_t>(h)] =
            (static_cast<unsigned char>(mask[static_cast<size_t>(h / 8)]) & (0x80 >> (h % 8))) != 0;
    }
    return bits;
}

// Joins the fixture with the scenario parameter, so each arrival order runs with its own record,
// file and log capture.
class CLIIntegrityCheckerArrivalTest : public CLIIntegrityCheckerTest,
                                       public testing::WithParamInterface<ArrivalOrder> {};

// The checker keeps what changes as hash blocks and digests arrive; after every step it agrees with
// a full pass over every hash block: the verified hash blocks, the contiguous verified bytes,
// "every hash block verified", what each verify counts, and a saved mask that never names a hash
// block that is not verified, is behind by fewer than its share of the hash blocks, and is whole
// once every hash block is verified and when the checker goes.
TEST_P(CLIIntegrityCheckerArrivalTest, AgreesWithAFullPassAfterEveryStep) {
    const ArrivalOrder& order = GetParam();
    constexpr int64_t BLOCK = 64;
    record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_INTEGRITY_CHECKER,INFO+");
    const int64_t fileSize = order.count * BLOCK - 20;
    const std::string bytes = checkedContent(static_cast<size_t>(fileSize));
    writeFile(bytes);
    // The number of newly verified blocks at which the mask is saved again. For ten blocks it is
    // 1, so nothing may be unsaved after a verify; for 300 it is 4, so up to three may be.
    const int64_t saveStep = std::max<int64_t>(1, order.count / CLIIntegrityChecker::MASK_SAVES);
    FullPassModel model(order.count, BLOCK, fileSize);
    // Held by pointer because a restart step destroys the checker and builds another. The lambdas
    // below capture the pointer by reference and so follow the replacement.
    auto checker = std::make_unique<CLIIntegrityChecker>(record, BLOCK);
    ASSERT_TRUE(checker->initializeVerificationState(fileSize, BLOCK, QBHashAlgorithm::sha1(), false, 0));

    // An ASSERT in this lambda leaves only the lambda, so its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test at the first disagreement.
    const auto expectAgreement = [&](const std::string& where) {
        SCOPED_TRACE(where);
        const std::vector<bool> mask = savedMask(*record, order.count);
        int64_t behind = 0;
        for (int32_t h = 0; h < order.count; ++h) {
            const FullPassModel::Entry& e = model.entries[static_cast<size_t>(h)];
            ASSERT_EQ(checker->isVerified(h), e.stage == FullPassModel::VERIFIED) << "hash block " << h;
            ASSERT_EQ(checker->isDownloaded(h), e.stage != FullPassModel::UNDOWNLOADED) << "hash block " << h;
            // The mask may lag behind but must not run ahead: a block it names wrongly would be
            // taken as verified after a restart and not be checked again.
            ASSERT_FALSE(mask[static_cast<size_t>(h)] && e.stage != FullPassModel::VERIFIED)
                << "the mask names hash block " << h << ", which is not verified";
            behind += e.stage == FullPassModel::VERIFIED && !mask[static_cast<size_t>(h)] ? 1 : 0;
        }
        EXPECT_EQ(checker->getVerifiedRangeLength(), model.contiguousVerifiedBytes());
        EXPECT_EQ(checker->isEveryHashBlockVerified(), model.allVerified());
        // The checker's own count of unsaved blocks must equal the lag found by comparing mask and
        // model bit by bit, since that count decides when the mask is written.
        EXPECT_EQ(behind, checker->getUnsavedVerifiedCount());
    };
    const auto runVerify = [&](bool mark, const std::string& where) {
        SCOPED_TRACE(where);
        int32_t failedCount = -1;
        int64_t failedBytes = -1;
        int64_t verifiedBytes = -1;
        const bool all = checker->verify(handle, failedCount, failedBytes, verifiedBytes, mark);
        const FullPassModel::Pass pass = model.verify(mark);
        EXPECT_EQ(all, pass.allVerified);
        EXPECT_EQ(failedCount, pass.failedCount);
        EXPECT_EQ(failedBytes, pass.failedBytes);
        EXPECT_EQ(verifiedBytes, pass.verifiedBytes);
        // Compared only here, right after a verify, while getVerifiedRangeLength is compared after
        // each step.
        EXPECT_EQ(checker->getContiguousVerifiedBytes(), model.contiguousVerifiedBytes());
        EXPECT_LT(checker->getUnsavedVerifiedCount(), saveStep);
        if (all) {
            EXPECT_EQ(checker->getUnsavedVerifiedCount(), 0);
            const std::vector<bool> mask = savedMask(*record, order.count);
            EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](bool bit) { return bit; }));
        }
    };

    for (size_t i = 0; i < order.steps.size(); ++i) {
        const ArrivalStep& step = order.steps[i];
        const std::string where = "step " + std::to_string(i) + " (" + step.op + " " +
                                  std::to_string(step.first) + "-" + std::to_string(step.end) + ")";
        switch (step.op) {
            case 'V':
            case 'M':
                runVerify(step.op == 'M', where);
                break;
            case 'F':
            case 'R':
                if (step.op == 'F') {
                    checker->forgetDownloaded();
                } else {
                    checker->clearVerificationState();
                }
                // The model takes the same step as the checker, including the loss of digests when
                // every block was verified; a later verify then finds nothing to check until they
                // are given again.
                model.leaveVerified(step.op == 'F' ? FullPassModel::UNDOWNLOADED : FullPassModel::DOWNLOADED);
                break;
            case 'S': {
                checker.reset();  // writes what the mask is behind
                const std::vector<bool> mask = savedMask(*record, order.count);
                for (int32_t h = 0; h < order.count; ++h) {
                    ASSERT_EQ(mask[static_cast<size_t>(h)],
                              model.entries[static_cast<size_t>(h)].stage == FullPassModel::VERIFIED)
                        << where << ": the mask at the checker's end, hash block " << h;
                }
                // Must be read before model.restart, which clears the entries it is worked out
                // from.
                const int64_t progress = model.progress();
                model.restart(mask);
                checker = std::make_unique<CLIIntegrityChecker>(record, BLOCK);
                // The new checker sees nothing but the record's mask and the progress, as after a
                // real restart.
                ASSERT_TRUE(checker->initializeVerificationState(fileSize, BLOCK, QBHashAlgorithm::sha1(),
                                                                 false, progress));
                break;
            }
            default:
                for (int32_t h = step.first; h < step.end; ++h) {
                    FullPassModel::Entry& e = model.entries[static_cast<size_t>(h)];
                    switch (step.op) {
                        case 'D':
                            checker->downloaded(h);
                            e.stage =
                                e.stage == FullPassModel::UNDOWNLOADED ? FullPassModel::DOWNLOADED : e.stage;
                            break;
                        case 'H':
                            checker->setIntegrityData(h, blockHash(bytes, BLOCK, h, false), 0);
                            e.digest = 1;
                            break;
                        case 'W':
                            checker->setIntegrityData(h, sha1("not the block"), 0);
                            e.digest = 2;
                            break;
                        case 'C':
                            checker->setIntegrityData(h, "", 0);
                            e.digest = 0;
                            break;
                        case 'U':
                            checker->setUnverifiable(h);
                            e.unverifiable = true;
                            break;
                        default:
                            FAIL() << "no step " << step.op;
                    }
                    if (order.verifyEach) {
                        // Checked before the verify as well, so a state that is wrong between an
                        // arrival and the next verify is not hidden by that verify.
                        ASSERT_NO_FATAL_FAILURE(expectAgreement(where + ", hash block " + std::to_string(h)));
                        runVerify(false, where + ", hash block " + std::to_string(h));
                    }
                }
        }
        ASSERT_NO_FATAL_FAILURE(expectAgreement(where));
    }
    // The destructor writes what the mask still lacks, so from here on it must equal the verified
    // blocks exactly and not merely lag behind them.
    checker.reset();
    const std::vector<bool> mask = savedMask(*record, order.count);
    for (int32_t h = 0; h < order.count; ++h) {
        EXPECT_EQ(mask[static_cast<size_t>(h)],
                  model.entries[static_cast<size_t>(h)].stage == FullPassModel::VERIFIED)
            << "the mask at the checker's end, hash block " << h;
    }
}

// Hash blocks out of order: every seventh from the end, then the rest from the start.
std::vector<ArrivalStep> outOfOrder(int32_t count, char op) {
    std::vector<ArrivalStep> steps;
    // For 40 blocks this gives 39, 32, 25, 18, 11 and 4, so the short last block comes first and
    // nothing is contiguous yet.
    for (int32_t h = count - 1; h >= 0; h -= 7) {
        steps.push_back({op, h, h + 1});
    }
    for (int32_t h = 0; h < count; ++h) {
        // Takes exactly the blocks the first loop left out, so each one arrives once: for 40
        // blocks, 4 is skipped because 39 - 4 = 35 is a multiple of 7.
        if ((count - 1 - h) % 7 != 0) {
            steps.push_back({op, h, h + 1});
        }
    }
    return steps;
}

// Appends the parts in order, so a scenario can mix steps written by hand with generated ones.
std::vector<ArrivalStep> joined(std::initializer_list<std::vector<ArrivalStep>> parts) {
    std::vector<ArrivalStep> steps;
    for (const auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// Each scenario becomes a test named by the lambda at the end, so names must be unique and free of
// spaces. In FailureInTheMiddle, block 4 of ten has a wrong digest: the first verify fails 64
// bytes and passes the other 556, then the right digest and a new download let the second pass. In
// the scenario that drops the mask, blocks 0 to 3 and 8 are verified but the restart's progress
// covers four, so block 8 makes the whole mask void.
INSTANTIATE_TEST_SUITE_P(
    ArrivalOrders, CLIIntegrityCheckerArrivalTest,
    testing::Values(
        ArrivalOrder{"DataBeforeDigest", 10, true, {{'D', 0, 10}, {'H', 0, 10}}},
        ArrivalOrder{"DigestBeforeData", 10, true, {{'H', 0, 10}, {'D', 0, 10}}},
        ArrivalOrder{
            "DataBeforeDigestInOneVerify", 10, false, {{'D', 0, 10}, {'V', 0, 0}, {'H', 0, 10}, {'V', 0, 0}}},
        ArrivalOrder{"OutOfOrder", 40, true, joined({{{'H', 0, 40}}, outOfOrder(40, 'D')})},
        ArrivalOrder{"DigestsOutOfOrderAfterTheData", 40, true,
                     joined({{{'D', 0, 40}}, outOfOrder(40, 'H')})},
        ArrivalOrder{
            "FailureInTheMiddle",
            10,
            false,
            {{'H', 0, 10}, {'W', 4, 5}, {'D', 0, 10}, {'V', 0, 0}, {'H', 4, 5}, {'D', 4, 5}, {'V', 0, 0}}},
        ArrivalOrder{"FailuresMarkedUnverifiable",
                     10,
                     false,
                     {{'H', 0, 10},
                      {'W', 2, 3},
                      {'W', 7, 8},
                      {'D', 0, 10},
                      {'M', 0, 0},
                      {'D', 2, 3},
                      {'V', 0, 0},
                      {'D', 7, 8},
                      {'V', 0, 0}}},
        ArrivalOrder{
            "Forget",
            12,
            false,
            {{'H', 0, 12}, {'D', 0, 12}, {'V', 0, 0}, {'F', 0, 0}, {'V', 0, 0}, {'D', 0, 5}, {'V', 0, 0}}},
        ArrivalOrder{"ClearedVerification",
                     12,
                     false,
                     {{'H', 0, 12}, {'D', 0, 12}, {'V', 0, 0}, {'R', 0, 0}, {'V', 0, 0}}},
        ArrivalOrder{
            "DigestClearedBeforeItsData", 10, true, {{'H', 0, 10}, {'C', 3, 4}, {'D', 0, 10}, {'H', 3, 4}}},
        ArrivalOrder{
            "UnverifiableHashBlocks", 10, true, {{'U', 3, 6}, {'H', 0, 3}, {'D', 0, 10}, {'H', 6, 10}}},
        ArrivalOrder{"RestartFromASavedMask",
                     10,
                     false,
                     {{'H', 0, 10},
                      {'D', 0, 6},
                      {'W', 7, 8},
                      {'D', 7, 8},
                      {'V', 0, 0},
                      {'S', 0, 0},
                      {'V', 0, 0},
                      {'H', 0, 10},
                      {'V', 0, 0},
                      {'D', 6, 10},
                      {'V', 0, 0}}},
        ArrivalOrder{"RestartDropsAMaskNamingAHashBlockBeyondTheProgress",
                     10,
                     false,
                     {{'H', 0, 10},
                      {'D', 0, 4},
                      {'D', 8, 9},
                      {'V', 0, 0},
                      {'S', 0, 0},
                      {'H', 0, 10},
                      {'V', 0, 0},
                      {'D', 4, 10},
                      {'V', 0, 0}}},
        // 300 hash blocks: the mask is written once 4 are verified since, and is behind between.
        ArrivalOrder{"ManyHashBlocksOutOfOrderWithAFailureAndARestart", 300, true,
                     joined({{{'H', 0, 300}, {'W', 150, 151}},
                             outOfOrder(200, 'D'),
                             {{'H', 150, 151},
                              {'D', 150, 151},
                              {'S', 0, 0},
                              {'H', 0, 300},
                              {'V', 0, 0},
                              {'D', 200, 300}}})}),
    [](const testing::TestParamInfo<ArrivalOrder>& info) { return std::string(info.param.name); });

TEST_F(CLIIntegrityCheckerTest, MaskOfManyHashBlocksRoundTrips) {
    constexpr int64_t COUNT = 200003;  // past a byte's end, over many chunks
    const int64_t fileSize = COUNT * 1024 - 1;
    // Every third hash block, and the whole of the second 64 Ki, verified.
    std::string mask(static_cast<size_t>((COUNT + 7) / 8), '\0');
    // Mixes a pattern that changes within every byte with a long uniform stretch, so both mixed
    // and fully verified chunks have to be restored.
    auto named = [](int64_t h) { return h % 3 == 0 || (h >= 65536 && h < 131072); };
    for (int64_t h = 0; h < COUNT; ++h) {
        if (named(h)) {
            // Builds the mask independently of the checker, with the same highest-bit-first order,
            // so a shared mistake in writing and reading it would still show.
            mask[static_cast<size_t>(h / 8)] =
                static_cast<char>(mask[static_cast<size_t>(h / 8)] | (0x80 >> (h % 8)));
        }
    }
    const std::string text = QBToBase64(mask);
    record->setString(QBFileAttributes::VERIFIED_BITMASK, text);
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    CLIIntegrityChecker checker(record, 1024);
    ASSERT_TRUE(
        checker.initializeVerificationState(fileSize, 1024, QBHashAlgorithm::sha1(), false, fileSize));
    ASSERT_EQ(checker.getHashBlockCount(), COUNT);
    for (int64_t h = 0; h < COUNT; ++h) {
        ASSERT_EQ(checker.isVerified(static_cast<int32_t>(h)), named(h)) << h;
    }
    // The text is removed first, so the comparison below proves that the checker wrote it anew and
    // did not just leave the old one in place.
    record->erase(QBFileAttributes::VERIFIED_BITMASK);
    checker.serializeVerifiedHashBlockVector();
    EXPECT_EQ(record->getString(QBFileAttributes::VERIFIED_BITMASK), text);
    // Block 0 is verified and block 1 is not, so the range from the start ends after one block,
    // however many are verified behind it.
    EXPECT_EQ(checker.getVerifiedRangeLength(), 1024);
}

TEST_F(CLIIntegrityCheckerTest, ExpectedHashOfAnotherLengthIsRefusedWithoutChange) {
    CLIIntegrityChecker checker(record, 1024);
    ASSERT_TRUE(checker.establishSize(4096, 1024, QBHashAlgorithm::sha1()));
    const std::string right = sha1("block");
    checker.setIntegrityData(1, right, 0);
    // Too short, one byte too long, and a plausible digest length that belongs to another
    // algorithm. An empty string is not among them, because that clears a digest instead of being
    // refused.
    for (const std::string& wrong : {std::string("x"), right + "x", std::string(16, 'm')}) {
        SCOPED_TRACE(wrong.size());
        checker.setIntegrityData(1, wrong, 0);
        checker.setIntegrityData(2, wrong, 0);
        // Block 1 must keep the right digest it had, and block 2 must not gain one: a refusal
        // neither overwrites nor stores anything.
        EXPECT_TRUE(checker.hasHash(1));
        EXPECT_FALSE(checker.hasHash(2));
        EXPECT_TRUE(log.contains("Refusing an expected hash of " + std::to_string(wrong.size()) +
                                 " bytes for hash block 2 for URL 'http://origin.test/file.bin': the hash "
                                 "algorithm's are 20 bytes"));
    }
}

}  // namespace
