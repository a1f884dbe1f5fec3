// Chooses, for one upload to a peer over a Mega connection, which 1024-byte block of the file to
// send next. The peer says what it wants in two ways: a WANT vector (one bit per block from a
// first block on, served upwards or downwards) and REQUEST ranges (runs of blocks asked for
// again, served in order and always before the WANT vector). The sender remembers which blocks
// are in flight so that none is sent twice while the transport may still deliver it, counts the
// transport's delivery results, and writes a performance table when the upload ends. It reads
// and sends nothing itself: the uploading source does that and reports back.
//
// Block n covers bytes n * 1024 up to the end of the file; a block that starts exactly at the
// end of the file is still offered from the WANT vector, with length 0. REQUEST ranges come from
// the peer unchecked: a range with a negative first block or a count of 0 or less is dropped, and
// every range is clipped to the blocks of the file. In reverse mode the walk starts at the last
// bit of the new vector, or at the file's last block when the vector reaches past it; once it
// has sent bit 0 the vector is done.
//
// Owned by its uploading source; used on the download-manager thread only, under the download
// manager's lock; no lock of its own. Messages go to CLI_BLOCK_SENDER, the table to
// QB_PERFORMANCE.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "ICLIBlockSender.h"
#include "QBTimedSet.h"

class CLIBlockSender : public ICLIBlockSender {
public:
    static constexpr int64_t BLOCK_SIZE = 1024;
    // The most blocks from REQUEST ranges remembered as in flight (the oldest leaves first).
    static constexpr size_t MAX_IN_FLIGHT = 1024;

    // One REQUEST range: a first block and a count.
    struct Range {
        int32_t first = 0;
        int32_t count = 0;
    };

    // fileSize must be above 0.
    explicit CLIBlockSender(int64_t fileSize);
    ~CLIBlockSender() override = default;
    CLIBlockSender(const CLIBlockSender&) = delete;
    CLIBlockSender& operator=(const CLIBlockSender&) = delete;

    // A first block beyond the file's last block is warned about and ignored; bits must not be
    // empty.
    void setWANTVector(uint32_t first, bool reverse, const std::string& bits) override;
    void clearRequests() override;
    void addRequest(uint32_t first, uint32_t count) override;
    bool getNextSendBlock(uint32_t& block, bool& fromWants) override;
    // Must follow every block that getNextSendBlock gave, before the next call, with its flag.
    void onBlockSent(uint32_t block, bool fromWants) override;
    // A result other than acknowledged lets a REQUEST have the block sent again.
    void onFeedback(uint32_t block, int result) override;
    int64_t getBytesSent() const override { return _fileBytesSent; }
    // Writes performanceTable at Info on QB_PERFORMANCE; nothing when that is off or no time
    // has passed.
    void logPerformance(int64_t totalSent, int64_t totalRecv) override;

    // The table; empty when no time has passed since construction.
    std::string performanceTable(int64_t totalSent, int64_t totalRecv) const;

    // State, for the source's log and tests.
    int64_t getFileSize() const { return fileSize; }
    bool isReverse() const { return _sendReverse; }
    int32_t getSendOffset() const { return _sendOffset; }
    int32_t getCursor() const { return _sendVectorSkipOffset; }
    const std::string& getSendVector() const { return _sendVector; }
    const std::deque<Range>& getRequestQueue() const { return _requestQueue; }
    size_t getInFlightCount() const { return _inFlightBlockSet.size(); }
    int64_t getFeedbackCount(int result) const;

private:
    // The last block a WANT vector may name: the one that starts at or before the end of the file.
    int64_t _lastWantBlock() const { return fileSize / BLOCK_SIZE; }
    // The number of blocks that hold at least one byte of the file.
    int64_t _blockCount() const { return (fileSize + BLOCK_SIZE - 1) / BLOCK_SIZE; }
    bool _nextRequestedBlock(uint32_t& block);
    bool _nextWantedBlock(uint32_t& block);
    void _clearReRequested(int32_t oldOffset, const std::string& oldInFlight);
    int64_t _blockLength(int64_t block) const;

    int64_t fileSize;
    bool _sendReverse = false;
    int32_t _sendOffset = 0;
    std::string _sendVector;
    int32_t _sendVectorSkipOffset = 0;
    std::string _inFlightVector;
    int64_t _startTime;
    int64_t _fileBytesSent = 0;
    std::array<int64_t, 4> _feedbackCounts{};
    std::deque<Range> _requestQueue;
    QBTimedSet<int> _inFlightBlockSet{true};
};
