#include "CLIScheduler.h"

#include <algorithm>

#include "CLISchedulerPerformanceTable.h"
#include "ICLISchedulerController.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

CLIScheduler::CLIScheduler(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                           int32_t startBlock)
    : _controller(controller),
      _fileSize(fileSize),
      _hashBlockSize(hashBlockSize),
      _startTime(QBGetTimeUsec()) {
    QBASSERT(CLI_SCHEDULER, controller != NULL);
    if (fileSize != 0) {
        const int64_t upper = (fileSize - 1) / BLOCK_SIZE;
        if (!QBInRange<int64_t>(0, startBlock, upper)) {
            QBLOG(CLI_SCHEDULER, WARN, "Lower: ", 0, ", block: ", startBlock,
                  ", upper: ", static_cast<long long>(upper),
                  ", fileSize: ", static_cast<long long>(fileSize));
        }
    }
}

CLIScheduler::~CLIScheduler() = default;

int64_t CLIScheduler::_blockSizeOutsideFile(int64_t offset, int64_t fileSize, int64_t blockSize) {
    if (offset < 0) {
        QBLOG(CLI_SCHEDULER, WARN, "Negative offset in computeBlockSizeInFile");
        return blockSize;
    }
    QBLOG(CLI_SCHEDULER, WARN, "Excessive offset in computeBlockSizeInFile");
    return fileSize % blockSize;
}

int32_t CLIScheduler::_blocksInHashblockAt(int64_t byteOffset) const {
    const int64_t blocksLeftInFile = (_fileSize - byteOffset + BLOCK_SIZE - 1) / BLOCK_SIZE;
    const int64_t blocksPerHashblock = (_hashBlockSize + BLOCK_SIZE - 1) / BLOCK_SIZE;
    return static_cast<int32_t>(std::min(blocksLeftInFile, blocksPerHashblock));
}

void CLIScheduler::logPerformance(int64_t totalBytesSent, int64_t totalBytesRecv) {
    const int64_t elapsed = QBGetTimeUsec() - _startTime;
    if (_fileSize == 0 || elapsed == 0) {
        return;
    }
    CLISchedulerPerformanceTable table(_fileSize, elapsed);
    table.rule();
    table.line("filesize", _fileSize);
    table.lineWithShare("total file bytes recv", _totalFileBytesRecv);
    table.lineWithShare("unique file bytes recv", _uniqueFileBytesRecv);
    table.lineWithShare("redun. file bytes recv", _totalFileBytesRecv - _uniqueFileBytesRecv);
    table.rule();
    table.lineWithShare("total bytes sent", totalBytesSent);
    table.lineWithShare("total bytes recv", totalBytesRecv);
    table.lineWithShare("overhead bytes recv", totalBytesRecv - _uniqueFileBytesRecv);
    table.rule();
    QBLOG(QB_PERFORMANCE, INFO, table.text());
}
