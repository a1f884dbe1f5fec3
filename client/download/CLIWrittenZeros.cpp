/*
 * Keeps two bitmaps with one bit per block, and a map of partly covered blocks, and moves a block
 * between them as writes come in. A block starts in none of them. Zero writes take it to the zero
 * bitmap, through the map when they cover it piece by piece; a non-zero byte takes it to the other
 * bitmap, where it stays until clear. The query needs spans just for blocks that neither bitmap
 * settles.
 */
#include "CLIWrittenZeros.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kWrittenZerosBlock[CLIWrittenZeros::BLOCK_SIZE] = {};

}  // namespace

// The length must be from 1 to BLOCK_SIZE, or the compare would read past the block of zeros;
// noteWritten cuts its pieces to fit.
bool CLIWrittenZeros::_allZero(const char* bytes, int64_t length) {
    // Ordinary data ends the look at its first byte.
    return bytes[0] == 0 && std::memcmp(bytes, kWrittenZerosBlock, static_cast<size_t>(length)) == 0;
}

bool CLIWrittenZeros::_test(const std::vector<uint64_t>& bits, int64_t block) {
    const auto word = static_cast<size_t>(block / 64);
    // A block beyond the vector's end reads as not set. Block 70 is bit 6 of word 1.
    return word < bits.size() && (bits[word] >> (block % 64) & 1) != 0;
}

void CLIWrittenZeros::_set(std::vector<uint64_t>& bits, int64_t block) {
    const auto word = static_cast<size_t>(block / 64);
    if (word >= bits.size()) {
        bits.resize(word + 1, 0);
    }
    bits[word] |= uint64_t{1} << (block % 64);
}

void CLIWrittenZeros::_reset(std::vector<uint64_t>& bits, int64_t block) {
    const auto word = static_cast<size_t>(block / 64);
    if (word < bits.size()) {
        bits[word] &= ~(uint64_t{1} << (block % 64));
    }
}

void CLIWrittenZeros::noteWritten(int64_t offset, const char* bytes, int64_t length) {
    if (offset < 0 || length <= 0 || bytes == nullptr) {
        return;
    }
    const int64_t end = offset + length;
    for (int64_t at = offset; at < end;) {
        const int64_t block = at / BLOCK_SIZE;
        const int64_t blockStart = block * BLOCK_SIZE;
        // 5000 bytes at offset 4000 become [4000, 4096), [4096, 8192) and [8192, 9000): blocks 0
        // and 2 in part, block 1 whole.
        const int64_t stop = std::min(end, blockStart + BLOCK_SIZE);
        if (_allZero(bytes + (at - offset), stop - at)) {
            _noteZeros(block, static_cast<int32_t>(at - blockStart), static_cast<int32_t>(stop - blockStart));
        } else {
            _noteOther(block);
        }
        at = stop;
    }
}

void CLIWrittenZeros::_noteOther(int64_t block) {
    _set(_otherBlocks, block);
    _reset(_zeroBlocks, block);
    if (!_partialBlocks.empty()) {
        _partialBlocks.erase(block);
    }
}

void CLIWrittenZeros::_noteZeros(int64_t block, int32_t from, int32_t to) {
    // A block once ruled out stays so, even if zeros later cover it whole.
    if (_test(_otherBlocks, block) || _test(_zeroBlocks, block)) {
        return;
    }
    if (from == 0 && to == BLOCK_SIZE) {
        _set(_zeroBlocks, block);
        _partialBlocks.erase(block);
        return;
    }
    auto found = _partialBlocks.find(block);
    if (found == _partialBlocks.end()) {
        // Tested just for a new block, so blocks already in a full map still take further spans.
        if (_partialBlocks.size() >= MAX_PARTIAL_BLOCKS) {
            _noteOther(block);
            return;
        }
        found = _partialBlocks.emplace(block, std::vector<Span>()).first;
    }
    std::vector<Span>& spans = found->second;
    spans.push_back({from, to});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    // Spans that overlap or touch become one.
    size_t kept = 0;
    for (size_t i = 1; i < spans.size(); ++i) {
        // [0, 1024) and [1024, 2048) touch and become [0, 2048). The max keeps the longer end when
        // one span lies inside the other.
        if (spans[i].from <= spans[kept].to) {
            spans[kept].to = std::max(spans[kept].to, spans[i].to);
        } else {
            spans[++kept] = spans[i];
        }
    }
    spans.resize(kept + 1);
    if (spans.size() == 1 && spans.front().from == 0 && spans.front().to == BLOCK_SIZE) {
        _partialBlocks.erase(found);
        _set(_zeroBlocks, block);
    } else if (spans.size() > MAX_SPANS_PER_BLOCK) {
        // This erases the map entry that spans refers to, so spans must not be used afterwards.
        _noteOther(block);
    }
}

bool CLIWrittenZeros::_spansCover(int64_t block, int32_t from, int32_t to) const {
    const auto found = _partialBlocks.find(block);
    if (found == _partialBlocks.end()) {
        return false;
    }
    // Merged spans: one of them holds the whole range, or none does.
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const Span& span) { return span.from <= from && to <= span.to; });
}

bool CLIWrittenZeros::wroteZerosOver(int64_t start, int64_t end) const {
    if (start < 0) {
        return false;
    }
    for (int64_t block = start / BLOCK_SIZE; block * BLOCK_SIZE < end; ++block) {
        if (_test(_otherBlocks, block)) {
            return false;
        }
        if (_test(_zeroBlocks, block)) {
            continue;
        }
        const int64_t blockStart = block * BLOCK_SIZE;
        // Cut to the part asked about: for a range that ends at 9000, block 2 needs [0, 808)
        // covered.
        const auto from = static_cast<int32_t>(std::max(start, blockStart) - blockStart);
        const auto to = static_cast<int32_t>(std::min(end, blockStart + BLOCK_SIZE) - blockStart);
        if (!_spansCover(block, from, to)) {
            return false;
        }
    }
    return true;
}

void CLIWrittenZeros::clear() {
    _zeroBlocks.clear();
    _otherBlocks.clear();
    _partialBlocks.clear();
}
