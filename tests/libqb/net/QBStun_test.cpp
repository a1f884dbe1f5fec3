/*
 * Checks parsing, serialization and acceptance of QBP/2.0 STUN datagrams without a socket.
 * Datagrams go as strings through parseStun, which returns an owned message or null; the tests
 * then look at its type and fields, write it back, or pass it to castMessage, which hands back the
 * same object only if class, token and, for a mapping response, address fit. The table kWire feeds
 * the round trip, the truncation test and the random edits, so a new row is covered by all three.
 * Many rejections are also checked through the captured log, which makes the log wording part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "QBLogCapture.h"
#include "QBStunFilteringMessage.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingMessage.h"
#include "QBStunMappingResponse.h"
#include "QBStunMessage.h"

namespace {

using QBStun::FilteringMessage;
using QBStun::FilteringResponse;
using QBStun::MappingMessage;
using QBStun::MappingResponse;
using QBStun::Message;
using QBStun::MessageType;

// parseStun gives this as the sender of every datagram, and the expected log texts repeat it
// literally, so changing it means changing those strings too.
const char kFrom[] = "198.51.100.9:3478";

std::unique_ptr<Message> parseStun(const std::string& datagram) {
    return Message::createFromBuffer(kFrom, datagram);
}

// Gives null both for a dropped datagram and for a message of another class. The pointer is
// borrowed, so the unique_ptr must outlive it.
const FilteringMessage* asFiltering(const std::unique_ptr<Message>& message) {
    return dynamic_cast<const FilteringMessage*>(message.get());
}

// One message in both forms: build makes a fresh object on each call, and wire is what that object
// must serialize to and be parsed from.
struct WireCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> build;
    // Types are compared by address, so getType() has to return the one shared object and not an
    // equal copy.
    const MessageType* type;
    std::string wire;
};

// A zero or negative delay leaves no delay line on the wire, and both delay and to come before
// token. TruncatedDatagramsAreDropped relies on a row with more than one block being a filtering
// request.
const WireCase kWire[] = {
    {"request without delay", [] { return std::make_unique<MappingMessage>(7, 0); }, &MessageType::STUN,
     "QBP/2.0 STUN\r\ntoken:7\r\n\r\n"},
    {"request with negative delay", [] { return std::make_unique<MappingMessage>(7, -5); },
     &MessageType::STUN, "QBP/2.0 STUN\r\ntoken:7\r\n\r\n"},
    {"request with delay", [] { return std::make_unique<MappingMessage>(-12, 30000); }, &MessageType::STUN,
     "QBP/2.0 STUN\r\ndelay:30000\r\ntoken:-12\r\n\r\n"},
    {"request with extreme values", [] { return std::make_unique<MappingMessage>(INT_MIN, INT64_MAX); },
     &MessageType::STUN, "QBP/2.0 STUN\r\ndelay:9223372036854775807\r\ntoken:-2147483648\r\n\r\n"},
    {"mapping response", [] { return std::make_unique<MappingResponse>(7, "203.0.113.7:4000"); },
     &MessageType::STUN_RESPONSE, "QBP/2.0 STUN_RESPONSE\r\nto:203.0.113.7:4000\r\ntoken:7\r\n\r\n"},
    {"callback", [] { return std::make_unique<FilteringResponse>(INT_MAX); }, &MessageType::CALLBACK,
     "QBP/2.0 CALLBACK\r\ntoken:2147483647\r\n\r\n"},
    {"filtering request",
     [] { return std::make_unique<FilteringMessage>("198.51.100.1:3478", "203.0.113.7:4000", 42); },
     &MessageType::FORWARD,
     "QBP/2.0 FORWARD\r\nto:198.51.100.1:3478\r\n\r\n"
     "QBP/2.0 FORWARD\r\nto:203.0.113.7:4000\r\n\r\n"
     "QBP/2.0 CALLBACK\r\ntoken:42\r\n\r\n"},
};

TEST(QBStunTest, DatagramsAreByteExactBothWays) {
    QBLogCapture capture;
    for (const WireCase& c : kWire) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Message> built = c.build();
        EXPECT_EQ(&built->getType(), c.type);
        EXPECT_EQ(built->serialize(), c.wire);

        const std::unique_ptr<Message> received = parseStun(c.wire);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(&received->getType(), c.type);
        // Compares the fields and not just the text: the parsed form of the row with delay -5 has
        // no delay, so the built message must not hold one either.
        EXPECT_EQ(received->getData(), built->getData());
        EXPECT_EQ(received->serialize(), c.wire);
    }
    // One capture spans the whole loop, since neither building nor parsing a valid datagram may
    // log anything.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(QBStunTest, FilteringRequestCarriesThreeBlocks) {
    const std::string wire =
        "QBP/2.0 FORWARD\r\nto:198.51.100.1:3478\r\n\r\n"
        "QBP/2.0 FORWARD\r\nto:203.0.113.7:4000\r\n\r\n"
        "QBP/2.0 CALLBACK\r\ntoken:42\r\n\r\n";
    // Bytes after the third block are ignored: the request still parses, and serialize() below
    // returns the three blocks without them.
    const std::unique_ptr<Message> message = parseStun(wire + "trailing bytes");
    const FilteringMessage* request = asFiltering(message);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(&request->getKind(), &FilteringMessage::MessageType::FORWARD);
    // The wire has this key in small letters, so the lookup must disregard case.
    EXPECT_EQ(request->getData().getValue("To"), "198.51.100.1:3478");
    EXPECT_EQ(request->getForwardData().getMethod(), "QBP/2.0 FORWARD");
    EXPECT_EQ(request->getForwardData().getValue("To"), "203.0.113.7:4000");
    EXPECT_EQ(request->getCallbackData().getMethod(), "QBP/2.0 CALLBACK");
    EXPECT_EQ(request->getCallbackData().getInt("Token"), 42);
    EXPECT_EQ(request->serialize(), wire);

    // The callback block is a datagram of its own: what the last server sends on.
    const std::unique_ptr<Message> callback = parseStun(request->getCallbackData().serialize());
    EXPECT_NE(FilteringResponse::castMessage(callback.get(), 42, kFrom), nullptr);
}

// The type is found from the end of the first line, so neither the version nor a word boundary
// counts: XSTUN passes as STUN, while STUNNED and "STUN x" fail. STUN_RESPONSE does not end in
// STUN, so the two types cannot be confused.
TEST(QBStunTest, TypeIsTheEndOfTheFirstLineInAnyCase) {
    const struct {
        const char* firstLine;
        const MessageType* type;  // null: dropped as unrecognized
    } cases[] = {
        {"QBP/2.0 STUN", &MessageType::STUN},
        {"qbp/2.0 stun", &MessageType::STUN},
        {"anything STUN", &MessageType::STUN},
        {"STUN", &MessageType::STUN},
        {"QBP/2.0 XSTUN", &MessageType::STUN},
        {"qbp/2.0 Stun_Response", &MessageType::STUN_RESPONSE},
        {"QBP/1.0 forward", &MessageType::FORWARD},
        {"QBP/2.0 CallBack", &MessageType::CALLBACK},
        {"QBP/2.0 STUNNED", nullptr},
        {"QBP/2.0 STUN x", nullptr},
        {"QBP/2.0 HELLO", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        QBLogCapture capture;
        // Every case gets the same body, with both to and token, so that the first line alone
        // decides the outcome. The empty first line makes the datagram start with CRLF, which must
        // be logged as an unrecognized message with an empty name and not as a malformed packet.
        const std::string wire = std::string(c.firstLine) + "\r\nto:203.0.113.7:4000\r\ntoken:5\r\n\r\n";
        const std::unique_ptr<Message> message = parseStun(wire);
        if (c.type == nullptr) {
            EXPECT_EQ(message, nullptr);
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::CLI_NAT);
            EXPECT_TRUE(capture.contains(std::string("Received unrecognized message '") + c.firstLine +
                                         "' from '198.51.100.9:3478', ignoring\n"));
            continue;
        }
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(&message->getType(), c.type);
        // The method keeps the sender's spelling; matching in any case does not normalize it.
        EXPECT_EQ(message->getData().getMethod(), c.firstLine);
    }
}

// Behind the outer FORWARD block, the second block decides the kind: FORWARD needs a complete
// CALLBACK block after it, CALLBACK is enough by itself, and a method such as STUN makes the
// request a BAD_MESSAGE. A bad request is still returned as an object, so a caller has to look at
// getKind() and not just test for null.
TEST(QBStunTest, FilteringRequestKinds) {
    const std::string outer = "QBP/2.0 FORWARD\r\nto:198.51.100.1:3478\r\n\r\n";
    const std::string forward = "QBP/2.0 FORWARD\r\nto:203.0.113.7:4000\r\n\r\n";
    const std::string callback = "QBP/2.0 CALLBACK\r\ntoken:42\r\n\r\n";
    const struct {
        const char* name;
        std::string datagram;
        const FilteringMessage::MessageType* kind;
        const char* warning;  // logged while parsing, or null
    } cases[] = {
        {"three blocks", outer + forward + callback, &FilteringMessage::MessageType::FORWARD, nullptr},
        {"inner blocks in small letters", outer + "qbp/2.0 forward\r\nto:203.0.113.7:4000\r\n\r\n" + callback,
         &FilteringMessage::MessageType::FORWARD, nullptr},
        {"callback as second block", outer + callback, &FilteringMessage::MessageType::CALLBACK, nullptr},
        {"outer block only", outer, &FilteringMessage::MessageType::BAD_MESSAGE,
         "FORWARD STUN request from '198.51.100.9:3478' failed first deserialization. Ignoring.\n"},
        {"truncated forward block", outer + "QBP/2.0 FORWARD\r\nto:203",
         &FilteringMessage::MessageType::BAD_MESSAGE,
         "FORWARD STUN request from '198.51.100.9:3478' failed first deserialization. Ignoring.\n"},
        {"no callback block", outer + forward, &FilteringMessage::MessageType::BAD_MESSAGE,
         "Malformed FORWARD STUN request from '198.51.100.9:3478', encapsulated callback request failed "
         "deserialization. Ignoring.\n"},
        {"truncated callback block", outer + forward + "QBP/2.0 CALLBACK\r\ntoken:42\r\n",
         &FilteringMessage::MessageType::BAD_MESSAGE,
         "Malformed FORWARD STUN request from '198.51.100.9:3478', encapsulated callback request failed "
         "deserialization. Ignoring.\n"},
        {"unknown second block", outer + "QBP/2.0 STUN\r\ntoken:1\r\n\r\n" + callback,
         &FilteringMessage::MessageType::BAD_MESSAGE,
         "Malformed FORWARD STUN request from '198.51.100.9:3478', encapsulated request getMethod wasn't "
         "recognized. Ignoring.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        const std::unique_ptr<Message> message = parseStun(c.datagram);
        const FilteringMessage* request = asFiltering(message);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(&request->getType(), &MessageType::FORWARD);
        EXPECT_EQ(&request->getKind(), c.kind);
        if (c.warning == nullptr) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::CLI_NAT);
            EXPECT_TRUE(capture.contains(c.warning));
        }

        // Drops the parse warning, so that the check below sees only what serialize() logs.
        capture.clear();
        const std::string serialized = request->serialize();
        if (c.kind == &FilteringMessage::MessageType::BAD_MESSAGE) {
            EXPECT_EQ(serialized, "");
            EXPECT_TRUE(capture.contains("Malformed FORWARD STUN request processed!\n"));
        } else {
            // As received; a received CALLBACK is kept as both inner blocks and written once.
            EXPECT_EQ(serialized, c.datagram);
            EXPECT_EQ(request->getCallbackData().getInt("token"), 42);
            if (c.kind == &FilteringMessage::MessageType::CALLBACK) {
                EXPECT_EQ(request->getForwardData(), request->getCallbackData());
            }
        }
    }
}

// The token must equal the expected one, and a mapping response must also have a non-empty to; the
// row with to:a shows that this is enough here. When a block holds token 8 and then 9, the 9
// counts. The text x9 reads as 0, which is why that warning shows #0.
TEST(QBStunTest, CastMessageChecksTokenAndAddress) {
    const struct {
        const char* name;
        std::string datagram;
        int expected;
        bool accepted;
        const char* warning;  // or null
    } mapping[] = {
        {"right token", "QBP/2.0 STUN_RESPONSE\r\nto:203.0.113.7:4000\r\ntoken:9\r\n\r\n", 9, true, nullptr},
        {"last repeated token wins", "QBP/2.0 STUN_RESPONSE\r\nto:a\r\ntoken:8\r\ntoken:9\r\n\r\n", 9, true,
         nullptr},
        {"wrong token", "QBP/2.0 STUN_RESPONSE\r\nto:203.0.113.7:4000\r\ntoken:8\r\n\r\n", 9, false,
         "Received STUN_RESPONSE from '198.51.100.9:3478' with incorrect token #8 (expecting #9), "
         "ignoring.\n"},
        {"token with text", "QBP/2.0 STUN_RESPONSE\r\nto:203.0.113.7:4000\r\ntoken:x9\r\n\r\n", 9, false,
         "with incorrect token #0 (expecting #9), ignoring."},
        {"empty to", "QBP/2.0 STUN_RESPONSE\r\nto:\r\ntoken:-3\r\n\r\n", -3, false,
         "Received STUN_RESPONSE from '198.51.100.9:3478' to invalid host '', ignoring.\n"},
        {"no to", "QBP/2.0 STUN_RESPONSE\r\ntoken:-3\r\n\r\n", -3, false, "to invalid host '', ignoring."},
    };
    for (const auto& c : mapping) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        const std::unique_ptr<Message> message = parseStun(c.datagram);
        ASSERT_NE(message, nullptr);
        const MappingResponse* response = MappingResponse::castMessage(message.get(), c.expected, kFrom);
        // On success the result is the parsed object itself, still owned by message, and not a
        // copy.
        EXPECT_EQ(response, c.accepted ? message.get() : nullptr);
        EXPECT_EQ(capture.lines().size(), c.warning == nullptr ? 0u : 1u);
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.contains(c.warning));
        }
    }

    const struct {
        const char* name;
        std::string datagram;
        int expected;
        bool accepted;
    } callbacks[] = {
        {"right token, no address needed", "QBP/2.0 CALLBACK\r\ntoken:42\r\n\r\n", 42, true},
        {"wrong token", "QBP/2.0 CALLBACK\r\ntoken:41\r\n\r\n", 42, false},
    };
    for (const auto& c : callbacks) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        const std::unique_ptr<Message> message = parseStun(c.datagram);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(FilteringResponse::castMessage(message.get(), c.expected, kFrom),
                  c.accepted ? message.get() : nullptr);
        // Comparing with !accepted checks both directions: the warning must appear for token 41
        // and must be absent for token 42.
        EXPECT_EQ(capture.contains("Received CALLBACK from '198.51.100.9:3478' with incorrect token #41 "
                                   "(expecting #42), ignoring.\n"),
                  !c.accepted);
    }

    // These two calls run before the capture below is created, so nothing they might log can alter
    // its count of two.
    EXPECT_EQ(MappingResponse::castMessage(nullptr, 1, kFrom), nullptr);
    EXPECT_EQ(FilteringResponse::castMessage(nullptr, 1, kFrom), nullptr);

    // A message of another class is never taken for the one asked for, even with the token.
    QBLogCapture capture;
    const MappingMessage request(9, 0);
    const FilteringResponse callback(9);
    // Both objects carry token 9, the expected one, which leaves the class as the only reason for
    // null.
    EXPECT_EQ(MappingResponse::castMessage(&callback, 9, kFrom), nullptr);
    EXPECT_EQ(FilteringResponse::castMessage(&request, 9, kFrom), nullptr);
    EXPECT_EQ(capture.count("Expected condition false."), 2u);
}

TEST(QBStunTest, TruncatedDatagramsAreDropped) {
    for (const WireCase& c : kWire) {
        // Length of the first block including its blank line. For the request with just token:7
        // this is 25, the whole datagram, so cuts 0 to 24 all count as malformed. For the
        // filtering request it is 41 of 111 bytes, so cuts 41 to 110 keep a complete outer block
        // with an incomplete rest. The loop stops short of the full size, because that would be
        // the valid datagram.
        const size_t firstBlock = c.wire.find("\r\n\r\n") + 4;
        for (size_t length = 0; length < c.wire.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(length));
            QBLogCapture capture;
            const std::string cut = c.wire.substr(0, length);
            const std::unique_ptr<Message> message = parseStun(cut);
            if (length < firstBlock) {
                // The head counts as incomplete until its blank line is whole: even one missing
                // byte means null and exactly one warning.
                EXPECT_EQ(message, nullptr);
                EXPECT_EQ(capture.count("Received malformed packet from '198.51.100.9:3478', ignoring: "),
                          1u);
                continue;
            }
            // Only a filtering request is longer than its first block: it is kept, but bad.
            const FilteringMessage* request = asFiltering(message);
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(&request->getKind(), &FilteringMessage::MessageType::BAD_MESSAGE);
            EXPECT_EQ(request->serialize(), "");
        }
    }
}

// Datagram text comes from the network, and a raw line break in it could pass for a separate log
// entry. The first datagram lacks the blank line and is logged whole as malformed; the other two
// are complete and are logged as unrecognized.
TEST(QBStunTest, LoggedDatagramStaysOneLine) {
    QBLogCapture capture;
    EXPECT_EQ(parseStun("QBP/2.0 STUN\r\ntoken:1\r\neror fake line\r\n"), nullptr);
    // The backslashes are ordinary characters of the datagram here, and the log shows them
    // unchanged.
    EXPECT_EQ(parseStun("QBP/2.0 \\r\\nHELLO\r\n\r\n"), nullptr);
    // Terminal controls and NUL bytes are escaped as well.
    EXPECT_EQ(parseStun(std::string("QBP/2.0 \x1b[2J\x7f\0HI\r\n\r\n", 20)), nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The escaped CRLF belongs to the datagram, while the real newline after it ends the log
    // entry.
    EXPECT_NE(lines[0].text.find("ignoring: QBP/2.0 STUN\\r\\ntoken:1\\r\\neror fake line\\r\\n\n"),
              std::string::npos);
    EXPECT_NE(lines[1].text.find("Received unrecognized message 'QBP/2.0 \\r\\nHELLO' from"),
              std::string::npos);
    EXPECT_NE(lines[2].text.find("QBP/2.0 \\x1b[2J\\x7f\\x00HI"), std::string::npos) << lines[2].text;
    for (const auto& line : lines) {
        // The first newline must be the last character, so an entry has its own line end and no
        // other break.
        EXPECT_EQ(line.text.find('\n'), line.text.size() - 1);
    }
}

TEST(QBStunTest, GarbageNeverCrashes) {
    // Valid datagrams with bytes replaced, removed, repeated or cut, and pure noise; the
    // sanitizer build turns any stray read into a failure.
    using namespace std::string_literals;
    // The s suffix keeps the NUL and everything after it, where a plain literal would end. Drawing
    // from protocol characters makes it likelier that an edit produces a separator or part of a
    // keyword.
    const std::string alphabet = "\r\n:\\ \t\0QBP/2.0 STUN_RESPONSE FORWARD CALLBACK token to\x80\xff"s;
    // The fixed seed gives the same number sequence on each run, so a failure can be repeated.
    std::mt19937 random(17);
    // Yields 0 to n - 1, and 0 when n is 0, where the remainder would be undefined.
    auto below = [&random](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
    QBLogCapture capture;
    int parsed = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string datagram;
        // One round in ten, 500 in total, is pure noise of 0 to 299 bytes; the other 4500 start
        // from a valid row.
        if (round % 10 == 0) {
            datagram.resize(below(300));
            for (char& byte : datagram) {
                byte = static_cast<char>(random());
            }
        } else {
            datagram = kWire[below(std::size(kWire))].wire;
            // Makes one to four edits but stops once the datagram is empty, since an edit needs an
            // existing position to work on.
            for (size_t edits = 1 + below(4); edits > 0 && !datagram.empty(); --edits) {
                const size_t at = below(datagram.size());
                switch (below(4)) {
                    case 0:
                        datagram[at] = random() % 2 == 0 ? static_cast<char>(random())
                                                         : alphabet[below(alphabet.size())];
                        break;
                    case 1:
                        // Removes 1 to 8 bytes; erase() clamps the count, so a position near the
                        // end just removes what is left.
                        datagram.erase(at, below(8) + 1);
                        break;
                    case 2:
                        // substr() copies at most 39 bytes into a temporary before insert() runs,
                        // so the string can be both source and target.
                        datagram.insert(at, datagram.substr(below(datagram.size()), below(40)));
                        break;
                    default:
                        // The position is below the current size, so this can only shorten.
                        // Position 0 empties the datagram and ends the edits.
                        datagram.resize(at);
                        break;
                }
            }
        }
        const std::unique_ptr<Message> message = parseStun(datagram);
        if (message != nullptr) {
            ++parsed;
            // The results are dropped on purpose: what matters is running the writer and both
            // casts on damaged fields.
            message->serialize();
            MappingResponse::castMessage(message.get(), 1, kFrom);
            FilteringResponse::castMessage(message.get(), 1, kFrom);
        }
        // Keeps captured lines from piling up over the 5000 rounds.
        capture.clear();
    }
    EXPECT_GT(parsed, 1000);  // the inputs reach the message parsers, not only the head check
    // The length 8 keeps the leading NULs. This datagram and the next both contain a blank line,
    // so finding one must not be enough for a message.
    const std::string binary("\0\0\0\r\n\r\n\xff", 8);
    EXPECT_EQ(parseStun(binary), nullptr);
    EXPECT_EQ(parseStun("\r\n\r\n"), nullptr);
    EXPECT_EQ(parseStun(""), nullptr);
}

}  // namespace
