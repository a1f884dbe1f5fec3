/*
 * Runs one call of the local web API, from the parsed query to a finished HTTP answer in the
 * response buffer. update reads the function and customer id, checks the referer and the domain,
 * hands over to one handler and turns the handler's JSON object into a reply. A check or handler
 * that has to wait makes update return with m_done unset, and a later update then starts again
 * from the top. Results from elsewhere arrive in between through cpcodeMetadataArrival and
 * runPeriodicTasksDone. The name tables, challenge tokens, cross-domain policy and masking of
 * credentials for the log support these steps.
 */
#include "CLIAPIRequest.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ICLIHousekeeping.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "QBBase64.h"
#include "QBData.h"
#include "QBEscape.h"
#include "QBGuards.h"
#include "QBHttpCannedResponses.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBProcessToken.h"
#include "QBString.h"
#include "QBTime.h"
#include "QBTimeClock.h"

namespace {

constexpr int kChallengeTokenBytes = 32;
constexpr const char* kReplyContentType = "text/javascript; charset=utf-8";
constexpr const char* kEulaAutoAcceptPrefix = "auto_accept_legacy_cid_";

// The position of a name is its Function value, so the order here must be that of the enum.
const char* const kFunctionNames[] = {
    "flashGetPolicyFile",
    "flashGetQBKey",
    "flashAuthenticate",
    "crossDomain",
    "downloadFile",
    "serveFile",
    "pauseFile",
    "openFile",
    "deleteFile",
    "getFileAttributes",
    "getClientAttributes",
    "updateUserSettings",
    "promptEULA",
    "promptEnableUploads",
    "getEulaSelectionStatus",
    "getEnableUploadsSelectionStatus",
    "uninstall",
    "ping",
    "createUrlSet",
    "getUrlSet",
    "closeUrlSet",
    "getPerformanceAttributes",
    "runPeriodicTasks",
    "registerUrl",
    "getPathSelectionStatus",
};

// Indexed by Parameter in the same way. These names are matched exactly as written, while function
// names are matched without regard to case.
const char* const kParameterNames[] = {
    "requestID",    "wrapper",    "cid",        "flashkey",       "qbkey",
    "url",          "function",   "removing",   "path",           "wait",
    "saveas",       "background", "targetspeed", "maxspeed",      "originurl",
    "originonly",   "delayhttp",  "sequential", "cookiestring",   "basicauth",
    "queryauth",    "autopause",  "resumeurl",  "resumefilename", "name",
    "complete",     "urlSetId",   "resetdownload", "unknown",     "checkcontentmd5",
    "keepphysicalfileondelete", "apiversion", "peerboost", "installcpcode",
};

constexpr int kFunctionCount = static_cast<int>(sizeof kFunctionNames / sizeof kFunctionNames[0]);
constexpr int kParameterCount = static_cast<int>(sizeof kParameterNames / sizeof kParameterNames[0]);
// These two checks compare counts only: a name added on one side alone stops the build, but two
// names in swapped order go unnoticed and would call the wrong handler or read the wrong value.
// INVALID_FUNCTION and INSTALLCPCODE therefore have to stay directly behind the last function and
// at the last parameter.
static_assert(kFunctionCount == CLIAPIRequest::INVALID_FUNCTION, "one name per function");
static_assert(kParameterCount == CLIAPIRequest::INSTALLCPCODE + 1, "one name per parameter");

// The four name tables, built on first use and only read afterwards.
struct NameTables {
    std::unordered_map<std::string, CLIAPIRequest::Function> functionByLowerName;
    std::vector<std::string> functionNames;
    std::unordered_map<std::string, CLIAPIRequest::Parameter> parameterByName;
    std::vector<std::string> parameterNames;

    NameTables() {
        for (int id = 0; id < kFunctionCount; ++id) {
            functionNames.emplace_back(kFunctionNames[id]);
            // Stored in lower case because functionId lowers the name it looks for; functionNames
            // keeps the spelling for output.
            functionByLowerName[QBToLower(kFunctionNames[id])] = static_cast<CLIAPIRequest::Function>(id);
        }
        for (int id = 0; id < kParameterCount; ++id) {
            parameterNames.emplace_back(kParameterNames[id]);
            parameterByName[kParameterNames[id]] = static_cast<CLIAPIRequest::Parameter>(id);
        }
    }
};

const NameTables& nameTables() {
    // A local static is initialized once even when several threads get here together, and the
    // tables need no lock after that because they are const.
    static const NameTables tables;
    return tables;
}

// The getters return references, so the answer for a missing value needs an object that outlives
// the call.
const std::string kEmptyString;
const std::vector<std::string> kEmptyValues;

// The user-activity reason of each function; null for none.
const char* userActivityReason(CLIAPIRequest::Function function) {
    // The result decides whether _recordUserActivity does anything: a ping gives null and leaves
    // the activity untouched, while a function without a case of its own, INVALID_FUNCTION
    // included, still counts through the default text.
    switch (function) {
        case CLIAPIRequest::DOWNLOAD_FILE:
            return "API request to download file";
        case CLIAPIRequest::SERVE_FILE:
            return "API request to serve file";
        case CLIAPIRequest::PAUSE_FILE:
            return "API request to pause file";
        case CLIAPIRequest::OPEN_FILE:
            return "API request to open file";
        case CLIAPIRequest::DELETE_FILE:
            return "API request to delete file";
        case CLIAPIRequest::GET_FILE_ATTRIBUTES:
            return "API request to get file attributes";
        case CLIAPIRequest::GET_CLIENT_ATTRIBUTES:
            return "API request to get Client attributes";
        case CLIAPIRequest::UPDATE_USER_SETTINGS:
            return "API request to update user settings";
        case CLIAPIRequest::UNINSTALL:
            return "API request to uninstall";
        case CLIAPIRequest::PING:
            return nullptr;
        case CLIAPIRequest::CREATE_URL_SET:
            return "API request to create URL set";
        case CLIAPIRequest::GET_URL_SET:
            return "API request to get URL set";
        case CLIAPIRequest::CLOSE_URL_SET:
            return "API request to close URL";
        case CLIAPIRequest::GET_PERFORMANCE_ATTRIBUTES:
            return "API request to get performance attributes";
        case CLIAPIRequest::RUN_PERIODIC_TASKS:
            return "API request to run periodic tasks";
        default:
            return "API request unknown";
    }
}

}  // namespace

// The closing null ends the loop in maskCredentials and must stay last. The names are compared
// after decoding and with regard to case.
const char* const CLIAPIRequest::MASKED_PARAMETERS[] = {"basicauth", "queryauth", "cookiestring", nullptr};

// Only stores its arguments and makes sure that the name tables exist; no parameter is read and
// nothing is answered before update runs.
CLIAPIRequest::CLIAPIRequest(const QBData& requestHead, std::string& responseBuffer, QBNetTcpSocket* socket,
                             QBUrlParameterMap& query, int localPort, CLISharedData& sharedData,
                             CLIGlobalData& globalData, std::set<int>& authenticatedCustomers,
                             QBJsonLockingData& config, CLIFileCollection& files, CLIValidDomains& validDomains)
    : m_requestHead(requestHead),
      m_responseBuffer(responseBuffer),
      m_socket(socket),
      m_query(query),
      m_localPort(localPort),
      m_sharedData(sharedData),
      m_globalData(globalData),
      m_config(config),
      m_files(files),
      m_validDomains(validDomains),
      m_authenticatedCustomers(authenticatedCustomers) {
    (void)nameTables();
}

CLIAPIRequest::~CLIAPIRequest() = default;

// ---- Name tables ----

CLIAPIRequest::Function CLIAPIRequest::functionId(const std::string& name) {
    const auto& tables = nameTables();
    auto it = tables.functionByLowerName.find(QBToLower(name));
    return it == tables.functionByLowerName.end() ? INVALID_FUNCTION : it->second;
}

const std::string& CLIAPIRequest::functionName(Function function) {
    const auto& names = nameTables().functionNames;
    // INVALID_FUNCTION equals kFunctionCount, so it fails the range check and gives the empty name
    // instead of reading past the table.
    return function >= 0 && function < kFunctionCount ? names[function] : kEmptyString;
}

CLIAPIRequest::Parameter CLIAPIRequest::parameterId(const std::string& name) {
    const auto& tables = nameTables();
    auto it = tables.parameterByName.find(name);
    return it == tables.parameterByName.end() ? UNKNOWN_PARAMETER : it->second;
}

const std::string& CLIAPIRequest::parameterName(Parameter parameter) {
    const auto& names = nameTables().parameterNames;
    return parameter >= 0 && parameter < kParameterCount ? names[parameter] : kEmptyString;
}

// ---- Parameter getters ----

bool CLIAPIRequest::hasParameter(Parameter parameter) const {
    // True as soon as the name occurs in the query, even if its list of values is empty;
    // hasAnyParameterValue asks for at least one value.
    return m_query.count(parameterName(parameter)) != 0;
}

bool CLIAPIRequest::hasSingleParameter(Parameter parameter) const {
    return getParameterValues(parameter).size() == 1;
}

bool CLIAPIRequest::hasAnyParameterValue(Parameter parameter) const {
    return !getParameterValues(parameter).empty();
}

const std::string& CLIAPIRequest::getSingleParameter(Parameter parameter) const {
    const std::vector<std::string>& values = getParameterValues(parameter);
    // A repeated parameter counts as not given: the values 1 and 2 give the empty string here,
    // while getParameter would give 1.
    return values.size() == 1 ? values.front() : kEmptyString;
}

int CLIAPIRequest::getSingleIntParameter(Parameter parameter) const {
    // Gives 0 for a missing or repeated parameter, so a caller that must tell this from a real 0
    // has to ask hasSingleParameter as well.
    return hasSingleParameter(parameter) ? QBStringToInt(getSingleParameter(parameter)) : 0;
}

const std::string& CLIAPIRequest::getParameter(Parameter parameter) const {
    const std::vector<std::string>& values = getParameterValues(parameter);
    return values.empty() ? kEmptyString : values.front();
}

int CLIAPIRequest::getIntParameter(Parameter parameter) const {
    return hasAnyParameterValue(parameter) ? QBStringToInt(getParameter(parameter)) : 0;
}

const std::vector<std::string>& CLIAPIRequest::getParameterValues(Parameter parameter) const {
    auto it = m_query.find(parameterName(parameter));
    // The reference leads into m_query and is good only as long as that entry is left unchanged.
    return it == m_query.end() ? kEmptyValues : it->second;
}

// ---- One call ----

bool CLIAPIRequest::update() {
    // An answered call, or one that has a file to serve, is finished here; without this test
    // another update would run the handler a second time.
    if (m_done || m_fileToServe) {
        return false;
    }
    _installForCpCode();
    const Function function = _readFunction();
    _recordUserActivity(function);
    _readCustomerId(function);
    resolveCustomerId(function);
    // Taken after resolveCustomerId, so that it goes by the customer id that step leaves behind
    // and not by the one in the query.
    const bool pendingMode = m_customerId == 0 && (function == DOWNLOAD_FILE || function == SERVE_FILE);
    m_referer = m_requestHead.getValue("Referer");

    bool ready = true;
    // There are three outcomes: false refuses the call with an error, true with ready unset means
    // the decision is still open and a later update asks again, and true with ready set lets the
    // call go on. authorizeDomain below is read the same way.
    if (m_customerId > 0) {
        if (!isAuthorizedReferer(function, ready)) {
            sendError("This referer domain is not authorized to use customerID " + QBToString(m_customerId) + ".",
                      function);
            return false;
        }
        if (!ready) {
            return false;
        }
    }
    if (!authorizeDomain(function, ready, pendingMode)) {
        sendError("This domain is not authorized!", function);
        return false;
    }
    if (!ready) {
        return false;
    }

    // Stands behind both checks because it changes the stored EULA state, which a refused or still
    // waiting call must not do. A true result stays in wake, since _dispatch sets the flag but
    // does not clear it.
    bool wake = _autoAcceptEulaForLegacyCid();
    QBJsonObject reply;
    // The handler has no answer yet. Nothing is sent and no timestamps are touched, and m_done
    // stays unset so that the next update comes back to the handler.
    if (!_dispatch(function, reply, wake)) {
        return wake;
    }
    _touchCacheTimestamps(function);
    resetAutoPauseTimers();
    // A handler may have written its own answer or picked a file to serve; a JSON reply on top of
    // that would spoil the answer.
    if (!m_done && !m_fileToServe) {
        sendJSONReply(reply);
    }
    return wake;
}

void CLIAPIRequest::_installForCpCode() {
    int64_t defaultCode = CLIConfig::DefaultInstallationCpCode.calc64(m_config);
    if (m_globalData.hasTarnEulaVersion()) {
        defaultCode = TARN_INSTALL_CP_CODE;
    }
    // Held from the test to the store, so that of two calls arriving together only one sets the
    // code. Once stored, the code is not replaced here.
    QBScopedLock lock(m_globalData);
    if (!m_globalData.getData().contains(CLIGlobalData::INSTALL_CP_CODE)) {
        // A code in the query takes precedence over the default. If it is given but unusable, the
        // default is not used in its place either: nothing is stored, and the next call tries
        // again.
        if (hasAnyParameterValue(INSTALLCPCODE)) {
            // A value given twice reads as 0 and is ignored.
            const int64_t given = QBStringToInt64(getSingleParameter(INSTALLCPCODE));
            if (given > 0) {
                m_globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, given);
            }
        } else if (defaultCode > 0) {
            m_globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, defaultCode);
        } else {
            QBLOG(CLI_API_REQUEST, WARN, "Default install CP code is ", static_cast<long long>(defaultCode),
                  ", which looks invalid. Ignoring.");
        }
    }
    CLIOnlineQueue::queueInstallMessage(m_globalData);
}

CLIAPIRequest::Function CLIAPIRequest::_readFunction() {
    const std::string& name = getSingleParameter(FUNCTION);
    QBLOG(CLI_API_REQUEST, INFO, "Received '", name, "' request on port #", m_localPort);
    // A function given twice is invalid just like a missing one; the name is then empty, in the
    // log line as well as in the error reply.
    return hasSingleParameter(FUNCTION) ? functionId(name) : INVALID_FUNCTION;
}

void CLIAPIRequest::_recordUserActivity(Function function) {
    if (const char* reason = userActivityReason(function)) {
        CLIOnlineQueue::setUserActivity(m_globalData, reason);
    }
}

// For these functions _readCustomerId leaves the customer id at 0 even when the query has a "cid".
bool CLIAPIRequest::_takesNoCustomerId(Function function) {
    switch (function) {
        case GET_CLIENT_ATTRIBUTES:
        case UPDATE_USER_SETTINGS:
        case UNINSTALL:
        case PING:
        case GET_PERFORMANCE_ATTRIBUTES:
            return true;
        default:
            return false;
    }
}

void CLIAPIRequest::_readCustomerId(Function function) {
    // Both ids are cleared first because update can run several times for one call, and nothing
    // from the pass before may remain.
    m_customerId = 0;
    m_unmappedCustomerId = 0;
    if (_takesNoCustomerId(function)) {
        return;
    }
    const int cid = getSingleIntParameter(CID);
    // A missing, repeated, zero or negative "cid" leaves the id at 0, which the rest of the class
    // takes as no customer.
    if (cid > 0) {
        m_customerId = cid;
    }
}

bool CLIAPIRequest::_autoAcceptEulaForLegacyCid() {
    if (m_customerId != LEGACY_EULA_CID_1 && m_customerId != LEGACY_EULA_CID_2) {
        return false;
    }
    {
        QBScopedLock lock(m_globalData);
        // Test and change happen under one lock, so only the call that really turns the flag on
        // goes on to queue the command; later calls with the same customer id return here.
        if (m_globalData.test(CLIGlobalData::EULA_ACCEPTED)) {
            return false;
        }
        m_globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
        m_globalData.getEulaVersionObject(kEulaAutoAcceptPrefix + QBToString(m_customerId));
    }
    // Queued after the lock on the global data has been released, so that the two locks are not
    // held together. The true result makes update report a wake, as there is now work in the
    // queue.
    QBData command("ADDALLFILES");
    command.setValue("AddReason", "ACCEPT_EULA");
    m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, command.serialize());
    return true;
}

// Returns false only when the handler has no answer yet, and sets wake for the functions that
// download, serve, pause or change settings. A handler fills reply and update sends it afterwards,
// so a new case normally needs no sending of its own.
bool CLIAPIRequest::_dispatch(Function function, QBJsonObject& reply, bool& wake) {
    switch (function) {
        case DOWNLOAD_FILE:
            downloadFile(reply, m_customerId == 0);
            wake = true;
            return true;
        case PING:
            reply.set("pong", new QBJsonBool(true));
            return true;
        case UPDATE_USER_SETTINGS:
            updateUserSettings(reply);
            wake = true;
            return true;
        case PROMPT_EULA:
            promptEULA(reply);
            return true;
        case PROMPT_ENABLE_UPLOADS:
            promptEnableUploads(reply);
            return true;
        case GET_EULA_SELECTION_STATUS:
            getEulaSelectionStatus(reply);
            return true;
        case GET_ENABLE_UPLOADS_SELECTION_STATUS:
            getEnableUploadsSelectionStatus(reply);
            return true;
        case GET_PATH_SELECTION_STATUS:
            getPathSelectionStatus(reply);
            return true;
        case UNINSTALL:
            uninstall(reply);
            return true;
        case RUN_PERIODIC_TASKS:
            // The one handler whose own result is passed on: while it gives false the call stays
            // open, and runPeriodicTasksDone supplies the outcome for a later pass.
            return runPeriodicTasks(reply);
        case CREATE_URL_SET:
            createUrlSet(reply);
            return true;
        case REGISTER_URL:
            registerUrl(reply);
            return true;
        case GET_URL_SET:
            getUrlSet(reply);
            return true;
        case CLOSE_URL_SET:
            closeUrlSet(reply);
            return true;
        case GET_FILE_ATTRIBUTES:
            _getFileAttributes(reply);
            return true;
        case GET_CLIENT_ATTRIBUTES:
            _getClientAttributes(reply);
            return true;
        case GET_PERFORMANCE_ATTRIBUTES:
            _getPerformanceAttributes(reply);
            return true;
        case SERVE_FILE:
            // Gets no reply object, unlike the other handlers, so its outcome has to reach update
            // through m_done or m_fileToServe.
            serveFile(m_customerId == 0);
            wake = true;
            return true;
        case PAUSE_FILE:
            pauseFile(reply);
            wake = true;
            return true;
        case DELETE_FILE:
            deleteFile(reply);
            return true;
        case OPEN_FILE:
            openFile(reply);
            return true;
        default:
            // The Flash functions and crossDomain are answered during authorization or not at
            // all.
            reply.set("error", new QBJsonString("Invalid function '" + getSingleParameter(FUNCTION) + "'."));
            return true;
    }
}

void CLIAPIRequest::_touchCacheTimestamps(Function function) {
    // Merely asking for the attributes does not count as use, so a page that polls them does not
    // make its files look recently used.
    if (function == GET_FILE_ATTRIBUTES) {
        return;
    }
    // Microseconds become whole seconds, the fraction dropped: 2500000 gives 2.
    const int64_t nowSec = QBGetTimeUsec() / 1000000;
    for (const std::string& url : getParameterValues(URL)) {
        // The same URL under another customer id has a different key and stays untouched; a URL
        // without a record is passed over.
        if (auto record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url))) {
            record->setInt64(QBFileAttributes::CACHE_TIMESTAMP, nowSec);
        }
    }
}

void CLIAPIRequest::resetAutoPauseTimers() {
    // Without m_brain there is nothing to schedule with, and the call is answered all the same.
    if (m_brain == nullptr) {
        return;
    }
    for (const std::string& url : getParameterValues(URL)) {
        if (auto record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url))) {
            m_brain->scheduleAutoPause(record);
        }
    }
}

// ---- Replies ----

void CLIAPIRequest::sendJSONReply(QBJsonObject& reply) {
    // The id is echoed so that a page with several open calls can match the answers. It has to be
    // set before the object is serialized below.
    if (hasParameter(REQUEST_ID)) {
        reply.set("requestID", new QBJsonString(getParameter(REQUEST_ID)));
    }
    std::string prefix;
    std::string suffix;
    if (hasParameter(WRAPPER)) {
        const std::string& wrapper = getParameter(WRAPPER);
        // The star marks the place of the JSON: the wrapper "cb(*);" gives the prefix "cb(" and
        // the suffix ");", so the answer reads cb({...}); and can run as a script.
        const size_t star = wrapper.find('*');
        // With no star or more than one the place is unclear. The reply then goes out unwrapped,
        // with an "error" member next to whatever the handler had set.
        if (star == std::string::npos || wrapper.find('*', star + 1) != std::string::npos) {
            reply.set("error", new QBJsonString("Wrapper argument needs one * entry."));
        } else {
            prefix = wrapper.substr(0, star);
            suffix = wrapper.substr(star + 1);
        }
    }
    m_responseBuffer += prefix;
    reply.serializeTo(m_responseBuffer, -1);
    m_responseBuffer += suffix;
    sendResponse();
}

// Expects the complete body, and nothing else, in m_responseBuffer and puts the head in front of
// it. It must run once per call: a second run would take the first head for part of the body.
void CLIAPIRequest::sendResponse() {
    std::string head = CLIConfig::httpversion.getString(m_config) + " 200 OK\r\n";
    head += "Server: " + m_globalData.getString(CLIGlobalData::WEB_SERVER) + "\r\n";
    std::string date;
    // If the clock cannot be formatted, only the three date lines are left out and the answer
    // still goes out. Expires carries the same time as Date, so the answer is stale on arrival.
    if (QBTime::getCurrentFormattedDate(date)) {
        head += "Date: " + date + "\r\n";
        head += "Last-Modified: " + date + "\r\n";
        head += "Expires: " + date + "\r\n";
    } else {
        QBLOG(CLI_API_REQUEST, WARN, "Couldn't get current time in HTTP Date format; skipping date headers");
    }
    head += CLILocalhostConnection::connectionLine(m_keepAlive) + "\r\n";
    head += "Cache-Control: max-age=0, must-revalidate, no-store, no-cache\r\n";
    head += "Pragma: no-cache, no-store\r\n";
    head += std::string("Content-Type: ") + kReplyContentType + "\r\n";
    // A page may load an answer with a script tag: the browser must take it for what it says.
    head += "X-Content-Type-Options: nosniff\r\n";
    // Has to be worked out before the head is inserted, since the same buffer holds both
    // afterwards: a body of 13 bytes must give 13, not 13 plus the head.
    head += "Content-Length: " + QBToString(static_cast<unsigned long long>(m_responseBuffer.size())) + "\r\n";
    head += "\r\n";
    m_responseBuffer.insert(0, head);
    // Masks before escaping, because maskCredentials finds the request line by its raw spaces and
    // line end.
    QBLOG(CLI_API_REQUEST, TRACE, "Request head: ", QBEscapeForLog(maskCredentials(m_requestHead.serialize())));
    QBLOG(CLI_API_REQUEST, TRACE, "Reply: ", m_responseBuffer);
    m_done = true;
}

void CLIAPIRequest::sendJSONErrorResponse(const std::string& text) {
    QBLOG(CLI_API_REQUEST, INFO, "API error : ", text);
    QBJsonObject reply;
    reply.set("error", new QBJsonString(text));
    sendJSONReply(reply);
}

void CLIAPIRequest::sendError(const std::string& text, Function function) {
    // A caller of serveFile expects the content of a file and not JSON, so it gets a real status
    // 400. Other functions get status 200 with an "error" member, which a script can read.
    if (function == SERVE_FILE) {
        m_responseBuffer = QBNetHttpResponse400(text, m_globalData.getString(CLIGlobalData::WEB_SERVER),
                                                {CLILocalhostConnection::connectionLine(m_keepAlive)});
        // This path does not go through sendResponse, so the call has to be marked as answered
        // here.
        m_done = true;
        return;
    }
    sendJSONErrorResponse(text);
}

// ---- Queue commands ----

void CLIAPIRequest::cpcodeMetadataArrival() {
    QBLOG(CLI_API_REQUEST, INFO, "Signaling to CN_CLI_JSAPI_INITIALIZE_RESPONSE request for customerID '",
          m_customerId, "' that authorization reply has come back.");
    ++m_metadataArrivals;
}

void CLIAPIRequest::runPeriodicTasksDone(bool success, int64_t starttime) {
    // Ignores the result of a run that began before the one this call waits for: with a start time
    // of 200 here, a result for 150 is dropped and one for 200 is accepted.
    if (starttime < m_periodicTasksStartTime) {
        return;
    }
    m_periodicTasksDone = true;
    m_periodicTasksSuccess = success;
    QBLOG(CLI_API_REQUEST, TRACE, "Marking runPeriodicTasks as done: ", QBToString(success), "; ",
          static_cast<long long>(m_periodicTasksStartTime), " <= ", static_cast<long long>(starttime));
}

// ---- Helpers for the handlers ----

bool CLIAPIRequest::isExemptUserAgent() const {
    // The tokens may stand anywhere in the header value, and one match is enough. The first of
    // them is the literal text "(null)", not a missing header.
    const std::string& agent = m_requestHead.getValue("User-Agent");
    for (const char* token : {"(null)", EXEMPT_AGENT_TOKEN_BULK, EXEMPT_AGENT_TOKEN_MIRROR}) {
        if (QBContainsI(agent, token)) {
            return true;
        }
    }
    return false;
}

bool CLIAPIRequest::_callerIsDesktopUser() {
    const CLICaller& caller = getCaller();
    // An unknown caller has no uid to compare, so the answer is no before any lookup.
    if (!caller.known()) {
        return false;
    }
    // Root is accepted whoever is logged in, and also when there is no desktop session at all.
    if (caller.uid() == 0) {
        return true;
    }
    // The user whose session the user-interface program runs in, found as the bridge finds it.
    const QBTokenPtr desktop = QBGetCurrentUserAccessToken();
    // Without a desktop session there is no token, and the answer is no for everyone but root.
    return desktop && desktop->uid == caller.uid();
}

namespace {

bool systemRandomBytes(unsigned char* bytes, size_t size) {
    // RAND_bytes can also return -1 for a failure, which would pass as true; only 1 means that the
    // buffer was filled.
    return RAND_bytes(bytes, static_cast<int>(size)) == 1;
}

// A test's source of random bytes, which it may set or clear while requests run on other
// threads. The flag spares every token the lock while none is set (always, outside tests); the
// source runs on a copy, outside the lock.
struct RandomBytesSourceSlot {
    std::atomic<bool> set{false};
    std::mutex lock;
    CLIAPIRequest::RandomBytesSource source;
};

RandomBytesSourceSlot& randomBytesSourceSlot() {
    // Never destroyed: requests may still run while the process exits.
    static RandomBytesSourceSlot* slot = new RandomBytesSourceSlot;
    return *slot;
}

bool randomBytes(unsigned char* bytes, size_t size) {
    RandomBytesSourceSlot& slot = randomBytesSourceSlot();
    if (!slot.set.load(std::memory_order_acquire)) {
        return systemRandomBytes(bytes, size);
    }
    CLIAPIRequest::RandomBytesSource source;
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        source = slot.source;
    }
    // The source may have been cleared between the flag test and the lock, so the copy is checked
    // again and the system generator steps in.
    return source ? source(bytes, size) : systemRandomBytes(bytes, size);
}

}  // namespace

void CLIAPIRequest::setRandomBytesSource(RandomBytesSource source) {
    RandomBytesSourceSlot& slot = randomBytesSourceSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    // The flag is worked out before the move, which leaves source in an unspecified state. A
    // reader that sees the flag early still waits for the lock and so finds the new source in
    // place.
    slot.set.store(static_cast<bool>(source), std::memory_order_release);
    slot.source = std::move(source);
}

std::string CLIAPIRequest::generateChallengeToken() {
    unsigned char bytes[kChallengeTokenBytes];
    // After a failure the buffer may hold anything, so it is not encoded; the caller gets an empty
    // string and has to take that as having no token.
    if (!randomBytes(bytes, sizeof bytes)) {
        QBLOG(CLI_API_REQUEST, ERROR, "Random generator failed; no challenge token");
        return std::string();
    }
    return QBToBase64(bytes, sizeof bytes);
}

// The three parts do not depend on each other: a customer id above 0 adds that customer's domains,
// a port above 0 the rules for that port, and siteControl the line on further policies. With none
// of them the policy is an empty but complete document.
std::string CLIAPIRequest::buildCrossDomainPolicy(CLIGlobalData& globalData, int customerId, int port,
                                                  bool siteControl) {
    std::string policy = "<?xml version=\"1.0\"?>\r\n";
    policy += std::string("<!DOCTYPE cross-domain-policy SYSTEM \"") + CROSS_DOMAIN_POLICY_DTD + "\">\r\n";
    policy += "<cross-domain-policy>\r\n";
    if (customerId > 0) {
        std::vector<std::string> domains;
        globalData.getCustomerStringArray("authorizedDomains", QBToString(customerId), domains);
        for (const std::string& entry : domains) {
            std::string domain = QBToLower(entry);
            // The entry "any" is a keyword and not a host name, so it must not end up as a domain
            // in the policy.
            if (domain == "any") {
                continue;
            }
            // Each entry yields two rules, one for the domain and one for its subdomains:
            // ".Example.com" becomes "example.com" and "*.example.com". With the leading dot kept,
            // the second would read "*..example.com".
            if (!domain.empty() && domain[0] == '.') {
                domain.erase(0, 1);
            }
            policy += "<allow-access-from domain=\"" + domain + "\"/>\r\n";
            policy += "<allow-access-from domain=\"*." + domain + "\"/>\r\n";
        }
    }
    if (port > 0) {
        policy += "<allow-access-from domain=\"*\" to-ports=\"" + QBToString(port) + "\"/>\r\n";
        policy += "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\r\n";
    }
    if (siteControl) {
        policy += "<site-control permitted-cross-domain-policies=\"by-content-type\"/>\r\n";
    }
    policy += "</cross-domain-policy>\r\n";
    return policy;
}

std::string CLIAPIRequest::maskCredentials(const std::string& text) {
    // The query of the request target, as the request line parser finds it: between the first
    // and the second space of the first line, after its first "?"; pieces split at "&", names
    // compared after decoding. The first line ends at its LF (a CR right before it dropped, as
    // heads are split); a bare CR is part of the line and of the value it stands in.
    size_t lineEnd = std::min(text.find('\n'), text.size());
    if (lineEnd > 0 && lineEnd < text.size() && text[lineEnd - 1] == '\r') {
        --lineEnd;
    }
    const size_t firstSpace = text.find(' ');
    // A search without a match gives npos, which is larger than any position, so this test covers
    // both a missing space and one behind the first line.
    if (firstSpace >= lineEnd) {
        return text;
    }
    const size_t targetEnd = std::min(text.find(' ', firstSpace + 1), lineEnd);
    const size_t question = text.find('?', firstSpace + 1);
    // A question mark behind the target, for instance in a later header, does not start a query.
    if (question >= targetEnd) {
        return text;
    }
    std::string out = text.substr(0, question + 1);
    size_t start = question + 1;
    // Turns "GET /x?a=1&basicauth=abc HTTP/1.1" into "GET /x?a=1&basicauth=*** HTTP/1.1". The last
    // piece ends at targetEnd, which moves start one past it and ends the loop; after a trailing
    // "&" one empty piece is handled and adds nothing.
    while (start <= targetEnd) {
        const size_t pieceEnd = std::min(text.find('&', start), targetEnd);
        const std::string piece = text.substr(start, pieceEnd - start);
        const size_t equals = piece.find('=');
        bool masked = false;
        // A piece without "=" has no value to hide and is copied as it is.
        if (equals != std::string::npos) {
            // Decoded for the comparison only, so that "basic%61uth" is masked too; the output
            // keeps the name as it was sent.
            const std::string name = QBUrlDecode(piece.substr(0, equals));
            for (const char* const* secret = MASKED_PARAMETERS; *secret != nullptr; ++secret) {
                masked = masked || name == *secret;
            }
        }
        out += masked ? piece.substr(0, equals + 1) + "***" : piece;
        // Puts back the separator that the split took out, but not behind the last piece.
        if (pieceEnd < targetEnd) {
            out += '&';
        }
        start = pieceEnd + 1;
    }
    out += text.substr(targetEnd);
    return out;
}

void CLIAPIRequest::setMember(QBJsonObject& reply, const std::string& url, const std::string& text) {
    reply.set(url, new QBJsonString(text));
}

// Keeps the URL in the reply with a JSON null, which a page can tell from a URL that is not there
// at all.
void CLIAPIRequest::setNullMember(QBJsonObject& reply, const std::string& url) {
    reply.set(url, new QBJsonNull());
}
