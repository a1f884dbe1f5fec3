/*
 * Each periodicUpdate refreshes the server lists and then runs one of two phases, picked by
 * whether m_megaAddress is empty: detection or keep-alive. Both phases send what is due first and
 * then drain the same Mega port queue, handing the messages to handlers that belong to the phase.
 * Every decision goes through _setMegaPortAddress, which fills m_megaAddress and so moves the next
 * pass to keep-alive; only stop leads back to detection. Nothing runs before a successful start,
 * since both the Mega port and the keep-alive port are needed.
 */
#include "CLIStun.h"

#include <algorithm>
#include <unordered_set>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLIMegaPort.h"
#include "QBAssocDifference.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetAddress.h"
#include "QBStunFilteringMessage.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingMessage.h"
#include "QBStunMappingResponse.h"
#include "QBStunMessage.h"
#include "QBStunUdpNatType.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

using QBStun::UdpNatType;

// What a key of 0 or less would break (a timer of 0 never fires), so such a value gives way
// to the usual one.
int64_t positiveMsec(QBJsonLockingData& config, const CLIConfig::NumberKey& key, int64_t usual) {
    const int64_t value = key.calc64(config);
    if (value > 0) {
        return value;
    }
    QBLOG(CLI_NAT, WARN, "Configuration value ", key.toString(), "=", value, " is not positive, using ", usual,
          "ms.");
    return usual;
}

// Fallbacks in milliseconds. The timers count in microseconds, so the values are multiplied by
// 1000 on the way in: 500 becomes a duration of 500000.
constexpr int64_t USUAL_RETRY_MSEC = 500;
constexpr int64_t USUAL_GIVE_UP_MSEC = 5000;
constexpr int64_t USUAL_KEEP_ALIVE_MSEC = 1000;

bool contains(const std::vector<std::string>& hosts, const std::string& host) {
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

CLIStun::CLIStun(CLIGlobalData& globalData, QBJsonLockingData& config)
    : m_token(QBRandom()), m_globalData(globalData), m_config(config) {
    const int64_t retryMsec = positiveMsec(m_config, CLIConfig::STUNRetryTimeoutMsec, USUAL_RETRY_MSEC);
    const int64_t giveUpMsec = positiveMsec(m_config, CLIConfig::STUNGiveupTimeoutMsec, USUAL_GIVE_UP_MSEC);
    // Read here only for the trace line below; start reads the key again and sets the timer from
    // that value.
    const int64_t keepAliveMsec =
        positiveMsec(m_config, CLIConfig::STUNKeepAliveTimeoutMsec, USUAL_KEEP_ALIVE_MSEC);
    // A start of 0 marks a timer that is not running; _detect relies on this to begin the give-up
    // period.
    m_retryTimer = QBTimer{0, retryMsec * 1000};
    m_giveUpTimer = QBTimer{0, giveUpMsec * 1000};
    m_keepAliveTimer = QBTimer{0, 0};
    QBLOG(CLI_NAT, TRACE, "Mega STUN initialized with: token '", m_token, "', retry timeout ", retryMsec,
          "ms, give-up timeout ", giveUpMsec, "ms, keepalive timeout ", keepAliveMsec, "ms");
}

CLIStun::~CLIStun() {
    // A failed start leaves m_keepAlivePort set while m_port is still null, so either pointer
    // alone calls for a stop.
    if (m_port != nullptr || m_keepAlivePort != nullptr) {
        stop();
    }
}

bool CLIStun::start(CLIMegaPort* port) {
    QBASSERT(CLI_NAT, m_keepAlivePort == NULL);
    QBASSERT(CLI_NAT, port != NULL);
    const int64_t keepAliveUsec =
        positiveMsec(m_config, CLIConfig::STUNKeepAliveTimeoutMsec, USUAL_KEEP_ALIVE_MSEC) * 1000;
    m_keepAlivePort = std::make_unique<CLIKeepalivePort>(static_cast<uint64_t>(keepAliveUsec));
    // The unopened port object stays in m_keepAlivePort. periodicUpdate then returns early because
    // m_port is null, and another start would trip the assertion above until stop resets the
    // pointer.
    if (!m_keepAlivePort->isOpen()) {
        QBLOG(CLI_NAT, WARN, "Could not open STUN keep-alive port: not able to perform STUN.");
        return false;
    }
    m_port = port;
    m_keepAliveTimer.duration = keepAliveUsec;
    return true;
}

// Emptying m_megaAddress is what makes the first pass after the next start detect again. The token
// is kept, so requests after a restart carry the same one as before.
void CLIStun::stop() {
    m_port = nullptr;
    m_retryTimer.start = 0;
    m_giveUpTimer.start = 0;
    m_keepAliveTimer.start = 0;
    m_responders.clear();
    m_stunResponses.clear();
    m_megaAddress.clear();
    m_mappingChangedOnce = false;
    m_addressChanged = false;
    m_keepAlivePort.reset();
}

bool CLIStun::periodicUpdate() {
    if (m_port == nullptr || m_keepAlivePort == nullptr) {
        return false;
    }
    std::vector<std::string> hosts;
    m_globalData.getStringsInArray(CLIGlobalData::STUN_HOST_LIST, hosts);
    // The keep-alive port gets the whole list, not just the servers chosen as mapping or filtering
    // servers.
    m_keepAlivePort->update(hosts);
    _updateHostListsFrom(hosts);
    // Cleared before the phase runs, because _setMegaPortAddress may set it anywhere below and the
    // return value must cover this call alone.
    m_addressChanged = false;
    if (m_megaAddress.empty()) {
        _detect();
    } else {
        _keepAlive();
    }
    return m_addressChanged;
}

// ---- The server lists ----

void CLIStun::_updateHostListsFrom(const std::vector<std::string>& newStunHostList) {
    QBEXPECT(CLI_NAT, (newStunHostList.size() == 0) || (newStunHostList.size() >= S_MIN_STUN_HOST_LIST_SIZE));
    const std::vector<std::string> oldMapping = m_mappingServers;
    const std::vector<std::string> oldFiltering = m_filteringServers;

    // Mapping servers that left the list go; the hosts of the list that are no mapping server
    // are the candidates for both lists.
    std::vector<std::string> candidates;
    std::vector<std::string> removals;
    // Compares the current mapping servers with the new list: candidates receives the hosts that
    // are only in the list, removals those that are only among the mapping servers.
    QBComputeAssocContainerDifference(std::unordered_set<std::string>(m_mappingServers.begin(), m_mappingServers.end()),
                                      newStunHostList, &candidates, &removals);
    std::erase_if(m_mappingServers,
                  [&removals](const std::string& host) { return contains(removals, host); });
    // The two roles share no host, so a filtering server is missing from the candidates only when
    // it has left the list.
    std::erase_if(m_filteringServers,
                  [&candidates](const std::string& host) { return !contains(candidates, host); });
    std::vector<std::string> pool;
    // The pool holds the hosts without a role. Leaving out the current filtering servers keeps one
    // from becoming a mapping server too, which would spoil the filtering test: it must not have
    // heard from this port.
    for (const std::string& host : candidates) {
        if (!contains(m_filteringServers, host)) {
            pool.push_back(host);
        }
    }
    // Hosts are taken from the back of the shuffled pool, so the choice does not follow the order
    // of the list.
    QBRandomShuffle(pool);

    // Each role is filled up to half the list at most, so mapping servers, which are served first,
    // cannot use up a short list. Five hosts give half = 2: two mapping servers, two filtering
    // servers and one spare. Eight give half = 4: four mapping and three filtering servers. A
    // single host gives 0 and fills neither role.
    const size_t half = newStunHostList.size() / 2;
    while (m_mappingServers.size() < std::min(half, MAX_MAPPING_SERVERS) && !pool.empty()) {
        m_mappingServers.push_back(pool.back());
        pool.pop_back();
    }
    while (m_filteringServers.size() < std::min(half, MAX_FILTERING_SERVERS) && !pool.empty()) {
        m_filteringServers.push_back(pool.back());
        pool.pop_back();
    }
    if (m_mappingServers != oldMapping) {
        QBLOG(CLI_NAT, TRACE, "The Mega STUN mapping host list has changed to: [", QBJoin(m_mappingServers), "]");
    }
    if (m_filteringServers != oldFiltering) {
        QBLOG(CLI_NAT, TRACE, "The Mega STUN filtering host list has changed to: [", QBJoin(m_filteringServers),
              "]");
    }
}

// ---- Detection ----

void CLIStun::_detect() {
    const std::string localAddress = m_port->getLocalAddress();
    // Without a local address nothing is sent and the give-up period does not begin, so time spent
    // waiting for the port to get one does not count against detection.
    if (!localAddress.empty()) {
        if (m_giveUpTimer.start == 0) {
            m_giveUpTimer.restart();
        }
        if (m_giveUpTimer.isExpired()) {
            _setRestrictedNat(localAddress);
        } else if (m_retryTimer.checkAndRestart()) {
            // The filtering test needs a confirmed public mapping to be called back on, so mapping
            // requests repeat until two servers agree.
            if (_hasTwoEqualMappings()) {
                _sendFilteringRequests();
            } else {
                _sendMappingRequests();
            }
        }
    }
    // The queue is drained even when nothing was sent. The address may already be set by now, by
    // giving up above or by an earlier message of this same loop, which is why both handlers check
    // m_megaAddress first.
    _takeQueuedMessages(&CLIStun::_processMappingResponse, &CLIStun::_processFilteringResponse);
}

void CLIStun::_takeQueuedMessages(MessageHandler onMapping, MessageHandler onCallback) {
    std::string from;
    std::string datagram;
    // A datagram that does not parse is skipped without ending the loop, so it cannot hold up the
    // messages behind it.
    while (m_port->popQbpPacket(from, datagram)) {
        const std::unique_ptr<QBStun::Message> message = QBStun::Message::createFromBuffer(from, datagram);
        if (message == nullptr) {
            continue;
        }
        // Message types are told apart by the address of their type object, not by comparing
        // values.
        if (&message->getType() == &QBStun::MessageType::STUN_RESPONSE) {
            (this->*onMapping)(*message, from);
        } else if (&message->getType() == &QBStun::MessageType::CALLBACK) {
            (this->*onCallback)(*message, from);
        }
    }
}

bool CLIStun::_hasTwoEqualMappings() const {
    return m_stunResponses.size() >= 2 && m_stunResponses[0] == m_stunResponses[1];
}

void CLIStun::_send(const std::string& host, const std::string& bytes) {
    m_port->send(host, bytes.data(), bytes.size());
}

void CLIStun::_sendMappingRequests() {
    // One request serves all hosts. It also goes again to servers that have answered;
    // _processMappingResponse drops their repeated answers.
    const std::string request = QBStun::MappingMessage(m_token, 0).serialize();
    for (const std::string& host : m_mappingServers) {
        QBLOG(CLI_NAT, INFO, "Sending mapping STUN request to '", host, "' with token #", m_token);
        _send(host, request);
    }
}

// Sends every pairing of filtering and mapping server, up to 3 x 4 = 12 datagrams a round, so a
// single lost datagram or silent server does not decide the test. m_stunResponses must not be
// empty here; _detect ensures that by checking for two equal mappings first.
void CLIStun::_sendFilteringRequests() {
    for (const std::string& filteringHost : m_filteringServers) {
        const std::string request =
            QBStun::FilteringMessage(filteringHost, m_stunResponses.front(), m_token).serialize();
        for (const std::string& mappingHost : m_mappingServers) {
            QBLOG(CLI_NAT, INFO, "Sending filtering STUN request to '", mappingHost, "' for '", filteringHost,
                  "' with token #", m_token);
            _send(mappingHost, request);
        }
    }
}

// The returned pointer refers to data of the message and must not be used after the message is
// gone.
const std::string* CLIStun::_acceptMapping(const QBStun::Message& message, const std::string& sender) const {
    const QBStun::MappingResponse* response = QBStun::MappingResponse::castMessage(&message, m_token, sender);
    if (response == nullptr) {
        return nullptr;
    }
    const std::string& to = response->getData().getValue("To");
    if (!QBMegaUtilsIsValidIpPort(to)) {
        // The mapping becomes part of the Mega address: nothing but "ip:port" may go there.
        QBLOG(CLI_NAT, WARN, "Received STUN_RESPONSE from '", sender, "' with a mapping that is no address, ignoring.");
        return nullptr;
    }
    return &to;
}

void CLIStun::_processMappingResponse(const QBStun::Message& message, const std::string& sender) {
    const std::string* to = _acceptMapping(message, sender);
    if (to == nullptr) {
        return;
    }
    if (!m_megaAddress.empty()) {
        QBLOG(CLI_NAT, TRACE, "Already set address to '", m_megaAddress, "', ignoring extraneous STUN_RESPONSE.");
        return;
    }
    if (m_stunResponses.size() >= 2) {
        QBLOG(CLI_NAT, TRACE, "Received extra STUN_RESPONSE from '", sender, "' but already received two, ignoring.");
        return;
    }
    // The two answers must come from different servers: one server repeating itself would look
    // like two equal mappings and say nothing about how the NAT treats other destinations.
    if (contains(m_responders, sender)) {
        QBLOG(CLI_NAT, TRACE, "Received secondary STUN_RESPONSE from '", sender, "', ignoring.");
        return;
    }
    QBLOG(CLI_NAT, INFO, "Received first STUN_RESPONSE from '", sender, "' indicating NAT host '", *to, "'");
    m_responders.push_back(sender);
    m_stunResponses.push_back(*to);
    // Each counted answer buys a fresh give-up period, so the filtering test gets its full time
    // after the second one.
    m_giveUpTimer.restart();
    // Example: answers with ports 4000 and 4001 decide for a symmetric NAT at once and publish
    // 4001, the later mapping. With 4000 twice nothing is decided yet, and the next retry sends
    // filtering requests.
    if (m_stunResponses.size() == 2 && m_stunResponses[0] != m_stunResponses[1]) {
        _setMegaPortAddress(m_stunResponses[1], UdpNatType::SYMMETRIC);
    }
}

void CLIStun::_processFilteringResponse(const QBStun::Message& message, const std::string& sender) {
    if (!m_megaAddress.empty()) {
        QBLOG(CLI_NAT, INFO, "Already set address to '", m_megaAddress, "', ignoring extraneous CALLBACK.");
        m_giveUpTimer.restart();
        return;
    }
    if (m_stunResponses.empty()) {
        QBLOG(CLI_NAT, WARN, "Haven't received any STUN responses but am getting a CALLBACK from '", sender,
              "', ignoring.");
        m_giveUpTimer.restart();
        return;
    }
    if (QBStun::FilteringResponse::castMessage(&message, m_token, sender) == nullptr) {
        return;
    }
    QBEXPECT(CLI_NAT, m_stunResponses.size() == 2);
    QBEXPECT(CLI_NAT, (m_stunResponses.size() >= 2) && (m_stunResponses[0] == m_stunResponses[1]));
    _setMegaPortAddress(m_stunResponses.front(), _hasTwoEqualMappings() ? UdpNatType::FULLSTATIC : UdpNatType::FULLCONE);
    QBLOG(CLI_NAT, INFO, "Received CALLBACK from '", sender, "', CONE address: '", m_megaAddress, "'");
    m_giveUpTimer.restart();
}

void CLIStun::_setRestrictedNat(const std::string& localAddress) {
    QBEXPECT(CLI_NAT, (m_stunResponses.size() != 2) || (m_stunResponses[0] == m_stunResponses[1]));
    QBEXPECT(CLI_NAT, m_stunResponses.size() != 1);
    // A single answer cannot show whether the mapping is the same for other servers, so it ends as
    // FW just like no answer at all.
    if (m_stunResponses.size() >= 2) {
        // An unchanged port tells the two restricted classes apart: local port 5000 seen as 5000
        // gives RSTRSTATIC, seen as 61000 it gives RSTRCONE.
        const bool samePort = QBGetPortFromHostPort(m_stunResponses.front()) == QBGetPortFromHostPort(localAddress);
        _setMegaPortAddress(m_stunResponses.front(), samePort ? UdpNatType::RSTRSTATIC : UdpNatType::RSTRCONE);
    } else {
        _setMegaPortAddress("0.0.0.0:0", UdpNatType::FW);
    }
    QBLOG(CLI_NAT, INFO, "Giving up on a better NAT, setting address '", m_megaAddress, "'");
}

// ---- The decision ----

void CLIStun::_setMegaPortAddress(const std::string& natHost, const UdpNatType& type) {
    QBASSERT(CLI_NAT, m_port);
    if (natHost.empty()) {
        QBLOG(CLI_NAT, WARN, "Expected condition false. (QBIsValidHost(natHost))");
    }
    const std::string localAddress = m_port->getLocalAddress();
    std::string lanAddress = localAddress;
    // A loopback or wildcard address is of no use to peers on the LAN. The machine's own IP
    // address replaces it and the port is kept; if that address is unusable too, the local one
    // stays.
    if (localAddress.empty() || localAddress.find("127.0.0.1") != std::string::npos ||
        localAddress.find("0.0.0.0") != std::string::npos) {
        const std::string ipAddress = m_globalData.getString(CLIGlobalData::IP_ADDRESS);
        if (!ipAddress.empty() && ipAddress != "0.0.0.0" && ipAddress != "127.0.0.1") {
            lanAddress = QBMakeHostPort(ipAddress, QBGetPortFromHostPort(localAddress));
        }
    }
    const std::string descriptor =
        "(lan:udp:" + lanAddress + ";" + type.getConnectivityClass() + ":" + natHost + ")";
    m_port->setExternalAddress(natHost);
    if (!m_megaAddress.empty()) {
        QBLOG(CLI_NAT, INFO, "Changing mega address from '", m_megaAddress, "' to '", descriptor, "'.");
    } else {
        QBLOG(CLI_NAT, INFO, "Setting first mega address to '", descriptor, "'");
    }
    // From here on periodicUpdate takes the keep-alive branch. The GUID is read anew for each
    // decision.
    m_megaAddress = m_globalData.getString(CLIGlobalData::GUID) + descriptor;
    m_globalData.setString(CLIGlobalData::MEGA_ADDRESS, m_megaAddress);
    // These must come after the last use of natHost, because callers pass references to elements
    // of m_stunResponses.
    m_responders.clear();
    m_stunResponses.clear();
    m_addressChanged = true;
}

// ---- Keep-alive ----

void CLIStun::_keepAlive() {
    // Taken over on each pass, so a new suggestion applies to the period already running.
    m_keepAliveTimer.duration = static_cast<int64_t>(m_keepAlivePort->getSuggestedKeepAliveUsec());
    // The rotation below needs at least one element, since begin() + 1 would pass the end of an
    // empty list. Answers are still read without any mapping server.
    if (!m_mappingServers.empty()) {
        // checkAndRestart overwrites the start time, so the old one is saved for the trace line.
        const int64_t previousUsec = m_keepAliveTimer.start;
        if (m_keepAliveTimer.checkAndRestart()) {
            // Moves the last server asked to the back: A, B, C becomes B, C, A and B is asked. The
            // order survives between passes because the list refresh keeps it.
            std::rotate(m_mappingServers.begin(), m_mappingServers.begin() + 1, m_mappingServers.end());
            const std::string& host = m_mappingServers.front();
            QBLOG(CLI_NAT, TRACE, "Sending keepalive from '", m_megaAddress, "' to '", host, "' after ",
                  (m_keepAliveTimer.start - previousUsec) / 1000, "ms");
            _send(host, QBStun::MappingMessage(m_token, 0).serialize());
        }
    }
    _takeQueuedMessages(&CLIStun::_processKeepAliveAndChangeNat, &CLIStun::_ignoreCallback);
}

void CLIStun::_ignoreCallback(const QBStun::Message&, const std::string& sender) {
    QBLOG(CLI_NAT, INFO, "Received CALLBACK from '", sender, "' but already picked address; ignoring.");
}

void CLIStun::_processKeepAliveAndChangeNat(const QBStun::Message& message, const std::string& sender) {
    const std::string* to = _acceptMapping(message, sender);
    if (to == nullptr) {
        return;
    }
    const std::string mapping = *to;  // the message may not outlive a change of address
    std::string prefix, lanClass, lanAddress, natClass, natAddress;
    // The current class and public address are read back out of the Mega address, so there is no
    // second copy to keep in step with it.
    QBMegaUtilsParseConnectivity(m_megaAddress, prefix, lanClass, lanAddress, natClass, natAddress);
    if (mapping == natAddress) {
        QBLOG(CLI_NAT, TRACE, "Received keepalive on '", natClass, "' from '", sender, "' after ",
              (QBGetTimeUsec() - m_keepAliveTimer.start) / 1000, "ms; mapping didn't change (", natAddress,
              ") so ignoring.");
        // An answer that matches the published address breaks the row, so one stray mapping
        // followed by a normal answer never changes the class.
        m_mappingChangedOnce = false;
        return;
    }
    if (natClass == UdpNatType::SYMMETRIC.getConnectivityClass()) {
        // A symmetric NAT maps each server differently.
        QBLOG(CLI_NAT, INFO, "NAT mapping has changed from '", natAddress, "' to '", mapping, "' but '", natClass,
              "' so ignoring.");
    } else if (natClass == UdpNatType::FW.getConnectivityClass()) {
        QBLOG(CLI_NAT, INFO, "NAT mapping has changed once on '", natClass, "'; switching to '",
              UdpNatType::RSTRCONE.toString(), "'");
        _setMegaPortAddress(mapping, UdpNatType::RSTRCONE);
        // The switch itself counts as the first change. After fw becomes rstrcone with port 4000,
        // one answer with port 4001 is enough to switch to symmetric.
        m_mappingChangedOnce = true;
    } else if (!m_mappingChangedOnce) {
        QBLOG(CLI_NAT, INFO, "NAT mapping has changed once on '", natClass, "'; ignoring.");
        m_mappingChangedOnce = true;
    } else {
        QBLOG(CLI_NAT, WARN, "NAT mapping has changed twice on '", natClass, "'; switching to '",
              UdpNatType::SYMMETRIC.toString(), "'");
        // The second mapping need not equal the first; it only has to differ from the published
        // address. Symmetric then stays until stop, as later differences are ignored above.
        _setMegaPortAddress(mapping, UdpNatType::SYMMETRIC);
        m_mappingChangedOnce = false;
    }
}
