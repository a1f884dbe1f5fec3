/*
 * Runs API queries against a client set up in memory and compares the JSON answers with expected
 * values. The tests put file records, global data, configuration or a user.dat file in place, then
 * call run with a query string and inspect the body, and in places the log or the commands queued
 * for the download engine. They cover attributes of single files, of the client as a whole and of
 * its CPU load. The last test goes through a real local server instead, polling over a socket with
 * the client library while the record changes between polls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLILocalServerTestSupport.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJson.h"
#include "OvHandle.h"
#include "OvHttp.h"
#include "OvJson.h"
#include "QBTestJson.h"

namespace {

class CLIAPIRequestAttributesTest : public CLIAPIRequestFixture {
protected:
    // kUrl is the key of the answer's member, while kUrlQuery is the same URL percent-encoded so
    // that it can stand as a query value.
    static constexpr const char* kUrl = "http://cdn.test/a.bin";
    static constexpr const char* kUrlQuery = "http%3A%2F%2Fcdn.test%2Fa.bin";

    // The records and most queries below use customer 5, so it has to exist before a test body
    // runs.
    CLIAPIRequestAttributesTest() { setCustomer(5, {}, {}); }

    // A record of customer 5 under the URL, downloading 40 of 100 bytes.
    std::shared_ptr<CLIFileAttributes> addRecord(const std::string& url, const QBFileState& state) {
        // gtest's ASSERT macros need a void function, so this helper uses EXPECT and guards the
        // record by hand; a caller may get null back.
        EXPECT_TRUE(client.files.addFile(url, 5, 0, false, false, "", 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, url));
        EXPECT_TRUE(record);
        if (record) {
            record->setString(QBFileAttributes::STATUS, state.toString());
            record->setInt64(QBFileAttributes::SIZE, 100);
            record->setInt64(QBFileAttributes::PROGRESS, 40);
            // Gives a key that is not exported a real value, so that it would show up in an answer
            // if it leaked.
            record->setString(QBFileAttributes::CHECK_TOKEN, "secret");
        }
        return record;
    }

    // The body of the call against the expected JSON (compared as values, without "requestID").
    static void expectBody(const CLITestApiCall& call, const std::string& expected) {
        auto body = call.json();
        // A failed ASSERT leaves just this helper; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(body) << call.response;
        std::unique_ptr<QBJsonObject> want(qbtest::parseObject(expected));
        ASSERT_TRUE(want);
        EXPECT_TRUE(body->equals(want.get())) << "got " << call.replyBody() << "\nwant " << expected;
    }

    // Opening the stream truncates the file, so a second call replaces the earlier text
    // completely. The temporary stream is closed at the end of the statement, so the text is on
    // disk before the next request runs.
    void writeUserDat(const std::string& text) {
        client.globalData.setString(CLIGlobalData::INSTALL_PATH, client.dir.path());
        std::ofstream(client.dir.path() + "/user.dat") << text;
    }
};

// ---- getFileAttributes ----

TEST_F(CLIAPIRequestAttributesTest, FileAttributesAnswerPerUrl) {
    addRecord(kUrl, QBFileState::S_DOWNLOADING);
    addRecord("http://cdn.test/s", QBFileState::S_SEARCHING);
    const std::string url = std::string("&url=") + kUrlQuery;
    struct Case {
        const char* name;
        std::string query;
        std::string expected;
        size_t warnings;
    };
    // An unknown name gives a warning and no member, while checkToken, which has a value, is left
    // out without that warning. Bad URLs get a text in place of an object and do not spoil the
    // rest of the answer. In the last case the same URL comes first and third, and the answer has
    // one member for it.
    const std::vector<Case> cases = {
        {"neither name nor complete", url, R"({"http://cdn.test/a.bin":{}})", 0},
        {"two names", url + "&name=status&name=progress",
         R"({"http://cdn.test/a.bin":{"status":"DOWNLOADING","progress":40}})", 0},
        {"a key that is not exported", url + "&name=path&name=checkToken", R"({"http://cdn.test/a.bin":{"path":""}})",
         0},
        {"no such key", url + "&name=nosuchkey", R"({"http://cdn.test/a.bin":{}})", 1},
        {"searching reads as no status", "&url=http%3A%2F%2Fcdn.test%2Fs&name=status",
         R"({"http://cdn.test/s":{"status":""}})", 0},
        {"unknown and invalid URLs", "&url=http%3A%2F%2Fcdn.test%2Fnone&url=ftp%3A%2F%2Fx&name=status",
         R"({"http://cdn.test/none":"File not found.","ftp://x":"Invalid URL."})", 0},
        {"a later equal URL wins", url + "&url=ftp%3A%2F%2Fx&url=" + kUrlQuery + "&name=size",
         R"({"http://cdn.test/a.bin":{"size":100},"ftp://x":"Invalid URL."})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the warning of the nosuchkey case would be counted again in the cases
        // after it.
        log.clear();
        auto call = run("function=getFileAttributes&cid=5" + c.query);
        ASSERT_TRUE(call->request->isDone());
        expectBody(*call, c.expected);
        EXPECT_EQ(log.count("Couldn't find a key with name 'nosuchkey', skipping."), c.warnings);
    }
}

// The query carries both complete and name=status; complete wins, so the answer has the full set
// of 19 keys and not status alone.
TEST_F(CLIAPIRequestAttributesTest, CompleteGivesEveryExportedKeyWithItsType) {
    addRecord(kUrl, QBFileState::S_COMPLETE);
    auto call = run(std::string("function=getFileAttributes&cid=5&complete&name=status&url=") + kUrlQuery);
    auto body = call->json();
    ASSERT_TRUE(body);
    const QBJsonData* member = body->get(kUrl);
    ASSERT_TRUE(member != nullptr && member->isObject()) << call->replyBody();
    const auto* object = member->asObject();
    const std::map<std::string, QBJsonData::Type> types = {
        {"path", QBJsonData::Type::String},        {"status", QBJsonData::Type::String},
        {"localurl", QBJsonData::Type::String},    {"originurl", QBJsonData::Type::String},
        {"contenttype", QBJsonData::Type::String}, {"resetdownload", QBJsonData::Type::Bool},
        {"progress", QBJsonData::Type::Number},    {"uniquerecv", QBJsonData::Type::Number},
        {"totalrecv", QBJsonData::Type::Number},   {"cid", QBJsonData::Type::Number},
        {"peerrecv", QBJsonData::Type::Number},    {"peersent", QBJsonData::Type::Number},
        {"error", QBJsonData::Type::Number},       {"suberror", QBJsonData::Type::Number},
        {"errorstring", QBJsonData::Type::String}, {"unpausable", QBJsonData::Type::Bool},
        {"verifiedcontentmd5", QBJsonData::Type::String}, {"downloadrate", QBJsonData::Type::Number},
        {"size", QBJsonData::Type::Number},
    };
    // Equal sizes together with the lookup of each name below prove the set is exact: an extra key
    // such as checkToken would make the size 20.
    EXPECT_EQ(object->size(), types.size()) << call->replyBody();
    for (const auto& [name, type] : types) {
        const QBJsonData* value = object->get(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_EQ(value->type(), type) << name;
    }
    EXPECT_EQ(object->get("status")->asString()->getValue(), "COMPLETE");
    EXPECT_EQ(object->get("cid")->asNumber()->getValue(), 5);
}

// The first query finds the file on disk and reports the record as it is. Once the file is
// deleted, the same query replaces the record with a new waiting one, marked for a reset and with
// no path or progress.
TEST_F(CLIAPIRequestAttributesTest, ACompletedFileDeletedFromDiskAnswersAFreshRecord) {
    auto record = addRecord(kUrl, QBFileState::S_COMPLETE);
    const std::string path = client.dir.path() + "/a.bin";
    // 100 bytes match the SIZE that addRecord sets, so the finished record and its file agree.
    std::ofstream(path) << std::string(100, 'b');
    record->setString(QBFileAttributes::PATH, path);
    record->setInt64(QBFileAttributes::PROGRESS, 100);
    const std::string query = std::string("function=getFileAttributes&cid=5&name=status&name=resetdownload&"
                                          "name=progress&name=path&url=") + kUrlQuery;
    expectBody(*run(query), std::string(R"({"http://cdn.test/a.bin":{"status":"COMPLETE","resetdownload":false,)") +
                                R"("progress":100,"path":")" + path + R"("}})");

    // Only the collection holds the record now, as while the service runs.
    std::weak_ptr<CLIFileAttributes> old = record;
    // old can expire only if no strong reference is left here; the weak pointer then tells a new
    // record from the old one changed in place.
    record.reset();
    std::filesystem::remove(path);
    expectBody(*run(query),
               R"({"http://cdn.test/a.bin":{"status":"WAITING","resetdownload":true,"progress":0,"path":""}})");
    auto fresh = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, kUrl));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old.expired()) << "the record was created anew";
    EXPECT_TRUE(fresh->test(QBFileAttributes::RESET_DOWNLOAD));
}

// A finished download whose file holds other bytes is not reported as finished: asked for its
// attributes, it is reported as the download that starts again (PAUSED, nothing downloaded), and
// the engine is asked to take it back (the record stays as it is until the engine's thread gets
// to it: a File of it may hold the file); one whose file has its size stays COMPLETE, and a call
// that asks for no attribute looks at no file.
TEST_F(CLIAPIRequestAttributesTest, ACompletedFileOverOtherBytesIsNotReportedComplete) {
    const std::string path = client.dir.path() + "/a.bin";
    const struct {
        const char* name;
        size_t bytes;
        const char* query;
        const char* status;  // answered
        int64_t progress;    // answered, when asked for
        bool refetch;        // the engine asked to take it back
    } cases[] = {
        {"its own bytes", 100, "&complete=1", "COMPLETE", 100, false},
        {"no attribute asked for", 44, "", "COMPLETE", 100, false},
        {"a token over it", 44, "&complete=1", "PAUSED", 0, true},
        {"a token over it, one name asked for", 44, "&name=status", "PAUSED", 0, true},
    };
    // The cases share one URL and one path, so each pass first removes the record left by the
    // previous pass and rewrites the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, kUrl))) {
            client.files.removeFile(old, false);
        }
        // The record says 100 bytes. A file of 100 fits it, while one of 44 shows that other
        // content has taken its place.
        std::ofstream(path, std::ios::trunc) << std::string(c.bytes, 'b');
        auto record = addRecord(kUrl, QBFileState::S_COMPLETE);
        record->setString(QBFileAttributes::PATH, path);
        record->setInt64(QBFileAttributes::PROGRESS, 100);
        // Leaves the collection as the holder during the call; the record is looked up again
        // afterwards.
        record.reset();
        auto call = run(std::string("function=getFileAttributes&cid=5&url=") + kUrlQuery + c.query);
        auto body = call->json();
        ASSERT_TRUE(body) << call->response;
        record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(5, kUrl));
        ASSERT_TRUE(record);
        // Holds in the refetch cases too: the answer says PAUSED and 0 while the stored record
        // still says COMPLETE and 100.
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "COMPLETE");
        EXPECT_EQ(record->calc64(QBFileAttributes::PROGRESS), 100);
        const QBJsonData* member = body->get(kUrl);
        ASSERT_NE(member, nullptr);
        const QBJsonData* status = member->asObject()->get("status");
        const QBJsonData* progress = member->asObject()->get("progress");
        // With neither a name nor complete in the query the member is an empty object, so the
        // status column of that case is not compared.
        if (std::string(c.query).empty()) {
            EXPECT_EQ(status, nullptr);
        } else {
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->serialize(-1), std::string("\"") + c.status + "\"");
        }
        // The name=status query does not return progress, so there is nothing to compare for it.
        if (std::string(c.query) == "&complete=1") {
            ASSERT_NE(progress, nullptr);
            EXPECT_EQ(progress->serialize(-1), std::to_string(c.progress));
        }
        const std::vector<std::string> commands = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
        // Exactly one command is expected for a mismatch, and none when the sizes agree or the
        // file was not looked at.
        if (c.refetch) {
            ASSERT_EQ(commands.size(), 1u);
            QBData command;
            // The queued text is given a closing blank line before it is parsed as a message.
            command.deserialize(commands[0] + "\r\n\r\n", false);
            EXPECT_EQ(command.getMethod(), "REFETCH");
            EXPECT_FALSE(command.getBool("Download"));
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }
}

// ---- getClientAttributes ----

TEST_F(CLIAPIRequestAttributesTest, ClientAttributesReportTheClientWideFacts) {
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    client.globalData.setInt64(CLIGlobalData::SEND_CURRENT_BYTES_SEC, 1200);
    client.globalData.setInt64(CLIGlobalData::RECV_CURRENT_BYTES_SEC, 3400);
    client.globalData.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, true);
    // Read as hexadecimal, 1A is 1 * 16 + 10 = 26, the version expected below.
    client.configuration.setString("ClientBinId", "1A");
    client.configuration.setString("DeployId", "7");
    writeUserDat("UploadsPausedUntil = -1\npeeruploadratio = 3\n");
    auto call = run("function=getClientAttributes&cid=99999");
    expectBody(*call, std::string(R"({"acceptedeula":true,"isonline":false,"sharerate":1200,"downloadrate":3400,)") +
                          R"("version":26,"executableversion":"1.7.1.1","configurationversion":")" +
                          CLIConfig::getConfigurationVersion(client.configuration) +
                          R"(","uploadspauseduntil":-1,"peeruploadratio":3,"uninstallMsgSent":true})");
    // Pins the literal form, since the body above was compared with the result of the same
    // function: the bin id, the executable version and the deploy id are joined into one string.
    EXPECT_EQ(CLIConfig::getConfigurationVersion(client.configuration), "win_1A_1.7.1.1-7");

    // user.dat changed between two calls is read again.
    writeUserDat("peeruploadratio = 8\n");
    call = run("function=getClientAttributes");
    auto body = call->json();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->get("peeruploadratio")->asNumber()->getValue(), 8);
}

TEST_F(CLIAPIRequestAttributesTest, VersionIsTheClientBinIdInHexWithinTwentyEightBits) {
    struct Case {
        const char* clientBinId;
        double version;
        const char* warning;
    };
    // fffffff is 16^7 - 1 = 268435455, the largest value accepted, and 10000000 is one more, so it
    // falls back to 0. 12G4 stops at the G after reading 0x12 = 18; that number is in range, but
    // the leftover text makes the id invalid. An empty id gives 0 without a warning.
    for (const Case& c : std::vector<Case>{
             {"", 0, nullptr},
             {"1A", 26, nullptr},
             {"fffffff", 268435455, nullptr},
             {"XYZ", 0, "Invalid ClientBinId [XYZ]; converted to out-of-range integer 0; assuming 0"},
             {"10000000", 0, "Invalid ClientBinId [10000000]; converted to out-of-range integer 268435456; assuming 0"},
             {"12G4", 0, "Invalid ClientBinId [12G4]; converted to out-of-range integer 18; assuming 0"},
         }) {
        SCOPED_TRACE(c.clientBinId);
        log.clear();
        client.configuration.setString("ClientBinId", c.clientBinId);
        auto body = run("function=getClientAttributes")->json();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->get("version")->asNumber()->getValue(), c.version);
        EXPECT_EQ(log.count("Invalid ClientBinId"), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}

TEST_F(CLIAPIRequestAttributesTest, OnlineWhenConnectedOrOfflineOnlyForTheUtility) {
    struct Case {
        bool connected;
        int64_t reasons;
        bool online;
    };
    // A connection makes the client online whatever the reasons are. Without one, the reasons must
    // be exactly 1: the value 3 also has that bit set and still reads as offline, and so does 0.
    for (const Case& c : std::vector<Case>{{true, 0, true}, {true, 6, true}, {false, 1, true},
                                           {false, 3, false}, {false, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.connected << " " << c.reasons);
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.connected);
        client.globalData.setInt64(CLIGlobalData::OFFLINE_REASONS, c.reasons);
        auto body = run("function=getClientAttributes")->json();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->get("isonline")->asBool()->getValue(), c.online);
    }
}

// ---- getPerformanceAttributes ----

TEST_F(CLIAPIRequestAttributesTest, CpuIsTheLastSampleRoundedUp) {
    struct Case {
        double sample;
        bool disabled;
        const char* expected;
    };
    // Fractions go up to the next whole number, so 12.2 gives 13 and 0.01 gives 1, while 40 stays
    // 40. A sample of -1 is passed through, and the disabling setting gives -1 even though a
    // sample of 12.2 is there.
    for (const Case& c : std::vector<Case>{{-1, false, R"({"cpu":-1})"},
                                           {12.2, false, R"({"cpu":13})"},
                                           {40, false, R"({"cpu":40})"},
                                           {0.01, false, R"({"cpu":1})"},
                                           {12.2, true, R"({"cpu":-1})"}}) {
        SCOPED_TRACE(c.expected);
        client.globalData.setSystemCpuPercent(c.sample);
        client.configuration.setBool("DisableGetPerformanceAttributes", c.disabled);
        // Index 1 is just after the opening brace, so {"cpu":13} becomes
        // {"requestID":"3","cpu":13}. The id comes back as a string although it was sent as bare
        // digits.
        expectBody(*run("function=getPerformanceAttributes&requestID=3"),
                   std::string(c.expected).insert(1, R"("requestID":"3",)"));
    }
}

// ---- Through the server ----

class CLIAPIRequestAttributesServerTest : public CLILocalServerFixture {};

// Follows one download from waiting to complete with four polls through the client library, and
// checks that the answers track the record and that the socket stays the same.
TEST_F(CLIAPIRequestAttributesServerTest, PollsOnOneKeepAliveConnectionFollowTheDownload) {
    const std::string url = "http://cdn.test/a.bin";
    // The record belongs to customer 0 because the polled query names no cid.
    ASSERT_TRUE(client.files.addFile(url, 0, 0, false, false, "", 0));
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    ASSERT_TRUE(record);
    record->setInt64(QBFileAttributes::SIZE, 5000);
    // The server has to be running before the first poll, and its port is passed on through the
    // environment variable set next.
    startThread();
    ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(port).c_str(), 1);

    // The client-API library's handle and readers, as an application polls.
    OvHandle handle;
    struct Step {
        const QBFileState& state;
        int64_t progress;
    };
    // -1 means that no poll has connected yet; the first one stores its descriptor, and the later
    // ones are compared with it.
    int socket = -1;
    for (const Step& step : std::vector<Step>{{QBFileState::S_WAITING, 0},
                                              {QBFileState::S_DOWNLOADING, 1200},
                                              {QBFileState::S_DOWNLOADING, 3100},
                                              {QBFileState::S_COMPLETE, 5000}}) {
        SCOPED_TRACE(step.progress);
        // The record is changed between polls, after the previous answer has been read in full, so
        // each answer belongs to one known step.
        record->setString(QBFileAttributes::STATUS, step.state.toString());
        record->setInt64(QBFileAttributes::PROGRESS, step.progress);
        // The returned body and the status string taken from it are separate C allocations owned
        // by the caller, which is why both are released with std::free.
        char* body = _ov_apiRequest(&handle, "api?function=getFileAttributes&complete&url=http%3A%2F%2Fcdn.test%2Fa.bin");
        ASSERT_NE(body, nullptr);
        char* status = _ov_jsonGetString(body, "status");
        ASSERT_NE(status, nullptr) << body;
        EXPECT_EQ(std::string(status), step.state.toString());
        // The readers are given the bare key although the value sits one level down, inside the
        // member named after the URL.
        EXPECT_EQ(_ov_jsonGetNumber(body, "progress"), step.progress);
        EXPECT_EQ(_ov_jsonGetNumber(body, "size"), 5000);
        std::free(status);
        std::free(body);
        ASSERT_GE(handle.socket, 0);
        if (socket < 0) {
            socket = handle.socket;
        }
        EXPECT_EQ(handle.socket, socket) << "the connection is kept";
    }
    ::close(handle.socket);
    ::unsetenv("QZE_OVERRIDE_PROXY_PORT");
}

}  // namespace
