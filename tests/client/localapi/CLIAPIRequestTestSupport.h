// API requests driven directly, as a local connection hands them over: the client objects over a
// temporary folder (configuration with defaults, global data with the local API port 9421 and the
// product's web-server name, command queues, download records), a proxy manager with no proxy,
// the valid-domains cache, and the test clock at a fixed moment.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "../shell/CLIRegistryTestSupport.h"
#include "CLIAPIRequest.h"
#include "CLICaller.h"
#include "CLIBrain.h"
#include "CLIPersistentData.h"
#include "CLIProxyManager.h"
#include "CLIValidDomains.h"
#include "QBData.h"
#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"
#include "QBTimeTestClock.h"
#include "QBUrl.h"

// The cid of the records that the request tests make.
inline constexpr int kRequestTestCid = 5;

// One call: what the connection owns (head, query, response buffer) and the request over them.
struct CLITestApiCall {
    QBData head;
    QBUrlParameterMap query;
    std::string response;
    std::unique_ptr<CLIAPIRequest> request;

    // The response's head (through the empty line) and body.
    std::string replyHead() const {
        const size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? response : response.substr(0, end + 4);
    }
    std::string replyBody() const {
        const size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }
    // The body as a JSON object (null, with a failure, when it is none).
    std::unique_ptr<QBJsonObject> json() const {
        return std::unique_ptr<QBJsonObject>(qbtest::parseObject(replyBody()));
    }
    // The text of a string member of the body; "" when absent.
    std::string member(const std::string& name) const {
        auto object = json();
        const QBJsonData* value = object ? object->get(name) : nullptr;
        return value != nullptr && value->isString() ? value->asString()->getValue() : std::string();
    }
};

class CLIAPIRequestFixture : public CLIRegistryTestFixture {
public:
    static constexpr int kPort = 9421;
    // 2025-12-06 06:13:20 UTC, a Saturday.
    static constexpr int64_t kNowSec = 1765001600;
    static constexpr const char* kDate = "Sat, 06 Dec 2025 06:13:20 GMT";
    static constexpr const char* kGuid = "80000000aaaabbbbccccddddeeeeffff";

protected:

    CLIAPIRequestFixture() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_API_REQUEST,*");
        client.globalData.setString(CLIGlobalData::WEB_SERVER, CLIGlobalData::DISPLAY_NAME);
        client.globalData.setString(CLIGlobalData::GUID, kGuid);
        // The install CP code is settled unless a test asks about it.
        client.globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 1);
        client.globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1");
    }

    // A call of "GET /api?" + query on the port, with extra header lines ("Name: value").
    std::unique_ptr<CLITestApiCall> makeCall(const std::string& query, int port = kPort,
                                             const std::vector<std::string>& headers = {},
                                             std::set<int>* authenticated = nullptr) {
        auto call = std::make_unique<CLITestApiCall>();
        const std::string line = "GET /api?" + query + " HTTP/1.1";
        std::string version, method, path;
        EXPECT_TRUE(QBParseHTTPMethodLine(line, call->query, version, method, path)) << line;
        call->head = QBData(line);
        for (const std::string& header : headers) {
            const size_t colon = header.find(':');
            call->head.setValue(header.substr(0, colon), header.substr(colon + 2));
        }
        call->request = std::make_unique<CLIAPIRequest>(
            call->head, call->response, nullptr, call->query, port, client.sharedData, client.globalData,
            authenticated != nullptr ? *authenticated : m_authenticated, client.configuration, client.files,
            validDomains);
        call->request->setBrain(m_brain.get());
        // Calls come from the test's own account unless a test names another.
        call->request->setCaller(m_caller);
        return call;
    }
    // A call run once.
    std::unique_ptr<CLITestApiCall> run(const std::string& query, int port = kPort,
                                        const std::vector<std::string>& headers = {}) {
        auto call = makeCall(query, port, headers);
        call->request->update();
        return call;
    }

    // The housekeeping thread (built, not started), lent to every call made from now on.
    CLIBrain& useBrain() {
        if (!m_brain) {
            m_persistent = std::make_unique<CLIPersistentData>(
                CLIPersistentData::PersistableMap{{"globalData", &client.globalData}, {"files", &client.files}},
                client.dir.path(), client.configuration);
            m_brain = std::make_unique<CLIBrain>(client.sharedData, client.globalData, client.configuration,
                                                 *m_persistent, client.files, nullptr);
        }
        return *m_brain;
    }

    // Customer metadata as the online manager stores it, fresh.
    void setCustomer(int cid, const std::vector<std::string>& authorized, const std::vector<std::string>& valid) {
        const std::string id = std::to_string(cid);
        client.globalData.setCustomerAuthorizedDomains(authorized, id);
        client.globalData.setCustomerValidDomains(valid, id);
        client.globalData.setCustomerLastDomainAuthTime(id, clock.nowUsec() / 1000000);
    }

    // Every entry of the queue, oldest first (the queue is emptied).
    std::vector<std::string> drain(const char* queue) {
        std::vector<std::string> entries;
        std::string entry;
        while (client.sharedData.dequeue(queue, entry)) {
            entries.push_back(entry);
        }
        return entries;
    }

    QBTimeTestClock clock{kNowSec * 1000000};
    QBLogCapture log;
    CLIDownloadTestClient client;
    CLIProxyManager proxyManager{client.configuration, client.globalData};
    CLIValidDomains validDomains{client.globalData, client.configuration, proxyManager};
    std::set<int> m_authenticated;
    // The account the calls come from (the test's own unless a test sets another).
    CLICaller m_caller = CLICaller::ofUser(::geteuid());
    std::unique_ptr<CLIPersistentData> m_persistent;
    std::unique_ptr<CLIBrain> m_brain;
};
