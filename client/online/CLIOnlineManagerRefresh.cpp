// The periodic client.ini refresh of the online manager: the postponement gate, the request to
// the configuration server, the reload of its answer, and applying a loaded configuration.
#include <algorithm>
#include <string>

#include "CLIConfig.h"
#include "CLIConfigServer.h"
#include "CLIEngineQueue.h"
#include "CLIEscapeHatchModule.h"
#include "CLIEscapeHatchUpdate.h"
#include "CLIGlobalData.h"
#include "CLIJitter.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBFile.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

// Fetches client.ini from the configuration server and puts the answer into effect without a
// restart. _refreshClientIniIfDue decides when, _downloadClientINI starts the transfer, and
// _updateClientINI has to be called once the transfer has finished. m_confDownload links the
// steps: while it is set, no second download starts. The version check sees the answer before it
// is imported and can make the client exit for an upgrade; the import then leads to
// _applyConfiguration and new timer periods.
constexpr const char* CLIENT_INI = "client.ini";

void appendParameter(std::string& url, const char* name, const std::string& value) {
    url.append(url.find('?') == std::string::npos ? "?" : "&").append(name).append("=").append(QBUrlEncode(value));
}

}  // namespace

bool CLIOnlineManager::_checkVersion(const std::string& body, const std::string& path, int64_t delay,
                                     std::string& message) {
    // A check set through setVersionCheck replaces the built-in one entirely and is not given the
    // delay.
    if (m_checkVersion) {
        return m_checkVersion(body, path, message);
    }
    CLIEscapeHatch::UpdateEnvironment environment = CLIEscapeHatch::defaultUpdateEnvironment();
    environment.runningLibrary = m_modulePath();
    environment.libraryFolder = m_globalData.getString(CLIGlobalData::INSTALL_PATH) + "/";
    environment.configFile = path;
    const std::string proxy = m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : "";
    std::string libraryName;
    return CLIEscapeHatch::checkVersion(environment, body, "upgrade", m_globalData.getString(CLIGlobalData::GUID),
                                        delay, proxy, m_proxyManager, libraryName, message);
}

// Passing an empty function brings back the built-in check.
void CLIOnlineManager::setVersionCheck(VersionCheck check) {
    m_checkVersion = std::move(check);
}

// The gate is asked last, so it is consulted just when a refresh is enabled, due and not already
// running.
void CLIOnlineManager::_refreshClientIniIfDue() {
    if (CLIConfig::DisableClientIniDownload.test(m_configuration) || m_confDownload != nullptr ||
        !m_refreshTimer.isExpired() || !safeToUpdateClientINI()) {
        return;
    }
    // Restarted before the start of the download, so an attempt that fails at once is repeated
    // after a full period and not on the next pass.
    m_refreshTimer.restart();
    _downloadClientINI();
}

// Asks the gate whether an update may go ahead now. The search for downloading files is passed as
// a function, so that the gate decides when to run it; without a file collection it reports none.
bool CLIOnlineManager::safeToUpdateClientINI() {
    CLIClientIniGate::Settings settings;
    settings.maxDelaySec = CLIConfig::ClientIniMaxUpdateDelaySec.calc64(m_configuration);
    settings.checkIntervalSec = CLIConfig::ClientIniUpdateCheckIntervalSec.calc64(m_configuration);
    settings.activityIntervalSec = CLIConfig::ClientIniUpdateActivityIntervalSec.calc64(m_configuration);
    const int64_t activity = m_globalData.calc64(CLIGlobalData::USER_ACTIVITY_TIME);
    return m_clientIniGate.allow(QBGetTimeUsec(), settings, activity, [this] {
        return m_files != nullptr && CLIEngineQueue::hasDownloadingFiles(*m_files);
    });
}

std::string CLIOnlineManager::_clientIniUrl(int draw) {
    std::string stagingKey;
    std::string base = m_globalData.getString(CLIGlobalData::CLIENT_INI_URL_OVERRIDE);
    if (base.empty()) {
        // The staging key is filled here, so a URL from the override never carries one.
        base = CLIEscapeHatch::getConfigUrl(&stagingKey);
    }
    if (base.empty()) {
        return "";
    }
    std::string url = base;
    appendParameter(url, "guid", m_globalData.getString(CLIGlobalData::GUID));
    appendParameter(url, "stage", "upgrade");
    // The remainder lies between 0 and 9999999: a draw of 12345678 gives 2345678. The unsigned
    // cast keeps a minus sign out of the URL.
    appendParameter(url, "rand", std::to_string(static_cast<unsigned>(draw) % 10000000U));
    // Tells the server which configuration is loaded now; left out when there is no version yet.
    const std::string iniKey = CLIConfig::getConfigurationVersion(m_configuration);
    if (!iniKey.empty()) {
        appendParameter(url, "iniKey", iniKey);
    }
    if (!stagingKey.empty()) {
        appendParameter(url, "stagingKey", stagingKey);
    }
    return url;
}

void CLIOnlineManager::_downloadClientINI() {
    const std::string url = _clientIniUrl(m_random());
    if (url.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "No configuration server set, not updating 'client.ini'");
        return;  // the timer was restarted: the next try comes after the normal period
    }
    const std::string userAgent = CLIEscapeHatch::makeUserAgent(CLIConfig::ClientBinId.getString(m_configuration));
    QBLOG(KEY_EVENTS, INFO, "Updating 'client.ini' from URL [", url, "]; user agent = [", userAgent, "].");
    auto* request = new QBHttpRequest();
    // If this fails, no broker has been given the request, so it is freed here. m_confDownload
    // stays null and the next refresh is not blocked.
    if (!QBHttpRequest::setCommonAttributes(*request, url, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_0, userAgent)) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Bad URL '", url, "'");
        delete request;
        return;
    }
    m_confDownload = new QBHttpBroker(m_proxyManager, true, "");
    // The limit has to be in place before the request is sent, so that it covers the whole answer.
    m_confDownload->response().setMaxBodySize(CLIEscapeHatch::kConfigMaxBytes);
    m_confDownload->send(url, request, m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : "");
}

// Evaluates a finished transfer, good or bad, and releases it. Calling it without a download or
// before its end fails the assertions.
void CLIOnlineManager::_updateClientINI() {
    QBASSERT(CLI_ONLINE_MANAGER, m_confDownload != NULL);
    QBASSERT(CLI_ONLINE_MANAGER, m_confDownload->isFinished());
    // The next period counts from the end of the transfer. A duration set further down applies to
    // this start.
    m_refreshTimer.restart();
    const std::string path = m_globalData.getString(CLIGlobalData::INSTALL_PATH) + "/" + CLIENT_INI;
    const QBHttpResponse* response = m_confDownload->getResponse();
    if (m_confDownload->isComplete() && response != nullptr && response->isOk()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Updated 'client.ini', reloading.");
        // Seconds left until a postponed upgrade may happen; 0 or less means no postponement. With
        // a limit of 1000600 and a clock of 1000000 the delay is 600.
        const int64_t delay = m_globalData.calc64(CLIGlobalData::DELAY_UPGRADE_UNTIL_TIME) - QBGetTimeUsec() / 1000000;
        // Read before the import, which replaces the version in m_configuration.
        const std::string versionBefore = CLIConfig::getConfigurationVersion(m_configuration);
        std::string message;
        // Has to run before importFile: it is given the body and the path, and the import then
        // reads from that path. This method does not write the body itself.
        const bool upgraded = _checkVersion(response->getBody(), path, delay, message);
        if (!message.empty()) {
            QBLOG(CLI_ONLINE_MANAGER, WARN, message);
        }
        if (upgraded) {
            QBLOG(QB_UPGRADE_INFO, INFO, "Auto-upgrading from '", versionBefore, "'");
            // Set before EXIT, so that whoever sees EXIT already finds the restart request.
            m_globalData.setBool(CLIGlobalData::RESTART_ON_EXIT, true);
            m_globalData.setBool(CLIGlobalData::EXIT, true);
        }
        CLIConfig::importFile(m_configuration, path);
        _applyConfiguration();
        const int64_t sources = CLIConfig::ondemandsources.calc64(m_configuration);
        // A value of 0 or less leaves the stored maximum as it is.
        if (sources > 0) {
            m_globalData.setInt64(CLIGlobalData::MAX_SOURCES, sources);
        }
        // With a postponed upgrade the next refresh falls at its end, or at the bound if that is
        // sooner: 600 s becomes 600000000 microseconds. Otherwise the configured rate is used,
        // with jitter so that clients do not all ask at once.
        m_refreshTimer.duration =
            delay > 0 ? std::min(delay, CLI_REFRESH_PERIOD_BOUND_SEC) * 1000000
                      : CLIJitter(CLIRefreshPeriodUsec(CLIConfig::ClientINIRefreshRate.calc64(m_configuration)));
        m_statsTimer.duration = CLIConfig::ClientStatPeriod.calc64(m_configuration) * 1000000;
        // A start of 0 means the timer is not running yet. A running one keeps its start and just
        // gets the new period.
        if (m_statsTimer.start == 0) {
            m_statsTimer.restart();
        }
        if (delay <= 0) {
            _checkHelperPrograms();
        }
    } else if (m_confDownload->isError() || response == nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Failed to update 'client.ini' due to error");
    } else {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Failed to update 'client.ini' responded '", response->getHeaders().serialize(), "'");
    }
    // Done for each outcome, because a download left in place would block further refreshes.
    QBDelete(m_confDownload);
}

// Brings the parts that hold values derived from the configuration up to date. The log filter goes
// through _applyLogFilter, so an override from the CN still wins over the new file.
void CLIOnlineManager::_applyConfiguration() {
    _applyLogFilter();
    QBLog::setWritersPrefix(CLIEscapeHatch::getLogPrefix(CLIConfig::getConfigurationVersion(m_configuration)));
    _configureHostResolver();
    // Without a connection nothing is sent now; _onAUTH_STATUS makes the same call after the next
    // login.
    if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        sendNewConfigToCnIfNeeded();
    }
}

std::string CLIOnlineManager::contentHostUrl(const std::string& url, bool enabled) {
    return CLIEscapeHatch::contentHostUrl(url, enabled);
}
