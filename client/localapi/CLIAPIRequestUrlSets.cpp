// URL sets: the URLs that a page wants downloaded into one folder that the user chooses once.
// createUrlSet hands out a set id, registerUrl keeps each URL's options in the set's
// CLIAPIDownloadRequest, closeUrlSet opens one save-as dialogue for the URLs whose target is not
// known yet, and getUrlSet lists the URLs whose file records carry the id.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequest.h"
#include "CLICaller.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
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
    if (hasParameter(RESETDOWNLOAD)) {
        const int cid = getSingleIntParameter(CID);
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
        if (record && _keptFromCaller(*record)) {
            QBLOG(CLI_API_REQUEST, INFO, "Not resetting '", url, "' for ", getCaller().describe(),
                  ": the download is placed for its owner.");
            reply.set("result", new QBJsonString(ANOTHER_ACCOUNTS_DOWNLOAD));
            return;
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
    request->setString(CLIAPIDownloadRequest::URL_SET_ID, urlSetId);
    auto options = std::make_unique<QBJsonObject>();
    apiRequestToDownloadRequest(*options);
    request->setUrlOptions(url, options.release());
    reply.set("result", nullptr);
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
    }
}
