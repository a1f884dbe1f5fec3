// The read-only attribute queries: file records, client-wide facts and the machine's CPU load.
// Callers poll them, so the answers come from stored values only: the file-system tests (made with
// the calling account's rights, through the file's folder, and kept for it while nothing changed
// there) are whether a record's file is still on disk and, for a COMPLETE one whose attributes are
// asked for, whether that file still has the download's size (if not, the engine is asked to fetch it
// again, and the answer shows the record as that leaves it); getClientAttributes re-reads
// user.dat.
#include <cmath>
#include <optional>

#include "CLIAPIRequest.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPlacedDownload.h"
#include "QBFileState.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBString.h"

namespace {

// The highest version number a ClientBinId may stand for (2^28 - 1).
constexpr uint64_t kMaxClientBinId = 268435455;

QBJsonNumber* number(int64_t value) {
    return new QBJsonNumber(static_cast<double>(value));
}

// The exported members of a finished download over other bytes as the engine's reset leaves
// them: it is not reported finished, nor with bytes it no longer holds.
void reportAsRefetched(QBJsonObject& member) {
    if (member.get(QBFileAttributes::STATUS.toString()) != nullptr) {
        member.set(QBFileAttributes::STATUS.toString(), new QBJsonString(QBFileState::S_PAUSED.toString()));
    }
    for (const QBFileAttributes::NumberKey* counter : {&QBFileAttributes::PROGRESS, &QBFileAttributes::UNIQUE_RECV}) {
        if (member.get(counter->toString()) != nullptr) {
            member.set(counter->toString(), number(0));
        }
    }
}

}  // namespace

void CLIAPIRequest::_getFileAttributes(QBJsonObject& reply) {
    const bool complete = hasParameter(COMPLETE);
    const std::vector<std::string>& names = getParameterValues(NAME);
    if (getParameterValues(URL).empty()) {
        reply.set("error", new QBJsonString("No URLs specified."));
        QBLOG(CLI_API_REQUEST, INFO, "Received getFileAttributes call for CID ", m_customerId,
              " with no URLs.");
        return;
    }
    for (const std::string& url : getParameterValues(URL)) {
        if (!QBIsValidHttpUrl(url)) {
            reply.set(url, new QBJsonString("Invalid URL."));
            continue;
        }
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
        // The looks at a file that a caller named are the calling account's (its account is asked
        // for then only): what it may not reach, the answer never tells. While a look kept for some
        // account finds the file as the checks leave it, they have nothing to do for any caller
        // (CLIEngineQueue::pollFindsNothingToDo): left out, and the account not asked for.
        const std::string path = record ? record->getString(QBFileAttributes::PATH) : std::string();
        const bool callersPath =
            !path.empty() &&
            CLIActAsOwner::isCallerPath(m_globalData.getString(CLIGlobalData::CACHE_PATH), path);
        // Another account's placed download is answered from what its record holds: this call
        // looks at nothing of that account's, and learns of it no more than every account does
        // (not where it lies).
        const bool placedForCaller = record && CLIPlacedDownload::atCallersPath(*record, _cachePath());
        const bool keptFrom = placedForCaller && _keptFromCaller(*record);
        const bool nothingToDo = keptFrom || (callersPath && CLIEngineQueue::pollFindsNothingToDo(*record));
        std::optional<CLICaller::Scope> acting;
        if (callersPath && !nothingToDo) {
            acting.emplace(getCaller());
        }
        if (record && !nothingToDo) {
            // A file that vanished from disk gives a fresh record in its place, or none.
            checkFileOnDisk(record);
        }
        if (!record) {
            reply.set(url, new QBJsonString("File not found."));
            continue;
        }
        auto* member = new QBJsonObject;
        if (complete || !names.empty()) {
            // A finished download whose file now holds other bytes is not reported as finished;
            // the engine takes it back (a File of it may hold the file for a peer).
            const bool refetching = !nothingToDo && CLIEngineQueue::requestRefetch(*record, false);
            record->exportToJson(names, *member, complete);
            if (refetching) {
                reportAsRefetched(*member);
            }
            if (placedForCaller && !CLIPlacedDownload::pathShownTo(*record, _cachePath(), getCaller())) {
                member->erase(QBFileAttributes::PATH.toString());
            }
        }
        reply.set(url, member);
    }
}

bool CLIAPIRequest::pollNeedsCaller(bool keepAlive) {
    const auto& function = getParameterValues(FUNCTION);
    if (function.size() != 1 || !QBEqualsI(function.front(), functionName(GET_FILE_ATTRIBUTES))) {
        return false;
    }
    // A connection kept for the polls that follow asks once, for all of them.
    if (keepAlive) {
        return true;
    }
    // The customer id as asked (its mapping comes later; a record under customer id 0 is found
    // with it too).
    const int cid = getSingleIntParameter(CID);
    const std::string cachePath = _cachePath();
    for (const std::string& url : getParameterValues(URL)) {
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
        if (record && CLIPlacedDownload::atCallersPath(*record, cachePath)) {
            return true;
        }
    }
    return false;
}

void CLIAPIRequest::_getClientAttributes(QBJsonObject& reply) {
    reply.set("acceptedeula", new QBJsonBool(m_globalData.test(CLIGlobalData::EULA_ACCEPTED)));
    const bool online = m_globalData.test(CLIGlobalData::CONNECTED_TO_CN) ||
                        m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) == 1;
    reply.set("isonline", new QBJsonBool(online));
    reply.set("sharerate", number(m_globalData.calc64(CLIGlobalData::SEND_CURRENT_BYTES_SEC)));
    reply.set("downloadrate", number(m_globalData.calc64(CLIGlobalData::RECV_CURRENT_BYTES_SEC)));
    reply.set("version", new QBJsonNumber(static_cast<double>(_clientBinVersion())));
    reply.set("executableversion", new QBJsonString(CLIGlobalData::COMPONENT_VERSION));
    reply.set("configurationversion", new QBJsonString(CLIConfig::getConfigurationVersion(m_config)));
    // user.dat may have changed since the last call; an unreadable one keeps the values held.
    (void)m_globalData.updateUserSettings();
    reply.set("uploadspauseduntil",
              number(m_globalData.calc64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME)));
    reply.set("peeruploadratio", number(m_globalData.calc64(CLIGlobalData::USER_SETTING_PEER_RATIO)));
    reply.set("uninstallMsgSent", new QBJsonBool(m_globalData.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT)));
}

uint64_t CLIAPIRequest::_clientBinVersion() {
    const std::string text = CLIConfig::ClientBinId.getString(m_config);
    uint64_t value = 0;
    if (QBHexToUInt64(value, text) && value <= kMaxClientBinId) {
        return value;
    }
    QBLOG(CLI_API_REQUEST, WARN, "Invalid ClientBinId [", text, "]; converted to out-of-range integer ",
          static_cast<unsigned long long>(value), "; assuming 0");
    return 0;
}

void CLIAPIRequest::_getPerformanceAttributes(QBJsonObject& reply) {
    double cpu = -1;
    if (!CLIConfig::DisableGetPerformanceAttributes.test(m_config)) {
        const double sample = m_globalData.getSystemCpuPercent();
        cpu = sample < 0 || std::isnan(sample) ? -1 : std::ceil(sample);
    }
    reply.set("cpu", new QBJsonNumber(cpu));
}
