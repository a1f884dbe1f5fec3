// A download's record in every state its life can leave it in, asked for again by a page: it is
// always placed again (or, finished over its own bytes, left as it is). The states are the
// combinations of its status, its data file (its own bytes, other bytes written over it, gone, or
// none placed yet), a check pending (none, a deletion's check with its token, what an earlier
// version left of a used deletion check, a deletion's check of an earlier version with its token),
// a re-fetch pending ("renewDataFile") and a deletion marked. The page's call is the local API's
// downloadFile (with "resetdownload" when the answer shows a fresh record in place of one whose
// file vanished, as the README tells a page to do); the engine is the real one, on the same
// records, driven pass by pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIBrain.h"
#include "CLIDataFile.h"
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "PlatformFileId.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBNetEventSet.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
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

}  // namespace
