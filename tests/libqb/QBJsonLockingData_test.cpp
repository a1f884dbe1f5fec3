/*
 * Exercises a JSON tree guarded by a lock, through typed reads, typed writes, array and
 * nested-object helpers, change stamps and an observer. A test usually parses a small text, hands
 * the tree to a QBJsonLockingData, calls it by key, then compares the values, the serialized text
 * and the log lines. QBLogCapture has to exist before the call whose warnings are checked, since
 * misuse shows up as a default result plus a warning rather than as an error. One test runs
 * several threads against a single object to check that no write is lost and that a held lock
 * gives a consistent view.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLogCapture.h"

namespace {

// Returns a raw pointer that the callers pass straight to a QBJsonLockingData and do not delete
// themselves. The check is EXPECT and not ASSERT because the fatal form can't be used in a
// function that returns a value, so after a failed parse the null is still returned.
QBJsonData* parseDataTree(const std::string& text) {
    QBJsonData* v = QBJsonParse(text);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// Reading a member of another type gives the default and one warning naming value and key.
TEST(QBJsonLockingDataTest, MistypedReadsGiveTheDefaultAndWarn) {
    // One member of each type, so that every getter can be pointed at a member it doesn't fit and,
    // further down, at one that it does.
    QBJsonLockingData data(parseDataTree("{\"s\":\"text\",\"n\":7,\"b\":true,\"o\":{\"x\":1},\"a\":[1]}"));
    // The read is kept as a function, so that it runs inside the loop while that round's capture
    // is listening, and not while the table is built.
    struct Case {
        std::function<std::string()> read;  // the result as text
        std::string expected;
        std::string warning;
    };
    // Lets results of different types share one string column: a flag becomes its name, and a null
    // pointer is checked as "true" from the comparison with nullptr.
    auto str = [](bool b) { return std::string(b ? "true" : "false"); };
    const Case cases[] = {
        {[&] { return str(data.test("n")); }, "false",
         "Called QBJsonLockingData::test() on non-boolean value '7' at key 'n', returning false."},
        {[&] { return std::to_string(data.calc64("s")); }, "0",
         "Called QBJsonLockingData::calc64() on non-numeric value '\"text\"' at key 's', returning 0."},
        {[&] { return std::to_string(data.getDouble("b")); }, "0.000000",
         "Called QBJsonLockingData::getDouble() on non-numeric value 'true' at key 'b', returning 0.0."},
        {[&] { return data.getString("o"); }, "",
         "Called QBJsonLockingData::getString() on non-string value '{\"x\":1}' at key 'o', returning "
         "(\"\")."},
        {[&] { return str(data.getObject("a") == nullptr); }, "true",
         "Called QBJsonLockingData::getObject() on non-QBJsonObject value '[1]' at key 'a', returning NULL."},
        {[&] { return str(data.getArray("o") == nullptr); }, "true",
         "Called QBJsonLockingData::getArray() on non-QBJsonArray value '{\"x\":1}' at key 'o', returning "
         "NULL."},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the warning of the previous one out of the count
        // below.
        QBLogCapture capture;
        EXPECT_EQ(c.read(), c.expected) << c.warning;
        // Fatal on purpose: the next lines index the first log line, which must not be done when
        // nothing was logged.
        ASSERT_EQ(capture.lines().size(), 1u) << c.warning;
        // Searches for the message instead of comparing the whole line, so other text around it in
        // the line doesn't matter.
        EXPECT_NE(capture.lines()[0].text.find(c.warning), std::string::npos) << capture.lines()[0].text;
        EXPECT_EQ(capture.lines()[0].severity, QBLogSeverityId::WARN);
        EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::QB_JSON_LOCKING);
    }
    // Absent members read as defaults without a word; typed members read as themselves.
    QBLogCapture capture;
    EXPECT_FALSE(data.test("none"));
    EXPECT_EQ(data.calc64("none"), 0);
    EXPECT_EQ(data.getDouble("none"), 0.0);
    EXPECT_EQ(data.getString("none"), "");
    EXPECT_EQ(data.getObject("none"), nullptr);
    EXPECT_EQ(data.getArray("none"), nullptr);
    EXPECT_TRUE(data.test("b"));
    EXPECT_EQ(data.calc64("n"), 7);
    EXPECT_EQ(data.getString("s"), "text");
    EXPECT_EQ(data.getObject("o")->size(), 1u);
    EXPECT_EQ(data.getArray("a")->size(), 1u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(QBJsonLockingDataTest, IntegerReadsTruncateAndClamp) {
    const double inf = std::numeric_limits<double>::infinity();
    // This limit is 2^63 - 1, which needs 63 bits, while a double holds 53. Converted to double it
    // rounds up to 2^63, one past the range, which is why a stored maximum depends on the clamp
    // when it is read.
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        double stored;
        int64_t read;
    };
    // Converting an out-of-range or NaN double to int64_t is undefined in C++, so those cases must
    // be sorted out before the cast. The last rows sit on both sides of the upper edge: doubles
    // just below 2^63 are 1024 apart, so the largest that still fits is 2^63 - 1024, and it must
    // come back exact rather than clamped.
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {1700000000000123.0, 1700000000000123},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {inf, max},
        {-inf, min},
        {1e19, max},
        {-1e19, min},
        {9223372036854775808.0, max},                  // 2^63
        {-9223372036854775808.0, min},                 // -2^63 is representable
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    QBJsonLockingData data;
    for (const Case& c : cases) {
        // The same key is overwritten in each round, so a case reads only its own value.
        data.setDouble("v", c.stored);
        EXPECT_EQ(data.calc64("v"), c.read) << c.stored;
    }
    data.setInt64("big", max);
    EXPECT_EQ(data.calc64("big"), max);  // stored as 2^63, read back clamped
}

TEST(QBJsonLockingDataTest, WritesReplaceOtherTypes) {
    QBLogCapture capture;
    QBJsonLockingData data(parseDataTree("{\"s\":\"text\",\"n\":1}"));
    // The text "text" gives way to the number 5. From then on the member counts as a number, and
    // reading it as a string yields the default and a warning.
    data.setInt64("s", 5);
    EXPECT_EQ(data.calc64("s"), 5);
    EXPECT_EQ(data.getString("s"), "");
    EXPECT_TRUE(capture.contains("Called QBJsonLockingData::getString() on non-string value '5' at key 's'"));
    data.setBool("n", true);
    data.setString("b", "x");
    data.setDouble("d", 0.5);
    data.setString("d", "y");
    // Only the lengths are compared, 32 characters each, so the check doesn't depend on the order
    // in which the members are written. The reads after it cover some of the values.
    EXPECT_EQ(data.toString().size(), std::string("{\"s\":5,\"n\":true,\"b\":\"x\",\"d\":\"y\"}").size());
    EXPECT_TRUE(data.test("n"));
    EXPECT_EQ(data.getString("d"), "y");

    // Drops the getString() warning from above before the increments are checked.
    capture.clear();
    // An absent member counts from 0: 0 + 5 - 2 gives 3.
    data.increment("count", 5);
    data.increment("count", -2);
    EXPECT_EQ(data.calc64("count"), 3);
    // The member holds the text "x", so the increment is refused with a warning and the text
    // stays.
    data.increment("b", 1);
    EXPECT_EQ(data.getString("b"), "x");
    EXPECT_TRUE(capture.contains("Can't increment non-numeric JSON value!"));

    data.erase("b");
    // Erasing a key that isn't there has no effect on the other members.
    data.erase("absent");
    EXPECT_FALSE(data.contains("b"));
    EXPECT_TRUE(data.contains("count"));
}

TEST(QBJsonLockingDataTest, ArraysAndNestedObjects) {
    QBLogCapture capture;
    QBJsonLockingData data(parseDataTree("{\"list\":[1,3],\"num\":4}"));
    // An equal 3 is already in the list, so insertBack() leaves [1,3] as it is, while pushBack()
    // below appends without looking for duplicates. The new number is handed over in both cases;
    // the test doesn't delete the one that wasn't added.
    data.insertBack("list", new QBJsonNumber(3));
    EXPECT_EQ(data.getArray("list")->serialize(-1), "[1,3]");
    data.pushBack("list", new QBJsonNumber(3));
    EXPECT_EQ(data.getArray("list")->serialize(-1), "[1,3,3]");
    // With no such member yet, both calls create the array and put the value in it.
    data.insertBack("fresh", new QBJsonString("a"));
    data.pushBack("fresh2", new QBJsonNull());
    EXPECT_EQ(data.getArray("fresh")->serialize(-1), "[\"a\"]");
    EXPECT_EQ(data.getArray("fresh2")->serialize(-1), "[null]");

    // The form with two keys creates "obj" when it is absent. The second call must add to that
    // object and not start a new one, or "name" would be lost.
    data.replace("obj", "name", new QBJsonNumber(1));
    data.replace("obj", "other", new QBJsonBool(false));
    // Compared as trees because equals() ignores member order, which a comparison of texts would
    // not.
    std::unique_ptr<QBJsonData> expected(QBJsonParse("{\"name\":1,\"other\":false}"));
    EXPECT_TRUE(data.getObject("obj")->equals(expected.get())) << data.getObject("obj")->serialize(-1);
    data.replace("whole", new QBJsonString("w"));
    data.replace("whole", new QBJsonString("v"));
    EXPECT_EQ(data.getString("whole"), "v");
    // Everything up to here met either an absent member or one of the right type, so nothing may
    // have been logged.
    EXPECT_TRUE(capture.lines().empty());

    // Onto a member of the wrong type: the value is destroyed (the sanitizer build checks
    // that nothing leaks) and a warning given.
    const std::string before = data.toString();
    // The member "num" holds 4, which is neither an object nor an array, so all three calls must
    // leave the tree as it was.
    data.replace("num", "name", new QBJsonNumber(2));
    data.pushBack("num", new QBJsonNumber(2));
    data.insertBack("num", new QBJsonNumber(2));
    EXPECT_EQ(data.toString(), before);
    EXPECT_TRUE(capture.contains("Tried to replace() onto a non-QBJsonOject. Doing nothing."));
    EXPECT_TRUE(capture.contains("Tried to pushBack() onto a non-array JSON object. Doing nothing."));
    EXPECT_TRUE(capture.contains("Tried to insertBack() onto a non-array JSON object. Doing nothing."));

    // Empties the tree but keeps its type: an object stays an object and serializes as {}.
    data.clear();
    EXPECT_EQ(data.toString(), "{}");
}

// With an array as the outermost value there are no keys to look up, so keyed calls return their
// default or do nothing, with one warning each. The exception is erase(), checked after the table,
// which stays silent.
TEST(QBJsonLockingDataTest, HeldArrayRefusesMemberAccess) {
    QBLogCapture capture;
    QBJsonLockingData data(parseDataTree("[1,2]"));
    struct Case {
        std::function<void()> call;
        std::string warning;
    };
    // The calls that take a new value hand it over even though it is refused, and the test keeps
    // no pointer to delete it by.
    const Case cases[] = {
        {[&] { EXPECT_FALSE(data.test("k")); },
         "Called QBJsonLockingData::test on non-QBJsonObject data '[1,2]', returning false."},
        {[&] { EXPECT_EQ(data.calc64("k"), 0); },
         "Called QBJsonLockingData::calc64() on non-QBJsonObject object '[1,2]', returning 0."},
        {[&] { EXPECT_EQ(data.getDouble("k"), 0.0); },
         "Called QBJsonLockingData::getDouble on non-QBJsonObject object '[1,2]', returning 0.0."},
        {[&] { EXPECT_EQ(data.getString("k"), ""); },
         "Called QBJsonLockingData::getString on non-QBJsonObject data '[1,2]', returning \"\"."},
        {[&] { EXPECT_EQ(data.getObject("k"), nullptr); },
         "Called QBJsonLockingData::getObject on non-QBJsonObject data '[1,2]', returning NULL."},
        {[&] { EXPECT_EQ(data.getArray("k"), nullptr); },
         "Called QBJsonLockingData::getArray on non-QBJsonObject data '[1,2]', returning NULL."},
        {[&] { data.setBool("k", true); },
         "Called QBJsonLockingData::setBool on non-QBJsonObject object '[1,2]', doing nothing."},
        {[&] { data.setInt64("k", 1); },
         "Called QBJsonLockingData::setInt64 on non-QBJsonObject object '[1,2]', doing nothing."},
        {[&] { data.setDouble("k", 1); },
         "Called QBJsonLockingData::setDouble on non-QBJsonObject data '[1,2]', doing nothing."},
        {[&] { data.setString("k", "v"); },
         "Called QBJsonLockingData::setString on non-QBJsonObject data '[1,2]', doing nothing."},
        {[&] { data.increment("k", 1); },
         "Called QBJsonLockingData::increment on non-QBJsonObject data '[1,2]', doing nothing."},
        {[&] { EXPECT_FALSE(data.contains("k")); },
         "Called 'contains' on non-object JSON data '[1,2]'. Returning false."},
        {[&] { data.replace("k", new QBJsonNull()); },
         "Called QBJsonLockingData::replace on object with non-QBJsonObject data type, doing nothing."},
        {[&] { data.replace("k", "n", new QBJsonNull()); },
         "Called QBJsonLockingData::replace on non-QBJsonObject data '[1,2]', doing nothing."},
        {[&] { data.pushBack("k", new QBJsonNull()); },
         "Called 'pushBack' on non-object JSON data. Doing nothing."},
        {[&] { data.insertBack("k", new QBJsonNull()); },
         "Called 'insertBack' on non-object JSON data. Doing nothing."},
    };
    for (const Case& c : cases) {
        // Clearing first makes the line count below that of this call alone.
        capture.clear();
        c.call();
        ASSERT_EQ(capture.lines().size(), 1u) << c.warning;
        EXPECT_NE(capture.lines()[0].text.find(c.warning), std::string::npos) << capture.lines()[0].text;
    }
    capture.clear();
    data.erase("k");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(data.toString(), "[1,2]");
    // As with an object, clear() removes the contents and keeps the type, so [1,2] becomes [].
    data.clear();
    EXPECT_EQ(data.toString(), "[]");
    EXPECT_EQ(data.getJsonObject(), nullptr);

    // A number has no contents to remove, so clear() warns and the 3 stays.
    QBJsonLockingData scalar(new QBJsonNumber(3));
    scalar.clear();
    EXPECT_TRUE(capture.contains("Called 'clear' on non-object and non-array JSON type. Has no effect."));
    EXPECT_EQ(scalar.toString(), "3");
}

// Each thread adds 1 to "total" and then appends to "log", as two separate calls. A lost update
// would leave the final count or the array size short of 4 * 5000 = 20000.
TEST(QBJsonLockingDataTest, ConcurrentWritersAndLockedReaders) {
    QBJsonLockingData data;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&data, t] {
            for (int i = 0; i < kRounds; ++i) {
                data.increment("total", 1);
                data.pushBack("log", new QBJsonNumber(t));
                // The calls below run on the thread that already holds this lock, so any lock they
                // take themselves must be one the same thread can take again. The array pointer is
                // used only while the lock is held, since other threads append to that array.
                QBScopedLock lock(data);  // a consistent view of two members
                const int64_t total = data.calc64("total");
                // A thread between its two calls has counted but not yet logged, so "log" may
                // trail "total" by at most one entry per thread. With a total of 10 and four
                // threads, at least 6 entries must be there.
                EXPECT_GE(static_cast<int64_t>(data.getArray("log")->size()), total - kThreads);
            }
        });
    }
    // The totals are read after the joins, when no writer is left and no lock is needed around the
    // two reads.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(data.calc64("total"), kThreads * kRounds);
    EXPECT_EQ(data.getArray("log")->size(), static_cast<size_t>(kThreads * kRounds));
}

// The journal saves a record again only when its stamp moved: every write and every hand-out of a
// pointer that can change the value must move it (a missed one loses that change on disk); reads
// leave it, so that unchanged records are not copied again.
TEST(QBJsonLockingDataTest, ChangeStampMovesOnWritesAndPointerHandOutsOnly) {
    struct Case {
        const char* name;
        std::function<void(QBJsonLockingData&)> act;
        bool changes;
    };
    // A write moves the stamp even when the value ends up the same: "n" is set to the 7 it already
    // holds, incremented by 0, and insertBack() offers a 1 that the array has. A getter that finds
    // no fitting member hands out no pointer, so it leaves the stamp alone.
    const Case cases[] = {
        {"setBool", [](QBJsonLockingData& d) { d.setBool("b", true); }, true},
        {"setInt64", [](QBJsonLockingData& d) { d.setInt64("n", 7); }, true},
        {"setDouble", [](QBJsonLockingData& d) { d.setDouble("n", 7); }, true},
        {"setString", [](QBJsonLockingData& d) { d.setString("s", "text"); }, true},
        {"increment", [](QBJsonLockingData& d) { d.increment("n", 0); }, true},
        {"erase", [](QBJsonLockingData& d) { d.erase("s"); }, true},
        {"replace", [](QBJsonLockingData& d) { d.replace("o", new QBJsonObject()); }, true},
        {"replace nested", [](QBJsonLockingData& d) { d.replace("o", "x", new QBJsonNumber(2)); }, true},
        {"pushBack", [](QBJsonLockingData& d) { d.pushBack("a", new QBJsonNumber(2)); }, true},
        {"insertBack", [](QBJsonLockingData& d) { d.insertBack("a", new QBJsonNumber(1)); }, true},
        {"clear", [](QBJsonLockingData& d) { d.clear(); }, true},
        {"markChanged", [](QBJsonLockingData& d) { d.markChanged(); }, true},
        {"getObject", [](QBJsonLockingData& d) { d.getObject("o"); }, true},
        {"getArray", [](QBJsonLockingData& d) { d.getArray("a"); }, true},
        {"getJsonObject", [](QBJsonLockingData& d) { d.getJsonObject(); }, true},
        {"getJsonData", [](QBJsonLockingData& d) { d.getJsonData(); }, true},
        {"reads",
         [](QBJsonLockingData& d) {
             d.test("b");
             d.calc64("n");
             d.getDouble("n");
             d.getString("s");
             d.contains("s");
             d.toString();
             // Unlike getJsonObject(), this counts as a read, so it is the one to use for looking
             // without causing another save.
             d.getConstJsonObject();
         },
         false},
        {"getObject of no object", [](QBJsonLockingData& d) { d.getObject("a"); }, false},
        {"getArray of an absent member", [](QBJsonLockingData& d) { d.getArray("none"); }, false},
    };
    QBLogCapture quiet;  // the mistyped reads warn
    for (const Case& c : cases) {
        QBJsonLockingData data(
            parseDataTree("{\"b\":false,\"n\":7,\"s\":\"text\",\"o\":{\"x\":1},\"a\":[1]}"));
        const uint64_t before = data.getChangeStamp();
        // Asked of the class and not of one object. It may be ahead of this object's own stamp but
        // not behind it, hence the check for at least equal.
        const uint64_t read = QBJsonLockingData::currentChangeStamp();
        EXPECT_GE(read, before) << c.name;
        c.act(data);
        const uint64_t after = data.getChangeStamp();
        if (c.changes) {
            // Stronger than being greater than the object's old stamp: someone who noted the
            // class-wide stamp before the change can tell from a later stamp that this object has
            // changed since.
            EXPECT_GT(after, read) << c.name;  // later than anything read before the change
        } else {
            EXPECT_EQ(after, before) << c.name;
        }
    }
}

// The observer is told once as the outermost lock goes, after any change of a text, object or
// array member and of the numbers it names, and not after reads or other numbers.
TEST(QBJsonLockingDataTest, TheObserverIsToldOfWeighedChangesAsTheOutermostLockGoes) {
    // Names "size" as the one number that matters and counts the calls, so a case can tell one
    // notice from several.
    struct Observer : QBJsonChangeObserver {
        bool weighsNumber(const std::string& key) const override { return key == "size"; }
        void weighedMembersChanged() override { ++told; }
        int told = 0;
    };
    struct Case {
        const char* name;
        std::function<void(QBJsonLockingData&)> act;
        int told;
    };
    // Replacing the text "s" with a number counts although "s" is not a named number, because a
    // text member is changed by it. Handing out the array pointer counts too, since the caller may
    // change the array through it.
    const Case cases[] = {
        {"setString", [](QBJsonLockingData& d) { d.setString("s", "longer text"); }, 1},
        {"erase", [](QBJsonLockingData& d) { d.erase("s"); }, 1},
        {"replace", [](QBJsonLockingData& d) { d.replace("o", new QBJsonObject()); }, 1},
        {"pushBack", [](QBJsonLockingData& d) { d.pushBack("a", new QBJsonString("x")); }, 1},
        {"getArray", [](QBJsonLockingData& d) { d.getArray("a"); }, 1},
        {"a weighed number", [](QBJsonLockingData& d) { d.setInt64("size", 4096); }, 1},
        {"another number", [](QBJsonLockingData& d) { d.setInt64("progress", 4096); }, 0},
        {"an increment", [](QBJsonLockingData& d) { d.increment("progress", 1); }, 0},
        {"a flag", [](QBJsonLockingData& d) { d.setBool("b", true); }, 0},
        {"a number over a text", [](QBJsonLockingData& d) { d.setInt64("s", 1); }, 1},
        {"reads",
         [](QBJsonLockingData& d) {
             d.getString("s");
             d.calc64("size");
             d.getConstJsonObject();
         },
         0},
        {"many changes under one lock",
         [](QBJsonLockingData& d) {
             // While this lock is held, the setters' own locks are not the outermost, so the three
             // changes lead to a single notice when the lambda ends and the lock goes.
             QBScopedLock lock(d);
             d.setString("s", "one");
             d.setString("t", "two");
             d.setInt64("size", 1);
         },
         1},
    };
    QBLogCapture quiet;
    for (const Case& c : cases) {
        QBJsonLockingData data(
            parseDataTree("{\"b\":false,\"size\":7,\"s\":\"text\",\"o\":{\"x\":1},\"a\":[]}"));
        Observer observer;
        // Set after the tree is built, so that only the case's own action is counted.
        data.setObserver(&observer);
        c.act(data);
        EXPECT_EQ(observer.told, c.told) << c.name;
        // Detaching must stop the notices, which the write below checks. It also matters for
        // lifetime: the observer is declared after the data, so it is destroyed first and must no
        // longer be referred to by then.
        data.setObserver(nullptr);
        data.setString("s", "unobserved");
        EXPECT_EQ(observer.told, c.told) << c.name;
    }
}

}  // namespace
