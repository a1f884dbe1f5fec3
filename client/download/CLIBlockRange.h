// A run of 1024-byte blocks of a download ({first block, block count}) and the operations on
// the lists of such runs that the schedulers keep. Lists of downloaded blocks are kept sorted
// and disjoint through add; assigned and unassigned lists keep the order in which ranges were
// put there. Values with no owner or thread of their own: each list belongs to its scheduler
// (download-manager thread only).
#pragma once

#include <cstdint>
#include <list>

struct BlockRange;
using BlockRangeList = std::list<BlockRange>;

struct BlockRange {
    int32_t offset = 0;  // first block
    int32_t length = 0;  // number of blocks

    // The first block after the range.
    int32_t end() const { return offset + length; }

    // Takes [offset, offset + length) out of the first element that starts with it, ends with
    // it or holds it strictly inside; returns the number of blocks taken (0 when no element
    // qualifies). A range that spans more than one element is not removed in one call:
    // callers compare the result with the length they asked for. Elements left empty are
    // erased.
    static int32_t remove(BlockRangeList& list, int32_t offset, int32_t length);

    // Adds the range to a sorted list of disjoint ranges, merging it with the elements it
    // overlaps or touches; returns how many of its blocks were not covered before. The range
    // may be shortened: when it overlaps the start of an element it becomes the part before
    // that element; when it reaches beyond an element's end its length becomes the distance
    // from that end to its own end (its offset stays).
    static int32_t add(BlockRangeList& list, BlockRange& range);

    // Whether one element covers the whole of [offset, offset + length).
    static bool contains(const BlockRangeList& list, int32_t offset, int32_t length);
};
