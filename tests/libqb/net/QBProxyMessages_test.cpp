/*
 * Checks the text and bytes exchanged with HTTP and SOCKS proxies while a connection is opened.
 * Requests are compared byte for byte, and refused input must yield an empty string. Replies are
 * judged by the returned bool and the logged text together, so a changed log message fails here as
 * well.
 */
#include "QBProxyMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHex.h"

namespace {

constexpr auto& bytes = QBTestBytes;

TEST(QBProxyMessages, HttpConnectRequest) {
    EXPECT_EQ(QBNetProxyHttpConnectMsg("h:443", ""), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
    EXPECT_EQ(QBNetProxyHttpConnectMsg("h:443", "Basic dTpw"),
              "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(QBProxyMessages, HttpConnectRefusesLineBreaks) {
    QBLogCapture capture;
    EXPECT_EQ(QBNetProxyHttpConnectMsg("h:443\r\nX-Evil: 1", ""), "");
    EXPECT_EQ(QBNetProxyHttpConnectMsg("h:443", "Basic x\nX-Evil: 1"), "");
    // The explicit length 6 keeps the NUL and the port after it; without it the string would end
    // at h.
    EXPECT_EQ(QBNetProxyHttpConnectMsg(std::string("h\0:443", 6), ""), "");
    EXPECT_TRUE(capture.contains("Refusing to form a CONNECT request"));
    // The refused value itself must not reach the log.
    EXPECT_EQ(capture.count("X-Evil"), 0u);
}

TEST(QBProxyMessages, SocksConnectRequest) {
    // The port goes high byte first: 8080 is 0x1f90, so 0x1f and then 0x90.
    EXPECT_EQ(QBNetProxySocksConnectMsg("10.1.2.3", 8080), bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3, 0}));
    EXPECT_EQ(QBNetProxySocksConnectMsg("10.1.2.3:8080"), bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3, 0}));
    EXPECT_EQ(QBNetProxySocksConnectMsg("127.0.0.1:65535"), bytes({4, 1, 0xff, 0xff, 127, 0, 0, 1, 0}));

    QBLogCapture capture;
    // 99999 does not fit the two port bytes, whose largest value is 65535.
    EXPECT_EQ(QBNetProxySocksConnectMsg("10.1.2.3:99999"), "");
    EXPECT_EQ(QBNetProxySocksConnectMsg("", 80), "");
}

TEST(QBProxyMessages, SocksReplyTable) {
    struct Case {
        std::string reply;
        bool granted;
        const char* message;
    };
    const Case cases[] = {
        {bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}), true, "Connected to SOCKS proxy, request granted."},
        {bytes({0, 0x5a, 0, 0, 0, 0, 0, 0, 'x', 'y'}), true, "request granted."},
        {bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}), false, "Request to connect to SOCKS proxy rejected."},
        {bytes({0, 0x5c, 0, 0, 0, 0, 0, 0}), false, "client is not running identd"},
        {bytes({0, 0x5d, 0, 0, 0, 0, 0, 0}), false, "client's identd != ID string provided."},
        {bytes({0, 0x7f, 0, 0, 0, 0, 0, 0}), false, "Unexpected response from SOCKS proxy at second byte 7f"},
        {bytes({4, 0x5a, 0, 0, 0, 0, 0, 0}), false, "Unexpected response from SOCKS proxy at first byte 4"},
        {bytes({0, 0x5a, 0, 0x1f, 0, 0, 0xab}), false,
         "Improper length in response from SOCKS proxy '005a001f0000ab', length 7 expected length 8"},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET,*");
        EXPECT_EQ(QBNetProxySocksResponseOk(c.reply), c.granted) << c.message;
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
        // Resets the filter before the next case. A failed EXPECT does not return, so this line is
        // still reached.
        QBLog::channelConfig().setFilterFromString("");
    }
}

}  // namespace
