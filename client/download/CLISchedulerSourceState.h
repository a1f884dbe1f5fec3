// One source's place in its download's scheduler: the ranges assigned to it and not yet
// delivered, its received byte count and rate estimate, and, for a peer, which hash blocks
// the peer holds (its HAS bits). Each scheduler derives its own state; the source asks it for
// the next range, the File reports each block written for the source (onRecvBlock).
//
// Created by CLIScheduler::openSource and owned by the scheduler until closeSource; the source
// borrows it. Download-manager thread only, under the engine's lock. The performance table
// goes to QB_PERFORMANCE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CLIBlockRange.h"
#include "CLIScheduler.h"
#include "CLITransferRate.h"

class CLIScheduler::SourceState {
public:
    SourceState(const std::string& name, int64_t fileSize, bool isPeer, int32_t initialRate);
    virtual ~SourceState();
    SourceState(const SourceState&) = delete;
    SourceState& operator=(const SourceState&) = delete;

    // The next byte range to request; false (out.offset -1) when there is nothing to request.
    virtual bool getRangeRequest(ByteRange& out, bool allowEndgame, int32_t requestSize) = 0;
    // The list form (Fennic sources): the state's whole assignment as block ranges.
    virtual bool getRangeRequest(BlockRangeList& out) = 0;
    // The source gives up a byte range it requested earlier.
    virtual void cancelRange(const ByteRange& range) = 0;
    // The limit the sources apply to their requests; -1 for none.
    virtual int64_t getRequestLimit() = 0;
    // Stores byteCount HAS bytes of a peer whose first bit is hash block blockOffset's.
    virtual void setHas(const uint8_t* bytes, int32_t byteCount, int32_t blockOffset) = 0;

    // The File wrote the block for this source (or found it in a verified hash block). Counts
    // its bytes, samples the rate and returns whether the block is new to the scheduler.
    bool onRecvBlock(int32_t block);
    // Takes a rate sample of the received byte count.
    void updateSpeed();
    // Whether the peer has the hash block; a state without HAS bits has every one.
    bool hasHashblock(int32_t hashblock) const;
    // Writes the source's performance table (given its connection byte counts) at Info on
    // QB_PERFORMANCE; nothing while the size is unknown or no time has passed.
    void logPerformance(int64_t totalBytesSent, int64_t totalBytesRecv);

    const std::string& getName() const { return _name; }
    bool isPeer() const { return _isPeer; }
    int64_t getStartTime() const { return _startTime; }
    int64_t getLastRecvTime() const { return _lastRecvTime; }
    int64_t getFileBytesRecv() const { return _fileBytesRecv; }
    // The current rate estimate in bytes per second.
    double getRate() const { return _rate.rate; }
    const std::vector<uint8_t>& getHas() const { return _has; }
    const BlockRangeList& getAssignedBlockRangeList() const { return _assignedBlockRangeList; }
    int32_t getAssignedBlockCount() const { return _assignedBlockCount; }

protected:
    // The scheduler's part of receiving a block; true when the block is new.
    virtual bool _onRecvBlock(int32_t block) = 0;

    std::string _name;
    int64_t _fileSize;
    int64_t _startTime;
    int64_t _lastRecvTime;
    // Bytes of the blocks this source delivered, duplicates included.
    int64_t _fileBytesRecv = 0;
    CLITransferRate _rate;
    // Bit h (byte h / 8, mask 0x80 >> (h % 8)) set: the peer has hash block h. Empty: no HAS
    // information arrived.
    std::vector<uint8_t> _has;
    bool _isPeer;
    // Assigned and not yet delivered.
    BlockRangeList _assignedBlockRangeList;
    int32_t _assignedBlockCount = 0;
};
