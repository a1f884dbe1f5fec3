/*
 * Loads file records from JSON, saves them back and looks them up by file key, with the log
 * captured to see which steps warn. Loading drops records without a known status and moves a
 * record upgraded from customer id N to the key and cid of id 0; saving moves it back. Both moves
 * need the target key to be free, and a record that cannot move stays where it is. Lookup has to
 * match this: a key of id N that finds nothing is tried again under id 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QBFileAttributes.h"
#include "QBFileCollection.h"
#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"

namespace {

using qbtest::parse;
using qbtest::parseObject;

// Sorted, so the comparisons do not depend on the order in which getKeys gives the keys.
std::vector<std::string> sortedKeys(QBFileCollection& files) {
    std::vector<std::string> keys;
    files.getKeys(keys);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A missing status has a message of its own; a value of another type, in the wrong case or naming
// no state is reported as S_UNKNOWN. SEARCHING is kept, although an export shows it as an empty
// string.
TEST(QBFileCollectionTest, ImportDropsRecordsWithoutAKnownStatus) {
    struct Case {
        const char* record;
        bool kept;
        const char* message;  // "" when kept
    };
    const Case cases[] = {
        {R"({"url":"u"})", false,
         "Importing file with no status! URL: 1:u, value: {\"url\":\"u\"}. Deleting this file."},
        {R"({"status":"UNKNOWN"})", false,
         "Importing file with S_UNKNOWN status! URL: 1:u, value: {\"status\":\"UNKNOWN\"}. Deleting this "
         "file."},
        {R"({"status":"BOGUS"})", false,
         "Importing file with S_UNKNOWN status! URL: 1:u, value: {\"status\":\"BOGUS\"}. Deleting this "
         "file."},
        {R"({"status":"complete"})", false, "Importing file with S_UNKNOWN status! URL: 1:u"},
        {R"({"status":4})", false,
         "Importing file with S_UNKNOWN status! URL: 1:u, value: {\"status\":4}. Deleting this file."},
        {R"({"status":null})", false, "Importing file with S_UNKNOWN status! URL: 1:u"},
        {R"({"status":"SEARCHING"})", true, ""},
        {R"({"status":"COMPLETE"})", true, ""},
        {R"({"status":"NOTFOUND"})", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        QBFileCollection files;
        QBLogCapture capture;
        // The second record is good in each case, so a bad one must cost only itself.
        files.loadJson(parseObject(std::string(R"({"1:u":)") + c.record + R"(,"2:w":{"status":"PAUSED"}})"));
        EXPECT_EQ(files.get("1:u") != nullptr, c.kept);
        EXPECT_NE(files.get("2:w"), nullptr);  // the other records are imported
        const std::string message = c.message;
        if (!message.empty()) {
            EXPECT_TRUE(capture.contains(message));
            EXPECT_EQ(capture.count("Importing file with"), 1u);
        } else {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

// A record filed under customer id 0 for customer id N lives in memory under 0 and is saved under N.
TEST(QBFileCollectionTest, CidRemapRoundTripThroughImportAndExport) {
    // The last two do not fit in a key: 2^32 + 5 is saved under 5 and 2^31 + 1 under -2147483647.
    // The way back therefore needs cidUpgradedFrom, which keeps the full id.
    const int64_t ids[] = {5, (int64_t{1} << 32) + 5, (int64_t{1} << 31) + 1};
    for (int64_t id : ids) {
        SCOPED_TRACE(id);
        const std::string savedKey = QBFileAttributes::makeFileKey(id, "http://h/u");
        const std::string idText = std::to_string(id);
        // The record of id 7 has no cidUpgradedFrom, and the one under 8:x has it as a string, not
        // a number; neither is moved.
        const std::string saved = "{\"" + savedKey + R"(":{"status":"COMPLETE","url":"http://h/u","cid":)" +
                                  idText + R"(,"cidUpgradedFrom":)" + idText +
                                  R"(},"7:http://h/v":{"status":"PAUSED","url":"http://h/v","cid":7},)" +
                                  R"("8:x":{"status":"PAUSED","cidUpgradedFrom":"8"}})";
        QBFileCollection files;
        QBLogCapture capture;
        files.loadJson(parseObject(saved));
        EXPECT_EQ(sortedKeys(files), (std::vector<std::string>{"0:http://h/u", "7:http://h/v", "8:x"}));
        auto moved = files.get("0:http://h/u");
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->calc64(QBFileAttributes::CID), 0);
        EXPECT_EQ(moved->calc64(QBFileAttributes::CID_UPGRADED_FROM), id);
        EXPECT_EQ(moved->getKey(), "0:http://h/u");

        std::unique_ptr<QBJsonObject> persisted(files.getPersistedJsonRepresentation());
        // Equality with the input shows that saving restores cid as well as the key.
        EXPECT_TRUE(persisted->equals(parse(saved).get())) << persisted->serialize(-1);
        // Every saved record sits under the key it reports itself.
        for (const auto& [key, item] : *persisted) {
            // This record has neither url nor cid, so it has nothing to build the key 8:x from.
            if (key != "8:x") {
                EXPECT_EQ(QBFileAttributes(item->clone()).getKey(), key);
            }
        }
        EXPECT_TRUE(capture.lines().empty());

        // The saved form loads back to the same records.
        QBFileCollection reloaded;
        reloaded.loadJson(static_cast<QBJsonObject*>(persisted->clone()));
        EXPECT_EQ(sortedKeys(reloaded), sortedKeys(files));
        std::unique_ptr<QBJsonObject> memory(files.getJsonRepresentation());
        std::unique_ptr<QBJsonObject> memoryAgain(reloaded.getJsonRepresentation());
        EXPECT_TRUE(memory->equals(memoryAgain.get()));
    }
}

// Moving 5:u to 0:u would replace the PAUSED record, so the move is skipped whole: the key stays,
// and so does cid 5.
TEST(QBFileCollectionTest, RemapOntoATakenKeyIsSkipped) {
    const std::string saved =
        R"({"5:u":{"status":"COMPLETE","cid":5,"cidUpgradedFrom":5},"0:u":{"status":"PAUSED","cid":0}})";
    QBFileCollection files;
    QBLogCapture capture;
    files.loadJson(parseObject(saved));
    EXPECT_TRUE(
        capture.contains("Collision detected. Downloaded the same URL twice with different CIDs. (5:u, 0:u). "
                         "This shouldn't happen. Skipping remap."));
    EXPECT_EQ(sortedKeys(files), (std::vector<std::string>{"0:u", "5:u"}));
    EXPECT_EQ(files.get("5:u")->calc64(QBFileAttributes::CID), 5);
    EXPECT_EQ(files.get("0:u")->getString(QBFileAttributes::STATUS), "PAUSED");

    // Saving: the record under 0:u that came from 5 cannot go back while 5:u is taken.
    QBFileCollection clash;
    clash.add("0:u", clash.createItem(QBJsonParse(R"({"status":"COMPLETE","cid":0,"cidUpgradedFrom":5})")));
    clash.add("5:u", clash.createItem(QBJsonParse(R"({"status":"PAUSED","cid":5})")));
    // Drops the lines of the load, so that what is found next comes from the save.
    capture.clear();
    std::unique_ptr<QBJsonObject> persisted(clash.getPersistedJsonRepresentation());
    EXPECT_TRUE(capture.contains(
        "Collision detected. Downloaded the same URL twice with different CIDs. (0:u, 5:u)."));
    // The blocked record is saved as it stands in memory, with cid 0, so its key and cid still
    // agree.
    EXPECT_TRUE(persisted->equals(parse(R"({"0:u":{"status":"COMPLETE","cid":0,"cidUpgradedFrom":5},)"
                                        R"("5:u":{"status":"PAUSED","cid":5}})")
                                      .get()))
        << persisted->serialize(-1);
}

// The exact key is tried first: 77:w gives its own record although 0:w exists, while 5:w falls
// back to 0:w. A miss under both, as for 77:x, is quiet; a key without a number, such as u, gives
// null and warns.
TEST(QBFileCollectionTest, GetByFileKeyFallsBackToCustomerIdZero) {
    QBFileCollection files;
    auto zero = files.createAndAdd("0:u");
    auto own = files.createAndAdd("77:w");
    auto zeroW = files.createAndAdd("0:w");
    struct Case {
        const char* key;
        QBJsonDictionaryCollection::Record expected;
        bool warns;
    };
    const Case cases[] = {
        {"77:u", zero, false},                                                  // moved to 0
        {"0:u", zero, false},  {"77:w", own, false},                            // its own record comes first
        {"5:w", zeroW, false}, {"77:x", nullptr, false}, {"u", nullptr, true},  // not a file key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QBLogCapture capture;
        EXPECT_EQ(files.getByFileKey(c.key), c.expected);
        EXPECT_EQ(!capture.lines().empty(), c.warns);
    }
}

}  // namespace
