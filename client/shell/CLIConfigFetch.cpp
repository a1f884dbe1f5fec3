/*
 * Settles at start-up which client.ini text counts and whether the service has to restart. The
 * copy on disk is read first, for the upgrade delay and the switch that turns the download off.
 * Then the server's text is fetched, with the disk copy as the fallback, and handed to
 * checkVersion. Only when that installs no new library, and no delay is set, does the
 * user-interface program get its turn.
 */
#include "CLIConfigFetch.h"

#include <string>

#include "CLIConfig.h"
#include "CLIEscapeHatchModule.h"
#include "CLIEscapeHatchUpdate.h"
#include "CLIIniReader.h"
#include "CLIRegistryManager.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

constexpr const char* kStartupFetchStage = "startup";

// The logged-on user's proxy setting, read before the client (and its proxy manager) exists.
std::string startupFetchUserProxy() {
    std::string proxy;
    CLIRegistryGetProxy(proxy);
    return proxy;
}

// The order of the tests matters: the empty text goes first so that proxy[0] exists, and the "$"
// mark is looked for before the URL test. Text that matches none of them, such as "host:8080", is
// logged as an HTTP proxy.
void startupFetchLogProxy(const std::string& proxy) {
    if (proxy.empty()) {
        QBLOG(KEY_EVENTS, INFO, "No proxy");
    } else if (proxy[0] == '$') {
        QBLOG(KEY_EVENTS, INFO, "Socks proxy '", proxy, "'");
    } else if (QBIsHttpUrl(proxy)) {
        QBLOG(KEY_EVENTS, INFO, "PAC proxy URL is '", proxy, "'");
    } else {
        QBLOG(KEY_EVENTS, INFO, "HTTP Proxy is '", proxy, "'");
    }
}

}  // namespace

namespace CLIEscapeHatch {

bool checkConfig(std::string& newLibraryName, int64_t& upgradeDelay) {
    std::string stagingKey;
    const std::string url = getConfigUrl(&stagingKey);
    const std::string proxy = startupFetchUserProxy();
    startupFetchLogProxy(proxy);

    // Set before the file is read, so the caller gets 0 when there is no client.ini or the setting
    // is absent.
    upgradeDelay = 0;
    std::string text;
    if (loadIniFile(kConfigFile, text)) {
        if (!getIniValue(CLIConfig::DelayUpgradeAtStartupSec, text).empty()) {
            upgradeDelay = getIniNumber(CLIConfig::DelayUpgradeAtStartupSec, text);
        }
        if (getIniBool(CLIConfig::DisableClientIniDownload, text)) {
            // The delay read above is already handed out here, but newLibraryName is not yet
            // cleared; it has a meaning only when the result is true.
            return false;
        }
    }

    const std::string guid = getGuid();
    newLibraryName.clear();
    text.clear();
    bool fetched = false;
    if (url.empty()) {
        QBLOG(CLI_ESCAPE_HATCH, INFO, "No configuration server is set, using file from disk.");
    } else if (sendHttpRequest(url, guid, stagingKey, kStartupFetchStage, proxy, nullptr, text, kConfigMaxBytes,
                               kConfigFetchMaxUsec)) {
        fetched = true;
    } else {
        QBLOG(CLI_ESCAPE_HATCH, INFO, "Couldn't get client.ini (probably not online), using file from disk.");
    }
    if (!fetched) {
        // Whatever a failed fetch left in the text must not pass for configuration, so it is
        // emptied before the disk copy is loaded.
        text.clear();
        if (!loadIniFile(kConfigFile, text)) {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Unable to load ", kConfigFile, " from disk.", " [",
                  QBLog::errorMessageLibC(), "]");
            text.clear();
        }
    }
    if (text.empty()) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Couldn't find any client.ini at all, not restarting.");
        return false;
    }
    // The text becomes client.ini; a new library that it names is installed, and the service
    // then restarts instead of running the client.
    std::string error;
    if (checkVersion(text, kStartupFetchStage, guid, upgradeDelay, proxy, nullptr, newLibraryName, error)) {
        return true;
    }
    // A positive delay, say 600, holds back the user-interface program as well; 0 or less lets it
    // be updated now.
    if (upgradeDelay <= 0) {
        updateUiTool(text, kStartupFetchStage, guid, proxy, error);
    }
    return false;
}

}  // namespace CLIEscapeHatch
