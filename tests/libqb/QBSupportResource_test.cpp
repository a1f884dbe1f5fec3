/*
 * Checks how support resource records are taken from JSON into their collection, and how they
 * survive being saved and loaded again. A record is stored under the key "domain:name", built from
 * its own fields, and an import is accepted only if that key equals the one it is filed under. The
 * first test loads one record at a time into a fresh collection and compares the lookup and the
 * log; the second builds a record by setters and sends it through the saved form.
 */
#include <gtest/gtest.h>

#include <string>

#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"
#include "QBSupportResource.h"
#include "QBSupportResourceCollection.h"

namespace {

using qbtest::parseObject;

// The first member of a compact object text: {"a":1,"b":2} gives "a":1.
std::string firstMember(const std::string& record) {
    return record.substr(1, record.find_first_of(",}") - 1);
}

TEST(QBSupportResourceTest, ImportAcceptsOnlyCompleteAndConsistentRecords) {
    const std::string good = R"({"domainName":"d","resourceName":"n","resourceUrl":"http://h/r"})";
    struct Case {
        const char* key;
        std::string record;
        // Also decides the outcome: an empty text means that the record must be found and nothing
        // logged, any other that the lookup gives null.
        const char* message;  // the one warning, or "" when accepted
    };
    // The key comparison is exact in order, case and length, so "n:d", "D:n" and "d:n:" are
    // refused. A name given as a number counts as empty, not as missing. The modification time may
    // be absent, and the address need not look like one, since "u" is accepted.
    const Case cases[] = {
        {"d:n", good, ""},
        {"d:n", R"({"domainName":"d","resourceName":"n","resourceUrl":"u","lastModifiedTime":7})", ""},
        {"d:m", good,
         "Support Resource Key: d:m does not match the Domain Name d and the Resource Name: n. JSON: "},
        {"n:d", good, "Support Resource Key: n:d does not match the Domain Name d and the Resource Name: n."},
        {"d:n:", good, "Support Resource Key: d:n: does not match the Domain Name d"},
        {"D:n", good, "Support Resource Key: D:n does not match"},
        {"d:n", R"({"domainName":"d","resourceName":"n","resourceUrl":""})",
         "Support Resource has an empty resourceUrl! Key: d:n! JSON: {"},
        {"d:n", R"({"domainName":"d","resourceName":5,"resourceUrl":"u"})",
         "Support Resource has an empty resourceName! Key: d:n! JSON: "},
        {"d:n", R"({"resourceName":"n","resourceUrl":"u"})",
         "Can not find attribute domainName in the support resource! Key: d:n! JSON: {"},
        // Only the first failure in the order domainName, resourceName, resourceUrl is reported.
        {"d:n", R"({"resourceUrl":""})", "Can not find attribute domainName in the support resource!"},
        {"d:n", R"({"domainName":"d"})", "Can not find attribute resourceName in the support resource!"},
        // A domain with ":" composes plainly.
        {"a:b:n", R"({"domainName":"a:b","resourceName":"n","resourceUrl":"u"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.record);
        QBSupportResourceCollection resources;
        QBLogCapture capture;
        // The record is wrapped in an outer object under the key of the row, the form in which a
        // collection is loaded. The capture already exists, so the log holds just what this load
        // writes.
        resources.loadJson(parseObject("{\"" + std::string(c.key) + "\":" + c.record + "}"));
        const std::string message = c.message;
        EXPECT_EQ(resources.get(c.key) != nullptr, message.empty());
        if (message.empty()) {
            EXPECT_TRUE(capture.lines().empty());
            EXPECT_EQ(resources.get(c.key)->getKey(), c.key);
        } else {
            // Fatal on purpose, because the lines below read the first entry.
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_TRUE(capture.contains(message)) << capture.lines()[0].text;
            // The record follows in compact form, whatever its member order.
            const std::string text = capture.lines()[0].text;
            // Only one member is searched for, since the logged record may list its members in
            // another order than the source text.
            EXPECT_NE(text.find(firstMember(c.record)), std::string::npos);
            EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::QB_JSON_DICTIONARY);
        }
    }
}

// The key is derived from domain and name, so both must be set before the record is added under
// getKey(). A modification time that was never set reads as 0.
TEST(QBSupportResourceTest, KeyAndSavedForm) {
    QBSupportResourceCollection resources;
    auto record = resources.createItem(nullptr);
    record->setString(QBSupportResource::DOMAIN_NAME, "example.com");
    record->setString(QBSupportResource::RESOURCE_NAME, "Help");
    record->setString(QBSupportResource::RESOURCE_URL, "http://example.com/help");
    EXPECT_EQ(record->getKey(), "example.com:Help");
    EXPECT_EQ(record->calc64(QBSupportResource::LAST_MODIFIED_TIME), 0);
    record->setInt64(QBSupportResource::LAST_MODIFIED_TIME, 1700000000);
    resources.add(record->getKey(), record);

    QBSupportResourceCollection reloaded;
    QBLogCapture capture;
    // The saved form passes through the same import checks as foreign JSON, so an empty log shows
    // that a record built by setters meets them.
    reloaded.loadJson(resources.getPersistedJsonRepresentation());
    EXPECT_TRUE(capture.lines().empty());
    auto back = reloaded.get("example.com:Help");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getString(QBSupportResource::RESOURCE_URL), "http://example.com/help");
    EXPECT_EQ(back->calc64(QBSupportResource::LAST_MODIFIED_TIME), 1700000000);
}

}  // namespace
