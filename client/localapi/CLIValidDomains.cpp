/*
 * Decides whether a host may be used by asking the content server about it and remembering the
 * answer. A lookup checks the name, then the cache, then the pending verifications, and starts a
 * request only when none of them settles it. The update method collects finished exchanges, turns
 * each into a verdict and moves the domain from m_pending to m_cache, where a later lookup finds
 * it. Both maps are keyed by the lower-case name, and progress depends on repeated calls, since a
 * lookup or update takes only what is ready.
 */
#include "CLIValidDomains.h"

#include <cstdio>
#include <iterator>
#include <limits>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "QBCheck.h"
#include "QBContentServer.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;

// The domain as it may appear in a log line: CR, LF, TAB and backslash as C escapes, every other
// control byte and every byte from 0x7f up as \xHH.
std::string showDomain(const std::string& domain) {
    // Bytes are read as unsigned so that one such as 0xe4 passes the 0x7f test and prints as two
    // digits rather than as a sign-extended value. The backslash is doubled so that a name holding
    // a literal backslash and "n" can be told from one holding a line feed.
    std::string out;
    for (unsigned char c : domain) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// The ranges are spelled out, so the result doesn't depend on the locale. A colon isn't accepted,
// which means "example.com:8080" is refused because of its port.
bool isHostNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// now + seconds in microseconds, held inside the clock's range.
int64_t expiryFromNow(int64_t nowUsec, int64_t seconds) {
    // The limit is compared by division because the multiplication itself could overflow, which is
    // undefined for signed integers. With nowUsec at 0, 9223372036854 seconds still fits, and one
    // second more yields kMax.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (seconds > 0 && seconds > (kMax - nowUsec) / kUsecPerSec) {
        return kMax;
    }
    if (seconds < 0 && seconds < (std::numeric_limits<int64_t>::min() + nowUsec) / kUsecPerSec) {
        return nowUsec;
    }
    return nowUsec + seconds * kUsecPerSec;
}

}  // namespace

CLIValidDomains::CLIValidDomains(CLIGlobalData& globalData, QBJsonLockingData& config,
                                 CLIProxyManager& proxyManager)
    : m_globalData(globalData), m_config(config), m_proxyManager(proxyManager) {}

// Defined here, where QBHttpBroker is a complete type: the header only declares it, and destroying
// the unique_ptr values in m_pending needs the full definition.
CLIValidDomains::~CLIValidDomains() = default;

// Takes an int rather than the enum, so a value outside the four names gets a text too instead of
// being rejected by the compiler.
std::string CLIValidDomains::domainValidityToString(int validity) {
    switch (validity) {
        case VALID:
            return "valid";
        case INVALID:
            return "invalid";
        case UNKNOWN:
            return "unknown";
        case FAILED:
            return "failed";
        default:
            QBLOG(CLI_VALID_DOMAINS, WARN, "Unknown DomainValidity reached!");
            return "error";
    }
}

bool CLIValidDomains::isHostName(const std::string& domain) {
    if (domain.empty() || domain.size() > MAX_HOST_NAME_LENGTH) {
        return false;
    }
    for (unsigned char c : domain) {
        if (!isHostNameByte(c)) {
            return false;
        }
    }
    return true;
}

CLIValidDomains::DomainValidity CLIValidDomains::getDomainValidity(const std::string& domain) {
    return _getDomainValidity(domain, false);
}

// Settles a lookup in a fixed order: name check, cache, pending, limit, new request. isRecheck
// marks the single repeat after update finished something and stops the recursion there.
CLIValidDomains::DomainValidity CLIValidDomains::_getDomainValidity(const std::string& requested,
                                                                    bool isRecheck) {
    if (requested.empty()) {
        QBLOG(CLI_VALID_DOMAINS, WARN, "Empty domain validation requested!");
        return INVALID;
    }
    // The name goes into the request's "Host" and becomes a cache key: only plain host names do.
    if (!isHostName(requested)) {
        QBLOG(CLI_VALID_DOMAINS, WARN, "Refusing to verify domain '", showDomain(requested),
              "': not a host name");
        return INVALID;
    }
    // Lowering the case makes "CDN.Example.com" and "cdn.example.com" share one cache entry and
    // one request. From here on only this form may be used as a key.
    const std::string domain = QBToLower(requested);
    DomainValidity validity;
    if (_lookUpCache(domain, validity)) {
        return validity;
    }
    if (m_pending.count(domain) != 0) {
        QBLOG(CLI_VALID_DOMAINS, INFO, "Domain '", domain, "' is already being verified with Drevik.");
        // update reports that some verification finished, not which one. The repeat therefore
        // finds either this domain's new verdict in the cache or the domain still pending, and
        // then answers UNKNOWN without another round.
        if (!isRecheck && update()) {
            return _getDomainValidity(domain, true);
        }
        return UNKNOWN;
    }
    // This FAILED isn't cached, so the next lookup tries again as soon as there is a free place. A
    // finished exchange keeps its place until update removes it.
    if (m_pending.size() >= MAX_PENDING) {
        QBLOG(CLI_VALID_DOMAINS, WARN, "Already ", static_cast<unsigned long>(m_pending.size()),
              " domain verifications under way; not verifying '", domain, "' now.");
        return FAILED;
    }
    QBLOG(CLI_VALID_DOMAINS, INFO, "Domain '", domain,
          "' not found in cache, initiating new request to Drevik.");
    _startVerification(domain);
    // Gives the new exchange its first step at once. Even if it finishes here, this call still
    // answers UNKNOWN, and the verdict waits in the cache for the next lookup.
    update();
    return UNKNOWN;
}

bool CLIValidDomains::_lookUpCache(const std::string& domain, DomainValidity& validity) {
    auto it = m_cache.find(domain);
    if (it == m_cache.end()) {
        return false;
    }
    // A copy, because the entry is erased below while its validity is still needed for the log
    // line.
    const Entry entry = it->second;
    const int64_t now = QBGetTimeUsec();
    // Failures are stored with 0 seconds, so expiryUsec is the moment of storing and the timeout
    // is added here. With a timeout of 5000 ms, a lookup 3 s after the failure gets FAILED and
    // removes it; one after 6 s finds it expired and leads to a new request.
    if (entry.validity == FAILED && now < entry.expiryUsec + _failureTimeoutUsec()) {
        QBLOG(CLI_VALID_DOMAINS, INFO, "Reporting domain verification failure for '", domain,
              "' and expiring the entry.");
        m_cache.erase(it);
        validity = FAILED;
        return true;
    }
    if (now < entry.expiryUsec) {
        QBLOG(CLI_VALID_DOMAINS, INFO, "Domain entry for '", domain, "' found in cache, validity is ",
              domainValidityToString(entry.validity));
        validity = entry.validity;
        return true;
    }
    m_cache.erase(it);
    QBLOG(CLI_VALID_DOMAINS, INFO, "Valid domain entry for '", domain, "' with validity '",
          domainValidityToString(entry.validity), "' expired.");
    return false;
}

// Expects a lower-case name that isn't pending: the assignment at the end would otherwise destroy
// a running broker. When the request can't be built, the failure goes into the cache and reaches
// the caller by the same path as a failed exchange.
void CLIValidDomains::_startVerification(const std::string& domain) {
    const std::string url = QBContentServer::makeUrl(POLICY_PATH);
    auto* request = new QBHttpRequest();
    // The request line and the TLS name are the content server's; "Host" names the domain asked about.
    if (!QBHttpRequest::setCommonAttributes(*request, url, QBHttpRequest::HttpMethod::HEAD,
                                            QBHttpRequest::HttpVersion::V1_0, "")) {
        delete request;
        QBLOG(CLI_VALID_DOMAINS, WARN, "Failed in contacting q731 Drevik for verification of domain '",
              domain, "', proxy: '", _proxyServer(), "'");
        setDomainValidity(domain, FAILED, 0);
        return;
    }
    request->setValue(QBHttpRequest::Header::HOST, domain);
    request->setValue(QBHttpRequest::Header::X_MARROWGATE_CLIENTGUID,
                      m_globalData.getString(CLIGlobalData::GUID));
    auto broker = std::make_unique<QBHttpBroker>(&m_proxyManager, false, "");
    // At 0 the broker keeps its own timeout. A changed value applies to brokers created
    // afterwards, not to those already pending.
    if (m_socketTimeoutUsec > 0) {
        broker->setSocketTimeout(m_socketTimeoutUsec);
    }
    // A send that fails at once leaves the broker in its error state: update reports the failure.
    broker->send(url, request, _proxyServer());
    m_pending[domain] = std::move(broker);
}

bool CLIValidDomains::update() {
    bool anyFinished = false;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Copied because erasing the map element destroys its key, while the name is needed
        // afterwards to store the verdict.
        const std::string domain = it->first;
        if (it->second == nullptr) {
            QBLOG(CLI_VALID_DOMAINS, WARN, "Null pointer for domain '", domain, "' -- should never happen!");
            it = m_pending.erase(it);
            continue;
        }
        if (!it->second->isFinished()) {
            ++it;
            continue;
        }
        // The verdict is taken by value before the erase, which destroys the broker and the
        // response it holds.
        const Verdict verdict = _judgeFinished(domain, *it->second);
        it = m_pending.erase(it);
        setDomainValidity(domain, verdict.validity, verdict.seconds);
        anyFinished = true;
    }
    return anyFinished;
}

CLIValidDomains::Verdict CLIValidDomains::_judgeFinished(const std::string& domain, QBHttpBroker& broker) {
    const QBHttpResponse* response = nullptr;
    if (!broker.isError()) {
        response = broker.getResponse();
        QBASSERT(CLI_VALID_DOMAINS, response != NULL);
    } else if (broker.response().headersReceived() && !broker.response().isError()) {
        // The broker does not follow redirects here (the question must not leave the content
        // server) and ends such an exchange in its error state, but the server did answer: its
        // redirect is judged like any other answer that is not a clear yes.
        response = &broker.response();
    }
    if (response == nullptr) {
        QBLOG(CLI_VALID_DOMAINS, WARN, "Failed in contacting q731 Drevik for verification of domain '",
              domain, "', proxy: '", _proxyServer(), "'");
        return Verdict{FAILED, 0};
    }
    return judgeAnswer(domain, *response, _invalidTimeoutSec());
}

CLIValidDomains::Verdict CLIValidDomains::judgeAnswer(const std::string& domain,
                                                      const QBHttpResponse& response,
                                                      int64_t invalidTimeoutSec) {
    const Verdict invalid{INVALID, invalidTimeoutSec};
    const int status = response.getStatusCode();
    const std::string authoritative =
        "Error: An authoritative response from q731 for domain '" + domain + "'";
    // The single way to VALID: status 200 with a max-age above 0. A 200 with "max-age=0" is
    // treated like one without the header and becomes invalid.
    if (status == 200) {
        const int64_t maxAge = getMaxAgeSeconds(getHeaderValues(response, "Cache-Control"));
        if (maxAge > 0) {
            return Verdict{VALID, maxAge};
        }
        QBLOG(CLI_VALID_DOMAINS, WARN, authoritative, " didn't contain the required header! Response was '",
              response.getHeaders().serialize(), "'");
        return invalid;
    }
    if ((status >= 300 && status <= 399 && status != 304) || status == 404) {
        QBLOG(CLI_VALID_DOMAINS, WARN, authoritative, " returned '", response.getMethod(), "'");
        return invalid;
    }
    // These cases differ only in what they log; all of them end in the same invalid verdict, and
    // so does 304, which falls to the default.
    switch (status) {
        case 400:
            QBLOG(CLI_VALID_DOMAINS, WARN, authoritative, " returned 400. Non-Ovrane domain!");
            break;
        case 401:
        case 403:
            QBLOG(CLI_VALID_DOMAINS, INFO, "Setting invalid domain due to non-authorized domain.");
            break;
        case 412:
            QBLOG(CLI_VALID_DOMAINS, INFO, "Setting invalid domain due to failed precondition.");
            break;
        default:
            QBLOG(CLI_VALID_DOMAINS, WARN, authoritative, " has an unexpected form: '",
                  response.getHeaders().serialize(), "'");
            break;
    }
    return invalid;
}

std::vector<std::string> CLIValidDomains::getHeaderValues(const QBHttpResponse& response,
                                                          const std::string& name) {
    return response.getHeaders().getValues(name);
}

int64_t CLIValidDomains::getMaxAgeSeconds(const std::vector<std::string>& cacheControlValues) {
    static const std::string kPrefix = "max-age=";
    int64_t largest = 0;
    for (const std::string& value : cacheControlValues) {
        // The prefix must open the value: a string "public, max-age=60" passed as one value counts
        // for nothing.
        if (!QBStartsWithI(value, kPrefix)) {
            continue;
        }
        int64_t seconds = 0;
        for (size_t i = kPrefix.size(); i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
            seconds = seconds * 10 + (value[i] - '0');
            // Cutting inside the loop keeps the product small however many digits follow. For
            // "max-age=99999999" the seventh digit gives 9999999 and the eighth passes the limit,
            // so the result is 31536000. A value without digits stays 0.
            if (seconds >= MAX_AGE_LIMIT_SEC) {
                seconds = MAX_AGE_LIMIT_SEC;
                break;
            }
        }
        if (seconds > largest) {
            largest = seconds;
        }
    }
    return largest;
}

void CLIValidDomains::setDomainValidity(const std::string& domain, DomainValidity validity, int64_t seconds) {
    // Replacing an existing entry doesn't grow the map, so room is made only for a new name. Doing
    // it before the insertion keeps the cache within MAX_CACHE_ENTRIES.
    if (m_cache.count(domain) == 0 && m_cache.size() >= MAX_CACHE_ENTRIES) {
        _makeRoomInCache();
    }
    m_cache[domain] = Entry{expiryFromNow(QBGetTimeUsec(), seconds), validity};
    QBLOG(CLI_VALID_DOMAINS, INFO, "Entry for domain '", domain,
          "' added to valid domain cache with validity '", domainValidityToString(validity),
          "' and expiration in ", seconds, " seconds.");
}

void CLIValidDomains::_makeRoomInCache() {
    const int64_t now = QBGetTimeUsec();
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        // A failure is still handed out once within the failure timeout.
        const bool expired = it->second.validity == FAILED ? now >= it->second.expiryUsec + _failureTimeoutUsec()
                                                           : now >= it->second.expiryUsec;
        it = expired ? m_cache.erase(it) : std::next(it);
    }
    if (m_cache.size() < MAX_CACHE_ENTRIES) {
        return;
    }
    // Reached only with a full cache, so begin() is a real entry. An unreported failure stored
    // with 0 seconds has an expiry already past and goes before verdicts that still hold; its
    // domain is then asked about anew.
    auto soonest = m_cache.begin();
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->second.expiryUsec < soonest->second.expiryUsec) {
            soonest = it;
        }
    }
    QBLOG(CLI_VALID_DOMAINS, INFO, "Valid domain cache holds ", static_cast<unsigned long>(m_cache.size()),
          " entries; dropping the one for '", soonest->first, "', which expires first.");
    m_cache.erase(soonest);
}

// Verifications without a socket are left out, so the list can be shorter than getPendingCount, or
// empty while some are pending.
std::list<QBNetTcpSocket*> CLIValidDomains::getPendingBrokers() const {
    std::list<QBNetTcpSocket*> sockets;
    for (const auto& [domain, broker] : m_pending) {
        if (broker != nullptr && broker->getSocket() != nullptr) {
            sockets.push_back(broker->getSocket());
        }
    }
    return sockets;
}

// Asked anew at each use, so the proxy named in a failure's log line can differ from the one the
// request was sent through.
std::string CLIValidDomains::_proxyServer() {
    return m_proxyManager.getProxyServer();
}

int64_t CLIValidDomains::_invalidTimeoutSec() const {
    return CLIConfig::ValidDomainsInvalidTimeoutSec.calc64(m_config);
}

// Converts milliseconds to the clock's microseconds. As it is read at lookup and not kept in the
// entry, a changed setting also affects failures already cached, whereas the invalid timeout is
// fixed when the verdict is made.
int64_t CLIValidDomains::_failureTimeoutUsec() const {
    return CLIConfig::ValidDomainsFailureTimeoutMsec.calc64(m_config) * 1000;
}
