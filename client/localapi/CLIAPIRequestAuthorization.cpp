// CLIAPIRequest: for which customer a request acts and whether its caller may act for that
// customer (customer id mapping, customer metadata, Referer, download domains, Flash keys).

#include <vector>

#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLIValidDomains.h"
#include "QBData.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* kAuthorizedDomains = "authorizedDomains";
constexpr const char* kValidDomains = "validDomains";
constexpr const char* kEdgeOnly = "edgeOnly";
// The share of clients mapped to customer 0 is compared with the GUID's first 6 hex digits.
constexpr int kGuidDigits = 6;
constexpr double kGuidRange = 16777215.0;

// The value of the hexadecimal digits at the start of the text, at most `digits` of them.
int64_t leadingHex(const std::string& text, int digits) {
    int64_t value = 0;
    for (int i = 0; i < digits && i < static_cast<int>(text.size()); ++i) {
        const int digit = QBHexDigitValue(text[i]);
        if (digit < 0) {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::list<CLIAPIRequest::FlashKey>& CLIAPIRequest::_flashKeys() {
    static std::list<FlashKey> keys;
    return keys;
}

int CLIAPIRequest::_proxyPort() const {
    return static_cast<int>(m_globalData.calc64(CLIGlobalData::PROXY_PORT));
}

bool CLIAPIRequest::_isFromBrowserPage() const {
    return m_requestHead.hasKey("Sec-Fetch-Site");
}

// ---- Customer id ----

void CLIAPIRequest::resolveCustomerId(Function function) {
    if (m_customerId == 0 || function < DOWNLOAD_FILE || function > GET_FILE_ATTRIBUTES) {
        return;
    }
    const std::string& url = getParameter(URL);
    if (auto record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(m_customerId, url))) {
        m_customerId = static_cast<int>(record->calc64(QBFileAttributes::CID));
        return;
    }
    double fraction;
    if (CLIConfig::cidContains(m_config, m_customerId)) {
        fraction = CLIConfig::cidGetDouble(m_config, m_customerId);
    } else if (CLIConfig::MapToCidZero.contains(m_config)) {
        fraction = CLIConfig::MapToCidZero.getDouble(m_config);
    } else {
        return;
    }
    if (fraction <= 0) {
        return;
    }
    const int64_t guidValue = leadingHex(m_globalData.getString(CLIGlobalData::GUID), kGuidDigits);
    if (fraction * kGuidRange >= static_cast<double>(guidValue)) {
        m_unmappedCustomerId = m_customerId;
        m_customerId = 0;
    }
}

// ---- Customer metadata ----

bool CLIAPIRequest::cpcodeMetadataAvailable() {
    const std::string cid = QBToString(m_customerId);
    const int64_t now = QBGetTimeUsec();
    const int64_t lastAuthSec = m_globalData.getCustomerLastDomainAuthTime(cid);
    const bool stale = lastAuthSec == 0 || now / 1000000 - lastAuthSec > METADATA_MAX_AGE_SEC;
    if (now - m_metadataAskedTimeUsec > METADATA_ASK_INTERVAL_USEC && stale) {
        if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
            QBLOG(CLI_API_REQUEST, INFO, "Sending CLI_CN_JSAPI_INITIALIZE request for CID ", cid);
            m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE,
                                 "QBP/1.0 CLI_CN_JSAPI_INITIALIZE\r\nCustomerID:" + cid + "\r\n\r\n");
        } else {
            QBLOG(CLI_API_REQUEST, INFO, "Trying to get per-cpcode metadata but not online yet, trying again soon.");
        }
        m_metadataAskedTimeUsec = now;
    }
    if (m_metadataAskedTimeUsec == 0 || m_metadataArrivals > 0) {
        return true;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Trying to get per-cpcode metadata for API request '",
          static_cast<const void*>(m_socket), "' with referer '", m_referer, "' for customerID '", cid,
          "', but haven't received CN authorize reply yet, checking again soon.");
    return false;
}

// ---- Referer ----

bool CLIAPIRequest::isAuthorizedReferer(Function function, bool& ready) {
    ready = true;
    const int port = _proxyPort();
    // A browser page (it sends Sec-Fetch-Site) is held to its Referer on every port: the Flash
    // rules are for Flash players, which send no such header.
    if ((m_localPort == port + 1 || m_localPort == port + 2) && !_isFromBrowserPage()) {
        return authorizeFlashRequest(function, ready);
    }
    if (_takesNoCustomerId(function)) {
        return true;
    }
    if (!cpcodeMetadataAvailable()) {
        ready = false;
        return true;
    }
    // A page can hide its Referer ("no-referrer"); only native callers may send none.
    if (m_referer.empty() && _isFromBrowserPage()) {
        return false;
    }
    return _refererMatchesAuthorizedDomains();
}

bool CLIAPIRequest::_refererMatchesAuthorizedDomains() {
    std::vector<std::string> domains;
    m_globalData.getCustomerStringArray(kAuthorizedDomains, QBToString(m_customerId), domains);
    return QBUrlMatchesDomainList(m_referer, domains);
}

// ---- Flash ----

void CLIAPIRequest::_purgeExpiredFlashKeys() {
    std::list<FlashKey>& keys = _flashKeys();
    const int64_t now = QBGetTimeUsec();
    while (!keys.empty() && keys.front().expiryUsec < now) {
        keys.pop_front();
    }
}

bool CLIAPIRequest::authorizeFlashRequest(Function function, bool& ready) {
    ready = true;
    _purgeExpiredFlashKeys();
    const int port = _proxyPort();
    if (m_localPort == port + 1 && function == FLASH_GET_POLICY_FILE) {
        if (cpcodeMetadataAvailable()) {
            _flashGetPolicyFile();
        }
        ready = false;
        return true;
    }
    if (m_localPort == port + 1 && function == FLASH_GET_QB_KEY) {
        QBJsonObject reply;
        _flashGetQBKey(reply);
        sendJSONReply(reply);
        ready = false;
        return true;
    }
    if (m_localPort == port + 2 && function == FLASH_AUTHENTICATE) {
        QBJsonObject reply;
        if (_flashAuthenticate(reply)) {
            m_authenticatedCustomers.insert(m_customerId);
        }
        sendJSONReply(reply);
        ready = false;
        return true;
    }
    if (m_localPort == port + 2) {
        if (m_authenticatedCustomers.count(m_customerId) == 0) {
            return false;
        }
        std::vector<std::string> domains;
        m_globalData.getCustomerStringArray(kAuthorizedDomains, QBToString(m_customerId), domains);
        if (!domains.empty() && !QBEqualsI(domains.front(), "ANY")) {
            m_referer = "http://" + domains.front() + "/";
        } else {
            m_referer.clear();
        }
        return true;
    }
    return true;
}

void CLIAPIRequest::_flashGetPolicyFile() {
    _flashKeys().push_back(FlashKey{m_customerId, getSingleIntParameter(FLASHKEY), QBRandom(),
                                    QBGetTimeUsec() + FLASH_KEY_LIFETIME_USEC});
    m_responseBuffer += buildCrossDomainPolicy(m_globalData, m_customerId, 0, false);
    sendResponse();
}

void CLIAPIRequest::_flashGetQBKey(QBJsonObject& reply) {
    const int flashKey = getSingleIntParameter(FLASHKEY);
    for (const FlashKey& entry : _flashKeys()) {
        if (entry.customerId == m_customerId && entry.flashKey == flashKey) {
            reply.set("qbkey", new QBJsonNumber(entry.qbKey));
            return;
        }
    }
    QBLOG(CLI_API_REQUEST, WARN, "CID:FlashKey '", m_customerId, ":", flashKey,
          "' not found in request for QB Key.");
    reply.set("error", new QBJsonString("Invalid CID/FlashKey pair."));
}

bool CLIAPIRequest::_flashAuthenticate(QBJsonObject& reply) {
    const int flashKey = getSingleIntParameter(FLASHKEY);
    const int qbKey = getSingleIntParameter(QBKEY);
    for (const FlashKey& entry : _flashKeys()) {
        if (entry.customerId == m_customerId && entry.flashKey == flashKey && entry.qbKey == qbKey) {
            reply.set("authenticated", new QBJsonBool(true));
            return true;
        }
    }
    QBLOG(CLI_API_REQUEST, WARN, "Invalid keys '", m_customerId, ":", flashKey, ":", qbKey,
          "' in authentication attempt.");
    reply.set("authenticated", new QBJsonBool(false));
    reply.set("error", new QBJsonString("Invalid CID/FlashKey/QBKey set."));
    return false;
}

// ---- Download domains ----

bool CLIAPIRequest::authorizeDomain(Function function, bool& ready, bool pendingMode) {
    ready = true;
    if (function != DOWNLOAD_FILE && function != SERVE_FILE) {
        return true;
    }
    if (!pendingMode && !cpcodeMetadataAvailable()) {
        ready = false;
        return true;
    }
    const std::string cid = QBToString(m_customerId);
    // The host of a URL that the download fetches from: false when refused; a verdict still out
    // stops the check with ready false (authorized until it is known).
    const auto refused = [&](const std::string& url) {
        if (!pendingMode) {
            return !isValidDomain(url, cid);
        }
        return !isValidDomain(url, ready);
    };
    for (const std::string& url : getParameterValues(URL)) {
        // A URL that is no http(s) URL names no domain to ask about: the function answers it as
        // invalid, and the other URLs of the request are still checked.
        if (!QBIsValidHttpUrl(url)) {
            continue;
        }
        if (refused(url)) {
            return false;
        }
        if (!ready) {
            return true;
        }
    }
    // The origin requests go to originurl: it is held to the same check as the URL it stands in
    // for, or any caller could have the service fetch from any host it reaches and keep the bytes
    // under a vouched URL. An empty value names no origin of its own; one that is no http(s) URL
    // names no host that could be vouched for.
    for (const std::string& originUrl : getParameterValues(ORIGINURL)) {
        if (originUrl.empty()) {
            continue;
        }
        if (!QBIsValidHttpUrl(originUrl)) {
            QBLOG(CLI_API_REQUEST, WARN, "Refusing the origin URL '", originUrl, "': no http(s) URL.");
            return false;
        }
        if (refused(originUrl)) {
            return false;
        }
        if (!ready) {
            return true;
        }
    }
    if (hasParameter(RESUMEURL)) {
        const std::string& resumeUrl = getParameter(RESUMEURL);
        if (pendingMode) {
            bool resumeReady = true;  // an answer still out counts as authorized
            if (!isValidDomain(resumeUrl, resumeReady)) {
                return false;
            }
        } else if (!isValidDomain(resumeUrl, cid)) {
            return false;
        }
    }
    return true;
}

std::string CLIAPIRequest::_hostOf(const std::string& url) {
    std::string hostPort;
    std::string path;
    if (!QBNet::httpUrlSplit(url, hostPort, path)) {
        return std::string();
    }
    std::string host;
    int port = 0;
    QBSplitHost(hostPort, host, port);
    return QBToLower(host);
}

bool CLIAPIRequest::isValidDomain(const std::string& url, const std::string& customerId) {
    const std::string host = _hostOf(url);
    // The host text of a URL may still hold user information, a query or a fragment, which
    // could end in a valid domain while the download goes elsewhere: only plain names compare.
    if (!host.empty() && !CLIValidDomains::isHostName(host)) {
        QBLOG(CLI_API_REQUEST, WARN, "HTTP GET: Invalid domain for CID '", customerId, "'. '", host, "'");
        return false;
    }
    std::vector<std::string> domains;
    m_globalData.getCustomerStringArray(kValidDomains, customerId, domains);
    if (domains.empty()) {
        QBLOG(CLI_API_REQUEST, WARN, "HTTP GET: No known valid domains for CID ", customerId,
              ", so allowing domain ", host);
        return true;
    }
    for (const std::string& entry : domains) {
        const std::string domain = QBToLower(entry);
        if (host == domain ||
            (host.size() > domain.size() && QBEndsWith(host, ("." + domain).c_str()))) {
            return true;
        }
    }
    QBLOG(CLI_API_REQUEST, WARN, "HTTP GET: Invalid domain for CID '", customerId, "'. '", host, "'");
    return false;
}

bool CLIAPIRequest::isValidDomain(const std::string& url, bool& ready) {
    ready = true;
    const std::string host = _hostOf(url);
    const CLIValidDomains::DomainValidity validity = m_validDomains.getDomainValidity(host);
    switch (validity) {
        case CLIValidDomains::VALID:
            QBLOG(CLI_API_REQUEST, INFO, "Domain '", host, "' is valid.");
            return true;
        case CLIValidDomains::INVALID:
        case CLIValidDomains::FAILED:
            QBLOG(CLI_API_REQUEST, WARN, "Domain '", host, "' validity status is ",
                  CLIValidDomains::domainValidityToString(validity));
            return false;
        case CLIValidDomains::UNKNOWN:
            QBLOG(CLI_API_REQUEST, INFO, "No authoritative answer for domain '", host, "' yet.");
            ready = false;
            return true;
        default:
            QBLOG(CLI_API_REQUEST, WARN, "Unexpected domain validity encountered!");
            return false;
    }
}

bool CLIAPIRequest::isEdgeOnly(const std::string& customerId) {
    const bool edgeOnly = m_globalData.getCustomerBool(kEdgeOnly, customerId);
    if (edgeOnly) {
        QBLOG(CLI_API_REQUEST, INFO, "Customer ", customerId, " currently has edge-only activated");
    }
    return edgeOnly;
}
