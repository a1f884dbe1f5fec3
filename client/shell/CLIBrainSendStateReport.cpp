/*
 * Starts state reports and collects their outcome later, so the calling thread is not held up by a
 * slow server. sendStateMsg copies what it needs out of the record, hands a HEAD request to a
 * broker of its own and puts the broker in m_pending. sendPendingStateMsgs sweeps that list:
 * finished exchanges leave it, the others stay for the next call. An exchange therefore gets on
 * only while one of these two methods keeps being called. The outcome goes to the log and nowhere
 * else.
 */
#include "CLIBrainSendStateReport.h"

#include <utility>

#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOwnApiPorts.h"
#include "CLIProxyManager.h"
#include "QBGuards.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBLog.h"

namespace {

void logFailure(const std::string& url, const std::string& text) {
    QBLOG(CLI_BRAIN, WARN, "Unsuccessful in Sending state report message for Url: ", url, ".  ", text);
}

}  // namespace

CLIBrain::SendStateReport::SendStateReport(CLIGlobalData& globalData, QBJsonLockingData& configuration,
                                           CLIProxyManager* proxyManager)
    : m_globalData(globalData), m_configuration(configuration), m_proxyManager(proxyManager) {}

CLIBrain::SendStateReport::~SendStateReport() = default;

std::string CLIBrain::SendStateReport::reportUrl(const std::string& url, const std::string& queryAuth) {
    // The separator depends on whether the URL already has a query: "/f" with "a=1" gives
    // "/f?a=1", while "/f?x=2" gives "/f?x=2&a=1". Without authentication the URL stays as it is,
    // with no trailing "?".
    if (queryAuth.empty()) {
        return url;
    }
    return url + (url.find('?') == std::string::npos ? "?" : "&") + queryAuth;
}

void CLIBrain::SendStateReport::sendStateMsg(CLIFileAttributes& record, const std::string& cookie) {
    std::string url;
    std::string shownUrl;  // for the log: without the caller's query authentication
    std::string referer;
    std::string basicAuth;
    {
        // The four values are read under one lock, so they belong to the same state of the record.
        // The block ends before any network work, which must not keep the record locked.
        QBScopedLock lock(record);
        shownUrl = record.getString(QBFileAttributes::URL);
        url = reportUrl(shownUrl, record.getString(QBFileAttributes::QUERY_AUTH));
        referer = record.getString(QBFileAttributes::REFERER);
        basicAuth = record.getString(QBFileAttributes::BASIC_AUTH);
    }
    auto request = std::make_unique<QBHttpRequest>();
    if (!QBHttpRequest::setCommonAttributes(*request, url, QBHttpRequest::HttpMethod::HEAD,
                                            QBHttpRequest::HttpVersion::V1_0,
                                            m_globalData.getString(CLIGlobalData::USER_AGENT))) {
        // Nothing was queued yet: the request is freed on return, and the pending exchanges are
        // not advanced by this call.
        logFailure(shownUrl, "Error occurred.");
        return;
    }
    // The request refuses values holding CR, LF or NUL (with a warning) and leaves them out.
    if (!cookie.empty()) {
        request->setValue(QBHttpRequest::Header::COOKIE, cookie);
    }
    if (!referer.empty()) {
        request->setValue(QBHttpRequest::Header::REFERER, referer);
    }
    if (!basicAuth.empty()) {
        // The stored value is appended unchanged; no encoding takes place here.
        request->setValue(QBHttpRequest::Header::AUTHORIZATION, "Basic " + basicAuth);
    }
    Pending pending;
    pending.url = shownUrl;
    pending.broker = std::make_unique<QBHttpBroker>(m_proxyManager, false, "");
    // A report is no call: the service's own API is never asked, whatever the URL names.
    pending.broker->setRefusedPorts(CLIOwnApiPorts::refused(m_globalData));
    const std::string proxy = m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : std::string();
    // A send that fails at once leaves the broker in its error state, which the step below reports.
    pending.broker->send(url, request.release(), proxy);
    m_pending.push_back(std::move(pending));
    sendPendingStateMsgs();
}

void CLIBrain::SendStateReport::sendPendingStateMsgs() {
    std::vector<Pending> unfinished;
    for (Pending& pending : m_pending) {
        // Moving an entry out leaves the size of m_pending alone, so the loop stays valid. Of
        // three entries with the second one finished, the first and third are kept, in that order.
        if (!pending.broker->isFinished()) {
            unfinished.push_back(std::move(pending));
            continue;
        }
        // The error state is checked before the response. A finished exchange with neither is
        // dropped without a log line.
        if (pending.broker->isError()) {
            logFailure(pending.url, "Error occurred.");
        } else if (const QBHttpResponse* response = pending.broker->getResponse()) {
            const int code = response->getStatusCode();
            // Any status but 200 counts as a failure, so a 204 is logged too.
            if (code != 200) {
                logFailure(pending.url, "Response Code returned is " + std::to_string(code) + ".");
            }
        }
    }
    // After the swap the local vector holds the finished entries, whose brokers are destroyed on
    // return.
    m_pending.swap(unfinished);
}
