// The replacement steps of the self-update: the library named by client.ini (checkVersion)
// and the user-interface program (updateUiTool). Inside the steps a refusal is thrown as a
// text and caught at the end, where it becomes the error text and a warning.
#include "CLIEscapeHatchUpdate.h"

#include <unistd.h>

#include "CLIConfig.h"
#include "CLIConfigServer.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "QBContentServer.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformUtf16Count.h"
#include "QBString.h"
#include "QBUpdateKey.h"

namespace CLIEscapeHatch {

namespace {

// The longest ServiceDll path, in UTF-16 units with the terminator.
constexpr size_t kMaxServiceDllUnits = 260;

// The texts of one kind of download, library or user-interface program.
struct DownloadTexts {
    const char* noUrl;
    const char* noSignature;
    const char* notDownloaded;
    const char* badSignature;
    const char* notWritten;
    const char* unknown;
};

constexpr DownloadTexts kLibraryTexts = {
    "Unable to get ClientDLLURL, not upgrading",
    "No client signature. Not upgrading",
    "Didn't download the new file successfully.",
    "Downloaded the new file, but failed sig verification. Not upgrading",
    "Couldn't write new binary to disk, not upgrading.",
    "Unknown Error during DLL upgrade.",
};

constexpr DownloadTexts kUiToolTexts = {
    "Unable to get uiToolURL, not upgrading",
    "No ui tool signature. Not upgrading ui tool",
    "Didn't download the new ui tool successfully.",
    "Downloaded the new ui tool, but failed sig verification. Not upgrading",
    "Couldn't write new ui tool to disk, not upgrading.",
    "Unknown Error during ui tool upgrade.",
};

// A refusal inside the replacement steps.
struct Refusal {
    std::string text;
};

std::string currentFolder() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return "./";
    }
    std::string folder = buffer;
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// The expected digest that the signature of client.ini opens to; a missing signature is
// refused.
std::string _expectedDigest(const UpdateEnvironment& environment, const std::string& signatureHex,
                            const DownloadTexts& texts) {
    if (signatureHex.empty()) {
        throw Refusal{texts.noSignature};
    }
    std::string signature;
    if (!QBUpdateKey::hexToBytes(signatureHex, signature)) {
        signature.clear();  // opens to nothing, so nothing verifies
    }
    return publicKeyDecrypt(signature, environment.publicKey);
}

// Makes the file at path hold what the signature promises: kept when it does already,
// otherwise downloaded, checked and written. skipLineAtWarn: how the kept file is logged.
void _fetchVerifiedFile(const std::string& url, const std::string& path, const std::string& name,
                        const std::string& expected, const std::string& stage, const std::string& guid,
                        const std::string& proxy, QBUrlCredentialsManager* credentials, int mode,
                        bool skipLineAtWarn, const DownloadTexts& texts) {
    if (verifyFileSha1(path, expected)) {
        if (skipLineAtWarn) {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Skipping download of ", name, " as it already exists on disk.");
        } else {
            QBLOG(CLI_ESCAPE_HATCH, INFO, "Skipping download of ", name, " as it already exists on disk.");
        }
        return;
    }
    std::string body;
    if (!sendHttpRequest(url, guid, "", stage, proxy, credentials, body, kBinaryMaxBytes, kBinaryFetchMaxUsec)) {
        throw Refusal{texts.notDownloaded};
    }
    if (!verifySha1(body, expected)) {
        throw Refusal{texts.badSignature};
    }
    // Through a temporary file and a rename: a running program keeps its old file, and no
    // half-written file ever has the final name.
    if (!QBFileSaveAtomic(path, body, mode)) {
        throw Refusal{texts.notWritten};
    }
}

// Writes one ServiceDll value when its key exists; false when it exists and the value could
// not be written. written is set when the value was written.
bool _writeServiceDll(const qbplatform::RegistryStore& store, const char* key, const std::string& path,
                      bool& written) {
    if (!store.keyExists(qbplatform::RegistryHive::LocalMachine, key)) {
        return true;
    }
    const int code = store.setValue(qbplatform::RegistryHive::LocalMachine, key, kServiceDllValue,
                                    qbplatform::RegistryValue::expandString(path));
    if (code != 0) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Couldn't write ", kServiceDllValue, " under '", key, "' [",
              QBLog::errorMessageLibC(), "]");
        return false;
    }
    written = true;
    return true;
}

// Points the service at the new library: ServiceDll under the service's Parameters key (and the
// former service's when it exists), then the names of the new and the previous library under
// the user's settings key (else the machine's). Keys are opened, never created. False when no
// ServiceDll could be written, since a restart would then load the old library again.
bool _registerLibrary(const UpdateEnvironment& environment, const std::string& name) {
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    const std::string path = environment.libraryFolder + name;
    bool written = false;
    bool failed = false;
    if (!qbplatform::fitsUtf16Buffer(path, kMaxServiceDllUnits)) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Unicode conversion of ServiceDll path '", path, "' failed.");
        failed = true;
    } else {
        failed = !_writeServiceDll(store, kServiceParametersKey, path, written);
        failed = !_writeServiceDll(store, kLegacyServiceParametersKey, path, written) || failed;
    }
    if (failed || !written) {
        return false;
    }
    for (const qbplatform::RegistryHive hive :
         {qbplatform::RegistryHive::CurrentUser, qbplatform::RegistryHive::LocalMachine}) {
        if (!store.keyExists(hive, kLibrarySettingsKey)) {
            continue;
        }
        store.setValue(hive, kLibrarySettingsKey, kPreviousClientLibraryValue,
                       qbplatform::RegistryValue::string(environment.runningLibrary));
        store.setValue(hive, kLibrarySettingsKey, kClientLibraryValue, qbplatform::RegistryValue::string(name));
        break;
    }
    return true;
}

// Steps 5 to 12 of checkVersion: true when the new library is registered.
bool _installLibrary(const UpdateEnvironment& environment, const std::string& text, const std::string& url,
                     const std::string& stage, const std::string& guid, const std::string& proxy,
                     QBUrlCredentialsManager* credentials, std::string& libraryName, std::string& error) {
    const std::string& running = environment.runningLibrary;
    if (url.empty()) {
        throw Refusal{kLibraryTexts.noUrl};
    }
    std::string host;
    std::string path;
    std::string name;
    bool https = false;
    if (!splitUrl(url, host, path, name, https)) {
        throw Refusal{"Unable to parse client URL, not upgrading."};
    }
    if (running == std::string(kLibraryBaseName) + kLibrarySuffix) {
        throw Refusal{"using debug DLL name, not upgrading."};
    }
    if (QBStartsWithI(running, name)) {
        return false;  // the library that client.ini names is running
    }
    const std::string expected =
        _expectedDigest(environment, getIniValue(CLIConfig::ClientDLLSig, text), kLibraryTexts);
    const std::string file = environment.libraryFolder + name;
    _fetchVerifiedFile(url, file, name, expected, stage, guid, proxy, credentials, -1, true, kLibraryTexts);
    if (!environment.testLoad || !environment.testLoad(file)) {
        return false;
    }
    if (!_registerLibrary(environment, name)) {
        error = "Couldn't register " + name + " as the service library, not upgrading.";
        QBLOG(CLI_ESCAPE_HATCH, WARN, error);
        return false;
    }
    libraryName = name;
    return true;
}

// Runs a replacement step, turning its refusals into the error text and a warning.
template <typename Step>
bool _runStep(const DownloadTexts& texts, std::string& error, Step step) {
    try {
        return step();
    } catch (const Refusal& refusal) {
        error = refusal.text;
        QBLOG(CLI_ESCAPE_HATCH, WARN, error);
    } catch (...) {
        error = texts.unknown;
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Got unknown exception type. Continuing as if we got a string.");
    }
    return false;
}

}  // namespace

UpdateEnvironment defaultUpdateEnvironment() {
    UpdateEnvironment environment;
    environment.runningLibrary = getModulePath(false);
    environment.libraryFolder = getModulePath(true);
    if (environment.libraryFolder.empty()) {
        environment.libraryFolder = currentFolder();
    }
    environment.configFile = kConfigFile;
    environment.publicKey = QBUpdateKey::publicKeyDer(isQA());
    environment.testLoad = testLoadLibrary;
    return environment;
}

bool checkVersion(const std::string& text, const std::string& stage, const std::string& guid, int64_t delay,
                  const std::string& proxy, QBUrlCredentialsManager* credentials, std::string& libraryName,
                  std::string& error) {
    return checkVersion(defaultUpdateEnvironment(), text, stage, guid, delay, proxy, credentials, libraryName,
                        error);
}

bool checkVersion(const UpdateEnvironment& environment, const std::string& text, const std::string& stage,
                  const std::string& guid, int64_t delay, const std::string& proxy,
                  QBUrlCredentialsManager* credentials, std::string& libraryName, std::string& error) {
    error.clear();
    libraryName.clear();
    if (text.empty()) {
        error = std::string(kConfigFile) + " was empty!";
        QBLOG(CLI_ESCAPE_HATCH, WARN, error);
        return false;
    }
    const std::string url =
        contentHostUrl(getIniValue(CLIConfig::ClientDLLURL, text), getIniBool(CLIConfig::EnableQ731, text));
    if (!QBFileSaveAtomic(environment.configFile, text)) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Unable to save ", kConfigFile, " to disk with client URL '", url, "'", " [",
              QBLog::errorMessageLibC(), "]");
        return false;
    }
    const int64_t newDelay = getIniNumber(CLIConfig::DelayUpgradeAtStartupSec, text);
    if (newDelay < 0) {
        delay = newDelay;
    }
    if (delay > 0) {
        QBLOG(KEY_EVENTS, INFO, "Client upgrade delayed ", static_cast<long long>(delay), " seconds.");
        return false;
    }
    return _runStep(kLibraryTexts, error, [&] {
        return _installLibrary(environment, text, url, stage, guid, proxy, credentials, libraryName, error);
    });
}

bool updateUiTool(const std::string& text, const std::string& stage, const std::string& guid,
                  const std::string& proxy, std::string& error) {
    return updateUiTool(defaultUpdateEnvironment(), text, stage, guid, proxy, error);
}

bool updateUiTool(const UpdateEnvironment& environment, const std::string& text, const std::string& stage,
                  const std::string& guid, const std::string& proxy, std::string& error) {
    error.clear();
    return _runStep(kUiToolTexts, error, [&] {
        const std::string url =
            contentHostUrl(getIniValue(CLIConfig::UIToolURL, text), getIniBool(CLIConfig::EnableQ731, text));
        if (url.empty()) {
            throw Refusal{kUiToolTexts.noUrl};
        }
        const std::string expected =
            _expectedDigest(environment, getIniValue(CLIConfig::UIToolSig, text), kUiToolTexts);
        _fetchVerifiedFile(url, environment.libraryFolder + kUiToolFile, kUiToolFile, expected, stage, guid, proxy,
                           nullptr, 0755, false, kUiToolTexts);
        return true;
    });
}

std::string contentHostUrl(const std::string& url, bool enabled) {
    const size_t scheme = url.find("://");
    if (!enabled || scheme == std::string::npos) {
        return url;
    }
    std::string result = url;
    result.insert(scheme + 3, QBContentServer::getServer() + "/");
    return result;
}

}  // namespace CLIEscapeHatch
