// The messages the online manager composes for the CN itself: the client statistics, the EULA
// status, the configuration update, the download statistics, and the administrative commands
// it runs when they fall due.
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "QBControlPlaneProtocol.h"
#include "QBData.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

namespace Protocol = QBControlPlaneProtocol;

constexpr const char* DLSTAT_TIMESTAMP = "Timestamp";

}  // namespace

// Handles at most one overdue entry per call, so a backlog drains one command at a time over
// repeated calls. The comparison is strict: an entry due exactly now waits for a later call.
void CLIOnlineManager::_sendScheduledCommands() {
    const int64_t now = QBGetTimeUsec();
    for (auto entry = m_scheduledCommands.begin(); entry != m_scheduledCommands.end(); ++entry) {
        if (entry->first >= now) {
            continue;
        }
        QBData command;
        command.deserialize(entry->second, false);
        const std::string firstLine = command.getMethod();
        if (QBEndsWithI(firstLine, "ADMIN_CLI_DOWNLOAD")) {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "ADMIN download functionality deprecated, message received and ignored.");
        } else if (QBEndsWithI(firstLine, "ADMIN_CLI_UPLOADLOGFILES")) {
            // The brain matches this name by its UPLOADLOGFILES ending, and the ADMIN_CLI in it
            // makes the upload a forced one, so it goes ahead even when KeepLogFiles is set.
            m_sharedData.enqueue(CLISharedData::BRAIN_QUEUE, command.serialize());
        } else if (QBEndsWithI(firstLine, "ADMIN_CLI_DOWNLOADCLIENTINI")) {
            // Nothing is queued for this command; clearing the timer's start is its whole effect
            // here.
            m_refreshTimer.start = 0;
        } else {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Unknown scheduled message type '", firstLine, "'.");
        }
        // The entry goes whatever branch was taken, so an ignored or unknown command is logged
        // once and not met again. Erasing invalidates the iterator, which is why the function
        // returns instead of looping on.
        m_scheduledCommands.erase(entry);
        return;
    }
}

void CLIOnlineManager::_sendClientStats() {
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending up CLI_CN_CLIENTSTATS message.");
    // Stays empty without a file collection, and TotalNumFiles is then reported as 0.
    std::vector<std::string> fileKeys;
    if (m_files != nullptr) {
        m_files->getKeys(fileKeys);
    }
    std::string natType = "unknown";
    std::string prefix;
    std::string firstClass;
    std::string firstAddress;
    std::string secondClass;
    std::string secondAddress;
    // The NAT class is the descriptor's second part; without one the type is not known yet.
    if (QBMegaUtilsParseConnectivity(m_globalData.getString(CLIGlobalData::MEGA_ADDRESS), prefix, firstClass,
                                     firstAddress, secondClass, secondAddress) &&
        !secondClass.empty()) {
        // Keeps the text before the first colon, so "abc:def" gives "abc"; with no colon, find
        // returns npos and the whole part is kept.
        natType = secondClass.substr(0, secondClass.find(':'));
    }
    const int64_t downloaded = m_globalData.calc64(CLIGlobalData::LIFETIME_DOWNLOAD_BYTES);
    const int64_t uploaded = m_globalData.calc64(CLIGlobalData::LIFETIME_UPLOAD_BYTES);
    // Integer ratio in thousandths, multiplied before dividing to keep the fraction: 500 bytes up
    // and 2000 down give 250. A download count of 0 or less is replaced by 1 to avoid dividing by
    // zero, so 7 up and 0 down give 7000.
    const int64_t ratio = uploaded * 1000 / (downloaded <= 1 ? 1 : downloaded);
    std::string text = "QBP/1.0 CLI_CN_CLIENTSTATS\r\n";
    // Appends one header to text, which it captures by reference; the order of the calls below is
    // therefore the order in the message. The empty line added after the last header ends the
    // message.
    auto line = [&text](const char* name, const auto& value) {
        text += name;
        text += ":";
        text += QBToString(value);
        text += "\r\n";
    };
    line("MemoryUse", m_globalData.calc64(CLIGlobalData::MEMORY_BYTES));
    line("CPUUse", m_globalData.calc64(CLIGlobalData::CPU_CURRENT_PERCENT));
    line("MaxMemoryUse", m_globalData.calc64(CLIGlobalData::MAX_MEMORY_BYTES));
    line("MaxCPUUse", m_globalData.calc64(CLIGlobalData::CPU_MAX_PERCENT));
    line("NumActiveShares", m_globalData.calc64(CLIGlobalData::CURRENT_QBP_SOURCES));
    line("NumActiveFennicSources", m_globalData.calc64(CLIGlobalData::CURRENT_FENNIC_SOURCES));
    line("TotalNumFiles", static_cast<int64_t>(fileKeys.size()));
    text += "NATType:" + natType + "\r\n";
    line("ULDLRatioX1000", ratio);
    text += "\r\n";
    m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, text);
    // The period is read again at each report, so a changed setting takes effect once a report has
    // gone out. Seconds become microseconds: 300 gives 300000000.
    m_statsTimer.duration = CLIConfig::ClientStatPeriod.calc64(m_configuration) * 1000000;
}

// Joins the version names with semicolons under a length limit. With no versions the message is
// still sent, with an empty list.
void CLIOnlineManager::_sendEulaStatus() {
    std::vector<std::string> versions;
    m_globalData.getEulaVersionNames(versions);
    std::string names;
    for (size_t i = 0; i < versions.size(); ++i) {
        if (i == 0) {
            names = versions[0];
            continue;
        }
        // The first name is taken whole whatever its length. The first later name that does not
        // fit ends the list, so a shorter one after it is not tried.
        if (names.size() + versions[i].size() > EULA_VERSIONS_MAX_CHARS) {
            break;
        }
        names += ";" + versions[i];
    }
    m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE,
                         "QBP/1.0 CLI_CN_EULASTATUS\r\nEULAVersions: " + names + "\r\n\r\n");
}

// Compares the configured DeployId with the last one remembered, so repeated calls send one
// message per change.
void CLIOnlineManager::sendNewConfigToCnIfNeeded() {
    const std::string deployId = CLIConfig::DeployId.getString(m_configuration);
    if (deployId == m_loginDeployId) {
        return;
    }
    if (deployId.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "client.ini contains a changed DeployId that is empty.");
        // The remembered id stays as it was, so the warning comes back on each call until the
        // setting is filled in or restored.
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "DeployId changing from [", m_loginDeployId, "] to [", deployId, "]");
    m_loginDeployId = deployId;
    QBData update(std::string(Protocol::S_PREFIX) + Protocol::CliCnConfigUpdate::S_METHOD);
    update.setValue(Protocol::CliCnConfigUpdate::S_DEPLOY_ID, deployId);
    m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, update.serialize());
}

// Turns a stored report into a CLI_CN message. The command is altered in place: afterwards the
// caller's object has a new method name and no Timestamp. The result is that of the send, except
// that a dropped report counts as done.
bool CLIOnlineManager::sendDlstatToCn(QBData& command) {
    if (!command.hasKey(DLSTAT_TIMESTAMP)) {
        // Such a report can only come from a damaged state file: stopping here would stop the
        // service at every login.
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Dropping a DLSTAT report without ", DLSTAT_TIMESTAMP, ": ",
              command.serialize());
        return true;
    }
    const int64_t taken = command.getInt64(DLSTAT_TIMESTAMP);
    command.removeValue(DLSTAT_TIMESTAMP);
    // The report carries its age in milliseconds instead of a clock reading: one taken 2500000
    // microseconds ago gives 2500. If the clock was set back since, the age is negative and is
    // sent as 0.
    const int64_t offset = (QBGetTimeUsec() - taken) / 1000;
    command.setMethod(std::string(Protocol::S_PREFIX) + Protocol::CliCnDlStat::S_METHOD);
    command.setValue(Protocol::CliCnDlStat::S_TIME_STAMP_OFFSET_MSEC, offset < 0 ? int64_t{0} : offset);
    return sendMessageToCn(command, command.serialize());
}
