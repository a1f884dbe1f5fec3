// The online manager's side of the login: the login message, the answer to the CN's integrity
// challenge, the login result and the settings the CN overrides.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIControlPlaneConnection.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "QBCheck.h"
#include "QBControlPlaneProtocol.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetMonitor.h"
#include "QBNetTcpSocket.h"
#include "QBProxyType.h"
#include "QBString.h"
#include "QBSystemInfo.h"
#include "QBTimeClock.h"

namespace {

namespace Protocol = QBControlPlaneProtocol;

// Logs the client in at the CN and takes in what the CN decides about the session. _loginToCN
// sends the login once the socket has a local address, a challenge is answered with a digest over
// part of the module file, and the login result stores session settings, starts timers and tells
// the download manager. Results go into m_globalData, whose lock is taken where several steps on
// its keys must hold together. The log filter has two sources: an override stored by the settings
// message goes before the configured one.
constexpr const char* UNCONNECTED_ADDRESS = "0.0.0.0";
constexpr const char* PLATFORM = "win";
constexpr const char* COMPONENT_VERSION = "1.7.1.1";
constexpr int PROTOCOL_VERSION = 6;
constexpr size_t PROOF_BLOCK_BYTES = 32768;
constexpr const char* SETTINGS_OVERRIDE = "CN_CLI_SETTINGSOVERRIDE";
constexpr const char* CONNECTED = "CONNECTED";

}  // namespace

// Returns the SHA-1, in hex, of the requested range of the file. A number that does not parse, an
// empty path, a file that cannot be opened or a failed seek adds no bytes, so the caller still
// gets a digest, that of no data. There is no separate error result.
std::string CLIOnlineManager::challengeProof(const std::string& path, const std::string& offset,
                                             const std::string& length) {
    QBSha1Hasher hasher;
    hasher.open();
    uint64_t first = 0;
    uint64_t count = 0;
    FILE* file = nullptr;
    if (QBParseDecimal(offset, first) && QBParseDecimal(length, count) && !path.empty() &&
        (file = std::fopen(path.c_str(), "rb")) != nullptr) {
        if (fseeko(file, static_cast<off_t>(first), SEEK_SET) == 0) {
            std::vector<char> block(PROOF_BLOCK_BYTES);
            while (count > 0) {
                // Reading in blocks keeps memory use independent of the requested length. A length
                // of 40000 takes one read of 32768 and one of 7232. For a 150-byte file, offset
                // 100 with length 100 hashes 50 bytes, and the next read returns 0 and ends the
                // loop.
                const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, block.size()));
                const size_t got = std::fread(block.data(), 1, wanted, file);
                if (got == 0) {
                    break;  // the end of the file cuts the range
                }
                hasher.add(block.data(), got);
                count -= got;
            }
        }
        std::fclose(file);
    }
    return QBToHex(hasher.computeAddedHash());
}

bool CLIOnlineManager::_isUploadEnabled() {
    // Both conditions are needed: an accepted EULA and no pause in the user's settings. The login
    // reports the result as 1 or 0.
    return m_globalData.test(CLIGlobalData::EULA_ACCEPTED) && m_globalData.checkIfUploadsPausedPerUserSetting() == 0;
}

void CLIOnlineManager::_loginToCN() {
    QBASSERT(CLI_ONLINE_MANAGER, m_cnSocket);
    // Both early returns come before anything is stored or sent and leave m_loginSent as it was,
    // so a later call can start over.
    if (m_cnSocket->getSocket() == nullptr) {
        return;
    }
    const std::string localAddress = QBNetTcpSocketGetLocalIpAddress(m_cnSocket->getSocket());
    if (localAddress.empty() || localAddress == UNCONNECTED_ADDRESS) {
        return;  // not connected yet: the next pass tries again
    }
    m_globalData.setString(CLIGlobalData::IP_ADDRESS, localAddress);
    // Keeps the deploy id that goes into this login, so the member still tells what the CN was
    // given after the configuration is reloaded.
    m_loginDeployId = CLIConfig::DeployId.getString(m_configuration);
    QBNetMonitor::getInstance().reset();

    QBData login(std::string(Protocol::S_PREFIX) + Protocol::CliCnLogin::S_METHOD);
    login.setValue(Protocol::S_GUID, m_globalData.getString(CLIGlobalData::GUID));
    login.setValue(Protocol::CliCnLogin::S_CLIENT_TYPE, m_globalData.getString(CLIGlobalData::BINARY_NAME));
    std::string osName;
    std::string osVersion;
    bool wow64 = false;
    QBGetOSInfo(osName, osVersion, wow64);
    login.setValue(Protocol::CliCnLogin::S_CLIENT_OS, osName + "," + osVersion);
    login.setValue(Protocol::CliCnLogin::S_CLIENT_BIN_ID, CLIConfig::ClientBinId.getString(m_configuration));
    login.setValue(Protocol::CliCnLogin::S_DEPLOY_ID, m_loginDeployId);
    login.setValue(Protocol::CliCnLogin::S_PLATFORM, PLATFORM);
    login.setValue(Protocol::CliCnLogin::S_COMPONENT_VERSION, COMPONENT_VERSION);
    login.setValue(Protocol::CliCnLogin::S_UPLOAD_STATUS, _isUploadEnabled() ? 1 : 0);
    {
        // One lock spans the tests and the reads, so code that takes the same lock cannot remove a
        // key in between. The two fields are sent as a pair or not at all.
        QBScopedLock lock(m_globalData);
        QBJsonLockingData& data = m_globalData.getData();
        if (data.contains(CLIGlobalData::INSTALL_CP_CODE) && data.contains(CLIGlobalData::INSTALL_TIME_STAMP_SEC)) {
            login.setValue(Protocol::CliCnLogin::S_INSTALL_CP_CODE,
                           m_globalData.calc64(CLIGlobalData::INSTALL_CP_CODE));
            login.setValue(Protocol::CliCnLogin::S_INSTALL_TIME_STAMP_SEC,
                           m_globalData.getString(CLIGlobalData::INSTALL_TIME_STAMP_SEC));
        }
    }
    const std::string text = login.serialize();
    m_cnSocket->send(text);
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending LOGIN message:", text);
    m_loginSent = true;
    // The wait for the CN starts with the login. _handleCNMessages restarts this timer for each
    // message received, so it measures the time since the CN was last heard.
    m_silenceTimer.duration = SILENCE_USEC;
    m_silenceTimer.restart();
}

// Answers with the digest of the module file, taking the offset from X and the length from Y. The
// answer is sent even when the digest covers no data or the DNS lookup fails.
void CLIOnlineManager::_onCN_CLI_CHALLENGE(const QBData& message) {
    const std::string proof = challengeProof(m_modulePath(), message.getValue("X"), message.getValue("Y"));
    // Carries its own line end, so that without an address nothing is added. An empty line at that
    // place would end the header block before ProxyType.
    std::string dnsLine;
    const std::string host = message.getValue("DNS");
    if (!host.empty()) {
        // Address 0 means the lookup failed, which costs just the DNS line. The lookup comes
        // before the send, so a slow one holds back the whole answer.
        const uint32_t address = m_resolveHost(host);
        if (address != 0) {
            dnsLine = "DNS:" + QBNetIpToString(address) + "\r\n";
        } else {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Failed to get DNS server IP by resolving '", host, "'.");
        }
    }
    const std::string text = "QBP/1.0 CLI_CN_RESPONSE\r\nZ:" + proof + "\r\nProtocolVersion:" +
                             std::to_string(PROTOCOL_VERSION) + "\r\nShutdownSSL:true\r\n" + dnsLine +
                             "ProxyType:" + std::to_string(m_cnSocket->getQBProxyType().getId()) + "\r\n\r\n";
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending CLI_CN_RESPONSE to CN:", text);
    m_cnSocket->send(text);
}

void CLIOnlineManager::_onAUTH_STATUS(const QBData& message) {
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Successful login");
    const std::string externalIP = message.getValue("IP");
    QBEXPECT(CLI_ONLINE_MANAGER, !externalIP.empty());
    m_globalData.setString(CLIGlobalData::EXTERNAL_IP_ADDRESS, externalIP);
    // Set before the configuration is sent. _applyConfiguration tests this flag too, and sends
    // nothing to the CN while it is false.
    m_globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    sendNewConfigToCnIfNeeded();
    // The setting is in seconds and the timer in microseconds: 60 becomes 60000000.
    m_utilityTimer.duration = CLIConfig::UtilityCheckPeriodSec.calc64(m_configuration) * 1000000;
    m_utilityTimer.restart();
    // A settings message without keys makes the handler erase both overrides, so those from an
    // earlier connection do not outlive this login. The CN has to send its overrides again
    // afterwards.
    _onCN_CLI_SETTINGSOVERRIDE(QBData(SETTINGS_OVERRIDE));

    std::string proxyPart;
    if (m_cnSocket->isProxied()) {
        proxyPart = " proxy '" + m_cnSocket->toString() + "'";
    }
    const std::string remote =
        m_cnSocket->getSocket() != nullptr ? QBNetTcpSocketGetRemoteIpAddress(m_cnSocket->getSocket()) : "";
    QBLOG(KEY_EVENTS, INFO, "GUID ", m_globalData.getString(CLIGlobalData::GUID), " connected to CN (CN IP: ",
          message.getValue("CN"), " Remote IP: ", remote, " CN thinks my IP is: ", externalIP, proxyPart, ").");

    m_globalData.setInt64(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST_INTERVAL_SECS, message.getInt64("DLStatInterval"));
    const std::string ratios = message.getValue("PeerRatios");
    if (!ratios.empty()) {
        std::vector<std::string> listed;
        QBSplitList(ratios, ",", listed, false, true);
        // The set drops duplicate pieces and orders the rest as text, not as received. With
        // "0:5,0:10" the piece "0:10" comes first, so the ratio that stays is 5.
        const std::set<std::string> pieces(listed.begin(), listed.end());
        for (const std::string& piece : pieces) {
            std::vector<std::string> parts;
            QBSplitList(piece, ":", parts, true, true);
            if (parts.size() != 2) {
                QBLOG(CLI_ONLINE_MANAGER, WARN, "Received invalid peer ratio setting from CN, got '", piece,
                      "', ignoring");
                continue;
            }
            const int64_t cid = QBStringToInt64(parts[0]);
            const int64_t ratio = QBStringToInt64(parts[1]);
            // CID 0 stands for the ratio of the whole client, the one kind still applied.
            if (cid != 0) {
                QBLOG(CLI_ONLINE_MANAGER, WARN, "Asked to set peer ratio for CID ", cid, " to ", ratio,
                      ", but per CID peer ratio support is deprecated. Ignoring message.");
            } else {
                QBLOG(CLI_ONLINE_MANAGER, INFO, "Setting peer ratio to ", ratio);
                m_globalData.setInt64(CLIGlobalData::MAX_UL_DL_RATIO, ratio);
            }
        }
    }
    m_globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, message.getInt64("ThrottlingAddRemoveUSec"));
    _sendEulaStatus();
    m_statsTimer.duration = CLIConfig::ClientStatPeriod.calc64(m_configuration) * 1000000;
    m_statsTimer.restart();
    // Queued last, so the ratio, intervals and connection flag are already stored when the
    // download manager's queue gets the news.
    m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, QBData(CONNECTED).serialize());
}

// Each message describes the full set of overrides: a key that is missing erases the stored value
// and brings back the default. A CN that wants to change one of them must repeat the other.
void CLIOnlineManager::_onCN_CLI_SETTINGSOVERRIDE(const QBData& message) {
    std::string note = "Received CN_CLI_SETTINGSOVERRIDE message.";
    // Tests for the key, not for text, so a LogFilter that is present but empty is stored as an
    // override.
    if (message.hasKey("LogFilter")) {
        const std::string filter = message.getValue("LogFilter");
        m_globalData.setString(CLIGlobalData::OVERRIDE_LOG_FILTER, filter);
        note += " LogFilter '" + filter + "'.";
    } else {
        m_globalData.erase(CLIGlobalData::OVERRIDE_LOG_FILTER);
        note += " LogFilter default.";
    }
    // Must follow the store or erase above, because it reads the filter back from m_globalData.
    _applyLogFilter();
    if (message.hasKey("LogfileUploadPeriod")) {
        const std::string period = message.getValue("LogfileUploadPeriod");
        m_globalData.setInt64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC, message.getInt64("LogfileUploadPeriod"));
        note += " LogfileUploadPeriod '" + period + "'.";
    } else {
        m_globalData.erase(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC);
        note += " LogfileUploadPeriod default.";
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, note);
}

// Picks the stored override if there is one, otherwise the configured filter. _applyConfiguration
// calls it too, so an override from the CN survives a reload of client.ini.
void CLIOnlineManager::_applyLogFilter() {
    std::string filter;
    {
        QBScopedLock lock(m_globalData);
        if (m_globalData.getData().contains(CLIGlobalData::OVERRIDE_LOG_FILTER)) {
            filter = m_globalData.getString(CLIGlobalData::OVERRIDE_LOG_FILTER);
        } else {
            filter = CLIConfig::LogFilterString.getString(m_configuration);
        }
    }
    // The filter was copied out under the lock; the log channels are set after it is released.
    QBLog::channelConfig().setFilterFromString(filter);
}
