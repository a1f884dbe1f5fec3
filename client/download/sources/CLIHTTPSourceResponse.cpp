// The HTTP source's wire side: the request text, and the judging of each response head
// (redirects, success with its length checks, the error answers, 503 with Retry-After).
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBHttpRequest.h"
#include "QBJsonArray.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBTime.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

constexpr const char* CRLF = "\r\n";

// Leading decimal digits with an optional sign; 0 without digits; beyond 64 bits the nearest limit.
int64_t leadingNumber(const std::string& text, size_t from) {
    bool negative = false;
    if (from < text.size() && (text[from] == '-' || text[from] == '+')) {
        negative = text[from] == '-';
        ++from;
    }
    // The digits are gathered as an unsigned magnitude, and the negative side gets one more than
    // the positive, so "-9223372036854775808" is read exactly instead of being cut to the limit.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (; from < text.size() && text[from] >= '0' && text[from] <= '9'; ++from) {
        const uint64_t digit = uint64_t(text[from] - '0');
        // Testing against the divided limit finds an overflow without causing one. For a positive
        // number at 922337203685477580, a next digit of 7 still fits exactly, while 8 gives the
        // limit. Once there, value stays there for all further digits.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (negative) {
        return value == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                   ? std::numeric_limits<int64_t>::min()
                   : -int64_t(value);
    }
    return int64_t(value);
}

// One header line; values from outside that hold CR, LF or NUL are left out.
void addLine(std::string& out, const std::string& name, const std::string& value,
             const char* separator = ": ") {
    // A refused value costs only its own line, and the request still goes out without it. A line
    // break inside a value would otherwise start a header of its own.
    if (!QBHttpRequest::acceptHeaderValue(name, value)) {
        return;
    }
    out += name;
    out += separator;
    out += value;
    out += CRLF;
}

// Needed for text that goes into the request line and so never passes addLine(). Where char is
// signed, a byte such as 0xC3 would be negative and count as below 0x20 without the cast.
bool holdsControlByte(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// ---- Parsers ----

bool CLIDownloadManager::HTTPSource::parseContentRange(const std::string& value, bool& repair, int64_t& first,
                                                       int64_t& last, int64_t& total) {
    // Reads values such as "bytes 0-499/1000". On entry repair says whether a negative total may
    // be mended, on return whether it was. The outputs are written before they are judged, so they
    // mean nothing after false.
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos) {
        repair = false;
        return false;
    }
    if (QBStartsWithI(value, "bytes ")) {
        first = leadingNumber(value, 6);
    } else {
        first = leadingNumber(value, 0);
        // Without the unit the text must open with the very number that was read: "garbage 5-9/10"
        // gives first 0 but does not start with "0", so it is refused.
        if (!value.starts_with(std::to_string(first))) {
            return false;
        }
    }
    last = leadingNumber(value, dash + 1);
    total = leadingNumber(value, slash + 1);
    // For example, 3000000000 arrives as -1294967296, and adding 4294967296 gives it back.
    if (total < 0 && repair && total >= -(int64_t(1) << 32)) {
        // A size above 2 GB sent as a signed 32-bit number.
        total += int64_t(1) << 32;
    } else {
        repair = false;
    }
    return total > 0 && first >= 0 && first <= last && last <= total - 1;
}

// Takes the second word of the status line, so "HTTP/1.1 206 Partial Content" gives 206. Returns 0
// when that word is missing or is not one to three digits, and _handleResponse() then reaches its
// unrecognized case.
int CLIDownloadManager::HTTPSource::statusCode(const std::string& statusLine) {
    const size_t start = statusLine.find_first_not_of(' ', statusLine.find(' '));
    if (statusLine.find(' ') == std::string::npos || start == std::string::npos) {
        return 0;
    }
    const size_t end = statusLine.find(' ', start);
    const std::string token =
        statusLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (token.empty() || token.size() > 3 ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::stoi(token);
}

// The value is either a count of seconds or an HTTP date. A non-zero leading number wins, and text
// after it is ignored: "120 s" gives 120. The rest, "0" and signed values included, is tried as a
// date. The outputs are left alone when this returns false.
bool CLIDownloadManager::HTTPSource::parseRetryAfter(const std::string& value, int64_t nowSec,
                                                     int64_t& seconds, bool& fromDate) {
    const int64_t number = !value.empty() && value[0] >= '0' && value[0] <= '9' ? leadingNumber(value, 0) : 0;
    if (number != 0) {
        seconds = number;
        fromDate = false;
        return true;
    }
    int64_t date = 0;
    if (!QBTime::getEpochTimeSecFromHttpDate(value, date)) {
        return false;
    }
    seconds = date - nowSec;
    fromDate = true;
    return true;
}

// ---- Request ----

std::string CLIDownloadManager::HTTPSource::_buildRequest(const std::string& rangeText, bool rangeRequested,
                                                          bool integrityRequest) {
    // Puts the request head together as text and ends it with an empty line; nothing is sent from
    // here. The record decides which optional headers go in, and rangeText counts only with
    // rangeRequested.
    CLIFileAttributes& record = *m_fileAttr;
    const bool newMechanism = record.test(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM);
    const bool simple = record.test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM);
    const bool genericProxy = _isGenericHttpProxy();

    std::string path = _path;
    const std::string queryAuth = record.getString(CLIFileAttributes::QUERY_AUTH);
    if (!queryAuth.empty()) {
        if (holdsControlByte(queryAuth)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN,
                  "Leaving out the query authentication of the request: it holds a control byte");
        } else {
            path += (path.find('?') != std::string::npos ? "&" : "?") + queryAuth;
        }
    }
    // Blanks and other bytes a request line may not hold are escaped.
    std::string target = QBNet::httpRequestTarget(path);
    // A generic HTTP proxy needs the absolute URL in the request line to know which origin to
    // contact. The origin part comes from m_targetUrl, which _handleRedirect() moves along with
    // each hop.
    if (genericProxy) {
        const std::string absolute = QBNet::httpUrlOrigin(m_targetUrl) + target;
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "rewriting path ", target, " to URL ", absolute);
        target = absolute;
    }

    std::string out = "GET " + target + " HTTP/1.0" + CRLF;
    addLine(out, "Host", _domain);
    addLine(out, "User-Agent",
            _globalData != nullptr ? _globalData->getString(CLIGlobalData::USER_AGENT) : "");
    const bool close = CLIConfig::DisableHttpPconnPool.test(*_configuration) && simple;
    addLine(out, "Connection", close ? "close" : "Keep-Alive");
    // The body is written into the file as it comes: only the file's own bytes will do.
    addLine(out, "Accept-Encoding", "identity");
    if (newMechanism && !simple) {
        addLine(out, "X-Ovrane-Get-Integrity-Data", integrityRequest ? "integrity" : "other");
    }
    if (newMechanism && !record.test(CLIFileAttributes::GOT_SETTINGS)) {
        addLine(out, "X-Marrowgate-Get-Settings", "true");
    }
    if (newMechanism && record.getString(CLIFileAttributes::SUPPORT_RESOURCE_KEY).empty()) {
        addLine(out, "X-Marrowgate-Get-SupportInfo", "true");
    }
    std::vector<std::pair<std::string, std::string>> tracking;
    _file->getDownloadManager().addRequestTrackingHeaders(tracking, record);
    for (const auto& [name, value] : tracking) {
        addLine(out, name, value);
    }
    if (rangeRequested) {
        addLine(out, "Range", "bytes=" + rangeText);
    }
    if (CLIConfig::NoHttpCache.test(*_configuration)) {
        addLine(out, "Cache-Control", "no-cache");
        addLine(out, "Pragma", "no-cache");
    }
    const bool signatureOnly =
        !record.getString(CLIFileAttributes::INTEGRITY_SIGNATURE).empty() && !integrityRequest;
    // The GUID is left out for new-mechanism downloads that are simple, or that already hold the
    // signature and are not asking for integrity data. A download of the old mechanism sends it
    // whenever global data exists.
    if (!(newMechanism && (simple || signatureOnly)) && _globalData != nullptr) {
        addLine(out, "X-Marrowgate-ClientGUID", _globalData->getString(CLIGlobalData::GUID));
    }
    const std::string lastModified = record.getString(CLIFileAttributes::LAST_MODIFIED);
    if (!lastModified.empty()) {
        // Asks the origin to answer 412 if the file was modified after the stored date.
        // _handleResponse() turns that into CONTENT_CHANGED, so that bytes of two versions are not
        // mixed in one file.
        addLine(out, "If-Unmodified-Since", lastModified, ":");
    }
    const std::string cookies = record.getString(CLIFileAttributes::COOKIE_STRING);
    if (!cookies.empty()) {
        addLine(out, "Cookie", cookies);
    }
    const std::string basicAuth = record.getString(CLIFileAttributes::BASIC_AUTH);
    if (!basicAuth.empty()) {
        addLine(out, "Authorization", "Basic " + basicAuth);
    }
    // These credentials are meant for the proxy, so they are added only when a generic HTTP proxy
    // reads this head; otherwise the origin itself would receive them.
    if (genericProxy) {
        const std::string proxyAuth = QBHttpRequest::getProxyAuthorization(
            m_connector->getConnectionAddress(), _file->getDownloadManager().getProxyCredentials());
        if (!proxyAuth.empty()) {
            addLine(out, "Proxy-Authorization", proxyAuth);
        }
    }
    const std::string referer = record.getString(CLIFileAttributes::REFERER);
    if (!referer.empty()) {
        addLine(out, "Referer", referer);
    }
    out += CRLF;
    return out;
}

// ---- Response ----

std::string CLIDownloadManager::HTTPSource::_desc() {
    std::string desc = "HTTP ";
    if (m_integritySource) {
        desc += "integrity ";
    }
    desc += "Source 'host: " + getDescription() +
            " (addr: " + (_s != nullptr ? QBNetTcpSocketGetRemoteHost(_s) : "") + ") ";
    if (_isProxied()) {
        desc += "(using proxy, X-Cache: " + _response.getValue("X-Cache") + ") ";
    }
    desc +=
        "request ID: " + _response.getValue("X-Ovrane-Request-ID") + " " + "file: " + _file->getUrl() + "'";
    std::unique_ptr<QBJsonData> dreviks(m_fileAttr->getJsonClone(CLIFileAttributes::DREVIKS));
    if (dreviks != nullptr && dreviks->type() == QBJsonData::Type::Array &&
        static_cast<const QBJsonArray&>(*dreviks).size() > 0) {
        desc += ", Dreviks: " + dreviks->serialize(0);
    }
    return desc;
}

std::string CLIDownloadManager::HTTPSource::_reference() {
    return QBExtractReferenceNumber(_recvBuffer);
}

// Each cause has two codes, so that a failure seen through a proxy can be told from one on a
// direct connection. The code goes into the file's record; callers return their Result separately.
void CLIDownloadManager::HTTPSource::_setUnexpected(const CLIErrorUnexpectedResponse::SubError& plain,
                                                    const CLIErrorUnexpectedResponse::SubError& proxied) {
    CLIErrorUnexpectedResponse::set(_isProxied() ? proxied : plain, *m_fileAttr);
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_unrecognized(
    const std::string& statusLine) {
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received unrecognized response '", statusLine,
          "' while downloading, ", _desc(), ". ", _reference(), ", aborting source.");
    _setUnexpected(CLIErrorUnexpectedResponse::SubError::RESPONSE_NOT_RECOGNIZED,
                   CLIErrorUnexpectedResponse::SubError::RESPONSE_NOT_RECOGNIZED_PROXY);
    return Result::INVALID_RESPONSE;
}

// Judges one response head: the Result tells the File what to do, and details of a failure are
// left in the record. Codes without a case of their own, such as 416 or 500, end in
// _unrecognized().
const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_handleResponse() {
    const std::string statusLine = _response.getMethod();
    _file->getDownloadManager().storeRequestTrackingHeadersResponse(_response, *m_fileAttr);
    // Cookies are merged before the status is looked at, so those sent with a redirect or an error
    // count as well. Losing a stored cookie ends the handling here, even for a 200.
    if (!_mergeOriginCookies()) {
        return Result::CREDENTIAL_NOT_KEPT;
    }

    const int status = statusCode(statusLine);
    // Every code from 300 to 309 is treated as a redirect, 304 included, so one without a Location
    // ends as REDIRECT_ERROR.
    if (status >= 300 && status <= 309) {
        return _handleRedirect(statusLine);
    }
    if (status == 200 || status == 206) {
        return _handleSuccess(statusLine, status);
    }
    switch (status) {
        case 412:
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Received '", statusLine, "' while downloading, ",
                  _desc(), ", aborting download. ", _reference());
            return Result::CONTENT_CHANGED;
        case 401:
        case 403: {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received 401/403 response '", statusLine,
                  "' while downloading, aborting source and letting File know, ", _desc(), " ", _reference());
            const std::string xCache = _response.getValue("X-Cache");
            if (!xCache.empty()) {
                _keepOriginText("X-Cache", CLIFileAttributes::EXTRA_FAILURE_INFO, "X-Cache: " + xCache, true);
            }
            return Result::HTTP_FORBIDDEN;
        }
        case 404:
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "File has gone missing from origin, marking NOTFOUND, ",
                  _desc(), _reference());
            return Result::HTTP_NOT_FOUND;
        case 408:
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received 408 response from ", _desc(), ".  Closing. ",
                  _reference());
            CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT, *m_fileAttr);
            return Result::REQUEST_TIMEOUT;
        case 503:
            // The time limit must be in the record before the File sees this result, since the
            // result itself carries no number.
            _handle503();
            return Result::HTTP_RETRY_AFTER;
        default:
            return _unrecognized(statusLine);
    }
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_handleRedirect(
    const std::string& statusLine) {
    using SubError = CLIErrorUnexpectedResponse::SubError;
    const std::string location = _response.getValue("Location");
    if (location.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but no Location, aborting ", _desc());
        _setUnexpected(SubError::MISSING_LOCATION_HEADER, SubError::MISSING_LOCATION_HEADER_PROXY);
        return Result::REDIRECT_ERROR;
    }
    // A relative Location is resolved against the current hop's URL, not the first one: on the
    // second hop it is completed from the URL the first hop led to.
    const std::string next = QBNet::resolveLocation(m_targetUrl, location);
    if (!QBIsValidHttpUrl(next)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but invalid Location '", location, "', aborting ", _desc());
        _setUnexpected(SubError::INVALID_LOCATION_HEADER, SubError::INVALID_LOCATION_HEADER_PROXY);
        return Result::REDIRECT_ERROR;
    }
    ++m_redirectCount;
    // The count is raised before the test, so exactly MAX_REDIRECTS hops are followed and the next
    // one fails. This also ends a loop of URLs that point at each other.
    if (m_redirectCount > MAX_REDIRECTS) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but redirected ", m_redirectCount, " times, aborting ", _desc());
        CLIErrorUnexpectedResponse::set(SubError::TOO_MANY_REDIRECTS, *m_fileAttr);
        return Result::REDIRECT_ERROR;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Received '", statusLine, "' while downloading, redirecting to '",
          location, "', from ", _desc());
    // The messages above describe the old connection through _desc(), so it is given up only after
    // them. The new URL has to be in place before _connect() and the next request use it.
    _giveUpConnection(true);
    m_targetUrl = next;
    _splitUrl(next);
    _connect(false);
    m_endPass = true;
    return Result::OK;
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_handleSuccess(
    const std::string& statusLine, int status) {
    // A compressed (or otherwise encoded) body is not the file's bytes: it never reaches the file.
    std::string encoding = _response.getValue("Content-Encoding");
    QBTrim(encoding);
    if (!encoding.empty() && !QBEqualsI(encoding, "identity")) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine, "' with Content-Encoding '",
              encoding, "' while downloading, which was not asked for, aborting ", _desc());
        _setUnexpected(CLIErrorUnexpectedResponse::SubError::RESPONSE_NOT_RECOGNIZED,
                       CLIErrorUnexpectedResponse::SubError::RESPONSE_NOT_RECOGNIZED_PROXY);
        return Result::INVALID_RESPONSE;
    }
    // A 200 to a request for the first range means that the server ignored the range and sends the
    // whole file from byte 0.
    if (m_initialRange && status == 200) {
        m_wholeBodyForInitialRange = true;
    }
    // The File may refuse the answer before its lengths are checked. The record's size is read
    // only after this call, so a size the File stores during it is the one the checks use.
    if (!_file->onHTTPSuccess(_response, m_integritySource, m_rangeRequested, m_initialRange)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "File object has requested that we die, aborting ", _desc());
        m_endPass = true;
        return Result::SUCCESS_CLOSE;
    }
    // Only DROPPED is fatal: the old token is gone and no new one has taken its place. A token
    // refused for its length or for want of room is merely logged.
    if (_keepOriginText("X-Marrowgate-Auth", CLIFileAttributes::AUTH_TOKEN,
                        _response.getValue("X-Marrowgate-Auth"),
                        true) == CLIFileAttributes::OriginText::DROPPED) {
        return Result::CREDENTIAL_NOT_KEPT;
    }

    const std::string contentLengthText = _response.getValue("Content-Length");
    const std::string contentRange = QBToLower(_response.getValue("Content-Range"));
    if (status == 206) {
        bool repair = true;
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = 0;
        // This first parse only notes that the total had to be mended and refuses nothing.
        // _checkBodyLength() parses again and gives the verdict, but it returns early for simple
        // downloads, so the repair is recorded here.
        if (parseContentRange(contentRange, repair, first, last, total) && repair) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN,
                  "Workaround for negative size in byte ranges applied. The response was: '",
                  _response.serialize(), "'. Resulting size: '", total, "', from ", _desc());
            _setUnexpected(CLIErrorUnexpectedResponse::SubError::INVALID_CONTENT_RANGE_VALUE,
                           CLIErrorUnexpectedResponse::SubError::INVALID_CONTENT_RANGE_VALUE_PROXY);
        }
    }
    if (const Result* failed = _checkBodyLength(statusLine, status, contentLengthText, contentRange)) {
        return *failed;
    }
    // Done only after the checks, so that an answer with a wrong length or range leaves the stored
    // type and disposition as they were.
    _storeContentHeaders();
    ++m_successfulResponses;

    const Request& request = _requestList.front();
    const int64_t contentLength = QBStringToInt64(contentLengthText);
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (!m_fileAttr->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM) && contentLength == size &&
        contentLength != request.range.length && request.range.offset == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN,
              "Asked for initial range but got whole file, will use the data. Received '", statusLine,
              "' while downloading, Content-Range '", contentRange, "', Content-Length '", contentLengthText,
              ", expected range ", request.range.length, " bytes beginning ", request.range.offset, " from ",
              _desc());
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Received '", statusLine, "' while downloading '", url,
              "', beginning to receive response (", m_successfulResponses, " successful responses)");
    }
    return Result::OK;
}

// Compares the announced body with the front request and the size in the record; the request list
// must not be empty. Returns null if it fits, otherwise the address of a Result constant, so that
// its identity survives being passed on.
const CLIDownloadManager::HttpUpdateResult* CLIDownloadManager::HTTPSource::_checkBodyLength(
    const std::string& statusLine, int status, const std::string& contentLengthText,
    const std::string& contentRange) {
    using SubError = CLIErrorUnexpectedResponse::SubError;
    const Request& request = _requestList.front();
    const int64_t offset = request.range.offset;
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (status == 200 && offset != 0) {
        // The whole file would land at the offset: whatever the mode, that corrupts the file.
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but invalid Content-Length '", contentLengthText,
              "' (expected: ", request.range.length, " or ", size, ") and/or non-zero range offset ", offset,
              ", aborting ", _desc());
        _setUnexpected(SubError::MISSING_RANGE_HEADER, SubError::MISSING_RANGE_HEADER_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    // Simple downloads stop here, before a length or Content-Range is compared, so their answers
    // may lack both headers.
    if (m_fileAttr->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
        return nullptr;
    }
    // A request up to the end of the file expects the rest of it.
    const int64_t length = request.range.length == -1 ? size - offset : request.range.length;
    const int64_t contentLength = QBStringToInt64(contentLengthText);
    if (contentLength == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but no Content-Length '", contentLengthText, "' (expected: ", length,
              "), aborting ", _desc());
        _setUnexpected(SubError::MISSING_CONTENT_LENGTH, SubError::MISSING_CONTENT_LENGTH_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    // Two lengths are accepted: the one asked for, or the whole file when the request began at 0.
    // With size 1000 and a request for bytes 0 to 99, 100 and 1000 pass and 500 does not.
    if (contentLength != length && !(contentLength == size && offset == 0)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but invalid Content-Length '", contentLengthText, "' (expected: ", length,
              " or ", size, ") and/or non-zero range offset ", offset, ", aborting ", _desc());
        _setUnexpected(SubError::MISSING_RANGE_HEADER, SubError::MISSING_RANGE_HEADER_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    if (status != 206) {
        return nullptr;
    }
    bool repair = true;
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    if (!parseContentRange(contentRange, repair, first, last, total)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received '", statusLine,
              "' while downloading but invalid Content-Range '", contentRange, "', aborting ", _desc());
        _setUnexpected(SubError::INVALID_CONTENT_RANGE, SubError::INVALID_CONTENT_RANGE_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    // A different total suggests that the origin now holds another file than the one recorded, and
    // its bytes must not be joined to those already written.
    if (total != size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received Content-Range '", contentRange,
              "' with incorrect size, expecting ", size, "; aborting ", _desc());
        _setUnexpected(SubError::UNEXPECTED_FILE_SIZE, SubError::UNEXPECTED_FILE_SIZE_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    if (first != offset) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received Content-Range '", contentRange,
              "' with incorrect start, expecting ", offset, "; aborting ", _desc());
        _setUnexpected(SubError::INVALID_CONTENT_RANGE, SubError::INVALID_CONTENT_RANGE_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    // The end is inclusive: offset 600 and length 400 give 999. This also refuses a 206 that
    // announces bytes 0 to 999 when only 0 to 99 were asked for, although its length passed the
    // whole-file test above.
    const int64_t end = offset + length - 1;
    if (last != end) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Received Content-Range '", contentRange,
              "' with incorrect end, expecting ", end, "; aborting ", _desc());
        _setUnexpected(SubError::INVALID_CONTENT_RANGE, SubError::INVALID_CONTENT_RANGE_PROXY);
        return &Result::INVALID_RESPONSE;
    }
    return nullptr;
}

void CLIDownloadManager::HTTPSource::_storeContentHeaders() {
    const struct {
        const char* header;
        const QBJsonDictionary::StringKey& key;
        const char* what;
    } fields[] = {
        {"Content-Type", CLIFileAttributes::CONTENT_TYPE, "Content type"},
        {"Content-Disposition", CLIFileAttributes::CONTENT_DISPOSITION, "Content disposition"},
    };
    for (const auto& field : fields) {
        const std::string value = _response.getValue(field.header);
        // With replace false a changed header is only reported: the message below reads the
        // earlier value from the record after this call, so it counts on that value still being
        // there.
        if (_keepOriginText(field.header, field.key, value, false) ==
            CLIFileAttributes::OriginText::CHANGED) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, field.what, " for '", url,
                  "' seems to have changed from '", m_fileAttr->getString(field.key), "' to '", value, "'");
        }
    }
}

// The record decides whether the text is stored; this method adds the log lines and hands the
// outcome back. DROPPED is logged each time it happens, while CHANGED is left for the caller to
// report.
CLIFileAttributes::OriginText CLIDownloadManager::HTTPSource::_keepOriginText(
    const char* header, const QBJsonDictionary::StringKey& key, const std::string& value, bool replace) {
    std::string why;
    const CLIFileAttributes::OriginText kept = m_fileAttr->keepOriginText(key, value, replace, &why);
    if (kept == CLIFileAttributes::OriginText::DROPPED) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Dropping the ", header, " that '", url,
              "' had: the origin's new one (", value.size(), " bytes) cannot be kept: ", why);
        return kept;
    }
    // Said once per source: every answer of the origin's brings it again.
    const bool tooLong = kept == CLIFileAttributes::OriginText::TOO_LONG;
    // The flag is shared by all headers and both reasons: after a Content-Type that was too long,
    // a Content-Disposition without room is no longer logged, though the outcome is still
    // returned.
    if ((tooLong || kept == CLIFileAttributes::OriginText::NO_ROOM) && !m_originTextTooLong) {
        m_originTextTooLong = true;
        if (tooLong) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Not keeping the ", header, " of '", url,
                  "': ", value.size(), " bytes, longer than any real one (at most ",
                  CLIAccountBounds::originTextBound(key.toString()), ").");
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Not keeping the ", header, " of '", url,
                  "': ", value.size(), " bytes, more than the download's account has room for.");
        }
    }
    return kept;
}

// Each value is merged on its own, so cookies before a failing one stay merged and those after it
// are not looked at. Returns false only when stored cookies were lost; new ones that were merely
// not kept let the response go on.
bool CLIDownloadManager::HTTPSource::_mergeOriginCookies() {
    for (const std::string& cookie : _response.getValues("Set-cookie")) {
        if (cookie.empty()) {
            continue;
        }
        const CLIFileAttributes::CookiesLeft left = m_fileAttr->mergeOriginCookies(cookie);
        if (left.dropped > 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Dropping ", left.dropped, " cookie(s) that '", url,
                  "' had: the origin's new values cannot be kept: ",
                  left.noRoom ? left.refusal : CLIFileAttributes::cookiesLeftReason(left));
            return false;
        }
        if (left.cookies > 0 && !m_originCookiesLeft) {
            m_originCookiesLeft = true;
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Not keeping ", left.cookies, " cookie(s) of '", url,
                  "': with them its cookies would come to ", left.bytes, " bytes, ",
                  CLIFileAttributes::cookiesLeftReason(left));
        }
    }
    return true;
}

// Turns the answer into a point in time, in seconds, and stores it in the record.
// DEFAULT_RETRY_AFTER_SEC stands when the header is missing or cannot be read.
void CLIDownloadManager::HTTPSource::_handle503() {
    const int64_t now = QBGetTimeUsec() / 1000000;
    int64_t retry = DEFAULT_RETRY_AFTER_SEC;
    const std::string retryAfter = _response.getValue("Retry-After");
    if (!retryAfter.empty()) {
        int64_t seconds = 0;
        bool fromDate = false;
        if (!parseRetryAfter(retryAfter, now, seconds, fromDate)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "File ", url,
                  " got 503, but Retry-After was unparseable date: ", retryAfter, ", using default retry.");
        } else if (fromDate) {
            // Negative for a date already past: 30 seconds ago gives -30, and the stored time is
            // then that date itself, so the block is already over.
            retry = seconds;
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "503 Retry-After was date: ", retryAfter, " which is ",
                  seconds, " seconds from now.");
        } else {
            retry = seconds;
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "503 Retry-After header was integral value: ", seconds);
        }
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "File ", url,
              " got 503 response without Retry-After header, setting default retry timeout.");
    }
    // Saturates rather than wrapping into the past.
    const int64_t until =
        retry > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max() : now + retry;
    m_fileAttr->setInt64(CLIFileAttributes::HTTP_BLOCKED_UNTIL, until);
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "HTTP source for '", url, "' sent us a 503 response. Closing.");
}
