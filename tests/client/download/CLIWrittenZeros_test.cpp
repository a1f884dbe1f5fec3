// Which file-system blocks a download wrote as zeros: whole blocks, blocks that several zero
// writes cover between them (a stream's pieces, 1024-byte blocks in any order), the part of the
// last block inside the file, and what rules a block out for good (a non-zero byte, too many
// pieces); forgetting everything when the download starts over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CLIWrittenZeros.h"

namespace {

std::string writtenZeroBytes(size_t length) {
    return std::string(length, '\0');
}

std::string writtenDataBytes(size_t length) {
    return std::string(length, 'd');
}

TEST(CLIWrittenZerosTest, ABlockCountsAsZerosOnlyWhereZeroWritesCoveredItAndNothingElseTouchedIt) {
    constexpr int64_t B = CLIWrittenZeros::BLOCK_SIZE;
    struct Write {
        int64_t offset;
        std::string bytes;
    };
    struct Query {
        int64_t start;
        int64_t end;
        bool zeros;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<Query> queries;
    };
    std::vector<Write> spread;  // nine pieces of zeros, apart, in one block, then the whole block
    for (int64_t i = 0; i < 9; ++i) {
        spread.push_back({i * 200, writtenZeroBytes(100)});
    }
    spread.push_back({0, writtenZeroBytes(B)});
    const Case cases[] = {
        {"nothing written", {}, {{0, B, false}, {0, 0, true}, {-1, B, false}}},
        {"one block of zeros", {{0, writtenZeroBytes(B)}}, {{0, B, true}, {0, B + 1, false}, {100, 200, true}}},
        {"zeros over several blocks, from and to the middle of one",
         {{100, writtenZeroBytes(3 * B)}},
         {{B, 3 * B, true}, {100, B, true}, {0, B, false}, {3 * B, 3 * B + 100, true}, {3 * B, 4 * B, false}}},
        {"a block covered by a stream's two pieces", {{0, writtenZeroBytes(1000)}, {1000, writtenZeroBytes(B - 1000)}}, {{0, B, true}}},
        {"1024-byte blocks in any order",
         {{3072, writtenZeroBytes(1024)}, {0, writtenZeroBytes(1024)}, {2048, writtenZeroBytes(1024)}, {1024, writtenZeroBytes(1024)}},
         {{0, B, true}}},
        {"a block written in part", {{0, writtenZeroBytes(2048)}}, {{0, 2048, true}, {0, B, false}, {2048, B, false}}},
        {"the last block of a file that ends inside it", {{2 * B, writtenZeroBytes(1000)}}, {{2 * B, 2 * B + 1000, true}}},
        {"one write of data, zeros and data: only the zero block",
         {{0, writtenDataBytes(B) + writtenZeroBytes(B) + writtenDataBytes(B)}},
         {{B, 2 * B, true}, {0, B, false}, {2 * B, 3 * B, false}, {0, 3 * B, false}}},
        {"data beside zeros in one block rules the whole block out",
         {{0, writtenDataBytes(2048)}, {2048, writtenZeroBytes(2048)}},
         {{2048, B, false}, {0, B, false}}},
        {"a byte of data over zeros rules the block out for good",
         {{0, writtenZeroBytes(2 * B)}, {100, writtenDataBytes(1)}, {0, writtenZeroBytes(B)}},
         {{0, B, false}, {B, 2 * B, true}}},
        {"data over part of a block covered in part", {{0, writtenZeroBytes(2048)}, {3000, writtenDataBytes(10)}, {2048, writtenZeroBytes(2048)}},
         {{0, B, false}, {0, 2048, false}}},
        {"more pieces in one block than are kept rule it out", spread, {{0, B, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIWrittenZeros zeros;
        for (const Write& w : c.writes) {
            zeros.noteWritten(w.offset, w.bytes.data(), static_cast<int64_t>(w.bytes.size()));
        }
        for (const Query& q : c.queries) {
            EXPECT_EQ(zeros.wroteZerosOver(q.start, q.end), q.zeros) << "[" << q.start << ", " << q.end << ")";
        }
    }
}

TEST(CLIWrittenZerosTest, ADownloadThatStartsOverKnowsNoZerosAndRulesNothingOut) {
    constexpr int64_t B = CLIWrittenZeros::BLOCK_SIZE;
    CLIWrittenZeros zeros;
    const std::string first = writtenZeroBytes(B) + writtenDataBytes(B) + writtenZeroBytes(1000);
    zeros.noteWritten(0, first.data(), static_cast<int64_t>(first.size()));
    ASSERT_TRUE(zeros.wroteZerosOver(0, B));
    zeros.clear();
    EXPECT_FALSE(zeros.wroteZerosOver(0, B));
    EXPECT_FALSE(zeros.wroteZerosOver(2 * B, 2 * B + 1000));
    // The block that held data before is no longer ruled out.
    const std::string again = writtenZeroBytes(2 * B);
    zeros.noteWritten(0, again.data(), static_cast<int64_t>(again.size()));
    EXPECT_TRUE(zeros.wroteZerosOver(0, 2 * B));
}

}  // namespace
