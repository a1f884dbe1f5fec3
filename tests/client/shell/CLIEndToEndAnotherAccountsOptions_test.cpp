// The real service end to end (through the service host, nginx on loopback as the origin, every call
// from a socket of the account it models): another account's downloadFile calls with long options
// on an account's downloads spend nothing of that account. mail asks for a cache download whose
// origin renews its X-Marrowgate-Auth one byte longer at each answer (paused and resumed by mail, so
// that it keeps a token and its next answer comes later), and for cache downloads that come slowly;
// daemon then calls downloadFile on each of them with a cookie string of 15,000 bytes, a long
// referer and credentials, and each call is answered as before. news asks for the same downloads
// and gets no such calls: it is the control. Then mail's downloads run on and end COMPLETE (the
// renewed token kept, not PAUSED for a credential that could not be kept), daemon's cookie,
// referer and credentials never reach mail's origins, mail may add as many downloads as news before
// its weight bound refuses one, and a restart sets nothing of mail's aside.
//
// Another account's texts of every kind, on one running download whose origin asks for its owner's
// credential, keep none: mail's download of the "locked" location runs on, each request with mail's
// credentials and none of the callers', through a table of daemon's, the desktop user's and root's
// calls (empty, as long or own credentials and cookies, a referer, a user agent, a resume link, an
// API version); mail's own call still changes them. And an API version of mail's own that its
// bound cuts through a character is cut before it: the state, with the reports that carry the
// version, stays valid UTF-8 through a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBString.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTestService.h"

namespace {
namespace anotheraccountsoptions {

using namespace std::chrono_literals;

constexpr size_t kFileSize = 32 << 10;
// Room for some forty downloads of short URLs (each weighs some 4.7 to 5 KB), and for what one of
// daemon's calls would add to a download (its texts' weight) many times over: were it charged to
// daemon, each call would fit in daemon's room, while all of them together exceed mail's.
constexpr int64_t kBound = 200000;
constexpr const char* kRefusal = "Too much kept for this account (at most 200000 bytes).";
constexpr int kSlowDownloads = 4;

// daemon's texts: each longer than anything mail's downloads keep, all together within what one
// call may name (MaxKeptTextBytesPerDownload).
const std::string kDaemonsCookie = "dsid=" + std::string(14995, 'c');
const std::string kDaemonsReferer = "http://127.0.0.1/daemon-page/" + std::string(400, 'r');
const std::string kDaemonsBasicAuth = std::string(300, 'b');

// An origin of one file whose every answer carries an X-Marrowgate-Auth one byte longer than the
// last, the first 17 bytes. The first two requests (a download's first byte, then its whole file)
// are answered at once; every later answer is held until the origin is opened (bounded). The body
// of a GET comes in pieces, so that the download runs for a while.
class RenewingOrigin {
public:
    explicit RenewingOrigin(std::string content) : m_content(std::move(content)) {
        m_server.setHandler([this](const std::string& request) {
            const int answer = ++m_answers;
            if (answer > 2) {
                std::unique_lock<std::mutex> lock(m_lock);
                m_opened.wait_for(lock, 60s, [this] { return m_open; });
            }
            QBTestHttpServer::Reply reply =
                QBTestHttpServer::fileReply(request, m_content, {"X-Marrowgate-Auth: " + token(answer)});
            if (request.rfind("GET ", 0) == 0 && request.find("Range: bytes=0-0\r\n") == std::string::npos) {
                // The first GET slowly enough to be paused however busy the machine, the next ones
                // in a second or so.
                const size_t pieceBytes = answer == 2 ? 1024 : 4096;
                const std::string whole = reply.pieces.front();
                reply.pieces.clear();
                for (size_t at = 0; at < whole.size(); at += pieceBytes) {
                    reply.pieces.push_back(whole.substr(at, pieceBytes));
                }
                reply.pauseMs = answer == 2 ? 500 : 100;
            }
            return reply;
        });
    }
    ~RenewingOrigin() { open(); }

    void open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_opened.notify_all();
    }
    std::string url(const std::string& path) const { return m_server.url(path); }
    std::vector<std::string> requests() const { return m_server.requests(); }
    int answers() const { return m_answers; }
    // The token of the answer of that number (1: the first).
    static std::string token(int answer) { return "t" + std::string(16 + answer - 1, 'x'); }

private:
    const std::string m_content;
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = false;
    std::atomic<int> m_answers{0};
    QBTestHttpServer m_server;
};

// One account's downloads: the renewing one and the slow ones.
struct AccountsDownloads {
    explicit AccountsDownloads(std::string name) : account(std::move(name)) {}
    std::string account;
    std::unique_ptr<RenewingOrigin> renewing = nullptr;
    std::string renewingUrl = "";
    std::vector<std::string> slow = {};
    std::vector<std::string> all() const {
        std::vector<std::string> urls = slow;
        urls.push_back(renewingUrl);
        return urls;
    }
};

// mail's credentials at the "locked" location: basic auth (base64 of "mail1:one", and of
// "mail2:two" that mail's own later call gives), a query credential and a cookie. Anything else is
// answered 401; a request that carries anything of the other callers' (the texts below), 403.
const std::string kMailsBasicAuth = "bWFpbDE6b25l";
const std::string kMailsNewBasicAuth = "bWFpbDI6dHdv";
const std::string kMailsQueryAuth = "mailkey=m41lk3y";
const std::string kMailsCookie = "msid=mcookie1";
const std::string kLockedLines =
    "limit_rate 32k;\n"
    "    if ($http_authorization !~ \"^Basic (bWFpbDE6b25l|bWFpbDI6dHdv)$\") { return 401; }\n"
    "    if ($arg_mailkey != \"m41lk3y\") { return 401; }\n"
    "    if ($http_cookie !~ \"(^|; )msid=mcookie1($|;)\") { return 401; }\n"
    "    if ($http_authorization ~ \"ZGFlbW\") { return 403; }\n"
    "    if ($args ~ \"d43m0nk\") { return 403; }\n"
    "    if ($http_cookie ~ \"(dsid|zzzz|aaaa)\") { return 403; }\n"
    "    if ($http_referer ~ \"daemon\") { return 403; }";

// The origin's "watched" location comes at 8 KiB/s (each download some four seconds) and refuses
// any request that carries daemon's cookie; its "locked" one at 32 KiB/s, only with mail's
// credentials.
class CLIEndToEndAnotherAccountsOptionsTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndAnotherAccountsOptionsTest()
        : AccountsServiceTest({.accounts = {"nobody", "mail", "news", "daemon"},
                               .originSize = kFileSize,
                               .locations = {{"watched",
                                              "limit_rate 8k;\n    if ($http_cookie ~ \"dsid=\") {\n"
                                              "        return 403;\n    }"},
                                             {"locked", kLockedLines}}}) {}

    // The account asks for its renewing download (with a cookie of its own), each download under a
    // name of the same length for every account (its first letter). Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void askRenewing(AccountsDownloads& downloads) {
        const std::string letter = downloads.account.substr(0, 1);
        downloads.renewing = std::make_unique<RenewingOrigin>(originBytes());
        downloads.renewingUrl = downloads.renewing->url("/" + letter + "-renewing.bin");
        qbtest::CallingAs calling(*service, downloads.account);
        ASSERT_EQ(service->downloadFile(
                      downloads.renewingUrl, "",
                      qbtest::Service::Caller{.query = "&cookiestring=" + letter + "sid%3D1", .headers = {}}),
                  "null")
            << diagnostics();
    }
    // ... and for the slow ones.
    void askSlow(AccountsDownloads& downloads) {
        const std::string letter = downloads.account.substr(0, 1);
        qbtest::CallingAs calling(*service, downloads.account);
        for (int i = 0; i < kSlowDownloads; ++i) {
            downloads.slow.push_back(originUrl(letter + "-slow" + std::to_string(i) + ".bin", "watched"));
            ASSERT_EQ(service->downloadFile(downloads.slow.back()), "null") << i << diagnostics();
        }
    }

    // The account's renewing download, running with the token of an earlier answer, is paused and
    // resumed by the account: the origin holds the answer to the next request. Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void resumeRenewing(AccountsDownloads& downloads) {
        qbtest::CallingAs calling(*service, downloads.account);
        std::map<std::string, std::string> attributes = service->waitForProgress(downloads.renewingUrl, 30s);
        ASSERT_TRUE(qbtest::Service::receiving(attributes)) << attributes["status"] << diagnostics();
        ASSERT_NO_FATAL_FAILURE(pause(downloads.renewingUrl));
        ASSERT_EQ(service->downloadFile(downloads.renewingUrl), "null") << diagnostics();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (downloads.renewing->requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(downloads.renewing->requests().size(), 3u) << diagnostics();
    }

    // The account asks for downloads of the plain origin until one is refused (at most 80): how many
    // were accepted, and the refusal's text in answer.
    int addUntilRefused(const std::string& account, std::string& answer) {
        qbtest::CallingAs calling(*service, account);
        answer = "null";
        int accepted = 0;
        for (int i = 0; answer == "null" && i < 80; ++i) {
            answer =
                service->downloadFile(originUrl(account.substr(0, 1) + "-more" + std::to_string(i) + ".bin"));
            accepted += answer == "null" ? 1 : 0;
        }
        return accepted;
    }
};

TEST_F(CLIEndToEndAnotherAccountsOptionsTest, AnotherAccountsLongOptionsSpendNothingOfTheOwner) {
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni =
             "MaxStateBytesPerAccount=" + std::to_string(kBound) +
             "\r\nMaxRunningDownloadsPerAccount=3\r\nLogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+\r\n"}));
    AccountsDownloads mail("mail");
    AccountsDownloads news("news");
    // Each renewing download runs on with the token of an earlier answer; the next answer, with a
    // token one byte longer, waits. The slow downloads then start, or wait their turn.
    for (AccountsDownloads* downloads : {&mail, &news}) {
        ASSERT_NO_FATAL_FAILURE(askRenewing(*downloads));
        ASSERT_NO_FATAL_FAILURE(resumeRenewing(*downloads));
    }
    ASSERT_NO_FATAL_FAILURE(askSlow(mail));
    ASSERT_NO_FATAL_FAILURE(askSlow(news));

    // daemon's calls on each of mail's downloads are answered as before.
    {
        qbtest::CallingAs daemon(*service, "daemon");
        const qbtest::Service::Caller longOptions{
            .query = "&cookiestring=" + qbtest::Service::encode(kDaemonsCookie) +
                     "&basicauth=" + kDaemonsBasicAuth,
            .headers = {"Referer: " + kDaemonsReferer}};
        for (const std::string& url : mail.all()) {
            EXPECT_EQ(service->downloadFile(url, "", longOptions), "null") << url << diagnostics();
        }
    }
    EXPECT_EQ(
        countOf(service->log(), "Not keeping the cookieString, basicAuth, referer and apiVersion of uid " +
                                    std::to_string(qbtest::uidOf("daemon")) + " (daemon)"),
        mail.all().size())
        << diagnostics();
    mail.renewing->open();
    news.renewing->open();

    // Every download of both accounts runs on to its end; the renewing ones kept each new token.
    for (const AccountsDownloads* downloads : {&mail, &news}) {
        for (const std::string& url : downloads->all()) {
            const std::map<std::string, std::string> end = service->waitForEnd(url, 60s);
            EXPECT_EQ(end.at("status"), "COMPLETE")
                << downloads->account << " " << url << ": " << end.at("errorstring") << diagnostics();
        }
    }
    EXPECT_GE(mail.renewing->answers(), 3) << "an answer after daemon's calls renewed the token";
    EXPECT_EQ(mail.renewing->answers(), news.renewing->answers()) << "the two accounts' downloads ran alike";

    // Nothing of daemon's reached mail's origins; mail's own cookie did.
    bool ownCookieSent = false;
    for (const std::string& request : mail.renewing->requests()) {
        EXPECT_EQ(request.find("dsid="), std::string::npos) << request.substr(0, 300);
        EXPECT_EQ(request.find(kDaemonsBasicAuth.substr(0, 100)), std::string::npos);
        EXPECT_EQ(request.find("daemon-page"), std::string::npos);
        ownCookieSent = ownCookieSent || request.find("msid=1") != std::string::npos;
    }
    EXPECT_TRUE(ownCookieSent) << "mail's own cookie goes to its origin";
    const std::string access = nginx().accessLog();
    EXPECT_EQ(access.find("daemon-page"), std::string::npos);
    // (A request that carries it is refused: 403, or 400 for a head too large.)
    EXPECT_EQ(access.find("\" 4"), std::string::npos) << access;

    // mail's room is news's: as many further downloads until its bound refuses one.
    std::string mailsAnswer;
    std::string newsAnswer;
    const int mails = addUntilRefused("mail", mailsAnswer);
    const int newss = addUntilRefused("news", newsAnswer);
    EXPECT_EQ(mailsAnswer, kRefusal) << diagnostics();
    EXPECT_EQ(newsAnswer, kRefusal) << diagnostics();
    EXPECT_GE(newss, 1) << "news had room for more";
    EXPECT_EQ(mails, newss);

    // The last token is what the renewing download keeps, and the next start sets nothing aside:
    // every download of mail's is known, and its bound still refuses the next as news's does.
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_EQ(service->storedMember(mail.renewingUrl, "authToken"),
              "\"" + RenewingOrigin::token(mail.renewing->answers()) + "\"");
    const std::string cookies = service->storedMember(mail.renewingUrl, "cookieString");
    EXPECT_TRUE(cookies == "\"msid=1\"") << cookies.substr(0, 80);
    ASSERT_TRUE(service->start()) << diagnostics();
    for (const std::string& url : mail.all()) {
        EXPECT_FALSE(service->fileAttributes(url).empty()) << url;
    }
    EXPECT_EQ(service->log().find("Set aside"), std::string::npos) << diagnostics();
    for (const char* account : {"mail", "news"}) {
        qbtest::CallingAs calling(*service, account);
        EXPECT_EQ(service->downloadFile(originUrl(std::string(account, 1) + "-after.bin")), kRefusal)
            << account;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// One of the calls of the table: whose, and what it names.
struct OthersCall {
    const char* name;
    const char* account;
    qbtest::Service::Caller options;
    // The record's names of the texts it names (the harness's calls name an API version too), as
    // the log line of the call lists those it left out.
    const char* texts;
};

TEST_F(CLIEndToEndAnotherAccountsOptionsTest,
       AnotherAccountsTextsLeaveTheOwnersDownloadRunningWithItsCredentials) {
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+\r\n", .callingAccount = "mail"}));
    // Some eight seconds at the location's rate: it runs through the table and two pauses of its
    // owner's.
    const std::string url = originFile("m-locked.bin", 256u << 10, "locked");
    ASSERT_EQ(service->downloadFile(url, "",
                                    {.query = "&basicauth=" + kMailsBasicAuth +
                                              "&queryauth=" + qbtest::Service::encode(kMailsQueryAuth) +
                                              "&cookiestring=" + qbtest::Service::encode(kMailsCookie),
                                     .headers = {}}),
              "null")
        << diagnostics();
    std::map<std::string, std::string> attributes = service->waitForProgress(url, 30s);
    ASSERT_TRUE(qbtest::Service::receiving(attributes)) << attributes["errorstring"] << diagnostics();

    const OthersCall calls[] = {
        {"an empty basic auth", "daemon", {.query = "&basicauth="}, "basicAuth and apiVersion"},
        {"a basic auth of its own, as long as mail's",
         "daemon",
         {.query = "&basicauth=ZGFlbW86eHl6"},
         "basicAuth and apiVersion"},
        {"root's empty basic auth", "root", {.query = "&basicauth="}, "basicAuth and apiVersion"},
        {"an empty query auth", "daemon", {.query = "&queryauth="}, "queryAuth and apiVersion"},
        {"a query auth of its own, as long as mail's",
         "daemon",
         {.query = "&queryauth=mailkey%3Dd43m0nk"},
         "queryAuth and apiVersion"},
        {"an empty cookie", "daemon", {.query = "&cookiestring="}, "cookieString and apiVersion"},
        {"mail's cookie's name, a value that sorts before",
         "daemon",
         {.query = "&cookiestring=msid%3Daaaaaaaa"},
         "cookieString and apiVersion"},
        {"mail's cookie's name, a value that sorts after",
         "daemon",
         {.query = "&cookiestring=msid%3Dzzzzzzzz"},
         "cookieString and apiVersion"},
        {"a cookie of its own", "daemon", {.query = "&cookiestring=dsid%3D1"}, "cookieString and apiVersion"},
        {"a referer",
         "daemon",
         {.headers = {"Referer: http://127.0.0.1/daemon.html"}},
         "referer and apiVersion"},
        {"a user agent", "daemon", {.headers = {"User-Agent: daemon-agent/1.0"}}, "appName and apiVersion"},
        // (Only the desktop user's and root's calls make a resume link.)
        {"the desktop user's resume link",
         "nobody",
         {.query = "&resumeurl=http%3A%2F%2F127.0.0.1%2Fdaemon-resume&resumefilename=d.lnk"},
         "resumeUrl, resumeFilename and apiVersion"},
        {"an API version", "daemon", {.apiVersion = "capi_daemon"}, "apiVersion"},
    };
    for (const OthersCall& call : calls) {
        qbtest::CallingAs calling(*service, call.account);
        EXPECT_EQ(service->downloadFile(url, "", call.options), "null") << call.name << diagnostics();
    }
    // One line a call, naming the texts left out, the caller and the owner.
    const std::string log = service->log();
    EXPECT_EQ(countOf(log, "Not keeping the "), std::size(calls)) << diagnostics();
    for (const OthersCall& call : calls) {
        EXPECT_NE(log.find("Not keeping the " + std::string(call.texts) + " of uid " +
                           std::to_string(qbtest::uidOf(call.account)) + " (" + call.account + ") for '"),
                  std::string::npos)
            << call.name;
    }
    EXPECT_EQ(countOf(log, "the download is another account's ('mail'), which keeps its own."),
              std::size(calls));
    EXPECT_EQ(log.find("triggered by API version capi_daemon"), std::string::npos);

    // The download runs on: paused and resumed by mail, its next requests go with what the record
    // keeps (answered 401 without mail's credentials, 403 with anything of the others').
    ASSERT_NO_FATAL_FAILURE(pause(url));
    ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
    attributes = service->waitForProgress(url, 30s);
    ASSERT_EQ(attributes["status"], "DOWNLOADING") << attributes["errorstring"] << diagnostics();
    // mail's own call still changes its credential; the next requests go with the new one.
    ASSERT_EQ(service->downloadFile(url, "", {.query = "&basicauth=" + kMailsNewBasicAuth}), "null");
    ASSERT_NO_FATAL_FAILURE(pause(url));
    ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
    attributes = service->waitForEnd(url, 60s);
    EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();

    // Every request of the location was mail's: none refused, none with another's text; the last
    // ones with mail's new credential.
    std::vector<std::string> requests;
    const std::string access = nginx().accessLog();
    for (size_t at = 0, end = 0; at < access.size(); at = end + 1) {
        end = access.find('\n', at);
        end = end == std::string::npos ? access.size() : end;
        const std::string line = access.substr(at, end - at);
        if (line.find("/locked/m-locked.bin") != std::string::npos) {
            requests.push_back(line);
        }
    }
    ASSERT_GE(requests.size(), 3u) << access;
    for (const std::string& request : requests) {
        EXPECT_EQ(request.find("\" 401 "), std::string::npos) << request;
        EXPECT_EQ(request.find("\" 403 "), std::string::npos) << request;
        EXPECT_EQ(request.find("daemon"), std::string::npos) << request;
        EXPECT_NE(request.find("mailkey=m41lk3y"), std::string::npos) << request;
    }
    EXPECT_NE(requests.front().find(" - mail1 ["), std::string::npos) << requests.front();
    EXPECT_NE(requests.back().find(" - mail2 ["), std::string::npos) << requests.back();

    // What the download keeps is mail's alone.
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_EQ(service->storedMember(url, "basicAuth"), "\"" + kMailsNewBasicAuth + "\"");
    EXPECT_EQ(service->storedMember(url, "queryAuth"), "\"" + kMailsQueryAuth + "\"");
    EXPECT_EQ(service->storedMember(url, "cookieString"), "\"" + kMailsCookie + "\"");
    for (const char* member : {"referer", "appName", "resumeUrl", "resumeFilename"}) {
        EXPECT_EQ(service->storedMember(url, member), "") << member;
    }
    EXPECT_EQ(qbtest::readFile(service->machine().stateFile()).find("capi_daemon"), std::string::npos);
}

// mail's own API version, its bound (128 bytes) running into a two-, three- or four-byte character,
// is kept without that character; the reports of the downloads that carry it, which the state
// keeps while the service is offline, keep it so, and the state file is valid UTF-8 before and
// after a restart.
TEST_F(CLIEndToEndAnotherAccountsOptionsTest,
       AnApiVersionCutThroughACharacterKeepsTheStateUtf8ThroughARestart) {
    // The reports name a download by its integrity data: the content network's origin.
    const std::vector<std::string> characters = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
    for (size_t i = 0; i < characters.size(); ++i) {
        folderFile("blocks", "cut" + std::to_string(i) + ".bin", 64u << 10);
    }
    QBTestNginx* blocks = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", 16384, "", blocks));
    ASSERT_NO_FATAL_FAILURE(startService({.callingAccount = "mail"}));
    std::vector<std::string> urls;
    for (size_t i = 0; i < characters.size(); ++i) {
        // The bound falls one byte into the character.
        const std::string version = std::string(127, 'v') + characters[i] + "x";
        urls.push_back(blocks->url("/cut" + std::to_string(i) + ".bin"));
        EXPECT_EQ(service->downloadFile(urls.back(), "", {.apiVersion = version}), "null") << diagnostics();
    }
    for (const std::string& url : urls) {
        const std::map<std::string, std::string> end = service->waitForEnd(url, 60s);
        EXPECT_EQ(end.at("status"), "COMPLETE") << url << ": " << end.at("errorstring") << diagnostics();
    }
    for (size_t i = 0; i < characters.size(); ++i) {
        EXPECT_NE(service->log().find("The download's 'apiVersion' of " +
                                      std::to_string(128 + characters[i].size()) +
                                      " bytes is cut to 127 bytes (at most 128"),
                  std::string::npos)
            << i << diagnostics();
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "before the restart" : "after it");
        ASSERT_EQ(service->stop(), 0) << diagnostics();
        const std::string state = qbtest::readFile(service->machine().stateFile());
        EXPECT_TRUE(QBIsValidUtf8(state));
        EXPECT_NE(state.find(std::string(127, 'v')), std::string::npos) << "the reports keep the version";
        if (run == 0) {
            ASSERT_TRUE(service->start()) << diagnostics();
        }
    }
}

}  // namespace anotheraccountsoptions
}  // namespace
