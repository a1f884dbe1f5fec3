// The checks pending for a download's path: one per account, the newest of an account in the place
// of its older one, a bounded number of accounts (the oldest account's check goes first), what
// the record holds that is no check is skipped, and a check left unanswered is void after its
// lifetime.
#include "CLIPathChecks.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "QBFileAttributes.h"
#include "QBTimeTestClock.h"

namespace {

// 2026-01-01 00:00:00 UTC.
constexpr int64_t kAskedSec = 1767225600;

// The account's check of /home/u<uid>/file.bin, with the token "t<uid>".
CLIPathChecks::Check makeCheck(uid_t uid, bool forDelete = false) {
    CLIPathChecks::Check made;
    made.uid = uid;
    made.token = "t" + std::to_string(uid);
    made.asked = made.checkPath = "/home/u" + std::to_string(uid) + "/file.bin";
    made.forDelete = forDelete;
    return made;
}

TEST(CLIPathChecksTest, OneCheckPerAccountAndABoundedNumberOfAccounts) {
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    const auto check = [](uid_t uid, const std::string& token, bool forDelete = false) {
        CLIPathChecks::Check made = makeCheck(uid, forDelete);
        made.token = token;
        made.dotPart = uid % 2 == 0;
        return made;
    };
    CLIPathChecks::put(*record, check(1000, "first"));
    CLIPathChecks::put(*record, check(1001, "other", true));
    CLIPathChecks::put(*record, check(1000, "newer"));
    ASSERT_EQ(CLIPathChecks::all(*record).size(), 2u);
    const auto mine = CLIPathChecks::of(*record, 1000);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->token, "newer");
    EXPECT_EQ(mine->asked, "/home/u1000/file.bin");
    EXPECT_TRUE(mine->dotPart);
    EXPECT_FALSE(mine->forDelete);
    EXPECT_TRUE(CLIPathChecks::anyPending(*record, true));
    EXPECT_TRUE(CLIPathChecks::anyPending(*record, false));
    EXPECT_EQ(CLIPathChecks::removeAll(*record, true), 1u);
    EXPECT_FALSE(CLIPathChecks::of(*record, 1001).has_value());
    EXPECT_TRUE(CLIPathChecks::remove(*record, 1000));
    EXPECT_FALSE(CLIPathChecks::remove(*record, 1000));
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::PENDING_CHECKS)) << "nothing left behind";

    // One account more than the bound: the oldest account's check goes.
    for (uid_t uid = 2000; uid <= 2000 + CLIPathChecks::kMaxAccounts; ++uid) {
        CLIPathChecks::put(*record, check(uid, "t" + std::to_string(uid)));
    }
    EXPECT_EQ(CLIPathChecks::all(*record).size(), CLIPathChecks::kMaxAccounts);
    EXPECT_FALSE(CLIPathChecks::of(*record, 2000).has_value());
    EXPECT_TRUE(CLIPathChecks::of(*record, 2000 + CLIPathChecks::kMaxAccounts).has_value());

    // Stored values that are no check: skipped.
    auto odd = client.makeRecord(
        R"({"cid": 7, "pendingChecks": [1, {"uid": -1, "token": "t"}, {"uid": 5, "token": ""}, {"uid": 1.5, "token": "t"},
           {"uid": 6, "token": "kept", "askedAt": 1767225600}]})");
    const std::vector<CLIPathChecks::Check> kept = CLIPathChecks::all(*odd);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].uid, 6u);
    EXPECT_TRUE(kept[0].dotPart) << "a check without the member writes under a \".part\" name";
}

}  // namespace

namespace {

// A check is void once it waited LIFETIME_SECONDS for its answer: skipped as if absent (so it holds
// no download back), and gone from the record with the next change of its checks. So is one asked
// that far ahead of the clock (the clock was put back), and one kept without a time.
TEST(CLIPathChecksTest, AnUnansweredCheckIsVoidAfterItsLifetime) {
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    CLIPathChecks::Check check = makeCheck(1000);
    CLIPathChecks::put(*record, check);
    ASSERT_EQ(CLIPathChecks::of(*record, 1000)->askedAt, kAskedSec);

    const struct {
        const char* name;
        int64_t at;  // seconds after the check was asked
        bool pending;
    } cases[] = {
        {"just asked", 0, true},
        {"at the end of its lifetime", CLIPathChecks::LIFETIME_SECONDS, true},
        {"a second later", CLIPathChecks::LIFETIME_SECONDS + 1, false},
        {"the clock put back a little", -60, true},
        {"the clock put back past its lifetime", -CLIPathChecks::LIFETIME_SECONDS - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setSeconds(kAskedSec + c.at);
        EXPECT_EQ(CLIPathChecks::anyPending(*record, false), c.pending);
        EXPECT_EQ(CLIPathChecks::of(*record, 1000).has_value(), c.pending);
    }

    // Another account's new check stores what is still pending: the void one goes.
    clock.setSeconds(kAskedSec + CLIPathChecks::LIFETIME_SECONDS + 1);
    check.uid = 1001;
    CLIPathChecks::put(*record, check);
    // (Where the first check, had it been kept, would count as pending again.)
    clock.setSeconds(kAskedSec + CLIPathChecks::LIFETIME_SECONDS);
    EXPECT_FALSE(CLIPathChecks::of(*record, 1000).has_value()) << "the void check was kept";
    EXPECT_EQ(CLIPathChecks::all(*record).size(), 1u);

    auto untimed = client.makeRecord(R"({"cid": 7, "pendingChecks": [{"uid": 6, "token": "kept"}]})");
    EXPECT_FALSE(CLIPathChecks::anyPending(*untimed, false)) << "a check kept without a time";
}

}  // namespace

namespace {

// A check of a path to download to asked no longer ago than the wait is a proof in the making
// (never one of a deletion, never with a wait below 1). Voided for the cache, the checks of paths
// to download to go and leave each account a note, which that account takes once; a deletion's
// check stays, and so do the notes through later changes of the checks, until a new check of the
// account, or their lifetime, ends them. Notes are bounded as the checks are.
TEST(CLIPathChecksTest, AProofInTheMakingAndTheNoteOfACheckVoidedForTheCache) {
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    CLIPathChecks::put(*record, makeCheck(1000));
    CLIPathChecks::put(*record, makeCheck(1001, true));

    const struct {
        const char* name;
        int64_t at;  // seconds after the check was asked
        int64_t wait;
        bool inTheMaking;
    } cases[] = {
        {"just asked", 0, 10, true},
        {"at the end of the wait", 10, 10, true},
        {"a second later", 11, 10, false},
        {"no wait", 0, 0, false},
        {"a wait below nothing", 0, -5, false},
        {"the clock put back", -30, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setSeconds(kAskedSec + c.at);
        EXPECT_EQ(CLIPathChecks::anyInTheMaking(*record, c.wait), c.inTheMaking);
    }
    auto deletion = client.makeRecord(R"({"cid": 7})");
    clock.setSeconds(kAskedSec);
    CLIPathChecks::put(*deletion, makeCheck(1001, true));
    EXPECT_FALSE(CLIPathChecks::anyInTheMaking(*deletion, 10)) << "a deletion's check";

    clock.setSeconds(kAskedSec + 20);
    EXPECT_EQ(CLIPathChecks::voidForCache(*record), 1u);
    EXPECT_FALSE(CLIPathChecks::anyPending(*record, false));
    EXPECT_TRUE(CLIPathChecks::anyPending(*record, true)) << "the deletion's check went too";
    ASSERT_EQ(CLIPathChecks::all(*record).size(), 1u) << "a note counted as a check";
    EXPECT_EQ(CLIPathChecks::voidForCache(*record), 0u);
    EXPECT_FALSE(CLIPathChecks::takeVoidedNote(*record, 1001).has_value());
    // The deletion's check going keeps the note.
    EXPECT_EQ(CLIPathChecks::removeAll(*record, true), 1u);
    EXPECT_FALSE(CLIPathChecks::dropVoid(*record)) << "the note is no void check";
    const auto note = CLIPathChecks::takeVoidedNote(*record, 1000);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->asked, "/home/u1000/file.bin");
    EXPECT_FALSE(CLIPathChecks::takeVoidedNote(*record, 1000).has_value()) << "told twice";
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::PENDING_CHECKS)) << "nothing left behind";

    // A new check of the account ends its note.
    CLIPathChecks::put(*record, makeCheck(1000));
    clock.setSeconds(kAskedSec + 40);
    EXPECT_EQ(CLIPathChecks::voidForCache(*record), 1u);
    CLIPathChecks::put(*record, makeCheck(1000));
    EXPECT_FALSE(CLIPathChecks::takeVoidedNote(*record, 1000).has_value());
    EXPECT_TRUE(CLIPathChecks::remove(*record, 1000));

    // A note past its lifetime is void: skipped, and dropped by the housekeeping pass.
    CLIPathChecks::put(*record, makeCheck(1002));
    EXPECT_EQ(CLIPathChecks::voidForCache(*record), 1u);
    clock.setSeconds(kAskedSec + 40 + CLIPathChecks::LIFETIME_SECONDS + 1);
    EXPECT_TRUE(CLIPathChecks::dropVoid(*record));
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::PENDING_CHECKS));

    // One account more than the bound: the oldest account's note goes.
    for (uid_t uid = 2000; uid <= 2000 + CLIPathChecks::kMaxAccounts; ++uid) {
        CLIPathChecks::put(*record, makeCheck(uid));
        EXPECT_EQ(CLIPathChecks::voidForCache(*record), 1u);
    }
    EXPECT_FALSE(CLIPathChecks::takeVoidedNote(*record, 2000).has_value());
    for (uid_t uid = 2001; uid <= 2000 + CLIPathChecks::kMaxAccounts; ++uid) {
        EXPECT_TRUE(CLIPathChecks::takeVoidedNote(*record, uid).has_value()) << uid;
    }
}

// A call without a path waits no longer than the bound from the first such call on: an account
// that asks a new check every few seconds holds it back no longer than one check would.
TEST(CLIPathChecksTest, ChecksAskedAgainAndAgainHoldACallWithoutAPathBackNoLongerThanTheWait) {
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    const CLIPathChecks::Check check = makeCheck(1000);
    CLIPathChecks::put(*record, check);
    CLIPathChecks::markCacheWanted(*record, CLICaller::ofUser(2000));
    for (int64_t at = 3; at <= 30; at += 3) {
        clock.setSeconds(kAskedSec + at);
        CLIPathChecks::put(*record, check);
        CLIPathChecks::markCacheWanted(*record, CLICaller::ofUser(2000));
        EXPECT_EQ(CLIPathChecks::anyInTheMaking(*record, 10), at <= 10) << at << " s after the first call";
    }
}

}  // namespace

namespace {

// The callers whose calls without a path wait are noted with the wait: each once, the first ones
// first, at most kMaxAccounts of them (a caller whose account is unknown as one more), and the
// wait keeps the time of the first call, also across a reset that puts the note back.
TEST(CLIPathChecksTest, TheCallersThatWaitAreNotedOnceEachTheFirstFirstAndBounded) {
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    CLIPathChecks::put(*record, makeCheck(1000));
    EXPECT_FALSE(CLIPathChecks::cacheWaiting(*record).has_value());
    CLIPathChecks::markCacheWanted(*record, CLICaller::ofUser(2000));
    clock.setSeconds(kAskedSec + 2);
    CLIPathChecks::markCacheWanted(*record, CLICaller());
    CLIPathChecks::markCacheWanted(*record, CLICaller::ofUser(2000));
    CLIPathChecks::markCacheWanted(*record, CLICaller());
    for (uid_t uid = 2001; uid < 2001 + CLIPathChecks::kMaxAccounts; ++uid) {
        CLIPathChecks::markCacheWanted(*record, CLICaller::ofUser(uid));
    }
    const std::optional<CLIPathChecks::Waiting> waiting = CLIPathChecks::cacheWaiting(*record);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->since, kAskedSec);
    ASSERT_EQ(waiting->callers.size(), CLIPathChecks::kMaxAccounts);
    EXPECT_EQ(waiting->callers[0].uid(), 2000u);
    EXPECT_FALSE(waiting->callers[1].known());
    for (size_t i = 2; i < waiting->callers.size(); ++i) {
        EXPECT_EQ(waiting->callers[i].uid(), 2001 + i - 2) << i;
    }
    EXPECT_EQ(CLIPathChecks::all(*record).size(), 1u) << "the note counted as a check";

    // Put back on a record made again, it is the same note.
    auto again = client.makeRecord(R"({"cid": 7})");
    CLIPathChecks::keepCacheWaiting(*again, *waiting);
    const std::optional<CLIPathChecks::Waiting> kept = CLIPathChecks::cacheWaiting(*again);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->since, kAskedSec);
    EXPECT_EQ(kept->callers.size(), waiting->callers.size());

    // Stored values that are no caller are skipped; a note an earlier version kept names none.
    auto odd = client.makeRecord(
        R"({"cid": 7, "pendingChecks": [{"cacheWanted": true, "askedAt": 1767225600,
           "waiters": [-1, "3000", 1.5, null, 3001, 3001]}]})");
    const std::optional<CLIPathChecks::Waiting> read = CLIPathChecks::cacheWaiting(*odd);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->callers.size(), 2u);
    EXPECT_FALSE(read->callers[0].known());
    EXPECT_EQ(read->callers[1].uid(), 3001u);
    auto earlier =
        client.makeRecord(R"({"cid": 7, "pendingChecks": [{"cacheWanted": true, "askedAt": 1767225600}]})");
    ASSERT_TRUE(CLIPathChecks::cacheWaiting(*earlier).has_value());
    EXPECT_TRUE(CLIPathChecks::cacheWaiting(*earlier)->callers.empty());
}

// Once no proof is in the making any more, the download goes into the cache for the calls that
// waited: the other accounts' checks void (each told by its note), the path the cache's, and the
// download the first waiting caller's whose account is known (else the taker's; else its owner
// stays) that its bounds leave room for (else the first all the same, but root's download stays
// root's), started in the distinct turns of those that waited. Nothing changes while a proof is
// in the making; a download whose place was decided otherwise is no more waited for.
TEST(CLIPathChecksTest, TheDownloadGoesIntoTheCacheForTheCallersThatWaitedOnceNoProofIsInTheMaking) {
    // (getpwnam's answer lasts until its next call.)
    const struct passwd* entry = ::getpwnam("nobody");
    const std::optional<uid_t> nobodyUid =
        entry != nullptr ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
    entry = ::getpwnam("daemon");
    const std::optional<uid_t> daemonUid =
        entry != nullptr ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
    if (!nobodyUid || !daemonUid) {
        GTEST_SKIP() << "needs the accounts nobody and daemon";
    }
    const uid_t nobody = *nobodyUid;
    const uid_t daemon = *daemonUid;
    constexpr uid_t kPage = 1000;  // the account whose path it was to go to (no entry needed)
    constexpr int64_t kWait = 10;
    const struct {
        const char* name;
        std::vector<std::optional<uid_t>> waiters;  // none: an unknown caller
        std::optional<uid_t> taker;                 // whose call takes it there now
        bool earlierVersionsNote;                   // a note that names no caller
        std::optional<uid_t> owner;                 // afterwards (the page's: unchanged)
        std::vector<uid_t> turns;
        std::vector<uid_t> beyond = {};             // whose bounds leave no room for it
        uid_t page = kPage;                         // the account whose path it was to go to
    } cases[] = {
        {"two accounts waited", {nobody, daemon, nobody}, std::nullopt, false, nobody, {nobody, daemon}},
        {"an unknown caller first",
         {std::nullopt, daemon},
         std::nullopt,
         false,
         daemon,
         {CLICaller::WITHOUT_ENTRY, daemon}},
        {"an unknown caller alone", {std::nullopt}, std::nullopt, false, kPage, {CLICaller::WITHOUT_ENTRY}},
        {"a taker and an account that waited", {daemon}, nobody, false, daemon, {daemon}},
        {"a taker alone", {}, nobody, false, nobody, {}},
        {"an earlier version's note", {}, std::nullopt, true, kPage, {}},
        {"the first account that waited beyond its bounds", {nobody, daemon}, std::nullopt, false, daemon,
         {nobody, daemon}, {nobody}},
        {"a taker within, the accounts that waited beyond", {nobody}, daemon, false, daemon, {nobody}, {nobody}},
        {"every one beyond", {nobody, daemon}, std::nullopt, false, nobody, {nobody, daemon}, {nobody, daemon}},
        {"every one beyond, root's download", {nobody}, std::nullopt, false, 0, {nobody}, {nobody}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBTimeTestClock clock(kAskedSec * 1000000);
        CLIDownloadTestClient client;
        auto record = client.makeRecord(R"({"cid": 7, "useDotPart": true})");
        CLIActAsOwner::setOwner(*record, CLICaller::ofUser(c.page));
        CLIPathChecks::put(*record, makeCheck(c.page));
        for (const std::optional<uid_t>& waiter : c.waiters) {
            CLIPathChecks::markCacheWanted(*record, waiter ? CLICaller::ofUser(*waiter) : CLICaller());
        }
        if (c.earlierVersionsNote) {
            CLIPathChecks::keepCacheWaiting(*record, CLIPathChecks::Waiting{kAskedSec, {}});
        }
        const CLICaller taker = c.taker ? CLICaller::ofUser(*c.taker) : CLICaller();
        const CLICaller* takerOrNone = c.taker ? &taker : nullptr;
        const CLIPathChecks::MayTake mayTake = [&](const CLICaller& caller) {
            return std::find(c.beyond.begin(), c.beyond.end(), caller.uid()) == c.beyond.end();
        };
        clock.setSeconds(kAskedSec + kWait);
        EXPECT_FALSE(CLIPathChecks::intoCache(*record, kWait, takerOrNone, mayTake).has_value())
            << "a proof in the making";
        EXPECT_TRUE(CLIPathChecks::anyPending(*record, false));

        clock.setSeconds(kAskedSec + kWait + 1);
        const std::optional<CLIPathChecks::IntoCache> taken =
            CLIPathChecks::intoCache(*record, kWait, takerOrNone, mayTake);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->turns, c.turns);
        EXPECT_EQ(taken->voided, 1u);
        EXPECT_EQ(CLIActAsOwner::Who::ownerOf(*record).uid, std::optional<int64_t>(*c.owner));
        EXPECT_TRUE(record->test(QBFileAttributes::VALID_PATH));
        EXPECT_FALSE(record->test(QBFileAttributes::USE_DOT_PART));
        EXPECT_FALSE(CLIPathChecks::cacheWanted(*record));
        EXPECT_TRUE(CLIPathChecks::takeVoidedNote(*record, c.page).has_value());
        EXPECT_FALSE(CLIPathChecks::intoCache(*record, kWait, nullptr).has_value()) << "taken twice";
    }

    // Its place decided otherwise (a proof placed it): the note goes, nothing else changes.
    QBTimeTestClock clock(kAskedSec * 1000000);
    CLIDownloadTestClient client;
    auto placed = client.makeRecord(R"({"cid": 7})");
    CLIPathChecks::markCacheWanted(*placed, CLICaller::ofUser(nobody));
    placed->setString(QBFileAttributes::CHECK_PATH, "/home/u1000/file.bin");
    placed->setBool(QBFileAttributes::VALID_PATH, true);
    EXPECT_FALSE(CLIPathChecks::intoCache(*placed, kWait, nullptr).has_value());
    EXPECT_FALSE(CLIPathChecks::cacheWanted(*placed));
    EXPECT_FALSE(CLIActAsOwner::hasOwner(*placed));
}

// An account's withdrawal of a download that other callers' calls without a path wait for takes
// only its own part: its check and its wait go, the others' checks and waits stay, and a download
// it owned is the first waiting account's that may take it (else the first's; none known: the
// owner stays). Nothing changes when no other caller waits, the place is decided, or the caller
// has no part in it (it neither waits, nor proves, nor owns it).
TEST(CLIPathChecksTest, AWithdrawalTakesOnlyTheCallersPartOfADownloadOthersWaitFor) {
    constexpr uid_t kPage = 1000;  // asked for its path first, owns the download
    constexpr uid_t kOther = 1001;  // asked for its path too
    constexpr uid_t kWaiter = 2000;
    constexpr uid_t kSecond = 2001;
    constexpr uid_t kThird = 3000;  // neither asked for its path nor waits
    const struct {
        const char* name;
        std::optional<uid_t> withdrawing;           // none: an unknown caller
        std::vector<std::optional<uid_t>> waiters;  // none: an unknown caller
        bool earlierVersionsNote;
        bool decided;                       // the place is decided (a proof placed it)
        std::vector<uid_t> beyond;          // whose bounds leave no room for it
        bool withdrawn;
        std::vector<uid_t> checksLeft;
        std::vector<std::optional<uid_t>> waitersLeft;
        uid_t owner;
        bool noPart = false;  // told so (nothing withdrawn)
    } cases[] = {
        {"the page's account", kPage, {kWaiter}, false, false, {}, true, {kOther}, {kWaiter}, kWaiter},
        {"the page's account, the first waiting account beyond its bounds",
         kPage, {kWaiter, kSecond}, false, false, {kWaiter}, true, {kOther}, {kWaiter, kSecond}, kSecond},
        {"the page's account, every waiting account beyond its bounds",
         kPage, {kWaiter, kSecond}, false, false, {kWaiter, kSecond}, true, {kOther}, {kWaiter, kSecond}, kWaiter},
        {"the page's account, an unknown caller waits", kPage, {std::nullopt}, false, false, {}, true, {kOther},
         {std::nullopt}, kPage},
        {"the page's account, an earlier version's note", kPage, {}, true, false, {}, true, {kOther}, {}, kPage},
        {"another account with a check", kOther, {kWaiter}, false, false, {}, true, {kPage}, {kWaiter}, kPage},
        {"a waiting account, another waits", kWaiter, {kWaiter, kSecond}, false, false, {}, true,
         {kPage, kOther}, {kSecond}, kPage},
        {"an unknown caller, an account waits", std::nullopt, {std::nullopt, kWaiter}, false, false, {}, true,
         {kPage, kOther}, {kWaiter}, kPage},
        {"the only waiting account", kWaiter, {kWaiter}, false, false, {}, false, {kPage, kOther}, {kWaiter}, kPage},
        {"no call waits", kPage, {}, false, false, {}, false, {kPage, kOther}, {}, kPage},
        {"an account that has no part in it", kThird, {kWaiter}, false, false, {}, false, {kPage, kOther},
         {kWaiter}, kPage, true},
        {"an unknown caller that has no part in it", std::nullopt, {kWaiter}, false, false, {}, false,
         {kPage, kOther}, {kWaiter}, kPage, true},
        {"the place decided", kPage, {kWaiter}, false, true, {}, false, {kPage, kOther}, {kWaiter}, kPage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBTimeTestClock clock(kAskedSec * 1000000);
        CLIDownloadTestClient client;
        auto record = client.makeRecord(R"({"cid": 7})");
        CLIActAsOwner::setOwner(*record, CLICaller::ofUser(kPage));
        CLIPathChecks::put(*record, makeCheck(kPage));
        CLIPathChecks::put(*record, makeCheck(kOther));
        for (const std::optional<uid_t>& waiter : c.waiters) {
            CLIPathChecks::markCacheWanted(*record, waiter ? CLICaller::ofUser(*waiter) : CLICaller());
        }
        if (c.earlierVersionsNote) {
            CLIPathChecks::keepCacheWaiting(*record, CLIPathChecks::Waiting{kAskedSec, {}});
        }
        if (c.decided) {
            record->setBool(QBFileAttributes::VALID_PATH, true);
        }
        const CLIPathChecks::MayTake mayTake = [&](const CLICaller& caller) {
            return std::find(c.beyond.begin(), c.beyond.end(), caller.uid()) == c.beyond.end();
        };
        const CLICaller withdrawing = c.withdrawing ? CLICaller::ofUser(*c.withdrawing) : CLICaller();

        bool noPart = false;
        EXPECT_EQ(CLIPathChecks::withdraw(*record, withdrawing, mayTake, &noPart), c.withdrawn);
        EXPECT_EQ(noPart, c.noPart);
        std::vector<uid_t> checksLeft;
        for (const CLIPathChecks::Check& check : CLIPathChecks::all(*record)) {
            checksLeft.push_back(check.uid);
        }
        EXPECT_EQ(checksLeft, c.checksLeft);
        const std::optional<CLIPathChecks::Waiting> waiting = CLIPathChecks::cacheWaiting(*record);
        ASSERT_EQ(waiting.has_value(), !c.waiters.empty() || c.earlierVersionsNote);
        std::vector<std::optional<uid_t>> waitersLeft;
        for (const CLICaller& waiter : waiting ? waiting->callers : std::vector<CLICaller>{}) {
            waitersLeft.push_back(waiter.known() ? std::optional<uid_t>(waiter.uid()) : std::nullopt);
        }
        EXPECT_EQ(waitersLeft, c.waitersLeft);
        EXPECT_EQ(CLIActAsOwner::Who::ownerOf(*record).uid, std::optional<int64_t>(c.owner));
        EXPECT_FALSE(CLIPathChecks::takeVoidedNote(*record, kPage).has_value())
            << "the withdrawing account is told its check was voided";
    }
}

}  // namespace
