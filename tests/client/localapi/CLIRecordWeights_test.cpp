// What a call estimates a new download to weigh is what its record weighs: at run time, once the
// engine has given the record its own texts (its file's path in the cache, its session's and data
// file's names, its state, its origin's Content-Type) and at a start, which weighs the record as
// the running service does (CLIAccountBounds::recordWeight). An account's calls are accepted up to
// its weight bound exactly, and what was accepted stays within the bound whatever the engine adds.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "QBFileAttributes.h"
#include "QBFileName.h"
#include "QBJsonObject.h"

namespace {

struct RecordWeightCase {
    const char* name;
    std::string urlTail;               // after "http://127.0.0.1/w<n>", the same for every call
    std::string query;                 // further query text of each call
    std::vector<std::string> headers;  // further head lines of each call
};

void PrintTo(const RecordWeightCase& c, std::ostream* out) {
    *out << c.name;
}

class CLIRecordWeightsTest : public CLIAPIRequestFixture,
                             public testing::WithParamInterface<RecordWeightCase> {
protected:
    void SetUp() override {
        const struct passwd* account = ::getpwnam("daemon");
        if (account == nullptr || account->pw_uid == 0) {
            GTEST_SKIP() << "needs the account daemon";
        }
        daemon = account->pw_uid;
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        m_caller = CLICaller::ofUser(daemon);
    }

    std::string url(int n) const { return "http://127.0.0.1/w" + std::to_string(n) + GetParam().urlTail; }

    // downloadFile's answer for the URL: "null" when accepted, else its text.
    std::string download(int n) {
        const std::string address = url(n);
        const auto call = run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) +
                                  "&url=" + address + GetParam().query,
                              kPort, GetParam().headers);
        const std::unique_ptr<QBJsonObject> json = call->json();
        const QBJsonData* value = json ? json->get(address) : nullptr;
        return value == nullptr || value->isNull() ? "null"
               : value->isString()                 ? value->asString()->getValue()
                                                   : "?";
    }

    int64_t daemons() { return client.files.accountLoad().of(CLIAccountKey::account(daemon)).bytes; }

    uid_t daemon = 0;
};

TEST_P(CLIRecordWeightsTest, TheCallsEstimateIsTheWeightOfTheRecordItMakes) {
    ASSERT_EQ(download(0), "null");
    const int64_t one = daemons();
    ASSERT_GT(one, CLIAccountBounds::kRecordBaseBytes);
    // Room for ten such downloads and all of one more but a byte: an estimate a byte short of the
    // record it makes would let an eleventh in.
    const int64_t bound = 11 * one - 1;
    client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), bound);
    int accepted = 1;
    std::string answer = "null";
    for (int n = 1; answer == "null" && n < 20; ++n) {
        answer = download(n);
        accepted += answer == "null" ? 1 : 0;
    }
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(answer, "Too much kept for this account (at most " + std::to_string(bound) + " bytes).");
    EXPECT_EQ(daemons(), 10 * one);

    // The engine gives each record its own texts; a start weighs each record as the figures do.
    const std::string cache = client.globalData.getString(CLIGlobalData::CACHE_PATH);
    int64_t atAStart = 0;
    for (int n = 0; n < accepted; ++n) {
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url(n)));
        ASSERT_TRUE(record) << n;
        record->setString(QBFileAttributes::PATH,
                          cache + "/" + std::to_string(kRequestTestCid) + "/" + QBFileNameFromUrl(url(n)));
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        record->setString(QBFileAttributes::SRID, "NCS7R8UXAI");
        record->setString(QBFileAttributes::DATA_FILE_ID,
                          "65024:10971722:0:b1797441800.414842240:g2100793208");
        EXPECT_EQ(record->keepOriginText(QBFileAttributes::CONTENT_TYPE, "application/octet-stream"),
                  CLIFileAttributes::OriginText::KEPT);
        client.files.accountLoad().update(*record);
        atAStart += CLIAccountBounds::recordWeight(*record->getData().getConstJsonObject());
    }
    EXPECT_EQ(daemons(), 10 * one);
    EXPECT_EQ(atAStart, 10 * one);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CLIRecordWeightsTest,
    testing::Values(RecordWeightCase{"ShortUrl", ".bin", "", {}},
                    RecordWeightCase{
                        "FromABrowser",
                        ".bin?id=12345",
                        "",
                        {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
                         "Referer: http://127.0.0.1/pages/downloads/index.html"}},
                    RecordWeightCase{
                        "WithCookiesCredentialsAndAnOriginUrl",
                        ".bin",
                        "&cookiestring=sid%3D" + std::string(300, 'c') + "&basicauth=" +
                            std::string(100, 'b') + "&queryauth=token%3D" + std::string(200, 'q') +
                            "&originurl=http%3A%2F%2F127.0.0.1%2Forigin%2F" + std::string(150, 'o') + ".bin",
                        {}},
                    RecordWeightCase{"LongQuery", ".bin?" + std::string(2000, 'q'), "", {}},
                    // The name taken from the URL, beyond what the base covers of it, and so the
                    // path of its file in the cache.
                    RecordWeightCase{"LongName", "/" + std::string(400, 'n') + ".bin", "", {}},
                    RecordWeightCase{"WithAnApiVersion", ".bin", "&apiversion=" + std::string(64, '9'), {}},
                    // The record keeps them merged, "; " between two.
                    RecordWeightCase{"WithCookiesTheRecordRewrites", ".bin",
                                     "&cookiestring=a%3D1%3Bb%3D2%3Bc%3D" + std::string(100, 'c'), {}}),
    [](const testing::TestParamInfo<RecordWeightCase>& info) { return std::string(info.param.name); });

}  // namespace
