/*
 * Checks the serveFile, pauseFile, deleteFile and openFile calls of the local API by their
 * replies, by the file records they leave and by the commands they post to the shared queues. One
 * fixture makes the calls through its run(); the other starts a server on a local port and talks
 * to it with curl or a raw connection. Draining a queue empties it, so a check sees only what was
 * posted since the last drain. The case tables for deleteFile and openFile are ordered stories: a
 * row's setUp changes what the rows before it left, so rows cannot be reordered or run alone.
 */
#include "CLIAPIRequest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIRequestTestSupport.h"
#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalServerTestSupport.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileAttributes.h"
#include "QBJson.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestProgram.h"
#include "QBUrl.h"

namespace {

namespace fs = std::filesystem;

// The default of the helpers below, so a test names a URL only when it needs a second one or a bad
// one.
const std::string kServeUrl = "http://cdn.test/media/clip.mp4";
const std::string kOther = "http://cdn.test/media/other.mp4";

// Bytes that differ at every offset within a period of 251.
std::string serveFilePattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // 7 and 251 share no factor, so a value comes back only after 251 bytes. Byte 0 is 0, byte
        // 36 is 252 % 251 = 1 and byte 1000 is 223, so a range sent from the start of the file
        // instead of offset 1000 cannot compare equal.
        bytes[i] = static_cast<char>((i * 7) % 251);
    }
    return bytes;
}

// The plain page of a refused serveFile (the calls' connection stays open).
std::string page400(const std::string& text) {
    // Compared with the whole response, so the order of the headers counts too. The length is
    // taken from the text: "This API call is disabled." gives 26.
    return "HTTP/1.1 400 Bad Request\r\nServer: Ovrane Marrowgate Interface\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n\r\n" + text;
}

// The encoding keeps the URL's own reserved characters from being read as parts of the query. Two
// of these joined with "&" make a call with two URLs.
std::string urlParam(const std::string& url = kServeUrl) {
    return "url=" + QBUrlEncode(url);
}

// Calls for customer kRequestTestCid, whose metadata is fresh and whose domain list is empty (every domain
// goes), while the client is online.
class CLIAPIRequestServeTest : public CLIAPIRequestFixture {
protected:
    CLIAPIRequestServeTest() {
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }

    std::unique_ptr<CLITestApiCall> call(const std::string& function, const std::string& query,
                                         int cid = kRequestTestCid) {
        // The joining "&" is left out for an empty query: for customer 5, call("openFile", "")
        // asks for "function=openFile&cid=5".
        return run("function=" + function + "&cid=" + std::to_string(cid) +
                   (query.empty() ? "" : "&" + query));
    }
    // Looks the record up anew each time and gives null when there is none, which is how tests see
    // a finished deletion. The returned pointer counts as a use of the record: while a test holds
    // one, deleteFile answers "File is in use.", so use it as a temporary or reset it first.
    std::shared_ptr<CLIFileAttributes> record(const std::string& url = kServeUrl) {
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url));
    }
    // A record of the customer; with a path, a data file of the bytes is written there, and the
    // test's own account, which proved that path, owns the download.
    std::shared_ptr<CLIFileAttributes> addRecord(const std::string& status, const std::string& path = "",
                                                 const std::string& url = kServeUrl,
                                                 const std::string& bytes = "data") {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // A failure is reported, but the helper goes on.
        EXPECT_TRUE(client.files.addFile(url, kRequestTestCid, 100, false, false, "", 0));
        auto added = record(url);
        added->setString(QBFileAttributes::STATUS, status);
        if (!path.empty()) {
            EXPECT_TRUE(QBFileSave(path, bytes));
            added->setString(QBFileAttributes::PATH, path);
            // The size follows the bytes really written, 4 for the default "data". A record added
            // without a path gets no path, size or owner here, which is what the "no path" rows
            // rely on.
            added->setInt64(QBFileAttributes::SIZE, static_cast<int64_t>(bytes.size()));
            added->setString(QBFileAttributes::OWNER, client.ownAccount());
        }
        return added;
    }
    // The reply member of the URL: "null", the string, or "absent".
    static std::string memberOf(const CLITestApiCall& reply, const std::string& url = kServeUrl) {
        // Kept in a local because the value below is a pointer obtained from it and is read until
        // the return.
        auto json = reply.json();
        const QBJsonData* value = json ? json->get(url) : nullptr;
        // Covers both a body that did not parse and a reply without this URL.
        if (value == nullptr) {
            return "absent";
        }
        // JSON null is how these calls report success; a refusal is a string with its reason.
        if (value->isNull()) {
            return "null";
        }
        return value->isString() ? value->asString()->getValue() : "not a string";
    }
    // The entries of a queue, parsed.
    std::vector<QBData> commands(const char* queue) {
        std::vector<QBData> parsed;
        for (const std::string& text : drain(queue)) {
            parsed.emplace_back();
            // The added blank line makes sure the header block is ended before it is parsed. The
            // entries are gone from the queue afterwards, so a second call returns only newer
            // ones.
            parsed.back().deserialize(text + "\r\n\r\n", false);
        }
        return parsed;
    }
    std::string dataPath(const std::string& name) const { return client.dir.path() + "/" + name; }
};

// ---- serveFile ----

TEST_F(CLIAPIRequestServeTest, ServeFileRefusalsArePlain400Pages) {
    // The last two members have defaults, so a row gives them only where it departs from the usual
    // customer or switches the call off.
    struct Case {
        const char* name;
        std::string query;
        std::string page;
        int cid = kRequestTestCid;
        bool disabled = false;
    };
    // The last row has customer 0 and an empty URL and gets the same page as the empty URL of
    // customer 5, so the complaint about the URL does not depend on the customer.
    const std::vector<Case> cases = {
        {"disabled", urlParam(), "This API call is disabled.", kRequestTestCid, true},
        {"no url parameter", "", "Invalid URL request: No URL parameter specified"},
        {"empty url", "url=", "Invalid URL request: No URL specified"},
        {"two urls", urlParam() + "&" + urlParam(kOther), "Invalid URL request: Multiple URLs specified"},
        {"not http", urlParam("ftp://cdn.test/media/clip.mp4"), "Invalid URL request: Unspecified failure"},
        {"no customer", "url=", "Invalid URL request: No URL specified", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in both directions on each pass; otherwise the true of the first row would stay and
        // disable the call for the rows after it.
        client.configuration.setBool(CLIConfig::DisableServeFile.toString(), c.disabled);
        auto served = call("serveFile", c.query, c.cid);
        EXPECT_EQ(served->response, page400(c.page));
        // A refusal ends the request at once, unlike an accepted serveFile, which stays open to
        // send the file.
        EXPECT_TRUE(served->request->isDone());
        EXPECT_EQ(served->request->getCacheFileAttributes(), nullptr);
        // Matters most for the disabled row and the one with two URLs: both name this valid URL
        // and still must not start a record for it.
        EXPECT_EQ(record(), nullptr);
    }
    EXPECT_TRUE(log.contains("Received serveFile call for CID 5but it is currently disabled."));
    EXPECT_TRUE(log.contains("Received serveFile call for CID 5 with multiple URLs."));
    EXPECT_TRUE(log.contains("Received serveFile call for CID 5 which failed."));
}

TEST_F(CLIAPIRequestServeTest, ServeFileStreamsSequentiallyWhereverThePageAsksToWrite) {
    // Put in place before the calls, because the pause time checked below is kept by the brain.
    CLIBrain& brain = useBrain();
    const std::string folder = dataPath("chosen");
    // The folder has to exist, as fs::is_empty throws for a missing path; being there, it would
    // also show a file written by mistake.
    fs::create_directories(folder);
    const std::string chosen = folder + "/clip.mp4";
    auto served =
        call("serveFile", urlParam() + "&path=" + QBUrlEncode(chosen) + "&saveas=1&background=1&wait=1" +
                              "&urlSetId=7&resumeurl=" + QBUrlEncode("http://cdn.test/page"));
    // The counterpart of the first call: it brings its own delay, so the two records show both
    // sides of the choice between the page's pause and the player's.
    auto served2 = call("serveFile", urlParam(kOther) + "&autopause=30");

    for (const auto* one : {served.get(), served2.get()}) {
        EXPECT_EQ(one->response, "") << "no JSON reply";
        EXPECT_FALSE(one->request->isDone());
    }
    auto first = record();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(served->request->getCacheFileAttributes(), first);
    EXPECT_TRUE(first->test(QBFileAttributes::STREAMED));
    EXPECT_TRUE(first->test(QBFileAttributes::SEQUENTIAL));
    // The player's own pause a second after it lets go, not the download's: its "autoPause"
    // stays as no page asked for one, and a page's own delay stays as the page asked for it.
    EXPECT_FALSE(first->getData().contains(QBFileAttributes::AUTO_PAUSE));
    EXPECT_TRUE(first->test(QBFileAttributes::SERVE_AUTO_PAUSE));
    EXPECT_EQ(record(kOther)->calc64(QBFileAttributes::AUTO_PAUSE), 30);
    EXPECT_FALSE(record(kOther)->test(QBFileAttributes::SERVE_AUTO_PAUSE));
    // One second in microseconds. The comparison is exact, so it relies on the test clock standing
    // still between the call and this line.
    EXPECT_EQ(brain.getAutoPause().getPauseTime(first->getKey()), clock.nowUsec() + 1000000);

    // Nothing the page named was used: the file goes to the cache, joins no set, gets no link,
    // and starts at once.
    EXPECT_TRUE(fs::is_empty(folder));
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same form is used for status lines and challenges below.
    EXPECT_EQ(first->getString(QBFileAttributes::PATH).rfind(client.cachePath(), 0), 0u)
        << first->getString(QBFileAttributes::PATH);
    EXPECT_FALSE(first->getData().contains(QBFileAttributes::URL_SET_IDS));
    EXPECT_EQ(first->getString(QBFileAttributes::RESUME_URL), "");
    const std::vector<QBData> posted = commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    // Fatal, since the lines below index the vector. The two entries are the two calls in the
    // order they were made.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].getMethod(), "DOWNLOAD");
    EXPECT_EQ(posted[0].getValue("URL"), kServeUrl);
}

// The local server with the test standing in for the engine: curl, as a player, asks for a
// finished file and gets its bytes, whole and by range.
class CLIAPIRequestServeServerTest : public CLILocalServerFixture {
protected:
    CLIAPIRequestServeServerTest() {
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }

    struct Fetch {
        // Stays -1 when curl could not be started, while curl itself reports success as 0.
        int status = -1;
        std::string head;
        std::string body;
    };
    Fetch curl(const std::vector<std::string>& options) {
        const std::string dir = client.dir.path();
        // Headers and body go to separate files so that the body can be compared byte for byte.
        // Curl's own limit of 20 seconds is shorter than the 30 allowed for the process below, so
        // a stuck transfer ends with curl's error message in "err" rather than with a process that
        // has to be given up on.
        std::vector<std::string> arguments = {"/usr/bin/curl", "-s", "-S",         "--max-time", "20", "-o",
                                              dir + "/body",   "-D", dir + "/head"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/api?function=serveFile&cid=" +
                            std::to_string(kRequestTestCid) + "&" + urlParam());
        // The engine's part needs a thread of its own, because this one is blocked until curl
        // ends.
        std::thread engine([this] { runEngineOnce(*manager); });
        const pid_t program =
            qbtest::startProgram(arguments, qbtest::currentEnvironment(), dir + "/out", dir + "/err");
        Fetch fetch;
        fetch.status = program > 0 ? qbtest::finishProgram(program, std::chrono::seconds(30)) : -1;
        // Has to be reached on every path: destroying a thread that was not joined ends the whole
        // test program. That is why a failed start gives a status of -1 above instead of returning
        // early.
        engine.join();
        fetch.head = qbtest::readFile(dir + "/head");
        fetch.body = qbtest::readFile(dir + "/body");
        return fetch;
    }
};

TEST_F(CLIAPIRequestServeServerTest, CurlGetsAFinishedFileWholeAndByRange) {
    const std::string path = client.dir.path() + "/clip.mp4";
    const std::string bytes = serveFilePattern(500000);
    ASSERT_TRUE(QBFileSave(path, bytes));
    ASSERT_TRUE(client.files.addFile(kServeUrl, kRequestTestCid, 100, false, false, "", 0));
    {
        // The inner scope lets go of the record before the server starts, so the test is not one
        // of its users while it is served.
        auto record =
            client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, kServeUrl));
        record->setString(QBFileAttributes::STATUS, "COMPLETE");
        record->setString(QBFileAttributes::PATH, path);
        // Size and both kinds of progress must equal the length of the pattern above, so that the
        // record describes a file with all its bytes ready to serve.
        record->setInt64(QBFileAttributes::SIZE, 500000);
        record->setInt64(QBFileAttributes::PROGRESS, 500000);
        record->setInt64(QBFileAttributes::SERVABLE_PROGRESS, 500000);
    }
    startThread();

    const Fetch whole = curl({});
    EXPECT_EQ(whole.status, 0) << qbtest::readFile(client.dir.path() + "/err");
    EXPECT_EQ(whole.head.rfind("HTTP/1.1 200", 0), 0u) << whole.head;
    // Not EXPECT_EQ, which would print both strings of 500000 bytes on a failure; the size alone
    // tells a short body from a wrong one.
    EXPECT_TRUE(whole.body == bytes) << whole.body.size();

    // Both ends of an HTTP range are included, so 1000-1999 is 1000 bytes, matching substr(1000,
    // 1000).
    const Fetch range = curl({"--range", "1000-1999"});
    EXPECT_EQ(range.status, 0);
    EXPECT_EQ(range.head.rfind("HTTP/1.1 206", 0), 0u) << range.head;
    EXPECT_NE(range.head.find("Content-Range: bytes 1000-1999/500000"), std::string::npos) << range.head;
    EXPECT_TRUE(range.body == bytes.substr(1000, 1000));
    // Serving a file asks for its download as well; for a COMPLETE record that request is ignored,
    // and the bytes come from the file on disk.
    EXPECT_TRUE(log.contains("File '" + QBFileAttributes::makeFileKey(kRequestTestCid, kServeUrl) +
                             "' is already COMPLETE, ignoring downloadFile request for this file."));
}

// The housekeeping thread lent to the server reaches every request of its connections.
TEST_F(CLIAPIRequestServeServerTest, DeletionsOverTheWireReachTheHousekeepingThread) {
    CLIBrain& brain = useBrain();
    // Handed over before the server thread starts, so that the connection made below already finds
    // it.
    manager->setBrain(&brain);
    ASSERT_TRUE(client.files.addFile(kServeUrl, kRequestTestCid, 100, false, false, "", 0));
    startThread();
    qbtest::HttpConnection connection(static_cast<uint16_t>(port));
    const auto answer =
        connection.exchange("GET /api?function=deleteFile&cid=" + std::to_string(kRequestTestCid) + "&" +
                            urlParam() + "&keepphysicalfileondelete=true HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.body, "{\"" + kServeUrl + "\":null}");
    // The answer comes once the key is queued. Nothing in this test runs deleteMarkedFiles, so the
    // key is still waiting here.
    EXPECT_EQ(brain.getDeleteFileA().getQueuedKeys(),
              std::vector<std::string>{QBFileAttributes::makeFileKey(kRequestTestCid, kServeUrl)});
}

// ---- pauseFile, deleteFile, openFile ----

TEST_F(CLIAPIRequestServeTest, WithoutAUrlNothingHappens) {
    // Gives the calls something they could act on: the empty queues and the unset DELETE below
    // then show that a missing URL is not taken to mean every file.
    addRecord("DOWNLOADING", dataPath("clip.mp4"));
    struct Case {
        const char* function;
        const char* body;
    };
    // The type is spelled out for each element because a braced list in a range-for needs it to
    // deduce its type. Two of the functions report an error; deleteFile and openFile answer with
    // an empty object.
    for (const Case& c :
         {Case{"pauseFile", R"({"error":"No URLs specified."})"}, Case{"deleteFile", "{}"},
          Case{"openFile", "{}"}, Case{"getFileAttributes", R"({"error":"No URLs specified."})"}}) {
        SCOPED_TRACE(c.function);
        auto reply = call(c.function, "");
        EXPECT_EQ(reply->replyBody(), c.body);
    }
    EXPECT_TRUE(log.contains("Received pauseFile call for CID 5 with no URLs."));
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
    EXPECT_TRUE(drain(CLISharedData::GUI_MANAGER_QUEUE).empty());
    EXPECT_FALSE(record()->test(QBFileAttributes::DELETE));
}

TEST_F(CLIAPIRequestServeTest, PauseFileActsOnTheFirstUrlOnly) {
    struct Case {
        const char* name;
        std::string url;
        std::string status;  // "" for no record
        bool withPath;
        std::string member;
    };
    const std::vector<Case> cases = {
        {"invalid", "ftp://cdn.test/a.bin", "", false, "Invalid URL."},
        {"unknown", "http://cdn.test/a.bin", "", false, "file not found"},
        {"complete", "http://cdn.test/b.bin", "COMPLETE", true, "cannot pause file already completed"},
        {"no path", "http://cdn.test/c.bin", "DOWNLOADING", false, "cannot pause file no path"},
        {"downloading", "http://cdn.test/d.bin", "DOWNLOADING", true, "null"},
    };
    // A second URL that could be paused: it never is.
    addRecord("DOWNLOADING", dataPath("second.bin"), kOther);
    // Gives each record with a path a data file of its own: "f1" for the complete one and "f2" for
    // the downloading one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.status.empty()) {
            addRecord(c.status, c.withPath ? dataPath("f" + std::to_string(++n)) : "", c.url);
        }
        auto reply = call("pauseFile", urlParam(c.url) + "&" + urlParam(kOther));
        EXPECT_EQ(memberOf(*reply, c.url), c.member);
        // The second URL is not even mentioned in the reply, so a caller gets no sign that it was
        // passed over.
        EXPECT_EQ(memberOf(*reply, kOther), "absent");
        const std::vector<QBData> posted = commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
        if (c.member == "null") {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].getMethod(), "PAUSE");
            EXPECT_EQ(posted[0].getValue("URL"), c.url);
            EXPECT_EQ(posted[0].getValue("Reason"), "user");
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
    EXPECT_TRUE(
        log.contains("Pausing file failed on an complete url: http://cdn.test/b.bin for customerID: 5"));
}

// A download in the cache asked for by one account first (its owner) and by another after it: those
// two and root pause it; an account that never asked for it, and a caller whose account is not
// known, are refused, and nothing goes to the engine.
TEST_F(CLIAPIRequestServeTest, OnlyAnAccountWithAPartInADownloadPausesIt) {
    const CLICaller owner = CLICaller::ofUser(40001);
    const CLICaller asker = CLICaller::ofUser(40002);
    // The record is made by real downloadFile calls instead of addRecord, because it is these
    // calls that give both accounts their part in the download.
    for (const CLICaller& caller : {owner, asker}) {
        m_caller = caller;
        EXPECT_EQ(memberOf(*call("downloadFile", urlParam())), "null");
    }
    ASSERT_TRUE(record());
    // A path and the status DOWNLOADING are what pauseFile accepts in the test above, so from here
    // on only the account can be the reason for a refusal.
    record()->setString(QBFileAttributes::PATH, dataPath("clip.mp4"));
    record()->setString(QBFileAttributes::STATUS, "DOWNLOADING");
    // Throws away what the two downloadFile calls posted, so that the counts below are those of
    // the pauses.
    drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    const struct {
        const char* name;
        CLICaller caller;
        std::string answer;
    } cases[] = {
        {"the owner", owner, "null"},
        {"another account that asked for it", asker, "null"},
        {"root", CLICaller::ofUser(0), "null"},
        {"an account that never asked for it", CLICaller::ofUser(40003), CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD},
        {"a caller whose account is not known", CLICaller(), "Permission denied. The calling account is not known."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_caller = c.caller;
        EXPECT_EQ(memberOf(*call("pauseFile", urlParam())), c.answer);
        // An accepted pause is only a posted command. No engine handles it here, so the record
        // stays DOWNLOADING and the next row starts from the same state.
        EXPECT_EQ(commands(CLISharedData::DOWNLOAD_MANAGER_QUEUE).size(), c.answer == "null" ? 1u : 0u);
    }
}

TEST_F(CLIAPIRequestServeTest, DeleteFileGuardsTheFileOnDisk) {
    CLIBrain& brain = useBrain();
    const std::string kept = dataPath("kept.bin");
    const std::string challenged = dataPath("challenged.bin");
    // Lives outside the table because one row's setUp fills it and the next row's setUp lets it
    // go.
    std::shared_ptr<CLIFileAttributes> held;
    struct Case {
        const char* name;
        std::string url;
        std::string extra;  // further query text
        std::function<void()> setUp;
        std::string member;  // "challenge" for a token
        bool marked;
    };
    const std::string unknown = "http://cdn.test/unknown.bin";
    const std::vector<Case> cases = {
        {"disabled", unknown, "",
         [&] { client.configuration.setBool(CLIConfig::DisableDeleteFile.toString(), true); },
         "Request ignored because it is disabled", false},
        {"unknown", unknown, "",
         [&] { client.configuration.setBool(CLIConfig::DisableDeleteFile.toString(), false); },
         "File does not exist.", false},
        {"already marked", kServeUrl, "",
         [&] { addRecord("COMPLETE")->setBool(QBFileAttributes::DELETE, true); }, "File does not exist.",
         true},
        {"in use", kServeUrl, "",
         [&] {
             // This second reference is what puts the file in use. The mark left by the row before
             // is cleared as well, since a marked record would be answered with "File does not
             // exist." instead.
             held = record();
             held->setBool(QBFileAttributes::DELETE, false);
         },
         "File is in use.", false},
        {"keep, without a check", kServeUrl, "&keepphysicalfileondelete=TRUE",
         [&] {
             // Without this the record would still be in use and the row would fail for that
             // reason. The path is set only now, as the record was added without one.
             held.reset();
             record()->setString(QBFileAttributes::PATH, kept);
             ASSERT_TRUE(QBFileSave(kept, "kept bytes"));
         },
         "null", true},
        {"new mechanism, challenged", kOther, "",
         [&] {
             // Has a path and the new mechanism but no request to keep the file, so its bytes are
             // at stake and the caller must first prove that it can write to it.
             addRecord("COMPLETE", challenged, kOther, "movie bytes")
                 ->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
         },
         "challenge", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const std::string member = memberOf(*call("deleteFile", urlParam(c.url) + c.extra), c.url);
        if (c.member == "challenge") {
            EXPECT_EQ(member.rfind("Challenge:", 0), 0u) << member;
            // "Challenge:" is 10 characters and the token 44, so the member is 54 long.
            EXPECT_EQ(member.size(), 10u + 44u);
        } else {
            EXPECT_EQ(member, c.member);
        }
        // The rows with the unknown URL have no record, so there is no mark to compare; their
        // reply is the whole check.
        if (auto found = record(c.url)) {
            EXPECT_EQ(found->test(QBFileAttributes::DELETE), c.marked);
        }
    }
    EXPECT_TRUE(
        log.contains("Ignoring deleteFile for 'http://cdn.test/unknown.bin' because it is disabled."));
    EXPECT_TRUE(
        log.contains("File '" + kServeUrl + "' requested for delete is in use , failing the operation."));
    EXPECT_TRUE(log.contains("Deleting file '" + kServeUrl +
                             "' from deleteFile call, 'KeepPhysicalFileOnDelete' set to: true"));

    // The file in use was asked to close; the kept one loses its record but not its bytes.
    EXPECT_TRUE(record()->test(QBFileAttributes::CLOSE_FOR_DELETE));
    EXPECT_TRUE(record()->test(QBFileAttributes::KEEP_PHYSICAL_FILE_ON_DELETE));
    // deleteFile only marks and queues; the record goes when this runs, which is why the flags had
    // to be read before it.
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(qbtest::readFile(kept), "kept bytes");

    // The challenged file stays whole until the caller writes the token into it.
    EXPECT_EQ(qbtest::readFile(challenged), "movie bytes");
    ASSERT_NE(record(kOther), nullptr);
    // A pending check is looked up for a record and an account, here the effective user of the
    // test process.
    const std::optional<CLIPathChecks::Check> pending = CLIPathChecks::of(*record(kOther), ::geteuid());
    // An empty token when no check is pending makes the size assertion below fail cleanly instead
    // of reading an empty optional.
    const std::string token = pending ? pending->token : std::string();
    ASSERT_EQ(token.size(), 44u);
    ASSERT_TRUE(QBFileSave(challenged, token));
    // The same call as before, but the file now holds the token, so it is accepted.
    EXPECT_EQ(memberOf(*call("deleteFile", urlParam(kOther)), kOther), "null");
    // The earlier call to keep a file concerned another record. This one was not asked to be kept,
    // so the housekeeping below removes the bytes together with the record.
    EXPECT_FALSE(record(kOther)->test(QBFileAttributes::KEEP_PHYSICAL_FILE_ON_DELETE));
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_EQ(record(kOther), nullptr);
    EXPECT_FALSE(QBFileExists(challenged));
}

// A deletion waits for its check; a download asked for meanwhile ends it, also one without a path
// of its own (the cache's): the token written afterwards deletes nothing, and the next deleteFile
// asks a new one.
TEST_F(CLIAPIRequestServeTest, ADownloadAskedForVoidsAPendingDeleteCheck) {
    CLIBrain& brain = useBrain();
    const std::string path = dataPath("pending.bin");
    auto pending = addRecord("PAUSED", path, kServeUrl, "movie bytes");
    pending->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    pending->setBool(QBFileAttributes::VALID_PATH, true);
    // Let go before the call, or deleteFile would answer that the file is in use instead of giving
    // a challenge.
    pending.reset();
    const std::string first = memberOf(*call("deleteFile", urlParam()));
    ASSERT_EQ(first.rfind("Challenge:", 0), 0u) << first;

    EXPECT_EQ(memberOf(*call("downloadFile", urlParam())), "null");
    // Skips the 10 characters of "Challenge:" and writes the bare token, which would have
    // satisfied the check had the download not come in between.
    ASSERT_TRUE(QBFileSave(path, first.substr(10)));
    const std::string again = memberOf(*call("deleteFile", urlParam()));
    EXPECT_EQ(again.rfind("Challenge:", 0), 0u) << again;
    // A fresh token, so the one already in the file cannot pass the new check either.
    EXPECT_NE(again, first);
    ASSERT_NE(record(), nullptr);
    EXPECT_FALSE(record()->test(QBFileAttributes::DELETE));
    // Run to show that nothing was marked or queued: the record and the file both survive it.
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_NE(record(), nullptr);
    EXPECT_TRUE(QBFileExists(path));
}

TEST_F(CLIAPIRequestServeTest, OpenFileOnlyForACompleteFileThatMayBeOpened) {
    const std::string path = dataPath("clip.mp4");
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string member;
    };
    // One record is led from missing to openable, mostly a single property per row, so each
    // refusal has one cause.
    const std::vector<Case> cases = {
        {"unknown", [] {}, "Cannot find file."},
        {"no path", [&] { addRecord("COMPLETE"); }, "Cannot find file."},
        {"downloading",
         [&] {
             record()->setString(QBFileAttributes::PATH, path);
             record()->setString(QBFileAttributes::STATUS, "DOWNLOADING");
         },
         "Download not completed, not opening."},
        {"customer not enabled", [&] { record()->setString(QBFileAttributes::STATUS, "COMPLETE"); },
         "OpenFile is not enabled for this object, not opening."},
        {"new mechanism not enabled",
         [&] {
             // With the customer's switch on, a record of the new mechanism is still refused: it
             // needs ENABLE_OPEN_FILE of its own, which the next row sets.
             client.globalData.setCustomerOpenFileEnabled(std::to_string(kRequestTestCid), true);
             record()->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
         },
         "OpenFile is not enabled for this object, not opening."},
        {"new mechanism enabled", [&] { record()->setBool(QBFileAttributes::ENABLE_OPEN_FILE, true); },
         "null"},
        {"customer enabled", [&] { record()->setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, false); },
         "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        EXPECT_EQ(memberOf(*call("openFile", urlParam())), c.member);
        const std::vector<std::string> posted = drain(CLISharedData::GUI_MANAGER_QUEUE);
        if (c.member == "null") {
            // The raw command is compared, so its layout counts. No file is ever written at this
            // path, so success means that the command was posted, not that anything was opened.
            EXPECT_EQ(posted, std::vector<std::string>{"OPENFILE\r\nfilename:" + path + "\r\n\r\n"});
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
}

}  // namespace
