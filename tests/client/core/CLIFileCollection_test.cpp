#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIDataFile.h"
#include "CLIError.h"
#include "CLIPersistentData.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBJsonValues.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileName.h"
#include "QBFileState.h"
#include "QBJsonObject.h"
#include "QBString.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"
#include "QBTestTempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUrl = "http://origin.test/dir/movie.mp4";

class CLIFileCollectionTest : public testing::Test {
protected:
    // A record of the collection as a call of the test's own account makes it: that account owns
    // it (the collection gives a new record no owner; the local API gives it the caller's).
    CLIFileCollection::FileRecord add(int32_t cid, const std::string& url = kUrl) {
        EXPECT_TRUE(client.files.addFile(url, cid, 100, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
        if (record) {
            record->setString(QBFileAttributes::OWNER, client.ownAccount());
        }
        return record;
    }

    // The messages posted to the user-interface program, oldest first.
    std::vector<QBData> guiMessages() {
        std::vector<QBData> out;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::GUI_MANAGER_QUEUE, entry)) {
            out.emplace_back();
            out.back().deserialize(entry, false);
        }
        return out;
    }

    CLIDownloadTestClient client;
};

TEST_F(CLIFileCollectionTest, AddFileCreatesOnlyValidRecords) {
    const struct {
        const char* name;
        int32_t cid;
        const char* url;
        bool created;
        bool newMechanism;
    } cases[] = {
        {"negative cid", -1, kUrl, false, false},
        {"not an http URL", 7, "ftp://origin.test/movie.mp4", false, false},
        {"no URL at all", 7, "movie.mp4", false, false},
        {"cid 0", 0, kUrl, true, true},
        {"cid 7", 7, kUrl, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.files.addFile(c.url, c.cid, 50, true, true, "", 0), c.created);
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(c.cid, c.url));
        ASSERT_EQ(record != nullptr, c.created);
        if (!record) {
            continue;
        }
        EXPECT_EQ(record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM), c.newMechanism);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "WAITING");
        EXPECT_EQ(record->calc64(QBFileAttributes::CID), c.cid);
        EXPECT_EQ(record->getString(QBFileAttributes::URL), c.url);
        EXPECT_EQ(record->originUrl(), c.url);
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::ORIGIN_URL)) << "the URL kept twice";
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::LOCAL_URL)) << "the URL kept twice";
        EXPECT_EQ(record->getString(QBFileAttributes::NAME), "movie.mp4");
        EXPECT_GE(record->calc64(QBFileAttributes::TRANS_ID), 0);
        // Whoever is logged on: the owner is the account that asks for the download, set by the
        // local API, never the desktop user of the moment.
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::OWNER));
        EXPECT_EQ(record->calc64(QBFileAttributes::TARGET_SPEED), 50);
        EXPECT_TRUE(record->test(QBFileAttributes::ORIGIN_ONLY));
        EXPECT_TRUE(record->test(QBFileAttributes::SEQUENTIAL));
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::CID_UPGRADED_FROM));
    }
    EXPECT_EQ(client.files.size(), 2u);
    EXPECT_EQ(
        client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, kUrl))
            ->localUrl(),
        "http://127.0.0.1:9421/api?function=serveFile&cid=0&url=http%3a%2f%2forigin.test%2fdir%2fmovie.mp4");

    ASSERT_TRUE(client.files.addFile("http://o.test/x", 3, -1, false, false, "http://cdn.test/x", 12));
    auto upgraded = client.files.getFileAttributes("3:http://o.test/x");
    EXPECT_EQ(upgraded->getString(QBFileAttributes::ORIGIN_URL), "http://cdn.test/x");
    EXPECT_EQ(upgraded->calc64(QBFileAttributes::CID_UPGRADED_FROM), 12);
    EXPECT_EQ(upgraded->calc64(QBFileAttributes::TARGET_SPEED), -1);
}

TEST_F(CLIFileCollectionTest, AddFileAgainKeepsIdentityAndRefreshesRequestFlags) {
    auto record = add(7);
    record->setString(QBFileAttributes::STATUS, "PAUSED");
    record->setString(QBFileAttributes::OWNER, "someone");
    record->erase(QBFileAttributes::NAME);
    const int64_t transId = record->calc64(QBFileAttributes::TRANS_ID);
    const std::string localUrl = record->localUrl();

    ASSERT_TRUE(client.files.addFile(kUrl, 7, 900, true, true, "http://other.test/", 0));
    EXPECT_EQ(client.files.size(), 1u);
    EXPECT_EQ(client.files.getFileAttributes("7:" + std::string(kUrl)), record);
    EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "PAUSED");
    EXPECT_EQ(record->calc64(QBFileAttributes::TRANS_ID), transId);
    EXPECT_EQ(record->localUrl(), localUrl);
    EXPECT_EQ(record->getString(QBFileAttributes::OWNER), "someone");
    EXPECT_EQ(record->originUrl(), kUrl);
    EXPECT_EQ(record->getString(QBFileAttributes::NAME), "movie.mp4") << "an empty name is repaired";
    EXPECT_EQ(record->calc64(QBFileAttributes::TARGET_SPEED), 900);
    EXPECT_TRUE(record->test(QBFileAttributes::ORIGIN_ONLY));
    EXPECT_TRUE(record->test(QBFileAttributes::SEQUENTIAL));

    record->setString(QBFileAttributes::STATUS, "COMPLETE");
    ASSERT_TRUE(client.files.addFile(kUrl, 7, 5, false, false, "", 0));
    EXPECT_EQ(record->calc64(QBFileAttributes::TARGET_SPEED), 900);
    EXPECT_TRUE(record->test(QBFileAttributes::ORIGIN_ONLY));
    EXPECT_TRUE(record->test(QBFileAttributes::SEQUENTIAL));
}

TEST_F(CLIFileCollectionTest, SetFilePathPlacesTheDataFile) {
    const std::string cache = client.cachePath();
    const struct {
        const char* name;
        const char* json;
        const char* existing;  // files made before, relative to the cache folder, ";"-separated
        std::string path;
        std::string name_after;
        const char* dotPartExt;
    } cases[] = {
        {"cid folder", R"({"cid": 7})", "", cache + "/7/movie.mp4", "movie.mp4", ""},
        {"taken name is numbered", R"({"cid": 7})", "7/movie.mp4", cache + "/7/movie(2).mp4", "movie.mp4",
         ""},
        {"version folder", R"({"cid": 7, "integrityVersion": "AbCdef"})", "", cache + "/a/b/AbCdef", "AbCdef",
         ""},
        {"one-character version", R"({"cid": 7, "integrityVersion": "Q"})", "", cache + "/q//Q", "Q", ""},
        {".part", R"({"cid": 7, "useDotPart": true})", "", cache + "/7/movie.mp4.part", "movie.mp4", ".part"},
        {"fourth .part", R"({"cid": 7, "useDotPart": true})",
         "7/movie.mp4.part;7/movie.mp4.2.part;7/movie.mp4.3.part", cache + "/7/movie.mp4.4.part", "movie.mp4",
         ".4.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.dir.remove("cache");
        std::string existing = c.existing;
        for (size_t start = 0; start < existing.size();) {
            const size_t end = std::min(existing.find(';', start), existing.size());
            client.dir.write("cache/" + existing.substr(start, end - start), "old");
            start = end + 1;
        }
        auto record = client.makeRecord(c.json);
        record->setString(QBFileAttributes::URL, kUrl);
        record->setString(QBFileAttributes::NAME, "movie.mp4");
        record->setString(QBFileAttributes::OWNER, "root");
        ASSERT_TRUE(client.files.setFilePath(*record));
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), c.path);
        EXPECT_EQ(record->getString(QBFileAttributes::NAME), c.name_after);
        EXPECT_EQ(record->getString(QBFileAttributes::DOT_PART_EXT), c.dotPartExt);
        EXPECT_TRUE(QBFileExists(c.path));
        EXPECT_EQ(QBFileSize(c.path), 0);
    }
}

// A cache download is one record every account is served: its data file, made when it is placed
// and made anew when it is renewed, is the service's own (mode 0644), whichever account owns the
// record (the first to ask). No account is given a file whose bytes every other account gets.
TEST_F(CLIFileCollectionTest, ACacheDataFileIsTheServicesWhoeverOwnsTheRecord) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    auto record = client.makeRecord(R"({"cid": 7, "owner": "nobody"})");
    record->setString(QBFileAttributes::URL, kUrl);
    record->setString(QBFileAttributes::NAME, "movie.mp4");
    ASSERT_TRUE(client.files.setFilePath(*record));
    const std::string path = record->getString(QBFileAttributes::PATH);
    ASSERT_EQ(path, client.cachePath() + "/7/movie.mp4");
    for (const char* step : {"placed", "renewed"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "renewed") {
            ASSERT_TRUE(client.files.renewDataFile(*record));
        }
        struct stat made {};
        ASSERT_EQ(::lstat(path.c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, 0u) << "given to the account that asked first";
        EXPECT_EQ(made.st_mode & 07777, 0644u);
        PlatformFileId id;
        ASSERT_EQ(PlatformDirHandle::fileIdWithoutLinks(path, id), 0);
        EXPECT_TRUE(CLIDataFile::isOwnFile(*record, id));
    }
}

// A proved path to download to is taken once: the file itself (written in place) or a ".part" name
// beside it. Placing removes nothing there (the token file went when its token was read), and a
// check path that was never proved is no place for the download: it goes to the cache.
TEST_F(CLIFileCollectionTest, SetFilePathTakesTheProvedCheckPathOnce) {
    const std::string checkPath = client.dir.path() + "/user/movie.mp4";
    for (const bool dotPart : {false, true}) {
        SCOPED_TRACE(dotPart ? ".part beside it" : "the file itself");
        client.dir.write("user/movie.mp4", "some bytes");
        auto record = client.makeOwnedRecord(R"({"cid": 7, "name": "movie.mp4", "validPath": true})");
        record->setString(QBFileAttributes::URL, kUrl);
        record->setString(QBFileAttributes::CHECK_PATH, checkPath);
        record->setBool(QBFileAttributes::USE_DOT_PART, dotPart);
        ASSERT_TRUE(client.files.setFilePath(*record));
        const std::string path = dotPart ? checkPath + ".part" : checkPath;
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), path);
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::CHECK_PATH));
        EXPECT_EQ(QBFileSize(path), 0);
        EXPECT_TRUE(QBFileExists(checkPath)) << "placing removes nothing at the checked path";
        QBFileDelete(path);
    }
    client.dir.write("user/movie.mp4", "some bytes");
    auto unproved = client.makeOwnedRecord(R"({"cid": 7, "name": "movie.mp4"})");
    unproved->setString(QBFileAttributes::URL, kUrl);
    unproved->setString(QBFileAttributes::CHECK_PATH, checkPath);
    ASSERT_TRUE(client.files.setFilePath(*unproved));
    EXPECT_EQ(unproved->getString(QBFileAttributes::PATH), client.cachePath() + "/7/movie.mp4");
    EXPECT_FALSE(unproved->getData().contains(QBFileAttributes::CHECK_PATH));
    EXPECT_EQ(qbtest::readFile(checkPath), "some bytes");
}

TEST_F(CLIFileCollectionTest, SetFilePathDoesNothingWhilePathOrCheckTokenIsSet) {
    for (const char* json :
         {R"({"cid": 7, "path": "/somewhere/else"})", R"({"cid": 7, "checkToken": "t"})"}) {
        SCOPED_TRACE(json);
        auto record = client.makeRecord(json);
        const std::string before = record->getString(QBFileAttributes::PATH);
        EXPECT_FALSE(client.files.setFilePath(*record));
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), before);
        EXPECT_FALSE(fs::exists(client.cachePath() + "/7"));
    }
}

// A check left pending on a record without a file is placed over only when it can be the delete
// check of a file that is gone: the record's path was authorized ("validPath", which the check of
// a path to download to is never asked of), or the check named the file that just went. Such a
// check is void and the download is placed in the cache; the check of a path to download to
// still holds the placing back.
TEST_F(CLIFileCollectionTest, APendingDeleteCheckOfAFileThatIsGoneNeverKeepsTheDownloadFromBeingPlaced) {
    const std::string gone = client.cachePath() + "/7/movie.mp4";
    const struct {
        const char* name;
        const char* members;
        std::string gonePath;  // the file the caller just removed ("": not known)
        bool voided;
    } cases[] = {
        {"authorized path", R"("validPath": true)", "", true},
        {"the file just removed", "", gone, true},
        {"a path to download to, not answered yet", "", "", false},
        {"another file removed", "", gone + ".other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client.cachePath() + "/7");
        auto record = client.makeRecord(std::string(R"({"cid": 7, "name": "movie.mp4", "checkToken": "t", "checkPath": ")") +
                                        gone + "\"" + (std::string(c.members).empty() ? "" : ", ") + c.members + "}");
        record->setString(QBFileAttributes::URL, kUrl);
        EXPECT_EQ(client.files.voidChallengeOfGoneFile(*record, c.gonePath), c.voided);
        EXPECT_EQ(record->getData().contains(QBFileAttributes::CHECK_TOKEN), !c.voided);
        EXPECT_EQ(record->getData().contains(QBFileAttributes::CHECK_PATH), !c.voided);
        if (c.gonePath.empty()) {
            record->setString(QBFileAttributes::CHECK_TOKEN, "t");
            record->setString(QBFileAttributes::CHECK_PATH, gone);
            EXPECT_EQ(client.files.setFilePath(*record), c.voided);
            EXPECT_EQ(record->getString(QBFileAttributes::PATH), c.voided ? gone : "");
            EXPECT_EQ(QBFileExists(gone), c.voided);
        }
    }
    // A record that has its file keeps its check: the file is there to be checked.
    auto placed = client.makeRecord(R"({"cid": 7, "validPath": true, "checkToken": "t"})");
    placed->setString(QBFileAttributes::PATH, gone);
    placed->setString(QBFileAttributes::CHECK_PATH, gone);
    EXPECT_FALSE(client.files.voidChallengeOfGoneFile(*placed, gone));
    EXPECT_EQ(placed->getString(QBFileAttributes::CHECK_TOKEN), "t");
}

// A data file renewed for a new fetch: the same name, a new empty file, so that a program that
// still holds the old one writes nothing into it; nothing is made where no file is.
TEST_F(CLIFileCollectionTest, ARenewedDataFileIsANewFileThatTheOldOnesHolderCannotReach) {
    client.dir.write("cache/7/movie.mp4", "other bytes");
    const std::string path = client.cachePath() + "/7/movie.mp4";
    auto record = client.makeRecord(R"({"cid": 7})");
    record->setString(QBFileAttributes::PATH, path);
    const int holder = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(client.files.renewDataFile(*record));
    EXPECT_EQ(::write(holder, "late", 4), 4);
    ::close(holder);
    EXPECT_EQ(QBFileSize(path), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(client.cachePath() + "/7"), fs::directory_iterator()), 1)
        << "no file is left beside it";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(client.files.renewDataFile(*record));
    EXPECT_FALSE(QBFileExists(path));
}

// What stands at a download's name when its data file is renewed decides, for a record kept from
// before data files' identities were kept. The download's own file (a regular file of one name,
// the record owner's, or any such file in a folder only root may write) gives way to a new empty
// file of the owner's, made with the owner's rights (where the owner may make no name, the
// download is fetched again into the file as it is). Anything else (another account's file in a
// folder every account may write, a second name, a link, a folder) stays as it was, and no new
// name is left beside it: the renewal is refused with a disk error. A file written in place (the
// caller's own, in a folder the user may not write) is never replaced. A record without an owner
// acts on nothing there: whatever stands at the name stays (the next open decides, and is refused
// as well); root as the owner acts with the service's own rights.
TEST_F(CLIFileCollectionTest, ARenewedDataFileDisplacesOnlyTheDownloadsOwnFile) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    enum class AtTheName { FILE, SECOND_NAME, LINK, FOLDER, NOTHING };
    constexpr mode_t kShared = 01777;  // every account may make names there, as in /tmp
    constexpr mode_t kRoots = 0755;
    const uid_t user = nobody->pw_uid;
    const struct {
        const char* name;
        mode_t folderMode;
        AtTheName atTheName;
        uid_t fileOwner;
        const char* recordOwner;
        const char* members;
        bool replaced;  // a new file took the name
        bool refused;
    } cases[] = {
        {"the owner's own file", kShared, AtTheName::FILE, user, "nobody", "", true, false},
        {"another account's file", kShared, AtTheName::FILE, 0, "nobody", "", false, true},
        {"the owner's file under a second name", kShared, AtTheName::SECOND_NAME, user, "nobody", "", false,
         true},
        {"a link to the owner's file", kShared, AtTheName::LINK, user, "nobody", "", false, true},
        {"a folder", kShared, AtTheName::FOLDER, user, "nobody", "", false, true},
        {"root's file, for a record without owner", kShared, AtTheName::FILE, 0, "", "", false, false},
        {"root's file, for root's record", kShared, AtTheName::FILE, 0, "root", "", true, false},
        // The owner may make no name there: the download is fetched again into the file as it is.
        {"root's file in a folder only root may write", kRoots, AtTheName::FILE, 0, "nobody", "", false,
         false},
        {"nothing", kShared, AtTheName::NOTHING, 0, "nobody", "", false, false},
        {"the caller's file, written in place", kRoots, AtTheName::FILE, 0, "nobody",
         R"("useDotPart": false)", false, false},
    };
    // The owner acts there with its own rights: the folders lie where every account may reach them.
    QBTestReachableDir reachable;
    ASSERT_TRUE(reachable.ready());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = reachable.path() + "/folder" + std::to_string(++n);
        const std::string path = folder + "/movie.mp4";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string elsewhere = folder + "/elsewhere.mp4";
        if (c.atTheName == AtTheName::FILE || c.atTheName == AtTheName::SECOND_NAME) {
            ASSERT_TRUE(QBFileSave(path, "the bytes there"));
            ASSERT_EQ(::chown(path.c_str(), c.fileOwner, 0), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            if (c.atTheName == AtTheName::SECOND_NAME) {
                ASSERT_EQ(::link(path.c_str(), elsewhere.c_str()), 0);
            }
        } else if (c.atTheName == AtTheName::LINK) {
            ASSERT_TRUE(QBFileSave(elsewhere, "the bytes there"));
            ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
        } else if (c.atTheName == AtTheName::FOLDER) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        struct stat before {};
        const bool there = ::lstat(path.c_str(), &before) == 0;
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }

        auto record = client.makeRecord(std::string(R"({"cid": 7, "owner": ")") + c.recordOwner + "\"" +
                                        (std::string(c.members).empty() ? "" : ", ") + c.members + "}");
        record->setString(QBFileAttributes::PATH, path);
        EXPECT_EQ(client.files.renewDataFile(*record), !c.refused);
        EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), c.refused ? CLIErrorDiskError::CODE : 0);

        std::set<std::string> after;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            after.insert(entry.path().filename().string());
        }
        EXPECT_EQ(after, names) << "no other name is left in the folder";
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now) == 0, there);
        if (!there) {
            continue;
        }
        EXPECT_EQ(now.st_ino != before.st_ino, c.replaced);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_size, 0);
            EXPECT_EQ(now.st_uid, std::string(c.recordOwner) == "root" ? 0u : user);
            EXPECT_EQ(now.st_mode & 07777, 0644u);
            continue;
        }
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_uid, before.st_uid);
        if (!S_ISDIR(now.st_mode)) {
            EXPECT_EQ(qbtest::readFile(path), "the bytes there");
        }
    }
}

TEST_F(CLIFileCollectionTest, SetFilePathNeverFollowsAPlantedLink) {
    // The caller's folder, where it may plant links under the names the service will choose.
    const std::string folder = client.dir.path() + "/user";
    client.dir.write("victim/passwd", "precious");
    const std::string victim = client.dir.path() + "/victim/passwd";
    const std::string missing = client.dir.path() + "/victim/created-by-link";
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    const struct {
        const char* name;
        const char* link;  // below the caller's folder
        const char* target;
        bool hard;  // another name of the target itself
    } cases[] = {
        {"checked name links to a file", "movie.mp4", "victim/passwd", false},
        {"checked name links nowhere", "movie.mp4", "victim/created-by-link", false},
        {"checked name is another name of a file", "movie.mp4", "victim/passwd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.dir.remove("user");
        fs::create_directories(folder);
        if (c.hard) {
            fs::create_hard_link(client.dir.path() + "/" + c.target, folder + "/" + c.link);
        } else {
            fs::create_symlink(client.dir.path() + "/" + c.target, folder + "/" + c.link);
        }
        auto record =
            client.makeRecord(R"({"cid": 7, "name": "movie.mp4", "owner": "nobody", "validPath": true})");
        record->setString(QBFileAttributes::URL, kUrl);
        record->setString(QBFileAttributes::CHECK_PATH, folder + "/movie.mp4");
        EXPECT_FALSE(client.files.setFilePath(*record));
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), "");
        EXPECT_EQ(record->getString(QBFileAttributes::CHECK_PATH), folder + "/movie.mp4") << "kept for a retry";
        EXPECT_EQ(QBTestTempDir::read(victim), "precious");
        struct stat after {};
        ASSERT_EQ(::stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_FALSE(fs::exists(missing));
    }

    // A .part link to an existing file is passed over: the next free name is used.
    client.dir.remove("user");
    fs::create_directories(folder);
    fs::create_symlink(victim, folder + "/movie.mp4.part");
    auto record =
        client.makeOwnedRecord(R"({"cid": 7, "name": "movie.mp4", "useDotPart": true, "validPath": true})");
    record->setString(QBFileAttributes::URL, kUrl);
    record->setString(QBFileAttributes::CHECK_PATH, folder + "/movie.mp4");
    EXPECT_TRUE(client.files.setFilePath(*record));
    EXPECT_EQ(record->getString(QBFileAttributes::PATH), folder + "/movie.mp4.2.part");
    EXPECT_EQ(QBTestTempDir::read(victim), "precious");

    // So is a .part link that points nowhere: it is a name taken all the same, and left alone.
    client.dir.remove("user");
    fs::create_directories(folder);
    fs::create_symlink(missing, folder + "/movie.mp4.part");
    record = client.makeOwnedRecord(R"({"cid": 7, "name": "movie.mp4", "useDotPart": true, "validPath": true})");
    record->setString(QBFileAttributes::URL, kUrl);
    record->setString(QBFileAttributes::CHECK_PATH, folder + "/movie.mp4");
    EXPECT_TRUE(client.files.setFilePath(*record));
    EXPECT_EQ(record->getString(QBFileAttributes::PATH), folder + "/movie.mp4.2.part");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder + "/movie.mp4.part")));
    EXPECT_FALSE(fs::exists(missing));
}

// A cache folder may be one that other accounts write. A file put at the name chosen for a new
// data file, after the choice and before the making, is never opened, emptied or taken for the
// download's: another name is chosen, and the file stays as it was. (The folder's open for the
// making comes right after the choice; a ".part" name is chosen through an open of its own.)
TEST_F(CLIFileCollectionTest, ANameTakenAfterItsChoiceIsLeftAloneAndAnotherChosen) {
    struct HookReset {
        ~HookReset() { PlatformDirHandle::setOpenedHook(nullptr); }
    } reset;
    const std::string foreign = "another account's bytes";
    const struct {
        const char* name;
        const char* json;
        const char* folder;  // the data file's, in the cache folder
        const char* taken;   // the name another file takes
        int makingOpen;      // which open of that folder is the making's
        const char* placed;  // the name the download gets
    } cases[] = {
        {"a name in the cache", R"({"cid": 7})", "7", "movie.mp4", 1, "movie(2).mp4"},
        {"a version's name", R"({"cid": 7, "integrityVersion": "AbCdef"})", "a/b", "AbCdef", 1, "AbCdef(2)"},
        {"a .part name", R"({"cid": 7, "useDotPart": true})", "7", "movie.mp4.part", 2, "movie.mp4.2.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.dir.remove("cache");
        const std::string folder = client.cachePath() + "/" + c.folder;
        const std::string taken = folder + "/" + c.taken;
        int opens = 0;
        bool planted = false;
        PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
            std::error_code error;
            if (fs::equivalent(opened, folder, error) && ++opens == c.makingOpen) {
                client.dir.write(std::string("cache/") + c.folder + "/" + c.taken, foreign);
                planted = true;
            }
        });
        auto record = client.makeRecord(c.json);
        record->setString(QBFileAttributes::URL, kUrl);
        record->setString(QBFileAttributes::NAME, "movie.mp4");
        record->setString(QBFileAttributes::OWNER, "root");
        const bool placed = client.files.setFilePath(*record);
        PlatformDirHandle::setOpenedHook(nullptr);
        ASSERT_TRUE(planted) << "the name was never taken";
        ASSERT_TRUE(placed);
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), folder + "/" + c.placed);
        EXPECT_EQ(QBFileSize(folder + "/" + c.placed), 0);
        EXPECT_EQ(QBTestTempDir::read(taken), foreign) << "emptied";
        PlatformFileId other;
        ASSERT_EQ(PlatformDirHandle::fileIdWithoutLinks(taken, other), 0);
        EXPECT_FALSE(CLIDataFile::isOwnFile(*record, other)) << "pinned as the download's";
    }

    // An account that takes each name as it is chosen: a few tries, then no place (the engine
    // pauses the download with a disk error), and every file it put there stays as it was.
    client.dir.remove("cache");
    const std::string folder = client.cachePath() + "/7";
    std::vector<std::string> planted;
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        std::error_code error;
        if (fs::equivalent(opened, folder, error) && planted.size() < 100) {
            planted.push_back(QBFilePathFromNameAndDirAndUrl("movie.mp4", folder, kUrl));
            client.dir.write(planted.back().substr(client.dir.path().size() + 1), foreign);
        }
    });
    auto record = client.makeRecord(R"({"cid": 7, "name": "movie.mp4", "owner": "root"})");
    record->setString(QBFileAttributes::URL, kUrl);
    EXPECT_FALSE(client.files.setFilePath(*record));
    PlatformDirHandle::setOpenedHook(nullptr);
    EXPECT_EQ(record->getString(QBFileAttributes::PATH), "");
    EXPECT_GT(planted.size(), 1u);
    EXPECT_LT(planted.size(), 100u) << "no bound on the tries";
    for (const std::string& path : planted) {
        EXPECT_EQ(QBTestTempDir::read(path), foreign) << path;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(planted.size()))
        << "a file of the download's left behind";
}

TEST_F(CLIFileCollectionTest, ANameTheFolderCannotTakeIsShortenedKeepingItsExtension) {
    for (const bool dotPart : {false, true}) {
        SCOPED_TRACE(dotPart ? "with .part" : "plain");
        client.dir.remove("cache");
        auto record = client.makeRecord(dotPart ? R"({"cid": 7, "useDotPart": true})" : R"({"cid": 7})");
        record->setString(QBFileAttributes::URL, kUrl);
        record->setString(QBFileAttributes::NAME, std::string(300, 'n') + ".mp4");
        ASSERT_TRUE(client.files.setFilePath(*record));
        const std::string path = record->getString(QBFileAttributes::PATH);
        ASSERT_TRUE(QBFileExists(path)) << path;
        const std::string name = fs::path(path).filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(QBEndsWith(name, dotPart ? ".mp4.part" : ".mp4")) << name;
        EXPECT_TRUE(name.rfind("nnnnnnnn", 0) == 0) << name;
    }
}

TEST_F(CLIFileCollectionTest, RemoveFile) {
    auto record = add(7);
    client.dir.write("cache/7/movie.mp4", "data");
    client.dir.write("cache/hash.qbmd", "integrity");
    record->setString(QBFileAttributes::PATH, client.cachePath() + "/7/movie.mp4");
    record->setString(QBFileAttributes::METADATA_HASH, "hash");

    // Someone else still works on it.
    auto user = client.files.getFileAttributes("7:" + std::string(kUrl));
    EXPECT_FALSE(client.files.removeFile(record, true));
    EXPECT_TRUE(record);
    EXPECT_EQ(client.files.size(), 1u);
    user.reset();

    EXPECT_TRUE(client.files.removeFile(record, true));
    EXPECT_FALSE(record);
    EXPECT_EQ(client.files.size(), 0u);
    EXPECT_FALSE(QBFileExists(client.cachePath() + "/7/movie.mp4"));
    EXPECT_FALSE(QBFileExists(client.cachePath() + "/hash.qbmd"));

    // The key now belongs to another record object: that one stays.
    auto stale = client.makeRecord(R"({"cid": 7, "status": "WAITING"})");
    stale->setString(QBFileAttributes::URL, kUrl);
    auto current = add(7);
    EXPECT_TRUE(client.files.removeFile(stale, true));
    EXPECT_FALSE(stale);
    EXPECT_EQ(client.files.getFileAttributes("7:" + std::string(kUrl)), current);
}

TEST_F(CLIFileCollectionTest, ResumeLinksAreDeletedWithTheLastRecordThatUsesThem) {
    auto first = add(7, "http://origin.test/a");
    auto second = add(7, "http://origin.test/b");
    for (auto* record : {&first, &second}) {
        (*record)->setString(QBFileAttributes::RESUME_FILENAME, "Movie");
        (*record)->setString(QBFileAttributes::RESUME_URL, "https://portal.test/resume");
    }
    client.files.createResumeShortcut(*first);
    auto messages = guiMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getMethod(), "CREATERESUMELINK");
    EXPECT_EQ(messages[0].getValue("resumeFileName"), "Movie");
    EXPECT_EQ(messages[0].getValue("resumeUrl"), "https://portal.test/resume");

    EXPECT_TRUE(client.files.removeFile(first, false));
    EXPECT_TRUE(guiMessages().empty());
    EXPECT_TRUE(client.files.removeFile(second, false));
    messages = guiMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getMethod(), "DELETERESUMELINKS");
    std::vector<std::string> names;
    EXPECT_TRUE(messages[0].getListValue("resumeFileNames", names));
    EXPECT_EQ(names, std::vector<std::string>{"Movie"});

    // No link without an http(s) resume URL.
    auto third = add(7, "http://origin.test/c");
    third->setString(QBFileAttributes::RESUME_FILENAME, "Movie");
    third->setString(QBFileAttributes::RESUME_URL, "file:///etc/passwd");
    client.files.createResumeShortcut(*third);
    EXPECT_TRUE(guiMessages().empty());
}

class CLIFileCollectionStateTest : public CLIFileCollectionTest {
protected:
    std::unique_ptr<CLIPersistentData> journal(CLIFileCollection& files) {
        return std::make_unique<CLIPersistentData>(CLIPersistentData::PersistableMap{{"files", &files}},
                                                   client.dir.path(), client.configuration);
    }
    // The collection a restart loads from the journal the test's records were persisted to.
    std::unique_ptr<CLIFileCollection> restart() {
        auto files =
            std::make_unique<CLIFileCollection>(client.configuration, client.sharedData, client.globalData);
        journal(*files)->load();
        return files;
    }
    // Where a download of the URL into the test's folder lands: its file name, ".bin".
    std::string targetOf(const std::string& url) const {
        return client.dir.path() + "/" + QBFileNameFromUrl(url) + ".bin";
    }
    // A simple-mode download of bytes stopped between its end and its move to target: MOVING at
    // its ".part" name.
    CLIFileCollection::FileRecord addStoppedBeforeItsMove(const std::string& url, const std::string& target,
                                                          const std::string& bytes) {
        auto record = add(0, url);
        record->setString(QBFileAttributes::STATUS, "MOVING");
        record->setString(QBFileAttributes::PATH, target + ".part");
        record->setString(QBFileAttributes::DOT_PART_EXT, ".part");
        record->setBool(QBFileAttributes::USE_DOT_PART, true);
        record->setInt64(QBFileAttributes::SIZE, static_cast<int64_t>(bytes.size()));
        record->setInt64(QBFileAttributes::PROGRESS, static_cast<int64_t>(bytes.size()));
        record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
        return record;
    }
};

TEST_F(CLIFileCollectionStateTest, RestartRepairsInterruptedDownloads) {
    const struct {
        const char* url;
        const char* status;
        const char* after;
        bool keepsResumeLink;
    } cases[] = {
        {"http://o.test/searching", "SEARCHING", "PAUSED", true},
        {"http://o.test/downloading", "DOWNLOADING", "DISCONNECTED", true},
        // Acknowledged and journalled, stopped before its first byte: taken up the same way.
        {"http://o.test/waiting", "WAITING", "DISCONNECTED", true},
        {"http://o.test/complete", "COMPLETE", "COMPLETE", false},
        {"http://o.test/paused", "PAUSED", "PAUSED", true},
    };
    for (const auto& c : cases) {
        auto record = add(0, c.url);
        record->setString(QBFileAttributes::STATUS, c.status);
        record->setString(QBFileAttributes::TYPE, "video");
        record->setString(QBFileAttributes::RESUME_FILENAME, "Movie");
        record->setString(QBFileAttributes::RESUME_URL, "https://portal.test/resume");
    }
    journal(client.files)->persistChanges();

    const std::unique_ptr<CLIFileCollection> restarted = restart();
    ASSERT_EQ(restarted->size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto record = restarted->getFileAttributes(QBFileAttributes::makeFileKey(0, c.url));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.after);
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::TYPE));
        EXPECT_EQ(record->getData().contains(QBFileAttributes::RESUME_FILENAME), c.keepsResumeLink);
        EXPECT_EQ(record->getData().contains(QBFileAttributes::RESUME_URL), c.keepsResumeLink);
    }
}

// A stop between the end of a download into ".part" and its move into place: the move is finished
// at the next start, or the record takes the move that happened as done; either way COMPLETE at
// the file's own name.
TEST_F(CLIFileCollectionStateTest, RestartFinishesAnInterruptedMoveIntoPlace) {
    const std::string content(5000, 'm');
    const struct {
        const char* url;
        bool movedBeforeTheStop;
    } cases[] = {
        {"http://o.test/part-still-there", false},
        {"http://o.test/moved-already", true},
    };
    for (const auto& c : cases) {
        const std::string target = targetOf(c.url);
        client.dir.write(QBFileNameFromUrl(c.url) + ".bin" + (c.movedBeforeTheStop ? "" : ".part"), content);
        addStoppedBeforeItsMove(c.url, target, content);
    }
    journal(client.files)->persistChanges();

    const std::unique_ptr<CLIFileCollection> restarted = restart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string target = targetOf(c.url);
        auto record = restarted->getFileAttributes(QBFileAttributes::makeFileKey(0, c.url));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "COMPLETE");
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), target);
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::DOT_PART_EXT));
        EXPECT_FALSE(record->getData().contains(QBFileAttributes::USE_DOT_PART));
        EXPECT_EQ(QBTestTempDir::read(target), content);
        EXPECT_FALSE(fs::exists(target + ".part"));
    }
}

// The same stop, for a download that the desktop user "nobody" asked for into its own folder, which
// is read-only by the next start: the move is refused, and the download is not COMPLETE at a name
// where its file does not stand. It is PAUSED with the disk error, its bytes and its ".part" keys
// kept, for the next downloadFile to try the move again.
TEST_F(CLIFileCollectionStateTest, RestartLeavesAnInterruptedMoveThatIsRefusedPaused) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    QBTestReachableDir home;
    ASSERT_TRUE(home.ready());
    const std::string folder = home.path() + "/mine";
    ASSERT_TRUE(qbtest::makeFolderFor("nobody", folder, 0755));
    const std::string content(5000, 'm');
    const std::string target = folder + "/refused.bin";
    ASSERT_TRUE(qbtest::makeFileAsUser("nobody", target + ".part", content, 0644));
    PlatformFileId made;
    ASSERT_EQ(PlatformDirHandle::fileIdWithoutLinks(target + ".part", made), 0);
    const std::string url = "http://o.test/refused";
    auto record = addStoppedBeforeItsMove(url, target, content);
    record->setString(QBFileAttributes::OWNER, "nobody");
    CLIDataFile::pin(*record, made);
    journal(client.files)->persistChanges();
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    const std::unique_ptr<CLIFileCollection> restarted = restart();
    auto loaded = restarted->getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getString(QBFileAttributes::STATUS), "PAUSED");
    EXPECT_EQ(loaded->getString(QBFileAttributes::ERROR_STRING), "Disk Error.Permission denied");
    // The reason the running engine's refused move gives.
    EXPECT_EQ(loaded->getString(QBFileAttributes::PAUSE_REASON), "no_file_permissions");
    EXPECT_EQ(loaded->getString(QBFileAttributes::PATH), target + ".part");
    EXPECT_EQ(loaded->getString(QBFileAttributes::DOT_PART_EXT), ".part");
    EXPECT_TRUE(loaded->test(QBFileAttributes::USE_DOT_PART));
    EXPECT_EQ(QBTestTempDir::read(target + ".part"), content);
    EXPECT_FALSE(fs::exists(target));
    ::chmod(folder.c_str(), 0755);
}

// The same stop, and then the ".part" file is not the download's any more: another program cut it
// to 0 and grew it back, or it went. Nothing is moved into place and nothing is COMPLETE: the cut
// file's bytes are forgotten and fetched again (into a new file) once the download is taken up
// again, as one stopped while downloading is; a download whose file went waits for it.
TEST_F(CLIFileCollectionStateTest, RestartNeverFinishesAnInterruptedMoveOverACutOrNoFile) {
    const std::string content(5000, 'm');
    const struct {
        const char* url;
        std::function<void(const std::string& part)> damage;
        const char* after;
        const char* error;
    } cases[] = {
        {"http://o.test/cut",
         [](const std::string& part) {
             ASSERT_EQ(::truncate(part.c_str(), 0), 0);
             ASSERT_EQ(::truncate(part.c_str(), 5000), 0);
         },
         "DISCONNECTED", ""},
        {"http://o.test/gone", [](const std::string& part) { ASSERT_EQ(::unlink(part.c_str()), 0); }, "PAUSED",
         "Disk Error.The specified file or directory does not exist or cannot be found"},
    };
    for (const auto& c : cases) {
        const std::string target = targetOf(c.url);
        client.dir.write(QBFileNameFromUrl(c.url) + ".bin.part", content);
        addStoppedBeforeItsMove(c.url, target, content)->setString(QBFileAttributes::OWNER, client.ownAccount());
        c.damage(target + ".part");
    }
    journal(client.files)->persistChanges();

    const std::unique_ptr<CLIFileCollection> restarted = restart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string target = targetOf(c.url);
        auto record = restarted->getFileAttributes(QBFileAttributes::makeFileKey(0, c.url));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), c.after);
        EXPECT_EQ(record->getString(QBFileAttributes::ERROR_STRING), c.error);
        EXPECT_EQ(record->getString(QBFileAttributes::PATH), target + ".part");
        EXPECT_FALSE(fs::exists(target)) << "moved into place";
        EXPECT_EQ(record->test(QBFileAttributes::RENEW_DATA_FILE), std::string(c.after) == "DISCONNECTED");
        EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS),
                  std::string(c.after) == "DISCONNECTED" ? 0 : static_cast<int64_t>(content.size()));
    }
}

// A record pieced together from later changes whose first record was not loaded (no customer id
// or URL) is no download: it is dropped, the whole records beside it stay.
TEST_F(CLIFileCollectionStateTest, RestartDropsARecordThatNamesNoDownload) {
    client.files.loadJson(QBJsonParse(R"({"0:http://o.test/whole": {"cid": 0, "status": "PAUSED",
        "url": "http://o.test/whole"}, "0:http://o.test/piece": {"status": "COMPLETE", "progress": 5}})")
                              ->asObject());
    client.files.postProcessImport();
    ASSERT_EQ(client.files.size(), 1u);
    EXPECT_TRUE(client.files.getFileAttributes("0:http://o.test/whole"));
    EXPECT_FALSE(client.files.getFileAttributes("0:http://o.test/piece"));
}

// A record an earlier version kept with its URL in "localurl" and "originurl" too keeps it once
// after the load; the local API's answers still show both, "localurl" with the API's port of now.
TEST_F(CLIFileCollectionStateTest, ALoadedRecordKeepsItsUrlOnceAndStillShowsWhatItDerives) {
    client.files.loadJson(QBJsonParse(R"({"0:http://o.test/a b": {"cid": 0, "status": "PAUSED",
        "url": "http://o.test/a b", "originurl": "http://o.test/a b",
        "localurl": "http://127.0.0.1:1/api?function=serveFile&cid=0&url=old"},
        "0:http://o.test/cdn": {"cid": 0, "status": "PAUSED", "url": "http://o.test/cdn",
        "originurl": "http://cdn.test/cdn"}})")
                              ->asObject());
    client.files.postProcessImport();
    const auto same = client.files.getFileAttributes("0:http://o.test/a b");
    const auto other = client.files.getFileAttributes("0:http://o.test/cdn");
    ASSERT_TRUE(same && other);
    EXPECT_FALSE(same->getData().contains(QBFileAttributes::ORIGIN_URL));
    EXPECT_FALSE(same->getData().contains(QBFileAttributes::LOCAL_URL));
    EXPECT_EQ(other->getString(QBFileAttributes::ORIGIN_URL), "http://cdn.test/cdn") << "a URL of its own stays";

    const struct {
        std::shared_ptr<CLIFileAttributes> record;
        const char* origin;
        const char* local;
    } cases[] = {
        {same, "http://o.test/a b", "/api?function=serveFile&cid=0&url=http%3a%2f%2fo.test%2fa%20b"},
        {other, "http://cdn.test/cdn", "/api?function=serveFile&cid=0&url=http%3a%2f%2fo.test%2fcdn"},
    };
    const std::string port = std::to_string(client.globalData.calc64(CLIGlobalData::PROXY_PORT));
    for (const auto& c : cases) {
        QBJsonObject out;
        c.record->exportToJson({"originurl", "localurl"}, out, false);
        ASSERT_TRUE(out.get("originurl") && out.get("localurl"));
        EXPECT_EQ(out.get("originurl")->asString()->getValue(), c.origin);
        EXPECT_EQ(out.get("localurl")->asString()->getValue(), "http://127.0.0.1:" + port + c.local);
    }
}

// A version rolled back reads this version's journal: it takes a download's origin from
// "originurl" alone, which the journal's text holds for every record (the URL itself where no call
// named another), in its full saves and in the records appended for a changed download; the
// records in memory still keep the URL once.
TEST_F(CLIFileCollectionStateTest, TheJournalNamesEachOriginAsTheVersionBeforeReadsIt) {
    const struct {
        const char* url;
        const char* originUrl;  // named by the call; "" when none
        const char* origin;     // where the version before sends the origin requests
    } cases[] = {
        {"http://o.test/plain", "", "http://o.test/plain"},
        {"http://o.test/same", "http://o.test/same", "http://o.test/same"},
        {"http://o.test/cdn", "http://cdn.test/cdn", "http://cdn.test/cdn"},
    };
    auto states = journal(client.files);
    for (const auto& c : cases) {
        ASSERT_TRUE(client.files.addFile(c.url, 0, 0, false, false, c.originUrl, 0));
    }
    states->persistChanges();  // the full save
    const auto late = "http://o.test/late";
    ASSERT_TRUE(client.files.addFile(late, 0, 0, false, false, "", 0));
    client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, cases[0].url))
        ->setInt64(QBFileAttributes::PROGRESS, 7);
    states->persistChanges();  // appended

    // The version before's rule, applied to the journal's records as it merges them.
    QBJsonObject saved;
    std::string errors;
    ASSERT_TRUE(QBPersistentData::mergeJournal(client.dir.path() + "/qze_state.json", errors, saved))
        << errors;
    const QBJsonObject* files = saved.get("files") != nullptr ? saved.get("files")->asObject() : nullptr;
    ASSERT_NE(files, nullptr);
    const auto originOf = [&](const std::string& url) -> std::string {
        const QBJsonData* record = files->get(QBFileAttributes::makeFileKey(0, url));
        const QBJsonData* origin =
            record != nullptr && record->isObject() ? record->asObject()->get("originurl") : nullptr;
        return origin != nullptr && origin->isString() ? origin->asString()->getValue() : "";
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originOf(c.url), c.origin) << c.url;
    }
    EXPECT_EQ(originOf(late), late);

    const std::unique_ptr<CLIFileCollection> restarted = restart();
    for (const auto& c : cases) {
        const auto record = restarted->getFileAttributes(QBFileAttributes::makeFileKey(0, c.url));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->originUrl(), c.origin);
        EXPECT_EQ(record->getData().contains(QBFileAttributes::ORIGIN_URL), std::string(c.origin) != c.url)
            << c.url << ": the URL is kept once";
    }
}

TEST_F(CLIFileCollectionStateTest, OneChangedRecordOfManyIsAppendedAlone) {
    std::string text = "{";
    for (int i = 0; i < 1000; ++i) {
        text += (i ? "," : "") + std::string("\"7:http://o.test/") + std::to_string(i) +
                R"(": {"cid": 7, "status": "PAUSED", "url": "http://o.test/)" + std::to_string(i) +
                R"(", "name": "file name number )" + std::to_string(i) + R"(", "size": 123456789})";
    }
    text += "}";
    client.files.loadJson(QBJsonParse(text)->asObject());
    ASSERT_EQ(client.files.size(), 1000u);
    auto states = journal(client.files);
    states->persistChanges();
    const uint64_t full = states->getCurrentSize();
    ASSERT_GT(full, 100000u);

    client.files.getFileAttributes("7:http://o.test/500")->setInt64(QBFileAttributes::PROGRESS, 42);
    states->persistChanges();
    EXPECT_TRUE(states->isLabelTracked("files"));
    const uint64_t appended = states->getCurrentSize() - full;
    EXPECT_GT(appended, 0u);
    EXPECT_LT(appended, 400u) << "only the changed record is appended";
    EXPECT_EQ(static_cast<uint64_t>(fs::file_size(client.dir.path() + "/qze_state.json")),
              states->getCurrentSize());
}

}  // namespace
