// Which proxy the logged-on user's Internet settings name, and the user names and passwords of
// proxies that ask for authentication.
//
// Every component that opens HTTP connections asks getProxyServer for the proxy ("" = direct;
// an http or https URL = a PAC script; "host:port" = an HTTP proxy; "$host:port" = a SOCKS
// proxy) and hands this object to the HTTP client as its credentials store. When a proxy
// refuses a request for lack of credentials, the HTTP client's request callback only records
// the proxy's URL (getCredentialsRequestUrl); the service thread's main loop asks the user and
// answers with updateCredentials or failCredentialsUpdate. Stored credentials are persisted in
// the global data as "proxyCredentialsDatabase" (lower-cased proxy URL -> base64 of
// "user:password"); the older "proxyAuthorizationHeader" is imported once when no database
// exists. At most MaxProxyCredentialsRetries answers are asked for in the life of the object.
// The proxy changes only through refreshProxyServer (at construction, a user's logon and before
// each control-plane connection).
//
// One instance, owned by the client and made before its threads start; read from every thread.
// Locks, always taken in this order: the credentials store's lock (the base's; the HTTP client
// holds it while the request callback runs), this object's recursive lock (proxy server,
// attempts, request URL), then the global data's lock (only to read or write the database).
// Log lines go to the channel CLI_PROXY_MANAGER; the proxy change line to KEY_EVENTS.
#pragma once

#include <cstdint>
#include <string>

#include "QBSimpleLockable.h"
#include "QBUrlCredentialsManager.h"

class CLIGlobalData;
class QBJsonLockingData;

class CLIProxyManager : public QBUrlCredentialsManager {
public:
    // The request callback installed in the base: records the refused proxy's URL.
    class Callback : public QBUrlCredentialsManager::RequestCallback {
    public:
        explicit Callback(CLIProxyManager& owner) : m_owner(owner) {}
        // Always false: credentials are never supplied during the call; the HTTP client finds
        // them in the store on a later attempt.
        bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string& username,
                     const std::string& password) override;

    private:
        CLIProxyManager& m_owner;
    };

    // Both are borrowed and must outlive the manager. Installs the callback, reads the proxy
    // setting and loads the stored credentials.
    CLIProxyManager(QBJsonLockingData& configuration, CLIGlobalData& globalData);
    ~CLIProxyManager() override;

    // The current proxy setting; "" for a direct connection.
    std::string getProxyServer();
    // Reads the user's setting anew; true when it changed (the proxy scripts kept are then
    // forgotten: QBNetPacForgetScripts). May block while a manual proxy's TCP connection is tried
    // (up to 15 s); getProxyServer answers meanwhile.
    bool refreshProxyServer();

    // Store or remove credentials and persist the whole store in the global data.
    void set(const std::string& url, const std::string& username, const std::string& password) override;
    void remove(const std::string& url) override;

    // The lower-cased URL whose credentials are wanted; "" when no request is open.
    std::string getCredentialsRequestUrl();
    // The user's answer to the open request: credentials given, or the dialog cancelled. Each
    // counts as an attempt; an answer for another URL leaves the request open.
    void updateCredentials(const std::string& url, const std::string& username, const std::string& password);
    void failCredentialsUpdate(const std::string& url);

private:
    static bool _decodeCredentials(const std::string& encoded, std::string& username, std::string& password);
    void _populateData();
    void _populateFromDatabase();
    void _populateFromLegacyHeader();
    void _persistData();
    bool _requestCredentials(const std::string& url);
    void _updateCredentialsHelper(const std::string& url, const std::string* username,
                                  const std::string* password);

    QBJsonLockingData& m_configuration;
    CLIGlobalData& m_globalData;
    QBRecursiveLockable m_lock;
    std::string m_proxyServer;
    int32_t m_attempts = 0;
    std::string m_requestUrl;
};
