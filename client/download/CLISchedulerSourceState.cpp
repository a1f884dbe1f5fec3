#include "CLISchedulerSourceState.h"

#include "CLISchedulerPerformanceTable.h"
#include "QBLog.h"
#include "QBTimeClock.h"

CLIScheduler::SourceState::SourceState(const std::string& name, int64_t fileSize, bool isPeer,
                                       int32_t initialRate)
    : _name(name),
      _fileSize(fileSize),
      _startTime(QBGetTimeUsec()),
      _lastRecvTime(_startTime),
      _isPeer(isPeer) {
    _rate.rate = initialRate;
}

CLIScheduler::SourceState::~SourceState() = default;

bool CLIScheduler::SourceState::onRecvBlock(int32_t block) {
    if (_fileSize != 0) {
        _fileBytesRecv += CLIScheduler::computeBlockSizeInFile(block, _fileSize);
        CLIUpdateTransferRate(_fileBytesRecv, _rate);
        _lastRecvTime = _rate.lastTime;
    }
    return _onRecvBlock(block);
}

void CLIScheduler::SourceState::updateSpeed() {
    CLIUpdateTransferRate(_fileBytesRecv, _rate);
}

bool CLIScheduler::SourceState::hasHashblock(int32_t hashblock) const {
    if (_has.empty()) {
        return true;
    }
    if (hashblock < 0 || static_cast<size_t>(hashblock / 8) >= _has.size()) {
        return false;
    }
    return (_has[hashblock / 8] & (0x80 >> (hashblock % 8))) != 0;
}

void CLIScheduler::SourceState::logPerformance(int64_t totalBytesSent, int64_t totalBytesRecv) {
    const int64_t elapsed = QBGetTimeUsec() - _startTime;
    if (_fileSize == 0 || elapsed == 0) {
        return;
    }
    CLISchedulerPerformanceTable table(_fileSize, elapsed);
    table.rule("Source: '" + _name + "'");
    table.line("filesize", _fileSize);
    table.lineWithShare("file bytes recv", _fileBytesRecv);
    table.lineWithShare("total bytes sent", totalBytesSent);
    table.lineWithShare("total bytes recv", totalBytesRecv);
    table.rule();
    QBLOG(QB_PERFORMANCE, INFO, table.text());
}
