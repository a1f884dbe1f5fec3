// The request-tracking headers of the engine's HTTP requests to edge servers, and the reading
// of the edge's "X-Cache" answer into the record's list of edge addresses.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBJsonArray.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

constexpr const char* PRAGMA_CACHE_ON = "ovrane-x-cache-on";
constexpr const char* PRAGMA_GET_REQUEST_ID = "ovrane-x-get-request-id";
// The longest octet text between two delimiters.
constexpr size_t MAX_OCTET_LENGTH = 3;

}  // namespace

void CLIDownloadManager::addRequestTrackingHeaders(QBJsonLockingData& configuration,
                                                   std::vector<std::pair<std::string, std::string>>& headers,
                                                   CLIFileAttributes& record) {
    const std::string pragma = QBHttpRequest::Header::PRAGMA.toString();
    if (!CLIConfig::disablexcache.test(configuration)) {
        headers.emplace_back(pragma, PRAGMA_CACHE_ON);
        // Nested on purpose: switching off X-Cache also drops this value, whatever disablegetreqid
        // says. The request ID header further down depends on its own switch alone.
        if (!CLIConfig::disablegetreqid.test(configuration)) {
            headers.emplace_back(pragma, PRAGMA_GET_REQUEST_ID);
        }
    }
    if (!CLIConfig::disablesetreqid.test(configuration)) {
        // The cast keeps the low 32 bits of the stored 64-bit number, so 4294967297 goes out as 1.
        // That keeps the ID within the 8 hex digits asked for.
        const auto transId = static_cast<uint32_t>(record.calc64(CLIFileAttributes::TRANS_ID));
        headers.emplace_back(QBHttpRequest::Header::X_OVRANE_REQUEST_ID.toString(), QBFormatHex(transId, 8));
    }
}

// Counterpart of addRequestTrackingHeaders: takes the edge's address out of the answer and appends
// it to the record's list. A missing header or a failed parse leaves the record as it was.
void CLIDownloadManager::storeRequestTrackingHeadersResponse(QBJsonLockingData& configuration,
                                                             const QBData& response, CLIFileAttributes& record) {
    if (CLIConfig::disablexcache.test(configuration)) {
        return;
    }
    const std::string value = response.getValue(QBHttpResponse::Header::X_CACHE.toString());
    if (value.empty()) {
        return;
    }
    const std::string url = record.getString(CLIFileAttributes::URL);
    std::string ip;
    if (!parseIpFromXcacheResponseHeader(value, &ip)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Failed parsing IP for URL ", url, " from X-Cache header: ", value);
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Parsed IP ", ip, " for URL ", url, " from X-Cache header: ", value,
          ", request ID: ", response.getValue(QBHttpRequest::Header::X_OVRANE_REQUEST_ID.toString()));
    // Held until the method returns, so that reading the old list and replacing it count as one
    // step. Otherwise an address added in between by another thread would be lost.
    QBScopedLock lock(record);
    std::unique_ptr<QBJsonData> listed(record.getJsonClone(CLIFileAttributes::DREVIKS));
    const QBJsonString address(ip);
    auto* dreviks = new QBJsonArray();
    if (listed != nullptr && listed->type() == QBJsonData::Type::Array) {
        const auto& old = static_cast<const QBJsonArray&>(*listed);
        // Leaves one place for the new address, so the list ends with at most MAX_DREVIKS entries.
        // Were the limit 4 and the old list 6 long, keep would be 3 and the entries 3 to 5 would
        // survive: the oldest go first. An address already listed is added again.
        const size_t keep = std::min(old.size(), MAX_DREVIKS - 1);
        for (size_t i = old.size() - keep; i < old.size(); ++i) {
            dreviks->append(old.at(i)->clone());
        }
    }
    dreviks->append(address.clone());
    record.getData().replace(CLIFileAttributes::DREVIKS.toString(), dreviks);
}

// Skips two blanks, then reads three octets ended by "-" and a fourth ended by "." or a blank. On
// failure ipResult may hold the octets read so far, so it counts only when the result is true.
bool CLIDownloadManager::parseIpFromXcacheResponseHeader(const std::string& value, std::string* ipResult) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, ipResult != NULL);
    ipResult->clear();
    size_t position = 0;
    for (int blank = 0; blank < 2; ++blank) {
        // In "TCP_HIT from a..." the blanks are at 7 and 12, so reading begins at 14, just behind
        // the letter.
        position = value.find(' ', blank == 0 ? 0 : position + 1);
        if (position == std::string::npos) {
            // The not-found position shows as the 32-bit value it has always been logged as.
            QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Could not find space ", blank, " from position ",
                  static_cast<uint32_t>(position), " in ", value);
            return false;
        }
    }
    // Past the blank and the letter that begins the host name.
    position += 2;
    std::string octet;
    for (int index = 0; index < 3; ++index) {
        if (!parseIpFromXcacheResponseHeaderParseOctet("-", &octet, value, &position)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Could not find octet ", index, " from position ", position, " in ",
                  value);
            return false;
        }
        *ipResult += octet + ".";
    }
    if (!parseIpFromXcacheResponseHeaderParseOctet(". ", &octet, value, &position)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Could not find last octet from position ", position, " in ", value);
        return false;
    }
    *ipResult += octet;
    return true;
}

// Cuts the text from *position up to the next delimiter and moves *position past that delimiter,
// ready for the next call. With "17-5" from 0 the octet is "17" and the position becomes 3. A
// false result leaves both outputs unchanged.
bool CLIDownloadManager::parseIpFromXcacheResponseHeaderParseOctet(const char* delimiters, std::string* octet,
                                                                   const std::string& value, size_t* position) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, position != NULL);
    QBASSERT(CLI_DOWNLOAD_MANAGER, octet != NULL);
    const size_t end = value.find_first_of(delimiters, *position);
    // Text that ends without a delimiter fails too, even right after the fourth octet.
    if (end == std::string::npos) {
        return false;
    }
    const size_t length = end - *position;
    if (length > MAX_OCTET_LENGTH) {
        QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "While parsing dotted quad, found improper position difference of ",
              length, " in '", value, "'");
        return false;
    }
    *octet = value.substr(*position, length);
    *position = end + 1;
    return true;
}
