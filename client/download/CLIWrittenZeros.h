// Which file-system blocks of a data file one download wrote as zeros, so that a hole found in the
// file can be told apart: where the download wrote only zeros over a whole block, a hole holds its
// own bytes (some file systems, compressing ones, keep such runs as holes); anywhere else a hole
// is bytes that another program's cut took, grown back over by the download's later writes.
//
// Blocks are BLOCK_SIZE bytes from offset 0. Each write is looked at block by block as it goes
// through: a scan for a non-zero byte that stops at the first one, so that ordinary data costs a
// byte or two per block. A block counts as written as zeros once zero writes covered every byte of
// it asked about (the whole block, or its part inside the file for the last one); a write with a
// non-zero byte rules the block out for good. Zero writes that cover a block only in part are kept
// as a few spans per block until they cover it (a stream's writes end anywhere in a block; the
// engine's 1024-byte blocks arrive in any order); a block with more spans than that, or past the
// most blocks kept in part, is ruled out: the answer may say "not known" where it could have said
// "zeros", never the other way round.
//
// Knows only what it was told: bytes written before it was made or cleared (by a File of an earlier
// run, or before a cut) count as not written as zeros.
//
// Owned by the download's File (one per open File, cleared when the download's bytes are
// forgotten); used only on the thread CLIDownloadManager, where the File writes and where the
// serving requests that the File drives ask it too, as does the completion gate when the File
// finishes (ICLIWrittenZeros). No lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "ICLIWrittenZeros.h"

class CLIWrittenZeros final : public ICLIWrittenZeros {
public:
    // The file-system block the bits stand for.
    static constexpr int64_t BLOCK_SIZE = 4096;
    // The most zero spans kept for one block covered in part, and the most such blocks.
    static constexpr size_t MAX_SPANS_PER_BLOCK = 8;
    static constexpr size_t MAX_PARTIAL_BLOCKS = 65536;

    // The bytes [offset, offset + length) were written to the data file.
    void noteWritten(int64_t offset, const char* bytes, int64_t length);

    // Whether every byte of [start, end) lies in what zero writes covered, in blocks that no
    // other write touched. True for an empty range; false for a negative start.
    bool wroteZerosOver(int64_t start, int64_t end) const override;

    // Forgets everything: the download starts over.
    void clear();

private:
    // A span [from, to) of a block's bytes (offsets within the block).
    struct Span {
        int32_t from;
        int32_t to;
    };

    static bool _allZero(const char* bytes, int64_t length);
    static bool _test(const std::vector<uint64_t>& bits, int64_t block);
    static void _set(std::vector<uint64_t>& bits, int64_t block);
    static void _reset(std::vector<uint64_t>& bits, int64_t block);
    // The block's bytes [from, to) were written, all of them zeros, or not.
    void _noteZeros(int64_t block, int32_t from, int32_t to);
    void _noteOther(int64_t block);
    // Whether [from, to) of the block lies in its zero spans.
    bool _spansCover(int64_t block, int32_t from, int32_t to) const;

    // Blocks that zero writes covered whole.
    std::vector<uint64_t> _zeroBlocks;
    // Blocks that a write with a non-zero byte touched.
    std::vector<uint64_t> _otherBlocks;
    // Blocks covered by zero writes in part: their spans, sorted and merged.
    std::map<int64_t, std::vector<Span>> _partialBlocks;
};
