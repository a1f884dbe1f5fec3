/*
 * Table-driven checks of the URL helpers, each test walking an array of rows that pair an input
 * with its expected result. They cover cutting a URL into protocol, host and path, taking its
 * origin, judging whether it is valid, and resolving a redirect's location against a base. The
 * last test does the same for looking up proxy credentials answers by name. Where a helper reports
 * trouble through the log, a fresh capture per row checks both the presence and the absence of
 * output. The rows share no state, so one can be added or moved without touching the others.
 */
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
        // Text the log has to contain, which may be just part of the message; nullptr in rows that
        // succeed, where it is not read.
        const char* warning;
    } cases[] = {
        {"HTTPS://Host/a/b", true, "https://", "Host", "/a/b", nullptr},
        {"http://h:8080", true, "http://", "h:8080", "/", nullptr},
        {"http://user:pw@h:1/x?y", true, "http://", "user:pw@h:1", "/x?y", nullptr},
        {"http://h?q=/x", true, "http://", "h", "/?q=/x", nullptr},
        {"http://h/a?b#c/d", true, "http://", "h", "/a?b", nullptr},  // the fragment stays here
        {"http://h#c", true, "http://", "h", "/", nullptr},
        {"http://h/sm all.txt", true, "http://", "h", "/sm all.txt", nullptr},  // encoded on the way out
        {"http://[::1]:8080/x", true, "http://", "[::1]:8080", "/x", nullptr},
        {"http:///only/path", true, "http://", "", "/only/path", nullptr},
        {"ftp://h/x", false, "", "", "", "No valid HTTP protocol supplied in URL 'ftp://h/x'"},
        {"h/x", false, "", "", "", "No valid HTTP protocol supplied in URL"},
        {"http://", false, "", "", "", "No valid host supplied in URL 'http://'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Constructed per row, so that a warning from an earlier row cannot satisfy or spoil this
        // one.
        QBLogCapture capture;
        // Filled beforehand so that a successful split has to overwrite old contents, not append
        // to them or leave them.
        std::string protocol, host = "old", path = "old";
        EXPECT_EQ(QBNet::httpUrlSplit(c.url, protocol, host, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_TRUE(capture.contains(c.warning));
            // The overload without a protocol must fail on the same input and empty both outputs,
            // so a caller never goes on with a stale host or path.
            std::string shortHost = "old", shortPath = "old";
            EXPECT_FALSE(QBNet::httpUrlSplit(c.url, shortHost, shortPath));
            EXPECT_EQ(shortHost, "");
            EXPECT_EQ(shortPath, "");
        }
    }
}

// The origin ends at the first "/", "?" or "#" after the scheme, and an explicit port stays.
// Nothing is validated: "h:80/path" without a scheme gives "h:80", and an empty string gives an
// empty one.
TEST(QBNetUrlTest, HttpUrlOrigin) {
    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://h:8443/a?b", "https://h:8443"},
        {"http://h?x", "http://h"},
        {"http://h:81#frag", "http://h:81"},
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
        // Expected only for a wrong scheme or nothing after the scheme; the other refusals are
        // silent.
        bool logs;
    } cases[] = {
        {"http://h/x", true, false},
        {"https://h", true, false},
        {"http://h/a\tb", false, false},
        {"http://h/a\nb", false, false},
        {std::string("http://h/a\0b", 12), false, false},
        {"http:///x", false, false},
        {"http://?x=1", false, false},  // empty hosts
        {"http://#f", false, false},
        {"http://:80/x", false, false},
        {"http://user@/x", false, false},
        {"http://user:pw@h:1/x", true, false},
        {"http://h:1/x", true, false},
        {"http://h:65535", true, false},
        {"http://h:0/x", false, false},  // ports outside 1-65535 or not a number
        {"http://h:65536/x", false, false},
        {"http://h:-1/x", false, false},
        {"http://h:/x", false, false},
        {"http://h:8o/x", false, false},
        {"http://h:99999999999/x", false, false},
        {"http://h:80:81/x", false, false},
        {"http://[::1]/x", true, false},  // IPv6 literals in brackets
        {"http://[::1]:8080/x", true, false},
        {"http://[::1]:0/x", false, false},
        {"http://[::1/x", false, false},
        {"http://[]/x", false, false},
        {"http://[::1]x/x", false, false},
        {"ftp://h/x", false, true},
        {"http://", false, true},
    };
    for (const auto& c : cases) {
        QBLogCapture capture;
        EXPECT_EQ(QBIsValidHttpUrl(c.url), c.valid) << c.url;
        EXPECT_EQ(!capture.lines().empty(), c.logs) << c.url;
    }
}

// A redirect's Location against the URL asked for, as RFC 3986 resolves references (the examples
// of its section 5.4, normal and abnormal, from its base "http://a/b/c/d;p?q" with a port), and
// against an origin alone, which stands for its root. What comes back is the URL requested next:
// never with a fragment, which is no part of a request (the RFC's target keeps it).
TEST(QBNetUrlTest, ResolveLocation) {
    // Must outlive the table, whose rows keep its c_str() pointer. A relative location replaces
    // what follows the path's last slash: "../g" makes "/b/c/../g", which reduces to "/b/g".
    const std::string base = "http://a:8080/b/c/d;p?q";
    const struct {
        const char* base;
        const char* location;
        // Dot segments are removed from the path alone: "g?y/../x" keeps its query untouched.
        const char* resolved;
    } cases[] = {
        {base.c_str(), "g:h", "g:h"},
        {base.c_str(), "g", "http://a:8080/b/c/g"},
        {base.c_str(), "./g", "http://a:8080/b/c/g"},
        {base.c_str(), "g/", "http://a:8080/b/c/g/"},
        {base.c_str(), "/g", "http://a:8080/g"},
        {base.c_str(), "//g", "http://g"},
        {base.c_str(), "?y", "http://a:8080/b/c/d;p?y"},
        {base.c_str(), "g?y", "http://a:8080/b/c/g?y"},
        {base.c_str(), "#s", "http://a:8080/b/c/d;p?q"},
        {base.c_str(), "g#s", "http://a:8080/b/c/g"},
        {base.c_str(), "g?y#s", "http://a:8080/b/c/g?y"},
        {base.c_str(), ";x", "http://a:8080/b/c/;x"},
        {base.c_str(), "g;x?y#s", "http://a:8080/b/c/g;x?y"},
        {base.c_str(), "", "http://a:8080/b/c/d;p?q"},
        {base.c_str(), ".", "http://a:8080/b/c/"},
        {base.c_str(), "./", "http://a:8080/b/c/"},
        {base.c_str(), "..", "http://a:8080/b/"},
        {base.c_str(), "../g", "http://a:8080/b/g"},
        {base.c_str(), "../..", "http://a:8080/"},
        {base.c_str(), "../../g", "http://a:8080/g"},
        {base.c_str(), "../../../g", "http://a:8080/g"},
        {base.c_str(), "/./g", "http://a:8080/g"},
        {base.c_str(), "/../g", "http://a:8080/g"},
        {base.c_str(), "/./g/../h", "http://a:8080/h"},
        {base.c_str(), "g.", "http://a:8080/b/c/g."},
        {base.c_str(), "..g", "http://a:8080/b/c/..g"},
        {base.c_str(), "./../g", "http://a:8080/b/g"},
        {base.c_str(), "./g/.", "http://a:8080/b/c/g/"},
        {base.c_str(), "g/../h", "http://a:8080/b/c/h"},
        {base.c_str(), "g;x=1/../y", "http://a:8080/b/c/y"},
        {base.c_str(), "g?y/../x", "http://a:8080/b/c/g?y/../x"},
        {base.c_str(), "g#s/../x", "http://a:8080/b/c/g"},
        {base.c_str(), "http:g", "http:g"},
        // Absolute ones: their own scheme and host, their path without dot segments.
        {base.c_str(), "https://other/x", "https://other/x"},
        {base.c_str(), "HTTP://Other:81/x", "HTTP://Other:81/x"},
        {base.c_str(), "http://h/a/./b/../c#f", "http://h/a/c"},
        {base.c_str(), "http://h/a/b/c/./../../g", "http://h/a/g"},
        {base.c_str(), "https://h:8443/../../x/./", "https://h:8443/x/"},
        {base.c_str(), "http://h/a/..?q=/../x#f", "http://h/?q=/../x"},
        {base.c_str(), "http://u:p@h/a/b/..", "http://u:p@h/a/"},
        {base.c_str(), "http://h#f", "http://h"},
        {base.c_str(), "http://h?x#f/../y", "http://h?x"},
        {base.c_str(), "//g/./x/../y#s", "http://g/y"},
        {"http://h", "file.bin", "http://h/file.bin"},
        {"http://h", "/files/x.bin", "http://h/files/x.bin"},
        {"http://h:1/dir/", "x.bin", "http://h:1/dir/x.bin"},
        {"https://h/a/b?x=1#f", "c", "https://h/a/c"},
        {"https://h/a/b?x=1#f", "", "https://h/a/b?x=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBNet::resolveLocation(c.base, c.location), c.resolved) << c.base << " + " << c.location;
    }
}

TEST(QBNetUrlTest, ProxyCredentialsAnswersAreFoundByExactName) {
    using R = QBNet::RequestProxyCredentialsResult;
    const struct {
        const char* name;
        // Compared by address, so the lookup has to return the shared constant itself, not an
        // equal copy; nullptr means no such name.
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
    // Catches an answer added to the map without a row above.
    EXPECT_EQ(R::lookupMap().size(), 3u);
}

}  // namespace
