// The engine's peer searches: the search messages of both mechanisms, the late results of a
// master version, and the checks a SEARCHRESULT passes before its File sees it.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

using Record = CLIFileAttributes;

// A bare run of JSON members without braces, to be spliced after a comma into a record's text.
// Tests below rely on its "v1" and "m1": a result reaches this record's File by the first and its
// download by the second.
constexpr const char* kNewMembers =
    R"("newDownloadMechanism": true, "integritySignature": "sig", "integrityVersion": "v1", "size": 4096,
       "integrityMasterVersion": "m1", "transId": 42, "apiVersion": "3")";

// Joins the engine fixture with a log capture, because many refusals here show only in a logged
// message. The usual path is post() to queue a message, pass() to let the engine handle it, then a
// look at the log, the record or the sent messages.
class CLIPeerSearchTest : public testing::Test, public CLIEngineFixture {
protected:
    // The filter belongs to the process-wide log configuration, not to the fixture, so the
    // destructor has to put it back to empty. The two download channels are opened in full because
    // the expected messages are not all warnings.
    CLIPeerSearchTest() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FILE,*");
    }
    ~CLIPeerSearchTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Adds a WAITING record of customer 7 to the client. The leading comma is written only when
    // there are extra members, as a dangling one would spoil the JSON. The path is a.bin in the
    // test directory whatever URL is given.
    std::shared_ptr<Record> record(const std::string& members,
                                   const std::string& url = "http://127.0.0.1/a.bin") {
        return addRecord(R"({"cid": 7, "url": ")" + url + R"(", "status": "WAITING", "path": ")" +
                         client.dir.path() + R"(/a.bin")" + (members.empty() ? "" : ", " + members) + "}");
    }
    // Builds a new-style result: the fragment's version travels as FileId and the master version
    // as FileSubId. The single token matches a single address; an empty address list makes a
    // result without peers.
    static QBData searchResult2(const std::string& version, const std::string& master,
                                const std::string& addresses) {
        QBData message("QBP/1.0 CN_CLI_SEARCHRESULT2");
        message.setValue("FileId", version);
        message.setValue("FileSubId", master);
        message.setValue("AddressList", addresses);
        message.setValue("TokenList", "1");
        return message;
    }

    QBLogCapture log;
};

// ---- Search messages ----

TEST_F(CLIPeerSearchTest, SearchMessagesCarryTheHeadersOfTheirMechanism) {
    // Stands for a header that must be missing, which is not the same as one present with an empty
    // value.
    const std::string absent = "<absent>";
    struct Case {
        const char* name;
        std::string members;
        bool megaReady;  // Mega port, enablefennic and the given Mega address
        std::string megaAddress;
        std::map<std::string, std::string> headers;  // value, or absent
        bool originOnlyWarning;
        // The old mechanism counts its searches in the record, so 3 becomes 4; the new one leaves
        // the counter at 0.
        int64_t searchesAfter;
    };
    // Each row names only the headers it cares about. "Initial" goes out with an old record that
    // has not searched yet and is missing at three earlier searches. Origin only turns the
    // requested 5 results into 0 in both mechanisms, but just the new one warns about it.
    const Case cases[] = {
        {"old, first search",
         R"("appName": "old")",
         false,
         "",
         {{"CustomerID", "7"},
          {"Url", "http://127.0.0.1/a.bin"},
          {"Initial", "1"},
          {"Auth", absent},
          {"NumResults", "5"},
          {"Mega", absent},
          {"FileId", absent}},
         false,
         1},
        {"old, later search with a token",
         R"("searches": 3, "authToken": "tok")",
         false,
         "",
         {{"Initial", absent}, {"Auth", "tok"}, {"NumResults", "5"}},
         false,
         4},
        {"old, origin only", R"("originOnly": true)", false, "", {{"NumResults", "0"}}, false, 1},
        {"new",
         kNewMembers,
         false,
         "",
         {{"CustomerID", absent},
          {"Url", absent},
          {"Initial", absent},
          {"IntegritySig", "sig"},
          {"FileId", "v1"},
          {"FileSize", "4096"},
          {"FileSubId", "m1"},
          {"NumResults", "5"},
          {"TransId", "42"},
          {"ApiVersion", "3"}},
         false,
         0},
        {"new, origin only",
         std::string(kNewMembers) + R"(, "originOnly": true)",
         false,
         "",
         {{"NumResults", "0"}},
         true,
         0},
        {"new, Mega ready", kNewMembers, true, "g(lan:udp:127.0.0.1:4000)", {{"Mega", "1"}}, false, 0},
        {"new, Mega address firewalled",
         kNewMembers,
         true,
         "g(lan:udp:127.0.0.1:4000;fw:udp:127.0.0.2:4000)",
         {{"Mega", absent}},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so the search counter and the application name start from
        // that row's members and not from the previous search.
        auto rec = client.makeRecord(R"({"cid": 7, "url": "http://127.0.0.1/a.bin", "status": "WAITING")" +
                                     (c.members.empty() ? "" : ", " + c.members) + "}");
        // Port, switch and address are set together. The firewalled row has the first two just as
        // the ready row does, so its missing Mega header comes from the "fw" part of the address
        // alone.
        engine.assumeMegaPortForTest(c.megaReady);
        client.configuration.setBool(CLIConfig::enablefennic.toString(), c.megaReady);
        client.globalData.setString(CLIGlobalData::MEGA_ADDRESS, c.megaAddress);
        log.clear();
        engine.sendSearch(5, "app2", rec);
        // Reading the sent messages also has to empty the queue: the loop expects exactly one
        // message in each round, not a growing number.
        const std::vector<QBData> sent = sentToOnlineManager();
        // An assertion that stops the test, since sent[0] is read right after it.
        ASSERT_EQ(sent.size(), 1u);
        const bool newMechanism = rec->test(Record::NEW_DOWNLOAD_MECHANISM);
        EXPECT_EQ(sent[0].getMethod(), newMechanism ? "QBP/1.0 CLI_CN_SEARCH2" : "QBP/1.0 CLI_CN_SEARCH");
        for (const auto& [name, value] : c.headers) {
            if (value == absent) {
                EXPECT_FALSE(sent[0].hasKey(name)) << name;
            } else {
                EXPECT_EQ(sent[0].getValue(name), value) << name;
            }
        }
        EXPECT_EQ(log.contains("but looking for 0 results due to origin only"), c.originOnlyWarning);
        EXPECT_EQ(rec->calc64(Record::SEARCHES), c.searchesAfter);
        // Only the old mechanism takes the application name.
        EXPECT_EQ(rec->getString(Record::APP_NAME), newMechanism ? "" : "app2");
        EXPECT_TRUE(log.contains("Queued SEARCH for 'http://127.0.0.1/a.bin'"));
    }
}

TEST_F(CLIPeerSearchTest, NewMechanismSearchWithoutIntegrityDataIsNotSent) {
    // The record has a version but no signature, master version or size, so the search is dropped
    // before the message is queued and logged.
    auto rec = client.makeRecord(
        R"({"cid": 7, "url": "http://127.0.0.1/a.bin", "newDownloadMechanism": true, "integrityVersion": "v1"})");
    engine.sendSearch(5, "", rec);
    EXPECT_TRUE(sentToOnlineManager().empty());
    EXPECT_FALSE(log.contains("Queued SEARCH"));
}

// Follows a DOWNLOAD command to the search it causes. The result count comes from the global
// maximum of sources, 12 here, where the tests that call sendSearch() pass the number themselves.
TEST_F(CLIPeerSearchTest, DownloadOfTheOldMechanismSendsItsFirstSearch) {
    start();
    goOnline();
    client.globalData.setInt64(CLIGlobalData::MAX_SOURCES, 12);
    client.dir.write("a.bin", "");
    auto rec = record("");
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: http://127.0.0.1/a.bin\r\nAppName: player\r\n\r\n");
    pass();
    std::vector<QBData> searches;
    // The online manager may have been sent other messages since goOnline(), so only the searches
    // are picked out and counted.
    for (const QBData& message : sentToOnlineManager()) {
        if (message.getMethod() == "QBP/1.0 CLI_CN_SEARCH") {
            searches.push_back(message);
        }
    }
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].getValue("NumResults"), "12");
    EXPECT_EQ(searches[0].getValue("Initial"), "1");
    EXPECT_EQ(rec->getString(Record::APP_NAME), "player");
    EXPECT_EQ(engine.getFileCount(), 0u);  // the File comes with the result
}

// ---- Late results ----

TEST_F(CLIPeerSearchTest, LateResultsAreKeptOnePerMasterVersionUntilTheyExpire) {
    // The clock moves only when the test moves it, which lets the expiry below be checked to the
    // microsecond.
    QBTimeTestClock clock(1000000000);
    start();
    // Nobody downloads m1: a result with peers is stored, an empty one is not.
    post(searchResult2("v9", "m1", ""));
    pass();
    EXPECT_EQ(engine.getLateSearchResultCount(), 0u);
    EXPECT_TRUE(log.contains("Not storing late search result for master version 'm1' because it is empty."));

    // Three results in one pass leave two entries: the second result for m1 replaces the first,
    // and m2 has its own. The lookup for m1 therefore finds one message, with the address list
    // "second".
    post(searchResult2("v9", "m1", "first"));
    post(searchResult2("v9", "m1", "second"));
    post(searchResult2("v9", "m2", "other"));
    pass();
    EXPECT_EQ(engine.getLateSearchResultCount(), 2u);
    std::list<QBData> found;
    ASSERT_TRUE(engine.lookupStoredLateSearchResult("m1", found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().getValue("AddressList"), "second");

    // 2500 ms by default: alive at the limit, gone after it.
    clock.advanceUsec(2500 * 1000);
    EXPECT_TRUE(engine.lookupStoredLateSearchResult("m1", found));
    // The age is now 2,500,001 microseconds against a limit of 2,500,000. The lookup refuses the
    // entry but does not remove it, so the count stays at 2.
    clock.advanceUsec(1);
    EXPECT_FALSE(engine.lookupStoredLateSearchResult("m1", found));
    EXPECT_EQ(engine.getLateSearchResultCount(), 2u);  // until a cleanup runs
    // The name matches neither m1 nor m2, yet both entries go: a cleanup sweeps out what has
    // expired, whichever master version it is called for.
    engine.cleanupStoredLateSearchResult("unrelated");
    EXPECT_EQ(engine.getLateSearchResultCount(), 0u);

    // Switched off: nothing is stored.
    client.configuration.setBool(CLIConfig::DisableStoredLateSearchResults.toString(), true);
    post(searchResult2("v9", "m1", "third"));
    pass();
    EXPECT_EQ(engine.getLateSearchResultCount(), 0u);
    EXPECT_TRUE(log.contains("Not trying to store late search result for master version 'm1'."));
}

// Walks one File through the three places a result can go: the File of its exact version, a
// running download of its master version, or the store. The search count of the File shows each
// delivery.
TEST_F(CLIPeerSearchTest, ResultsReachTheFileOfTheirVersionOrWaitForTheNextSearchOfTheirMaster) {
    QBTimeTestClock clock(1000000000);
    start();
    auto rec = record(kNewMembers);
    // The engine takes ownership in addFile(), so the raw pointer is fetched before the move. It
    // stays usable only while the engine keeps the File.
    auto owned = std::make_unique<CLIEngineFakeFile>(client, engine, rec);
    CLIEngineFakeFile* file = owned.get();
    ASSERT_TRUE(engine.addFile(rec->getKey(), std::move(owned)));

    // The File of the version takes the result at once.
    post(searchResult2("v1", "m1", ""));
    pass();
    EXPECT_EQ(file->getSearchCount(), 1);
    EXPECT_TRUE(log.contains("Got file for URL 'http://127.0.0.1/a.bin' in CN_CLI_SEARCHRESULT2"));

    // A result of another fragment of the stream goes to the running download of the master
    // version once the record downloads.
    rec->getStateGuard().transition(QBFileState::S_DOWNLOADING);
    post(searchResult2("v2", "m1", "peer"));
    pass();
    EXPECT_EQ(file->getSearchCount(), 2);
    EXPECT_EQ(engine.getLateSearchResultCount(), 0u);

    // With no download of m3 it is stored, and the next search of an m3 download uses it up.
    post(searchResult2("v3", "m3", "peer"));
    pass();
    ASSERT_EQ(engine.getLateSearchResultCount(), 1u);
    // Turns the running download into one of m3, so the result stored a moment ago now fits it.
    rec->setString(Record::INTEGRITY_MASTER_VERSION, "m3");
    // sendSearch() hands the stored result to the File at once, within the call and without a
    // pass: the count goes from 2 to 3 and the store is empty again.
    engine.sendSearch(4, "", rec);
    EXPECT_EQ(file->getSearchCount(), 3);
    EXPECT_EQ(engine.getLateSearchResultCount(), 0u);
    EXPECT_TRUE(log.contains("Found 1 stored search result(s) for master version 'm3'."));
}

// ---- SEARCHRESULT ----

TEST_F(CLIPeerSearchTest, SearchResultIsCheckedInOrderBeforeAFileIsOpened) {
    start();
    // Forty hexadecimal digits pass as a valid MetadataHash, so the row using it fails on the
    // missing size and not on the hash.
    const std::string hash(40, 'a');
    client.dir.write("a.bin", "");
    record("");
    record(R"("searchBlackout": true)", "http://127.0.0.1/blackout.bin");
    // Added directly because record() always writes a path, and this record must have none.
    addRecord(R"({"cid": 7, "url": "http://127.0.0.1/nopath.bin", "status": "WAITING"})");
    struct Case {
        const char* name;
        std::string headers;
        std::string logged;
    };
    // The rows follow the order of the checks: customer id, URL, hash and size, record, path,
    // blackout. A row must satisfy the checks before its own, or another message would be logged.
    // Hash and size are accepted only as a pair; a missing size is reported as '0'.
    const Case cases[] = {
        {"customer id 0", "CustomerID: 0\r\nUrl: http://127.0.0.1/a.bin",
         "but CID '0' out of range, ignoring."},
        {"invalid URL", "CustomerID: 7\r\nUrl: ftp://127.0.0.1/a.bin",
         "but invalid URL 'ftp://127.0.0.1/a.bin'"},
        {"bad hash", "CustomerID: 7\r\nUrl: http://127.0.0.1/a.bin\r\nMetadataHash: xyz",
         "with invalid MetadataHash 'xyz', ignoring."},
        {"hash without size", "CustomerID: 7\r\nUrl: http://127.0.0.1/a.bin\r\nMetadataHash: " + hash,
         "with valid MetadataHash, but invalid file size '0', ignoring."},
        {"size without hash", "CustomerID: 7\r\nUrl: http://127.0.0.1/a.bin\r\nFileSize: 10",
         "with valid file size but missing MetadataHash, ignoring."},
        {"no record", "CustomerID: 7\r\nUrl: http://127.0.0.1/none.bin",
         "but no CLIFileAttributes, ignoring."},
        {"no path", "CustomerID: 7\r\nUrl: http://127.0.0.1/nopath.bin", "when there is no path set"},
        {"blackout", "CustomerID: 7\r\nUrl: http://127.0.0.1/blackout.bin", "in search blackout."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is searched as a whole, so without clearing it a message of an earlier row
        // could satisfy this one.
        log.clear();
        post("QBP/1.0 SEARCHRESULT\r\n" + c.headers + "\r\n\r\n");
        pass();
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(engine.getFileCount(), 0u);
    }

    // Neither hash nor size passes, and the File takes the result.
    log.clear();
    // A FileSize of 0 counts as no size, so it needs no hash, while the 10 in the table was
    // refused without one. The URL is the same as in those rows.
    post("QBP/1.0 SEARCHRESULT\r\nCustomerID: 7\r\nUrl: http://127.0.0.1/a.bin\r\nFileSize: 0\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Got file for '7:http://127.0.0.1/a.bin' in SEARCHRESULT."));
}

TEST_F(CLIPeerSearchTest, SearchResultDeletesAnInvalidDomainAndStoresTheStartTime) {
    start();
    auto deleted = record("", "http://127.0.0.1/d.bin");
    post(
        "QBP/1.0 SEARCHRESULT\r\nCustomerID: 7\r\nUrl: http://127.0.0.1/d.bin\r\nInvalidDomain: "
        "true\r\n\r\n");
    auto blackout = record(R"("searchBlackout": true)", "http://127.0.0.1/b.bin");
    // The start time is taken before the blackout stops the result.
    post("QBP/1.0 SEARCHRESULT\r\nCustomerID: 7\r\nUrl: http://127.0.0.1/b.bin\r\nStartTime: 12.5\r\n\r\n");
    // One pass handles both queued results.
    pass();
    EXPECT_TRUE(deleted->test(Record::DELETE));
    EXPECT_TRUE(log.contains("with InvalidDomain set. This should never happen. Deleting the file."));
    EXPECT_DOUBLE_EQ(blackout->getData().getDouble(Record::START_TIME.toString()), 12.5);

    // A start time that is no number does not leave the old one in place: the field held 12.5 and
    // reads as 0.0 afterwards.
    post("QBP/1.0 SEARCHRESULT\r\nCustomerID: 7\r\nUrl: http://127.0.0.1/b.bin\r\nStartTime: abc\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Couldn't deserialize StartTime as a double."));
    EXPECT_DOUBLE_EQ(blackout->getData().getDouble(Record::START_TIME.toString()), 0.0);
    EXPECT_EQ(engine.getFileCount(), 0u);
}

}  // namespace
