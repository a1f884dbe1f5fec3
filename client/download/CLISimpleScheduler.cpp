/*
 * Gives out one heap-allocated state per source and deletes it on close, so a pointer from
 * openSource goes back to closeSource exactly once; the peer flag and the speed hint play no part.
 */
#include "CLISimpleScheduler.h"

#include "CLISimpleSchedulerSourceState.h"
#include "QBLog.h"

CLISimpleScheduler::CLISimpleScheduler(ICLISchedulerController* controller)
    : CLIScheduler(controller, 0, 0, 0) {}

CLISimpleScheduler::~CLISimpleScheduler() = default;

CLIScheduler::SourceState* CLISimpleScheduler::openSource(const std::string& name, bool, int32_t) {
    QBLOG(CLI_SCHEDULER_SIMPLE, INFO, "Opening simple source '", name, "'.");
    return new SimpleSchedulerSourceState(name);
}

void CLISimpleScheduler::closeSource(SourceState* state) {
    if (state == nullptr) {
        return;
    }
    QBLOG(CLI_SCHEDULER_SIMPLE, INFO, "Closing source '", state->getName(), "'.");
    delete state;
}
