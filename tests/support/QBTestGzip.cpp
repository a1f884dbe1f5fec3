/*
 * Builds gzip members in memory. QBTestGzip() lets zlib write the whole member, while
 * QBTestGzipZeros() joins a header, raw deflate data and a trailer itself, and so has to work out
 * the checksum and length too.
 */
#include "QBTestGzip.h"

#include <zlib.h>

std::string QBTestGzip(const std::string& bytes) {
    z_stream stream{};
    // 31 is 15 + 16: the largest window, with zlib writing the gzip header and trailer.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so that one deflate call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {

// Raw deflate of size bytes of input with the given flush mode, on the open stream.
std::string deflateStep(z_stream& stream, const std::string& input, size_t size, int flush) {
    std::string out(deflateBound(&stream, size) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    // total_out would count the earlier steps as well, so this step's share comes from the space
    // left over.
    out.resize(out.size() - stream.avail_out);
    return out;
}

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
void appendLittleEndian32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string QBTestGzipZeros(uint64_t count) {
    constexpr size_t kBlock = 1 << 20;
    const std::string zeros(kBlock, '\0');
    // For example, 2500000 zeros are 2 blocks and a rest of 402848.
    const uint64_t blocks = count / kBlock;
    const size_t rest = static_cast<size_t>(count % kBlock);

    z_stream stream{};
    // A negative window size makes zlib write raw deflate data without header or trailer.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The length is given because the literal contains zero bytes.
    std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    // A full flush ends on a byte boundary and refers to no earlier data, so copies can follow one
    // another.
    const std::string block = blocks > 0 ? deflateStep(stream, zeros, kBlock, Z_FULL_FLUSH) : std::string();
    out.reserve(10 + block.size() * blocks + 64);
    for (uint64_t i = 0; i < blocks; ++i) {
        out += block;
    }
    // Needed even when the rest is 0, since this step writes the end of the deflate stream.
    out += deflateStep(stream, zeros, rest, Z_FINISH);
    deflateEnd(&stream);

    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t i = 0; i < blocks; ++i) {
        // Combines two checksums and the second part's length, without reading the zeros again.
        crc = crc32_combine(crc, blockCrc, kBlock);
    }
    crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                        static_cast<z_off_t>(rest));
    appendLittleEndian32(out, static_cast<uint32_t>(crc));
    // The gzip length field holds the size modulo 2^32, so 4 GiB + 5 is stored as 5.
    appendLittleEndian32(out, static_cast<uint32_t>(count & 0xFFFFFFFFu));
    return out;
}
