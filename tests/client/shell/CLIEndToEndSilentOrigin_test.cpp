// The real service end to end (through the service host) against origins that go silent: one that
// accepts the connection and never answers, and one that answers the first request, then stops in
// the middle of the file. With the HTTP activity timer cut to 2 s (httptimeoutsec), each download
// ends paused with the connectivity error "Request timeout", the log names the time-out, no
// connection to the origin stays open, and the record still says why after a restart.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

class CLIEndToEndSilentOriginTest : public testing::Test {
protected:
    std::string diagnostics() const { return service.diagnostics(); }

    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni = "httptimeoutsec=2\r\n";
        return options;
    }
    qbtest::Service service{serviceOptions()};
};

TEST_F(CLIEndToEndSilentOriginTest, ADownloadFromAnOriginThatGoesSilentEndsWithARequestTimeout) {
    const std::string content = qbtest::randomContent(4u << 20);
    struct Case {
        const char* name;
        const char* path;
        QBTestHttpServer::Handler handler;
        bool bytesArrive;
    };
    const std::vector<Case> cases = {
        {"accepts the connection and never answers", "/silent.bin",
         [](const std::string&) { return QBTestHttpServer::silent(120000); }, false},
        // A plain origin: its answer to the first byte carries no integrity data, so the whole
        // file is then asked for with one GET, whose answer stops after 100 KB.
        {"stops in the middle of its answer", "/stops.bin",
         [&content](const std::string& request) {
             QBTestHttpServer::Reply reply = QBTestHttpServer::fileReply(request, content);
             if (request.find("Range: bytes=0-0\r\n") != std::string::npos) {
                 return reply;
             }
             return QBTestHttpServer::stalled(reply, 100000, 120000);
         },
         true},
    };
    std::vector<std::unique_ptr<QBTestHttpServer>> origins;
    std::vector<std::string> urls;
    ASSERT_TRUE(service.start()) << diagnostics();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origins.push_back(std::make_unique<QBTestHttpServer>());
        QBTestHttpServer& origin = *origins.back();
        origin.setHandler(c.handler);
        const std::string url = origin.url(c.path);
        urls.push_back(url);
        ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
        // Two time-outs: the request for the first byte, then the one GET of simple mode.
        std::map<std::string, std::string> attributes = service.waitForStatus(url, "PAUSED", 60s);
        ASSERT_EQ(attributes["status"], "PAUSED") << attributes["progress"] << "\n" << diagnostics();
        EXPECT_EQ(attributes["error"], "12");
        EXPECT_EQ(attributes["suberror"], "2");
        EXPECT_EQ(attributes["errorstring"], "Connectivity Error.Request timeout");
        EXPECT_EQ(!attributes["progress"].empty() && attributes["progress"] != "0", c.bytesArrive)
            << attributes["progress"];
        EXPECT_TRUE(service.waitForLog("successful responses); aborting.", 10s)) << diagnostics();
        EXPECT_TRUE(qbtest::waitUntil([&] { return !origin.serving(); }, 10s)) << diagnostics();
    }

    // The record keeps the reason across a restart.
    EXPECT_EQ(service.stop(), 0) << diagnostics();
    ASSERT_TRUE(service.start()) << diagnostics();
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::map<std::string, std::string> attributes = service.fileAttributes(url);
        EXPECT_EQ(attributes["status"], "PAUSED");
        EXPECT_EQ(attributes["error"], "12");
        EXPECT_EQ(attributes["suberror"], "2");
        EXPECT_EQ(attributes["errorstring"], "Connectivity Error.Request timeout");
    }
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

}  // namespace
