// The texts the engine writes into a record (and the API version a call names) are cut to their
// bound as they are written, at a character's boundary: a two-, three- or four-byte character that
// the bound runs into is left out whole, so that the record keeps valid UTF-8 within the bound, and
// so does the state a restart reads back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPersistentData.h"
#include "QBFileAttributes.h"
#include "QBJsonDictionary.h"
#include "QBLogCapture.h"
#include "QBString.h"
#include "QBTestFiles.h"

namespace {

// Each text the engine writes with its bound; whether the record saves it.
struct EngineText {
    const QBJsonDictionary::StringKey* member;
    size_t bound;
    bool saved;
};
const EngineText kEngineTexts[] = {
    {&QBFileAttributes::ERROR_STRING, CLIAccountBounds::kMaxEngineTextBytes, true},
    {&QBFileAttributes::PAUSE_REASON, CLIAccountBounds::kMaxServiceTokenBytes, true},
    {&QBFileAttributes::VERIFIED_CONTENT_MD5, CLIAccountBounds::kMaxServiceTokenBytes, true},
    {&QBFileAttributes::CONTENT_MD5_CONTEXT_DATA, CLIAccountBounds::kMaxEngineTextBytes, true},
    {&QBFileAttributes::INTEGRITY_HASH_ALGORITHM, CLIAccountBounds::kMaxServiceTokenBytes, true},
    {&QBFileAttributes::INTEGRITY_MASTER_HASH_ALGORITHM, CLIAccountBounds::kMaxServiceTokenBytes, true},
    {&QBFileAttributes::DELETE_AS, CLIAccountBounds::kMaxServiceTokenBytes, true},
    {&QBFileAttributes::PERFORMANCE_LOG, CLIAccountBounds::kMaxEngineListBytes, true},
    {&QBFileAttributes::API_VERSION, CLIAccountBounds::kMaxServiceTokenBytes, false},
};

// A character of that many bytes, and how far into it the bound falls.
struct Split {
    std::string character;
    size_t into;
};

TEST(CLIEngineTextCutsTest, ACutThroughACharacterKeepsTheRecordUtf8ThroughARestart) {
    CLIDownloadTestClient client;
    QBLogCapture log;
    std::vector<Split> splits;
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
        for (size_t into = 1; into < character.size(); ++into) {
            splits.push_back({character, into});
        }
    }
    // One download a split, each text written with the character across its bound.
    const auto urlOf = [](size_t i) { return "http://127.0.0.1/cut" + std::to_string(i) + ".bin"; };
    const auto keptOf = [](const EngineText& text, const Split& split) {
        return std::string(text.bound - split.into, 'x');
    };
    for (size_t i = 0; i < splits.size(); ++i) {
        ASSERT_TRUE(client.files.addFile(urlOf(i), 0, 100, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, urlOf(i)));
        ASSERT_TRUE(record);
        for (const EngineText& text : kEngineTexts) {
            SCOPED_TRACE(text.member->toString() + " " + std::to_string(splits[i].character.size()) + "/" +
                         std::to_string(splits[i].into));
            const std::string written = keptOf(text, splits[i]) + splits[i].character + "tail";
            log.clear();
            record->setString(*text.member, written);
            const std::string kept = record->getString(*text.member);
            EXPECT_EQ(kept, keptOf(text, splits[i]));
            EXPECT_TRUE(QBIsValidUtf8(kept));
            EXPECT_TRUE(log.contains("The download's '" + text.member->toString() + "' of " +
                                     std::to_string(written.size()) + " bytes is cut to " +
                                     std::to_string(kept.size()) + " bytes (at most " +
                                     std::to_string(text.bound) + ", what a download may keep of it"));
        }
    }

    // What is saved is valid UTF-8, and a restart reads back what the records kept.
    CLIPersistentData(CLIPersistentData::PersistableMap{{"files", &client.files}}, client.dir.path(),
                      client.configuration)
        .persistChanges();
    const std::string state = qbtest::readFile(client.dir.path() + "/qze_state.json");
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(QBIsValidUtf8(state));
    CLIFileCollection restarted(client.configuration, client.sharedData, client.globalData);
    CLIPersistentData(CLIPersistentData::PersistableMap{{"files", &restarted}}, client.dir.path(),
                      client.configuration)
        .load();
    for (size_t i = 0; i < splits.size(); ++i) {
        auto record = restarted.getFileAttributes(QBFileAttributes::makeFileKey(0, urlOf(i)));
        ASSERT_TRUE(record) << urlOf(i);
        for (const EngineText& text : kEngineTexts) {
            EXPECT_EQ(record->getString(*text.member), text.saved ? keptOf(text, splits[i]) : "")
                << text.member->toString() << " " << urlOf(i);
        }
    }
}

}  // namespace
