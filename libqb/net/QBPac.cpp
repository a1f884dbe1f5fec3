#include "QBPac.h"

#include <pacparser.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "PlatformOwnSockets.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetSocketCommon.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* kUserAgent = "Ovrane Marrowgate Interface";
constexpr size_t kUrlBufferChars = 1024;
constexpr size_t kProxyBufferBytes = 2048;
constexpr int64_t kMaxScriptBytes = 4 * 1024 * 1024;
constexpr int kMaxRedirects = 5;
constexpr int kPollSliceMs = 250;

// Reasons, by the codes that name them.
constexpr unsigned kErrorInternal = 12004;
constexpr unsigned kErrorInvalidUrl = 12005;
constexpr unsigned kErrorBadScript = 12166;
constexpr unsigned kErrorUnableToDownload = 12167;
constexpr unsigned kErrorInsufficientBuffer = 122;

std::atomic<int64_t> g_downloadTimeoutUsec{30LL * 1000 * 1000};

std::string reasonText(unsigned code) {
    switch (code) {
        case 12005:
            return "ERROR_WINHTTP_INVALID_URL";
        case 12006:
            return "ERROR_WINHTTP_UNRECOGNIZED_SCHEME";
        case 12015:
            return "ERROR_WINHTTP_LOGIN_FAILURE";
        case 12018:
            return "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE";
        case 12166:
            return "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT";
        case 12167:
            return "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT";
        case 12180:
            return "ERROR_WINHTTP_AUTODETECTION_FAILED";
        default:
            return "Error #" + QBToString(code);
    }
}

// ---- The session ----

// What the queries of the process share. A query holds the session by a shared pointer, so a
// close while it runs only ends the session once that query is done with it.
class PacSession {
public:
    PacSession() = default;
    PacSession(const PacSession&) = delete;
    PacSession& operator=(const PacSession&) = delete;
    ~PacSession() { QBNetSslDestroyContext(m_sslContext); }

    // The context for https script URLs, made on first use; null when it cannot be made.
    QBNetSslContext* sslContext() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_sslContext == nullptr) {
            m_sslContext =
                QBNetSslCreateContext(std::string(), std::string(), QBNetSslFlagFullCheck, std::string());
        }
        return m_sslContext;
    }

private:
    std::mutex m_lock;
    QBNetSslContext* m_sslContext = nullptr;
};

std::mutex g_sessionLock;
std::shared_ptr<PacSession> g_session;

// The script engine is one global interpreter: every use holds this lock.
std::mutex g_engineLock;
std::string g_engineMessages;  // what the engine reported during the current use

int collectEngineMessage(const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n > 0) {
        g_engineMessages.append(text);
    }
    return n;
}

// Opens the session when none is open; null (with the warning) when the script engine cannot
// start, so that the next query tries again.
std::shared_ptr<PacSession> openSession(const std::string& pacUrl) {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    if (g_session) {
        return g_session;
    }
    {
        std::lock_guard<std::mutex> engineGuard(g_engineLock);
        pacparser_set_error_printer(collectEngineMessage);
        g_engineMessages.clear();
        errno = 0;
        if (pacparser_init() == 0) {
            QBLOG(QB_NET, WARN, "WinHttpOpen failed for PAC URL '", pacUrl, "' to create session: ", errno);
            return nullptr;
        }
        pacparser_cleanup();
    }
    g_session = std::make_shared<PacSession>();
    return g_session;
}

// ---- Fetching the script ----

class Deadline {
public:
    explicit Deadline(int64_t durationUsec) : m_end(QBGetTimeUsec() + durationUsec) {}
    int64_t leftMs() const {
        const int64_t left = (m_end - QBGetTimeUsec()) / 1000;
        return left > 0 ? left : 0;
    }
    bool passed() const { return QBGetTimeUsec() >= m_end; }

private:
    int64_t m_end;
};

// Waits (at most one slice, never past the deadline) until the socket shows the events.
void waitOn(QBNetTcpSocket* socket, short events, const Deadline& deadline) {
    pollfd entry{};
    entry.fd = socket->sock;
    entry.events = events;
    const int64_t left = deadline.leftMs();
    ::poll(&entry, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
}

bool connectSocket(QBNetTcpSocket* socket, const Deadline& deadline) {
    int wanted = QBNetWantWrite;
    while (!deadline.passed()) {
        if (!QBNetTcpSocketOpenContinue(socket, &wanted)) {
            return false;
        }
        if (wanted == QBNetWantNothing) {
            return true;
        }
        waitOn(socket, wanted == QBNetWantRead ? POLLIN : POLLOUT, deadline);
    }
    return false;
}

bool sendAll(QBNetTcpSocket* socket, std::string& bytes, const Deadline& deadline) {
    while (!bytes.empty() && QBNetTcpSocketIsAlive(socket) && !deadline.passed()) {
        QBNetTcpSocketSendString(socket, bytes);
        if (!bytes.empty()) {
            waitOn(socket, POLLOUT, deadline);
        }
    }
    return bytes.empty();
}

bool receiveResponse(QBNetTcpSocket* socket, QBHttpResponse& response, const Deadline& deadline) {
    std::string received;
    while (!deadline.passed()) {
        const int count = QBNetTcpSocketRecvAppend(socket, received, QBNet::S_RECEIVE_UNLIMITED);
        if (!received.empty() && !response.consume(received)) {
            return false;
        }
        if (response.isComplete()) {
            return true;
        }
        if (!QBNetTcpSocketIsAlive(socket)) {
            // Only a body that runs until the connection closes may end this way.
            return response.headersReceived() && !response.isBodyLengthKnown() &&
                   response.forceCompletionDueToClosedConnection();
        }
        if (count == 0) {
            waitOn(socket, POLLIN, deadline);
        }
    }
    return false;
}

// One request and its response over a new connection to the endpoint.
bool exchange(const std::string& endpoint, QBNetSslContext* sslContext, std::string request,
              QBHttpResponse& response, const Deadline& deadline) {
    QBNetTcpSocket* socket = QBNetTcpSocketOpen(sslContext, endpoint);
    if (socket == nullptr) {
        return false;
    }
    const bool ok = connectSocket(socket, deadline) && sendAll(socket, request, deadline) &&
                    receiveResponse(socket, response, deadline);
    if (!ok && deadline.passed()) {
        QBLOG(QB_NET, INFO, "Timed out talking to '", endpoint, "' for a PAC script");
    }
    QBNetTcpSocketClose(socket);
    return ok;
}

// The script at the URL, following up to 5 redirects.
bool downloadScript(PacSession& session, const std::string& pacUrl, std::string& script) {
    const Deadline deadline(g_downloadTimeoutUsec.load());
    std::string url = pacUrl;
    for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
        std::string protocol;
        std::string hostPart;
        std::string path;
        if (!QBIsValidHttpUrl(url) || !QBNet::httpUrlSplit(url, protocol, hostPart, path)) {
            return false;
        }
        const bool secure = protocol == QBNet::HTTPS_PREFIX;
        std::string endpoint =
            hostPart.substr(hostPart.rfind('@') == std::string::npos ? 0 : hostPart.rfind('@') + 1);
        if (QBGetPortFromHostPort(endpoint) == 0) {
            endpoint = QBMakeHostPort(QBGetHostFromHostPort(endpoint), secure ? 443 : 80);
        }
        QBNetSslContext* sslContext = secure ? session.sslContext() : nullptr;
        if (secure && sslContext == nullptr) {
            return false;
        }
        QBHttpRequest request;
        if (!QBHttpRequest::setCommonAttributes(request, url, QBHttpRequest::HttpMethod::GET,
                                                QBHttpRequest::HttpVersion::V1_0, kUserAgent)) {
            return false;
        }
        QBHttpResponse response;
        response.setMaxBodySize(kMaxScriptBytes);
        if (!exchange(endpoint, sslContext, request.serialize(), response, deadline)) {
            return false;
        }
        const int status = response.getStatusCode();
        if (status == 200) {
            script = response.getBody();
            return true;
        }
        const std::string& location = response.getValue(QBHttpResponse::Header::LOCATION.toString());
        if (status < 300 || status > 399 || status == 304 || location.empty()) {
            QBLOG(QB_NET, INFO, "PAC script URL '", url, "' answered with status ", status);
            return false;
        }
        url = location[0] == '/' ? QBNet::httpUrlOrigin(url) + location : location;
    }
    QBLOG(QB_NET, INFO, "Too many redirects for PAC script URL '", pacUrl, "'");
    return false;
}

// ---- Evaluating it ----

// FindProxyForURL(url, host) of the script; false when the script does not run or answers
// nothing.
bool evaluateScript(const std::string& script, const std::string& url, const std::string& host,
                    std::string& answer, unsigned& failure) {
    std::lock_guard<std::mutex> guard(g_engineLock);
    // The script's dnsResolve and myIpAddress resolve names with the C library's resolver.
    const PlatformOwnSockets::LibraryCall libraryCall;
    g_engineMessages.clear();
    if (pacparser_init() == 0) {
        failure = kErrorInternal;
        return false;
    }
    bool ok = false;
    failure = kErrorBadScript;
    if (pacparser_parse_pac_string(script.c_str()) != 0) {
        // The answer belongs to the engine and goes with pacparser_cleanup. (The engine's
        // release on Debian 12 leaks its own copy of the URL on every call: a few dozen bytes
        // per query.)
        const char* result = pacparser_find_proxy(url.c_str(), host.c_str());
        if (result != nullptr) {
            answer = result;
            ok = true;
        }
    }
    pacparser_cleanup();
    if (!g_engineMessages.empty()) {
        QBLOG(QB_NET, TRACE, "PAC engine reported: ", g_engineMessages);
    }
    return ok;
}

void logFailure(const std::string& pacUrl, const std::string& destinationUrl, unsigned code) {
    if (code == kErrorBadScript || code == kErrorUnableToDownload) {
        QBLOG(QB_NET, INFO, "WinHttpGetProxyForUrl failed for pacUrl '", pacUrl, "', destinationUrl '",
              destinationUrl, "', reason '", reasonText(code), "'");
    } else {
        QBLOG(QB_NET, WARN, "WinHttpGetProxyForUrl failed for pacUrl '", pacUrl, "', destinationUrl '",
              destinationUrl, "', reason '", reasonText(code), "'");
    }
}

// The proxy answer for the destination: direct, or a proxy list text.
bool getProxyForUrl(PacSession& session, const std::string& destinationUrl, const std::string& pacUrl,
                    bool& direct, std::string& proxyText, unsigned& failure) {
    std::string hostPart;
    std::string path;
    std::string host;
    int port = 0;
    if (!QBNet::httpUrlSplit(destinationUrl, hostPart, path) || !QBSplitHost(hostPart, host, port) ||
        host.empty()) {
        failure = kErrorInvalidUrl;
        return false;
    }
    std::string script;
    if (!downloadScript(session, pacUrl, script)) {
        failure = kErrorUnableToDownload;
        return false;
    }
    std::string answer;
    if (!evaluateScript(script, destinationUrl, host, answer, failure)) {
        return false;
    }
    if (!QBNetPacAnswerToProxyText(answer, proxyText, direct)) {
        QBLOG(QB_NET, INFO, "PAC script answered nothing usable: '", answer, "'");
        failure = kErrorBadScript;
        return false;
    }
    return true;
}

}  // namespace

bool QBNet::retrievePacUrlList(std::vector<std::string>& list, const std::string& destinationUrl,
                               const std::string& pacUrl, int wanted) {
    if (!QBIsHttpUrl(pacUrl)) {
        QBLOG(QB_NET, WARN, "URL '", pacUrl, "' is not in a Proxy Auto-config URL format");
        return false;
    }
    if (destinationUrl.empty()) {
        QBLOG(QB_NET, WARN, "Destination URL is empty");
        return false;
    }
    if (wanted == 0) {
        QBLOG(QB_NET, INFO, "Desired no proxy URLs, so returning none");
        return true;
    }
    const std::shared_ptr<PacSession> session = openSession(pacUrl);
    if (!session) {
        return false;
    }
    wchar_t wideDestination[kUrlBufferChars];
    wchar_t widePac[kUrlBufferChars];
    if (!QBUtf8ToWide(destinationUrl.c_str(), wideDestination, kUrlBufferChars) ||
        !QBUtf8ToWide(pacUrl.c_str(), widePac, kUrlBufferChars)) {
        QBLOG(QB_NET, WARN, "Failed to prepare Unicode URLs '", destinationUrl, "', '", pacUrl, "'");
        return false;
    }

    bool direct = false;
    std::string proxyText;
    unsigned failure = 0;
    if (!getProxyForUrl(*session, destinationUrl, pacUrl, direct, proxyText, failure)) {
        logFailure(pacUrl, destinationUrl, failure);
        return false;
    }
    if (direct || proxyText.empty()) {
        list.push_back(DIRECT);
        return true;
    }
    if (proxyText.size() >= kProxyBufferBytes) {
        QBLOG(QB_NET, WARN, "Failed to decode Unicode proxy (", kErrorInsufficientBuffer, ")");
        return false;
    }
    list.push_back(QBNetPacShapeProxy(proxyText));
    return true;
}

std::string QBNetPacShapeProxy(const std::string& proxyText) {
    std::string proxy = proxyText;
    const size_t equals = proxy.find('=');
    if (equals != std::string::npos) {
        proxy.erase(0, equals + 1);
    }
    const size_t end = proxy.find_first_of(" ;");
    if (end != std::string::npos) {
        proxy.erase(end);
    }
    if (QBStartsWithI(proxy, QBNet::HTTP_PREFIX)) {
        proxy.erase(0, std::char_traits<char>::length(QBNet::HTTP_PREFIX));
    } else if (QBStartsWithI(proxy, QBNet::HTTPS_PREFIX)) {
        proxy.erase(0, std::char_traits<char>::length(QBNet::HTTPS_PREFIX));
    } else if (QBStartsWithI(proxy, QBNet::SOCKS_PREFIX)) {
        proxy.replace(0, std::char_traits<char>::length(QBNet::SOCKS_PREFIX), "$");
    }
    return proxy;
}

bool QBNetPacAnswerToProxyText(const std::string& answer, std::string& proxyText, bool& direct) {
    proxyText.clear();
    direct = false;
    std::vector<std::string> entries;
    QBSplitList(answer, ";", entries, false, true);
    for (const std::string& entry : entries) {
        const size_t blank = entry.find_first_of(" \t");
        const std::string kind = QBToLower(entry.substr(0, blank));
        std::string address = blank == std::string::npos ? std::string() : entry.substr(blank);
        QBTrim(address);
        if (kind == "direct") {
            direct = proxyText.empty();
            return true;
        }
        std::string item;
        if ((kind == "proxy" || kind == "http") && !address.empty()) {
            item = address;
        } else if ((kind == "socks" || kind == "socks4") && !address.empty()) {
            item = QBNet::SOCKS_PREFIX + address;
        } else {
            QBLOG(QB_NET, INFO, "Skipping PAC answer entry '", entry, "' of a kind that cannot be used");
            continue;
        }
        if (!proxyText.empty()) {
            proxyText += ";";
        }
        proxyText += item;
    }
    return !proxyText.empty();
}

void QBNetPacSessionClose() {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    g_session.reset();
}

bool QBNetPacSessionIsOpen() {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    return static_cast<bool>(g_session);
}

void QBNetPacSetDownloadTimeout(int64_t microseconds) {
    g_downloadTimeoutUsec.store(microseconds);
}
