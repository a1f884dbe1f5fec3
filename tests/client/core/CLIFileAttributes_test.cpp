#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAccountBounds.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBJsonObject.h"

namespace {

namespace fs = std::filesystem;

class CLIFileAttributesTest : public testing::Test {
protected:
    CLIDownloadTestClient client;
};

TEST_F(CLIFileAttributesTest, MergeCookies) {
    const struct {
        const char* name;
        const char* old;
        const char* setCookie;
        const char* merged;
    } cases[] = {
        {"attributes are not cookies", "",
         "id=1; Path=/; Domain=.x.test; Max-Age=60; Expires=Wed; Secure; HttpOnly", "id=1"},
        {"today's attributes, any case", "",
         "id=1; SameSite=Lax; SAMESITE=None; Priority=High; Partitioned; "
         "partitioned=1",
         "id=1"},
        {"new cookie joins, ordered by name", "b=2", "A=1; Path=/", "A=1; b=2"},
        {"a later-sorting value replaces", "a=1", "a=2", "a=2"},
        {"an earlier-sorting value is lost", "a=2", "a=1", "a=2"},
        {"an empty value removes an unset cookie only", "a=1", "a=; b=", "a=1"},
        {"empty names and bare words are dropped", "a=1", " =x; ;; flag", "a=1"},
        {"values are trimmed", "", "  k  =  v  ", "k=v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord();
        record->setString(QBFileAttributes::COOKIE_STRING, c.old);
        record->mergeCookies(c.setCookie);
        EXPECT_EQ(record->getString(QBFileAttributes::COOKIE_STRING), c.merged);
    }
}

// An origin's Set-Cookie answers make a download's cookies at most 4 KiB long (or no longer than
// a caller made them): a cookie beyond is not kept, whole, and the caller's stay as they were. A
// new value beyond for a cookie the download has takes the old one with it: it is stale.
TEST_F(CLIFileAttributesTest, AnOriginsCookiesAreKeptWithinTheirBound) {
    const size_t bound = CLIAccountBounds::kMaxOriginCookieBytes;
    // "a=" and so many x: a cookie string of `length` bytes.
    const auto one = [](char name, size_t length, char fill = 'x') {
        return std::string(1, name) + "=" + std::string(length - 2, fill);
    };
    const std::string nearly = one('b', bound - 10);  // room for one short cookie more
    const std::string callers = one('k', bound + 900);
    const struct {
        const char* name;
        std::string old;
        std::string setCookie;
        std::string merged;
        size_t left;
        size_t dropped = 0;
    } cases[] = {
        {"a new cookie within the bound joins", "a=1", "b=2; Path=/", "a=1; b=2", 0},
        {"up to the bound exactly", nearly, "a=123456", "a=123456; " + nearly, 0},
        {"one byte past it: not kept", nearly, "a=1234567", nearly, 1},
        {"a long one is left out whole, a short one beside it kept", nearly, "c=1; " + one('d', 300),
         nearly + "; c=1", 1},
        {"one cookie longer than the bound is not kept", "a=1", one('z', bound + 1), "a=1", 1},
        {"a same-name value that fits replaces", one('b', bound), one('b', bound, 'y'), one('b', bound, 'y'),
         0},
        {"a same-name value that does not fit takes the old one with it", one('b', bound - 100),
         "b=" + std::string(bound, 'y'), "", 1, 1},
        {"and only that one", "a=1; " + one('b', bound - 100), "b=" + std::string(bound, 'y'), "a=1", 1, 1},
        {"a caller's cookies beyond the bound stay whole, nothing is added", callers, "n=1", callers, 1},
        {"and may take a new value no longer than theirs", callers, one('k', bound + 900, 'y'),
         one('k', bound + 900, 'y'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord();
        record->setString(QBFileAttributes::COOKIE_STRING, c.old);
        const CLIFileAttributes::CookiesLeft left = record->mergeOriginCookies(c.setCookie);
        EXPECT_EQ(record->getString(QBFileAttributes::COOKIE_STRING), c.merged);
        EXPECT_EQ(left.cookies, c.left);
        EXPECT_EQ(left.dropped, c.dropped);
        EXPECT_LE(record->getString(QBFileAttributes::COOKIE_STRING).size(), std::max(bound, c.old.size()));
    }
    // A caller's cookies are all kept, whatever their length (the call bounds them).
    auto record = client.makeRecord();
    record->setString(QBFileAttributes::COOKIE_STRING, nearly);
    record->mergeCookies(callers);
    EXPECT_EQ(record->getString(QBFileAttributes::COOKIE_STRING), nearly + "; " + callers);
}

TEST_F(CLIFileAttributesTest, IsInCache) {
    const std::string cache = client.cachePath();
    const struct {
        const char* name;
        std::string path;
        const char* status;
        bool cached;
    } cases[] = {
        {"inside", cache + "/7/movie.mp4", "COMPLETE", true},
        {"inside, by a detour", cache + "/7/../8/movie.mp4", "COMPLETE", true},
        {"sibling folder with the same beginning", cache + "2/movie.mp4", "COMPLETE", false},
        {"case variant", client.dir.path() + "/CACHE/7/movie.mp4", "COMPLETE", false},
        {"leaves by ..", cache + "/../movie.mp4", "COMPLETE", false},
        {"the folder itself", cache, "COMPLETE", false},
        {"no path, complete", "", "COMPLETE", true},
        {"no path, paused", "", "PAUSED", true},
        {"no path, waiting", "", "WAITING", false},
        {"no path, downloading", "", "DOWNLOADING", false},
        {"no path, moving", "", "MOVING", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord();
        record->setString(QBFileAttributes::PATH, c.path);
        record->setString(QBFileAttributes::STATUS, c.status);
        EXPECT_EQ(record->isInCache(client.files), c.cached);
    }
    client.globalData.setString(CLIGlobalData::CACHE_PATH, cache + "/");
    auto record = client.makeRecord();
    record->setString(QBFileAttributes::PATH, cache + "/7/movie.mp4");
    EXPECT_TRUE(record->isInCache(client.files)) << "a cache path with a trailing slash";
}

TEST_F(CLIFileAttributesTest, RestreamingPutsCountersAsideAndBack) {
    // (Its first 16 bytes were kept in memory only: its file lacks them.)
    auto record =
        client.makeRecord(R"({"status": "COMPLETE", "url": "http://o.test/f", "newDownloadMechanism": true,
        "totalrecv": 10, "progress": 20, "uniquerecv": 30, "sentSrDlComplete": true, "size": 99,
        "httpOnlyBytes": 16})");
    record->prepareForRestreaming();
    EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "WAITING");
    EXPECT_TRUE(record->test(QBFileAttributes::RESTREAMING));
    EXPECT_EQ(record->calc64(QBFileAttributes::TOTAL_RECV), 0);
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::PROGRESS));
    EXPECT_FALSE(record->test(QBFileAttributes::SENT_SR_DL_COMPLETE));
    // Neither the flag nor the saved counters reach the state file.
    std::unique_ptr<QBJsonObject> persisted(record->getPersistedJsonRepresentation());
    EXPECT_FALSE(persisted->contains("restreaming"));
    EXPECT_FALSE(persisted->contains("totalrecv"));

    // Only a COMPLETE record is prepared; a second call keeps what was saved.
    record->setInt64(QBFileAttributes::TOTAL_RECV, 5);
    record->prepareForRestreaming();
    record->setString(QBFileAttributes::STATUS, "COMPLETE");
    record->prepareForRestreaming();
    EXPECT_EQ(record->calc64(QBFileAttributes::TOTAL_RECV), 5);

    record->restoreRestreamingState();
    EXPECT_EQ(record->calc64(QBFileAttributes::TOTAL_RECV), 10);
    EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), 20);
    EXPECT_EQ(record->calc64(QBFileAttributes::UNIQUE_RECV), 30);
    EXPECT_TRUE(record->test(QBFileAttributes::SENT_SR_DL_COMPLETE));
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::SERVABLE_PROGRESS));
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::RESTREAMING));
    EXPECT_EQ(record->calc64(QBFileAttributes::SIZE), 99);

    // Once restored, a new restream saves again.
    record->prepareForRestreaming();
    EXPECT_EQ(record->calc64(QBFileAttributes::TOTAL_RECV), 0);
}

// A file downloaded in simple mode has no integrity data to check a new copy against, and a
// file that holds every byte of the download needs nothing of the origin: each is served as it
// is, never fetched again over itself, and its record stays COMPLETE meanwhile. Only a file that
// lacks the first bytes (kept in memory only) is streamed again.
TEST_F(CLIFileAttributesTest, OnlyAFileWithoutItsFirstBytesIsPreparedForRestreaming) {
    struct Case {
        const char* name;
        const char* members;
        bool restreamed;
    };
    const Case cases[] = {
        {"simple mode", R"("simpleDownloadMechanism": true)", false},
        {"block mode, every byte in the file", R"("hashBlockSize": 1048576)", false},
        {"block mode, an HTTP-only prefix", R"("httpOnlyBytes": 8)", true},
        {"block mode, a hash offset", R"("hashOffset": 4)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord(std::string(R"({"status": "COMPLETE", "url": "http://o.test/f",
            "newDownloadMechanism": true, "progress": 20, "size": 20, )") +
                                        c.members + "}");
        record->prepareForRestreaming();
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.restreamed ? "WAITING" : "COMPLETE");
        EXPECT_EQ(record->test(QBFileAttributes::RESTREAMING), c.restreamed);
        EXPECT_EQ(record->getData().contains(QBFileAttributes::PROGRESS), !c.restreamed);
    }
}

TEST_F(CLIFileAttributesTest, RemoveDeletesDataAndIntegrityFiles) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep the data file" : "delete both");
        client.dir.write("cache/7/f.bin", "data");
        client.dir.write("cache/abc.qbmd", "integrity");
        auto record = client.makeRecord();
        record->setString(QBFileAttributes::PATH, client.cachePath() + "/7/f.bin");
        record->setString(QBFileAttributes::METADATA_HASH, "abc");
        record->setBool(QBFileAttributes::KEEP_PHYSICAL_FILE_ON_DELETE, keep);
        record->remove();
        EXPECT_EQ(QBFileExists(client.cachePath() + "/7/f.bin"), keep);
        EXPECT_FALSE(QBFileExists(client.cachePath() + "/abc.qbmd"));
    }
}

// The integrity file lies at the top of the cache folder, which may be a user's or one every account
// may write: the removal deletes only the service's own regular file of the hash's name, reached
// without a link a user could have put on the way. Another account's file at that name, a link
// there and what it leads to, and a file a hash with a "/" would name elsewhere stay.
TEST_F(CLIFileAttributesTest, RemoveDeletesOnlyTheServicesOwnIntegrityFile) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const std::string cache = client.cachePath();
    const std::string outside = client.dir.path() + "/outside";
    const struct {
        const char* name;
        std::string hash;
        std::function<void()> arrange;
        std::string cachePath;  // the setting
        bool gone;              // the file at <cache>/abc.qbmd
        std::vector<std::string> kept;
    } cases[] = {
        {"the service's own", "abc", [] {}, cache, true, {}},
        {"another account's file",
         "abc",
         [&] { ASSERT_EQ(::chown((cache + "/abc.qbmd").c_str(), nobody->pw_uid, nobody->pw_gid), 0); },
         cache,
         false,
         {}},
        {"a link at its name",
         "abc",
         [&] {
             fs::remove(cache + "/abc.qbmd");
             fs::create_symlink(outside + "/abc.qbmd", cache + "/abc.qbmd");
         },
         cache,
         false,
         {outside + "/abc.qbmd"}},
        {"a cache folder reached through another account's link",
         "abc",
         [&] {
             fs::create_symlink(cache, client.dir.path() + "/linked");
             ASSERT_EQ(::lchown((client.dir.path() + "/linked").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         client.dir.path() + "/linked",
         false,
         {}},
        {"a hash with a \"/\"", "../outside/abc", [] {}, cache, false, {outside + "/abc.qbmd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.dir.remove("cache");
        client.dir.remove("outside");
        client.dir.remove("linked");
        client.dir.write("cache/abc.qbmd", "integrity");
        client.dir.write("outside/abc.qbmd", "a user's file");
        c.arrange();
        client.globalData.setString(CLIGlobalData::CACHE_PATH, c.cachePath);
        auto record = client.makeRecord();
        record->setString(QBFileAttributes::METADATA_HASH, c.hash);
        record->remove();
        client.globalData.setString(CLIGlobalData::CACHE_PATH, cache);
        EXPECT_EQ(!fs::exists(fs::symlink_status(cache + "/abc.qbmd")), c.gone);
        for (const std::string& path : c.kept) {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
    }
}

}  // namespace
