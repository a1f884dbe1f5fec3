// What a gateway sends back to a port-mapping attempt: an SSDP answer (its head and Location)
// and a device description (the control path of the WANIPConnection:1 service), both read
// the way the request reads them. A control path found is non-empty, holds no "<" and stands
// in the description just after a controlURL element; a Location that passes the URL check
// gives two description requests whose request line and Host the HTTP head parser reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIUPnPRequest.h"
#include "QBFuzzSupport.h"
#include "QBHttpRequest.h"
#include "QBNetUrl.h"
#include "QBString.h"

namespace {

void readSearchAnswer(const std::string& datagram) {
    std::string location;
    if (!CLIUPnPRequest::parseSearchAnswer(datagram, location) || !QBIsValidHttpUrl(location)) {
        return;
    }
    for (bool first : {true, false}) {
        const std::string text = CLIUPnPRequest::descriptionRequest(location, first);
        QBFuzz::check(!text.empty(), "a valid Location without a description request", location);
        QBHttpRequest request(text);
        QBFuzz::check(request.getMethod().rfind("GET /", 0) == 0, "a description request that is no GET", text);
    }
}

void readDescription(const std::string& description) {
    std::string path;
    std::string error;
    if (!CLIUPnPRequest::findControlPath(description, path, error)) {
        QBFuzz::check(!error.empty() && path.empty(), "a failure without its reason");
        return;
    }
    QBFuzz::check(!path.empty() && path.find('<') == std::string::npos, "a control path that is empty or cut badly",
                  path);
    const std::string lower = QBToLower(description);
    const std::string element = "<controlurl>";
    bool found = false;
    for (size_t at = lower.find(element); at != std::string::npos && !found; at = lower.find(element, at + 1)) {
        const size_t begin = at + element.size();
        found = description.compare(begin, path.size(), path) == 0 && begin + path.size() < description.size() &&
                description[begin + path.size()] == '<';
    }
    QBFuzz::check(found, "a control path taken from outside a controlURL element", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    readSearchAnswer(input);
    readDescription(input);
    return 0;
}
