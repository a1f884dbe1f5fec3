/*
 * Exercises the lookup that turns a host name into a cached verdict by asking a content server. In
 * the network tests a first getDomainValidity opens the question and returns UNKNOWN, the sockets
 * are waited on until nothing is pending, and a further lookup reads the verdict. The policy
 * server's list of requests shows how often the network was used, and the captured log shows the
 * validity and lifetime that were stored. Tests of expiry and of the cache bound move a test clock
 * instead of sleeping, and some store verdicts directly with setDomainValidity. Tests that point
 * QZE_OVERRIDE_CONTENT_SERVER at another address set it back at their end, so later steps must not
 * rely on the changed value.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../shell/CLIRegistryTestSupport.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLIValidDomains.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetWait.h"
#include "QBTestLoopback.h"
#include "QBTestPolicyServer.h"
#include "QBTestProxy.h"
#include "QBTimeTestClock.h"

namespace {

using Validity = CLIValidDomains::DomainValidity;

constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";

// The max-age becomes the lifetime of the verdict: yes(60) makes a host valid for 60 seconds,
// while yes(0) is judged invalid.
std::string yes(int maxAge) {
    return QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=" + std::to_string(maxAge)});
}

// The tests read a stored lifetime only from this log line, so it must match the logged wording
// exactly.
std::string entryLine(const std::string& domain, const std::string& validity, int64_t seconds) {
    return "Entry for domain '" + domain + "' added to valid domain cache with validity '" + validity +
           "' and expiration in " + std::to_string(seconds) + " seconds.";
}

// The registry fixture gives the proxy manager a user whose Internet settings the test writes
// (none: a direct connection).
class CLIValidDomainsTest : public CLIRegistryTestFixture {
protected:
    // The body runs after all members are built, so m_domains already refers to m_global when the
    // id is stored; the first test expects that id in the request.
    CLIValidDomainsTest() {
        // Lets every level of the CLI_VALID_DOMAINS channel through and only warnings and above
        // from the others; the tests look for lines of that channel that need not be warnings.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_VALID_DOMAINS,*");
        m_global.setString(CLIGlobalData::GUID, kGuid);
    }

    // Waits on the pending verifications' sockets and updates until none is pending (bounded).
    bool settle() {
        // The limit runs on the steady clock, which a QBTimeTestClock in the test does not move,
        // so the loop ends even when test time stands still.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_domains.getPendingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            // The brokers are fetched anew in each round because update may have finished some of
            // them.
            QBNetWait({}, {}, m_domains.getPendingBrokers(), {}, 20000);
            m_domains.update();
        }
        // False means that the ten seconds ran out with a question still open.
        return m_domains.getPendingCount() == 0;
    }

    // Asks about a new domain and waits for the content server's answer.
    void verify(const std::string& domain) {
        // Needs a domain without a usable verdict: a live one would be returned in place of
        // UNKNOWN. A failed ASSERT leaves only this helper, so the calling test goes on with its
        // next line.
        ASSERT_EQ(m_domains.getDomainValidity(domain), CLIValidDomains::UNKNOWN);
        ASSERT_TRUE(settle());
    }

    // Hands back the same object, so that the defaults are in m_config before m_global is
    // constructed from it.
    static QBJsonLockingData& withDefaults(QBJsonLockingData& config) {
        CLIConfig::setDefaults(config);
        return config;
    }

    // The order matters: each of the later members takes references to earlier ones. Destruction
    // runs backwards, so m_domains goes first, while the configuration, the proxy manager and the
    // policy server still exist.
    QBTestPolicyServer m_policy;
    QBLogCapture m_log;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{withDefaults(m_config)};
    CLIProxyManager m_proxyManager{m_config, m_global};
    CLIValidDomains m_domains{m_global, m_config, m_proxyManager};
};

// The answer is registered in lower case and asked for in mixed case; the Host line, the log and
// the cache must all use the one lower-cased name.
TEST_F(CLIValidDomainsTest, AsksTheContentServerAboutTheLowerCasedHost) {
    m_policy.setAnswer("example.com", yes(3600));
    verify("Example.COM");

    const std::vector<std::string> requests = m_policy.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // request's first line.
    EXPECT_EQ(request.rfind("HEAD /marrowgate.policy HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nhost:example.com\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find(m_policy.server()), std::string::npos)
        << "the content server's name is not the Host";
    EXPECT_NE(request.find(std::string("\r\nx-marrowgate-clientguid:") + kGuid + "\r\n"), std::string::npos);
    EXPECT_EQ(request.find("user-agent"), std::string::npos) << request;
    EXPECT_TRUE(m_log.contains("Domain 'example.com' not found in cache, initiating new request to Drevik."));
    EXPECT_TRUE(m_log.contains(entryLine("example.com", "valid", 3600)));

    // Every spelling of the host reads the one cached verdict without asking again.
    for (const char* spelling : {"example.com", "EXAMPLE.com", "Example.COM"}) {
        EXPECT_EQ(m_domains.getDomainValidity(spelling), CLIValidDomains::VALID) << spelling;
    }
    EXPECT_EQ(m_policy.requests().size(), 1u);
    EXPECT_EQ(m_domains.getPendingCount(), 0u);
}

// A verdict is valid only for a 200 whose Cache-Control value starts with a positive max-age. The
// other answers in the table give an invalid verdict with the configured lifetime, here the
// default of 600 seconds.
TEST_F(CLIValidDomainsTest, JudgesEachAnswer) {
    const std::string authoritative = "Error: An authoritative response from q731 for domain '";
    struct Case {
        const char* domain;
        std::string answer;
        Validity validity;
        int64_t seconds;
        std::string logged;  // a fragment of the verdict's log line ("" for none)
    };
    // The max-age is matched in either case (MAX-AGE=45 gives 45) and capped at MAX_AGE_LIMIT_SEC.
    // Of two header lines with 60 and 120 the verdict gets 120. In "public, max-age=60" the
    // directive is not first, so it does not count. All rows can be pending at once, so the table
    // must not outgrow MAX_PENDING, beyond which a new host is answered FAILED.
    const std::vector<Case> cases = {
        {"hour.test", yes(3600), CLIValidDomains::VALID, 3600, ""},
        {"two-lines.test",
         QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=60", "Cache-Control: max-age=120"}),
         CLIValidDomains::VALID, 120, ""},
        {"upper.test", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: MAX-AGE=45"}),
         CLIValidDomains::VALID, 45, ""},
        {"huge.test", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=99999999999999"}),
         CLIValidDomains::VALID, CLIValidDomains::MAX_AGE_LIMIT_SEC, ""},
        {"not-first.test", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: public, max-age=60"}),
         CLIValidDomains::INVALID, 600, "didn't contain the required header!"},
        {"zero.test", yes(0), CLIValidDomains::INVALID, 600, "didn't contain the required header!"},
        {"bare.test", QBTestPolicyServer::answer(200, "OK"), CLIValidDomains::INVALID, 600,
         "didn't contain the required header! Response was 'HTTP/1.1 200 OK"},
        {"stranger.test", QBTestPolicyServer::answer(400, "Bad Request"), CLIValidDomains::INVALID, 600,
         authoritative + "stranger.test' returned 400. Non-Ovrane domain!"},
        {"unauthorized.test", QBTestPolicyServer::answer(401, "Unauthorized"), CLIValidDomains::INVALID, 600,
         "Setting invalid domain due to non-authorized domain."},
        {"forbidden.test", QBTestPolicyServer::answer(403, "Forbidden"), CLIValidDomains::INVALID, 600,
         "Setting invalid domain due to non-authorized domain."},
        {"precondition.test", QBTestPolicyServer::answer(412, "Precondition Failed"),
         CLIValidDomains::INVALID, 600, "Setting invalid domain due to failed precondition."},
        {"moved.test", QBTestPolicyServer::answer(302, "Found", {"Location: https://elsewhere.test/"}),
         CLIValidDomains::INVALID, 600, authoritative + "moved.test' returned 'HTTP/1.1 302 Found'"},
        {"missing.test", QBTestPolicyServer::answer(404, "Not Found"), CLIValidDomains::INVALID, 600,
         authoritative + "missing.test' returned 'HTTP/1.1 404 Not Found'"},
        {"not-modified.test", QBTestPolicyServer::answer(304, "Not Modified"), CLIValidDomains::INVALID, 600,
         authoritative + "not-modified.test' has an unexpected form: 'HTTP/1.1 304 Not Modified"},
        {"broken.test", QBTestPolicyServer::answer(500, "Internal Server Error"), CLIValidDomains::INVALID,
         600, authoritative + "broken.test' has an unexpected form: 'HTTP/1.1 500"},
    };
    // All questions go out in one pass and are answered in whatever order the server takes them.
    for (const Case& c : cases) {
        // The answer has to be in place before the lookup, which starts the request.
        m_policy.setAnswer(c.domain, c.answer);
        ASSERT_EQ(m_domains.getDomainValidity(c.domain), CLIValidDomains::UNKNOWN) << c.domain;
    }
    ASSERT_TRUE(settle());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string text = CLIValidDomains::domainValidityToString(c.validity);
        EXPECT_TRUE(m_log.contains(entryLine(c.domain, text, c.seconds)));
        if (!c.logged.empty()) {
            EXPECT_TRUE(m_log.contains(c.logged));
        }
        EXPECT_EQ(m_domains.getDomainValidity(c.domain), c.validity);
    }
    // One request for each row: reading the verdicts in the loop above came from the cache.
    EXPECT_EQ(m_policy.requests().size(), cases.size());
}

// On the test clock short.test lives 60 seconds and refused.test 90. Both hold at 59; at 61 only
// the first has expired and is asked again, the third request; at 91 the second follows, the
// fourth.
TEST_F(CLIValidDomainsTest, CachedVerdictsHoldUntilTheyExpire) {
    // Created before the first lookup, so that the expiry times are reckoned from test time.
    QBTimeTestClock clock(1000000000000LL);
    // Replaces the default lifetime of invalid verdicts, and must be set before the refusal
    // arrives; the log line below then shows 90.
    m_config.setDouble(CLIConfig::ValidDomainsInvalidTimeoutSec.toString(), 90);
    m_policy.setAnswer("short.test", yes(60));
    m_policy.setAnswer("refused.test", QBTestPolicyServer::answer(400, "Bad Request"));
    verify("short.test");
    verify("refused.test");
    EXPECT_TRUE(m_log.contains(entryLine("refused.test", "invalid", 90)));

    clock.advanceSeconds(59);
    EXPECT_EQ(m_domains.getDomainValidity("short.test"), CLIValidDomains::VALID);
    EXPECT_EQ(m_domains.getDomainValidity("refused.test"), CLIValidDomains::INVALID);
    EXPECT_EQ(m_policy.requests().size(), 2u);

    clock.advanceSeconds(2);
    // The UNKNOWN that verify insists on shows that the expired verdict is no longer handed out.
    verify("short.test");
    EXPECT_TRUE(m_log.contains("Valid domain entry for 'short.test' with validity 'valid' expired."));
    EXPECT_EQ(m_domains.getDomainValidity("refused.test"), CLIValidDomains::INVALID);
    EXPECT_EQ(m_policy.requests().size(), 3u);

    // The new verdict for short.test, made at 61 seconds, does not prolong the one for
    // refused.test.
    clock.advanceSeconds(30);
    verify("refused.test");
    EXPECT_EQ(m_policy.requests().size(), 4u);
}

// Pages may name any number of hosts: the verdicts kept are bounded; when the cache is full the
// expired verdicts go first, then the one that expires soonest.
TEST_F(CLIValidDomainsTest, TheCacheKeepsABoundedNumberOfVerdicts) {
    QBTimeTestClock clock(1000000000000LL);
    const size_t limit = CLIValidDomains::MAX_CACHE_ENTRIES;
    m_domains.setDomainValidity("expired.test", CLIValidDomains::VALID, 10);
    m_domains.setDomainValidity("soonest.test", CLIValidDomains::VALID, 100);
    // Starts at 2 because two entries are already stored, which brings the count to exactly the
    // limit.
    for (size_t i = 2; i < limit; ++i) {
        m_domains.setDomainValidity("host" + std::to_string(i) + ".test", CLIValidDomains::INVALID, 1000);
    }
    ASSERT_EQ(m_domains.getCacheCount(), limit);
    // At 11 seconds expired.test, with its 10, has run out, while soonest.test still has 89
    // seconds and the other hosts 989.
    clock.advanceSeconds(11);
    m_log.clear();
    m_domains.setDomainValidity("new1.test", CLIValidDomains::VALID, 1000);
    EXPECT_EQ(m_domains.getCacheCount(), limit);
    EXPECT_EQ(m_domains.getDomainValidity("soonest.test"), CLIValidDomains::VALID) << "the expired one went";
    // No expired entry is left to remove now, so the live one with the least time left,
    // soonest.test, has to go.
    m_domains.setDomainValidity("new2.test", CLIValidDomains::VALID, 1000);
    EXPECT_EQ(m_domains.getCacheCount(), limit);
    EXPECT_TRUE(m_log.contains("entries; dropping the one for 'soonest.test', which expires first."));
    // Replacing a verdict that is kept drops nothing.
    m_domains.setDomainValidity("host2.test", CLIValidDomains::VALID, 1000);
    EXPECT_EQ(m_domains.getCacheCount(), limit);
    for (const char* kept : {"new1.test", "new2.test", "host2.test", "host3.test"}) {
        SCOPED_TRACE(kept);
        // A host that had been dropped would answer UNKNOWN here and be asked about anew.
        EXPECT_NE(m_domains.getDomainValidity(kept), CLIValidDomains::UNKNOWN);
    }
}

// Only so many verifications are under way at a time; a further host gets a clear failure at
// once instead of one more connection, and hosts already asked about keep waiting.
TEST_F(CLIValidDomainsTest, VerificationsUnderWayAreBounded) {
    // The test never accepts or answers on this socket, so the verifications sent to it stay open.
    uint16_t port = 0;
    const int silent = qbtest::listenLoopback(port);
    ASSERT_GE(silent, 0);
    ::setenv("QZE_OVERRIDE_CONTENT_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    // None of them ends while the test runs, however slowly the machine takes the calls (the
    // broker's own limit is a minute).
    m_domains.setSocketTimeoutUsec(3600LL * 1000000);
    for (size_t i = 0; i < CLIValidDomains::MAX_PENDING; ++i) {
        ASSERT_EQ(m_domains.getDomainValidity("host" + std::to_string(i) + ".test"), CLIValidDomains::UNKNOWN);
    }
    ASSERT_EQ(m_domains.getPendingCount(), CLIValidDomains::MAX_PENDING);
    // The refusal is immediate and is not counted as pending, as the unchanged count below shows.
    EXPECT_EQ(m_domains.getDomainValidity("one-more.test"), CLIValidDomains::FAILED);
    EXPECT_TRUE(m_log.contains("Already " + std::to_string(CLIValidDomains::MAX_PENDING) +
                               " domain verifications under way; not verifying 'one-more.test' now."));
    EXPECT_EQ(m_domains.getPendingCount(), CLIValidDomains::MAX_PENDING);
    // The limit applies to new hosts only: one already pending still answers UNKNOWN, not FAILED.
    EXPECT_EQ(m_domains.getDomainValidity("host0.test"), CLIValidDomains::UNKNOWN);
    ::setenv("QZE_OVERRIDE_CONTENT_SERVER", m_policy.server().c_str(), 1);
    ::close(silent);
}

TEST_F(CLIValidDomainsTest, LookupsOfAPendingHostShareOneRequest) {
    // The answer waits long enough for both lookups to find the question still open.
    QBTestHttpServer::Reply slow;
    slow.pieces.push_back(yes(600));
    slow.pauseMs = 300;
    m_policy.setAnswer("shared.test", slow);
    EXPECT_TRUE(m_domains.getPendingBrokers().empty());
    EXPECT_EQ(m_domains.getDomainValidity("shared.test"), CLIValidDomains::UNKNOWN);
    // Another spelling of the same host joins the open question, so the pending count stays at
    // one.
    EXPECT_EQ(m_domains.getDomainValidity("SHARED.test"), CLIValidDomains::UNKNOWN);
    EXPECT_EQ(m_domains.getPendingCount(), 1u);
    EXPECT_EQ(m_domains.getPendingBrokers().size(), 1u) << "the pending socket is in the owner's wait";
    EXPECT_TRUE(m_log.contains("Domain 'shared.test' is already being verified with Drevik."));

    // A lookup that finds the answer arrived finishes the verification and reads its verdict at once.
    Validity seen = CLIValidDomains::UNKNOWN;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen == CLIValidDomains::UNKNOWN && std::chrono::steady_clock::now() < deadline) {
        // This loop does not call update, so the lookup itself has to take in the answer. If none
        // comes within ten seconds, seen stays UNKNOWN and the check after the loop fails.
        QBNetWait({}, {}, m_domains.getPendingBrokers(), {}, 20000);
        seen = m_domains.getDomainValidity("shared.test");
    }
    EXPECT_EQ(seen, CLIValidDomains::VALID);
    EXPECT_EQ(m_domains.getDomainValidity("Shared.Test"), CLIValidDomains::VALID);
    EXPECT_EQ(m_policy.requests().size(), 1u);
    EXPECT_EQ(m_domains.getPendingCount(), 0u);
    EXPECT_TRUE(m_domains.getPendingBrokers().empty());
}

// The question goes through the proxy that the user's settings name at the time it is asked.
TEST_F(CLIValidDomainsTest, AsksThroughTheConfiguredProxy) {
    QBTestProxy proxy;
    // The proxy grants every tunnel, so the question can travel on to the policy server.
    proxy.setHandler([](const QBTestProxy::Request&) { return QBTestProxy::connectEstablished(); });
    setManualProxy(proxy.endpoint());
    // Has to come after the settings are written and before the lookup, so that the manager knows
    // the proxy when the question is asked.
    ASSERT_TRUE(m_proxyManager.refreshProxyServer());
    m_policy.setAnswer("proxied.test", yes(60));
    verify("proxied.test");
    EXPECT_EQ(m_domains.getDomainValidity("proxied.test"), CLIValidDomains::VALID);
    const std::vector<QBTestProxy::Request> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The tunnel leads to the content server; the host being asked about appears only in the
    // request sent through it.
    EXPECT_EQ(seen[0].destination, m_policy.server()) << seen[0].bytes;
    ASSERT_EQ(m_policy.requests().size(), 1u);
    EXPECT_NE(m_policy.requests()[0].find("\r\nhost:proxied.test\r\n"), std::string::npos);

}

// A verification that gets no answer is reported once; the next lookup asks again.
TEST_F(CLIValidDomainsTest, FailedVerificationIsReportedOnceThenRetried) {
    // Opening a listening socket and closing it at once yields a port on which a connection is
    // refused, as long as no other process takes it.
    uint16_t closedPort = 0;
    ::close(qbtest::listenLoopback(closedPort));
    struct Case {
        const char* name;
        std::string server;  // the content server to use
    };
    const std::vector<Case> cases = {
        {"refused connection", "127.0.0.1:" + std::to_string(closedPort)},
        {"silent server", m_policy.server()},
    };
    m_policy.setAnswer("quiet.test", QBTestHttpServer::silent(2000));
    // 0.3 seconds, so that the silent server's case ends well within the ten seconds that settle
    // allows.
    m_domains.setSocketTimeoutUsec(300000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("QZE_OVERRIDE_CONTENT_SERVER", c.server.c_str(), 1);
        // The count of new requests further down must cover this case alone.
        m_log.clear();
        // Succeeds although the verification fails, since it waits only until nothing is pending.
        verify("quiet.test");
        EXPECT_TRUE(m_log.contains(
            "Failed in contacting q731 Drevik for verification of domain 'quiet.test', proxy: ''"));
        EXPECT_TRUE(m_log.contains(entryLine("quiet.test", "failed", 0)));
        // The failure is stored with a lifetime of 0 seconds and is still handed out once. That
        // lookup expires it, so the next one opens a new question; with the one from verify this
        // makes two requests for the case.
        EXPECT_EQ(m_domains.getDomainValidity("quiet.test"), CLIValidDomains::FAILED);
        EXPECT_TRUE(
            m_log.contains("Reporting domain verification failure for 'quiet.test' and expiring the entry."));
        EXPECT_EQ(m_domains.getDomainValidity("quiet.test"), CLIValidDomains::UNKNOWN);
        EXPECT_EQ(m_log.count("Domain 'quiet.test' not found in cache, initiating new request to Drevik."),
                  2u);
        // The retry has to end and its failure has to be collected, or verify in the next case
        // would not get UNKNOWN.
        ASSERT_TRUE(settle());
        (void)m_domains.getDomainValidity("quiet.test");  // hands out the second failure
    }
    ::setenv("QZE_OVERRIDE_CONTENT_SERVER", m_policy.server().c_str(), 1);
}

// A failure is handed out only within ValidDomainsFailureTimeoutMsec after it was recorded.
TEST_F(CLIValidDomainsTest, StaleFailureStartsANewVerification) {
    QBTimeTestClock clock(1000000000000LL);
    m_policy.setAnswer("late.test", yes(60));
    m_domains.setDomainValidity("late.test", CLIValidDomains::FAILED, 0);
    // One microsecond more than 10,000 milliseconds, which takes the failure just out of the
    // default window.
    clock.advanceUsec(10000LL * 1000 + 1);
    // If the old failure were still handed out, the check for UNKNOWN in verify would fail.
    verify("late.test");
    EXPECT_EQ(m_domains.getDomainValidity("late.test"), CLIValidDomains::VALID);
}

// Only plain host names reach the content server: anything else could rewrite the request's
// head or be cached under a verdict about another name.
TEST_F(CLIValidDomainsTest, RefusesNamesThatAreNotHostNames) {
    struct Case {
        std::string domain;
        std::string shown;  // as the warning shows it
    };
    // The name with a NUL is built with its length of 9, since a plain literal would end after
    // "nul". The last name, at 254 characters, is one longer than the limit.
    const std::vector<Case> cases = {
        {"evil.test\r\nX-Injected: 1", "evil.test\\r\\nX-Injected: 1"},
        {"two words.test", "two words.test"},
        {"user@host.test", "user@host.test"},
        {"host.test/path", "host.test/path"},
        {"host.test?x=1", "host.test?x=1"},
        {std::string("nul\0.test", 9), "nul\\x00.test"},
        {"caf\xc3\xa9.test", "caf\\xc3\\xa9.test"},
        {std::string(254, 'a'), std::string(254, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The refusal comes from the lookup itself, so there is nothing to settle.
        EXPECT_EQ(m_domains.getDomainValidity(c.domain), CLIValidDomains::INVALID);
        EXPECT_TRUE(m_log.contains("Refusing to verify domain '" + c.shown + "': not a host name"));
    }
    // An empty name is invalid too, but gets a warning of its own.
    EXPECT_EQ(m_domains.getDomainValidity(""), CLIValidDomains::INVALID);
    EXPECT_TRUE(m_log.contains("Empty domain validation requested!"));
    EXPECT_EQ(m_domains.getPendingCount(), 0u);
    EXPECT_TRUE(m_policy.requests().empty());
    // Refused names leave no cache entry either, so they take no room from real verdicts.
    EXPECT_FALSE(m_log.contains("Entry for domain"));

    // 253 characters is the longest name accepted, even without a dot; hyphens, underscores and
    // capitals are allowed.
    EXPECT_TRUE(CLIValidDomains::isHostName(std::string(253, 'a')));
    EXPECT_TRUE(CLIValidDomains::isHostName("cdn-1.Edge_2.example.com"));
    // A number outside the enumeration gives a fixed text and a logged message.
    EXPECT_EQ(CLIValidDomains::domainValidityToString(7), "error");
    EXPECT_TRUE(m_log.contains("Unknown DomainValidity reached!"));
}

}  // namespace
