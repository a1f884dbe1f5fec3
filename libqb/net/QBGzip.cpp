/*
 * Replaces a gzip buffer by its unpacked content, in memory and under an upper limit.
 * QBNetUngzipLimited inflates into a block that grows step by step, then hands it to the caller
 * through the same pointer and length. The input must come from malloc, since it is freed on
 * success and on failure alike; afterwards the caller owns the result, or holds null and length 0.
 */
#include "QBGzip.h"

#include <zlib.h>

#include <cstdlib>

#include "QBCheck.h"

namespace {

constexpr size_t kGrowStep = 131072;
constexpr uint64_t kMaxOutput = 4294967295ULL;
constexpr int kGzipWindowBits = 31;  // 15-bit window, gzip wrapper only
constexpr size_t kGzipHeaderSize = 10;

void fail(char** buffer, size_t* length) {
    if (buffer != nullptr) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
}

}  // namespace

bool QBNetUngzip(char** buffer, size_t* length) {
    return QBNetUngzipLimited(buffer, length, kMaxOutput);
}

bool QBNetUngzipLimited(char** buffer, size_t* length, uint64_t maxOutput) {
    if (maxOutput > kMaxOutput) {
        maxOutput = kMaxOutput;
    }
    if (buffer == nullptr || *buffer == nullptr || length == nullptr || *length <= kGzipHeaderSize) {
        fail(buffer, length);
        return false;
    }
    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(*buffer);
    stream.avail_in = static_cast<uInt>(*length);
    // avail_in holds 32 bits, so a longer input would have been cut by the cast above; it is
    // refused before zlib sets up any state.
    if (*length > UINT32_MAX || inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
        fail(buffer, length);
        return false;
    }

    char* out = nullptr;
    size_t outBufferSize = 0;
    size_t pos = 0;
    bool finished = false;
    for (;;) {
        // Grow: the first size is one step, each later growth adds one more. A caller's own
        // limit below the overall one may be reached by a shorter last step.
        size_t nextSize = outBufferSize + kGrowStep;
        if (nextSize > maxOutput) {
            // With a limit of 200000 the sizes are 131072 and then 200000. At the overall limit
            // there is no shorter step: growth stops at 4294836224, because one more step would
            // give 4294967296.
            if (maxOutput == kMaxOutput || outBufferSize >= maxOutput) {
                break;
            }
            nextSize = static_cast<size_t>(maxOutput);
        }
        char* grown = static_cast<char*>(std::realloc(out, nextSize));
        if (grown == nullptr) {
            break;
        }
        out = grown;
        outBufferSize = nextSize;
        QBASSERT(QB_NET, outBufferSize > pos);

        const size_t lastPos = pos;
        // Set on each round, since realloc may have moved the block.
        stream.next_out = reinterpret_cast<Bytef*>(out + pos);
        stream.avail_out = static_cast<uInt>(outBufferSize - pos);
        const int result = inflate(&stream, Z_NO_FLUSH);
        pos = outBufferSize - stream.avail_out;
        QBASSERT(QB_NET, pos >= lastPos);
        if (result == Z_STREAM_END) {
            finished = true;
            break;
        }
        // Z_OK with a full output block only means more room is needed, so the loop goes on.
        if (result != Z_OK || stream.avail_out != 0) {
            break;  // an error, or the input ended before the end of the stream
        }
    }
    inflateEnd(&stream);
    // Freed only now because stream.next_in pointed into it.
    std::free(*buffer);
    *buffer = nullptr;
    if (!finished) {
        std::free(out);
        *length = 0;
        return false;
    }
    // One extra byte holds a terminating NUL that length does not count. If realloc fails, out is
    // still allocated and has to be freed.
    char* trimmed = static_cast<char*>(std::realloc(out, pos + 1));
    if (trimmed == nullptr) {
        std::free(out);
        *length = 0;
        return false;
    }
    trimmed[pos] = 0;
    *buffer = trimmed;
    *length = pos;
    return true;
}
