// The cache taken back at the start: which check a download whose file another account could
// write gets, what a taken-back data file and its record look like afterwards (block mode: the
// same bytes in a new file of the service's, with a full block map behind a finished one, nothing
// verified or servable; simple mode: a new empty file, nothing received), that a descriptor open on
// the old file reaches nothing the download holds, which files and folders are left alone, and
// what becomes of cache folders open to other accounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLICacheTakeBack.h"
#include "CLIDataFile.h"
#include "CLIFileStateGuard.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"

namespace {
namespace cachetakeback {

namespace fs = std::filesystem;

constexpr int64_t kSize = 5000;
constexpr int64_t kHashBlock = 2048;
// A finished download's record in block mode (the new mechanism) and in simple mode.
constexpr const char* kBlocksRecord =
    R"({"cid": 0, "size": 5000, "progress": 5000, "verifiedBytes": 5000, "servableProgress": 5000,
        "uniqueRecv": 5000, "newDownloadMechanism": true, "hashBlockSize": 2048,
        "integrityHashAlgorithm": "SHA1", "verifiedBitmask": "4A==", "completeMTime": 1, "lastMTime": 1})";
constexpr const char* kSimpleRecord =
    R"({"cid": 0, "size": 5000, "progress": 5000, "servableProgress": 5000, "uniqueRecv": 5000,
        "newDownloadMechanism": true, "simpleDownloadMechanism": true, "completeMTime": 1, "lastMTime": 1})";

uid_t nobodyUid() {
    const struct passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

PlatformFileId idOf(const std::string& path) {
    PlatformFileId id;
    EXPECT_EQ(PlatformDirHandle::fileIdWithoutLinks(path, id), 0) << path;
    return id;
}

class CLICacheTakeBackTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        fs::create_directories(client.cachePath());
    }

    // A download in the collection whose data file at path (made with the bytes, then given the
    // owner and mode) is its own (pinned after those changes, as an earlier version pinned the
    // file it had given away). A "status" in the JSON says its state.
    CLIFileCollection::FileRecord addDownload(const std::string& url, const std::string& json,
                                              const std::string& path, const std::string& bytes, uid_t owner,
                                              mode_t mode) {
        EXPECT_TRUE(client.files.addFile(url, 0, 100, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        const std::unique_ptr<QBJsonData> members(QBJsonParse(json));
        for (const auto& [name, value] : *members->asObject()) {
            record->getData().replace(name, value->clone());
        }
        record->setString(QBFileAttributes::OWNER, "nobody");
        record->setString(QBFileAttributes::PATH, path);
        fs::create_directories(fs::path(path).parent_path());
        qbtest::writeFile(path, bytes);
        EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        CLIDataFile::pin(*record, idOf(path));
        return record;
    }

    size_t takeBack() { return CLICacheTakeBack(client.files, client.cachePath()).run(); }

    CLIDownloadTestClient client;
};

TEST(CLICacheTakeBackCheckTest, BlockModeWithItsIntegrityDataIsVerifiedAgainAnythingElseFetchedAgain) {
    CLIDownloadTestClient client;
    const struct {
        const char* name;
        const char* json;
        CLICacheTakeBack::Check check;
    } cases[] = {
        {"new mechanism with hash blocks",
         R"({"size": 5000, "newDownloadMechanism": true, "hashBlockSize": 2048,
            "integrityHashAlgorithm": "SHA1"})",
         CLICacheTakeBack::Check::REVERIFY},
        {"old mechanism with its integrity file", R"({"size": 5000, "metadataHash": "ab"})",
         CLICacheTakeBack::Check::REVERIFY},
        {"simple mode", R"({"size": 5000, "newDownloadMechanism": true, "simpleDownloadMechanism": true,
            "hashBlockSize": 2048, "integrityHashAlgorithm": "SHA1"})",
         CLICacheTakeBack::Check::REFETCH},
        {"no hash-block size yet", R"({"size": 5000, "newDownloadMechanism": true,
            "integrityHashAlgorithm": "SHA1"})",
         CLICacheTakeBack::Check::REFETCH},
        {"no hash algorithm", R"({"size": 5000, "newDownloadMechanism": true, "hashBlockSize": 2048})",
         CLICacheTakeBack::Check::REFETCH},
        {"old mechanism without its integrity file", R"({"size": 5000})", CLICacheTakeBack::Check::REFETCH},
        {"no size",
         R"({"newDownloadMechanism": true, "hashBlockSize": 2048, "integrityHashAlgorithm": "SHA1"})",
         CLICacheTakeBack::Check::REFETCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLICacheTakeBack::checkFor(*client.makeRecord(c.json)), c.check);
    }
}

TEST(CLICacheTakeBackCheckTest, AFullBlockMapHasABitForEachBlockOfTheSize) {
    const struct {
        int64_t size;
        std::string map;
    } cases[] = {
        {0, ""},
        {1, "\x80"},
        {1024, "\x80"},
        {1025, "\xc0"},
        {5000, "\xf8"},
        {8192, "\xff"},
        {8193, std::string("\xff\x80")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string map = CLICacheTakeBack::fullBlockMap(c.size);
        EXPECT_EQ(map, c.map);
        EXPECT_EQ(static_cast<int64_t>(map.size()), CLIFileStateGuard::sizeWithBlockMap(c.size) - c.size);
    }
}

// A download's data file in the cache that another account owns or may write, or that lies in a
// folder another account could write, is replaced by a new file of the service's, and the record
// waits for the check of its mode; a file of the service's in its own folders, and a caller's own
// file outside the cache, are left exactly as they are. A file at a download's name that is not
// the download's own stays as it is too, and nothing of the download counts. The download's own
// file that the account it was given to linked in a folder of its own (a second name) is taken
// back all the same: the account's name keeps the old file, and nothing written through it
// reaches the download.
TEST_F(CLICacheTakeBackTest, AnExposedDataFileIsReplacedAndItsDownloadWaitsForItsCheck) {
    const uid_t nobody = nobodyUid();
    const std::string content = qbtest::randomContent(kSize);
    QBTestReachableDir callers;
    ASSERT_TRUE(callers.ready());
    enum class Expect { UNTOUCHED, REVERIFIED, REFETCHED, NOT_ITS_OWN };
    const struct {
        const char* name;
        const char* json;
        const char* status;
        std::string path;  // below the cache folder, unless it names a caller's folder
        uid_t owner;
        mode_t mode;
        mode_t folderMode;
        bool pinned;   // the record's identity names the file at the path
        bool withMap;  // a partial file: its block map behind the content
        Expect expect;
        bool linked = false;  // the account gave it a second name in a folder of its own
    } cases[] = {
        {"finished, block mode, given to an account", kBlocksRecord, "COMPLETE", "/b/1/block-given", nobody,
         0644, 0755, true, false, Expect::REVERIFIED},
        {"finished, simple mode, given to an account", kSimpleRecord, "COMPLETE", "/0/simple-given", nobody,
         0644, 0755, true, false, Expect::REFETCHED},
        {"partial, block mode, writable by every account", kBlocksRecord, "PAUSED", "/b/2/block-open", 0,
         0666, 0755, true, true, Expect::REVERIFIED},
        {"finished, block mode, in a folder every account may write", kBlocksRecord, "COMPLETE",
         "/b/3/block-in-open-folder", 0, 0644, 0777, true, false, Expect::REVERIFIED},
        {"another account's file at a finished download's name", kBlocksRecord, "COMPLETE",
         "/b/4/block-not-its-own", nobody, 0644, 0755, false, false, Expect::NOT_ITS_OWN},
        {"the service's own file", kBlocksRecord, "COMPLETE", "/b/5/block-own", 0, 0644, 0755, true, false,
         Expect::UNTOUCHED},
        {"a caller's own file outside the cache", kSimpleRecord, "COMPLETE", callers.path() + "/callers",
         nobody, 0644, 0755, true, false, Expect::UNTOUCHED},
        {"finished, simple mode, given to an account that linked it", kSimpleRecord, "COMPLETE",
         "/0/simple-linked", nobody, 0644, 0755, true, false, Expect::REFETCHED, true},
        {"finished, block mode, given to an account that linked it", kBlocksRecord, "COMPLETE",
         "/b/6/block-linked", nobody, 0644, 0755, true, false, Expect::REVERIFIED, true},
    };
    // The folder of the account's own where it gives files a second name (beside the cache, on
    // its file system).
    const std::string accountsFolder = client.dir.path() + "/accounts-own";
    fs::create_directories(accountsFolder);
    ASSERT_EQ(::chown(accountsFolder.c_str(), nobody, nobody), 0);
    struct Before {
        PlatformFileId file;
        std::string pin;
        int held = -1;
        std::string link;  // the account's second name, if any
    };
    std::vector<Before> before;
    int n = 0;
    for (const auto& c : cases) {
        const std::string path =
            c.path[0] == '/' && c.path.rfind(callers.path(), 0) != 0 ? client.cachePath() + c.path : c.path;
        const std::string bytes = c.withMap ? content + CLICacheTakeBack::fullBlockMap(kSize) : content;
        auto record =
            addDownload("http://o.test/" + std::to_string(++n), c.json, path, bytes, c.owner, c.mode);
        record->setString(QBFileAttributes::STATUS, c.status);
        ASSERT_EQ(::chmod(fs::path(path).parent_path().c_str(), c.folderMode), 0);
        if (!c.pinned) {
            // The download's own file was another, gone since.
            record->setString(QBFileAttributes::DATA_FILE_ID, "1:2:0");
        }
        Before kept;
        if (c.linked) {
            // (The identity the record keeps holds no count of names.)
            kept.link = accountsFolder + "/" + fs::path(path).filename().string();
            ASSERT_EQ(::link(path.c_str(), kept.link.c_str()), 0) << kept.link;
        }
        kept.file = idOf(path);
        kept.pin = record->getString(QBFileAttributes::DATA_FILE_ID);
        kept.held = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // a descriptor kept across the start
        before.push_back(kept);
    }

    EXPECT_EQ(takeBack(), 6u);

    n = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto record = client.files.getFileAttributes(
            QBFileAttributes::makeFileKey(0, "http://o.test/" + std::to_string(++n)));
        ASSERT_TRUE(record);
        const std::string path = record->getString(QBFileAttributes::PATH);
        const PlatformFileId now = idOf(path);
        const std::string bytesNow = qbtest::readFile(path);
        // Whatever the holder writes now lands in the old file only.
        ASSERT_GE(before[i].held, 0);
        EXPECT_EQ(::pwrite(before[i].held, "other", 5, 100), 5);
        ::close(before[i].held);
        if (c.expect == Expect::UNTOUCHED) {
            EXPECT_TRUE(now.sameFile(before[i].file));
            EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.status);
            EXPECT_EQ(record->getString(QBFileAttributes::DATA_FILE_ID), before[i].pin);
            EXPECT_EQ(record->calc64(QBFileAttributes::SERVABLE_PROGRESS), kSize);
            continue;
        }
        if (c.expect == Expect::NOT_ITS_OWN) {
            // Another account's file: the same file with the same bytes, owner and mode; the
            // download holds nothing, finished no more, and names no file.
            EXPECT_TRUE(now.sameFile(before[i].file)) << "another account's file was replaced";
            EXPECT_TRUE(bytesNow == content) << "another account's file holds other bytes";
            EXPECT_EQ(now.status().st_uid, c.owner);
            EXPECT_EQ(now.status().st_mode & 07777, c.mode);
            EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "DISCONNECTED");
            EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), 0);
            EXPECT_EQ(record->calc64(QBFileAttributes::SERVABLE_PROGRESS), 0);
            EXPECT_FALSE(CLIDataFile::isOwnFile(*record, now));
            continue;
        }
        EXPECT_FALSE(now.sameFile(before[i].file)) << "the same file as before";
        if (c.linked) {
            // The account's name is the old file's alone now: its bytes, with what the account
            // wrote through the descriptor it held.
            const PlatformFileId link = idOf(before[i].link);
            EXPECT_TRUE(link.sameFile(before[i].file)) << "the account's name lost its file";
            EXPECT_EQ(link.status().st_uid, c.owner);
            EXPECT_EQ(link.status().st_nlink, 1u);
            EXPECT_TRUE(qbtest::readFile(before[i].link) == std::string(content).replace(100, 5, "other"))
                << "the account's file holds other bytes";
        }
        EXPECT_EQ(now.status().st_uid, 0u);
        EXPECT_EQ(now.status().st_mode & 07777, 0644u);
        EXPECT_EQ(now.status().st_nlink, 1u);
        EXPECT_TRUE(CLIDataFile::isOwnFile(*record, now)) << "the record does not name the new file";
        struct stat folder {};
        ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0755u);
        EXPECT_EQ(folder.st_uid, 0u);
        // Finished no more: taken up as an interrupted download is.
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS),
                  std::string(c.status) == "COMPLETE" ? "DISCONNECTED" : c.status);
        EXPECT_EQ(record->calc64(QBFileAttributes::VERIFIED_BYTES), 0);
        EXPECT_EQ(record->calc64(QBFileAttributes::SERVABLE_PROGRESS), 0);
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::VERIFIED_BITMASK));
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::COMPLETE_MTIME));
        if (c.expect == Expect::REVERIFIED) {
            EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), kSize)
                << "the bytes kept count as received";
            EXPECT_TRUE(qbtest::readFile(path) == content + CLICacheTakeBack::fullBlockMap(kSize))
                << "not the same bytes with a full block map";
        } else {
            EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), 0);
            EXPECT_EQ(record->calc64(QBFileAttributes::UNIQUE_RECV), 0);
            EXPECT_EQ(QBFileSize(path), 0) << "bytes no one can check were kept";
        }
    }
    // No name is left beside the data files.
    for (const auto& entry : fs::recursive_directory_iterator(client.cachePath())) {
        EXPECT_EQ(entry.path().filename().string().find(".takeback"), std::string::npos) << entry.path();
    }
    // Taken back once: a second start finds nothing to take.
    EXPECT_EQ(takeBack(), 0u);
}

// The cache folder itself: the service's own is closed to other writers, and the data files below
// it are taken back; one that a setting named and that belongs to another account, or that every
// account may write with the sticky bit (like /tmp), is not the service's to change, nor is any
// folder below it (any account could have made it), but the data files below it count as exposed
// all the same. Nothing is taken below folders only the service may write.
TEST_F(CLICacheTakeBackTest, ACacheFolderOpenToOthersIsClosedWhenItIsTheServices) {
    const uid_t nobody = nobodyUid();
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        uid_t folderBelowOwner;
        mode_t folderBelowMode;
        uid_t ownerAfter;
        mode_t modeAfter;
        bool folderBelowTaken;
        size_t taken;
    } cases[] = {
        {"the service's, a folder below it another account's", 0, 0755, nobody, 0775, 0, 0755, true, 1},
        {"the service's, open to all", 0, 0777, 0, 0755, 0, 0755, true, 1},
        {"the service's, writable by its group", 0, 0775, 0, 0755, 0, 0755, true, 1},
        {"another account's", nobody, 0755, nobody, 0775, nobody, 0755, false, 1},
        {"shared with the sticky bit", 0, 01777, nobody, 0700, 0, 01777, false, 1},
        {"the service's, closed to others", 0, 0755, 0, 0755, 0, 0755, true, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cache = client.cachePath();
        fs::remove_all(cache);
        const std::string url = "http://o.test/folder" + std::to_string(++n);
        auto record = addDownload(url, kSimpleRecord, cache + "/0/file", "bytes", 0, 0644);
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        ASSERT_EQ(::chown((cache + "/0").c_str(), c.folderBelowOwner, 0), 0);
        ASSERT_EQ(::chmod((cache + "/0").c_str(), c.folderBelowMode), 0);
        ASSERT_EQ(::chown(cache.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(cache.c_str(), c.mode), 0);

        EXPECT_EQ(takeBack(), c.taken);
        struct stat status {};
        ASSERT_EQ(::stat(cache.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.ownerAfter);
        EXPECT_EQ(status.st_mode & 07777, c.modeAfter);
        ASSERT_EQ(::stat((cache + "/0").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.folderBelowTaken ? 0u : c.folderBelowOwner);
        EXPECT_EQ(status.st_mode & 07777,
                  c.folderBelowTaken ? (c.folderBelowMode & 0755) : c.folderBelowMode);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.taken > 0 ? "DISCONNECTED" : "COMPLETE");
        client.files.removeFile(record, false);
    }
}

// A cache folder that a setting named and that is not the service's (a user's, or one shared by
// every account with the sticky bit): the user's file at a download's name (the download's own
// gone since, finished or not, simple or block mode) stays exactly as it is, whoever owns it, and
// nothing of the download counts; the download's own file there is replaced as anywhere else,
// but for one with a second name (that name could be the user's own file's). Start after start,
// nothing of the user's is changed, and no name is left beside it.
TEST_F(CLICacheTakeBackTest, InACacheFolderThatIsNotTheServicesNoFileButTheDownloadsOwnIsReplaced) {
    const uid_t nobody = nobodyUid();
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
    } folders[] = {
        {"a user's", nobody, 0755},
        {"shared with the sticky bit", 0, 01777},
    };
    const struct {
        const char* name;
        const char* json;
        const char* status;
        uid_t fileOwner;  // (-1: the cache folder's owner)
        bool own;
        bool linked = false;  // the download's own file, with a second name outside the cache
    } files[] = {
        {"the user's file at a finished download's name", kSimpleRecord, "COMPLETE", static_cast<uid_t>(-1),
         false},
        {"the user's file at a partial download's name", kBlocksRecord, "PAUSED", static_cast<uid_t>(-1),
         false},
        {"root's file at a finished download's name", kBlocksRecord, "COMPLETE", 0, false},
        {"the download's own file", kBlocksRecord, "COMPLETE", 0, true},
        {"the download's own file with a second name", kSimpleRecord, "COMPLETE", static_cast<uid_t>(-1),
         false, true},
    };
    const std::string links = client.dir.path() + "/links";
    fs::create_directories(links);
    int n = 0;
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        const std::string cache = client.cachePath();
        fs::remove_all(cache);
        fs::create_directories(cache);
        ASSERT_EQ(::chown(cache.c_str(), folder.owner, folder.owner), 0);
        ASSERT_EQ(::chmod(cache.c_str(), folder.mode), 0);
        struct Made {
            CLIFileCollection::FileRecord record;
            std::string path;
            std::string bytes;
            PlatformFileId file;
        };
        std::vector<Made> made;
        for (const auto& file : files) {
            const std::string url = "http://o.test/users" + std::to_string(++n);
            const std::string path = cache + "/" + std::to_string(n) + ".bin";
            const uid_t owner = file.fileOwner == static_cast<uid_t>(-1) ? folder.owner : file.fileOwner;
            const std::string bytes = qbtest::randomContent(kSize);
            auto record = addDownload(url, file.json, path, bytes, owner, 0644);
            record->setString(QBFileAttributes::STATUS, file.status);
            if (file.linked) {
                ASSERT_EQ(::link(path.c_str(), (links + "/" + std::to_string(n)).c_str()), 0);
            } else if (!file.own) {
                record->setString(QBFileAttributes::DATA_FILE_ID, "1:2:0");  // its own file was another
            }
            made.push_back({record, path, bytes, idOf(path)});
        }
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            // (The download's own file is taken back at every start: its folder is not the service's.)
            EXPECT_EQ(takeBack(), 1u);
            for (size_t i = 0; i < std::size(files); ++i) {
                SCOPED_TRACE(files[i].name);
                const PlatformFileId now = idOf(made[i].path);
                EXPECT_NE(made[i].record->getString(QBFileAttributes::STATUS), "COMPLETE");
                if (files[i].own) {
                    EXPECT_TRUE(CLIDataFile::isOwnFile(*made[i].record, now)) << "not the new file";
                    continue;
                }
                EXPECT_TRUE(now.sameFile(made[i].file)) << "the user's file was replaced";
                EXPECT_EQ(now.status().st_uid, made[i].file.status().st_uid);
                EXPECT_EQ(now.status().st_mode, made[i].file.status().st_mode);
                EXPECT_TRUE(qbtest::readFile(made[i].path) == made[i].bytes) << "the user's bytes changed";
                EXPECT_EQ(made[i].record->calc64(QBFileAttributes::PROGRESS), 0);
                EXPECT_FALSE(CLIDataFile::isOwnFile(*made[i].record, now));
            }
            for (const auto& entry : fs::directory_iterator(cache)) {
                EXPECT_EQ(entry.path().filename().string().find(".takeback"), std::string::npos) << entry.path();
            }
        }
        for (Made& m : made) {
            client.files.removeFile(m.record, false);
        }
    }
}

// In its own cache folder the service takes only the folders it makes there, known by their place
// and name: a simple-mode download's "<cid>", block mode's "<a>" and "<a>/<b>" (one character
// each), and the known-good copies' folder. Any other folder is a user's, left with its owner and
// mode, and so is everything below it; a data file there counts as exposed.
TEST_F(CLICacheTakeBackTest, InItsOwnCacheOnlyTheFoldersTheServiceMakesAreTaken) {
    const uid_t nobody = nobodyUid();
    const struct {
        const char* below;
        uid_t owner;
        mode_t mode;
        bool taken;
    } cases[] = {
        {"7", nobody, 0700, true},           {"123", 0, 0777, true},
        {"c", nobody, 0775, true},           {"c/d", nobody, 0700, true},
        {"known_good", 0, 0777, true},       {"proj", nobody, 0775, false},
        {"proj/deep", nobody, 0700, false},  {"proj/a", nobody, 0775, false},
        {"c/d/deeper", nobody, 0775, false}, {"cd", nobody, 0775, false},
        {"123/x", nobody, 0777, false},      {"7b", nobody, 0775, false},
    };
    const std::string cache = client.cachePath();
    for (const auto& c : cases) {
        fs::create_directories(cache + "/" + c.below);
    }
    for (const auto& c : cases) {
        const std::string path = cache + "/" + c.below;
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner == 0 ? 0 : c.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // The service's own file in a user's folder: checked, as anything below such a folder.
    auto record = addDownload("http://o.test/in-a-users-folder", kSimpleRecord, cache + "/proj/a/file",
                              "bytes", 0, 0644);
    record->setString(QBFileAttributes::STATUS, "COMPLETE");
    ASSERT_EQ(::chown((cache + "/proj/a").c_str(), nobody, nobody), 0);

    EXPECT_EQ(takeBack(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        struct stat status {};
        ASSERT_EQ(::stat((cache + "/" + c.below).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.taken ? 0u : c.owner);
        EXPECT_EQ(status.st_mode & 07777, c.taken ? (c.mode & 0755) : c.mode);
    }
    EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "DISCONNECTED");
}

// The copy a taken-back file in block mode gets holds no more than the download and its block map,
// however far the account that held the file made it grow: a partial download keeps exactly those
// bytes, and a finished one of a length no finished file has keeps nothing.
TEST_F(CLICacheTakeBackTest, TheCopyOfAGrownFileStopsAtTheDownloadAndItsBlockMap) {
    const uid_t nobody = nobodyUid();
    const std::string content = qbtest::randomContent(kSize);
    const std::string map = CLICacheTakeBack::fullBlockMap(kSize);
    constexpr off_t kGrownBy = off_t{64} << 20;  // a hole: the file takes no room
    const struct {
        const char* name;
        const char* status;
        std::string kept;
        CLICacheTakeBack::Check check;
    } cases[] = {
        {"partial", "PAUSED", content + map, CLICacheTakeBack::Check::REVERIFY},
        {"finished", "COMPLETE", "", CLICacheTakeBack::Check::REFETCH},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = client.cachePath() + "/g/" + std::to_string(++n) + "/grown";
        auto record = addDownload("http://o.test/grown" + std::to_string(n), kBlocksRecord, path,
                                  content + map, nobody, 0644);
        record->setString(QBFileAttributes::STATUS, c.status);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size() + map.size()) + kGrownBy), 0);

        EXPECT_EQ(takeBack(), 1u);
        EXPECT_EQ(QBFileSize(path), static_cast<int64_t>(c.kept.size()));
        EXPECT_TRUE(qbtest::readFile(path) == c.kept) << "other bytes kept";
        EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS),
                  c.check == CLICacheTakeBack::Check::REVERIFY ? kSize : 0);
    }
}

}  // namespace cachetakeback
}  // namespace
