// What another account's downloadFile leaves in a download that is not its own. The download's
// texts are its owner's (the credentials its origin asks for among them) and weigh on its owner: a
// call of another account (root's too) has the download keep none of its texts (cookies,
// credentials, referer, user agent, resume link and its name, API version), longer, as long,
// shorter or empty, and says so in the log, once a call; its numbers and flags are taken. The
// owner's own call, and any call on a download without an owner, is taken whole. Whatever another
// account sends, the owner's weight figure stays what it was.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIConfig.h"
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
const char* const kFirstQuery =
    "&cookiestring=sid%3D1234567890&basicauth=abcdefghij&queryauth=token%3D12345&apiversion=capi_1.7.1";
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

TEST_P(CLIAnotherAccountsOptionsCallTest, ALaterCallKeepsNoTextOfAnotherAccountInADownload) {
    const OptionsCase& c = GetParam();
    ASSERT_EQ(download(c.maker, kFirstQuery, kFirstHeaders), "null");
    std::shared_ptr<CLIFileAttributes> made = record();
    ASSERT_TRUE(made);
    std::optional<ScopedEnvironment> desktopUser;
    if (c.member == &QBFileAttributes::RESUME_URL || c.member == &QBFileAttributes::RESUME_FILENAME) {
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
    // One line a call names what was not kept, whose call it was and whose the download is.
    const std::string notKeeping = "Not keeping the ";
    EXPECT_EQ(log.count(notKeeping), anotherAccounts ? 1u : 0u);
    for (const QBLogCapture::Line& line : log.lines()) {
        if (line.text.find(notKeeping) != std::string::npos) {
            EXPECT_NE(line.text.find(c.member->toString()), std::string::npos) << line.text;
            EXPECT_NE(line.text.find(" for '" + made->getKey() +
                                     "': the download is another account's ('daemon'), which keeps its own."),
                      std::string::npos)
                << line.text;
        }
    }
    if (anotherAccounts) {
        // Nothing of the call weighs on the owner, nor on the caller, whose record it is not.
        EXPECT_EQ(weightOf(Who::OWNER), ownersBefore);
        EXPECT_EQ(weightOf(c.caller), callersBefore);
    } else if (c.maker == Who::OWNER && c.after.size() > c.before.size()) {
        EXPECT_GT(weightOf(Who::OWNER), ownersBefore) << "the owner's own longer text weighs on it";
    }
}

const std::string kCookie = "sid=1234567890";
const std::string kBasic = "abcdefghij";
const std::string kQueryAuth = "token=12345";
const std::string kAgent = "Player/1.0 (0123456789)";
const std::string kReferer = "http://127.0.0.1/pages/0123456789.html";
const std::string kResume = "http://127.0.0.1/" + text(20, 'r');
const std::string kApiVersion = "capi_1.7.1";

// Another account's call on the owner's download: none of its texts is kept.
OptionsCase notKept(const char* name, Who caller, std::string query, std::vector<std::string> headers,
                    const QBJsonDictionary::StringKey& member, std::string before) {
    return OptionsCase{.name = name,
                       .maker = Who::OWNER,
                       .caller = caller,
                       .query = std::move(query),
                       .headers = std::move(headers),
                       .member = &member,
                       .before = std::move(before),
                       .kept = false,
                       .after = ""};
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CLIAnotherAccountsOptionsCallTest,
    testing::Values(
        // Cookies: longer, as many bytes with a value that sorts after the owner's (of a cookie's
        // pieces, the one that sorts last wins the merge), one that sorts before, an empty one.
        notKept("AnotherAccountsNewCookie", Who::OTHER, "&cookiestring=other%3D1", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("AnotherAccountsLongCookie", Who::OTHER, "&cookiestring=sid%3D" + text(15000, 'c'), {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("AnotherAccountsCookieThatSortsAfter", Who::OTHER, "&cookiestring=sid%3D9876543210", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("AnotherAccountsCookieThatSortsBefore", Who::OTHER, "&cookiestring=sid%3D0000000000", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("AnotherAccountsEmptyCookie", Who::OTHER, "&cookiestring=", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("RootsLongerCookie", Who::ROOT, "&cookiestring=sid%3D12345678901", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        notKept("RootsCookieThatSortsAfter", Who::ROOT, "&cookiestring=sid%3D9876543210", {},
                QBFileAttributes::COOKIE_STRING, kCookie),
        // Credentials: longer, as long, shorter, empty.
        notKept("AnotherAccountsLongerBasicAuth", Who::OTHER, "&basicauth=" + text(11, 'b'), {},
                QBFileAttributes::BASIC_AUTH, kBasic),
        notKept("AnotherAccountsBasicAuthOfAsManyBytes", Who::OTHER, "&basicauth=" + text(10, 'b'), {},
                QBFileAttributes::BASIC_AUTH, kBasic),
        notKept("AnotherAccountsShorterBasicAuth", Who::OTHER, "&basicauth=b", {},
                QBFileAttributes::BASIC_AUTH, kBasic),
        notKept("AnotherAccountsEmptyBasicAuth", Who::OTHER, "&basicauth=", {}, QBFileAttributes::BASIC_AUTH,
                kBasic),
        notKept("RootsEmptyBasicAuth", Who::ROOT, "&basicauth=", {}, QBFileAttributes::BASIC_AUTH, kBasic),
        notKept("AnotherAccountsLongerQueryAuth", Who::OTHER, "&queryauth=token%3D" + text(3000, 'q'), {},
                QBFileAttributes::QUERY_AUTH, kQueryAuth),
        notKept("AnotherAccountsShorterQueryAuth", Who::OTHER, "&queryauth=t%3D1", {},
                QBFileAttributes::QUERY_AUTH, kQueryAuth),
        notKept("AnotherAccountsEmptyQueryAuth", Who::OTHER, "&queryauth=", {}, QBFileAttributes::QUERY_AUTH,
                kQueryAuth),
        // The call's head: referer and user agent.
        notKept("AnotherAccountsLongerReferer", Who::OTHER, "",
                {"Referer: http://127.0.0.1/pages/" + text(4000, 'p') + ".html"}, QBFileAttributes::REFERER,
                kReferer),
        notKept("AnotherAccountsRefererOfAsManyBytes", Who::OTHER, "",
                {"Referer: http://127.0.0.1/pages/9876543210.html"}, QBFileAttributes::REFERER, kReferer),
        notKept("AnotherAccountsLongerUserAgent", Who::OTHER, "",
                {"User-Agent: Player/1.0 (" + text(500, 'u') + ")"}, QBFileAttributes::APP_NAME, kAgent),
        notKept("AnotherAccountsShorterUserAgent", Who::OTHER, "", {"User-Agent: P/2"},
                QBFileAttributes::APP_NAME, kAgent),
        // A resume link and its name.
        notKept("RootsLongerResumeLink", Who::ROOT, "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(21, 's'),
                {}, QBFileAttributes::RESUME_URL, kResume),
        notKept("RootsResumeLinkOfAsManyBytes", Who::ROOT,
                "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(20, 's'), {}, QBFileAttributes::RESUME_URL,
                kResume),
        notKept("RootsResumeFileName", Who::ROOT,
                "&resumeurl=http%3A%2F%2F127.0.0.1%2F" + text(20, 'r') + "&resumefilename=o.lnk", {},
                QBFileAttributes::RESUME_FILENAME, "options.bin"),
        // The API version.
        notKept("AnotherAccountsApiVersion", Who::OTHER, "&apiversion=capi_9", {},
                QBFileAttributes::API_VERSION, kApiVersion),
        notKept("RootsApiVersion", Who::ROOT, "&apiversion=c", {}, QBFileAttributes::API_VERSION,
                kApiVersion),
        // The owner's own call is taken whole: longer texts weigh on it, and empty ones replace
        // what it had.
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
        OptionsCase{"TheOwnersEmptyBasicAuth",
                    Who::OWNER,
                    Who::OWNER,
                    "&basicauth=",
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    ""},
        OptionsCase{"TheOwnersShorterQueryAuth",
                    Who::OWNER,
                    Who::OWNER,
                    "&queryauth=t%3D1",
                    {},
                    &QBFileAttributes::QUERY_AUTH,
                    kQueryAuth,
                    true,
                    "t=1"},
        OptionsCase{"TheOwnersLongerReferer",
                    Who::OWNER,
                    Who::OWNER,
                    "",
                    {"Referer: http://127.0.0.1/pages/" + text(100, 'p') + ".html"},
                    &QBFileAttributes::REFERER,
                    kReferer,
                    true,
                    "http://127.0.0.1/pages/" + text(100, 'p') + ".html"},
        OptionsCase{"TheOwnersApiVersion",
                    Who::OWNER,
                    Who::OWNER,
                    "&apiversion=capi_9",
                    {},
                    &QBFileAttributes::API_VERSION,
                    kApiVersion,
                    true,
                    "capi_9"},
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
        OptionsCase{"AnAccountsEmptyBasicAuthOnADownloadWithoutOwner",
                    Who::UNKNOWN,
                    Who::OTHER,
                    "&basicauth=",
                    {},
                    &QBFileAttributes::BASIC_AUTH,
                    kBasic,
                    true,
                    ""}),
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
        EXPECT_EQ(kept->getString(QBFileAttributes::QUERY_AUTH), kQueryAuth) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::REFERER), kReferer) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::APP_NAME), kAgent) << url;
        EXPECT_EQ(kept->getString(QBFileAttributes::API_VERSION), kApiVersion) << url;
    }
}

// Another account's call with every text and its numbers and flags: the download keeps its
// owner's texts and takes the numbers and flags, and one line names the texts left out.
TEST_F(CLIAnotherAccountsOptionsTest, AnotherAccountsNumbersAndFlagsAreTakenAndItsTextsNamedOnce) {
    ASSERT_EQ(download(Who::OWNER, kFirstQuery, kFirstHeaders), "null");
    std::shared_ptr<CLIFileAttributes> made = record();
    ASSERT_TRUE(made);
    log.clear();
    EXPECT_EQ(download(Who::OTHER,
                       "&cookiestring=sid%3D9&basicauth=&queryauth=q%3D1&apiversion=capi_9&autopause=30"
                       "&checkcontentmd5&delayhttp=7",
                       {"Referer: http://127.0.0.1/r.html", "User-Agent: P/2"}),
              "null");
    EXPECT_EQ(made->getString(QBFileAttributes::COOKIE_STRING), kCookie);
    EXPECT_EQ(made->getString(QBFileAttributes::BASIC_AUTH), kBasic);
    EXPECT_EQ(made->getString(QBFileAttributes::QUERY_AUTH), kQueryAuth);
    EXPECT_EQ(made->getString(QBFileAttributes::REFERER), kReferer);
    EXPECT_EQ(made->getString(QBFileAttributes::APP_NAME), kAgent);
    EXPECT_EQ(made->getString(QBFileAttributes::API_VERSION), kApiVersion);
    EXPECT_EQ(made->calc64(QBFileAttributes::AUTO_PAUSE), 30);
    EXPECT_TRUE(made->test(QBFileAttributes::CHECK_CONTENT_MD5));
    EXPECT_EQ(made->calc64(QBFileAttributes::DELAY_HTTP), 7);
    EXPECT_EQ(log.count("Not keeping the "), 1u);
    EXPECT_TRUE(log.contains(
        "Not keeping the cookieString, basicAuth, queryAuth, referer, appName and apiVersion of " +
        callerOf(Who::OTHER).describe() + " for '" + made->getKey() +
        "': the download is another account's ('daemon'), which keeps its own."));
    // No value of the call's is in the log.
    EXPECT_FALSE(log.contains("q=1"));
    EXPECT_FALSE(log.contains("sid=9"));

    // A call that names no text leaves nothing to say.
    log.clear();
    EXPECT_EQ(download(Who::OTHER, "&autopause=40", {}), "null");
    EXPECT_EQ(made->calc64(QBFileAttributes::AUTO_PAUSE), 40);
    EXPECT_FALSE(log.contains("Not keeping the "));
}

// A call that makes another account's download anew for its caller (a reset it asks for, or the
// download's file gone) makes the caller a new download of its own, which keeps the call's texts:
// it weighs on the caller as one, and a caller without room for it is refused with its bound's
// answer, the owner's download left as it was.
TEST_F(CLIAnotherAccountsOptionsTest, AnotherAccountsCallThatMakesTheDownloadAnewWeighsAsItsNewDownload) {
    const std::string cache = client.dir.path() + "/cache";
    const std::string longTexts = "&basicauth=" + text(3000, 'b') + "&queryauth=q%3D" + text(3000, 'q');
    const struct {
        const char* name;
        std::string query;   // the other account's call, beside its long texts
        bool fileGone;       // the download's finished file is deleted before the call
    } roads[] = {{"a reset it asks for", "&resetdownload", false}, {"its file gone", "", true}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1572864);
        ASSERT_EQ(download(Who::OWNER, kFirstQuery, kFirstHeaders), "null");
        std::shared_ptr<CLIFileAttributes> made = record();
        ASSERT_TRUE(made);
        if (road.fileGone) {
            // Finished in the cache, its file deleted since.
            made->setString(QBFileAttributes::PATH, cache + "/options.bin");
            made->setString(QBFileAttributes::STATUS, "COMPLETE");
        }
        // The other account has room for what it holds and a few bytes more, not for a new
        // download that keeps its long texts.
        const int64_t others = weightOf(Who::OTHER);
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                      others + CLIAccountBounds::recordWeight(size_t{2000}));
        EXPECT_EQ(download(Who::OTHER, road.query + longTexts, {}),
                  "Too much kept for this account (at most " +
                      std::to_string(others + CLIAccountBounds::recordWeight(size_t{2000})) + " bytes).");
        EXPECT_EQ(record(), made) << "nothing changed";
        EXPECT_EQ(made->getString(QBFileAttributes::BASIC_AUTH), kBasic);
        EXPECT_EQ(weightOf(Who::OTHER), others);

        // With room, the download is the caller's, with its texts, and weighs on it. (A reset
        // makes it anew only where nobody else holds the record.)
        made.reset();
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1572864);
        EXPECT_EQ(download(Who::OTHER, road.query + longTexts, {}), "null");
        std::shared_ptr<CLIFileAttributes> anew = record();
        ASSERT_TRUE(anew);
        EXPECT_EQ(anew->getString(QBFileAttributes::OWNER), "bin");
        EXPECT_EQ(anew->getString(QBFileAttributes::BASIC_AUTH), text(3000, 'b'));
        EXPECT_EQ(weightOf(Who::OTHER) - others,
                  CLIAccountBounds::recordWeight(*anew->getData().getConstJsonObject()));
        ASSERT_TRUE(client.files.removeFile(anew, false));
    }
}

// Callers whose user ids have no account entry share one room, but each owns only its own
// downloads: another such caller's cookie is not kept in one of them.
TEST_F(CLIAnotherAccountsOptionsTest, AnotherUserWithoutAnEntryKeepsNoTextInADownloadNotItsOwn) {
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
    EXPECT_TRUE(log.contains("Not keeping the cookieString of uid 70001 for '" + made->getKey() +
                             "': the download is another account's ('uid 70000'), which keeps its own."));
    // Nor one of as many bytes whose value sorts after.
    EXPECT_TRUE(call(70001, "&cookiestring=a%3D2"));
    EXPECT_EQ(made->getString(QBFileAttributes::COOKIE_STRING), "a=1");
    // Its own longer cookie it keeps.
    EXPECT_TRUE(call(70000, "&cookiestring=b%3D2"));
    EXPECT_EQ(made->getString(QBFileAttributes::COOKIE_STRING), "a=1; b=2");
}

}  // namespace
