// The real service end to end (through the service host, nginx on loopback as the origin), each
// call from a socket of the account it stands for: a challenge is the asking account's own, for
// the path its call named. Another account's call for the same download gets a challenge of its
// own and never the answer someone else's proof earned; the first account to prove its path has
// the download there and owns it, and another account that names a path of its own is told so.
// A token counts only in a file the asking account may write. The owner is its user id kept with
// its name: an account made again under that name with another user id acts as no one. openFile
// and a resume link act in the desktop user's session: only for that user's calls and root's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBTestAccount.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

namespace {
namespace challengeowner {

using namespace std::chrono_literals;
using qbtest::CallingAs;
using qbtest::FileSnapshot;
using qbtest::isChallenge;
using qbtest::tokenOf;
using qbtest::uidOf;

constexpr const char* kAnotherAccounts = "Permission denied. The download is another account's.";
constexpr const char* kNotWritable = "Permission denied. Can't validate token (file not writable)";
constexpr const char* kOpenRefused = "Permission denied. Only the desktop user's calls open files.";
constexpr const char* kResumeRefused = "Permission denied. Only the desktop user's calls make a resume link.";
constexpr const char* kVoidedForCache =
    "Challenge void: another account's call took the download into the cache; the path was not used.";
constexpr const char* kNoTokenFile = "Permission denied. Can't validate token (no file)";
constexpr const char* kWaits = "it waits for that proof.";

// An account's page asking for the URL at its path every second, on a thread of its own, from
// its start until its end, never writing the token: every answer it got.
class UnprovedPoller {
public:
    UnprovedPoller(const qbtest::Service& service, const std::string& account, const std::string& url,
                   const std::string& path)
        : m_thread([this, &service, account, url, path] {
              const std::string query = "function=downloadFile&cid=0&url=" + qbtest::Service::encode(url) +
                                        "&path=" + qbtest::Service::encode(path);
              while (!m_stop.load()) {
                  const std::string text = service.apiAs(account, query);
                  {
                      const std::lock_guard<std::mutex> lock(m_mutex);
                      m_answers.push_back(text);
                  }
                  for (int i = 0; i < 20 && !m_stop.load(); ++i) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  }
              }
          }) {}
    ~UnprovedPoller() { stop(); }
    UnprovedPoller(const UnprovedPoller&) = delete;
    UnprovedPoller& operator=(const UnprovedPoller&) = delete;

    std::vector<std::string> stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_answers;
    std::thread m_thread;
};

// Another account's page asking for the URL without a path every 50 ms, on a thread of its own,
// from its start until its end: every answer it got.
class PathlessPoller {
public:
    PathlessPoller(const qbtest::Service& service, const std::string& account, const std::string& url)
        : m_thread([this, &service, account, url] {
              while (!m_stop.load()) {
                  const std::string answer = service.apiAs(
                      account, "function=downloadFile&cid=0&url=" + qbtest::Service::encode(url));
                  {
                      const std::lock_guard<std::mutex> lock(m_mutex);
                      m_answers.push_back(answer);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~PathlessPoller() { stop(); }
    PathlessPoller(const PathlessPoller&) = delete;
    PathlessPoller& operator=(const PathlessPoller&) = delete;

    std::vector<std::string> stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_answers;
    std::thread m_thread;
};

// The service for the desktop user nobody, calls from root until a test names another account.
// The origin's one file (3 MiB) is served slowly (512 KB/s, about six seconds) at "slow" where a
// download must still run when it is paused, and at "open" with the setting that lets openFile
// open it.
class CLIEndToEndChallengeOwnerTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndChallengeOwnerTest()
        : AccountsServiceTest({.locations = {{"open", "add_header X-Marrowgate-Settings open;"}}}) {}
};

// daemon asks for a challenge at a file it may write in the shared sticky folder and writes its
// token there: the desktop user's own file (0666), or daemon's own file. The victim (the desktop
// user nobody, or root as an administrator's script) then asks for the same download at a path of
// its own: it gets a challenge of its own, proves it, and the download ends COMPLETE at the
// victim's path with the origin's bytes, in the victim's file. The file daemon chose is never
// touched (it holds what daemon wrote), and daemon's answer afterwards is told the download is
// another account's.
TEST_F(CLIEndToEndChallengeOwnerTest, AChallengeAnotherAccountAskedNeverAnswersTheVictimsCall) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const struct {
        const char* victim;
        const char* chosenOwner;  // whose file daemon names
        mode_t chosenMode;
    } cases[] = {
        {"nobody", "nobody", 0666},
        {"root", "daemon", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the victim: ") + c.victim);
        // Each case to its end or its first fatal failure.
        [&] {
            const std::string name = std::string("front-run-") + c.victim + ".bin";
            const std::string url = originUrl(name);
            const std::string chosen = sticky() + "/chosen-" + c.victim + ".bin";
            ASSERT_TRUE(qbtest::makeFileAsUser(c.chosenOwner, chosen, "the chosen file", c.chosenMode));
            {
                const CallingAs daemon(*service, "daemon");
                const std::string challenge = service->downloadFile(url, chosen);
                ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
                ASSERT_TRUE(qbtest::writeFileAsUser("daemon", chosen, tokenOf(challenge)));
            }
            const FileSnapshot chosenBefore = FileSnapshot::of(chosen);

            const std::string target = ownFolder(c.victim) + "/" + name;
            const CallingAs victim(*service, c.victim);
            const std::string first = service->downloadFile(url, target);
            ASSERT_TRUE(isChallenge(first))
                << "the victim's own call was answered: " << first << diagnostics();
            ASSERT_TRUE(qbtest::writeFileAsUser(c.victim, target, tokenOf(first)));
            ASSERT_EQ(service->downloadFile(url, target), "null") << diagnostics();
            ASSERT_NO_FATAL_FAILURE(expectCompleteAt(url, target, c.victim));
            EXPECT_EQ(FileSnapshot::of(chosen), chosenBefore) << "the file daemon chose was touched";

            {
                const CallingAs daemon(*service, "daemon");
                EXPECT_EQ(service->downloadFile(url, chosen), kAnotherAccounts) << diagnostics();
                EXPECT_EQ(FileSnapshot::of(chosen), chosenBefore);
                EXPECT_EQ(service->fileAttributes(url).count("path"), 0u) << "daemon is told where it lies";
            }
            EXPECT_EQ(service->fileAttributes(url)["path"], target);
        }();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Two accounts ask for one download, each for a path of its own, their flows side by side:
// nobody's token in nobody's own file, which daemon may only read. daemon's call for nobody's
// path gets a challenge of its own; daemon's token, written there by nobody, proves nothing for
// daemon (a file daemon may not write). A challenge daemon leaves unanswered keeps nobody waiting
// for nothing. Whichever of the two proves first has the download at its path (COMPLETE, its
// bytes, its file); the other one's answer is told the download is another account's.
TEST_F(CLIEndToEndChallengeOwnerTest, TwoAccountsFlowsOnOneDownloadNeitherWaitNorAnswerForTheOther) {
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+ ; QB_JSON_DICTIONARY,INFO+\r\n"}));
    const std::string nobodys = ownFolder("nobody");
    const std::string daemons = ownFolder("daemon");

    // The read-only proof: daemon names nobody's path, where nobody's token is. (Each case to its
    // end or its first fatal failure.)
    [&] {
        SCOPED_TRACE("an account that may only read the asker's token file");
        const std::string url = originUrl("read-only.bin");
        const std::string target = nobodys + "/read-only.bin";
        CallingAs as(*service, "nobody");
        const std::string asked = service->downloadFile(url, target);
        ASSERT_TRUE(isChallenge(asked)) << asked << diagnostics();
        ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, tokenOf(asked)));
        service->setCallingAccount("daemon");
        const std::string daemonsChallenge = service->downloadFile(url, target);
        ASSERT_TRUE(isChallenge(daemonsChallenge))
            << "daemon proved nobody's path: " << daemonsChallenge << diagnostics();
        ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, tokenOf(daemonsChallenge)));
        EXPECT_EQ(service->downloadFile(url, target), kNotWritable) << diagnostics();
        service->setCallingAccount("nobody");
        ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, tokenOf(asked)));
        ASSERT_EQ(service->downloadFile(url, target), "null") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(expectCompleteAt(url, target, "nobody"));
        service->setCallingAccount("daemon");
        EXPECT_EQ(service->downloadFile(url, target), kAnotherAccounts) << diagnostics();
    }();

    // daemon's challenge left unanswered, then interleaved flows (each asks, then each answers).
    struct Flow {
        const char* name;
        bool daemonAnswers;       // else daemon never writes its token
        bool daemonAnswersFirst;  // daemon proves before nobody calls again
    };
    const Flow flows[] = {
        {"daemon's challenge left unanswered", false, false},
        {"interleaved, nobody answers first", true, false},
        {"interleaved, daemon answers first", true, true},
    };
    int n = 0;
    for (const Flow& flow : flows) {
        SCOPED_TRACE(flow.name);
        [&] {
            const std::string name = "both" + std::to_string(++n) + ".bin";
            const std::string url = originUrl(name);
            const std::map<std::string, std::string> targets = {{"daemon", daemons + "/" + name},
                                                                {"nobody", nobodys + "/" + name}};
            std::map<std::string, std::string> tokens;
            for (const char* account : {"daemon", "nobody"}) {
                const CallingAs as(*service, account);
                const std::string answer = service->downloadFile(url, targets.at(account));
                ASSERT_TRUE(isChallenge(answer)) << account << ": " << answer << diagnostics();
                tokens[account] = tokenOf(answer);
            }
            std::vector<std::string> order = {"nobody", "daemon"};
            if (flow.daemonAnswersFirst) {
                order = {"daemon", "nobody"};
            } else if (!flow.daemonAnswers) {
                order = {"nobody"};
            }
            for (size_t i = 0; i < order.size(); ++i) {
                const std::string& account = order[i];
                const CallingAs as(*service, account);
                ASSERT_TRUE(qbtest::writeFileAsUser(account, targets.at(account), tokens.at(account)));
                EXPECT_EQ(service->downloadFile(url, targets.at(account)), i == 0 ? "null" : kAnotherAccounts)
                    << account << diagnostics();
            }
            ASSERT_NO_FATAL_FAILURE(expectCompleteAt(url, targets.at(order.front()), order.front()));
            if (order.size() > 1) {
                // The other account's file holds its token only: the download never went there.
                EXPECT_EQ(qbtest::readFile(targets.at(order.back())), tokens.at(order.back()));
            }
        }();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// An account's download into a folder every account may write (root's, 0777), paused while it
// runs, its partial file made writable for every account. With the service stopped the account is
// removed and made again under the same name with another user id. Started again and asked to go
// on, the download acts for no one: the partial file stays exactly as it was, nothing is made at
// the download's name, and the download stays PAUSED with the rights' disk error.
TEST_F(CLIEndToEndChallengeOwnerTest, AnOwnerWhoseAccountWasMadeAgainActsAsNoOne) {
    qbtest::TestAccount account("qbtowner");
    if (!account.ready()) {
        GTEST_SKIP() << "useradd failed";
    }
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string shared = home() + "/shared";
    ASSERT_TRUE(qbtest::makeFolderFor("root", shared, 0777)) << shared;
    const std::string url = originUrl("remade.bin", "slow");
    const std::string target = shared + "/remade.bin";
    const std::string partial = target + ".part";
    {
        const CallingAs as(*service, account.name());
        ASSERT_NO_FATAL_FAILURE(downloadRunning(url, target));
        ASSERT_NO_FATAL_FAILURE(pause(url));
    }
    ASSERT_TRUE(qbtest::exists(partial)) << diagnostics();
    ASSERT_EQ(FileSnapshot::of(partial).owner, uidOf(account.name()));
    ASSERT_EQ(::chmod(partial.c_str(), 0666), 0);
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    ASSERT_TRUE(account.remake());
    const FileSnapshot before = FileSnapshot::of(partial);

    ASSERT_TRUE(service->start()) << diagnostics();
    EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
    const std::map<std::string, std::string> attributes = service->waitForEnd(url, 30s);
    EXPECT_EQ(attributes.at("status"), "PAUSED") << diagnostics();
    EXPECT_EQ(attributes.at("errorstring"), "Disk Error.Permission denied") << diagnostics();
    EXPECT_EQ(FileSnapshot::of(partial), before) << "the partial file was written";
    EXPECT_FALSE(qbtest::exists(target)) << "the download was moved into place";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// openFile, and a downloadFile that asks for a resume link, act in the desktop user's session: for
// daemon's call and a caller without an account they are refused with a clear answer and nothing
// changes (no message to the user-interface program, no record made); the desktop user's calls
// and root's go on as before.
TEST_F(CLIEndToEndChallengeOwnerTest, OpenFileAndAResumeLinkAreForTheDesktopUsersCallsOnly) {
    // The messages to the user-interface program show in the log.
    ASSERT_NO_FATAL_FAILURE(
        startService({.extraIni = "LogFilterString=*,WARN+ ; KEY_EVENTS,* ; CLI_API_REQUEST,INFO+\r\n"}));
    const std::string opened = originUrl("opened.bin", "open");
    ASSERT_EQ(service->downloadFile(opened), "null") << diagnostics();
    ASSERT_EQ(service->waitForEnd(opened, 60s).at("status"), "COMPLETE") << diagnostics();
    const std::string sent = "Sending openFile message to GUIManager.";
    const std::string linked = "Creating an automatic resume link on desktop for";
    const std::string resumeQuery = "&resumeurl=" + qbtest::Service::encode(nginx().url("/page.html"));

    struct Case {
        const char* caller;  // "": a user id without an account
        bool allowed;
    };
    const Case cases[] = {{"daemon", false}, {"", false}, {"nobody", true}, {"root", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.caller == '\0' ? "no account" : c.caller);
        if (*c.caller == '\0') {
            service->setCallingUserId(qbtest::kNoAccountUid, qbtest::kNoAccountGid);
        } else {
            service->setCallingAccount(c.caller);
        }
        const size_t sentBefore = countOf(service->log(), sent);
        const size_t linkedBefore = countOf(service->log(), linked);
        std::unique_ptr<QBJsonObject> answer =
            service->apiObject("function=openFile&cid=0&url=" + qbtest::Service::encode(opened));
        const QBJsonData* member = answer ? answer->get(opened) : nullptr;
        ASSERT_NE(member, nullptr) << diagnostics();
        EXPECT_EQ(member->serialize(-1), c.allowed ? "null" : "\"" + std::string(kOpenRefused) + "\"");

        const std::string resumed = originUrl("resumed" + std::to_string(++n) + ".bin");
        qbtest::Service::Caller withLink;
        withLink.query = resumeQuery;
        EXPECT_EQ(service->downloadFile(resumed, "", withLink), c.allowed ? "null" : kResumeRefused)
            << diagnostics();
        service->setCallingAccount("root");
        EXPECT_EQ(service->fileAttributes(resumed).empty(), !c.allowed) << "a record made for a refused call";
        if (c.allowed) {
            EXPECT_TRUE(qbtest::waitUntil([&] { return countOf(service->log(), sent) > sentBefore; }, 10s));
            EXPECT_TRUE(
                qbtest::waitUntil([&] { return countOf(service->log(), linked) > linkedBefore; }, 10s));
        } else {
            EXPECT_EQ(countOf(service->log(), sent), sentBefore);
            EXPECT_EQ(countOf(service->log(), linked), linkedBefore);
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// nobody's page asks for a download at its own path and takes its time to write the token, while
// daemon's page asks for the same URL without a path every 50 ms and daemon's player asks to play
// it: nobody's challenge is a proof in the making (asked within PendingProofWaitSec, 10 s by
// default), which daemon's calls wait for. Each of daemon's calls is answered null, its player is
// sent to the origin once its wait for the download is over, and nobody's answer places the
// download at nobody's path (COMPLETE there, nobody's file), never in the cache.
TEST_F(CLIEndToEndChallengeOwnerTest, AnotherAccountsCallsWithoutAPathWaitForAProofInTheMaking) {
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "StreamRedirTimeoutMS=1000\r\n"}));
    const std::string url = originUrl("in-the-making.bin");
    const std::string target = ownFolder("nobody") + "/in-the-making.bin";
    const CallingAs nobody(*service, "nobody");
    const std::string challenge = service->downloadFile(url, target);
    ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();

    PathlessPoller daemons(*service, "daemon", url);
    std::this_thread::sleep_for(500ms);
    const std::string players = play(url, "daemon");
    EXPECT_EQ(players.substr(0, players.find("\r\n")), "HTTP/1.1 302 Found") << players.substr(0, 400) << diagnostics();
    EXPECT_NE(players.find("Location: " + url), std::string::npos) << players.substr(0, 400);
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, tokenOf(challenge)));
    EXPECT_EQ(service->downloadFile(url, target), "null") << diagnostics();
    std::this_thread::sleep_for(200ms);
    const std::vector<std::string> answers = daemons.stop();

    ASSERT_NO_FATAL_FAILURE(expectCompleteAt(url, target, "nobody"));
    EXPECT_GE(answers.size(), 10u) << "daemon's page called less often than meant";
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer, std::string(R"({")") + url + R"(":null})");
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// With PendingProofWaitSec=1, nobody's page asks for a download at its own path and never writes
// the token; daemon's page asks for the same URL without a path once, within that wait: answered
// null, and the download goes into the cache once nobody's challenge is older than the wait (the
// housekeeping starts it, daemon calls no more) and ends COMPLETE there. nobody's answer
// afterwards is told its challenge was void (never null); its token file stays as nobody wrote it,
// and a later call with the path is answered as one for a download in the cache.
TEST_F(CLIEndToEndChallengeOwnerTest, AChallengeOlderThanTheWaitIsVoidAndItsPageIsToldSo) {
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "PendingProofWaitSec=1\r\n"}));
    const std::string url = originUrl("older.bin");
    const std::string target = ownFolder("nobody") + "/older.bin";
    const CallingAs nobody(*service, "nobody");
    const std::string challenge = service->downloadFile(url, target);
    ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
    {
        const CallingAs daemon(*service, "daemon");
        EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
        // The housekeeping looks every 10 s.
        const std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
        EXPECT_EQ(attributes.at("status"), "COMPLETE") << diagnostics();
        EXPECT_EQ(attributes.at("path").find(ownFolder("nobody")), std::string::npos) << attributes.at("path");
    }
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, tokenOf(challenge)));
    EXPECT_EQ(service->downloadFile(url, target), kVoidedForCache) << diagnostics();
    EXPECT_EQ(qbtest::readFile(target), tokenOf(challenge)) << "nobody's file was taken";
    EXPECT_EQ(service->downloadFile(url, target), "null") << diagnostics();
    EXPECT_EQ(service->fileAttributes(url)["path"].find(ownFolder("nobody")), std::string::npos);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// daemon's page asks for a download at daemon's own path and never writes the token; the desktop
// user's page asks for it without a path within the wait (null: it waits for daemon's proof) and
// three of the desktop user's players wait on serveFile. Then daemon's proof fails (daemon's page
// calls again without the token: once, or every second from then on), or daemon's page deletes
// the download (with or without keepphysicalfileondelete; answered null). The download the
// desktop user was told was taken is not lost: it starts at once (well within the wait, not left
// for the housekeeping), into the cache, as the desktop user's, and ends COMPLETE; each player
// gets the origin's bytes (or a 302 to the origin), never a connection closed without an answer;
// daemon's later calls hold nothing back.
TEST_F(CLIEndToEndChallengeOwnerTest, AWaitingCallKeepsItsDownloadWhenTheProofItWaitedForFails) {
    ASSERT_NO_FATAL_FAILURE(
        startService({.extraIni = "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+\r\n"}));
    enum class Daemon { CALLS_ONCE, CALLS_EVERY_SECOND, DELETES, DELETES_KEEPING_FILE };
    const struct {
        const char* name;
        Daemon daemon;  // what daemon's page does once the desktop user's calls wait
    } cases[] = {
        {"daemon calls once more without its token", Daemon::CALLS_ONCE},
        {"daemon calls every second", Daemon::CALLS_EVERY_SECOND},
        {"daemon deletes it", Daemon::DELETES},
        {"daemon deletes it keeping its file", Daemon::DELETES_KEEPING_FILE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            const std::string name = "waited" + std::to_string(++n) + ".bin";
            const std::string url = originUrl(name);
            const std::string target = ownFolder("daemon") + "/" + name;
            {
                const CallingAs daemon(*service, "daemon");
                const std::string challenge = service->downloadFile(url, target);
                ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            }
            const size_t waitsBefore = countOf(service->log(), kWaits);
            std::vector<std::pair<pid_t, std::string>> players;
            for (int i = 0; i < 3; ++i) {
                const std::string folder = home() + "/player-" + std::to_string(n) + "-" + std::to_string(i);
                ASSERT_TRUE(qbtest::makeFolderFor("nobody", folder, 0755)) << folder;
                players.emplace_back(service->startPlayerAs(url, folder, "nobody", 60s), folder);
                ASSERT_GT(players.back().first, 0);
            }
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(
                service->apiAs("nobody", "function=downloadFile&cid=0&url=" + qbtest::Service::encode(url)),
                std::string(R"({")") + url + R"(":null})")
                << diagnostics();
            // The page's call and the players' serves wait for daemon's proof.
            ASSERT_TRUE(
                qbtest::waitUntil([&] { return countOf(service->log(), kWaits) >= waitsBefore + 4; }, 5s))
                << diagnostics();

            std::unique_ptr<UnprovedPoller> poller;
            if (c.daemon == Daemon::CALLS_EVERY_SECOND) {
                poller = std::make_unique<UnprovedPoller>(*service, "daemon", url, target);
            } else if (c.daemon == Daemon::CALLS_ONCE) {
                const CallingAs daemon(*service, "daemon");
                EXPECT_EQ(service->downloadFile(url, target), kNoTokenFile) << diagnostics();
            } else {
                const std::string keep =
                    c.daemon == Daemon::DELETES_KEEPING_FILE ? "&keepphysicalfileondelete=true" : "";
                EXPECT_EQ(service->apiAs("daemon", "function=deleteFile&cid=0&url=" +
                                                       qbtest::Service::encode(url) + keep),
                          std::string(R"({")") + url + R"(":null})")
                    << diagnostics();
            }
            // At once: well before the desktop user's wait (10 s) is over.
            std::map<std::string, std::string> seen;
            const auto started = [](std::map<std::string, std::string>& now) {
                return now["status"] == "COMPLETE" || qbtest::Service::receiving(now);
            };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                asked + 8s - std::chrono::steady_clock::now());
            EXPECT_TRUE(
                service->waitForAttributes(url, started, std::max(left, std::chrono::milliseconds(1)), &seen))
                << "status " << seen["status"] << diagnostics();
            std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
            EXPECT_EQ(attributes["status"], "COMPLETE")
                << "(none: the waiting call's download was dropped)" << diagnostics();
            EXPECT_EQ(attributes["path"].find(ownFolder("daemon")), std::string::npos) << attributes["path"];
            EXPECT_EQ(service->storedMember(url, "ownerUid"), std::to_string(uidOf("nobody")));

            for (const auto& [pid, folder] : players) {
                const std::string answer = qbtest::Service::playerAnswer(pid, folder, 60s);
                const std::string status = answer.substr(0, answer.find("\r\n"));
                if (status == "HTTP/1.1 302 Found") {
                    EXPECT_NE(answer.find("Location: " + url), std::string::npos) << answer.substr(0, 400);
                    continue;
                }
                EXPECT_EQ(status, "HTTP/1.1 200 OK") << answer.substr(0, 400) << diagnostics();
                const size_t body = answer.find("\r\n\r\n");
                EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4) == originBytes())
                    << "the player got other bytes than the origin's";
            }
            if (poller) {
                const std::vector<std::string> answers = poller->stop();
                ASSERT_FALSE(answers.empty());
                EXPECT_EQ(answers.front(), std::string(R"({")") + url + R"(":")" + kNoTokenFile + R"("})");
                for (size_t i = 1; i < answers.size(); ++i) {
                    EXPECT_EQ(answers[i], std::string(R"({")") + url + R"(":null})") << i;
                }
            }
        }();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace challengeowner
}  // namespace
