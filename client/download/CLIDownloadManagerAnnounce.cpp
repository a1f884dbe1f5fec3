// Announcing files to the control plane: which records may be offered to other clients, the
// ADD and REMOVE messages (paced by the message throttler), READD requests with their delay queue
// and serial filter, fragments of one stream kept under their master version, and the peer
// upload ratio.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "CLIAddReason.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIMessageThrottler.h"
#include "CLISharedData.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBHex.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTime.h"
#include "QBUrl.h"

namespace {

constexpr const char* ADD_MESSAGE = "QBP/1.0 CLI_CN_ADD";
constexpr const char* ADD2_MESSAGE = "QBP/1.0 CLI_CN_ADD2";
constexpr const char* REMOVE_MESSAGE = "QBP/1.0 CLI_CN_REMOVE";
constexpr const char* REMOVE2_MESSAGE = "QBP/1.0 CLI_CN_REMOVE2";

using Record = CLIFileAttributes;

// size × ratio; a product beyond 64 bits counts as the largest value (no upload reaches it).
int64_t ratioLimit(int64_t size, int64_t ratio) {
    // The builtin reports overflow instead of letting signed arithmetic overflow, which would be
    // undefined. A size of 1000 with ratio 3 gives 3000.
    int64_t limit = 0;
    if (__builtin_mul_overflow(size, ratio, &limit)) {
        return INT64_MAX;
    }
    return limit;
}

// A READD's delay ("DelayMsec") in microseconds; one beyond the 64-bit range of them is held at
// its end (the largest never comes).
int64_t readdDelayUsec(const QBData& readd) {
    // A delay of 1500 becomes 1500000. The sign survives at both ends: an overflowing negative
    // delay becomes INT64_MIN, not a large wait.
    const int64_t msec = readd.getInt64("DelayMsec");
    int64_t usec = 0;
    if (__builtin_mul_overflow(msec, 1000, &usec)) {
        return msec > 0 ? INT64_MAX : INT64_MIN;
    }
    return usec;
}

// The same message under another first line.
QBData withMethod(const QBData& message, const std::string& method) {
    // Keeps everything from the first line break on, the break included, and puts the new method
    // before it. The headers thus pass through unchanged, and the original message is not
    // modified.
    const std::string text = message.serialize();
    QBData renamed;
    renamed.deserialize(method + text.substr(text.find("\r\n")), false);
    return renamed;
}

}  // namespace

// Returns a list of shared pointers, which keeps the records alive while a caller loops over them.
// Without a file collection the list is empty, so the lookups find nothing and the bulk operations
// end early.
std::list<std::shared_ptr<CLIFileAttributes>> CLIDownloadManager::_recordsInKeyOrder() {
    if (_fileCollection == nullptr) {
        return {};
    }
    return CLIEngineQueue::recordsInKeyOrder(*_fileCollection);
}

// The conditions that hold for all files alike. _addFiles tests them once to avoid a useless run,
// and _addFile tests them again for each record.
bool CLIDownloadManager::canAddFiles(CLIGlobalData& globalData) {
    if (!globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Offline, so not adding files");
        return false;
    }
    if (!globalData.test(CLIGlobalData::EULA_ACCEPTED)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not adding files because EULA not accepted.");
        return false;
    }
    if (globalData.checkIfUploadsPausedPerUserSetting() != 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not adding files because uploading is paused.");
        return false;
    }
    return true;
}

// Announces one record, if allowed, and notes that it did. True means an ADD was queued, not that
// it has been sent; false means nothing was queued.
bool CLIDownloadManager::_addFile(const AddReason& reason, bool completed, int64_t region,
                                  CLIFileAttributes& record) {
    const std::string url = record.getString(Record::URL);
    // With the QBP port disabled and Mega not enabled, no peer could fetch the file, so announcing
    // it would be pointless.
    const bool neitherTransport =
        CLIConfig::disableqbpport.test(_config) && !CLIConfig::enablemega.test(_config);
    if (!canAddFiles(_globalData) || !CLIEngineQueue::isFileShareable(record, _globalData) ||
        neitherTransport) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not adding file for url '", url, "'");
        return false;
    }

    const int64_t progress = record.calc64(Record::PROGRESS);
    QBData message;
    // The two mechanisms identify a file differently: ADD2 carries integrity headers, ADD carries
    // customer id and URL. If the integrity headers cannot be added, the method leaves before any
    // bookkeeping changes.
    if (record.test(Record::NEW_DOWNLOAD_MECHANISM)) {
        message = QBData(ADD2_MESSAGE);
        if (!CLIEngineQueue::addCnCommandIntegrityHeaders(&record, message)) {
            return false;
        }
    } else {
        const int64_t cid = record.calc64(Record::CID);
        // The older message names the file by customer id and URL, so a record without a positive
        // id cannot be announced.
        if (cid <= 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Not Adding '", url, "' with progress ", progress,
                  "B and wrong cid '", cid, "!");
            return false;
        }
        message = QBData(ADD_MESSAGE);
        message.setValue("Cid", cid);
        message.setValue("Url", url);
        const std::string authToken = record.getString(Record::AUTH_TOKEN);
        if (!authToken.empty()) {
            message.setValue("Auth", authToken);
        }
    }

    // Compares addresses, not contents: the reason counts as a READD only if the caller passes the
    // AddReason::READD object itself, not a copy.
    const bool isReadd = &reason == &AddReason::READD;
    const std::string master = record.getString(Record::INTEGRITY_MASTER_VERSION);
    // A record outside a stream remembers its announcement in its own ADDED flag. Only a READD is
    // held back by that flag; with other reasons the file is announced again.
    if (master.empty()) {
        if (record.test(Record::ADDED) && isReadd) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not adding '", url, "' with progress ",
                  QBBytesToString(progress), " since it is added already");
            return false;
        }
        record.setBool(Record::ADDED, true);
    } else {
        // Must be read before the next line, because operator[] creates the entry and the master
        // version would then always look added.
        const bool masterAdded = _addedMasterVersions.count(master) != 0;
        // The fragment is recorded even if the READD is refused just below, as eraseMasterVersion
        // must know every shareable fragment before it lets the stream be removed.
        _addedMasterVersions[master].insert(record.getString(Record::INTEGRITY_VERSION));
        if (masterAdded && isReadd) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not adding '", url,
                  " since its master version was added already");
            return false;
        }
    }

    message.setValue("Completed", completed ? 1 : 0);
    message.setValue("TransId", record.calc64(Record::TRANS_ID));
    message.setValue("AddReason", reason.toString());
    // A negative region, such as the -1 of an unfiltered run, means none, and the header is left
    // out.
    if (region >= 0) {
        message.setValue("Region", region);
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Adding '", url, "' with progress ", progress, "B");
    _messageThrottler->queueCommand(message.serialize());
    return true;
}

void CLIDownloadManager::_removeFile(CLIFileAttributes& record) {
    QBData message(record.test(Record::NEW_DOWNLOAD_MECHANISM) ? REMOVE2_MESSAGE : REMOVE_MESSAGE);
    // Runs before the bookkeeping is touched: if the headers cannot be built, the file stays
    // marked as added and a later removal can still go out.
    if (!CLIEngineQueue::addRemoveFileCommandHeaders(message, record, _globalData)) {
        return;
    }
    const std::string url = record.getString(Record::URL);
    const std::string master = record.getString(Record::INTEGRITY_MASTER_VERSION);
    // Mirrors _addFile: the ADDED flag decides for a single file, the master version table for a
    // fragment. In both cases a REMOVE goes out only for something announced before, and for a
    // stream only with its last fragment.
    if (master.empty()) {
        if (!record.test(Record::ADDED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not removing '", url, " since it is not added.");
            return;
        }
        record.setBool(Record::ADDED, false);
    } else if (!eraseMasterVersion(record.getString(Record::INTEGRITY_VERSION), master)) {
        return;
    }
    sendRemoveFileCommandToCn(message, url);
}

void CLIDownloadManager::_removeFiles() {
    // While offline the call returns before any record is touched, so the added marks stay as they
    // are.
    if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Offline, so not removing any files");
        return;
    }
    const auto records = _recordsInKeyOrder();
    if (records.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No files to remove.");
        return;
    }
    for (const auto& record : records) {
        _removeFile(*record);
    }
}

void CLIDownloadManager::_onREMOVEFILE(QBData& message) {
    const std::string subId = message.getValue("FileSubId");
    const std::string fileId = message.getValue("FileId");
    // For a fragment the table decides: while other fragments of the stream are still shareable,
    // or if the stream was not added, no REMOVE is passed on.
    if (!subId.empty() && !eraseMasterVersion(fileId, subId)) {
        return;
    }
    // Read from the incoming message, because the URL is taken out of the outgoing one below but
    // is still wanted for the log.
    const std::string url = message.getValue("Url");
    QBData removal;
    // The presence of the key picks the message form. REMOVE2 identifies the file by its id, so
    // the customer id and URL of the older form are stripped; REMOVE keeps all headers.
    if (message.hasKey("FileId")) {
        removal = withMethod(message, REMOVE2_MESSAGE);
        removal.removeValue("Cid");
        removal.removeValue("Url");
    } else {
        removal = withMethod(message, REMOVE_MESSAGE);
    }
    sendRemoveFileCommandToCn(removal, url);
}

void CLIDownloadManager::sendRemoveFileCommandToCn(const QBData& message, const std::string& url) {
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Removing URL '", url, "'");
    // Goes through the same throttler as the ADD messages, so that both kinds share its pacing.
    _messageThrottler->queueCommand(message.serialize());
}

// Takes one fragment out of its stream and returns true only if it was the last, which is the
// caller's signal to send a REMOVE. With fragments A and B added, erasing A returns false and
// erasing B returns true.
bool CLIDownloadManager::eraseMasterVersion(const std::string& version, const std::string& master) {
    auto it = _addedMasterVersions.find(master);
    if (it == _addedMasterVersions.end()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not removing '", master, ":", version, "  since it is not added.");
        return false;
    }
    // Erasing a version that is not in the set does nothing; the result then depends on what else
    // the set holds.
    it->second.erase(version);
    if (!it->second.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not REMOVE '", master, ":", version, "' since other ",
              it->second.size(), " fragments in the same stream are shareable.");
        return false;
    }
    // The empty set is removed with its key. The presence of a key thus means that at least one
    // fragment is announced, which _addFile relies on when it counts the master version.
    _addedMasterVersions.erase(it);
    return true;
}

// Compares the bytes sent to peers with size times ratio and stores the outcome in the record, so
// calling it has a side effect. The flag is also cleared here, which is how sharing resumes after
// the limit is raised.
bool CLIDownloadManager::_checkPeerRatioExceeded(CLIFileAttributes& record) {
    int64_t globalRatio = _globalData.calc64(CLIGlobalData::MAX_UL_DL_RATIO);
    // Zero in the global data means unset and falls back to the configuration. A negative value is
    // kept and later means no limit.
    if (globalRatio == 0) {
        globalRatio = CLIConfig::MaxUploadRatio.calc64(_config);
    }
    const int64_t userRatio = _globalData.calc64(CLIGlobalData::USER_SETTING_PEER_RATIO);
    const int64_t sent = record.calc64(Record::PEER_SENT);
    const int64_t size = record.calc64(Record::SIZE);
    // Used in the log lines only. The division rounds down, and the divisor of 1 for an unknown
    // size prevents a division by zero.
    const int64_t current = sent / (size == 0 ? 1 : size);
    const std::string url = record.originUrl();

    bool exceeded = false;
    // Without a size no limit can be computed, so the file is treated as not exceeded whatever has
    // been sent.
    if (size == 0) {
        if (record.test(Record::PEER_RATIO_EXCEEDED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "File size unknown yet we're in ratio exceeded state for '",
                  url, "', very odd.");
        }
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No peer UL/DL ratio set for '", url,
              "', enabling peer uploads for this file.");
    } else if (userRatio > 0) {
        // A positive user setting replaces the global ratio, even if it is the more generous one.
        // Reaching the limit counts as exceeding it: with size 1000 and ratio 3, 2999 bytes sent
        // are allowed and 3000 are not.
        exceeded = sent >= ratioLimit(size, userRatio);
        if (!exceeded) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Under user-specified peer UL/DL ratio (", userRatio, ") for '",
                  url, "', current: ", current, ", re-enabling peer uploads for this file.");
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "User-specified peer UL/DL ratio (", userRatio,
                  ") exceeded for '", url, "', current: ", current,
                  ", disabling peer uploads for this file.");
        }
    } else if (globalRatio <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No peer UL/DL ratio set for '", url,
              "', enabling peer uploads for this file.");
    } else {
        // Reached only when the user has set no positive ratio and the global one is positive. The
        // limit is inclusive here as well.
        exceeded = sent >= ratioLimit(size, globalRatio);
        if (!exceeded) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Under global peer UL/DL ratio (", globalRatio, ") for '", url,
                  "', current: ", current, ", enabling peer uploads for this file.");
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Global peer UL/DL ratio (", globalRatio, ") exceeded for '",
                  url, "', current: ", current, ", disabling peer uploads for this file.");
        }
    }
    record.setBool(Record::PEER_RATIO_EXCEEDED, exceeded);
    return record.test(Record::PEER_RATIO_EXCEEDED);
}

void CLIDownloadManager::_onREADD(QBData& message) {
    if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Offline, ignoring readd of files");
        return;
    }
    const int64_t delayMsec = message.getInt64("DelayMsec");
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received READD: ", message.serialize());
    // Takes effect at once, even if the READD itself is delayed.
    _globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC,
                         message.getInt64("ThrottlingAddRemoveUSec"));
    // A READD without delay is carried out immediately and does not wait for those already queued.
    if (delayMsec == 0) {
        _addFiles(AddReason::READD, message.getValue("Serials"), message.getInt64("NumSerial"),
                  message.getInt64("Region"));
        return;
    }
    const int64_t delayUsec = readdDelayUsec(message);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Delay set for this READD for: ", QBTime::durationToString(delayUsec));
    // Only the first queued message starts the alarm; restarting it for later ones would keep
    // pushing the first back. Later delays count from the moment their predecessor is processed:
    // with delays of 5 and 2 seconds, the second runs about 7 seconds after the first was queued.
    if (_readdQueue.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "First queued READD, setting timer.");
        _readdAlarm.duration = delayUsec;
        _readdAlarm.restart();
    }
    _readdQueue.push_back(message);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "New READD queue size: ", _readdQueue.size());
}

void CLIDownloadManager::_processReaddQueue() {
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Processing READD queue, size: ", _readdQueue.size());
    if (_readdQueue.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Odd, READD alarm fired with no queued READDs.");
        _readdAlarm.duration = 0;
        return;
    }
    // A copy is needed, because pop_front destroys the element. The message is gone from the queue
    // whatever _addFiles does with it, so a READD that comes due while offline is not tried again.
    const QBData readd = _readdQueue.front();
    _readdQueue.pop_front();
    _addFiles(AddReason::READD, readd.getValue("Serials"), readd.getInt64("NumSerial"),
              readd.getInt64("Region"));
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "READD queue processed, size is now: ", _readdQueue.size());
    if (_readdQueue.empty()) {
        _readdAlarm.duration = 0;
        return;
    }
    // The alarm always carries the delay of the message now at the front, so one alarm serves the
    // whole queue.
    const int64_t nextDelayUsec = readdDelayUsec(_readdQueue.front());
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
          "Will process queue again in: ", QBTime::durationToString(nextDelayUsec));
    _readdAlarm.duration = nextDelayUsec;
    _readdAlarm.restart();
}

// Announces all records, or only those whose serial is asked for. Records over their upload ratio
// are passed over in both cases.
void CLIDownloadManager::_addFiles(const AddReason& reason, const std::string& serials, int64_t numSerial,
                                   int64_t region) {
    if (!canAddFiles(_globalData)) {
        return;
    }
    std::vector<std::string> pieces;
    QBSplitList(serials, ",", pieces, false, true);
    // A set, so a serial listed twice counts once.
    std::set<int64_t> wanted;
    for (const std::string& piece : pieces) {
        wanted.insert(QBStringToUInt(piece.c_str()));
    }
    // Only two forms are accepted: no serials with NumSerial 0 and Region -1, or serials with a
    // nonzero NumSerial and a region of 0 or more. This also guarantees that the modulo below
    // never divides by zero, and that a nonzero numSerial means the filter is on.
    const bool valid = wanted.empty() ? numSerial == 0 && region == -1 : numSerial != 0 && region >= 0;
    if (!valid) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid READD request.  Serials = [", serials,
              "], NumSerial=", numSerial, ", Region=", region, ".");
        return;
    }
    if (wanted.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Adding all files, ADD reason is ", reason.toString());
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Adding files for DN serials [", serials, "' with NumSerial '",
              numSerial, "' in region '", region, "', ADD reason is ", reason.toString(), ".");
    }
    const auto records = _recordsInKeyOrder();
    if (records.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No files to add, done.");
        return;
    }

    std::set<std::string> mastersAdded;  // in this run
    for (const auto& record : records) {
        const std::string master = record->getString(Record::INTEGRITY_MASTER_VERSION);
        if (numSerial != 0) {
            std::string serialKey;
            if (record->test(Record::NEW_DOWNLOAD_MECHANISM)) {
                // Fragments use the master version where there is one, so all fragments of a
                // stream fall under the same serial. The older mechanism uses the file hash.
                serialKey = master.empty() ? record->getString(Record::INTEGRITY_VERSION) : master;
            } else {
                serialKey = record->getString(Record::HASH);
            }
            // In a filtered run one announced fragment is enough for its stream. A record without
            // a key has no serial and cannot match.
            if ((!master.empty() && mastersAdded.count(master) != 0) || serialKey.empty()) {
                continue;
            }
            // A negative value marks a key that cannot be read as hex. It must be dropped before
            // the modulo, whose result would be negative too.
            const int64_t value = QBHexPrefixToInt64(serialKey);
            if (value < 0) {
                QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Illegal hash '", serialKey, "'.");
                continue;
            }
            // The record belongs to the serial left over by the division: a value of 23 with
            // NumSerial 10 gives 3, so it is announced for Serials "3,7" but not for "4".
            if (wanted.count(value % numSerial) == 0) {
                continue;
            }
        }
        if (_checkPeerRatioExceeded(*record)) {
            continue;
        }
        // States are compared by address, as each state is a single shared object.
        const bool completed = &record->getState() == &QBFileState::S_COMPLETE;
        // The master version is noted only after a successful announcement, so if one fragment is
        // refused, a later one of the same stream still gets its chance.
        if (_addFile(reason, completed, region, *record) && !master.empty()) {
            mastersAdded.insert(master);
        }
    }
}

// Forgets all announcements in the three places that hold them: the throttler, the master version
// table and the ADDED flags. If one were left out, a later READD could be refused for a file that
// counts as added.
void CLIDownloadManager::clearAdded() {
    _messageThrottler->clear();
    _addedMasterVersions.clear();
    const auto records = _recordsInKeyOrder();
    if (records.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No files, done.");
        return;
    }
    for (const auto& record : records) {
        record->setBool(Record::ADDED, false);
    }
}

std::shared_ptr<CLIFileAttributes> CLIDownloadManager::_lookupFileByVersion(const std::string& version) {
    // An empty version (a peer's empty "FileId") would match every record without integrity
    // data, of any customer.
    if (version.empty()) {
        return nullptr;
    }
    // The comparison is exact, letter case included. If several records share a version, the first
    // in key order is returned.
    for (const auto& record : _recordsInKeyOrder()) {
        if (record->getString(Record::INTEGRITY_VERSION) == version) {
            return record;
        }
    }
    return nullptr;
}

std::shared_ptr<CLIFileAttributes> CLIDownloadManager::_lookupDownloadingFileByMasterVersion(
    const std::string& master) {
    // As for versions: an empty master version would match every record of no stream.
    if (master.empty()) {
        return nullptr;
    }
    // Being in the stream is not enough: fragments that are not downloading are passed over, since
    // the caller wants a file that can use a helper connection now.
    for (const auto& record : _recordsInKeyOrder()) {
        if (record->getString(Record::INTEGRITY_MASTER_VERSION) == master &&
            CLIEngineQueue::isFileDownloading(record.get())) {
            return record;
        }
    }
    return nullptr;
}
