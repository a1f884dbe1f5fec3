// A state beyond the bounds, as a load leaves it in the collections, is cut down to the bounds:
// per account by count, in sum over the accounts other than the desktop user's by weight, taken in
// turns so that one account's flood does not take the room of the others; what is cut goes to the
// set-aside file as a journal record that reads back whole, and a state within the bounds writes
// no file at all. What cannot be written there stays in the state and in the journal. User ids
// without an account entry are one account among the others, for every bound, as the running
// service counts them; what names no owner shares the desktop user's room.
#include "CLIStateSetAside.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "QBBase64.h"
#include "QBFile.h"
#include "QBFileAttributes.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonValues.h"
#include "CLIPersistentData.h"
#include "PlatformFs.h"
#include "QBLogCapture.h"
#include "QBGuards.h"
#include "QBPersistentData.h"
#include "QBTimeTestClock.h"
#include "QBUrl.h"

namespace {

namespace fs = std::filesystem;

class CLIStateSetAsideTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"daemon", "bin", "nobody"}) {
            const struct passwd* account = ::getpwnam(name);
            if (account == nullptr || account->pw_uid == 0) {
                GTEST_SKIP() << "needs the accounts daemon, bin and nobody";
            }
            uids.push_back(account->pw_uid);
        }
    }

    uid_t daemon() const { return uids[0]; }
    uid_t bin() const { return uids[1]; }
    uid_t nobody() const { return uids[2]; }

    // Downloads of the account, named "<prefix>0" ... in key order.
    void downloads(const std::string& prefix, int count, uid_t owner) {
        downloads(client.files, prefix, count, owner);
    }
    void downloads(CLIFileCollection& files, const std::string& prefix, int count, uid_t owner) {
        for (int i = 0; i < count; ++i) {
            const std::string url = "http://127.0.0.1/" + prefix + std::to_string(i);
            ASSERT_TRUE(files.addFile(url, 0, 0, false, false, std::string(), 0));
            auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
            ASSERT_TRUE(record);
            CLIActAsOwner::setOwner(*record, CLICaller::ofUser(owner));
        }
    }

    // The URLs of the downloads the collection holds whose name begins with the prefix.
    std::set<std::string> held(const std::string& prefix) { return held(client.files, prefix); }
    static std::set<std::string> held(CLIFileCollection& files, const std::string& prefix) {
        std::set<std::string> urls;
        std::vector<std::string> keys;
        files.getKeys(keys);
        for (const std::string& key : keys) {
            const std::string url = files.getFileAttributes(key)->getString(QBFileAttributes::URL);
            if (url.find("/" + prefix) != std::string::npos) {
                urls.insert(url.substr(url.rfind('/') + 1));
            }
        }
        return urls;
    }

    CLIStateSetAside::Result run(std::optional<uid_t> desktop) {
        return CLIStateSetAside(client.configuration, client.files, urlSets, journal(), desktop).run();
    }

    std::string journal() const { return client.dir.path() + "/qze_state.json"; }
    std::string aside() const { return CLIStateSetAside::pathFor(journal()); }

    // One start of the service over the journal of the folder, as the client makes it: the journal
    // read into new collections, the set-aside run between the reading and the full save, and the
    // set-aside file let go of what came back once that save is made (a stop between the two:
    // letGo false).
    struct Start {
        Start(CLIDownloadTestClient& client, const std::string& folder)
            : files(client.configuration, client.sharedData, client.globalData),
              journal({{"files", &files}, {"downloadrequests", &sets}}, folder, client.configuration) {}
        CLIFileCollection files;
        CLIAPIDownloadRequestCollection sets;
        CLIPersistentData journal;
        CLIStateSetAside::Result result;
    };
    std::unique_ptr<Start> start(std::optional<uid_t> desktop, bool letGo = true) {
        return startIn(client.dir.path(), desktop, letGo);
    }
    std::unique_ptr<Start> startIn(const std::string& folder, std::optional<uid_t> desktop,
                                   bool letGo = true) {
        auto started = std::make_unique<Start>(client, folder);
        std::optional<CLIStateSetAside> setAside;
        started->journal.setAfterImport([&] {
            setAside.emplace(client.configuration, started->files, started->sets,
                             folder + "/" + CLIPersistentData::STATE_FILE_NAME, desktop);
            started->result = setAside->run();
        });
        started->journal.load();
        started->journal.setAfterImport(nullptr);
        if (letGo) {
            setAside->letGoOfTakenBack(!started->journal.isFullSaveDue());
        }
        return started;
    }

    // The records of the journal's part ("files", "downloadrequests") by key, or of the set-aside
    // file's; empty when the file has none.
    static std::map<std::string, std::string> recordsIn(const std::string& path, const char* part) {
        QBJsonObject merged;
        std::string errors;
        EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged)) << errors;
        std::map<std::string, std::string> records;
        const QBJsonData* members = merged.get(part);
        if (members != nullptr && members->isObject()) {
            for (const auto& [key, record] : *members->asObject()) {
                records[key] = record->serialize(-1);
            }
        }
        return records;
    }

    // A journal holding the account's downloads "d0" ... (each with a cookie, a size and a data file
    // in the cache) and its URL sets "41" ...
    void seed(const std::string& folder, int count, int urlSetCount, uid_t owner) {
        auto seeded = startIn(folder, nobody());
        downloads(seeded->files, "d", count, owner);
        std::vector<std::string> keys;
        seeded->files.getKeys(keys);
        for (const std::string& key : keys) {
            auto record = seeded->files.getFileAttributes(key);
            const std::string name = record->getString(QBFileAttributes::URL).substr(17);
            record->setString(QBFileAttributes::COOKIE_STRING, "c=" + name);
            record->setInt64(QBFileAttributes::SIZE, 1000 + static_cast<int64_t>(name.size()));
            record->setString(QBFileAttributes::PATH, client.cachePath() + "/0/" + name);
        }
        for (int set = 0; set < urlSetCount; ++set) {
            const std::string id = std::to_string(41 + set);
            auto request = seeded->sets.findOrCreateRequest(id);
            request->setInt64(CLIAPIDownloadRequest::OWNER_UID, owner);
            request->setUrlOptions("http://127.0.0.1/set" + id, new QBJsonObject());
        }
        ASSERT_TRUE(seeded->journal.saveAll());
    }

    CLIDownloadTestClient client;
    CLIAPIDownloadRequestCollection urlSets;
    std::vector<uid_t> uids;
};

TEST_F(CLIStateSetAsideTest, EachAccountKeepsItsFirstDownloadsWithinItsBoundAndTheRestReadsBack) {
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
    client.configuration.setInt64(CLIConfig::MaxDownloadsOfDesktopUser.toString(), 4);
    client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), 1);
    downloads("d", 5, daemon());
    downloads("n", 5, nobody());
    for (const char* id : {"41", "42"}) {
        auto set = urlSets.findOrCreateRequest(id);
        set->setInt64(CLIAPIDownloadRequest::OWNER_UID, daemon());
        set->setUrlOptions(std::string("http://127.0.0.1/set") + id, new QBJsonObject());
    }

    const CLIStateSetAside::Result result = run(nobody());
    EXPECT_EQ(result.downloads, 4u);
    EXPECT_EQ(result.urlSets, 1u);
    EXPECT_EQ(held("d"), (std::set<std::string>{"d0", "d1"}));
    EXPECT_EQ(held("n"), (std::set<std::string>{"n0", "n1", "n2", "n3"}));
    EXPECT_TRUE(urlSets.findRequest("41"));
    EXPECT_FALSE(urlSets.findRequest("42"));
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(daemon())).downloads, 2u);

    QBJsonObject aside;
    std::string errors;
    ASSERT_TRUE(QBPersistentData::mergeJournal(CLIStateSetAside::pathFor(journal()), errors, aside)) << errors;
    ASSERT_NE(aside.get("files"), nullptr);
    EXPECT_EQ(aside.get("files")->asObject()->size(), 4u);
    ASSERT_NE(aside.get("downloadrequests"), nullptr);
    EXPECT_NE(aside.get("downloadrequests")->asObject()->get("42"), nullptr);

    // A second start within the bounds sets nothing more aside: the file stays as it was.
    const int64_t size = QBFileSize(CLIStateSetAside::pathFor(journal()));
    EXPECT_EQ(run(nobody()).downloads, 0u);
    EXPECT_EQ(QBFileSize(CLIStateSetAside::pathFor(journal())), size);
}

TEST_F(CLIStateSetAsideTest, TheOtherAccountsShareTheirBoundInSumByTurns) {
    // Some four downloads fit in sum; daemon's flood came first in key order.
    // (A download of these weighs its base and its URL of some 20 bytes.)
    const int64_t one = CLIAccountBounds::recordWeight(size_t{50});
    client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), 4 * one + one / 2);
    downloads("a", 8, daemon());
    downloads("b", 3, bin());
    downloads("n", 3, nobody());
    run(nobody());
    EXPECT_EQ(held("a").size(), 2u);
    EXPECT_EQ(held("b").size(), 2u);
    EXPECT_EQ(held("n").size(), 3u) << "the desktop user's room is its own";
    EXPECT_LE(client.files.accountLoad().bytesOfAllBut(CLIAccountKey::account(nobody())), 4 * one + one / 2);
}

TEST_F(CLIStateSetAsideTest, WithNobodyLoggedOnTheAccountHoldingTheMostHasTheDesktopUsersBounds) {
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
    client.configuration.setInt64(CLIConfig::MaxDownloadsOfDesktopUser.toString(), 6);
    downloads("n", 6, nobody());
    downloads("d", 3, daemon());
    run(std::nullopt);
    EXPECT_EQ(held("n").size(), 6u);
    EXPECT_EQ(held("d").size(), 2u);
}

// The state an earlier version saved for an ordinary account at its count bound: 250 downloads of
// URLs of 100 bytes, half finished in the cache and half at paths of its own, each with all the
// texts the service and the origin gave it, and the copies of its URL ("originurl", "localurl")
// that version saved. The first start under the default bounds keeps it whole, and the account's
// figures at run time are what that start weighed.
TEST_F(CLIStateSetAsideTest, AnAccountsDownloadsOfOrdinaryUrlsAtItsCountBoundAreAllKept) {
    const int count = 250;
    ASSERT_EQ(CLIAccountBounds::maxDownloads(client.configuration, false), count);
    QBJsonObject files;
    for (int i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i) + ".bin";
        std::string url = "http://127.0.0.1:8080/downloads/" + name + "?";
        url += std::string(100 - url.size(), 'q');
        auto* record = new QBJsonObject();
        const auto text = [record](const char* member, const std::string& value) {
            record->set(member, new QBJsonString(value));
        };
        text("url", url);
        text("originurl", url);
        text("localurl", "http://127.0.0.1:9421/api?function=serveFile&cid=0&url=" + QBUrlEncode(url));
        text("name", name);
        text("path", i % 2 == 0 ? client.cachePath() + "/0/" + name : "/home/daemon/Downloads/" + name);
        text("status", "COMPLETE");
        text("owner", "daemon");
        record->set("ownerUid", new QBJsonNumber(static_cast<double>(daemon())));
        record->set("cid", new QBJsonNumber(0));
        record->set("size", new QBJsonNumber(4096));
        record->set("newDownloadMechanism", new QBJsonBool(true));
        text("srid", "NCS7R8UXAI");
        text("dataFileId", "65024:10971722:0:b1797441800.414842240:g2100793208");
        text("contenttype", "application/octet-stream");
        text("appName", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
        files.set(QBFileAttributes::makeFileKey(0, url), record);
    }
    std::ofstream(journal()) << "{\"updates\":{\"files\":" << files.serialize(-1) << "}}\n";

    const auto started = start(nobody());
    EXPECT_EQ(started->result.downloads, 0u);
    EXPECT_EQ(held(started->files, "d").size(), static_cast<size_t>(count));
    EXPECT_FALSE(fs::exists(aside()));
    const int64_t weighs = started->files.accountLoad().of(CLIAccountKey::account(daemon())).bytes;
    EXPECT_LE(weighs, CLIAccountBounds::maxStateBytes(client.configuration, false));
    int64_t atTheStart = 0;
    std::vector<std::string> keys;
    started->files.getKeys(keys);
    for (const std::string& key : keys) {
        auto record = started->files.getFileAttributes(key);
        atTheStart += CLIAccountBounds::recordWeight(*record->getData().getConstJsonObject());
    }
    EXPECT_EQ(weighs, atTheStart);
}

// What an origin's answers give a download once (its Content-Type and Content-Disposition, each
// kept up to 1 KiB) weighs nothing beyond a record's base up to what that covers of it (128 bytes
// of a Content-Type); the rest, and what it may send again and again (its cookies, its token),
// weighs, and is kept only while the account has room for it: an account that the running service
// held at its weight bound is kept whole at the next start, whatever its origins answered. The
// part beyond 1 KiB of a longer one that an earlier version kept weighs.
TEST_F(CLIStateSetAsideTest, WhatTheOriginsAnswerAddedSetsNothingAsideAtTheNextStart) {
    downloads("d", 4, daemon());
    const int64_t weighs = client.files.accountLoad().of(CLIAccountKey::account(daemon())).bytes;
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), weighs);
    const std::string type(CLIAccountBounds::kCoveredContentTypeBytes, 't');
    std::vector<std::string> keys;
    client.files.getKeys(keys);
    const auto answer = [](CLIFileAttributes& record, int from) {
        for (int cookie = from; cookie < from + 50; ++cookie) {
            record.mergeOriginCookies("c" + std::to_string(cookie) + "=" + std::string(200, 'v'));
        }
    };
    for (const std::string& key : keys) {
        auto record = client.files.getFileAttributes(key);
        ASSERT_EQ(record->keepOriginText(QBFileAttributes::CONTENT_TYPE,
                                         std::string(CLIAccountBounds::kMaxOriginTextBytes, 't')),
                  CLIFileAttributes::OriginText::NO_ROOM);
        ASSERT_EQ(record->keepOriginText(QBFileAttributes::CONTENT_TYPE, type),
                  CLIFileAttributes::OriginText::KEPT);
        ASSERT_EQ(record->keepOriginText(
                      QBFileAttributes::CONTENT_DISPOSITION,
                      "attachment; filename=" + std::string(CLIAccountBounds::kMaxOriginTextBytes, 'd')),
                  CLIFileAttributes::OriginText::TOO_LONG);
        ASSERT_EQ(record->keepOriginText(QBFileAttributes::CONTENT_DISPOSITION, "attachment; filename=d.bin"),
                  CLIFileAttributes::OriginText::KEPT);
        ASSERT_EQ(record->keepOriginText(QBFileAttributes::AUTH_TOKEN, "token", true),
                  CLIFileAttributes::OriginText::NO_ROOM);
        answer(*record, 0);
        EXPECT_EQ(record->getString(QBFileAttributes::COOKIE_STRING), "");
    }
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(daemon())).bytes, weighs);
    EXPECT_EQ(run(nobody()).downloads, 0u);
    EXPECT_EQ(held("d").size(), 4u);

    // With room for some 6,000 bytes more, the origins' cookies take it, and no more.
    const int64_t room = 6000 * CLIAccountBounds::kBytesPerKeptByte;
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), weighs + room);
    size_t cookies = 0;
    for (const std::string& key : keys) {
        auto record = client.files.getFileAttributes(key);
        answer(*record, 100);
        cookies += record->getString(QBFileAttributes::COOKIE_STRING).size();
    }
    EXPECT_GT(cookies, 5000u);
    EXPECT_LE(client.files.accountLoad().of(CLIAccountKey::account(daemon())).bytes, weighs + room);
    EXPECT_EQ(run(nobody()).downloads, 0u);
    EXPECT_EQ(held("d").size(), 4u);

    // An earlier version kept a longer one: the part beyond what the base covers weighs (3,000
    // bytes here, less than a download), and the start sets aside the one download that no longer
    // fits.
    client.files.getFileAttributes(keys.front())
        ->setString(QBFileAttributes::CONTENT_TYPE,
                    std::string(CLIAccountBounds::kCoveredContentTypeBytes + 500, 't'));
    EXPECT_EQ(run(nobody()).downloads, 1u);
}

// Two user ids without an account entry, as a user namespace's subordinate ids are: the first of
// a pair from 4,000,000 up that the account database names neither of.
uid_t setAsideBareUids() {
    uid_t bare = 4000000;
    while (::getpwuid(bare) != nullptr || ::getpwuid(bare + 1) != nullptr) {
        bare += 2;
    }
    return bare;
}

// What two callers without an entry left in the state, one bound at a time: together they keep
// what one account may, and they keep it among the other accounts, not in the desktop user's room.
struct WithoutEntryCase {
    const char* name;
    const char* setting;
    int64_t value;  // negative: so many times one short download's weight, rounded down
    bool urlSets;   // each caller holds URL sets (two URLs each), else two downloads each
    size_t kept;    // downloads or URL sets of theirs kept, of four
};

// Named in test names and failures by its name.
void PrintTo(const WithoutEntryCase& c, std::ostream* out) {
    *out << c.name;
}

class CLIStateSetAsideWithoutEntryTest : public CLIStateSetAsideTest,
                                         public testing::WithParamInterface<WithoutEntryCase> {};

TEST_P(CLIStateSetAsideWithoutEntryTest, CallersWithoutAnEntryKeepOneAccountsShareAmongTheOthers) {
    const WithoutEntryCase& c = GetParam();
    // (A download of these weighs its base and its URL of some 20 bytes.)
    const int64_t one = CLIAccountBounds::recordWeight(size_t{50});
    client.configuration.setInt64(c.setting, c.value < 0 ? -c.value * one / 2 : c.value);
    // The desktop user's room is large, and holds a download of its own.
    client.configuration.setInt64(CLIConfig::MaxDownloadsOfDesktopUser.toString(), 100);
    downloads("n", 1, nobody());
    const uid_t bare = setAsideBareUids();
    for (const uid_t uid : {bare, bare + 1}) {
        const std::string prefix = "b" + std::to_string(uid - bare) + "-";
        if (!c.urlSets) {
            downloads(prefix, 2, uid);
            continue;
        }
        for (int set = 0; set < 2; ++set) {
            const std::string id = std::to_string(50 + 10 * (uid - bare) + set);
            auto request = urlSets.findOrCreateRequest(id);
            request->setInt64(CLIAPIDownloadRequest::OWNER_UID, uid);
            request->setUrlOptions("http://127.0.0.1/" + prefix + id + "a", new QBJsonObject());
            request->setUrlOptions("http://127.0.0.1/" + prefix + id + "b", new QBJsonObject());
        }
    }

    run(nobody());
    if (c.urlSets) {
        size_t kept = 0;
        for (const char* id : {"50", "51", "60", "61"}) {
            kept += urlSets.findRequest(id) ? 1 : 0;
        }
        EXPECT_EQ(kept, c.kept);
    } else {
        EXPECT_EQ(held("b0-").size() + held("b1-").size(), c.kept);
    }
    EXPECT_EQ(held("n").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, CLIStateSetAsideWithoutEntryTest,
    testing::Values(WithoutEntryCase{"downloads", "MaxDownloadsPerAccount", 3, false, 3},
                    WithoutEntryCase{"weight", "MaxStateBytesPerAccount", -5, false, 2},
                    WithoutEntryCase{"weight_of_the_others_in_sum", "MaxStateBytesOfOtherAccounts", -3, false,
                                     1},
                    WithoutEntryCase{"url_sets", "MaxUrlSetsPerAccount", 3, true, 3},
                    WithoutEntryCase{"url_set_entries", "MaxUrlSetEntriesPerAccount", 4, true, 2}),
    [](const testing::TestParamInfo<WithoutEntryCase>& info) { return std::string(info.param.name); });

// The file system, with the writes to one file (the set-aside file) failing once `room` bytes have
// gone there, as on a disk that has less room left than that file needs (the journal's full save,
// which has set aside what it does not hold, still fits). It notes the mode the file has while it
// is written.
class SetAsideFs : public PlatformFs {
public:
    std::string fullAt;
    size_t room = 0;
    std::vector<mode_t> modesWhileWritten;

    ssize_t writeAt(int fd, const void* buffer, size_t length, off_t offset) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            modesWhileWritten.push_back(st.st_mode & 0777);
        }
        if (!fullAt.empty() && pathOf(fd) == fullAt) {
            length = std::min(length, room);
            room -= length;
            if (length == 0) {
                errno = ENOSPC;
                return -1;
            }
        }
        return PlatformFs::writeAt(fd, buffer, length, offset);
    }
    FILE* openStream(const char* path, const char* mode) override {
        FILE* stream = PlatformFs::openStream(path, mode);
        if (stream == nullptr || fullAt != path || mode[0] == 'r') {
            return stream;
        }
        // A stream on that file takes the room's bytes and then fails.
        auto* cut = new std::pair<FILE*, SetAsideFs*>(stream, this);
        const cookie_io_functions_t io = {
            nullptr,
            [](void* cookie, const char* data, size_t size) -> ssize_t {
                auto* self = static_cast<std::pair<FILE*, SetAsideFs*>*>(cookie);
                const size_t n = std::min(size, self->second->room);
                self->second->room -= n;
                if (n == 0) {
                    errno = ENOSPC;
                    return -1;
                }
                return static_cast<ssize_t>(std::fwrite(data, 1, n, self->first));
            },
            nullptr,
            [](void* cookie) {
                auto* self = static_cast<std::pair<FILE*, SetAsideFs*>*>(cookie);
                const int closed = std::fclose(self->first);
                delete self;
                return closed;
            }};
        return ::fopencookie(cut, mode, io);
    }

private:
    static std::string pathOf(int fd) {
        std::error_code error;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    }
};

// What stands at the set-aside file's name, or a disk without room for it, keeps a start from
// setting records aside: they stay in the state (beyond the bounds, this start only), the full
// save after the load writes them into the journal, nothing is written anywhere else (not through
// a link or a second name into a file of root's, not into another account's file), and no open
// waits on a FIFO. A file of the service's own from before is appended to and made 0600, and a new
// one is 0600 while its bytes are written.
TEST_F(CLIStateSetAsideTest, RecordsThatCannotBeSetAsideStayInTheStateAndTheJournal) {
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    const std::string earlier = "\n{\"updates\": {\"files\": {}}}\n";
    const bool root = ::geteuid() == 0;
    // Each record weighs 30,000 bytes of cookies: the three beyond the bound fill more than a pipe's
    // buffer, so that a FIFO read by nobody would hold a write that waits.
    const std::string cookie = "c=" + std::string(30000, 'k');
    struct Case {
        const char* label;
        // Makes what stands at the name, in the case's folder.
        std::function<void(const std::string& folder, const std::string& aside)> plant;
        size_t room;  // SIZE_MAX: the disk has room
        bool setAside;
    };
    const auto rootFile = [](const std::string& folder) {
        std::ofstream(folder + "/root-file") << "root's own";
        ::chmod((folder + "/root-file").c_str(), 0644);
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}, SIZE_MAX, true},
        {"a file of the service's from before",
         [&](const std::string&, const std::string& aside) {
             std::ofstream(aside) << earlier;
             ::chmod(aside.c_str(), 0644);
         },
         SIZE_MAX, true},
        {"a link to a file of root's",
         [&](const std::string& folder, const std::string& aside) {
             rootFile(folder);
             fs::create_symlink(folder + "/root-file", aside);
         },
         SIZE_MAX, false},
        {"a second name of a file of root's",
         [&](const std::string& folder, const std::string& aside) {
             rootFile(folder);
             fs::create_hard_link(folder + "/root-file", aside);
         },
         SIZE_MAX, false},
        {"a folder", [](const std::string&, const std::string& aside) { fs::create_directory(aside); },
         SIZE_MAX, false},
        {"a FIFO", [](const std::string&, const std::string& aside) { ::mkfifo(aside.c_str(), 0666); },
         SIZE_MAX, false},
        {"another account's file",
         [&](const std::string&, const std::string& aside) {
             std::ofstream(aside) << "theirs";
             ::chmod(aside.c_str(), 0666);
             ASSERT_EQ(::chown(aside.c_str(), daemon(), 0), 0);
         },
         SIZE_MAX, false},
        {"a full disk", [](const std::string&, const std::string&) {}, 0, false},
        {"a full disk after part of the record, behind an earlier one",
         [&](const std::string&, const std::string& aside) {
             std::ofstream(aside) << earlier;
             ::chmod(aside.c_str(), 0600);
         },
         5000, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!root && std::string(c.label) == "another account's file") {
            continue;
        }
        const std::string folder = client.dir.path() + "/install" + std::to_string(n++);
        fs::create_directory(folder);
        const std::string journalPath = folder + "/qze_state.json";
        const std::string aside = CLIStateSetAside::pathFor(journalPath);
        {
            CLIFileCollection files(client.configuration, client.sharedData, client.globalData);
            CLIAPIDownloadRequestCollection sets;
            for (int i = 0; i < 4; ++i) {
                const std::string url = "http://127.0.0.1/f" + std::to_string(i);
                ASSERT_TRUE(files.addFile(url, 0, 0, false, false, std::string(), 0));
                auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
                CLIActAsOwner::setOwner(*record, CLICaller::ofUser(daemon()));
                record->setString(QBFileAttributes::COOKIE_STRING, cookie);
            }
            CLIPersistentData journal({{"files", &files}, {"downloadrequests", &sets}}, folder,
                                      client.configuration);
            ASSERT_TRUE(journal.saveAll());
        }
        c.plant(folder, aside);
        std::set<std::string> before;
        for (const auto& entry : fs::directory_iterator(folder)) {
            before.insert(entry.path().filename().string());
        }
        const std::string asideBefore = fs::is_regular_file(aside) ? QBTestTempDir::read(aside) : "";

        // The start's load, as the client makes it.
        SetAsideFs disk;
        disk.fullAt = c.room == SIZE_MAX ? "" : aside;
        disk.room = c.room;
        CLIFileCollection files(client.configuration, client.sharedData, client.globalData);
        CLIAPIDownloadRequestCollection sets;
        CLIPersistentData journal({{"files", &files}, {"downloadrequests", &sets}}, folder,
                                  client.configuration);
        journal.setAfterImport(
            [&] { CLIStateSetAside(client.configuration, files, sets, journalPath, nobody()).run(); });
        QBLogCapture capture;
        {
            PlatformFsOverride use(disk);
            auto loaded = std::async(std::launch::async, [&] { journal.load(); });
            if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the load waits on what stands at the set-aside file's name";
                const int reader = ::open(aside.c_str(), O_RDONLY | O_NONBLOCK);
                char buffer[65536];
                while (loaded.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                    (void)::read(reader, buffer, sizeof buffer);
                }
                ::close(reader);
            }
        }

        QBJsonObject saved;
        std::string errors;
        ASSERT_TRUE(QBPersistentData::mergeJournal(journalPath, errors, saved)) << errors;
        const QBJsonData* savedFiles = saved.get("files");
        ASSERT_TRUE(savedFiles != nullptr && savedFiles->isObject());
        std::set<std::string> after;
        for (const auto& entry : fs::directory_iterator(folder)) {
            after.insert(entry.path().filename().string());
        }
        if (c.setAside) {
            EXPECT_EQ(files.size(), 1u);
            EXPECT_EQ(savedFiles->asObject()->size(), 1u);
            QBJsonObject asideRecords;
            ASSERT_TRUE(QBPersistentData::mergeJournal(aside, errors, asideRecords)) << errors;
            ASSERT_NE(asideRecords.get("files"), nullptr);
            EXPECT_EQ(asideRecords.get("files")->asObject()->size(), 3u);
            EXPECT_TRUE(QBTestTempDir::read(aside).rfind(asideBefore, 0) == 0)
                << "appended behind what was there";
            EXPECT_FALSE(disk.modesWhileWritten.empty());
            for (const mode_t mode : disk.modesWhileWritten) {
                EXPECT_EQ(mode, 0600u) << "while written";
            }
            struct stat st {};
            ASSERT_EQ(::stat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(::stat(CLIStateSetAside::summaryPathFor(journalPath).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            before.insert("qze_state.json.set-aside");
            before.insert("qze_state.json.set-aside-summary");
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(files.size(), 4u) << "a record that could not be set aside was dropped";
        EXPECT_EQ(savedFiles->asObject()->size(), 4u) << "the journal was written without them";
        EXPECT_EQ(after, before) << "a file was written beside the state";
        EXPECT_TRUE(capture.contains("Keeping 3 downloads and 0 URL sets of the account '"));
        EXPECT_TRUE(capture.contains("they could not be set aside in '" + aside + "'"));
        EXPECT_EQ(files.accountLoad().of(CLIAccountKey::account(daemon())).downloads, 4u);
        if (fs::exists(folder + "/root-file")) {
            EXPECT_TRUE(QBTestTempDir::read(folder + "/root-file") == "root's own")
                << "root's file was written";
            struct stat st {};
            ASSERT_EQ(::stat((folder + "/root-file").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        if (fs::is_regular_file(fs::symlink_status(aside))) {
            EXPECT_TRUE(QBTestTempDir::read(aside) == asideBefore) << "what a failed write added stays";
        }
        EXPECT_EQ(fs::status(aside).type() == fs::file_type::fifo, std::string(c.label) == "a FIFO");
    }
}

// With nobody logged on, the desktop user's bounds go to the account that holds the most in the
// state itself: what comes back from the set-aside file never moves them, so that no download the
// state held is set aside for one that comes back, and two accounts do not change places from one
// start to the next. (bin's downloads, with their cookies, weigh twice daemon's: its nine weigh
// more than daemon's ten, the three that fit its own bound less.)
TEST_F(CLIStateSetAsideTest, WithNobodyLoggedOnWhatComesBackDoesNotMoveTheDesktopUsersBounds) {
    client.configuration.setInt64(CLIConfig::MaxDownloadsOfDesktopUser.toString(), 10);
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 3);
    {
        // An earlier start, daemon logged on and no room for the others: bin's nine set aside.
        client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), 1);
        auto seeded = start(daemon());
        downloads(seeded->files, "d", 10, daemon());
        downloads(seeded->files, "b", 9, bin());
        std::vector<std::string> keys;
        seeded->files.getKeys(keys);
        for (const std::string& key : keys) {
            auto record = seeded->files.getFileAttributes(key);
            if (record->getString(QBFileAttributes::URL).find("/b") != std::string::npos) {
                record->setString(QBFileAttributes::COOKIE_STRING, "c=" + std::string(1000, 'b'));
            }
        }
        ASSERT_TRUE(seeded->journal.saveAll());
        auto bounded = start(daemon());
        ASSERT_EQ(bounded->result.downloads, 9u);
        client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(),
                                      CLIAccountBounds::maxStateBytes(client.configuration, true));
    }
    for (const char* boot : {"the start that takes back", "the next start"}) {
        SCOPED_TRACE(boot);
        auto booted = start(std::nullopt);
        EXPECT_EQ(booted->result.downloads, 0u) << "a download of the state was set aside";
        EXPECT_EQ(held(booted->files, "d").size(), 10u);
        EXPECT_EQ(held(booted->files, "b").size(), 3u);
    }
}

// The journal of the folder cannot be saved (its full save's temporary file cannot be made), as on
// a full disk; the set-aside file can.
class JournalFullFs : public PlatformFs {
public:
    FILE* openStream(const char* path, const char* mode) override {
        const std::string name = fs::path(path).filename().string();
        if (mode[0] != 'r' && name.rfind("qze_state.json.tmp", 0) == 0) {
            errno = ENOSPC;
            return nullptr;
        }
        return PlatformFs::openStream(path, mode);
    }
};

// A start whose full save fails after it took back what an earlier one set aside loses nothing:
// what came back is in the state and still in the set-aside file, and the next start holds each
// download and URL set once, whether that save reaches the disk or not.
TEST_F(CLIStateSetAsideTest, AFullSaveThatFailsAfterTheTakeBackLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 5, 2, daemon()));
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
    client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), 1);
    ASSERT_EQ(start(nobody())->result.downloads, 3u);
    client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
    client.configuration.erase(CLIConfig::MaxUrlSetsPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
    const std::map<std::string, std::string> asideBefore = recordsIn(aside(), "files");
    ASSERT_EQ(asideBefore.size(), 3u);
    {
        JournalFullFs full;
        PlatformFsOverride use(full);
        auto failed = start(nobody());
        EXPECT_TRUE(failed->journal.isFullSaveDue()) << "the full save reached the disk";
        EXPECT_EQ(failed->result.takenBackDownloads, 3u);
        EXPECT_EQ(held(failed->files, "d"), (std::set<std::string>{"d0", "d1", "d2", "d3", "d4"}));
        EXPECT_TRUE(failed->sets.findRequest("41") && failed->sets.findRequest("42"));
    }
    EXPECT_EQ(recordsIn(aside(), "files"), asideBefore) << "the set-aside file let go before the save";
    EXPECT_EQ(recordsIn(journal(), "files").size(), 2u);
    for (const char* boot : {"the next start", "the one after"}) {
        SCOPED_TRACE(boot);
        auto next = start(nobody());
        EXPECT_EQ(next->files.size(), 5u);
        EXPECT_EQ(held(next->files, "d"), (std::set<std::string>{"d0", "d1", "d2", "d3", "d4"}));
        EXPECT_EQ(next->sets.size(), 2u);
        EXPECT_EQ(recordsIn(journal(), "files").size(), 5u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(CLIStateSetAside::summaryPathFor(journal()))));
    }
}

// The summary beside the set-aside file spares a start with no room for any of it the reading:
// the file stays as it is, and the data files of its downloads stay out of the purge's reach. A summary that does not describe the
// file as it stands (missing, unreadable, written before the file changed) or that names an owner
// with room means the file is read, and what fits comes back.
TEST_F(CLIStateSetAsideTest, TheSetAsideFileIsReadOnlyWhenItsSummaryLeavesRoomOrDoesNotDescribeIt) {
    const auto none = [](const std::string&, const std::string&) {};
    struct Case {
        const char* label;
        std::function<void(const std::string& aside, const std::string& summary)> change;
        // The bounds at the start measured: daemon's downloads and URL sets, and whether the other
        // accounts in sum have room for no more than daemon holds then.
        int64_t maxDownloads;
        int64_t maxUrlSets;
        bool fullInSum;
        bool read;
        size_t takenBack;  // downloads
        size_t takenBackSets;
    };
    const Case cases[] = {
        {"the summary as written, no room", none, 2, 1, false, false, 0, 0},
        {"no summary", [](const std::string&, const std::string& summary) { fs::remove(summary); }, 2, 1, false,
         true, 0, 0},
        {"an unreadable summary",
         [](const std::string&, const std::string& summary) {
             std::ofstream(summary, std::ios::trunc) << "{\"file\": [";
         },
         2, 1, false, true, 0, 0},
        {"a summary of the file before it changed",
         [](const std::string& aside, const std::string&) {
             std::ofstream(aside, std::ios::app) << "\n{\"updates\": {\"files\": {}}}\n";
         },
         2, 1, false, true, 0, 0},
        {"a summary of records weighed otherwise",
         [](const std::string&, const std::string& summary) {
             std::string text = QBTestTempDir::read(summary);
             const std::string weight = "\"emptyRecordWeight\":";
             text.insert(text.find(weight) + weight.size(), "1");
             std::ofstream(summary, std::ios::trunc) << text;
         },
         2, 1, false, true, 0, 0},
        {"room for one download", none, 3, 1, false, true, 1, 0},
        {"room for one URL set", none, 2, 2, false, true, 0, 1},
        {"room for one download of its own, none in sum", none, 3, 1, true, false, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = client.dir.path() + "/install" + std::to_string(n++);
        fs::create_directory(folder);
        const std::string journalPath = folder + "/qze_state.json";
        const std::string asidePath = CLIStateSetAside::pathFor(journalPath);
        const std::string summaryPath = CLIStateSetAside::summaryPathFor(journalPath);
        ASSERT_NO_FATAL_FAILURE(seed(folder, 5, 2, daemon()));
        client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
        client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), 1);
        int64_t daemonBytes = 0;
        {
            auto bounded = startIn(folder, nobody());
            ASSERT_EQ(bounded->result.downloads, 3u);
            ASSERT_EQ(bounded->result.urlSets, 1u);
            daemonBytes = bounded->files.accountLoad().of(CLIAccountKey::account(daemon())).bytes;
        }
        ASSERT_TRUE(fs::is_regular_file(summaryPath));
        c.change(asidePath, summaryPath);
        const std::string before = QBTestTempDir::read(asidePath);

        client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), c.maxDownloads);
        client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), c.maxUrlSets);
        if (c.fullInSum) {
            client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), daemonBytes + 1);
        }
        {
            QBLogCapture capture;
            auto later = startIn(folder, nobody());
            EXPECT_EQ(later->result.takenBackDownloads, c.takenBack);
            EXPECT_EQ(later->result.takenBackUrlSets, c.takenBackSets);
            EXPECT_EQ(later->result.downloads, 0u);
            EXPECT_EQ(later->result.urlSets, 0u);
            EXPECT_EQ(capture.contains("the state leaves no room for any of the 3 downloads and 1 URL sets"),
                      !c.read);
            if (c.takenBack + c.takenBackSets == 0) {
                EXPECT_TRUE(QBTestTempDir::read(asidePath) == before) << "the file was written";
            }
            EXPECT_TRUE(later->files.pathClaims().isKept(client.cachePath() + "/0/d4"))
                << "the data file of a download set aside is left to the purge";
        }
        // Whatever was read, the summary describes the file now: the next start with no room
        // leaves it unread.
        QBLogCapture again;
        auto next = startIn(folder, nobody());
        EXPECT_EQ(next->result.takenBackDownloads + next->result.takenBackUrlSets, 0u);
        EXPECT_TRUE(again.contains("the state leaves no room for any of the " + std::to_string(3 - c.takenBack) +
                                   " downloads and " + std::to_string(1 - c.takenBackSets) + " URL sets"));
        EXPECT_EQ(held(next->files, "d").size(), c.fullInSum ? 2u : static_cast<size_t>(c.maxDownloads));
        EXPECT_TRUE(next->files.pathClaims().isKept(client.cachePath() + "/0/d4"));
        client.configuration.erase(CLIConfig::MaxStateBytesOfOtherAccounts.toString());
        CLIConfig::setDefaults(client.configuration);
    }
}

// A later start with room takes back what an earlier one set aside: the downloads and URL sets come
// back as they were loaded, the state's own first (a download the state holds keeps its room even
// when its key comes after those set aside), and the set-aside file holds exactly what still does
// not fit, 0600, until nothing is left and it goes.
TEST_F(CLIStateSetAsideTest, ALaterStartWithRoomTakesBackWhatWasSetAsideTheStatesOwnFirst) {
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 5, 2, daemon()));
    std::map<std::string, std::string> asLoaded;
    {
        auto withRoom = start(nobody());
        asLoaded = recordsIn(journal(), "files");
        ASSERT_EQ(asLoaded.size(), 5u);
    }
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2);
    client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), 1);
    {
        auto bounded = start(nobody());
        EXPECT_EQ(bounded->result.downloads, 3u);
        EXPECT_EQ(bounded->result.urlSets, 1u);
        EXPECT_EQ(held(bounded->files, "d"), (std::set<std::string>{"d0", "d1"}));
        // Meanwhile the account has a download whose key comes after those set aside.
        downloads(bounded->files, "z", 1, daemon());
        ASSERT_TRUE(bounded->journal.saveAll());
    }

    // Room for one more download: the state's three stay, and the first set aside comes back.
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 4);
    {
        QBLogCapture capture;
        auto more = start(nobody());
        EXPECT_EQ(more->result.takenBackDownloads, 1u);
        EXPECT_EQ(more->result.takenBackUrlSets, 0u);
        EXPECT_EQ(more->result.downloads, 0u);
        EXPECT_EQ(held(more->files, "d"), (std::set<std::string>{"d0", "d1", "d2"}));
        EXPECT_EQ(held(more->files, "z"), (std::set<std::string>{"z0"}));
        EXPECT_TRUE(capture.contains("Took back 1 downloads and 0 URL sets of the account 'daemon'"));
        EXPECT_TRUE(capture.contains("2 downloads and 1 URL sets of theirs stay set aside there"));
    }
    std::set<std::string> still;
    for (const auto& [key, record] : recordsIn(aside(), "files")) {
        still.insert(key.substr(key.rfind('/') + 1));
    }
    EXPECT_EQ(still, (std::set<std::string>{"d3", "d4"}));
    const std::map<std::string, std::string> stillSets = recordsIn(aside(), "downloadrequests");
    EXPECT_EQ(stillSets.size(), 1u);
    EXPECT_EQ(stillSets.count("42"), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(aside().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The default bounds: everything comes back as it was loaded, and the file goes.
    client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
    client.configuration.erase(CLIConfig::MaxUrlSetsPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
    {
        auto all = start(nobody());
        EXPECT_EQ(all->result.takenBackDownloads, 2u);
        EXPECT_EQ(all->result.takenBackUrlSets, 1u);
        EXPECT_TRUE(all->sets.findRequest("41") && all->sets.findRequest("42"));
        EXPECT_EQ(all->files.accountLoad().of(CLIAccountKey::account(daemon())).downloads, 6u);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
    std::map<std::string, std::string> saved = recordsIn(journal(), "files");
    EXPECT_EQ(saved.size(), 6u);
    for (const auto& [key, record] : asLoaded) {
        EXPECT_EQ(saved[key], record) << key;
    }
}

// In sum too, the other accounts' downloads in the state keep their room before anything comes back
// into it: what was set aside of one account comes back only into the room that the state leaves.
TEST_F(CLIStateSetAsideTest, WhatComesBackTakesOnlyTheRoomInSumThatTheStateLeaves) {
    // (A download of these weighs its base and its URL of some 20 bytes.)
    const int64_t one = CLIAccountBounds::recordWeight(size_t{50});
    const auto roomFor = [&](int64_t downloads) {
        client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(),
                                      downloads * one + one / 2);
    };
    roomFor(1);
    downloads("a", 3, daemon());
    EXPECT_EQ(run(nobody()).downloads, 2u);
    // Then bin's downloads come, within the bound in sum as it is raised.
    downloads("b", 3, bin());
    roomFor(4);
    CLIStateSetAside::Result result = run(nobody());
    EXPECT_EQ(result.takenBackDownloads, 0u);
    EXPECT_EQ(result.downloads, 0u);
    EXPECT_EQ(held("a"), (std::set<std::string>{"a0"}));
    EXPECT_EQ(held("b").size(), 3u);

    roomFor(5);
    result = run(nobody());
    EXPECT_EQ(result.takenBackDownloads, 1u);
    EXPECT_EQ(held("a"), (std::set<std::string>{"a0", "a1"}));
    EXPECT_EQ(held("b").size(), 3u);
}

// What the state holds under a key is newer than what the set-aside file holds under it: the
// state's record wins and the file's is dropped. A stop after the start's full save and before the
// file is rewritten loses nothing and doubles nothing: the next start drops from the file what the
// state holds again, and the file goes.
TEST_F(CLIStateSetAsideTest, TheStatesRecordWinsOverASetAsideOneAndAStopBeforeTheRewriteLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 4, 0, daemon()));
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    {
        auto bounded = start(nobody());
        ASSERT_EQ(held(bounded->files, "d"), (std::set<std::string>{"d0"}));
        // The account asks for d2 again: a new download under the same key.
        const std::string url = "http://127.0.0.1/d2";
        ASSERT_TRUE(bounded->files.addFile(url, 0, 0, false, false, std::string(), 0));
        auto again = bounded->files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        CLIActAsOwner::setOwner(*again, CLICaller::ofUser(daemon()));
        again->setString(QBFileAttributes::COOKIE_STRING, "c=asked-again");
        ASSERT_TRUE(bounded->journal.saveAll());
    }
    client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
    const auto d2 = [](Start& started) {
        return started.files.getFileAttributes(QBFileAttributes::makeFileKey(0, "http://127.0.0.1/d2"))
            ->getString(QBFileAttributes::COOKIE_STRING);
    };
    {
        QBLogCapture capture;
        auto stopped = start(nobody(), false);
        EXPECT_EQ(held(stopped->files, "d"), (std::set<std::string>{"d0", "d1", "d2", "d3"}));
        EXPECT_EQ(d2(*stopped), "c=asked-again");
        EXPECT_TRUE(capture.contains("Dropped 1 downloads of the account 'daemon'"));
        EXPECT_TRUE(capture.contains("the state holds newer ones under the same keys."));
    }
    // What came back is still in the file: it was not let go of.
    std::set<std::string> still;
    for (const auto& [key, record] : recordsIn(aside(), "files")) {
        still.insert(key.substr(key.rfind('/') + 1));
    }
    EXPECT_EQ(still, (std::set<std::string>{"d1", "d3"}));
    {
        QBLogCapture capture;
        auto next = start(nobody());
        EXPECT_EQ(next->result.takenBackDownloads, 0u);
        EXPECT_EQ(next->files.size(), 4u);
        EXPECT_EQ(d2(*next), "c=asked-again");
        EXPECT_TRUE(capture.contains("Dropped 2 downloads of the account 'daemon'"));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
    EXPECT_EQ(recordsIn(journal(), "files").size(), 4u);
}

// A download of the state set aside again in the place of one the file held under its key replaces
// that one whole, even when the file is not read or not rewritten after the save: nothing of the
// older record (its data file, its cookies) is mixed into what comes back later.
TEST_F(CLIStateSetAsideTest, ADownloadSetAsideAgainReplacesTheOneOfItsKeyWhole) {
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 3, 0, daemon()));
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    const std::string url = "http://127.0.0.1/d2";
    const std::string key = QBFileAttributes::makeFileKey(0, url);
    {
        auto bounded = start(nobody());
        ASSERT_FALSE(bounded->files.getFileAttributes(key));
        ASSERT_TRUE(bounded->files.addFile(url, 0, 0, false, false, std::string(), 0));
        auto again = bounded->files.getFileAttributes(key);
        CLIActAsOwner::setOwner(*again, CLICaller::ofUser(daemon()));
        again->setString(QBFileAttributes::COOKIE_STRING, "c=asked-again");
        ASSERT_TRUE(bounded->journal.saveAll());
    }
    // The same bounds: the file, with no room for anything of it, is not read, and the state's d2
    // is set aside behind it in the place of the file's; then a stop before the file is rewritten.
    {
        QBLogCapture capture;
        EXPECT_EQ(start(nobody(), false)->result.downloads, 1u);
        EXPECT_TRUE(capture.contains("the state leaves no room for any of the 2 downloads"));
    }
    client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
    auto all = start(nobody());
    EXPECT_EQ(held(all->files, "d"), (std::set<std::string>{"d0", "d1", "d2"}));
    const auto d2 = all->files.getFileAttributes(key);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->getString(QBFileAttributes::COOKIE_STRING), "c=asked-again");
    EXPECT_EQ(d2->getString(QBFileAttributes::PATH), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
}

// A set-aside file that is not the service's own file of one name, or that the service cannot
// read whole, is left as it is and nothing is taken back from it: the start goes on with the state
// as the journal holds it. What the file's readable records name of the cache stays out of the
// purge's reach; a file that is not the service's names nothing to keep.
TEST_F(CLIStateSetAsideTest, ASetAsideFileThatIsNotTheServicesOwnOrCannotBeReadIsLeftAlone) {
    struct Case {
        const char* label;
        // Changes the set-aside file that a start wrote, in its folder.
        std::function<void(const std::string& folder, const std::string& aside)> change;
        bool keepsFiles;  // its records' data files are kept from the purge
        bool rootOnly;
    };
    const std::string unreadable = "\n{\"updates\": {\"files\": {\"x\": [}}}\n";
    const Case cases[] = {
        {"a link to a set-aside file elsewhere",
         [](const std::string& folder, const std::string& aside) {
             fs::rename(aside, folder + "/elsewhere");
             fs::create_symlink(folder + "/elsewhere", aside);
         },
         false, false},
        {"a second name of the file",
         [](const std::string& folder, const std::string& aside) {
             fs::create_hard_link(aside, folder + "/second");
         },
         false, false},
        {"another account's file",
         [this](const std::string&, const std::string& aside) {
             ASSERT_EQ(::chown(aside.c_str(), daemon(), 0), 0);
         },
         false, true},
        {"an unreadable record before a readable one",
         [&](const std::string&, const std::string& aside) {
             const std::string text = QBTestTempDir::read(aside);
             std::ofstream(aside, std::ios::trunc) << unreadable << text;
         },
         true, false},
        {"a part other than downloads and URL sets",
         [](const std::string&, const std::string& aside) {
             std::ofstream(aside, std::ios::app) << "\n{\"updates\": {\"other\": {}}}\n";
         },
         true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.rootOnly && ::geteuid() != 0) {
            continue;
        }
        const std::string folder = client.dir.path() + "/install" + std::to_string(n++);
        fs::create_directory(folder);
        const std::string asidePath = CLIStateSetAside::pathFor(folder + "/qze_state.json");
        ASSERT_NO_FATAL_FAILURE(seed(folder, 3, 0, daemon()));
        client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
        EXPECT_EQ(startIn(folder, nobody())->result.downloads, 2u);
        client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
        CLIConfig::setDefaults(client.configuration);
        c.change(folder, asidePath);
        const std::string before = QBTestTempDir::read(asidePath);
        const bool link = fs::is_symlink(asidePath);

        QBLogCapture capture;
        auto later = startIn(folder, nobody());
        EXPECT_EQ(later->result.takenBackDownloads, 0u);
        EXPECT_EQ(held(later->files, "d"), (std::set<std::string>{"d0"}));
        EXPECT_TRUE(capture.contains("Taking nothing back from '" + asidePath + "'"));
        EXPECT_TRUE(QBTestTempDir::read(asidePath) == before);
        EXPECT_EQ(fs::is_symlink(asidePath), link);
        EXPECT_EQ(later->files.pathClaims().isKept(client.cachePath() + "/0/d1"), c.keepsFiles);
    }
}


// A large set-aside file with room for a few of its downloads: exactly those come back, whatever
// shape the file's records have (an earlier version's one record of everything, one record per
// download as this version writes, or a download told over several records with a deletion among
// them), and the file is rewritten with each of the others once, as they were, which a restart
// reads back whole.
TEST_F(CLIStateSetAsideTest, ALargeFileWithRoomForAFewGivesBackExactlyThoseAndKeepsTheRestOnce) {
    constexpr int kAside = 2000;
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 2, 0, daemon()));
    // The downloads of the file, as a start that set them aside wrote them.
    std::vector<std::pair<std::string, std::string>> asideRecords;  // key, record
    {
        const std::string scratch = client.dir.path() + "/scratch";
        fs::create_directory(scratch);
        auto made = startIn(scratch, nobody());
        ASSERT_NO_FATAL_FAILURE(downloads(made->files, "a", kAside, daemon()));
        std::vector<std::string> keys;
        made->files.getKeys(keys);
        std::sort(keys.begin(), keys.end());
        for (const std::string& key : keys) {
            auto record = made->files.getFileAttributes(key);
            const std::string name = record->getString(QBFileAttributes::URL).substr(17);
            record->setString(QBFileAttributes::COOKIE_STRING, "c=" + name);
            record->setString(QBFileAttributes::PATH, client.cachePath() + "/0/" + name);
            std::unique_ptr<QBJsonObject> json(record->getJsonRepresentation());
            asideRecords.emplace_back(key, json->serialize(-1));
        }
    }
    const auto quoted = [](const std::string& text) { return QBJsonString(text).serialize(-1); };
    const auto item = [&](const std::string& key, const std::string& value) {
        return "{\"updates\":{\"files\":{" + quoted(key) + ":" + value + "}}}\n";
    };
    struct Shape {
        const char* name;
        std::function<std::string()> text;
    };
    const std::vector<Shape> shapes = {
        {"one record of everything",
         [&] {
             std::string text = "\n{\"updates\":{\"files\":{";
             for (const auto& [key, record] : asideRecords) {
                 text += quoted(key) + ":" + record + ",";
             }
             text.back() = '}';
             return text + "}}\n";
         }},
        {"one record per download",
         [&] {
             std::string text;
             for (const auto& [key, record] : asideRecords) {
                 text += "\n" + item(key, record);
             }
             return text;
         }},
        {"a download over several records",
         [&] {
             std::string text;
             for (const auto& [key, record] : asideRecords) {
                 // An older record of the key, gone; then the record without its cookie, and the
                 // cookie in a record of its own, merged into it.
                 text += item(key, "{\"cookieString\":\"c=older\",\"name\":\"older\"}");
                 text += "{\"deletions\":{\"files\":{" + quoted(key) + ":null}}}\n";
                 const std::string cookie = "\"cookieString\":";
                 const size_t at = record.find(cookie);
                 const size_t end = record.find('"', at + cookie.size() + 1);
                 std::string without = record;
                 without.erase(at, end + 1 - at);
                 if (without[at] == ',') {
                     without.erase(at, 1);
                 } else if (without[at - 1] == ',') {
                     without.erase(at - 1, 1);
                 }
                 text += item(key, without);
                 text += item(key, "{" + record.substr(at, end + 1 - at) + "}");
             }
             return text;
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 5);
        ASSERT_TRUE(QBFileSave(aside(), shape.text()));
        ASSERT_EQ(::chmod(aside().c_str(), 0600), 0);
        ::unlink(CLIStateSetAside::summaryPathFor(journal()).c_str());
        {
            QBLogCapture capture;
            auto few = start(nobody());
            EXPECT_EQ(few->result.takenBackDownloads, 3u);
            EXPECT_EQ(few->result.downloads, 0u);
            EXPECT_EQ(held(few->files, "a"), (std::set<std::string>{"a0", "a1", "a10"}));
            EXPECT_EQ(held(few->files, "d"), (std::set<std::string>{"d0", "d1"}));
            const auto back = few->files.getFileAttributes(asideRecords[0].first);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->getString(QBFileAttributes::COOKIE_STRING), "c=a0");
            EXPECT_TRUE(capture.contains("Took back 3 downloads and 0 URL sets of the account 'daemon'"));
            EXPECT_TRUE(capture.contains(std::to_string(kAside - 3) + " downloads and 0 URL sets of theirs stay"));
        }
        // Each of the others once in the rewritten file, as it was.
        std::string text;
        ASSERT_TRUE(QBFileLoad(aside(), text));
        const std::map<std::string, std::string> still = recordsIn(aside(), "files");
        ASSERT_EQ(still.size(), static_cast<size_t>(kAside - 3));
        for (size_t i = 0; i < asideRecords.size(); ++i) {
            const auto& [key, record] = asideRecords[i];
            const size_t first = text.find(quoted(key) + ":");
            if (i < 3) {
                EXPECT_EQ(first, std::string::npos) << key;
                continue;
            }
            ASSERT_NE(first, std::string::npos) << key;
            EXPECT_EQ(text.find(quoted(key) + ":", first + 1), std::string::npos) << key;
            const auto found = still.find(key);
            ASSERT_NE(found, still.end()) << key;
            std::unique_ptr<QBJsonData> expected(QBJsonParse(record));
            std::unique_ptr<QBJsonData> actual(QBJsonParse(found->second));
            ASSERT_TRUE(expected && actual);
            EXPECT_TRUE(actual->equals(expected.get())) << key << ": " << found->second;
        }
        // A restart with room for all reads the rest back whole; the file goes.
        client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 2 * kAside);
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), int64_t{1} << 30);
        client.configuration.setInt64(CLIConfig::MaxStateBytesOfOtherAccounts.toString(), int64_t{1} << 30);
        {
            auto all = start(nobody());
            EXPECT_EQ(all->result.takenBackDownloads, static_cast<size_t>(kAside - 3));
            EXPECT_EQ(held(all->files, "a").size(), static_cast<size_t>(kAside));
            const auto last = all->files.getFileAttributes(asideRecords.back().first);
            ASSERT_TRUE(last);
            EXPECT_EQ(last->getString(QBFileAttributes::COOKIE_STRING),
                      "c=" + last->getString(QBFileAttributes::URL).substr(17));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
        // Back to the two downloads of the state for the next shape.
        fs::create_directory(client.dir.path() + "/fresh");
        ASSERT_NO_FATAL_FAILURE(seed(client.dir.path() + "/fresh", 2, 0, daemon()));
        fs::rename(client.dir.path() + "/fresh/" + CLIPersistentData::STATE_FILE_NAME, journal());
        client.configuration.erase(CLIConfig::MaxStateBytesPerAccount.toString());
        client.configuration.erase(CLIConfig::MaxStateBytesOfOtherAccounts.toString());
        CLIConfig::setDefaults(client.configuration);
    }
}

// ---- Downloads an earlier version ran in small hash blocks, and the checks pending on what comes back ----

constexpr int64_t kLargeSize = int64_t{256} << 20;
constexpr int64_t kSmallHashBlock = 1024;

// The map of verified hash blocks an earlier version kept in a record: the first `verified` of
// `blocks` hash blocks (a bit each, base64).
std::string earlierVerifiedBitmask(int64_t blocks, int64_t verified) {
    std::string mask(static_cast<size_t>((blocks + 7) / 8), '\0');
    std::fill_n(mask.begin(), static_cast<size_t>(verified / 8), '\xff');
    return QBToBase64(mask);
}

// A download of the account's in the cache as the version before saved it, with the members that
// version wrote: in that state; of that size in hash blocks of 1 KiB (0: its size not known yet),
// with `held` bytes downloaded and verified (mapped while it is not finished); cookies of that
// length.
QBJsonObject* earlierDownload(const std::string& url, const std::string& cachePath, uid_t owner,
                              const std::string& status, int64_t size, int64_t held, size_t cookieBytes = 0) {
    auto* record = new QBJsonObject();
    const auto text = [record](const char* member, const std::string& value) {
        record->set(member, new QBJsonString(value));
    };
    const auto number = [record](const char* member, int64_t value) {
        record->set(member, new QBJsonNumber(static_cast<double>(value)));
    };
    const std::string name = url.substr(url.rfind('/') + 1);
    text("url", url);
    text("name", name);
    text("path", cachePath + "/0/" + name);
    text("status", status);
    text("owner", ::getpwuid(owner)->pw_name);
    number("ownerUid", owner);
    number("cid", 0);
    record->set("newDownloadMechanism", new QBJsonBool(true));
    record->set("gotSettings", new QBJsonBool(true));
    text("srid", "NCS7R8UXAI");
    text("dataFileId", "65024:10971722:0:b1797441800.414842240:g2100793208");
    if (cookieBytes > 0) {
        text("cookieString", "c=" + std::string(cookieBytes, 'k'));
    }
    if (size > 0) {
        number("size", size);
        number("hashBlockSize", kSmallHashBlock);
        text("integrityVersion", "1bf99ee9f374e58e201e4dda4f474e570eb77229");
        text("integrityHashAlgorithm", "SHA1");
        text("integritySignature", std::string(88, 's'));
        for (const char* counter :
             {"progress", "servableProgress", "uniquerecv", "totalrecv", "verifiedBytes"}) {
            number(counter, held);
        }
        if (status != "COMPLETE") {
            text("verifiedBitmask",
                 earlierVerifiedBitmask(CLIAccountBounds::hashBlockCount(size, kSmallHashBlock),
                                        held / kSmallHashBlock));
        }
    }
    return record;
}

// The first start over a state the version before saved: the account daemon's download of 256 MiB
// in 1 KiB hash blocks, paused (or stopped while it ran) at 32 MiB, between two small downloads of
// its own in key order. Its integrity data (5.6 MB) is beyond the account's room: the start keeps
// it as a download with a single GET, which its account's room holds, from the first byte again,
// and sets nothing aside for it; only what does not fit even so is set aside, whole. A finished one
// weighs its states alone and is kept as it is. The account's figure is what the start weighed, and
// the next start finds nothing more to change.
TEST_F(CLIStateSetAsideTest, ADownloadInSmallHashBlocksOfTheVersionBeforeIsKeptAsASingleGet) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int64_t>> settings;
        const char* status;  // the large download's, as saved
        size_t cookieBytes;  // its cookies beyond its integrity data
        const char* statusAfter;
        bool singleGet;
        std::set<std::string> setAside;
        std::string why;  // the bound's answer in the log line
    };
    const std::string ownBound = "Too much kept for this account (at most 1572864 bytes).";
    const Case cases[] = {
        {"paused part way", {}, "PAUSED", 0, "PAUSED", true, {}, ownBound},
        {"stopped while it ran", {}, "DOWNLOADING", 0, "DISCONNECTED", true, {}, ownBound},
        {"beyond the other accounts' room in sum",
         {{"MaxStateBytesPerAccount", int64_t{16} << 20}, {"MaxStateBytesOfOtherAccounts", int64_t{2} << 20}},
         "PAUSED",
         0,
         "PAUSED",
         true,
         {},
         "Too much kept for the local accounts together (at most 2097152 bytes)."},
        {"its count bound, in the order of the keys",
         {{"MaxDownloadsPerAccount", 2}},
         "PAUSED",
         0,
         "PAUSED",
         true,
         {"z0.bin"},
         ownBound},
        {"heavier than the account's room even as a single GET",
         {},
         "PAUSED",
         300000,
         "PAUSED",
         false,
         {"m.bin"},
         ""},
        {"finished", {}, "COMPLETE", 0, "COMPLETE", false, {}, ""},
    };
    const std::string largeUrl = "http://127.0.0.1/m.bin";
    const std::string largeKey = QBFileAttributes::makeFileKey(0, largeUrl);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = client.dir.path() + "/install" + std::to_string(n++);
        fs::create_directory(folder);
        QBJsonObject files;
        for (const char* small : {"a0.bin", "z0.bin"}) {
            const std::string url = std::string("http://127.0.0.1/") + small;
            files.set(QBFileAttributes::makeFileKey(0, url),
                      earlierDownload(url, client.cachePath(), daemon(), "COMPLETE", 4096, 4096));
        }
        const int64_t got = std::string(c.status) == "COMPLETE" ? kLargeSize : int64_t{32} << 20;
        QBJsonObject* large =
            earlierDownload(largeUrl, client.cachePath(), daemon(), c.status, kLargeSize, got, c.cookieBytes);
        const int64_t integrity = CLIAccountBounds::integrityWeight(*large);
        files.set(largeKey, large);
        const std::string earlier = files.get(largeKey)->serialize(-1);
        std::ofstream(folder + "/" + CLIPersistentData::STATE_FILE_NAME)
            << "{\"updates\":{\"files\":" << files.serialize(-1) << "}}\n";
        for (const auto& [setting, value] : c.settings) {
            client.configuration.setInt64(setting, value);
        }

        std::set<std::string> kept = {"a0.bin", "m.bin", "z0.bin"};
        for (const std::string& name : c.setAside) {
            kept.erase(name);
        }
        const std::string line = "Excessive hash blocks for the account's room: 262144 of 1024 bytes for '" +
                                 largeUrl + "' would hold " + std::to_string(integrity) + " bytes [";
        {
            QBLogCapture capture;
            auto started = startIn(folder, nobody());
            EXPECT_EQ(started->result.downloads, c.setAside.size());
            EXPECT_EQ(held(started->files, ""), kept);
            const auto record = started->files.getFileAttributes(largeKey);
            if (c.singleGet) {
                ASSERT_TRUE(record);
                QBScopedLock lock(*record);
                EXPECT_TRUE(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM));
                EXPECT_TRUE(record->test(QBFileAttributes::UNPAUSABLE));
                for (const QBJsonDictionary::Key* gone : std::initializer_list<const QBJsonDictionary::Key*>{
                         &QBFileAttributes::HASH_BLOCK_SIZE, &QBFileAttributes::INTEGRITY_VERSION,
                         &QBFileAttributes::INTEGRITY_HASH_ALGORITHM, &QBFileAttributes::VERIFIED_BITMASK}) {
                    EXPECT_FALSE(record->getData().contains(gone->toString())) << gone->toString();
                }
                for (const QBJsonDictionary::NumberKey* counter :
                     {&QBFileAttributes::PROGRESS, &QBFileAttributes::SERVABLE_PROGRESS,
                      &QBFileAttributes::VERIFIED_BYTES}) {
                    EXPECT_EQ(record->calc64(*counter), 0) << counter->toString();
                }
                EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.statusAfter);
                EXPECT_EQ(CLIAccountBounds::integrityWeight(*record->getData().getConstJsonObject()), 0);
                EXPECT_TRUE(capture.contains(
                    line + c.why + "], downloading with a single GET request from its first byte."));
            } else {
                EXPECT_FALSE(capture.contains(line));
            }
            if (!c.singleGet && record) {
                EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.statusAfter);
                EXPECT_EQ(record->calc64(QBFileAttributes::HASH_BLOCK_SIZE), kSmallHashBlock);
                EXPECT_FALSE(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM));
            }
            if (c.setAside.count("m.bin") > 0) {
                std::unique_ptr<QBJsonData> whole(QBJsonParse(
                    recordsIn(CLIStateSetAside::pathFor(folder + "/qze_state.json"), "files")[largeKey]));
                std::unique_ptr<QBJsonData> before(QBJsonParse(earlier));
                ASSERT_TRUE(whole && before);
                EXPECT_TRUE(whole->equals(before.get())) << "not set aside as it was";
            }
            // The account's figure: within its bounds, and what the start weighed of what it keeps.
            const CLIAccountKey key = CLIAccountKey::account(daemon());
            const int64_t weighs = started->files.accountLoad().of(key).bytes;
            EXPECT_LE(weighs, CLIAccountBounds::maxStateBytes(client.configuration, false));
            EXPECT_LE(started->files.accountLoad().bytesOfAllBut(CLIAccountKey::account(nobody())),
                      CLIAccountBounds::maxStateBytesOfOthers(client.configuration));
            int64_t atTheStart = 0;
            std::vector<std::string> keys;
            started->files.getKeys(keys);
            for (const std::string& each : keys) {
                auto one = started->files.getFileAttributes(each);
                QBScopedLock lock(*one);
                atTheStart += CLIAccountBounds::recordWeight(*one->getData().getConstJsonObject());
            }
            EXPECT_EQ(weighs, atTheStart);
        }
        // The next start keeps it so.
        {
            QBLogCapture again;
            auto next = startIn(folder, nobody());
            EXPECT_EQ(next->result.downloads, 0u);
            EXPECT_EQ(held(next->files, ""), kept);
            EXPECT_FALSE(again.contains("Excessive hash blocks"));
        }
        for (const auto& [setting, value] : c.settings) {
            client.configuration.erase(setting);
        }
        CLIConfig::setDefaults(client.configuration);
    }
}

// A download in small hash blocks that an earlier start set aside (for its account's count) comes
// back as a single GET where only so its account has room for it: the summary beside the set-aside
// file names the least it could come back with, so that the file is read for it.
TEST_F(CLIStateSetAsideTest, ADownloadSetAsideInSmallHashBlocksComesBackAsASingleGet) {
    const std::string largeUrl = "http://127.0.0.1/m.bin";
    const std::string largeKey = QBFileAttributes::makeFileKey(0, largeUrl);
    QBJsonObject files;
    files.set(
        QBFileAttributes::makeFileKey(0, "http://127.0.0.1/a0.bin"),
        earlierDownload("http://127.0.0.1/a0.bin", client.cachePath(), daemon(), "COMPLETE", 4096, 4096));
    files.set(largeKey, earlierDownload(largeUrl, client.cachePath(), daemon(), "PAUSED", kLargeSize,
                                        int64_t{32} << 20));
    std::ofstream(journal()) << "{\"updates\":{\"files\":" << files.serialize(-1) << "}}\n";
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), int64_t{16} << 20);
    {
        QBLogCapture capture;
        auto bounded = start(nobody());
        EXPECT_EQ(bounded->result.downloads, 1u);
        EXPECT_EQ(held(bounded->files, ""), (std::set<std::string>{"a0.bin"}));
        EXPECT_FALSE(capture.contains("Excessive hash blocks"));
    }
    ASSERT_EQ(recordsIn(aside(), "files").count(largeKey), 1u);
    EXPECT_NE(recordsIn(aside(), "files")[largeKey].find("\"hashBlockSize\":1024"), std::string::npos);

    // The default bounds: room for it as a single GET only.
    client.configuration.erase(CLIConfig::MaxDownloadsPerAccount.toString());
    client.configuration.erase(CLIConfig::MaxStateBytesPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
    {
        QBLogCapture capture;
        auto back = start(nobody());
        EXPECT_EQ(back->result.takenBackDownloads, 1u);
        EXPECT_EQ(back->result.downloads, 0u);
        const auto record = back->files.getFileAttributes(largeKey);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM));
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::VERIFIED_BITMASK.toString()));
        EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), 0);
        EXPECT_TRUE(capture.contains(
            "Excessive hash blocks for the account's room: 262144 of 1024 bytes for '" + largeUrl + "'"));
        EXPECT_LE(back->files.accountLoad().of(CLIAccountKey::account(daemon())).bytes,
                  CLIAccountBounds::maxStateBytes(client.configuration, false));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside())));
    EXPECT_EQ(recordsIn(journal(), "files").size(), 2u);
}

// A download of bin's set aside with a path check of daemon's pending on it, while daemon's own
// downloads in the state fill daemon's room: the check weighs on daemon only with the download, so
// none of daemon's downloads is set aside for it, and it weighs nothing while the download stays
// set aside (it comes back only where the check fits too). Once daemon has room for the check,
// the download comes back and the check weighs on daemon as the running service counts it.
TEST_F(CLIStateSetAsideTest, ASetAsideDownloadsPendingCheckWeighsOnlyOnceItComesBack) {
    ASSERT_NO_FATAL_FAILURE(seed(client.dir.path(), 5, 0, daemon()));
    const CLIAccountKey daemonKey = CLIAccountKey::account(daemon());
    int64_t daemonBytes = 0;
    {
        auto loaded = start(nobody());
        daemonBytes = loaded->files.accountLoad().of(daemonKey).bytes;
        ASSERT_EQ(loaded->files.accountLoad().of(daemonKey).downloads, 5u);
    }
    // The set-aside file as a start wrote it: bin's download, with daemon's check pending.
    const std::string url = "http://127.0.0.1/b0";
    const std::string key = QBFileAttributes::makeFileKey(0, url);
    int64_t checkBytes = 0;
    {
        CLIFileCollection scratch(client.configuration, client.sharedData, client.globalData);
        ASSERT_TRUE(scratch.addFile(url, 0, 0, false, false, std::string(), 0));
        auto record = scratch.getFileAttributes(key);
        CLIActAsOwner::setOwner(*record, CLICaller::ofUser(bin()));
        CLIPathChecks::Check check;
        check.uid = daemon();
        check.token = std::string(64, 't');
        check.asked = "/home/daemon/Downloads/" + std::string(2000, 'p') + ".bin";
        check.checkPath = check.asked + ".part";
        CLIPathChecks::put(*record, check);
        checkBytes = CLIAccountBounds::challengeWeight(check.token.size() + check.asked.size() +
                                                       check.checkPath.size());
        ASSERT_GT(checkBytes, daemonBytes / 5) << "the check weighs more than one of daemon's downloads";
        std::unique_ptr<QBJsonObject> json(record->getJsonRepresentation());
        ASSERT_TRUE(QBFileSave(aside(), "\n{\"updates\":{\"files\":{" + QBJsonString(key).serialize(-1) +
                                            ":" + json->serialize(-1) + "}}}\n"));
        ASSERT_EQ(::chmod(aside().c_str(), 0600), 0);
    }

    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), daemonBytes);
    {
        auto full = start(nobody());
        EXPECT_EQ(full->result.downloads, 0u) << "a download of daemon's was set aside for the check";
        EXPECT_EQ(held(full->files, "d").size(), 5u);
        EXPECT_EQ(full->result.takenBackDownloads, 0u);
        EXPECT_FALSE(full->files.getFileAttributes(key));
        EXPECT_EQ(full->files.accountLoad().of(daemonKey).bytes, daemonBytes);
        EXPECT_EQ(full->files.accountLoad().of(daemonKey).pendingChecks, 0u);
    }
    EXPECT_EQ(recordsIn(aside(), "files").count(key), 1u);

    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), daemonBytes + checkBytes);
    {
        auto room = start(nobody());
        EXPECT_EQ(room->result.downloads, 0u);
        EXPECT_EQ(held(room->files, "d").size(), 5u);
        EXPECT_EQ(room->result.takenBackDownloads, 1u);
        ASSERT_TRUE(room->files.getFileAttributes(key));
        EXPECT_EQ(room->files.accountLoad().of(daemonKey).pendingChecks, 1u);
        EXPECT_EQ(room->files.accountLoad().of(daemonKey).bytes, daemonBytes + checkBytes);
    }
    client.configuration.erase(CLIConfig::MaxStateBytesPerAccount.toString());
    CLIConfig::setDefaults(client.configuration);
}

// The one weight of a record's pending checks (CLIAccountBounds::pendingCheckWeights), which the
// running figures, a start and a take-back all use: each live check as a challenge of its token
// and paths, under whose it is, oldest first, root's among them; a void one weighs nothing. The
// running figures count exactly that.
TEST_F(CLIStateSetAsideTest, ARecordsPendingChecksWeighAsTheRunningFiguresCountThem) {
    QBTimeTestClock clock(int64_t{1700000000} * 1000000);
    downloads("p", 1, bin());
    std::vector<std::string> keys;
    client.files.getKeys(keys);
    ASSERT_EQ(keys.size(), 1u);
    auto record = client.files.getFileAttributes(keys.front());
    const auto ask = [&](uid_t uid, size_t pathBytes) {
        CLIPathChecks::Check check;
        check.uid = uid;
        check.token = "token-" + std::to_string(uid);
        check.asked = "/home/" + std::string(pathBytes, 'a');
        check.checkPath = check.asked + ".part";
        CLIPathChecks::put(*record, check);
        return CLIAccountBounds::challengeWeight(check.token.size() + check.asked.size() +
                                                 check.checkPath.size());
    };
    ask(nobody(), 300);  // void by the time it is weighed
    clock.advanceSeconds(CLIPathChecks::LIFETIME_SECONDS - 5);
    const int64_t daemons = ask(daemon(), 100);
    const int64_t roots = ask(0, 10);
    clock.advanceSeconds(10);

    const CLIAccountBounds::CheckWeights expected = {{CLIAccountKey::account(daemon()), daemons},
                                                     {CLIAccountKey::account(0), roots}};
    EXPECT_EQ(CLIAccountBounds::pendingCheckWeights(*record), expected);
    // Counted again, as a change of the record's checks has it counted.
    client.files.accountLoad().update(*record);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(daemon())).bytes, daemons);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(daemon())).pendingChecks, 1u);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(nobody())).pendingChecks, 0u);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(bin())).pendingChecks, 0u);
}

// A finished download an earlier version kept with a long list of its file's own holes (up to
// 1,024, two numbers each: far more than the record's base covers) is loaded with the map of
// those holes instead, which the base covers: a start keeps it within an account's bound that
// the list would have passed, and sets nothing aside.
TEST_F(CLIStateSetAsideTest, AFinishedDownloadsLongListOfOwnHolesIsKeptAsItsMap) {
    constexpr int64_t kSize = int64_t{16} << 20;
    {
        auto seeded = start(nobody());
        downloads(seeded->files, "h", 1, daemon());
        auto record = seeded->files.getFileAttributes(QBFileAttributes::makeFileKey(0, "http://127.0.0.1/h0"));
        ASSERT_TRUE(record);
        std::string holes = "[";
        for (int64_t i = 0; i < 1024; ++i) {
            holes += (i > 0 ? ", [" : "[") + std::to_string(i * 16384 + 4096) + ", " + std::to_string((i + 1) * 16384) + "]";
        }
        holes += "]";
        QBScopedLock lock(*record);
        record->setInt64(QBFileAttributes::SIZE, kSize);
        record->setString(QBFileAttributes::PATH, client.cachePath() + "/0/h0");
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        record->getData().replace(QBFileAttributes::OWN_HOLES.toString(), QBJsonParse(holes));
        const int64_t listed = CLIAccountBounds::recordWeight(*record->getData().getConstJsonObject());
        ASSERT_GT(listed, 150000) << "the list weighs beyond the bound below";
        ASSERT_TRUE(seeded->journal.saveAll());
    }
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), 100000);
    auto started = start(nobody());
    EXPECT_EQ(held(started->files, "h"), std::set<std::string>{"h0"});
    EXPECT_FALSE(fs::exists(aside()));
    auto record = started->files.getFileAttributes(QBFileAttributes::makeFileKey(0, "http://127.0.0.1/h0"));
    ASSERT_TRUE(record);
    const QBJsonData* kept = record->getData().getConstJsonObject()->get(QBFileAttributes::OWN_HOLES.toString());
    ASSERT_NE(kept, nullptr);
    EXPECT_LE(CLIAccountBounds::ownHolesBytes(*kept), CLIAccountBounds::kMaxOwnHolesBytes);
    EXPECT_LE(started->files.accountLoad().of(CLIAccountKey::account(daemon())).bytes, 100000);
}

}  // namespace
