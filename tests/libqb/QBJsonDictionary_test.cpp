/*
 * Tests a single JSON record whose members are reached through typed static keys. The keys carry
 * two flags, exported and persisted, which decide whether a member appears in exportToJson and in
 * the persisted representation. The tests follow a record from parsed JSON through typed reads and
 * writes to export, saving, reloading, comparison and log dump. Two subclasses override
 * exportValue, one to replace a value and one to start a competing write in the middle of an
 * export.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBJson.h"
#include "QBJsonDictionary.h"
#include "QBLogCapture.h"

namespace {

// Covers the six key kinds used here and the four combinations of the two flags, so a filter that
// mixes up the flags shows in the tests below.
class Download : public QBJsonDictionary {
public:
    static KeyMap s_keys;
    static StringKey NAME;    // exported, persisted
    static NumberKey SIZE;    // exported, persisted
    static DoubleKey RATIO;   // exported, not persisted
    static BoolKey DONE;      // exported, persisted
    static ObjectKey META;    // exported, persisted
    static ArrayKey PEERS;    // persisted only
    static StringKey SECRET;  // neither

    using QBJsonDictionary::QBJsonDictionary;
    std::string getKey() const override { return getString(NAME); }
    const KeyMap& getKeyMap() const override { return s_keys; }
};

// Has to precede the keys, which receive this map in their constructors; definition order is
// initialization order within a source file.
QBJsonDictionary::KeyMap Download::s_keys;
QBJsonDictionary::StringKey Download::NAME("name", Download::s_keys, true, true);
QBJsonDictionary::NumberKey Download::SIZE("size", Download::s_keys, true, true);
QBJsonDictionary::DoubleKey Download::RATIO("ratio", Download::s_keys, true, false);
QBJsonDictionary::BoolKey Download::DONE("done", Download::s_keys, true, true);
QBJsonDictionary::ObjectKey Download::META("meta", Download::s_keys, true, true);
QBJsonDictionary::ArrayKey Download::PEERS("peers", Download::s_keys, false, true);
QBJsonDictionary::StringKey Download::SECRET("secret", Download::s_keys, false, false);

// Hands out the size as text, the way a record class adapts values for the local API.
class TextSizeDownload : public Download {
public:
    using Download::Download;
    // The hook owns the value it is given and must return one the caller can own. The text is
    // built first because it reads the old number, which is then deleted: 10 becomes "10 bytes".
    // Other values are passed back untouched.
    QBJsonData* exportValue(const std::string& name, QBJsonData* value) override {
        if (name == "size" && value->isNumber()) {
            auto* text = new QBJsonString(value->serialize(-1) + " bytes");
            delete value;
            return text;
        }
        return value;
    }
};

std::unique_ptr<QBJsonData> parseRecordJson(const std::string& text) {
    std::unique_ptr<QBJsonData> v(QBJsonParse(text));
    // EXPECT and not ASSERT, because the fatal macros return without a value and so work only in
    // void functions.
    EXPECT_NE(v, nullptr) << text;
    return v;
}

TEST(QBJsonDictionaryTest, KeysAreFoundByNameAndKind) {
    EXPECT_EQ(QBJsonDictionary::Key::getByName<QBJsonDictionary::Key>(Download::s_keys, "size"),
              &Download::SIZE);
    // The template argument filters by kind: "size" is found as a Key or a NumberKey, but asking
    // for a StringKey of that name gives null, just as an unknown name does.
    EXPECT_EQ(QBJsonDictionary::Key::getByName<QBJsonDictionary::NumberKey>(Download::s_keys, "size"),
              &Download::SIZE);
    EXPECT_EQ(QBJsonDictionary::Key::getByName<QBJsonDictionary::StringKey>(Download::s_keys, "size"),
              nullptr);
    EXPECT_EQ(QBJsonDictionary::Key::getByName<QBJsonDictionary::Key>(Download::s_keys, "zzz"), nullptr);
    struct Default {
        const QBJsonDictionary::Key* key;
        const char* text;
    };
    for (const Default& d : {Default{&Download::NAME, "\"\""}, Default{&Download::SIZE, "0"},
                             Default{&Download::RATIO, "0"}, Default{&Download::DONE, "false"},
                             Default{&Download::META, "{}"}, Default{&Download::PEERS, "[]"}}) {
        // The default is newly allocated for the caller, hence the unique_ptr.
        std::unique_ptr<QBJsonData> value(d.key->newDefaultValue());
        EXPECT_EQ(value->serialize(-1), d.text) << d.key->toString();
    }
}

// Typed accessors on members of another type: the default and one Warn; writers replace.
TEST(QBJsonDictionaryTest, TypedAccessorsOnMistypedMembers) {
    Download record(QBJsonParse("{\"name\":5,\"size\":\"big\",\"done\":\"yes\",\"ratio\":[0.5]}"));
    struct Case {
        std::function<std::string()> read;
        std::string expected;
        std::string warning;
    };
    // Numbers are turned into text so that one table fits all types; std::to_string prints a
    // double with six decimals, which is why the ratio's default reads 0.000000.
    const Case cases[] = {
        {[&] { return record.getString(Download::NAME); }, "", "non-string value '5' at key 'name'"},
        {[&] { return std::to_string(record.calc64(Download::SIZE)); }, "0",
         "non-numeric value '\"big\"' at key 'size'"},
        {[&] { return std::string(record.test(Download::DONE) ? "true" : "false"); }, "false",
         "non-boolean value '\"yes\"' at key 'done'"},
        {[&] { return std::to_string(record.getData().getDouble(Download::RATIO.toString())); }, "0.000000",
         "non-numeric value '[0.5]' at key 'ratio'"},
    };
    for (const Case& c : cases) {
        // A new capture per case, so that the count of one line covers this read alone.
        QBLogCapture capture;
        EXPECT_EQ(c.read(), c.expected) << c.warning;
        ASSERT_EQ(capture.lines().size(), 1u) << c.warning;
        EXPECT_NE(capture.lines()[0].text.find(c.warning), std::string::npos) << capture.lines()[0].text;
        EXPECT_EQ(capture.lines()[0].severity, QBLogSeverityId::WARN);
    }

    QBLogCapture capture;
    record.setString(Download::NAME, "a.iso");
    // Replaces the text "big" without a warning. The number needs more than 32 bits, so a
    // narrowing step in set, increment or read would show: adding 2 must end in 125.
    record.setInt64(Download::SIZE, 1700000000000123);
    record.increment(Download::SIZE, 2);
    record.setBool(Download::DONE, true);
    record.setDouble(Download::RATIO, 0.5);
    EXPECT_EQ(record.getString(Download::NAME), "a.iso");
    EXPECT_EQ(record.getKey(), "a.iso");
    EXPECT_EQ(record.calc64(Download::SIZE), 1700000000000125);
    EXPECT_TRUE(record.test(Download::DONE));
    EXPECT_EQ(record.getData().getDouble(Download::RATIO.toString()), 0.5);
    record.erase(Download::DONE);
    EXPECT_FALSE(record.getData().contains(Download::DONE));
    // An absent member reads as the default silently, unlike the mistyped one above, which warned.
    EXPECT_FALSE(record.test(Download::DONE));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(QBJsonDictionaryTest, ExportHandsOutExportedKeysOnly) {
    Download record(QBJsonParse("{\"size\":10,\"secret\":\"s\",\"peers\":[1],\"other\":1}"));
    const std::string before = record.getData().toString();
    {
        QBLogCapture capture;
        QBJsonObject out;
        // The absent "name" is filled in with its default, the unknown "zzz" is skipped with a
        // warning, and "secret" and "peers" are left out silently because their keys are not
        // exported.
        record.exportToJson({"name", "zzz", "secret", "peers", "size"}, out, false);
        EXPECT_TRUE(out.equals(parseRecordJson("{\"name\":\"\",\"size\":10}").get())) << out.serialize(-1);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].text.find("Couldn't find a key with name 'zzz', skipping."),
                  std::string::npos);
    }
    {
        QBLogCapture capture;
        QBJsonObject out;
        record.exportToJson({"secret", "peers"}, out, false);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        QBJsonObject out;
        out.set("kept", new QBJsonBool(true));
        // With true as the last argument the empty name list does not matter: all exported keys
        // are handed out, with defaults for absent ones. What out already held is kept, and
        // "other" stays out because it has no key.
        record.exportToJson({}, out, true);
        EXPECT_TRUE(
            out.equals(parseRecordJson(
                           "{\"kept\":true,\"name\":\"\",\"size\":10,\"ratio\":0,\"done\":false,\"meta\":{}}")
                           .get()))
            << out.serialize(-1);
    }
    EXPECT_EQ(record.getData().toString(), before);  // exporting changes nothing

    TextSizeDownload adapted(QBJsonParse("{\"size\":10}"));
    QBJsonObject out;
    adapted.exportToJson({"size"}, out, false);
    EXPECT_EQ(out.serialize(-1), "{\"size\":\"10 bytes\"}");
}

// While the first value is handed out, another thread changes the second one. The export is one
// state of the record: the change waits for it and shows only afterwards.
class ChangedDuringExport : public Download {
public:
    using Download::Download;
    // The test must join this before the record is destroyed, since destroying a joinable
    // std::thread ends the program.
    std::thread writer;
    QBJsonData* exportValue(const std::string& name, QBJsonData* value) override {
        // The joinable check keeps a second call from assigning over a running thread, which would
        // also end the program.
        if (name == "name" && !writer.joinable()) {
            // The promise is moved into the thread because this function may return before the
            // write is done. The wait has to be limited: the writer is held up until the export
            // ends, so waiting without a limit would block both sides for good.
            std::promise<void> done;
            std::future<void> written = done.get_future();
            writer = std::thread([this, done = std::move(done)]() mutable {
                setInt64(SIZE, 20);
                done.set_value();
            });
            // Time enough for the change to land if nothing held it back.
            written.wait_for(std::chrono::milliseconds(200));
        }
        return value;
    }
};

TEST(QBJsonDictionaryTest, ExportIsOneStateOfTheRecord) {
    ChangedDuringExport record(QBJsonParse("{\"name\":\"a\",\"size\":10}"));
    QBJsonObject out;
    // The order of the names matters: the write starts while "name" is handed out, before "size"
    // is reached. The export must still show 10, and the record shows 20 once the writer is
    // joined.
    record.exportToJson({"name", "size"}, out, false);
    record.writer.join();
    EXPECT_TRUE(out.equals(parseRecordJson("{\"name\":\"a\",\"size\":10}").get())) << out.serialize(-1);
    EXPECT_EQ(record.calc64(Download::SIZE), 20);
}

TEST(QBJsonDictionaryTest, PersistedRepresentationAndLoading) {
    Download record(QBJsonParse("{\"ratio\":0.5,\"secret\":\"s\",\"size\":3,\"peers\":[],\"foreign\":true}"));
    // "ratio" and "secret" go because their keys are not persisted. "foreign" has no key at all
    // and is kept, so a save does not lose members this class knows nothing about.
    std::unique_ptr<QBJsonObject> persisted(record.getPersistedJsonRepresentation());
    EXPECT_TRUE(persisted->equals(parseRecordJson("{\"size\":3,\"peers\":[],\"foreign\":true}").get()))
        << persisted->serialize(-1);
    // The whole representation ignores both flags: all five members are there, even "secret".
    std::unique_ptr<QBJsonObject> whole(record.getJsonRepresentation());
    EXPECT_EQ(whole->size(), 5u);
    whole->set("size", new QBJsonNumber(4));  // a copy: the record stays as it was
    EXPECT_EQ(record.calc64(Download::SIZE), 3);

    // Loading replaces everything and takes every member, key or not.
    record.loadJson(static_cast<QBJsonObject*>(QBJsonParse("{\"name\":\"n\",\"stray\":{\"x\":1}}")));
    EXPECT_TRUE(parseRecordJson(record.getData().toString())
                    ->equals(parseRecordJson("{\"name\":\"n\",\"stray\":{\"x\":1}}").get()));
    {
        QBLogCapture capture;
        record.loadJson(nullptr);
        EXPECT_TRUE(capture.contains("Asked to load NULL Json object, returning."));
        EXPECT_EQ(record.getString(Download::NAME), "n");
    }
    std::unique_ptr<QBJsonData> clone(record.getJsonClone(Download::NAME));
    EXPECT_EQ(clone->serialize(-1), "\"n\"");
    // An absent member gives null here, not the key's default as an export would.
    EXPECT_EQ(record.getJsonClone(Download::SIZE), nullptr);
    record.clear();
    EXPECT_EQ(record.getData().toString(), "{}");

    // A record around an array has no representation.
    QBLogCapture capture;
    // The constructor accepts any JSON value, so the failure comes only on use: each getter
    // returns null, and logData reports that it has nothing to dump.
    Download odd(new QBJsonArray());
    EXPECT_EQ(odd.getJsonRepresentation(), nullptr);
    EXPECT_EQ(odd.getPersistedJsonRepresentation(), nullptr);
    EXPECT_EQ(odd.getJsonClone(Download::NAME), nullptr);
    EXPECT_TRUE(capture.contains("Tried to 'getObject' on non-object JSON data."));
    odd.logData();
    EXPECT_TRUE(capture.contains("getJsonRepresentation() failed"));
}

TEST(QBJsonDictionaryTest, KeyComparisonBetweenRecords) {
    struct Case {
        const QBJsonDictionary::Key* key;
        const char* first;
        const char* second;
        bool equal;
    };
    // A pair is equal when both sides hold the key's type and the values match. Sizes 2.9 and 2.1
    // both become 2 and so match, while as ratios they differ. Two mistyped values count as equal
    // whatever they are, one mistyped side does not, and a member absent from both is unequal.
    const Case cases[] = {
        {&Download::NAME, "{\"name\":\"a\"}", "{\"name\":\"a\"}", true},
        {&Download::NAME, "{\"name\":\"a\"}", "{\"name\":\"b\"}", false},
        {&Download::NAME, "{}", "{}", false},  // absent from both
        {&Download::NAME, "{\"name\":\"a\"}", "{}", false},
        {&Download::SIZE, "{\"size\":2.9}", "{\"size\":2.1}", true},  // compared as integers
        {&Download::RATIO, "{\"ratio\":2.9}", "{\"ratio\":2.1}", false},
        {&Download::DONE, "{\"done\":true}", "{\"done\":true}", true},
        {&Download::DONE, "{\"done\":true}", "{\"done\":false}", false},
        {&Download::META, "{\"meta\":{\"a\":[1]}}", "{\"meta\":{\"a\":[1]}}", true},
        {&Download::META, "{\"meta\":{\"a\":[1]}}", "{\"meta\":{\"a\":[2]}}", false},
        {&Download::META, "{\"meta\":\"x\"}", "{\"meta\":\"y\"}", true},  // neither is an object
        {&Download::META, "{\"meta\":{}}", "{\"meta\":\"y\"}", false},
        {&Download::PEERS, "{\"peers\":[1,2]}", "{\"peers\":[1,2]}", true},
        {&Download::PEERS, "{\"peers\":[1,2]}", "{\"peers\":[2,1]}", false},
        {&Download::PEERS, "{\"peers\":1}", "{\"peers\":{}}", true},
        {&Download::PEERS, "{\"peers\":[]}", "{\"peers\":null}", false},
    };
    QBLogCapture capture;  // quiet: mistyped reads warn
    for (const Case& c : cases) {
        Download first(QBJsonParse(c.first)), second(QBJsonParse(c.second));
        EXPECT_EQ(c.key->haveEqualKeyValues(first, second), c.equal) << c.first << " vs " << c.second;
        // Swapped, to show that the result does not depend on which record comes first.
        EXPECT_EQ(c.key->haveEqualKeyValues(second, first), c.equal) << c.second << " vs " << c.first;
    }
}

TEST(QBJsonDictionaryTest, LogDataDumpsInBlocks) {
    Download record;
    record.setString(Download::NAME, std::string(5000, 'x'));
    QBLogCapture capture;
    record.logData();
    // "{", then the long name line cut hard, then the rest of it and "}".
    const auto lines = capture.lines();
    // One header line and three blocks. The check is fatal because the lines below index up to 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].text.find("Download dump:"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("BLOCK #1/3:\n{\n"), std::string::npos);
    EXPECT_NE(lines[2].text.find("BLOCK #2/3:\n"), std::string::npos);
    EXPECT_NE(lines[3].text.find("BLOCK #3/3:\n"), std::string::npos);
    // The closing quote and brace must survive the cut, so the end of the dump is not lost.
    EXPECT_NE(lines[3].text.find("xxx\"\n}"), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_EQ(line.channel, QBLogChannelId::QB_JSON_DICTIONARY);
        EXPECT_EQ(line.severity, QBLogSeverityId::WARN);
    }
}

}  // namespace
