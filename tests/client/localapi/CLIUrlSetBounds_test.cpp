// What URL sets keep is bounded: callers whose account is not known are bounded together as one
// account, a set no call used for UrlSetIdleSeconds is forgotten at the next registration, the
// save-as dialogues waiting for an account's sets are few (the set stays when refused), and a
// download keeps each URL-set id once and only the newest. Callers whose user ids have no account
// entry are one account for every bound of their calls: downloads, weight, URL sets, their URLs
// and save-as dialogues.
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLIAccountKey.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "ICLIGUIStatus.h"
#include "QBFileAttributes.h"
#include "QBJson.h"

namespace {

// A bridge that counts the sets waiting for their dialogue by owner, as the real one does.
class CountingGUIStatus : public ICLIGUIStatus {
public:
    bool getPromptStatus(int& /*kind*/) override { return false; }
    bool isSaveAsPending(int64_t urlSetId) override { return pending.count(urlSetId) != 0; }
    void pushToSaveAsPendingSet(int64_t urlSetId) override { pending[urlSetId] = std::nullopt; }
    void pushToSaveAsPendingSet(int64_t urlSetId, const CLIAccountKey& owner) override {
        pending[urlSetId] = owner;
    }
    size_t saveAsPendingOf(const CLIAccountKey& owner) override {
        size_t count = 0;
        for (const auto& [id, whose] : pending) {
            count += whose == owner ? 1 : 0;
        }
        return count;
    }
    size_t saveAsPendingOfAccounts() override {
        size_t count = 0;
        for (const auto& [id, whose] : pending) {
            count += whose && whose->bounded() ? 1 : 0;
        }
        return count;
    }

    std::map<int64_t, std::optional<CLIAccountKey>> pending;
};

class CLIUrlSetBoundsTest : public CLIAPIRequestFixture {
protected:
    void SetUp() override {
        const struct passwd* account = ::getpwnam("daemon");
        if (account == nullptr) {
            GTEST_SKIP() << "needs the account daemon";
        }
        daemon = account->pw_uid;
    }

    // The call's answer, run once with the bridge and the registrations.
    std::string api(const std::string& query) {
        auto call = makeCall(query);
        call->request->setGUIStatus(&gui);
        call->request->setDownloadRequests(&downloadRequests);
        call->request->update();
        auto json = call->json();
        return json ? json->serialize(-1) : "";
    }
    std::string registerUrl(const std::string& urlSetId, const std::string& url) {
        return api("function=registerUrl&urlSetId=" + urlSetId + "&url=" + url);
    }

    CountingGUIStatus gui;
    CLIAPIDownloadRequestCollection downloadRequests;
    uid_t daemon = 0;
};

TEST_F(CLIUrlSetBoundsTest, CallersWhoseAccountIsNotKnownAreBoundedTogether) {
    client.configuration.setInt64(CLIConfig::MaxUrlSetsPerAccount.toString(), 2);
    m_caller = CLICaller();
    EXPECT_EQ(registerUrl("11", "http://127.0.0.1/a"), "{\"result\":null}");
    EXPECT_EQ(registerUrl("12", "http://127.0.0.1/b"), "{\"result\":null}");
    EXPECT_EQ(registerUrl("13", "http://127.0.0.1/c"),
              "{\"result\":\"Too many URL sets for this account (at most 2).\"}");
    EXPECT_FALSE(downloadRequests.findRequest("13"));
}

TEST_F(CLIUrlSetBoundsTest, ASetNoCallUsedForItsIdleTimeIsForgotten) {
    client.configuration.setInt64(CLIConfig::UrlSetIdleSeconds.toString(), 3600);
    m_caller = CLICaller::ofUser(daemon);
    ASSERT_EQ(registerUrl("21", "http://127.0.0.1/old"), "{\"result\":null}");
    ASSERT_EQ(registerUrl("22", "http://127.0.0.1/ahead"), "{\"result\":null}");
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    downloadRequests.findRequest("21")->setInt64(CLIAPIDownloadRequest::LAST_USED, now - 3601);
    // One whose time lies ahead (the clock was put back) counts as used now.
    downloadRequests.findRequest("22")->setInt64(CLIAPIDownloadRequest::LAST_USED, now + 100000);
    EXPECT_EQ(registerUrl("23", "http://127.0.0.1/new"), "{\"result\":null}");
    EXPECT_FALSE(downloadRequests.findRequest("21"));
    ASSERT_TRUE(downloadRequests.findRequest("22"));
    EXPECT_LE(downloadRequests.findRequest("22")->calc64(CLIAPIDownloadRequest::LAST_USED), now + 5);
    EXPECT_TRUE(downloadRequests.findRequest("23"));
}

TEST_F(CLIUrlSetBoundsTest, FewSaveAsDialoguesWaitForAnAccountAndARefusedSetStays) {
    m_caller = CLICaller::ofUser(daemon);
    for (const char* id : {"31", "32", "33"}) {
        ASSERT_EQ(registerUrl(id, std::string("http://127.0.0.1/s") + id), "{\"result\":null}");
    }
    api("function=closeUrlSet&urlSetId=31&saveas=1");
    api("function=closeUrlSet&urlSetId=32&saveas=1");
    EXPECT_EQ(gui.saveAsPendingOf(CLIAccountKey::account(daemon)), 2u);
    EXPECT_EQ(api("function=closeUrlSet&urlSetId=33&saveas=1"),
              "{\"result\":\"Too many save-as dialogues waiting for this account.\"}");
    EXPECT_TRUE(downloadRequests.findRequest("33"));
    EXPECT_FALSE(gui.isSaveAsPending(33));
    // Once a dialogue is done, the next one may wait.
    gui.pending.erase(31);
    api("function=closeUrlSet&urlSetId=33&saveas=1");
    EXPECT_TRUE(gui.isSaveAsPending(33));
}

TEST_F(CLIUrlSetBoundsTest, ADownloadKeepsEachUrlSetIdOnceAndOnlyTheNewest) {
    setCustomer(kRequestTestCid, {}, {});
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    m_caller = CLICaller::ofUser(daemon);
    const std::string url = "http://cdn.test/ids.bin";
    const std::string query = "function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + url;
    for (int i = 0; i < 3; ++i) {
        run(query + "&urlSetId=5");
    }
    for (int id = 100; id < 120; ++id) {
        run(query + "&urlSetId=" + std::to_string(id));
    }
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url));
    ASSERT_TRUE(record);
    std::unique_ptr<QBJsonData> ids(record->getJsonClone(QBFileAttributes::URL_SET_IDS));
    ASSERT_TRUE(ids && ids->isArray());
    ASSERT_EQ(ids->asArray()->size(), 16u);
    EXPECT_EQ(ids->asArray()->at(0)->serialize(-1), "104");
    EXPECT_EQ(ids->asArray()->at(15)->serialize(-1), "119");
}

// One bound at a time: a caller without an entry fills it, another such caller's next call is
// refused with the bound's answer, and an account of its own (daemon) still makes the same call.
struct WithoutEntryBound {
    const char* name;
    const char* setting;  // the setting given the value ("": none)
    int64_t value;
    std::vector<std::string> fill;  // the first caller's calls, each answered null
    std::string next;               // the second caller's call, and daemon's
    std::string refusal;
};

// Named in test names and failures by its name.
void PrintTo(const WithoutEntryBound& c, std::ostream* out) {
    *out << c.name;
}

class CLIUrlSetBoundsWithoutEntryTest : public CLIUrlSetBoundsTest,
                                        public testing::WithParamInterface<WithoutEntryBound> {
protected:
    // What the call was answered: a download's member under its URL, else "result"; "null" for
    // null or nothing.
    std::string said(const std::string& query) {
        const auto call = makeCall(query);
        call->request->setGUIStatus(&gui);
        call->request->setDownloadRequests(&downloadRequests);
        call->request->update();
        const std::unique_ptr<QBJsonObject> json = call->json();
        const size_t url = query.find("&url=");
        const std::string member =
            query.find("function=downloadFile") != std::string::npos && url != std::string::npos
                ? query.substr(url + 5)
                : "result";
        const QBJsonData* value = json ? json->get(member) : nullptr;
        return value == nullptr || value->isNull() ? "null"
               : value->isString()                 ? value->asString()->getValue()
                                                   : value->serialize(-1);
    }
};

TEST_P(CLIUrlSetBoundsWithoutEntryTest, TwoCallersWithoutAnEntryShareOneAccountsBound) {
    const WithoutEntryBound& c = GetParam();
    setCustomer(kRequestTestCid, {}, {});
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    if (*c.setting != '\0') {
        client.configuration.setInt64(c.setting, c.value);
    }
    uid_t bare = 4000000;
    while (::getpwuid(bare) != nullptr || ::getpwuid(bare + 1) != nullptr) {
        bare += 2;
    }
    m_caller = CLICaller::ofUser(bare);
    for (const std::string& query : c.fill) {
        ASSERT_EQ(said(query), "null") << query;
    }
    m_caller = CLICaller::ofUser(bare + 1);
    EXPECT_EQ(said(c.next), c.refusal);
    m_caller = CLICaller::ofUser(daemon);
    EXPECT_EQ(said(c.next), "null") << "an account of its own is not bounded with them";
}

std::string boundsDownload(const std::string& name) {
    return "function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&url=http://127.0.0.1/" + name;
}
std::string boundsRegistration(const std::string& id, const std::string& name) {
    return "function=registerUrl&urlSetId=" + id + "&url=http://127.0.0.1/" + name;
}
std::string boundsClose(const std::string& id) {
    return "function=closeUrlSet&saveas=1&urlSetId=" + id;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, CLIUrlSetBoundsWithoutEntryTest,
    testing::Values(WithoutEntryBound{"downloads",
                                      "MaxDownloadsPerAccount",
                                      2,
                                      {boundsDownload("a"), boundsDownload("b")},
                                      boundsDownload("c"),
                                      "Too many downloads for this account (at most 2)."},
                    // One short download weighs some 4.7 to 5 KB: one fits in 8,000 bytes, two do not.
                    WithoutEntryBound{"weight",
                                      "MaxStateBytesPerAccount",
                                      8000,
                                      {boundsDownload("a")},
                                      boundsDownload("b"),
                                      "Too much kept for this account (at most 8000 bytes)."},
                    WithoutEntryBound{"url_sets",
                                      "MaxUrlSetsPerAccount",
                                      1,
                                      {boundsRegistration("11", "a")},
                                      boundsRegistration("12", "b"),
                                      "Too many URL sets for this account (at most 1)."},
                    WithoutEntryBound{"url_set_entries",
                                      "MaxUrlSetEntriesPerAccount",
                                      2,
                                      {boundsRegistration("11", "a"), boundsRegistration("11", "b")},
                                      boundsRegistration("12", "c"),
                                      "Too many URLs in URL sets for this account (at most 2)."},
                    // Two dialogues may wait for an account's sets.
                    WithoutEntryBound{"save_as_dialogues",
                                      "",
                                      0,
                                      {boundsRegistration("11", "a"), boundsRegistration("12", "b"), boundsRegistration("13", "c"),
                                       boundsClose("11"), boundsClose("12")},
                                      boundsClose("13"),
                                      "Too many save-as dialogues waiting for this account."}),
    [](const testing::TestParamInfo<WithoutEntryBound>& info) { return std::string(info.param.name); });

}  // namespace
