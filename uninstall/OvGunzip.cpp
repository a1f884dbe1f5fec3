/*
 * Inflates a gzip body held in memory and swaps the caller's block for the decoded one. _ov_gunzip
 * runs zlib in a loop over a buffer that grows as it fills, up to one byte past the limit. Every
 * failure leaves through fail, which gives up both blocks; once zlib is initialised, inflateEnd
 * must run before that.
 */
#include "OvGunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "OvLastError.h"

namespace {

constexpr size_t kMinimumBody = 11;  // a gzip header alone is 10 bytes
// 15 is zlib's largest window, and adding 16 makes it accept a gzip wrapper only, so a bare zlib
// or deflate stream ends as a data error.
constexpr int kGzipWindowBits = 15 + 16;

bool fail(char** body, size_t* length, char* output, int code) {
    std::free(output);
    if (body != nullptr) {
        std::free(*body);
        *body = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    _ov_setLastError(code);
    return false;
}

}  // namespace

bool _ov_gunzip(char** body, size_t* length, size_t maxOutput) {
    // The null tests come before the reads through the pointers, and the upper bound is there
    // because zlib counts its input in an unsigned int.
    if (body == nullptr || length == nullptr || *body == nullptr || *length < kMinimumBody ||
        *length > UINT_MAX) {
        return fail(body, length, nullptr, kOvErrorInvalidArgument);
    }
    // Zeroed allocator fields make zlib use its own default allocation functions.
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
        return fail(body, length, nullptr, kOvErrorMemory);
    }
    stream.next_in = reinterpret_cast<Bytef*>(*body);
    stream.avail_in = static_cast<uInt>(*length);
    size_t capacity = 0;
    size_t produced = 0;
    char* output = nullptr;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (produced == capacity) {
            // One byte of room beyond the limit tells a stream that ends at the limit from one
            // that goes on past it.
            if (capacity > maxOutput) {
                inflateEnd(&stream);
                return fail(body, length, output, kOvErrorMemory);
            }
            // With a limit of 200000 the capacities are 131072 and then 200001, not 262144.
            const size_t next = std::min(capacity + kOvGunzipStep, maxOutput + 1);
            char* grown = static_cast<char*>(std::realloc(output, next));
            if (grown == nullptr) {
                inflateEnd(&stream);
                return fail(body, length, output, kOvErrorMemory);
            }
            output = grown;
            capacity = next;
        }
        // Set anew on each pass, because realloc may have moved the block.
        stream.next_out = reinterpret_cast<Bytef*>(output + produced);
        stream.avail_out = static_cast<uInt>(capacity - produced);
        result = inflate(&stream, Z_NO_FLUSH);
        produced = capacity - stream.avail_out;
        if (result == Z_MEM_ERROR) {
            inflateEnd(&stream);
            return fail(body, length, output, kOvErrorMemory);
        }
        // Z_BUF_ERROR with room left means the input ran out before the stream's end.
        if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && produced == capacity)) {
            inflateEnd(&stream);
            return fail(body, length, output, kOvErrorInternal);
        }
        // With the buffer full, zlib may still hold output, so only spare room together with
        // used-up input proves that the stream was cut.
        if (result == Z_OK && stream.avail_in == 0 && produced < capacity) {
            inflateEnd(&stream);
            return fail(body, length, output, kOvErrorInternal);  // truncated
        }
    }
    inflateEnd(&stream);
    // Catches a stream whose end came in the same pass that filled the one byte beyond the limit.
    if (produced > maxOutput) {
        return fail(body, length, output, kOvErrorMemory);
    }
    // A result that fills its buffer, such as exactly 131072 bytes, has no room for the NUL yet.
    if (produced == capacity) {
        char* grown = static_cast<char*>(std::realloc(output, capacity + 1));
        if (grown == nullptr) {
            return fail(body, length, output, kOvErrorMemory);
        }
        output = grown;
    }
    output[produced] = '\0';
    // The input can go only now: zlib was reading from it until the loop ended.
    std::free(*body);
    *body = output;
    *length = produced;
    return true;
}
