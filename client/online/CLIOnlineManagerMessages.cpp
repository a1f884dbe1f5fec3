// The online manager's dispatch of what the CN sends: each message goes to its handler, to
// another thread's queue, or to the scheduled administrative commands.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIControlPlaneConnection.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

// Takes the messages of the CN off the socket and acts on each by a table that maps the end of its
// first line to an action. _handleCNMessages drains the socket, _handleCNMessage finds the row and
// either calls a handler, passes the serialized message to another queue, or does nothing.
// Administrative commands are matched by their start and put into m_scheduledCommands with a due
// time. Rows can also mark the message as user activity, which is recorded after the action.
// Handlers check what they get and drop bad input with a log line or silently, leaving most stored
// state as it was.
constexpr const char* ADMIN_PREFIX = "QBP/1.0 ADMIN_CLI_";
// The empty line at the end closes the header block. The text goes to the online manager's own
// queue, not straight to the socket.
constexpr const char* ACK_MESSAGE = "QBP/1.0 ACK\r\n\r\n";

// What a row of the dispatch does with a message.
enum class Action {
    CHALLENGE,
    AUTH_STATUS,
    FORWARD_SEARCH_RESULT,
    // Handled here and also passed on to the localhost manager.
    JSAPI_RESPONSE,
    ADMIN,
    TO_BRAIN,
    LOGDATA,
    TO_ENGINE,
    // Starts no download itself; it makes the periodic refresh due and resets its gate.
    DOWNLOAD_CLIENT_INI,
    RECONNECT_CN,
    SETTINGS_OVERRIDE,
    ACK_STAT,
    EULA_ACK,
    // For messages that need no action but are known, so that they do not end in the
    // unknown-message warning.
    NOTHING,
    TIME_STAMP,
};

// The order of the rows carries meaning because names are compared with the end of the line.
// "CN_CLI_EULAACK" also ends with "ACK", so its row has to stay ahead of the plain ACK row, or
// EULA acknowledgements would be swallowed by it.
struct Row {
    const char* name;  // the end of the first line (ADMIN: its start)
    Action action;
    // Tells whether the message counts as user activity, whatever its handler made of it.
    bool userActivity;
};

// Tested in this order; the first match wins.
constexpr Row ROWS[] = {
    {"CN_CLI_CHALLENGE", Action::CHALLENGE, false},
    {"AUTH_STATUS", Action::AUTH_STATUS, false},
    {"CN_CLI_SEARCHRESULT2", Action::FORWARD_SEARCH_RESULT, false},
    {"CN_CLI_SEARCHRESULT", Action::FORWARD_SEARCH_RESULT, false},
    {"CN_CLI_JSAPI_INITIALIZE_RESPONSE", Action::JSAPI_RESPONSE, false},
    {ADMIN_PREFIX, Action::ADMIN, false},
    {"CN_CLI_UPLOADLOGFILES", Action::TO_BRAIN, true},
    {"CN_CLI_RESENDLOGFILES", Action::TO_BRAIN, true},
    {"CN_CLI_LOGDATA", Action::LOGDATA, true},
    {"CN_CLI_ADMINDOWNLOAD", Action::TO_ENGINE, true},
    {"CN_CLI_DOWNLOADCLIENTINI", Action::DOWNLOAD_CLIENT_INI, true},
    {"CN_CLI_RECONNECT", Action::RECONNECT_CN, true},
    {"CN_CLI_SETTINGSOVERRIDE", Action::SETTINGS_OVERRIDE, true},
    {"CN_CLI_HELPCONNECT", Action::TO_ENGINE, false},
    {"CN_CLI_READD", Action::TO_ENGINE, false},
    {"CN_CLI_MEGAHELPCONNECT", Action::TO_ENGINE, false},
    {"STAT", Action::ACK_STAT, false},
    {"CN_CLI_EULAACK", Action::EULA_ACK, false},
    {"ACK", Action::NOTHING, false},
    {"CN_CLI_TIME_STAMP", Action::TIME_STAMP, false},
};

// Returns a pointer into the constant table, which stays valid, or null when no row matches.
// Comparing the end lets "QBP/1.0 AUTH_STATUS" match without spelling out the protocol prefix in
// the row.
const Row* findRow(const std::string& firstLine) {
    for (const Row& row : ROWS) {
        // Administrative commands differ in their ending, so one row covers them by the common
        // start.
        const bool matches = row.action == Action::ADMIN ? QBStartsWithI(firstLine, row.name)
                                                         : QBEndsWithI(firstLine, row.name);
        if (matches) {
            return &row;
        }
    }
    return nullptr;
}

// A stamp as a floating-point number; 0 when the text does not start with one.
double readStamp(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // If nothing was converted, end still points at the start of the text. Trailing text is
    // ignored: "12abc" gives 12.
    return end == text.c_str() || std::isnan(value) ? 0 : value;
}

// An optional sign followed by decimal digits only.
bool isInteger(const std::string& text) {
    // Skips one sign. For an empty text this gives 0 and for a lone "-" it gives 1; both equal the
    // size, so the next test rejects them.
    size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// Values that must not reach the uploaded log: users' site credentials and proxy passwords.
const std::set<std::string>& secretMembers() {
    // Built on the first call and shared from then on. A new member that holds a credential has to
    // be added here to be covered in the log dumps that take this set.
    static const std::set<std::string> names = {
        QBFileAttributes::BASIC_AUTH.toString(),   QBFileAttributes::QUERY_AUTH.toString(),
        QBFileAttributes::COOKIE_STRING.toString(), QBFileAttributes::AUTH_TOKEN.toString(),
        QBFileAttributes::CHECK_TOKEN.toString(),  QBFileAttributes::PENDING_CHECKS.toString(),
        CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString(),
        CLIGlobalData::PROXY_AUTHORIZATION_HEADER.toString(),
    };
    return names;
}

}  // namespace

// Reads until the socket has no further message. The pointer is tested in each round, so the loop
// also ends if handling a message has cleared it.
void CLIOnlineManager::_handleCNMessages() {
    QBData message;
    while (m_cnSocket != nullptr && m_cnSocket->receive(message)) {
        m_silenceTimer.duration = SILENCE_USEC;
        // Restarted before the message is looked at, so an unknown message also proves that the CN
        // is alive.
        m_silenceTimer.restart();
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Received message from CN: ", message.getMethod());
        _handleCNMessage(message);
        // Gives the next receive an empty object, so that no field of this message can show up in
        // the next one.
        message = QBData();
    }
}

void CLIOnlineManager::_handleCNMessage(const QBData& message) {
    const std::string& firstLine = message.getMethod();
    const Row* row = findRow(firstLine);
    if (row == nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Received unknown message '", firstLine, "' from CN, ignoring.");
        return;
    }
    switch (row->action) {
        case Action::CHALLENGE:
            _onCN_CLI_CHALLENGE(message);
            break;
        case Action::AUTH_STATUS:
            _onAUTH_STATUS(message);
            break;
        case Action::FORWARD_SEARCH_RESULT:
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", firstLine, ", forwarding to CLIDownloadManager");
            m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
            break;
        case Action::JSAPI_RESPONSE:
            _onCN_CLI_JSAPI_INITIALIZE_RESPONSE(message);
            // Passed on after the handler has stored the customer's settings, and also when the
            // authorization failed.
            m_sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE, message.serialize());
            break;
        case Action::ADMIN:
            _scheduleAdminCommand(message);
            break;
        case Action::TO_BRAIN:
            // The whole message travels as text; the receiving thread parses it again and shares
            // no object with this one.
            m_sharedData.enqueue(CLISharedData::BRAIN_QUEUE, message.serialize());
            QBLOG(CLI_ONLINE_MANAGER, INFO, "Received ", row->name, " and passed it to CLIBrain.");
            break;
        case Action::LOGDATA:
            _onCN_CLI_LOGDATA();
            break;
        case Action::TO_ENGINE:
            m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
            break;
        case Action::DOWNLOAD_CLIENT_INI:
            m_refreshTimer.start = 0;  // due on the next pass, and the safety gate lets it through
            m_clientIniGate.reset();
            break;
        case Action::RECONNECT_CN:
            _onCN_CLI_RECONNECT();
            break;
        case Action::SETTINGS_OVERRIDE:
            _onCN_CLI_SETTINGSOVERRIDE(message);
            break;
        case Action::ACK_STAT:
            m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, ACK_MESSAGE);
            break;
        case Action::EULA_ACK:
            _onCN_CLI_EULAACK(message);
            break;
        case Action::NOTHING:
            break;
        case Action::TIME_STAMP:
            _onCN_CLI_TIME_STAMP(message);
            break;
    }
    // Runs after the action and regardless of its result: a reconnect that was refused because of
    // its time limit still counts as activity.
    if (row->userActivity) {
        CLIOnlineQueue::setUserActivity(m_globalData, std::string("CN instructed command: ") + row->name);
    }
}

// Stores what the CN allows a customer's pages to do. If the answer is not a success, the
// customer's earlier settings stay in place.
void CLIOnlineManager::_onCN_CLI_JSAPI_INITIALIZE_RESPONSE(const QBData& message) {
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Received: ", message.serialize());
    const std::string cid = message.getValue("CustomerID");
    // Recorded before Success is tested, so a refusal also counts as the last time the CN answered
    // for this customer.
    m_globalData.setCustomerLastDomainAuthTime(cid, QBGetTimeUsec() / 1000000);
    if (!QBEqualsI(message.getValue("Success"), "true")) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "JSAPI authorization failed for customerID '", cid, "'");
        return;
    }
    std::string authorized = message.getValue("AuthorizedJSAPIDomains");
    const bool edgeOnly = message.getBool("qb_edgeOnly");
    const std::string validText = message.getValue("qb_validDomains");
    const bool openFile = message.getBool("qb_enableOpenFile");
    // The message says what to disable while the store keeps what is enabled, hence the negation.
    const bool enableChallenge = !message.getBool("qb_disableChallenge");
    std::vector<std::string> authorizedList;
    std::vector<std::string> validList;
    QBSplitList(authorized, ",", authorizedList, false, true);
    QBSplitList(validText, ",", validList, false, true);
    auto text = [](bool value) { return value ? "true" : "false"; };
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Setting customerID '", cid, "', edgeOnly to '", text(edgeOnly),
          "', validDomains to '", validText, "', and enableOpenFile to '", text(openFile),
          "', and enableChallenge to '", text(enableChallenge), "'");
    m_globalData.setCustomerEdgeOnly(cid, edgeOnly);
    m_globalData.setCustomerValidDomains(validList, cid);
    m_globalData.setCustomerOpenFileEnabled(cid, openFile);
    m_globalData.setCustomerChallengeEnabled(cid, enableChallenge);
    // A success without listed domains is stored as the single entry ANY. The text is changed
    // along with the list so that the log line shows what is stored.
    if (authorizedList.empty()) {
        authorizedList.push_back("ANY");
        authorized = "ANY";
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Setting authorized domains of customerID '", cid, "' to '", authorized, "'");
    m_globalData.setCustomerAuthorizedDomains(authorizedList, cid);
}

// Lets the CN reach a share of its clients and spread them over time: the first draw decides
// whether this client takes part, the second one when.
void CLIOnlineManager::_scheduleAdminCommand(const QBData& message) {
    // The cast to unsigned keeps a negative draw from giving a negative remainder, so the roll
    // lies between 0 and 99.
    const int roll = static_cast<int>(static_cast<unsigned>(m_random()) % 100);
    const int64_t probability = message.getInt64("Probability");
    // With a Probability of 25, rolls 0 to 24 go on and 25 to 99 are skipped. From 100 up nothing
    // is skipped; at 0 or below everything is.
    if (roll >= probability) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Rolled the dice. Skipping command '", message.getMethod(), "'.");
        return;
    }
    // The lower bound of 1 prevents a division by zero below when LinearRamp is 0 or negative.
    const int64_t ramp = std::max<int64_t>(1, std::min<int64_t>(message.getInt64("LinearRamp"), INT32_MAX));
    // Whole seconds from 0 to ramp - 1: a LinearRamp of 60 gives 0 to 59, and a ramp of 1 means
    // due at once.
    const int64_t delay = static_cast<int64_t>(static_cast<unsigned>(m_random())) % ramp;
    m_scheduledCommands.emplace(QBGetTimeUsec() + delay * 1000000, message.serialize());
}

// Limits how often the CN can force a reconnect. A stored time of 0 means none was forced yet.
void CLIOnlineManager::_onCN_CLI_RECONNECT() {
    const int64_t now = QBGetTimeUsec();
    const int64_t last = m_globalData.calc64(CLIGlobalData::LAST_FORCED_CN_RECONNECT_TIME);
    // A stored time later than now means the clock was set back: the limit has run out,
    // otherwise every reconnect would be ignored until the clock caught up.
    if (last != 0 && last <= now && now <= last + FORCED_RECONNECT_SPAN_USEC) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Received CN_CLI_RECONNECT but previous RECONNECT command received only ",
              (now - last) / 1000000, " seconds ago, ignoring.");
        return;
    }
    // Queued instead of done here, since the caller is still reading messages from the current
    // connection.
    m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData(RECONNECT_COMMAND).serialize());
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Received CN_CLI_RECONNECT and enqueued RECONNECT command.");
    // Stored for accepted commands alone, so that repeated refused ones do not keep extending the
    // wait.
    m_globalData.setInt64(CLIGlobalData::LAST_FORCED_CN_RECONNECT_TIME, now);
}

void CLIOnlineManager::_onCN_CLI_LOGDATA() {
    m_sharedData.logData();
    m_globalData.logData(secretMembers());
    // The file collection may be absent; the other dumps do not depend on it.
    if (m_files != nullptr) {
        m_files->logData(secretMembers());
    }
    CLIConfig::logData(m_configuration);
}

// Accepts an acknowledgement after four checks: a version is given, the timestamp is a positive
// number, the version has the expected form, and it is among the recent ones. A failed check
// leaves the stored EULA data unchanged.
void CLIOnlineManager::_onCN_CLI_EULAACK(const QBData& message) {
    const std::string version = message.getValue("Version");
    const std::string stamp = message.getValue("Timestamp");
    if (version.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Received CN_CLI_EULAACK with an empty version.");
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Received CN_CLI_EULAACK for EULA '", version, "'");
    // readStamp gives 0 for text that is no number, so "abc", "0" and "-5" are all turned away
    // here.
    if (!(readStamp(stamp) > 0)) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Received CN_CLI_EULAACK for '", version, "' with invalid timestamp '", stamp,
              "' ignoring.");
        return;
    }
    std::vector<std::string> parts;
    QBSplitList(version, "_", parts, true, false);
    // The version needs an integer before the first underscore: "7_en" passes, "en_7" and "7" do
    // not.
    if (parts.size() < 2 || !isInteger(parts[0])) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Message contained invalid EULA version '", version, "' ignoring.");
        return;
    }
    // Held from the lookup to the last update, so the version cannot leave the recent list in
    // between through code that takes this lock.
    QBScopedLock lock(m_globalData);
    std::vector<std::string> recent;
    m_globalData.getStringsInArray(CLIGlobalData::RECENT_EULA_VERSIONS, recent);
    if (std::find(recent.begin(), recent.end(), version) == recent.end()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Received a CN_CLI_EULAACK for an unexpected EULA version '", version,
              "' ignoring.");
        return;
    }
    // This time comes from the local clock in seconds, while the next line keeps the CN's stamp as
    // the text it sent.
    m_globalData.setEulaLastAckTime(version, QBGetTimeUsec() / 1000000);
    m_globalData.setEulaTime(version, stamp);
    m_globalData.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(version,
                                                                    CLIConfig::EULAMaxAck.calc64(m_configuration));
}

void CLIOnlineManager::_onCN_CLI_TIME_STAMP(const QBData& message) {
    const std::string stamp = message.getValue("TimeStampSec");
    // An empty stamp must not be stored: the key would then exist and block a later, real one.
    if (stamp.empty()) {
        return;
    }
    QBScopedLock lock(m_globalData);
    // The first stamp stays for good as far as this handler goes. The test and the store share one
    // lock, and _loginToCN sends the value in later logins if the install CP code is present too.
    if (!m_globalData.getData().contains(CLIGlobalData::INSTALL_TIME_STAMP_SEC)) {
        m_globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, stamp);
    }
}
