/*
 * Puts the service on the machine and records which applications use it. ov_install checks its
 * arguments and runs one Installation object: when the client already answers, the EULA and the
 * registration remain; otherwise the fresh steps run in a fixed order, each leaning on members
 * that earlier ones filled (folder, guid, client.ini text, library name). A failing step sets the
 * thread's error and returns false, which ends the chain and becomes -1 in run(). Once the upload
 * URL is known, the log is uploaded after success and failure alike. _ov_downloadAndWrite takes
 * one program from its client.ini key to a checked file.
 */
#include "OvInstaller.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "OvAppRegistryLock.h"
#include "OvFile.h"
#include "OvGuid.h"
#include "OvHealthCheck.h"
#include "OvHttp.h"
#include "OvInstallDir.h"
#include "OvInstallerLog.h"
#include "OvInternet.h"
#include "OvLastError.h"
#include "OvReplaceFile.h"
#include "OvRequests.h"
#include "OvRunHidden.h"
#include "OvServiceSetup.h"
#include "OvSignature.h"
#include "OvText.h"
#include "PlatformUtf8.h"
#include "QBContentServer.h"
#include "QBPlatformRegistryStore.h"
#include "ov_api.h"

namespace {

constexpr const char* kInstallFunction = "ov_install";
constexpr const char* kClientIniName = "client.ini";
constexpr const char* kAppRegistryName = "appregistry.dat";
constexpr const char* kConfigPath = "conf/client_ini.html?guid=";
// 121 checks with a pause between neighbours make 120 pauses of 1000 ms, so the wait lasts about
// two minutes plus the time the checks themselves take.
constexpr int kHealthChecks = 121;
constexpr int kHealthCheckPauseMs = 1000;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;
constexpr mode_t kFolderMode = 0755;

// The codes of failures that name a URL, path or key, and the plain codes used without a detail
// buffer.
constexpr int kErrorPortBlocked = 14;
constexpr int kErrorDownloadFailed = 15;
constexpr int kErrorWriteFailed = 16;
constexpr int kErrorKeyNotFound = 17;
constexpr int kErrorOpenFailed = 19;
constexpr int kErrorSeekFailed = 20;
constexpr int kErrorVerificationFailed = 21;
// Reported through _fail, as kErrorPortBlocked is, with or without a detail buffer: neither
// failure has a text to name.
constexpr int kErrorStartingClient = 9;

// Sets and answers detailCode with text copied into the caller's detail buffer when there is
// one, else plainCode.
int failNaming(const ov_options* options, int detailCode, int plainCode, const std::string& text) {
    // A failed download, for instance, gives 15 and the URL when there is a detail buffer, but
    // kOvErrorNetwork and no text when there is none. The returned code is always the one left in
    // the thread's error.
    if (options != nullptr && options->detail != nullptr) {
        _ov_copyDetail(options->detail, text.c_str());
        _ov_setLastErrorDetail(detailCode, text.c_str());
        return detailCode;
    }
    _ov_setLastError(plainCode);
    return plainCode;
}

// A client.ini value, "" when the key is missing (or memory ran out).
std::string iniValue(const char* clientIni, const char* key) {
    const OvOwnedText value = _ov_own(_ov_lineValue(clientIni, key));
    return value ? std::string(value.get()) : std::string();
}

// Tells a key that is present with an empty value from a missing one; iniValue returns "" for
// both.
bool hasIniValue(const char* clientIni, const char* key) {
    return static_cast<bool>(_ov_own(_ov_lineValue(clientIni, key)));
}

bool isUtf8(const std::string& text) {
    size_t at = 0;
    char32_t ignored;
    while (at < text.size()) {
        // The loop relies on the decoder to move the position past each character. An empty text
        // counts as valid.
        if (!PlatformUtf8Decode(text, at, ignored)) {
            return false;
        }
    }
    return true;
}

// A name that replaces a file of the folder and nothing else.
bool usableFileName(const std::string& name) {
    // These three tests are enough because _ov_programFileName cuts behind the last "/", so a name
    // it returns holds no separator.
    return !name.empty() && name != "." && name != "..";
}

// One ov_install call, its steps as helpers in the order they run. Every helper that fails has
// set the thread's error and logged why.
class Installation {
public:
    // Keeps the caller's pointers without copying the texts, so they must stay valid until run()
    // returns. ov_install meets that by making and running the object in one expression.
    Installation(const char* appId, int32_t eulaId, const char* eulaName, const ov_options* options)
        : m_appId(appId), m_eulaId(eulaId), m_eulaName(eulaName), m_options(options) {}

    int run() {
        // Preset so that a failure which sets no code of its own still leaves one behind;
        // _registerApplication replaces it on success.
        _ov_setLastError(kOvErrorInternal);
        _progress(5);
        // The log lives in this folder, so without it there is nothing to write to or upload, and
        // the call ends at once.
        if (!_ov_installDir(m_folder)) {
            return -1;
        }
        _progress(10);
        bool done;
        // A client that answers needs no programs and no service setup, so only the application's
        // id is added; progress then jumps from 10 to 90.
        if (_ov_isClientRunning()) {
            _acceptEula();
            done = _registerApplication();
        } else {
            done = _freshInstall() && _registerApplication();
        }
        // The flag is still false when the client was already running or when the chain ended
        // before _readUploadUrl succeeded. The upload restores the thread's error, so the code of
        // a failed step survives it.
        if (m_uploadUrlKnown) {
            _ov_uploadLogs(m_uploadUrl.c_str(), m_guid.c_str());
        }
        return done ? 0 : -1;
    }

private:
    void _progress(int percentage) const {
        // The callback itself is not tested, because ov_install refuses options that lack one.
        if (m_options != nullptr) {
            m_options->progressCallback(percentage, 0);
        }
    }

    bool _fail(int code) const {
        _ov_setLastError(code);
        return false;
    }

    std::string _path(const char* fileName) const { return m_folder + "/" + fileName; }

    bool _freshInstall() {
        // The order matters: the folder must exist before guid.ini and the log can be written in
        // it, the guid completes the client.ini URL, and the upload URL is read before the save so
        // that a failed save already gets its log uploaded. The first failure skips the rest.
        if (!_createFolder() || !_loadGuid() || !_fetchClientIni() || !_readUploadUrl() ||
            !_saveClientIni() || !_downloadPrograms()) {
            return false;
        }
        _acceptEula();
        return _registerService() && _startService() && _waitForService();
    }

    bool _createFolder() {
        // Checked before mkdir, so a name that is not valid UTF-8 leaves no new folder behind.
        if (!isUtf8(m_folder)) {
            return _fail(kOvErrorPlatform);
        }
        // One level; an existing folder is fine and keeps its mode.
        if (::mkdir(m_folder.c_str(), kFolderMode) == 0) {
            ::chmod(m_folder.c_str(), kFolderMode);  // whatever the caller's umask
        }
        return true;
    }

    bool _loadGuid() {
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Starting Installation");
        if (!_ov_generateGuid(_path(kOvGuidFileName).c_str(), m_guid)) {
            return _fail(kOvErrorMemory);
        }
        m_agent = std::string("Quillbrae Installer win ") + m_appId;
        _progress(15);
        return true;
    }

    bool _fetchClientIni() {
        const std::string base = _ov_configServerBase();
        // rfind from position 0 matches only at the beginning of the text. With no server
        // configured the base is "" and fails here too. The error is the plain one, as there is no
        // full URL to name yet.
        if (base.rfind("https://", 0) != 0) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Failed in downloading client.ini");
            return _fail(kOvErrorNetwork);
        }
        const std::string url = base + kConfigPath + m_guid;
        size_t length = 0;
        const OvOwnedText body =
            _ov_own(_ov_httpDownload(url.c_str(), m_agent.c_str(), &length, nullptr, 0, 0));
        if (!body || length == 0) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Failed in downloading client.ini");
            failNaming(m_options, kErrorDownloadFailed, kOvErrorNetwork, url);
            return false;
        }
        // Copied by its length, so _saveClientIni writes exactly the bytes that were received.
        m_clientIni.assign(body.get(), length);
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Downloaded client.ini");
        return true;
    }

    bool _readUploadUrl() {
        const OvOwnedText uploadUrl = _ov_own(_ov_lineValue(m_clientIni.c_str(), "LogfileUploadURL="));
        // The key is required: without it the chain ends here and run() uploads nothing.
        if (!uploadUrl) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Log Server address not found in client.ini");
            return _fail(kOvErrorConfigFile);
        }
        m_uploadUrl = uploadUrl.get();
        m_uploadUrlKnown = true;
        return true;
    }

    bool _saveClientIni() {
        const std::string path = _path(kClientIniName);
        // Saved before the programs are fetched, so the new client.ini stays in the folder even
        // when a later download fails.
        if (!_ov_replaceFile(path.c_str(), m_clientIni.data(), m_clientIni.size(), kDataMode)) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Failed in saving client.ini");
            failNaming(m_options, kErrorWriteFailed, kOvErrorDiskIo, path);
            return false;
        }
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Saved client.ini at location %s ", path.c_str());
        return true;
    }

    bool _downloadPrograms() {
        const char* ini = m_clientIni.c_str();
        // Only the exact text "true" switches the routing on; a missing key, "True" or "1" leaves
        // the program URLs as they are.
        const bool contentDelivery = iniValue(ini, "EnableQ731=") == "true";
        // A key with an empty value passes this test and the file name test below;
        // _ov_downloadAndWrite then refuses it with the same code.
        if (!hasIniValue(ini, "ClientDLLURL=")) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Binary path not found in client.ini");
            failNaming(m_options, kErrorKeyNotFound, kOvErrorConfigFile, "ClientDLLURL=");
            return false;
        }
        const std::string libraryUrl = iniValue(ini, "ClientDLLURL=");
        // Kept in a member because the table below points into it and _registerService needs the
        // name after this method has returned.
        m_libraryName = _ov_programFileName(libraryUrl);
        if (!libraryUrl.empty() && !usableFileName(m_libraryName)) {
            // A URL ending in "/" names no file; the library would land on the folder itself.
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Binary path not found in client.ini");
            failNaming(m_options, kErrorKeyNotFound, kOvErrorConfigFile, "ClientDLLURL=");
            return false;
        }
        // One row for each program. Its range of percentages begins where the row before ends: 25
        // to 70, 70 to 75, 75 to 80. The library comes first and gets the widest share.
        const struct {
            const char* urlKey;
            const char* fileName;
            const char* signatureKey;
            int lowest;
            int highest;
        } programs[] = {
            {"ClientDLLURL=", m_libraryName.c_str(), "ClientDLLSig=", 25, 70},
            {"UIToolURL=", "qbwinui", "UIToolSig=", 70, 75},
            {"UninstallerURL=", "uninstall", "UninstallerSig=", 75, 80},
        };
        // The first failure ends the loop; programs written before it remain in the folder.
        for (const auto& program : programs) {
            if (_ov_downloadAndWrite(m_agent.c_str(), program.urlKey, ini, m_options, contentDelivery,
                                     program.fileName, program.signatureKey, program.lowest,
                                     program.highest) != 0) {
                return false;
            }
        }
        _progress(80);
        return true;
    }

    void _acceptEula() const {
        if (m_eulaName != nullptr) {
            ov_acceptEULA(m_eulaId, m_eulaName, 0);  // its result does not stop the installation
        }
    }

    bool _registerService() {
        // Needs the library that _downloadPrograms has just written under this name, so it cannot
        // run earlier.
        if (!_ov_registerService(m_folder, m_libraryName)) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Error in installing the client");
            return _fail(kOvErrorPlatform);
        }
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Client Installed");
        _progress(85);
        return true;
    }

    bool _startService() {
        // Success here is no proof that the service answers; _waitForService finds that out.
        if (!_ov_runHidden(_ov_startCommand())) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Error in starting the client");
            return _fail(kErrorStartingClient);
        }
        return true;
    }

    bool _waitForService() {
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Waiting for a response from client");
        for (int check = 1; check <= kHealthChecks; ++check) {
            if (_ov_isClientRunning()) {
                return true;
            }
            // There is no pause after the last check, since no further check would follow it.
            if (check < kHealthChecks) {
                _ov_sleepMs(kHealthCheckPauseMs);
            }
        }
        OV_LOG_FOR(kInstallFunction, kOvLogError, "Waited enough for client; no response, exiting");
        OV_LOG_FOR(kInstallFunction, kOvLogError, "Network Statistics");
        std::string logPath;
        // The statistics are added before run() uploads the log, so they travel with it. When the
        // log's path cannot be built they are left out and the error below stays the same.
        if (_ov_installFilePath(kOvInstallerLogName, logPath)) {
            _ov_appendNetworkStatistics(logPath, _ov_localPort());
        }
        return _fail(kErrorPortBlocked);
    }

    bool _registerApplication() {
        _progress(90);
        const std::string path = _path(kAppRegistryName);
        // Lives until the method returns, so it spans the search, the append and the close. Two
        // calls that both searched before either wrote would each append the same id.
        const OvAppRegistryLock serialized(m_folder);
        // "a+": reads from anywhere, every write goes to the end.
        FILE* file = _ov_openFile(path.c_str(), "a+b");
        if (file == nullptr) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Unable to open path: %s", path.c_str());
            failNaming(m_options, kErrorOpenFailed, kOvErrorDiskIo, path);
            return false;
        }
        const bool registered = _registerIn(file, path);
        // Closing can still report a failed write, so its result counts when the id was appended.
        // When the id was already there nothing was written, and when _registerIn failed the error
        // it set stands.
        if (std::fclose(file) != 0 && registered && !m_alreadyRegistered) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Unable to write to: %s", path.c_str());
            failNaming(m_options, kErrorWriteFailed, kOvErrorDiskIo, path);
            return false;
        }
        if (!registered) {
            return false;
        }
        if (m_alreadyRegistered) {
            OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Client is already registered.");
        } else {
            OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Registered the client");
            _progress(95);
        }
        OV_LOG_FOR(kInstallFunction, kOvLogInfo, "Successfully installed the client");
        // Set after the last step that can fail; without it the code preset by run() would remain
        // beside a return value of 0.
        _ov_setLastError(kOvErrorSuccess);
        return true;
    }

    // Finds the id among the lines of the open file, or appends it with a line feed.
    bool _registerIn(FILE* file, const std::string& path) {
        if (std::fseek(file, 0, SEEK_SET) != 0) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Unable to seek to: %s", path.c_str());
            failNaming(m_options, kErrorSeekFailed, kOvErrorDiskIo, path);
            return false;
        }
        std::string line;
        // Starts as a line feed, so an empty file needs no separator before its first id.
        int last = '\n';
        // last trails c by one character and is not moved on when the loop breaks at EOF, so it
        // then holds the file's final character. For the bytes "a", line feed, "b" that is "b",
        // and the new entry begins with a line feed.
        for (int c = std::fgetc(file);; last = c, c = std::fgetc(file)) {
            if (c == EOF || c == '\n') {
                // Whole lines are compared, so the id "app" is not found in a line "app2". The end
                // of the file closes a line too, which finds an id that lacks its line feed.
                if (line == m_appId) {
                    m_alreadyRegistered = true;
                    return true;
                }
                line.clear();
                if (c == EOF) {
                    break;
                }
            } else {
                line += static_cast<char>(c);
            }
        }
        // A last line without its line feed gets one first, or the id would join it.
        const std::string entry = std::string(last == '\n' ? "" : "\n") + m_appId + "\n";
        // C asks for a reposition when a stream turns from reading to writing, except after a read
        // that met the end of the file. Append mode puts the text at the end in any case.
        if (std::fseek(file, 0, SEEK_END) != 0) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Unable to seek to: %s", path.c_str());
            failNaming(m_options, kErrorSeekFailed, kOvErrorDiskIo, path);
            return false;
        }
        // fwrite may do no more than fill the buffer; the flush brings a write error out here,
        // where it can be told from success.
        if (std::fwrite(entry.data(), 1, entry.size(), file) != entry.size() || std::fflush(file) != 0) {
            OV_LOG_FOR(kInstallFunction, kOvLogError, "Unable to write to: %s", path.c_str());
            failNaming(m_options, kErrorWriteFailed, kOvErrorDiskIo, path);
            return false;
        }
        return true;
    }

    const char* m_appId;
    int32_t m_eulaId;
    const char* m_eulaName;
    const ov_options* m_options;
    std::string m_folder;
    std::string m_guid;
    std::string m_agent;
    std::string m_clientIni;
    std::string m_uploadUrl;
    bool m_uploadUrlKnown = false;
    std::string m_libraryName;
    // Set by _registerIn when it wrote nothing because the id was found; it decides whether a
    // failed close matters and which line is logged.
    bool m_alreadyRegistered = false;
};

}  // namespace

std::string _ov_configServerBase() {
    std::string base;
    const char* variable = std::getenv(kOvConfigServerVariable);
    if (variable != nullptr && *variable != '\0') {
        base = variable;
    } else {
        try {
            const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
            qbplatform::RegistryValue value;
            // Used only when the read succeeded and the value is a string; a value of another type
            // counts as no server.
            if (store.getValue(qbplatform::RegistryHive::LocalMachine, kOvSettingsKey, kOvConfigServerValue,
                               value) == 0 &&
                value.type == qbplatform::RegistryValue::Type::String) {
                base = value.text;
            }
        } catch (const std::exception&) {
            // no setting readable: no server
        }
    }
    // kConfigPath has no leading slash, so the base must end in one. An empty base stays empty,
    // which lets the caller see that no server is set.
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base;
}

std::string _ov_contentDeliveryUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    std::string routed = url;
    routed.insert(scheme + 3, QBContentServer::getServer() + "/");
    return routed;
}

std::string _ov_programFileName(const std::string& url) {
    const size_t last = url.find_last_of("/=");
    // When the URL ends in "/" or "=", last + 1 equals its length and the result is "";
    // _downloadPrograms refuses such a library name.
    return last == std::string::npos ? url : url.substr(last + 1);
}

// Runs in a fixed order: URL, download, signature, write. The body stays in memory until the
// signature check has passed, so a rejected program leaves the file in the folder as it was. The
// code returned is also the one left in the thread's error.
int _ov_downloadAndWrite(const char* userAgent, const char* urlKey, const char* clientIni,
                         const ov_options* options, bool contentDelivery, const char* fileName,
                         const char* signatureKey, int lowest, int highest) {
    if (userAgent == nullptr || urlKey == nullptr || clientIni == nullptr || fileName == nullptr ||
        signatureKey == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return kOvErrorInvalidArgument;
    }
    try {
        std::string folder;
        if (!_ov_installDir(folder)) {
            // _ov_installDir has already set the code, which is passed on unchanged.
            return _ov_getLastErrorTls();
        }
        std::string url = iniValue(clientIni, urlKey);
        if (url.empty()) {
            OV_LOG(kOvLogError, "Path %s not found in client.ini", urlKey);
            return failNaming(options, kErrorKeyNotFound, kOvErrorConfigFile, urlKey);
        }
        if (contentDelivery) {
            url = _ov_contentDeliveryUrl(url);
        }
        OvProgress progress;
        if (options != nullptr && options->progressCallback != nullptr) {
            // Copies just the callback pointer and supplies 0 as the second argument, as _progress
            // does. Without a callback the download is given a null progress.
            progress = [callback = options->progressCallback](int percentage) { callback(percentage, 0); };
        }
        size_t length = 0;
        const OvOwnedText body = _ov_own(_ov_httpDownload(url.c_str(), userAgent, &length,
                                                          progress ? &progress : nullptr, lowest, highest));
        if (!body || length == 0) {
            OV_LOG(kOvLogError, "Error in downloading %s", url.c_str());
            return failNaming(options, kErrorDownloadFailed, kOvErrorNetwork, url);
        }
        OV_LOG(kOvLogInfo, "Downloaded %s", url.c_str());
        const std::string signature = iniValue(clientIni, signatureKey);
        // An empty value counts as a missing key, so the write below is not reached without a
        // signature to check against.
        if (signature.empty()) {
            OV_LOG(kOvLogError, "Binary Signature %s not found in client.ini", signatureKey);
            return failNaming(options, kErrorKeyNotFound, kOvErrorConfigFile, signatureKey);
        }
        if (!_ov_checkAgainstSignature(body.get(), length, url.c_str(), signature.c_str())) {
            OV_LOG(kOvLogError, "Hash of downloaded binary %s does not match with the signature", fileName);
            return failNaming(options, kErrorVerificationFailed, kOvErrorNetwork, url);
        }
        OV_LOG(kOvLogInfo, "Hash verified for %s", url.c_str());
        const std::string path = folder + "/" + fileName;
        if (!_ov_replaceFile(path.c_str(), body.get(), length, kProgramMode)) {
            OV_LOG(kOvLogError, "Error in saving the binary %s at %s", fileName, path.c_str());
            return failNaming(options, kErrorWriteFailed, kOvErrorDiskIo, path);
        }
        OV_LOG(kOvLogInfo, "Saved binary %s at location: %s", fileName, path.c_str());
    } catch (const std::bad_alloc&) {
        // Building the texts can throw; the exception ends here, so a memory shortage reaches the
        // caller as a code like the other failures.
        _ov_setLastError(kOvErrorMemory);
        return kOvErrorMemory;
    }
    _ov_setLastError(kOvErrorSuccess);
    return kOvErrorSuccess;
}

// Returns 0 or -1, with the reason for -1 in the thread's error. options may be null, which means
// no progress and no detail text; when given, it must hold a progress callback.
extern "C" int ov_install(const char* appId, int32_t eulaId, const char* eulaName,
                          const ov_options* options) {
    // An id with a line break would split its appregistry.dat line and the User-Agent header.
    if (appId == nullptr || std::strpbrk(appId, "\r\n") != nullptr ||
        (options != nullptr && options->progressCallback == nullptr)) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    try {
        return Installation(appId, eulaId, eulaName, options).run();
    } catch (const std::bad_alloc&) {
        // A C caller cannot catch an exception, so a memory shortage is turned into an error code
        // and -1.
        _ov_setLastError(kOvErrorMemory);
        return -1;
    }
}
