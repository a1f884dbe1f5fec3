/*
 * Puts together the address and user agent of a configuration request from client.ini on disk and
 * logs them. It then returns false with nothing sent and the body untouched, so a caller goes on
 * as after a failed fetch.
 */
#include <cstdlib>

#include "CLIConfig.h"
#include "CLIConfigFetch.h"
#include "CLIEscapeHatch.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "QBFile.h"
#include "QBLog.h"

namespace CLIEscapeHatch {

bool sendHttpRequest(const std::string& url, const std::string& guid, const std::string& stagingKey,
                     const std::string& stage, const std::string& proxy, QBUrlCredentialsManager* credentials,
                     std::string& body) {
    std::string text;
    std::string iniKey;
    bool gzip = true;
    std::string clientId;
    // An unreadable client.ini does not end the call: the version key and client id stay empty and
    // the address is built without them.
    if (QBFileLoad(kConfigFile, text)) {
        iniKey = getVersionString(text);
        gzip = !getIniBool(CLIConfig::DisableEHGzip, text);
        clientId = getIniValue(CLIConfig::ClientBinId, text);
    } else {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Unable to load ", kConfigFile, " from disk.", " [", QBLog::errorMessageLibC(),
              "]");
    }
    // The remainder keeps the random argument within 0 to 65535; a draw of 70000 becomes 4464.
    const std::string fullUrl = addDownloadParameters(url, guid, stagingKey, stage, std::rand() % 65536, iniKey);
    const std::string userAgent = makeUserAgent(clientId);
    QBLOG(KEY_EVENTS, INFO, "Downloading [", fullUrl, "]; userAgent = [", userAgent, "].");
    (void)proxy;
    (void)credentials;
    (void)gzip;
    (void)body;
    QBLOG(CLI_ESCAPE_HATCH, WARN, "Error occurred when sending to '", fullUrl, "' proxy '", proxy,
          "': this build has no HTTP client");
    return false;
}

}  // namespace CLIEscapeHatch
