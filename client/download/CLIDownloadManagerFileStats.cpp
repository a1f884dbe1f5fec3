// The download file object: how a download reports on itself. The record of every finished
// source transfer, the DLSTAT statistics and the initiate message for the control plane (queued
// in the client-wide list that the online manager sends), and the state reports that the
// housekeeping thread carries to the origin as HEAD requests.

#include <algorithm>
#include <vector>

#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPauseReason.h"
#include "CLISharedData.h"
#include "QBFileState.h"
#include "QBHex.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBString.h"
#include "QBTimeClock.h"

using StoredRecord = QBFileAttributes;

namespace {

// Indexed by the report code, so the order must follow the SR_ codes from SR_START to SR_ERROR.
// _sendStateReport checks the range before a code gets here.
constexpr const char* STATE_REPORT_NAMES[] = {"Start",      "Resume",   "Pause", "Integrity",
                                              "DLComplete", "Complete", "Error"};
constexpr int32_t UNRECOGNIZED_STATUS = 100;
// The reported value of source statuses 1 to 16.
constexpr int32_t STATUS_VALUES[] = {60, 71, 76, 72, 80, 81, 82, 83, 84, 85, 86, 90, 73, 74, 75, 77};
constexpr int32_t FENNIC_STATUS_OFFSET = 40;

// Puts the separator between entries, not after them. An empty entry added to an empty list leaves
// no trace, so the list then stays one entry shorter than its neighbours.
void appendListEntry(std::string& list, const std::string& entry) {
    if (!list.empty()) {
        list += ", ";
    }
    list += entry;
}

size_t countEntries(const std::string& list) {
    std::vector<std::string> entries;
    QBSplitList(list, ",", entries, false, true);
    return entries.size();
}

// Adds the content bytes back up from the text list, since recordTransfer keeps no running sum of
// them across all kinds of source.
int64_t sumEntries(const std::string& list) {
    std::vector<std::string> entries;
    QBSplitList(list, ",", entries, false, true);
    int64_t sum = 0;
    for (const std::string& entry : entries) {
        sum += QBStringToInt64(entry);
    }
    return sum;
}


}  // namespace

// ---------------------------------------------------------------- finished transfers

int32_t CLIDownloadManager::File::transferStatusValue(int32_t status, bool fennic) {
    int32_t value = UNRECOGNIZED_STATUS;
    // Statuses count from 1 and the table from 0: status 3 reads index 2 and gives 76, which
    // becomes 36 for a Fennic source.
    if (status >= 1 && status <= static_cast<int32_t>(std::size(STATUS_VALUES))) {
        value = STATUS_VALUES[status - 1];
    }
    if (fennic && status != UNRECOGNIZED_STATUS) {
        value -= FENNIC_STATUS_OFFSET;
    }
    return value;
}

// Books one finished transfer. It adds one entry to each of four parallel lists, where the same
// position means the same transfer, raises the byte counters, and lets the status drive the error
// handling. _sendDLSTAT reports lists and counters later.
void CLIDownloadManager::File::recordTransfer(const std::string& name, int64_t contentBytes,
                                              int64_t totalBytesReceived, int64_t totalBytesSent,
                                              int64_t timeUs, int32_t status, bool fennic, bool http) {
    // The warning does not end the call: the transfer is still booked, with the value
    // transferStatusValue gives it.
    if (status < 1 || status > static_cast<int32_t>(std::size(STATUS_VALUES))) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Source '", name,
              "' recording trasfer with unrecognized status #", status, ", ignoring.");
    }
    const int32_t value = transferStatusValue(status, fennic);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Source '", name, "' finished transfer with '", value, "'");
    // Status 1 is the one that counts as success. A failure in simple mode is left pending with
    // the raw status, not with the mapped value that goes into the list.
    if (_simpleMode && status != 1) {
        _pendingSimpleModeFailure = true;
        _simpleModeFailureStatus = status;
    }
    // A success wipes the count, so handleNonFatalHttpError measures errors in a row: two
    // failures, a success and another failure leave 1.
    if (http && status == 1) {
        _nonFatalHttpErrorCount = 0;
    }
    // The result can be ignored, because a needed switch to simple mode has already been requested
    // inside the call.
    if (http && status != 1) {
        handleNonFatalHttpError();
    }
    appendListEntry(_dlstatSourceNameList, name);
    appendListEntry(_dlstatSourceContentBytesReceivedList, std::to_string(contentBytes));
    // The list holds whole milliseconds, so 1500900 microseconds become 1500. _dlstatPeerTime
    // below stays in microseconds and is divided when it is sent.
    appendListEntry(_dlstatSourceTimeList, std::to_string(timeUs / 1000));
    appendListEntry(_dlstatSourceStatusList, std::to_string(value));
    _dlstatTotalBytesReceived += totalBytesReceived;
    _dlstatTotalBytesSent += totalBytesSent;
    // A name that is a valid GUID marks the transfer as a peer's. Other names count in the totals
    // alone.
    if (QBIsValidGuid(name)) {
        _dlstatPeerTime += timeUs;
        _dlstatPeerContentBytesReceived += contentBytes;
        _dlstatPeerTotalBytesReceived += totalBytesReceived;
    }
}

// ---------------------------------------------------------------- DLSTAT

void CLIDownloadManager::File::_expectListLengths() const {
    // Lists of different lengths are reported as they are.
    const size_t names = countEntries(_dlstatSourceNameList);
    // The name list is the yardstick for the other three. The texts call the lists by names close
    // to those in the message, not by the member names.
    const std::pair<const std::string*, const char*> others[] = {
        {&_dlstatSourceContentBytesReceivedList,
         "peerGUIDList.size() == peerContentBytesReceivedList.size()"},
        {&_dlstatSourceTimeList, "peerGUIDList.size() == peerTimeList.size()"},
        {&_dlstatSourceStatusList, "peerGUIDList.size() == peerStatusList.size()"},
    };
    for (const auto& [list, condition] : others) {
        if (countEntries(*list) != names) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Expected condition false. (", condition, ")");
        }
    }
}

// Builds and queues the statistics. With deltasOnly the message holds just what changed since the
// previous one; otherwise totals, state and the transfer lists follow. Building it changes the
// record: the PREV_ values move up, the first and last byte counts go back to 0, and stored
// reasons are used up. A second call therefore gives a different message.
void CLIDownloadManager::File::_sendDLSTAT(bool deltasOnly, const std::string& reason) {
    CLIFileAttributes& record = *m_fileAttr;
    const bool newMechanism = _isNewMechanism();
    // On the old mechanism a download without a search reports nothing. The return comes before
    // the PREV_ values move, so its bytes stay in the next deltas.
    if (!newMechanism && _searchCount == 0) {
        return;
    }
    const int64_t verified = record.calc64(StoredRecord::VERIFIED_BYTES);
    const int64_t failed = record.calc64(StoredRecord::FAILED_BYTES);
    const int64_t totalRecv = record.calc64(StoredRecord::TOTAL_RECV);
    const int64_t peerRecv = record.calc64(StoredRecord::PEER_RECV);
    const int64_t peerDelta = peerRecv - record.calc64(StoredRecord::PREV_PEER_RECV);
    const int64_t hashedDelta = verified - record.calc64(StoredRecord::PREV_VERIFIED_BYTES);
    const int64_t failedDelta = failed - record.calc64(StoredRecord::PREV_FAILED_BYTES);
    // Origin bytes are what is left of the total after the peers' share: a total that rose from
    // 400 to 1000 while peer bytes rose from 200 to 500 gives 600 - 300 = 300.
    const int64_t originDelta = (totalRecv - record.calc64(StoredRecord::PREV_TOTAL_RECV)) - peerDelta;
    // Stored after all four deltas are taken; any earlier, the differences would come out as 0.
    record.setInt64(StoredRecord::PREV_TOTAL_RECV, totalRecv);
    record.setInt64(StoredRecord::PREV_PEER_RECV, peerRecv);
    record.setInt64(StoredRecord::PREV_VERIFIED_BYTES, verified);
    record.setInt64(StoredRecord::PREV_FAILED_BYTES, failed);

    // Turns false if the new mechanism cannot add its integrity headers. The message is then still
    // put together but not queued.
    bool headBuilt = true;
    QBData message;
    if (newMechanism) {
        message = QBData("DLSTAT");
        message.setValue("Timestamp", QBGetTimeUsec());
        headBuilt = CLIEngineQueue::addCnCommandIntegrityHeaders(&record, message);
    } else {
        message = QBData("QBP/1.0 CLI_CN_DLSTAT");
        message.setValue("Cid", static_cast<int64_t>(_cid));
        message.setValue("Url", _url);
    }
    message.setValue("ApiVersion", record.getString(StoredRecord::API_VERSION));
    message.setValue("TransId", record.calc64(StoredRecord::TRANS_ID));
    message.setValue("HashedContentBytesDelta", hashedDelta);
    message.setValue("HashFailedContentBytesDelta", failedDelta);
    message.setValue("OriginContentBytesDelta", originDelta);
    message.setValue("PeerContentBytesDelta", peerDelta);
    message.setValue("FirstByteCountDelta", record.calc64(StoredRecord::FIRST_BYTE_COUNT));
    message.setValue("LastByteCountDelta", record.calc64(StoredRecord::LAST_BYTE_COUNT));
    // These two have no PREV_ value. Setting them to 0 once they are in the message is what makes
    // them deltas.
    record.setInt64(StoredRecord::FIRST_BYTE_COUNT, 0);
    record.setInt64(StoredRecord::LAST_BYTE_COUNT, 0);
    message.setValue("ContentType", record.getString(StoredRecord::CONTENT_TYPE));
    if (record.test(StoredRecord::ORIGIN_ONLY)) {
        message.setValue("RequestedEdgeOnly", 1);
    }
    if (deltasOnly) {
        message.setValue("DeltasOnly", 1);
    } else {
        // The new mechanism leaves these two out; its identifying headers were added at the top.
        if (!newMechanism) {
            message.setValue("Hash", record.getString(StoredRecord::HASH));
            message.setValue("Filesize", record.calc64(StoredRecord::SIZE));
        }
        // Measured from the start of the Contigutron, so a download without one, such as one that
        // never left simple mode, reports 0 here.
        const int64_t elapsed =
            _contigutronScheduler ? QBGetTimeUsec() - _contigutronScheduler->getStartTime() : 0;
        record.increment(StoredRecord::TIME_TAKEN, elapsed);
        record.increment(StoredRecord::TOTAL_RECV_WITH_OVERHEAD, _dlstatTotalBytesReceived);
        const double startTime = record.getData().getDouble(StoredRecord::START_TIME.toString());
        message.setValue("StartTime", QBToString(startTime, 3));
        const QBFileState& state = record.getState();
        // A file being moved already has all its content, so it counts as finished and is reported
        // with the external state of COMPLETE.
        const bool finished = &state == &QBFileState::S_COMPLETE || &state == &QBFileState::S_MOVING;
        message.setValue("Status", &state == &QBFileState::S_MOVING
                                       ? QBFileState::S_COMPLETE.getExternalFileState()
                                       : state.getExternalFileState());
        // From here on many values come in pairs: the plain field covers what this File object has
        // counted, and the V2 field takes the running total from the record. TIME_TAKEN and
        // TOTAL_RECV_WITH_OVERHEAD were raised above so that their V2 fields include the current
        // run.
        message.setValue("HashedContentBytes", _dlstatHashedContentBytesReceived);
        message.setValue("HashedContentBytesV2", verified);
        message.setValue("HashFailedContentBytes", failed);
        message.setValue("ContentBytes", sumEntries(_dlstatSourceContentBytesReceivedList));
        message.setValue("ContentBytesV2", totalRecv);
        message.setValue("TotalBytes", _dlstatTotalBytesReceived);
        message.setValue("TotalBytesV2", record.calc64(StoredRecord::TOTAL_RECV_WITH_OVERHEAD));
        message.setValue("Time", elapsed / 1000);
        message.setValue("TimeV2", record.calc64(StoredRecord::TIME_TAKEN) / 1000);
        message.setValue("PeerContentBytes", _dlstatPeerContentBytesReceived);
        message.setValue("PeerContentBytesV2", peerRecv);
        message.setValue("PeerTotalBytes", _dlstatPeerTotalBytesReceived);
        message.setValue("PeerTime", _dlstatPeerTime / 1000);
        _expectListLengths();
        message.setValue("PeerGUIDList", _dlstatSourceNameList);
        message.setValue("PeerContentByteList", _dlstatSourceContentBytesReceivedList);
        message.setValue("PeerTimeList", _dlstatSourceTimeList);
        message.setValue("PeerStatusList", _dlstatSourceStatusList);
        std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
        const bool parsed =
            QBMegaUtilsParseConnectivity(_globalData.getString(CLIGlobalData::MEGA_ADDRESS), prefix,
                                         firstClass, firstAddress, secondClass, secondAddress);
        // Without a usable address, or with an empty second class, the field is still sent, with a
        // fixed fallback value.
        message.setValue("NatType",
                         parsed && !secondClass.empty() ? secondClass : std::string("unknown:udp"));
        message.setValue("NumHashFailures", static_cast<int64_t>(_numHashFailures));
        if (&state == &QBFileState::S_UNKNOWN) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Got S_UNKNOWN state.");
        }
        if (!reason.empty()) {
            // A reason that does not fit the state is logged but sent all the same.
            if (&state != &QBFileState::S_PAUSED && &state != &QBFileState::S_DISCONNECTED) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Pause reason set to '", reason,
                      "', but state isn't PAUSED or DISCONNECTED.");
            }
            message.setValue("PauseReason", reason);
        }
        if (&state == &QBFileState::S_DOWNLOADING) {
            // A resumed download reports the pause it came back from, once.
            const std::string stored = record.getString(StoredRecord::PAUSE_REASON);
            if (!stored.empty()) {
                message.setValue("PauseReason", stored);
                record.erase(StoredRecord::PAUSE_REASON);
            }
        } else if (!finished) {
            // Reached in states that are neither downloading nor finished, so for a pause as well
            // as for an error, and sent even when empty. Erasing it keeps an old failure out of
            // later reports.
            message.setValue("ExtraInfo", record.getString(StoredRecord::EXTRA_FAILURE_INFO));
            record.erase(StoredRecord::EXTRA_FAILURE_INFO);
        }
    }
    if (headBuilt) {
        _globalData.onlineOnlyCommandListPushBack(message.serialize());
    }
}

// Tells the control plane that a download has begun, once per record. The early returns leave
// INITIATED unset, so a call that came before the signature was there can be followed by one that
// succeeds.
void CLIDownloadManager::File::sendInitiateMessageIfNeeded() {
    CLIFileAttributes& record = *m_fileAttr;
    if (record.test(StoredRecord::INITIATED)) {
        return;
    }
    if (record.getString(StoredRecord::INTEGRITY_SIGNATURE).empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "No signature for URL \"", record.getString(StoredRecord::URL),
              "\"");
        return;
    }
    QBData message("DLSTAT");
    message.setValue("Timestamp", QBGetTimeUsec());
    // The headers can fail, and a message without them is not queued.
    if (!CLIEngineQueue::addCnCommandIntegrityHeaders(&record, message)) {
        return;
    }
    message.setValue("Status", "INITIATED");
    message.setValue("TransId", record.calc64(StoredRecord::TRANS_ID));
    const std::string appName = record.getString(StoredRecord::APP_NAME);
    if (!appName.empty()) {
        message.setValue("AppNew", 1);
        message.setValue("AppName", appName);
    }
    message.setValue("APIVersion", record.getString(StoredRecord::API_VERSION));
    // Set after the last check that can stop the message, so the flag means that it was queued.
    record.setBool(StoredRecord::INITIATED, true);
    _globalData.onlineOnlyCommandListPushBack(message.serialize());
}

// ---------------------------------------------------------------- state reports

std::string CLIDownloadManager::File::_makeStateCookie(int32_t code, const std::string& reason) {
    // Puts together the cookie that carries one state report. The code picks the time that is
    // reported and the extra fields; the remaining fields come from the record. The code indexes
    // the name table, so the caller must have checked its range.
    CLIFileAttributes& record = *m_fileAttr;
    int64_t elapsedUs = 0;
    // A start reports 0. The end of the transfer reports the stored time plus the run of the
    // current Contigutron, and all other codes report the stored time alone.
    if (code == SR_DL_COMPLETE) {
        elapsedUs = record.calc64(StoredRecord::DOWNLOADING_TIME);
        if (_contigutronScheduler) {
            elapsedUs += QBGetTimeUsec() - _contigutronScheduler->getStartTime();
        }
    } else if (code != SR_START) {
        elapsedUs = record.calc64(StoredRecord::DOWNLOADING_TIME);
    }
    // The integer division drops what is below a millisecond before the value becomes seconds:
    // 12500900 microseconds turn into 12500 and then 12.5.
    const std::string seconds = QBToString(static_cast<double>(elapsedUs / 1000) / 1000.0, 2);
    // Reported as the position of the last byte, not as a count: 1000 bytes give 999. The lower
    // bound keeps 0 bytes at 0 instead of -1, so 0 and 1 byte look the same.
    const int64_t lastUnique = std::max<int64_t>(record.calc64(StoredRecord::UNIQUE_RECV) - 1, 0);
    const int64_t lastTotal = std::max<int64_t>(record.calc64(StoredRecord::TOTAL_RECV) - 1, 0);
    // Keeps the low 32 bits, which fill exactly the eight hex digits written below. The unsigned
    // cast gives a negative id a defined bit pattern.
    const auto transId = static_cast<uint64_t>(record.calc64(StoredRecord::TRANS_ID)) & 0xffffffffu;

    std::string extra;
    QBStringAppendAll(extra, "TransId=", QBFormatHex(transId, 8),
                      "_Guid=", _globalData.getString(CLIGlobalData::GUID),
                      "_IP=", _globalData.getString(CLIGlobalData::EXTERNAL_IP_ADDRESS));
    const int64_t failedBytes = record.calc64(StoredRecord::FAILED_BYTES);
    if (code == SR_PAUSE || code == SR_ERROR) {
        std::string text = reason;
        // The underscore separates the extra fields, so it must not occur inside a reason:
        // "disk_full" would go out as "diskfull".
        text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
        QBStringAppendAll(extra, "_Reason=", text);
    } else if (code == SR_INTEGRITY) {
        // Passing is the one result written here, which fits the caller: _sendEndStateReports
        // sends this code for finished downloads. Failed bytes are added when there were any along
        // the way.
        extra += "_Integrity=Pass";
        if (failedBytes != 0) {
            QBStringAppendAll(extra, "_FailedBytes=", failedBytes);
        }
    } else if (code == SR_COMPLETE) {
        if (failedBytes != 0) {
            QBStringAppendAll(extra, "_FailedBytes=", failedBytes);
        }
        const int64_t totalRecv = record.calc64(StoredRecord::TOTAL_RECV);
        const int64_t peerRecv = record.calc64(StoredRecord::PEER_RECV);
        // The peers' share in whole percent, rounded down: 300 of 900 bytes give 33. The test on
        // the total also rules out a division by zero, and without peer bytes the field is left
        // out.
        if (totalRecv > 1 && peerRecv != 0) {
            QBStringAppendAll(extra, "_PeerEff=", peerRecv * 100 / totalRecv);
        }
    }
    std::string cookie = "DlmState=\"3+0+";
    QBStringAppendAll(cookie, record.getString(StoredRecord::SRID), "+", seconds, "+", STATE_REPORT_NAMES[code],
                      "+", lastUnique, "+", lastTotal, "+", record.calc64(StoredRecord::SIZE), "+", extra, "\"");
    const std::string cookieString = record.getString(StoredRecord::COOKIE_STRING);
    // The caller's cookies go last, behind the closing quote. _sendStateReport relies on that
    // position to mask them in the log.
    if (!cookieString.empty()) {
        QBStringAppendAll(cookie, ";", cookieString);
    }
    return cookie;
}

// Sends one state report, holds it back or drops it. Reports are dropped if the settings disable
// them, queued in _queuedStateReports while the new mechanism has no settings yet, and otherwise
// passed on at once.
void CLIDownloadManager::File::_sendStateReport(int32_t code, const std::string& reason) {
    CLIFileAttributes& record = *m_fileAttr;
    const bool newMechanism = _isNewMechanism();
    // The disabling flag counts only together with GOT_SETTINGS; before that its value says
    // nothing about the origin's wish.
    if (newMechanism && record.test(StoredRecord::GOT_SETTINGS) && record.test(StoredRecord::DISABLE_STATE_REPORTS)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "State reports are disabled for object ", record.getKey());
        return;
    }
    // Must come before the cookie is built, because the code is used there as an index into
    // STATE_REPORT_NAMES.
    if (code < SR_START || code > SR_ERROR) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Invalid State report Code sent: ", code, ".Ignoring.");
        return;
    }
    const std::string cookie = _makeStateCookie(code, reason);
    // The log shows the report's own cookie; the caller's cookies behind it are masked.
    const std::string callers = record.getString(StoredRecord::COOKIE_STRING);
    // Cuts the tail only if the cookie really ends with the caller's text. The size test comes
    // first, so the subtraction cannot wrap below zero. With nothing to hide, the cookie is shown
    // whole.
    const std::string shown =
        !callers.empty() && cookie.size() > callers.size() &&
                cookie.compare(cookie.size() - callers.size(), callers.size(), callers) == 0
            ? cookie.substr(0, cookie.size() - callers.size()) + "*"
            : cookie;
    QBData message("STATEMSG");
    message.setValue("cidURL", QBFileAttributes::makeFileKey(_cid, _url));
    // The message carries the full cookie; the masked text is for the log lines alone.
    message.setValue("Cookie", cookie);
    if (newMechanism && !record.test(StoredRecord::GOT_SETTINGS)) {
        // The origin's settings decide whether it wants state reports at all.
        if (_queuedStateReports.size() >= MAX_QUEUED_STATE_REPORTS) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not enqueuing state reporting message: '", shown,
                  "' to URL '", _url, "', queue is full.");
            return;
        }
        _queuedStateReports.push_back(message);
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Enqueuing HEAD request state reporting message: '", shown,
              "' to URL '", _url,
              "', will be sent only after we know state reporting is enabled for this object.");
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Sending HEAD request state reporting message: '", shown,
          "' to URL '", _url, "'.");
    _sharedData.enqueue(CLISharedData::BRAIN_QUEUE, message.serialize());
}

// Sends Start or Resume, at most once per File object. SENT_SR_START_MSG in the record tells
// whether an earlier run has already sent Start, while _initialStateReportSent covers this object.
void CLIDownloadManager::File::_sendInitialStateReport() {
    CLIFileAttributes& record = *m_fileAttr;
    if (record.isInState(QBFileState::S_COMPLETE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
              "No initial state report required for files already in COMPLETE state");
        return;
    }
    // The cookie contains the size, so the report waits for it. This return leaves the flag unset,
    // and a later call can still send the report.
    if (_initialStateReportSent || record.calc64(StoredRecord::SIZE) <= 0) {
        return;
    }
    if (record.test(StoredRecord::SENT_SR_START_MSG)) {
        // If Start went out before and the download is not resuming, nothing is sent, yet the
        // report still counts as done below.
        if (record.test(StoredRecord::RESUMING)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Start state report is sent,so sending resume for ", _url);
            _sendStateReport(SR_RESUME, "");
        }
    } else {
        _sendStateReport(SR_START, "");
        record.setBool(StoredRecord::SENT_SR_START_MSG, true);
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Start state report sent for ", _url);
    }
    _initialStateReportSent = true;
}

// ---------------------------------------------------------------- the end of a download

void CLIDownloadManager::File::_sendFinishReports(const QBFileState& newState, const QBFileState& state,
                                                  const PauseReason& reason) {
    // An empty name makes _sendDLSTAT leave out the pause reason. The two states play different
    // parts below: state picks the kind of statistics, and newState decides whether an error is
    // reported.
    const std::string reasonName = &reason == &PauseReason::NONE ? std::string() : reason.toString();
    // A waiting download has no final figures to give, so it sends its deltas without state,
    // totals or lists.
    if (&state == &QBFileState::S_WAITING) {
        _sendDLSTAT(true, "");
    } else {
        _sendDLSTAT(false, reasonName);
    }
    // An error is whatever is not listed here, so a newly added QBFileState is reported as an
    // error until it joins this list. States are compared by address, as shared objects.
    const bool errorState = &newState != &QBFileState::S_PAUSED && &newState != &QBFileState::S_COMPLETE &&
                            &newState != &QBFileState::S_MOVING && &newState != &QBFileState::S_WAITING &&
                            &newState != &QBFileState::S_DISCONNECTED;
    if (errorState) {
        _sendStateReport(SR_ERROR, newState.toString());
        // Running out of disk space does not end the download: its next start is no new start.
        if (&newState != &QBFileState::S_INSUFFICIENT_DISK_SPACE) {
            // With the flag cleared, the next _sendInitialStateReport sends Start instead of
            // Resume.
            m_fileAttr->setBool(StoredRecord::SENT_SR_START_MSG, false);
        }
    }
}

void CLIDownloadManager::File::_sendEndStateReports(const QBFileState& state, const PauseReason& reason) {
    // A finished download sends Integrity before Complete. Error states match neither branch, as
    // _sendFinishReports reports those.
    if (&state == &QBFileState::S_COMPLETE || &state == &QBFileState::S_MOVING) {
        _sendStateReport(SR_INTEGRITY, "");
        _sendStateReport(SR_COMPLETE, "");
    } else if (&state == &QBFileState::S_PAUSED || &state == &QBFileState::S_DISCONNECTED) {
        // Without a reason the report still goes out, with an empty Reason field.
        _sendStateReport(SR_PAUSE, &reason == &PauseReason::NONE ? std::string() : reason.toString());
    }
}
