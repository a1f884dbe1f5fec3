// The real service end to end (through the service host, nginx on loopback as the origin, curl as
// the player) for pauseFile of a download in the cache that several accounts want: the desktop user
// asked for it first (its owner), daemon asked for it too, bin never did, nor did a caller whose user
// id has no account. Each call comes from a socket of the account it names. A pause stops the
// download for every account that wants it and cuts its players, so only the accounts that have a
// part in it pause it (its owner, another account that asked for it, root); any other account's
// pause is refused before anything of the download changes: it runs on, its player served whole.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

// The file's own namespace: the test files of a program compile together (the unity build).
namespace {
namespace foreignpause {

using namespace std::chrono_literals;
using qbtest::CallingAs;

constexpr const char* kOwner = "nobody";  // the desktop user, who asks first
constexpr const char* kAsker = "daemon";  // asks for the same download afterwards
constexpr const char* kAnotherAccounts = "Permission denied. The download is another account's.";

// The origin's one file (3 MiB) is served at 128 KiB/s at "slow": a download from there runs some
// 24 s, long enough for every case's pause to come while it runs.
class CLIEndToEndForeignPauseTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndForeignPauseTest() : AccountsServiceTest({.accounts = {kOwner, kAsker, "bin"}, .slowRate = "128k"}) {}

    void startService() {
        ASSERT_NO_FATAL_FAILURE(AccountsServiceTest::startService(
            {.extraIni = "LogFilterString=*,WARN+ ; CLI_API_REQUEST,INFO+\r\n",
             .desktopUser = kOwner,
             .callingAccount = kOwner}));
    }
};

// The owner's cache download, asked for by daemon too, paused while it runs from a slow origin and
// while the owner's player reads it, by each kind of caller. The owner's, daemon's and root's pause
// is answered null: the download is PAUSED and stays so, and the player's answer ends short. bin's,
// and that of a user id without an account, is refused: the download runs on to COMPLETE with the
// origin's bytes, never PAUSED, and the player gets the whole 200 answer.
TEST_F(CLIEndToEndForeignPauseTest, OnlyTheAccountsWithAPartInACacheDownloadPauseIt) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Case {
        const char* name;
        const char* caller;  // "": a user id without an account
        bool played;
        const char* answer;  // null: paused
    };
    const Case cases[] = {
        {"the owner, running", kOwner, false, nullptr},
        {"the owner, played", kOwner, true, nullptr},
        {"another account that asked for it, running", kAsker, false, nullptr},
        {"another account that asked for it, played", kAsker, true, nullptr},
        {"root, running", "root", false, nullptr},
        {"root, played", "root", true, nullptr},
        {"an account with no part, running", "bin", false, kAnotherAccounts},
        {"an account with no part, played", "bin", true, kAnotherAccounts},
        {"a user id without an account, played", "", true, kAnotherAccounts},
    };
    struct Pause {
        const Case* c = nullptr;
        std::string url;
        std::string folder;  // the owner's player's
        pid_t player = -1;
    };
    std::vector<Pause> pauses;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Pause p;
        p.c = &cases[i];
        p.url = originUrl("paused" + std::to_string(i) + ".bin", "slow");
        p.folder = playerFolder(std::to_string(i), kOwner);
        ASSERT_EQ(service->downloadFile(p.url), "null") << p.c->name << diagnostics();
        {
            const CallingAs asker(*service, kAsker);
            ASSERT_EQ(service->downloadFile(p.url), "null") << p.c->name << diagnostics();
        }
        pauses.push_back(p);
    }

    // Every player starts before the first pause, so that each pause comes while its download runs.
    for (Pause& p : pauses) {
        SCOPED_TRACE(p.c->name);
        ASSERT_EQ(service->waitForProgress(p.url, 60s)["status"], "DOWNLOADING") << diagnostics();
        if (p.c->played) {
            p.player = service->startPlayerAs(p.url, p.folder, kOwner, 120s);
            ASSERT_GT(p.player, 0);
        }
    }
    for (Pause& p : pauses) {
        const Case& c = *p.c;
        SCOPED_TRACE(c.name);
        if (c.played) {
            EXPECT_TRUE(qbtest::waitUntil([&] { return !qbtest::readFile(p.folder + "/played.bin").empty(); }, 30s))
                << "the owner's player was not served" << diagnostics();
        }
        ASSERT_EQ(service->fileAttributes(p.url)["status"], "DOWNLOADING") << "over before it was paused";
        std::string answer;
        {
            std::unique_ptr<CallingAs> caller =
                *c.caller == '\0'
                    ? std::make_unique<CallingAs>(*service, qbtest::kNoAccountUid, qbtest::kNoAccountGid)
                    : std::make_unique<CallingAs>(*service, c.caller);
            answer = service->pauseFile(p.url);
        }
        EXPECT_EQ(answer, c.answer == nullptr ? "null" : c.answer) << diagnostics();
        if (c.answer == nullptr) {
            EXPECT_EQ(service->waitForStatus(p.url, "PAUSED", 10s)["status"], "PAUSED") << diagnostics();
        }
    }

    // The refused pauses' downloads run to their end (the paused ones meanwhile stay PAUSED).
    for (const Pause& p : pauses) {
        if (p.c->answer == nullptr) {
            continue;
        }
        SCOPED_TRACE(p.c->name);
        std::map<std::string, std::string> after = service->waitForEnd(p.url, 90s);
        EXPECT_EQ(after["status"], "COMPLETE") << after["errorstring"] << diagnostics();
        EXPECT_TRUE(qbtest::readFile(after["path"]) == originBytes()) << "the cache file holds other bytes";
    }
    for (const Pause& p : pauses) {
        SCOPED_TRACE(p.c->name);
        if (p.c->answer == nullptr) {
            std::map<std::string, std::string> after = service->fileAttributes(p.url);
            EXPECT_EQ(after["status"], "PAUSED") << "not paused for good" << diagnostics();
        }
        if (p.player <= 0) {
            continue;
        }
        const std::string answer = qbtest::Service::playerAnswer(p.player, p.folder, 120s);
        const std::string head = qbtest::readFile(p.folder + "/played.head");
        EXPECT_TRUE(head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << head.substr(0, 300);
        const std::string bytes = qbtest::readFile(p.folder + "/played.bin");
        if (p.c->answer == nullptr) {
            EXPECT_LT(bytes.size(), originBytes().size()) << "the player of a paused download was served whole";
        } else {
            EXPECT_FALSE(answer.empty()) << "the player did not end well: " << qbtest::readFile(p.folder + "/curl.err");
            EXPECT_TRUE(bytes == originBytes())
                << "the owner's player got " << bytes.size() << " of " << originBytes().size() << " bytes";
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace foreignpause
}  // namespace
