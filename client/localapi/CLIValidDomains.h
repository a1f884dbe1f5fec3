// The content network's verdict on download hosts. A download or serve request that names no
// customer may only fetch from a host that the content network serves; this class asks the
// content server about each host once (HEAD /marrowgate.policy with the host in "Host"), caches
// the answer for as long as the answer allows, and lets any number of API requests wait on the
// same pending question. Each question goes through the proxy that the proxy manager names at
// that moment, with the proxy manager as the store of proxy credentials. Lookups never block: a host whose answer is still out reads as
// UNKNOWN, and the caller asks again on a later pass.
//
// Only names made of letters, digits, "-", "_" and "." (at most 253 of them) are ever put to
// the content server; anything else (user information, a query, control bytes) is invalid at
// once. A failed verification (no answer) is reported once, to the first lookup within
// ValidDomainsFailureTimeoutMsec, and the next lookup asks again; an answer that is not a clear
// yes is cached as invalid for ValidDomainsInvalidTimeoutSec.
//
// Pages may name any number of hosts: at most MAX_CACHE_ENTRIES verdicts are kept (expired ones
// go first, then those that expire soonest) and at most MAX_PENDING verifications run at a time;
// a host beyond that reads as FAILED, without a question to the content server.
//
// Owned by CLILocalhostManager and used only on its thread "CLILocalhostManager", under that
// thread object's lock; it has no lock of its own. The manager calls update at the start of
// every connection pass and waits on getPendingBrokers. Log lines go to the channel
// CLI_VALID_DOMAINS.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CLIGlobalData;
class CLIProxyManager;
class QBHttpBroker;
class QBHttpResponse;
class QBJsonLockingData;
struct QBNetTcpSocket;

class CLIValidDomains {
public:
    enum DomainValidity : int { VALID = 0, INVALID = 1, UNKNOWN = 2, FAILED = 3 };

    // What a verification asks for on the content server.
    static constexpr const char* POLICY_PATH = "/marrowgate.policy";
    // The longest max-age taken from an answer (one year): the cache expiry stays far from
    // the end of the clock's range.
    static constexpr int64_t MAX_AGE_LIMIT_SEC = 31536000;
    // The longest host name that is put to the content server.
    static constexpr size_t MAX_HOST_NAME_LENGTH = 253;
    // The most verdicts kept, and the most verifications under way at a time.
    static constexpr size_t MAX_CACHE_ENTRIES = 4096;
    static constexpr size_t MAX_PENDING = 64;

    // How one answer of the content server is judged: the verdict and how long it holds.
    struct Verdict {
        DomainValidity validity = INVALID;
        int64_t seconds = 0;
    };

    // All three are borrowed: the global data for the client's "guid", the configuration for the
    // two ValidDomains timeouts, the proxy manager for the proxy and its credentials.
    CLIValidDomains(CLIGlobalData& globalData, QBJsonLockingData& config, CLIProxyManager& proxyManager);
    // Drops the cache and aborts the pending verifications.
    virtual ~CLIValidDomains();
    CLIValidDomains(const CLIValidDomains&) = delete;
    CLIValidDomains& operator=(const CLIValidDomains&) = delete;

    // The verdict on the host (compared without case): VALID or INVALID from the cache,
    // FAILED once after a verification got no answer, else UNKNOWN while the content server
    // is asked (a new verification starts when none is pending).
    DomainValidity getDomainValidity(const std::string& domain);
    // Advances every pending verification without waiting; true when at least one finished.
    bool update();
    // The sockets of the pending verifications that have one, for the owner's wait. They stay
    // the verifications'; valid until the next update.
    std::list<QBNetTcpSocket*> getPendingBrokers() const;
    // Caches the verdict on the (lower-case) domain for the given seconds from now, replacing
    // an older entry.
    void setDomainValidity(const std::string& domain, DomainValidity validity, int64_t seconds);

    // How long new verifications may stay silent before they count as failed (microseconds;
    // the broker's 60 s unless set).
    void setSocketTimeoutUsec(int64_t usec) { m_socketTimeoutUsec = usec; }
    size_t getPendingCount() const { return m_pending.size(); }
    size_t getCacheCount() const { return m_cache.size(); }

    // "valid", "invalid", "unknown", "failed"; "error" (with a warning) for any other value.
    static std::string domainValidityToString(int validity);
    // Every value of the header (name compared without case) in the response head, in order.
    static std::vector<std::string> getHeaderValues(const QBHttpResponse& response, const std::string& name);
    // The largest max-age among the values that begin with "max-age=" (any case), counted by the
    // decimal digits that follow and cut to MAX_AGE_LIMIT_SEC; 0 when there is none.
    static int64_t getMaxAgeSeconds(const std::vector<std::string>& cacheControlValues);
    // The content server's answer about the domain, judged by its status and Cache-Control (with
    // the log line that goes with each verdict). A yes holds for its max-age, anything else is
    // invalid for invalidTimeoutSec.
    static Verdict judgeAnswer(const std::string& domain, const QBHttpResponse& response,
                               int64_t invalidTimeoutSec);
    // Not empty, at most MAX_HOST_NAME_LENGTH bytes, each a letter, digit, "-", "_" or ".".
    static bool isHostName(const std::string& domain);

private:
    struct Entry {
        int64_t expiryUsec = 0;
        DomainValidity validity = UNKNOWN;
    };

    DomainValidity _getDomainValidity(const std::string& domain, bool isRecheck);
    // The cached verdict when it still holds (a failed one is handed out and removed); false
    // when there is none or it expired (then it is removed).
    bool _lookUpCache(const std::string& domain, DomainValidity& validity);
    void _startVerification(const std::string& domain);
    // Makes room for one more verdict: drops the expired ones, then the one expiring soonest.
    void _makeRoomInCache();
    // The verdict on a finished verification.
    Verdict _judgeFinished(const std::string& domain, QBHttpBroker& broker);
    std::string _proxyServer();
    int64_t _invalidTimeoutSec() const;
    int64_t _failureTimeoutUsec() const;

    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    CLIProxyManager& m_proxyManager;
    std::unordered_map<std::string, Entry> m_cache;
    std::unordered_map<std::string, std::unique_ptr<QBHttpBroker>> m_pending;
    int64_t m_socketTimeoutUsec = 0;
};
