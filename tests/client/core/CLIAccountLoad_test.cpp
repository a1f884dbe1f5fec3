// What each account holds of the file collection's records, kept as records come, change and go:
// downloads by their owner's user id (added, the owner changed by a proof, removed, loaded anew)
// and pending challenges across records (put, replaced, voided); and the bounds' answer to a call
// that would take an account beyond them; the weight of what each account holds (its records'
// texts, its challenges, its URL sets) per account and in sum, and the weight bounds' answers,
// which never overflow however large the figures or the settings.
#include "CLIAccountLoad.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIActAsOwner.h"
#include "CLICacheTakeBack.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "PlatformFileId.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBLogCapture.h"
#include "QBTimeTestClock.h"

namespace {

class CLIAccountLoadTest : public testing::Test {
protected:
    void SetUp() override {
        // Each entry read before the next look-up reuses its buffer.
        const struct passwd* account = ::getpwnam("daemon");
        daemon = account != nullptr ? account->pw_uid : 0;
        account = ::getpwnam("nobody");
        nobody = account != nullptr ? account->pw_uid : 0;
        if (daemon == 0 || nobody == 0) {
            GTEST_SKIP() << "needs the accounts daemon and nobody";
        }
    }

    // A download of the collection, asked for by the account (its owner then).
    std::shared_ptr<CLIFileAttributes> download(const std::string& name, uid_t owner) {
        const std::string url = "http://127.0.0.1/" + name;
        EXPECT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        EXPECT_TRUE(record);
        if (record) {
            CLIActAsOwner::setOwner(*record, CLICaller::ofUser(owner));
        }
        return record;
    }

    static CLIPathChecks::Check check(uid_t uid, bool forDelete = false) {
        CLIPathChecks::Check made;
        made.uid = uid;
        made.token = "token-" + std::to_string(uid);
        made.asked = "/tmp/u" + std::to_string(uid) + "/file.bin";
        made.checkPath = made.asked;
        made.forDelete = forDelete;
        return made;
    }

    CLIAccountLoad& load() { return client.files.accountLoad(); }
    size_t downloads(uid_t uid) { return load().of(CLIAccountKey::account(uid)).downloads; }
    size_t pending(uid_t uid) { return load().of(CLIAccountKey::account(uid)).pendingChecks; }
    static CLIAccountKey key(uid_t uid) { return CLIAccountKey::account(uid); }

    CLIDownloadTestClient client;
    uid_t daemon = 0;
    uid_t nobody = 0;
};

TEST_F(CLIAccountLoadTest, DownloadsCountForTheirOwnerAsRecordsComeChangeOwnerAndGo) {
    auto first = download("a.bin", daemon);
    auto second = download("b.bin", daemon);
    auto third = download("c.bin", nobody);
    EXPECT_EQ(downloads(daemon), 2u);
    EXPECT_EQ(downloads(nobody), 1u);

    // Another account proves its path for daemon's download: it is that account's now.
    CLIActAsOwner::setOwner(*second, CLICaller::ofUser(nobody));
    EXPECT_EQ(downloads(daemon), 1u);
    EXPECT_EQ(downloads(nobody), 2u);

    // A record that goes counts no more, whatever is done to it afterwards.
    client.files.remove(third->getKey());
    EXPECT_EQ(downloads(nobody), 1u);
    CLIActAsOwner::setOwner(*third, CLICaller::ofUser(daemon));
    EXPECT_EQ(downloads(daemon), 1u);
    EXPECT_EQ(load().recordCount(), 2u);

    // An owner without an account (the caller's name unknown) and one kept without its user id
    // count for nobody.
    auto fourth = download("d.bin", daemon);
    CLIActAsOwner::setOwner(*fourth, CLICaller());
    EXPECT_EQ(downloads(daemon), 1u);

    // A load replaces every record: the figures are those of the loaded ones.
    client.files.loadJson(
        QBJsonParse(
            R"({"0:http://127.0.0.1/x.bin": {"cid": 0, "url": "http://127.0.0.1/x.bin", "status": "COMPLETE",
                                        "owner": "nobody", "ownerUid": )" +
            std::to_string(nobody) + R"(},
            "0:http://127.0.0.1/y.bin": {"cid": 0, "url": "http://127.0.0.1/y.bin", "status": "WAITING",
                                        "owner": "nobody"},
            "0:http://127.0.0.1/z.bin": {"cid": 0, "url": "http://127.0.0.1/z.bin", "status": "WAITING",
                                        "owner": "gone", "ownerUid": -1}})")
            ->asObject());
    EXPECT_EQ(downloads(daemon), 0u);
    EXPECT_EQ(downloads(nobody), 1u) << "the owner kept without its user id counts once it is completed";
    EXPECT_EQ(load().recordCount(), 3u);
    client.files.postProcessImport();
    EXPECT_EQ(downloads(nobody), 2u);
}

TEST_F(CLIAccountLoadTest, PendingChallengesCountAcrossRecordsUntilAnsweredOrVoided) {
    auto first = download("a.bin", daemon);
    auto second = download("b.bin", daemon);
    auto third = download("c.bin", nobody);
    CLIPathChecks::put(*first, check(daemon));
    CLIPathChecks::put(*second, check(daemon, true));
    CLIPathChecks::put(*third, check(daemon));
    CLIPathChecks::put(*third, check(nobody));
    EXPECT_EQ(pending(daemon), 3u);
    EXPECT_EQ(pending(nobody), 1u);

    // A newer challenge of the account on one download takes the older one's place.
    CLIPathChecks::put(*first, check(daemon));
    EXPECT_EQ(pending(daemon), 3u);

    // Answered (used up), voided by another account's proof, voided with the deletion's.
    EXPECT_TRUE(CLIPathChecks::remove(*first, daemon));
    EXPECT_EQ(pending(daemon), 2u);
    EXPECT_EQ(CLIPathChecks::removeAll(*third, false), 2u);
    EXPECT_EQ(pending(daemon), 1u);
    EXPECT_EQ(pending(nobody), 0u);
    // The download that goes takes its challenges with it.
    ASSERT_TRUE(client.files.removeFile(second, false));
    EXPECT_EQ(pending(daemon), 0u);
    EXPECT_EQ(downloads(daemon), 1u);
}

TEST_F(CLIAccountLoadTest, TheBoundsRefuseOnlyWhatWouldTakeAnAccountBeyondThem) {
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
    client.configuration.setInt64(CLIConfig::MaxPendingChallengesPerAccount.toString(), 1);
    auto first = download("a.bin", daemon);
    download("b.bin", daemon);
    CLIPathChecks::put(*first, check(daemon));
    download("c.bin", 0);
    download("d.bin", 0);
    download("e.bin", 0);
    const std::string downloadsText = "Too many downloads for this account (at most 2).";
    const std::string challengesText =
        "Too many downloads for this account waiting for their challenge (at most 1).";
    const struct {
        const char* name;
        uid_t uid;
        bool addsDownload;
        bool addsChallenge;
        std::string expected;
    } cases[] = {
        {"at both bounds, a new download", daemon, true, false, downloadsText},
        {"at both bounds, a new challenge", daemon, false, true, challengesText},
        {"at both bounds, both", daemon, true, true, downloadsText},
        {"at both bounds, nothing added", daemon, false, false, ""},
        {"another account within", nobody, true, true, ""},
        {"root, beyond both", 0, true, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIAccountBounds::refusal(client.configuration, load(), key(c.uid), false, c.addsDownload,
                                            c.addsChallenge),
                  c.expected)
            << c.name;
    }
    // The desktop user has a bound of its own for its downloads (its challenges are bounded alike).
    client.configuration.setInt64(CLIConfig::MaxDownloadsOfDesktopUser.toString(), 3);
    EXPECT_EQ(CLIAccountBounds::refusal(client.configuration, load(), key(daemon), true, true, false), "");
    EXPECT_EQ(CLIAccountBounds::refusal(client.configuration, load(), key(daemon), true, false, true),
              challengesText);
    // A setting below 1 reads as 1.
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 0);
    EXPECT_EQ(CLIAccountBounds::maxDownloads(client.configuration, false), 1);
    EXPECT_EQ(CLIAccountBounds::refusal(client.configuration, load(), key(nobody), false, true, false), "");
    download("f.bin", nobody);
    EXPECT_EQ(CLIAccountBounds::refusal(client.configuration, load(), key(nobody), false, true, false),
              "Too many downloads for this account (at most 1).");
}

}  // namespace

namespace {

// A challenge left unanswered past its lifetime counts for its account no more once the minute's
// housekeeping drops it from its record (CLIPathChecks::dropVoid): the account may ask again.
TEST_F(CLIAccountLoadTest, AChallengeVoidByItsAgeCountsNoMoreOnceDropped) {
    QBTimeTestClock clock(int64_t{1767225600} * 1000000);
    auto record = download("aged.bin", nobody);
    CLIPathChecks::put(*record, check(daemon));
    ASSERT_EQ(load().of(key(daemon)).pendingChecks, 1u);
    EXPECT_FALSE(CLIPathChecks::dropVoid(*record)) << "nothing void yet";
    clock.advanceSeconds(CLIPathChecks::LIFETIME_SECONDS + 1);
    EXPECT_TRUE(CLIPathChecks::dropVoid(*record));
    EXPECT_EQ(load().of(key(daemon)).pendingChecks, 0u);
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::PENDING_CHECKS));
}

TEST_F(CLIAccountLoadTest, WeightsFollowRecordsAndUrlSetsPerAccountAndInSum) {
    auto first = download("a.bin", daemon);
    auto second = download("b.bin", nobody);
    const int64_t daemons = load().of(key(daemon)).bytes;
    EXPECT_GE(daemons, CLIAccountBounds::kRecordBaseBytes + CLIAccountBounds::kBytesPerKeptByte * 20);
    // A record that keeps more weighs more once counted again.
    first->setString(QBFileAttributes::COOKIE_STRING, std::string(1000, 'c'));
    load().update(*first);
    const int64_t withCookies = load().of(key(daemon)).bytes;
    EXPECT_EQ(withCookies, daemons + 1000 * CLIAccountBounds::kBytesPerKeptByte);
    const int64_t both = load().of(key(daemon)).bytes + load().of(key(nobody)).bytes;
    EXPECT_EQ(load().bytesOfAllBut(key(0)), both);
    EXPECT_EQ(load().bytesOfAllBut(key(nobody)), load().of(key(daemon)).bytes);
    // URL sets count for their owner until replaced; root's count in no sum.
    load().setUrlSetBytes({{key(daemon), 5000}, {key(0), 1 << 20}});
    EXPECT_EQ(load().of(key(daemon)).bytes, withCookies + 5000);
    EXPECT_EQ(load().bytesOfAllBut(key(0)), both + 5000);
    load().setUrlSetBytes({});
    EXPECT_EQ(load().bytesOfAllBut(key(0)), both);
    // A challenge weighs for the account that asked it, and not again in the record's owner's.
    const int64_t nobodys = load().of(key(nobody)).bytes;
    CLIPathChecks::put(*second, check(daemon));
    load().update(*second);
    EXPECT_GT(load().of(key(daemon)).bytes, withCookies + CLIAccountBounds::kChallengeBaseBytes);
    EXPECT_EQ(load().of(key(nobody)).bytes, nobodys);
    // Records gone, nothing is left, not even a negative figure.
    client.files.removeFile(first, false);
    client.files.removeFile(second, false);
    EXPECT_EQ(load().of(key(daemon)).bytes, 0);
    EXPECT_EQ(load().bytesOfAllBut(key(0)), 0);
}

// What an origin's answers (and the control plane's search results) leave on a download is kept
// within a bound per text. What an answer gives once weighs nothing beyond the record's base (but
// the part of a Content-Type beyond 128 bytes and of a Content-Disposition beyond 256); what an
// origin may send again and again (cookies, a token, the X-Cache of a refusal) weighs as a caller's
// texts do: counted at once, and kept only while the account has room for it. So the
// account's figures are the same at run time as at the next start, and never beyond its bound,
// however many answers come.
TEST_F(CLIAccountLoadTest, WhatAnOriginAnswersWeighsWithinItsAccountsBound) {
    auto record = download("a.bin", daemon);
    record->mergeCookies("sid=from-the-caller");
    load().update(*record);
    const int64_t admitted = load().of(key(daemon)).bytes;
    const auto atAStart = [&record] {
        return CLIAccountBounds::recordWeight(*record->getData().getConstJsonObject());
    };
    const size_t text = CLIAccountBounds::kMaxOriginTextBytes;
    const size_t token = CLIAccountBounds::kMaxOriginTokenBytes;
    // Each at its bound, and the bytes of it that weigh.
    const struct {
        const QBFileAttributes::StringKey& key;
        size_t bound;
        size_t weighs;
    } texts[] = {
        {QBFileAttributes::CONTENT_TYPE, text, text - 128},
        {QBFileAttributes::CONTENT_DISPOSITION, text, text - 256},
        {QBFileAttributes::INTEGRITY_SIGNATURE, text, 0},
        {QBFileAttributes::SUPPORT_RESOURCE_KEY, CLIAccountBounds::kMaxOriginNameBytes, 0},
        {QBFileAttributes::INTEGRITY_VERSION, token, 0},
        {QBFileAttributes::INTEGRITY_MASTER_VERSION, token, 0},
        {QBFileAttributes::HASH, token, 0},
        {QBFileAttributes::METADATA_HASH, token, 0},
        {QBFileAttributes::LAST_MODIFIED, token, 0},
        {QBFileAttributes::INVALID_LAST_MODIFIED, token, 0},
        {QBFileAttributes::CONTENT_MD5, token, 0},
        {QBFileAttributes::AUTH_TOKEN, text, text},
        {QBFileAttributes::EXTRA_FAILURE_INFO, text, text},
    };
    int64_t weighs = admitted;
    for (const auto& t : texts) {
        SCOPED_TRACE(t.key.toString());
        EXPECT_EQ(record->keepOriginText(t.key, std::string(t.bound + 1, 'u'), true),
                  CLIFileAttributes::OriginText::TOO_LONG);
        EXPECT_EQ(record->keepOriginText(t.key, std::string(t.bound, 't'), true),
                  CLIFileAttributes::OriginText::KEPT);
        EXPECT_EQ(record->getString(t.key), std::string(t.bound, 't'));
        weighs += static_cast<int64_t>(t.weighs) * CLIAccountBounds::kBytesPerKeptByte;
        EXPECT_EQ(load().of(key(daemon)).bytes, weighs) << "at run time";
        EXPECT_EQ(atAStart(), weighs) << "at a start";
    }

    // An origin that answers a new cookie each time, with room for about 1,500 bytes more.
    const int64_t room = 1500 * CLIAccountBounds::kBytesPerKeptByte;
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), weighs + room);
    CLIFileAttributes::CookiesLeft left;
    for (int answer = 0; answer < 200; ++answer) {
        const CLIFileAttributes::CookiesLeft now = record->mergeOriginCookies(
            "c" + std::to_string(answer) + "=" + std::string(100, 'v') + "; Path=/");
        left.cookies += now.cookies;
        left.noRoom = left.noRoom || now.noRoom;
    }
    const std::string cookies = record->getString(QBFileAttributes::COOKIE_STRING);
    EXPECT_EQ(cookies.rfind("c0=" + std::string(100, 'v') + "; ", 0), 0u) << "the first ones kept whole";
    EXPECT_NE(cookies.find("; sid=from-the-caller"), std::string::npos) << "the caller's kept";
    EXPECT_EQ(left.cookies, 200u - 14u);
    EXPECT_TRUE(left.noRoom);
    EXPECT_LE(load().of(key(daemon)).bytes, weighs + room);
    EXPECT_EQ(load().of(key(daemon)).bytes, atAStart());
    // With room enough, up to 4 KiB of cookies.
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 16 << 20);
    for (int answer = 200; answer < 400; ++answer) {
        record->mergeOriginCookies("c" + std::to_string(answer) + "=" + std::string(100, 'v'));
    }
    const size_t length = record->getString(QBFileAttributes::COOKIE_STRING).size();
    EXPECT_GT(length, CLIAccountBounds::kMaxOriginCookieBytes - 110);
    EXPECT_LE(length, CLIAccountBounds::kMaxOriginCookieBytes);
    EXPECT_EQ(load().of(key(daemon)).bytes, atAStart());
}

// An origin's new credential (its authorization token, a new value of a cookie the download has)
// replaces the stale one: it needs room only for what it adds to the stale one's weight. Where even
// that is more than the account has room for, or it is longer than any real one, the stale one goes
// too, with its weight: the download never goes on with it (the engine stops it), and the refusal
// names the account's bound. The account is held at its bound but for a little room.
TEST_F(CLIAccountLoadTest, AFreshCredentialReplacesTheStaleOneOrTheStaleOneGoes) {
    constexpr size_t kRoom = 50;   // bytes of text the account has room for
    constexpr size_t kBeyond = 0;  // a fresh one longer than any real one
    const struct {
        const char* name;
        size_t stale;
        size_t fresh;
        bool kept;
        bool noRoom;  // refused by the account's bound (else not kept for its length)
    } cases[] = {
        {"longer by the room: fits once the stale one's weight is counted", 100, 100 + kRoom, true, false},
        {"much shorter", 1000, 20, true, false},
        {"longer by one byte more than the room", 100, 101 + kRoom, false, true},
        {"longer than it has room for even without the stale one", 10, 200, false, true},
        {"beyond the bound of any real one", 100, kBeyond, false, false},
    };
    const auto weight = [this] { return load().of(key(daemon)).bytes; };
    const auto atAStart = [](const CLIFileAttributes& record) {
        return CLIAccountBounds::recordWeight(*record.getData().getConstJsonObject());
    };
    int n = 0;
    for (const bool cookie : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(cookie ? "cookie: " : "token: ") + c.name);
            client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 16 << 20);
            auto record = download("f" + std::to_string(++n) + ".bin", daemon);
            const std::string stale(c.stale, 's');
            // "sid=" and the value: the cookie string is the one cookie, and "a=1" beside it.
            const size_t beyond = cookie ? CLIAccountBounds::kMaxOriginCookieBytes - 8 + 1
                                         : CLIAccountBounds::kMaxOriginTextBytes + 1;
            const std::string fresh(c.fresh == kBeyond ? beyond : c.fresh, 'f');
            if (cookie) {
                ASSERT_EQ(record->mergeOriginCookies("a=1; sid=" + stale).cookies, 0u);
            } else {
                ASSERT_EQ(record->keepOriginText(QBFileAttributes::AUTH_TOKEN, stale, true),
                          CLIFileAttributes::OriginText::KEPT);
            }
            const int64_t held = weight();
            const int64_t perByte = CLIAccountBounds::kBytesPerKeptByte;
            client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                          held + kRoom * perByte);
            const std::string refusal = "Too much kept for this account (at most " +
                                        std::to_string(held + kRoom * perByte) + " bytes).";

            std::string why;
            bool dropped = false;
            if (cookie) {
                const CLIFileAttributes::CookiesLeft left =
                    record->mergeOriginCookies("sid=" + fresh + "; Path=/");
                EXPECT_EQ(left.cookies, c.kept ? 0u : 1u);
                EXPECT_EQ(left.noRoom, c.noRoom);
                dropped = left.dropped == 1;
                why = left.refusal;
                EXPECT_EQ(record->getString(QBFileAttributes::COOKIE_STRING),
                          c.kept ? "a=1; sid=" + fresh : "a=1");
            } else {
                const CLIFileAttributes::OriginText result =
                    record->keepOriginText(QBFileAttributes::AUTH_TOKEN, fresh, true, &why);
                EXPECT_EQ(result, c.kept ? CLIFileAttributes::OriginText::CHANGED
                                         : CLIFileAttributes::OriginText::DROPPED);
                dropped = result == CLIFileAttributes::OriginText::DROPPED;
                EXPECT_EQ(record->getString(QBFileAttributes::AUTH_TOKEN), c.kept ? fresh : "");
                if (!c.kept && !c.noRoom) {
                    EXPECT_EQ(why, "longer than any real one (at most 1024).");
                }
            }
            EXPECT_EQ(dropped, !c.kept);
            if (c.noRoom) {
                EXPECT_EQ(why, refusal);
            }
            const int64_t now = weight();
            if (c.kept) {
                EXPECT_EQ(now,
                          held + (static_cast<int64_t>(c.fresh) - static_cast<int64_t>(c.stale)) * perByte);
            } else {
                // (A cookie's "; sid=" goes with it.)
                const int64_t freed = static_cast<int64_t>(c.stale + (cookie ? 6 : 0));
                EXPECT_EQ(now, held - freed * perByte) << "the stale one's weight freed";
            }
            EXPECT_EQ(now, atAStart(*record));
            client.files.removeFile(record, false);
        }
    }
}

TEST_F(CLIAccountLoadTest, TheWeightBoundsAnswerWithoutOverflow) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(CLIAccountBounds::recordWeight(std::numeric_limits<size_t>::max()), kMax);
    EXPECT_EQ(CLIAccountBounds::urlSetEntryWeight(std::numeric_limits<size_t>::max() / 2), kMax);
    EXPECT_EQ(CLIAccountBounds::sum(kMax, kMax), kMax);
    EXPECT_EQ(CLIAccountBounds::sum(-5, 7), 7);

    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1000);
    client.configuration.setInt64(CLIConfig::MaxStateBytesOfDesktopUser.toString(), 3000);
    client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), 1500);
    const std::string own = "Too much kept for this account (at most 1000 bytes).";
    const std::string desktops = "Too much kept for this account (at most 3000 bytes).";
    const std::string inSum = "Too much kept for the local accounts together (at most 1500 bytes).";
    struct Case {
        const char* name;
        uid_t uid;
        bool desktop;
        int64_t held, others, adding;
        std::string answer;
    };
    const Case cases[] = {
        {"within", daemon, false, 400, 900, 600, ""},
        {"at the bound", daemon, false, 400, 400, 600, ""},
        {"one beyond", daemon, false, 401, 401, 600, own},
        {"held near the top", daemon, false, kMax - 1, kMax - 1, 10, own},
        {"adding near the top", daemon, false, 10, 10, kMax, own},
        {"the others in sum", daemon, false, 100, 1400, 200, inSum},
        {"the desktop user's own room", nobody, true, 2000, kMax, 900, ""},
        {"beyond the desktop user's room", nobody, true, 2500, 0, 600, desktops},
        {"root is never bounded", 0, false, kMax, kMax, kMax, ""},
        {"nothing added", daemon, false, kMax, kMax, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIAccountBounds::weightRefusal(client.configuration, key(c.uid), c.desktop, c.held,
                                                  c.others, c.adding),
                  c.answer)
            << c.name;
    }
    // A setting below 1 reads as 1; a large one is taken as it is.
    client.configuration.setInt64(CLIConfig::MaxUrlBytes.toString(), -3);
    EXPECT_EQ(CLIAccountBounds::urlRefusal(client.configuration, 2), "URL too long (at most 1 bytes).");
    client.configuration.setInt64(CLIConfig::MaxUrlBytes.toString(), int64_t{1} << 53);
    EXPECT_EQ(CLIAccountBounds::urlRefusal(client.configuration, (size_t{1} << 53) - 1), "");
    EXPECT_EQ(CLIAccountBounds::urlRefusal(client.configuration, std::numeric_limits<size_t>::max()),
              "URL too long (at most 9007199254740992 bytes).");
}

// Whatever writes a record (the local API, an origin's answer, the engine as the download runs,
// fails, pauses, verifies, moves and completes), the account's running figure is at every moment
// what a start weighs of the records as they are saved; texts the engine writes beyond what the
// base covers are cut, and the verified-block map never weighs beyond the integrity data charged.
TEST_F(CLIAccountLoadTest, TheRunningFigureIsWhatAStartWeighsOfTheSavedRecordsAfterEveryWrite) {
    auto record = download("engine.bin", daemon);
    auto other = download("other.bin", daemon);
    ASSERT_TRUE(record && other);
    // What a start weighs of the account's records: each read back from its saved form.
    const auto atAStart = [&] {
        int64_t bytes = 0;
        for (const auto& each : {record, other}) {
            CLIFileAttributes saved(client.globalData, client.configuration, client.sharedData,
                                    each->getPersistedJsonRepresentation());
            saved.dropDerivedUrls();
            bytes += CLIAccountBounds::recordWeight(*saved.getData().getConstJsonObject());
        }
        return bytes;
    };
    const int64_t size = int64_t{64} << 20;
    const int64_t hashBlock = 16384;
    const int64_t blocks = CLIAccountBounds::hashBlockCount(size, hashBlock);
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"the engine's texts given at its start",
         [&] {
             record->setString(QBFileAttributes::STATUS, "DOWNLOADING");
             record->setString(QBFileAttributes::SRID, "NCS7R8UXAI");
             record->setString(QBFileAttributes::DATA_FILE_ID, "65024:10971722:0:b1797441800.414842240:g21");
             record->setString(QBFileAttributes::PATH, "/var/cache/qb/0/engine.bin");
         }},
        {"the integrity data, asked for first",
         [&] {
             const int64_t bytes = CLIAccountBounds::integrityWeight(size, hashBlock, false);
             EXPECT_GT(bytes, blocks * CLIAccountBounds::kIntegrityDigestBytes);
             EXPECT_EQ(record->integrityRefusal(bytes), "");
             record->setString(QBFileAttributes::INTEGRITY_HASH_ALGORITHM, "SHA1");
             record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, hashBlock);
             record->setInt64(QBFileAttributes::SIZE, size);
             // Counted now: asking again for the same needs no more room.
             EXPECT_EQ(record->integrityRefusal(bytes), "");
         }},
        {"verification in many blocks",
         [&] {
             for (size_t length : {size_t{8}, CLIAccountBounds::maskTextBytes(blocks) / 2,
                                   CLIAccountBounds::maskTextBytes(blocks)}) {
                 record->setString(QBFileAttributes::VERIFIED_BITMASK, std::string(length, 'A'));
             }
         }},
        {"an error",
         [&] {
             CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE, *record);
         }},
        {"a pause with a reason longer than any real one",
         [&] {
             record->setString(QBFileAttributes::STATUS, "PAUSED");
             record->setString(QBFileAttributes::PAUSE_REASON, std::string(1000, 'r'));
         }},
        {"an origin's credential, renewed",
         [&] {
             EXPECT_EQ(record->keepOriginText(QBFileAttributes::AUTH_TOKEN, std::string(300, 't'), true),
                       CLIFileAttributes::OriginText::KEPT);
             EXPECT_EQ(record->keepOriginText(QBFileAttributes::AUTH_TOKEN, std::string(301, 't'), true),
                       CLIFileAttributes::OriginText::CHANGED);
         }},
        {"an origin's cookies",
         [&] { record->mergeOriginCookies("session=" + std::string(200, 's') + "; Path=/"); }},
        {"the edges that served it and its open history, under one lock",
         [&] {
             QBScopedLock lock(*record);
             record->getData().pushBack(QBFileAttributes::DREVIKS.toString(), new QBJsonString("127.0.0.2"));
             record->getData().pushBack(QBFileAttributes::OPEN_HISTORY.toString(),
                                        new QBJsonString("1_2_3_rb+"));
         }},
        {"a move", [&] { record->setString(QBFileAttributes::PATH, "/home/daemon/Downloads/engine.bin"); }},
        {"the other download's error",
         [&] { CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *other); }},
        {"complete", [&] { record->setString(QBFileAttributes::STATUS, "COMPLETE"); }},
        // Finished, it weighs its hash blocks' states alone: the rest of its account's room goes to
        // others meanwhile, and a road out of COMPLETE finds none for its whole integrity data.
        {"its account's room taken by its other downloads",
         [&] {
             client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                           load().of(key(daemon)).bytes + 64);
         }},
        {"streamed again for a player",
         [&] {
             record->setInt64(QBFileAttributes::HTTP_ONLY_BYTES, 4096);
             record->setInt64(QBFileAttributes::PROGRESS, size);
             record->prepareForRestreaming();
             EXPECT_TRUE(record->isInState(QBFileState::S_WAITING));
             EXPECT_TRUE(record->test(QBFileAttributes::RESTREAMING));
             EXPECT_TRUE(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) << "streamed with a single GET";
         }},
        // (As a download finished in hash blocks again, for the next road out of COMPLETE.)
        {"finished again",
         [&] {
             QBScopedLock lock(*record);
             record->clearRestreamingState();
             record->setString(QBFileAttributes::STATUS, "COMPLETE");
             record->erase(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM);
         }},
        {"a move out of COMPLETE",
         [&] {
             EXPECT_TRUE(record->getStateGuard().transition(QBFileState::S_PAUSED));
             EXPECT_TRUE(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM));
         }},
        {"a single GET", [&] { record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true); }},
    };
    QBLogCapture log;
    int64_t integrityCharged = 0;
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(load().of(key(daemon)).bytes, atAStart()) << step.name;
        EXPECT_LE(load().of(key(daemon)).bytes, CLIAccountBounds::maxStateBytes(client.configuration, false))
            << step.name;
        if (std::string(step.name) == "the integrity data, asked for first") {
            integrityCharged = load().of(key(daemon)).bytes;
        }
        if (std::string(step.name) == "verification in many blocks") {
            EXPECT_EQ(load().of(key(daemon)).bytes, integrityCharged)
                << "the map weighs with the integrity data";
        }
    }
    EXPECT_EQ(record->getString(QBFileAttributes::PAUSE_REASON).size(),
              CLIAccountBounds::kMaxServiceTokenBytes);
    EXPECT_TRUE(log.contains("The download's 'pauseReason' of 1000 bytes is cut to 128 bytes"));
}

// The integrity data of a download weighs as much as the integrity checker may hold at the worst:
// where the account has no room for it, the engine is told so before the record holds it.
TEST_F(CLIAccountLoadTest, IntegrityDataWithoutRoomIsRefusedBeforeTheRecordHoldsIt) {
    auto record = download("small-blocks.bin", daemon);
    ASSERT_TRUE(record);
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1572864);
    struct Case {
        int64_t size;
        int64_t hashBlock;
        bool fits;
    };
    const Case cases[] = {
        {int64_t{4} << 30, 1024, false},    // 4 Mi hash blocks
        {int64_t{256} << 20, 1024, false},  // 256 Ki
        {int64_t{4} << 30, 1 << 20, true},  // 4 Ki
        {int64_t{1} << 30, 262144, true},   // 4 Ki
        {int64_t{64} << 20, 1024, true},    // 64 Ki: some 1.4 MB of its 1.5 MiB
        {int64_t{128} << 20, 1024, false},  // 128 Ki
    };
    for (const Case& c : cases) {
        const int64_t bytes = CLIAccountBounds::integrityWeight(c.size, c.hashBlock, false);
        EXPECT_EQ(record->integrityRefusal(bytes).empty(), c.fits) << c.size << "/" << c.hashBlock;
    }
    // Root's downloads are never bounded.
    CLIActAsOwner::setOwner(*record, CLICaller::ofUser(0));
    EXPECT_EQ(record->integrityRefusal(CLIAccountBounds::integrityWeight(int64_t{4} << 30, 1024, false)), "");
}

// What a running download was charged for it keeps: its own account over its bound since (its other
// downloads, a lower bound), or the accounts together at theirs, never take it away. More than it
// holds is asked for as ever.
TEST_F(CLIAccountLoadTest, ADownloadChargedItsIntegrityDataIsNeverRefusedWhatItHolds) {
    auto running = download("running.bin", daemon);
    auto others = download("others.bin", nobody);
    ASSERT_TRUE(running && others);
    const int64_t size = int64_t{16} << 20;
    const int64_t held = CLIAccountBounds::integrityWeight(size, 1024, false);
    ASSERT_EQ(running->integrityRefusal(held), "");
    {
        QBScopedLock lock(*running);
        running->setString(QBFileAttributes::STATUS, "DOWNLOADING");
        running->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, 1024);
        running->setInt64(QBFileAttributes::SIZE, size);
    }
    const struct {
        const char* name;
        std::function<void()> overrun;
    } cases[] = {
        {"its account's bound lowered below what it holds",
         [&] {
             client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                           load().of(key(daemon)).bytes / 2);
         }},
        {"the accounts together at their bound",
         [&] {
             others->setString(QBFileAttributes::COOKIE_STRING, std::string(200000, 'c'));
             client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(),
                                           load().bytesOfAllBut(key(0)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1572864);
        client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), 6291456);
        c.overrun();
        EXPECT_EQ(running->integrityRefusal(held), "");
        EXPECT_EQ(running->integrityRefusal(held / 2), "");
        EXPECT_NE(running->integrityRefusal(held + 1024), "");
    }
}

// A finished download weighs its hash blocks' states alone; made unfinished again, its whole
// integrity data. Every road out of COMPLETE asks its owner's room for that first. With room the
// road goes on as before; without it (its own bound, or the bound of the accounts together) every
// road (a player's re-stream, the engine's take-back of a changed file, a move the guard lets
// through unchecked, a start's take-back of the cache) goes on with the download marked for a
// single GET in the same change. After each road the owner's figure is within its bounds, is what a start
// weighs of its saved record, and leaves room for the owner's next download.
TEST_F(CLIAccountLoadTest, AFinishedDownloadMadeUnfinishedAgainAsksForItsIntegrityDataFirst) {
    const std::string cache = client.dir.path() + "/cache";
    std::filesystem::create_directories(cache);
    client.globalData.setString(CLIGlobalData::CACHE_PATH, cache);
    const int64_t size = int64_t{64} << 20;
    const int64_t blocks = CLIAccountBounds::hashBlockCount(size, 1024);
    // Room for one more download of an ordinary URL (nowhere near a download's integrity data).
    const int64_t nextDownload = CLIAccountBounds::recordWeight(size_t{200});
    enum class Room { ENOUGH, NONE_OF_ITS_OWN, NONE_IN_SUM };
    struct Road {
        const char* name;
        std::function<bool(CLIFileAttributes&)> take;
        const QBFileState& unfinished;  // where the road leads
        bool restream;                  // streamed again: its own line without room
    };
    const Road roads[] = {
        {"a player's re-stream",
         [](CLIFileAttributes& r) {
             r.prepareForRestreaming();
             return true;
         },
         QBFileState::S_WAITING, true},
        {"the engine's take-back of its changed file",
         [](CLIFileAttributes& r) { return CLIEngineQueue::resetCompleteOverOtherBytes(r); }, QBFileState::S_PAUSED,
         false},
        {"a move the guard lets through unchecked",
         [](CLIFileAttributes& r) { return r.getStateGuard().transition(QBFileState::S_DOWNLOADING); },
         QBFileState::S_DOWNLOADING, false},
        {"the start's take-back of the cache",
         [](CLIFileAttributes& r) {
             CLICacheTakeBack::requireCheck(r, CLICacheTakeBack::Check::REVERIFY, PlatformFileId());
             return true;
         },
         QBFileState::S_DISCONNECTED, false},
    };
    const struct {
        const char* name;
        Room room;
    } rooms[] = {{"with room", Room::ENOUGH},
                 {"without room of its own", Room::NONE_OF_ITS_OWN},
                 {"without room in sum", Room::NONE_IN_SUM}};
    int n = 0;
    for (const Road& road : roads) {
        for (const auto& room : rooms) {
            SCOPED_TRACE(std::string(road.name) + ", " + room.name);
            client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 1572864);
            client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), 6291456);
            const std::string name = "finished" + std::to_string(++n) + ".bin";
            auto record = download(name, daemon);
            ASSERT_TRUE(record);
            // Its file holds other bytes by now (the user's edit), for the take-back to find.
            std::ofstream(cache + "/" + name, std::ios::binary) << "the user's edit";
            {
                QBScopedLock lock(*record);
                record->setString(QBFileAttributes::STATUS, "COMPLETE");
                record->setString(QBFileAttributes::PATH, cache + "/" + name);
                record->setString(QBFileAttributes::INTEGRITY_HASH_ALGORITHM, "SHA1");
                record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, 1024);
                record->setInt64(QBFileAttributes::SIZE, size);
                record->setInt64(QBFileAttributes::HTTP_ONLY_BYTES, 4096);
                for (const QBJsonDictionary::NumberKey* counter :
                     {&QBFileAttributes::PROGRESS, &QBFileAttributes::VERIFIED_BYTES,
                      &QBFileAttributes::SERVABLE_PROGRESS}) {
                    record->setInt64(*counter, size);
                }
            }
            const int64_t finished = load().of(key(daemon)).bytes;
            EXPECT_LT(finished, CLIAccountBounds::integrityWeight(size, 1024, false));
            if (room.room == Room::NONE_OF_ITS_OWN) {
                client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                              finished + nextDownload);
            } else if (room.room == Room::NONE_IN_SUM) {
                client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(),
                                              load().bytesOfAllBut(key(0)) + nextDownload);
            }
            QBLogCapture log;
            ASSERT_TRUE(road.take(*record));

            const bool without = room.room != Room::ENOUGH;
            EXPECT_EQ(record->getState().toString(), road.unfinished.toString());
            EXPECT_EQ(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM), without);
            EXPECT_EQ(record->test(QBFileAttributes::RESTREAMING), road.restream);
            if (without && road.restream) {
                EXPECT_TRUE(log.contains("Not re-streaming '" + record->getString(QBFileAttributes::URL) +
                                         "' in hash blocks: its integrity data, " + std::to_string(blocks) +
                                         " hash blocks of 1024 bytes, would hold"));
                EXPECT_TRUE(log.contains("streaming it again with a single GET request."));
            } else if (without) {
                EXPECT_TRUE(log.contains("Excessive hash blocks for the account's room: " + std::to_string(blocks) +
                                         " of 1024 bytes for '" + record->getString(QBFileAttributes::URL) +
                                         "' would hold " +
                                         std::to_string(CLIAccountBounds::integrityWeight(size, 1024, false)) +
                                         " bytes again as it leaves COMPLETE for " + road.unfinished.toString()));
            }
            const int64_t figure = load().of(key(daemon)).bytes;
            CLIFileAttributes saved(client.globalData, client.configuration, client.sharedData,
                                    record->getPersistedJsonRepresentation());
            saved.dropDerivedUrls();
            EXPECT_EQ(figure, CLIAccountBounds::recordWeight(*saved.getData().getConstJsonObject()));
            EXPECT_LE(figure, CLIAccountBounds::maxStateBytes(client.configuration, false));
            EXPECT_LE(load().bytesOfAllBut(key(0)), CLIAccountBounds::maxStateBytesOfOthers(client.configuration));
            EXPECT_EQ(CLIAccountBounds::weightRefusal(client.configuration, load(), key(daemon), nextDownload), "")
                << "its next download";
            EXPECT_TRUE(client.files.removeFile(record, false));
        }
    }
}

}  // namespace
