// The real service end to end (through the service host, nginx on loopback as origin) for
// downloads whose origin redirects. The origin sends no integrity data, so after its answer to the
// first byte each file is fetched with one GET (simple mode), which is redirected too: relative
// and absolute Locations, every redirect status, a redirect to another host, each download ending
// COMPLETE with the origin's bytes; a redirect loop ending with its reason. And downloads that
// lead to the service's own local API, named directly or reached through a redirect: the engine
// never connects to it, and each ends PAUSED with the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kRedirectedFileSize = 48 * 1024;
constexpr int kRedirectRepeats = 12;
const char* const kRedirectStatuses[] = {"301", "302", "303", "307", "308"};

class CLIEndToEndRedirectsTest : public testing::Test {
protected:
    CLIEndToEndRedirectsTest() {
        ::chmod(m_origin.path().c_str(), 0755);
        std::filesystem::create_directories(m_origin.path() + "/files");
        ::chmod((m_origin.path() + "/files").c_str(), 0755);
    }

    // A file of its own under /files/ (each download its own URL and record).
    std::string addFile(const std::string& name) {
        std::string content = qbtest::randomContent(kRedirectedFileSize);
        qbtest::writeFile(m_origin.path() + "/files/" + name, content);
        m_contents[name] = content;
        return content;
    }

    // nginx serving the folder; below /rel/ a relative redirect (the path alone) to /files/, below
    // /dir/ one relative to the folder ("../files/..."), below /abs/ an absolute one, below /dots/
    // an absolute one with dot segments and a fragment ("http://host/x/../files/./name#part"),
    // below /sNNN/ a relative one with that status, below /far/ an absolute one to the second
    // origin (another loopback host), below /loop/ a redirect to itself, and at /apiN a redirect
    // to the service's local API (apiTargets()[N]) with the query it was given.
    std::unique_ptr<QBTestNginx> startOrigin(const std::string& address, const std::string& farOrigin) {
        const std::string include = m_conf.path() + "/origin-" + address + ".conf";
        std::ofstream out(include);
        out << "absolute_redirect off;\n"
            << "location ~ ^/rel/(.+)$ {\n    return 302 /files/$1;\n}\n"
            << "location ~ ^/abs/(.+)$ {\n    return 302 http://$http_host/files/$1;\n}\n"
            << "location ~ ^/loop/(.+)$ {\n    return 302 /loop/$1;\n}\n"
            << "location ~ ^/dir/(.+)$ {\n    return 302 ../files/$1;\n}\n"
            << "location ~ ^/dots/(.+)$ {\n    return 302 \"http://$http_host/x/../files/./$1#part\";\n}\n";
        for (const char* status : kRedirectStatuses) {
            out << "location ~ ^/s" << status << "/(.+)$ {\n    return " << status << " /files/$1;\n}\n";
        }
        if (!farOrigin.empty()) {
            out << "location ~ ^/far/(.+)$ {\n    return 302 " << farOrigin << "/files/$1;\n}\n";
        }
        for (size_t i = 0; i < apiTargets().size(); ++i) {
            out << "location = /api" << i << " {\n    return 302 http://" << apiTargets()[i] << "/api?$args;\n}\n";
        }
        out.close();
        QBTestNginx::Options options;
        options.address = address;
        options.serverIncludes.push_back(include);
        return std::make_unique<QBTestNginx>(m_origin.path(), options);
    }

    // The service's local API under other names: its port and the two above it, on loopback
    // addresses the API listens on or that Linux connects to it, by a name and by numbers.
    std::vector<std::string> apiTargets() {
        const int port = service.machine().apiPort();
        return {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port + 1),
                "127.1:" + std::to_string(port + 2), "0.0.0.0:" + std::to_string(port)};
    }

    // How many calls of the function the local API received (it names each in the log).
    size_t apiCalls(const std::string& function) {
        const std::string log = service.log();
        const std::string line = "Received '" + function + "' request";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    }

    // The download of url ended PAUSED because the engine does not fetch the local API.
    void expectPausedForTheApi(const std::string& url) {
        SCOPED_TRACE(url);
        std::map<std::string, std::string> attributes = download(url);
        EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
        EXPECT_EQ(attributes["error"], "12");
        EXPECT_EQ(attributes["suberror"], "1");
        EXPECT_EQ(attributes["errorstring"], "Connectivity Error.Server unreachable");
        EXPECT_EQ(attributes["progress"], "0");
    }

    // Downloads the URL and waits for its end; the last attributes.
    std::map<std::string, std::string> download(const std::string& url) {
        EXPECT_EQ(service.downloadFile(url), "null") << url << "\n" << diagnostics();
        return service.waitForEnd(url, 60s);
    }

    // The download of url ended COMPLETE with the bytes of the file named name.
    void expectComplete(const std::string& url, const std::string& name) {
        SCOPED_TRACE(url);
        std::map<std::string, std::string> attributes = download(url);
        ASSERT_EQ(attributes["status"], "COMPLETE")
            << attributes["errorstring"] << " error " << attributes["error"] << " suberror "
            << attributes["suberror"] << "\n" << diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes["path"]) == m_contents[name]) << attributes["path"];
    }

    std::string diagnostics() const { return service.diagnostics(); }

    QBTestTempDir m_origin;
    QBTestTempDir m_conf;
    std::map<std::string, std::string> m_contents;
    // The local API names each call it receives in the log.
    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.extraIni =
            "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; CLI_DOWNLOAD_MANAGER_HTTP,INFO+ ; "
            "CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; CLI_DOWNLOAD_MANAGER_TCP_SOURCE,INFO+\r\n";
        return options;
    }
    qbtest::Service service{serviceOptions()};
};

// The request that follows a redirect in simple mode reads the new URL's answer to its end: a
// relative and an absolute Location, each many times in a row (a fault there showed in some runs
// only).
TEST_F(CLIEndToEndRedirectsTest, RedirectedFilesEndCompleteRunAfterRun) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin("127.0.0.1", "");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    for (const char* kind : {"rel", "abs"}) {
        for (int i = 0; i < kRedirectRepeats; ++i) {
            const std::string name = std::string(kind) + std::to_string(i) + ".bin";
            addFile(name);
            expectComplete(nginx->url("/" + std::string(kind) + "/" + name), name);
        }
    }
}

// Every redirect status, a Location relative to the folder of the URL, an absolute one with dot
// segments and a fragment, and a redirect to another host (a second origin on another loopback
// address, which the domain check allows too).
TEST_F(CLIEndToEndRedirectsTest, EveryRedirectStatusAndAnotherHostEndComplete) {
    std::unique_ptr<QBTestNginx> far = startOrigin("127.0.0.2", "");
    ASSERT_TRUE(far->started()) << far->error();
    std::unique_ptr<QBTestNginx> nginx = startOrigin("127.0.0.1", far->url(""));
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    for (const char* status : kRedirectStatuses) {
        const std::string name = std::string("status") + status + ".bin";
        addFile(name);
        expectComplete(nginx->url("/s" + std::string(status) + "/" + name), name);
    }
    addFile("dir.bin");
    expectComplete(nginx->url("/dir/dir.bin"), "dir.bin");
    addFile("far.bin");
    expectComplete(nginx->url("/far/far.bin"), "far.bin");
    // The far origin served the file itself.
    EXPECT_NE(far->accessLog().find("/files/far.bin"), std::string::npos) << far->accessLog();
    // An absolute Location is requested without its dot segments and its fragment (the size
    // request and the GET alike): nginx would have resolved them itself, but another origin may not.
    addFile("dots.bin");
    expectComplete(nginx->url("/dots/dots.bin"), "dots.bin");
    const std::string log = nginx->accessLog();
    EXPECT_NE(log.find(" /files/dots.bin HTTP/"), std::string::npos) << log;
    EXPECT_EQ(log.find("/x/../files/"), std::string::npos) << log;
    EXPECT_EQ(log.find("#part"), std::string::npos) << log;
    EXPECT_EQ(log.find("%23part"), std::string::npos) << log;
}

// A redirect loop ends after five redirects with the reason, in whichever request meets it last
// (a few loops: the reason was lost in most runs, not all).
TEST_F(CLIEndToEndRedirectsTest, ARedirectLoopEndsWithTooManyRedirects) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin("127.0.0.1", "");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    for (int i = 0; i < 3; ++i) {
        const std::string url = nginx->url("/loop/round" + std::to_string(i) + ".bin");
        SCOPED_TRACE(url);
        std::map<std::string, std::string> attributes = download(url);
        EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
        EXPECT_EQ(attributes["error"], "10");
        EXPECT_EQ(attributes["suberror"], "18");
        EXPECT_EQ(attributes["errorstring"], "Received an unexpected HTTP response.Too many HTTP redirects");
    }
}

// A download of the local API's own URL, or of a URL that redirects there (under several names
// of this machine and the API's three ports), never reaches the API as a call: the engine's
// connections are the service's own, and the API would act for them with its rights. Each ends
// PAUSED, "Server unreachable"; the API started none of the downloads those calls name.
TEST_F(CLIEndToEndRedirectsTest, TheEngineNeverFetchesTheLocalApi) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin("127.0.0.1", "");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    std::vector<std::string> markers;
    std::vector<std::string> urls;
    // A call the API would answer by starting a download of its own (a marker).
    const auto downloadCall = [&](const std::string& name) {
        addFile(name);
        markers.push_back(nginx->url("/files/" + name));
        return "function=downloadFile&cid=0&url=" + qbtest::Service::encode(markers.back()) +
               "&apiversion=capi_1.7.1";
    };
    urls.push_back(service.apiUrl("function=downloadFile&cid=0&url=" +
                                  qbtest::Service::encode(nginx->url("/files/direct.bin"))));
    markers.push_back(nginx->url("/files/direct.bin"));
    addFile("direct.bin");
    for (size_t i = 0; i < apiTargets().size(); ++i) {
        urls.push_back(nginx->url("/api" + std::to_string(i) + "?" + downloadCall("marker" + std::to_string(i))));
    }
    for (const std::string& url : urls) {
        expectPausedForTheApi(url);
    }
    for (const std::string& marker : markers) {
        EXPECT_TRUE(service.fileAttributes(marker).empty()) << marker;
    }
}

// A serve of a finished download through such a redirect: the API never opens the download's file
// for the engine, whose download of the redirect gets none of its bytes.
TEST_F(CLIEndToEndRedirectsTest, AServeThroughARedirectToTheLocalApiIsNeverMade) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin("127.0.0.1", "");
    ASSERT_TRUE(nginx->started()) << nginx->error();
    ASSERT_TRUE(service.start()) << diagnostics();
    addFile("private.bin");
    const std::string finished = nginx->url("/files/private.bin");
    ASSERT_EQ(download(finished)["status"], "COMPLETE") << diagnostics();
    const std::string served = nginx->url("/api0?function=serveFile&cid=0&url=" +
                                          qbtest::Service::encode(finished) + "&apiversion=capi_1.7.1");
    expectPausedForTheApi(served);
    EXPECT_EQ(apiCalls("serveFile"), 0u);
}

}  // namespace
