/*
 * Checks the arithmetic on lists of block ranges: taking blocks out, merging blocks in, and asking
 * whether a range is covered. Tables compare the returned count and the resulting list, written as
 * text, with worked cases. A random run then compares the same operations with a plain vector of
 * flags. Both `add` and `remove` edit the list in place and return how many blocks changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CLIBlockRange.h"
#include "CLIBlockRangeTestText.h"

namespace {

// Lists are written as [start, end) pairs.
BlockRangeList makeList(std::initializer_list<std::pair<int32_t, int32_t>> spans) {
    BlockRangeList list;
    for (const auto& [start, end] : spans) {
        // Pairs are start and end, but a range stores a length: {20, 30} becomes offset 20, length
        // 10. Nothing is sorted or merged here, so {0, 5} and {5, 10} stay two touching elements,
        // a state that `add` would have merged.
        list.push_back(BlockRange{start, end - start});
    }
    return list;
}

// `offset` and `length` describe the range to remove, unlike the start and end pairs given to
// `makeList`. An empty `after` means that no element is left.
struct RemoveCase {
    const char* name;
    BlockRangeList list;
    int32_t offset;
    int32_t length;
    int32_t removed;
    std::string after;
};

TEST(CLIBlockRangeTest, RemoveTakesFromOneElementOnly) {
    // A removal inside an element leaves two pieces: taking 4 blocks at 3 from [0,10) keeps [0,3)
    // and [7,10). A range that begins in one element and ends in the next is not clipped to
    // either, so 3 to 7 over [0,5)[5,10) returns 0 and changes nothing.
    const std::vector<RemoveCase> cases = {
        {"strictly inside splits", makeList({{0, 10}}), 3, 4, 4, "[0,3)[7,10)"},
        {"beyond the element empties it", makeList({{0, 10}}), 0, 20, 10, ""},
        {"across two elements removes nothing", makeList({{0, 5}, {5, 10}}), 3, 4, 0, "[0,5)[5,10)"},
        {"from the start", makeList({{0, 10}}), 0, 3, 3, "[3,10)"},
        {"from the end", makeList({{0, 10}}), 7, 3, 3, "[0,7)"},
        // Ends where the element ends but starts before it: the element is emptied and erased.
        {"ending with an element erases it when emptied", makeList({{0, 3}, {5, 8}}), 3, 5, 3, "[0,3)"},
        {"zero length", makeList({{0, 10}}), 2, 0, 0, "[0,10)"},
        {"negative length", makeList({{0, 10}}), 2, -3, 0, "[0,10)"},
        {"outside every element", makeList({{0, 10}}), 20, 5, 0, "[0,10)"},
        {"second element", makeList({{0, 10}, {20, 30}}), 20, 10, 10, "[0,10)"},
    };
    // Taken by value because `remove` changes the list and the table is const.
    for (RemoveCase c : cases) {
        EXPECT_EQ(BlockRange::remove(c.list, c.offset, c.length), c.removed) << c.name;
        EXPECT_EQ(describeRanges(c.list), c.after) << c.name;
    }
}

struct AddCase {
    const char* name;
    BlockRangeList list;
    // Written as offset and length, so {15, 20} covers blocks 15 to 34.
    BlockRange range;
    int32_t added;
    std::string after;
    BlockRange rangeAfter;  // what add leaves in the range it was given
};

TEST(CLIBlockRangeTest, AddMergesAndCountsNewBlocks) {
    // Only blocks that were not yet in the list count. Range {5, 50} over [10,20)[30,40)[50,60)
    // adds 5 to 9, 20 to 29 and 40 to 49, which makes 25. The range passed in may come back
    // shorter, here as {5, 35}, so a caller that still needs the original length has to keep its
    // own copy.
    const std::vector<AddCase> cases = {
        {"overlaps the start", makeList({{10, 20}}), {5, 10}, 5, "[5,20)", {5, 5}},
        {"ends with the element", makeList({{10, 20}}), {5, 15}, 5, "[5,20)", {5, 5}},
        {"bridges two elements", makeList({{10, 20}, {30, 40}}), {15, 20}, 10, "[10,40)", {15, 15}},
        {"already covered", makeList({{10, 20}}), {12, 3}, 0, "[10,20)", {12, 3}},
        {"touches the start", makeList({{10, 20}}), {5, 5}, 5, "[5,20)", {5, 5}},
        {"touches the end", makeList({{10, 20}}), {20, 5}, 5, "[10,25)", {20, 5}},
        {"before, apart", makeList({{10, 20}}), {0, 5}, 5, "[0,5)[10,20)", {0, 5}},
        {"after, apart", makeList({{10, 20}}), {30, 5}, 5, "[10,20)[30,35)", {30, 5}},
        {"empty list", makeList({}), {3, 4}, 4, "[3,7)", {3, 4}},
        {"zero length", makeList({{10, 20}}), {30, 0}, 0, "[10,20)", {30, 0}},
        // A range that starts before an element and reaches beyond it is recorded whole, and
        // the blocks on both sides of the element count as new.
        {"around one element", makeList({{10, 20}}), {5, 20}, 10, "[5,25)", {5, 5}},
        {"around several, ending inside the last",
         makeList({{10, 20}, {30, 40}, {50, 60}}),
         {5, 50},
         25,
         "[5,60)",
         {5, 35}},
        {"around several, keeping later ones",
         makeList({{10, 20}, {30, 40}, {70, 80}}),
         {5, 40},
         20,
         "[5,45)[70,80)",
         {5, 25}},
    };
    // The copy is needed twice over: `add` changes both the list and the range.
    for (AddCase c : cases) {
        EXPECT_EQ(BlockRange::add(c.list, c.range), c.added) << c.name;
        EXPECT_EQ(describeRanges(c.list), c.after) << c.name;
        EXPECT_EQ(c.range.offset, c.rangeAfter.offset) << c.name;
        EXPECT_EQ(c.range.length, c.rangeAfter.length) << c.name;
    }
}

TEST(CLIBlockRangeTest, ContainsNeedsOneElementToCoverTheWholeRange) {
    // The first two elements cover blocks 3 to 6 between them, yet that query is refused. The
    // answer is therefore reliable only for lists whose touching elements have been merged.
    const BlockRangeList list = makeList({{0, 5}, {5, 10}, {20, 30}});
    EXPECT_TRUE(BlockRange::contains(list, 0, 5));
    EXPECT_TRUE(BlockRange::contains(list, 22, 8));
    EXPECT_FALSE(BlockRange::contains(list, 3, 4));  // spans two touching elements
    // The range ends at 31, one block past the element, and partial cover does not count.
    EXPECT_FALSE(BlockRange::contains(list, 25, 6));
    EXPECT_FALSE(BlockRange::contains(list, 12, 1));
    EXPECT_FALSE(BlockRange::contains(BlockRangeList{}, 0, 1));
}

// Random adds and removes against a bit set: the list stays sorted, disjoint (not even
// touching) and free of empty elements, holds exactly the model's blocks, and every returned
// count is the number of blocks that changed.
TEST(CLIBlockRangeTest, RandomSequencesMatchABitSetModel) {
    constexpr int32_t UNIVERSE = 300;
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other values in another one.
    std::mt19937 random(20261212);
    // Negative draws are clamped to 0 below, so block 0 comes up more often than the others.
    // Lengths from -2 bring in zero and negative requests.
    std::uniform_int_distribution<int32_t> offsetOf(-5, UNIVERSE - 1);
    std::uniform_int_distribution<int32_t> lengthOf(-2, 40);

    for (int round = 0; round < 50; ++round) {
        BlockRangeList list;
        // The largest end is 299 + 40 = 339, so the 64 spare flags keep the writes below inside
        // the vector.
        std::vector<bool> model(UNIVERSE + 64, false);
        for (int step = 0; step < 400; ++step) {
            int32_t offset = std::max(0, offsetOf(random));
            const int32_t length = lengthOf(random);
            // About two steps in three add, so the lists grow enough for removals to find
            // something.
            const bool adding = random() % 3 != 0;
            std::vector<bool> before = model;
            int32_t returned = 0;
            if (adding) {
                BlockRange range{offset, length};
                returned = BlockRange::add(list, range);
                for (int32_t b = offset; b < offset + length; ++b) {
                    model[b] = true;
                }
            } else {
                // The model is not changed here, because a removal may take less than the asked
                // range. What it did is judged from the list afterwards.
                returned = BlockRange::remove(list, offset, length);
                ASSERT_LE(returned, std::max(0, length));
            }

            // Rebuild the model from the list, checking the list's shape on the way.
            std::vector<bool> fromList(model.size(), false);
            int64_t previousEnd = -1;
            for (const BlockRange& r : list) {
                ASSERT_GT(r.length, 0) << describeRanges(list);
                // Strictly greater, so elements that merely touch fail as well. The start value -1
                // lets the first element begin at block 0.
                ASSERT_GT(r.offset, previousEnd) << describeRanges(list);
                previousEnd = r.end();
                for (int32_t b = r.offset; b < r.end(); ++b) {
                    fromList[b] = true;
                }
            }
            int32_t changed = 0;
            for (size_t b = 0; b < model.size(); ++b) {
                changed += before[b] != fromList[b] ? 1 : 0;
                if (!adding && before[b] && !fromList[b]) {
                    // Only blocks of the asked range go.
                    ASSERT_GE(static_cast<int32_t>(b), offset);
                    ASSERT_LT(static_cast<int32_t>(b), offset + length);
                }
                if (!adding) {
                    ASSERT_FALSE(!before[b] && fromList[b]) << "remove added block " << b;
                }
            }
            ASSERT_EQ(returned, changed) << (adding ? "add " : "remove ") << offset << "+" << length;
            if (adding) {
                // An add has one exact outcome, so the whole list can be compared with the model.
                // Removals are held to the checks above instead.
                ASSERT_EQ(fromList, model) << describeRanges(list);
            }
            // Carries the list's real state into the next step, which matters after a removal.
            model = fromList;
        }
    }
}

}  // namespace
