/*
 * Tests a keyed collection of JSON records: importing, adding, removing and sharing records, and
 * building JSON from them while other threads work on them. Data enters as a parsed object through
 * loadJson, becomes shared records made by createItem, and leaves either whole or reduced to its
 * persisted members. One collection class keeps the default hooks, the other overrides validation,
 * import and export. Log output is captured where a test expects a message or expects silence.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QBJson.h"
#include "QBJsonDictionaryCollection.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"

namespace {

class Item : public QBJsonDictionary {
public:
    static KeyMap s_keys;
    static NumberKey GOOD;    // exported, persisted
    static StringKey LABEL;   // exported, persisted
    static BoolKey VOLATILE;  // exported, not persisted

    using QBJsonDictionary::QBJsonDictionary;
    std::string getKey() const override { return getString(LABEL); }
    const KeyMap& getKeyMap() const override { return s_keys; }
};

// Must be defined ahead of the three keys: statics in one source file are initialized in order of
// definition, and each key's constructor is handed this map.
QBJsonDictionary::KeyMap Item::s_keys;
QBJsonDictionary::NumberKey Item::GOOD("good", Item::s_keys, true, true);
QBJsonDictionary::StringKey Item::LABEL("label", Item::s_keys, true, true);
QBJsonDictionary::BoolKey Item::VOLATILE("volatile", Item::s_keys, true, false);

class Items : public QBJsonDictionaryCollection {
public:
    const QBJsonDictionary::KeyMap& getKeyMap() const override { return Item::s_keys; }
    Record createItem(QBJsonData* value) override { return std::make_shared<Item>(value); }
};

// Refuses records without a label, renames "old" to "label" before the import, and marks
// what it saves.
class CheckedItems : public Items {
public:
    bool isValidItem(const std::string&, QBJsonObject* value) override { return value->contains("label"); }
    // Changes only the inner objects, so the loop over the outer one stays valid. {"old":"c"}
    // turns into {"label":"c"}, and this has to come before isValidItem, which would otherwise
    // refuse the record for its missing label. Members that are not objects are passed over.
    void preProcessImport(QBJsonObject* value) override {
        for (const auto& entry : *value) {
            QBJsonObject* item = entry.second->asObject();
            if (item != nullptr && item->contains("old")) {
                item->set("label", item->get("old")->clone());
                item->erase("old");
            }
        }
    }
    void postProcessExport(QBJsonObject* value) override { value->set("#saved", new QBJsonBool(true)); }
};

using qbtest::parse;
using qbtest::parseObject;

TEST(QBJsonDictionaryCollectionTest, ImportStripsUnknownMembersAndDropsNonObjects) {
    Items items;
    // A record from before the load, there to show that loading replaces the contents: afterwards
    // k1 is the sole key.
    items.createAndAdd("stale");
    QBLogCapture capture;
    items.loadJson(parseObject("{\"k1\":{\"good\":1,\"bad\":2},\"k2\":5}"));
    std::vector<std::string> keys;
    items.getKeys(keys);
    EXPECT_EQ(keys, std::vector<std::string>{"k1"});
    EXPECT_EQ(items.get("k1")->getData().toString(), "{\"good\":1}");
    EXPECT_TRUE(capture.contains("Found non-QBJsonDictionary::Key (bad) on import. Stripping."));
    EXPECT_TRUE(
        capture.contains("Trying to import data for 'k2', but was not of type QBJsonObject. Deleting."));
    EXPECT_EQ(capture.lines().size(), 2u);

    capture.clear();
    items.loadJson(nullptr);
    EXPECT_EQ(items.size(), 1u);
    EXPECT_TRUE(capture.contains("Asked to load NULL Json object, returning."));
}

TEST(QBJsonDictionaryCollectionTest, ImportValidationAndHooks) {
    CheckedItems items;
    QBLogCapture capture;
    items.loadJson(parseObject(
        "{\"a\":{\"label\":\"a\",\"good\":1},\"b\":{\"good\":2},\"c\":{\"old\":\"c\",\"volatile\":true}}"));
    std::vector<std::string> keys;
    items.getKeys(keys);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"a", "c"}));
    EXPECT_TRUE(capture.lines().empty());  // a refused record is left out silently
    EXPECT_EQ(items.get("c")->getString(Item::LABEL), "c");

    std::unique_ptr<QBJsonObject> saved(items.getPersistedJsonRepresentation());
    EXPECT_TRUE(saved->equals(
        parse("{\"a\":{\"label\":\"a\",\"good\":1},\"c\":{\"label\":\"c\"},\"#saved\":true}").get()))
        << saved->serialize(-1);
    std::unique_ptr<QBJsonObject> whole(items.getJsonRepresentation());
    EXPECT_TRUE(whole->equals(
        parse("{\"a\":{\"label\":\"a\",\"good\":1},\"c\":{\"label\":\"c\",\"volatile\":true}}").get()))
        << whole->serialize(-1);

    // Saving and loading the saved form gives the same records back.
    Items reloaded;
    // The marker is a boolean, not an object, so an import would drop it with a log line. Removing
    // it also lets the final comparison match, since Items adds no marker of its own.
    saved->erase("#saved");
    reloaded.loadJson(static_cast<QBJsonObject*>(saved->clone()));
    std::unique_ptr<QBJsonObject> again(reloaded.getPersistedJsonRepresentation());
    EXPECT_TRUE(again->equals(saved.get()));
}

TEST(QBJsonDictionaryCollectionTest, AddGetRemoveAndSharing) {
    Items items;
    auto first = std::make_shared<Item>();
    EXPECT_EQ(items.add("k", first), first);
    // A taken key is not overwritten: add and createAndAdd both answer with null, and the first
    // record stays in place.
    EXPECT_EQ(items.add("k", std::make_shared<Item>()), nullptr);
    EXPECT_EQ(items.get("k"), first);
    EXPECT_EQ(items.get("absent"), nullptr);
    EXPECT_EQ(items.createAndAdd("k"), nullptr);
    EXPECT_TRUE(items.contains(first));
    // Membership goes by identity: this new record is as empty as the first one, yet it does not
    // count as contained.
    EXPECT_FALSE(items.contains(std::make_shared<Item>()));

    // A removed record lives on with its holder and is no longer part of any representation.
    first->setInt64(Item::GOOD, 3);
    items.remove("k");
    items.remove("k");
    EXPECT_EQ(first->calc64(Item::GOOD), 3);
    EXPECT_FALSE(items.contains(first));
    std::unique_ptr<QBJsonObject> whole(items.getJsonRepresentation());
    EXPECT_TRUE(whole->empty());

    items.createAndAdd("x");
    items.clear();
    EXPECT_EQ(items.size(), 0u);
}

TEST(QBJsonDictionaryCollectionTest, ItemInUseCountsOtherHolders) {
    Items items;
    items.createAndAdd("k");
    QBJsonDictionaryCollection::Record mine = items.get("k");
    // The collection and mine make two holders, which is not yet in use; the third one, other,
    // changes the answer until its scope ends.
    EXPECT_FALSE(items.isItemInUse(mine));
    {
        QBJsonDictionaryCollection::Record other = mine;
        EXPECT_TRUE(items.isItemInUse(mine));
    }
    EXPECT_FALSE(items.isItemInUse(mine));
    auto outsider = std::make_shared<Item>();
    auto alsoOutside = outsider;
    auto third = outsider;
    // Three holders, but the record is not in the collection, so the answer is still false.
    EXPECT_FALSE(items.isItemInUse(outsider));
    EXPECT_FALSE(items.isItemInUse(nullptr));
}

TEST(QBJsonDictionaryCollectionTest, GetOrCreateGivesEveryThreadTheSameRecord) {
    for (int round = 0; round < 20; ++round) {
        Items items;
        constexpr int kThreads = 4;
        // Sized up front, so each thread writes to its own element and the vector needs no lock.
        std::vector<QBJsonDictionaryCollection::Record> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&items, &got, t] {
                got[t] = items.getOrCreate("shared");
                got[t]->increment(Item::GOOD, 1);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(got[t], got[0]);
        }
        // Four threads add 1 each to a record that starts without a value, so 4 means that no
        // increment was lost and that they all shared one record.
        EXPECT_EQ(items.get("shared")->calc64(Item::GOOD), kThreads);
        EXPECT_EQ(items.size(), 1u);
    }
}

TEST(QBJsonDictionaryCollectionTest, RepresentationsWhileOtherThreadsChangeRecords) {
    Items items;
    for (int i = 0; i < 50; ++i) {
        items.createAndAdd("r" + std::to_string(i))->setInt64(Item::GOOD, 0);
    }
    std::thread writer([&items] {
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 50; ++i) {
                const std::string key = "r" + std::to_string(i);
                if (auto record = items.get(key)) {
                    record->increment(Item::GOOD, 1);
                    record->setBool(Item::VOLATILE, round % 2 == 0);
                }
            }
            // Takes one key out and puts it back with a new record, so an export may meet 49 or 50
            // records. 200 rounds over 50 keys do this four times per key.
            items.remove("r" + std::to_string(round % 50));
            items.getOrCreate("r" + std::to_string(round % 50));
        }
    });
    for (int i = 0; i < 100; ++i) {
        std::unique_ptr<QBJsonObject> saved(items.getPersistedJsonRepresentation());
        std::unique_ptr<QBJsonObject> whole(items.getJsonRepresentation());
        for (const auto& entry : *saved) {
            EXPECT_FALSE(entry.second->asObject()->contains("volatile"));
        }
    }
    // Joined before the capture starts and before items goes away, since the thread works on items
    // by reference.
    writer.join();

    QBLogCapture capture;
    items.logData();
    EXPECT_TRUE(capture.contains("Items dump:"));
}

}  // namespace
