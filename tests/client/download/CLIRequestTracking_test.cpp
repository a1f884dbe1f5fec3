/*
 * Checks the request tracking of downloads: the headers added to a request, the edge address read
 * from the X-Cache header of a response, and the list of such addresses kept in the record. The
 * functions under test are static members of the download manager, so no engine runs here;
 * configuration, headers and record are passed in. On the response side the parser feeds the store
 * function, which appends each address it gets to the record's list. The first test covers
 * requests, the second the parser alone, and the last two the list and its bound.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadTestSupport.h"
#include "QBData.h"
#include "QBJsonArray.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

namespace {

using Record = CLIFileAttributes;
using Headers = std::vector<std::pair<std::string, std::string>>;

class CLIRequestTrackingTest : public testing::Test {
protected:
    CLIRequestTrackingTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,*"); }
    ~CLIRequestTrackingTest() override { QBLog::channelConfig().setFilterFromString(""); }

    void set(const CLIConfig::BoolKey& key, bool on) { client.configuration.setBool(key.toString(), on); }

    // Gives the address list as compact text, or "none" when the record has no value for it. The
    // clone belongs to the caller, hence the unique_ptr. Blanks and line feeds are dropped so that
    // the comparison does not depend on the serializer's layout.
    std::string dreviks(Record& record) {
        std::unique_ptr<QBJsonData> value(record.getJsonClone(Record::DREVIKS));
        std::string text = value ? value->serialize(0) : "none";
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    }

    CLIDownloadTestClient client;
    QBLogCapture log;
};

// The record's id is 30064771243, which is 7 * 2^32 + 171. The upper part falls away and 171 is
// written as eight hexadecimal digits, "000000ab".
TEST_F(CLIRequestTrackingTest, HeadersFollowTheThreeSwitches) {
    struct Case {
        bool noXcache;
        bool noGetId;
        bool noSetId;
        Headers expected;
    };
    const Case cases[] = {
        {false, false, false,
         {{"Pragma", "ovrane-x-cache-on"}, {"Pragma", "ovrane-x-get-request-id"}, {"X-Ovrane-Request-ID", "000000ab"}}},
        {false, true, false, {{"Pragma", "ovrane-x-cache-on"}, {"X-Ovrane-Request-ID", "000000ab"}}},
        // Without the cache status there is no request id to ask for either.
        {true, false, false, {{"X-Ovrane-Request-ID", "000000ab"}}},
        {false, false, true, {{"Pragma", "ovrane-x-cache-on"}, {"Pragma", "ovrane-x-get-request-id"}}},
        {true, true, true, {}},
    };
    // Only the low 32 bits of the id go out.
    auto record = client.makeRecord("{\"url\": \"http://127.0.0.1/a\", \"transId\": 30064771243}");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.noXcache << c.noGetId << c.noSetId);
        set(CLIConfig::disablexcache, c.noXcache);
        set(CLIConfig::disablegetreqid, c.noGetId);
        set(CLIConfig::disablesetreqid, c.noSetId);
        // Starting with a Host header shows that the tracking headers are added behind what is
        // there. The vectors are compared whole, so the order counts as well.
        Headers headers{{"Host", "127.0.0.1"}};
        CLIDownloadManager::addRequestTrackingHeaders(client.configuration, headers, *record);
        Headers expected{{"Host", "127.0.0.1"}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(headers, expected);
    }
}

TEST_F(CLIRequestTrackingTest, XCacheGivesTheAddressInTheHostNameAfterTheSecondBlank) {
    struct Case {
        const char* value;
        bool ok;
        const char* ip;
    };
    // The parser skips two blanks, drops the first character of the host name and takes four parts
    // split at dashes. So "abc-de-f-g.x" loses its "a" and gives "bc.de.f.g". A part may have up
    // to three characters, and the last one must end at a dot or a blank.
    const Case cases[] = {
        {"TCP_MISS from a1-2-3-4.deploy.example.net (Server/1.0)", true, "1.2.3.4"},
        {"x y a12-34-56-78 z", true, "12.34.56.78"},  // the last octet may end at a blank
        {"TCP_HIT from a255-255-255-255.x", true, "255.255.255.255"},
        {"TCP_MISS from a--1-2.x", true, "..1.2"},  // empty octets pass, as before
        {"TCP_MISS from abc-de-f-g.x", true, "bc.de.f.g"},  // so do letters
        {"TCP_MISS from a1234-1-1-1.x", false, ""},
        {"TCP_MISS from a1-2-3-4567.x", false, ""},
        {"TCP_MISS from a1-2-3-4", false, ""},  // no end to the last octet
        {"TCP_MISS from a1-2", false, ""},
        {"TCP_MISS from ", false, ""},
        {"TCP_MISS from", false, ""},
        {"TCP_MISS", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A preset value shows that success really writes the address. After a failure the content
        // is not checked, so callers should go by the return value.
        std::string ip = "stale";
        EXPECT_EQ(CLIDownloadManager::parseIpFromXcacheResponseHeader(c.value, &ip), c.ok);
        if (c.ok) {
            EXPECT_EQ(ip, c.ip);
        }
    }
    // Blanks are counted from 0, so "space 1" is the second one. The position printed is 2^32 - 1,
    // which is -1 as an unsigned 32-bit number.
    EXPECT_TRUE(log.contains("Could not find space 1 from position 4294967295 in TCP_MISS from"));
    EXPECT_TRUE(log.contains("Could not find space 0 from position 4294967295 in TCP_MISS"));
    // The first octet starts at position 15, behind the "a", and its dash stands at 19. The
    // difference of 4 is one more than an octet may have.
    EXPECT_TRUE(log.contains("While parsing dotted quad, found improper position difference of 4 in "
                             "'TCP_MISS from a1234-1-1-1.x'"));
    EXPECT_TRUE(log.contains("Could not find octet 0 from position 15 in TCP_MISS from a1234-1-1-1.x"));
    EXPECT_TRUE(log.contains("Could not find last octet from position 21 in TCP_MISS from a1-2-3-4"));
}

TEST_F(CLIRequestTrackingTest, EveryParsedResponseAppendsItsEdgeAddress) {
    auto record = client.makeRecord("{\"url\": \"http://127.0.0.1/a\"}");
    QBData first("HTTP/1.1 200 OK");
    first.setValue("X-Cache", "TCP_MISS from a1-2-3-4.x");
    first.setValue("X-Ovrane-Request-ID", "000000ab");
    QBData unparsable("HTTP/1.1 200 OK");
    unparsable.setValue("X-Cache", "MISS");
    QBData without("HTTP/1.1 200 OK");

    // Four responses leave two entries. The one that cannot be parsed and the one without X-Cache
    // add nothing, and the repeated address is appended again, not merged.
    for (const QBData* response : {&first, &unparsable, &without, &first}) {
        CLIDownloadManager::storeRequestTrackingHeadersResponse(client.configuration, *response, *record);
    }
    EXPECT_EQ(dreviks(*record), "[\"1.2.3.4\",\"1.2.3.4\"]");
    EXPECT_TRUE(log.contains("Parsed IP 1.2.3.4 for URL http://127.0.0.1/a from X-Cache header: TCP_MISS from "
                             "a1-2-3-4.x, request ID: 000000ab"));
    EXPECT_TRUE(log.contains("Failed parsing IP for URL http://127.0.0.1/a from X-Cache header: MISS"));

    set(CLIConfig::disablexcache, true);
    // With the cache status switched off, even a response that parses leaves the list as it was.
    CLIDownloadManager::storeRequestTrackingHeadersResponse(client.configuration, first, *record);
    EXPECT_EQ(dreviks(*record), "[\"1.2.3.4\",\"1.2.3.4\"]");
}

// Every response of a long download names an edge: the list keeps only the newest entries.
TEST_F(CLIRequestTrackingTest, TheEdgeAddressListKeepsTheNewestEntries) {
    auto record = client.makeRecord("{\"url\": \"http://127.0.0.1/a\"}");
    // Five more than the list holds, so exactly the entries 0 to 4 must have been pushed out.
    const size_t total = CLIDownloadManager::MAX_DREVIKS + 5;
    for (size_t i = 0; i < total; ++i) {
        QBData response("HTTP/1.1 206 Partial Content");
        // The index becomes the last octet and so tells the entries apart. It has to stay below
        // 1000, since the parser refuses an octet of four digits.
        response.setValue("X-Cache", "TCP_HIT from a10-0-0-" + std::to_string(i) + ".x");
        CLIDownloadManager::storeRequestTrackingHeadersResponse(client.configuration, response, *record);
    }
    std::string expected = "[";
    for (size_t i = total - CLIDownloadManager::MAX_DREVIKS; i < total; ++i) {
        // The text is longer than its opening bracket only once an entry has been written, and
        // from then on a comma is needed.
        expected += (expected.size() > 1 ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + "\"";
    }
    EXPECT_EQ(dreviks(*record), expected + "]");
}

}  // namespace
