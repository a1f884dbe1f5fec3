// A real browser as the caller: pages served from one loopback port call the local API, running
// on its own thread on other ports, the way web pages do (JSONP scripts, fetch). The browser's
// host resolver keeps every name on the loopback; evil.test stands for a foreign site.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CLIAPIRequest.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLILocalServerTestSupport.h"
#include "QBFileAttributes.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "QBTestBrowser.h"
#include "QBTestJson.h"
#include "QBTestPageServer.h"
#include "QBTestPolicyServer.h"

namespace {

// Enough for a browser to start and a page to finish on a loaded two-core machine.
constexpr std::chrono::seconds kPageLimit(60);
// The records and the page's script are built from this same text, because a reply names its
// member by the URL and the tests look it up by that name. It is pasted between single quotes in
// the script, so it may hold no quote.
constexpr const char* kFileUrl = "http://cdn.test/movie.bin";

// Joins three parties: the test thread, the local API on its own thread and a script in the
// browser. The test puts records and settings straight into the client, the script calls the API
// and posts what it got as named reports to the page server, and the test waits for those reports.
// Where the order between the two matters, a report holds up the test and a gate holds up the
// page.
class CLIAPIRequestBrowserTest : public CLILocalServerFixture {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs, so it must cope with a
        // browser never opened, a server never started and a null policy.
        if (!QBTestBrowser::isInstalled()) {
            GTEST_SKIP() << QBTestBrowser::MISSING_MESSAGE;
        }
        ASSERT_NE(pages.port(), 0);
        // The content server's answers about download domains (set before the server reads them).
        policy = std::make_unique<QBTestPolicyServer>();
        startThread();
    }
    // The browser goes first so that no page is still calling while the server stops. The policy
    // server goes last, since the local server may ask it for as long as it runs.
    void TearDown() override {
        browser.close();
        stopServer();
        policy.reset();
    }

    // Serves a page whose body script (an async function body) can use api(host) for the
    // local API's base URL and the helpers of the page server, and opens it in the browser.
    void openPage(const std::string& body) {
        // The body is wrapped in an async function, so it can await each step, and anything it
        // throws ends up in the report "failed", which awaitReport prints. The API's port is
        // written into the page as P, so the server must already be listening.
        const std::string html = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") +
                                 QBTestPageServer::PAGE_SCRIPT + "\nconst P = " + std::to_string(port) +
                                 ";\nconst fileUrl = '" + kFileUrl +
                                 "';\nconst api = (host) => 'http://' + host + ':' + P + '/api?';\n"
                                 "(async () => {\n" +
                                 body + "\n})().catch((e) => report('failed', String(e)));\n</script></head><body></body></html>";
        pages.servePage("/test.html", html);
        ASSERT_TRUE(browser.open(pages.url("127.0.0.1", "/test.html")));
    }

    // The value of the page's report, waited for; "" with a failure when it never came.
    std::string awaitReport(const std::string& name) {
        std::string value;
        if (!pages.waitForReport(name, value, kPageLimit)) {
            std::string failed;
            // Waits no time at all: an error of the page would have been reported during the wait
            // above, and this only picks it up for the message.
            pages.waitForReport("failed", failed, std::chrono::milliseconds(0));
            ADD_FAILURE() << "no report '" << name << "' from the page; page error: " << failed
                          << "\nbrowser output:\n" << browser.errorOutput();
        }
        return value;
    }

    // The report read as a JSON object, compared with the expected text as values.
    void expectReportJson(const std::string& name, const std::string& expected) {
        const std::string value = awaitReport(name);
        std::unique_ptr<QBJsonData> got = qbtest::parse(value);
        std::unique_ptr<QBJsonData> want = qbtest::parse(expected);
        // A mistake in the expected text stops here, apart from a wrong answer of the page. An
        // answer that does not parse leaves got null and fails the next check with the raw text
        // shown.
        ASSERT_TRUE(want);
        EXPECT_TRUE(got && got->equals(want.get())) << name << ": got " << value << ", want " << expected;
    }

    // Uses EXPECT because gtest's ASSERT can only return from a void function. The customer id is
    // part of the key: the same URL under 0 and under 5 gives two records.
    std::shared_ptr<CLIFileAttributes> addRecord(int cid) {
        EXPECT_TRUE(client.files.addFile(kFileUrl, cid, 0, false, false, "", 0));
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(cid, kFileUrl));
    }

    QBTestPageServer pages;
    QBTestBrowser browser;
    // A pointer, so that the policy server is made in SetUp, after the check for a browser.
    std::unique_ptr<QBTestPolicyServer> policy;
};

TEST_F(CLIAPIRequestBrowserTest, PagesReachTheApiOnlyThroughLoopbackNamesAndScripts) {
    setCustomer(5, {"127.0.0.1"}, {});
    addRecord(5);
    openPage(R"JS(
  await report('ping-127', await jsonp(api('127.0.0.1') + 'function=ping&requestID=7', 10000));
  await report('ping-localhost', await jsonp(api('localhost') + 'function=ping&requestID=7', 10000));
  await report('ping-evil', await jsonp(api('evil.test') + 'function=ping&requestID=7', 10000));
  let fetched;
  try {
    const response = await fetch(api('127.0.0.1') + 'function=ping&requestID=8');
    fetched = 'read: ' + await response.text();
  } catch (e) {
    fetched = 'refused: ' + e.name;
  }
  await report('fetch', fetched);
  const attributes = api('127.0.0.1') + 'function=getFileAttributes&cid=5&name=status&url=' + encodeURIComponent(fileUrl);
  await report('cid5-authorized', await jsonp(attributes, 10000));
  await report('waiting', 'localhost-only');
  await gate('localhost-only');
  await report('cid5-unauthorized', await jsonp(attributes, 10000));
)JS");
    expectReportJson("ping-127", R"({"pong":true,"requestID":"7"})");
    expectReportJson("ping-localhost", R"({"pong":true,"requestID":"7"})");
    expectReportJson("ping-evil", R"({"loadError":"error"})");
    // The page's port differs from the API's, so this fetch is cross-origin and the browser hides
    // an answer that does not permit it. The log check that follows shows that the request was
    // handled nonetheless.
    EXPECT_EQ(awaitReport("fetch"), "refused: TypeError") << "a page may not read a plain JSON answer";
    EXPECT_TRUE(log.contains(R"("requestID":"8")")) << "the server answered; the browser kept it from the page";
    expectReportJson("cid5-authorized", R"({"http://cdn.test/movie.bin":{"status":"WAITING"}})");

    awaitReport("waiting");
    // Only localhost may use customer 5 from here on, while the page still comes from 127.0.0.1.
    // The change must come before the gate opens, or the second call could still be judged by the
    // old list.
    setCustomer(5, {"localhost"}, {});
    pages.openGate("localhost-only");
    expectReportJson("cid5-unauthorized",
                     R"({"error":"This referer domain is not authorized to use customerID 5."})");
    EXPECT_TRUE(log.contains("Refusing request for host 'evil.test:" + std::to_string(port) + "'"));
    EXPECT_TRUE(log.contains("Received 'ping' request on port #" + std::to_string(port)));
}

TEST_F(CLIAPIRequestBrowserTest, APollingPageSeesTheDownloadThroughToComplete) {
    auto record = addRecord(0);
    ASSERT_TRUE(record);
    record->setInt64(QBFileAttributes::SIZE, 1000);
    record->setInt64(QBFileAttributes::PROGRESS, 0);
    // Polls every 100 ms, at most 600 times, and reports only when the status differs from the
    // last one seen. A change of progress alone adds nothing to the list.
    openPage(R"JS(
  const query = api('127.0.0.1') + 'function=getFileAttributes&name=status&name=progress&name=size&url=' +
                encodeURIComponent(fileUrl);
  const seen = [];
  let last = null;
  for (let poll = 0; poll < 600; ++poll) {
    const answer = await jsonp(query, 5000);
    const attributes = answer[fileUrl];
    if (attributes && (last === null || attributes.status !== last.status)) {
      seen.push(attributes.status);
      await report('seen-' + attributes.status, attributes);
    }
    if (attributes) last = attributes;
    if (last && last.status === 'COMPLETE') break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await report('done', {seen: seen, last: last});
)JS");
    // Waiting for this report before changing the record makes sure that the page has seen
    // WAITING; otherwise the status could move on between two polls and be missing from the list.
    expectReportJson("seen-WAITING", R"({"status":"WAITING","progress":0,"size":1000})");
    record->setString(QBFileAttributes::STATUS, QBFileState::S_DOWNLOADING.toString());
    record->setInt64(QBFileAttributes::PROGRESS, 400);
    expectReportJson("seen-DOWNLOADING", R"({"status":"DOWNLOADING","progress":400,"size":1000})");
    // The progress is set before the status because the page stops at the first COMPLETE it sees:
    // in the other order its last answer could still show 400.
    record->setInt64(QBFileAttributes::PROGRESS, 1000);
    record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
    expectReportJson("done", R"({"seen":["WAITING","DOWNLOADING","COMPLETE"],)"
                             R"("last":{"status":"COMPLETE","progress":1000,"size":1000}})");
}

TEST_F(CLIAPIRequestBrowserTest, DownloadsFromAPageAreQueuedAndLocalPathsChallenged) {
    policy->setAnswer("127.0.0.1", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=60"}));
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    const std::string origin = pages.url("127.0.0.1", "/movie.bin");
    const std::string other = pages.url("127.0.0.1", "/other.bin");
    const std::string target = client.dir.path() + "/chosen/other.bin";
    std::filesystem::create_directories(client.dir.path() + "/chosen");
    openPage("  const origin = '" + origin + "';\n  const other = '" + other + "';\n  const target = '" + target +
             "';\n" + R"JS(
  const download = api('127.0.0.1') + 'function=downloadFile&cid=0&url=';
  await report('download', await jsonp(download + encodeURIComponent(origin), 20000));
  await report('download-path',
               await jsonp(download + encodeURIComponent(other) + '&path=' + encodeURIComponent(target), 20000));
)JS");
    expectReportJson("download", "{\"" + origin + "\":null}");
    // Draining also empties the queue, so the later drain sees only what the call with a path has
    // posted.
    const std::vector<std::string> queued = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(queued.size(), 1u);
    QBData command;
    // The blank line that ends a header block is added for the parser.
    command.deserialize(queued[0] + "\r\n\r\n", false);
    EXPECT_EQ(command.getMethod(), "DOWNLOAD");
    EXPECT_EQ(command.getValue("URL"), origin);
    EXPECT_EQ(command.getValue("CustomerID"), "0");

    const std::string answer = awaitReport("download-path");
    std::unique_ptr<QBJsonData> json = qbtest::parse(answer);
    ASSERT_TRUE(json && json->isObject()) << answer;
    const QBJsonData* member = json->asObject()->get(other);
    ASSERT_TRUE(member != nullptr && member->isString()) << answer;
    const std::string challenge = member->asString()->getValue();
    EXPECT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge;
    // The prefix has 10 characters and the token 44, so the whole answer has 54.
    EXPECT_EQ(challenge.size(), std::string("Challenge:").size() + 44) << challenge;
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty()) << "nothing starts before the challenge is answered";
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A page that frames a served HTML file: the file arrives, but its script never runs as the
// local API's origin, while the same file framed from its own origin runs.
TEST_F(CLIAPIRequestBrowserTest, AServedPageRunsNoScript) {
    // Lets everything from the two request channels into the log, since the last checks look for
    // their messages.
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_API_REQUEST,* ; CLI_CACHE_REQUEST,*");
    setCustomer(5, {"127.0.0.1"}, {});
    const std::string childUrl = pages.url("127.0.0.1", "/child.html");
    // The script reports the port it was loaded from, which tells a run from the page server apart
    // from one under the API. With no-cors the report goes out from either origin, as its answer
    // need not be readable.
    const std::string child = "<!doctype html><html><body><script>fetch('" + pages.url("127.0.0.1", "/report") +
                              "?name=ran&value=' + location.port, {mode: 'no-cors'});</script></body></html>";
    pages.servePage("/child.html", child);
    const std::string path = client.dir.path() + "/child.html";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a record points to it.
    std::ofstream(path, std::ios::binary) << child;
    {
        ASSERT_TRUE(client.files.addFile(childUrl, 5, 0, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, childUrl));
        // Size, progress and servable progress all get the file's real length, so the record
        // describes a finished download that can be served to its last byte.
        const auto size = static_cast<int64_t>(child.size());
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        record->setString(QBFileAttributes::PATH, path);
        record->setString(QBFileAttributes::CONTENT_TYPE, "text/html");
        record->setInt64(QBFileAttributes::SIZE, size);
        record->setInt64(QBFileAttributes::PROGRESS, size);
        record->setInt64(QBFileAttributes::SERVABLE_PROGRESS, size);
    }
    std::thread engine([this] { runEngineOnce(*manager, 60000); });
    // Joins the engine's thread on every way out, also when an ASSERT returns early; destroying a
    // thread that is still joinable would end the whole test program.
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
    } joiner{engine};

    // The frames load one after the other, the file's own origin first. That first frame is the
    // control: it proves that the script works and can report, so silence from the second one
    // means something.
    openPage("  const childUrl = '" + childUrl + "';\n" + R"JS(
  const frame = (src) => new Promise((resolve) => {
    const element = document.createElement('iframe');
    element.onload = () => resolve();
    element.src = src;
    document.documentElement.appendChild(element);
  });
  await frame(childUrl);
  await report('origin-framed', 'yes');
  await frame(api('127.0.0.1') + 'function=serveFile&cid=5&url=' + encodeURIComponent(childUrl));
  await report('served-framed', 'yes');
)JS");
    EXPECT_EQ(awaitReport("ran"), std::to_string(pages.port())) << "the file's own origin runs it";
    awaitReport("served-framed");
    // Time for a report that should not come.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int ran = 0;
    for (const auto& [name, value] : pages.reports()) {
        ran += name == "ran" ? 1 : 0;
    }
    // Exactly one run, the control's. A second "ran" would mean that the copy served by the API
    // had executed its script.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(log.contains("Sending HTTP response for cached file '" + childUrl + "'"));
    EXPECT_TRUE(log.contains("Content-Security-Policy: sandbox"));
}

}  // namespace
