/*
 * Checks the JSON value types on their own, without locking: equality, deep copies, ownership of
 * stored members, and the difference and merge operations on objects. diff() splits the change
 * between two trees into updates and deletions, and mergeUpdates() followed by applyDeletions()
 * plays them back onto the older tree. Small hand-written trees pin down the single rules, and a
 * long run over generated trees checks that the round trip holds in general.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "QBJson.h"
#include "QBJsonTestTrees.h"

namespace {

using Value = std::unique_ptr<QBJsonData>;

// Takes ownership of the parsed tree at once, and puts the parser's own message into the failure
// text.
Value parseTestValue(const std::string& text) {
    std::string errors;
    Value v(QBJsonParse(text, &errors));
    EXPECT_NE(v, nullptr) << text << ": " << errors;
    return v;
}

// release() gives up the first owner before the cast pointer gets its new one, so the object is
// never owned twice.
std::unique_ptr<QBJsonObject> parseTestObject(const std::string& text) {
    Value v = parseTestValue(text);
    EXPECT_TRUE(v && v->isObject()) << text;
    return std::unique_ptr<QBJsonObject>(static_cast<QBJsonObject*>(v.release()));
}

TEST(QBJsonValueTest, Equality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"1", "\"1\"", false},
        {"[1,2]", "[2,1]", false},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":1,\"b\":2}", "{\"a\":1,\"c\":2}", false},
        {"null", "null", true},
        {"null", "false", false},
        {"0", "-0", true},
        {"0", "false", false},
        {"\"a\\u0000\"", "\"a\"", false},
        {"[[1,{\"x\":[]}]]", "[[1,{\"x\":[]}]]", true},
        {"[[1,{\"x\":[]}]]", "[[1,{\"x\":{}}]]", false},
        {"[]", "{}", false},
    };
    for (const Case& c : cases) {
        Value a = parseTestValue(c.a), b = parseTestValue(c.b);
        EXPECT_EQ(a->equals(b.get()), c.equal) << c.a << " vs " << c.b;
        // Asked both ways round, because a comparison that walks only one side's members would
        // miss extra ones on the other.
        EXPECT_EQ(b->equals(a.get()), c.equal) << c.b << " vs " << c.a;
    }
    QBJsonNumber nan(std::numeric_limits<double>::quiet_NaN());
    // The same object on both sides still compares unequal, so equals() must not take a shortcut
    // for identical pointers.
    EXPECT_FALSE(nan.equals(&nan));
    EXPECT_FALSE(QBJsonNull().equals(nullptr));
}

TEST(QBJsonValueTest, CopiesAreDeepAndOwnershipIsKept) {
    auto original = parseTestObject("{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}");
    std::unique_ptr<QBJsonData> copy(original->clone());
    // Changes an array two levels down in the original; a copy that shared any level above it
    // would show the added 2.
    original->get("a")->asObject()->get("b")->asArray()->append(new QBJsonNumber(2));
    EXPECT_EQ(copy->serialize(-1), "{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}");

    QBJsonObject assigned;
    assigned.set("old", new QBJsonString("gone"));
    // Assignment replaces the former contents instead of merging into them.
    assigned = *original;
    EXPECT_FALSE(assigned.contains("old"));
    EXPECT_TRUE(assigned.equals(original.get()));

    // Storing over a member destroys the old value; storing the same value again keeps it.
    QBJsonObject object;
    auto* kept = new QBJsonString("x");
    object.set("k", kept);
    object.set("k", kept);
    EXPECT_EQ(object.get("k"), kept);
    // A null pointer is stored as a JSON null, so the key stays present until it is erased.
    object.set("k", nullptr);
    EXPECT_TRUE(object.get("k")->isNull());
    object.erase("k");
    object.erase("absent");
    EXPECT_TRUE(object.empty());
}

TEST(QBJsonObjectTest, DifferenceOfTheDocumentedExample) {
    auto older = parseTestObject("{\"x\":{\"a\":1,\"b\":2},\"y\":[1]}");
    auto newer = parseTestObject("{\"x\":{\"a\":1,\"c\":3},\"y\":[1,2]}");
    QBJsonObject updates, deletions;
    // In "x", "b" is gone and becomes a null mark in the deletions, "c" is new and goes to the
    // updates, and the equal "a" appears in neither. The array "y" is not compared by element but
    // carried whole as [1,2].
    older->diff(*newer, updates, deletions);
    EXPECT_TRUE(updates.equals(parseTestValue("{\"x\":{\"c\":3},\"y\":[1,2]}").get()))
        << updates.serialize(-1);
    EXPECT_TRUE(deletions.equals(parseTestValue("{\"x\":{\"b\":null}}").get())) << deletions.serialize(-1);

    QBJsonObject noUpdates, noDeletions;
    older->diff(*older, noUpdates, noDeletions);
    EXPECT_TRUE(noUpdates.empty());
    EXPECT_TRUE(noDeletions.empty());

    // An object that becomes a scalar is replaced whole; nested empty differences leave nothing.
    auto before = parseTestObject("{\"o\":{\"p\":1},\"q\":{\"r\":{}}}");
    auto after = parseTestObject("{\"o\":5,\"q\":{\"r\":{}}}");
    QBJsonObject u, d;
    before->diff(*after, u, d);
    EXPECT_EQ(u.serialize(-1), "{\"o\":5}");
    // No mark for "p" is needed, since the update overwrites all of "o".
    EXPECT_TRUE(d.empty());
}

TEST(QBJsonObjectTest, MergeAndDeletionMarks) {
    auto state = parseTestObject("{\"a\":{\"x\":1,\"y\":2},\"b\":[1],\"c\":3,\"d\":{\"e\":1}}");
    auto updates = parseTestObject("{\"a\":{\"y\":5,\"z\":6},\"b\":[2],\"c\":{\"n\":1}}");
    auto deletions =
        parseTestObject("{\"a\":{\"x\":null},\"c\":{\"n\":{\"deep\":null}},\"d\":5,\"absent\":null}");
    state->mergeUpdates(updates.get());
    // Removes "x" from "a". The mark below "c" leads to "n", which is the number 1 by now and
    // stays, the 5 for "d" is neither null nor an object and deletes nothing, and "absent" is
    // skipped.
    state->applyDeletions(deletions.get());
    state->mergeUpdates(nullptr);
    state->applyDeletions(nullptr);
    EXPECT_TRUE(state->equals(
        parseTestValue("{\"a\":{\"y\":5,\"z\":6},\"b\":[2],\"c\":{\"n\":1},\"d\":{\"e\":1}}").get()))
        << state->serialize(-1);
}

// The change records of the journal: merging the updates and then applying the deletions of
// old.diff(new) to a copy of old gives new, over many random pairs of trees.
TEST(QBJsonObjectTest, DifferenceThenMergeRebuildsTheNewTree) {
    QBJsonTestTrees trees(17);
    for (int i = 0; i < 2000; ++i) {
        std::unique_ptr<QBJsonObject> older(trees.object(4));
        // Every fourth pair is two independent trees, the rest are a tree and a changed copy of
        // it, so both large and small differences occur.
        std::unique_ptr<QBJsonObject> newer(i % 4 == 0 ? trees.object(4) : trees.mutate(*older, 4));
        QBJsonObject updates, deletions;
        older->diff(*newer, updates, deletions);

        // Through text, as the journal carries them.
        Value u(QBJsonParse(updates.serialize(0)));
        Value d(QBJsonParse(deletions.serialize(0)));
        ASSERT_TRUE(u && d);
        // Works on a clone because the untouched older tree is still needed for the message and
        // for the comparison below.
        std::unique_ptr<QBJsonData> rebuilt(older->clone());
        rebuilt->asObject()->mergeUpdates(u->asObject());
        rebuilt->asObject()->applyDeletions(d->asObject());
        ASSERT_TRUE(rebuilt->equals(newer.get()))
            << "old " << older->serialize(-1) << "\nnew " << newer->serialize(-1) << "\nupdates "
            << updates.serialize(-1) << "\ndeletions " << deletions.serialize(-1);
        // Equal trees must produce no record at all, not one with empty objects in it.
        if (older->equals(newer.get())) {
            EXPECT_TRUE(updates.empty() && deletions.empty());
        }
    }
}

}  // namespace
