/*
 * Turns the text of an ini file into a JSON configuration object and reads typed values back out
 * of it. importFile loads the text, resets the object to its defaults and hands the lines in order
 * to importLine, which splits off the key, strips a leading customer number and lets the key's
 * class pick the parser. General values sit at the top of the object; a customer's values sit
 * under CID_INFO in a section named by its number, where the cid readers find them through
 * cidValue. Imports and cid reads take the configuration's lock themselves, while the key classes'
 * own getters only pass the key's name on.
 */
#include "CLIConfig.h"

#include <cctype>
#include <memory>

#include "CLIConfigurationVersion.h"
#include "CLIIniReader.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

// The value of one client.ini line, built by the key's kind; malformed text gives the
// kind's fallback (false, the empty string) after a warning. A malformed number gives null:
// the key keeps its default, since 0 would switch off a limit or make a period spin.
QBJsonData* parseNumber(const std::string& key, const std::string& value) {
    // The unique_ptr frees the parsed value on the early returns below; release() at the end hands
    // it to the caller, who then owns it.
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(value));
    if (!parsed) {
        QBLOG(CLI_CONFIG, WARN, "Couldn't parse numeric configuration value '", value, "' for key '", key,
              "'. Setting 0.");
        return nullptr;
    }
    // Text can be good JSON and still end here: true parses, but as a boolean.
    if (!parsed->isNumber()) {
        QBLOG(CLI_CONFIG, WARN, "Tried parsing configuration key '", key, "', for numeric value, but value '",
              value, "' was wrong type. Setting 0.");
        return nullptr;
    }
    return parsed.release();
}

// The text read as the inside of a JSON string: escapes decoded, cut at the first
// unescaped double quote. Null when it does not read as one.
QBJsonString* parseStringText(const std::string& value) {
    // Putting quotes around the raw text lets the JSON parser do the unescaping, so the ini line
    // needs no quotes of its own: a backslash followed by t becomes a tab.
    std::unique_ptr<QBJsonData> parsed(QBJsonParse("\"" + value + "\""));
    if (!parsed || !parsed->isString()) {
        return nullptr;
    }
    return static_cast<QBJsonString*>(parsed.release());
}

// Never gives null, so text that cannot be read is stored as a blank string and does not take
// importLine's way back to the default, as a bad number does.
QBJsonData* parseString(const std::string& key, const std::string& value) {
    QBJsonString* parsed = parseStringText(value);
    if (parsed == nullptr) {
        QBLOG(CLI_CONFIG, WARN, "Couldn't parse string configuration value '", value, "' for key '", key,
              "'. Setting blank().");
        return new QBJsonString();
    }
    return parsed;
}

// Only a JSON boolean counts: the value 1 parses as a number and so gives false. The result is
// never null, so a bad value is stored as false and not replaced by the key's default.
QBJsonData* parseBool(const std::string& key, const std::string& value) {
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(value));
    if (!parsed) {
        QBLOG(CLI_CONFIG, WARN, "Couldn't parse boolean configuration value '", value, "' for key '", key,
              "'. Setting 'false'.");
        return new QBJsonBool(false);
    }
    if (!parsed->isBool()) {
        QBLOG(CLI_CONFIG, WARN, "Tried parsing configuration key '", key, "', for bool value, but value '",
              value, "' was wrong type. Setting 'false'.");
        return new QBJsonBool(false);
    }
    return parsed.release();
}

QBJsonData* parseArray(const std::string& key, const std::string& value) {
    std::vector<std::string> pieces;
    QBSplitList(value, ",", pieces, false, true);
    auto* array = new QBJsonArray();
    for (const std::string& piece : pieces) {
        QBJsonString* element = parseStringText(piece);
        if (element == nullptr) {
            QBLOG(CLI_CONFIG, WARN, "Couldn't deserialize configuration array component '", piece,
                  "' as string for key '", key, "', skipping.");
            continue;
        }
        array->append(element);
    }
    return array;
}

// A key class without a test of its own here is read as a string. Null can come only from
// parseNumber.
QBJsonData* parseValue(const CLIConfig::Key& key, const std::string& value) {
    const std::string& name = key.toString();
    if (dynamic_cast<const CLIConfig::NumberKey*>(&key) != nullptr) {
        return parseNumber(name, value);
    }
    if (dynamic_cast<const CLIConfig::BoolKey*>(&key) != nullptr) {
        return parseBool(name, value);
    }
    if (dynamic_cast<const CLIConfig::ArrayKey*>(&key) != nullptr) {
        return parseArray(name, value);
    }
    return parseString(name, value);
}

// Parses one trimmed, non-empty line into the object; defaults holds every key's default.
void importLine(QBJsonObject& object, const QBJsonObject& defaults, const std::string& line) {
    // Only the first character is looked at, so a '#' further along the line stays part of the
    // value.
    if (line[0] == '#' || line[0] == '[') {
        return;  // comments and section headers; sections mean nothing
    }
    // The first '=' separates, so a value may contain more of them: a=b=c gives the key a and the
    // value b=c.
    const size_t separator = line.find('=');
    if (separator == std::string::npos) {
        QBLOG(CLI_CONFIG, WARN, "Couldn't find key/value separator (=) when parsing configuration line '",
              line, "', skipping.");
        return;
    }
    std::string key = line.substr(0, separator);
    std::string value = line.substr(separator + 1);
    QBTrim(key);
    QBTrim(value);

    // A key that begins with digits and "_" is for that customer only.
    std::string cid;
    size_t digits = 0;
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (digits < key.size() && std::isdigit(static_cast<unsigned char>(key[digits]))) {
        ++digits;
    }
    if (digits > 0) {
        if (digits < key.size() && key[digits] == '_') {
            cid = key.substr(0, digits);
            // Takes the underscore away with the digits: 12_name leaves the customer 12 and the
            // key name. With 12name nothing is cut, and the whole text is looked up as a key.
            key.erase(0, digits + 1);
        } else {
            QBLOG(CLI_CONFIG, WARN, "Found config CID key for CID ", key.substr(0, digits),
                  "but not followed by '_', treating as regular key.");
        }
    }

    // The lookup comes after the prefix is gone, so a customer's line can only set a key that is
    // also known as a general one.
    const CLIConfig::Key* configKey = CLIConfig::Key::find(key);
    if (configKey == nullptr) {
        QBLOG(CLI_CONFIG, WARN, "Found Unsupported configuration key '", key, "', discarding.");
        return;
    }
    QBJsonData* parsed = parseValue(*configKey, value);
    if (parsed == nullptr) {
        // A value that could not be read: the general key goes back to its default (or to
        // none), a customer's key to none, so that the general value applies to it.
        const QBJsonData* fallback = cid.empty() ? defaults.get(key) : nullptr;
        if (!cid.empty()) {
            QBLOG(CLI_CONFIG, WARN, "Keeping the general value of configuration key '", key, "' for CID ",
                  cid, ".");
        } else {
            QBLOG(CLI_CONFIG, WARN, "Keeping the default value ",
                  fallback != nullptr ? fallback->serialize(-1) : "0", " for configuration key '", key, "'.");
        }
        // The default also replaces what an earlier line of the same file gave: a number key set
        // to 5 and then to abc ends at its default, not at 5. A clone goes in because defaults
        // must stay whole for the lines that follow.
        if (fallback != nullptr) {
            object.set(key, fallback->clone());
        } else if (cid.empty()) {
            object.erase(key);
        } else if (QBJsonData* cidInfo = object.get(CLIConfig::CID_INFO);
                   cidInfo != nullptr && cidInfo->isObject()) {
            // No section is created just to erase from it. When one exists, an earlier good line
            // for the same customer and key is undone too.
            if (QBJsonData* section = cidInfo->asObject()->get(cid);
                section != nullptr && section->isObject()) {
                section->asObject()->erase(key);
            }
        }
        return;
    }
    if (cid.empty()) {
        object.set(key, parsed);
        return;
    }
    QBJsonData* cidInfo = object.get(CLIConfig::CID_INFO);
    // The first customer line creates the object, and the first line of each customer creates its
    // section below. Both are filled through the same pointer after set(), so set() has to keep
    // the object it is given, not a copy.
    if (cidInfo == nullptr || !cidInfo->isObject()) {
        cidInfo = new QBJsonObject();
        object.set(CLIConfig::CID_INFO, cidInfo);
    }
    QBJsonData* section = cidInfo->asObject()->get(cid);
    if (section == nullptr || !section->isObject()) {
        section = new QBJsonObject();
        cidInfo->asObject()->set(cid, section);
    }
    section->asObject()->set(key, parsed);
}

// The customer's value of the key, or null; the caller holds the configuration's lock.
const QBJsonData* cidValue(QBJsonLockingData& config, int64_t cid, const std::string& key) {
    // The result points into the configuration's own tree, so a caller must take what it needs
    // from it before letting the lock go.
    QBJsonObject* object = config.getJsonObject();
    if (object == nullptr) {
        return nullptr;
    }
    const QBJsonData* cidInfo = object->get(CLIConfig::CID_INFO);
    if (cidInfo == nullptr || !cidInfo->isObject()) {
        return nullptr;
    }
    const QBJsonData* section = cidInfo->asObject()->get(std::to_string(cid));
    if (section == nullptr || !section->isObject()) {
        return nullptr;
    }
    return section->asObject()->get(key);
}

}  // namespace

// This and the getters below pass on no customer number; a customer's own value has to be asked
// for through the cid functions.
bool CLIConfig::Key::contains(QBJsonLockingData& config) const {
    return config.contains(toString());
}

int64_t CLIConfig::NumberKey::calc64(QBJsonLockingData& config) const {
    return config.calc64(toString());
}

double CLIConfig::NumberKey::getDouble(QBJsonLockingData& config) const {
    return config.getDouble(toString());
}

void CLIConfig::StringKey::getString(const StringKey& key, QBJsonLockingData& config, std::string& out) {
    out = config.getString(key.toString());
}

std::string CLIConfig::StringKey::getString(QBJsonLockingData& config) const {
    return config.getString(toString());
}

bool CLIConfig::BoolKey::test(QBJsonLockingData& config) const {
    return config.test(toString());
}

// False means only that the text could not be loaded. Lines that cannot be used are warned about
// and skipped, and the result is still true.
bool CLIConfig::importFile(QBJsonLockingData& config, const std::string& path) {
    std::string text;
    if (!CLIEscapeHatch::loadIniFile(path, text)) {
        QBLOG(CLI_CONFIG, WARN, "Unable to load '", path, "', no configuration data parsed.", " [",
              QBLog::errorMessageLibC(), "]");
        // Keep what an earlier import gave; but a configuration that was never filled gets
        // the defaults rather than zeros everywhere.
        QBScopedLock lock(config);
        QBJsonObject* object = config.getJsonObject();
        if (object != nullptr && object->empty()) {
            setDefaults(config);
        }
        return false;
    }
    std::vector<std::string> lines;
    QBSplitList(text, "\n", lines, false, true);

    // Taken only after the file is read and split, so readers do not wait for the load. It is then
    // held from clear() to the end, so that nobody who takes it finds the configuration emptied or
    // half filled.
    QBScopedLock lock(config);
    // Clearing first makes a key that has left the file fall back to its default and not keep the
    // value of the last import.
    config.clear();
    setDefaults(config);
    QBJsonObject* object = config.getJsonObject();
    if (object != nullptr) {
        // The copy must be made between setDefaults and the first line: later it would hold values
        // from the file, and a bad number would fall back to those.
        const QBJsonObject defaults(*object);
        for (const std::string& line : lines) {
            importLine(*object, defaults, line);
        }
    }
    // Written whole through a temporary file: a reader never sees half of it.
    QBFileSaveAtomic(path + ".json", config.toString());
    return true;
}

// There is no fallback to the general value, and false stands for a missing value as well as for a
// stored false.
bool CLIConfig::cidTest(QBJsonLockingData& config, int64_t cid, const BoolKey& key) {
    QBScopedLock lock(config);
    const QBJsonData* value = cidValue(config, cid, key.toString());
    if (value == nullptr) {
        return false;
    }
    if (!value->isBool()) {
        QBLOG(CLI_CONFIG, WARN, "Called CLIConfig::cidTest() on non-boolean value '", value->serialize(-1),
              "' at key '", key.toString(), "' in CID, '", static_cast<long long>(cid),
              "', returning false.");
        return false;
    }
    return value->asBool()->getValue();
}

// As in cidTest, the general value is not consulted; a result of 0 can mean missing, not a number,
// or a stored 0.
int64_t CLIConfig::cidCalc64(QBJsonLockingData& config, int64_t cid, const NumberKey& key) {
    QBScopedLock lock(config);
    const QBJsonData* value = cidValue(config, cid, key.toString());
    if (value == nullptr) {
        return 0;
    }
    if (!value->isNumber()) {
        QBLOG(CLI_CONFIG, WARN, "Called CLIConfig::cidCalc64() on non-numeric value '", value->serialize(-1),
              "' at key '", key.toString(), "' in CID, '", static_cast<long long>(cid),
              "', returning false.");
        return 0;
    }
    return QBJsonNumberToInt64(value->asNumber()->getValue());
}

// Asks about one fixed key, MapToCidZero: a customer whose section holds only other keys gives
// false. A value of any kind counts, so true does not promise a number to cidGetDouble.
bool CLIConfig::cidContains(QBJsonLockingData& config, int64_t cid) {
    QBScopedLock lock(config);
    return cidValue(config, cid, MapToCidZero.toString()) != nullptr;
}

// Reads the same fixed key as cidContains, which can tell a missing value from a stored 0. Each
// call takes the lock separately, so an import may come between the two.
double CLIConfig::cidGetDouble(QBJsonLockingData& config, int64_t cid) {
    QBScopedLock lock(config);
    const QBJsonData* value = cidValue(config, cid, MapToCidZero.toString());
    if (value == nullptr) {
        return 0;
    }
    if (!value->isNumber()) {
        QBLOG(CLI_CONFIG, WARN, "Called CLIConfig::cidGetDouble() on non-numeric value '",
              value->serialize(-1), "' at key '", MapToCidZero.toString(), "' in CID, '",
              static_cast<long long>(cid), "', returning 0.");
        return 0;
    }
    return value->asNumber()->getValue();
}

void CLIConfig::stringVectorFromJsonArray(QBJsonLockingData& config, const ArrayKey& key,
                                          std::vector<std::string>& out) {
    // Emptied before any check, so a missing key or one that is not an array leaves no old entries
    // with the caller.
    out.clear();
    QBScopedLock lock(config);
    QBJsonObject* object = config.getJsonObject();
    const QBJsonData* member = object != nullptr ? object->get(key.toString()) : nullptr;
    if (member == nullptr) {
        QBLOG(CLI_CONFIG, INFO, "Asked to vectorize client.ini key '", key.toString(),
              "', but couldn't find it in client.ini.");
        return;
    }
    if (!member->isArray()) {
        QBLOG(CLI_CONFIG, WARN, "Asked to vectorize client.ini key '", key.toString(),
              "', but wasn't an QBJsonArray.");
        return;
    }
    for (const QBJsonData* element : member->asArray()->getElements()) {
        // An element that is not a string is given as its JSON text, so the number 5 comes out as
        // "5" and no element is left out.
        out.push_back(element->isString() ? element->asString()->getValue() : element->serialize(-1));
    }
}

void CLIConfig::logData(QBJsonLockingData& config) {
    std::string text;
    {
        // The lock covers only the making of the text; splitting and logging work on the copy, so
        // a long dump does not hold up other users of the configuration.
        QBScopedLock lock(config);
        text = config.getJsonData()->serialize(0);
    }
    std::vector<std::string> blocks;
    QBSplitTextIntoBlocks(text, blocks);
    QBLOG(CLI_CONFIG, WARN, "CLIConfig dump:");
    for (const std::string& block : blocks) {
        QBLOG(CLI_CONFIG, WARN, block);
    }
}

std::string CLIConfig::getConfigurationVersion(QBJsonLockingData& config) {
    // One lock over all three reads keeps them from the same import; with a lock for each, an
    // import in between could mix old and new parts in one version.
    QBScopedLock lock(config);
    return CLIMakeConfigurationVersion(ClientBinId.getString(config), DeployId.getString(config),
                                       ClientIniKey.getString(config));
}
