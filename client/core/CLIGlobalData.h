// The client-wide record shared by every thread: run-time facts (ports, flags, speeds, the
// online state) and persisted facts (the machine GUID, the cache folder, EULA acknowledgements,
// per-customer settings, the status reports waiting for the control plane). The members are the
// typed keys of QBGlobalData; this class adds the client's own operations on them: set-up at
// start, fix-ups after a load from the state file, guid.ini, user.dat and the upload pause, the
// per-customer and per-EULA sub-records and the bounded list of waiting status reports.
//
// Locking: every single typed read or write takes the record's recursive lock. The customer,
// EULA and array operations hold it for their whole run, so each is atomic. postInitialize,
// initializeGuid, updateUserSettings, checkIfUploadsPausedPerUserSetting, hasTarnEulaVersion
// and the onlineOnlyCommandList pushes lock step by step. The object pointers handed out by the
// get/find operations point into the record: callers hold the record's lock while using them.
//
// All messages go to the channel QB_JSON_DICTIONARY.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "QBGlobalData.h"

class QBJsonLockingData;
class QBJsonObject;

class CLIGlobalData : public QBGlobalData {
public:
    // The product name that the record gives as user agent and web server.
    static constexpr const char* DISPLAY_NAME = "Ovrane Marrowgate Interface";
    // The version written into the message about a newly generated GUID.
    static constexpr const char* COMPONENT_VERSION = "1.7.1.1";
    // The local API port used when the record holds none, unless the environment variable
    // names another (1 to 65533: the API takes that port and the two above it).
    static constexpr int64_t DEFAULT_PROXY_PORT = 9421;
    static constexpr const char* PROXY_PORT_VARIABLE = "QZE_OVERRIDE_PROXY_PORT";
    // The source limit used when the record holds none.
    static constexpr int64_t DEFAULT_MAX_SOURCES = 40;
    // The length of the waiting status-report list when the configuration sets none.
    static constexpr int64_t DEFAULT_DLSTAT_LIST_MAX_SIZE = 500;

    // The configuration is borrowed and read when a limit is needed.
    explicit CLIGlobalData(QBJsonLockingData& configuration);
    ~CLIGlobalData() override;

    // Set-up after the state file and data.dat were loaded: the upgrade delay (seconds; negative
    // cancels a pending one, 0 keeps it, positive postpones the upgrade, cut to the configured
    // ClientIniMaxUpdateDelaySec), the installation folder, the default cache folder, user.dat
    // and the GUID.
    void postInitialize(QBJsonLockingData& configuration, const std::string& directory, int64_t delay);
    // After a load from the state file: the library's file name, a usable source limit, the
    // online flags, the display names and the local API port.
    void postProcessImport() override;

    // The local API port for a record that holds none: QZE_OVERRIDE_PROXY_PORT when it is a port
    // from 1 to 65533 (anything else is warned about), else DEFAULT_PROXY_PORT.
    static int64_t defaultProxyPort();

    // The GUID from guid.ini in the installation folder (its first 32 characters), else the one
    // already held, else a new one. guid.ini is written only when it did not exist.
    void initializeGuid();

    // Reads user.dat from the installation folder into the user-setting keys and checks the
    // upload pause. False when user.dat cannot be read (nothing changes then).
    bool updateUserSettings();
    // Reads "name = value" lines into out (later lines win); blank lines and lines whose first
    // non-blank is "#" or "[" are skipped, as are lines without "=". False when unreadable.
    static bool importFile(const std::string& path, std::map<std::string, std::string>& out);
    // 0 when the user has not paused uploads (an expired pause is removed), otherwise the pause
    // value: negative for indefinitely, positive for the end time in seconds since 1970.
    int64_t checkIfUploadsPausedPerUserSetting();

    // Per customer (the customer ID as decimal text).
    QBJsonObject* getCustomerObject(const std::string& cid);
    QBJsonObject* findCustomerObject(const std::string& cid);
    void setCustomerAuthorizedDomains(const std::vector<std::string>& domains, const std::string& cid);
    void setCustomerValidDomains(const std::vector<std::string>& domains, const std::string& cid);
    void setCustomerChallengeEnabled(const std::string& cid, bool value);
    void setCustomerEdgeOnly(const std::string& cid, bool value);
    void setCustomerOpenFileEnabled(const std::string& cid, bool value);
    void setCustomerLastDomainAuthTime(const std::string& cid, int64_t seconds);
    bool getCustomerBool(const std::string& member, const std::string& cid);
    int64_t getCustomerLastDomainAuthTime(const std::string& cid);
    // Appends the strings of the customer's array member; other elements are skipped with a warning.
    void getCustomerStringArray(const std::string& member, const std::string& cid,
                                std::vector<std::string>& out);

    // Per EULA version.
    QBJsonObject* getEulaVersionObject(const std::string& version);
    QBJsonObject* findEulaVersionObject(const std::string& version);
    void setEulaTime(const std::string& version, const std::string& time);
    std::string getEulaTime(const std::string& version);
    void setEulaLastAckTime(const std::string& version, int64_t seconds);
    int64_t getEulaLastAckTime(const std::string& version);
    void setEulaAckCount(const std::string& version, int64_t count);
    // Counts one more acknowledgement; at the maximum the version's count and times are removed
    // and it leaves recentEulaVersions (it is no longer reported).
    void incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(const std::string& version, int64_t maximum);
    void getEulaVersionNames(std::vector<std::string>& out);
    // Whether a version name contains "tarn", ignoring case.
    bool hasTarnEulaVersion();

    // Arrays of strings.
    void getStringsInArray(const ArrayKey& key, std::vector<std::string>& out);
    void removeStringFromArray(const ArrayKey& key, const std::string& text);
    void addKnownGoodFile(const std::string& path);

    // The status reports waiting for the control plane, oldest first, at most the configured
    // dlStatListMaxSize (500 when unset): a push beyond it drops the oldest.
    void onlineOnlyCommandListPushBack(const std::string& text);
    // Puts a report back in front of the list (one taken out that could not be delivered); the
    // same limit holds, so a full list drops it again as the oldest.
    void onlineOnlyCommandListPushFront(const std::string& text);
    size_t onlineOnlyCommandListSize();
    // The oldest report, removed; "" when there is none.
    std::string onlineOnlyCommandListPopFront();

    // The machine's total CPU load in percent as the housekeeping thread last sampled it; -1 while
    // there is no sample. Kept outside the record and its lock: any thread reads or sets it
    // without waiting.
    void setSystemCpuPercent(double percent) { m_systemCpuPercent.store(percent); }
    double getSystemCpuPercent() const { return m_systemCpuPercent.load(); }

private:
    // The object member name of the object under key, both created when missing (a member of
    // another type is replaced). Caller holds the lock.
    QBJsonObject* _getOrCreateChild(const ObjectKey& key, const std::string& name);
    // The object member name of the object under key, or null. Caller holds the lock.
    QBJsonObject* _findChild(const ObjectKey& key, const std::string& name);
    void _setCustomerStrings(const char* member, const std::vector<std::string>& values,
                             const std::string& cid);
    // The configured dlStatListMaxSize, else the default.
    int64_t _commandListLimit();
    // Drops the oldest report when the list holds more than limit; true when one was dropped.
    bool _dropOldestCommandIfOver(int64_t limit);

    QBJsonLockingData& m_configuration;
    std::atomic<double> m_systemCpuPercent{-1};
};
