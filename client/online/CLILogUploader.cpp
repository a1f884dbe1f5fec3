/*
 * Carries one upload run from the configuration text to the renamed files. processLogFiles loads
 * the text and gets the collector list, then takes both through the log directory and after it the
 * dump directory. In each, the listing is sorted oldest first, cut to the size limit, sent,
 * renamed and trimmed. Every step reads its settings from the same loaded text, so a change of the
 * file on disk counts from the next run. The list request and the uploads share one broker, which
 * is reset after the list exchange and after each collector. Stop requests are polled between
 * steps and during waits.
 */
#include "CLILogUploader.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "CLIConfig.h"
#include "CLIConfigServer.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "CLIProxyManager.h"
#include "QBAbort.h"
#include "QBBreakpad.h"
#include "QBFile.h"
#include "QBHttpRequest.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBThread.h"
#include "QBTime.h"

using CLIEscapeHatch::getIniBool;
using CLIEscapeHatch::getIniNumber;
using CLIEscapeHatch::getIniValue;

namespace {

// The parts of LogfileUploadURL: "http[s]://" + host part + path, where the text holds "/=".
struct UploadUrl {
    bool https = false;
    std::string hostPart;
    std::string path;

    std::string scheme() const { return https ? "https" : "http"; }
};

// A text without "/=" is refused before it is split. The file name that splitUrl also returns is
// dropped, since callers need only scheme, host part and path.
bool parseUploadUrl(const std::string& url, UploadUrl& out) {
    std::string fileName;
    if (url.find("/=") == std::string::npos ||
        !CLIEscapeHatch::splitUrl(url, out.hostPart, out.path, fileName, out.https)) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not parse log upload URL");
        return false;
    }
    return true;
}

}  // namespace

// Time decides first; path and size only break ties, which gives files of the same second a fixed
// order. The selection in _uploadLogFiles depends on this order.
bool CLILogUploader::FileRecord::operator<(const FileRecord& other) const {
    return std::tie(time, path, size) < std::tie(other.time, other.path, other.size);
}

CLILogUploader::CLILogUploader(CLIProxyManager* proxyManager)
    : m_proxyManager(proxyManager),
      m_broker(proxyManager, true, ""),
      m_sleep(QBThreadSleep),
      m_installCrashHandler([] { QBBreakpad::breakpadInit(); }) {}

// m_stopped is tested before the call because it is empty until setStopCheck, and calling an empty
// std::function throws.
bool CLILogUploader::_stopRequested() const {
    return QBIsTerminationRequested() || (m_stopped && m_stopped());
}

// Waits in slices of 100 ms so that a stop is noticed between two slices even if the peer stays
// silent. After a stop the broker is already reset; after a failed update the reset is left to the
// caller.
bool CLILogUploader::_finishExchange() {
    constexpr int64_t kSliceMs = 100;
    bool complete = false;
    while (!complete) {
        if (_stopRequested()) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Stop requested, abandoning the exchange");
            m_broker.reset();
            return false;
        }
        if (!m_broker.update(complete, kSliceMs)) {
            return false;
        }
    }
    return true;
}

std::string CLILogUploader::_proxy() {
    return m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : std::string();
}

// Example: "a,,b:81," gives "a" and "b:81"; the empty piece between the commas is skipped, and the
// trailing comma leaves begin at the end of the text. Spaces are not trimmed. Without a further
// comma, end becomes the text's size, so begin passes it and the loop ends.
std::vector<std::string> CLILogUploader::parseClList(const std::string& value) {
    std::vector<std::string> list;
    size_t begin = 0;
    while (begin < value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (end > begin) {
            list.push_back(value.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return list;
}

// base is written only on success; on false the caller's string is unchanged.
bool CLILogUploader::makeCollectorBase(const std::string& entry, bool https, std::string& base) {
    std::string host;
    int port = 0;
    if (!QBSplitHost(entry, host, port) || host.empty()) {
        return false;
    }
    if (port == 0) {
        // An entry without a port means the scheme's own port; port 80 would make every
        // https upload fail.
        port = https ? 443 : 80;
    }
    base = std::string(https ? "https" : "http") + "://" + QBMakeHostPort(host, port);
    return true;
}

void CLILogUploader::processLogFiles() {
    std::string text;
    if (!_loadConfig(text)) {
        return;
    }
    const std::vector<std::string> collectors = _collectCollectorList(text);
    // A stop during the list search leaves both directories untouched: no dump is renamed and
    // nothing is deleted.
    if (_stopRequested()) {
        return;
    }
    // An empty collector list does not end the run. Nothing is sent then, but new dumps still get
    // their upload names and stale files are still deleted, which keeps the directories bounded
    // while no collector answers.
    _processLogDirectory(text, collectors);
    _processDumpDirectory(text, collectors);
    if (!collectors.empty()) {
        m_installCrashHandler();
    }
}

bool CLILogUploader::_loadConfig(std::string& text) {
    const std::string path = CLIEscapeHatch::kConfigFile;
    if (!CLIEscapeHatch::loadIniFile(path, text)) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Unable to load file '", path, "' from disk for uploading logs", " [",
              QBLog::errorMessageLibC(), "]");
        return false;
    }
    if (text.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Config is empty");
        return false;
    }
    return true;
}

// Makes up to maxFailures + 1 attempts, since attempt counts from 0: a setting of 3 allows four.
// The sleep follows each failed attempt, the last one included, unless a stop is requested. An
// empty result means failure or a stop.
std::vector<std::string> CLILogUploader::_collectCollectorList(const std::string& text) {
    const int64_t maxFailures = getIniNumber(CLIConfig::MaxGetClListFailures, text);
    const int64_t retrySec = getIniNumber(CLIConfig::GetClListRetryIntervalSec, text);
    std::vector<std::string> list;
    for (int64_t attempt = 0; list.empty() && attempt <= maxFailures && !_stopRequested(); ++attempt) {
        if (!_acquireClList(text, list) && !_stopRequested()) {
            m_sleep(retrySec * 1000000);
        }
    }
    if (list.empty() && !_stopRequested()) {  // a stop is no reached limit
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Failure limit ", maxFailures, " reached getting CL list, giving up");
    }
    return list;
}

bool CLILogUploader::_acquireClList(const std::string& text, std::vector<std::string>& list) {
    const std::string url = getIniValue(CLIConfig::LogfileUploadURL, text);
    if (url.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "No log upload URL specified in config");
        return false;
    }
    UploadUrl parts;
    if (!parseUploadUrl(url, parts)) {
        return false;
    }
    std::string host;
    int port = 0;
    // Checked before the legacy branch too, so the host part put in the list there has already
    // passed the same split that makeCollectorBase repeats later.
    if (!QBSplitHost(parts.hostPart, host, port) || host.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not parse host '", parts.hostPart, "' when uploading logs");
        return false;
    }
    // Legacy mode needs no request: the URL's own host part becomes the only collector.
    if (getIniBool(CLIConfig::LegacyLogfileUploads, text)) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Using legacy log upload URL '", parts.hostPart, "'");
        list.push_back(parts.hostPart);
        return true;
    }

    const std::string listUrl = parts.scheme() + "://" + parts.hostPart + "/cl/" + CLIEscapeHatch::getGuid();
    const std::string userAgent = CLIEscapeHatch::makeUserAgent(getIniValue(CLIConfig::ClientBinId, text));
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, listUrl, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_1, userAgent)) {
        // The request is still owned here, as it never reached the broker. After send is called
        // this function no longer deletes it, whatever the outcome.
        delete request;
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Improperly formatted URL '", listUrl, "'");
        return false;
    }
    m_broker.setSocketTimeout(getIniNumber(CLIConfig::MaxLogSocketTimeoutSec, text) * 1000000);
    if (!m_broker.send(listUrl, request, _proxy()) || !_finishExchange()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Error occurred when getting CL list at URL '", listUrl, "'");
        m_broker.reset();
        return false;
    }
    const QBHttpResponse* response = m_broker.getResponse();
    // No response counts as status 0 and so takes the same failure path as any status other than
    // 200.
    const int status = response != nullptr ? response->getStatusCode() : 0;
    if (status != 200) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Request failed when getting CL list at URL '", listUrl,
              "', status code ", status);
        m_broker.reset();
        return false;
    }
    // The list comes in a response header, not in the body. It is copied into a string before the
    // broker is reset, so nothing reads the response afterwards.
    const std::string value = response->getHeaders().getValue("CL-List");
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "CL ", parts.hostPart, " returned CL list '", value, "'");
    list = parseClList(value);
    m_broker.reset();
    // A 200 answer with no usable entry counts as a failed attempt, so the caller tries again.
    return !list.empty();
}

void CLILogUploader::_processLogDirectory(const std::string& text, const std::vector<std::string>& collectors) {
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Starting log file processing");
    _processDirectory(CLIEscapeHatch::kLogFolder, text, Rules::Log, collectors);
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Completed log file processing");
}

void CLILogUploader::_processDumpDirectory(const std::string& text, const std::vector<std::string>& collectors) {
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Starting dump file processing");
    // Must come before the directory is processed: only names ending in ".upload" are listed
    // there, so a dump renamed later would wait for another run.
    _renameNewDumps(text);
    _processDirectory(CLIEscapeHatch::kDumpFolder, text, Rules::Dump, collectors);
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Completed dump file processing");
}

void CLILogUploader::_renameNewDumps(const std::string& text) {
    FileList dumps = acquireLogFiles(CLIEscapeHatch::kDumpFolder, text, kDumpSuffix);
    std::sort(dumps.begin(), dumps.end());
    // One stamp serves the whole batch and the index keeps the names apart: the oldest dump
    // becomes "<stamp>_0.dmp.upload", the next "<stamp>_1.dmp.upload". A dump that cannot be moved
    // keeps its ".dmp" name and is found again by the next run.
    const std::string stamp = QBTime::getCurrentTimestamp();
    for (size_t i = 0; i < dumps.size(); ++i) {
        const std::string target = std::string(CLIEscapeHatch::kDumpFolder) + "/" + stamp + "_" + std::to_string(i) +
                                   kDumpSuffix + kUploadSuffix;
        if (!QBFileMove(dumps[i].path, target)) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not move file from '", dumps[i].path, "' to '", target, "'");
        }
    }
}

void CLILogUploader::_processDirectory(const std::string& directory, const std::string& text, Rules rules,
                                       const std::vector<std::string>& collectors) {
    FileList files = acquireLogFiles(directory, text, kUploadSuffix);
    // _uploadLogFiles walks this list from its end and takes that end as the newest file, so the
    // sort cannot be left out.
    std::sort(files.begin(), files.end());
    // When nothing was sent the files keep ".upload" and stay candidates for a later run, as far
    // as the limits applied below let them.
    if (_uploadLogFiles(files, text, rules, collectors) > 0) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Renaming uploaded files...");
        changeFileExtensions(files, kUploadSuffix, kSentSuffix, true);
    }
    deleteStaleLogFiles(directory, text);
}

int CLILogUploader::_uploadLogFiles(const FileList& files, const std::string& text, Rules rules,
                                    const std::vector<std::string>& collectors) {
    int sent = 0;
    const std::string url = getIniValue(CLIConfig::LogfileUploadURL, text);
    const int64_t maxTotal = getIniNumber(CLIConfig::MaxTotalLogUploadSize, text);
    if (files.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "No files to upload");
        return sent;
    }
    if (url.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "No log upload URL specified in config");
        return sent;
    }
    // Without this check the walk below would stop at the newest file with a budget of zero or
    // less.
    if (maxTotal <= 0) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Max total upload size set to ", maxTotal, ", so not uploading any files");
        return sent;
    }

    // Newest first, each file charged at most kMaxUploadFileBytes: the file at which the sum
    // reaches the limit is the oldest one sent, with what is left of the limit as its budget.
    size_t first = 0;
    std::optional<int64_t> budget;
    int64_t sum = 0;
    // Example with maxTotal 10000000 and sizes 6000000, 3000000 and 4000000 from newest to oldest:
    // the first is charged 5241856, the second brings the sum to 8241856, and the third would pass
    // the limit, so it becomes first with a budget of 1758144. If the limit is not reached, first
    // stays 0 and budget stays empty. The test decrements i after comparing, so index 0 is visited
    // too.
    for (size_t i = files.size(); i-- > 0;) {
        const int64_t charge = std::min(files[i].size, kMaxUploadFileBytes);
        if (sum + charge >= maxTotal) {
            first = i;
            budget = maxTotal - sum;
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Log upload size limit reached ", maxTotal);
            break;
        }
        sum += charge;
    }
    const FileList selected(files.begin() + static_cast<ptrdiff_t>(first), files.end());
    if (selected.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "No files to upload");
    } else {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "Uploading the following ", selected.size(), " files...");
        _printLogFiles(selected);
    }

    const bool deflate = getIniBool(CLIConfig::EnableLogDeflate, text);
    const int64_t maxFailures = getIniNumber(CLIConfig::MaxConsecutiveLogUploadFailures, text);
    m_broker.setSocketTimeout(getIniNumber(CLIConfig::MaxLogSocketTimeoutSec, text) * 1000000);
    const int64_t maxConnections = getIniNumber(CLIConfig::MaxTotalLogUploadConnections, text);
    const std::string userAgent = CLIEscapeHatch::makeUserAgent(getIniValue(CLIConfig::ClientBinId, text));
    const std::string proxy = _proxy();
    UploadUrl parts;
    if (!parseUploadUrl(url, parts)) {
        return sent;
    }

    for (const std::string& entry : collectors) {
        // Later collectors are only a fallback: once one of them has taken a file, the rest are
        // not tried.
        if (sent > 0) {
            break;
        }
        std::string base;
        if (!makeCollectorBase(entry, parts.https, base)) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not parse host '", entry, "' when uploading logs");
            return sent;
        }
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Uploading log files to '", base, parts.path, "'");
        int64_t newConnections = 0;
        int64_t failures = 0;
        for (const FileRecord& record : selected) {
            if (_stopRequested()) {
                break;
            }
            // The limit counts connections opened for this collector, not files. At the limit,
            // files still go out as long as the kept connection can be reused.
            const bool allowNew = newConnections < maxConnections;
            if (!m_broker.canReuseConnection() && !allowNew) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Connection creation limit ", maxConnections, " reached for CL ",
                      entry);
                break;
            }
            bool created = false;
            const bool ok = uploadLogFile(record, rules, budget, deflate, base, parts.path, proxy, userAgent,
                                          allowNew, created);
            if (created) {
                ++newConnections;
            }
            // Only failures in a row count, as a success sets the counter back to 0. With
            // maxFailures 2, the third failure in succession gives up on this collector.
            if (ok) {
                ++sent;
                failures = 0;
            } else if (++failures > maxFailures) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Consecutive failures ", failures, " > max consecutive failures ",
                      maxFailures, ", aborting log uploads to ", entry);
                break;
            }
            // The reduced budget is meant for the oldest selected file; the files after it go out
            // under their own limit.
            budget.reset();
        }
        // The kept connection leads to this collector, so it is dropped before the next one is
        // tried or the run moves on.
        m_broker.reset();
    }
    return sent;
}
