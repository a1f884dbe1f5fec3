/*
 * Compares whole ready-made HTTP responses, byte for byte, with literals: status line, server
 * name, length, the optional lines, the empty line and the body. A second test passes line breaks
 * and a NUL into the header texts and expects them to vanish from the response, while a log
 * capture opened beforehand shows what was reported.
 */
#include "QBHttpCannedResponses.h"

#include <gtest/gtest.h>

#include <string>

#include "QBLogCapture.h"

namespace {

TEST(QBHttpCannedResponses, ByteExactTable) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // Content-Length counts the bytes of the body as given: "a\r\n\r\nb" has 1 + 4 + 1 = 6. An
    // empty content type leaves the Content-Type line out.
    const Case cases[] = {
        {"302", QBNetHttpResponse302("http://o/f.bin?x=1", "S"),
         "HTTP/1.1 302 Found\r\nServer: S\r\nContent-Length: 0\r\nLocation: http://o/f.bin?x=1\r\n\r\n"},
        {"400", QBNetHttpResponse400("bad", "S"),
         "HTTP/1.1 400 Bad Request\r\nServer: S\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nbad"},
        {"404", QBNetHttpResponse404("S"),
         "HTTP/1.1 404 Not Found\r\nServer: S\r\nContent-Length: 0\r\n\r\n"},
        {"501", QBNetHttpResponse501("S"),
         "HTTP/1.1 501 Not Implemented\r\nServer: S\r\nContent-Length: 0\r\n\r\n"},
        {"200 short", QBNetHttpResponse200("<x/>", "S", "text/xml"),
         "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Length: 4\r\nContent-Type: text/xml\r\n\r\n<x/>"},
        {"200 without type, extra lines in order",
         QBNetHttpResponse200("ab", "S", "", {"Content-Disposition: attachment", "Accept-Ranges: bytes"}),
         "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Length: 2\r\nContent-Disposition: attachment\r\n"
         "Accept-Ranges: bytes\r\n\r\nab"},
        {"body with line breaks is counted, not touched", QBNetHttpResponse400("a\r\n\r\nb", "S"),
         "HTTP/1.1 400 Bad Request\r\nServer: S\r\nContent-Length: 6\r\nContent-Type: "
         "text/plain\r\n\r\na\r\n\r\nb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(QBHttpCannedResponses, LineBreaksCannotSplitTheHead) {
    QBLogCapture capture;
    EXPECT_EQ(
        QBNetHttpResponse302("http://o/\r\nSet-Cookie: s=1", "S"),
        "HTTP/1.1 302 Found\r\nServer: S\r\nContent-Length: 0\r\nLocation: http://o/Set-Cookie: s=1\r\n\r\n");
    EXPECT_TRUE(capture.contains("redirect target"));
    EXPECT_EQ(capture.count("Set-Cookie"), 0u);  // the text itself is not logged

    // Appending '\0' to a std::string puts a real NUL at its end, which a plain literal would not
    // carry over. Just the breaks and the NUL go, so "<script>" stays in the type; "a\rb" becomes
    // "ab", and "\r\n" is empty after the removal and is left out like "".
    EXPECT_EQ(QBNetHttpResponse200("b", "S\n", std::string("text/html\r\n\r\n<script>") + '\0',
                                   {"Content-Disposition: a\rb", "", "\r\n"}),
              "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Length: 1\r\nContent-Type: text/html<script>\r\n"
              "Content-Disposition: ab\r\n\r\nb");
    EXPECT_TRUE(capture.contains("content type"));
    EXPECT_TRUE(capture.contains("server name"));
    EXPECT_TRUE(capture.contains("Left out an empty extra header line"));
}

}  // namespace
