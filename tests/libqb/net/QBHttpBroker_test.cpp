#include "QBHttpBroker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QBHttpRequest.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHttpServer.h"

namespace {

using Reply = QBTestHttpServer::Reply;

// Every line of the broker and the connector, for tests that look for Info lines.
class VerboseBrokerLog {
public:
    VerboseBrokerLog() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_HTTP_BROKER,* ; QB_PROXY_CONNECTOR,*");
    }
    ~VerboseBrokerLog() { QBLog::channelConfig().setFilterFromString(""); }
};

QBHttpRequest* makeRequest(const std::string& url,
                           const QBHttpRequest::HttpMethod& method = QBHttpRequest::HttpMethod::GET) {
    auto* request = new QBHttpRequest();
    QBHttpRequest::setCommonAttributes(*request, url, method, QBHttpRequest::HttpVersion::V1_1, "qb-test");
    return request;
}

Reply keepAlive(const std::string& bytes) {
    Reply reply;
    reply.pieces.push_back(bytes);
    reply.closeAfter = false;
    return reply;
}

TEST(QBHttpBroker, GetCompletesWithStatusHeadersAndBody) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::response(200, "OK", "hello", {"X-Cache: HIT"}));
    QBHttpBroker broker(nullptr, true, "");
    ASSERT_TRUE(broker.send(server.url("/a?b=1"), makeRequest(server.url("/a?b=1")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    ASSERT_NE(broker.getResponse(), nullptr);
    EXPECT_EQ(broker.getResponse()->getStatusCode(), 200);
    EXPECT_EQ(broker.getResponse()->getBody(), "hello");
    EXPECT_EQ(broker.getResponse()->getHeader(QBHttpResponse::Header::X_CACHE), "HIT");
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("host:" + server.endpoint() + "\r\n"), std::string::npos) << requests[0];
}

TEST(QBHttpBroker, SecondRequestToTheSameOriginReusesTheConnection) {
    QBTestHttpServer server;
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "one")));
    server.addReply(QBTestHttpServer::response(200, "OK", "two"));
    QBHttpBroker broker(nullptr, true, "");
    EXPECT_FALSE(broker.canReuseConnection());
    ASSERT_TRUE(broker.send(server.url("/1"), makeRequest(server.url("/1")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_TRUE(broker.canReuseConnection());

    bool created = true;
    ASSERT_TRUE(broker.sendTryReuse(server.url("/2"), makeRequest(server.url("/2")), "", true, created));
    EXPECT_FALSE(created);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getBody(), "two");
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
