// The user's consent and the upload pause: EULA acceptances that applications hand over in
// accepteula.txt, their reports to the control plane, and the announcement of every file once
// the user's upload pause has ended.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr size_t EULA_READ_BLOCK = 4096;
// The name the file is read under. An application that appends while the service reads
// creates accepteula.txt anew, which the next run reads, instead of writing into a file that
// is about to be deleted.
constexpr const char* EULA_READING_SUFFIX = ".accepting";
constexpr const char* CONFIG_UPDATE_MESSAGE = "QBP/1.0 CLI_CN_CONFIG_UPDATE";
constexpr const char* ADD_ALL_FILES_MESSAGE = "ADDALLFILES";
constexpr const char* DOWNLOAD_CLIENT_INI_MESSAGE = "DOWNLOADCLIENTINI";
constexpr const char* EULA_STATUS_MESSAGE = "EULASTATUS";

}  // namespace

void CLIBrain::_post(const std::string& queue, const QBData& message) {
    m_sharedData.enqueue(queue, message.serialize());
}

std::string CLIBrain::eulaReportText(const std::string& version, const std::string& time) {
    std::string text = "QBP/1.0 CLI_CN_EULA\r\n";
    text += "Version: " + version + "\r\n";
    if (!time.empty()) {
        text += "Timestamp:" + time + "\r\n";
    }
    text += "\r\n";
    return text;
}

// ---- accepteula.txt ----

bool CLIBrain::_readEulaFile(const std::string& path, std::string& text) {
    FILE* file = QBFileOpen(path, "r");
    if (file == nullptr) {
        QBLOG(CLI_BRAIN, WARN, "Found accepteula.txt, but couldn't open it. Path tried is: ", path);
        return false;
    }
    char block[EULA_READ_BLOCK];
    size_t count = 0;
    while ((count = std::fread(block, 1, sizeof(block), file)) > 0) {
        text.append(block, count);
    }
    if (std::fclose(file) != 0) {
        QBLOG(CLI_BRAIN, WARN, "Couldn't close EULA file properly: ", QBLog::getSystemErrorMessage());
    }
    if (!QBFileDelete(path)) {
        QBLOG(CLI_BRAIN, WARN, "Couldn't delete '", path, "'.");
    }
    return true;
}

void CLIBrain::acceptEULAs() {
    const std::string installPath = m_globalData.getString(CLIGlobalData::INSTALL_PATH);
    if (installPath.empty()) {
        QBLOG(CLI_BRAIN, WARN, "Couldn't find 'global_installpath'.");
        return;
    }
    const std::string path = installPath + "/" + kEulaFileName;
    const std::string readingPath = path + EULA_READING_SUFFIX;
    // A file left under the reading name by an interrupted run is read first.
    const bool leftOver = QBFileExists(readingPath);
    if (!leftOver && !QBFileExists(path)) {
        QBLOG(CLI_BRAIN, INFO, "Didn't find accepteula.txt at '", path, "', not accepting any new EULAs.");
        return;
    }
    std::string text;
    if (leftOver && !_readEulaFile(readingPath, text)) {
        return;
    }
    if (QBFileExists(path)) {
        if (!QBFileExists(readingPath) && QBFileMove(path, readingPath)) {
            if (!_readEulaFile(readingPath, text)) {
                return;
            }
        } else if (!_readEulaFile(path, text)) {
            return;
        }
    }
    std::vector<std::string> lines;
    QBSplitList(text, "\r\n", lines, false, true);
    if (lines.empty()) {
        QBLOG(CLI_BRAIN, WARN, "Read a EULA acceptance file, but it had no contents. Strange.");
        return;
    }
    for (const std::string& line : lines) {
        acceptEULA(line);
    }
    m_globalData.onlineOnlyCommandListPushBack(QBData(EULA_STATUS_MESSAGE).serialize());
}

bool CLIBrain::acceptEULA(const std::string& lineIn) {
    std::string line = lineIn;
    QBReplaceAll(line, ';', ',');
    if (line.compare(0, 2, "0_") == 0) {
        line = kDefaultEulaPrefix + line.substr(2);
    }
    // The customer id is the text before the first "_" (empty pieces are kept, so "_5_x" has an
    // empty id); it is digits only, reads as a number other than 0, and a name must follow.
    std::vector<std::string> pieces;
    QBSplitList(line, "_", pieces, true, true);
    const bool hasName = std::any_of(pieces.begin() + 1, pieces.end(),
                                     [](const std::string& piece) { return !piece.empty(); });
    const bool numeric = !pieces[0].empty() && std::all_of(pieces[0].begin(), pieces[0].end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric || QBStringToInt(pieces[0]) == 0 || !hasName) {
        QBLOG(CLI_BRAIN, WARN, "Encountered invalid EULA string '", line, "' ignoring.");
        return false;
    }
    bool isNew = false;
    bool firstAcceptance = false;
    {
        QBScopedLock lock(m_globalData);
        isNew = m_globalData.findEulaVersionObject(line) == nullptr;
        m_globalData.getEulaVersionObject(line);
        m_globalData.getData().pushBack(CLIGlobalData::RECENT_EULA_VERSIONS.toString(),
                                        new QBJsonString(line));
        if (!m_globalData.test(CLIGlobalData::EULA_ACCEPTED)) {
            firstAcceptance = true;
            CLIOnlineQueue::setUserActivity(m_globalData, "Accepted EULA");
            m_globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
        }
    }
    if (firstAcceptance) {
        _onFirstEulaAcceptance();
    }
    return isNew;
}

void CLIBrain::_onFirstEulaAcceptance() {
    // Posted after the global data's lock is released: nothing waits on the queue mutex while
    // holding the global data.
    if (m_globalData.checkIfUploadsPausedPerUserSetting() == 0) {
        QBData configUpdate(CONFIG_UPDATE_MESSAGE);
        configUpdate.setValue("UploadStatus", 1);
        _post(CLISharedData::ONLINE_MANAGER_QUEUE, configUpdate);
        _post(CLISharedData::DOWNLOAD_MANAGER_QUEUE, QBData(ADD_ALL_FILES_MESSAGE));
    }
    _post(CLISharedData::ONLINE_MANAGER_QUEUE, QBData(DOWNLOAD_CLIENT_INI_MESSAGE));
}

// ---- Reports ----

void CLIBrain::sendRecentEULAs() {
    std::vector<std::string> versions;
    m_globalData.getStringsInArray(CLIGlobalData::RECENT_EULA_VERSIONS, versions);
    if (versions.empty()) {
        QBLOG(CLI_BRAIN, INFO, "Recent EULA list empty.");
        return;
    }
    QBLOG(CLI_BRAIN, INFO, "Processing recent EULA list.");
    const int64_t interval = CLIConfig::EULASendInterval.calc64(m_configuration);
    const int64_t now = QBGetTimeUsec() / 1000000;
    // The reports are built first and queued together, so the queue's mutex is never held
    // while the global data is read.
    std::vector<std::string> reports;
    for (const std::string& version : versions) {
        QBLOG(CLI_BRAIN, INFO, "Processing recent EULA version '", version, "'");
        const int64_t elapsed = now - m_globalData.getEulaLastAckTime(version);
        if (elapsed >= interval) {
            QBLOG(CLI_BRAIN, INFO, "Haven't received a CN_CLI_EULAACK for ", elapsed,
                  "s, sending a CLI_CN_EULA now.");
            reports.push_back(eulaReportText(version, m_globalData.getEulaTime(version)));
        } else {
            QBLOG(CLI_BRAIN, INFO, "We received an ack for '", version, "' ", elapsed,
                  " seconds ago, within interval of ", interval, " seconds, not sending again.");
        }
    }
    if (!reports.empty()) {
        m_sharedData.enqueueAll(CLISharedData::ONLINE_MANAGER_QUEUE, std::move(reports));
    }
}

void CLIBrain::checkIfUploadsAreUnpaused() {
    if (!m_globalData.test(CLIGlobalData::EULA_ACCEPTED) ||
        !m_globalData.test(CLIGlobalData::ALL_FILES_REMOVED) ||
        m_globalData.checkIfUploadsPausedPerUserSetting() != 0) {
        return;
    }
    QBLOG(CLI_BRAIN, INFO, "Adding all files as uploads are no longer paused per user settings.");
    CLIOnlineQueue::setUserActivity(m_globalData, "Resuming upload capability");
    QBData configUpdate(CONFIG_UPDATE_MESSAGE);
    configUpdate.setValue("UploadStatus", 1);
    _post(CLISharedData::ONLINE_MANAGER_QUEUE, configUpdate);
    QBData addAll(ADD_ALL_FILES_MESSAGE);
    addAll.setValue("AddReason", "UNPAUSED");
    _post(CLISharedData::DOWNLOAD_MANAGER_QUEUE, addAll);
    m_globalData.erase(CLIGlobalData::ALL_FILES_REMOVED);
}
