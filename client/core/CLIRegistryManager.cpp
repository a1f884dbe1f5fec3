/*
 * Reads values from the logged-on user's registry hive and works out from them which proxy the
 * user's Internet settings name. Each read of that hive goes through readUserValue, which holds
 * the impersonation scope for just one lookup; CLIRegistryGet then shapes the result as text or
 * bytes, and CLIRegistryCalc as a number. CLIRegistryGetProxy builds on both and stops at the
 * first source that gives a proxy. The only state shared between calls is the atomic check count.
 * CLIRegistryDelete works on the machine hive and takes on no user.
 */
#include "CLIRegistryManager.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CLIRegistryBecomeUserIfNeeded.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBNetCheckProxyConnection.h"
#include "QBPlatformProxyDetect.h"
#include "QBPlatformRegistryStore.h"
#include "QBString.h"

namespace {

// What RegQueryValueEx returns when the value does not fit the buffer.
constexpr int kErrorMoreData = 234;
constexpr size_t kConnectionFlagsOffset = 8;
constexpr unsigned char kAutoDetectFlag = 0x08;

// Atomic because one thread may set it while another is in CLIRegistryGetProxy, which loads it
// once for each check.
std::atomic<int> g_proxyCheckCount{QB_PROXY_CONNECTION_CHECKS};

// Lowest byte first: 513 (0x0201) in 4 bytes gives 01 02 00 00. Shifting keeps the result
// independent of the machine's own byte order.
std::string littleEndian(uint64_t number, size_t bytes) {
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += static_cast<char>((number >> (8 * i)) & 0xFF);
    }
    return out;
}

// The bytes the value occupies in the registry (a string with its terminating NUL).
std::string storedBytes(const qbplatform::RegistryValue& value) {
    switch (value.type) {
        case qbplatform::RegistryValue::Type::String:
        case qbplatform::RegistryValue::Type::ExpandString:
        case qbplatform::RegistryValue::Type::MultiString:  // the last string's NUL, then the list's
            return value.text + '\0';
        case qbplatform::RegistryValue::Type::Dword:
            return littleEndian(value.number, 4);
        case qbplatform::RegistryValue::Type::Qword:
            return littleEndian(value.number, 8);
        case qbplatform::RegistryValue::Type::Binary:
            return value.text;
    }
    // Reached when the type is none of those above; the value then counts as having no bytes,
    // which CLIRegistryCalc turns into 0.
    return std::string();
}

// Reads a value of the user's hive; 0 or the error of the store (ENOENT for a missing key or
// value, which is also ERROR_FILE_NOT_FOUND's number).
int readUserValue(const std::string& path, const std::string& name, qbplatform::RegistryValue& value,
                  bool& keyOpened) {
    // Must be made before the store is used and live until getValue has returned, since
    // CurrentUser means the logged-on user's hive only while this scope lasts.
    CLIRegistryBecomeUserIfNeeded asUser(HKEY_CURRENT_USER);
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    // Reported apart from the error so that CLIRegistryCalc can stay silent about a missing key
    // yet log a value that could not be read.
    keyOpened = store.keyExists(qbplatform::RegistryHive::CurrentUser, path);
    if (!keyOpened) {
        return ENOENT;
    }
    return store.getValue(qbplatform::RegistryHive::CurrentUser, path, name, value);
}

// The text after the entry's "scheme=" up to the next ";" or the end.
std::string entryAddress(const std::string& setting, size_t entry, size_t prefixLength) {
    // In "http=a:1;https=b:2" the http entry starts at 0, so the address runs from 5 up to the ";"
    // at 8: "a:1". The https entry starts at 9 and has no ";" after it, so the rest from 15 is
    // taken: "b:2".
    const size_t start = entry + prefixLength;
    const size_t end = setting.find(';', start);
    return setting.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The address that a ProxyServer value names for web traffic: SOCKS first, then https, then
// http, else a value without any "=" as a whole; nothing for entries of other schemes only.
std::string pickManualProxy(const std::string& setting) {
    // The order of these tests decides, not the order in the string: "http=a:1;socks=b:2" gives
    // "$b:2".
    size_t at = setting.find("socks=");
    if (at != std::string::npos) {
        return "$" + entryAddress(setting, at, 6);
    }
    at = setting.find("https=");
    if (at != std::string::npos) {
        return entryAddress(setting, at, 6);
    }
    at = setting.find("http=");
    if (at != std::string::npos) {
        return entryAddress(setting, at, 5);
    }
    // A bare "a:1" is taken as it stands, while "ftp=a:21" has a "=" but no entry used here and
    // ends as "", a direct connection.
    if (setting.find('=') == std::string::npos) {
        return setting;
    }
    return std::string();
}

// Writes proxy only on success, so the next source still starts from the empty string that
// CLIRegistryGetProxy set.
bool manualPacUrl(std::string& proxy) {
    const std::string url = CLIRegistryGet(CLI_INTERNET_SETTINGS_PATH, "AutoConfigURL");
    if (!QBIsHttpUrl(url)) {
        return false;
    }
    QBLOG(CLI_REGISTRY_MANAGER, INFO, "Using manually entered PAC URL: ", url);
    proxy = url;
    return true;
}

// A result that is no http or https URL, a search without result and an error are logged
// differently, but all give false so that the manual proxy gets its turn.
bool detectedPacUrl(std::string& proxy) {
    if (!CLIRegistryProxyAutoDetect()) {
        return false;
    }
    std::string url;
    const int error = qbplatform::detectAutoProxyConfigUrl(url);
    if (error == 0) {
        if (QBIsHttpUrl(url)) {
            QBLOG(CLI_REGISTRY_MANAGER, INFO, "Using automatically detected PAC URL: ", url);
            proxy = url;
            return true;
        }
        QBLOG(CLI_REGISTRY_MANAGER, INFO,
              "Automatically detected PAC URL has an invalid format, ignoring: ", url);
    } else if (error == qbplatform::kErrorAutodetectionFailed) {
        QBLOG(CLI_REGISTRY_MANAGER, INFO, "Auto-detection failed to find any PAC URLs.");
    } else {
        QBLOG(CLI_REGISTRY_MANAGER, WARN, "WinHttpDetectAutoProxyConfigUrl failed: ", error);
    }
    return false;
}

}  // namespace

std::string CLIRegistryGet(const std::string& path, const std::string& name) {
    QBEXPECT(CLI_REGISTRY_MANAGER, !path.empty());
    qbplatform::RegistryValue value;
    bool keyOpened = false;
    const int error = readUserValue(path, name, value, keyOpened);
    if (!keyOpened || error == ENOENT) {
        return std::string();
    }
    if (error != 0) {
        QBLOG(CLI_REGISTRY_MANAGER, WARN, "RegQueryValueEx(path '", path, "', name '", name, "') failed");
        return std::string();
    }
    if (value.type == qbplatform::RegistryValue::Type::String) {
        // Without a NUL, find gives npos and substr takes the whole text.
        return value.text.substr(0, value.text.find('\0'));
    }
    return storedBytes(value);
}

uint32_t CLIRegistryCalc(const std::string& path, const std::string& name) {
    // The check texts are logged as written.
    // clang-format off
    QBEXPECT(CLI_REGISTRY_MANAGER, !path.empty( ));
    QBEXPECT(CLI_REGISTRY_MANAGER, !name.empty( ));
    // clang-format on
    qbplatform::RegistryValue value;
    bool keyOpened = false;
    int error = readUserValue(path, name, value, keyOpened);
    if (!keyOpened) {
        return 0;
    }
    uint32_t number = 0;
    if (error == 0) {
        const std::string bytes = storedBytes(value);
        // Too many bytes are an error, not cut down: a Qword has 8 and so gives 0 whatever its
        // number.
        if (bytes.size() > 4) {
            error = kErrorMoreData;
        } else {
            for (size_t i = 0; i < bytes.size(); ++i) {
                // A Dword of 1 gives 1, but the string "1" is stored as 31 00 and gives 0x31,
                // which is 49. The cast to unsigned char keeps bytes from 0x80 up from spreading
                // their sign into the higher bits.
                number |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
            }
        }
    }
    // A missing ProxyEnable simply means 0 and is not worth a warning, as it is read whenever no
    // PAC URL is found.
    if (error != 0 && !(error == ENOENT && name == "ProxyEnable")) {
        QBLOG(CLI_REGISTRY_MANAGER, WARN, "Failed to read registry key: ", name,
              ", error: ", std::strerror(error));
    }
    return error == 0 ? number : 0;
}

bool CLIRegistryProxyAutoDetect() {
    const std::string settings = CLIRegistryGet(CLI_INTERNET_CONNECTIONS_PATH, "DefaultConnectionSettings");
    // The size is tested first because a missing value reads as "", and byte 8 exists only from 9
    // bytes on.
    if (settings.size() > kConnectionFlagsOffset &&
        (static_cast<unsigned char>(settings[kConnectionFlagsOffset]) & kAutoDetectFlag) != 0) {
        QBLOG(CLI_REGISTRY_MANAGER, INFO, "Proxy auto-detection is enabled.");
        return true;
    }
    QBLOG(CLI_REGISTRY_MANAGER, INFO, "Proxy auto-detection is not enabled.");
    return false;
}

bool CLIRegistryGetProxy(std::string& proxy) {
    proxy.clear();
    // The manual URL is tried first, so detection is skipped when it succeeds; neither of the two
    // depends on ProxyEnable.
    if (manualPacUrl(proxy) || detectedPacUrl(proxy)) {
        return true;
    }
    if (CLIRegistryCalc(CLI_INTERNET_SETTINGS_PATH, "ProxyEnable") == 0) {
        QBLOG(CLI_REGISTRY_MANAGER, INFO,
              "ProxyEnable is not set, not attempting to check for manual proxy entries.");
        return false;
    }
    proxy = pickManualProxy(CLIRegistryGet(CLI_INTERNET_SETTINGS_PATH, "ProxyServer"));
    if (!proxy.empty()) {
        // The check can empty proxy when the address accepts no connection, which is why it is
        // tested again afterwards.
        QBNetCheckProxyConnection(proxy, g_proxyCheckCount.load());
        if (!proxy.empty()) {
            QBLOG(CLI_REGISTRY_MANAGER, INFO, "Using manually entered proxy setting: ", proxy);
        }
    }
    // True when a proxy was found, as for the PAC URLs above.
    return !proxy.empty();
}

bool CLIRegistryDelete(const std::string& path, const std::string& name) {
    // The check text is logged as written.
    // clang-format off
    QBEXPECT(CLI_REGISTRY_MANAGER, !path.empty( ));
    // clang-format on
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    // With the key made sure of, the result rests on deleteValue alone.
    if (store.createKey(qbplatform::RegistryHive::LocalMachine, path) != 0) {
        return false;
    }
    return store.deleteValue(qbplatform::RegistryHive::LocalMachine, path, name) == 0;
}

void CLIRegistrySetProxyCheckCount(int checks) {
    g_proxyCheckCount = checks > 0 ? checks : QB_PROXY_CONNECTION_CHECKS;
}
