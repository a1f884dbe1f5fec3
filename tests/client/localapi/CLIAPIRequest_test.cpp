/*
 * Drives local API requests through a fixture that holds the client's data, a log, a clock and a
 * store of domain verdicts, then checks the reply, the queued messages, the changed global data
 * and the logged lines. A request moves on by update(): run() hands back a call that has already
 * been stepped, while makeCall() leaves the stepping to the test, so that data, clock or
 * connection can change between passes. Many tests are tables whose cases share the fixture's
 * state, and several loops reset what an earlier case may have left. One test stands outside the
 * fixture and runs token making on a second thread.
 */
#include "CLIAPIRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBJson.h"
#include "QBJsonParse.h"
#include "QBNetWait.h"
#include "QBTestPolicyServer.h"

namespace {

using Fn = CLIAPIRequest::Function;

// Adds nothing to the shared fixture and only gives the tests below their suite name. State that
// several tests need belongs in the base class.
class CLIAPIRequestTest : public CLIAPIRequestFixture {};

// Builds the expected head of a 200 reply as one exact string, so a header that is added, dropped
// or moved in the server's head fails the tests that compare with it. The three date headers carry
// the same fixed text. The blank line at the end belongs to the head, and contentLength counts
// only what follows it.
std::string replyHead(size_t contentLength) {
    return std::string("HTTP/1.1 200 OK\r\n") + "Server: Ovrane Marrowgate Interface\r\n" + "Date: " +
           CLIAPIRequestFixture::kDate + "\r\n" + "Last-Modified: " + CLIAPIRequestFixture::kDate + "\r\n" +
           "Expires: " + CLIAPIRequestFixture::kDate + "\r\n" + "Connection: keep-alive\r\n" +
           "Cache-Control: max-age=0, must-revalidate, no-store, no-cache\r\n" + "Pragma: no-cache, no-store\r\n" +
           "Content-Type: text/javascript; charset=utf-8\r\n" + "X-Content-Type-Options: nosniff\r\n" +
           "Content-Length: " +
           std::to_string(contentLength) + "\r\n\r\n";
}

// ---- Replies ----

TEST_F(CLIAPIRequestTest, PingAndTheReplyHead) {
    // A parameter given twice counts as unusable, not as its first value:
    // function=ping&function=ping reports the function name as empty, just as an empty query does.
    // A wrapper without exactly one * still gets its ping answered, with the error beside it and
    // no wrapping.
    struct Case {
        std::string query;
        std::string prefix;  // the body is prefix + a JSON object + suffix
        std::string suffix;
        std::string json;  // the object, compared as JSON
    };
    const std::vector<Case> cases = {
        {"function=ping", "", "", R"({"pong":true})"},
        {"function=PING", "", "", R"({"pong":true})"},
        {"function=ping&requestID=7", "", "", R"({"pong":true,"requestID":"7"})"},
        {"function=ping&requestID=7&wrapper=cb(*)", "cb(", ")", R"({"pong":true,"requestID":"7"})"},
        {"function=ping&wrapper=cb()", "", "", R"({"pong":true,"error":"Wrapper argument needs one * entry."})"},
        {"function=ping&wrapper=a*b*c", "", "", R"({"pong":true,"error":"Wrapper argument needs one * entry."})"},
        {"function=noSuchThing", "", "", R"({"error":"Invalid function 'noSuchThing'."})"},
        {"function=crossDomain", "", "", R"({"error":"Invalid function 'crossDomain'."})"},
        {"function=ping&function=ping", "", "", R"({"error":"Invalid function ''."})"},
        {"", "", "", R"({"error":"Invalid function ''."})"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message. It matters because an ASSERT that fails inside the
        // loop ends the whole test, and the later cases then don't run.
        SCOPED_TRACE(c.query);
        auto call = run(c.query);
        ASSERT_TRUE(call->request->isDone());
        const std::string body = call->replyBody();
        EXPECT_EQ(call->replyHead(), replyHead(body.size()));
        // rfind with start position 0 can match only at the very beginning, so this reads as "the
        // body starts with the prefix". An empty prefix matches too.
        ASSERT_EQ(body.rfind(c.prefix, 0), 0u) << body;
        // Must come before the two subtractions below: the sizes are unsigned, so a body shorter
        // than prefix and suffix together would wrap round to a huge position or length.
        ASSERT_GE(body.size(), c.prefix.size() + c.suffix.size());
        EXPECT_EQ(body.substr(body.size() - c.suffix.size()), c.suffix);
        // Cuts the JSON object out of its wrapper. For the wrapper cb(*) the prefix takes 3
        // characters and the suffix 1, and what lies between them is parsed.
        const std::string object = body.substr(c.prefix.size(), body.size() - c.prefix.size() - c.suffix.size());
        auto expected = qbtest::parse(c.json);
        auto actual = qbtest::parse(object);
        ASSERT_TRUE(actual) << object;
        EXPECT_TRUE(actual->equals(expected.get())) << object;
    }
}

// The wrapper shapes only the body: nothing of it reaches the head, and the length counts bytes.
TEST_F(CLIAPIRequestTest, WrappersChangeOnlyTheBody) {
    // The prefix and suffix are the wrapper's two halves after percent decoding. In the first case
    // the decoded prefix is 20 bytes and {"pong":true} is 13, so the head must say 33, and the
    // line breaks of the wrapper lie behind the head's own blank line as body bytes.
    struct Case {
        std::string wrapper;  // as the query carries it
        std::string prefix;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {"x%0D%0AX-Injected:%201%0D%0A%0D%0A*", "x\r\nX-Injected: 1\r\n\r\n", ""},
        {"%3C/script%3E%3Cscript%3Ealert(1)//*%3C/script%3E", "</script><script>alert(1)//", "</script>"},
        {"%22'*'%22", "\"'", "'\""},
        {std::string(10000, 'w') + "*", std::string(10000, 'w'), ""},
    };
    for (const Case& c : cases) {
        // Keeps the trace short, since one prefix is 10000 characters long.
        SCOPED_TRACE(c.prefix.substr(0, 40));
        auto call = run("function=ping&wrapper=" + c.wrapper);
        const std::string body = c.prefix + R"({"pong":true})" + c.suffix;
        // Compares the response as one string, so nothing may stand before the head, between head
        // and body or after the body.
        EXPECT_EQ(call->response, replyHead(body.size()) + body);
    }
}

TEST_F(CLIAPIRequestTest, ServeFileErrorsArePlainPages) {
    // A verdict stored beforehand lets the request finish in the single run below. Without one it
    // would park until the content network had answered. The request names no customer, which is
    // why this store is consulted at all.
    validDomains.setDomainValidity("cdn.test", CLIValidDomains::INVALID, 60);
    auto call = run("function=serveFile&url=http%3A%2F%2Fcdn.test%2Ff");
    ASSERT_TRUE(call->request->isDone());
    // The error page has a shorter head than a 200 reply, with no dates and no cache headers, so
    // replyHead() can't be used here. Its length 30 is that of the message text.
    EXPECT_EQ(call->response,
              "HTTP/1.1 400 Bad Request\r\nServer: Ovrane Marrowgate Interface\r\nContent-Length: 30\r\n"
              "Content-Type: text/plain\r\nConnection: keep-alive\r\n\r\nThis domain is not authorized!");
    // Every other function answers an error as JSON.
    auto json = run("function=downloadFile&url=http%3A%2F%2Fcdn.test%2Ff");
    EXPECT_EQ(json->member("error"), "This domain is not authorized!");
    EXPECT_TRUE(log.contains("API error : This domain is not authorized!"));
}

// A URL that is no http(s) URL names no domain: the domain check lets it through to the function,
// which answers it as invalid (and still checks the request's other URLs).
TEST_F(CLIAPIRequestTest, AUrlThatIsNotHttpIsAnsweredInvalidNotUnauthorized) {
    // The host in the ftp and bad port cases is a valid one, so their "Invalid URL." comes from
    // the form of the URL and not from a verdict on its domain. Port 99999 lies above 65535, the
    // highest port there is.
    validDomains.setDomainValidity("cdn.test", CLIValidDomains::VALID, 60);
    validDomains.setDomainValidity("evil.test", CLIValidDomains::INVALID, 60);
    struct Case {
        const char* name;
        std::string url;  // query value
    };
    const std::vector<Case> cases = {
        {"ftp", "ftp%3A%2F%2Fcdn.test%2Ff"},
        {"no host", "http%3A%2F%2F%2Ff"},
        {"no scheme", "cdn.test%2Ff"},
        {"empty", ""},
        {"bad port", "http%3A%2F%2Fcdn.test%3A99999%2Ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = run("function=downloadFile&url=" + c.url);
        ASSERT_TRUE(json->request->isDone());
        // No top-level error means that the request as a whole was accepted. The complaint stands
        // with the single URL, which is why the next check searches the body text.
        EXPECT_EQ(json->member("error"), "") << json->replyBody();
        EXPECT_NE(json->replyBody().find("\"Invalid URL.\""), std::string::npos) << json->replyBody();
        auto page = run("function=serveFile&url=" + c.url);
        EXPECT_EQ(page->response.find("This domain is not authorized!"), std::string::npos) << page->response;
        // serveFile has no JSON to put a per-URL message in, so the invalid URL makes the whole
        // reply a 400 page, and only its text tells it from a refused domain.
        EXPECT_NE(page->response.find("400 Bad Request"), std::string::npos) << page->response;
    }
    // A refused domain beside an invalid URL still refuses the request.
    auto mixed = run("function=downloadFile&url=ftp%3A%2F%2Fcdn.test%2Ff&url=http%3A%2F%2Fevil.test%2Ff");
    EXPECT_EQ(mixed->member("error"), "This domain is not authorized!");
}

// ---- Install CP code ----

TEST_F(CLIAPIRequestTest, InstallCpCodeIsStoredOnceAndReportedOnce) {
    // An installcpcode in the query overrides the default even when it is unusable: 0, or two
    // values, stores nothing and does not fall back to 78333. A recorded tarn EULA version takes
    // the place of the configured default.
    struct Case {
        const char* name;
        std::string query;
        double defaultCode;  // DefaultInstallationCpCode
        bool tarn;           // a "tarn" EULA version is recorded
        int64_t stored;      // -1: nothing stored
    };
    const std::vector<Case> cases = {
        {"absent: the default", "function=ping", 78333, false, 78333},
        {"given", "function=ping&installcpcode=5", 78333, false, 5},
        {"given 0: nothing", "function=ping&installcpcode=0", 78333, false, -1},
        {"given twice: nothing", "function=ping&installcpcode=5&installcpcode=6", 78333, false, -1},
        {"tarn EULA", "function=ping", 78333, true, 89538},
        {"default 0: nothing", "function=ping", 0, false, -1},
        {"default negative: nothing", "function=ping", -4, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The code is stored only while none is there, so each case has to start without the one
        // its predecessor left, and without its EULA versions, which would change the default.
        client.globalData.erase(CLIGlobalData::INSTALL_CP_CODE);
        client.globalData.erase(CLIGlobalData::INSTALL_TIME_STAMP_SEC);
        client.globalData.erase(CLIGlobalData::EULA_VERSIONS);
        // Empties the command list, relying on the pop to return an empty string once nothing is
        // left. A leftover command would spoil the count of exactly one below.
        while (!client.globalData.onlineOnlyCommandListPopFront().empty()) {
        }
        client.configuration.setDouble(CLIConfig::DefaultInstallationCpCode.toString(), c.defaultCode);
        if (c.tarn) {
            // Called for its side effect of recording the version, which is why the result is
            // dropped.
            client.globalData.getEulaVersionObject("Tarn_2024");
        }
        log.clear();
        // Three requests for a thing that may happen once: a second store or a second report would
        // show up in the list size checked below.
        for (int i = 0; i < 3; ++i) {
            run(c.query);
        }
        QBJsonLockingData& data = client.globalData.getData();
        if (c.stored < 0) {
            EXPECT_FALSE(data.contains(CLIGlobalData::INSTALL_CP_CODE));
            EXPECT_EQ(client.globalData.onlineOnlyCommandListSize(), 0u);
        } else {
            EXPECT_EQ(client.globalData.calc64(CLIGlobalData::INSTALL_CP_CODE), c.stored);
            // An ASSERT, since the code below pops the command and reads its fields, which means
            // nothing if the list is empty.
            ASSERT_EQ(client.globalData.onlineOnlyCommandListSize(), 1u);
            QBData message;
            message.deserialize(client.globalData.onlineOnlyCommandListPopFront(), false);
            EXPECT_EQ(message.getMethod(), "QBP/1.0 CLI_CN_INSTALL");
            EXPECT_EQ(message.getInt64("InstallCpCode"), c.stored);
        }
        // The text is built for each case but must be logged only when the default is 0 or less.
        // The cast drops the decimals, so -4.0 appears as -4.
        const std::string warning =
            "Default install CP code is " + std::to_string(static_cast<int64_t>(c.defaultCode)) +
            ", which looks invalid. Ignoring.";
        EXPECT_EQ(log.contains(warning), c.defaultCode <= 0);
    }
    // A stored code is never replaced.
    client.globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 77);
    run("function=ping&installcpcode=5");
    EXPECT_EQ(client.globalData.calc64(CLIGlobalData::INSTALL_CP_CODE), 77);
}

// ---- User activity ----

TEST_F(CLIAPIRequestTest, EachFunctionRecordsItsUserActivity) {
    // The activity is recorded whatever the outcome: these requests carry neither URL nor
    // customer, and nothingAtAll is no function, yet each leaves a reason. Functions with no text
    // of their own share "API request unknown".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"downloadFile", "API request to download file"},
        {"serveFile", "API request to serve file"},
        {"pauseFile", "API request to pause file"},
        {"openFile", "API request to open file"},
        {"deleteFile", "API request to delete file"},
        {"getFileAttributes", "API request to get file attributes"},
        {"getClientAttributes", "API request to get Client attributes"},
        {"updateUserSettings", "API request to update user settings"},
        {"uninstall", "API request to uninstall"},
        {"createUrlSet", "API request to create URL set"},
        {"getUrlSet", "API request to get URL set"},
        {"closeUrlSet", "API request to close URL"},
        {"getPerformanceAttributes", "API request to get performance attributes"},
        {"runPeriodicTasks", "API request to run periodic tasks"},
        {"promptEULA", "API request unknown"},
        {"flashGetQBKey", "API request unknown"},
        {"registerUrl", "API request unknown"},
        {"nothingAtAll", "API request unknown"},
    };
    for (const auto& [function, reason] : cases) {
        SCOPED_TRACE(function);
        // Clears both values so that a match below can only come from this request and not from
        // the case before, which matters most for the last four cases, as they expect the same
        // text.
        client.globalData.setString(CLIGlobalData::USER_ACTIVITY, "");
        client.globalData.setInt64(CLIGlobalData::USER_ACTIVITY_TIME, 0);
        run("function=" + function);
        EXPECT_EQ(client.globalData.getString(CLIGlobalData::USER_ACTIVITY), reason);
        EXPECT_EQ(client.globalData.calc64(CLIGlobalData::USER_ACTIVITY_TIME), kNowSec);
    }
    // ping is the exception that leaves no trace: the text set here has to survive it.
    client.globalData.setString(CLIGlobalData::USER_ACTIVITY, "earlier");
    run("function=ping");
    EXPECT_EQ(client.globalData.getString(CLIGlobalData::USER_ACTIVITY), "earlier");
}

// ---- Referer ----

TEST_F(CLIAPIRequestTest, RefererMustBelongToTheCustomersDomains) {
    // The message names the customer, so it has to change together with the cid used in the
    // queries below.
    const std::string refused = "This referer domain is not authorized to use customerID 5.";
    struct Case {
        const char* name;
        std::vector<std::string> authorized;
        std::vector<std::string> headers;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"subdomain", {"Example.com"}, {"Referer: https://www.example.COM:8443/page"}, true},
        {"the domain itself", {"example.com"}, {"Referer: http://example.com/"}, true},
        {"look-alike suffix", {"example.com"}, {"Referer: http://badexample.com/"}, false},
        {"other host", {"example.com"}, {"Referer: http://example.org/"}, false},
        {"empty Referer", {"example.com"}, {"Referer: "}, true},
        {"no Referer", {"example.com"}, {}, true},
        {"any", {"ANY"}, {"Referer: http://anything.test/"}, true},
        {"empty list", {}, {"Referer: http://anything.test/"}, true},
        {"hidden Referer, cross-site", {"example.com"}, {"Sec-Fetch-Site: cross-site"}, false},
        {"hidden Referer, none", {"example.com"}, {"Sec-Fetch-Site: none"}, false},
        {"hidden Referer with any", {"any"}, {"Sec-Fetch-Site: cross-site", "Referer: "}, false},
        {"page with its Referer", {"example.com"}, {"Sec-Fetch-Site: cross-site", "Referer: http://a.example.com/"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setCustomer(5, c.authorized, {});
        auto call = run("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff", kPort, c.headers);
        ASSERT_TRUE(call->request->isDone());
        // Compares two truths: the refusal must appear exactly when the case does not pass. A
        // passing case may still carry some other answer, as nothing has been downloaded here.
        EXPECT_EQ(call->member("error") == refused, !c.passes) << call->replyBody();
    }
    // Functions that take no customer id never look at the Referer.
    setCustomer(5, {"example.com"}, {});
    auto ping = run("function=ping&cid=5", kPort, {"Referer: http://example.org/"});
    EXPECT_EQ(ping->member("error"), "");
    // The cid in the query was not taken over at all, so the request runs as customer 0.
    EXPECT_EQ(ping->request->getCustomerId(), 0);
}

// ---- Customer id mapping ----

TEST_F(CLIAPIRequestTest, MapToCidZeroSendsAShareOfClientsToCustomerZero) {
    setCustomer(5, {}, {});
    struct Case {
        const char* name;
        std::string guid;
        double fraction;
        bool perCustomer;  // the fraction is set in the customer's section
        int customerId;
        // The id the query gave if mapping replaced it, else 0. A mapped request therefore shows 0
        // and 5, one left alone 5 and 0.
        int unmapped;
    };
    // The GUID decides which side a client falls on, so a client gets the same result each time.
    // Taken as parts of 2^32, 7fffff00 is just under 0.5 and is mapped, while 800000aa is just
    // over and is not. The lowest GUID with fraction 0 stays unmapped, so being equal to the line
    // is not enough.
    const std::vector<Case> cases = {
        {"fraction 1", "ffffff00", 1.0, false, 0, 5},
        {"half, GUID below the line", "7fffff00", 0.5, false, 0, 5},
        {"half, GUID above the line", "800000aa", 0.5, true, 5, 0},
        {"fraction 0", "00000000", 0.0, false, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are cleared, because a customer section left from an earlier case would win
        // over the general value set for this one.
        client.configuration.erase(CLIConfig::MapToCidZero.toString());
        client.configuration.erase(CLIConfig::CID_INFO);
        if (c.perCustomer) {
            // The customer's own line wins over the general one.
            client.configuration.setDouble(CLIConfig::MapToCidZero.toString(), 1.0);
            // to_string gives 0.500000, so the section reads {"5":{"MapToCidZero":0.500000}}. The
            // general 1.0 set above would map this client, which makes the expected 5 proof that
            // the section won.
            client.configuration.replace(CLIConfig::CID_INFO,
                                         QBJsonParse(R"({"5":{"MapToCidZero":)" + std::to_string(c.fraction) + "}}"));
        } else {
            client.configuration.setDouble(CLIConfig::MapToCidZero.toString(), c.fraction);
        }
        client.globalData.setString(CLIGlobalData::GUID, c.guid);
        auto call = makeCall("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Fnew");
        // One pass is enough to settle the customer id. The test does not ask whether the request
        // is finished.
        call->request->update();
        EXPECT_EQ(call->request->getCustomerId(), c.customerId);
        EXPECT_EQ(call->request->getUnmappedCustomerId(), c.unmapped);
    }
    // Without the key nothing is mapped.
    client.configuration.erase(CLIConfig::MapToCidZero.toString());
    client.configuration.erase(CLIConfig::CID_INFO);
    auto plain = run("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Fnew");
    EXPECT_EQ(plain->request->getCustomerId(), 5);

    // A URL already recorded under (5, URL) keeps the record's customer id whatever the fraction.
    client.configuration.setDouble(CLIConfig::MapToCidZero.toString(), 1.0);
    // The record has to exist before the request is made, as it is looked up under the id the
    // query gave. With fraction 1.0 a URL without a record would go to customer 0.
    ASSERT_TRUE(client.files.addFile("http://cdn.test/known", 5, 0, false, false, "", 0));
    auto known = run("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Fknown");
    EXPECT_EQ(known->request->getCustomerId(), 5);
    EXPECT_EQ(known->request->getUnmappedCustomerId(), 0);
}

// ---- Customer metadata ----

// The online manager's side at queue level: answers each CLI_CN_JSAPI_INITIALIZE by storing the
// customer's metadata and posting the response, which the local server hands to the requests of
// that customer.
TEST_F(CLIAPIRequestTest, MissingMetadataParksTheRequestUntilItArrives) {
    // Offline clients don't put the question at all, so the queue checks below need this.
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    auto call = makeCall("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff");
    auto other = makeCall("function=getFileAttributes&cid=6&url=http%3A%2F%2Fcdn.test%2Ff");
    // Three passes within 0.75 s may put only one question for each customer, which the drained
    // queue shows: two messages, not six.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(call->request->update());
        other->request->update();
        clock.advanceUsec(250000);
    }
    EXPECT_FALSE(call->request->isDone());
    EXPECT_TRUE(call->response.empty());
    // drain() also empties the queue, so the later checks count only what was sent after this
    // point.
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE),
              (std::vector<std::string>{"QBP/1.0 CLI_CN_JSAPI_INITIALIZE\r\nCustomerID:5\r\n\r\n",
                                        "QBP/1.0 CLI_CN_JSAPI_INITIALIZE\r\nCustomerID:6\r\n\r\n"}));
    EXPECT_TRUE(log.contains("Sending CLI_CN_JSAPI_INITIALIZE request for CID 5"));
    EXPECT_TRUE(log.contains("Trying to get per-cpcode metadata for API request '"));
    EXPECT_TRUE(log.contains("' with referer '' for customerID '5', but haven't received CN authorize reply yet"));

    // Asked again once 10 s have passed since the last question.
    clock.advanceUsec(10000000 - 750000);
    call->request->update();
    EXPECT_TRUE(drain(CLISharedData::ONLINE_MANAGER_QUEUE).empty());
    clock.advanceUsec(1);
    call->request->update();
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE).size(), 1u);

    // The answer: the manager stores the metadata and signals the waiting request of customer 5.
    setCustomer(5, {"example.com"}, {});
    call->request->cpcodeMetadataArrival();
    EXPECT_TRUE(log.contains("Signaling to CN_CLI_JSAPI_INITIALIZE_RESPONSE request for customerID '5'"));
    call->request->update();
    ASSERT_TRUE(call->request->isDone());
    // "File not found." is the normal answer for a URL with no record, and so proves that the
    // request got past the parking.
    EXPECT_EQ(call->member("http://cdn.test/f"), "File not found.") << "answered";
    // Customer 6 has no metadata yet, so the arrival for customer 5 must not set its request free.
    other->request->update();
    EXPECT_FALSE(other->request->isDone());
}

// Asking and parking are separate results: an offline client parks without asking, and metadata
// older than 86400 s parks the request again until it is renewed. The two ages lie one second on
// either side of that limit.
TEST_F(CLIAPIRequestTest, MetadataIsAskedForOnlyWhenOnlineAndOlderThanADay) {
    struct Case {
        const char* name;
        bool online;
        int64_t ageSec;  // -1: never arrived
        bool asked;
        bool parked;
    };
    const std::vector<Case> cases = {
        {"offline", false, -1, false, true},
        {"never arrived", true, -1, true, true},
        {"a day and a second old", true, 86401, true, true},
        {"a second short of a day", true, 86399, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.online);
        // Time 0 stands for metadata that never arrived. Any other age is turned into a point in
        // time counted back from the fixture's current second.
        client.globalData.setCustomerLastDomainAuthTime("5", c.ageSec < 0 ? 0 : kNowSec - c.ageSec);
        auto call = run("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff");
        EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE).size(), c.asked ? 1u : 0u);
        EXPECT_EQ(call->request->isDone(), !c.parked);
        EXPECT_EQ(log.contains("Trying to get per-cpcode metadata but not online yet, trying again soon."),
                  !c.online);
    }
}

// ---- Download domains ----

TEST_F(CLIAPIRequestTest, DownloadUrlsMustBelongToTheCustomersValidDomains) {
    const std::string refused = "This domain is not authorized!";
    struct Case {
        const char* name;
        std::vector<std::string> valid;
        std::string urls;  // query text
        bool passes;
    };
    const std::vector<Case> cases = {
        {"a match", {"CDN.test"}, "url=http%3A%2F%2Fedge.cdn.test%3A8080%2Ff", true},
        {"every URL matches", {"cdn.test", "other.test"}, "url=http%3A%2F%2Fcdn.test%2Fa&url=https%3A%2F%2Fother.test%2Fb",
         true},
        {"one URL does not", {"cdn.test"}, "url=http%3A%2F%2Fcdn.test%2Fa&url=http%3A%2F%2Fevil.test%2Fb", false},
        {"look-alike", {"cdn.test"}, "url=http%3A%2F%2Fbadcdn.test%2Ff", false},
        {"user information", {"cdn.test"}, "url=http%3A%2F%2Fevil.test%40x.cdn.test%2Ff", false},
        {"query in the host", {"cdn.test"}, "url=http%3A%2F%2Fevil.test%3F.cdn.test", false},
        {"resume URL elsewhere", {"cdn.test"}, "url=http%3A%2F%2Fcdn.test%2Fa&resumeurl=http%3A%2F%2Fevil.test%2F",
         false},
        // The origin requests go where originurl says: every value is held to the same check.
        {"origin URL elsewhere", {"cdn.test"},
         "url=http%3A%2F%2Fcdn.test%2Fa&originurl=http%3A%2F%2F10.0.0.1%2Ff", false},
        {"origin URL in the domain", {"cdn.test"},
         "url=http%3A%2F%2Fcdn.test%2Fa&originurl=http%3A%2F%2Forigin.cdn.test%2Ff", true},
        {"second origin URL elsewhere", {"cdn.test"},
         "url=http%3A%2F%2Fcdn.test%2Fa&originurl=http%3A%2F%2Fcdn.test%2Fb"
         "&originurl=http%3A%2F%2Fevil.test%2Fc",
         false},
        {"origin URL that is no http URL", {"cdn.test"},
         "url=http%3A%2F%2Fcdn.test%2Fa&originurl=file%3A%2F%2F%2Fetc%2Fshadow", false},
        {"empty origin URL", {"cdn.test"}, "url=http%3A%2F%2Fcdn.test%2Fa&originurl=", true},
        {"empty list", {}, "url=http%3A%2F%2Fanywhere.test%2Ff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The first list, for the Referer, stays empty so that only the download domains can
        // refuse a request.
        setCustomer(5, {}, c.valid);
        auto call = run("function=downloadFile&cid=5&" + c.urls);
        ASSERT_TRUE(call->request->isDone());
        EXPECT_EQ(call->member("error") == refused, !c.passes) << call->replyBody();
    }
    // Works only while the empty list is the last case, because the log is cleared at the start of
    // each round. A new case belongs before it.
    EXPECT_TRUE(log.contains("HTTP GET: No known valid domains for CID 5, so allowing domain anywhere.test"));
    // Functions other than downloadFile and serveFile are not checked.
    setCustomer(5, {}, {"cdn.test"});
    // The answer stands under the decoded URL, not under error: the request reached pauseFile,
    // which found no such file.
    EXPECT_EQ(run("function=pauseFile&cid=5&url=http%3A%2F%2Fevil.test%2Ff")->member("http://evil.test/f"),
              "file not found");
}

// Without a customer the content network decides, on every host the download fetches from (the
// URL's and the origin URL's); its answer may take several passes.
TEST_F(CLIAPIRequestTest, CustomerZeroWaitsForTheContentNetwork) {
    // Stands in for the content network. The hosts with a preset verdict never reach it, which the
    // request count at the end of the test confirms.
    QBTestPolicyServer policy;
    validDomains.setSocketTimeoutUsec(300000);
    validDomains.setDomainValidity("good.test", CLIValidDomains::VALID, 60);
    validDomains.setDomainValidity("mirror.test", CLIValidDomains::VALID, 60);
    validDomains.setDomainValidity("bad.test", CLIValidDomains::INVALID, 60);
    // A failed verification is reported once; the next lookup asks again.
    validDomains.setDomainValidity("broken.test", CLIValidDomains::FAILED, 0);
    struct Case {
        const char* function;
        const char* host;
        const char* origin;  // null: no originurl
        bool passes;
    };
    const std::vector<Case> cases = {
        {"downloadFile", "good.test", nullptr, true},     {"downloadFile", "bad.test", nullptr, false},
        {"downloadFile", "broken.test", nullptr, false},  {"downloadFile", "good.test", "mirror.test", true},
        {"downloadFile", "good.test", "bad.test", false}, {"serveFile", "good.test", "bad.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.host + " " + (c.origin ? c.origin : ""));
        std::string query = std::string("function=") + c.function + "&url=http%3A%2F%2F" + c.host + "%2Ff";
        if (c.origin != nullptr) {
            query += std::string("&originurl=http%3A%2F%2F") + c.origin + "%2Ff";
        }
        auto call = run(query);
        ASSERT_TRUE(call->request->isDone());
        // Searches the raw response, since downloadFile answers in JSON and serveFile with a plain
        // page, and both contain the sentence.
        EXPECT_EQ(call->response.find("This domain is not authorized!") != std::string::npos, !c.passes)
            << call->response;
    }
    EXPECT_TRUE(log.contains("Domain 'good.test' is valid."));
    EXPECT_TRUE(log.contains("Domain 'bad.test' validity status is invalid"));
    EXPECT_TRUE(log.contains("Domain 'broken.test' validity status is failed"));

    // An unknown host parks the request until the content server has answered: a URL's host the
    // server vouches for, an origin URL's host it does not know.
    const auto untilAnswered = [&](CLITestApiCall& call) {
        EXPECT_FALSE(call.request->update());
        EXPECT_FALSE(call.request->isDone());
        // The order in a round matters: wait for the pending connections, let the domain store
        // read the answer, then let the request look at the verdict. The limit of 400 rounds turns
        // an answer that never comes into a failure instead of a hang.
        for (int pass = 0; pass < 400 && !call.request->isDone(); ++pass) {
            QBNetWait({}, {}, validDomains.getPendingBrokers(), {}, 20000);
            validDomains.update();
            call.request->update();
        }
        ASSERT_TRUE(call.request->isDone());
    };
    // The host is stored in lower case while the query below says New.test, so this also shows
    // that the host is folded before it is looked up.
    policy.setAnswer("new.test", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=60"}));
    auto call = makeCall("function=serveFile&url=http%3A%2F%2FNew.test%2Ff&url=http%3A%2F%2Fgood.test%2Fg");
    untilAnswered(*call);
    EXPECT_TRUE(log.contains("No authoritative answer for domain 'new.test' yet."));
    // Two URLs are an error that serveFile reports itself, after authorization, so the test can
    // see that both hosts passed without serving a file.
    EXPECT_EQ(call->replyBody(), "Invalid URL request: Multiple URLs specified") << "passed authorization";
    call = makeCall(
        "function=downloadFile&url=http%3A%2F%2Fgood.test%2Ff&originurl=http%3A%2F%2Fother.test%2Ff");
    untilAnswered(*call);
    EXPECT_EQ(call->member("error"), "This domain is not authorized!");
    // One question each for new.test and other.test. A third request would mean that a host with a
    // known verdict had been asked about again.
    ASSERT_EQ(policy.requests().size(), 2u);
    EXPECT_NE(policy.requests().back().find("other.test"), std::string::npos) << policy.requests().back();
}

// ---- Flash ----

TEST_F(CLIAPIRequestTest, FlashPlayersAuthenticateWithAKeyExchange) {
    // The exchange runs in order: the policy request makes the pair of customer and flash key
    // known, the key request trades that pair for a number, and authentication presents all three
    // on the connection to be used.
    setCustomer(5, {"flash.example.com", "other.example.com"}, {});
    const int p1 = kPort + 1;
    const int p2 = kPort + 2;

    // The policy is answered only once the customer's metadata is there.
    client.globalData.setCustomerLastDomainAuthTime("5", 0);
    auto parked = makeCall("function=flashGetPolicyFile&cid=5&flashkey=1234", p1);
    parked->request->update();
    EXPECT_FALSE(parked->request->isDone());
    parked->request->cpcodeMetadataArrival();
    parked->request->update();
    ASSERT_TRUE(parked->request->isDone());
    EXPECT_EQ(parked->replyBody(), CLIAPIRequest::buildCrossDomainPolicy(client.globalData, 5, 0, false));
    EXPECT_NE(parked->replyBody().find("<allow-access-from domain=\"*.flash.example.com\"/>"), std::string::npos);
    EXPECT_EQ(parked->replyBody().find("to-ports"), std::string::npos);
    // Stores the customer's metadata anew, as its time was set to 0 above and the signal reached
    // only the one parked request. Later requests of customer 5 would otherwise park too.
    setCustomer(5, {"flash.example.com", "other.example.com"}, {});

    auto key = run("function=flashGetQBKey&cid=5&flashkey=1234", p1);
    auto keyJson = key->json();
    ASSERT_TRUE(keyJson && keyJson->get("qbkey") && keyJson->get("qbkey")->isNumber()) << key->replyBody();
    const int qbKey = static_cast<int>(keyJson->get("qbkey")->asNumber()->getValue());
    EXPECT_GE(qbKey, 0);
    // The key stays below 2^30, so the qbKey + 1 used further down as a wrong key can't overflow
    // an int.
    EXPECT_LT(qbKey, 1 << 30);
    // Key 999 was never named in a policy request, so there is no pair to trade for a number.
    EXPECT_EQ(run("function=flashGetQBKey&cid=5&flashkey=999", p1)->member("error"), "Invalid CID/FlashKey pair.");
    EXPECT_TRUE(log.contains("CID:FlashKey '5:999' not found in request for QB Key."));

    // Authentication holds for the connection it happened on.
    std::set<int> connection;
    std::set<int> otherConnection;
    auto wrong = makeCall("function=flashAuthenticate&cid=5&flashkey=1234&qbkey=" + std::to_string(qbKey + 1), p2,
                          {}, &connection);
    wrong->request->update();
    EXPECT_EQ(wrong->member("error"), "Invalid CID/FlashKey/QBKey set.");
    // A failed attempt must leave the connection as it was, or the next request on it would be let
    // in.
    EXPECT_TRUE(connection.empty());
    auto good = makeCall("function=flashAuthenticate&cid=5&flashkey=1234&qbkey=" + std::to_string(qbKey), p2, {},
                         &connection);
    good->request->update();
    auto goodJson = good->json();
    ASSERT_TRUE(goodJson && goodJson->get("authenticated"));
    EXPECT_TRUE(goodJson->get("authenticated")->asBool()->getValue());
    EXPECT_EQ(connection, std::set<int>{5});

    auto next = makeCall("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff", p2, {}, &connection);
    next->request->update();
    EXPECT_EQ(next->member("http://cdn.test/f"), "File not found.") << "answered";
    // The request sent no Referer. Being authenticated, it is given one made from the first domain
    // in the customer's list, and so passes the usual Referer check.
    EXPECT_EQ(next->request->getReferer(), "http://flash.example.com/");
    auto elsewhere =
        makeCall("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff", p2, {}, &otherConnection);
    elsewhere->request->update();
    // The same query on another connection is refused. On this port a missing Referer does not
    // pass, unlike on the ordinary one.
    EXPECT_EQ(elsewhere->member("error"), "This referer domain is not authorized to use customerID 5.");

    // On P+1 other functions pass without a Referer check; a browser page is still held to it.
    EXPECT_EQ(run("function=getFileAttributes&cid=5&url=x", p1, {"Referer: http://evil.test/"})->member("x"),
              "Invalid URL.");
    EXPECT_EQ(run("function=getFileAttributes&cid=5&url=x", p1,
                  {"Referer: http://evil.test/", "Sec-Fetch-Site: cross-site"})
                  ->member("error"),
              "This referer domain is not authorized to use customerID 5.");
    // The Flash functions work only on their own port and with a customer.
    EXPECT_EQ(run("function=flashGetQBKey&cid=5&flashkey=1234", kPort)->member("error"),
              "Invalid function 'flashGetQBKey'.");
    EXPECT_EQ(run("function=flashGetPolicyFile&flashkey=1234", p1)->member("error"),
              "Invalid function 'flashGetPolicyFile'.");

    // Keys are reused until they expire 60 s after the policy request.
    clock.advanceSeconds(60);
    EXPECT_NE(run("function=flashGetQBKey&cid=5&flashkey=1234", p1)->json()->get("qbkey"), nullptr);
    clock.advanceSeconds(1);
    EXPECT_EQ(run("function=flashGetQBKey&cid=5&flashkey=1234", p1)->member("error"), "Invalid CID/FlashKey pair.");
}

// ---- Legacy EULA, cache timestamps, helpers ----

TEST_F(CLIAPIRequestTest, LegacyCustomerAcceptsTheEulaOnce) {
    setCustomer(50992, {}, {});
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, false);
    auto first = makeCall("function=getFileAttributes&cid=50992&url=http%3A%2F%2Fcdn.test%2Ff");
    // update() returns true for the pass that accepts the EULA. The second request below, which
    // has nothing left to accept, returns false.
    EXPECT_TRUE(first->request->update());
    EXPECT_TRUE(client.globalData.test(CLIGlobalData::EULA_ACCEPTED));
    EXPECT_NE(client.globalData.findEulaVersionObject("auto_accept_legacy_cid_50992"), nullptr);
    // Accepting the EULA also tells the download manager to add all files, once. Draining here
    // lets the check after the second request start from an empty queue.
    const std::vector<std::string> queued = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(queued.size(), 1u);
    QBData command;
    command.deserialize(queued[0], false);
    EXPECT_EQ(command.getMethod(), "ADDALLFILES");
    EXPECT_EQ(command.getValue("AddReason"), "ACCEPT_EULA");

    auto second = makeCall("function=getFileAttributes&cid=50992&url=http%3A%2F%2Fcdn.test%2Ff");
    EXPECT_FALSE(second->request->update());
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
    // Other customers never accept it.
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, false);
    setCustomer(50994, {}, {});
    run("function=getFileAttributes&cid=50994&url=x");
    EXPECT_FALSE(client.globalData.test(CLIGlobalData::EULA_ACCEPTED));
}

TEST_F(CLIAPIRequestTest, RequestsNamingAFileTouchItsCacheTimestamp) {
    setCustomer(5, {}, {});
    ASSERT_TRUE(client.files.addFile("http://cdn.test/f", 5, 0, false, false, "", 0));
    // The pointer leads to the collection's own record, so a change made by a request shows
    // through it without another lookup.
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, "http://cdn.test/f"));
    ASSERT_TRUE(record);
    // A value far from kNowSec makes a touch visible.
    record->setInt64(QBFileAttributes::CACHE_TIMESTAMP, 1);
    run("function=getFileAttributes&cid=5&url=http%3A%2F%2Fcdn.test%2Ff");
    EXPECT_EQ(record->calc64(QBFileAttributes::CACHE_TIMESTAMP), 1) << "getFileAttributes leaves it";
    // The second URL has no record. It must neither stop the request nor keep the first file from
    // being touched.
    run("function=pauseFile&cid=5&url=http%3A%2F%2Fcdn.test%2Ff&url=http%3A%2F%2Fcdn.test%2Fnone");
    EXPECT_EQ(record->calc64(QBFileAttributes::CACHE_TIMESTAMP), kNowSec);
}

// Two tokens in a row must differ, which is all that can be checked of their randomness here. An
// agent is exempt also when the telling part stands inside a longer header, and an empty agent is
// not exempt although the text (NULL) is.
TEST_F(CLIAPIRequestTest, ChallengeTokensAndExemptAgents) {
    const std::string a = CLIAPIRequest::generateChallengeToken();
    const std::string b = CLIAPIRequest::generateChallengeToken();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(b.size(), 44u);
    EXPECT_NE(a, b);

    const std::vector<std::pair<std::string, bool>> agents = {
        {"Mozilla/5.0 (X11; Linux x86_64)", false},
        {"", false},
        {"(NULL)", true},
        {"Tool/2 qzebulkfetcher/1.0", true},
        {"QZEMirrorAgent", true},
    };
    for (const auto& [agent, exempt] : agents) {
        SCOPED_TRACE(agent);
        auto call = makeCall("function=ping", kPort, {"User-Agent: " + agent});
        EXPECT_EQ(call->request->isExemptUserAgent(), exempt);
    }
}

// A test may set and clear the source of the tokens' bytes while requests make tokens on other
// threads: every token comes whole from one source or the other, and the source in use is never
// destroyed under its caller.
TEST(CLIAPIRequestRandomSourceTest, MayChangeWhileTokensAreMade) {
    constexpr int kTokens = 100000;
    std::atomic<bool> making{true};
    std::atomic<int> broken{0};
    // Failures are counted in an atomic instead of being checked on this thread, and the total is
    // compared after the join. The flag is cleared last, which ends the loop on the main thread.
    std::thread maker([&] {
        for (int i = 0; i < kTokens; ++i) {
            if (CLIAPIRequest::generateChallengeToken().size() != 44u) {
                ++broken;
            }
        }
        making = false;
    });
    // The source keeps its fill byte in storage of its own, which goes when it is replaced.
    const std::string fill(64, 'q');
    while (making) {
        // The source captures fill by value, so each one owns its copy and destroys it when it is
        // replaced. The modulo lets it fill a buffer of any size from 64 characters.
        CLIAPIRequest::setRandomBytesSource([fill](unsigned char* bytes, size_t size) {
            for (size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<unsigned char>(fill[i % fill.size()]);
            }
            // Reads the captured copy once more after the work: if it had been destroyed
            // meanwhile, it would probably no longer be 64 q's, and the source would report
            // failure.
            return fill == std::string(64, 'q');
        });
        // Each round ends with the source cleared, so none is left behind for later tests when the
        // loop stops.
        CLIAPIRequest::setRandomBytesSource(nullptr);
    }
    // Must come before broken is read and before the locals go out of scope, as the thread holds
    // references to them.
    maker.join();
    EXPECT_EQ(broken, 0);
}

// Names are compared after decoding but printed as they came: %61 is an a, so basic%61uth is
// masked and keeps its spelling, while xbasicauth is another name and keeps its value. An empty
// value is masked as well, so the line doesn't tell whether one was given. A value ends at &, at
// the space before the version or at a line feed.
TEST_F(CLIAPIRequestTest, CredentialsAreMaskedInLoggedRequestLines) {
    struct Case {
        const char* name;
        std::string line;
        std::string masked;
    };
    const Case cases[] = {
        {"every credential",
         "GET /api?function=downloadFile&basicauth=dXNlcjpwdw%3D%3D&url=u&cookiestring=a%3Db&queryauth=t HTTP/1.1",
         "GET /api?function=downloadFile&basicauth=***&url=u&cookiestring=***&queryauth=*** HTTP/1.1"},
        {"names compared decoded, header lines kept",
         "GET /api?xbasicauth=1&basic%61uth=s&basicauth= HTTP/1.1\r\nh:v",
         "GET /api?xbasicauth=1&basic%61uth=***&basicauth=*** HTTP/1.1\r\nh:v"},
        {"no credential", "GET /ms/a?b HTTP/1.1", "GET /ms/a?b HTTP/1.1"},
        // The request line parser keeps a bare CR inside the value.
        {"bare CR inside a value", "GET /api?basic%61uth=s\rcret&cid=5 HTTP/1.1",
         "GET /api?basic%61uth=***&cid=5 HTTP/1.1"},
        {"line ended by LF alone", "GET /api?queryauth=s\nh: a b", "GET /api?queryauth=***\nh: a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLIAPIRequest::maskCredentials(c.line), c.masked);
    }

    // Opens this channel to all levels and holds the others to warnings and above, so that the
    // request head gets into the log. It has to be set before the request runs.
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_API_REQUEST,*");
    run("function=ping&basicauth=secret1&queryauth=secret2&cookiestring=secret3");
    EXPECT_TRUE(log.contains("Request head: GET /api?function=ping&basicauth=***"));
    // The three values all begin with "secret", so one search covers them, on any line that was
    // logged.
    EXPECT_FALSE(log.contains("secret"));
}

}  // namespace
