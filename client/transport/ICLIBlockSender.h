// The upload side of one peer connection that trades 1024-byte blocks: the blocks the peer
// wants (a WANT vector from a first block, served forwards or in reverse) or asked for (a list
// of block ranges served in order), the blocks in flight and what became of them. The download
// engine implements it and creates one per uploading source (ICLISourceFile::createBlockSender);
// the source owns it and calls it on the download-manager thread only, under the download
// manager's lock.
#pragma once

#include <cstdint>
#include <string>

class ICLIBlockSender {
public:
    virtual ~ICLIBlockSender() {}

    // Replaces what the peer wants with the WANT vector (bit i, most significant bit first,
    // stands for block first + i).
    virtual void setWANTVector(uint32_t first, bool reverse, const std::string& bits) = 0;
    // Empties the list of requested ranges; addRequest appends one (served in order).
    virtual void clearRequests() = 0;
    virtual void addRequest(uint32_t first, uint32_t count) = 0;
    // The next block to send; false when nothing is left. fromWants: it came from the WANT vector.
    virtual bool getNextSendBlock(uint32_t& block, bool& fromWants) = 0;
    // The block was queued on the connection.
    virtual void onBlockSent(uint32_t block, bool fromWants) = 0;
    // The delivery result (a QBTCPR value) of a block sent earlier.
    virtual void onFeedback(uint32_t block, int result) = 0;
    // The bytes of the blocks sent so far.
    virtual int64_t getBytesSent() const = 0;
    // Writes the sender's performance table to the performance log, given the byte counts of
    // the whole connection.
    virtual void logPerformance(int64_t totalSent, int64_t totalRecv) = 0;
};
