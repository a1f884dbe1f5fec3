/*
 * Writes entries into the global data for later pickup and sends nothing itself. Each operation
 * holds the record's recursive lock throughout, so the nested calls can lock again and other
 * threads cannot change the record between the steps.
 */
#include "CLIOnlineQueue.h"

#include <algorithm>
#include <string>
#include <vector>

#include "CLIGlobalData.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* ONLINE_QUEUE_INSTALL_MESSAGE = "QBP/1.0 CLI_CN_INSTALL";
constexpr const char* ONLINE_QUEUE_INSTALL_CP_CODE_HEADER = "InstallCpCode";

}  // namespace

void CLIOnlineQueue::setUserActivity(CLIGlobalData& globalData, const std::string& reason) {
    QBLOG(CLI_ONLINE_MANAGER, TRACE, "User activity - ", reason);
    QBScopedLock lock(globalData);
    globalData.setString(CLIGlobalData::USER_ACTIVITY, reason);
    // Microseconds are cut to whole seconds: 5999999 becomes 5.
    globalData.setInt64(CLIGlobalData::USER_ACTIVITY_TIME, QBGetTimeUsec() / 1000000);
}

void CLIOnlineQueue::queueInstallMessage(CLIGlobalData& globalData) {
    QBScopedLock lock(globalData);
    QBJsonLockingData& data = globalData.getData();
    // A stored time stamp ends the reporting, whatever its value, since only its presence is
    // tested.
    if (!data.contains(CLIGlobalData::INSTALL_CP_CODE) ||
        data.contains(CLIGlobalData::INSTALL_TIME_STAMP_SEC)) {
        return;
    }
    QBData message(ONLINE_QUEUE_INSTALL_MESSAGE);
    message.setValue(ONLINE_QUEUE_INSTALL_CP_CODE_HEADER, globalData.calc64(CLIGlobalData::INSTALL_CP_CODE));
    const std::string text = message.serialize();
    // Every API request and the housekeeping thread ask for the report until the CN has stamped
    // the install; one waiting copy is enough.
    std::vector<std::string> waiting;
    globalData.getStringsInArray(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST, waiting);
    // Whole serialized texts are compared, so a report with a different code is queued beside the
    // waiting one.
    if (std::find(waiting.begin(), waiting.end(), text) != waiting.end()) {
        return;
    }
    globalData.onlineOnlyCommandListPushBack(text);
}
