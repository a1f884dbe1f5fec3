// What another account's downloadFile leaves in a download that is not its own. The download's
// texts weigh on its owner: a call of another account (root's too) has the download keep each of
// its texts (cookies, as the record merges them; credentials; referer; user agent; resume link)
// only where it weighs no more than what the download has, and keep what it has of the rest,
// saying so in the log. The owner's own call, and any call on a download without an owner, is
// taken whole. Whatever another account sends, the owner's weight figure stays what it was.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "QBFileAttributes.h"
#include "QBJsonDictionary.h"
#include "QBPlatformSystemRoots.h"
#include "QBTestScopedEnvironment.h"

namespace {

// Who makes a call.
enum class Who { OWNER, OTHER, ROOT, UNKNOWN };

const char* describe(Who who) {
    switch (who) {
        case Who::OWNER:
            return "the owner";
        case Who::OTHER:
            return "another account";
        case Who::ROOT:
            return "root";
        case Who::UNKNOWN:
            return "an unknown caller";
    }
    return "?";
}

struct OptionsCase {
    const char* name;
    Who maker;                         // who asked for the download first (UNKNOWN: it has no owner)
    Who caller;                        // who calls downloadFile on it then
    std::string query;                 // the later call's further query text
    std::vector<std::string> headers;  // the later call's further head lines
    const QBJsonDictionary::StringKey* member;
    std::string before;  // what the download keeps of the member after the first call
    bool kept;           // whether the later call's text replaces it
    std::string after;   // what it keeps then, when kept
};

void PrintTo(const OptionsCase& c, std::ostream* out) {
    *out << c.name;
}

// The first call's texts: a cookie, credentials, a referer and a user agent of some length.
const char* const kFirstQuery = "&cookiestring=sid%3D1234567890&basicauth=abcdefghij&queryauth=token%3D12345";
const std::vector<std::string> kFirstHeaders = {"User-Agent: Player/1.0 (0123456789)",
                                                "Referer: http://127.0.0.1/pages/0123456789.html"};

std::string text(size_t bytes, char c) {
    return std::string(bytes, c);
}

class CLIAnotherAccountsOptionsTest : public CLIAPIRequestFixture {
protected:
    void SetUp() override {
        // (getpwnam's answer lives until its next call: each user id is taken at once.)
        const struct passwd* account = ::getpwnam("daemon");
        daemon = account != nullptr ? account->pw_uid : 0;
        account = ::getpwnam("bin");
        bin = account != nullptr ? account->pw_uid : 0;
        if (daemon == 0 || bin == 0) {
            GTEST_SKIP() << "needs the accounts daemon and bin";
        }
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }

    void TearDown() override {
        if (m_rootsSet) {
            qbplatform::resetSystemRoots();
        }
    }

    CLICaller callerOf(Who who) const {
        switch (who) {
            case Who::OWNER:
                return CLICaller::ofUser(daemon);
            case Who::OTHER:
                return CLICaller::ofUser(bin);
            case Who::ROOT:
                return CLICaller::ofUser(0);
            case Who::UNKNOWN:
                return CLICaller();
        }
        return CLICaller();
    }

    // downloadFile of the URL as that caller: its answer for the URL ("null" when accepted).
    std::string download(Who who, const std::string& query, const std::vector<std::string>& headers) {
        m_caller = callerOf(who);
        const auto call =
            run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + kUrl + query,
                kPort, headers);
        const std::unique_ptr<QBJsonObject> json = call->json();
        const QBJsonData* value = json ? json->get(kUrl) : nullptr;
        return value == nullptr || value->isNull() ? "null"
               : value->isString()                 ? value->asString()->getValue()
                                                   : "?";
    }

    std::shared_ptr<CLIFileAttributes> record() {
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, kUrl));
    }

    int64_t weightOf(Who who) {
        return client.files.accountLoad().of(CLIAccountKey::ofCaller(callerOf(who))).bytes;
    }

    static constexpr const char* kUrl = "http://127.0.0.1/options.bin";
    uid_t daemon = 0;
    uid_t bin = 0;
    // Whether the test named the system's roots (the desktop user's sources) for itself.
    bool m_rootsSet = false;
};

class CLIAnotherAccountsOptionsCallTest : public CLIAnotherAccountsOptionsTest,
                                          public testing::WithParamInterface<OptionsCase> {};

TEST_P(CLIAnotherAccountsOptionsCallTest, ALaterCallKeepsOnlyWhatWeighsNoMoreOnAnotherAccountsDownload) {
    const OptionsCase& c = GetParam();
    ASSERT_EQ(download(c.maker, kFirstQuery, kFirstHeaders), "null");
    std::shared_ptr<CLIFileAttributes> made = record();
    ASSERT_TRUE(made);
    std::optional<ScopedEnvironment> desktopUser;
    if (c.member == &QBFileAttributes::RESUME_URL) {
        // Only the desktop user's and root's calls make a resume link: the owner is the desktop
        // user (named by QB_DESKTOP_USER alone: no configured account, login sessions or
        // processes), and makes its own first.
        qbplatform::resetSystemRoots();
        m_rootsSet = true;
        client.dir.write("empty/.keep", "");
        qbplatform::setLoginSessionsFolder(client.dir.path() + "/empty");
        qbplatform::setProcRoot(client.dir.path() + "/empty");
        desktopUser.emplace("QB_DESKTOP_USER", "daemon");
        ASSERT_EQ(download(c.maker, "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(20, 'r'), {}), "null");
    }
    ASSERT_EQ(made->getString(*c.member), c.before) << "as the first call left it";
    const int64_t ownersBefore = weightOf(Who::OWNER);
    const int64_t callersBefore = weightOf(c.caller);
    log.clear();

    EXPECT_EQ(download(c.caller, c.query, c.headers), "null") << describe(c.caller);
    EXPECT_EQ(made->getString(*c.member), c.kept ? c.after : c.before);
    const bool anotherAccounts = c.maker == Who::OWNER && c.caller != Who::OWNER;
    const std::string refused = "Not keeping the " + c.member->toString() + " of ";
    EXPECT_EQ(log.contains(refused), !c.kept) << refused;
    if (!c.kept) {
        EXPECT_TRUE(log.contains(" for '" + made->getKey() +
                                 "': the download is another account's ('daemon'), on "
                                 "whose room it would weigh."));
    }
    if (anotherAccounts) {
        // Nothing of the call weighs on the owner (a shorter text kept weighs less), nor on the
        // caller, whose record it is not.
        if (c.kept && c.after.size() < c.before.size()) {
            EXPECT_LT(weightOf(Who::OWNER), ownersBefore);
        } else {
            EXPECT_EQ(weightOf(Who::OWNER), ownersBefore);
        }
        EXPECT_EQ(weightOf(c.caller), callersBefore);
    } else if (c.maker == Who::OWNER && c.kept) {
        EXPECT_GT(weightOf(Who::OWNER), ownersBefore) << "the owner's own longer text weighs on it";
    }
}

const std::string kCookie = "sid=1234567890";
const std::string kBasic = "abcdefghij";
const std::string kQueryAuth = "token=12345";
const std::string kAgent = "Player/1.0 (0123456789)";
const std::string kReferer = "http://127.0.0.1/pages/0123456789.html";
const std::string kResume = "http://127.0.0.1/" + text(20, 'r');

INSTANTIATE_TEST_SUITE_P(
    Calls, CLIAnotherAccountsOptionsCallTest,
    testing::Values(
        // Cookies, as the record merges them: a new name makes them longer, a new value of as many
        // bytes for the name it has does not (of a cookie's pieces, the one that sorts last wins).
        OptionsCase{"AnotherAccountsNewCookie",
                    Who::OWNER,
                    Who::OTHER,
                    "&cookiestring=other%3D1",
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsLongCookie",
                    Who::OWNER,
                    Who::OTHER,
                    "&cookiestring=sid%3D" + text(15000, 'c'),
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsCookieOfAsManyBytes",
                    Who::OWNER,
                    Who::OTHER,
                    "&cookiestring=sid%3D9876543210",
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    true,
                    "sid=9876543210"},
        OptionsCase{"RootsLongerCookie",
                    Who::OWNER,
                    Who::ROOT,
                    "&cookiestring=sid%3D12345678901",
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    false,
                    ""},
        // Credentials.
        OptionsCase{"AnotherAccountsLongerBasicAuth",
                    Who::OWNER,
                    Who::OTHER,
                    "&basicauth=" + text(11, 'b'),
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsBasicAuthOfAsManyBytes",
                    Who::OWNER,
                    Who::OTHER,
                    "&basicauth=" + text(10, 'b'),
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    text(10, 'b')},
        OptionsCase{"AnotherAccountsShorterBasicAuth",
                    Who::OWNER,
                    Who::OTHER,
                    "&basicauth=b",
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    "b"},
        OptionsCase{"AnotherAccountsLongerQueryAuth",
                    Who::OWNER,
                    Who::OTHER,
                    "&queryauth=token%3D" + text(3000, 'q'),
                    {},
                    &QBFileAttributes::QUERY_AUTH,
                    kQueryAuth,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsShorterQueryAuth",
                    Who::OWNER,
                    Who::OTHER,
                    "&queryauth=t%3D1",
                    {},
                    &QBFileAttributes::QUERY_AUTH,
                    kQueryAuth,
                    true,
                    "t=1"},
        // The call's head: referer and user agent.
        OptionsCase{"AnotherAccountsLongerReferer",
                    Who::OWNER,
                    Who::OTHER,
                    "",
                    {"Referer: http://127.0.0.1/pages/" + text(4000, 'p') + ".html"},
                    &QBFileAttributes::REFERER,
                    kReferer,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsRefererOfAsManyBytes",
                    Who::OWNER,
                    Who::OTHER,
                    "",
                    {"Referer: http://127.0.0.1/pages/9876543210.html"},
                    &QBFileAttributes::REFERER,
                    kReferer,
                    true,
                    "http://127.0.0.1/pages/9876543210.html"},
        OptionsCase{"AnotherAccountsLongerUserAgent",
                    Who::OWNER,
                    Who::OTHER,
                    "",
                    {"User-Agent: Player/1.0 (" + text(500, 'u') + ")"},
                    &QBFileAttributes::APP_NAME,
                    kAgent,
                    false,
                    ""},
        OptionsCase{"AnotherAccountsShorterUserAgent",
                    Who::OWNER,
                    Who::OTHER,
                    "",
                    {"User-Agent: P/2"},
                    &QBFileAttributes::APP_NAME,
                    kAgent,
                    true,
                    "P/2"},
        // A resume link.
        OptionsCase{"RootsLongerResumeLink",
                    Who::OWNER,
                    Who::ROOT,
                    "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(21, 's'),
                    {},
                    &QBFileAttributes::RESUME_URL,
                    kResume,
                    false,
                    ""},
        OptionsCase{"RootsResumeLinkOfAsManyBytes",
                    Who::OWNER,
                    Who::ROOT,
                    "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(20, 's'),
                    {},
                    &QBFileAttributes::RESUME_URL,
                    kResume,
                    true,
                    "http://127.0.0.1/" + text(20, 's')},
        // The owner's own call is taken whole, and weighs on it.
        OptionsCase{"TheOwnersLongerCookie",
                    Who::OWNER,
                    Who::OWNER,
                    "&cookiestring=sid%3D" + text(300, 'c'),
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    true,
                    "sid=" + text(300, 'c')},
        OptionsCase{"TheOwnersLongerBasicAuth",
                    Who::OWNER,
                    Who::OWNER,
                    "&basicauth=" + text(200, 'b'),
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    text(200, 'b')},
        OptionsCase{"TheOwnersLongerReferer",
                    Who::OWNER,
                    Who::OWNER,
                    "",
                    {"Referer: http://127.0.0.1/pages/" + text(100, 'p') + ".html"},
                    &QBFileAttributes::REFERER,
                    kReferer,
                    true,
                    "http://127.0.0.1/pages/" + text(100, 'p') + ".html"},
        // A download without an owner takes every call's texts.
        OptionsCase{"AnAccountsLongerCookieOnADownloadWithoutOwner",
                    Who::UNKNOWN,
                    Who::OTHER,
                    "&cookiestring=sid%3D" + text(300, 'c'),
                    {},
                    &QBFileAttributes::COOKIE_STRING,
                    kCookie,
                    true,
                    "sid=" + text(300, 'c')},
        OptionsCase{"AnAccountsLongerBasicAuthOnADownloadWithoutOwner",
                    Who::UNKNOWN,
                    Who::OTHER,
                    "&basicauth=" + text(200, 'b'),
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    text(200, 'b')}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// Another account's and root's calls, one after another, each with texts longer than the last
// (within what a call may name), on each of the owner's downloads: neither the owner's figure nor
// the caller's moves, and each download keeps the owner's texts.
TEST_F(CLIAnotherAccountsOptionsTest, AnotherAccountsCallsLeaveTheOwnersFigureAsItWas) {
    const std::vector<std::string> urls = {"http://127.0.0.1/a.bin", "http://127.0.0.1/b.bin",
                                           "http://127.0.0.1/c.bin"};
    const auto call = [&](Who who, const std::string& url, const std::string& query,
                          const std::vector<std::string>& headers = {}) {
        m_caller = callerOf(who);
        const auto made =
            run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + url + query, kPort,
                headers);
        return made->member(url);
    };
    for (const std::string& url : urls) {
        ASSERT_EQ(call(Who::OWNER, url, kFirstQuery, kFirstHeaders), "") << url << " accepted (null)";
    }
    const int64_t owners = weightOf(Who::OWNER);
    const int64_t others = weightOf(Who::OTHER);
    for (size_t bytes : {100u, 1000u, 2500u}) {
        for (const std::string& url : urls) {
            for (const Who who : {Who::OTHER, Who::ROOT}) {
                EXPECT_EQ(call(who, url,
                               "&cookiestring=c" + std::to_string(bytes) + "%3D" + text(bytes, 'c') +
                                   "&basicauth=" + text(bytes, 'b') + "&queryauth=q%3D" + text(bytes, 'q'),
                               {"Referer: http://127.0.0.1/" + text(bytes, 'r'),
                                "User-Agent: " + text(bytes, 'u')}),
                          "")
                    << describe(who) << " " << bytes << " " << url;
            }
        }
    }
    EXPECT_EQ(weightOf(Who::OWNER), owners);
    EXPECT_EQ(weightOf(Who::OTHER), others);
    for (const std::string& url : urls) {
        auto kept = client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->getString(QBFileAttributes::COOKIE_STRING), kCookie) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::BASIC_AUTH), kBasic) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::REFERER), kReferer) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::APP_NAME), kAgent) << url;
    }
}


// Callers whose user ids have no account entry share one room, but each owns only its own
// downloads: another such caller's longer cookie is not kept in one of them.
TEST_F(CLIAnotherAccountsOptionsTest, AnotherUserWithoutAnEntryKeepsNothingLongerInADownloadNotItsOwn) {
    const auto call = [&](uid_t uid, const std::string& query) {
        m_caller = CLICaller::ofUser(uid);
        const auto answer =
            run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + kUrl + query, kPort, {});
        const std::unique_ptr<QBJsonObject> json = answer->json();
        const QBJsonData* value = json ? json->get(kUrl) : nullptr;
        return value != nullptr && value->isNull();
    };
    ASSERT_TRUE(call(70000, "&cookiestring=a%3D1"));
    std::shared_ptr<CLIFileAttributes> made = record();
    ASSERT_TRUE(made);
    log.clear();
    EXPECT_TRUE(call(70001, "&cookiestring=b%3D" + text(3000, 'c')));
    EXPECT_EQ(made->getString(QBFileAttributes::COOKIE_STRING), "a=1");
    EXPECT_TRUE(log.contains("Not keeping the cookieString of "));
    // Its own longer cookie it keeps.
    EXPECT_TRUE(call(70000, "&cookiestring=b%3D2"));
    EXPECT_EQ(made->getString(QBFileAttributes::COOKIE_STRING), "a=1; b=2");
}

}  // namespace
