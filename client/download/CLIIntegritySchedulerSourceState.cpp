#include "CLIIntegritySchedulerSourceState.h"

#include "QBCheck.h"
#include "QBLog.h"

CLIIntegrityScheduler::IntegritySchedulerSourceState::IntegritySchedulerSourceState(
    CLIIntegrityScheduler& scheduler, const std::string& name, int64_t fileSize, bool isPeer)
    : SourceState(name, fileSize, isPeer, 0), _scheduler(scheduler) {}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::getRangeRequest(ByteRange& out, bool, int32_t) {
    _scheduler._reschedule(*this);
    if (_assignedBlockRangeList.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "No more ranges -- Done.");
        out = ByteRange{};
        return false;
    }
    const BlockRange& range = _assignedBlockRangeList.front();
    QBASSERT(CLI_SCHEDULER_INTEGRITY, range.length == 1);
    out.offset = range.offset * CLIScheduler::BLOCK_SIZE;
    out.length = range.length;
    return true;
}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::getRangeRequest(BlockRangeList&) {
    QBLOG_ALWAYS(CLI_SCHEDULER_INTEGRITY, ERROR, "Assertion failed, aborting. (",
                 "0 == \"We shouldn't be using fennic sources when using the integrity scheduler\"", ")");
    QBSimulateAbortSignal();
}

bool CLIIntegrityScheduler::IntegritySchedulerSourceState::_onRecvBlock(int32_t block) {
    _scheduler._onRecvBlock(*this, block);
    return true;
}
