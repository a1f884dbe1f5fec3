#include "CLIOnlineManager.h"

#include <algorithm>
#include <list>
#include <vector>

#include "CLIDownloadManagerFactory.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetWait.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* DOWNLOAD_MANAGER_THREAD = "CLIDownloadManager";
constexpr const char* INSTALL_MESSAGE = "QBP/1.0 CLI_CN_INSTALL";
constexpr const char* INSTALL_CP_CODE_HEADER = "InstallCpCode";

}  // namespace

CLIOnlineManager::CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                                   QBJsonLockingData& configuration, CLIFileCollection* files,
                                   QBSupportResourceCollection* supportResources,
                                   CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager)
    : CLIOnlineManager(sharedData, globalData, brain, configuration, files, supportResources, localhostManager,
                       proxyManager, CLIDownloadManagerFactory::production()) {}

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
      m_engineFactory(engineFactory) {
    m_globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
}

CLIOnlineManager::~CLIOnlineManager() = default;

void CLIOnlineManager::test() {
    QBThreadObject::test();
}

void CLIOnlineManager::onThreadStartup() {
    m_sharedData.clearQueue(CLISharedData::ONLINE_MANAGER_QUEUE);
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Creating and starting download manager...");
    QBASSERT(CLI_ONLINE_MANAGER, m_downloadManager == NULL);
    m_downloadManager = m_engineFactory.create(m_sharedData, m_globalData, m_brain, m_configuration, m_files,
                                               m_supportResources, m_localhostManager, m_proxyManager);
    m_engineFactory.start(*m_downloadManager, DOWNLOAD_MANAGER_THREAD);
}

int64_t CLIOnlineManager::onThreadLoop() {
    _handlePendingCommands();
    m_lastPassTime = QBGetTimeUsec();
    _wait();
    return 0;
}

void CLIOnlineManager::onThreadShutdown() {
    if (m_downloadManager != nullptr) {
        m_engineFactory.stop(*m_downloadManager, false);
        m_engineFactory.stop(*m_downloadManager, true);
        m_engineFactory.destroy(m_downloadManager);
        m_downloadManager = nullptr;
    }
}

void CLIOnlineManager::_wait() {
    // The sockets of the connections this thread drives; none is open yet, and with nothing to
    // watch the wait sleeps its whole time.
    const std::list<QBNetTcpSocket*> readSockets;
    QBMutexUnlock(_mutex);
    QBNetWait({}, {}, readSockets, {}, WAIT_USEC);
    QBMutexLock(_mutex);
}

void CLIOnlineManager::setUserActivity(CLIGlobalData& globalData, const std::string& reason) {
    QBLOG(CLI_ONLINE_MANAGER, TRACE, "User activity - ", reason);
    QBScopedLock lock(globalData);
    globalData.setString(CLIGlobalData::USER_ACTIVITY, reason);
    globalData.setInt64(CLIGlobalData::USER_ACTIVITY_TIME, QBGetTimeUsec() / 1000000);
}

void CLIOnlineManager::queueInstallMessage(CLIGlobalData& globalData) {
    QBScopedLock lock(globalData);
    QBJsonLockingData& data = globalData.getData();
    if (!data.contains(CLIGlobalData::INSTALL_CP_CODE) || data.contains(CLIGlobalData::INSTALL_TIME_STAMP_SEC)) {
        return;
    }
    QBData message(INSTALL_MESSAGE);
    message.setValue(INSTALL_CP_CODE_HEADER, globalData.calc64(CLIGlobalData::INSTALL_CP_CODE));
    const std::string text = message.serialize();
    // Every API request and the housekeeping thread ask for the report until the CN has stamped
    // the install; one waiting copy is enough.
    std::vector<std::string> waiting;
    globalData.getStringsInArray(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST, waiting);
    if (std::find(waiting.begin(), waiting.end(), text) != waiting.end()) {
        return;
    }
    globalData.onlineOnlyCommandListPushBack(text);
}

bool CLIOnlineManager::isInstallMessageSent() {
    QBSynchronizedLock lock(this);
    return m_installMessageSent;
}

QBThreadObject* CLIOnlineManager::getDownloadManager() {
    QBSynchronizedLock lock(this);
    return m_downloadManager;
}

bool CLIOnlineManager::_hasCnSocket() const {
    // No connection to a CN is opened yet.
    return false;
}

bool CLIOnlineManager::_isCnReady() {
    return _hasCnSocket() && m_globalData.test(CLIGlobalData::CONNECTED_TO_CN);
}

void CLIOnlineManager::_closeCNSocket() {
    m_globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
}
