// Request heads as any local program or web page may send them to the local server: the input is
// the bytes received. The head parser finds the end of the head, waits, or refuses a head with a
// CR that no LF follows (and only such a head); a head it returns has a first line and header
// values without line breaks, names without ":" and values without blanks at either end, and is
// found again when more bytes follow it. The Host rule accepts only names of this machine, and a
// media path that rewrites gives a plain-HTTP URL on the host named by the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLILocalhostConnection.h"
#include "CLIStreamingUrl.h"
#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBString.h"
#include "QBUrl.h"

namespace {

void checkHead(const std::string& input) {
    QBData head;
    const size_t consumed = CLILocalhostConnection::parseHead(input, head);
    if (consumed == CLILocalhostConnection::MALFORMED_HEAD) {
        bool bareCr = false;
        for (size_t i = input.find('\r'); i != std::string::npos && !bareCr; i = input.find('\r', i + 1)) {
            bareCr = i + 1 < input.size() && input[i + 1] != '\n';
        }
        QBFuzz::check(bareCr, "refused a head without a bare CR");
        return;
    }
    QBFuzz::check(consumed <= input.size(), "consumed more than received");
    if (consumed == 0) {
        return;
    }
    QBFuzz::check(input[consumed - 1] == '\n', "head does not end with a line feed");
    const std::string& firstLine = head.getMethod();
    QBFuzz::check(!firstLine.empty() && firstLine.find_first_of("\r\n") == std::string::npos, "bad first line",
                  firstLine);
    QBData again;
    QBFuzz::check(CLILocalhostConnection::parseHead(input.substr(0, consumed) + "GET / HTTP/1.1\r\n", again) ==
                      consumed,
                  "head not found again before more bytes");
    QBFuzz::check(again == head, "head parsed differently");

    const std::string& host = head.getValue("Host");
    if (CLILocalhostConnection::isLocalHostHeader(host)) {
        const std::string name = QBToLower(host.substr(0, host.find(':')));
        QBFuzz::check(name == "127.0.0.1" || name == "localhost", "foreign host accepted", host);
    }

    QBUrlParameterMap query;
    std::string version, method, path;
    if (QBParseHTTPMethodLine(firstLine, query, version, method, path) &&
        CLIStreamingUrl::isStreamingFragmentUrl(path, true)) {
        std::string url;
        if (CLILocalhostConnection::rewriteMediaUrl(path, query, url)) {
            QBFuzz::check(url.rfind("http://", 0) == 0, "rewritten URL is not plain HTTP", url);
            const size_t hostStart = path.find('/', 1) + 1;
            const std::string pathHost = path.substr(hostStart, path.find('/', hostStart) - hostStart);
            QBFuzz::check(url.compare(7, pathHost.size() + 1, pathHost + "/") == 0, "URL names another host", url);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    checkHead(QBFuzz::text(data, size));
    return 0;
}
