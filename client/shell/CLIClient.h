// Everything that makes up a running client: the configuration, the command queues, the
// persisted collections, the client-wide data and its state file, and the long-lived components
// (proxy manager, housekeeping thread, user-interface bridge, local API server, online manager).
//
// The service thread builds one CLIClient after the self-update check, calls run() and destroys
// it. Construction loads the state file before any component exists, and every component gets
// references to what was built before it. run() starts the worker threads "CLIBrain",
// "CLILocalhostManager" and "CLIOnlineManager" (the online manager's thread starts the download
// engine's), turns the calling thread into the bridge's main loop, and once that loop ends asks
// all three threads to stop before waiting for the first, then saves the state. The destructor
// deletes the components, then the data; it saves nothing.
//
// Threads: construction, run and destruction on the service thread. CLIUserLogonHandler runs on
// the service host's dispatcher thread while the client is registered as the running client
// (setRunningClient); it touches only the proxy manager and the queues, each under its own lock.
// Log lines go to the channel CLI_STARTUP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIAPIDownloadRequestCollection.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPersistentData.h"
#include "CLISharedData.h"
#include "QBJsonLockingData.h"
#include "QBSupportResourceCollection.h"

class CLIBrain;
class CLIGUIManager;
class CLILocalhostManager;
class CLIOnlineManager;
class CLIProxyManager;

class CLIClient {
public:
    // The labels of the state file.
    static constexpr const char* FILES_LABEL = "files";
    static constexpr const char* DOWNLOAD_REQUESTS_LABEL = "downloadrequests";
    static constexpr const char* SUPPORT_RESOURCES_LABEL = "supportresources";
    static constexpr const char* GLOBAL_DATA_LABEL = "globalData";
    static constexpr const char* README_FILE = "readme.txt";

    // Builds the graph over the installation folder (forward slashes). upgradeDelay: seconds from
    // client.ini's DelayUpgradeAtStartupSec. Cannot fail; problems are logged where they occur.
    CLIClient(const std::string& directory, int64_t upgradeDelay);
    ~CLIClient();
    CLIClient(const CLIClient&) = delete;
    CLIClient& operator=(const CLIClient&) = delete;

    // Runs the client until the main loop ends; whether a restart was asked for (restartOnExit).
    bool run();

    // Registers the client (null: none) as the one the service host's logon notification reaches.
    // Clearing waits for a notification in progress.
    static void setRunningClient(CLIClient* client);
    // A user logged on: when the user's proxy setting changed, the online manager reconnects.
    static void CLIUserLogonHandler();

    const std::string& directory() const { return m_directory; }
    QBJsonLockingData& configuration() { return m_configuration; }
    CLISharedData& sharedData() { return m_sharedData; }
    CLIGlobalData& globalData() { return m_globalData; }
    CLIFileCollection& files() { return m_files; }
    CLIPersistentData& persistentData() { return m_persistentData; }
    const QBPersistentData::PersistableMap& labels() const { return m_labels; }
    CLIAPIDownloadRequestCollection& downloadRequests() { return m_downloadRequests; }
    CLIProxyManager* proxyManager() { return m_proxyManager; }
    CLIBrain* brain() { return m_brain; }
    CLIGUIManager* guiManager() { return m_guiManager; }
    CLILocalhostManager* localhostManager() { return m_localhostManager; }
    CLIOnlineManager* onlineManager() { return m_onlineManager; }

    // The text written to readme.txt.
    static const char* readmeText();

private:
    void _addLogFilterTokens();
    void _loadState();
    void createCacheDirectory();
    void writeReadme();
    void _createComponents();
    // Reads client.ini of the folder into the configuration; the folder.
    static const std::string& _importConfiguration(QBJsonLockingData& configuration, const std::string& directory);
    // A warning at start whenever the update key is replaced: what it says decides what gets installed.
    static void _warnAboutUpdateKeyOverride();

    std::string m_directory;
    QBJsonLockingData m_configuration;
    CLISharedData m_sharedData;
    CLIAPIDownloadRequestCollection m_downloadRequests;
    QBSupportResourceCollection m_supportResources;
    CLIGlobalData m_globalData;
    CLIFileCollection m_files;
    QBPersistentData::PersistableMap m_labels;
    CLIPersistentData m_persistentData;
    CLIProxyManager* m_proxyManager = nullptr;
    CLIBrain* m_brain = nullptr;
    CLIGUIManager* m_guiManager = nullptr;
    CLILocalhostManager* m_localhostManager = nullptr;
    CLIOnlineManager* m_onlineManager = nullptr;
};
