// URL sets: the URLs that a page wants downloaded into one folder that the user chooses once.
// createUrlSet hands out a set id, registerUrl keeps each URL's options in the set's
// CLIAPIDownloadRequest, closeUrlSet opens one save-as dialogue for the URLs whose target is not
// known yet, and getUrlSet lists the URLs whose file records carry the id.
//
// What a set keeps is bounded (CLIAccountBounds): a set is its first caller's, and an account other
// than root has at most MaxUrlSetsPerAccount sets holding at most MaxUrlSetEntriesPerAccount URLs,
// each URL within MaxUrlBytes and its texts within MaxKeptTextBytesPerDownload, their weight
// counted with the account's downloads. A call beyond is refused at once and nothing is kept. A
// set no call used for UrlSetIdleSeconds (an hour: a page registers its URLs and closes the set
// within moments, and its save-as dialogue waits two minutes at most) is forgotten at the next
// registration of any account.

#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequest.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "ICLIGUIStatus.h"
#include "QBFile.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

// The draw of a set id: 1 to 2^30.
int64_t drawUrlSetId() {
    return static_cast<int64_t>(QBRandom()) + 1;
}

// Whether the record's "urlSetIds" hold a number equal to the id.
bool carriesUrlSetId(QBJsonDictionary& record, int64_t urlSetId) {
    QBScopedLock lock(record);
    const QBJsonObject* object = record.getData().getConstJsonObject();
    const QBJsonData* ids = object != nullptr ? object->get(QBFileAttributes::URL_SET_IDS.toString()) : nullptr;
    const QBJsonArray* array = ids != nullptr ? ids->asArray() : nullptr;
    if (array == nullptr) {
        return false;
    }
    for (size_t i = 0; i < array->size(); ++i) {
        const QBJsonNumber* number = array->at(i)->asNumber();
        if (number != nullptr && number->getValue() == static_cast<double>(urlSetId)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void CLIAPIRequest::createUrlSet(QBJsonObject& reply) {
    int64_t urlSetId = drawUrlSetId();
    while (!getUrlsWithUrlSetId(urlSetId).empty()) {
        QBLOG(CLI_API_REQUEST, WARN, "UrlSetId Collision: ", static_cast<long long>(urlSetId));
        urlSetId = drawUrlSetId();
    }
    reply.set("urlSetId", new QBJsonNumber(static_cast<double>(urlSetId)));
}

void CLIAPIRequest::registerUrl(QBJsonObject& reply) {
    const std::string& urlSetId = getSingleParameter(URL_SET_ID);
    if (urlSetId.empty()) {
        reply.set("result", new QBJsonString("No UrlSetId"));
        QBLOG(CLI_API_REQUEST, WARN, "No UrlSetId in registerUrl. Not adding request");
        return;
    }
    if (!hasParameter(URL)) {
        reply.set("result", new QBJsonString("No url"));
        QBLOG(CLI_API_REQUEST, WARN, "No url in registerUrl. Not adding request");
        return;
    }
    const std::string& url = getParameter(URL);
    // Nothing beyond what a caller may make the service keep: refused before anything changes.
    std::string refusal;
    if (_beyondUrlSetBounds(urlSetId, url, refusal)) {
        QBLOG(CLI_API_REQUEST, INFO, "Not registering '", QBUtf8Cut(url, 200),
              url.size() > 200 ? "...'" : "'", " in URL set ", urlSetId, " for ", getCaller().describe(),
              ": ", refusal);
        reply.set("result", new QBJsonString(refusal));
        return;
    }
    if (hasParameter(RESETDOWNLOAD)) {
        const int cid = getSingleIntParameter(CID);
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
        if (record && _keptFromCaller(*record)) {
            QBLOG(CLI_API_REQUEST, INFO, "Not resetting '", url, "' for ", getCaller().describe(),
                  ": the download is placed for its owner.");
            reply.set("result", new QBJsonString(ANOTHER_ACCOUNTS_DOWNLOAD));
            return;
        }
        // A download that other callers' calls without a path wait for is not dropped: the reset
        // withdraws only the caller's part of it, and it goes into the cache for them; a caller
        // that has no part in it resets nothing of it.
        bool noPart = false;
        if (record && (_withdrawnForWaitingCalls(*record, "reset", &noPart) || noPart)) {
            record.reset();
        }
        if (record) {
            // The reset acts for this call: with the caller's rights (an unknown caller removes
            // nothing of a caller's path).
            const CLICaller::Scope acting(getCaller());
            // The record goes first: while the engine holds it, its file is still being written
            // and stays where it is. A finished file stays; a partial one goes when it is still the
            // download's own (never a file written in place, nor a file the user edited). A path
            // proved but not placed yet names no file of the download's.
            std::optional<CLIDataFile> partial;
            if (&record->getState() != &QBFileState::S_COMPLETE && !CLIEngineQueue::needsPathProof(*record)) {
                partial.emplace(*record);
            }
            if (!m_files.removeFile(record, false)) {
                QBLOG(CLI_API_REQUEST, WARN, "File '", cid, ":", url, "' requested for reset but usecount is not 0.");
                return;
            }
            if (partial && !partial->path().empty()) {
                QBLOG(CLI_API_REQUEST, INFO, "deleting file ", partial->path());
                partial->remove();
            }
        }
    }
    CLIAPIDownloadRequestCollection::Request request;
    if (m_downloadRequests != nullptr) {
        request = m_downloadRequests->findOrCreateRequest(urlSetId);
    }
    if (!request) {
        QBLOG(CLI_API_REQUEST, WARN, "Couldn't add request. Url is ", url, " and UrlSetId is ", urlSetId);
        reply.set("result", new QBJsonString("Couldn't add the request."));
        return;
    }
    {
        QBScopedLock lock(*request);
        request->setString(CLIAPIDownloadRequest::URL_SET_ID, urlSetId);
        if (!request->getData().contains(CLIAPIDownloadRequest::OWNER_UID.toString()) && getCaller().known()) {
            request->setInt64(CLIAPIDownloadRequest::OWNER_UID, static_cast<int64_t>(getCaller().uid()));
        }
        request->setInt64(CLIAPIDownloadRequest::LAST_USED, static_cast<int64_t>(::time(nullptr)));
        auto options = std::make_unique<QBJsonObject>();
        apiRequestToDownloadRequest(*options);
        request->setUrlOptions(url, options.release());
    }
    _sweepUrlSets();
    reply.set("result", nullptr);
}

CLIAPIDownloadRequestCollection::Figures CLIAPIRequest::_sweepUrlSets() {
    if (m_downloadRequests == nullptr) {
        return {};
    }
    CLIAPIDownloadRequestCollection::Figures figures = m_downloadRequests->sweep(
        static_cast<int64_t>(::time(nullptr)), CLIAccountBounds::urlSetIdleSeconds(m_config));
    m_files.accountLoad().setUrlSetBytes(CLIAPIDownloadRequestCollection::weights(figures));
    return figures;
}

bool CLIAPIRequest::_beyondUrlSetBounds(const std::string& urlSetId, const std::string& url, std::string& error) {
    error = CLIAccountBounds::urlRefusal(m_config, url.size());
    if (!error.empty() || m_downloadRequests == nullptr) {
        return !error.empty();
    }
    // The sets count under whose they are: callers whose user ids have no account entry together,
    // and callers whose account is not known, which register sets of nobody's, together too.
    const CLICaller& caller = getCaller();
    const CLIAccountKey whose = CLIAccountKey::ofCaller(caller);
    const CLIAPIDownloadRequestCollection::Figures figures = _sweepUrlSets();
    CLIAPIDownloadRequestCollection::Request request = m_downloadRequests->findRequest(urlSetId);
    // A set is the account's (user id's) whose call registered its first URL: no other adds to it.
    const std::optional<uid_t> owner = request ? request->owner() : std::nullopt;
    if (owner && !(caller.known() && *owner == caller.uid()) && whose.bounded()) {
        error = ANOTHER_ACCOUNTS_URL_SET;
        return true;
    }
    if (!whose.bounded()) {
        return false;
    }
    const auto found = figures.find(whose);
    const CLIAPIDownloadRequestCollection::Held held =
        found != figures.end() ? found->second : CLIAPIDownloadRequestCollection::Held{};
    const int64_t sets = CLIAccountBounds::maxUrlSets(m_config);
    const int64_t entries = CLIAccountBounds::maxUrlSetEntries(m_config);
    const bool known = request && request->holds(url);
    if (!request && static_cast<int64_t>(held.sets) >= sets) {
        error = std::string(CLIAccountBounds::TOO_MANY_URL_SETS) + " (at most " + std::to_string(sets) + ").";
        return true;
    }
    if (!known && static_cast<int64_t>(held.entries) >= entries) {
        error = std::string(CLIAccountBounds::TOO_MANY_URL_SET_ENTRIES) + " (at most " + std::to_string(entries) +
                ").";
        return true;
    }
    // The set's id is kept with each of its URLs' options.
    const size_t texts = url.size() + urlSetId.size() + _keptTextBytes();
    error = CLIAccountBounds::textRefusal(m_config, texts);
    if (!error.empty()) {
        return true;
    }
    int64_t adding = CLIAccountBounds::urlSetEntryWeight(texts);
    if (!request) {
        adding = CLIAccountBounds::sum(adding, CLIAPIDownloadRequest::baseWeight(urlSetId));
    }
    return _beyondWeightBounds(adding, error, whose);
}

void CLIAPIRequest::_addUrlSetId(CLIFileAttributes& record, int64_t urlSetId) {
    // Each id once, and only the newest kMaxUrlSetIdsPerDownload: asking again adds nothing.
    QBScopedLock lock(record);
    if (carriesUrlSetId(record, urlSetId)) {
        return;
    }
    record.getData().pushBack(QBFileAttributes::URL_SET_IDS.toString(),
                              new QBJsonNumber(static_cast<double>(urlSetId)));
    const QBJsonObject* object = record.getData().getConstJsonObject();
    const QBJsonData* ids = object != nullptr ? object->get(QBFileAttributes::URL_SET_IDS.toString()) : nullptr;
    if (ids == nullptr || ids->asArray() == nullptr || ids->asArray()->size() <= kMaxUrlSetIdsPerDownload) {
        return;
    }
    auto kept = std::make_unique<QBJsonArray>();
    const QBJsonArray& all = *ids->asArray();
    for (size_t i = all.size() - kMaxUrlSetIdsPerDownload; i < all.size(); ++i) {
        kept->append(all.at(i)->clone());
    }
    record.getData().replace(QBFileAttributes::URL_SET_IDS.toString(), kept.release());
}

void CLIAPIRequest::apiRequestToDownloadRequest(QBJsonObject& options) const {
    const auto number = [&](Parameter parameter) {
        if (hasParameter(parameter)) {
            options.set(parameterName(parameter), new QBJsonNumber(getIntParameter(parameter)));
        }
    };
    const auto text = [&](Parameter parameter) {
        if (hasParameter(parameter)) {
            options.set(parameterName(parameter), new QBJsonString(getParameter(parameter)));
        }
    };
    const auto flag = [&](Parameter parameter) {
        options.set(parameterName(parameter), new QBJsonBool(hasParameter(parameter)));
    };
    number(TARGETSPEED);
    text(ORIGINURL);
    flag(ORIGINONLY);
    number(DELAYHTTP);
    flag(SEQUENTIAL);
    text(COOKIESTRING);
    text(BASICAUTH);
    text(QUERYAUTH);
    number(AUTOPAUSE);
    text(RESUMEURL);
    text(RESUMEFILENAME);
    options.set(parameterName(URL_SET_ID), new QBJsonNumber(getIntParameter(URL_SET_ID)));
    flag(RESETDOWNLOAD);
    flag(CHECKCONTENTMD5);
    flag(WAIT);
}

std::vector<std::shared_ptr<CLIFileAttributes>> CLIAPIRequest::getUrlsWithUrlSetId(int64_t urlSetId) {
    std::vector<std::shared_ptr<CLIFileAttributes>> records;
    if (urlSetId == 0) {
        QBLOG(CLI_API_REQUEST, WARN, "Asked for URL_SET_ID 0, not returning any files.");
        return records;
    }
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        QBJsonDictionaryCollection::Record record = m_files.get(key);
        if (record && carriesUrlSetId(*record, urlSetId)) {
            records.push_back(std::static_pointer_cast<CLIFileAttributes>(record));
        }
    }
    return records;
}

void CLIAPIRequest::getUrlSet(QBJsonObject& reply) {
    const std::string& urlSetId = getSingleParameter(URL_SET_ID);
    if (urlSetId.empty()) {
        reply.set("result", new QBJsonString("No urlSetId"));
        return;
    }
    const auto records = getUrlsWithUrlSetId(QBStringToInt64(urlSetId));
    if (records.empty()) {
        reply.set("result", new QBJsonString("Unknown urlSetId"));
        return;
    }
    auto urls = std::make_unique<QBJsonArray>();
    for (const auto& record : records) {
        urls->append(new QBJsonString(record->getString(QBFileAttributes::URL)));
    }
    reply.set("urls", urls.release());
}

std::unique_ptr<QBJsonObject> CLIAPIRequest::getJsonForUrlSetId(const std::string& urlSetId) {
    if (urlSetId.empty()) {
        QBLOG(CLI_API_REQUEST, INFO, "No UrlSetId in getJsonForUrlSetId.");
        return nullptr;
    }
    CLIAPIDownloadRequestCollection::Request request;
    if (m_downloadRequests != nullptr) {
        request = m_downloadRequests->findRequest(urlSetId);
    }
    if (!request) {
        QBLOG(CLI_API_REQUEST, WARN, "URL not registered with UrlSetId ", urlSetId);
        return nullptr;
    }
    return request->copyUrls();
}

void CLIAPIRequest::closeUrlSet(QBJsonObject& reply) {
    const std::string& urlSetId = getSingleParameter(URL_SET_ID);
    if (urlSetId.empty()) {
        QBLOG(CLI_API_REQUEST, WARN, "No urlSetId in the request.");
        reply.set("result", new QBJsonString("No urlSetId"));
        return;
    }
    if (!hasParameter(SAVEAS)) {
        return;
    }
    // The set's URLs wait in the bridge's queue for their dialogue: an account has few waiting,
    // and the accounts together few more; beyond, the set stays as it is.
    const CLICaller& caller = getCaller();
    const CLIAccountKey whose = CLIAccountKey::ofCaller(caller);
    if (m_guiStatus != nullptr && whose.bounded() &&
        (m_guiStatus->saveAsPendingOf(whose) >= kMaxSaveAsPendingPerAccount ||
         m_guiStatus->saveAsPendingOfAccounts() >= kMaxSaveAsPendingOfAccounts)) {
        QBLOG(CLI_API_REQUEST, INFO, "Not opening the save-as dialogue of URL set ", urlSetId, " for ",
              caller.describe(), ": ", TOO_MANY_SAVE_AS);
        reply.set("result", new QBJsonString(TOO_MANY_SAVE_AS));
        return;
    }
    std::unique_ptr<QBJsonObject> urls = getJsonForUrlSetId(urlSetId);
    if (!urls) {
        QBLOG(CLI_API_REQUEST, WARN, "Could not get the JSON for urlSetId ", urlSetId, ". Not prompting for path.");
        return;
    }
    std::vector<std::string> placed;
    bool needsPath = false;
    for (const auto& member : *urls) {
        const std::string& url = member.first;
        CLIFileCollection::FileRecord record =
            m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url));
        // (Another account's placed download is left as it is: this call looks at nothing of it.)
        if (record && !_keptFromCaller(*record)) {
            checkFileOnDisk(record);
        }
        if (record && record->test(QBFileAttributes::RESET_DOWNLOAD)) {
            // A file that vanished and waits for its page to start it again: no dialogue now.
            return;
        }
        if (record && (record->test(QBFileAttributes::VALID_PATH) ||
                       &record->getState() == &QBFileState::S_PAUSED)) {
            QBLOG(CLI_API_REQUEST, TRACE, "NOT opening save-as dialogue for ", url,
                  ", as we already know the path: ", record->getString(QBFileAttributes::PATH));
            placed.push_back(url);
        } else {
            QBLOG(CLI_API_REQUEST, TRACE, "Opening save-as dialogue for ", url);
            needsPath = true;
        }
    }
    for (const std::string& url : placed) {
        urls->erase(url);
    }
    if (needsPath) {
        promptUserForPath(urlSetId, urls->serialize(-1));
        _sweepUrlSets();
    }
}
