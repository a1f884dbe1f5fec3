/*
 * Holds the proxy server in use and the credentials for each proxy, and saves the credentials in
 * the global data whenever they change. Construction reads the proxy setting, then loads the saved
 * database or, without one, an older stored header. When a proxy turns credentials down, the
 * callback notes the URL as a pending request; it is read through getCredentialsRequestUrl and
 * answered by updateCredentials or failCredentialsUpdate. Where both locks are needed, the store's
 * is taken before m_lock, and they are taken again in nested calls, so both must be reentrant.
 */
#include "CLIProxyManager.h"

#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIRegistryManager.h"
#include "QBBase64.h"
#include "QBGuards.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBPac.h"
#include "QBString.h"

namespace {

constexpr const char* kHeaderName = "Proxy-Authorization";
constexpr const char* kBasicPrefix = "Basic ";
// Decoded credentials must be shorter than this.
constexpr int kDecodedLimit = 2049;

}  // namespace

bool CLIProxyManager::Callback::execute(QBUrlCredentialsManager& manager, const std::string& url,
                                        const std::string& /*username*/, const std::string& /*password*/) {
    // The request state belongs to m_owner, so a call on behalf of any other manager must not
    // touch it.
    if (&manager != &m_owner) {
        QBLOG(CLI_PROXY_MANAGER, WARN,
              "Expected credentialsManager of the callback to be the CLIProxyManager member");
        return false;
    }
    return m_owner._requestCredentials(url);
}

CLIProxyManager::CLIProxyManager(QBJsonLockingData& configuration, CLIGlobalData& globalData)
    : m_configuration(configuration), m_globalData(globalData) {
    setRequestCallback(new Callback(*this));
    // This has to come before _populateData: the older header names no proxy, so its credentials
    // are filed under m_proxyServer.
    refreshProxyServer();
    _populateData();
}

CLIProxyManager::~CLIProxyManager() = default;

std::string CLIProxyManager::getProxyServer() {
    QBScopedLock guard(m_lock);
    return m_proxyServer;
}

// True only when the setting differs from the one held, in which case the kept proxy scripts are
// dropped as well.
bool CLIProxyManager::refreshProxyServer() {
    // The setting is read without the lock: trying a manual proxy may take seconds, and every
    // HTTP user reads getProxyServer meanwhile.
    std::string proxy;
    CLIRegistryGetProxy(proxy);
    QBScopedLock guard(m_lock);
    if (proxy == m_proxyServer) {
        return false;
    }
    QBLOG(KEY_EVENTS, INFO, "Setting proxy server to '", proxy, "' from '", m_proxyServer, "'");
    m_proxyServer = proxy;
    // A proxy script kept from before is fetched again when it is named again.
    QBNetPacForgetScripts();
    return true;
}

void CLIProxyManager::set(const std::string& url, const std::string& username, const std::string& password) {
    // Both locks are held over the change and the save, so no other change can slip in between and
    // the saved database matches the store.
    QBScopedLock storeGuard(store());
    QBScopedLock guard(m_lock);
    QBUrlCredentialsManager::set(url, username, password);
    _persistData();
}

void CLIProxyManager::remove(const std::string& url) {
    QBScopedLock storeGuard(store());
    QBScopedLock guard(m_lock);
    QBUrlCredentialsManager::remove(url);
    // The save rebuilds the database from the store, so the removed entry disappears from it too.
    _persistData();
}

// Empty when no request is pending; otherwise the URL in lower case, as _requestCredentials stored
// it.
std::string CLIProxyManager::getCredentialsRequestUrl() {
    QBScopedLock guard(m_lock);
    return m_requestUrl;
}

void CLIProxyManager::updateCredentials(const std::string& url, const std::string& username,
                                        const std::string& password) {
    QBLOG(CLI_PROXY_MANAGER, INFO, "New proxy credentials provided for URL '", url, "'");
    _updateCredentialsHelper(url, &username, &password);
}

void CLIProxyManager::failCredentialsUpdate(const std::string& url) {
    QBLOG(CLI_PROXY_MANAGER, INFO, "Failed update of proxy credentials for URL '", url, "'");
    // Null pointers stand for no credentials: the stored ones stay as they are, but a matching
    // request is closed and the attempt counted.
    _updateCredentialsHelper(url, nullptr, nullptr);
}

// Turns base64 of "name:password" into its two parts; for example "dXNlcjpwdw==" gives "user" and
// "pw". The outputs are written only on success.
bool CLIProxyManager::_decodeCredentials(const std::string& encoded, std::string& username,
                                         std::string& password) {
    if (encoded.empty()) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Encoded credentials are empty");
        return false;
    }
    std::vector<char> buffer(kDecodedLimit);
    const int size = QBFromBase64(encoded, buffer.data(), buffer.size());
    // A size of 2048 still passes and 2049 is refused, which keeps the string built below inside
    // the buffer. A size of zero or less becomes an empty string, which cannot split into two
    // pieces and is refused there.
    if (size >= kDecodedLimit) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Decoded size of credentials too large (>= ", kDecodedLimit, ")");
        return false;
    }
    const std::string decoded(buffer.data(), size > 0 ? static_cast<size_t>(size) : 0);
    std::vector<std::string> pieces;
    QBSplitList(decoded, ":", pieces, false, true);
    if (pieces.size() != 2) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Decoded credentials have too many tokens ", pieces.size());
        return false;
    }
    username = pieces[0];
    password = pieces[1];
    return true;
}

void CLIProxyManager::_populateData() {
    QBScopedLock storeGuard(store());
    QBScopedLock guard(m_lock);
    bool haveDatabase = false;
    {
        QBScopedLock globalGuard(m_globalData);
        const QBJsonObject* record = m_globalData.getData().getConstJsonObject();
        const QBJsonData* database =
            record != nullptr ? record->get(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString()) : nullptr;
        // An empty database counts as present. After the last credentials are removed, the older
        // header is therefore not read again and cannot bring them back.
        haveDatabase = database != nullptr && database->isObject();
    }
    if (haveDatabase) {
        _populateFromDatabase();
    } else {
        _populateFromLegacyHeader();
    }
}

// Call this only once _populateData has found the database to be an object, because the record and
// the cast are not checked again here.
void CLIProxyManager::_populateFromDatabase() {
    QBLOG(CLI_PROXY_MANAGER, INFO, "Populating proxy manager credentials with database stored on disk");
    QBScopedLock globalGuard(m_globalData);
    const QBJsonObject* record = m_globalData.getData().getConstJsonObject();
    const QBJsonData* database = record->get(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString());
    for (const auto& [name, value] : *static_cast<const QBJsonObject*>(database)) {
        // A bad entry costs only itself. As it never reaches the store, the next save leaves it
        // out of the database.
        if (name.empty() || value == nullptr || !value->isString()) {
            QBLOG(CLI_PROXY_MANAGER, WARN, "Bad entry in credentials database with proxy server '", name,
                  "', skipping");
            continue;
        }
        std::string username;
        std::string password;
        if (!_decodeCredentials(value->asString()->getValue(), username, password)) {
            QBLOG(CLI_PROXY_MANAGER, WARN, "Could not decode credentials for proxy server '", name,
                  "' skipping");
            continue;
        }
        QBLOG(CLI_PROXY_MANAGER, INFO, "Setting credentials for proxy server '", name, "'");
        // The base class's set is called on purpose: this class's own would save, replacing the
        // database that this loop is walking.
        QBUrlCredentialsManager::set(name, username, password);  // loaded, so not written back
    }
}

// Moves credentials from the older single header into the store. Success writes the database, so
// later starts find that and skip this path; every early return writes nothing, so the header is
// tried again next time.
void CLIProxyManager::_populateFromLegacyHeader() {
    QBLOG(CLI_PROXY_MANAGER, INFO,
          "Populating proxy manager credentials with old proxy credentials stored on disk");
    const std::string header = m_globalData.getString(CLIGlobalData::PROXY_AUTHORIZATION_HEADER);
    if (m_proxyServer.empty() || header.empty()) {
        return;
    }
    std::vector<std::string> pieces;
    QBSplitList(header, ":", pieces, false, true);
    // Base64 contains no colon, so a well-formed header has just the one after its name.
    if (pieces.size() != 2) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Header '", header,
              "' could not be split into name and value, so ignoring");
        return;
    }
    if (!QBEqualsI(pieces[0], kHeaderName)) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Header '", header, "' does not have header name '", kHeaderName,
              "', so ignoring");
        return;
    }
    if (!QBStartsWithI(pieces[1], kBasicPrefix)) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Value in header '", header, "' does not start with '", kBasicPrefix,
              "', so ignoring");
        return;
    }
    std::string username;
    std::string password;
    // The prefix comparison ignores case, but the length is the same either way: six characters
    // are cut, leaving the base64 text.
    if (!_decodeCredentials(pieces[1].substr(std::char_traits<char>::length(kBasicPrefix)), username,
                            password)) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Could not decode credentials in header '", header, "', so ignoring");
        return;
    }
    QBLOG(CLI_PROXY_MANAGER, INFO, "Setting credentials for proxy server '", m_proxyServer, "'");
    set(m_proxyServer, username, password);  // writes the database
}

void CLIProxyManager::_persistData() {
    QBScopedLock guard(m_lock);
    std::vector<std::string> urls;
    {
        QBScopedLock storeGuard(store());
        const QBJsonObject* entries = store().getConstJsonObject();
        // Returning here leaves the database saved earlier untouched.
        if (entries == nullptr) {
            QBLOG(CLI_PROXY_MANAGER, WARN, "Database object is NULL");
            return;
        }
        // The URLs are copied first, so the entries are not being walked while get is called for
        // each.
        for (const auto& member : *entries) {
            urls.push_back(member.first);
        }
    }
    auto* database = new QBJsonObject();
    for (const std::string& url : urls) {
        std::string username;
        std::string password;
        if (get(url, username, password)) {
            // The loader hands this string straight to _decodeCredentials, so it must be the bare
            // base64 without the "Basic " prefix.
            database->set(url, new QBJsonString(QBEncodeBasicCredentials(username, password)));
        } else {
            QBLOG(CLI_PROXY_MANAGER, WARN, "Could not store credentials for proxy server '", url, "'");
        }
    }
    // The whole database is replaced, never merged, which is how removed proxies leave it.
    m_globalData.getData().replace(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString(), database);
}

// Notes that credentials are wanted for the URL, one request at a time. The answer is false in
// every case, because new credentials arrive later through updateCredentials and not during this
// call.
bool CLIProxyManager::_requestCredentials(const std::string& url) {
    QBScopedLock guard(m_lock);
    QBLOG(CLI_PROXY_MANAGER, INFO, "Proxy credentials attempted and failed");
    if (!m_requestUrl.empty()) {
        QBLOG(CLI_PROXY_MANAGER, INFO, "Already requesting proxy credentials");
        return false;
    }
    const int64_t limit = CLIConfig::MaxProxyCredentialsRetries.calc64(m_configuration);
    // Attempts are counted when an answer comes, not here. With a limit of 3, requests are made at
    // counts 0, 1 and 2, and refused from 3 on.
    if (m_attempts < limit) {
        QBLOG(CLI_PROXY_MANAGER, INFO, "Requesting proxy credentials attempt ", m_attempts + 1, "/", limit);
        QBLOG(CLI_PROXY_MANAGER, INFO, "Requesting new proxy credentials in GUIManager");
        // Stored in lower case so that the answer's URL can be matched whatever its case.
        m_requestUrl = QBToLower(url);
    } else {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Proxy credentials requested too many times (", m_attempts,
              ") already");
    }
    return false;
}

void CLIProxyManager::_updateCredentialsHelper(const std::string& url, const std::string* username,
                                               const std::string* password) {
    QBScopedLock storeGuard(store());
    QBScopedLock guard(m_lock);
    // Every answer counts towards the limit, whether it brings credentials or reports a failure,
    // and even if it is turned away below.
    ++m_attempts;
    if (m_requestUrl.empty()) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "Attempted to update proxy credentials with empty URL; aborting");
        return;
    }
    if (QBToLower(url) != m_requestUrl) {
        QBLOG(CLI_PROXY_MANAGER, WARN, "URL '", url, "' does not match expected requested credentials URL '",
              m_requestUrl, "'");
        // The pending request stays open, still waiting for an answer to its own URL.
        return;
    }
    if (username != nullptr && password != nullptr) {
        set(url, *username, *password);
    }
    // Cleared under the same lock as the change, so whoever sees the request gone also finds the
    // new credentials in place. Until this happens, _requestCredentials accepts no further
    // request.
    m_requestUrl.clear();
}
