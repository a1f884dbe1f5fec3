/*
 * Appends lines to the installer's log in the installation folder and sends the whole log to a
 * server. _ov_writeLog builds a complete line in memory and writes it in one append;
 * _ov_uploadLogs reads the file back and puts it on the server under the machine id. The upload
 * logs its own steps in the same file, so its opening line travels along while a later failure
 * waits there for the next upload. Around their work both save and restore the thread's error, so
 * logging between a failure and its report does not change the code.
 */
#include "OvInstallerLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "OvFile.h"
#include "OvHttp.h"
#include "OvInstallDir.h"
#include "OvInternet.h"
#include "OvLastError.h"
#include "QBTimeClock.h"

namespace {

constexpr size_t kMessageStartSize = 512;
constexpr const char* kLogVersion = "1000";
constexpr const char* kUploadFunction = "_ov_uploadLogs";

const char* severityWord(int severity) {
    switch (severity) {
        case kOvLogInfo:
            return "info";
        case kOvLogError:
            return "eror";
        // A severity other than the two named ones is written as a warning. The three words are
        // equally long, so the bracketed part keeps one width.
        default:
            return "warn";
    }
}

// The message formatted into a buffer that starts at 512 bytes and grows to what it needs.
bool formatMessage(std::string& out, const char* format, va_list values) {
    out.resize(kMessageStartSize);
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try gets a copy and the second can
    // still read values.
    va_copy(copy, values);
    const int needed = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (needed < 0) {
        return false;
    }
    // needed leaves out the NUL: 511 characters fit the 512 bytes, while 512 characters make the
    // buffer grow to 513.
    if (static_cast<size_t>(needed) >= out.size()) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, values);
    }
    // Cuts off the NUL and the unused rest, so the length is that of the message alone.
    out.resize(static_cast<size_t>(needed));
    return true;
}

// The whole log, read for the upload; each failure is logged and ends it.
bool readLog(const std::string& path, std::string& text) {
    FILE* file = _ov_openFile(path.c_str(), "rb");
    if (file == nullptr) {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Unable to open log file: %s", path.c_str());
        return false;
    }
    long size = -1;
    // size stays -1 when the seek fails, so the test below covers a failed seek and a failed ftell
    // alike.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        OV_LOG_FOR(kUploadFunction, kOvLogError,
                   "Could not get the size of log file; Not uploading the file.");
        return false;
    }
    if (size == 0) {
        std::fclose(file);
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Unable to get the file length for the log file: %s",
                   path.c_str());
        return false;
    }
    try {
        // Caught here and not left to _ov_uploadLogs, so that the file is closed and the reason
        // logged.
        text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        OV_LOG_FOR(kUploadFunction, kOvLogError,
                   "Unable to allocate memory for buufer to read the log file. Not uploading the log files");
        return false;
    }
    // A line appended meanwhile is left for the next upload.
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return true;
}

}  // namespace

std::string _ov_timestamp() {
    const time_t now = static_cast<time_t>(QBGetTimeUsec() / 1000000);
    tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 24 and 03.
    std::snprintf(text, sizeof text, "%02d%02d%02d_%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Answers false only for a null or empty argument. A line that cannot be formatted or written is
// dropped and the answer is still true, so the result is no proof that the line is in the file.
bool _ov_writeLog(int severity, const char* unit, const char* function, int line, const char* format, ...) {
    if (unit == nullptr || *unit == '\0' || function == nullptr || *function == '\0' || format == nullptr ||
        *format == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    // The log never changes the caller's error.
    const int savedError = _ov_getLastErrorTls();
    std::string path;
    std::string message;
    std::string text;
    try {
        va_list values;
        va_start(values, format);
        const bool formatted = formatMessage(message, format, values);
        va_end(values);
        if (formatted && _ov_installFilePath(kOvInstallerLogName, path)) {
            text = std::string("V") + kLogVersion + ":" + _ov_timestamp() + ": [" + severityWord(severity) +
                   "] " + unit + ":" + function + "(" + std::to_string(line) + "): " + message + "\n";
            _ov_writeFile(path.c_str(), "ab", text.data(), text.size());
        }
    } catch (const std::bad_alloc&) {
        // nothing is written
    }
    _ov_setLastError(savedError);
    return true;
}

namespace {

void uploadLogs(const char* uploadUrl, const char* machineId) {
    std::string path;
    // The result is not tested: on failure path stays empty, and that is checked before the log is
    // read.
    _ov_installFilePath(kOvInstallerLogName, path);
    OV_LOG_FOR(kUploadFunction, kOvLogInfo, "Uploading the log file %s to %s", path.c_str(),
               uploadUrl != nullptr ? uploadUrl : "");
    static const char kScheme[] = "http://";
    if (uploadUrl == nullptr || *uploadUrl == '\0') {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "No upload URL");
        return;
    }
    // sizeof counts the NUL, so 7 characters are compared. The search below starts behind them, so
    // the slashes of the scheme do not pass for a path.
    if (std::strncmp(uploadUrl, kScheme, sizeof kScheme - 1) != 0) {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Not a valid upload URL: %s", uploadUrl);
        return;
    }
    if (std::strchr(uploadUrl + sizeof kScheme - 1, '/') == nullptr) {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Not a valid upload URL, has no path: %s", uploadUrl);
        return;
    }
    std::string text;
    if (path.empty() || !readLog(path, text)) {
        if (path.empty()) {
            OV_LOG_FOR(kUploadFunction, kOvLogError, "Unable to open log file: %s", kOvInstallerLogName);
        }
        return;
    }
    char* host = nullptr;
    char* urlPath = nullptr;
    int port = 80;
    if (!_ov_parseUrl(uploadUrl, &host, &urlPath, &port)) {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Unable to get host name from the URL: %s", uploadUrl);
        return;
    }
    // With urlPath "logs" and the id "m1" the request goes to "/logs/m1.log"; an empty urlPath
    // gives "/m1.log". Both parsed texts belong to this function and are freed once the path is
    // copied.
    std::string requestPath = std::string("/") + urlPath;
    std::free(host);
    std::free(urlPath);
    if (requestPath.back() != '/') {
        requestPath += '/';
    }
    requestPath += std::string(machineId != nullptr ? machineId : "") + ".log";
    const int status = _ov_httpPut(uploadUrl, requestPath.c_str(), text.data(), text.size());
    // Only 200 counts as success; another 2xx status is logged as a failure too.
    if (status != 200) {
        OV_LOG_FOR(kUploadFunction, kOvLogError, "Could not upload logs to %s. Got error %d", uploadUrl,
                   status);
    }
}

}  // namespace

void _ov_uploadLogs(const char* uploadUrl, const char* machineId) {
    // The upload reports nothing: the caller's error stays what its own steps made it.
    const int savedError = _ov_getLastErrorTls();
    try {
        uploadLogs(uploadUrl, machineId);
    } catch (const std::bad_alloc&) {
        // nothing is sent
    }
    _ov_setLastError(savedError);
}
