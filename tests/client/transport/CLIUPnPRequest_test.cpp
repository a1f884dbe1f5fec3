/*
 * Plays a gateway against CLIUPnPRequest: it receives the search datagrams, answers with a
 * Location, serves the description and takes the SOAP request that adds a port mapping. Tests
 * advance the request by calling update(), which returns true once it has finished, and they move
 * its timeouts with a test clock while the sockets run in real time. Outcomes are read from the
 * captured log, two flags in CLIGlobalData and the requests the HTTP server recorded. These build
 * up within a test, so tests with several cases reset them or compare against an earlier count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIGlobalData.h"
#include "CLIUPnPRequest.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHttpServer.h"
#include "QBTestUdpPeer.h"
#include "QBTimeTestClock.h"

namespace {

// The envelope below spells this number out as both external and internal port, so a change here
// needs the same change there.
constexpr int kQbpPort = 4567;

// Searches alternate, starting with this one: datagrams 1, 3 and 5 are this text, 2, 4 and 6 are
// kSearchB. The tests compare whole datagrams, so header order, spacing and the closing blank line
// all count.
const std::string kSearchA =
    "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nST:upnp:rootdevice\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n";
const std::string kSearchB =
    "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
    "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

// Compared byte for byte with the body the server receives, and its size, trailing line breaks
// included, gives the expected content-length.
const std::string kEnvelope =
    "<?xml version=\"1.0\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body><m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
    "<NewRemoteHost xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\"></NewRemoteHost>"
    "<NewExternalPort xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"ui2\">4567</NewExternalPort>"
    "<NewProtocol xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">TCP</NewProtocol>"
    "<NewInternalPort xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"ui2\">4567</NewInternalPort>"
    "<NewInternalClient xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">127.0.0.1"
    "</NewInternalClient>"
    "<NewEnabled xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"boolean\">1</NewEnabled>"
    "<NewPortMappingDescription xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">Quillbrae"
    "</NewPortMappingDescription>"
    "<NewLeaseDuration xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"ui4\">0</NewLeaseDuration>"
    "</m:AddPortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n\r\n";

// A gateway's description with a service before the one that maps ports.
std::string description(const std::string& serviceType, const std::string& controlUrl) {
    // The first service has a control URL of its own, so code that took the first <controlURL> in
    // the document, not the one belonging to the matching service, would post to the wrong path.
    // The caller passes controlUrl as a whole element, which lets a case change its tag name,
    // empty it or replace it with another element.
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<controlURL>/upnp/control/WANCommonIFC1</controlURL></service>\r\n"
           "<service><serviceType>" +
           serviceType + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>" + controlUrl +
           "<eventSubURL>/upnp/event/WANIPConn1</eventSubURL></service></serviceList></device></root>\r\n";
}

// The same type stands in the envelope's namespace and in the SOAPAction header that the mapping
// test expects.
const std::string kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The location goes in unchecked, so cases can pass malformed ones. The blank line at the end
// completes the head; an answer without it is expected to be ignored.
std::string ssdpAnswer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nEXT:\r\n"
           "SERVER: Linux UPnP/1.0 Router/1.0\r\nLOCATION: " +
           location + "\r\nUSN: uuid:0001::upnp:rootdevice\r\n\r\n";
}

// Without a line break find() gives npos, and substr() then returns the whole text.
std::string firstLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

// A fake gateway on loopback: an SSDP port and an HTTP server for the description and the
// control URL; the request under test searches at the SSDP port from a free port of its own.
class CLIUPnPRequestTest : public testing::Test {
protected:
    // The channel filter is set so that the request's own lines reach m_log, since most tests wait
    // for or check them. The filter does not belong to the fixture, which is why the destructor
    // sets it again.
    CLIUPnPRequestTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_UPNP_REQUEST,*");
        m_server.setHandler([this](const std::string& request) { return _answer(request); });
    }
    ~CLIUPnPRequestTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // The gateway is the host whose answers count. The last argument is the port to search from; 0
    // leaves the choice to the system, so tests learn the real port from the sender of the first
    // datagram.
    std::unique_ptr<CLIUPnPRequest> makeRequest(const std::string& gateway = "127.0.0.1") {
        return std::make_unique<CLIUPnPRequest>(&m_global, "127.0.0.1", gateway, kQbpPort, m_ssdp.endpoint(), 0);
    }

    // The first update: the request opens its port and sends its first search, which the
    // gateway receives. The request's SSDP port, 0 when nothing came.
    uint16_t startSearch(CLIUPnPRequest& request) {
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // After a failure here the caller goes on with port 0.
        EXPECT_FALSE(request.update());
        std::string datagram;
        std::string sender;
        uint16_t port = 0;
        EXPECT_TRUE(m_ssdp.receive(datagram, sender, port));
        EXPECT_EQ(datagram, kSearchA);
        return port;
    }

    // Updates (test clock standing) until the request finishes or the log holds the text;
    // bounded in real time. True when the request finished.
    bool run(CLIUPnPRequest& request, const std::string& untilLogged = std::string()) {
        // The limit uses the real clock because the request's own clock stands still here: no
        // timeout of the request can end this loop, however long the loopback exchange takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Finishing is checked before the log, so an update that both logs the text and
            // finishes gives true.
            if (request.update()) {
                return true;
            }
            if (!untilLogged.empty() && m_log.contains(untilLogged)) {
                return false;
            }
            // Gives the fake server's replies real time to arrive between two updates.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The failure is recorded here because the false below is also the result for a text that
        // was found, and a caller expecting false would otherwise pass.
        ADD_FAILURE() << "the request did not get on";
        return false;
    }

    // Searches, has the gateway answer with the location and runs the request to its end.
    bool attempt(CLIUPnPRequest& request, const std::string& location) {
        // The answer has to go to the port the search came from, so the search must be received
        // first.
        const uint16_t port = startSearch(request);
        EXPECT_TRUE(m_ssdp.sendTo(port, ssdpAnswer(location)));
        return run(request);
    }

    // Expected once a description has been fetched, even if no mapping follows from it; it stays
    // false when every download fails.
    bool available() const { return m_global.test(CLIGlobalData::UPNP_AVAILABLE); }
    // Expected only after the gateway has accepted a mapping request.
    bool succeeded() const { return m_global.test(CLIGlobalData::UPNP_SUCCEEDED); }

    // rfind() with position 0 matches at the start only, so "POST" does not pick up an M-POST
    // request. The result covers the whole test, not just the latest attempt.
    std::vector<std::string> requestsOfMethod(const std::string& method) const {
        std::vector<std::string> out;
        for (const std::string& request : m_server.requests()) {
            if (request.rfind(method + " ", 0) == 0) {
                out.push_back(request);
            }
        }
        return out;
    }

    QBTimeTestClock m_clock{1000000000};
    QBLogCapture m_log;
    // Must stay declared before m_global, which is constructed from it.
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    QBTestUdpPeer m_ssdp;
    QBTestHttpServer m_server;
    // Read anew for each GET, so a test can change the description between attempts without
    // setting another handler.
    std::string m_description = description(kServiceType, "<controlURL>/ctl</controlURL>");
    // The answers to the mapping requests in order; 200 once they run out.
    std::vector<std::string> m_mappingAnswers;
    // Index of the next entry in m_mappingAnswers. A test that refills the answers has to set this
    // back to 0, or the new ones are skipped.
    size_t m_mappingCount = 0;

private:
    // GET is taken as the description download and any other method as a mapping request, so POST
    // and M-POST draw from the same list of answers. With one refusal listed, POST gets the
    // refusal and the M-POST after it gets the 200.
    QBTestHttpServer::Reply _answer(const std::string& request) {
        QBTestHttpServer::Reply reply;
        if (request.rfind("GET ", 0) == 0) {
            reply.pieces = {QBTestHttpServer::response(200, "OK", m_description, {"Content-Type: text/xml"})};
        } else if (m_mappingCount < m_mappingAnswers.size()) {
            reply.pieces = {m_mappingAnswers[m_mappingCount++]};
        } else {
            reply.pieces = {QBTestHttpServer::response(200, "OK", "<ok/>")};
        }
        return reply;
    }
};

// No answer is ever sent, so the request goes through all its searches and ends without touching
// the HTTP server.
TEST_F(CLIUPnPRequestTest, SearchesSixTimesOneSecondApartThenGivesUp) {
    auto request = makeRequest();
    const uint16_t port = startSearch(*request);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(m_log.contains("Opened UPnP broadcast port to '127.0.0.1:" + std::to_string(port) +
                               "', searching 6 times for an ICD."));
    std::string datagram;
    std::string sender;
    uint16_t from = 0;
    // startSearch() has already taken the first datagram, so turn 1 waits for the second. With six
    // searches, turns 1 to 5 bring datagrams 2 to 6, and turn 6 brings the end of the request.
    for (int sent = 1; sent <= CLIUPnPRequest::SEARCH_COUNT; ++sent) {
        // Pins the boundary: when exactly one period has passed nothing may be sent yet, and one
        // microsecond more releases the next search.
        m_clock.advanceUsec(CLIUPnPRequest::SEARCH_PERIOD_USEC);
        EXPECT_FALSE(request->update());
        // Proving that nothing comes means waiting for it, so the wait is kept short; it is
        // repeated on each turn.
        EXPECT_FALSE(m_ssdp.receive(datagram, 20)) << "a search before its second was up";
        m_clock.advanceUsec(1);
        if (sent < CLIUPnPRequest::SEARCH_COUNT) {
            EXPECT_FALSE(request->update());
            ASSERT_TRUE(m_ssdp.receive(datagram, sender, from)) << sent;
            // Turn 1 is the second datagram and so kSearchB, turn 2 the third and so kSearchA.
            EXPECT_EQ(datagram, sent % 2 == 1 ? kSearchB : kSearchA) << sent;
            EXPECT_EQ(sender, "127.0.0.1:" + std::to_string(port));
        } else {
            // The last search gets its full period for an answer too; only then does the request
            // give up.
            EXPECT_TRUE(request->update());
        }
    }
    EXPECT_EQ(m_log.count("Sending UPnP broadcast"), 6u);
    EXPECT_TRUE(m_log.contains("Can't find UPnP gateway."));
    EXPECT_FALSE(available());
    EXPECT_FALSE(succeeded());
    EXPECT_TRUE(m_server.requests().empty());
}

// Each case sends one answer that must be logged and dropped without ending the search or starting
// a download.
TEST_F(CLIUPnPRequestTest, IgnoresAnswersThatDoNotCount) {
    // A real URL of the fake server, so the first two cases can fail only because of the sender or
    // the unfinished head, and a wrongly accepted answer would show up as a recorded request.
    const std::string url = m_server.url("/desc.xml");
    struct Case {
        const char* name;
        const char* from;
        std::string datagram;
        std::string logged;  // with "%s" for the sender
    };
    // The Location is good, but the empty line that ends the head is missing. The log is expected
    // to quote the datagram as received.
    const std::string incomplete = "HTTP/1.1 200 OK\r\nLOCATION: " + url + "\r\n";
    const std::vector<Case> cases = {
        {"another host", "127.0.0.2", ssdpAnswer(url), "Received UPnP broadcast response from '%s', ignoring."},
        {"incomplete head", "127.0.0.1", incomplete,
         "Unable to deserialize UPnP response from '%s', ignoring: " + incomplete},
        {"other scheme", "127.0.0.1", ssdpAnswer("ftp://127.0.0.1/desc.xml"),
         "Received invalid Location 'ftp://127.0.0.1/desc.xml' in UPnP response from '%s', ignoring."},
        {"no host", "127.0.0.1", ssdpAnswer("http:///desc.xml"),
         "Received invalid Location 'http:///desc.xml' in UPnP response from '%s', ignoring."},
        {"no Location", "127.0.0.1", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",
         "Received invalid Location '' in UPnP response from '%s', ignoring."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // A new request per case, so that its first datagram is kSearchA again, as startSearch()
        // expects.
        auto request = makeRequest();
        const uint16_t port = startSearch(*request);
        QBTestUdpPeer answerer(c.from);
        ASSERT_TRUE(answerer.bound());
        ASSERT_TRUE(answerer.sendTo(port, c.datagram));
        std::string logged = c.logged;
        // The sender's port is known only after the socket is bound, so the two characters "%s"
        // are replaced here.
        logged.replace(logged.find("%s"), 2, answerer.endpoint());
        // False means that the line was logged while the request went on running.
        EXPECT_FALSE(run(*request, logged));
        EXPECT_TRUE(m_log.contains(logged));
        // Still searching: the next second brings the next datagram, and nothing was fetched.
        m_clock.advanceSeconds(2);
        // Two seconds are past the search period, so this update sends the second datagram, which
        // is kSearchB.
        EXPECT_FALSE(request->update());
        std::string datagram;
        EXPECT_TRUE(m_ssdp.receive(datagram));
        EXPECT_EQ(datagram, kSearchB);
        EXPECT_FALSE(m_log.contains("Received UPnP description URL"));
    }
    EXPECT_TRUE(m_server.requests().empty());
}

// Each answer adds two GETs, a full HTTP/1.1 form and a bare HTTP/1.0 one, to those already
// waiting. Two answers therefore give four downloads, in the order the answers came.
TEST_F(CLIUPnPRequestTest, ALaterAnswerReplacesTheDescriptionUrlAndAddsTwoRequests) {
    m_description = "not found";
    // Replaces the fixture's handler so that every download fails and the request has to work
    // through its whole list.
    m_server.setHandler([](const std::string&) {
        QBTestHttpServer::Reply reply;
        reply.pieces = {QBTestHttpServer::response(500, "Internal Server Error", "")};
        return reply;
    });
    auto request = makeRequest();
    const uint16_t port = startSearch(*request);
    ASSERT_TRUE(m_ssdp.sendTo(port, ssdpAnswer(m_server.url("/one.xml"))));
    ASSERT_TRUE(m_ssdp.sendTo(port, ssdpAnswer(m_server.url("/two.xml"))));
    // If the second answer came after the first download had begun, the first log lines would name
    // /one.xml and the counts of four below would not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both are waiting
    EXPECT_TRUE(run(*request));

    const std::string host = m_server.endpoint();
    const std::vector<std::string> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The requests are written as the server receives them: names lower-cased and sorted.
    EXPECT_EQ(requests[0],
              "GET /one.xml HTTP/1.1\r\naccept:text/xml, application/xml\r\ncache-control:no-cache\r\n"
              "connection:Keep-Alive\r\nhost:" +
                  host +
                  "\r\npragma:no-cache\r\nuser-agent:Mozilla/4.0 (compatible; UPnP/1.0; Windows NT/5.1)\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /one.xml HTTP/1.0\r\nhost:" + host + "\r\n\r\n");
    EXPECT_EQ(firstLine(requests[2]), "GET /two.xml HTTP/1.1");
    EXPECT_EQ(firstLine(requests[3]), "GET /two.xml HTTP/1.0");
    // All four lines name /two.xml although two of the downloads ask for /one.xml: the log shows
    // the latest URL received, while each waiting GET keeps the path it was made with.
    EXPECT_EQ(m_log.count("Attempting to download description from '" + m_server.url("/two.xml") + "'"), 4u);
    EXPECT_EQ(m_log.count("Unable to get the UPnP description from '" + m_server.url("/two.xml") +
                          "', trying again."),
              4u);
    EXPECT_TRUE(m_log.contains("Unable to download UPnP description, aborting."));
    EXPECT_FALSE(available());
}

// The service type and the element names are matched without regard to case, while the path found
// must be sent exactly as written.
TEST_F(CLIUPnPRequestTest, FindsTheControlUrlInTheDescription) {
    const std::string origin = "http://" + m_server.endpoint();
    struct Case {
        const char* name;
        std::string description;
        std::string logged;
        bool succeeded;
        const char* mappingPath;  // the request target of the mapping, null when none was sent
    };
    // In the failing cases the log names the first element that could not be found, and an empty
    // control URL is reported as a missing </controlURL>. The absolute URL must stay the last
    // case, because the counts after the loop rely on it.
    const std::vector<Case> cases = {
        {"service type in another case, path kept in its own",
         description("URN:Schemas-UPnP-Org:Service:WANIPConnection:1", "<controlURL>/Upnp/Ctl/IPConn</controlURL>"),
         "Found port-mapping URL '" + origin + "/Upnp/Ctl/IPConn', attempting to add port.", true,
         "/Upnp/Ctl/IPConn"},
        {"element names in another case",
         description(kServiceType, "<CONTROLURL>/ctl?x=1</CONTROLURL>"),
         "Found port-mapping URL '" + origin + "/ctl?x=1', attempting to add port.", true, "/ctl?x=1"},
        {"only another connection service",
         description("urn:schemas-upnp-org:service:WANPPPConnection:1", "<controlURL>/ctl</controlURL>"),
         "Unable to add port mapping because can't find <serviceType>, aborting.", false, nullptr},
        {"no service element",
         "<serviceType>" + kServiceType + "</serviceType><controlURL>/ctl</controlURL>",
         "Unable to add port mapping because can't find <service>, aborting.", false, nullptr},
        {"no control URL", description(kServiceType, "<SCPDURL>/scpd.xml</SCPDURL>"),
         "Unable to add port mapping because can't find <controlURL>, aborting.", false, nullptr},
        {"empty control URL", description(kServiceType, "<controlURL></controlURL>"),
         "Unable to add port mapping because can't find </controlURL>, aborting.", false, nullptr},
        {"absolute control URL: taken as a path, both forms fail",
         description(kServiceType, "<controlURL>" + origin + "/ctl</controlURL>"),
         "Unable to set port mapping, aborting.", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // m_global is shared by all cases, so a flag left from a successful case would hide a
        // failure in the next one.
        m_global.setBool(CLIGlobalData::UPNP_AVAILABLE, false);
        m_global.setBool(CLIGlobalData::UPNP_SUCCEEDED, false);
        m_description = c.description;
        // The server keeps the requests of earlier cases, so each case is judged by how many POSTs
        // it adds.
        const size_t before = requestsOfMethod("POST").size();
        auto request = makeRequest();
        EXPECT_TRUE(attempt(*request, m_server.url("/desc.xml")));
        EXPECT_TRUE(m_log.contains(c.logged)) << c.logged;
        // Holds for the failing cases too: the description did arrive, and only the mapping went
        // wrong.
        EXPECT_TRUE(available());
        EXPECT_EQ(succeeded(), c.succeeded);
        const std::vector<std::string> posts = requestsOfMethod("POST");
        if (c.mappingPath != nullptr) {
            ASSERT_EQ(posts.size(), before + 1);
            EXPECT_EQ(firstLine(posts.back()), std::string("POST ") + c.mappingPath + " HTTP/1.1");
        } else {
            EXPECT_EQ(posts.size(), before);
        }
    }
    // The log is cleared at the start of each case, so these counts cover the last one alone: one
    // error for each of the two forms, POST and M-POST.
    EXPECT_EQ(m_log.count("Failed to open port due to error"), 2u);
    EXPECT_EQ(m_log.count("Expected condition false"), 0u);
}

// Covers both ways the first form can fail, an error reply and no reply in time. Each has to lead
// to the HTTP/1.0 form and from there to a finished mapping.
TEST_F(CLIUPnPRequestTest, TheSecondDescriptionFormFollowsAFailedFirst) {
    const std::string url = m_server.url("/desc.xml");
    // A server error on the first form.
    m_server.addReply(QBTestHttpServer::response(500, "Internal Server Error", ""));
    // The queued 500 answers the first GET; the second is served by the fixture's handler with the
    // normal description.
    auto refused = makeRequest();
    EXPECT_TRUE(attempt(*refused, url));
    EXPECT_TRUE(m_log.contains("Unable to get the UPnP description from '" + url + "', trying again."));
    EXPECT_TRUE(succeeded());
    std::vector<std::string> gets = requestsOfMethod("GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(firstLine(gets[1]), "GET /desc.xml HTTP/1.0");

    // Silence for five seconds on the first form.
    m_log.clear();
    // Still set from the first half; without the reset the check at the end would prove nothing.
    m_global.setBool(CLIGlobalData::UPNP_SUCCEEDED, false);
    m_server.addReply(QBTestHttpServer::silent(1500));
    auto silent = makeRequest();
    const uint16_t port = startSearch(*silent);
    ASSERT_TRUE(m_ssdp.sendTo(port, ssdpAnswer(url)));
    // Stops as soon as the download has begun. The clock stands during the run, so the timeout
    // can't have started to run out before it is moved below.
    EXPECT_FALSE(run(*silent, "Attempting to download description from '" + url + "'"));
    // The same kind of boundary as for the searches: exactly the timeout is still in time, one
    // microsecond more is too late.
    m_clock.advanceUsec(CLIUPnPRequest::DESCRIPTION_TIMEOUT_USEC);
    EXPECT_FALSE(silent->update());
    EXPECT_FALSE(m_log.contains("timed out"));
    m_clock.advanceUsec(1);
    EXPECT_FALSE(silent->update());
    EXPECT_TRUE(m_log.contains("Attempt to contact UPnP ICG timed out, trying again."));
    EXPECT_TRUE(run(*silent));
    EXPECT_TRUE(succeeded());
    gets = requestsOfMethod("GET");
    // Two GETs from the first half and two from this one, so the new ones are at index 2 and 3.
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_EQ(firstLine(gets[2]), "GET /desc.xml HTTP/1.1");
    EXPECT_EQ(firstLine(gets[3]), "GET /desc.xml HTTP/1.0");
}

// A refused POST is followed by the same envelope sent as M-POST; an accepted POST ends the
// request with nothing further sent.
TEST_F(CLIUPnPRequestTest, AddsThePortMappingWithPostThenMPost) {
    // Sent as the body of the refusal, so that the log can be checked for both the status line and
    // the gateway's explanation.
    const std::string fault = "<s:Envelope><s:Body><s:Fault>ConflictInMappingEntry</s:Fault></s:Body></s:Envelope>";
    const std::string refused = QBTestHttpServer::response(500, "Internal Server Error", fault);
    const std::string length = std::to_string(kEnvelope.size());
    // Written the way the server records requests, so the header names are in lower case and
    // sorted, whatever order they were sent in.
    const std::string post = "POST /ctl HTTP/1.1\r\ncontent-length:" + length +
                             "\r\ncontent-type:text/xml; charset=\"utf-8\"\r\nhost:127.0.0.1\r\n"
                             "soapaction:\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n\r\n" +
                             kEnvelope;
    // In M-POST the man header declares the prefix 01 through ns=01, and the SOAP action header
    // carries that prefix. Digits sort before letters, which puts it first here.
    const std::string mpost =
        "M-POST /ctl HTTP/1.1\r\n01-soapaction:\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
        "content-length:" +
        length +
        "\r\ncontent-type:text/xml; charset=\"utf-8\"\r\nhost:127.0.0.1\r\n"
        "man:\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01\r\n\r\n" +
        kEnvelope;
    struct Case {
        const char* name;
        // Replies to the mapping requests in order. An empty list means that the fixture's default
        // 200 answers.
        std::vector<std::string> answers;
        bool succeeded;
        std::vector<std::string> sent;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"POST accepted", {}, true, {post}, "Successfully opened port"},
        {"POST refused, M-POST accepted", {refused}, true, {post, mpost},
         "Failed to open port, replied 'HTTP/1.1 500 Internal Server Error', :" + fault},
        {"both refused", {refused, refused}, false, {post, mpost}, "Unable to set port mapping, aborting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        m_global.setBool(CLIGlobalData::UPNP_SUCCEEDED, false);
        // Both lines are needed: the count still stands where the previous case left it.
        m_mappingAnswers = c.answers;
        m_mappingCount = 0;
        const size_t before = m_server.requests().size();
        auto request = makeRequest();
        EXPECT_TRUE(attempt(*request, m_server.url("/desc.xml")));
        EXPECT_TRUE(available());
        EXPECT_EQ(succeeded(), c.succeeded);
        EXPECT_TRUE(m_log.contains(c.logged)) << c.logged;
        std::vector<std::string> requests = m_server.requests();
        // Drops the requests of earlier cases and this case's own GET. In the second case, for
        // example, 2 requests came before and 5 are recorded now, so 3 are dropped and POST and
        // M-POST remain.
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before) + 1);  // the GET
        EXPECT_EQ(requests, c.sent);
        EXPECT_EQ(m_log.count("Sending add port request"), c.sent.size());
    }
}

TEST_F(CLIUPnPRequestTest, CancelsWhenItCannotOpenItsPort) {
    // Keeps its port bound throughout the test, so the request, which is given that same port in
    // place of 0, can't open it.
    QBTestUdpPeer holder;
    ASSERT_TRUE(holder.bound());
    CLIUPnPRequest request(&m_global, "127.0.0.1", "127.0.0.1", kQbpPort, m_ssdp.endpoint(), holder.port());
    // The first update already finishes the request, and the check at the end shows that no search
    // was sent.
    EXPECT_TRUE(request.update());
    EXPECT_TRUE(m_log.contains("Unable to open UPnP broadcast port '127.0.0.1:" + std::to_string(holder.port()) +
                               "', cancelling UPnP."));
    std::string datagram;
    EXPECT_FALSE(m_ssdp.receive(datagram, 20));
}

// With a loopback local address the target has to be a loopback address in numbers: "localhost" is
// turned down just like a foreign address or text that is no address at all.
TEST_F(CLIUPnPRequestTest, SearchesFromLoopbackOnlyAtALoopbackTarget) {
    for (const char* target : {CLIUPnPRequest::DEFAULT_SSDP_TARGET, "10.0.0.1:1900", "localhost:1900", "garbage"}) {
        SCOPED_TRACE(target);
        m_log.clear();
        uint16_t port = 0;
        {
            // The probe closes at the end of this block, which leaves a port number that was free
            // a moment ago for the request to use.
            QBTestUdpPeer probe;  // a port that is free
            port = probe.port();
        }
        CLIUPnPRequest request(&m_global, "127.0.0.1", "127.0.0.1", kQbpPort, target, port);
        EXPECT_TRUE(request.update());
        EXPECT_TRUE(m_log.contains(std::string("Not searching for a UPnP gateway from loopback address '127.0.0.1' at '") +
                                   target + "', cancelling UPnP."));
        // The request still exists here, so it would still hold the port if it had opened it.
        // Binding the port again shows that the target was turned down before any socket was
        // opened.
        QBTestUdpPeer again("127.0.0.1", port);
        EXPECT_TRUE(again.bound()) << "the request opened its port";
    }
}

// Uses no fixture, since the settings are read by static functions and no gateway is involved.
TEST(CLIUPnPRequestSettingsTest, FromTheEnvironment) {
    QBLogCapture log;
    struct Case {
        const char* target;  // null: unset
        const char* port;
        const char* gateway;
        std::string wantTarget;
        int wantPort;
        const char* wantGateway;  // null: none
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, CLIUPnPRequest::DEFAULT_SSDP_TARGET, 5000, nullptr},
        {"127.0.0.1:19000", "0", "127.0.0.1", "127.0.0.1:19000", 0, "127.0.0.1"},
        {"", "", "", CLIUPnPRequest::DEFAULT_SSDP_TARGET, 5000, nullptr},
        {"127.0.0.1", "65536", "gateway", CLIUPnPRequest::DEFAULT_SSDP_TARGET, 5000, nullptr},
        {"host:19000", "-1", "1.2.3", CLIUPnPRequest::DEFAULT_SSDP_TARGET, 5000, nullptr},
        {"127.0.0.1:x", "12a", "127.0.0.1:80", CLIUPnPRequest::DEFAULT_SSDP_TARGET, 5000, nullptr},
    };
    // Keeps null and "" apart: null removes the variable, while "" leaves it set but empty.
    auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target == nullptr ? "unset" : c.target);
        set(CLIUPnPRequest::SSDP_TARGET_VARIABLE, c.target);
        set(CLIUPnPRequest::SSDP_PORT_VARIABLE, c.port);
        set(CLIUPnPRequest::GATEWAY_VARIABLE, c.gateway);
        EXPECT_EQ(CLIUPnPRequest::ssdpTargetFromEnvironment(), c.wantTarget);
        EXPECT_EQ(CLIUPnPRequest::ssdpPortFromEnvironment(), c.wantPort);
        // A marker that shows whether the argument was written: when no gateway is found it must
        // come back unchanged.
        std::string gateway = "none";
        EXPECT_EQ(CLIUPnPRequest::gatewayFromEnvironment(gateway), c.wantGateway != nullptr);
        EXPECT_EQ(gateway, c.wantGateway != nullptr ? c.wantGateway : "none");
    }
    // The log is not cleared between the cases, so lines from earlier rows can be checked here.
    EXPECT_TRUE(log.contains("Ignoring QB_UPNP_SSDP_PORT '65536': not a port number."));
    EXPECT_TRUE(log.contains("Ignoring QB_UPNP_GATEWAY '1.2.3': not an address \"a.b.c.d\"."));
    // The environment belongs to the whole process and would otherwise reach tests that run later.
    unsetenv(CLIUPnPRequest::SSDP_TARGET_VARIABLE);
    unsetenv(CLIUPnPRequest::SSDP_PORT_VARIABLE);
    unsetenv(CLIUPnPRequest::GATEWAY_VARIABLE);
}

}  // namespace
