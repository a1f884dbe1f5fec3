/*
 * Feeds raw request bytes to the head parser and checks how many bytes it takes, what it keeps as
 * the request line, and which header values it stores. Backslashes must come through as sent,
 * since nothing in a head is unescaped.
 */
#include "CLILocalhostConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QBData.h"

namespace {

TEST(CLILocalhostConnectionTest, HeadsAreSplitWithoutUnescaping) {
    struct Case {
        const char* name;
        std::string bytes;
        // The count runs through the blank line that ends the head and includes empty lines in
        // front: two leading CRLFs (4), the request line with its CRLF (16) and the final CRLF (2)
        // give 22. Bytes after the head, such as "rest", are not counted.
        size_t consumed;  // 0: incomplete; MALFORMED_HEAD; else the length of the head
        std::string firstLine;
        std::vector<std::pair<std::string, std::string>> headers;  // name (any case), value
    };
    const std::vector<Case> cases = {
        {"plain", "GET /api HTTP/1.1\r\nHost: localhost\r\n\r\nrest", 38, "GET /api HTTP/1.1", {{"host", "localhost"}}},
        {"incomplete", "GET /api HTTP/1.1\r\nHost: localhost\r\n", 0, "", {}},
        {"line feeds only", "GET / HTTP/1.0\nA:1\n\n", 20, "GET / HTTP/1.0", {{"a", "1"}}},
        {"empty lines in front", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22, "GET / HTTP/1.1", {}},
        {"repeated name keeps the last", "GET / HTTP/1.1\r\nX-A: one\r\nx-a:  two  \r\n\r\n", 41, "GET / HTTP/1.1",
         {{"X-A", "two"}}},
        {"backslashes and colons stay", "GET /a\\b HTTP/1.1\r\nReferer: http://h/x\\r\\n:y\\\r\n\r\n", 49,
         "GET /a\\b HTTP/1.1", {{"referer", "http://h/x\\r\\n:y\\"}}},
        {"lines without a name are skipped", "GET / HTTP/1.1\r\nnovalue\r\n: v\r\nB: 2\r\n\r\n", 38, "GET / HTTP/1.1",
         {{"b", "2"}}},
        // A bare CR would run the next line into this one.
        {"bare CR in the request line", "GET / HTTP/1.1\r\x02Host: 127.0.0.1\r\n\r\n",
         CLILocalhostConnection::MALFORMED_HEAD, "", {}},
        {"bare CR in a header line", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", CLILocalhostConnection::MALFORMED_HEAD, "",
         {}},
        {"bare CR before the head is complete", "GET / HTTP/1.1\r\r\n", CLILocalhostConnection::MALFORMED_HEAD, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBData head;
        EXPECT_EQ(CLILocalhostConnection::parseHead(c.bytes, head), c.consumed);
        // With no complete head there is nothing defined to compare in the QBData.
        if (c.consumed == 0 || c.consumed == CLILocalhostConnection::MALFORMED_HEAD) {
            continue;
        }
        EXPECT_EQ(head.getMethod(), c.firstLine);
        // Comparing with a one-element list also shows that a repeated name replaces the earlier
        // value instead of adding to it.
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(head.getValues(name), std::vector<std::string>{value}) << name;
        }
    }
}

}  // namespace
