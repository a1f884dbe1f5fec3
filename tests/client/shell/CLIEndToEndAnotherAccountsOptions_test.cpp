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

#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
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

// The origin's "watched" location comes at 8 KiB/s (each download some four seconds) and refuses
// any request that carries daemon's cookie.
class CLIEndToEndAnotherAccountsOptionsTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndAnotherAccountsOptionsTest()
        : AccountsServiceTest({.accounts = {"nobody", "mail", "news", "daemon"},
                               .originSize = kFileSize,
                               .locations = {{"watched",
                                              "limit_rate 8k;\n    if ($http_cookie ~ \"dsid=\") {\n"
                                              "        return 403;\n    }"}}}) {}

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
    EXPECT_TRUE(service->log().find("Not keeping the cookieString of 15000 bytes of ") != std::string::npos)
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

}  // namespace anotheraccountsoptions
}  // namespace
