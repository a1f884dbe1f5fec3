/*
 * Follows URL sets through the API: an id is created, URLs are registered under it with their
 * options, and closing the set with saveas posts one SAVEAS command for the URLs that still need a
 * path. Two stores are involved: the registrations in downloadRequests, and the file records,
 * which carry set ids of their own. Many steps depend on who holds a record or registration,
 * because one in use is not removed; the tests therefore keep their handles in short blocks.
 * Resets also depend on the calling account matching the record's owner.
 */
#include <pwd.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLICaller.h"
#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGUIStatusStandIn.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "QBString.h"

namespace {

class CLIAPIRequestUrlSetsTest : public CLIAPIRequestFixture {
protected:
    // A call with the stand-in bridge and the registrations, run once.
    std::unique_ptr<CLITestApiCall> api(const std::string& query) {
        // The registrations belong to the fixture, not to the call, so what one call registers is
        // there for the next.
        auto call = makeCall(query);
        call->request->setGUIStatus(&gui);
        call->request->setDownloadRequests(&downloadRequests);
        call->request->update();
        return call;
    }
    // Takes a plain pointer so that a member of a larger object can be checked as well as a whole
    // reply. A null pointer is reported as a failure before it is used.
    static void expectJson(const QBJsonData* actual, const std::string& json) {
        auto expected = qbtest::parse(json);
        ASSERT_TRUE(actual != nullptr) << "nothing instead of " << json;
        EXPECT_TRUE(actual->equals(expected.get())) << actual->serialize(-1) << " instead of " << json;
    }
    static void expectReply(const CLITestApiCall& call, const std::string& json) {
        auto actual = call.json();
        expectJson(actual.get(), json);
    }
    // The registered "urls" of the set; null when it has none.
    std::unique_ptr<QBJsonObject> registered(const std::string& urlSetId) {
        // The handle found here is dropped on return, so looking does not leave the registration
        // in use and a later close can still remove it.
        auto request = downloadRequests.findRequest(urlSetId);
        return request ? request->copyUrls() : nullptr;
    }
    // A record of customer 0, as an earlier call of the test's own account made it: that account
    // owns it.
    CLIFileCollection::FileRecord addRecord(const std::string& url, const std::vector<int64_t>& urlSetIds = {}) {
        EXPECT_TRUE(client.files.addFile(url, 0, 0, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        // A reset is refused for another account's download, so records need the test's own
        // account here to be resettable by default calls.
        record->setString(QBFileAttributes::OWNER, client.ownAccount());
        for (int64_t id : urlSetIds) {
            // Ids are stored as doubles, which hold whole numbers up to the largest id, 1073741824
            // (2 to the 30th), exactly.
            record->getData().pushBack(QBFileAttributes::URL_SET_IDS.toString(),
                                       new QBJsonNumber(static_cast<double>(id)));
        }
        return record;
    }
    // The SAVEAS commands posted to the bridge (the queue is emptied).
    std::vector<QBData> saveAsCommands() {
        std::vector<QBData> commands;
        for (const std::string& entry : drain(CLISharedData::GUI_MANAGER_QUEUE)) {
            QBData command;
            // EXPECT is used because ASSERT cannot be used in a function that returns a value. Any
            // other command in the queue counts as a failure too.
            EXPECT_NE(command.deserialize(entry, false), 0u);
            EXPECT_EQ(command.getMethod(), "SAVEAS");
            commands.push_back(command);
        }
        return commands;
    }

    CLIGUIStatusStandIn gui;
    CLIAPIDownloadRequestCollection downloadRequests;
};

// ---- createUrlSet ----

TEST_F(CLIAPIRequestUrlSetsTest, NewSetIdsAreInRangeAndAvoidIdsThatFilesCarry) {
    // Ids are random, so the range is checked on twenty draws instead of one.
    for (int i = 0; i < 20; ++i) {
        auto call = api("function=createUrlSet");
        auto reply = call->json();
        ASSERT_TRUE(reply);
        const QBJsonData* id = reply->get("urlSetId");
        ASSERT_TRUE(id != nullptr && id->isNumber()) << call->replyBody();
        EXPECT_GE(id->asNumber()->getValue(), 1);
        EXPECT_LE(id->asNumber()->getValue(), 1073741824);
    }
    // The seeded generator's first draw is taken by a file; the second one is handed out.
    QBRandomSeed(7);
    // An id is a draw plus 1, which keeps 0 out. These two lines work out in advance what
    // createUrlSet will draw from the same seed.
    const int64_t first = QBRandom() + 1;
    const int64_t second = QBRandom() + 1;
    // With equal draws the second id would be taken as well, and the expectation below would be
    // wrong.
    ASSERT_NE(first, second);
    addRecord("http://h.example/taken", {first});
    // The same seed starts the sequence again: the call draws first, finds it on a record, logs
    // the collision and goes on to second.
    QBRandomSeed(7);
    auto call = api("function=createUrlSet");
    expectReply(*call, R"({"urlSetId":)" + std::to_string(second) + "}");
    EXPECT_TRUE(log.contains("UrlSetId Collision: " + std::to_string(first)));
}

// ---- registerUrl ----

TEST_F(CLIAPIRequestUrlSetsTest, RegisterUrlKeepsTheOptionsOfTheLastRegistration) {
    // A missing set id and a repeated one are refused alike, and a missing URL is refused after
    // them. None of these calls may leave a registration, as the size check shows.
    expectReply(*api("function=registerUrl&url=http://h.example/a"), R"({"result":"No UrlSetId"})");
    expectReply(*api("function=registerUrl&urlSetId=5&urlSetId=5&url=http://h.example/a"),
                R"({"result":"No UrlSetId"})");
    expectReply(*api("function=registerUrl&urlSetId=5"), R"({"result":"No url"})");
    EXPECT_TRUE(log.contains("No url in registerUrl. Not adding request"));
    EXPECT_EQ(downloadRequests.size(), 0u);

    // Options without a value, such as originonly and wait, count as true. In cookiestring=c=1
    // only the first equals sign separates name and value, so the value is c=1.
    expectReply(*api("function=registerUrl&urlSetId=5&url=http://h.example/a&targetspeed=100&originurl=http://o/"
                     "&originonly&delayhttp=3&sequential&cookiestring=c=1&basicauth=b&queryauth=q&autopause=9"
                     "&resumeurl=http://r/&resumefilename=r.bin&checkcontentmd5&wait"),
                R"({"result":null})");
    expectReply(*api("function=registerUrl&urlSetId=5&url=http://h.example/b"), R"({"result":null})");
    auto urls = registered("5");
    // The second URL shows the defaults: flags that were not given are stored as false, while
    // numbers and texts that were not given are left out.
    expectJson(urls.get(), R"({
        "http://h.example/a": {"targetspeed":100,"originurl":"http://o/","originonly":true,"delayhttp":3,
                               "sequential":true,"cookiestring":"c=1","basicauth":"b","queryauth":"q",
                               "autopause":9,"resumeurl":"http://r/","resumefilename":"r.bin","urlSetId":5,
                               "resetdownload":false,"checkcontentmd5":true,"wait":true},
        "http://h.example/b": {"originonly":false,"sequential":false,"urlSetId":5,"resetdownload":false,
                               "checkcontentmd5":false,"wait":false}})");

    // Again, with other options: one member, with the second call's options.
    expectReply(*api("function=registerUrl&urlSetId=5&url=http://h.example/a&sequential"), R"({"result":null})");
    // Registering the URL again replaces its options and does not merge them: targetspeed,
    // originurl and the other values of the first call are gone, and the set still has two URLs.
    urls = registered("5");
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->size(), 2u);
    expectJson(urls->get("http://h.example/a"), R"({"originonly":false,"sequential":true,"urlSetId":5,
        "resetdownload":false,"checkcontentmd5":false,"wait":false})");
    EXPECT_EQ(downloadRequests.findRequest("5")->getKey(), "5");
}

// A reset of a file that the engine is writing leaves the file alone and registers nothing; a reset
// of a file nobody holds deletes it with its record.
TEST_F(CLIAPIRequestUrlSetsTest, ResetDownloadRemovesTheRecordBeforeItsFile) {
    const std::string url = "http://h.example/movie.mp4";
    const std::string partial = client.dir.path() + "/movie.mp4";
    client.dir.write("movie.mp4", "partial data");
    auto record = addRecord(url);
    record->setString(QBFileAttributes::PATH, partial);
    // The same query is sent twice; only the hold on the record differs between the two calls.
    const std::string query = "function=registerUrl&urlSetId=9&resetdownload&url=" + url;

    {
        // The engine's hold on the record.
        auto engineHold = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        // Drops the test's own handle, so that engineHold is the only hold during the call and
        // none is left after the block.
        record.reset();
        // An empty object, not a null result, is the reply when the record is in use. File and
        // record stay, and set 9 is not registered.
        expectReply(*api(query), "{}");
        EXPECT_TRUE(QBFileExists(partial));
        EXPECT_TRUE(client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url)));
        EXPECT_FALSE(downloadRequests.findRequest("9"));
        EXPECT_TRUE(log.contains("File '0:" + url + "' requested for reset but usecount is not 0."));
    }

    // The block has ended and nobody holds the record, so the same call now deletes the file and
    // the record and then registers the URL.
    expectReply(*api(query), R"({"result":null})");
    EXPECT_FALSE(QBFileExists(partial));
    EXPECT_FALSE(client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url)));
    EXPECT_TRUE(log.contains("deleting file " + partial));
    EXPECT_TRUE(downloadRequests.findRequest("9"));
}

// A reset is the owner's: root's download placed in root's folder is not reset for a call from
// another account, nor from a caller whose account is unknown (refused, its record and partial
// file stay, nothing is registered); root's own call removes both.
TEST_F(CLIAPIRequestUrlSetsTest, ResetDownloadRemovesTheFileOnlyWithTheCallersRights) {
    const struct passwd* nobody = ::getpwnam("nobody");
    // Only root can make a download of root's and call as someone else. getpwnam gives null where
    // the account does not exist.
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const std::string url = "http://h.example/movie.mp4";
    const std::string partial = client.dir.path() + "/movie.mp4";
    // Other accounts may enter and read the folder but not write to it.
    ASSERT_EQ(::chmod(client.dir.path().c_str(), 0755), 0);
    // The order matters: the two refused callers leave the record in place for the next row, and
    // root, who removes it, comes last.
    const struct {
        const char* name;
        CLICaller caller;
        bool removed;
    } cases[] = {
        {"another account", CLICaller::ofUser(nobody->pw_uid), false},
        {"an unknown account", CLICaller(), false},
        {"root, whose download it is", CLICaller::ofUser(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.dir.write("movie.mp4", "partial data");
        // The record is made in the first row and found again in the later ones, because a refusal
        // keeps it. Its handle ends with this block; if it were still held, root's reset would
        // fail as in use.
        if (!client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url))) {
            auto record = addRecord(url);
            record->setString(QBFileAttributes::PATH, partial);
            // Replaces the owner that addRecord wrote with root, named outright.
            CLIActAsOwner::setOwner(*record, CLICaller::ofUser(0));
        }
        // makeCall hands m_caller to the request, so it has to be set before api() is called.
        m_caller = c.caller;
        expectReply(*api("function=registerUrl&urlSetId=9&resetdownload&url=" + url),
                    c.removed ? R"({"result":null})"
                              : R"({"result":"Permission denied. The download is another account's."})");
        // File, record and registration must agree: either the reset did everything or it did
        // nothing.
        EXPECT_EQ(QBFileExists(partial), !c.removed);
        EXPECT_EQ(client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url)) != nullptr, !c.removed);
        EXPECT_EQ(downloadRequests.findRequest("9") != nullptr, c.removed);
    }
}

// A reset of a finished download forgets the record but leaves the finished file on disk, unlike
// the partial file in the tests above.
TEST_F(CLIAPIRequestUrlSetsTest, ResetDownloadKeepsTheFileOfACompleteDownload) {
    const std::string url = "http://h.example/done.mp4";
    const std::string done = client.dir.path() + "/done.mp4";
    client.dir.write("done.mp4", "all of it");
    {
        // The handle ends with the block, so the record is not in use when the reset comes.
        auto record = addRecord(url);
        record->setString(QBFileAttributes::PATH, done);
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        // States are shared objects compared by address. The check makes sure that the status text
        // really put the record in the complete state before the call.
        ASSERT_EQ(&record->getState(), &QBFileState::S_COMPLETE);
    }
    expectReply(*api("function=registerUrl&urlSetId=9&resetdownload&url=" + url), R"({"result":null})");
    EXPECT_TRUE(QBFileExists(done));
    EXPECT_FALSE(client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url)));
}

// ---- getUrlSet ----

TEST_F(CLIAPIRequestUrlSetsTest, GetUrlSetListsTheUrlsOfFilesCarryingTheId) {
    // Id 12 is on two records and id 3 only on the first, so the replies differ for sets that
    // share a file.
    addRecord("http://h.example/b", {3, 12});
    addRecord("http://h.example/a", {12});
    addRecord("http://h.example/c", {4});
    // Set 77 exists only as a registration. It is still unknown to getUrlSet, which looks at the
    // ids on file records.
    expectReply(*api("function=registerUrl&urlSetId=77&url=http://h.example/d"), R"({"result":null})");
    // Id 0 gets the same reply as an unknown id, but through a check of its own that leaves a log
    // line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"({"result":"No urlSetId"})"},
        {"&urlSetId=77", R"({"result":"Unknown urlSetId"})"},
        {"&urlSetId=0", R"({"result":"Unknown urlSetId"})"},
        {"&urlSetId=12", R"({"urls":["http://h.example/a","http://h.example/b"]})"},
        {"&urlSetId=3", R"({"urls":["http://h.example/b"]})"},
    };
    for (const auto& [query, reply] : cases) {
        SCOPED_TRACE(query);
        expectReply(*api("function=getUrlSet" + query), reply);
    }
    EXPECT_TRUE(log.contains("Asked for URL_SET_ID 0, not returning any files."));
}

// ---- closeUrlSet ----

TEST_F(CLIAPIRequestUrlSetsTest, CloseWithSaveAsAsksOnlyForUrlsWithoutAKnownPath) {
    // The four URLs of the set are one with a valid path, one paused, one with a plain record and
    // one with no record at all. Only the last two should lead to a question.
    addRecord("http://h.example/valid")->setBool(QBFileAttributes::VALID_PATH, true);
    {
        auto paused = addRecord("http://h.example/paused");
        paused->setString(QBFileAttributes::STATUS, "PAUSED");
    }
    addRecord("http://h.example/waiting");
    for (const char* url : {"valid", "paused", "waiting", "new"}) {
        expectReply(*api(std::string("function=registerUrl&urlSetId=31&url=http://h.example/") + url),
                    R"({"result":null})");
    }

    expectReply(*api("function=closeUrlSet"), R"({"result":"No urlSetId"})");
    // Without saveas the close changes nothing that can be seen: no command is posted and the
    // registration stays.
    expectReply(*api("function=closeUrlSet&urlSetId=31"), "{}");
    EXPECT_TRUE(saveAsCommands().empty());
    EXPECT_TRUE(registered("31"));

    // With saveas one command covers the whole set. Its msg is a JSON object with the URLs as
    // member names, here waiting and new.
    expectReply(*api("function=closeUrlSet&urlSetId=31&saveas"), "{}");
    std::vector<QBData> commands = saveAsCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].getValue("cid"), "0");
    EXPECT_EQ(commands[0].getValue("urlsetid"), "31");
    auto message = qbtest::parse(commands[0].getValue("msg"));
    ASSERT_TRUE(message && message->isObject());
    EXPECT_EQ(message->asObject()->size(), 2u);
    EXPECT_TRUE(message->asObject()->contains("http://h.example/waiting"));
    EXPECT_TRUE(message->asObject()->contains("http://h.example/new"));
    // Once the dialogue is asked for, the bridge reports it as pending and the registration is
    // gone.
    EXPECT_TRUE(gui.isSaveAsPending(31));
    EXPECT_FALSE(registered("31"));

    log.clear();
    // Closing the set again still replies with an empty object; only the log tells that nothing
    // was registered, and no second dialogue is asked for.
    expectReply(*api("function=closeUrlSet&urlSetId=31&saveas"), "{}");
    EXPECT_TRUE(log.contains("URL not registered with UrlSetId 31"));
    EXPECT_TRUE(saveAsCommands().empty());
}

// Set 40 has nothing to ask about. Sets 41 and 42 each contain a new URL that would open a
// dialogue by itself, but one file waiting for a reset holds back the whole set.
TEST_F(CLIAPIRequestUrlSetsTest, CloseWithSaveAsOpensNoDialogueWhenPathsAreKnownOrAFileWaitsForReset) {
    addRecord("http://h.example/valid")->setBool(QBFileAttributes::VALID_PATH, true);
    addRecord("http://h.example/reset")->setBool(QBFileAttributes::RESET_DOWNLOAD, true);
    // A file that vanished from disk: the check re-creates its record, which then waits for a reset.
    addRecord("http://h.example/vanished")->setString(QBFileAttributes::PATH, client.dir.path() + "/gone.mp4");
    expectReply(*api("function=registerUrl&urlSetId=40&url=http://h.example/valid"), R"({"result":null})");
    expectReply(*api("function=registerUrl&urlSetId=41&url=http://h.example/reset"), R"({"result":null})");
    expectReply(*api("function=registerUrl&urlSetId=41&url=http://h.example/new"), R"({"result":null})");
    expectReply(*api("function=registerUrl&urlSetId=42&url=http://h.example/vanished"), R"({"result":null})");
    expectReply(*api("function=registerUrl&urlSetId=42&url=http://h.example/new"), R"({"result":null})");
    for (const char* id : {"40", "41", "42"}) {
        SCOPED_TRACE(id);
        expectReply(*api(std::string("function=closeUrlSet&saveas&urlSetId=") + id), "{}");
        EXPECT_TRUE(saveAsCommands().empty());
        // The registration has to survive, so that the set can be closed again later.
        EXPECT_TRUE(registered(id));
        EXPECT_FALSE(gui.isSaveAsPending(QBStringToInt64(id)));
    }
    // The record found under the same key now carries RESET_DOWNLOAD, which the test never set on
    // it: it comes from the check made during the close.
    auto recreated = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, "http://h.example/vanished"));
    ASSERT_TRUE(recreated);
    EXPECT_TRUE(recreated->test(QBFileAttributes::RESET_DOWNLOAD));
}

// A registration that someone else still holds stays after its dialogue opened; a later close
// removes it.
TEST_F(CLIAPIRequestUrlSetsTest, ARegistrationInUseOutlivesItsDialogue) {
    expectReply(*api("function=registerUrl&urlSetId=50&url=http://h.example/x"), R"({"result":null})");
    {
        // This handle keeps the registration in use during the first close. The dialogue is still
        // asked for, but the removal is left out.
        auto holder = downloadRequests.findRequest("50");
        expectReply(*api("function=closeUrlSet&saveas&urlSetId=50"), "{}");
        EXPECT_EQ(saveAsCommands().size(), 1u);
        EXPECT_TRUE(registered("50"));
    }
    // The holder is gone with its block. This close asks for a dialogue once more, since the set
    // is still registered, and then removes it. The earlier command was already drained, so the
    // count of one is for this call alone.
    expectReply(*api("function=closeUrlSet&saveas&urlSetId=50"), "{}");
    EXPECT_EQ(saveAsCommands().size(), 1u);
    EXPECT_FALSE(registered("50"));
}

}  // namespace
