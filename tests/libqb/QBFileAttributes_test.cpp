/*
 * Pins down the text form of a file key, a customer id and a URL joined by ':', and the forms in
 * which a record is exported or saved. The key tests run tables through the static functions and
 * then compare both with a record's own key, since all three must cut the id to the same width.
 * The form tests build a record from JSON text and call one output method. A log capture that is
 * alive during the call tells a quiet outcome from one that warns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QBFileAttributes.h"
#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"

namespace {

// Adding this to an id changes the 64-bit number but not its low 32 bits, so kTwoTo32 + 7 and 7
// give the same key.
constexpr int64_t kTwoTo32 = int64_t{1} << 32;

using qbtest::parse;

// The id is cut to 32 bits and read as signed: 2^31 is 0x80000000 there and comes out as
// -2147483648. The URL is appended as it stands, even when it is empty or has colons of its own.
TEST(QBFileAttributesTest, MakeFileKeyWritesTheLow32BitsSigned) {
    struct Case {
        int64_t cid;
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {12, "u/v", "12:u/v"},
        {0, "u/v", "0:u/v"},
        {-5, "u/v", "-5:u/v"},
        {kTwoTo32 + 7, "u/v", "7:u/v"},
        {int64_t{1} << 31, "u", "-2147483648:u"},
        {3, "http://h:80/a", "3:http://h:80/a"},
        {3, "", "3:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBFileAttributes::makeFileKey(c.cid, c.url), c.key) << c.cid;
    }
}

TEST(QBFileAttributesTest, FileKeySwapCid) {
    struct Case {
        const char* key;
        int64_t cid;
        const char* expected;
        const char* warning;  // "" for none
    };
    const Case cases[] = {
        {"12:u/v", 0, "0:u/v", ""},
        {"0:u/v", 12, "12:u/v", ""},
        {"12:http://h:8080/a", 9, "9:http://h:8080/a", ""},  // the URL is never touched
        {"12:u/v", kTwoTo32 + 7, "7:u/v", ""},               // the width of makeFileKey
        {"-5:u/v", 3, "3:u/v", ""},                          // keys of negative ids are swapped too
        {"7:u", -5, "-5:u", ""},
        {"12:", 4, "4:", ""},
        {"abc:x", 0, "abc:x", "fileKey 'abc:x' does not begin with a number."},
        {":x", 0, ":x", "fileKey ':x' does not begin with a number."},
        {"", 0, "", "fileKey '' does not begin with a number."},
        {"-:x", 0, "-:x", "fileKey '-:x' does not begin with a number."},
        {"12", 0, "12", "fileKey '12' does not begin with a number followed by a ':'."},
        {"12x:y", 0, "12x:y", "fileKey '12x:y' does not begin with a number followed by a ':'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QBLogCapture capture;
        EXPECT_EQ(QBFileAttributes::fileKeySwapCid(c.key, c.cid), c.expected);
        const std::string warning = c.warning;
        if (warning.empty()) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            // Stops the test on a mismatch, because the checks below read lines()[0], which must
            // exist.
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_TRUE(capture.contains(warning)) << capture.lines()[0].text;
            EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::QB_JSON_DICTIONARY);
            EXPECT_EQ(capture.lines()[0].severity, QBLogSeverityId::WARN);
        }
    }
}

// A key moved to another customer id is the key that a record of that id reports itself.
TEST(QBFileAttributesTest, SwappedKeyEqualsTheRecordsOwnKey) {
    // The wide ids are where a difference in narrowing would show: 2^31 + 1 becomes -2147483647 in
    // the key and -2^32 becomes 0.
    for (int64_t cid :
         {int64_t{5}, int64_t{0}, int64_t{-5}, kTwoTo32 + 5, (int64_t{1} << 31) + 1, -kTwoTo32}) {
        QBFileAttributes record;
        record.setInt64(QBFileAttributes::CID, cid);
        record.setString(QBFileAttributes::URL, "http://h/f");
        EXPECT_EQ(QBFileAttributes::fileKeySwapCid("0:http://h/f", cid), record.getKey()) << cid;
        EXPECT_EQ(QBFileAttributes::makeFileKey(cid, "http://h/f"), record.getKey()) << cid;
    }
}

// SEARCHING and UNKNOWN export as an empty string and log nothing. A status in the wrong case or a
// missing one exports the same empty string but warns, so only the log tells them apart.
TEST(QBFileAttributesTest, ExportShowsTheExternalState) {
    struct Case {
        const char* record;
        const char* exported;
        bool warns;
    };
    const Case cases[] = {
        {R"({"status":"DOWNLOADING"})", "DOWNLOADING", false},
        {R"({"status":"INSUFFICIENTDISKSPACE"})", "INSUFFICIENTDISKSPACE", false},
        {R"({"status":"SEARCHING"})", "", false},
        {R"({"status":"UNKNOWN"})", "", false},
        {R"({"status":"downloading"})", "", true},  // no such state
        {R"({})", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        QBFileAttributes record(QBJsonParse(c.record));
        QBLogCapture capture;
        QBJsonObject out;
        record.exportToJson({"status"}, out, false);
        ASSERT_NE(out.get("status"), nullptr);
        ASSERT_TRUE(out.get("status")->isString());
        EXPECT_EQ(out.get("status")->asString()->getValue(), c.exported);
        EXPECT_EQ(capture.contains("Could not find file state with name"), c.warns);
        // The record keeps its own name.
        EXPECT_EQ(record.getData().toString(), parse(c.record)->serialize(-1));
    }
}

// What the local API's attribute query answers: the exported keys, each with the kind's default
// where the record lacks it, and nothing else.
TEST(QBFileAttributesTest, ExportHandsOutExactlyTheExportedKeys) {
    QBFileAttributes record(QBJsonParse(
        R"({"status":"PAUSED","progress":10,"path":"/d/f","useCount":3,"added":true,"apiVersion":"2",)"
        R"("checkToken":"t","downloadrate":77,"hash":"h","nokey":1})"));
    QBJsonObject out;
    // No names and true ask for the whole exported set; the calls that pick keys by name pass
    // false.
    record.exportToJson({}, out, true);
    std::set<std::string> names;
    for (const auto& member : out) {
        names.insert(member.first);
    }
    const std::set<std::string> exported = {
        "path",          "status",     "localurl",           "originurl",   "contenttype",
        "resetdownload", "progress",   "uniquerecv",         "totalrecv",   "cid",
        "size",          "peerrecv",   "peersent",           "error",       "suberror",
        "errorstring",   "unpausable", "verifiedcontentmd5", "downloadrate"};
    // Compared as sets, so a missing name fails as much as an extra one, such as useCount or hash,
    // which the record holds but does not export.
    EXPECT_EQ(names, exported);
    EXPECT_TRUE(out.get("status")->equals(parse(R"("PAUSED")").get()));
    EXPECT_TRUE(out.get("downloadrate")->equals(parse("77").get()));
    EXPECT_TRUE(out.get("size")->equals(parse("0").get()));
    EXPECT_TRUE(out.get("localurl")->equals(parse(R"("")").get()));
    EXPECT_TRUE(out.get("unpausable")->equals(parse("false").get()));

    // Asking by name: a key that is not exported adds nothing.
    QBJsonObject some;
    record.exportToJson({"useCount", "checkToken", "progress"}, some, false);
    EXPECT_TRUE(some.equals(parse(R"({"progress":10})").get())) << some.serialize(-1);
}

// The saved set differs from the exported one in both directions: downloadrate is exported but not
// saved, while checkToken and nokey are saved but not exported.
TEST(QBFileAttributesTest, PersistedFormLeavesOutTheMemoryOnlyKeys) {
    QBFileAttributes record(
        QBJsonParse(R"({"path":"/d/f","downloadrate":5,"useCount":1,"added":true,"apiVersion":"2",)"
                    R"("activeStreamCount":2,"peerRatioExceeded":true,"restreaming":true,"dlQueueNum":4,)"
                    R"("checkToken":"t","startTime":1.5,"nokey":1})"));
    std::unique_ptr<QBJsonObject> saved(record.getPersistedJsonRepresentation());
    EXPECT_TRUE(saved->equals(parse(R"({"path":"/d/f","checkToken":"t","startTime":1.5,"nokey":1})").get()))
        << saved->serialize(-1);
}

}  // namespace
