/*
 * Builds requests from URLs, header calls and raw text and compares what they serialize to,
 * including which input is encoded, which is refused and what a refused call leaves behind. Later
 * tests write the same request in proxy form, rewrite it for a redirect and read its body from a
 * file. Tests that look for a log message open a QBLogCapture before the call they check. A null
 * body file is different: it ends the process.
 */
#include "QBHttpRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QBLogCapture.h"
#include "QBUrlCredentialsManager.h"

namespace {

using Method = QBHttpRequest::HttpMethod;
using Version = QBHttpRequest::HttpVersion;
using Header = QBHttpRequest::Header;

TEST(QBHttpRequest, CommonAttributesBuildRequestLineAndHost) {
    struct Case {
        const char* url;
        const Method& method;
        const Version& version;
        const char* userAgent;
        const char* wire;
    };
    // The host value keeps the port as written in the URL and gets none when the URL has none. A
    // '%' in front of two hex digits passes as it is, otherwise it is encoded itself: "/%41%zz%4"
    // becomes "/%41%25zz%254". Bytes above 0x7f are encoded one by one, so the UTF-8 pair c3 a9
    // gives "%C3%A9".
    const Case cases[] = {
        {"https://files.example.com:8443/a?b=1", Method::GET, Version::V1_1, "",
         "GET /a?b=1 HTTP/1.1\r\nhost:files.example.com:8443\r\n\r\n"},
        {"http://h", Method::HEAD, Version::V1_0, "UA/1",
         "HEAD / HTTP/1.0\r\nhost:h\r\nuser-agent:UA/1\r\n\r\n"},
        {"HTTP://h/x/y", Method::PUT, Version::V1_0, "", "PUT /x/y HTTP/1.0\r\nhost:h\r\n\r\n"},
        // What goes out is a valid target: blanks and the like encoded, no fragment, a path in front
        // of a query.
        {"http://h/sm all.txt", Method::GET, Version::V1_0, "", "GET /sm%20all.txt HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://h/a#frag ment", Method::GET, Version::V1_0, "", "GET /a HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://h#frag", Method::GET, Version::V1_0, "", "GET / HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://h:81?x=1", Method::GET, Version::V1_0, "", "GET /?x=1 HTTP/1.0\r\nhost:h:81\r\n\r\n"},
        {"http://h/%41%zz%4?q=a b&r=<\"|\">", Method::GET, Version::V1_0, "",
         "GET /%41%25zz%254?q=a%20b&r=%3C%22%7C%22%3E HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://h/\xc3\xa9t\xc3\xa9/{a}[b]^`\\", Method::GET, Version::V1_0, "",
         "GET /%C3%A9t%C3%A9/%7Ba%7D%5Bb%5D%5E%60%5C HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://h/keep-._~!$&'()*+,;=:@/?/", Method::GET, Version::V1_0, "",
         "GET /keep-._~!$&'()*+,;=:@/?/ HTTP/1.0\r\nhost:h\r\n\r\n"},
        {"http://[::1]:8080/x", Method::GET, Version::V1_0, "", "GET /x HTTP/1.0\r\nhost:[::1]:8080\r\n\r\n"},
    };
    for (const Case& c : cases) {
        QBHttpRequest request;
        ASSERT_TRUE(QBHttpRequest::setCommonAttributes(request, c.url, c.method, c.version, c.userAgent))
            << c.url;
        EXPECT_EQ(request.serialize(), c.wire) << c.url;
    }
}

TEST(QBHttpRequest, CommonAttributesRefuseOtherSchemesAndLeaveRequestAlone) {
    QBLogCapture capture;
    QBHttpRequest request;
    request.setValue("Referer", "r");
    const std::string before = request.serialize();
    EXPECT_FALSE(QBHttpRequest::setCommonAttributes(request, "ftp://h/x", Method::GET, Version::V1_0, "UA"));
    EXPECT_TRUE(capture.contains("Improper format for absolute URI 'ftp://h/x'"));
    EXPECT_EQ(request.serialize(), before);
}

TEST(QBHttpRequest, HeaderValuesWithLineBreaksOrNulAreLeftOut) {
    // The last entry needs the length 3, since a string built from the bare literal would end at
    // the NUL and hold just "a".
    const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const std::string& value : bad) {
        QBLogCapture capture;
        QBHttpRequest request;
        request.setValue("Cookie", "old=1");
        EXPECT_FALSE(request.setValue("Cookie", value));
        EXPECT_FALSE(request.addValue("Referer", value));
        EXPECT_FALSE(request.setValue(Header::PRAGMA, value));
        EXPECT_EQ(request.getValue("Cookie"), "old=1");  // the entry set before stays
        EXPECT_FALSE(request.hasKey("Referer"));
        EXPECT_FALSE(request.hasKey("Pragma"));
        EXPECT_TRUE(capture.contains("header 'Cookie'"));
        EXPECT_TRUE(capture.contains("header 'Referer'"));
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.text.find("X-Injected"), std::string::npos) << "the value must not be logged";
            EXPECT_EQ(line.text.find("a\nb"), std::string::npos);
        }
    }
}

TEST(QBHttpRequest, HostOfUrlWithLineBreakIsRefused) {
    QBLogCapture capture;
    QBHttpRequest request;
    EXPECT_FALSE(
        QBHttpRequest::setCommonAttributes(request, "http://h\r\nX: 1/p", Method::GET, Version::V1_0, ""));
    EXPECT_TRUE(request.isEmpty());
    // The URL is valid here and only the user agent is bad, yet the request ends up empty: neither
    // request line nor host stays behind from the failed call.
    EXPECT_FALSE(
        QBHttpRequest::setCommonAttributes(request, "http://h/p", Method::GET, Version::V1_0, "U\nA"));
    EXPECT_TRUE(request.isEmpty());
}

TEST(QBHttpRequest, TextConstructorTakesHeadAndBody) {
    const std::string head = "POST /ctl HTTP/1.1\r\nHost: r:49000\r\nSOAPAction: \"urn:x#Add\"\r\n\r\n";
    QBHttpRequest request(head + "<body>12345");
    // getMethod returns the whole request line, not just the verb. Header names are found without
    // regard to case, and a value may hold colons itself, as the SOAPAction one does.
    EXPECT_EQ(request.getMethod(), "POST /ctl HTTP/1.1");
    EXPECT_EQ(request.getValue("soapaction"), "\"urn:x#Add\"");
    EXPECT_EQ(request.getBodyText(), "<body>12345");

    QBHttpRequest incomplete("GET / HTTP/1.0\r\nHost: h\r\n");
    EXPECT_TRUE(incomplete.isEmpty());
    EXPECT_EQ(incomplete.getBodyText(), "");
}

TEST(QBHttpRequest, TextConstructorDropsHeadersThatUnescapeToLineBreaks) {
    QBLogCapture capture;
    // The doubled backslashes put the four characters \r\n into the text, not real line breaks.
    // The constructor unescapes them, and the value is then refused like one given to setValue,
    // while the Host line after it is still read.
    QBHttpRequest request("GET / HTTP/1.0\r\nCookie: a\\r\\nX: y\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(request.hasKey("Cookie"));
    EXPECT_EQ(request.getValue("Host"), "h");
    EXPECT_TRUE(capture.contains("header 'Cookie'"));
}

TEST(QBHttpRequest, RequestLineTokens) {
    std::string method;
    std::string target;
    std::string version;
    EXPECT_TRUE(QBHttpRequest::extractRequestLine("GET  /x   HTTP/1.0", method, target, version));
    EXPECT_EQ(method + "|" + target + "|" + version, "GET|/x|HTTP/1.0");
    EXPECT_TRUE(QBHttpRequest::isHeadRequest("HEAD / HTTP/1.0"));
    EXPECT_FALSE(QBHttpRequest::isHeadRequest("head / HTTP/1.0"));

    QBLogCapture capture;
    // Runs of blanks were one separator above, but the blank inside "/a b" makes a fourth token,
    // which is an error and not a longer target. "HEAD /" has two tokens, so it does not count as
    // a HEAD request either.
    EXPECT_FALSE(QBHttpRequest::getRequestTarget("GET /a b HTTP/1.0", target));
    EXPECT_TRUE(capture.contains("Did not parse request line into exactly 3 tokens, got 4"));
    EXPECT_FALSE(QBHttpRequest::isHeadRequest("HEAD /"));
}

TEST(QBHttpRequest, NonConnectProxyFormIsOnlyOnTheWire) {
    QBHttpRequest request;
    ASSERT_TRUE(QBHttpRequest::setCommonAttributes(request, "http://o:81/x", Method::GET, Version::V1_0, ""));
    const std::string before = request.serialize();

    // The same string serves the three calls, and each result is compared as a whole, so a call
    // has to replace its content and not append to it.
    std::string out;
    ASSERT_TRUE(
        QBHttpRequest::serializeHeadersForNonConnectProxy(out, "http://o:81", request, nullptr, nullptr));
    EXPECT_EQ(out, "GET http://o:81/x HTTP/1.0\r\nhost:o:81\r\n\r\n");
    EXPECT_EQ(request.serialize(), before);

    const std::string user = "u";
    const std::string password = "p";
    // "dTpw" is the Base64 form of "u:p". The header goes into the output alone; if it were stored
    // in the request, a later direct send would carry the proxy credentials.
    ASSERT_TRUE(
        QBHttpRequest::serializeHeadersForNonConnectProxy(out, "http://o:81", request, &user, &password));
    EXPECT_EQ(out, "GET http://o:81/x HTTP/1.0\r\nhost:o:81\r\nproxy-authorization:Basic dTpw\r\n\r\n");
    EXPECT_EQ(request.serialize(), before);
    EXPECT_FALSE(request.hasKey("Proxy-Authorization"));

    // Only one of the two credentials: no header.
    ASSERT_TRUE(
        QBHttpRequest::serializeHeadersForNonConnectProxy(out, "http://o:81", request, &user, nullptr));
    EXPECT_EQ(out, "GET http://o:81/x HTTP/1.0\r\nhost:o:81\r\n\r\n");
}

TEST(QBHttpRequest, NonConnectProxyKeepsAbsoluteTargetAndRefusesBadInput) {
    QBHttpRequest request;
    QBHttpRequest::setRequestLine(request, "HTTP://o/x", "GET", "HTTP/1.0");
    std::string out;
    ASSERT_TRUE(
        QBHttpRequest::serializeHeadersForNonConnectProxy(out, "http://p", request, nullptr, nullptr));
    EXPECT_EQ(out, "GET HTTP://o/x HTTP/1.0\r\n\r\n");

    QBLogCapture capture;
    // The empty prefix is refused even though this absolute target would not need one.
    EXPECT_FALSE(QBHttpRequest::serializeHeadersForNonConnectProxy(out, "", request, nullptr, nullptr));
    EXPECT_TRUE(capture.contains("Path prefix is empty"));
    QBHttpRequest::setRequestLine(request, "/a b", "GET", "HTTP/1.0");
    EXPECT_FALSE(
        QBHttpRequest::serializeHeadersForNonConnectProxy(out, "http://p", request, nullptr, nullptr));
    EXPECT_TRUE(capture.contains("Invalid request-line 'GET /a b HTTP/1.0'"));
}

TEST(QBHttpRequest, RedirectRewritesTargetAndHost) {
    struct Case {
        const char* oldTarget;
        const char* newUrl;
        const char* line;
        const char* host;
    };
    // The new target keeps the form of the old one: a path stays a path, and an absolute URL is
    // replaced by the whole new URL. A URL without a path gives "/". The host comes from the new
    // URL, with its port if there is one.
    const Case cases[] = {
        {"/old", "http://n/new?q=1", "GET /new?q=1 HTTP/1.0", "n"},
        {"http://o/old", "https://n:444/new", "GET https://n:444/new HTTP/1.0", "n:444"},
        {"/old", "http://n", "GET / HTTP/1.0", "n"},
    };
    for (const Case& c : cases) {
        QBHttpRequest request;
        QBHttpRequest::setRequestLine(request, c.oldTarget, "GET", "HTTP/1.0");
        request.setValue(Header::HOST, "o");
        request.setValue(Header::COOKIE, "c=1");
        request.getBodyText() = "body";
        ASSERT_TRUE(QBHttpRequest::updateForRedirect(c.newUrl, request)) << c.newUrl;
        EXPECT_EQ(request.getMethod(), c.line);
        EXPECT_EQ(request.getValue(Header::HOST), c.host);
        EXPECT_EQ(request.getValue(Header::COOKIE), "c=1");
        EXPECT_EQ(request.getBodyText(), "body");
    }

    QBLogCapture capture;
    QBHttpRequest request;
    QBHttpRequest::setRequestLine(request, "/old", "GET", "HTTP/1.0");
    EXPECT_FALSE(QBHttpRequest::updateForRedirect("ftp://n/x", request));
    EXPECT_TRUE(capture.contains("Redirect URL invalid 'ftp://n/x'"));
    // Method and version of the new line come from the old one, so an old line that does not split
    // into three tokens makes the redirect fail even with a valid URL.
    QBHttpRequest::setRequestLine(request, "/a b", "GET", "HTTP/1.0");
    EXPECT_FALSE(QBHttpRequest::updateForRedirect("http://n/x", request));
    EXPECT_TRUE(capture.contains("Could not extract original request line"));
}

TEST(QBHttpRequest, RedirectToATargetWithBlanksOrControlBytesIsRefused) {
    // Unlike setCommonAttributes, which encodes a blank as "%20", a redirect refuses it, along
    // with CR, LF, tab and DEL (0x7f). Request line and host keep their old values after the
    // refusal.
    const char* targets[] = {"http://n/a b", "http://n/a\r\nX-Evil: 1", "http://n/a\tb", "http://n/\x7f"};
    for (const char* target : targets) {
        QBLogCapture capture;
        QBHttpRequest request;
        QBHttpRequest::setRequestLine(request, "/old", "GET", "HTTP/1.0");
        request.setValue(Header::HOST, "o");
        EXPECT_FALSE(QBHttpRequest::updateForRedirect(target, request)) << target;
        EXPECT_EQ(request.getMethod(), "GET /old HTTP/1.0");
        EXPECT_EQ(request.getValue(Header::HOST), "o");
        EXPECT_TRUE(capture.contains("Redirect URL holds a blank or a control character"));
    }
}

TEST(QBHttpRequest, ProxyAuthorizationFromCredentialsManager) {
    QBUrlCredentialsManager manager;
    manager.set("proxy:3128", "Aladdin", "open sesame");
    // The lookup ignores the case of the host name, and the encoded part is the Base64 form of
    // "Aladdin:open sesame". An unknown or empty proxy and a null manager give an empty string.
    EXPECT_EQ(QBHttpRequest::getProxyAuthorization("PROXY:3128", &manager),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(QBHttpRequest::getProxyAuthorization("other:1", &manager), "");
    EXPECT_EQ(QBHttpRequest::getProxyAuthorization("", &manager), "");
    EXPECT_EQ(QBHttpRequest::getProxyAuthorization("proxy:3128", nullptr), "");
}

class BodyFile : public ::testing::Test {
protected:
    // A file of a 7-byte prefix and then the body; positioned at the body.
    FILE* makeFile(size_t bodySize) {
        FILE* file = std::tmpfile();
        std::fputs("prefix-", file);
        for (size_t i = 0; i < bodySize; ++i) {
            std::fputc('a' + static_cast<int>(i % 26), file);
        }
        // "prefix-" is 7 bytes long, and the position set here is what the request later rewinds
        // to. The C library needs the seek as well: a stream must be repositioned between writing
        // and reading.
        std::fseek(file, 7, SEEK_SET);
        return file;
    }
};

TEST_F(BodyFile, ReadsInChunksAndRewindsToBodyStart) {
    QBHttpRequest request;
    // The 65636 bytes give two full chunks of 32768 and a rest of 100. The end of the file is a
    // successful read of 0 bytes, so a caller has to look at the size, not at the return value, to
    // know when to stop.
    request.setBody(makeFile(2 * 32768 + 100));
    std::vector<char> buffer;
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(request.readBodyFile(buffer));
        sizes.push_back(buffer.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 100, 0}));

    ASSERT_TRUE(request.rewindBodyFile());
    std::string chunk;
    ASSERT_TRUE(request.readBodyChunk(chunk));
    EXPECT_EQ(chunk.substr(0, 3), "abc");  // the body start, not the file's prefix
}

TEST_F(BodyFile, ModeMismatchesAreReported) {
    QBLogCapture capture;
    QBHttpRequest request;
    std::vector<char> buffer;
    EXPECT_FALSE(request.readBodyFile(buffer));
    EXPECT_TRUE(capture.contains("Mode is not body file"));
    EXPECT_TRUE(request.rewindBodyFile());

    request.getBodyText() = "text";
    // Setting a file drops the text. getBodyText then returns an empty string and logs the mode
    // message that is checked after it.
    request.setBody(makeFile(10));
    EXPECT_TRUE(capture.contains("Body text is not empty when setting body file"));
    EXPECT_EQ(request.getBodyText(), "");
    EXPECT_TRUE(capture.contains("Mode is not body text"));

    request.setBody(makeFile(10));
    EXPECT_TRUE(capture.contains("Existing body file when setting body file"));

    // Closing does not bring back text mode: the read fails with a message of its own instead of
    // "Mode is not body file".
    request.closeBodyFile();
    EXPECT_FALSE(request.readBodyFile(buffer));
    EXPECT_TRUE(capture.contains("Body file is already closed"));
}

// EXPECT_EXIT runs the block in a child process, so the exit does not end the test run; the exit
// status must be 255. googletest runs suites whose names end in DeathTest ahead of the others.
TEST(QBHttpRequestDeathTest, NullBodyFileAborts) {
    EXPECT_EXIT(
        {
            QBHttpRequest request;
            request.setBody(nullptr);
        },
        testing::ExitedWithCode(255), "");
}

}  // namespace
