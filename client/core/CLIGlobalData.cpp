/*
 * Fills and maintains the client-wide JSON record: start-up settings, the client's GUID,
 * per-customer and per-EULA sub-objects, string lists and a size-limited queue of outgoing
 * messages. At set-up the install path is stored first, because the user settings and the GUID
 * file are then looked up beneath it. Writers of sub-objects go through a helper that creates what
 * is missing, readers through one that only looks, and both work on the shared record under its
 * lock. Lists lose elements by being rebuilt and replaced as a whole, not by being edited in
 * place.
 */
#include "CLIGlobalData.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "CLIConfig.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBSystemInfo.h"
#include "QBTime.h"

namespace {

// Member names inside one customer's sub-object, followed by three for one EULA version's. Setters
// and getters must use the same spelling, since a value stored under another name reads back as
// absent.
constexpr const char* AUTHORIZED_DOMAINS = "authorizedDomains";
constexpr const char* VALID_DOMAINS = "validDomains";
constexpr const char* CHALLENGE_ENABLED = "challengeEnabled";
constexpr const char* EDGE_ONLY = "edgeOnly";
constexpr const char* OPEN_FILE_ENABLED = "openFileEnabled";
constexpr const char* LAST_DOMAIN_AUTH_TIME = "lastDomainAuthTime";
constexpr const char* EULA_TIME = "time";
constexpr const char* EULA_LAST_ACK_TIME = "lastAckTime";
constexpr const char* EULA_ACK_COUNT = "ackCount";

// Whole seconds, rounded down: 1999999 microseconds give 1. The stored times that are compared
// with it are in seconds too.
int64_t nowSeconds() {
    return QBGetTimeUsec() / 1000000;
}

// The file name (without folder) of the binary that holds this code: the service library
// when the client runs as one, the program otherwise.
std::string moduleFileName() {
    std::string path;
    Dl_info info{};
    // Looks up the loaded binary that contains this very function, which is how a library is told
    // from the program that loaded it. dladdr returns 0 on failure, and path then stays empty.
    if (dladdr(reinterpret_cast<void*>(&moduleFileName), &info) != 0 && info.dli_fname != nullptr) {
        path = info.dli_fname;
    }
    // For the main program the loader may report just the name it was started with, so a result
    // without a folder is replaced by the target of the process's own link.
    if (path.empty() || path.find('/') == std::string::npos) {
        char buffer[4096];
        // readlink writes no terminating zero, so the text is built from the returned length. On
        // failure the length is -1 and the path found before, even an empty one, is kept.
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (length > 0) {
            path.assign(buffer, static_cast<size_t>(length));
        }
    }
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A null object, an absent member and a member of another type all give 0, so callers cannot tell
// "never set" from a stored 0.
int64_t numberMember(const QBJsonObject* object, const char* name) {
    const QBJsonData* member = object != nullptr ? object->get(name) : nullptr;
    return member != nullptr && member->isNumber() ? QBJsonNumberToInt64(member->asNumber()->getValue()) : 0;
}

// A new array of the strings that are not equal to text, or null when none is equal.
QBJsonArray* withoutString(const QBJsonArray& array, const std::string& text) {
    // A first pass without allocation: null tells the caller that the stored list can stay as it
    // is, so no replacement is written for nothing.
    bool found = false;
    for (const QBJsonData* element : array.getElements()) {
        if (element != nullptr && element->isString() && element->asString()->getValue() == text) {
            found = true;
            break;
        }
    }
    if (!found) {
        return nullptr;
    }
    // The caller takes over this array and puts it in place of the old one. Every equal string
    // goes, not just the first: a, b, a without a leaves b.
    auto* kept = new QBJsonArray();
    for (const QBJsonData* element : array.getElements()) {
        if (element != nullptr && element->isString() && element->asString()->getValue() == text) {
            continue;
        }
        // The old array still holds its own elements, so the new one gets clones. Null entries are
        // carried over as null.
        kept->append(element != nullptr ? element->clone() : nullptr);
    }
    return kept;
}

}  // namespace

// Only a reference to the configuration is kept, so the configuration must outlive this object.
CLIGlobalData::CLIGlobalData(QBJsonLockingData& configuration) : m_configuration(configuration) {}

CLIGlobalData::~CLIGlobalData() = default;

// ---- Set-up and loading ----

void CLIGlobalData::postInitialize(QBJsonLockingData& configuration, const std::string& directory,
                                   int64_t delay) {
    // A negative delay clears a stored one, a positive delay sets a new end time, and 0 leaves
    // whatever the record already holds.
    if (delay < 0) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Upgrade delay set to: ", delay, ",  cancelling upgrade delay");
        setInt64(DELAY_UPGRADE_UNTIL_TIME, 0);
    } else if (delay > 0) {
        const int64_t maximum = CLIConfig::ClientIniMaxUpdateDelaySec.calc64(configuration);
        // The cap counts only when it is positive. With a maximum of 3600, a delay of 5000 becomes
        // 3600; with a maximum of 0 it stays 5000.
        if (maximum > 0 && maximum < delay) {
            delay = maximum;
        }
        setInt64(DELAY_UPGRADE_UNTIL_TIME, nowSeconds() + delay);
    }
    // Must come before updateUserSettings and initializeGuid, which both build their file paths
    // from this value.
    setString(INSTALL_PATH, directory);
    // A cache path already in the record wins; the folder below the install path is only the
    // default.
    if (!getData().contains(CACHE_PATH)) {
        setString(CACHE_PATH, directory + "/Cache");
    }
    updateUserSettings();
    initializeGuid();
}

void CLIGlobalData::postProcessImport() {
    setString(BINARY_NAME, moduleFileName());
    // A value that is present but zero or negative is raised to 1, while an absent one gets the
    // default, so the record ends up with a positive limit either way.
    if (getData().contains(MAX_SOURCES)) {
        const int64_t maxSources = calc64(MAX_SOURCES);
        if (maxSources <= 0) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Imported unusable S_MAX_SOURCES value of: ", maxSources,
                  ", adjusting to 1.");
            setInt64(MAX_SOURCES, 1);
        }
    } else {
        setInt64(MAX_SOURCES, DEFAULT_MAX_SOURCES);
    }
    // These overwrite whatever was imported: the connection state of an earlier run says nothing
    // about this one.
    setBool(CONNECTED_TO_CN, false);
    setBool(SHOULD_CONNECT_TO_CN, true);
    setString(USER_AGENT, DISPLAY_NAME);
    setString(WEB_SERVER, DISPLAY_NAME);
    // Only a port of 0 is filled in. Any other port in the record stays, and the environment
    // variable is then not even read.
    if (calc64(PROXY_PORT) == 0) {
        setInt64(PROXY_PORT, defaultProxyPort());
    }
}

int64_t CLIGlobalData::defaultProxyPort() {
    const char* value = std::getenv(PROXY_PORT_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return DEFAULT_PROXY_PORT;
    }
    const std::string text(value);
    // At most five characters, all digits, so the conversion cannot overflow and signs or blanks
    // are refused. "-1" and "80 " become 0 and fail the range test below; "99999" passes here but
    // fails there as too large.
    const bool digits = text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const int64_t port = digits ? QBStringToInt64(text) : 0;
    // The local API takes the port and the two above it.
    if (port < 1 || port > 65533) {
        QBLOG(QB_JSON_DICTIONARY, WARN, PROXY_PORT_VARIABLE, " is '", text, "', not a port from 1 to 65533; using ",
              static_cast<long long>(DEFAULT_PROXY_PORT));
        return DEFAULT_PROXY_PORT;
    }
    return port;
}

// Settles the GUID by precedence: a valid one in guid.ini, then a valid one already in the record,
// then a newly generated one.
void CLIGlobalData::initializeGuid() {
    const std::string path = getString(INSTALL_PATH) + "/guid.ini";
    const bool fileExisted = QBFileExists(path);
    // Noted before anything is written, because it also decides at the end whether the file may be
    // created.
    if (fileExisted) {
        std::string text;
        if (!QBFileLoad(path, text)) {
            QBLOG(QB_JSON_DICTIONARY, WARN,
                  "Tried to load GUID from guid.ini, but QBFileLoad() returned false");
        } else {
            // Only the leading part of the file counts, so a line break after the GUID does no
            // harm. A shorter text is taken whole and left to the validity check.
            const std::string candidate = text.substr(0, S_QB_GUID_SIZE);
            if (QBIsValidGuid(candidate)) {
                setString(GUID, candidate);
                QBLOG(QB_JSON_DICTIONARY, INFO, "Using guid '", candidate, "' from explicit guid.ini.");
            }
        }
    }
    // Read back from the record, so that a GUID just taken from the file and one stored earlier
    // pass through the same check.
    std::string guid = getString(GUID);
    if (!QBIsValidGuid(guid)) {
        QBGenerateGUID(guid);
        QBLOG(QB_JSON_DICTIONARY, INFO, "No GUID found, generated new GUID '", guid, "' (component-version '",
              COMPONENT_VERSION, "').");
        setString(GUID, guid);
    }
    // The file is written only where none existed. One that could not be loaded or held no valid
    // GUID is left untouched, and the GUID in use then stands in the record alone. A failed save
    // is logged and changes nothing else.
    if (!fileExisted && !QBFileSave(path, guid)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Tried to save GUID to guid.ini, but QBFileSave() returned false");
    }
}

// Reads name=value lines into the map. When the file cannot be loaded the result is false and the
// map is unchanged; entries already in it stay unless the file names them again.
bool CLIGlobalData::importFile(const std::string& path, std::map<std::string, std::string>& out) {
    std::string text;
    if (!QBFileLoad(path, text)) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Unable to load '", path, "', ignoring.");
        return false;
    }
    std::vector<std::string> lines;
    QBSplitList(text, "\n", lines, false, false);
    for (const std::string& line : lines) {
        // Blank lines are skipped, as are comments starting with # and section headers starting
        // with [, even when indented. Section names therefore have no effect on the names that
        // follow them.
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == '[') {
            continue;
        }
        // The first equals sign separates, so a value may contain more of them: "a = b=c" gives
        // the name a and the value b=c.
        const size_t separator = line.find('=', first);
        if (separator == std::string::npos) {
            continue;
        }
        std::string name = line.substr(first, separator - first);
        std::string value = line.substr(separator + 1);
        QBTrim(name);
        QBTrim(value);
        // Assignment, not insertion: of two lines with the same name the later one wins.
        out[name] = value;
    }
    return true;
}

bool CLIGlobalData::updateUserSettings() {
    std::map<std::string, std::string> settings;
    // Without a readable file the stored settings stay as they are, and the pause check at the end
    // is not run either.
    if (!importFile(getString(INSTALL_PATH) + "/user.dat", settings)) {
        return false;
    }
    for (const auto& [name, value] : settings) {
        // Names are compared exactly, including case. Any other name is logged and dropped, so
        // nothing in this file can set arbitrary members of the record.
        if (name == "UploadsPausedUntil") {
            setInt64(USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, QBStringToInt64(value));
        } else if (name == "peeruploadratio") {
            setInt64(USER_SETTING_PEER_RATIO, QBStringToInt64(value));
        } else {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Unsupported user setting key ", name, " found with value ",
                  value, ", discarding.");
        }
    }
    // Runs after the whole file is taken in, so that a pause that has already ended is erased at
    // once instead of staying in the record.
    checkIfUploadsPausedPerUserSetting();
    return true;
}

// Returns 0 when uploads are not paused, the end time in seconds when they are paused for a while,
// and a negative number when they are paused without end.
int64_t CLIGlobalData::checkIfUploadsPausedPerUserSetting() {
    const int64_t now = nowSeconds();
    const int64_t until = calc64(USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME);
    // With now at 1000, an end of 900 or 0 is over and is erased, an end of 1600 leaves 600
    // seconds, and -1 never expires. An end equal to now still counts as paused.
    if (until >= 0 && now > until) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Uploads are not currently paused per user settings.");
        erase(USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME);
        return 0;
    }
    if (until > 0) {
        // The difference is in seconds and the formatter is given microseconds, hence the factor.
        QBLOG(QB_JSON_DICTIONARY, INFO, "Uploads are paused for the next ",
              QBTime::durationToString((until - now) * 1000000), " per user settings.");
        return until;
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "Uploads are paused indefinitely.");
    return until;
}

// ---- Sub-records ----

QBJsonObject* CLIGlobalData::_getOrCreateChild(const ObjectKey& key, const std::string& name) {
    // The caller must hold the record's lock, as the callers here do. Null comes back only when
    // the record has no JSON object, so each setter checks for it before it allocates a value.
    QBJsonObject* record = getData().getJsonObject();
    if (record == nullptr) {
        return nullptr;
    }
    QBJsonData* container = record->get(key.toString());
    if (container == nullptr || !container->isObject()) {
        if (container != nullptr) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "'", key.toString(),
                  "' wasn't an object, was: ", container->serialize(-1), "; replacing it.");
        }
        // A container of the wrong type is replaced with all its content, after its text went to
        // the log. The same pointer is used after set, which relies on set storing the object
        // itself.
        container = new QBJsonObject();
        record->set(key.toString(), container);
    }
    QBJsonData* child = container->asObject()->get(name);
    if (child == nullptr || !child->isObject()) {
        child = new QBJsonObject();
        container->asObject()->set(name, child);
    }
    return child->asObject();
}

// The reading counterpart of _getOrCreateChild: it changes nothing, so asking for an unknown name
// leaves no empty entry behind. The caller holds the lock here too.
QBJsonObject* CLIGlobalData::_findChild(const ObjectKey& key, const std::string& name) {
    QBJsonObject* record = getData().getJsonObject();
    QBJsonData* container = record != nullptr ? record->get(key.toString()) : nullptr;
    if (container == nullptr || !container->isObject()) {
        return nullptr;
    }
    QBJsonData* child = container->asObject()->get(name);
    return child != nullptr && child->isObject() ? child->asObject() : nullptr;
}

// The lock ends with the return, while the pointer leads into the live record. A caller that goes
// on using it has to hold the record's lock itself, around this call and the use.
QBJsonObject* CLIGlobalData::getCustomerObject(const std::string& cid) {
    QBScopedLock lock(*this);
    return _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid);
}

QBJsonObject* CLIGlobalData::findCustomerObject(const std::string& cid) {
    QBScopedLock lock(*this);
    return _findChild(CUSTOMER_PERSISTENT_DATA, cid);
}

// Replaces the customer's whole list rather than adding to it. Empty values store an empty array,
// which is not the same as removing the member.
void CLIGlobalData::_setCustomerStrings(const char* member, const std::vector<std::string>& values,
                                        const std::string& cid) {
    QBScopedLock lock(*this);
    QBJsonObject* customer = _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid);
    if (customer == nullptr) {
        return;
    }
    auto* array = new QBJsonArray();
    array->reserve(values.size());
    for (const std::string& value : values) {
        array->append(new QBJsonString(value));
    }
    customer->set(member, array);
}

void CLIGlobalData::setCustomerAuthorizedDomains(const std::vector<std::string>& domains,
                                                 const std::string& cid) {
    _setCustomerStrings(AUTHORIZED_DOMAINS, domains, cid);
}

void CLIGlobalData::setCustomerValidDomains(const std::vector<std::string>& domains, const std::string& cid) {
    _setCustomerStrings(VALID_DOMAINS, domains, cid);
}

void CLIGlobalData::setCustomerChallengeEnabled(const std::string& cid, bool value) {
    QBScopedLock lock(*this);
    if (QBJsonObject* customer = _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid)) {
        customer->set(CHALLENGE_ENABLED, new QBJsonBool(value));
    }
}

void CLIGlobalData::setCustomerEdgeOnly(const std::string& cid, bool value) {
    QBScopedLock lock(*this);
    if (QBJsonObject* customer = _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid)) {
        customer->set(EDGE_ONLY, new QBJsonBool(value));
    }
}

void CLIGlobalData::setCustomerOpenFileEnabled(const std::string& cid, bool value) {
    QBScopedLock lock(*this);
    if (QBJsonObject* customer = _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid)) {
        customer->set(OPEN_FILE_ENABLED, new QBJsonBool(value));
    }
}

void CLIGlobalData::setCustomerLastDomainAuthTime(const std::string& cid, int64_t seconds) {
    QBScopedLock lock(*this);
    if (QBJsonObject* customer = _getOrCreateChild(CUSTOMER_PERSISTENT_DATA, cid)) {
        // JSON numbers are doubles here, which hold whole seconds exactly up to 2^53.
        customer->set(LAST_DOMAIN_AUTH_TIME, new QBJsonNumber(static_cast<double>(seconds)));
    }
}

bool CLIGlobalData::getCustomerBool(const std::string& member, const std::string& cid) {
    QBScopedLock lock(*this);
    const QBJsonObject* customer = _findChild(CUSTOMER_PERSISTENT_DATA, cid);
    const QBJsonData* value = customer != nullptr ? customer->get(member) : nullptr;
    // True only for a stored JSON true. An unknown customer, an absent member, the number 1 and
    // the string "true" all give false.
    return value != nullptr && value->isBool() && value->asBool()->getValue();
}

int64_t CLIGlobalData::getCustomerLastDomainAuthTime(const std::string& cid) {
    QBScopedLock lock(*this);
    return numberMember(_findChild(CUSTOMER_PERSISTENT_DATA, cid), LAST_DOMAIN_AUTH_TIME);
}

// Appends to out without clearing it. An unknown customer or member adds nothing, and elements
// that are not strings are logged and skipped while the rest is still delivered.
void CLIGlobalData::getCustomerStringArray(const std::string& member, const std::string& cid,
                                           std::vector<std::string>& out) {
    QBScopedLock lock(*this);
    const QBJsonObject* customer = _findChild(CUSTOMER_PERSISTENT_DATA, cid);
    const QBJsonData* value = customer != nullptr ? customer->get(member) : nullptr;
    if (value == nullptr) {
        return;
    }
    if (!value->isArray()) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "List '", member, "'wasn't a list, was: ", value->serialize(-1));
        return;
    }
    for (const QBJsonData* element : value->asArray()->getElements()) {
        if (element != nullptr && element->isString()) {
            out.push_back(element->asString()->getValue());
        } else {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Value in '", member, "' wasn't a string, was: ",
                  element != nullptr ? element->serialize(-1) : std::string("null"));
        }
    }
}

QBJsonObject* CLIGlobalData::getEulaVersionObject(const std::string& version) {
    QBScopedLock lock(*this);
    return _getOrCreateChild(EULA_VERSIONS, version);
}

QBJsonObject* CLIGlobalData::findEulaVersionObject(const std::string& version) {
    QBScopedLock lock(*this);
    return _findChild(EULA_VERSIONS, version);
}

void CLIGlobalData::setEulaTime(const std::string& version, const std::string& time) {
    QBScopedLock lock(*this);
    if (QBJsonObject* eula = _getOrCreateChild(EULA_VERSIONS, version)) {
        eula->set(EULA_TIME, new QBJsonString(time));
    }
}

std::string CLIGlobalData::getEulaTime(const std::string& version) {
    QBScopedLock lock(*this);
    const QBJsonObject* eula = _findChild(EULA_VERSIONS, version);
    const QBJsonData* value = eula != nullptr ? eula->get(EULA_TIME) : nullptr;
    // An empty string stands for an unknown version, an absent time and a time of another type
    // alike.
    return value != nullptr && value->isString() ? value->asString()->getValue() : std::string();
}

void CLIGlobalData::setEulaLastAckTime(const std::string& version, int64_t seconds) {
    QBScopedLock lock(*this);
    if (QBJsonObject* eula = _getOrCreateChild(EULA_VERSIONS, version)) {
        eula->set(EULA_LAST_ACK_TIME, new QBJsonNumber(static_cast<double>(seconds)));
    }
}

int64_t CLIGlobalData::getEulaLastAckTime(const std::string& version) {
    QBScopedLock lock(*this);
    return numberMember(_findChild(EULA_VERSIONS, version), EULA_LAST_ACK_TIME);
}

void CLIGlobalData::setEulaAckCount(const std::string& version, int64_t count) {
    QBScopedLock lock(*this);
    if (QBJsonObject* eula = _getOrCreateChild(EULA_VERSIONS, version)) {
        eula->set(EULA_ACK_COUNT, new QBJsonNumber(static_cast<double>(count)));
    }
}

void CLIGlobalData::incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(const std::string& version,
                                                                        int64_t maximum) {
    // Held from the reading of the count to the change of the recent list, so two acknowledgements
    // at the same time are both counted.
    QBScopedLock lock(*this);
    QBJsonObject* eula = _getOrCreateChild(EULA_VERSIONS, version);
    if (eula == nullptr) {
        return;
    }
    // Stays 0 when the count is absent or not a number, so the increment below makes this
    // acknowledgement the first.
    int64_t count = 0;
    if (const QBJsonData* stored = eula->get(EULA_ACK_COUNT)) {
        if (stored->isNumber()) {
            count = QBJsonNumberToInt64(stored->asNumber()->getValue());
        } else {
            QBLOG(QB_JSON_DICTIONARY, WARN, "EULA Ack count for eula '", version,
                  "' was a non-number JSON type! Will be reset to 1.");
        }
    }
    ++count;
    eula->set(EULA_ACK_COUNT, new QBJsonNumber(static_cast<double>(count)));
    // With a maximum of 3, the first and second calls return here and the third goes on to the
    // clean-up. With a maximum of 1 or less, the first call already does.
    if (count < maximum) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "EULA '", version, "' has been ACK'ed ", count, " times.");
        return;
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "Max ACK count (", maximum, ") reached for '", version,
          "', no longer sending to the CN.");
    // Only these three members go; the version's object stays, so its name is still listed by
    // getEulaVersionNames. A later acknowledgement would start counting from 1 again.
    eula->erase(EULA_ACK_COUNT);
    eula->erase(EULA_LAST_ACK_TIME);
    eula->erase(EULA_TIME);
    QBJsonObject* record = getData().getJsonObject();
    QBJsonData* recent = record != nullptr ? record->get(RECENT_EULA_VERSIONS.toString()) : nullptr;
    if (recent == nullptr || !recent->isArray()) {
        QBLOG(QB_JSON_DICTIONARY, WARN,
              "Couldn't find recentEulaVersionList or wrong JSON type. Will not remove eula '", version,
              "'.");
        return;
    }
    // Null means that the version is not in the list, which then stays untouched. record cannot be
    // null here, since recent was found through it.
    if (QBJsonArray* kept = withoutString(*recent->asArray(), version)) {
        record->set(RECENT_EULA_VERSIONS.toString(), kept);
    }
}

void CLIGlobalData::getEulaVersionNames(std::vector<std::string>& out) {
    QBScopedLock lock(*this);
    QBJsonObject* record = getData().getJsonObject();
    const QBJsonData* versions = record != nullptr ? record->get(EULA_VERSIONS.toString()) : nullptr;
    if (versions == nullptr || !versions->isObject()) {
        return;
    }
    for (const auto& entry : *versions->asObject()) {
        out.push_back(entry.first);
    }
}

bool CLIGlobalData::hasTarnEulaVersion() {
    // Works on a copy of the names, so the lock is held only while they are collected and not
    // during the comparison.
    std::vector<std::string> names;
    getEulaVersionNames(names);
    for (const std::string& name : names) {
        if (QBContainsI(name, "tarn")) {
            return true;
        }
    }
    return false;
}

// ---- Arrays ----

void CLIGlobalData::getStringsInArray(const ArrayKey& key, std::vector<std::string>& out) {
    // Strings are appended to out in list order, without clearing it; a missing array adds
    // nothing.
    QBScopedLock lock(*this);
    const QBJsonArray* array = getData().getArray(key.toString());
    if (array == nullptr) {
        return;
    }
    for (const QBJsonData* element : array->getElements()) {
        if (element != nullptr && element->isString()) {
            out.push_back(element->asString()->getValue());
        } else {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Getting strings from array '", key.toString(),
                  "'. but found non-string value: ", element != nullptr ? element->serialize(-1) : "null");
        }
    }
}

void CLIGlobalData::removeStringFromArray(const ArrayKey& key, const std::string& text) {
    QBScopedLock lock(*this);
    const QBJsonArray* array = getData().getArray(key.toString());
    if (array == nullptr) {
        return;
    }
    // The search and the replacement happen under one lock, so an element added by another thread
    // in between cannot be lost.
    if (QBJsonArray* kept = withoutString(*array, text)) {
        getData().replace(key.toString(), kept);
    }
}

void CLIGlobalData::addKnownGoodFile(const std::string& path) {
    getData().insertBack(KNOWN_GOOD_FILES.toString(), new QBJsonString(path));
}

void CLIGlobalData::onlineOnlyCommandListPushBack(const std::string& text) {
    // An empty text is never queued, because onlineOnlyCommandListPopFront returns an empty string
    // for an empty list.
    if (text.empty()) {
        return;
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "Pushing DLSTAT message: ", text);
    getData().pushBack(ONLINE_ONLY_COMMAND_LIST.toString(), new QBJsonString(text));
    const int64_t limit = _commandListLimit();
    // Each step checks and drops under the lock, so concurrent pushes never trim below the
    // limit, and an unusable limit (0 or negative) empties the list instead of looping.
    while (_dropOldestCommandIfOver(limit)) {
    }
}

// A configured value counts whenever the key is present, even 0 or a negative one; the default
// applies only when the key is absent.
int64_t CLIGlobalData::_commandListLimit() {
    return CLIConfig::dlStatListMaxSize.contains(m_configuration)
               ? CLIConfig::dlStatListMaxSize.calc64(m_configuration)
               : DEFAULT_DLSTAT_LIST_MAX_SIZE;
}

// Drops at most one element and says whether it did, so that callers repeat it until it returns
// false. With five elements and a limit of 3, two calls return true and the third false.
bool CLIGlobalData::_dropOldestCommandIfOver(int64_t limit) {
    QBScopedLock lock(*this);
    const QBJsonArray* array = getData().getArray(ONLINE_ONLY_COMMAND_LIST.toString());
    // The test for an empty array is what ends the loop for a negative limit. The size is cast to
    // a signed type because, compared as unsigned, a limit of -1 would become a huge number and
    // nothing would be dropped.
    if (array == nullptr || array->empty() || static_cast<int64_t>(array->size()) <= limit) {
        return false;
    }
    QBLOG(QB_JSON_DICTIONARY, WARN, ONLINE_ONLY_COMMAND_LIST.toString(), " exceeds size limit ", limit,
          ", discarding first value.");
    // Takes the record's lock a second time on the same thread, so this relies on a lock that its
    // holder can take again.
    onlineOnlyCommandListPopFront();
    return true;
}

void CLIGlobalData::onlineOnlyCommandListPushFront(const std::string& text) {
    if (text.empty()) {
        return;
    }
    {
        // Covers the copying and the replacement together, so that no concurrent push or pop falls
        // between them. The block ends before the configuration is read for the limit.
        QBScopedLock lock(*this);
        const QBJsonArray* array = getData().getArray(ONLINE_ONLY_COMMAND_LIST.toString());
        // The new text goes first and clones of the present elements follow in their order. A
        // missing array is treated as an empty one.
        auto* list = new QBJsonArray();
        list->reserve((array != nullptr ? array->size() : 0) + 1);
        list->append(new QBJsonString(text));
        for (size_t i = 0; array != nullptr && i < array->size(); ++i) {
            const QBJsonData* element = array->at(i);
            list->append(element != nullptr ? element->clone() : nullptr);
        }
        getData().replace(ONLINE_ONLY_COMMAND_LIST.toString(), list);
    }
    const int64_t limit = _commandListLimit();
    while (_dropOldestCommandIfOver(limit)) {
    }
}

size_t CLIGlobalData::onlineOnlyCommandListSize() {
    QBScopedLock lock(*this);
    QBJsonObject* record = getData().getJsonObject();
    const QBJsonData* list = record != nullptr ? record->get(ONLINE_ONLY_COMMAND_LIST.toString()) : nullptr;
    // A missing list and a member that is not an array both count as 0.
    return list != nullptr && list->isArray() ? list->asArray()->size() : 0;
}

std::string CLIGlobalData::onlineOnlyCommandListPopFront() {
    QBScopedLock lock(*this);
    const QBJsonArray* array = getData().getArray(ONLINE_ONLY_COMMAND_LIST.toString());
    if (array == nullptr || array->empty()) {
        return std::string();
    }
    const QBJsonData* front = array->at(0);
    // Copied out before the replacement below, since front belongs to the array that is being
    // replaced. A first element that is not a string gives an empty text but is removed all the
    // same, so an empty result does not prove that the list is empty.
    std::string text = front != nullptr && front->isString() ? front->asString()->getValue() : std::string();
    auto* rest = new QBJsonArray();
    // The array has at least one element here, so the subtraction cannot wrap around. Each pop
    // copies the whole remainder, a cost that grows with the length of the list.
    rest->reserve(array->size() - 1);
    for (size_t i = 1; i < array->size(); ++i) {
        const QBJsonData* element = array->at(i);
        rest->append(element != nullptr ? element->clone() : nullptr);
    }
    getData().replace(ONLINE_ONLY_COMMAND_LIST.toString(), rest);
    return text;
}
