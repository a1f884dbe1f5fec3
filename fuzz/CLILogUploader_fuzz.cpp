// A log collector's answer to the collector-list request, taken the way the log uploader takes
// it: the response head, its "CL-List" value split into entries, and each entry turned into the
// base URL that files are sent to. Entries are never empty and hold no comma; an accepted base
// names the scheme, a host and a port from 1 to 65535, and makes a request target that the HTTP
// request accepts with the same "Host".
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLILogUploader.h"
#include "QBFuzzSupport.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBNetAddress.h"

namespace {

void checkEntry(const std::string& entry, bool https) {
    QBFuzz::check(!entry.empty(), "an empty collector entry");
    QBFuzz::check(entry.find(',') == std::string::npos, "a comma inside a collector entry", entry);
    std::string base;
    if (!CLILogUploader::makeCollectorBase(entry, https, base)) {
        return;
    }
    const std::string scheme = https ? "https://" : "http://";
    QBFuzz::check(base.rfind(scheme, 0) == 0, "a base without its scheme", base);
    const std::string hostPort = base.substr(scheme.size());
    std::string host;
    int port = 0;
    QBFuzz::check(QBSplitHost(hostPort, host, port) && !host.empty() && port > 0 && port < 65536,
                  "a base without host and port", base);
    QBHttpRequest request;
    if (QBHttpRequest::setCommonAttributes(request, base + "/=logs/0.log", QBHttpRequest::HttpMethod::PUT,
                                           QBHttpRequest::HttpVersion::V1_1, "ua")) {
        const std::string& sentHost = request.getValue(QBHttpRequest::Header::HOST);
        QBFuzz::check(sentHost.find_first_of("\r\n") == std::string::npos, "a Host header that breaks the head",
                      sentHost);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    QBHttpResponse response;
    std::string buffer = input;
    if (response.consume(buffer) && response.headersReceived()) {
        for (const std::string& entry : CLILogUploader::parseClList(response.getHeaders().getValue("CL-List"))) {
            checkEntry(entry, true);
            checkEntry(entry, false);
        }
    }
    // The bare value as well, whatever the head around it.
    for (const std::string& entry : CLILogUploader::parseClList(input)) {
        checkEntry(entry, (size & 1) != 0);
    }
    return 0;
}
