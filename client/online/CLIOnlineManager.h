// The worker thread "CLIOnlineManager", which keeps the client present on the control plane
// (CN) and owns the download manager. At its thread start it empties its command queue and
// creates and starts the download manager (thread "CLIDownloadManager") through its engine
// factory; at its thread end it stops the engine, waits for its thread and deletes it. Only this
// thread creates, starts, stops and deletes the engine.
//
// Each pass drains "CLIOnlineManager_commandQueue": "QBP/1.0 " messages go to the CN when it is
// ready and are dropped (logged) when it is not; DISCONNECT, RECONNECT and REMOVEFILE are
// handled here; anything else is reported as an invalid command. A pass ends in one socket wait
// of at most 250 ms with the object's lock released, so a stop ends the thread within one wait.
// Other threads never touch the connection: they post to the queue, or append messages that
// must survive being offline to the global data's onlineOnlyCommandList.
//
// Ownership: the service constructs the object, starts its thread and stops and joins it before
// destroying it. The eight collaborators are borrowed for the object's life; the brain, file
// collection, support-resource collection, local server and proxy manager may be null.
// Threads: the pass runs on the thread "CLIOnlineManager" under the object's lock;
// setUserActivity and queueInstallMessage may be called from any thread and take only the global
// data's lock. Messages go to the channel CLI_ONLINE_MANAGER.
#pragma once

#include <cstdint>
#include <string>

#include "QBThreadObject.h"

class CLIBrain;
class CLIDownloadManagerFactory;
class CLIFileCollection;
class CLIGlobalData;
class CLILocalhostManager;
class CLIProxyManager;
class CLISharedData;
class QBData;
class QBJsonLockingData;
class QBSupportResourceCollection;

class CLIOnlineManager : public QBThreadObject {
public:
    // The longest socket wait that ends a pass.
    static constexpr int64_t WAIT_USEC = 250000;

    // Clears connectedToCn. The engine factory is borrowed (the production one by default).
    CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                     QBJsonLockingData& configuration, CLIFileCollection* files,
                     QBSupportResourceCollection* supportResources, CLILocalhostManager* localhostManager,
                     CLIProxyManager* proxyManager);
    CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                     QBJsonLockingData& configuration, CLIFileCollection* files,
                     QBSupportResourceCollection* supportResources, CLILocalhostManager* localhostManager,
                     CLIProxyManager* proxyManager, CLIDownloadManagerFactory& engineFactory);
    ~CLIOnlineManager() override;
    CLIOnlineManager(const CLIOnlineManager&) = delete;
    CLIOnlineManager& operator=(const CLIOnlineManager&) = delete;

    void test() override;
    void onThreadStartup() override;
    // One pass; always 0, because the pass ends in its own wait.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // Records why the user is active: the reason in userActivity and the time (whole seconds)
    // in userActivityTime, both in one hold of the global data's lock. Any thread.
    static void setUserActivity(CLIGlobalData& globalData, const std::string& reason);
    // While installCpCode is known and installTimeStampSec is not, appends a CLI_CN_INSTALL
    // message with the code to onlineOnlyCommandList unless the same message already waits
    // there; the check and the append happen in one hold of the global data's lock. Any thread.
    static void queueInstallMessage(CLIGlobalData& globalData);

    // Hands the text of the message to the CN when it is ready and returns true; otherwise logs
    // that it is dropped and returns false.
    bool sendMessageToCn(const QBData& message, const std::string& text);

    // Whether a CLI_CN_INSTALL was handed to the CN during this object's life.
    bool isInstallMessageSent();
    // The engine while the thread runs, else null.
    QBThreadObject* getDownloadManager();

private:
    // The pass's steps.
    void _handlePendingCommands();
    void _wait();

    // One entry of the command queue (step 2 of the drain).
    void _handleCommand(const std::string& text);
    // DISCONNECT and RECONNECT: the log line and the closing of the connection.
    void _handleDisconnect();
    void _handleReconnect();
    // REMOVEFILE: forwarded to the engine while online.
    void _handleRemoveFile(const std::string& firstLine, const std::string& text);

    // Whether a connection exists, is alive and is logged in and authorized.
    bool _isCnReady();
    // Whether a connection to a CN exists.
    bool _hasCnSocket() const;
    // Marks the client offline and drops the connection.
    void _closeCNSocket();

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    CLIBrain* m_brain;
    QBJsonLockingData& m_configuration;
    CLIFileCollection* m_files;
    QBSupportResourceCollection* m_supportResources;
    CLILocalhostManager* m_localhostManager;
    CLIProxyManager* m_proxyManager;
    CLIDownloadManagerFactory& m_engineFactory;

    QBThreadObject* m_downloadManager = nullptr;
    bool m_installMessageSent = false;  // a CLI_CN_INSTALL went to the CN; never reset
    int64_t m_lastPassTime = 0;         // clock value when the previous pass ended
};
