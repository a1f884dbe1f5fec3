// The content server's answer about a download host, judged the way a verification does: the
// head of the answer to a HEAD request, then its status and Cache-Control values. A verdict
// is valid or invalid, a valid one holds for 1 s to one year, an invalid one for the configured
// time. The first line of the input is also taken as a requested domain: a name that passes
// the host-name check must be one that a "Host" header can carry unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIValidDomains.h"
#include "QBFuzzSupport.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"

namespace {

constexpr int64_t kInvalidTimeoutSec = 600;

void judge(const std::string& stream) {
    QBHttpResponse response;
    response.setIsHead(true);
    std::string buffer = stream;
    if (!response.consume(buffer) || !response.headersReceived()) {
        return;
    }
    const auto verdict = CLIValidDomains::judgeAnswer("example.com", response, kInvalidTimeoutSec);
    if (verdict.validity == CLIValidDomains::VALID) {
        QBFuzz::check(response.getStatusCode() == 200, "a yes without status 200");
        QBFuzz::check(verdict.seconds >= 1 && verdict.seconds <= CLIValidDomains::MAX_AGE_LIMIT_SEC,
                      "max-age outside one second to one year", std::to_string(verdict.seconds));
    } else {
        QBFuzz::check(verdict.validity == CLIValidDomains::INVALID && verdict.seconds == kInvalidTimeoutSec,
                      "an answer judged neither valid nor invalid");
    }
}

void checkDomain(const std::string& domain) {
    if (!CLIValidDomains::isHostName(domain)) {
        return;
    }
    QBHttpRequest request;
    QBHttpRequest::setRequestLine(request, "/marrowgate.policy", "HEAD", "HTTP/1.0");
    QBFuzz::check(request.setValue(QBHttpRequest::Header::HOST, domain), "host name refused as Host", domain);
    QBHttpRequest back(request.serialize());
    QBFuzz::check(back.getValue(QBHttpRequest::Header::HOST) == domain, "host name changed on the wire",
                  domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    judge(input);
    checkDomain(input.substr(0, input.find('\n')));
    return 0;
}
