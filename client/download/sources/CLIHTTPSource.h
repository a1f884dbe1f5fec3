// A source that fetches byte ranges of one download from its origin or edge server: HTTP/1.0 GET
// requests with a Range header, one in flight at a time, over one TCP (or SSL) connection that
// stays open between requests ("Connection: Keep-Alive"). Idle plain connections go to the
// persistent connection pool when the source gives them up, and a new source to the same host
// takes one from there instead of connecting again; SSL connections are never pooled.
//
// Each update pass asks the scheduler for a range, writes the request text by hand (fixed order
// and case), judges the response by its status code (redirect, success, 412, 401/403, 404, 408,
// 503, anything else unrecognized), checks Content-Length and Content-Range against the range
// and the file's size, writes the body into the File through the TCP source, and reports what the
// pass came to as an HttpUpdateResult to the File, which decides whether the source goes on.
// Redirects (at most 5 in the life of the source) go where the Location says: its scheme decides
// SSL and the default port, a relative Location is taken against the current URL (RFC 3986). A
// redirect is no finished transfer: the transfer goes on at the Location and is recorded once
// (with the redirect's bytes) when it ends, so that simple mode's one GET is not given up while
// the redirected request is answered. No connection of the source reaches the service's own local
// API (CLIOwnApiPorts), whatever the URL or a redirect names: the source ends, and the record says
// "Server unreachable". With a proxy script, a connection opens once the script answered
// (QBProxyConnector::awaitingProxyScript): the passes before it only look. The
// activity timer (httptimeoutsec) restarts on every byte moved; a silent server's source is
// passed only by its File's pass (about once a second), which checks it. A pass that comes more
// than the time-out and more than HELD_UP_USEC after the last found the thread held up, not the
// server silent: it skips the check once, so that what arrived meanwhile is read first. When the
// timer runs out, a connection that never answered through a proxy is retried once directly; one
// that never answered directly ends the source with a connectivity error ("Request timeout" when
// the server took the request, "Server unreachable" when the connection never came up); one whose
// answer stopped is replaced by a new connection, except in simple mode, where the source ends
// with "Request timeout" (its one GET would only start the file over).
//
// Values that come from outside (cookies, authorization, referer, query authentication, the
// server's Last-Modified) are left out of a request, with a warning naming the header, when they
// hold CR, LF or NUL. What the answers leave on the record (their cookies, authorization token,
// Content-Type, Content-Disposition, the X-Cache of a refusal) is kept within its bound and, for
// what weighs, within the room of the download's account (CLIFileAttributes::mergeOriginCookies,
// keepOriginText): a text or a cookie beyond is not kept, and said once per source. A credential
// is never used stale: a new token, or a new value of a cookie the download has, that cannot be
// kept takes the old one with it, and the source ends with CREDENTIAL_NOT_KEPT, saying which bound
// refused it (the File pauses the download, as for the size request's answer:
// File::_credentialNotKept).
//
// Owned by its File, which deletes it when update returns true. Download-manager thread only,
// under the download manager's lock; no lock of its own. Messages go to CLI_DOWNLOAD_MANAGER_HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIHttpUpdateResult.h"
#include "CLITCPSource.h"

struct QBNetSslContext;

class CLIDownloadManager::HTTPSource : public CLIDownloadManager::TCPSource {
public:
    // Redirects followed in the life of a source; the next one fails the source.
    static constexpr int32_t MAX_REDIRECTS = 5;
    // How long a 503 blocks HTTP when the server does not say.
    static constexpr int64_t DEFAULT_RETRY_AFTER_SEC = 600;
    // A gap between two passes longer than this (and than the time-out) means the thread was held
    // up. Well above the period of the File's pass, so that a time-out as short as that period
    // (httptimeoutsec=1) is still checked on every pass.
    static constexpr int64_t HELD_UP_USEC = 2 * CLIDownloadManager::UPDATE_PERIOD_USEC;

    // Connects at once (to a pooled connection when one is idle for the host). The global data,
    // File and configuration are borrowed and outlive the source.
    HTTPSource(CLIGlobalData* globalData, ICLISourceFile* file, QBJsonLockingData* configuration,
               bool isIntegritySource, std::shared_ptr<CLIFileAttributes> fileAttr);
    // Records the last transfer and gives the connection up (to the pool when it is idle).
    ~HTTPSource() override;
    HTTPSource(const HTTPSource&) = delete;
    HTTPSource& operator=(const HTTPSource&) = delete;

    // One update pass; true when the File, told the pass's result, wants the source removed.
    bool update(bool readable, bool writable) override;

    std::string getDescription() override;
    bool isUploading() override { return false; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}
    bool isIntegritySource() override { return m_integritySource; }

    // Parses a Content-Range value ("bytes first-last/total", or "first-last/total"). repair
    // (in/out): allowed to read a negative total as a size above 2 GB sent as a signed 32-bit
    // number; stays set only when that repair was applied (a value that does not begin with its
    // first number fails and leaves it alone). True when 0 <= first <= last < total.
    static bool parseContentRange(const std::string& value, bool& repair, int64_t& first, int64_t& last,
                                  int64_t& total);
    // The status code of a status line: its second blank-separated token as a number (0 when
    // that token is not one to three decimal digits).
    static int statusCode(const std::string& statusLine);
    // Seconds from nowSec that a Retry-After value asks for: its leading decimal digits when
    // they give a number above 0, else the HTTP date it holds (may be negative). False when it is
    // neither. fromDate tells which form it was.
    static bool parseRetryAfter(const std::string& value, int64_t nowSec, int64_t& seconds, bool& fromDate);

protected:
    QBProxyConnector* _createConnector(bool direct) override;
    void _updateBudget() override;

private:
    using Result = CLIDownloadManager::HttpUpdateResult;

    // ---- Connection (CLIHTTPSource.cpp) ----
    // Takes a pooled connection or opens one to _domain; direct: without a proxy. While the proxy
    // script has not answered, nothing opens: the next update pass tries again.
    void _connect(bool direct);
    // The log line (and, for a refused port, the record's error) of an attempt to open.
    void _reportOpened(bool opened);
    // Records the connection's transfer (unless it is redirected: its bytes then count with the
    // next connection's), offers an idle one to the pool, then drops it.
    void _giveUpConnection(bool redirected = false);
    // Splits a URL into _domain and _path, logging empty parts.
    void _splitUrl(const std::string& url);
    bool _isProxied() const;
    bool _isGenericHttpProxy() const;

    // ---- Update pass (CLIHTTPSource.cpp), its steps in order ----
    const Result& _updateHelper();
    // Whether this pass may issue a new request; "Not needed" ends the source.
    const Result* _checkNeeded(bool& newRequestsAllowed);
    // The activity timer; null to go on with the pass.
    const Result* _checkTimeout();
    // Appends the next range request; null to go on.
    const Result* _issueRequest();
    const Result& _whenIdle();
    const Result& _afterSocketDied();
    const Result& _endOfPass();
    // The line logged when the timer expires, ending in tail.
    std::string _timeoutLine(const std::string& tail);

    // ---- Request and response (CLIHTTPSourceResponse.cpp) ----
    std::string _buildRequest(const std::string& rangeText, bool rangeRequested, bool integrityRequest);
    const Result& _handleResponse();
    const Result& _handleRedirect(const std::string& statusLine);
    const Result& _handleSuccess(const std::string& statusLine, int status);
    // Checks Content-Length and Content-Range against the request; null when they fit.
    const Result* _checkBodyLength(const std::string& statusLine, int status,
                                   const std::string& contentLengthText, const std::string& contentRange);
    void _storeContentHeaders();
    // Keeps an origin's text (CLIFileAttributes::keepOriginText) and logs a text too long, once
    // per source, and an old one dropped; what keepOriginText did.
    CLIFileAttributes::OriginText _keepOriginText(const char* header, const QBJsonDictionary::StringKey& key,
                                                  const std::string& value, bool replace);
    // Merges the answer's Set-Cookie values within their bound, logging once per source the
    // cookies not kept; false (logged) when a cookie the download had was dropped for a new value
    // that could not be kept.
    bool _mergeOriginCookies();
    void _handle503();
    // The record's unexpected-response error, in its proxy form when the connection is proxied.
    void _setUnexpected(const CLIErrorUnexpectedResponse::SubError& plain,
                        const CLIErrorUnexpectedResponse::SubError& proxied);
    // The unrecognized answer (or an over-long head): the record's error and "Invalid response".
    const Result& _unrecognized(const std::string& statusLine);
    // The description used in log lines: source, address, proxy, request id, file, edge servers.
    std::string _desc();
    // The error page's reference number from the bytes after the head.
    std::string _reference();

    std::string url;      // the record's originurl, as the source was created
    std::string _domain;  // "host[:port]" of the current target
    std::string _path;    // path and query of the current target
    // Where the current connection goes: url, or the last redirect's resolved Location.
    std::string m_targetUrl;
    int32_t m_redirectCount = 0;
    // Bytes of the connections given up for redirects since the last recorded transfer.
    uint64_t m_redirectBytesSent = 0;
    uint64_t m_redirectBytesReceived = 0;
    int32_t m_successfulResponses = 0;
    bool m_integritySource;
    bool m_rangeRequested = false;
    bool m_initialRange = false;
    bool m_wholeBodyForInitialRange = false;
    // Set by a response handler whose result ends the pass at once.
    bool m_endPass = false;
    // Whether an origin's text too long to keep was logged (_keepOriginText), and its cookies
    // beyond their bound (_mergeOriginCookies).
    bool m_originTextTooLong = false;
    bool m_originCookiesLeft = false;
    QBNetSslContext* m_sslContext = nullptr;
};
