/*
 * Feeds responses as byte strings to a parser and checks how much it takes, when it is complete
 * and what body comes out. read reports the bytes taken through a counter, while consume removes
 * them from the front of the caller's buffer and leaves what follows the response. The head
 * decides how the body ends: by a length, a range, the closing connection or at once. An error
 * stays until reset, and setIsHead belongs before the head arrives.
 */
#include "QBHttpResponse.h"

#include <gtest/gtest.h>

#include <string>

#include "QBLogCapture.h"
#include "QBTestGzip.h"

namespace {

// Joins a status line and header lines into a finished head. Each line in headers must bring its
// own CRLF; with an empty headers the result is the status line and the empty line alone.
std::string head(const std::string& statusLine, const std::string& headers) {
    return statusLine + "\r\n" + headers + "\r\n";
}

// One buffer through read: what a response makes of it.
TEST(QBHttpResponse, ReadTable) {
    const std::string ok200 = "HTTP/1.1 200 OK";
    const std::string gzipped = QBTestGzip("hello, gzip");
    const std::string range100(100, 'r');
    struct Case {
        const char* name;
        std::string head;
        std::string after;  // bytes behind the head in the same buffer
        bool isHead;
        size_t bodyTaken;  // of `after`
        bool result;
        bool complete;
        std::string body;
        // True where the response is complete without error, its body length is given or ruled out
        // by HEAD or 204, and neither "Connection: close" nor chunked transfer is announced.
        bool reusable;
    };
    // Without a length, a 206 uses Content-Range: 100-199 is 199 - 100 + 1 = 100 bytes, so "zz"
    // stays. Failing that, "Connection: close" leaves the body open, and otherwise it counts as
    // empty and its bytes stay untaken. Chunks are not decoded: the row with chunked transfer
    // alone completes with no body. A body that fails to inflate is kept as it arrived, and gzip
    // data that inflates to nothing counts as failed too.
    const Case cases[] = {
        {"length, extra bytes stay", head(ok200, "Content-Length: 10\r\n"), "0123456789abcde", false, 10,
         true, true, "0123456789", true},
        {"length, body still coming", head(ok200, "Content-Length: 10\r\n"), "0123", false, 4, true, false,
         "0123", false},
        {"HEAD answer", head(ok200, "Content-Length: 1000\r\n"), "", true, 0, true, true, "", true},
        {"close-delimited", head(ok200, "Connection: CLOSE\r\n"), "abc", false, 3, true, false, "abc", false},
        {"no length, no close", head(ok200, "Server: x\r\n"), "abc", false, 0, true, true, "", false},
        {"chunked", head(ok200, "Transfer-Encoding: chunked\r\n"), "3\r\nabc\r\n0\r\n\r\n", false, 0, true,
         true, "", false},
        {"chunked with a length", head(ok200, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), "abc",
         false, 3, true, true, "abc", false},
        {"length and close", head(ok200, "Content-Length: 2\r\nConnection: close\r\n"), "ab", false, 2, true,
         true, "ab", false},
        {"404 without length", head("HTTP/1.0 404 Not Found", ""), "page", false, 0, true, true, "", false},
        {"204 without length", head("HTTP/1.1 204 No Content", ""), "", false, 0, true, true, "", true},
        {"206 range", head("HTTP/1.1 206 Partial", "Content-Range: bytes 100-199/1000\r\n"), range100 + "zz",
         false, 100, true, true, range100, true},
        {"206 range, empty value, close",
         head("HTTP/1.1 206 Partial", "Content-Range:\r\nConnection: close\r\n"), "xy", false, 2, true, false,
         "xy", false},
        {"206 invalid range", head("HTTP/1.1 206 Partial", "Content-Range: bytes 200-100/1000\r\n"), "x",
         false, 0, false, false, "", false},
        {"negative length", head(ok200, "Content-Length: -5\r\n"), "abc", false, 0, false, false, "", false},
        {"length not a number", head(ok200, "Content-Length: 12abc\r\n"), "abc", false, 0, false, false, "",
         false},
        {"empty length", head(ok200, "Content-Length:\r\n"), "abc", false, 0, false, false, "", false},
        {"gzip body",
         head(ok200, "Content-Encoding: GZIP\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n"),
         gzipped, false, gzipped.size(), true, true, "hello, gzip", true},
        {"gzip that is not gzip", head(ok200, "Content-Encoding: gzip\r\nContent-Length: 12\r\n"),
         "plain text!!", false, 12, false, false, "plain text!!", false},
        {"gzip of nothing", head(ok200, "Content-Encoding: gzip\r\nContent-Length: 20\r\n"), QBTestGzip(""),
         false, 20, false, false, QBTestGzip(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        QBHttpResponse response;
        // Has to come before read: the answer to HEAD announces 1000 bytes but sends none, and
        // without the flag the response would wait for them.
        response.setIsHead(c.isHead);
        size_t consumed = 0;
        EXPECT_EQ(response.read(c.head + c.after, consumed), c.result);
        // After a rejected length or range the head still counts as taken, but no body byte does.
        // In the failed gzip rows the whole body is counted as well.
        EXPECT_EQ(consumed, c.head.size() + c.bodyTaken);
        EXPECT_EQ(response.isComplete(), c.complete);
        EXPECT_EQ(response.isError(), !c.result);
        EXPECT_EQ(response.getBody(), c.body);
        EXPECT_EQ(response.isConnectionReusable(), c.reusable);
    }
}

TEST(QBHttpResponse, ErrorMessagesOfTheHead) {
    QBLogCapture capture;
    QBHttpResponse invalidRange;
    size_t consumed = 0;
    invalidRange.read(head("HTTP/1.1 206 P", "Content-Range: bytes 5-1/9\r\n"), consumed);
    EXPECT_TRUE(capture.contains("Invalid Content-Range header for status code 206, value 'bytes 5-1/9'"));

    QBHttpResponse negative;
    negative.read(head("HTTP/1.1 200 OK", "Content-Length: -1\r\n"), consumed);
    EXPECT_TRUE(capture.contains("Invalid Content-Length header '-1'"));

    QBHttpResponse notGzip;
    // Content-Length 11 matches "hello world" exactly, so the body is complete and inflating it is
    // tried; with a larger length the response would still be waiting.
    notGzip.read(head("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\nContent-Length: 11\r\n") + "hello world",
                 consumed);
    EXPECT_TRUE(capture.contains("Failed ungzipping buffer"));
}

TEST(QBHttpResponse, HeadInPiecesAndBodyAcrossReads) {
    QBHttpResponse response;
    std::string buffer = "HTTP/1.0 200 OK\r\nContent-Le";
    // An unfinished head stays in the buffer in full, so the caller has to append the next bytes
    // to the same buffer and not replace it.
    EXPECT_TRUE(response.consume(buffer));
    EXPECT_EQ(buffer, "HTTP/1.0 200 OK\r\nContent-Le");  // nothing taken yet
    EXPECT_FALSE(response.headersReceived());
    buffer += "ngth: 6\r\n\r\nabc";
    EXPECT_TRUE(response.consume(buffer));
    EXPECT_EQ(buffer, "");
    EXPECT_EQ(response.getBytesRemaining(), 3);
    // Three of the six bytes are still due, so "def" is taken and "NEXT" is left for whatever
    // follows.
    buffer = "defNEXT";
    EXPECT_TRUE(response.consume(buffer));
    EXPECT_EQ(buffer, "NEXT");
    EXPECT_TRUE(response.isComplete());
    EXPECT_EQ(response.getBody(), "abcdef");
    EXPECT_TRUE(response.consume(buffer));  // complete: takes nothing more
    EXPECT_EQ(buffer, "NEXT");
}

// The head arrives in steps of the given size: its end is found wherever the steps cut the
// "\r\n\r\n", and a head that does not end within 64 KiB is an error, however it arrives.
TEST(QBHttpResponse, HeadEndIsFoundAcrossStepsAndLongHeadsAreRefused) {
    const std::string statusLine = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fill: ";
    // A head of exactly size bytes (its empty line included), followed by the body "ok".
    auto headOf = [&](size_t size) {
        // The fixed text is 44 bytes and the end marker 4, so a size of 100 gives 52 fill bytes. A
        // size below 48 would wrap around in the unsigned subtraction.
        return statusLine + std::string(size - statusLine.size() - 4, 'f') + "\r\n\r\nok";
    };
    struct Case {
        size_t headSize;
        size_t step;
        bool accepted;
    };
    // The limit includes the empty line: 65536 bytes pass and 65537 do not. The steps of
    // MAX_HEAD_SIZE + 2 and + 3 deliver head and body in one call, so the size has to be checked
    // even when the end marker is already in the buffer.
    const Case cases[] = {
        {100, 1, true},  // every cut through the end marker
        {100, 3, true},
        {QBHttpResponse::MAX_HEAD_SIZE, 1000, true},
        {QBHttpResponse::MAX_HEAD_SIZE, QBHttpResponse::MAX_HEAD_SIZE + 2, true},
        {QBHttpResponse::MAX_HEAD_SIZE + 1, 1000, false},
        {QBHttpResponse::MAX_HEAD_SIZE + 1, QBHttpResponse::MAX_HEAD_SIZE + 3, false},  // all in one read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("head " + std::to_string(c.headSize) + ", step " + std::to_string(c.step));
        const std::string wire = headOf(c.headSize);
        QBLogCapture capture;
        QBHttpResponse response;
        std::string buffer;
        bool ok = true;
        for (size_t pos = 0; ok && pos < wire.size() && !response.isComplete(); pos += c.step) {
            buffer += wire.substr(pos, c.step);
            ok = response.consume(buffer);
        }
        EXPECT_EQ(ok && response.isComplete(), c.accepted);
        EXPECT_EQ(response.isHeadTooLarge(), !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(response.getBody(), "ok");
            EXPECT_EQ(response.getStatusCode(), 200);
        } else {
            EXPECT_TRUE(capture.contains("Response head exceeds the maximum of 65536 bytes"));
        }
    }
}

TEST(QBHttpResponse, CloseDelimitedBodyCompletesWhenConnectionCloses) {
    QBLogCapture capture;
    QBHttpResponse response;
    std::string buffer = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\npart1";
    ASSERT_TRUE(response.consume(buffer));
    buffer = "part2";
    ASSERT_TRUE(response.consume(buffer));
    EXPECT_FALSE(response.isBodyLengthKnown());
    // This body has no length, so its end is known once the caller reports the closed connection.
    // A second report returns true and is merely logged.
    EXPECT_TRUE(response.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(response.isComplete());
    EXPECT_EQ(response.getBody(), "part1part2");
    EXPECT_FALSE(response.isConnectionReusable());
    EXPECT_TRUE(response.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(capture.contains("Already complete, so ignoring"));

    QBHttpResponse known;
    buffer = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc";
    ASSERT_TRUE(known.consume(buffer));
    // Six of the nine announced bytes have not arrived, so the closed connection does not turn the
    // cut-off body into a complete one.
    EXPECT_FALSE(known.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(
        capture.contains("Can only force completion when the body size is unknown after receiving headers"));
}

TEST(QBHttpResponse, GzipBodyOfOpenLengthIsInflatedAtClose) {
    QBHttpResponse response;
    std::string buffer =
        "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n" + QBTestGzip("zz");
    // The body comes without a length, so the call for the closed connection completes it, and the
    // inflated text is readable after that.
    ASSERT_TRUE(response.consume(buffer));
    ASSERT_TRUE(response.forceCompletionDueToClosedConnection());
    EXPECT_EQ(response.getBody(), "zz");
}

TEST(QBHttpResponse, MaximumBodySizeEndsInError) {
    struct Case {
        const char* name;
        std::string input;
    };
    // Each row crosses the limit of 100 by one byte in its own way: 101 announced, a range of
    // 0-100, which is 101 bytes, 101 received with no length, and 101 after inflating. The first
    // two fail on the head alone, before a body byte arrives.
    const Case cases[] = {
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"},
        {"range", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-100/500\r\n\r\n"},
        {"open length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(101, 'x')},
        {"inflated size", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(QBTestGzip(std::string(101, 'x')).size()) + "\r\n\r\n" +
                              QBTestGzip(std::string(101, 'x'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        QBHttpResponse response;
        response.setMaxBodySize(100);
        std::string buffer = c.input;
        EXPECT_FALSE(response.consume(buffer));
        EXPECT_TRUE(response.isError());
        // The error stays: more bytes change nothing.
        buffer = "more";
        EXPECT_FALSE(response.consume(buffer));
        EXPECT_EQ(buffer, "more");
        // reset clears the error but keeps the limit, so a reused object needs no second
        // setMaxBodySize.
        response.reset();
        EXPECT_FALSE(response.isError());
        EXPECT_EQ(response.getMaxBodySize(), 100);
    }
    QBHttpResponse exact;
    exact.setMaxBodySize(100);
    std::string buffer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
    EXPECT_TRUE(exact.consume(buffer));
    EXPECT_TRUE(exact.isComplete());
}

TEST(QBHttpResponse, ContentRangeTable) {
    struct Case {
        const char* value;
        bool ok;
        int64_t first;
        int64_t last;
        int64_t total;
    };
    // The unit is optional and its case is ignored. Offsets count from 0, so last must be below
    // total: 0-1000/1000 fails, while 0-999 would be the full file. A failed call can still write
    // its numbers, so the return value has to be checked before they are used. The negative total
    // is 2147483648 read as a signed 32-bit number, and it is turned back.
    const Case cases[] = {
        {"bytes 100-199/1000", true, 100, 199, 1000},
        {"BYTES 0-0/1", true, 0, 0, 1},
        {"5-9/10", true, 5, 9, 10},
        {"bytes 100-1099/-2147483648", true, 100, 1099, 2147483648LL},
        {"bytes 100-99/1000", false, 100, 99, 1000},
        {"bytes 0-1000/1000", false, 0, 1000, 1000},
        {"bytes -5-10/100", false, -5, 5, 100},
    };
    for (const Case& c : cases) {
        int64_t first = -1;
        int64_t last = -1;
        int64_t total = -1;
        // The call takes last before first. Both are int64_t, so swapped arguments would compile
        // without complaint.
        EXPECT_EQ(QBHttpResponse::parseContentRange(c.value, last, first, total), c.ok) << c.value;
        EXPECT_EQ(first, c.first) << c.value;
        EXPECT_EQ(last, c.last) << c.value;
        EXPECT_EQ(total, c.total) << c.value;
    }
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    EXPECT_FALSE(QBHttpResponse::parseContentRange("bytes 100/200", last, first, total));
    EXPECT_FALSE(QBHttpResponse::parseContentRange("bytes 100-200", last, first, total));
}

TEST(QBHttpResponse, NegativeTotalHackIsLogged) {
    QBLogCapture capture;
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    EXPECT_TRUE(QBHttpResponse::parseContentRange("bytes 100-1099/-2147483648", last, first, total));
    EXPECT_TRUE(
        capture.contains("Applying hack to negative file size in range value 'bytes 100-1099/-2147483648'"));
}

TEST(QBHttpResponse, TotalFileSize) {
    struct Case {
        const char* head;
        int64_t total;
    };
    // The range total counts with status 206: the 200 row has a range too but reports its
    // Content-Length of 7. An unreadable range falls back to Content-Length, and with neither
    // header the result is 0. The first total does not fit in 32 bits.
    const Case cases[] = {
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-0/123456789012\r\nContent-Length: 1\r\n\r\n",
         123456789012LL},
        {"HTTP/1.1 200 OK\r\nContent-Range: bytes 0-0/99\r\nContent-Length: 7\r\n\r\n", 7},
        {"HTTP/1.1 206 P\r\nContent-Range: junk\r\nContent-Length: 1\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        QBHttpResponse response;
        size_t consumed = 0;
        response.read(c.head, consumed);
        EXPECT_EQ(response.extractTotalFileSizeFromHeaders(), c.total) << c.head;
    }
}

TEST(QBHttpResponse, StatusCodes) {
    struct Case {
        const char* statusLine;
        int code;
        bool ok;
    };
    // Blanks between the parts may repeat. isOk accepts 200 but not 206, so code that asks for
    // ranges has to look at getStatusCode. A status line without a code gives 0.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200, true},
        {"HTTP/1.1 206 Partial Content", 206, false},
        {"HTTP/1.0   302   Found", 302, false},
        {"HTTP/1.1", 0, false},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        QBHttpResponse response;
        size_t consumed = 0;
        response.read(std::string(c.statusLine) + "\r\n\r\n", consumed);
        EXPECT_EQ(response.getStatusCode(), c.code) << c.statusLine;
        EXPECT_EQ(response.isOk(), c.ok) << c.statusLine;
        if (c.code == 0) {
            EXPECT_TRUE(capture.contains("Invalid status line 'HTTP/1.1'"));
        }
    }
}

TEST(QBHttpResponse, EarlyAccessIsReportedAndHeadersRepeat) {
    QBLogCapture capture;
    QBHttpResponse response;
    // Before the head has arrived the getters log a message and still return, here with 0. These
    // calls must stay ahead of read, after which the head is there and the messages would not
    // come.
    EXPECT_EQ(response.getStatusCode(), 0);
    EXPECT_TRUE(capture.contains("Retrieving status code when headers are not received"));
    response.getHeaders();
    EXPECT_TRUE(capture.contains("Retrieving headers when headers are not received"));
    response.getBody();
    EXPECT_TRUE(capture.contains("Retrieving body when response is not complete"));

    size_t consumed = 0;
    response.read("HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nLocation: /b\r\n\r\n",
                  consumed);
    // Of a repeated header, getHeader returns the first value.
    EXPECT_EQ(response.getHeader(QBHttpResponse::Header::SET_COOKIE), "a=1");
    EXPECT_EQ(response.getHeader(QBHttpResponse::Header::LOCATION), "/b");
    // Whether a body follows is decided with the head, so setting the flag now is too late and is
    // reported with the text of the condition.
    response.setIsHead(true);
    EXPECT_TRUE(capture.contains("Expected condition false. (!m_headersReceived)"));
}

}  // namespace
