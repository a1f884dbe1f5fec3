// The one way to COMPLETE: the completion gate looks at the download's own file (its pin), its
// length and its holes, judged by what the File that wrote it knows of its zeros (none: every
// hole is a cut), and only it makes the proof the state guard takes.
#include "CLICompletionGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIDataFile.h"
#include "CLIFileStateGuard.h"
#include "CLIPauseReason.h"
#include "CLIWrittenZeros.h"
#include "PlatformFileId.h"
#include "QBFileState.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBTestFiles.h"

namespace {

using S = QBFileState;
using Verdict = CLICompletionGate::Verdict;

constexpr int64_t kGateSize = 256 * 1024;
// A run of zeros in the content, file-system blocks long: [kGateZerosAt, +kGateZeros).
constexpr int64_t kGateZerosAt = 64 * 1024;
constexpr int64_t kGateZeros = 64 * 1024;

class CLICompletionGateTest : public testing::Test {
protected:
    CLICompletionGateTest() {
        content = qbtest::randomContent(kGateSize);
        content.replace(kGateZerosAt, kGateZeros, std::string(kGateZeros, '\0'));
        path = client.dir.path() + "/data/x.bin";
    }

    // A finished download MOVING at the path, its file the content, pinned, owned by the test's
    // own account (a caller's path: the gate looks as that account).
    std::shared_ptr<CLIFileAttributes> finished() {
        client.dir.write("data/x.bin", content);
        auto r = client.makeOwnedRecord(R"({"cid": 7, "url": "http://origin.test/x.bin", "name": "x.bin"})");
        r->setString(QBFileAttributes::STATUS, S::S_MOVING.toString());
        r->setString(QBFileAttributes::PATH, path);
        r->setInt64(QBFileAttributes::SIZE, kGateSize);
        r->setInt64(QBFileAttributes::PROGRESS, kGateSize);
        r->setInt64(QBFileAttributes::VERIFIED_BYTES, kGateSize);
        PlatformFileId made;
        EXPECT_EQ(PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), made), 0);
        CLIDataFile::pin(*r, made);
        return r;
    }

    // The run of zeros as a file system that keeps it as a hole does (false where none can be).
    bool punchTheZeros() const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool punched =
            fd >= 0 &&
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kGateZerosAt, kGateZeros) == 0 &&
            ::lseek(fd, 0, SEEK_HOLE) == kGateZerosAt;
        if (fd >= 0) {
            ::close(fd);
        }
        return punched;
    }

    CLIDownloadTestClient client;
    std::string content;
    std::string path;
};

TEST_F(CLICompletionGateTest, OnlyTheDownloadsOwnWholeFileBecomesComplete) {
    // What the File that wrote the content knows: the run of zeros, and data everywhere else.
    CLIWrittenZeros wrote;
    wrote.noteWritten(0, content.data(), kGateSize);
    CLIWrittenZeros wroteDataThere;
    wroteDataThere.noteWritten(0, std::string(kGateSize, 'd').data(), kGateSize);

    using Setup = std::function<bool(CLIFileAttributes&)>;  // false: the case cannot be made here
    const Setup asItIs = [](CLIFileAttributes&) { return true; };
    const Setup punched = [this](CLIFileAttributes&) { return punchTheZeros(); };
    const struct Case {
        const char* name;
        Setup setup;
        const ICLIWrittenZeros* zeros;
        Verdict verdict;
    } cases[] = {
        {"no holes, no knowledge needed", asItIs, nullptr, Verdict::WHOLE},
        {"no holes, with the File's knowledge", asItIs, &wrote, Verdict::WHOLE},
        {"another file at the path (its pin does not match)",
         [this](CLIFileAttributes&) {
             client.dir.remove("data/x.bin");
             client.dir.write("data/x.bin", content);
             return true;
         },
         &wrote, Verdict::OTHER_FILE},
        {"a link at the path",
         [this](CLIFileAttributes&) {
             client.dir.write("data/elsewhere.bin", content);
             client.dir.remove("data/x.bin");
             return ::symlink((client.dir.path() + "/data/elsewhere.bin").c_str(), path.c_str()) == 0;
         },
         &wrote, Verdict::OTHER_FILE},
        {"nothing at the path",
         [this](CLIFileAttributes&) {
             client.dir.remove("data/x.bin");
             return true;
         },
         &wrote, Verdict::NOTHING},
        {"one byte short",
         [this](CLIFileAttributes&) { return ::truncate(path.c_str(), kGateSize - 1) == 0; }, &wrote,
         Verdict::WRONG_LENGTH},
        {"its size not known",
         [](CLIFileAttributes& r) {
             r.erase(QBFileAttributes::SIZE);
             return true;
         },
         &wrote, Verdict::WRONG_LENGTH},
        {"a hole over zeros the File wrote", punched, &wrote, Verdict::WHOLE},
        {"a hole, no File's knowledge left", punched, nullptr, Verdict::CUT},
        {"a hole where the File wrote data", punched, &wroteDataThere, Verdict::CUT},
        {"a hole in the prefix kept in memory only",
         [&](CLIFileAttributes& r) {
             r.setInt64(QBFileAttributes::HTTP_ONLY_BYTES, kGateZerosAt + kGateZeros);
             return punchTheZeros();
         },
         nullptr, Verdict::WHOLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = finished();
        if (!c.setup(*r)) {
            GTEST_SKIP() << "cannot be made on the file system of " << path << ": " << c.name;
        }
        const CLICompletionGate::Judgement judgement = CLICompletionGate::complete(*r, c.zeros);
        EXPECT_EQ(judgement.verdict, c.verdict) << judgement.text();
        EXPECT_EQ(&r->getState(), c.verdict == Verdict::WHOLE ? &S::S_COMPLETE : &S::S_MOVING);
        if (c.verdict == Verdict::CUT) {
            EXPECT_EQ(judgement.holeStart, kGateZerosAt);
            EXPECT_EQ(judgement.holeEnd, kGateZerosAt + kGateZeros);
            EXPECT_TRUE(judgement.fetchAgain());
        }
    }
}

// A finished download keeps the holes that lay over zeros it wrote: a later look at its finished
// file (a serve) counts those, and only those, as its own. A cut found in the file before is
// forgotten with the new COMPLETE.
TEST_F(CLICompletionGateTest, AFinishedRecordKeepsTheHolesOverItsOwnZeros) {
    CLIWrittenZeros wrote;
    wrote.noteWritten(0, content.data(), kGateSize);
    auto r = finished();
    r->setBool(QBFileAttributes::CUT_FOUND, true);
    if (!punchTheZeros()) {
        GTEST_SKIP() << "no holes on the file system of " << path;
    }
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, kGateZerosAt, kGateZerosAt + kGateZeros))
        << "not finished yet";
    ASSERT_TRUE(CLICompletionGate::complete(*r, &wrote).whole());
    EXPECT_FALSE(r->getData().contains(QBFileAttributes::CUT_FOUND));
    EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, kGateZerosAt, kGateZerosAt + kGateZeros));
    EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, kGateZerosAt + 4096, kGateZerosAt + 8192));
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, kGateZerosAt - 4096, kGateZerosAt + kGateZeros))
        << "a hole grown by a cut beside it";
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 0, 4096));

    // Finished again over a file without holes: none kept; forgotten bytes forget them too.
    r = finished();
    ASSERT_TRUE(CLICompletionGate::complete(*r, &wrote).whole());
    EXPECT_FALSE(r->getData().contains(QBFileAttributes::OWN_HOLES));
    r->getData().replace(QBFileAttributes::OWN_HOLES.toString(), QBJsonParse(R"([[0, 4096]])"));
    EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, 0, 4096));
    CLICompletionGate::forgetBytes(*r);
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 0, 4096));
}

// A file system that keeps every run of zeros as a hole can leave a finished file with more holes
// over the download's own zeros than the record keeps one by one: the record keeps the digests of
// its hole map instead. Either form stays within what the record's base covers (its numbers
// counted), so the write weighs nothing on the owner's account. Each of those holes is the
// download's own at a later look through the file (not without it), and at the next look of the
// gate; a hole punched where the download wrote data (which grows its neighbours into one) is a
// cut, and the holes of the other segments of the file stay the download's own.
TEST_F(CLICompletionGateTest, AFileWithMoreOwnHolesThanKeptOneByOneKeepsThemAllWithinTheBound) {
    constexpr int64_t kBlock = 4096;
    const struct Case {
        const char* name;
        int64_t runs;    // runs of zeros, a block each
        int64_t stride;  // from one run to the next: data, then the run
        bool oneByOne;
    } cases[] = {
        {"as many holes as kept one by one", static_cast<int64_t>(CLICompletionGate::MAX_OWN_HOLES), 2 * kBlock,
         true},
        {"more, in segments of the least length", static_cast<int64_t>(CLICompletionGate::MAX_OWN_HOLES) + 300,
         2 * kBlock, false},
        {"more, in a file of longer segments", static_cast<int64_t>(CLICompletionGate::MAX_OWN_HOLES) + 300,
         8 * kBlock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Data and zeros: data, zeros, data, ... data.
        content.clear();
        for (int64_t i = 0; i < c.runs; ++i) {
            content += qbtest::randomContent(static_cast<size_t>(c.stride - kBlock)) + std::string(kBlock, '\0');
        }
        content += qbtest::randomContent(kBlock);
        const auto size = static_cast<int64_t>(content.size());
        const auto run = [&c](int64_t i) { return i * c.stride + c.stride - kBlock; };
        auto r = finished();
        r->setInt64(QBFileAttributes::SIZE, size);
        r->setInt64(QBFileAttributes::PROGRESS, size);
        r->setInt64(QBFileAttributes::VERIFIED_BYTES, size);
        CLIWrittenZeros wrote;
        wrote.noteWritten(0, content.data(), size);
        const auto punch = [this](int64_t at, int64_t length) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            const bool punched =
                fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            return punched;
        };
        for (int64_t i = 0; i < c.runs; ++i) {
            if (!punch(run(i), kBlock)) {
                GTEST_SKIP() << "no holes on the file system of " << path;
            }
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (::lseek(fd, 0, SEEK_HOLE) != run(0)) {
            ::close(fd);
            GTEST_SKIP() << "the file system of " << path << " keeps no punched block as a hole";
        }

        const int64_t weightBefore = CLIAccountBounds::recordWeight(*r->getData().getConstJsonObject());
        const CLICompletionGate::Judgement judgement = CLICompletionGate::complete(*r, &wrote);
        ASSERT_TRUE(judgement.whole()) << judgement.text();
        EXPECT_EQ(judgement.ownHoleCount, static_cast<size_t>(c.runs));
        EXPECT_EQ(judgement.ownHoleMap.empty(), c.oneByOne);
        EXPECT_TRUE(r->isInState(S::S_COMPLETE));
        // Kept within what the base covers: the record weighs what it weighed before.
        const QBJsonData* kept = r->getData().getConstJsonObject()->get(QBFileAttributes::OWN_HOLES.toString());
        ASSERT_NE(kept, nullptr);
        EXPECT_LE(CLIAccountBounds::ownHolesBytes(*kept), CLIAccountBounds::kMaxOwnHolesBytes);
        EXPECT_EQ(CLIAccountBounds::recordWeight(*r->getData().getConstJsonObject()), weightBefore);

        const auto firstNotOwn = [&] {
            for (int64_t i = 0; i < c.runs; ++i) {
                if (!CLICompletionGate::isOwnHole(*r, run(i), run(i) + kBlock, fd)) {
                    return i;
                }
            }
            return int64_t{-1};
        };
        EXPECT_EQ(firstNotOwn(), -1) << "a hole over the download's own zeros taken for a cut";
        const int64_t last = run(c.runs - 1);
        EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, last + 1024, last + 2048, fd));
        EXPECT_EQ(CLICompletionGate::isOwnHole(*r, run(0), run(0) + kBlock), c.oneByOne)
            << "only holes kept one by one are known without a look at the file";
        EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 0, kBlock, fd)) << "data taken for a hole";
        EXPECT_TRUE(CLICompletionGate::judge(*r, &wrote).whole()) << "the next look";

        // A cut where the download wrote data, between two of its runs of zeros.
        const int64_t cutRun = c.runs / 2;
        ASSERT_TRUE(punch(run(cutRun) + kBlock, run(cutRun + 1) - run(cutRun) - kBlock));
        EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, run(cutRun), run(cutRun + 1) + kBlock, fd))
            << "a cut taken for the download's own";
        EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, run(cutRun) + kBlock, run(cutRun + 1), fd))
            << "a cut taken for the download's own";
        EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, run(0), run(0) + kBlock, fd));
        EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, last, last + kBlock, fd));
        ::close(fd);
    }
}

// The digests of the holes of each segment of a file of that size, as the gate keeps them: the
// first 8 bytes of SHA-256 of "ownHoles", the segment's number, the size and where the content
// begins, then each hole cut to the segment (little-endian 64-bit numbers), in hex.
std::string ownHoleDigests(int64_t size, int64_t from, int64_t segment,
                           const std::vector<CLICompletionGate::Hole>& holes) {
    std::string digests;
    for (int64_t at = 0; at * segment < size; ++at) {
        std::string bytes = "ownHoles";
        const auto append = [&bytes](int64_t value) {
            for (int shift = 0; shift < 64; shift += 8) {
                bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xff));
            }
        };
        append(at);
        append(size);
        append(from);
        for (const CLICompletionGate::Hole& hole : holes) {
            const int64_t start = std::max(hole.start, at * segment);
            const int64_t end = std::min(hole.end, (at + 1) * segment);
            if (start < end) {
                append(start);
                append(end);
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
        digests += QBToHex(digest, 8);
    }
    return digests;
}

// What an earlier version kept of a finished file's own holes (up to 1,024 holes one by one, or
// the digests of 1,024 segments of 64 KiB or more) is still read: its holes stay the download's
// own and a cut beside them does not. It weighs what lies beyond what the base covers, its numbers
// counted, and a start weighs of the saved record what the running service does.
TEST_F(CLICompletionGateTest, AnEarlierVersionsOwnHolesAreReadAndWeighWhatTheyWeigh) {
    constexpr int64_t kBlock = 4096;
    constexpr int64_t kSize = int64_t{16} << 20;
    constexpr int64_t kStride = 16 * 1024;  // a data block every 16 KiB, holes between them
    constexpr int64_t kEarlierHoles = 1024;
    constexpr int64_t kEarlierSegment = 64 * 1024;  // the earlier rule for a file of 16 MiB
    // A sparse finished file: data blocks at each stride, holes between them.
    client.dir.write("data/x.bin", "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    const std::string block = qbtest::randomContent(kBlock);
    std::vector<CLICompletionGate::Hole> holes;
    for (int64_t at = 0; at < kSize; at += kStride) {
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
        holes.push_back({at + kBlock, std::min(at + kStride, kSize)});
    }
    if (::lseek(fd, 0, SEEK_HOLE) != kBlock) {
        ::close(fd);
        GTEST_SKIP() << "the file system of " << path << " keeps no sparse region as a hole";
    }
    ASSERT_EQ(holes.size(), static_cast<size_t>(kSize / kStride));
    const std::string record = R"({"cid": 7, "url": "http://origin.test/x.bin", "name": "x.bin", "status": "COMPLETE", )"
                               R"("path": ")" + path + R"(", "size": )" + std::to_string(kSize);

    // The first 1,024 holes one by one; the digests of every segment.
    std::string oneByOne = "[";
    for (int64_t i = 0; i < kEarlierHoles; ++i) {
        oneByOne += (i > 0 ? ", [" : "[") + std::to_string(holes[i].start) + ", " + std::to_string(holes[i].end) + "]";
    }
    oneByOne += "]";
    const std::string digests = ownHoleDigests(kSize, 0, kEarlierSegment, holes);
    ASSERT_EQ(digests.size(), static_cast<size_t>(kSize / kEarlierSegment) * 16);
    const std::string map = R"([{"from": 0, "segment": )" + std::to_string(kEarlierSegment) + R"(, "digests": ")" +
                            digests + R"("}])";
    const struct Case {
        const char* name;
        std::string ownHoles;
        bool needsTheFile;
        size_t counted;  // what ownHolesBytes counts of it
    } cases[] = {
        {"1,024 holes one by one", oneByOne, false, static_cast<size_t>(kEarlierHoles) * 2 * 16},
        {"the digests of 1,024 segments", map, true, digests.size() + 2 * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client.makeOwnedRecord(record + R"(, "ownHoles": )" + c.ownHoles + "}");
        ASSERT_TRUE(r->isInState(S::S_COMPLETE));
        for (const int64_t i : {int64_t{0}, kEarlierHoles / 2, kEarlierHoles - 1}) {
            EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, holes[i].start, holes[i].end, fd)) << "hole " << i;
        }
        EXPECT_EQ(CLICompletionGate::isOwnHole(*r, holes[1].start, holes[1].end), !c.needsTheFile);
        EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 0, kBlock, fd)) << "data taken for a hole";

        // What lies beyond the base's bound weighs, as six bytes a byte; a start weighs the same.
        const QBJsonObject& data = *r->getData().getConstJsonObject();
        EXPECT_EQ(CLIAccountBounds::ownHolesBytes(*data.get(QBFileAttributes::OWN_HOLES.toString())), c.counted);
        auto without = client.makeOwnedRecord(record + "}");
        EXPECT_EQ(CLIAccountBounds::recordWeight(data) - CLIAccountBounds::recordWeight(*without->getData().getConstJsonObject()),
                  static_cast<int64_t>(c.counted - CLIAccountBounds::kMaxOwnHolesBytes) *
                      CLIAccountBounds::kBytesPerKeptByte);
        CLIFileAttributes saved(client.globalData, client.configuration, client.sharedData,
                                r->getPersistedJsonRepresentation());
        saved.dropDerivedUrls();  // as a start does
        EXPECT_EQ(CLIAccountBounds::recordWeight(*saved.getData().getConstJsonObject()),
                  CLIAccountBounds::recordWeight(data));
        EXPECT_TRUE(CLICompletionGate::isOwnHole(saved, holes[3].start, holes[3].end, fd)) << "read back";

        // A cut into the data between two of its holes is no hole of its own.
        if (c.needsTheFile) {
            ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * kStride, kBlock), 0);
            EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 4 * kStride + kBlock, 6 * kStride, fd));
            EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, holes[5].start, holes[5].end, fd));
            EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, holes[0].start, holes[0].end, fd));
        }
    }
    ::close(fd);
}

// An earlier version's list of up to 1,024 of a finished file's own holes becomes, as the record is
// loaded, the map completion makes of those holes now: within what the base covers, the same holes
// the download's own and a cut beside them not. A record it does not describe so (not finished, a
// short list, entries that are no holes in order) stays as it is.
TEST_F(CLICompletionGateTest, AnEarlierVersionsLongListOfOwnHolesBecomesTheMapAsItIsLoaded) {
    constexpr int64_t kBlock = 4096;
    constexpr int64_t kSize = int64_t{16} << 20;
    constexpr int64_t kStride = 16 * 1024;
    client.dir.write("data/x.bin", "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    const std::string block = qbtest::randomContent(kBlock);
    std::vector<CLICompletionGate::Hole> holes;
    for (int64_t at = 0; at < kSize; at += kStride) {
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
        holes.push_back({at + kBlock, std::min(at + kStride, kSize)});
    }
    if (::lseek(fd, 0, SEEK_HOLE) != kBlock) {
        ::close(fd);
        GTEST_SKIP() << "the file system of " << path << " keeps no sparse region as a hole";
    }
    const auto listOf = [&holes](size_t count) {
        std::string list = "[";
        for (size_t i = 0; i < count; ++i) {
            list += (i > 0 ? ", [" : "[") + std::to_string(holes[i].start) + ", " + std::to_string(holes[i].end) + "]";
        }
        return list + "]";
    };
    const auto recordText = [&](const std::string& status, const std::string& ownHoles) {
        return R"({"cid": 7, "url": "http://origin.test/x.bin", "name": "x.bin", "status": ")" + status +
               R"(", "path": ")" + path + R"(", "size": )" + std::to_string(kSize) + R"(, "ownHoles": )" + ownHoles +
               "}";
    };

    auto r = client.makeOwnedRecord(recordText("COMPLETE", listOf(holes.size())));
    ASSERT_TRUE(CLICompletionGate::compactOwnHoles(*r));
    const QBJsonData* kept = r->getData().getConstJsonObject()->get(QBFileAttributes::OWN_HOLES.toString());
    ASSERT_NE(kept, nullptr);
    EXPECT_LE(CLIAccountBounds::ownHolesBytes(*kept), CLIAccountBounds::kMaxOwnHolesBytes);
    const QBJsonObject* map = kept->asArray() != nullptr && kept->asArray()->size() == 1
                                  ? kept->asArray()->at(0)->asObject()
                                  : nullptr;
    ASSERT_NE(map, nullptr);
    const auto segment = static_cast<int64_t>(map->get("segment")->asNumber()->getValue());
    EXPECT_EQ(map->get("digests")->asString()->getValue(), ownHoleDigests(kSize, 0, segment, holes))
        << "the map completion makes of the same holes";
    auto without = client.makeOwnedRecord(R"({"cid": 7, "url": "http://origin.test/x.bin", "name": "x.bin", )"
                                          R"("status": "COMPLETE", "path": ")" + path + R"(", "size": )" +
                                          std::to_string(kSize) + "}");
    EXPECT_EQ(CLIAccountBounds::recordWeight(*r->getData().getConstJsonObject()),
              CLIAccountBounds::recordWeight(*without->getData().getConstJsonObject()))
        << "what the base covers";
    for (const size_t i : {size_t{0}, holes.size() / 2, holes.size() - 1}) {
        EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, holes[i].start, holes[i].end, fd)) << "hole " << i;
    }
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 0, kBlock, fd)) << "data taken for a hole";
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * kStride, kBlock), 0);
    EXPECT_FALSE(CLICompletionGate::isOwnHole(*r, 4 * kStride + kBlock, 6 * kStride, fd)) << "a cut";
    EXPECT_TRUE(CLICompletionGate::isOwnHole(*r, holes.back().start, holes.back().end, fd))
        << "a hole of another segment";

    const struct {
        const char* name;
        std::string status;
        std::string ownHoles;
    } leftAlone[] = {
        {"not finished", "PAUSED", listOf(holes.size())},
        {"as many as kept one by one", "COMPLETE", listOf(CLICompletionGate::MAX_OWN_HOLES)},
        {"holes out of order", "COMPLETE", "[" + listOf(holes.size()).substr(1).insert(0, "[99999999, 99999999], ")},
        {"an entry that is no hole", "COMPLETE", "[\"x\", " + listOf(holes.size()).substr(1)},
    };
    for (const auto& c : leftAlone) {
        SCOPED_TRACE(c.name);
        auto alone = client.makeOwnedRecord(recordText(c.status, c.ownHoles));
        const std::string before =
            alone->getData().getConstJsonObject()->get(QBFileAttributes::OWN_HOLES.toString())->serialize(-1);
        EXPECT_FALSE(CLICompletionGate::compactOwnHoles(*alone));
        EXPECT_EQ(alone->getData().getConstJsonObject()->get(QBFileAttributes::OWN_HOLES.toString())->serialize(-1),
                  before);
    }
    ::close(fd);
}

// Nothing moves before the file passed, and a refused move leaves the download as it was; the
// state guard sets COMPLETE on no other word than the gate's.
TEST_F(CLICompletionGateTest, NoOtherRoadSetsCompleteAndNothingMovesBeforeTheLook) {
    auto r = finished();
    EXPECT_FALSE(r->getStateGuard().transition(S::S_COMPLETE));
    EXPECT_EQ(&r->getState(), &S::S_PAUSED) << "parked, as any refused transition";
    EXPECT_EQ(r->getString(QBFileAttributes::PAUSE_REASON), "state_violation");

    r = finished();
    if (!punchTheZeros()) {
        GTEST_SKIP() << "no holes on the file system of " << path;
    }
    bool moved = false;
    CLICompletionGate::Judgement judgement = CLICompletionGate::complete(*r, nullptr, [&] {
        moved = true;
        return true;
    });
    EXPECT_EQ(judgement.verdict, Verdict::CUT);
    EXPECT_FALSE(moved) << "moved into place over a cut";

    r = finished();
    judgement = CLICompletionGate::complete(*r, nullptr, [] {
        errno = EACCES;
        return false;
    });
    EXPECT_EQ(judgement.verdict, Verdict::MOVE_REFUSED);
    EXPECT_EQ(&r->getState(), &S::S_MOVING);
}

// Another program cuts the file between the gate's look and the move (emptied and grown back to
// its length, or emptied only): the moved file is looked at again through the look's descriptor
// and never made COMPLETE; the verdict is what it holds now, and the record names it where it
// stands, without its ".part" name (it is fetched again there).
TEST_F(CLICompletionGateTest, ACutBetweenTheLookAndTheMoveIsFoundInTheMovedFile) {
    const std::string target = client.dir.path() + "/data/x.final";
    const struct {
        const char* name;
        bool growBack;
        Verdict verdict;
    } cases[] = {
        {"emptied and grown back", true, Verdict::CUT},
        {"emptied", false, Verdict::WRONG_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target.c_str());
        auto r = finished();
        r->setBool(QBFileAttributes::USE_DOT_PART, true);
        r->setString(QBFileAttributes::DOT_PART_EXT, ".bin");
        const CLICompletionGate::Judgement judgement = CLICompletionGate::complete(*r, nullptr, [&] {
            EXPECT_EQ(::truncate(path.c_str(), 0), 0);
            if (c.growBack) {
                EXPECT_EQ(::truncate(path.c_str(), kGateSize), 0);
            }
            return CLIDataFile::moveIntoPlace(*r, target);
        });
        EXPECT_EQ(judgement.verdict, c.verdict);
        EXPECT_TRUE(judgement.fetchAgain());
        EXPECT_EQ(&r->getState(), &S::S_MOVING) << "not COMPLETE";
        EXPECT_EQ(r->getString(QBFileAttributes::PATH), target);
        EXPECT_TRUE(qbtest::exists(target));
        EXPECT_FALSE(r->getData().contains(QBFileAttributes::USE_DOT_PART));
        EXPECT_FALSE(r->getData().contains(QBFileAttributes::DOT_PART_EXT));
    }
}

// What a refusal leaves: waiting for its file with the engine's reason and the disk error, or
// every byte forgotten and a new file at the next start.
TEST_F(CLICompletionGateTest, ARefusalPausesForTheFileOrForgetsTheBytes) {
    EXPECT_EQ(std::string(CLICompletionGate::PAUSED_FOR_ITS_FILE),
              CLIDownloadManager::PauseReason::NO_FILE_PERMISSIONS.toString());
    const struct {
        Verdict verdict;
        int error;
        const char* text;
    } cases[] = {
        {Verdict::MOVE_REFUSED, EACCES, "Disk Error.Permission denied"},
        {Verdict::OTHER_FILE, 0, "Disk Error.Permission denied"},
        {Verdict::NOTHING, 0, "Disk Error.The specified file or directory does not exist or cannot be found"},
        {Verdict::MOVE_REFUSED, ENOENT,
         "Disk Error.The specified file or directory does not exist or cannot be found"},
    };
    for (const auto& c : cases) {
        auto r = finished();
        CLICompletionGate::Judgement judgement;
        judgement.verdict = c.verdict;
        judgement.error = c.error;
        CLICompletionGate::pauseForItsFile(*r, judgement);
        EXPECT_EQ(&r->getState(), &S::S_PAUSED);
        EXPECT_EQ(r->getString(QBFileAttributes::ERROR_STRING), c.text);
        EXPECT_EQ(r->getString(QBFileAttributes::PAUSE_REASON), "no_file_permissions");
    }

    auto r = finished();
    r->setInt64(QBFileAttributes::COMPLETE_MTIME, 5);
    CLICompletionGate::forgetBytes(*r);
    EXPECT_EQ(r->calc64(QBFileAttributes::PROGRESS), 0);
    EXPECT_EQ(r->calc64(QBFileAttributes::VERIFIED_BYTES), 0);
    EXPECT_FALSE(r->getData().contains(QBFileAttributes::COMPLETE_MTIME));
    EXPECT_TRUE(r->test(QBFileAttributes::RENEW_DATA_FILE));
    EXPECT_EQ(qbtest::readFile(path), content) << "no file is touched";
}

}  // namespace
