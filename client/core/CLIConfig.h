// The client's configuration: the values of client.ini read into typed keys with defaults.
//
// The values live in one QBJsonLockingData holding a JSON object, owned by the client and
// shared with every component, which reads a value when it uses it. Members are named by the
// key; a number is a double, a string a string, a boolean a boolean, an array an array of
// strings. Lines of the form "<customer id>_<key>=<value>" are kept apart in the object
// "CID_INFO" (customer id as written -> key -> value) and seen only through the cid* readers.
//
// All operations take the configuration values as their first argument and keep no state of
// their own. Every message goes to the channel CLI_CONFIG.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "QBEnumeration.h"

class QBJsonLockingData;

class CLIConfig {
public:
    CLIConfig() = delete;

    // A configuration key: its name is its text in client.ini. The kind (the derived class)
    // decides how a value is parsed. Keys are static objects that register themselves by
    // name when they are made; the full set is in CLIConfigKeys.def.
    class Key : public QBEnumeration {
    public:
        using Registry = std::unordered_map<std::string, const Key*>;

        ~Key() override;

        // Whether the configuration holds a general value for the key.
        bool contains(QBJsonLockingData& config) const;

        // The key registered under exactly this name (case matters); null when none is.
        static const Key* find(const std::string& name);
        // Every registered key by name.
        static const Registry& registry();

    protected:
        explicit Key(const char* name);
    };

    class NumberKey : public Key {
    public:
        explicit NumberKey(const char* name) : Key(name) {}
        // The general value with the fraction dropped; 0 when absent.
        int64_t calc64(QBJsonLockingData& config) const;
        double getDouble(QBJsonLockingData& config) const;
    };

    class StringKey : public Key {
    public:
        explicit StringKey(const char* name) : Key(name) {}
        // The general value of the key; empty when absent.
        static void getString(const StringKey& key, QBJsonLockingData& config, std::string& out);
        std::string getString(QBJsonLockingData& config) const;
    };

    class BoolKey : public Key {
    public:
        explicit BoolKey(const char* name) : Key(name) {}
        // The general value; false when absent.
        bool test(QBJsonLockingData& config) const;
    };

    class ArrayKey : public Key {
    public:
        explicit ArrayKey(const char* name) : Key(name) {}
    };

    // The keys, e.g. CLIConfig::HttpLimit.
#define CLI_CONFIG_KEY(kind, name) static const kind##Key name;
#define CLI_CONFIG_KEY_DEFAULT(kind, name, value) static const kind##Key name;
#include "CLIConfigKeys.def"
#undef CLI_CONFIG_KEY
#undef CLI_CONFIG_KEY_DEFAULT

    // The name of the object that holds the per-customer values.
    static constexpr const char* CID_INFO = "CID_INFO";

    // Reads the file and replaces the whole configuration: defaults first, then the lines of
    // the file; then writes the result as path + ".json". False when the file cannot be read:
    // the values of an earlier import stay, and a configuration that holds nothing yet gets
    // the defaults, so that the client never runs with every limit at 0.
    static bool importFile(QBJsonLockingData& config, const std::string& path);
    // Stores the default of every key that has one.
    static void setDefaults(QBJsonLockingData& config);

    // Per-customer values (the customer id is looked up in decimal without leading zeros).
    // A value of another type logs a warning and reads as false or 0.
    static bool cidTest(QBJsonLockingData& config, int64_t cid, const BoolKey& key);
    static int64_t cidCalc64(QBJsonLockingData& config, int64_t cid, const NumberKey& key);
    // Whether, and which, MapToCidZero the customer's own lines set.
    static bool cidContains(QBJsonLockingData& config, int64_t cid);
    static double cidGetDouble(QBJsonLockingData& config, int64_t cid);

    // The elements of an array key's general value, in order: the text of a string element,
    // the compact JSON of any other. Empty (after a message) when absent or not an array.
    static void stringVectorFromJsonArray(QBJsonLockingData& config, const ArrayKey& key,
                                          std::vector<std::string>& out);

    // Logs the whole configuration as indented JSON at Warn, in blocks that fit a log line.
    static void logData(QBJsonLockingData& config);

    // "win_<ClientBinId>_<component version>-<DeployId>" when both are set, else ClientIniKey.
    static std::string getConfigurationVersion(QBJsonLockingData& config);
};
