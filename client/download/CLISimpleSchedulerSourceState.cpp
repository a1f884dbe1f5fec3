/*
 * Answers each byte-range request with the whole file and ends the process on a block-list
 * request, because this mode has no blocks to assign.
 */
#include "CLISimpleSchedulerSourceState.h"

#include "QBCheck.h"
#include "QBLog.h"

CLISimpleScheduler::SimpleSchedulerSourceState::SimpleSchedulerSourceState(const std::string& name)
    : SourceState(name, 0, false, 0) {}

bool CLISimpleScheduler::SimpleSchedulerSourceState::getRangeRequest(ByteRange& out, bool, int32_t) {
    out.offset = 0;
    out.length = -1;
    return true;
}

bool CLISimpleScheduler::SimpleSchedulerSourceState::getRangeRequest(BlockRangeList&) {
    QBLOG_ALWAYS(CLI_SCHEDULER_SIMPLE, ERROR, "Assertion failed, aborting. (",
                 "0 == \"We shouldn't be using fennic sources when using the simple scheduler\"", ")");
    QBSimulateAbortSignal();
}

void CLISimpleScheduler::SimpleSchedulerSourceState::updateTransferRate(int64_t progress) {
    // The argument is a running total, not an increment: the estimator subtracts the last accepted
    // total itself.
    CLIUpdateTransferRate(progress, _rate);
}
