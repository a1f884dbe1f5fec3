/*
 * Works out where client.ini is fetched from and what a request carries. The base address comes
 * from the environment or the registry, the staging key and the QA flag from small files in the
 * library's folder, and the GUID from a file opened by its bare name. getConfigUrl joins base,
 * flag and key into an address, while addDownloadParameters adds the query to whichever URL its
 * caller passes. Nothing is cached: a changed file or setting counts from the next call on.
 */
#include "CLIConfigServer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "CLIConfig.h"
#include "CLIConfigurationVersion.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBLog.h"
#include "QBPlatformRegistryStore.h"
#include "QBString.h"
#include "QBUrl.h"

namespace {

constexpr const char* kConfigPath = "conf/client_ini.html";
constexpr const char* kStagingConfigPath = "staging/conf/client_ini.html";
constexpr const char* kNoGuid = "00000000000000000000000000000000";
constexpr const char* kBadGuid = "00000000000000000000000000000001";

bool isStagingKeyCharacter(char c) {
    // The cast matters for bytes above 127: a negative char passed to isalnum is undefined
    // behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Whether the URL carries the query parameter: its name with "?" or "&" in front and "="
// behind.
bool hasParameter(const std::string& url, const std::string& name) {
    // Matching the separator and the "=" keeps longer names apart: "rand" is found neither in
    // "?random=1" nor in "?brand=2".
    return url.find("?" + name + "=") != std::string::npos || url.find("&" + name + "=") != std::string::npos;
}

void appendParameter(std::string& url, const std::string& name, const std::string& value) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url.append(name).append("=").append(QBUrlEncode(value));
}

std::string libraryFolderFile(const char* name) {
    return CLIEscapeHatch::getModulePath(true) + name;
}

}  // namespace

namespace CLIEscapeHatch {

std::string getConfigServerBase(bool qa) {
    std::string base;
    const char* variable = std::getenv(qa ? kConfigServerQaVariable : kConfigServerVariable);
    // A variable that is set but empty counts as unset, so the registry is still asked.
    if (variable != nullptr && *variable != '\0') {
        base = variable;
    } else {
        const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
        qbplatform::RegistryValue value;
        if (store.getValue(qbplatform::RegistryHive::LocalMachine, kSettingsKey,
                           qa ? kConfigServerQaValue : kConfigServerValue, value) == 0 &&
            value.type == qbplatform::RegistryValue::Type::String) {
            base = value.text;
        }
    }
    // An empty base stays empty, because getConfigUrl takes emptiness to mean that no server is
    // set; a lone "/" would pass for an address.
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base;
}

std::string getConfigUrl(std::string* stagingKey) {
    QBASSERT(CLI_ESCAPE_HATCH, stagingKey);
    *stagingKey = getStagingKey();
    const std::string base = getConfigServerBase(isQA());
    if (base.empty()) {
        return "";
    }
    return base + (stagingKey->empty() ? kConfigPath : kStagingConfigPath);
}

std::string getStagingKey() {
    FILE* file = QBFileOpen(libraryFolderFile(kStagingKeyFile), "rb");
    if (file == nullptr) {
        return "";
    }
    // Room for the 100 characters that fscanf may store plus the terminating zero. The %s
    // conversion skips leading white space and stops at the next, so a line end after the key does
    // no harm.
    char token[101] = {};
    const int read = std::fscanf(file, "%100s", token);
    std::fclose(file);
    if (read != 1) {
        return "";
    }
    const std::string key = token;
    for (char c : key) {
        if (!isStagingKeyCharacter(c)) {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Staging key [", key, "] from file [", kStagingKeyFile,
                  "] contains invalid characters (matches regex /", "[^\\w.]", "/).  Ignoring.");
            return "";
        }
    }
    return key;
}

bool isQA() {
    FILE* file = QBFileOpen(libraryFolderFile(kQaFile), "rb");
    if (file == nullptr) {
        return false;
    }
    int value = 0;
    const int read = std::fscanf(file, "%d", &value);
    std::fclose(file);
    return read == 1 && value != 0;
}

std::string getGuid() {
    FILE* file = QBFileOpen(std::string(kGuidFile), "rb");
    if (file == nullptr) {
        return kNoGuid;
    }
    char buffer[32];
    const size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    // The buffer has no terminating zero, so the length must be passed. Whatever follows the first
    // 32 bytes, such as a line end, is not looked at.
    const std::string guid(buffer, read);
    if (read < sizeof buffer || guid.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return kBadGuid;
    }
    return guid;
}

std::string addDownloadParameters(const std::string& url, const std::string& guid,
                                  const std::string& stagingKey, const std::string& stage, int randomNumber,
                                  const std::string& iniKey) {
    std::string result = url;
    if (result.find("?guid") == std::string::npos) {
        appendParameter(result, "guid", guid);
    }
    if (!stagingKey.empty() && !hasParameter(result, "stagingKey")) {
        appendParameter(result, "stagingKey", stagingKey);
    }
    if (!hasParameter(result, "stage")) {
        appendParameter(result, "stage", stage);
    }
    if (!hasParameter(result, "rand")) {
        appendParameter(result, "rand", std::to_string(randomNumber));
    }
    if (!iniKey.empty() && !hasParameter(result, "iniKey")) {
        appendParameter(result, "iniKey", iniKey);
    }
    return result;
}

std::string makeUserAgent(const std::string& clientId) {
    return std::string(kProductName) + " (" + clientId + ") " + CLI_PLATFORM_WORD;
}

bool splitUrl(const std::string& url, std::string& host, std::string& path, std::string& fileName,
              bool& https) {
    size_t schemeEnd;
    if (url.rfind("https://", 0) == 0) {
        https = true;
        schemeEnd = 8;
    } else if (url.rfind("http://", 0) == 0) {
        schemeEnd = 7;
    } else {
        return false;
    }
    const size_t slash = url.find('/', schemeEnd);
    const size_t last = url.find_last_of("/=");
    if (slash == std::string::npos || last == std::string::npos) {
        return false;
    }
    host = url.substr(schemeEnd, slash - schemeEnd);
    path = url.substr(slash);
    fileName = url.substr(last + 1);
    return true;
}

}  // namespace CLIEscapeHatch
