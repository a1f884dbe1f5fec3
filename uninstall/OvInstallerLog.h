// The installation log: installer.txt in the installation folder (OvInstallDir.h), one line per
// event of the installer and the uninstall engine, appended as raw bytes:
//   "V1000:<yymmdd_hhmmss, UTC>: [<info|warn|eror>] <unit>:<function>(<line>): <message>\n"
// and its upload to the log server named in client.ini.
//
// The writer reports nothing to its caller when the folder or the file cannot be written: the
// log must never stop an installation. The file is opened, appended and closed for every line
// (no lock; a line goes out in one append). The time comes from the service clock
// (QBGetTimeUsec), which tests replace with QBTimeTestClock. Any thread.
#pragma once

#include <string>

inline constexpr int kOvLogInfo = 0;
inline constexpr int kOvLogWarn = 1;
inline constexpr int kOvLogError = 2;
inline constexpr const char* kOvInstallerLogName = "installer.txt";
inline constexpr const char* kOvLogUnit = "Installer";

// The current UTC time as "yymmdd_hhmmss".
std::string _ov_timestamp();

// Appends one line; severities other than info, warn and eror are written "warn". False with
// error 1 (nothing written) for a missing unit, function or format; true otherwise, also when
// the write failed (which sets no error).
bool _ov_writeLog(int severity, const char* unit, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Logs from the calling function with its name and line.
#define OV_LOG(severity, ...) _ov_writeLog((severity), kOvLogUnit, __func__, __LINE__, __VA_ARGS__)
// Logs from a helper in the name of the operation it works for.
#define OV_LOG_FOR(function, severity, ...) \
    _ov_writeLog((severity), kOvLogUnit, (function), __LINE__, __VA_ARGS__)

// Uploads installer.txt with a PUT (OvInternet.h) to "<URL's path>/<machine id>.log" on the
// URL's server. The URL must begin with "http://" and have a path; every failure is logged as an
// "eror" line and ends the upload.
void _ov_uploadLogs(const char* uploadUrl, const char* machineId);
