#include "CLIClient.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "CLIBrain.h"
#include "CLICacheTakeBack.h"
#include "CLIConfig.h"
#include "CLIConfigFetch.h"
#include "CLIEscapeHatch.h"
#include "CLIGUIManager.h"
#include "CLILocalhostManager.h"
#include "CLIOnlineManager.h"
#include "CLIOwnApiPorts.h"
#include "CLIProxyManager.h"
#include "CLIServiceMainControl.h"
#include "CLIStateSetAside.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBLogChannel.h"
#include "QBLogChannelConfig.h"
#include "QBLogFilterToken.h"
#include "QBLogSeverity.h"
#include "QBPac.h"
#include "QBProcessToken.h"
#include "QBUpdateKey.h"

namespace {

// The client the logon notification reaches; written only on the service thread, read by the
// notification while it is registered.
std::atomic<CLIClient*> g_runningClient{nullptr};

// The longest wait for a proxy script that ProxyScriptWaitMsec may set (an hour).
constexpr int64_t kMaxProxyScriptWaitMsec = 3600LL * 1000;

const char kReadme[] =
    "Ovrane Marrowgate Interface\n"
    "===========================\n"
    "\n"
    "This folder holds the download service. Web pages and applications on this computer ask it,\n"
    "through a local interface on 127.0.0.1, to download large files. It fetches them from the\n"
    "publisher's servers and, when the publisher allows it, also from other computers that run the\n"
    "service, checks that every piece arrived intact and puts the file where you chose.\n"
    "\n"
    "While it runs, the service may share pieces of files it holds with other computers. You can\n"
    "pause uploads or stop the service at any time; downloads resume where they stopped.\n"
    "\n"
    "Files in this folder:\n"
    "  client.ini       the service's settings\n"
    "  qze_state.json   the downloads it knows and their progress\n"
    "  Logs/            its log files\n"
    "  Cache/           downloads that were not given a folder of their own\n"
    "\n"
    "This file is written anew each time the service starts.\n";

}  // namespace

const char* CLIClient::readmeText() {
    return kReadme;
}

CLIClient::CLIClient(const std::string& directory, int64_t upgradeDelay)
    : m_directory(directory),
      m_configuration(),
      m_sharedData(_importConfiguration(m_configuration, directory), "data.dat", m_configuration),
      m_downloadRequests(),
      m_supportResources(),
      m_globalData(m_configuration),
      m_files(m_configuration, m_sharedData, m_globalData),
      m_labels(),
      m_persistentData(m_labels, directory, m_configuration) {
    _addLogFilterTokens();
    if (QBLOG_ENABLED(CLI_STARTUP, INFO)) {
        QBLOG(CLI_STARTUP, INFO, "Starting up version '",
              CLIEscapeHatch::makeUserAgent(CLIConfig::ClientBinId.getString(m_configuration)), "'.");
    }
    _warnAboutUpdateKeyOverride();
    _loadState();
    m_sharedData._load(m_globalData);
    m_globalData.postInitialize(m_configuration, m_directory, upgradeDelay);
    createCacheDirectory();
    // Before any thread acts on the cache: what an earlier version gave to an account is the
    // service's own again, and its bytes count only once checked (saved at once).
    if (CLICacheTakeBack(m_files, m_globalData.getString(CLIGlobalData::CACHE_PATH)).run() > 0) {
        m_persistentData.persistChanges();
    }
    writeReadme();
    _createComponents();
}

void CLIClient::_warnAboutUpdateKeyOverride() {
    const std::string file = QBUpdateKey::overrideFile();
    if (file.empty()) {
        return;
    }
    const std::string refusal = QBUpdateKey::overrideRefusal();
    if (refusal.empty()) {
        QBLOG(CLI_STARTUP, WARN, "Downloads are verified with the key in '", file, "' named by ",
              QBUpdateKey::OVERRIDE_VARIABLE, ", not with the built-in keys.");
    } else {
        QBLOG(CLI_STARTUP, WARN, "Ignoring the key in '", file, "' named by ", QBUpdateKey::OVERRIDE_VARIABLE,
              " because ", refusal, "; no download signature will verify.");
    }
}

const std::string& CLIClient::_importConfiguration(QBJsonLockingData& configuration, const std::string& directory) {
    // A missing client.ini leaves the configuration empty.
    CLIConfig::importFile(configuration, directory + "/client.ini");
    return directory;
}

CLIClient::~CLIClient() {
    m_files.setPersistFunction(nullptr);
    delete m_onlineManager;
    m_onlineManager = nullptr;
    delete m_localhostManager;
    m_localhostManager = nullptr;
    delete m_guiManager;
    m_guiManager = nullptr;
    delete m_brain;
    m_brain = nullptr;
    delete m_proxyManager;
    m_proxyManager = nullptr;
}

void CLIClient::_addLogFilterTokens() {
    const QBLog::Severity* info = QBLog::Severity::getByName("INFO");
    for (const char* name : {"QB_SYSTEM_MONITOR", "QB_UPGRADE_INFO"}) {
        const QBLog::Channel* channel = QBLog::Channel::getByName(name);
        if (channel != nullptr && info != nullptr) {
            QBLog::channelConfig().addFilterToken(
                QBLog::FilterToken::create(channel, info, true, QBLog::FilterToken::SEVERITY_AND_ABOVE, 0));
        }
    }
}

void CLIClient::_loadState() {
    m_labels[FILES_LABEL] = &m_files;
    m_labels[DOWNLOAD_REQUESTS_LABEL] = &m_downloadRequests;
    m_labels[SUPPORT_RESOURCES_LABEL] = &m_supportResources;
    m_labels[GLOBAL_DATA_LABEL] = &m_globalData;
    m_persistentData.setPersistableMap(m_labels);
    // A state beyond what callers may make the service hold (an earlier version's, a flood from
    // before the bounds) is loaded within them; the rest is kept beside the journal, and what an
    // earlier start kept there comes back where there is room.
    std::optional<CLIStateSetAside> setAside;
    m_persistentData.setAfterImport([this, &setAside] {
        const QBTokenPtr desktop = QBGetCurrentUserAccessToken();
        setAside.emplace(m_configuration, m_files, m_downloadRequests, m_persistentData.getPath(),
                         desktop ? std::optional<uid_t>(desktop->uid) : std::nullopt);
        setAside->run();
    });
    m_persistentData.load();
    m_persistentData.setAfterImport(nullptr);
    // The set-aside file lets go of what came back only once the load's full save holds it.
    if (setAside) {
        setAside->letGoOfTakenBack(!m_persistentData.isFullSaveDue());
    }
}

void CLIClient::createCacheDirectory() {
    const std::string cachePath = m_globalData.getString(CLIGlobalData::CACHE_PATH);
    if (cachePath.empty()) {
        QBLOG(CLI_STARTUP, WARN, "Can't check cacheFolder existence because no value set!");
        return;
    }
    if (!QBDirCreateRecursive(cachePath)) {
        QBLOG(CLI_STARTUP, WARN, "Could not create ", cachePath);
    }
}

void CLIClient::writeReadme() {
    QBFileDelete(m_directory + "/Readme.txt");
    QBFileSave(m_directory + "/" + README_FILE, std::string(kReadme));
}

void CLIClient::_createComponents() {
    // A download the local API acknowledges is in the state file before the answer goes out.
    m_files.setPersistFunction([this] { m_persistentData.persistChanges(); });
    // A proxy script is fetched on the PAC thread, never from the service's own API, and a
    // connection that needs its answer waits for it at most ProxyScriptWaitMsec.
    QBNetPacSetRefusedPorts(CLIOwnApiPorts::refused(m_globalData));
    const int64_t waitMsec = std::clamp<int64_t>(CLIConfig::ProxyScriptWaitMsec.calc64(m_configuration), 0,
                                                 kMaxProxyScriptWaitMsec);
    QBNetPacSetWaitLimit(waitMsec * 1000);
    // The evaluator program is opened and checked once, here, not at each connection; its identity
    // is chosen by the first script that needs it (QBPac), so the start never waits on the accounts.
    QBNetPacOpenEvaluator();
    m_proxyManager = new CLIProxyManager(m_configuration, m_globalData);
    m_brain = new CLIBrain(m_sharedData, m_globalData, m_configuration, m_persistentData, m_files, m_proxyManager);
    m_guiManager = new CLIGUIManager(m_sharedData, m_globalData, m_brain, m_files, m_proxyManager);
    m_localhostManager =
        new CLILocalhostManager(m_sharedData, m_globalData, m_configuration, m_files, *m_proxyManager);
    m_localhostManager->setGUIStatus(m_guiManager);
    m_localhostManager->setDownloadRequests(&m_downloadRequests);
    m_localhostManager->setBrain(m_brain);
    m_onlineManager = new CLIOnlineManager(m_sharedData, m_globalData, m_brain, m_configuration, &m_files,
                                           &m_supportResources, m_localhostManager, m_proxyManager);
}

bool CLIClient::run() {
    m_brain->start(CLIBrain::kThreadName);
    m_localhostManager->start("CLILocalhostManager");
    m_onlineManager->start("CLIOnlineManager");

    m_guiManager->run();

    // Every thread is asked to stop before the first is waited for.
    m_brain->stop(false);
    m_onlineManager->stop(false);
    m_localhostManager->stop(false);
    m_brain->stop(true);
    m_onlineManager->stop(true);
    m_localhostManager->stop(true);

    m_persistentData.persistChanges();
    return m_globalData.test(CLIGlobalData::RESTART_ON_EXIT);
}

void CLIClient::setRunningClient(CLIClient* client) {
    if (client != nullptr) {
        g_runningClient.store(client);
        CLIServiceSetRunningClient(&CLIClient::CLIUserLogonHandler);
    } else {
        CLIServiceSetRunningClient(nullptr);
        g_runningClient.store(nullptr);
    }
}

void CLIClient::CLIUserLogonHandler() {
    CLIClient* client = g_runningClient.load();
    if (client == nullptr) {
        return;
    }
    if (client->m_proxyManager == nullptr) {
        QBLOG(CLI_STARTUP, WARN, "Proxy manager is NULL");
        return;
    }
    if (client->m_proxyManager->refreshProxyServer()) {
        client->m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData("RECONNECT").serialize());
    }
}
