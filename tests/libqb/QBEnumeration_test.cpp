/*
 * Checks name lookup for enumeration values that are objects. Each value enters itself by name
 * into the map its class hands to the base constructor, and getByName returns the registered
 * object itself if it is of the requested class. Classes may share a map, where the requested
 * class decides what is found, or keep separate maps and reuse a name. The last test checks the
 * names and distinctness of the download status values.
 */
#include <gtest/gtest.h>

#include "QBControlPlaneProtocol.h"
#include "QBEnumerationWithLookup.h"

namespace {

class Fruit : public QBEnumerationWithLookup {
public:
    static LookupMap& lookupMap() {
        // Built on first use, so constants at namespace scope can register during static
        // initialization. The map is complete before the first constant is, and is therefore
        // destroyed after it.
        static LookupMap map;
        return map;
    }
    explicit Fruit(std::string name) : QBEnumerationWithLookup(std::move(name), lookupMap()) {}
};

// A second class that registers into the same map (as the key classes of one record type do).
class Vegetable : public QBEnumerationWithLookup {
public:
    explicit Vegetable(std::string name) : QBEnumerationWithLookup(std::move(name), Fruit::lookupMap()) {}
};

class Mode : public QBEnumerationWithLookup {
public:
    static LookupMap& lookupMap() {
        static LookupMap map;
        return map;
    }
    explicit Mode(std::string name) : QBEnumerationWithLookup(std::move(name), lookupMap()) {}
};

const Fruit kApple("Apple");
const Fruit kLongName("Received an unexpected HTTP response - sending");
const Vegetable kLeek("Leek");
const Mode kDisconnected("Disconnected");
// Goes into another map than kDisconnected, so neither displaces the other.
const Fruit kFruitDisconnected("Disconnected");

TEST(QBEnumerationTest, LookupFindsOnlyValuesOfTheRequestedClass) {
    using L = QBEnumerationWithLookup;
    EXPECT_EQ(L::getByName<Fruit>(Fruit::lookupMap(), "Apple"), &kApple);
    EXPECT_EQ(L::getByName<Fruit>(Fruit::lookupMap(), "apple"), nullptr);
    EXPECT_EQ(L::getByName<Fruit>(Fruit::lookupMap(), "Pear"), nullptr);
    // Leek shares the map but is not a Fruit.
    EXPECT_EQ(L::getByName<Fruit>(Fruit::lookupMap(), "Leek"), nullptr);
    EXPECT_EQ(L::getByName<Vegetable>(Fruit::lookupMap(), "Leek"), &kLeek);
    // Asking for the common base class accepts values of either class in the map.
    EXPECT_EQ(L::getByName<QBEnumerationWithLookup>(Fruit::lookupMap(), "Leek"), &kLeek);

    const Fruit* longName =
        L::getByName<Fruit>(Fruit::lookupMap(), "Received an unexpected HTTP response - sending");
    ASSERT_EQ(longName, &kLongName);
    EXPECT_EQ(longName->toString(), "Received an unexpected HTTP response - sending");
}

TEST(QBEnumerationTest, SameNameInTwoClassesGivesTwoValues) {
    using L = QBEnumerationWithLookup;
    EXPECT_EQ(L::getByName<Mode>(Mode::lookupMap(), "Disconnected"), &kDisconnected);
    EXPECT_EQ(L::getByName<Fruit>(Fruit::lookupMap(), "Disconnected"), &kFruitDisconnected);
    // Pointers to unrelated classes cannot be compared directly, hence the casts to the shared
    // base.
    EXPECT_NE(static_cast<const QBEnumeration*>(&kDisconnected),
              static_cast<const QBEnumeration*>(&kFruitDisconnected));
}

TEST(QBEnumerationTest, LaterRegistrationReplacesEarlierInTheMap) {
    QBEnumerationWithLookup::LookupMap map;
    QBEnumerationWithLookup first("Twin", map);
    QBEnumerationWithLookup second("Twin", map);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(QBEnumerationWithLookup::getByName<QBEnumerationWithLookup>(map, "Twin"), &second);
    // The first value has lost its map entry but remains a usable object.
    EXPECT_EQ(first.toString(), "Twin");
    EXPECT_EQ(second.toString(), "Twin");
}

TEST(QBEnumerationTest, DownloadStatisticsStatusValues) {
    using S = QBControlPlaneProtocol::CliCnDlStat::StatusValue;
    const S* values[] = {&S::COMPLETE, &S::DISCONNECTED, &S::DOWNLOADING, &S::PAUSED};
    const char* names[] = {"COMPLETE", "DISCONNECTED", "DOWNLOADING", "PAUSED"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(values[i]->toString(), names[i]);
        // Starting at i + 1 compares each of the six pairs once.
        for (size_t j = i + 1; j < 4; ++j) {
            EXPECT_NE(values[i], values[j]);
        }
    }
}

}  // namespace
