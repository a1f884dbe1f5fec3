/*
 * Checks the DNS client at three levels: the bytes of a query, the parsing of a reply and a
 * complete lookup against a fake name server. The parser tests start from one good reply and
 * change single bytes, so each refusal has one cause. The lookup test counts the queries the
 * server received, which shows when it was not asked and how often a silent one was tried.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CLIDnsLookup.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBTestFakeDns.h"
#include "QBTestHex.h"

namespace {

std::vector<std::string> dotted(const std::vector<uint32_t>& addresses) {
    std::vector<std::string> out;
    for (uint32_t address : addresses) {
        out.push_back(QBNetIpToString(address));
    }
    return out;
}

constexpr auto& bytes = QBTestBytes;

TEST(CLIDnsLookupTest, QueryEncodesTheNameOrRefusesIt) {
    // The id comes first, high byte first, then flags with only recursion desired set, one
    // question and three zero counts. The name follows as length-prefixed labels ended by 0, then
    // type 1 (A) and class 1 (IN).
    EXPECT_EQ(CLIDnsLookup::buildQuery("a.bc", 0x1234),
              bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1}));
    EXPECT_EQ(CLIDnsLookup::buildQuery("a.bc.", 0x1234), CLIDnsLookup::buildQuery("a.bc", 0x1234));
    // An empty label is refused wherever it stands, and 64 characters are one more than a DNS
    // label may have. A refusal is an empty string.
    for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                   std::string(64, 'x') + ".test", std::string(254, 'x')}) {
        EXPECT_EQ(CLIDnsLookup::buildQuery(bad, 1), "") << bad;
    }
}

TEST(CLIDnsLookupTest, AnswersAreCheckedBeforeAnyAddressIsTaken) {
    qbtest::FakeDns server;  // used only for its reply builder
    server.setAddresses("two.test", {"10.0.0.1", "10.0.0.2"});
    const std::string query = CLIDnsLookup::buildQuery("two.test", 0x4242);
    const std::string reply = server.answer(query);
    ASSERT_FALSE(reply.empty());

    // A CNAME first, then an A record whose name is written out instead of pointing back.
    std::string withAlias =
        query.substr(0, 2) + bytes({0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0}) + query.substr(12);
    // Type 5 is CNAME. Its 6 data bytes are the label cdn with its length, 4 bytes, and a 2 byte
    // pointer to offset 12, where the question's name starts.
    withAlias += bytes({0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xc0, 0x0c});
    withAlias += bytes({3, 'c', 'd', 'n', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7});

    std::string wrongId = reply;
    // Turns the id 0x4242 into 0x4243.
    wrongId[1] ^= 1;
    std::string notResponse = reply;
    // Clears the top bit of the flags, which marks a message as a response.
    notResponse[2] &= 0x7f;
    std::string nxdomain = reply;
    // The low four bits hold the response code; 3 means that the name does not exist.
    nxdomain[3] = static_cast<char>(0x83);
    std::string otherType = reply;  // the second record becomes an AAAA record: skipped
    // The last record takes 16 bytes: a 2 byte name pointer, type, class, a 4 byte TTL, length and
    // a 4 byte address. Offset 3 is the low byte of its type, and 28 is AAAA.
    otherType[reply.size() - 16 + 3] = 28;
    std::string badLabel = reply;
    badLabel[12] = static_cast<char>(0x80);  // reserved label type

    struct Case {
        const char* name;
        std::string datagram;
        bool ok;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {"two A records", reply, true, {"10.0.0.1", "10.0.0.2"}},
        {"alias then address", withAlias, true, {"10.9.8.7"}},
        {"another query's id", wrongId, false, {}},
        {"a query, not a reply", notResponse, false, {}},
        {"name error", nxdomain, false, {}},
        {"a record of another type", otherType, true, {"10.0.0.1"}},
        {"reserved label type", badLabel, false, {}},
        {"header only", reply.substr(0, 12), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> out;
        EXPECT_EQ(CLIDnsLookup::parseAnswer(c.datagram, 0x4242, out), c.ok);
        EXPECT_EQ(dotted(out), c.addresses);
    }
    // Every cut of a good reply is refused whole: nothing half-read reaches the caller.
    for (size_t length = 0; length < reply.size(); ++length) {
        std::vector<uint32_t> out;
        // A cut 16 bytes before the end still holds the first record complete, and even that
        // address must not come out.
        EXPECT_FALSE(CLIDnsLookup::parseAnswer(reply.substr(0, length), 0x4242, out)) << length;
        EXPECT_TRUE(out.empty()) << length;
    }
}

TEST(CLIDnsLookupTest, ResolvesThroughTheNameServer) {
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    qbtest::FakeDns server;
    ASSERT_TRUE(server.ok());
    server.setAddresses("stun.test", {"10.0.0.1", "10.0.0.2"});

    std::vector<uint32_t> out;
    // The name is registered in lower case, so this lookup also shows that case does not matter.
    CLIDnsLookup::resolve(server.endpoint(), "STUN.test", out);
    EXPECT_EQ(dotted(out), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    out.clear();
    CLIDnsLookup::resolve(server.endpoint(), "unknown.test", out);
    EXPECT_TRUE(out.empty());

    // A dotted address is its own answer; the server is not asked.
    CLIDnsLookup::resolve(server.endpoint(), "192.0.2.7", out);
    EXPECT_EQ(dotted(out), (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_EQ(server.queryCount("192.0.2.7"), 0u);

    // A server that never answers costs at most the bounded attempts.
    out.clear();
    server.setSilent(true);
    const auto before = std::chrono::steady_clock::now();
    CLIDnsLookup::resolve(server.endpoint(), "stun.test", out);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(out.empty());
    // The 1 is the first lookup of this test, which was counted under the same name; the rest are
    // the tries against the silent server.
    EXPECT_EQ(server.queryCount("stun.test"), 1u + CLIDnsLookup::ATTEMPTS);
    EXPECT_LT(took, std::chrono::seconds(5));
    QBLog::channelConfig().setFilterFromString("");
}

}  // namespace
