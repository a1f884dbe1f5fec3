// The configuration server and the escape hatch's requests to it and to the download servers:
// the server's address, the configuration URL, the staging key, QA and GUID files of the
// installation, the query parameters, the user agent and the HTTP request itself. The start-up
// fetch (CLIConfigFetch.h), the signed updates (CLIEscapeHatchUpdate.h), the online manager's
// refresh of client.ini and the log upload all use them. None keeps state; any thread may call them.
//
// The configuration server's base URL (ending in "/") is a setting: the environment variable
// QB_CONFIG_SERVER_URL, else the value "ConfigServerUrl" of HKLM\SOFTWARE\Quillbrae\XDQ
// Client in the registry; for a QA installation (QA.ini holding a non-zero number)
// QB_CONFIG_SERVER_QA_URL and "ConfigServerQaUrl" instead. With none set, start-up uses the
// copy on disk.
#pragma once

#include <cstdint>
#include <string>

class QBUrlCredentialsManager;

namespace CLIEscapeHatch {

inline constexpr const char* kConfigServerVariable = "QB_CONFIG_SERVER_URL";
inline constexpr const char* kConfigServerQaVariable = "QB_CONFIG_SERVER_QA_URL";
inline constexpr const char* kSettingsKey = "SOFTWARE\\Quillbrae\\XDQ Client";
inline constexpr const char* kConfigServerValue = "ConfigServerUrl";
inline constexpr const char* kConfigServerQaValue = "ConfigServerQaUrl";
inline constexpr const char* kStagingKeyFile = "custom-version.txt";
inline constexpr const char* kQaFile = "QA.ini";
inline constexpr const char* kGuidFile = "guid.ini";
// The fetch of client.ini: the most bytes of (inflated) text it takes, and how long
// it may take as a whole besides the broker's socket timer.
inline constexpr int64_t kConfigMaxBytes = 1048576;
inline constexpr int64_t kConfigFetchMaxUsec = 30000000;

// The configuration server's base URL for a QA or production installation, ending in "/";
// "" when none is set.
std::string getConfigServerBase(bool qa);

// The configuration URL: the base + "conf/client_ini.html", or "staging/conf/client_ini.html"
// when a staging key is set; "" when no server is set. stagingKey receives the staging key;
// a null pointer is a broken contract and ends the process.
std::string getConfigUrl(std::string* stagingKey);

// The token of custom-version.txt in the library's folder when it holds only letters,
// digits, "_" and "." (else it is rejected with a warning); "" without one.
std::string getStagingKey();

// True when QA.ini in the library's folder starts with a non-zero number.
bool isQA();

// The machine GUID from guid.ini: 32 zeros when the file is missing, 31 zeros and a "1" when
// its first 32 bytes are not 32 lower-case hexadecimal digits.
std::string getGuid();

// The URL with the escape hatch's query parameters: guid, stagingKey (when not empty), stage,
// rand and iniKey (when not empty), each only when the URL does not carry it already;
// values are URL-encoded.
std::string addDownloadParameters(const std::string& url, const std::string& guid,
                                  const std::string& stagingKey, const std::string& stage, int randomNumber,
                                  const std::string& iniKey);

// "Ovrane Marrowgate Interface (" + client id + ") win".
std::string makeUserAgent(const std::string& clientId);

// GETs the URL (with the query parameters above) through the HTTP broker and its time-outs,
// with "Accept-Encoding: gzip" unless client.ini sets DisableEHGzip. True with the (decoded)
// body for a 200 answer; false after a warning otherwise. maxBodySize: the largest body, as
// received and once inflated (0: no limit of its own); maxUsec: the bound of the whole exchange
// (0: only the socket timer). A termination request of the process ends the wait as well.
bool sendHttpRequest(const std::string& url, const std::string& guid, const std::string& stagingKey,
                     const std::string& stage, const std::string& proxy, QBUrlCredentialsManager* credentials,
                     std::string& body, int64_t maxBodySize = 0, int64_t maxUsec = 0);

// Splits an "http://" or "https://" URL (https is set only for the latter): host up to the
// first "/" after the scheme, path from there, file name after the last "/" or "=". False
// for another scheme or when either separator is missing.
bool splitUrl(const std::string& url, std::string& host, std::string& path, std::string& fileName,
              bool& https);

}  // namespace CLIEscapeHatch
