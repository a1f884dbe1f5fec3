// A download's record in every state its life can leave it in, asked for again by a page: it is
// always placed again (or, finished over its own bytes, left as it is). The states are the
// combinations of its status, its data file (its own bytes, other bytes written over it, gone, or
// none placed yet), a check pending (none, a deletion's check with its token, what an earlier
// version left of a used deletion check, a deletion's check of an earlier version with its token),
// a re-fetch pending ("renewDataFile") and a deletion marked. The page's call is the local API's
// downloadFile (with "resetdownload" when the answer shows a fresh record in place of one whose
// file vanished, as the README tells a page to do); the engine is the real one, on the same
// records, driven pass by pass. A second table does the same for a finished download at a path a
// caller named, with what the user or another account may have put there since.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLICaller.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLIBrain.h"
#include "CLIDataFile.h"
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPauseReason.h"
#include "PlatformFileId.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBNetEventSet.h"
#include "QBTestAsUser.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestReachableDir.h"
#include "QBUrl.h"

namespace {

using Key = QBFileAttributes;

enum class DataFile { OWN_BYTES, OTHER_BYTES, GONE, NONE_PLACED };
enum class Check { NONE, DELETE_PENDING, DELETE_LEFT_OVER, OLD_DELETE_PENDING };

const char* name(DataFile file) {
    switch (file) {
        case DataFile::OWN_BYTES:
            return "own bytes";
        case DataFile::OTHER_BYTES:
            return "other bytes";
        case DataFile::GONE:
            return "file gone";
        case DataFile::NONE_PLACED:
            return "none placed";
    }
    return "";
}

const char* name(Check check) {
    switch (check) {
        case Check::NONE:
            return "no check";
        case Check::DELETE_PENDING:
            return "delete check pending";
        case Check::DELETE_LEFT_OVER:
            return "used delete check left over";
        case Check::OLD_DELETE_PENDING:
            return "earlier version's delete check pending";
    }
    return "";
}

constexpr int64_t kSize = 1000;

class CLIRecordLifeTest : public CLIAPIRequestFixture {
protected:
    CLIRecordLifeTest() {
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
        // The origin takes every request and never answers: a started download stays running.
        origin.setHandler([](const std::string&) { return QBTestHttpServer::silent(5000); });
        QBDirCreateRecursive(client.cachePath() + "/" + std::to_string(kRequestTestCid));
    }

    // The record of the row, in the cache as a download of the customer places it.
    std::shared_ptr<CLIFileAttributes> makeRow(const std::string& url, const QBFileState& status,
                                               DataFile file, Check check, bool refetch, bool marked) {
        EXPECT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
        auto record = client.files.getFileAttributes(Key::makeFileKey(kRequestTestCid, url));
        QBScopedLock lock(*record);
        record->setString(Key::STATUS, status.toString());
        record->setBool(Key::NEW_DOWNLOAD_MECHANISM, true);
        record->setBool(Key::SIMPLE_DOWNLOAD_MECHANISM, true);
        record->setBool(Key::VALID_PATH, true);
        record->setInt64(Key::SIZE, kSize);
        const std::string path =
            client.cachePath() + "/" + std::to_string(kRequestTestCid) + "/" + url.substr(url.rfind('/') + 1);
        if (file != DataFile::NONE_PLACED) {
            EXPECT_TRUE(QBFileSave(path, std::string(kSize, 'd')));
            PlatformFileId made;
            EXPECT_EQ(PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), made), 0);
            CLIDataFile::pin(*record, made);
            record->setString(Key::PATH, path);
            if (&status == &QBFileState::S_COMPLETE) {
                record->setInt64(Key::PROGRESS, kSize);
                record->setInt64(Key::SERVABLE_PROGRESS, kSize);
            } else {
                record->setInt64(Key::PROGRESS, kSize / 2);
            }
        }
        if (file == DataFile::OTHER_BYTES) {
            // A page's token written into the same file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            EXPECT_EQ(::write(fd, std::string(44, 't').data(), 44), 44);
            ::close(fd);
        } else if (file == DataFile::GONE) {
            EXPECT_TRUE(QBFileDelete(path));
        }
        switch (check) {
            case Check::NONE:
                break;
            case Check::DELETE_PENDING:
                record->setString(Key::CHECK_TOKEN, std::string(44, 'k'));
                record->setString(Key::CHECK_PATH, path);
                record->setBool(Key::CHECK_FOR_DELETE, true);
                break;
            case Check::DELETE_LEFT_OVER:
                record->setString(Key::CHECK_PATH, path);
                break;
            case Check::OLD_DELETE_PENDING:
                record->setString(Key::CHECK_TOKEN, std::string(44, 'k'));
                record->setString(Key::CHECK_PATH, path);
                break;
        }
        if (refetch) {
            record->setBool(Key::RENEW_DATA_FILE, true);
        }
        if (marked) {
            useBrain().markFileForDeletion(record, true);
        }
        return record;
    }

    // The page asks for the URL again: downloadFile, and once more with "resetdownload" when the
    // answer shows a fresh record in the place of one whose file vanished. The answers.
    std::vector<std::string> askAgain(const std::string& url) {
        const std::string query =
            "function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url);
        std::vector<std::string> answers{answer(*run(query), url)};
        const bool fresh = [&] {
            const auto record = client.files.getFileAttributes(Key::makeFileKey(kRequestTestCid, url));
            return record && record->test(Key::RESET_DOWNLOAD);
        }();
        if (fresh) {
            answers.push_back(answer(*run(query + "&resetdownload=1"), url));
        }
        return answers;
    }
    // The answer's member for the URL: "null", or its text.
    static std::string answer(const CLITestApiCall& call, const std::string& url) {
        auto json = call.json();
        const QBJsonData* value = json ? json->get(url) : nullptr;
        return value != nullptr && value->isNull() ? "null" : call.replyBody();
    }

    QBTestHttpServer origin;
};

TEST_F(CLIRecordLifeTest, ARecordIsAlwaysPlacedAgainWhenAPageAsksForIt) {
    const QBFileState* const statuses[] = {&QBFileState::S_COMPLETE, &QBFileState::S_PAUSED,
                                           &QBFileState::S_WAITING};
    int n = 0;
    for (const QBFileState* status : statuses) {
        for (const DataFile file :
             {DataFile::OWN_BYTES, DataFile::OTHER_BYTES, DataFile::GONE, DataFile::NONE_PLACED}) {
            if (status == &QBFileState::S_COMPLETE && file == DataFile::NONE_PLACED) {
                continue;  // nothing finishes without a file
            }
            for (const Check check :
                 {Check::NONE, Check::DELETE_PENDING, Check::DELETE_LEFT_OVER, Check::OLD_DELETE_PENDING}) {
                for (const bool refetch : {false, true}) {
                    for (const bool marked : {false, true}) {
                        const std::string row = status->toString() + ", " + name(file) + ", " + name(check) +
                                                (refetch ? ", re-fetch pending" : "") +
                                                (marked ? ", deletion marked" : "");
                        SCOPED_TRACE(row);
                        const std::string url = origin.url("/row" + std::to_string(++n) + ".bin");
                        auto record = makeRow(url, *status, file, check, refetch, marked);
                        const std::string path = record->getString(Key::PATH);
                        struct stat before {};
                        if (!path.empty()) {
                            ::stat(path.c_str(), &before);
                        }
                        record.reset();

                        CLIDownloadManager engine(client.sharedData, client.globalData, &useBrain(),
                                                  client.configuration, &client.files, nullptr, nullptr,
                                                  nullptr);
                        engine.setWaiter(
                            [](QBNetEventSet*, int64_t, std::list<QBNetEvent>&) { return false; });
                        {
                            QBSynchronizedLock lock(engine);
                            engine.onThreadStartup();
                        }
                        const std::vector<std::string> answers = askAgain(url);
                        for (int pass = 0; pass < 3; ++pass) {
                            QBSynchronizedLock lock(engine);
                            engine.onThreadLoop();
                        }
                        for (const std::string& answer : answers) {
                            EXPECT_EQ(answer, "null");
                        }
                        record = client.files.getFileAttributes(Key::makeFileKey(kRequestTestCid, url));
                        ASSERT_NE(record, nullptr);
                        const std::string placed = record->getString(Key::PATH);
                        EXPECT_FALSE(record->test(Key::DELETE));
                        EXPECT_EQ(record->getString(Key::ERROR_STRING), "");
                        ASSERT_FALSE(placed.empty()) << "placed again";
                        // A deletion's check may still wait for its token, of the file the record
                        // names; nothing else of a check is left.
                        const std::string checkPath = record->getString(Key::CHECK_PATH);
                        EXPECT_TRUE(checkPath.empty() ||
                                    (checkPath == placed && check != Check::DELETE_LEFT_OVER))
                            << checkPath;
                        EXPECT_TRUE(record->getString(Key::CHECK_TOKEN).empty() || checkPath == placed);
                        PlatformFileId placedId;
                        ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, placed.c_str(), placedId), 0) << placed;
                        const struct stat& now = placedId.status();
                        EXPECT_TRUE(CLIDataFile(*record).isOwn(placedId)) << "the record names its own file";
                        if (status == &QBFileState::S_COMPLETE && file == DataFile::OWN_BYTES) {
                            EXPECT_EQ(record->getState().toString(), "COMPLETE");
                            EXPECT_EQ(now.st_ino, before.st_ino);
                            EXPECT_EQ(qbtest::readFile(placed), std::string(kSize, 'd')) << "left as it is";
                        } else {
                            const std::string state = record->getState().toString();
                            EXPECT_TRUE(state == "WAITING" || state == "DOWNLOADING") << state;
                            EXPECT_FALSE(record->test(Key::RENEW_DATA_FILE)) << "the start renewed its file";
                            // A finished file, or one the engine found cut under a download, is
                            // fetched again into a new file; a partial file cut while nothing held
                            // it counts nothing and is written again.
                            if (file == DataFile::OTHER_BYTES &&
                                (status == &QBFileState::S_COMPLETE || refetch)) {
                                EXPECT_NE(now.st_ino, before.st_ino) << "fetched again into a new file";
                            }
                        }
                        {
                            QBSynchronizedLock lock(engine);
                            engine.onThreadShutdown();
                        }
                    }
                }
            }
        }
    }
}


// ---- A finished download at a path a caller named ----

// What stands at the proved path of a finished download of the desktop user "nobody", in the
// user's own folder, when a page asks for it again: its own file with its bytes, its own file
// edited in place, a new file the user saved over it (an editor's save: another inode, the same
// owner), another account's file, or nothing.
enum class AtPath { OWN_BYTES, EDITED_IN_PLACE, USERS_SAVE, OTHER_ACCOUNTS_FILE, NOTHING };
// How the page asks: downloadFile, a player's serveFile, or downloadFile with "resetdownload".
enum class Ask { DOWNLOAD, SERVE, RESET };

const char* name(AtPath at) {
    switch (at) {
        case AtPath::OWN_BYTES:
            return "own bytes";
        case AtPath::EDITED_IN_PLACE:
            return "edited in place";
        case AtPath::USERS_SAVE:
            return "the user's new file at the name";
        case AtPath::OTHER_ACCOUNTS_FILE:
            return "another account's file at the name";
        case AtPath::NOTHING:
            return "nothing there";
    }
    return "";
}

const char* name(Ask ask) {
    switch (ask) {
        case Ask::DOWNLOAD:
            return "downloadFile";
        case Ask::SERVE:
            return "serveFile";
        case Ask::RESET:
            return "downloadFile&resetdownload=1";
    }
    return "";
}

// Finished downloads of customer 0 (the origin's host vouched for) for the desktop user "nobody",
// at paths in the user's own folder. The engine runs with real waits on its sockets: the origin
// serves the rows' bytes.
class CLIRecordLifeAtACallersPathTest : public CLIRecordLifeTest {
protected:
    void SetUp() override {
        const struct passwd* account = ::getpwnam("nobody");
        if (::geteuid() != 0 || account == nullptr || ::getpwnam("daemon") == nullptr) {
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        }
        account = ::getpwnam("nobody");
        nobodyUid = account->pw_uid;
        m_caller = CLICaller::ofUser(nobodyUid);  // the user whose download it is calls
        ASSERT_TRUE(home.ready());
        folder = home.path() + "/mine";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), account->pw_uid, account->pw_gid), 0);
        setCustomer(kCid, {}, {});
        validDomains.setDomainValidity("127.0.0.1", CLIValidDomains::VALID, 3600);
    }

    // A page's downloads are customer 0's (the new mechanism, for a reset one too).
    static constexpr int kCid = 0;
    std::shared_ptr<CLIFileAttributes> recordOf(const std::string& url) {
        return client.files.getFileAttributes(Key::makeFileKey(kCid, url));
    }

    // The finished download of the row: the origin serves its bytes, and the record is COMPLETE
    // at the path the user proved, its own file (made by the user) pinned.
    void finishedAt(const std::string& url, const std::string& path, const std::string& bytes) {
        origin.serveBytes(url.substr(url.rfind('/')), bytes);
        EXPECT_TRUE(client.files.addFile(url, kCid, 0, false, false, "", 0));
        auto record = recordOf(url);
        EXPECT_TRUE(qbtest::makeFileAsUser("nobody", path, bytes, 0644));
        PlatformFileId made;
        EXPECT_EQ(PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), made), 0);
        QBScopedLock lock(*record);
        record->setString(Key::STATUS, QBFileState::S_COMPLETE.toString());
        record->setString(Key::OWNER, "nobody");
        record->setBool(Key::NEW_DOWNLOAD_MECHANISM, true);
        record->setBool(Key::SIMPLE_DOWNLOAD_MECHANISM, true);
        record->setBool(Key::VALID_PATH, true);
        record->setInt64(Key::SIZE, static_cast<int64_t>(bytes.size()));
        record->setInt64(Key::PROGRESS, static_cast<int64_t>(bytes.size()));
        record->setInt64(Key::SERVABLE_PROGRESS, static_cast<int64_t>(bytes.size()));
        record->setString(Key::PATH, path);
        CLIDataFile::pin(*record, made);
    }

    // What the row puts at the path after the download finished.
    void change(AtPath at, const std::string& path) {
        switch (at) {
            case AtPath::OWN_BYTES:
                break;
            case AtPath::EDITED_IN_PLACE:
                ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                    const bool written = fd >= 0 && ::write(fd, "an edit\n", 8) == 8;
                    return ::close(fd) == 0 && written;
                }));
                break;
            case AtPath::USERS_SAVE:
                ASSERT_TRUE(qbtest::makeFileAsUser("nobody", path + ".swp", "the user's version\n", 0644));
                ASSERT_TRUE(qbtest::runAsUser(
                    "nobody", [&] { return ::rename((path + ".swp").c_str(), path.c_str()) == 0; }));
                break;
            case AtPath::OTHER_ACCOUNTS_FILE: {
                ASSERT_TRUE(QBFileDelete(path));
                ASSERT_TRUE(QBFileSave(path, "daemon's file"));
                const struct passwd* daemon = ::getpwnam("daemon");
                ASSERT_EQ(::chown(path.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
                break;
            }
            case AtPath::NOTHING:
                ASSERT_TRUE(QBFileDelete(path));
                break;
        }
    }

    // Passes of the engine until it settled: no File open, and the record neither waiting nor
    // running (bounded).
    void settle(CLIDownloadManager& engine, const std::string& url) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
            {
                QBSynchronizedLock lock(engine);
                engine.onThreadLoop();
            }
            const auto record = recordOf(url);
            const std::string state = record ? record->getState().toString() : "";
            if (pass >= 3 && engine.getFileCount() == 0 && state != "WAITING" && state != "DOWNLOADING" &&
                state != "MOVING") {
                return;
            }
        }
    }

    // A downloadFile of the page: its answer's member for the URL ("null", or the answer).
    std::string downloadFile(const std::string& url, const std::string& extra = "") {
        return answer(*run("function=downloadFile&cid=0&url=" + QBUrlEncode(url) + extra), url);
    }
    // A player's serveFile (its answer is the file, or waits).
    void serveFile(const std::string& url) { run("function=serveFile&cid=0&url=" + QBUrlEncode(url)); }

    uid_t nobodyUid = 0;
    QBTestReachableDir home;
    std::string folder;
};

// Each asked for again ends COMPLETE with the origin's bytes, or with a clear answer: the user's
// edit (in place, or saved as a new file over the name) is asked for with a challenge by the next
// downloadFile (a player's serveFile asks none and waits), and once the user wrote the token there
// it is fetched again into a new file of the user's at that name; another account's file stays
// untouched and the download PAUSED with "Disk Error.Permission denied"; a file gone gives a fresh
// download, which resetdownload starts. A reset starts a new download in the cache and leaves the
// file at the path as it is.
TEST_F(CLIRecordLifeAtACallersPathTest, AFinishedDownloadAtACallersPathIsNeverStuck) {
    client.globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, 0);
    int n = 0;
    for (const Ask ask : {Ask::DOWNLOAD, Ask::SERVE, Ask::RESET}) {
        for (const AtPath at : {AtPath::OWN_BYTES, AtPath::EDITED_IN_PLACE, AtPath::USERS_SAVE,
                                AtPath::OTHER_ACCOUNTS_FILE, AtPath::NOTHING}) {
            SCOPED_TRACE(std::string(name(at)) + ", asked by " + name(ask));
            const std::string url = origin.url("/caller" + std::to_string(++n) + ".bin");
            const std::string path = folder + "/caller" + std::to_string(n) + ".bin";
            std::string bytes;
            for (int i = 0; i < 3000; ++i) {
                bytes += static_cast<char>('a' + (i * 7 + n) % 26);
            }
            finishedAt(url, path, bytes);
            ASSERT_NO_FATAL_FAILURE(change(at, path));
            const qbtest::FileSnapshot before = qbtest::FileSnapshot::of(path);
            const bool usersEdit = at == AtPath::EDITED_IN_PLACE || at == AtPath::USERS_SAVE;

            CLIDownloadManager engine(client.sharedData, client.globalData, &useBrain(), client.configuration,
                                      &client.files, nullptr, nullptr, nullptr);
            engine.setWaiter([](QBNetEventSet* set, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
                return QBNetEventSetWait(set, std::min<int64_t>(timeoutUsec, 20000), events);
            });
            {
                QBSynchronizedLock lock(engine);
                engine.onThreadStartup();
            }
            std::string last;
            if (ask == Ask::SERVE) {
                serveFile(url);
            } else {
                last = downloadFile(url, ask == Ask::RESET ? "&resetdownload=1" : "");
                EXPECT_EQ(last.find("Challenge:") != std::string::npos, ask == Ask::DOWNLOAD && usersEdit) << last;
            }
            settle(engine, url);
            auto record = recordOf(url);
            ASSERT_NE(record, nullptr);
            if (ask == Ask::SERVE && usersEdit) {
                // A player can answer no challenge: none is asked, and the download waits.
                EXPECT_FALSE(CLIPathChecks::anyPending(*record, false));
                EXPECT_EQ(record->getState().toString(), "PAUSED");
                EXPECT_EQ(record->getString(Key::ERROR_STRING), "Disk Error.Permission denied");
            }
            if (ask != Ask::RESET) {
                EXPECT_EQ(qbtest::FileSnapshot::of(path), before) << "changed before the path was proved";
            }

            // The page goes on as the README tells it: the token written into the file at the
            // path that a challenge names, and a fresh download in the place of one whose file
            // vanished started with resetdownload.
            // (The record is let go of for each call: a reset replaces only a record nobody holds.)
            for (int round = 0; round < 3 && !record->isInState(QBFileState::S_COMPLETE); ++round) {
                const std::optional<CLIPathChecks::Check> pending = CLIPathChecks::of(*record, nobodyUid);
                const std::string checkPath = pending ? pending->checkPath : std::string();
                const bool fresh = record->test(Key::RESET_DOWNLOAD);
                record.reset();
                if (last.find("Challenge:") != std::string::npos) {
                    const std::string token = last.substr(last.find("Challenge:") + 10, 44);
                    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", checkPath, token));
                    last = downloadFile(url);
                    EXPECT_EQ(last, "null");
                } else if (fresh) {
                    last = downloadFile(url, "&resetdownload=1");
                    EXPECT_EQ(last, "null");
                } else {
                    last = downloadFile(url);
                }
                settle(engine, url);
                record = recordOf(url);
                ASSERT_NE(record, nullptr);
            }

            const std::string placed = record->getString(Key::PATH);
            if (at == AtPath::OTHER_ACCOUNTS_FILE && ask != Ask::RESET) {
                EXPECT_EQ(record->getState().toString(), "PAUSED");
                EXPECT_EQ(record->getString(Key::ERROR_STRING), "Disk Error.Permission denied");
                EXPECT_EQ(placed, path);
            } else {
                EXPECT_EQ(record->getState().toString(), "COMPLETE") << record->getString(Key::ERROR_STRING);
                EXPECT_TRUE(qbtest::readFile(placed) == bytes) << placed;
                PlatformFileId now;
                ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, placed.c_str(), now), 0) << placed;
                EXPECT_TRUE(CLIDataFile(*record).isOwn(now)) << "the record names its own file";
                if (ask == Ask::RESET || at == AtPath::NOTHING) {
                    EXPECT_NE(placed, path) << "a new download, into the cache";
                } else {
                    EXPECT_EQ(placed, path);
                    EXPECT_EQ(now.status().st_uid, nobodyUid);
                    EXPECT_EQ(now.status().st_ino == before.inode, at == AtPath::OWN_BYTES);
                }
            }
            if (ask == Ask::RESET || at == AtPath::OTHER_ACCOUNTS_FILE) {
                EXPECT_EQ(qbtest::FileSnapshot::of(path), before) << "the file at the path stays as it was";
            }
            {
                QBSynchronizedLock lock(engine);
                engine.onThreadShutdown();
            }
        }
    }
}

}  // namespace
