/*
 * Checks what a newly made global data record reads as and which of its members reach the
 * persisted form. The keys do double duty: they read and write typed values, and their names
 * address the record's underlying JSON object directly. Persisted snapshots are taken before and
 * after changes and compared as JSON values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QBGlobalData.h"
#include "QBJson.h"
#include "QBTestJson.h"

namespace {

using qbtest::parse;

TEST(QBGlobalDataTest, FreshRecordReadsDefaults) {
    QBGlobalData data;
    EXPECT_EQ(data.getKey(), "QBGlobalData");
    // Goes through the key map and picks the number keys by their dynamic type, so a number key
    // added later is covered without touching this test.
    for (const auto& [name, entry] : QBGlobalData::keyMap()) {
        if (const auto* number = dynamic_cast<const QBJsonDictionary::NumberKey*>(entry)) {
            EXPECT_EQ(data.calc64(*number), 0) << name;
        }
    }
    EXPECT_FALSE(data.test(QBGlobalData::EXIT));
    EXPECT_FALSE(data.test(QBGlobalData::RESTART_ON_EXIT));
    EXPECT_EQ(data.getString(QBGlobalData::GUID), "");
    std::unique_ptr<QBJsonData> hosts(QBGlobalData::STUN_HOST_LIST.newDefaultValue());
    EXPECT_TRUE(hosts->equals(parse("[]").get()));
    std::unique_ptr<QBJsonData> eula(QBGlobalData::EULA_VERSIONS.newDefaultValue());
    EXPECT_TRUE(eula->equals(parse("{}").get()));
    // After all the reads above the export still has no members, so asking for a default leaves
    // nothing behind to export.
    QBJsonObject exported;
    data.exportToJson({}, exported, true);
    EXPECT_TRUE(exported.empty());
}

// Run-time members never reach the state file; saved members and unknown members do.
TEST(QBGlobalDataTest, OnlyPersistedKeysAreSaved) {
    QBGlobalData data(QBJsonParse(R"({"guid":"00ff","lifetimeDownloadBytes":12,"nokey":true})"));
    std::unique_ptr<QBJsonObject> before(data.getPersistedJsonRepresentation());

    data.setBool(QBGlobalData::EXIT, true);
    data.setInt64(QBGlobalData::PROXY_PORT, 9421);
    data.setInt64(QBGlobalData::CPU_CURRENT_PERCENT, 40);
    data.setString(QBGlobalData::USER_AGENT, "agent");
    // List and object members are placed in the underlying JSON under the key's name, past the
    // typed setters, and the persisted form must still leave them out.
    data.getData().replace(QBGlobalData::STUN_HOST_LIST.toString(), QBJsonParse(R"(["h:1"])"));
    data.getData().replace(QBGlobalData::CUSTOMER_TRANSIENT_DATA.toString(), QBJsonParse(R"({"1":{}})"));
    std::unique_ptr<QBJsonObject> after(data.getPersistedJsonRepresentation());
    EXPECT_TRUE(after->equals(before.get())) << after->serialize(-1);

    data.setBool(QBGlobalData::EULA_ACCEPTED, true);
    // The member is absent until now, so counting starts from the default: 0 + 3 gives the 3
    // expected below.
    data.increment(QBGlobalData::LIFETIME_UPLOAD_BYTES, 3);
    data.getData().replace(QBGlobalData::CUSTOMER_PERSISTENT_DATA.toString(),
                           QBJsonParse(R"({"1":{"edgeOnly":true}})"));
    std::unique_ptr<QBJsonObject> saved(data.getPersistedJsonRepresentation());
    EXPECT_TRUE(
        saved->equals(parse(R"({"guid":"00ff","lifetimeDownloadBytes":12,"nokey":true,"eulaAccepted":true,)"
                            R"("lifetimeUploadBytes":3,"customerPersistentData":{"1":{"edgeOnly":true}}})")
                          .get()))
        << saved->serialize(-1);
    // The record itself still holds the run-time members.
    EXPECT_TRUE(data.test(QBGlobalData::EXIT));
    EXPECT_EQ(data.calc64(QBGlobalData::PROXY_PORT), 9421);
}

}  // namespace
