// The block scheduler of one download: decides which blocks each of the download's sources
// fetches next. The abstract base of the contiguous scheduler (normal downloads), the
// integrity-repair scheduler (fetches one byte per hash block to learn the expected hashes)
// and the simple scheduler (one request for the whole file).
//
// A source opens its scheduling state (CLIScheduler::SourceState, CLISchedulerSourceState.h)
// through its File when it starts downloading, asks that state for ranges, and the File reports
// every block it wrote for the source to the state; the File closes the state when the source
// stops. The base keeps the sizes, the start time and the file's byte counters, and writes the
// file's performance table.
//
// Owned by the download's File; the scheduler owns the source states it hands out until
// closeSource. Download-manager thread only, under the engine's lock; no lock of its own.
// Messages go to CLI_SCHEDULER, the performance table to QB_PERFORMANCE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ICLISchedulerController;

class CLIScheduler {
public:
    class SourceState;

    // A range of bytes asked for or given back by a source. From getRangeRequest an offset of -1
    // means no range and a length of -1 means up to the end of the file.
    struct ByteRange {
        int64_t offset = -1;
        int64_t length = 0;
    };

    static constexpr int64_t BLOCK_SIZE = 1024;

    // controller must not be null (the process ends on a null one). A start block outside the
    // file is logged; construction goes on.
    CLIScheduler(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                 int32_t startBlock);
    virtual ~CLIScheduler();
    CLIScheduler(const CLIScheduler&) = delete;
    CLIScheduler& operator=(const CLIScheduler&) = delete;

    // Creates and keeps the scheduling state of a new source.
    virtual SourceState* openSource(const std::string& name, bool isPeer, int32_t speedHint) = 0;
    // Gives the state's assigned ranges back and destroys the state.
    virtual void closeSource(SourceState* state) = 0;
    // Rebuilds the schedule from what the File reports as downloaded. blockMap is the partial
    // file's block map (one bit per block, most significant bit first) or empty.
    virtual void reset(int32_t startBlock, const std::vector<uint8_t>& blockMap) = 0;
    // Takes a rate sample of every source and recomputes their sum.
    virtual void updateSpeeds() = 0;
    // Bytes present contiguously from the start of the file.
    virtual int64_t getProgress() = 0;
    // The scheduler's count of unique bytes.
    virtual int64_t getByteCount() = 0;

    // The length of unit index of blockSize bytes in a file of fileSize bytes: blockSize for a
    // negative offset, fileSize modulo blockSize at or beyond the end (both warned).
    static int64_t computeBlockSizeInFile(int64_t index, int64_t fileSize, int64_t blockSize = BLOCK_SIZE) {
        const int64_t offset = index * blockSize;
        if (offset >= 0 && offset < fileSize) {
            return fileSize - offset < blockSize ? fileSize - offset : blockSize;
        }
        return _blockSizeOutsideFile(offset, fileSize, blockSize);
    }

    // Writes the file's performance table (given the connection byte counts) at Info on
    // QB_PERFORMANCE; nothing while the size is unknown or no time has passed.
    void logPerformance(int64_t totalBytesSent, int64_t totalBytesRecv);

    int64_t getFileSize() const { return _fileSize; }
    int64_t getHashBlockSize() const { return _hashBlockSize; }
    int64_t getStartTime() const { return _startTime; }
    int64_t getTotalFileBytesRecv() const { return _totalFileBytesRecv; }
    int64_t getUniqueFileBytesRecv() const { return _uniqueFileBytesRecv; }

protected:
    // computeBlockSizeInFile for an offset before the file or at or beyond its end (warned).
    static int64_t _blockSizeOutsideFile(int64_t offset, int64_t fileSize, int64_t blockSize);

    // The number of blocks of the hash block that starts at the byte offset (fewer for the
    // last one); at offset 0, the number of blocks per hash block.
    int32_t _blocksInHashblockAt(int64_t byteOffset) const;

    ICLISchedulerController* _controller;
    int64_t _fileSize;
    int64_t _hashBlockSize;
    int64_t _startTime;
    // Bytes of every block received, duplicates included.
    int64_t _totalFileBytesRecv = 0;
    // Bytes of blocks received for the first time.
    int64_t _uniqueFileBytesRecv = 0;
};
