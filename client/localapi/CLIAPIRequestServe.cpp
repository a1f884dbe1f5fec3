// The API functions that act on one file of the engine: serveFile streams it to the caller while
// it downloads, pauseFile pauses it, deleteFile hands it to the housekeeping thread for deletion
// and openFile asks the user-interface program to open it.
#include <memory>
#include <string>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLIActAsOwner.h"
#include "CLIConfig.h"
#include "CLIDownloadAskers.h"
#include "CLIDownloadManager.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPauseReason.h"
#include "CLIPlacedDownload.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJsonDictionaryCollection.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBString.h"

namespace {

constexpr const char* kOpenFileEnabled = "openFileEnabled";
constexpr const char* kServeFailure = "Invalid URL request: Unspecified failure";

bool isComplete(const CLIFileAttributes& record) {
    return &record.getState() == &QBFileState::S_COMPLETE;
}

// Whether anyone besides the collection and this pointer holds the record. Asked through the
// base pointer type without a copy, which would count as one more holder.
bool isHeldElsewhere(CLIFileCollection& files, std::shared_ptr<CLIFileAttributes>& record) {
    QBJsonDictionaryCollection::Record held = std::move(record);
    const bool inUse = files.isItemInUse(held);
    record = std::static_pointer_cast<CLIFileAttributes>(std::move(held));
    return inUse;
}

}  // namespace

// ---- serveFile ----

void CLIAPIRequest::serveFile(bool newMechanism) {
    const std::vector<std::string>& urls = getParameterValues(URL);
    const std::string received = "Received serveFile call for CID " + QBToString(m_customerId);
    std::string error;
    if (CLIConfig::DisableServeFile.test(m_config)) {
        error = "This API call is disabled.";
        QBLOG(CLI_API_REQUEST, INFO, received, "but it is currently disabled.");
    } else if (!hasParameter(URL)) {
        error = "Invalid URL request: No URL parameter specified";
        QBLOG(CLI_API_REQUEST, INFO, received, " with no URL parameter.");
    } else if (!urls.empty() && urls.front().empty()) {
        error = "Invalid URL request: No URL specified";
        QBLOG(CLI_API_REQUEST, INFO, received, " with no URLs.");
    } else if (urls.size() > 1) {
        error = "Invalid URL request: Multiple URLs specified";
        QBLOG(CLI_API_REQUEST, INFO, received, " with multiple URLs.");
    } else if (urls.size() != 1) {
        error = "Invalid URL request.";
        QBLOG(CLI_API_REQUEST, INFO, received, " with invalid URLs.");
    }
    if (!error.empty()) {
        sendError(error, SERVE_FILE);
        return;
    }
    const std::string url = urls.front();

    // The caller chooses what is served, never where it is written or whether it waits.
    for (Parameter dropped : {PATH, SAVEAS, BACKGROUND, RESUMEURL, WAIT, URL_SET_ID}) {
        m_query.erase(parameterName(dropped));
    }
    if (!hasParameter(SEQUENTIAL)) {
        m_query[parameterName(SEQUENTIAL)].push_back(std::string());
    }

    QBJsonObject scratch;
    std::shared_ptr<CLIFileAttributes> record;
    if (downloadUrl(url, std::string(), false, scratch, newMechanism, true)) {
        record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
    }
    if (!record) {
        QBLOG(CLI_API_REQUEST, INFO, received, " which failed.");
        sendError(kServeFailure, SERVE_FILE);
        return;
    }
    // The download pauses a second after its player lets go, unless it has a delay of its own:
    // that pause is the player's and ends with it (CLIBrain::AutoPause), the download's own
    // "autoPause" stays as a page asked for it. (Another account's placed download is left as it
    // is: its player is served from its file only where the serve allows it,
    // CLIPlacedDownload::mayServe, and sent to the origin else.)
    if (record->calc64(QBFileAttributes::AUTO_PAUSE) <= 0 && !_keptFromCaller(*record)) {
        record->setBool(QBFileAttributes::SERVE_AUTO_PAUSE, true);
    }
    m_fileToServe = record;
}

// ---- pauseFile ----

void CLIAPIRequest::pauseFile(QBJsonObject& reply) {
    const std::vector<std::string>& urls = getParameterValues(URL);
    if (urls.empty()) {
        reply.set("error", new QBJsonString("No URLs specified."));
        QBLOG(CLI_API_REQUEST, INFO, "Received pauseFile call for CID ", m_customerId, " with no URLs.");
        return;
    }
    const std::string& url = urls.front();
    if (!QBIsValidHttpUrl(url)) {
        QBLOG(CLI_API_REQUEST, INFO, "Pausing file failed on an invalid url: ", url,
              " for customerID: ", m_customerId);
        setMember(reply, url, "Invalid URL.");
        return;
    }
    std::shared_ptr<CLIFileAttributes> record =
        m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
    if (!record) {
        QBLOG(CLI_API_REQUEST, INFO, "Pausing file failed on an unknown url: ", url,
              " for customerID: ", m_customerId);
        setMember(reply, url, "file not found");
        return;
    }
    if (_keptFromCaller(*record)) {
        QBLOG(CLI_API_REQUEST, INFO, "Not pausing '", url, "' for ", getCaller().describe(),
              ": the download is placed for its owner.");
        setMember(reply, url, ANOTHER_ACCOUNTS_DOWNLOAD);
        return;
    }
    // A download in the cache is every account's to ask for, but a pause stops it for all of them
    // and cuts their players: only an account that has a part in it (its owner, an account whose
    // call asked for it, root) pauses it. Any other call is refused before anything of it changes.
    if (!CLIDownloadAskers::hasPart(*record, getCaller())) {
        QBLOG(CLI_API_REQUEST, INFO, "Not pausing '", url, "' for ", getCaller().describe(),
              ": it has no part in the download.");
        // (A caller whose account is not known is told so, as by the other calls that act.)
        std::string refusal = ANOTHER_ACCOUNTS_DOWNLOAD;
        if (!getCaller().known()) {
            _callerAccount(refusal);
        }
        setMember(reply, url, refusal);
        return;
    }
    // A finished download whose file holds other bytes is taken back by the engine: paused then.
    if (isComplete(*record) && !CLIEngineQueue::requestRefetch(*record, false)) {
        QBLOG(CLI_API_REQUEST, INFO, "Pausing file failed on an complete url: ", url,
              " for customerID: ", m_customerId);
        setMember(reply, url, "cannot pause file already completed");
        return;
    }
    if (record->getString(QBFileAttributes::PATH).empty()) {
        QBLOG(CLI_API_REQUEST, INFO, "Not pausing file as path is not set as yet");
        setMember(reply, url, "cannot pause file no path");
        return;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Pausing file: ", url, " for customerID: ", m_customerId);
    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::USER.toString(), m_globalData, m_sharedData,
                              m_config, record.get());
    setNullMember(reply, url);
}

// ---- deleteFile ----

void CLIAPIRequest::deleteFile(QBJsonObject& reply) {
    const std::vector<std::string>& urls = getParameterValues(URL);
    if (urls.empty()) {
        return;
    }
    const std::string& url = urls.front();
    const bool keep = QBEqualsI(getParameter(KEEPPHYSICALFILEONDELETE), "true");
    if (CLIConfig::DisableDeleteFile.test(m_config)) {
        setMember(reply, url, "Request ignored because it is disabled");
        QBLOG(CLI_API_REQUEST, INFO, "Ignoring deleteFile for '", url, "' because it is disabled.");
        return;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Deleting file '", url,
          "' from deleteFile call, 'KeepPhysicalFileOnDelete' set to: ", keep ? "true" : "false");
    std::shared_ptr<CLIFileAttributes> record =
        m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
    if (!record || record->test(QBFileAttributes::DELETE)) {
        QBLOG(CLI_API_REQUEST, INFO, "Deleting file '", url, "' failed - file does not exist.");
        setMember(reply, url, "File does not exist.");
        return;
    }
    // Another account's placed download is neither deleted nor forgotten, nor let go of for a
    // deletion, by this call.
    if (_keptFromCaller(*record)) {
        QBLOG(CLI_API_REQUEST, INFO, "Not deleting '", url, "' for ", getCaller().describe(),
              ": the download is placed for its owner.");
        std::string unknownCaller;
        setMember(reply, url, _callerAccount(unknownCaller).empty() ? unknownCaller : ANOTHER_ACCOUNTS_DOWNLOAD);
        return;
    }
    // Whose the download is, and whether this call may delete it, is decided before anything of it
    // changes. Root and the download's owner may: their call makes the engine let go of a download
    // in use. Any other caller first proves the deletion on the download's file, as a plain call
    // does (keepphysicalfileondelete spares no one but them the proof): a refused call leaves the
    // download running, its players served and its record whole.
    const CLICaller& caller = getCaller();
    const bool root = caller.known() && caller.uid() == 0;
    const bool mayDeleteUnproved = root || CLIActAsOwner::isOwner(*record, caller);
    const bool proves = !keep || !mayDeleteUnproved;
    // A download whose place is undecided while other callers' calls without a path wait for it
    // is theirs too: the call withdraws only its own part of it (its pending check, its wait), and
    // the download goes into the cache for them. Nothing of it is let go of for a deletion. A call
    // that has no part in it acts as it would without the wait, and so does root's.
    if (!root && _withdrawnForWaitingCalls(*record, "deletion")) {
        setNullMember(reply, url);
        return;
    }
    // A download not given its file yet (its place in the cache not decided, or not started) has
    // no file on which another account could prove a deletion: like its plain deleteFile of a
    // cache download, which answers with a challenge it cannot meet, that of an account other than
    // the owner and root deletes nothing (nor makes the engine let go of it).
    if (proves && _pathlessOfAnother(*record)) {
        QBLOG(CLI_API_REQUEST, INFO, "Not deleting '", url, "' for ", caller.describe(),
              ": it has no file yet, and it is another account's download.");
        setMember(reply, url, ANOTHER_ACCOUNTS_DOWNLOAD);
        return;
    }
    if (mayDeleteUnproved && _answeredInUse(record, url, reply)) {
        return;
    }
    // The deletion acts for this call: with the caller's rights, and only for a caller known.
    const std::string placed = record->getString(QBFileAttributes::PATH);
    std::string unknown;
    const std::string account = _callerAccount(unknown);
    // A download in the cache is the service's own file, which no account may write: the account
    // other than root that asked for it lets go of it without a challenge, and the download goes,
    // file and all (another account that still wants it asks for it again). Root's deletion proves
    // the file as before.
    const bool askersOwnInCache = !keep && caller.known() && !root &&
                                  CLIActAsOwner::isOwner(*record, caller) &&
                                  !CLIPlacedDownload::atCallersPath(*record, _cachePath());
    if (askersOwnInCache) {
        QBLOG(CLI_API_REQUEST, INFO, "Deleting '", url, "' in the cache for ", caller.describe(),
              ", whose call asked for it.");
    } else if (proves && account.empty() &&
               CLIActAsOwner::isCallerPath(m_globalData.getString(CLIGlobalData::CACHE_PATH), placed)) {
        QBLOG(CLI_API_REQUEST, WARN, "Not deleting '", url, "' at '", placed, "' for ", caller.describe(),
              ": ", unknown);
        setMember(reply, url, unknown);
        return;
    }
    if (proves && !askersOwnInCache) {
        std::string token;
        std::string refusal;
        if (validateUnsafeOperation(token, record, record->getString(QBFileAttributes::PATH), UNSAFE_DELETE,
                                    false, refusal)) {
            setMember(reply, url, refusal);
            return;
        }
        if (!token.empty()) {
            setMember(reply, url, CHALLENGE_PREFIX + token);
            return;
        }
    }
    // A caller that proved the deletion may make the engine let go of the download now.
    if (!mayDeleteUnproved && _answeredInUse(record, url, reply)) {
        return;
    }
    record->setBool(QBFileAttributes::KEEP_PHYSICAL_FILE_ON_DELETE, keep);
    CLIActAsOwner::setDeleter(*record, getCaller());
    _markForDeletion(record);
    setNullMember(reply, url);
}

bool CLIAPIRequest::_answeredInUse(std::shared_ptr<CLIFileAttributes>& record, const std::string& url,
                                   QBJsonObject& reply) {
    if (!isHeldElsewhere(m_files, record)) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "File '", url, "' requested for delete is in use , failing the operation.");
    // The holders let go of it, so that a later call can succeed.
    record->setBool(QBFileAttributes::CLOSE_FOR_DELETE, true);
    setMember(reply, url, "File is in use.");
    return true;
}

bool CLIAPIRequest::_pathlessOfAnother(CLIFileAttributes& record) {
    if (!record.getString(QBFileAttributes::PATH).empty() || !CLIActAsOwner::hasOwner(record)) {
        return false;
    }
    const CLICaller& caller = getCaller();
    return !(caller.known() && caller.uid() == 0) && !CLIActAsOwner::isOwner(record, caller);
}

// ---- openFile ----

void CLIAPIRequest::openFile(QBJsonObject& reply) {
    const std::vector<std::string>& urls = getParameterValues(URL);
    if (urls.empty()) {
        return;
    }
    const std::string& url = urls.front();
    // The file would be opened in the desktop user's session: only for that user's calls.
    if (!_callerIsDesktopUser()) {
        QBLOG(CLI_API_REQUEST, WARN, "Not opening '", url, "' for ", getCaller().describe(),
              ": only the desktop user's calls open files.");
        setMember(reply, url, OPEN_FILE_REFUSED);
        return;
    }
    std::shared_ptr<CLIFileAttributes> record =
        m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
    const std::string path = record ? record->getString(QBFileAttributes::PATH) : std::string();
    if (path.empty()) {
        setMember(reply, url, "Cannot find file.");
        return;
    }
    if (_keptFromCaller(*record)) {
        QBLOG(CLI_API_REQUEST, WARN, "Not opening '", url, "' for ", getCaller().describe(),
              ": the download is placed for its owner.");
        setMember(reply, url, ANOTHER_ACCOUNTS_DOWNLOAD);
        return;
    }
    // A finished download whose file holds other bytes is not finished any more (the engine
    // fetches it again).
    if (!isComplete(*record) || CLIEngineQueue::requestRefetch(*record, false)) {
        setMember(reply, url, "Download not completed, not opening.");
        return;
    }
    const bool allowed = record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)
                             ? record->test(QBFileAttributes::ENABLE_OPEN_FILE)
                             : m_globalData.getCustomerBool(kOpenFileEnabled, QBToString(m_customerId));
    if (!allowed) {
        setMember(reply, url, "OpenFile is not enabled for this object, not opening.");
        return;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Sending openFile message to GUIManager.");
    QBData command("OPENFILE");
    command.setValue("filename", path);
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, command.serialize());
    setNullMember(reply, url);
}
