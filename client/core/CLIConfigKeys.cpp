// The key objects, their registry and the defaults, all from CLIConfigKeys.def. The registry
// lives in this file so that any use of it links the key definitions in.
#include <string>

#include "CLIConfig.h"
#include "QBJsonLockingData.h"
#include "QBLogFilterTokens.h"

namespace {

CLIConfig::Key::Registry& keyRegistry() {
    static CLIConfig::Key::Registry* registry =
        new CLIConfig::Key::Registry();  // lives as long as the process
    return *registry;
}

void storeDefault(QBJsonLockingData& config, const CLIConfig::NumberKey& key, double value) {
    config.setDouble(key.toString(), value);
}

void storeDefault(QBJsonLockingData& config, const CLIConfig::BoolKey& key, bool value) {
    config.setBool(key.toString(), value);
}

void storeDefault(QBJsonLockingData& config, const CLIConfig::StringKey& key, const std::string& value) {
    config.setString(key.toString(), value);
}

}  // namespace

CLIConfig::Key::Key(const char* name) : QBEnumeration(name) {
    // A second key of the same name is not entered; the table test finds it by the count.
    keyRegistry().emplace(toString(), this);
}

CLIConfig::Key::~Key() = default;

const CLIConfig::Key* CLIConfig::Key::find(const std::string& name) {
    const Registry& registry = keyRegistry();
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

const CLIConfig::Key::Registry& CLIConfig::Key::registry() {
    return keyRegistry();
}

#define CLI_CONFIG_KEY(kind, name) const CLIConfig::kind##Key CLIConfig::name(#name);
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) const CLIConfig::kind##Key CLIConfig::name(#name);
#include "CLIConfigKeys.def"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT

void CLIConfig::setDefaults(QBJsonLockingData& config) {
#define CLI_CONFIG_KEY(kind, name)
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) storeDefault(config, CLIConfig::name, value);
#include "CLIConfigKeys.def"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT
}
