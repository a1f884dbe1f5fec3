// The real service end to end (through the service host, nginx on loopback as the origin, curl as
// the player) for deleteFile by a caller that has no part in a download: an ordinary account, or a
// user id without an account, deleting the desktop user's download in the cache, and a third
// account or root deleting a download while one account's proof is in the making and another
// account's call waits for it. Whose the download is and whether the call may delete it is decided
// before anything of it changes: a refused deletion leaves the download running, its player served
// and its record whole; a deletion that has no part in the wait gets what it would get without it,
// and so does root's where it has a part in it (its own wait, its own challenge): the download goes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

// The file's own namespace: the test files of a program compile together (the unity build).
namespace {
namespace foreigndeletion {

using namespace std::chrono_literals;
using qbtest::CallingAs;
using qbtest::isChallenge;
using qbtest::tokenOf;
using qbtest::uidOf;

constexpr const char* kOwner = "nobody";  // the desktop user
constexpr const char* kKeep = "&keepphysicalfileondelete=true";
constexpr const char* kAnotherAccounts = "Permission denied. The download is another account's.";
constexpr const char* kUnknownCaller = "Permission denied. The calling account is not known.";
constexpr const char* kNoTokenFile = "Permission denied. Can't validate token (no file)";

// The desktop user nobody, its calls its own until a test names another account. The origin's one
// file (3 MiB) is served at 256 KiB/s at "slow": a download from there runs some 12 s, long enough
// to be deleted, and played, while it runs.
class CLIEndToEndForeignDeletionTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndForeignDeletionTest()
        : AccountsServiceTest({.accounts = {kOwner, "daemon", "bin"}, .slowRate = "256k"}) {}

    void startService() {
        ASSERT_NO_FATAL_FAILURE(AccountsServiceTest::startService(
            {.extraIni = "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+\r\n",
             .desktopUser = kOwner,
             .callingAccount = kOwner}));
    }

    // Polls the download (as the calling account sees it) until it no longer runs: COMPLETE,
    // PAUSED, or stopped with an error text (bounded). The last attributes.
    std::map<std::string, std::string> waitUntilItStops(const std::string& url) {
        std::map<std::string, std::string> last;
        service->waitForAttributes(
            url,
            [](std::map<std::string, std::string>& attributes) {
                if (attributes.empty()) {
                    return true;
                }
                const std::string& status = attributes["status"];
                return status == "COMPLETE" || status == "PAUSED" ||
                       (!attributes["errorstring"].empty() && status != "DOWNLOADING" && status != "WAITING");
            },
            90s, &last);
        return last;
    }
};

// The desktop user's download in the cache, deleted by an account that never asked for it (daemon),
// plain and keeping the file, and by a caller whose user id has no account: while it runs from a
// slow origin, while the owner's player reads it (serveFile), and once it is COMPLETE. daemon is
// answered with a challenge (on the cache's file, which it may not write), the caller without an
// account is refused; either way the download is as it was: a running one runs on to COMPLETE
// (never PAUSED), the owner's player gets the whole 200 answer, and the owner still sees its
// download, at its path with the origin's bytes, and plays it whole afterwards.
TEST_F(CLIEndToEndForeignDeletionTest, AnAccountThatNeverAskedForACacheDownloadChangesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(startService());
    enum class While { RUNNING, PLAYED, COMPLETE };
    struct Case {
        const char* name;
        While when;
        const char* caller;   // "": a user id without an account
        const char* further;  // the deletion's further query text
        const char* answer;   // null: a challenge
    };
    // (The finished ones last: their downloads, started first, are long over when deleted.)
    const Case cases[] = {
        {"running", While::RUNNING, "daemon", "", nullptr},
        {"running, keeping the file", While::RUNNING, "daemon", kKeep, nullptr},
        {"played", While::PLAYED, "daemon", "", nullptr},
        {"played, keeping the file", While::PLAYED, "daemon", kKeep, nullptr},
        {"running, by no account", While::RUNNING, "", "", kUnknownCaller},
        {"complete", While::COMPLETE, "daemon", "", nullptr},
        {"complete, keeping the file", While::COMPLETE, "daemon", kKeep, nullptr},
        {"complete, by no account keeping the file", While::COMPLETE, "", kKeep, kUnknownCaller},
    };
    struct Deletion {
        const Case* c = nullptr;
        std::string url;
        std::string path;
        std::string folder;  // the owner's player's
        pid_t player = -1;
    };
    std::vector<Deletion> deletions;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Deletion d;
        d.c = &c;
        d.url = originUrl("cached" + std::to_string(i) + ".bin", c.when == While::COMPLETE ? "" : "slow");
        d.folder = playerFolder(std::to_string(i), kOwner);
        if (c.when == While::COMPLETE) {
            ASSERT_EQ(service->downloadFile(d.url), "null") << c.name << diagnostics();
        }
        deletions.push_back(d);
    }

    for (Deletion& d : deletions) {
        const Case& c = *d.c;
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> before;
        if (c.when == While::COMPLETE) {
            before = service->waitForStatus(d.url, "COMPLETE", 60s);
            ASSERT_EQ(before["status"], "COMPLETE") << before["errorstring"] << diagnostics();
        } else {
            ASSERT_EQ(service->downloadFile(d.url), "null") << diagnostics();
            ASSERT_EQ(service->waitForProgress(d.url, 60s)["status"], "DOWNLOADING") << diagnostics();
            if (c.when == While::PLAYED) {
                d.player = service->startPlayerAs(d.url, d.folder, kOwner, 90s);
                ASSERT_GT(d.player, 0);
                EXPECT_TRUE(qbtest::waitUntil(
                    [&] { return !qbtest::readFile(d.folder + "/played.bin").empty(); }, 30s))
                    << "the owner's player was not served" << diagnostics();
            }
            before = service->fileAttributes(d.url);
            ASSERT_EQ(before["status"], "DOWNLOADING") << "over before it was deleted";
        }
        d.path = before["path"];
        ASSERT_FALSE(d.path.empty());

        std::string answer;
        {
            std::unique_ptr<CallingAs> caller =
                *c.caller == '\0'
                    ? std::make_unique<CallingAs>(*service, qbtest::kNoAccountUid, qbtest::kNoAccountGid)
                    : std::make_unique<CallingAs>(*service, c.caller);
            answer = service->deleteFile(d.url, c.further);
        }
        if (c.answer == nullptr) {
            EXPECT_TRUE(isChallenge(answer)) << answer << diagnostics();
        } else {
            EXPECT_EQ(answer, c.answer) << diagnostics();
        }
    }

    service->apiAs("root", "function=runPeriodicTasks&cid=0");
    for (Deletion& d : deletions) {
        SCOPED_TRACE(d.c->name);
        std::map<std::string, std::string> after = waitUntilItStops(d.url);
        EXPECT_FALSE(after.empty()) << "the owner no longer sees its download" << diagnostics();
        if (after.empty()) {
            continue;
        }
        EXPECT_EQ(after["status"], "COMPLETE") << after["errorstring"] << diagnostics();
        EXPECT_EQ(after["path"], d.path);
        EXPECT_TRUE(qbtest::readFile(d.path) == originBytes()) << "the cache file holds other bytes";
        if (d.player <= 0) {
            d.player = service->startPlayerAs(d.url, d.folder, kOwner, 90s);
            EXPECT_GT(d.player, 0);
        }
    }
    for (const Deletion& d : deletions) {
        SCOPED_TRACE(d.c->name);
        if (d.player <= 0) {
            continue;  // (the download was lost: said above)
        }
        const std::string answer = qbtest::Service::playerAnswer(d.player, d.folder, 120s);
        const std::string head = qbtest::readFile(d.folder + "/played.head");
        EXPECT_TRUE(head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << head.substr(0, 300);
        const std::string bytes = qbtest::readFile(d.folder + "/played.bin");
        EXPECT_FALSE(answer.empty()) << "the player did not end well: "
                                     << qbtest::readFile(d.folder + "/curl.err");
        EXPECT_TRUE(bytes == originBytes())
            << "the owner's player got " << bytes.size() << " of " << originBytes().size() << " bytes";
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// nobody's page asks for a download at a path of its own (a proof in the making, not answered
// yet) and daemon's page asks for it without a path (it waits for that proof). A third account's
// deletion (bin's, plain or keeping the file) has no part in it: it is refused as a deletion of
// another account's download without a file, and the proof and the wait go on as if it never came:
// nobody's proof, answered, places the download at nobody's path; failed, it sends the download
// into the cache for daemon, its owner then. Root's deletion acts as without the wait: answered
// null, and the download goes.
TEST_F(CLIEndToEndForeignDeletionTest, AnUninvolvedDeletionDuringAPendingProofActsAsWithoutTheWait) {
    ASSERT_NO_FATAL_FAILURE(startService());
    enum class Proof { ANSWERED, FAILS, NONE };
    const struct {
        const char* name;
        const char* deleter;
        const char* further;
        Proof proof;  // how nobody's proof ends after the deletion
    } cases[] = {
        {"bin's, then nobody's proof is answered", "bin", "", Proof::ANSWERED},
        {"bin's keeping the file, then nobody's proof fails", "bin", kKeep, Proof::FAILS},
        {"root's", "root", "", Proof::NONE},
        {"root's keeping the file", "root", kKeep, Proof::NONE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case to its end or its first fatal failure.
        [&] {
            const std::string name = "pending" + std::to_string(++n) + ".bin";
            const std::string url = originUrl(name);
            const std::string target = ownFolder(kOwner) + "/" + name;
            const std::string challenge = service->downloadFile(url, target);
            ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            {
                const CallingAs daemon(*service, "daemon");
                ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
            }
            std::string answer;
            {
                const CallingAs deleter(*service, c.deleter);
                answer = service->deleteFile(url, c.further);
            }
            switch (c.proof) {
                case Proof::NONE: {
                    EXPECT_EQ(answer, "null") << diagnostics();
                    const CallingAs root(*service, "root");
                    EXPECT_TRUE(service->waitUntilForgotten(url, 30s))
                        << "root's deletion deleted nothing" << diagnostics();
                    break;
                }
                case Proof::ANSWERED:
                    EXPECT_EQ(answer, kAnotherAccounts) << diagnostics();
                    ASSERT_TRUE(qbtest::writeFileAsUser(kOwner, target, tokenOf(challenge)));
                    EXPECT_EQ(service->downloadFile(url, target), "null") << diagnostics();
                    ASSERT_NO_FATAL_FAILURE(expectCompleteAt(url, target, kOwner));
                    break;
                case Proof::FAILS: {
                    EXPECT_EQ(answer, kAnotherAccounts) << diagnostics();
                    EXPECT_EQ(service->downloadFile(url, target), kNoTokenFile) << diagnostics();
                    std::map<std::string, std::string> attributes = service->waitForEnd(url, 60s);
                    ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
                    EXPECT_EQ(attributes["path"].find(ownFolder(kOwner)), std::string::npos)
                        << attributes["path"];
                    EXPECT_TRUE(qbtest::readFile(attributes["path"]) == originBytes()) << "other bytes";
                    EXPECT_EQ(service->storedMember(url, "ownerUid"), std::to_string(uidOf("daemon")));
                    break;
                }
            }
        }();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// nobody's page asks for a download at a path of its own (a proof in the making) and daemon's asks
// for it without a path (it waits for that proof); root has a part in it too: its own call without
// a path waits as daemon's does, or its own challenge for a path of root's waits beside nobody's.
// An account's deletion there withdraws only its own part, but root's acts as it would without the
// wait, with or without keeping the file: answered null, and the download goes with every wait and
// challenge on it (none of it goes into the cache for daemon).
TEST_F(CLIEndToEndForeignDeletionTest, RootsDeletionOfADownloadItHasAPartInDuringAPendingProofDeletesIt) {
    ASSERT_NO_FATAL_FAILURE(startService());
    enum class Part { WAITS, OWN_CHALLENGE };
    const struct {
        const char* name;
        Part part;
        const char* further;
    } cases[] = {
        {"root's call waits too", Part::WAITS, ""},
        {"root's call waits too, keeping the file", Part::WAITS, kKeep},
        {"root's own challenge waits too", Part::OWN_CHALLENGE, ""},
        {"root's own challenge waits too, keeping the file", Part::OWN_CHALLENGE, kKeep},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case to its end or its first fatal failure.
        [&] {
            const std::string name = "rootspart" + std::to_string(++n) + ".bin";
            const std::string url = originUrl(name);
            const std::string challenge = service->downloadFile(url, ownFolder(kOwner) + "/" + name);
            ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            {
                const CallingAs daemon(*service, "daemon");
                ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
            }
            const CallingAs root(*service, "root");
            if (c.part == Part::WAITS) {
                ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
            } else {
                const std::string own = service->downloadFile(url, ownFolder("root") + "/" + name);
                ASSERT_TRUE(isChallenge(own)) << own << diagnostics();
            }
            EXPECT_EQ(service->deleteFile(url, c.further), "null") << diagnostics();
            EXPECT_TRUE(service->waitUntilForgotten(url, 30s))
                << "root's deletion took only its own part of the download" << diagnostics();
        }();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace foreigndeletion
}  // namespace
