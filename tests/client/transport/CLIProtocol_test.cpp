// The peer protocol's wire texts: every builder against its exact bytes, the status texts in
// their order, the refusal texts, the range check at its edges and how a receiver reads a
// message back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CLIProtocol.h"
#include "QBData.h"

namespace {

using namespace CLIProtocol;
using namespace CLIProtocol::QbpSource;

// Used as the user value in the connect and authorized rows and read back unchanged by the round
// trip. The expected texts are concatenated around it, so changing it here keeps both sides in
// step.
const std::string GUID = "0123456789abcdef0123456789abcdef";

// One builder result beside the text it must equal. The builder runs while the table is being
// filled, so the loops that use this type only compare finished strings, and name tells which row
// failed.
struct ProtocolWireCase {
    const char* name;
    std::string built;
    std::string expected;
};

TEST(CLIProtocolTest, BuildersWriteTheExactBytes) {
    // Builders take their arguments in a different order from the wire.
    // CliCliGetData::make(5000000000, 262144, 4294967296) has the offset first, yet the text
    // starts with length:262144 and then offset:5000000000. Apart from the firewall status, which
    // puts Port4 before FW4, the headers stand in alphabetical order. The bool argument picks the
    // header for the string after it: true writes fileid, false writes hash. The large numbers
    // exceed 32 bits, so a narrowing in a builder would show up here.
    const std::vector<ProtocolWireCase> cases = {
        {"getdata of 65536 at 0", CliCliGetData::make(0, 65536, 0),
         "QBP/1.0 CLI_CLI_GETDATA\r\nlength:65536\r\noffset:0\r\nshareableprogress:0\r\n\r\n"},
        {"getdata with large numbers", CliCliGetData::make(5000000000LL, 262144, 4294967296LL),
         "QBP/1.0 "
         "CLI_CLI_GETDATA\r\nlength:262144\r\noffset:5000000000\r\nshareableprogress:4294967296\r\n\r\n"},
        {"data head", CliCliData::make(1048576, 65536),
         "QBP/1.0 CLI_CLI_DATA\r\nlength:65536\r\noffset:1048576\r\n\r\n"},
        {"connect by file id", CliCliConnect::make(GUID, 42, "http://127.0.0.1/f.bin", true, "v1", 100),
         "QBP/1.0 CLI_CLI_CONNECT\r\ncustomerid:42\r\nfileid:v1\r\nfilesize:100WD\r\n"
         "url:http://127.0.0.1/f.bin\r\nuser:" +
             GUID + "\r\n\r\n"},
        {"connect by hash, empty file", CliCliConnect::make(GUID, -7, "u", false, "abc", 0),
         "QBP/1.0 CLI_CLI_CONNECT\r\ncustomerid:-7\r\nfilesize:0WD\r\nhash:abc\r\nurl:u\r\nuser:" + GUID +
             "\r\n\r\n"},
        {"authorized by file id",
         AuthStatus::makeAuthorizedReply(GUID, 42, "http://127.0.0.1/f.bin", true, "v1"),
         "QBP/1.0 AUTH_STATUS\r\ncustomerid:42\r\nfileid:v1\r\nstatus:Authorized\r\n"
         "url:http://127.0.0.1/f.bin\r\nuser:" +
             GUID + "\r\nwrappeddata:1\r\n\r\n"},
        {"authorized by hash", AuthStatus::makeAuthorizedReply(GUID, 1, "u", false, "h"),
         "QBP/1.0 AUTH_STATUS\r\ncustomerid:1\r\nhash:h\r\nstatus:Authorized\r\nurl:u\r\nuser:" + GUID +
             "\r\nwrappeddata:1\r\n\r\n"},
        {"reply with a text", AuthStatus::makeReply("no such thing"),
         "QBP/1.0 AUTH_STATUS\r\nstatus:no such thing\r\n\r\n"},
        {"reply with a value", AuthStatus::makeReply(AuthStatus::StatusValue::DONT_SHARE()),
         "QBP/1.0 AUTH_STATUS\r\nstatus:dontshare is set\r\n\r\n"},
        {"already connected", AuthStatus::makeAlreadyConnectedReply(),
         "QBP/1.0 AUTH_STATUS\r\nstatus:Already connected\r\n\r\n"},
        {"simple mode", AuthStatus::makeSimpleModeReply(),
         "QBP/1.0 AUTH_STATUS\r\nstatus:in simple download mode\r\n\r\n"},
        {"declined", AuthStatus::makeDeclinedReply(), "QBP/1.0 AUTH_STATUS\r\nstatus:Declined\r\n\r\n"},
        {"switch", CliCliSwitch::make("v2"), "QBP/1.0 CLI_CLI_SWITCH\r\nfileid:v2\r\n\r\n"},
        {"disconnect", CliCliDisconnect::make("reset in 'S_DATA'"),
         "QBP/1.0 CLI_CLI_DISCONNECT\r\nreason:reset in 'S_DATA'\r\n\r\n"},
        // A peer's text quoted back must not end the head early or add header lines.
        {"disconnect quoting line breaks", CliCliDisconnect::make("a\r\n\r\nstatus:Authorized"),
         "QBP/1.0 CLI_CLI_DISCONNECT\r\nreason:a\\r\\n\\r\\nstatus:Authorized\r\n\r\n"},
        {"firewall status", CliCnFirewallStatus::make(9876),
         "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:9876\r\nFW4:false\r\n\r\n"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // each text that changed.
    for (const ProtocolWireCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
    // The size pins the head independently of the literal above: 25 bytes for the first line, 14
    // for length:65536, 10 for offset:0, 21 for shareableprogress:0, each with its line break, and
    // 2 for the closing blank line make 72.
    EXPECT_EQ(CliCliGetData::make(0, 65536, 0).size(), 72u);
}

// Pins both the wording and the index of each status, so inserting a value in the middle fails
// here even when no text changed. Entries ending in a space or colon are openings that a detail
// follows; ReasonTexts shows the completed forms, such as "we don't have a file with hash 'h'".
TEST(CLIProtocolTest, StatusTextsInTheirOrder) {
    const std::vector<std::string> expected = {
        "Authorized",
        "Declined",
        "Already connected",
        "have max number of active shares already",
        "we don't have a file with ",
        "we have a file, but expected cid ",
        "peer UL/DL ratio exceeded",
        "dontshare is set",
        "uploads paused by user",
        "could not open file",
        "missing User",
        "missing CustomerId",
        "missing URL",
        "missing Hash or FileId",
        "both Hash and FileId set",
        "didn't request HELPCONNECT",
        "Couldn't get FileAttributes for ",
        "fileId mismatch: ",
        "hash mismatch: ",
        "in simple download mode",
    };
    const std::vector<const AuthStatus::StatusValue*>& values = AuthStatus::StatusValue::values();
    // Must stop the test on a mismatch, because the loop below indexes values by the length of
    // expected and would read past the end of a shorter list.
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(values[i]->toString(), expected[i]) << "index " << i;
    }
    // The named values are the listed objects themselves.
    EXPECT_EQ(&AuthStatus::StatusValue::AUTHORIZED(), values[0]);
    // Compares addresses, not texts. checkRequestFields hands out pointers to these objects, and
    // its test compares them by identity, which works only while each accessor returns the one
    // listed object.
    EXPECT_EQ(&AuthStatus::StatusValue::MISSING_USER(), values[10]);
    EXPECT_EQ(&AuthStatus::StatusValue::SIMPLE_MODE(), values[19]);
}

TEST(CLIProtocolTest, ReasonTexts) {
    // Ids, hashes and state names are quoted while numbers stand bare, and the bool of noFile
    // switches the wording between file id and hash. The row with 75 twice joins two results
    // directly: each text ends in its own full stop and adds no separator, so several failed
    // blocks can be appended one after another. In liveOnDestruction the three flags appear as yes
    // or no in argument order.
    const std::vector<ProtocolWireCase> cases = {
        {"no file by id", Reason::noFile(true, "v1"), "we don't have a file with file id 'v1'"},
        {"no file by hash", Reason::noFile(false, "h"), "we don't have a file with hash 'h'"},
        {"cid", Reason::cidMismatch(5, 7), "we have a file, but expected cid 5 and got 7"},
        {"no record", Reason::noFileAttributes("5:http://a/b"),
         "Couldn't get FileAttributes for 5:http://a/b"},
        {"file id", Reason::fileIdMismatch("a", "b"), "fileId mismatch: expecting 'a', supplied 'b'"},
        {"hash", Reason::hashMismatch("a", "b"), "hash mismatch: expecting 'a', supplied 'b'"},
        {"invalid", Reason::invalidRange(1, 9223372036854775807LL),
         "invalid offset/length (1, 9223372036854775807)"},
        {"unexpected", Reason::unexpectedRange(-1, 0), "unexpected offset/length (-1, 0)"},
        {"32", Reason::neckAndNeck(100, 50), "32 neck and neck: requesting up to 100 but progress only 50"},
        {"33", Reason::reverseDeclined(100, 50, "COMPLETE"),
         "33 reverse declined: requesting up to 100 but progress only 50 and we're 'COMPLETE'"},
        {"34", Reason::incompleteHashBlock(100, 150, 200),
         "34 incomplete hash block: requesting up to 100 and progress 150 but end of hash block is 200"},
        {"74", Reason::noQbmdFile(), "74 don't have the QBMD file yet."},
        {"75 twice", Reason::hashBlockFailed(3) + Reason::hashBlockFailed(4),
         "75 hashblock #3 failed hash verify.75 hashblock #4 failed hash verify."},
        {"no wrapped data", Reason::noWrappedData(), "no wrapped data"},
        {"reset", Reason::reset("S_DATA"), "reset in 'S_DATA'"},
        {"live", Reason::liveOnDestruction(true, false, true),
         "live on destruction (emptyrecv=yes, sockAlive=no, timeoutringing=yes)"},
        {"premature", Reason::prematureDisconnect("bye"), "premature disconnect (bye)"},
        {"unrecognized", Reason::unrecognizedRequest("GET / HTTP/1.1"),
         "unrecognized request (GET / HTTP/1.1)"},
    };
    for (const ProtocolWireCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

// The rows together describe one rule: offset is at least 0 and below size, length is at least 0,
// and length is at most size - offset. For size 1000, offset 999 allows length 1 but not 2.
TEST(CLIProtocolTest, RangeCheck) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t offset, length, size;
        bool valid;
    };
    // The extreme rows rule out testing offset + length <= size directly. With offset 500 and
    // length MAX - 400 the sum is MAX + 100, which overflows a signed 64-bit integer and is
    // undefined behaviour. {MAX, MAX, MAX} fails already because the offset equals the size, while
    // {0, MAX, MAX} covers the largest possible file exactly.
    const std::vector<Case> cases = {
        {0, 1000, 1000, true},      // the whole file
        {999, 1, 1000, true},       // the last byte
        {0, 0, 1000, true},         // nothing at the start
        {1000, 0, 1000, false},     // at the end, even for nothing
        {999, 2, 1000, false},      // one byte past the end
        {1, MAX, 1000, false},      // the sum would wrap around
        {500, MAX - 400, 1000, false},
        {MAX, MAX, MAX, false},
        {0, MAX, MAX, true},
        {-1, 1, 1000, false},
        {MIN, 10, 1000, false},
        {0, -1, 1000, false},
        {0, MIN, 1000, false},
        {0, 0, 0, false},           // an empty file has no valid range
        {0, 0, -5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidRange(c.offset, c.length, c.size), c.valid)
            << "offset " << c.offset << ", length " << c.length << ", size " << c.size;
    }
}

// A null result means the request passes; otherwise the pointer names the first check that failed.
// The order is User, CustomerId, Url, then the choice between Hash and FileId, so a request
// lacking several fields reports only the earliest one.
TEST(CLIProtocolTest, RequestFieldChecksInTheirOrder) {
    struct Case {
        const char* name;
        std::string headers;
        const AuthStatus::StatusValue* expected;
    };
    using V = AuthStatus::StatusValue;
    // Holds the three fields that come before the Hash or FileId check, so rows built on it can
    // fail only at that last step.
    const std::string full = "User:" + GUID + "\r\nCustomerId:1\r\nUrl:u\r\n";
    // Emptiness counts differently per field. User, Hash and FileId need a value, and a User of
    // blanks is treated as missing, whereas CustomerId and Url only have to be present. An empty
    // Hash therefore does not clash with a filled FileId, and that request passes by file id.
    const std::vector<Case> cases = {
        {"by file id", full + "FileId:v\r\n", nullptr},
        {"by hash, header names in any case", "USER:a\r\ncustomerid:1\r\nURL:u\r\nhash:h\r\n", nullptr},
        {"empty CustomerId and Url are present", "User:a\r\nCustomerId:\r\nUrl:\r\nHash:h\r\n", nullptr},
        {"nothing at all", "", &V::MISSING_USER()},
        {"User present but empty", "User:\r\nCustomerId:1\r\nUrl:u\r\nFileId:v\r\n", &V::MISSING_USER()},
        {"User of blanks", "User:   \r\nCustomerId:1\r\nUrl:u\r\nFileId:v\r\n", &V::MISSING_USER()},
        {"no CustomerId, no Url", "User:a\r\nFileId:v\r\n", &V::MISSING_CUSTOMER_ID()},
        {"no Url", "User:a\r\nCustomerId:1\r\nFileId:v\r\n", &V::MISSING_URL()},
        {"neither Hash nor FileId", full, &V::MISSING_HASH_OR_FILE_ID()},
        {"both", full + "Hash:h\r\nFileId:v\r\n", &V::BOTH_HASH_AND_FILE_ID()},
        {"empty FileId is missing", full + "FileId:\r\n", &V::MISSING_HASH_OR_FILE_ID()},
        {"empty Hash is missing", full + "Hash:\r\n", &V::MISSING_HASH_OR_FILE_ID()},
        {"both, the Hash empty: by file id", full + "Hash:\r\nFileId:v\r\n", nullptr},
    };
    for (const Case& c : cases) {
        QBData request;
        // The appended line break supplies the blank line that ends the head, because each row's
        // headers already end in their own. A result of 0 would leave no parsed request to check,
        // hence the ASSERT.
        ASSERT_GT(request.deserialize("QBP/1.0 CLI_CLI_CONNECT\r\n" + c.headers + "\r\n", false), 0u) << c.name;
        const V* got = checkRequestFields(request);
        // The comparison is by object identity; the text is added for the failure message only,
        // with a guard because a passing request yields a null pointer.
        EXPECT_EQ(got, c.expected) << c.name << ": " << (got != nullptr ? got->toString() : "(passes)");
    }
}

TEST(CLIProtocolTest, ReceiverReadsMessagesBack) {
    QBData connect;
    // The URL contains colons, a space and a question mark, so the reader must split a header at
    // its first colon only and keep the rest of the line as it is.
    const std::string wire = CliCliConnect::make(GUID, 42, "http://127.0.0.1/a b?x=1", true, "v1", 123);
    // Equality with the full size shows that the closing blank line was consumed too, leaving
    // nothing behind to be taken for the start of the next message.
    ASSERT_EQ(connect.deserialize(wire, false), wire.size());
    EXPECT_TRUE(isMessage(connect.getMethod(), CliCliConnect::NAME));
    EXPECT_EQ(connect.getValue(CliCliConnect::USER), GUID);
    EXPECT_EQ(connect.getInt(CliCliConnect::CUSTOMER_ID), 42);
    EXPECT_EQ(connect.getValue(CliCliConnect::URL), "http://127.0.0.1/a b?x=1");
    // The size comes back with its WD suffix when read as a string, so a receiver that wants the
    // number has to deal with the suffix.
    EXPECT_EQ(connect.getValue(CliCliConnect::FILE_SIZE), "123WD");
    EXPECT_TRUE(connect.hasKey(CliCliConnect::FILE_ID));
    EXPECT_FALSE(connect.hasKey(CliCliConnect::HASH));

    QBData authorized;
    const std::string reply = AuthStatus::makeAuthorizedReply(GUID, 42, "u", false, "h");
    ASSERT_EQ(authorized.deserialize(reply, false), reply.size());
    // The wire carries wrappeddata:1, so the 1 has to read as true.
    EXPECT_TRUE(authorized.getBool(AuthStatus::WRAPPED_DATA));
    EXPECT_EQ(authorized.getValue(AuthStatus::STATUS), AuthStatus::StatusValue::AUTHORIZED().toString());

    struct NameCase {
        const char* firstLine;
        const char* name;
        bool matches;
    };
    // The name has to be the end of the first line, compared without regard to case, and whatever
    // precedes it is ignored. CLI_CLI_CONNECTED contains the connect name but goes on after it, so
    // it does not match, and an empty line is shorter than the name.
    const std::vector<NameCase> names = {
        {"QBP/1.0 CLI_CLI_CONNECT", CliCliConnect::NAME, true},
        {"qbp/1.0 cli_cli_connect", CliCliConnect::NAME, true},
        {"anything before auth_status", AuthStatus::NAME, true},
        {"QBP/1.0 CLI_CLI_CONNECTED", CliCliConnect::NAME, false},
        {"QBP/1.0 CLI_CLI_DATA", CliCliGetData::NAME, false},
        {"", AuthStatus::NAME, false},
    };
    for (const NameCase& c : names) {
        EXPECT_EQ(isMessage(c.firstLine, c.name), c.matches) << c.firstLine;
    }
}

}  // namespace
