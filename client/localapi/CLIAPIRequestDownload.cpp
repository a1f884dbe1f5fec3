// downloadFile and its per-URL worker downloadUrl, and the re-creation of a record whose file
// has vanished from disk (resetIfFileMissing, checkFileOnDisk). A COMPLETE record whose file holds
// other bytes than the download is downloaded again: the engine resets it on its own thread
// (CLIEngineQueue::requestRefetch), and until then it counts as not finished here.
#include <algorithm>
#include <optional>

#include "CLIAPIRequest.h"
#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "ICLIHousekeeping.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIDownloadAskers.h"
#include "CLIDownloadManager.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLIPauseReason.h"
#include "CLIPlacedDownload.h"
#include "QBFile.h"
#include "QBFileName.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBUrl.h"

// ---- downloadFile ----

void CLIAPIRequest::downloadFile(QBJsonObject& reply, bool newMechanism) {
    const std::vector<std::string>& urls = getParameterValues(URL);
    if (urls.empty()) {
        reply.set("error", new QBJsonString("No URLs specified."));
        QBLOG(CLI_API_REQUEST, INFO, "Received downloadFile call for CID ", m_customerId, " with no URLs.");
        return;
    }
    std::string path = getSingleParameter(PATH);
    const bool severalUrls = urls.size() > 1;
    if (severalUrls) {
        QBLOG(CLI_API_REQUEST, WARN, "Downloading multiple URLs: ", QBJoin(urls));
    }
    if (!path.empty()) {
        QBLOG(CLI_API_REQUEST, INFO, "User specified a \"path\" parameter: ", path);
        QBReplaceAll(path, '\\', '/');
    }
    for (const std::string& url : urls) {
        downloadUrl(url, path, severalUrls, reply, newMechanism, false);
    }
    // What the answer acknowledges must outlive the process from here on.
    m_files.persistNow();
}

// ---- downloadUrl ----

bool CLIAPIRequest::downloadUrl(const std::string& url, const std::string& path, bool severalUrls,
                                QBJsonObject& reply, bool newMechanism, bool streaming) {
    if (!QBIsValidHttpUrl(url)) {
        setMember(reply, url, "Invalid URL.");
        QBLOG(CLI_API_REQUEST, INFO, "Invalid URL: ", url);
        return false;
    }
    const std::string key = QBFileAttributes::makeFileKey(m_customerId, url);
    // A resume link is put on the desktop user's desktop: asked for by another account's call,
    // nothing changes.
    if (hasParameter(RESUMEURL) && !_callerIsDesktopUser()) {
        QBLOG(CLI_API_REQUEST, WARN, "Not downloading '", url, "' with a resume link for ",
              getCaller().describe(), ": the link would be the desktop user's.");
        setMember(reply, url, RESUME_LINK_REFUSED);
        return false;
    }
    // A path is acted on only for a caller whose account is known; nothing changes otherwise.
    std::string refusal;
    if (!path.empty() && _callerAccount(refusal).empty()) {
        QBLOG(CLI_API_REQUEST, WARN, "Not downloading '", url, "' to '", path, "' for ",
              getCaller().describe(), ": ", refusal);
        setMember(reply, url, refusal);
        return false;
    }
    std::shared_ptr<CLIFileAttributes> record = m_files.getFileAttributes(key);
    // Nothing beyond what a caller may make the service keep (CLIAPIRequestBounds.cpp).
    if (_beyondKeptBytes(url, path, record.get(), refusal)) {
        setMember(reply, url, refusal);
        return false;
    }
    // A download that another account placed at a path of its own (or proved it for) is that
    // account's: another account's call resets it for nobody and changes nothing of it; a path of
    // its own is refused as below. Root's calls reach it as its owner's do.
    if (record && _keptFromCaller(*record)) {
        if (!path.empty() || hasParameter(RESETDOWNLOAD)) {
            QBLOG(CLI_API_REQUEST, INFO, "Not ", path.empty() ? "resetting" : "downloading", " '", url, "'",
                  path.empty() ? "" : " to '" + path + "'", " for ", getCaller().describe(),
                  ": the download is placed for its owner '", record->getString(QBFileAttributes::OWNER),
                  "'.");
            setMember(reply, url, ANOTHER_ACCOUNTS_DOWNLOAD);
            return false;
        }
        QBLOG(CLI_API_REQUEST, INFO, "'", key, "' is placed for its owner '",
              record->getString(QBFileAttributes::OWNER), "': the call of ", getCaller().describe(),
              " leaves it as it is.");
        setNullMember(reply, url);
        return true;
    }
    // A download whose path waits only for other accounts' proofs waits for them, when this caller
    // asks for it without a path, no longer than a page takes to write its token: then it goes
    // into the cache.
    if (record && path.empty() && _intoCacheOverOthersChecks(*record, refusal)) {
        setMember(reply, url, refusal);
        return false;
    }
    // A download placed at a caller's path (or that path proved and not placed yet) without an
    // owner is nobody's and acts there no more: asked for again with a path, it starts again for
    // this caller, who proves the path and owns it then. Its finished file stays, and so does a
    // partial one that the caller may not remove.
    const bool ownerless = record && !path.empty() && CLIPlacedDownload::withoutOwner(*record, _cachePath());
    if (ownerless) {
        QBLOG(CLI_API_REQUEST, INFO, "'", key, "' was placed at '", CLIPlacedDownload::placedPath(*record),
              "' with no owner known: it starts again for ", getCaller().describe(), ".");
    }
    const bool resetDownload = hasParameter(RESETDOWNLOAD) || ownerless;
    const std::string originUrl = getParameter(ORIGINURL);
    const bool peerForSpeed = hasParameter(PEERBOOST) || CLIConfig::PeerForSpeed.test(m_config);
    const bool originOnly = _originOnlyFor(key);
    const bool sequential = hasParameter(SEQUENTIAL);
    if (sequential) {
        QBLOG(CLI_API_REQUEST, INFO, "Downloading '", key, "' sequentially for streaming.");
    }
    const int32_t targetSpeed = _requestedTargetSpeed(url, record.get());

    bool alreadyComplete = false;
    bool closeVoided = false;
    // Whether this call made the record (new, or made again by a reset): a call refused outright
    // leaves none behind (_dropRefusedRecord).
    bool made = false;
    if (record) {
        m_files.dropLeftOverCheck(*record);
        if (record->test(QBFileAttributes::DELETE)) {
            _clearDeletionMark(record);
            QBLOG(CLI_API_REQUEST, WARN, "File '", key,
                  "' was marked for deletion but a new download request came. Resetting delete.");
        }
        // A deletion that waits for its check ends too, whether or not this call names a path (the
        // validation below voids it only for one that does): the token written afterwards deletes
        // nothing, and a later deleteFile asks a new one.
        if (record->test(QBFileAttributes::CHECK_FOR_DELETE) || CLIPathChecks::anyPending(*record, true)) {
            m_files.voidDeleteCheck(*record);
        }
        // A deleteFile that found the download in use asked its holders to let go of it, so that a
        // later deleteFile could act (the engine pauses it for that): a download asked for since
        // voids that request, as it voids a deletion.
        closeVoided = record->test(QBFileAttributes::CLOSE_FOR_DELETE);
        if (closeVoided) {
            record->erase(QBFileAttributes::CLOSE_FOR_DELETE);
            QBLOG(CLI_API_REQUEST, INFO, "File '", key,
                  "' was to be closed for a deletion but a new download request came. Keeping it open.");
        }
        // The resets act for this call: with the caller's rights.
        const CLICaller::Scope acting(getCaller());
        if (resetIfFileMissing(record, m_customerId, url, targetSpeed, originOnly, sequential, originUrl,
                               m_unmappedCustomerId) &&
            !record) {
            QBLOG(CLI_API_REQUEST, WARN, "Couldn't re-create previously deleted file!");
            setMember(reply, url, "Couldn't re-create file.");
            return false;
        }
        // A finished download whose file now holds other bytes is fetched again over them; it is
        // not streamed again from what it had.
        const bool refetching = CLIEngineQueue::requestRefetch(*record, false);
        if (streaming && record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM) && !refetching) {
            record->prepareForRestreaming();
        }
        const bool complete = record->isInState(QBFileState::S_COMPLETE) && !refetching;
        if (resetDownload) {
            // A finished file stays where it is (also one that holds other bytes by now); a partial
            // one goes once the new record exists, if it is still the download's own (never a file
            // written in place, nor a file the user edited).
            std::optional<CLIDataFile> partial;
            if (!record->isInState(QBFileState::S_COMPLETE) && !CLIEngineQueue::needsPathProof(*record)) {
                partial.emplace(*record);
            }
            // Calls without a path that wait for the download wait for the new one: a reset (of an
            // account whose path it was to go to, say) never drops what they were told was taken.
            const std::optional<CLIPathChecks::Waiting> waiting = CLIPathChecks::cacheWaiting(*record);
            if (m_files.removeFile(record, false)) {
                m_files.addFile(url, m_customerId, targetSpeed, originOnly, sequential, originUrl,
                                m_unmappedCustomerId);
                record = m_files.getFileAttributes(key);
                if (!record) {
                    QBLOG(CLI_API_REQUEST, WARN, "Couldn't re-create previously deleted file!");
                    setMember(reply, url, "Couldn't re-create file.");
                    return false;
                }
                if (waiting) {
                    CLIPathChecks::keepCacheWaiting(*record, *waiting);
                    // Made again by a call without a path, no proof is in the making: it goes
                    // into the cache for the calls that waited, as well as for this one.
                    if (path.empty()) {
                        _intoCacheForWaitingCalls(*record, &getCaller());
                    }
                }
                made = true;
                if (partial && !partial->path().empty()) {
                    QBLOG(CLI_API_REQUEST, INFO, "deleting file ", partial->path());
                    partial->remove();
                }
            } else {
                QBLOG(CLI_API_REQUEST, WARN, "File '", key, "' requested for reset but usecount is not 0.");
            }
        } else {
            alreadyComplete = complete;
        }
        // The caller's challenge for its path was void when another account's call took the
        // download into the cache: its call with a path is told so, never taken as accepted.
        if (!path.empty() && !streaming && _toldOfVoidedCheck(*record, url, reply)) {
            return false;
        }
    } else {
        // An account at its bounds makes no new download (CLIAPIRequestBounds.cpp).
        if (_beyondAccountBounds(url, nullptr, !path.empty() && !streaming, false, refusal)) {
            setMember(reply, url, refusal);
            return false;
        }
        m_files.addFile(url, m_customerId, targetSpeed, originOnly, sequential, originUrl,
                        m_unmappedCustomerId);
        record = m_files.getFileAttributes(key);
        if (!record) {
            QBLOG(CLI_API_REQUEST, WARN, "Couldn't add file!");
            setMember(reply, url, "Couldn't create file.");
            return false;
        }
        made = true;
        record->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, newMechanism);
    }

    // A download placed (or proved) at a path of its owner's is that account's: another account
    // that names a path of its own for it is told so, and nothing changes for the download (its
    // own file edited since is proved again by whoever calls, as below).
    bool anotherAccounts = false;
    if (!path.empty() && !streaming) {
        // Under the record's lock: the engine places a proved path under it (the record names the
        // file made there and no longer the proved path), and read across that the record would
        // name neither and the download seem nobody's yet.
        QBScopedLock lock(*record);
        anotherAccounts = !CLIEngineQueue::needsPathProof(*record) &&
                          CLIPlacedDownload::isAnotherAccounts(*record, _cachePath(), getCaller());
    }
    if (anotherAccounts) {
        QBLOG(CLI_API_REQUEST, INFO, "Not downloading '", url, "' to '", path, "' for ",
              getCaller().describe(), ": the download is placed for its owner '",
              record->getString(QBFileAttributes::OWNER), "'.");
        setMember(reply, url, ANOTHER_ACCOUNTS_DOWNLOAD);
        return false;
    }
    // A download asked for by a caller is that caller's until an account proves a path for it;
    // one placed or proved at a caller's path keeps whose path it is. (A caller whose user id has
    // no entry owns it by that user id: it counts in the bounds of such callers.)
    if (!CLIActAsOwner::hasOwner(*record) && !CLIPlacedDownload::withoutOwner(*record, _cachePath()) &&
        record->getString(QBFileAttributes::CHECK_PATH).empty() && getCaller().known()) {
        CLIActAsOwner::setOwner(*record, getCaller());
    }
    if (hasSingleParameter(URL_SET_ID)) {
        _addUrlSetId(*record, QBStringToInt(getSingleParameter(URL_SET_ID)));
    }
    if (alreadyComplete) {
        QBLOG(CLI_API_REQUEST, INFO, "File '", key,
              "' is already COMPLETE, ignoring downloadFile request for this file.");
        CLIDownloadAskers::note(*record, getCaller());
        setNullMember(reply, url);
        return true;
    }
    // A path to decide on starts with a ".part" name; the validation turns it off for a folder
    // that the user may not write. A decision made already stands (a path validated or placed): a
    // later call must not bring back a name that was refused. (A pending check keeps the decision
    // made for its own path, which its proof brings back.)
    if (!path.empty() && !record->test(QBFileAttributes::VALID_PATH) &&
        record->getString(QBFileAttributes::PATH).empty()) {
        record->setBool(QBFileAttributes::USE_DOT_PART, true);
    }
    // The download's own file at the path a caller named holds the user's edit: that path is
    // proved again, whatever path this call names (a placed download stays where it is). A player
    // (serveFile) can answer no challenge: it is asked none, and a token pending for the caller who
    // can stays as it is; the download waits for that caller's proof.
    const std::string provedPath = CLIEngineQueue::needsPathProof(*record) && !streaming
                                       ? record->getString(QBFileAttributes::PATH)
                                       : path;

    std::string challengeToken;
    std::string error;
    if (validateUnsafeOperation(challengeToken, record, provedPath, UNSAFE_DOWNLOAD, severalUrls, error)) {
        setMember(reply, url, error);
        if (made) {
            _dropRefusedRecord(record);
        }
        // A proof that failed is no proof in the making: calls without a path that waited for it
        // have their download now.
        if (record) {
            _intoCacheForWaitingCalls(*record);
        }
        return false;
    }
    // A caller spared the challenge is authorized only where the validation asked for no token:
    // a token pending (for a file that exists, or from an earlier call, of any account) must be
    // answered. A call without a path leaves a download whose path waits for a proof waiting.
    const bool noTokenPending = record->getString(QBFileAttributes::CHECK_TOKEN).empty() &&
                                !CLIPathChecks::anyPending(*record, false);
    const bool pathAuthorized =
        (provedPath.empty() && !record->test(QBFileAttributes::VALID_PATH) &&
         record->getString(QBFileAttributes::CHECK_PATH).empty() && noTokenPending) ||
        (noTokenPending &&
         !m_globalData.getCustomerBool(CHALLENGE_ENABLED_KEY,
                                       QBToString(record->calc64(QBFileAttributes::CID))) &&
         isExemptUserAgent()) ||
        (noTokenPending && record->test(QBFileAttributes::DISABLE_CHALLENGE_RESPONSE));
    if (pathAuthorized) {
        record->setBool(QBFileAttributes::VALID_PATH, true);
    }
    const bool validPath = record->test(QBFileAttributes::VALID_PATH);
    const bool ready = streaming || challengeToken.empty();

    // Another account's call (root's too) keeps none of its texts in a download that is not its
    // own: each would replace what the owner gave (the credential the owner's origin asks for,
    // with another or none) and weigh on the owner's room. Its numbers and flags are taken.
    const bool keepsTexts = _keepsCallersTexts(*record);
    const std::string& userAgent = m_requestHead.getValue("User-Agent");
    if (keepsTexts && !userAgent.empty()) {
        record->setString(QBFileAttributes::APP_NAME, userAgent);
    }
    record->setInt64(QBFileAttributes::DELAY_HTTP, _requestedHttpDelay(record.get(), originOnly));
    record->setBool(QBFileAttributes::PEER_FOR_SPEED, peerForSpeed);
    if (keepsTexts) {
        _storeResumeLink(*record, url, key);
    }

    // Named by a reset of an earlier version, without the identity that would tell whether what
    // stands there now is still that partial file: it is left where it is.
    record->erase(QBFileAttributes::OLD_PATH);
    if (!record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)) {
        m_files.setFilePath(*record);
    }
    if (!record->getString(QBFileAttributes::RESUME_URL).empty() && validPath) {
        QBLOG(CLI_API_REQUEST, INFO, "Creating an automatic resume link on desktop for '", key, "'");
        m_files.createResumeShortcut(*record);
    }
    _copyOptions(*record, streaming, keepsTexts);
    _startOrPause(record, url, key, ready, validPath, streaming, closeVoided, keepsTexts);
    // The caller's call asked for the download: from now on it has a part in it, and may pause it.
    CLIDownloadAskers::note(*record, getCaller());
    // What the record keeps now (the API version too) is what its owner's figures weigh.
    m_files.accountLoad().update(*record);

    // A file that waits for further action without a challenge of its own (PAUSED, path not
    // authorized) is left as it is: null rather than a challenge without a token.
    if (ready || challengeToken.empty()) {
        setNullMember(reply, url);
    } else {
        setMember(reply, url, CHALLENGE_PREFIX + challengeToken);
    }
    return true;
}

void CLIAPIRequest::_dropRefusedRecord(std::shared_ptr<CLIFileAttributes>& record) {
    // Only while nothing but this call's refusal is in it: no account's check pending, no place
    // decided, no File of the engine's (then another call took it up meanwhile, and it stays).
    {
        QBScopedLock lock(*record);
        if (!record->getString(QBFileAttributes::CHECK_TOKEN).empty() ||
            CLIPathChecks::anyPending(*record, false) || CLIPathChecks::anyPending(*record, true) ||
            CLIPathChecks::cacheWanted(*record) || record->test(QBFileAttributes::VALID_PATH) ||
            !record->getString(QBFileAttributes::PATH).empty() ||
            !record->isInState(QBFileState::S_WAITING)) {
            return;
        }
    }
    const std::string key = record->getKey();
    if (m_files.removeFile(record, false)) {
        QBLOG(CLI_API_REQUEST, INFO, "'", key, "' was made by a call refused outright: it is dropped again.");
    }
}

bool CLIAPIRequest::_intoCacheOverOthersChecks(CLIFileAttributes& record, std::string& refusal) {
    QBScopedLock lock(record);
    if (!CLIPathChecks::undecided(record)) {
        return false;
    }
    // (A check an earlier version kept names a path too, and no account: it answers nobody.)
    const bool unownedCheck = !record.getString(QBFileAttributes::CHECK_TOKEN).empty();
    const std::vector<CLIPathChecks::Check> checks = CLIPathChecks::all(record);
    const bool callersOwn =
        getCaller().known() && std::any_of(checks.begin(), checks.end(), [&](const auto& check) {
            return !check.forDelete && check.uid == getCaller().uid();
        });
    const bool othersWait = unownedCheck || std::any_of(checks.begin(), checks.end(),
                                                        [](const auto& check) { return !check.forDelete; });
    if (callersOwn || !othersWait) {
        return false;
    }
    // A challenge asked a moment ago is a proof in the making (its page is writing the token): the
    // download waits for it, as it does for its own account's calls, and this call is answered as
    // one for a download that waits. Only a check older than the bound is void.
    const int64_t waitSeconds = CLIConfig::PendingProofWaitSec.calc64(m_config);
    const bool inTheMaking = CLIPathChecks::anyInTheMaking(record, waitSeconds);
    // A call that asks the download to wait asks nothing of it. Any other would have it as its
    // own once it goes into the cache (the first such call's, or this one's): refused as a new
    // download would be when that takes its account beyond its bounds, and nothing changes.
    if (!(inTheMaking && hasParameter(WAIT))) {
        refusal = _takeRefusal(record);
        if (!refusal.empty()) {
            QBLOG(CLI_API_REQUEST, INFO, "Not ", inTheMaking ? "waiting for" : "taking", " '",
                  record.getString(QBFileAttributes::URL), "' for ", getCaller().describe(),
                  " while another account's path check waits: ", refusal);
            return true;
        }
    }
    if (inTheMaking) {
        QBLOG(CLI_API_REQUEST, INFO, "'", record.getString(QBFileAttributes::URL),
              "' is asked for without a path by ", getCaller().describe(),
              " while another account's path check asked within ", static_cast<long long>(waitSeconds),
              "s waits: it waits for that proof.");
        // Answered as accepted, the call is not left waiting for a proof that never comes: the
        // download goes into the cache for it once no proof is in the making (a proof that
        // failed, or the other account's withdrawal, at once; else the housekeeping thread,
        // CLIBrain::dropVoidChecks).
        if (!hasParameter(WAIT)) {
            CLIPathChecks::markCacheWanted(record, getCaller());
        }
        return false;
    }
    _voidUnownedCheck(record);
    // Each account whose check goes is told so by its next call with a path.
    const std::optional<CLIPathChecks::IntoCache> taken =
        CLIPathChecks::intoCache(record, waitSeconds, &getCaller(), _mayTake(record));
    if (!taken) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "'", record.getString(QBFileAttributes::URL),
          "' is asked for without a path by ", getCaller().describe(), " while only the path checks of ",
          static_cast<unsigned long long>(taken->voided), " other account(s) wait, older than ",
          static_cast<long long>(waitSeconds), "s: it goes into the cache, and those checks are void.");
    // The calls that waited before this one start it in their own turns too (this call's own start
    // follows, in its turn).
    std::vector<uid_t> turns = taken->turns;
    turns.erase(std::remove(turns.begin(), turns.end(), getCaller().boundedAs()), turns.end());
    if (!turns.empty() && record.isInState(QBFileState::S_WAITING)) {
        _startInTurns(record, turns);
    }
    return false;
}

void CLIAPIRequest::_intoCacheForWaitingCalls(CLIFileAttributes& record, const CLICaller* taker) {
    const int64_t waitSeconds = CLIConfig::PendingProofWaitSec.calc64(m_config);
    const std::optional<CLIPathChecks::IntoCache> taken =
        CLIPathChecks::intoCache(record, waitSeconds, taker, _mayTake(record));
    if (!taken) {
        return;
    }
    QBLOG(
        CLI_API_REQUEST, INFO, "'", record.getString(QBFileAttributes::URL),
        "' was asked for without a path by ",
        taken->waiters.empty() ? std::string("a call") : taken->waiters.front().describe(),
        taken->waiters.size() > 1 ? " and others" : "",
        " while other accounts' proofs were in the making, and none is any more: it goes into the cache now, "
        "and the path checks of ",
        static_cast<unsigned long long>(taken->voided), " account(s) still pending are void.");
    // (The taker's own start follows, in its turn.)
    std::vector<uid_t> turns = taken->turns;
    if (taker != nullptr) {
        turns.erase(std::remove(turns.begin(), turns.end(), taker->boundedAs()), turns.end());
    }
    if (record.isInState(QBFileState::S_WAITING) && (taker == nullptr || !turns.empty())) {
        _startInTurns(record, turns);
    }
}

bool CLIAPIRequest::_withdrawnForWaitingCalls(CLIFileAttributes& record, const char* what, bool* noPart) {
    if (!CLIPathChecks::withdraw(record, getCaller(), _mayTake(record), noPart)) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "'", record.getString(QBFileAttributes::URL),
          "' is waited for by other callers' calls without a path: the ", what, " of ",
          getCaller().describe(), " withdraws only its own part of it.");
    _intoCacheForWaitingCalls(record);
    // Whose it is now must outlive the process, as what a downloadFile's answer acknowledges.
    m_files.persistNow();
    return true;
}

void CLIAPIRequest::_startInTurns(CLIFileAttributes& record, const std::vector<uid_t>& turns) {
    if (turns.empty()) {
        CLIEngineQueue::downloadFile(m_globalData, m_sharedData, m_config, &record);
        return;
    }
    // A download may wait in several lines: the first turn that comes starts it.
    for (const uid_t turn : turns) {
        CLIEngineQueue::downloadFile(m_globalData, m_sharedData, m_config, &record,
                                     CLIEngineQueue::Call{turn, false});
    }
}

bool CLIAPIRequest::_toldOfVoidedCheck(CLIFileAttributes& record, const std::string& url,
                                       QBJsonObject& reply) {
    const std::optional<CLIPathChecks::Check> note = CLIPathChecks::takeVoidedNote(record, getCaller().uid());
    if (!note) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "The check of ", getCaller().describe(), " for '", note->asked, "' of '",
          url, "' was void when another account's call took the download into the cache: told so.");
    setMember(reply, url, CHALLENGE_VOIDED_FOR_CACHE);
    return true;
}

std::string CLIAPIRequest::_cachePath() const {
    return m_globalData.getString(CLIGlobalData::CACHE_PATH);
}

bool CLIAPIRequest::_originOnlyFor(const std::string& key) {
    const bool requested = hasParameter(ORIGINONLY);
    const bool edgeOnly = isEdgeOnly(QBToString(m_customerId));
    if (edgeOnly || requested) {
        QBLOG(CLI_API_REQUEST, INFO, "Downloading '", key, "' from origin only for the ",
              "following reasons:", edgeOnly ? " edgeOnly" : "", requested ? " originOnly" : "");
    }
    return edgeOnly || requested;
}

int32_t CLIAPIRequest::_requestedTargetSpeed(const std::string& url, const CLIFileAttributes* record) {
    if (hasParameter(TARGETSPEED)) {
        return getIntParameter(TARGETSPEED);
    }
    if (hasParameter(MAXSPEED) && !CLIConfig::DisableMaxSpeed.test(m_config)) {
        // In 64 bits: with the default overhead of 100 % a 32-bit product overflows for any
        // maxspeed above 21,474,836. Anything beyond the 32-bit range means no limit.
        const int64_t maxSpeed = getIntParameter(MAXSPEED);
        const int64_t overhead = CLIConfig::MaxSpeedPercentOverhead.calc64(m_config);
        // maxspeed is a 32-bit value; with the overhead held to 32 bits the product fits 64.
        const int64_t product =
            maxSpeed * std::clamp<int64_t>(overhead, -(int64_t{1} << 31), int64_t{1} << 31);
        const int64_t target = std::clamp<int64_t>(product / 100 + maxSpeed, -UNLIMITED_TARGET_SPEED - 1,
                                                   UNLIMITED_TARGET_SPEED);
        QBLOG(CLI_API_REQUEST, INFO, "Setting 'targetspeed' to '", QBBytesToString(target * 1024),
              "ps' given 'maxspeed' of '", QBBytesToString(maxSpeed * 1024),
              "ps' with configured overhead of '", static_cast<long long>(overhead), "%' for '", url, "'");
        return static_cast<int32_t>(target);
    }
    if (record != nullptr && record->getData().contains(QBFileAttributes::TARGET_SPEED)) {
        return static_cast<int32_t>(std::clamp<int64_t>(record->calc64(QBFileAttributes::TARGET_SPEED),
                                                        -UNLIMITED_TARGET_SPEED - 1, UNLIMITED_TARGET_SPEED));
    }
    return UNLIMITED_TARGET_SPEED;
}

int64_t CLIAPIRequest::_requestedHttpDelay(const CLIFileAttributes* record, bool originOnly) {
    if (originOnly) {
        return 0;
    }
    if (hasParameter(DELAYHTTP)) {
        return getIntParameter(DELAYHTTP);
    }
    if (record != nullptr && record->getData().contains(QBFileAttributes::DELAY_HTTP)) {
        return record->calc64(QBFileAttributes::DELAY_HTTP);
    }
    return 0;
}

void CLIAPIRequest::_storeResumeLink(CLIFileAttributes& record, const std::string& url,
                                     const std::string& key) {
    if (!hasParameter(RESUMEURL)) {
        return;
    }
    const std::string& resumeUrl = getParameter(RESUMEURL);
    // The user-interface program creates and deletes a desktop link under this name: only a
    // plain file name is kept, else the URL's name.
    std::string name;
    if (hasSingleParameter(RESUMEFILENAME)) {
        name = QBSanitizeFileName(getSingleParameter(RESUMEFILENAME));
    }
    if (name.empty()) {
        name = QBFileNameFromUrl(url);
    }
    m_files.deleteResumeShortcut(record);
    QBLOG(CLI_API_REQUEST, INFO, "Setting resume URL to '", resumeUrl, "' for '", key, "'");
    record.setString(QBFileAttributes::RESUME_URL, resumeUrl);
    if (hasSingleParameter(RESUMEFILENAME)) {
        QBLOG(CLI_API_REQUEST, INFO, "Setting resume filename to '", name, "' for '", key, "'");
    }
    record.setString(QBFileAttributes::RESUME_FILENAME, name);
}

bool CLIAPIRequest::_isAnotherAccounts(const CLIFileAttributes& record) {
    const CLIAccountKey owner = CLIAccountKey::ofOwner(record);
    if (owner.kind() == CLIAccountKey::Kind::NO_OWNER) {
        return false;
    }
    if (!getCaller().known() || owner != CLIAccountKey::ofCaller(getCaller())) {
        return true;
    }
    // Callers without an account entry share one room, but each owns only its own downloads.
    const std::optional<int64_t> uid = CLIActAsOwner::Who::ownerOf(record).uid;
    return owner.kind() == CLIAccountKey::Kind::WITHOUT_ENTRY &&
           (!uid || *uid != static_cast<int64_t>(getCaller().uid()));
}

std::vector<std::string> CLIAPIRequest::_callersTexts() const {
    std::vector<std::string> names;
    const auto named = [&names](bool given, const QBJsonDictionary::StringKey& member) {
        if (given) {
            names.push_back(member.toString());
        }
    };
    named(hasParameter(COOKIESTRING), QBFileAttributes::COOKIE_STRING);
    named(hasParameter(BASICAUTH), QBFileAttributes::BASIC_AUTH);
    named(hasParameter(QUERYAUTH), QBFileAttributes::QUERY_AUTH);
    named(!m_referer.empty(), QBFileAttributes::REFERER);
    named(!m_requestHead.getValue("User-Agent").empty(), QBFileAttributes::APP_NAME);
    named(hasParameter(RESUMEURL), QBFileAttributes::RESUME_URL);
    named(hasParameter(RESUMEURL), QBFileAttributes::RESUME_FILENAME);
    named(hasParameter(APIVERSION), QBFileAttributes::API_VERSION);
    return names;
}

bool CLIAPIRequest::_keepsCallersTexts(const CLIFileAttributes& record) {
    if (!_isAnotherAccounts(record)) {
        return true;
    }
    const std::vector<std::string> names = _callersTexts();
    if (!names.empty()) {
        // "cookieString, basicAuth and apiVersion"
        std::string listed = names.front();
        for (size_t i = 1; i < names.size(); ++i) {
            listed += (i + 1 < names.size() ? ", " : " and ") + names[i];
        }
        // (An owner without an account entry is named by its user id.)
        const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
        const std::string whose =
            !owner.name.empty() || !owner.uid ? owner.name : "uid " + std::to_string(*owner.uid);
        QBLOG(CLI_API_REQUEST, INFO, "Not keeping the ", listed, " of ", getCaller().describe(), " for '",
              record.getKey(), "': the download is another account's ('", whose, "'), which keeps its own.");
    }
    return false;
}

void CLIAPIRequest::_copyOptions(CLIFileAttributes& record, bool streaming, bool keepsTexts) {
    if (keepsTexts && hasParameter(COOKIESTRING)) {
        record.mergeCookies(getParameter(COOKIESTRING));
    }
    if (keepsTexts && hasParameter(BASICAUTH)) {
        record.setString(QBFileAttributes::BASIC_AUTH, getParameter(BASICAUTH));
    }
    if (keepsTexts && hasParameter(QUERYAUTH)) {
        record.setString(QBFileAttributes::QUERY_AUTH, getParameter(QUERYAUTH));
    }
    if (hasParameter(AUTOPAUSE)) {
        record.setInt64(QBFileAttributes::AUTO_PAUSE, getIntParameter(AUTOPAUSE));
    }
    if (!streaming && record.calc64(QBFileAttributes::ACTIVE_STREAM_COUNT) <= 0) {
        // Asked for after its player let go: the pause that player's serve asked for is over.
        record.erase(QBFileAttributes::SERVE_AUTO_PAUSE);
    }
    if (!streaming) {
        // The page asks for the download: an autopause sent before this call and not yet applied
        // is taken back, or the call would be answered as done and the download end paused.
        record.erase(QBFileAttributes::AUTO_PAUSE_QUEUED);
    }
    if (keepsTexts && !m_referer.empty()) {
        record.setString(QBFileAttributes::REFERER, m_referer);
    }
    if (streaming) {
        record.setBool(QBFileAttributes::STREAMED, true);
    }
}

void CLIAPIRequest::_startOrPause(std::shared_ptr<CLIFileAttributes>& record, const std::string& url,
                                  const std::string& key, bool ready, bool validPath, bool streaming,
                                  bool closeVoided, bool keepsTexts) {
    // The decision goes by the state read here, before a full disk's download is parked.
    const QBFileState& state = record->getState();
    if (&state == &QBFileState::S_INSUFFICIENT_DISK_SPACE) {
        record->getStateGuard().transition(QBFileState::S_PAUSED);
    }
    if (hasParameter(CHECKCONTENTMD5)) {
        QBLOG(CLI_API_REQUEST, INFO, "Downloading '", key, "' and using Content-MD5 header if present.");
        record->setBool(QBFileAttributes::CHECK_CONTENT_MD5, true);
    }
    if (keepsTexts && hasParameter(APIVERSION)) {
        const std::string& version = getSingleParameter(APIVERSION);
        QBLOG(CLI_API_REQUEST, INFO, "Downloading '", key, "' triggered by API version ", version);
        record->setString(QBFileAttributes::API_VERSION, version);
    }

    // A running download whose close for a deletion this call voided may be paused by the engine
    // all the same (it took the request up just before): the DOWNLOAD, handled after that pause,
    // starts it again.
    if (&state == &QBFileState::S_DOWNLOADING && !closeVoided) {
        QBLOG(CLI_API_REQUEST, INFO, "Already downloading '", url, "', ignoring DownloadFile call.");
        return;
    }
    const bool paused = &state == &QBFileState::S_PAUSED;
    if (paused && !validPath) {
        ready = false;
    }
    if (!paused && !streaming && !validPath) {
        return;
    }
    if (!ready) {
        QBLOG(CLI_API_REQUEST, INFO, "Not starting download of '", key,
              "' because it requires further action.");
    } else if (!hasParameter(WAIT) && !record->test(QBFileAttributes::RESET_DOWNLOAD)) {
        _postDownload(*record, streaming);
    } else if (&state == &QBFileState::S_WAITING) {
        QBLOG(CLI_API_REQUEST, INFO, "Setting status of '", key,
              "' to PAUSED due to a \"wait\" parameter being set.");
        _postPauseForWait(*record);
    }
}

// ---- Records whose file vanished ----

bool CLIAPIRequest::resetIfFileMissing(CLIFileCollection& files, std::shared_ptr<CLIFileAttributes>& record,
                                       int32_t cid, const std::string& url, int32_t targetSpeed,
                                       bool originOnly, bool sequential, const std::string& originUrl,
                                       int64_t cidUpgradedFrom) {
    if (!record || record->test(QBFileAttributes::DELETE)) {
        return false;
    }
    std::string path;
    {
        // The path and the look at it under the record's lock: the move into place renames the
        // file and names the new path under that lock. Read apart, the old name read before the
        // rename and looked at after it would count as a file gone, and the reset would delete the
        // finished file at its new name.
        // The look is the caller's (the engine's own check, without a caller, the owner's), through
        // the folder opened with its rights (CLIDataFile::isGone): only what the account sees at
        // the name counts. What it may not reach (a folder it may not enter, a link a user put in
        // place of a folder on the way) is never taken for gone, so the answer never tells what
        // stands where the account may not look.
        QBScopedLock lock(*record);
        path = record->getString(QBFileAttributes::PATH);
        if (!path.empty() && !CLIDataFile(*record).isGone()) {
            return false;
        }
    }
    if (path.empty()) {
        // A delete check of a file that went (the download given up before its first byte) is
        // void: it must not keep the download from being placed again.
        files.voidChallengeOfGoneFile(*record);
        return false;
    }
    const std::string key = record->getKey();
    if (!files.removeFile(record, true)) {
        QBLOG(CLI_API_REQUEST, WARN, "File '", key,
              "' requested to reset but not on disk and use count > 0.");
        return false;
    }
    files.addFile(url, cid, targetSpeed, originOnly, sequential, originUrl, cidUpgradedFrom);
    record = files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
    if (record) {
        record->setBool(QBFileAttributes::RESET_DOWNLOAD, true);
    }
    return true;
}

bool CLIAPIRequest::checkFileOnDisk(CLIFileCollection& files, std::shared_ptr<CLIFileAttributes>& record) {
    if (!record) {
        return false;
    }
    const auto cid = static_cast<int32_t>(record->calc64(QBFileAttributes::CID));
    const std::string url = record->getString(QBFileAttributes::URL);
    const int64_t speed = record->getData().contains(QBFileAttributes::TARGET_SPEED)
                              ? record->calc64(QBFileAttributes::TARGET_SPEED)
                              : UNLIMITED_TARGET_SPEED;
    return resetIfFileMissing(
        files, record, cid, url,
        static_cast<int32_t>(std::clamp<int64_t>(speed, -UNLIMITED_TARGET_SPEED - 1, UNLIMITED_TARGET_SPEED)),
        record->test(QBFileAttributes::ORIGIN_ONLY), record->test(QBFileAttributes::SEQUENTIAL),
        record->getString(QBFileAttributes::ORIGIN_URL), record->calc64(QBFileAttributes::CID_UPGRADED_FROM));
}

// ---- Hooks to housekeeping and the engine ----

void CLIAPIRequest::_markForDeletion(const std::shared_ptr<CLIFileAttributes>& record) {
    if (m_brain != nullptr) {
        m_brain->markFileForDeletion(record, true);
    } else {
        record->setBool(QBFileAttributes::DELETE, true);
    }
}

void CLIAPIRequest::_clearDeletionMark(const std::shared_ptr<CLIFileAttributes>& record) {
    CLIActAsOwner::clearDeleter(*record);
    if (m_brain != nullptr) {
        m_brain->markFileForDeletion(record, false);
    } else {
        record->setBool(QBFileAttributes::DELETE, false);
    }
}

void CLIAPIRequest::_postDownload(CLIFileAttributes& record, bool play) {
    // The start takes the calling account's turn: a download in the cache is every account's,
    // and no call waits in the line of the account that asked for it first.
    CLIEngineQueue::downloadFile(m_globalData, m_sharedData, m_config, &record,
                                 CLIEngineQueue::Call{getCaller().boundedAs(), play});
}

void CLIAPIRequest::_postPauseForWait(CLIFileAttributes& record) {
    CLIEngineQueue::pauseFile(CLIDownloadManager::PauseReason::WAIT_IS_SET.toString(), m_globalData,
                              m_sharedData, m_config, &record);
}
