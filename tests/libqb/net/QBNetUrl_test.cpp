#include <gtest/gtest.h>

#include <string>

#include "QBLogCapture.h"
#include "QBNetUrl.h"

namespace {

TEST(QBNetUrlTest, HttpUrlSplit) {
    const struct {
        const char* url;
        bool ok;
        const char* protocol;
        const char* host;
        const char* path;
        const char* warning;
    } cases[] = {
        {"HTTPS://Host/a/b", true, "https://", "Host", "/a/b", nullptr},
        {"http://h:8080", true, "http://", "h:8080", "/", nullptr},
        {"http://user:pw@h:1/x?y", true, "http://", "user:pw@h:1", "/x?y", nullptr},
        {"http://h?q=/x", true, "http://", "h?q=", "/x", nullptr},
        {"http:///only/path", true, "http://", "", "/only/path", nullptr},
        {"ftp://h/x", false, "", "", "", "No valid HTTP protocol supplied in URL 'ftp://h/x'"},
        {"h/x", false, "", "", "", "No valid HTTP protocol supplied in URL"},
        {"http://", false, "", "", "", "No valid host supplied in URL 'http://'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QBLogCapture capture;
        std::string protocol, host = "old", path = "old";
        EXPECT_EQ(QBNet::httpUrlSplit(c.url, protocol, host, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_TRUE(capture.contains(c.warning));
            std::string shortHost = "old", shortPath = "old";
            EXPECT_FALSE(QBNet::httpUrlSplit(c.url, shortHost, shortPath));
            EXPECT_EQ(shortHost, "");
            EXPECT_EQ(shortPath, "");
        }
    }
}

TEST(QBNetUrlTest, HttpUrlOrigin) {
    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://h:8443/a?b", "https://h:8443"},
        {"http://h?x", "http://h"},
        {"http://h", "http://h"},
        {"h:80/path", "h:80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBNet::httpUrlOrigin(c.url), c.origin) << c.url;
    }
}

TEST(QBNetUrlTest, IsValidHttpUrl) {
    const struct {
        std::string url;
        bool valid;
        bool logs;
    } cases[] = {
        {"http://h/x", true, false},
        {"https://h", true, false},
        {"http://h/a\tb", false, false},
        {"http://h/a\nb", false, false},
        {std::string("http://h/a\0b", 12), false, false},
        {"http:///x", false, false},
        {"ftp://h/x", false, true},
        {"http://", false, true},
    };
    for (const auto& c : cases) {
        QBLogCapture capture;
        EXPECT_EQ(QBIsValidHttpUrl(c.url), c.valid) << c.url;
        EXPECT_EQ(!capture.lines().empty(), c.logs) << c.url;
    }
}

TEST(QBNetUrlTest, ProxyCredentialsAnswersAreFoundByExactName) {
    using R = QBNet::RequestProxyCredentialsResult;
    const struct {
        const char* name;
        const R* value;
    } cases[] = {
        {"Ok", &R::OK},  {"Error", &R::ERROR}, {"Canceled", &R::CANCELED},
        {"ok", nullptr}, {"OK", nullptr},      {"Cancelled", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::getByName(c.name), c.value) << c.name;
        if (c.value != nullptr) {
            EXPECT_EQ(c.value->toString(), c.name);
        }
    }
    EXPECT_EQ(R::lookupMap().size(), 3u);
}

}  // namespace
