/*
 * Checks _ov_gunzip, which takes a malloc'd buffer and its length by pointer and puts the decoded
 * bytes in their place. On success the caller owns the new buffer and frees it; on failure the
 * buffer is already freed, the pointer is null and the thread's last error tells a too short
 * input, a bad stream and an exceeded limit apart. The sizes are chosen around kOvGunzipStep, the
 * amount by which the output grows, and around the optional limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "OvGunzip.h"
#include "OvLastError.h"
#include "QBTestGzip.h"

namespace {

// The buffer must come from malloc because _ov_gunzip frees it. The extra byte is left unset and
// keeps the size above zero for an empty input.
char* heapCopy(const std::string& bytes) {
    char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

TEST(OvGunzipTest, DecodesWholeStreamsAndRefusesShortCutOrCorruptOnes) {
    const std::string oneStep(kOvGunzipStep, 'q');
    const std::string stream = QBTestGzip("hello, installer");
    std::string corrupt = QBTestGzip(std::string(5000, 'c'));
    // Flips bits halfway through the stream, well clear of the gzip header, so the decoding or the
    // checksum has to notice.
    corrupt[corrupt.size() / 2] ^= 0x55;
    // Ten bytes are refused as an argument, before decoding; 64 bytes of text are long enough but
    // fail as a stream. Cutting 6 bytes removes most of the 8-byte gzip trailer, so data without
    // its complete checksum and size is refused as well.
    const struct {
        const char* name;
        std::string input;
        std::string decoded;
        int error;  // 0: decodes
    } cases[] = {
        {"small", stream, "hello, installer", 0},
        {"exactly one growth step", QBTestGzip(oneStep), oneStep, 0},
        {"two steps and a bit", QBTestGzip(oneStep + oneStep + "tail"), oneStep + oneStep + "tail", 0},
        {"ten bytes", stream.substr(0, 10), "", kOvErrorInvalidArgument},
        {"truncated", stream.substr(0, stream.size() - 6), "", kOvErrorInternal},
        {"corrupt", corrupt, "", kOvErrorInternal},
        {"not gzip", std::string(64, 'x'), "", kOvErrorInternal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* body = heapCopy(c.input);
        size_t length = c.input.size();
        _ov_setLastError(0);
        const bool ok = _ov_gunzip(&body, &length);
        if (c.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(body, nullptr);  // freed
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(_ov_getLastErrorTls(), c.error);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::string(body, length), c.decoded);
        // The terminator lies just past the reported length, so the body can also be read as a C
        // string.
        EXPECT_EQ(body[length], '\0');
        std::free(body);
    }
}

// A stream that decodes to more than the limit is refused, however small it is on the wire; one
// that ends exactly at the limit is whole.
TEST(OvGunzipTest, RefusesMoreDecodedBytesThanTheLimit) {
    const struct {
        const char* name;
        std::string input;
        size_t limit;
        bool decodes;
    } cases[] = {
        {"at the limit", QBTestGzip(std::string(1000, 'a')), 1000, true},
        {"one past the limit", QBTestGzip(std::string(1001, 'a')), 1000, false},
        {"a step past a step-sized limit", QBTestGzip(std::string(2 * kOvGunzipStep, 'b')), kOvGunzipStep, false},
        // A few KiB on the wire for 64 MiB of zeros.
        {"a bomb", QBTestGzipZeros(uint64_t{64} << 20), size_t{1} << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* body = heapCopy(c.input);
        size_t length = c.input.size();
        _ov_setLastError(0);
        const bool ok = _ov_gunzip(&body, &length, c.limit);
        EXPECT_EQ(ok, c.decodes);
        if (!ok) {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorMemory);
            continue;
        }
        // The one row that decodes has exactly as many bytes as its limit, 1000, so the limit
        // doubles as the expected length.
        EXPECT_EQ(length, c.limit);
        std::free(body);
    }
}

}  // namespace
