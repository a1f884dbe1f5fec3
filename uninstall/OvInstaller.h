// The installer behind ov_install (ov_api.h): puts the service on the machine, or registers an
// application with the service that already runs.
//
// A fresh installation creates the installation folder (OvInstallDir.h, mode 0755), takes the
// machine id from guid.ini (OvGuid.h), fetches client.ini over HTTPS from the configuration
// server, downloads the three signed programs it names (the service library, "qbwinui" and
// "uninstall"), checks their signatures, registers and starts the service (OvServiceSetup.h) and
// waits up to two minutes for it to answer the health check. Every step is a line of
// installer.txt, which goes to the log server that client.ini names whenever the call ends after
// client.ini was read. The application's id then goes into appregistry.dat.
//
// One call runs to its end on the caller's thread, blocking. Nothing is locked: two processes
// installing at the same time share the folder without coordination, but every file the
// installer replaces is replaced whole (OvReplaceFile.h).
#pragma once

#include <string>

struct ov_options;

// The configuration server's base URL, ending in "/", as the service reads it: QB_CONFIG_SERVER_URL
// when set and not empty, else the string value ConfigServerUrl of HKLM\SOFTWARE\Quillbrae\XDQ
// Client in the registry store; "" when neither is set.
inline constexpr const char* kOvConfigServerVariable = "QB_CONFIG_SERVER_URL";
inline constexpr const char* kOvSettingsKey = "SOFTWARE\\Quillbrae\\XDQ Client";
inline constexpr const char* kOvConfigServerValue = "ConfigServerUrl";
std::string _ov_configServerBase();

// The URL with the content-delivery host (QBContentServer.h) and "/" inserted right after its
// "://", so that its own host becomes the first element of the path; unchanged without "://".
std::string _ov_contentDeliveryUrl(const std::string& url);

// The file name of a program URL: the text after its last "/" or "=", the whole URL when it has
// neither.
std::string _ov_programFileName(const std::string& url);

// Downloads the program that client.ini names under urlKey (through the content-delivery host
// when contentDelivery is set), checks it against the signature under signatureKey and replaces
// fileName in the installation folder with it (mode 0755). Progress goes from lowest to highest
// percent. The error code, 0 on success: 17 (6 without a detail buffer) for a missing key, 15 (5)
// for a failed download, 21 (5) for a bad signature, 16 (7) for a failed write; the detail buffer
// of options then names the key, the URL or the path.
int _ov_downloadAndWrite(const char* userAgent, const char* urlKey, const char* clientIni,
                         const ov_options* options, bool contentDelivery, const char* fileName,
                         const char* signatureKey, int lowest, int highest);
