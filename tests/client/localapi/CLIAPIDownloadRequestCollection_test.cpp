/*
 * Checks how a collection of download requests keeps its entries in memory and in a state file.
 * One test writes a collection out through QBPersistentData and reads it into a second one,
 * another loads a handwritten file with good and bad entries, and the last removes requests while
 * handles to them are still held. The fixture gives each test its own temporary directory, log
 * capture and empty collection, so the tests share no state file or entries.
 */
#include "CLIAPIDownloadRequestCollection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBPersistentData.h"
#include "QBTestJson.h"
#include "QBTestTempDir.h"

namespace {

using Request = CLIAPIDownloadRequestCollection::Request;

// Hands back a raw pointer that the caller must pass on; the tests give it straight to
// setUrlOptions and never delete it.
QBJsonObject* options(const std::string& json) {
    return qbtest::parseObject(json);
}

class CLIAPIDownloadRequestCollectionTest : public testing::Test {
protected:
    CLIAPIDownloadRequestCollectionTest() { QBLog::channelConfig().setFilterFromString("*,*"); }

    std::string journalPath() const { return dir.path() + "/state.json"; }
    // The map holds the address of the collection, so the collection has to outlive the
    // QBPersistentData built from it.
    QBPersistentData::PersistableMap map(CLIAPIDownloadRequestCollection& collection) {
        return {{CLIAPIDownloadRequestCollection::PERSISTED_LABEL, &collection}};
    }

    QBTestTempDir dir;
    QBLogCapture log;
    CLIAPIDownloadRequestCollection requests;
};

// Registrations saved under "downloadrequests" come back after a restart, with every URL's options.
TEST_F(CLIAPIDownloadRequestCollectionTest, RegistrationsSurviveARestartThroughTheStateFile) {
    Request request = requests.findOrCreateRequest("12345");
    ASSERT_TRUE(request);
    EXPECT_EQ(requests.findOrCreateRequest("12345"), request);
    request->setUrlOptions("http://a.example/1", options(R"({"urlSetId":12345,"wait":true})"));
    request->setUrlOptions("http://a.example/2", options(R"({"urlSetId":12345,"wait":false})"));
    // The second call for the same URL takes the place of the first: wait goes from true to false,
    // originurl appears, and the request still has two URLs.
    request->setUrlOptions("http://a.example/1", options(R"({"urlSetId":12345,"wait":false,"originurl":"o"})"));
    QBPersistentData writer(map(requests), journalPath());
    ASSERT_TRUE(writer.saveAll());

    // A separate collection and reader share nothing with the first pair but the file, so what is
    // found here must have come from disk.
    CLIAPIDownloadRequestCollection restarted;
    QBPersistentData reader(map(restarted), journalPath());
    reader.load();
    ASSERT_EQ(restarted.size(), 1u);
    Request loaded = restarted.findRequest("12345");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getKey(), "12345");
    auto urls = loaded->copyUrls();
    ASSERT_TRUE(urls);
    auto expected = qbtest::parse(R"({"http://a.example/1":{"urlSetId":12345,"wait":false,"originurl":"o"},
                                      "http://a.example/2":{"urlSetId":12345,"wait":false}})");
    EXPECT_TRUE(urls->equals(expected.get())) << urls->serialize(-1);
    EXPECT_FALSE(restarted.findRequest("999"));
}

// A state file entry that is not a usable request is dropped with its warning; the others load.
TEST_F(CLIAPIDownloadRequestCollectionTest, ImportDropsEntriesThatAreNotRequests) {
    struct Case {
        std::string key;
        std::string entry;
        std::string warning;  // "" for an entry that loads
    };
    // An empty urls object still loads. In case 6 one value that is not an object drops the whole
    // request, including its good URL.
    const std::vector<Case> cases = {
        {"1", R"({"urlsetid":"1","urls":{"http://h/a":{"wait":true}}})", ""},
        {"2", R"({"urlsetid":"2","urls":{}})", ""},
        {"3", R"({"urlsetid":"3"})", "Not importing request. \"urls\" object not found."},
        {"4", R"({"urls":{"http://h/a":{}}})", "Not importing request. \"urlsetid\" not found."},
        {"5", R"({"urlsetid":"5","urls":[1]})", "Not importing request. Not a valid QBJsonObject."},
        {"6", R"({"urlsetid":"6","urls":{"http://h/a":{},"http://h/b":"x"}})",
         "Not importing request. Not a valid QBJsonObject."},
    };
    std::string entries;
    for (const Case& c : cases) {
        entries += (entries.empty() ? "" : ",") + ("\"" + c.key + "\":" + c.entry);
    }
    dir.write("state.json", R"({"updates":{"downloadrequests":{)" + entries + "}}}\n");
    QBPersistentData reader(map(requests), journalPath());
    reader.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(static_cast<bool>(requests.findRequest(c.key)), c.warning.empty());
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
    // Cases 1 and 2 are the entries that load.
    EXPECT_EQ(requests.size(), 2u);
}

// A request that someone else still holds is not removed; a request whose entry was replaced
// counts as gone and the new entry stays.
TEST_F(CLIAPIDownloadRequestCollectionTest, RemovalRespectsOtherHoldersAndReplacedEntries) {
    Request request = requests.findOrCreateRequest("7");
    Request other = requests.findRequest("7");
    EXPECT_FALSE(requests.removeDownloadRequest(request));
    EXPECT_TRUE(request);
    EXPECT_TRUE(requests.findRequest("7"));
    // The three holders are request, other and the collection's own entry.
    EXPECT_TRUE(log.contains("Unable to delete request with key 7, use count = 3"));

    other.reset();
    // Now just the caller and the collection hold it, so removal succeeds and also clears the
    // caller's handle.
    EXPECT_TRUE(requests.removeDownloadRequest(request));
    EXPECT_FALSE(request);
    EXPECT_FALSE(requests.findRequest("7"));

    // Holding stale keeps the old object alive after its entry is gone, so the next
    // findOrCreateRequest builds a second object under the same key.
    Request stale = requests.findOrCreateRequest("8");
    requests.remove("8");
    Request fresh = requests.findOrCreateRequest("8");
    ASSERT_NE(stale, fresh);
    EXPECT_TRUE(requests.removeDownloadRequest(stale));
    EXPECT_FALSE(stale);
    EXPECT_TRUE(log.contains("Unknown race, request with key 8 not available for deletion."));
    EXPECT_EQ(requests.findRequest("8"), fresh);
}

}  // namespace
