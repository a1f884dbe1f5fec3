// What an uploading peer asks for, as a script of WANT vectors, REQUEST ranges, sends and
// delivery results. Whatever it asks, the sender offers only blocks of the file, never loops
// without end and never trips one of its own checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIBlockSender.h"
#include "QBFuzzSupport.h"
#include "QBLogChannelConfig.h"

namespace {

// Builds the value from four input bytes, highest first, so 00 00 01 02 gives 258.
uint32_t word(QBFuzz::Reader& in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | in.byte();
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    // The initialiser of the static runs on the first input only, so the log filter is set once
    // per process.
    static const bool quiet = [] {
        QBLog::channelConfig().setFilterFromString("*,ERROR+");
        return true;
    }();
    (void)quiet;
    QBFuzz::Reader in(data, size);
    // The remainder plus 1 keeps the size between 1 and 4194304 bytes, so the sender is never
    // built for an empty file.
    const int64_t fileSize = 1 + static_cast<int64_t>(word(in) % (1u << 22));
    const int64_t lastBlock = fileSize / CLIBlockSender::BLOCK_SIZE;
    CLIBlockSender sender(fileSize);
    // Kept across steps, so a delivery result can name a block sent several steps earlier, or
    // block 0 before anything was sent.
    uint32_t lastSent = 0;
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        switch (in.byte() % 4) {
            case 0: {
                const uint32_t first = word(in);
                const bool reverse = (in.byte() & 1) != 0;
                std::string bits = in.bytes(1 + in.byte() % 64);
                // Once the input has run out there may be no bytes left; the vector handed over
                // still has at least one.
                if (bits.empty()) {
                    bits = "\xff";
                }
                sender.setWANTVector(first, reverse, bits);
                break;
            }
            case 1: {
                sender.clearRequests();
                const int ranges = in.byte() % 8;
                for (int i = 0; i < ranges; ++i) {
                    // Read in a statement of its own because C++ leaves the order of call
                    // arguments open; two reads inside one call could swap the words between
                    // compilers.
                    const uint32_t first = word(in);
                    sender.addRequest(first, word(in));
                }
                break;
            }
            case 2: {
                uint32_t block = 0;
                bool fromWants = false;
                for (int i = 0; i < 2048 && sender.getNextSendBlock(block, fromWants); ++i) {
                    // The two bounds differ only when the size is an exact multiple of BLOCK_SIZE:
                    // for a file of two full blocks, a block from the wants may be 2, a requested
                    // one at most 1.
                    const int64_t highest = fromWants ? lastBlock : (fileSize - 1) / CLIBlockSender::BLOCK_SIZE;
                    QBFuzz::check(static_cast<int64_t>(block) <= highest, "a block past the end of the file",
                                  std::to_string(block) + " of " + std::to_string(fileSize));
                    sender.onBlockSent(block, fromWants);
                    lastSent = block;
                }
                break;
            }
            default:
                sender.onFeedback(lastSent, in.byte() % 4);
                break;
        }
    }
    QBFuzz::check(sender.getBytesSent() >= 0, "a negative byte count");
    return 0;
}
