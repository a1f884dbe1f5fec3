/*
 * Keeps the client's control-plane connection going from one worker thread. Each pass takes
 * finished downloads, resolver rounds and queued commands first, then follows the offline or the
 * online path, and ends in one wait. SHOULD_CONNECT_TO_CN in the global data picks the path: the
 * offline path sets it once OFFLINE_REASONS is zero, the connected path clears it when a reason
 * appears. The steps share m_cnSocket, the timers and the flags under the object's lock, which
 * _wait releases. Some steps can delete the connection, so it is checked again before further use.
 */
#include "CLIOnlineManager.h"

#include <algorithm>
#include <list>
#include <utility>
#include <vector>

#include "CLIConfig.h"
#include "CLIControlPlaneConnection.h"
#include "CLIDownloadManagerFactory.h"
#include "CLIEscapeHatchModule.h"
#include "CLIGlobalData.h"
#include "CLIJitter.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBGuards.h"
#include "QBHttpBroker.h"
#include "QBJsonValues.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetMonitor.h"
#include "QBNetSsl.h"
#include "QBNetWait.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* DOWNLOAD_MANAGER_THREAD = "CLIDownloadManager";

}  // namespace

CLIOnlineManager::CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                                   QBJsonLockingData& configuration, CLIFileCollection* files,
                                   QBSupportResourceCollection* supportResources,
                                   CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager)
    : CLIOnlineManager(sharedData, globalData, brain, configuration, files, supportResources,
                       localhostManager, proxyManager, CLIDownloadManagerFactory::production()) {}

CLIOnlineManager::CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                                   QBJsonLockingData& configuration, CLIFileCollection* files,
                                   QBSupportResourceCollection* supportResources,
                                   CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager,
                                   CLIDownloadManagerFactory& engineFactory)
    : m_sharedData(sharedData),
      m_globalData(globalData),
      m_brain(brain),
      m_configuration(configuration),
      m_files(files),
      m_supportResources(supportResources),
      m_localhostManager(localhostManager),
      m_proxyManager(proxyManager),
      m_engineFactory(engineFactory),
      m_random(QBRandom),
      m_listAddresses(QBNetListIps),
      m_resolveHost(QBNetResolveHostToIp),
      m_modulePath([] { return CLIEscapeHatch::getModulePath(false); }),
      m_runControlPanelInstaller(defaultControlPanelRunner) {
    m_refreshTimer.duration =
        CLIJitter(CLIRefreshPeriodUsec(CLIConfig::ClientINIRefreshRate.calc64(m_configuration)));
    m_reconnectTimer.duration = RECONNECT_SOON_USEC;
    m_noticeTimer.duration = NOTICE_USEC;
    // Of the timers set here only this one is started, so the first offline notice comes after a
    // full period instead of at once.
    m_noticeTimer.restart();
    m_addressTimer.duration = ADDRESS_CHECK_USEC;
    m_keepAliveTimer.duration = KEEP_ALIVE_USEC;
    m_portMappingTimer.duration = PORT_MAPPING_USEC;

    // _handleOnline reads this flag to decide whether the connected steps run, so a value left
    // from before must not carry over to a new object.
    m_globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    m_sslContext = QBNetSslCreateContext("", "", QBNetSslFlagMatchDomain, "");
    QBEXPECT(CLI_ONLINE_MANAGER, m_sslContext != nullptr);
    _applyConfiguration();
}

CLIOnlineManager::~CLIOnlineManager() {
    // Thread end cleans all of these up; what is left means the thread never ran or never ended.
    QBEXPECT(CLI_ONLINE_MANAGER, !m_confDownload);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_cnSocket);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_stunSocket);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_adminToolDownload);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_uiToolDownload);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_controlPanelDownload);
    QBEXPECT(CLI_ONLINE_MANAGER, !m_uninstallerDownload);
    for (QBHttpBroker** download : {&m_confDownload, &m_adminToolDownload, &m_uiToolDownload,
                                    &m_controlPanelDownload, &m_uninstallerDownload}) {
        QBDelete(*download);
    }
    QBDelete(m_cnSocket);
    QBDelete(m_stunSocket);
    QBDelete(_upnpRequest);
    // Last, because the CN connections deleted above use this context.
    QBNetSslDestroyContext(m_sslContext);
}

void CLIOnlineManager::test() {
    QBThreadObject::test();
}

// An empty function restores the default, so a later call cannot hit an empty std::function, which
// would throw. The three setters below do the same.
void CLIOnlineManager::setRandomSource(RandomSource random) {
    m_random = random ? std::move(random) : RandomSource(QBRandom);
}

void CLIOnlineManager::setAddressLister(AddressLister lister) {
    m_listAddresses = lister ? std::move(lister) : AddressLister(QBNetListIps);
}

void CLIOnlineManager::setHostResolver(HostResolver resolver) {
    m_resolveHost = resolver ? std::move(resolver) : HostResolver(QBNetResolveHostToIp);
}

void CLIOnlineManager::setModulePathSource(ModulePathSource source) {
    m_modulePath = source ? std::move(source) : ModulePathSource([] { return CLIEscapeHatch::getModulePath(false); });
}

void CLIOnlineManager::onThreadStartup() {
    // Commands left in the queue from before would otherwise be carried out by the first pass.
    m_sharedData.clearQueue(CLISharedData::ONLINE_MANAGER_QUEUE);
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Creating and starting download manager...");
    QBASSERT(CLI_ONLINE_MANAGER, m_downloadManager == NULL);
    m_downloadManager = m_engineFactory.create(m_sharedData, m_globalData, m_brain, m_configuration, m_files,
                                               m_supportResources, m_localhostManager, m_proxyManager);
    m_engineFactory.start(*m_downloadManager, DOWNLOAD_MANAGER_THREAD);
}

int64_t CLIOnlineManager::onThreadLoop() {
    _refreshClientIniIfDue();
    if (m_confDownload != nullptr && m_confDownload->isFinished()) {
        _updateClientINI();
    }
    _resolveStunHostsIfDue();
    _updateStunSocket();
    _handlePendingCommands();
    if (m_adminToolDownload != nullptr || m_uiToolDownload != nullptr || m_controlPanelDownload != nullptr ||
        m_uninstallerDownload != nullptr) {
        _handleHelperAppDownloads();
    }
    _updateNetMonitor();
    if (!m_globalData.test(CLIGlobalData::SHOULD_CONNECT_TO_CN)) {
        _handleOffline();
    }
    // A second test instead of an else: _handleOffline may just have set the flag, and the online
    // path then starts in the same pass.
    if (m_globalData.test(CLIGlobalData::SHOULD_CONNECT_TO_CN)) {
        _handleOnline();
    }
    // Taken before the wait, so the gap that _checkSilence measures includes the wait of up to 250
    // ms.
    m_lastPassTime = QBGetTimeUsec();
    // Runs on each pass that has neither a connection nor a client.ini download, so _clean must
    // bear being called again with nothing left to close.
    if (m_confDownload == nullptr && m_cnSocket == nullptr) {
        _clean();
    }
    _wait();
    return 0;
}

void CLIOnlineManager::onThreadShutdown() {
    // The engine's thread must have ended before destroy frees it. The pointer is null if startup
    // never ran; setting it to null here lets getDownloadManager answer null and a later start
    // pass its assert.
    if (m_downloadManager != nullptr) {
        m_engineFactory.stop(*m_downloadManager, false);
        m_engineFactory.stop(*m_downloadManager, true);
        m_engineFactory.destroy(m_downloadManager);
        m_downloadManager = nullptr;
    }
    _clean();
    for (QBHttpBroker** download :
         {&m_adminToolDownload, &m_uiToolDownload, &m_controlPanelDownload, &m_uninstallerDownload}) {
        QBDelete(*download);
    }
}

void CLIOnlineManager::_resolveStunHostsIfDue() {
    if (m_hostResolver.isRoundDue() && m_hostResolver.resolve()) {
        _storeStunHostList();
    }
}

void CLIOnlineManager::_updateStunSocket() {
    if (m_stunSocket != nullptr && !m_stunSocket->update()) {
        QBDelete(m_stunSocket);
    }
}

void CLIOnlineManager::_updateNetMonitor() {
    QBNetMonitor::getInstance().update();
}

void CLIOnlineManager::_handleOffline() {
    if (m_cnSocket != nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Going offline as '", CLIGlobalData::SHOULD_CONNECT_TO_CN.toString(),
              "' is false");
        _closeCNSocket();
    }
    // Comes before the read of OFFLINE_REASONS because it can clear a reason, which lets the
    // client go online in this very pass.
    handleUtilityOffline();
    if (m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) != 0) {
        if (m_noticeTimer.checkAndRestart()) {
            printOfflineReasons();
        }
    } else {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Going online as there are no offline reasons");
        m_globalData.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, true);
    }
}

void CLIOnlineManager::_handleOnline() {
    if (m_cnSocket == nullptr) {
        _createCNSocket();
    }
    if (m_cnSocket == nullptr) {
        return;
    }
    if (!m_cnSocket->update()) {
        _handleCNSocketClosed();
        return;
    }
    if (!m_loginSent) {
        _loginToCN();
    }
    _handleCNMessages();
    if (m_cnSocket == nullptr) {
        return;  // a message closed the connection
    }
    if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        _handleConnected();
    }
}

void CLIOnlineManager::_handleConnected() {
    _checkSilence();
    _sendKeepAlive();
    _handleUPnP();
    if (m_statsTimer.checkAndRestart()) {
        _sendClientStats();
    }
    handleUtilityOnline();
    if (m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) != 0) {
        // Only the flag changes here. The connection stays up until _handleOffline closes it on
        // the next pass.
        m_globalData.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, false);
    }
}

void CLIOnlineManager::_checkSilence() {
    if (m_silenceTimer.duration == 0) {
        return;  // disarmed until the next login
    }
    const int64_t now = QBGetTimeUsec();
    const int64_t sinceLastPass = now - m_lastPassTime;
    // With a limit of 200 s, a gap of 300 s since the last pass skips the check; the next pass
    // sees a short gap and judges the timer again. A last pass time of 0 means that there was no
    // earlier pass to measure from.
    if (m_lastPassTime != 0 && sinceLastPass > m_silenceTimer.duration) {
        // The thread itself was held up: the CN may well have spoken meanwhile.
        QBLOG(CLI_ONLINE_MANAGER, WARN, "CN loop not updated in ", sinceLastPass / 1000000,
              ", ignoring timeout timer.");
        return;
    }
    if (m_silenceTimer.isExpired()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO,
              "Disconnect/reconnect to CN as no activity has been seen from the CN in '",
              (now - m_silenceTimer.start) / 1000000, "' seconds. ");
        // Posted instead of closing here, because _handleConnected still uses m_cnSocket after
        // this call. The queue is drained on the next pass, and duration 0 keeps a second
        // RECONNECT from being posted meanwhile.
        m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData("RECONNECT").serialize());
        m_silenceTimer.duration = 0;
    }
}

void CLIOnlineManager::_sendKeepAlive() {
    if (m_keepAliveTimer.checkAndRestart()) {
        m_cnSocket->send(KEEP_ALIVE_MESSAGE);
    }
}

void CLIOnlineManager::_wait() {
    std::list<QBNetTcpSocket*> readSockets;
    if (m_confDownload != nullptr && m_confDownload->getSocket() != nullptr) {
        readSockets.push_back(m_confDownload->getSocket());
    }
    for (CLIControlPlaneConnection* connection : {m_cnSocket, m_stunSocket}) {
        if (connection != nullptr && connection->getSocket() != nullptr) {
            readSockets.push_back(connection->getSocket());
        }
    }
    // The socket list is built under the lock, which is then free during the wait so that other
    // threads can get in. The sockets stay valid because only this thread deletes them. Helper
    // downloads are not waited on, so their progress is noticed at the latest after the wait times
    // out.
    QBMutexUnlock(_mutex);
    QBNetWait({}, {}, readSockets, {}, WAIT_USEC);
    QBMutexLock(_mutex);
}

void CLIOnlineManager::_configureHostResolver() {
    std::vector<std::string> hosts;
    CLIConfig::stringVectorFromJsonArray(m_configuration, CLIConfig::STUNHostList, hosts);
    const int64_t period = CLIConfig::STUNHostResolutionPeriodSec.calc64(m_configuration);
    // Without the clamp below the cast would wrap: -1 would become 4294967295 passes. Clamped it
    // is 0, and 5000000000 becomes 4294967295.
    const int64_t passes = CLIConfig::STUNHostMaxResolutionsPerRound.calc64(m_configuration);
    const int64_t nominal = CLIConfig::STUNHostNominalNumResolvedHosts.calc64(m_configuration);
    // The numbers are clamped to what the resolver holds: a negative count means none.
    if (m_hostResolver.updateConfig(hosts,
                                    std::min(std::max<int64_t>(period, 0), CLI_REFRESH_PERIOD_BOUND_SEC),
                                    static_cast<uint32_t>(std::clamp<int64_t>(passes, 0, UINT32_MAX)),
                                    static_cast<uint32_t>(std::clamp<int64_t>(nominal, 0, UINT32_MAX)))) {
        _storeStunHostList();
    }
}

void CLIOnlineManager::_storeStunHostList() {
    QBScopedLock lock(m_globalData);
    // pushBack appends, so the old list goes first. One lock over both steps keeps readers that
    // take it from seeing a half-filled list. With no resolved address the key stays absent.
    m_globalData.erase(CLIGlobalData::STUN_HOST_LIST);
    for (const std::string& address : m_hostResolver.getResolvedSet()) {
        m_globalData.getData().pushBack(CLIGlobalData::STUN_HOST_LIST.toString(), new QBJsonString(address));
    }
}

// Can block while a pass is running, because the pass holds the same lock; a caller gets in during
// _wait.
bool CLIOnlineManager::isInstallMessageSent() {
    QBSynchronizedLock lock(this);
    return m_installMessageSent;
}

QBThreadObject* CLIOnlineManager::getDownloadManager() {
    // The lock covers only the read of the pointer. onThreadShutdown destroys the engine, so a
    // caller must not use the result past the thread's end.
    QBSynchronizedLock lock(this);
    return m_downloadManager;
}
