/*
 * Performs one GET for the escape hatch, start to finish, and hands back the body. The client.ini
 * on disk shapes the request: it supplies the iniKey parameter, the client id in the user agent
 * and the choice of gzip. When it cannot be loaded, the request still goes out, with gzip on and
 * the other two empty. The caller's body is assigned only after a 200 answer, so a failed call
 * leaves it as it was.
 */
#include <cstdlib>

#include "CLIConfig.h"
#include "CLIConfigServer.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "QBFile.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"

namespace CLIEscapeHatch {

bool sendHttpRequest(const std::string& url, const std::string& guid, const std::string& stagingKey,
                     const std::string& stage, const std::string& proxy, QBUrlCredentialsManager* credentials,
                     std::string& body, int64_t maxBodySize, int64_t maxUsec) {
    std::string text;
    std::string iniKey;
    bool gzip = true;
    std::string clientId;
    if (loadIniFile(kConfigFile, text)) {
        iniKey = getVersionString(text);
        gzip = !getIniBool(CLIConfig::DisableEHGzip, text);
        clientId = getIniValue(CLIConfig::ClientBinId, text);
    } else {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Unable to load ", kConfigFile, " from disk.", " [",
              QBLog::errorMessageLibC(), "]");
    }
    const std::string fullUrl =
        addDownloadParameters(url, guid, stagingKey, stage, std::rand() % 65536, iniKey);
    const std::string userAgent = makeUserAgent(clientId);
    QBLOG(KEY_EVENTS, INFO, "Downloading [", fullUrl, "]; userAgent = [", userAgent, "].");
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, fullUrl, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_0, userAgent)) {
        // The broker has not been given the request yet, so it must be freed here.
        delete request;
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Bad URL '", fullUrl, "'");
        return false;
    }
    if (gzip) {
        request->setValue(QBHttpRequest::Header::ACCEPT_ENCODING, QBHttpRequest::GZIP);
    }
    // The broker takes the request; its socket timer, the caller's bound and a termination
    // request end the wait.
    QBHttpBroker broker(credentials, true, "");
    // Set before the send, so that the limit is in place when the first bytes of the answer
    // arrive.
    broker.response().setMaxBodySize(maxBodySize);
    if (!broker.send(fullUrl, request, proxy) || !broker.updateUntilFinished(maxUsec)) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Error occurred when sending to '", fullUrl, "' proxy '", proxy, "'");
        return false;
    }
    const QBHttpResponse* response = broker.getResponse();
    QBASSERT(CLI_ESCAPE_HATCH, response != NULL);
    // Other success codes, such as 204, count as failures too.
    if (response->getStatusCode() != 200) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Received '", response->getHeaders().getMethod(), "' for '", fullUrl,
              "' proxy '", proxy, "'.");
        return false;
    }
    body = response->getBody();
    return true;
}

}  // namespace CLIEscapeHatch
