/*
 * Keeps a list of block ranges sorted by offset, with a gap between neighbours, as long as it is
 * changed only here. add grows the first element the range touches, so touching ranges become one;
 * remove trims, erases or splits a single element. Both return how many blocks changed, and
 * contains relies on the joined form.
 */
#include "CLIBlockRange.h"

#include <algorithm>
#include <iterator>

#include "QBLog.h"

int32_t BlockRange::remove(BlockRangeList& list, int32_t offset, int32_t length) {
    QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Removing fragment offset '", offset, "' length '", length, "'");
    if (length <= 0) {
        return 0;
    }
    const int32_t end = offset + length;
    for (auto it = list.begin(); it != list.end(); ++it) {
        BlockRange& e = *it;
        const int32_t eEnd = e.end();
        if (e.offset == offset) {
            const int32_t n = std::min(e.length, length);
            e.offset += n;
            e.length -= n;
            if (e.length == 0) {
                list.erase(it);
            }
            return n;
        }
        if (eEnd == end) {
            // Ends where e ends: e keeps its start. An element emptied here goes as well, so
            // that no list holds empty elements.
            const int32_t n = std::min(e.length, length);
            e.length -= n;
            if (e.length == 0) {
                list.erase(it);
            }
            return n;
        }
        // Strictly inside e: taking offset 3, length 4 from {0,10} inserts {0,3} before e and
        // leaves e as {7,3}. e is used after the insert, so the container must keep references
        // valid, as std::list does.
        if (e.offset < offset && eEnd > end) {
            list.insert(it, BlockRange{e.offset, offset - e.offset});
            e.offset = end;
            e.length = eEnd - end;
            return length;
        }
    }
    return 0;
}

int32_t BlockRange::add(BlockRangeList& list, BlockRange& range) {
    if (range.length <= 0) {
        return 0;
    }
    const int32_t end = range.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        BlockRange& e = *it;
        const int32_t eEnd = e.end();
        // Strictly less: a range ending exactly where e starts is joined to e below, not inserted
        // beside it.
        if (end < e.offset) {
            list.insert(it, range);
            return range.length;
        }
        if (e.offset <= range.offset && eEnd >= end) {
            return 0;
        }
        // Adding {6,6} to {10,5} makes e {6,9} and trims range to its new part, {6,4}.
        if (range.offset < e.offset && end <= eEnd) {
            range.length = e.offset - range.offset;
            e.offset = range.offset;
            e.length = eEnd - e.offset;
            return range.length;
        }
        if (range.offset <= eEnd && eEnd < end) {
            // The range reaches beyond e's end: e grows over the union of both and of every
            // following element the range reaches. Blocks before e's start count as new too.
            const int32_t newBefore = std::max(0, e.offset - range.offset);
            int32_t covered = 0;
            int32_t unionEnd = end;
            // With {0,5} and {8,4}, adding {3,7} erases the second element, counts its blocks 8
            // and 9 as covered, and leaves {0,12}; the result is 0 + 5 - 2 = 3.
            for (auto f = std::next(it); f != list.end() && f->offset <= end;) {
                const int32_t fEnd = f->end();
                covered += std::min(fEnd, end) - f->offset;
                unionEnd = std::max(unionEnd, fEnd);
                f = list.erase(f);
            }
            e.offset = std::min(e.offset, range.offset);
            e.length = unionEnd - e.offset;
            range.length = end - eEnd;
            return newBefore + range.length - covered;
        }
    }
    list.push_back(range);
    return range.length;
}

bool BlockRange::contains(const BlockRangeList& list, int32_t offset, int32_t length) {
    // Summed in 64 bits, so a large offset plus length cannot overflow.
    const int64_t end = static_cast<int64_t>(offset) + length;
    return std::any_of(list.begin(), list.end(), [&](const BlockRange& e) {
        return e.offset <= offset && static_cast<int64_t>(e.offset) + e.length >= end;
    });
}
