// The worker thread "CLIOnlineManager", which keeps the client present on the control plane
// (CN) and owns the download manager. At its thread start it empties its command queue and
// creates and starts the download manager (thread "CLIDownloadManager") through its engine
// factory; at its thread end it stops the engine, waits for its thread and deletes it. Only this
// thread creates, starts, stops and deletes the engine.
//
// Each pass runs a due round of the NAT-discovery host resolver (publishing the addresses as
// stunHostList when they changed), drains "CLIOnlineManager_commandQueue" ("QBP/1.0 " messages go
// to the CN when it is ready and are dropped, logged, when it is not; DISCONNECT, RECONNECT,
// REMOVEFILE and DOWNLOADCLIENTINI are handled here; anything else is reported as an invalid
// command), goes online when nothing holds the client offline, and keeps the one CN connection:
// opened at a random CNHostList entry when the reconnect timer allows it, kept alive with STAT
// every 60 s, replaced after 200 s of silence, and after a loss retried with a back-off that
// grows by half plus up to a second each time, up to MaxCnReconSec (never below 250 ms). A pass
// ends in one socket wait of at most 250 ms with the object's lock released, so a stop ends the
// thread within one wait. Other threads never touch the connection: they post to the queue, or
// append messages that must survive being offline to the global data's onlineOnlyCommandList;
// those are moved into the queue once the CN is ready, and put back in front of the list when
// the connection dies before they were handed over.
//
// Ownership: the service constructs the object, starts its thread and stops and joins it before
// destroying it. The eight collaborators are borrowed for the object's life; the brain, file
// collection, support-resource collection, local server and proxy manager may be null. The
// object owns the SSL context of CN connections, the host resolver, the connections and the
// downloads it runs; thread end closes them, and the destructor warns about any left.
// Threads: the pass runs on the thread "CLIOnlineManager" under the object's lock; other threads
// leave the user activity and the install report for it through CLIOnlineQueue. Messages go to
// the channel CLI_ONLINE_MANAGER.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CLIClientIniGate.h"
#include "CLIIterativeHostResolver.h"
#include "QBThreadObject.h"
#include "QBTimer.h"

class CLIBrain;
class CLIControlPlaneConnection;
class CLIDownloadManagerFactory;
class CLIFileCollection;
class CLIGlobalData;
class CLIOnlineMode;
class CLILocalhostManager;
class CLIProxyManager;
class CLISharedData;
class CLIUPnPRequest;
class QBData;
class QBHttpBroker;
class QBJsonLockingData;
struct QBNetSslContext;
class QBSupportResourceCollection;

class CLIOnlineManager : public QBThreadObject {
public:
    // The longest socket wait that ends a pass.
    static constexpr int64_t WAIT_USEC = 250000;
    // The command on the manager's own queue that drops the CN connection and makes a new one.
    static constexpr const char* RECONNECT_COMMAND = "RECONNECT";
    // The reconnect timer after RECONNECT or a change of local addresses, and after DISCONNECT;
    // the shortest back-off.
    static constexpr int64_t RECONNECT_SOON_USEC = 250000;
    static constexpr int64_t DISCONNECT_WAIT_USEC = 2500000;
    // One CNHostList notice per period; the local addresses are looked at once per period.
    static constexpr int64_t NOTICE_USEC = 10000000;
    static constexpr int64_t ADDRESS_CHECK_USEC = 10000000;
    // A logged-in CN that sends nothing for this long is replaced.
    static constexpr int64_t SILENCE_USEC = 200000000;
    static constexpr int64_t KEEP_ALIVE_USEC = 60000000;
    static constexpr int64_t PORT_MAPPING_USEC = 10800LL * 1000000;
    static constexpr const char* KEEP_ALIVE_MESSAGE = "QBP/1.0 STAT\r\n\r\n";
    static constexpr const char* LOGOFF_MESSAGE = "QBP/1.0 CLI_CN_LOGOFF";

    // Where the random draws (non-negative) and the machine's IPv4 addresses other than
    // 127.0.0.1 come from; tests replace them.
    using RandomSource = std::function<int()>;
    using AddressLister = std::function<bool(std::vector<std::string>&)>;
    // Resolves a host name to an IPv4 address (network order, 0 when it does not resolve) and
    // names the running service library's file.
    using HostResolver = std::function<uint32_t(const std::string&)>;
    using ModulePathSource = std::function<std::string()>;
    // Takes a fetched client.ini (body), keeps it at path and installs a newer service library
    // when one is due; true when one was installed. A non-empty message is warned about. Unset,
    // the escape hatch's signed library upgrade (CLIEscapeHatch::checkVersion) runs.
    using VersionCheck = std::function<bool(const std::string& body, const std::string& path, std::string& message)>;
    // Installs and registers the control-panel applet from the library's folder; true on success.
    using ControlPanelRunner = std::function<bool()>;
    static bool defaultControlPanelRunner();
    // A CN_CLI_RECONNECT within this span of the last obeyed one is ignored (the span holds
    // across restarts); the EULA status names at most this many characters.
    static constexpr int64_t FORCED_RECONNECT_SPAN_USEC = 300000000;
    static constexpr size_t EULA_VERSIONS_MAX_CHARS = 4095;

    // Clears connectedToCn, sets the timers, makes the SSL context for CN connections and
    // configures the host resolver from STUNHostList. The engine factory is borrowed (the
    // production one by default).
    CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                     QBJsonLockingData& configuration, CLIFileCollection* files,
                     QBSupportResourceCollection* supportResources, CLILocalhostManager* localhostManager,
                     CLIProxyManager* proxyManager);
    CLIOnlineManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                     QBJsonLockingData& configuration, CLIFileCollection* files,
                     QBSupportResourceCollection* supportResources, CLILocalhostManager* localhostManager,
                     CLIProxyManager* proxyManager, CLIDownloadManagerFactory& engineFactory);
    // Warns about anything still held ("Expected condition false. (!m_cnSocket)", ...) and
    // deletes it.
    ~CLIOnlineManager() override;
    CLIOnlineManager(const CLIOnlineManager&) = delete;
    CLIOnlineManager& operator=(const CLIOnlineManager&) = delete;

    void test() override;
    void onThreadStartup() override;
    // One pass; always 0, because the pass ends in its own wait.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // Hands the text of the message to the CN when it is ready and returns true; otherwise logs
    // that it is dropped and returns false.
    bool sendMessageToCn(const QBData& message, const std::string& text);
    // While logged in: when the configured DeployId differs from the one the login carried,
    // queues CLI_CN_CONFIG_UPDATE with the new one (an empty new value is only warned about).
    // Only under the object's lock.
    void sendNewConfigToCnIfNeeded();
    // Sends a DLSTAT report composed by the engine as CLI_CN_DLSTAT2, its Timestamp replaced
    // by the age in milliseconds. A report without Timestamp (a damaged state file) is warned
    // about and dropped. False only when the CN was not ready to take it. Only under the
    // object's lock.
    bool sendDlstatToCn(QBData& command);

    // The answer to an integrity challenge: the lower-case hexadecimal SHA-1 of the bytes
    // offset to offset + length - 1 of the file (the range cut at the file's end). offset and
    // length are decimal texts; a malformed or negative one, or an unreadable file, gives the
    // SHA-1 of no bytes.
    static std::string challengeProof(const std::string& path, const std::string& offset,
                                      const std::string& length);

    // Whether a CLI_CN_INSTALL was handed to the CN during this object's life.
    bool isInstallMessageSent();
    // The engine while the thread runs, else null.
    QBThreadObject* getDownloadManager();

    // Not thread-safe: set before the thread starts.
    void setRandomSource(RandomSource random);
    void setAddressLister(AddressLister lister);
    void setHostResolver(HostResolver resolver);
    void setModulePathSource(ModulePathSource source);
    void setVersionCheck(VersionCheck check);
    void setControlPanelRunner(ControlPanelRunner runner);

    // Helper programs: whether the signature (hex) opens to the content's SHA-1 with the update
    // key in force; whether the installation folder holds the named file and it verifies; a
    // started download of the URL (null for an unusable one). Only under the object's lock.
    bool verifySignature(const std::string& signatureHex, const std::string& content);
    bool binaryAlreadyExists(const std::string& name, const std::string& signatureHex);
    QBHttpBroker* downloadBinary(const std::string& url);

    // Whether a due client.ini refresh may run now; only under the object's lock.
    bool safeToUpdateClientINI();
    // The URL with the content-delivery host inserted after "://" when enabled (EnableQ731).
    static std::string contentHostUrl(const std::string& url, bool enabled);
    // The embedded resolver; only under the object's lock.
    CLIIterativeHostResolver& getHostResolver() { return m_hostResolver; }

    // The next back-off after a lost connection: previous × 3 / 2 plus draw mod 1000
    // milliseconds, at most maxCnReconSec seconds and never below 250 ms.
    static int64_t nextBackoffUsec(int64_t previousUsec, int draw, int64_t maxCnReconSec);

protected:
    // What the pass keeps between passes, open to the login code and to tests. Only under the
    // object's lock.
    CLIControlPlaneConnection* m_cnSocket = nullptr;
    CLIControlPlaneConnection* m_stunSocket = nullptr;
    CLIUPnPRequest* _upnpRequest = nullptr;  // the running port mapping, owned
    QBHttpBroker* m_confDownload = nullptr;
    QBHttpBroker* m_adminToolDownload = nullptr;
    QBHttpBroker* m_uiToolDownload = nullptr;
    QBHttpBroker* m_controlPanelDownload = nullptr;
    QBHttpBroker* m_uninstallerDownload = nullptr;
    bool m_loginSent = false;  // the login went out on the current connection
    int32_t m_connectCalls = 0;
    QBTimer m_refreshTimer;
    QBTimer m_reconnectTimer;
    QBTimer m_noticeTimer;
    QBTimer m_addressTimer;
    QBTimer m_silenceTimer;
    QBTimer m_keepAliveTimer;
    QBTimer m_statsTimer;
    QBTimer m_firewallCheckTimer;
    QBTimer m_portMappingTimer;
    QBTimer m_goOfflineTimer;
    QBTimer m_inactivityTimer;
    QBTimer m_utilityTimer;
    // The DeployId the current login carried (or the last CLI_CN_CONFIG_UPDATE).
    std::string m_loginDeployId;
    // ADMIN_CLI_ commands by due time (QBGetTimeUsec), serialized.
    std::multimap<int64_t, std::string> m_scheduledCommands;

    // The login and the CN's messages, on the pass's thread.
    void _loginToCN();
    void _handleCNMessages();
    // One received message: the dispatch on the end of its first line.
    void _handleCNMessage(const QBData& message);
    void _onCN_CLI_CHALLENGE(const QBData& message);
    void _onAUTH_STATUS(const QBData& message);
    void _onCN_CLI_SETTINGSOVERRIDE(const QBData& message);
    void _onCN_CLI_EULAACK(const QBData& message);
    void _onCN_CLI_TIME_STAMP(const QBData& message);
    void _onCN_CLI_JSAPI_INITIALIZE_RESPONSE(const QBData& message);
    void _onCN_CLI_LOGDATA();
    void _onCN_CLI_RECONNECT();
    void _scheduleAdminCommand(const QBData& message);
    void _sendScheduledCommands();
    void _sendClientStats();
    void _sendEulaStatus();
    void _applyLogFilter();
    // The client.ini refresh: the request URL for a random draw ("" without a server), the
    // download and its result, and applying a (re)loaded configuration.
    std::string _clientIniUrl(int draw);
    void _downloadClientINI();
    void _updateClientINI();
    void _applyConfiguration();
    CLIClientIniGate m_clientIniGate;
    // After a refresh: adopts verifying copies on disk, then starts the upgrades; consumes the
    // finished helper downloads.
    void _checkHelperPrograms();
    // The version check of a refreshed client.ini; delay: seconds of upgrade delay left.
    bool _checkVersion(const std::string& body, const std::string& path, int64_t delay, std::string& message);
    void _handleHelperAppDownloads();
    bool _registerControlPanelApplet();
    bool _skipControlPanelCheck();
    void _addFileToDelete(const std::string& path);
    struct HelperProgram;
    static const std::vector<HelperProgram>& _helperPrograms();
    bool _isUploadEnabled();

    // The online presence decision (CLIOnlineManagerUtility.cpp). handleUtilityOnline runs on
    // every connected pass and sets bit 0 of offlineReasons once the client utility stayed under
    // UtilityThreshold for the grace period; handleUtilityOffline runs on every offline pass and
    // clears it again on user activity, a download, the mode or the status-check time.
    // printOfflineReasons says why the client stays offline. Only under the object's lock.
    void handleUtilityOnline();
    void handleUtilityOffline();
    void printOfflineReasons();
    // True when the client should stay online.
    bool checkUtility();
    // True when the mode or a user activity makes the check pass at once.
    bool checkUtilityHelper(const CLIOnlineMode& mode);
    // Takes the pending activity reason (consumed by the first check that sees it).
    bool _takeUserActivity(std::string& reason);

private:
    // The pass's steps.
    void _refreshClientIniIfDue();
    void _resolveStunHostsIfDue();
    void _updateStunSocket();
    void _handlePendingCommands();
    void _updateNetMonitor();
    void _handleOffline();
    void _handleOnline();
    void _handleConnected();
    void _checkSilence();
    void _sendKeepAlive();
    // Reachability: a port mapping per CN connection and every 3 h, then the firewall check.
    void _handleUPnP();
    void _requestFirewallCheck();
    void _concludeFirewallCheck();
    void _wait();

    // The resolver's first configuration; publishing its set as stunHostList.
    void _configureHostResolver();
    void _storeStunHostList();

    // Opening a connection and its steps.
    void _createCNSocket();
    void _checkLocalAddresses();
    void _refreshProxy();
    // Losing it: the back-off and the close.
    void _handleCNSocketClosed();
    // Logs off, closes the connections and stops the running downloads.
    void _clean();

    // _handlePendingCommands' step 1: moves onlineOnlyCommandList into the queue.
    void _moveOnlineOnlyCommands();
    // Puts the moved texts that were not handed over back in front of the list.
    void _returnUndeliveredOnlineOnlyCommands();

    // One entry of the command queue (step 2 of the drain).
    void _handleCommand(const std::string& text);
    // DISCONNECT and RECONNECT: the reconnect timer, the log line and the closing of the
    // connection.
    void _handleDisconnect();
    void _handleReconnect();
    // REMOVEFILE: forwarded to the engine while online.
    void _handleRemoveFile(const std::string& firstLine, const std::string& text);

    // Whether a connection exists, is alive and is logged in and authorized.
    bool _isCnReady();
    // Marks the client offline and drops the connection.
    void _closeCNSocket();

    // Helpers of the online presence decision.
    double _inactivityTerm(int64_t minSec);
    bool _hasShareableFiles();
    int64_t _drawJitterSeconds(int64_t jitterSec);
    std::string _findReasonToGoOnline();
    void _setUtilityOfflineReason(bool set);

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
    QBNetSslContext* m_sslContext = nullptr;
    CLIIterativeHostResolver m_hostResolver;
    std::set<std::string> m_localAddresses;  // as last seen, without 127.0.0.1
    RandomSource m_random;
    AddressLister m_listAddresses;
    HostResolver m_resolveHost;
    ModulePathSource m_modulePath;
    VersionCheck m_checkVersion;
    ControlPanelRunner m_runControlPanelInstaller;
    // Texts moved from onlineOnlyCommandList in this pass and not yet taken from the queue, and
    // those of them that could not be handed over.
    std::deque<std::string> m_movedOnlineOnly;
    std::vector<std::string> m_undeliveredOnlineOnly;
};
