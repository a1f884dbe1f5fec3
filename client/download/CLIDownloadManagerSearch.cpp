// The engine's peer searches: the search messages it posts for the control plane, the results
// that come back (SEARCHRESULT of the old mechanism, CN_CLI_SEARCHRESULT2 of the new one), and
// the late results of a master version that no download runs yet.
#include <iterator>
#include <list>
#include <memory>
#include <string>

#include "ICLIHousekeeping.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBCheck.h"
#include "QBControlPlaneProtocol.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBHex.h"
#include "QBJsonData.h"
#include "QBJsonParse.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

using Record = CLIFileAttributes;
namespace Cp = QBControlPlaneProtocol;

constexpr const char* SEARCH_METHOD = "CLI_CN_SEARCH";
// Used for the log texts of _onSEARCHRESULT.
constexpr const char* SEARCH_RESULT_METHOD = "SEARCHRESULT";

}  // namespace

// Builds one search message in the form the record's mechanism asks for, queues it for the control
// plane, and for the new mechanism then hands over results that arrived before this download was
// started. Both forms share the fields from the result count on.
void CLIDownloadManager::sendSearch(int32_t numResults, const std::string& appName,
                                    const std::shared_ptr<CLIFileAttributes>& record) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, record != nullptr);
    const bool newMechanism = record->test(Record::NEW_DOWNLOAD_MECHANISM);
    const std::string url = record->getString(Record::URL);
    QBData search;
    if (newMechanism) {
        search.setMethod(std::string(Cp::S_PREFIX) + Cp::CliCnSearch2::S_METHOD);
        // Without the integrity headers nothing is queued, and stored late results stay where they
        // are.
        if (!CLIEngineQueue::addCnCommandIntegrityHeaders(record.get(), search)) {
            return;
        }
    } else {
        search.setMethod(std::string(Cp::S_PREFIX) + SEARCH_METHOD);
        search.setValue("CustomerID", record->calc64(Record::CID));
        search.setValue(Cp::S_URL, url);
        const std::string auth = record->getString(Record::AUTH_TOKEN);
        if (!auth.empty()) {
            search.setValue("Auth", auth);
        }
        const int64_t searches = record->calc64(Record::SEARCHES);
        // Marks the first search of a record: with SEARCHES at 0 the message carries Initial and
        // the counter becomes 1, so the next search goes without it. The new mechanism does not
        // touch this counter.
        if (searches == 0) {
            search.setValue("Initial", 1);
        }
        record->setInt64(Record::SEARCHES, searches + 1);
        if (!appName.empty()) {
            record->setString(Record::APP_NAME, appName);
        }
    }
    // Overrides the caller's count but still sends the search, so the control plane hears of the
    // download while no peers are asked for.
    if (record->test(Record::ORIGIN_ONLY)) {
        numResults = 0;
        if (newMechanism) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Search performed using new mechanism for URL '", url,
                  "', but looking for 0 results due to origin only");
        }
    }
    search.setValue(Cp::SearchAddRemove::S_NUM_RESULTS, numResults);
    // Mega is announced only if the port is open, Fennic is enabled and the known address is not
    // judged firewalled. closeMegaPort erases that address, so it has to be read anew for each
    // search.
    if (hasMegaPort() && CLIConfig::enablefennic.test(_config) &&
        !QBMegaUtilsIsFirewalled(_globalData.getString(CLIGlobalData::MEGA_ADDRESS))) {
        search.setValue(Cp::S_MEGA, 1);
    }
    search.setValue(Cp::SearchAddRemove::S_TRANS_ID, record->calc64(Record::TRANS_ID));
    search.setValue(Cp::S_API_VERSION, record->getString(Record::API_VERSION));
    _sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, search.serialize());
    const std::string version = record->getString(Record::INTEGRITY_VERSION);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Queued SEARCH for '", url, "', version hash '", version, "'");

    // Late results are kept by master version, which the old mechanism does not use here.
    const std::string masterVersion = record->getString(Record::INTEGRITY_MASTER_VERSION);
    if (!newMechanism || masterVersion.empty()) {
        return;
    }
    // Holds copies of the messages, so the loop does not depend on the map staying unchanged while
    // a File works on them.
    std::list<QBData> stored;
    if (lookupStoredLateSearchResult(masterVersion, stored)) {
        for (QBData& result : stored) {
            // The File is asked for again for each result; when it can't be opened, that result is
            // passed over.
            if (File* file = _openFile(record)) {
                file->processSearchResultV2(result, true);
            }
        }
    }
    // Runs even if the lookup found nothing: results are handed over at most once, and expired
    // ones of other master versions go at the same time.
    cleanupStoredLateSearchResult(masterVersion);
}

// Looks for the exact version first. If that has no record, is already complete or has no File,
// the result is offered to another download of the same master version through
// processSearchResultV2SubId.
void CLIDownloadManager::processSearchResultV2(QBData& message) {
    const std::string version = message.getValue(Cp::CnCliSearchResultV2::S_FILE_ID);
    if (version.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "No version found in response, ignoring");
        return;
    }
    const std::shared_ptr<Record> record = _lookupFileByVersion(version);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "No file attributes found for version '", version,
              "', trying to find other files for the same master version");
        processSearchResultV2SubId(message);
        return;
    }
    const std::string url = record->getString(Record::URL);
    // States are compared by address, as S_COMPLETE is one shared object.
    if (&record->getState() == &QBFileState::S_COMPLETE) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File already COMPLETE for URL '", url, "', version hash '",
              version, "', looking for other files with same master version");
        processSearchResultV2SubId(message);
        return;
    }
    File* file = findFile(*record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Could not find file for URL '", url, ", ignoring");
        processSearchResultV2SubId(message);
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Got file for URL '", url, "' in ", Cp::CnCliSearchResultV2::S_METHOD);
    // The flag is false because the result matches the File's own version; results matched by
    // master version are passed with true.
    file->processSearchResultV2(message, false);
}

// Second route for a result: a download that is running under the same master version gets it, and
// if there is none it is stored for a later sendSearch.
void CLIDownloadManager::processSearchResultV2SubId(QBData& message) {
    const std::string masterVersion = message.getValue(Cp::CnCliSearchResultV2::S_FILE_SUB_ID);
    if (masterVersion.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No master version found, ignoring");
        return;
    }
    // This switch ends the route before storing as well, so it covers more than
    // DisableStoredLateSearchResults, which still lets a running download use the result.
    if (CLIConfig::DisableLateSearchResult.test(_config)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not trying to use late search result for master version '",
              masterVersion, "'.");
        return;
    }
    const std::shared_ptr<Record> record = _lookupDownloadingFileByMasterVersion(masterVersion);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No downloading file found for master version '", masterVersion,
              "'.");
        if (CLIConfig::DisableStoredLateSearchResults.test(_config)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not trying to store late search result for master version '",
                  masterVersion, "'.");
        } else {
            storeLateSearchResult(message);
        }
        return;
    }
    // A record was found here, so a missing File drops the result instead of storing it.
    File* file = findFile(*record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Could not find file, ignoring");
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Got downloading file with master version '", masterVersion, "' in ",
          Cp::CnCliSearchResultV2::S_METHOD);
    file->processSearchResultV2(message, true);
}

// Keeps the newest result for a master version. The caller must pass a CN_CLI_SEARCHRESULT2
// message with a master version, as the assertions demand.
void CLIDownloadManager::storeLateSearchResult(const QBData& message) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, QBEndsWithI(message.getMethod(), Cp::CnCliSearchResultV2::S_METHOD));
    const std::string masterVersion = message.getValue(Cp::CnCliSearchResultV2::S_FILE_SUB_ID);
    QBASSERT(CLI_DOWNLOAD_MANAGER, !masterVersion.empty());
    // Comes before the check for an empty address list, so an empty answer also removes the older
    // result. It also keeps this method from piling up several entries under one master version.
    cleanupStoredLateSearchResult(masterVersion);
    if (message.getValue(Cp::CnCliSearchResultV2::S_ADDRESS_LIST).empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not storing late search result for master version '",
              masterVersion, "' because it is empty.");
        return;
    }
    _lateSearchResults.emplace(masterVersion, LateSearchResult{message, QBGetTimeUsec()});
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Stored late search result for master version '", masterVersion, "'");
}

// Copies out the results that have not expired and leaves the map alone; removing them is up to
// cleanupStoredLateSearchResult. The caller's list is emptied first, so a false result means an
// empty list.
bool CLIDownloadManager::lookupStoredLateSearchResult(const std::string& masterVersion,
                                                      std::list<QBData>& results) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, !masterVersion.empty());
    results.clear();
    const int64_t now = QBGetTimeUsec();
    // The setting is in milliseconds, the clock in microseconds. With 2000 ms, a result stored at
    // 5000000 is still returned at 7000000 and no longer at 7000001.
    const int64_t lifeUsec = CLIConfig::StoredLateSearchResultTimeoutMsec.calc64(_config) * 1000;
    const auto [first, last] = _lateSearchResults.equal_range(masterVersion);
    for (auto it = first; it != last; ++it) {
        if (it->second.storedUsec + lifeUsec >= now) {
            results.push_back(it->second.message);
        }
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Found ", results.size(),
          " stored search result(s) for master version '", masterVersion, "'.");
    return !results.empty();
}

// Walks the whole map and removes the entries of this master version whatever their age, together
// with expired entries of any other. This sweep is tied to searches and to storing; no timer is
// involved here.
void CLIDownloadManager::cleanupStoredLateSearchResult(const std::string& masterVersion) {
    const int64_t now = QBGetTimeUsec();
    const int64_t lifeUsec = CLIConfig::StoredLateSearchResultTimeoutMsec.calc64(_config) * 1000;
    for (auto it = _lateSearchResults.begin(); it != _lateSearchResults.end();) {
        // Strictly less, the exact opposite of the test in the lookup, so both agree on the last
        // valid microsecond.
        if (it->second.storedUsec + lifeUsec < now || it->first == masterVersion) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Removed stored search result for master version '", it->first,
                  "'");
            // erase hands back the next entry; advancing the erased iterator would be invalid.
            it = _lateSearchResults.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles a result of the old mechanism, which names its file by customer ID and URL. The message
// is checked by itself first, then against the record, and only a result that passes reaches a
// File.
void CLIDownloadManager::_onSEARCHRESULT(QBData& message) {
    const std::string url = message.getValue(Cp::S_URL);
    const int32_t cid = message.getInt("CustomerID");
    const std::string key = std::to_string(cid) + ":" + url;
    if (!QBIsValidHttpUrl(url)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' but invalid URL '", url, "', ignoring.");
        return;
    }
    if (cid <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key, "' but CID '",
              cid, "' out of range, ignoring.");
        return;
    }
    // Hash and size must come together. A hash with size 0 is refused, and so is size 500 without
    // a hash; a result with neither passes, since it may still bring other fields.
    const bool hasMetadataHash = message.hasKey("MetadataHash");
    if (hasMetadataHash && !QBIsValidSha1Hex(message.getValue("MetadataHash"))) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' with invalid MetadataHash '", message.getValue("MetadataHash"), "', ignoring.");
        return;
    }
    const int64_t size = message.getInt64("FileSize");
    if (hasMetadataHash && size <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' with valid MetadataHash, but invalid file size '", size, "', ignoring.");
        return;
    }
    if (!hasMetadataHash && size > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' with valid file size but missing MetadataHash, ignoring.");
        return;
    }
    // Without a file collection the record is null, which takes the same way out as an unknown
    // file.
    std::shared_ptr<Record> record =
        _fileCollection != nullptr
            ? _fileCollection->getFileAttributes(QBFileAttributes::makeFileKey(cid, url))
            : nullptr;
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' but no CLIFileAttributes, ignoring.");
        return;
    }
    // Placed before the InvalidDomain test, so a finished download is not deleted by a late
    // answer.
    if (&record->getState() == &QBFileState::S_COMPLETE) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' but already COMPLETE; ignoring.");
        return;
    }
    if (message.getBool("InvalidDomain")) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' with InvalidDomain set. This should never happen. Deleting the file.");
        if (_brain != nullptr) {
            _brain->markFileForDeletion(record, true);
        } else {
            // Without the housekeeping thread nobody removes it, but the flag still keeps the
            // record from being downloaded or announced again.
            record->setBool(Record::DELETE, true);
        }
        return;
    }
    if (record->getString(Record::PATH).empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' when there is no path set");
        return;
    }
    // A missing StartTime keeps the record's value, while one that is not a number resets it to 0.
    // This happens before the blackout check, so the time is kept even when the rest of the result
    // is dropped.
    const std::string startTime = message.getValue("StartTime");
    if (!startTime.empty()) {
        std::unique_ptr<QBJsonData> parsed(QBJsonParse(startTime));
        if (parsed && parsed->isNumber()) {
            record->setDouble(Record::START_TIME, parsed->asNumber()->getValue());
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Couldn't deserialize StartTime as a double.");
            record->setDouble(Record::START_TIME, 0.0);
        }
    }
    if (record->test(Record::SEARCH_BLACKOUT)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' in search blackout.");
        return;
    }
    // Only logged here. The message goes on to the File unchanged, and the File deals with the
    // failure.
    if (message.getBool("AuthFailure")) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", SEARCH_RESULT_METHOD, " for '", key,
              "' with AuthFailure set. We provided invalid or no Auth token. Creating a new File to make a "
              "HEAD "
              "request to obtain an Auth token and re-issue SEARCH.");
    }
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Unable to create DOWNLOAD for '", key, ", ignoring SEARCHRESULT.");
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Got file for '", key, "' in SEARCHRESULT.");
    // A true answer asks for the File to be closed. The pointer must not be used after that; the
    // key comes from the record, which the shared pointer keeps alive.
    if (file->onSEARCHRESULT(message)) {
        _closeFile(record->getKey());
    }
}
