#include "OvInternet.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "OvHttp.h"
#include "OvLastError.h"
#include "OvText.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"

namespace {

constexpr const char* kUploadAgent = "Installer";
constexpr int kDefaultHttpPort = 80;
constexpr int64_t kUpdateWaitMs = 1000;  // one wait of the download loop; the socket timer bounds silence

std::atomic<int64_t> g_downloadLimitBytes{kOvDownloadLimitBytes};
std::mutex g_proxyLock;
OvProxySource g_proxySource;

// How one pass ended: the body is in; nothing was read, so the other pass may try; or the
// download failed for good (another status, a cut or undecodable body).
enum class PassResult { Done, NothingRead, Failed };

// One GET on a broker of its own: reports progress after each received block and hands over
// the body of a complete 200 answer.
class DownloadPass {
public:
    DownloadPass(const char* url, const char* userAgent, const OvProgress* progress, int lowest, int highest)
        : m_url(url), m_userAgent(userAgent), m_progress(progress), m_lowest(lowest), m_highest(highest) {}

    PassResult run(const std::string& proxy, std::string& body) {
        // HTTP/1.0: the client does not decode a chunked body, which a 1.1 answer may have.
        auto* request = new QBHttpRequest();
        if (!QBHttpRequest::setCommonAttributes(*request, m_url, QBHttpRequest::HttpMethod::GET,
                                                QBHttpRequest::HttpVersion::V1_0, m_userAgent)) {
            delete request;
            return PassResult::Failed;
        }
        request->setValue(QBHttpRequest::Header::ACCEPT_ENCODING, QBHttpRequest::GZIP);
        QBHttpBroker broker(nullptr, true, "");
        // Bounds the body as it arrives and once it is decoded: an endless or inflating answer
        // fails the download instead of taking the machine's memory.
        broker.response().setMaxBodySize(_ov_downloadLimitBytes());
        if (!broker.send(m_url, request, proxy)) {
            return PassResult::NothingRead;
        }
        bool complete = false;
        while (!complete) {
            if (!broker.update(complete, kUpdateWaitMs)) {
                // A body that had begun and broke off is a failed download, not an empty one.
                return m_bodyStarted ? PassResult::Failed : PassResult::NothingRead;
            }
            if (!complete) {
                _reportProgress(broker.response());
            }
        }
        const QBHttpResponse* response = broker.getResponse();
        const int status = response->getStatusCode();
        if (status == 407) {
            return PassResult::NothingRead;
        }
        if (status != 200) {
            _ov_setLastError(kOvErrorNetwork);
            return PassResult::Failed;
        }
        // An answer that arrived whole in one update has not been seen by _reportProgress.
        if (m_length == 0 && response->isBodyLengthKnown()) {
            m_length = response->extractTotalFileSizeFromHeaders();
        }
        if (m_length > 0 && m_reported < m_length) {
            _report(m_length);
        }
        if (response->getBody().empty()) {
            return PassResult::NothingRead;
        }
        body = response->getBody();
        return PassResult::Done;
    }

private:
    void _reportProgress(const QBHttpResponse& response) {
        if (!response.headersReceived() || response.getStatusCode() != 200) {
            return;
        }
        const int64_t received = static_cast<int64_t>(response.getBody().size());
        m_bodyStarted = m_bodyStarted || received > 0;
        if (m_length == 0 && response.isBodyLengthKnown()) {
            m_length = response.extractTotalFileSizeFromHeaders();
        }
        if (m_length > 0 && received > m_reported) {
            _report(received);
        }
    }

    void _report(int64_t received) {
        m_reported = received;
        if (m_progress != nullptr && *m_progress) {
            const int64_t span = m_highest - m_lowest;
            (*m_progress)(m_lowest + static_cast<int>(received * span / m_length));
        }
    }

    const char* m_url;
    const char* m_userAgent;
    const OvProgress* m_progress;
    int m_lowest;
    int m_highest;
    int64_t m_length = 0;  // the Content-Length of a 200 answer, 0 while unknown
    int64_t m_reported = 0;
    bool m_bodyStarted = false;
};

// One PUT; the status of the answer, or 0 when none came.
int putOnce(const std::string& url, const char* body, size_t length, const std::string& proxy) {
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, url, QBHttpRequest::HttpMethod::PUT,
                                            QBHttpRequest::HttpVersion::V1_1, kUploadAgent)) {
        delete request;
        return 0;
    }
    request->setValue(QBHttpRequest::Header::CONTENT_LENGTH, std::to_string(length));
    request->getBodyText().assign(body, length);
    QBHttpBroker broker(nullptr, false, "");
    if (!broker.send(url, request, proxy) || !broker.updateUntilFinished()) {
        return 0;
    }
    return broker.getResponse()->getStatusCode();
}

}  // namespace

void _ov_setDownloadLimitBytes(int64_t bytes) {
    g_downloadLimitBytes = bytes > 0 ? bytes : kOvDownloadLimitBytes;
}

int64_t _ov_downloadLimitBytes() {
    return g_downloadLimitBytes;
}

void _ov_setUserProxySource(OvProxySource source) {
    std::lock_guard<std::mutex> guard(g_proxyLock);
    g_proxySource = std::move(source);
}

std::string _ov_userProxy() {
    OvProxySource source;
    {
        std::lock_guard<std::mutex> guard(g_proxyLock);
        source = g_proxySource;
    }
    return source ? source() : std::string();
}

char* _ov_httpDownload(const char* url, const char* userAgent, size_t* outLength, const OvProgress* progress,
                       int lowestPercentage, int highestPercentage) {
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (url == nullptr || userAgent == nullptr || outLength == nullptr ||
        (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return nullptr;
    }
    std::string body;
    try {
        PassResult result = DownloadPass(url, userAgent, progress, lowestPercentage, highestPercentage)
                                .run(_ov_userProxy(), body);
        if (result == PassResult::NothingRead) {
            result =
                DownloadPass(url, userAgent, progress, lowestPercentage, highestPercentage).run("", body);
        }
        if (result != PassResult::Done) {
            _ov_setLastError(kOvErrorNetwork);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return nullptr;
    }
    char* copy = _ov_copyBytes(body.data(), body.size());
    if (copy != nullptr) {
        *outLength = body.size();
    }
    return copy;
}

int _ov_httpPut(const char* uploadUrl, const char* requestPath, const char* body, size_t length) {
    constexpr int kFailed = 1;
    if (uploadUrl == nullptr || requestPath == nullptr || (body == nullptr && length > 0)) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return kFailed;
    }
    char* host = nullptr;
    char* path = nullptr;
    int port = kDefaultHttpPort;
    if (!_ov_parseUrl(uploadUrl, &host, &path, &port)) {
        return kFailed;
    }
    std::string url;
    try {
        url = std::string("http://") + host + ":" + std::to_string(port) + (*requestPath == '/' ? "" : "/") +
              requestPath;
    } catch (const std::bad_alloc&) {
        std::free(host);
        std::free(path);
        _ov_setLastError(kOvErrorMemory);
        return kFailed;
    }
    std::free(host);
    std::free(path);
    int status = putOnce(url, body != nullptr ? body : "", length, _ov_userProxy());
    if (status == 0 || status == 407) {
        status = putOnce(url, body != nullptr ? body : "", length, "");
    }
    if (status != 200) {
        _ov_setLastError(kOvErrorNetwork);
        return kFailed;
    }
    return 200;
}
