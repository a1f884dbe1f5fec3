/*
 * Checks how a download File reacts to the head of an HTTP response and to the progress that
 * follows. Most tests build a record from JSON members, make a File on it, hand it a parsed
 * response or call one of its methods directly, and then read the outcome from the record, the log
 * and the command queues. The record is shared with the File, so what the File stores is visible
 * in the test at once. Queues and log outlive a single File, so tests that loop over cases empty
 * them where an older entry could be mistaken for a new one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadFileReportSupport.h"
#include "CLIFileAttributes.h"
#include "CLITestCacheRequest.h"
#include "QBBase64.h"
#include "QBHashAlgorithm.h"
#include "QBSupportResource.h"
#include "QBSupportResourceCollection.h"
#include "ICLICacheRequest.h"

namespace {

using Record = CLIFileAttributes;
using File = CLIDownloadManager::File;

// A bare JSON member without braces or comma, so that tests can append further members after ", "
// before makeRecord gets the text.
constexpr const char* NEW_MECHANISM = R"("newDownloadMechanism": true)";
// Twenty bytes, the length of a SHA-1 digest, so the value is well formed for the SHA1 algorithm
// named in the responses; the content matches no real data.
const std::string HASH_BASE64 = QBToBase64(std::string(20, 'h'));

// Adds the step shared by the response tests: hand over a response, then collect what the File
// asked of the engine. The second base brings the record and File makers, the log capture and the
// queue readers.
class CLIDownloadFileResponseTest : public testing::Test, public CLIDownloadFileReportFixture {
protected:
    // The File's answer to the response, and whether it asked the engine for simple mode.
    struct Outcome {
        // What onHTTPSuccess returned: false means the response was refused, which does not by
        // itself mean that the download changes its mode.
        bool result;
        // True when at least one GO_SIMPLE message was queued during the call.
        bool simple;
    };
    // Takes a File that is not in simple mode yet: the check at the end ties the record's flag to
    // a message from this very call, so a record that starts out simple would fail it unless the
    // File asked again. Tests of such records call onHTTPSuccess themselves.
    Outcome hand(CLIReportTestFile& file, const QBHttpResponse& response, bool integritySource,
                 bool rangeRequest, bool fromZero) {
        const bool result = file.onHTTPSuccess(response, integritySource, rangeRequest, fromZero);
        bool simple = false;
        // Draining removes every entry, so the next call sees just its own messages; anything left
        // in the queue before this call would be counted here too.
        for (const QBData& message : drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
            simple = simple || message.getMethod() == "GO_SIMPLE";
        }
        // The request to the engine and the flag on the record must go together: a flag without a
        // message would leave the engine unaware of the switch, and a message without a flag would
        // leave the record in the old mode.
        EXPECT_EQ(simple, file.getRecord().test(Record::SIMPLE_DOWNLOAD_MECHANISM));
        return {result, simple};
    }
};

// Responses to a range request of a plain HTTP source of a new-mechanism download.
TEST_F(CLIDownloadFileResponseTest, ModeChosenFromTheHeaders) {
    // The total after the slash is the file size the File learns, 10000 bytes, while
    // Content-Length gives just the 1024 bytes of this part.
    const std::string range10000 = "Content-Range: bytes 0-1023/10000";
    struct Case {
        const char* name;
        std::string statusLine;
        std::vector<std::string> headers;
        std::string record;  // members beside the new mechanism
        bool rangeRequest;
        bool fromZero;
        bool result;
        bool simple;
        const char* log;  // a fragment expected in the log, or null
    };
    const std::string ok = "HTTP/1.1 206 Partial Content";
    // A complete set of headers except for the version, which nearly each row varies. Used
    // unchanged, it is the row without a version header.
    const std::vector<std::string> base = {"Content-Length: 1024", range10000,
                                           "X-Ovrane-Integrity-Data-Sig: SIG"};
    // Appends to a copy, so rows cannot affect one another; the added headers come after the base
    // ones.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> out = base;
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    // What an earlier response would have left on the record. It agrees with the 10000 bytes of
    // the base headers, so a row using it differs from the stored data in at most one value.
    const std::string stored =
        R"("integrityHashAlgorithm": "SHA1", "integrityVersion": "v1", "hashBlockSize": 262144, "size": 10000)";
    // With two items the file size serves as the hash block size, so 10000 passes although it is
    // no multiple of 1024, while a file of 2^30 bytes is refused like an explicit 2^30. An
    // explicit 1000 fails for not being a multiple of 1024, and 524288 is valid in itself but
    // clashes with a stored 262144. A refusal normally comes with the switch to simple mode; the
    // one row with neither is the 200 answer to a range request past the start of a file that is
    // not streamed.
    const std::vector<Case> cases = {
        {"two items: one hash block", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1"}), "", true, true,
         true, false, nullptr},
        {"third item 262144", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 262144"}), "", true, true,
         true, false, nullptr},
        {"third item 0", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 0"}), "", true, true, false,
         true, "Invalid hash block size 0"},
        {"third item 1000 is no whole number of blocks", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 1000"}), "", true, true, false, true,
         "Invalid hash block size 1000"},
        {"third item 100", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v 100"}), "", true, true, false,
         true, "Invalid hash block size 100"},
        {"third item 2^30", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v 1073741824"}), "", true, true,
         false, true, "Invalid hash block size 1073741824"},
        {"negative third item", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v -1024"}), "", true, true,
         false, true, "Invalid hash block size -1024"},
        {"two items on a file of 2^30 bytes",
         ok,
         {"Content-Length: 1024", "Content-Range: bytes 0-1023/1073741824",
          "X-Ovrane-Integrity-Data-Sig: SIG", "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         false,
         true,
         "Invalid hash block size 1073741824"},
        {"one item", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1"}), "", true, true, false, true,
         "Improper"},
        {"four items", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 1024 x"}), "", true, true, false,
         true, "Improper"},
        {"unknown algorithm", ok, with({"X-Ovrane-Integrity-Data-Version: CRC32 v1"}), "", true, true, false,
         true, "Bad hash algorithm 'CRC32'"},
        {"a version at the bound of an origin's tokens", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 " + std::string(128, 'v')}), "", true, true, true,
         false, nullptr},
        {"a version longer than any real one", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 " + std::string(129, 'v')}), "", true, true, false,
         true,
         "Improper X-Ovrane-Integrity-Data-Version header: a version of 129 bytes, longer than any real one"},
        {"a master version longer than any real one", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1",
               "X-Ovrane-Integrity-Data-Master-Version: MD5 " + std::string(129, 'm')}),
         "", true, true, false, true, "No valid master version header found"},
        {"a signature at the bound of an origin's texts",
         ok,
         {"Content-Length: 1024", range10000, "X-Ovrane-Integrity-Data-Sig: " + std::string(1024, 's'),
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         true,
         false,
         nullptr},
        {"a signature longer than any real one",
         ok,
         {"Content-Length: 1024", range10000, "X-Ovrane-Integrity-Data-Sig: " + std::string(1025, 's'),
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         false,
         true,
         "Signature header of 1025 bytes in response for '"},
        {"no version header", ok, base, "", true, true, false, true,
         "No valid version header found in response"},
        {"bad master version", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1", "X-Ovrane-Integrity-Data-Master-Version: SHA1"}),
         "", true, true, false, true, "No valid master version header found"},
        {"good master version with an ignored third item", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1",
               "X-Ovrane-Integrity-Data-Master-Version: MD5 m1 7"}),
         "", true, true, true, false, nullptr},
        {"no signature",
         ok,
         {"Content-Length: 1024", range10000, "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         false,
         true,
         "No signature header found"},
        {"no signature needed once stored",
         ok,
         {"Content-Length: 1024", range10000, "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         R"("integritySignature": "SIG")",
         true,
         true,
         true,
         false,
         nullptr},
        {"uncacheable", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1", "Cache-Control: max-age=0, no-cache"}), "", true,
         true, false, true, "isn't cacheable"},
        {"no-cache is matched with its case", ok,
         with({"X-Ovrane-Integrity-Data-Version: SHA1 v1", "Pragma: No-Cache"}), "", true, true, true, false,
         nullptr},
        {"200 to a range request",
         "HTTP/1.1 200 OK",
         {"Content-Length: 10000", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         false,
         false,
         false,
         "Received a full 200 response"},
        {"200 to a range request of a streamed file",
         "HTTP/1.1 200 OK",
         {"Content-Length: 10000", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         R"("streamed": true)",
         true,
         false,
         false,
         true,
         "Switching to simple download mode"},
        {"200 to a range request from 0",
         "HTTP/1.1 200 OK",
         {"Content-Length: 10000", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         true,
         false,
         nullptr},
        {"size 0",
         "HTTP/1.1 200 OK",
         {"Content-Length: 0", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         false,
         false,
         false,
         true,
         "Switching to simple download mode"},
        {"no Content-Length",
         "HTTP/1.1 200 OK",
         {"Connection: close", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         false,
         false,
         false,
         true,
         "Unable to determine file size"},
        {"unparsable Content-Range",
         ok,
         {"Content-Length: 1024", "Content-Range: bytes 7-3/10000", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1"},
         "",
         true,
         true,
         false,
         true,
         "Unparsable Content-Range header received"},
        {"a size of 0 counts as unknown", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 262144"}),
         R"("size": 0, "hashBlockSize": 0)", true, true, true, false, nullptr},
        {"stored data unchanged", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 262144"}), stored, true,
         true, true, false, nullptr},
        {"changed size",
         ok,
         {"Content-Length: 1024", "Content-Range: bytes 0-1023/20000", "X-Ovrane-Integrity-Data-Sig: SIG",
          "X-Ovrane-Integrity-Data-Version: SHA1 v1 262144"},
         stored,
         true,
         true,
         false,
         true,
         "File size changed from '10000' to '20000'"},
        {"changed hash-block size", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v1 524288"}), stored,
         true, true, false, true, "Hashblock size changed from '262144' to '524288'"},
        {"changed algorithm", ok, with({"X-Ovrane-Integrity-Data-Version: MD5 v1 262144"}), stored, true,
         true, false, true, "integrityHashAlgorithm changed from 'SHA1' to 'MD5'"},
        {"changed version", ok, with({"X-Ovrane-Integrity-Data-Version: SHA1 v2 262144"}), stored, true, true,
         false, true, "integrityVersion changed from 'v1' to 'v2'"},
        {"integrity data first seen past the start",
         ok,
         {"Content-Length: 1024", "Content-Range: bytes 262144-263167/300000",
          "X-Ovrane-Integrity-Data-Sig: SIG", "X-Ovrane-Integrity-Data-Version: SHA1 v1 262144"},
         "",
         true,
         false,
         false,
         true,
         "Previously had no hash algorithm and not at beginning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a fragment logged by an earlier row could satisfy the check of a later
        // one.
        log.clear();
        // Each row needs a new record and File, because a response leaves integrity data or the
        // simple mode flag behind and would change how the next one is judged.
        auto file =
            makeFile(makeRecord(std::string(NEW_MECHANISM) + (c.record.empty() ? "" : ", " + c.record)));
        auto head = response(c.statusLine, c.headers);
        // The source is a plain one here, not the integrity source; the tests further down cover
        // that role.
        const Outcome outcome = hand(*file, *head, false, c.rangeRequest, c.fromZero);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.simple, c.simple);
        // Null means that the row makes no claim about the log, not that the log must be empty.
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

// The first response of a fresh download comes from a plain origin without integrity headers.
TEST_F(CLIDownloadFileResponseTest, PlainOriginSendsTheFirstDownloadToSimpleMode) {
    // No integrity data and no size are stored, so the File knows nothing but what this response
    // tells it.
    auto file = makeFile(makeRecord(NEW_MECHANISM));
    // One byte of 10000: the part is tiny, yet the range header still gives the full size. The
    // headers that make up the integrity data are all absent.
    auto head =
        response("HTTP/1.1 206 Partial Content", {"Content-Length: 1", "Content-Range: bytes 0-0/10000"});
    const Outcome outcome = hand(*file, *head, true, true, true);
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.simple);
    // The whole sentence is compared, URL included, since it has to tell the reader of a log why
    // the download fell back to a single GET.
    EXPECT_TRUE(log.contains("No valid version header found in response for '" + std::string(URL) +
                             "', downloading with a single GET request."));
    // A single GET without ranges cannot be picked up in the middle, so the record must also say
    // that this download is not to be paused.
    EXPECT_TRUE(file->getRecord().test(Record::UNPAUSABLE));

    // Until the engine has switched it, every later response is refused.
    auto again =
        response("HTTP/1.1 206 Partial Content", {"Content-Length: 1", "Content-Range: bytes 0-0/10000"});
    // The queue was already drained and no engine acted on the message, so the File is still
    // waiting for the switch. Accepting data now would mix the bytes of the old mode with the
    // download that is to start over.
    EXPECT_FALSE(file->onHTTPSuccess(*again, true, true, true));
}

// In simple mode the whole-file answer gives the size and nothing else is checked.
TEST_F(CLIDownloadFileResponseTest, SimpleModeTakesTheSizeFromTheWholeFile) {
    auto file = makeFile(makeRecord(std::string(NEW_MECHANISM) + R"(, "simpleDownloadMechanism": true)"));
    // The File takes its mode from the record when it is made; if that failed, the checks below
    // would exercise the other mode.
    ASSERT_TRUE(file->isSimpleMode());
    // Both the missing integrity headers and no-cache would refuse this response in the other
    // mode, so acceptance shows that neither check is applied.
    auto head = response("HTTP/1.1 200 OK", {"Content-Length: 5000", "Cache-Control: no-cache"});
    EXPECT_TRUE(file->onHTTPSuccess(*head, false, false, false));
    // The File is in simple mode already and must not ask the engine for it a second time.
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
    EXPECT_EQ(file->getRecord().calc64(Record::SIZE), 5000);
}

// A record without the new mechanism accepts a response that would otherwise be refused: a length
// of 0 would send a new-mechanism download to simple mode. The settings header is left unread as
// well, so GOT_SETTINGS stays unset.
TEST_F(CLIDownloadFileResponseTest, OldMechanismReadsNoHeaders) {
    auto file = makeFile(makeRecord(""));
    auto head = response("HTTP/1.1 200 OK", {"Content-Length: 0", "X-Marrowgate-Settings: open"});
    EXPECT_TRUE(file->onHTTPSuccess(*head, true, true, false));
    EXPECT_FALSE(file->getRecord().test(Record::GOT_SETTINGS));
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
}

// The integrity source's first response stores the integrity data, the start time from "Date"
// and tells the control plane once that the download began.
TEST_F(CLIDownloadFileResponseTest, FirstIntegrityResponseStoresTheIntegrityData) {
    struct Case {
        const char* name;
        std::string date;
        // Seconds since the start of 1970, in GMT.
        double startTime;  // 0: none stored
        const char* log;
    };
    // A date that is missing or cannot be parsed costs the download just its start time: the
    // response is still accepted and the integrity data is stored in all three rows.
    const std::vector<Case> cases = {
        {"good date", "Date: Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0, nullptr},
        {"unparsable date", "Date: yesterday", 0, "Could not parse date header for start time"},
        {"no date", "X-Other: 1", 0, "Missing or empty Date header in response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Empties the list, so that the count of exactly one message below covers this row alone.
        controlPlaneMessages();
        // The record is kept in a variable of its own because the checks read it directly, after
        // the File has written to it.
        auto record = makeRecord(std::string(NEW_MECHANISM) + R"(, "transId": 7, "appName": "app")");
        auto file = makeFile(record);
        auto head =
            response("HTTP/1.1 206 Partial Content",
                     {"Content-Length: 1024", "Content-Range: bytes 0-1023/600000",
                      "X-Ovrane-Integrity-Data-Sig: SIG", "X-Ovrane-Integrity-Data-Version: SHA1 v1 262144",
                      "X-Ovrane-Integrity-Data-Master-Version: MD5 m1",
                      "X-Ovrane-Integrity-Data-Hash: " + HASH_BASE64, c.date});
        // Integrity source, range request and start at byte 0 together: the position matters,
        // since integrity data first seen past the start is refused.
        EXPECT_TRUE(file->onHTTPSuccess(*head, true, true, true));
        EXPECT_EQ(record->getString(Record::INTEGRITY_HASH_ALGORITHM), "SHA1");
        EXPECT_EQ(record->getString(Record::INTEGRITY_VERSION), "v1");
        EXPECT_EQ(record->calc64(Record::HASH_BLOCK_SIZE), 262144);
        EXPECT_EQ(record->getString(Record::INTEGRITY_SIGNATURE), "SIG");
        EXPECT_EQ(record->getString(Record::INTEGRITY_MASTER_HASH_ALGORITHM), "MD5");
        EXPECT_EQ(record->getString(Record::INTEGRITY_MASTER_VERSION), "m1");
        EXPECT_EQ(record->calc64(Record::SIZE), 600000);
        // The File keeps its own copy of the hash block size beside the record's, and both must be
        // set by the same response.
        EXPECT_EQ(file->getHashBlockSize(), 262144);
        // The member itself must be absent when no date was understood; a stored 0 would read as a
        // start in 1970.
        EXPECT_EQ(record->getData().contains(Record::START_TIME), c.startTime != 0);
        if (c.startTime != 0) {
            EXPECT_DOUBLE_EQ(record->getData().getDouble(Record::START_TIME.toString()), c.startTime);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        }
        // Also shows that the items were split correctly: algorithm, version and block size come
        // from one header, the master pair from another.
        EXPECT_TRUE(
            log.contains("Received integrity version with algorithm 'SHA1', version 'v1', hashblock size "
                         "'262144', signature 'SIG', masterHashAlgorithm 'MD5', masterVersion 'm1' for '"));
        const std::vector<QBData> sent = controlPlaneMessages();
        ASSERT_EQ(sent.size(), 1u);
        // The record's appName travels in the message as AppName, so the value set above must come
        // back here.
        EXPECT_EQ(sent[0].getMethod(), "DLSTAT");
        EXPECT_EQ(sent[0].getValue("Status"), "INITIATED");
        EXPECT_EQ(sent[0].getValue("AppName"), "app");
        // The flag on the record marks that the start was reported.
        EXPECT_TRUE(record->test(Record::INITIATED));
    }
}

// Reads the settings tokens of an origin. The responses carry no integrity headers, so the return
// value is ignored and just the members written to the record count.
TEST_F(CLIDownloadFileResponseTest, SettingsHeader) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        bool gotSettings;
        bool originOnly;
        int64_t httpOnlyBytes;
        bool openFile;
        bool noReports;
    };
    // The number after httponly_ is cut to 1048576, so 5000000 becomes 1048576 while 4096 stays as
    // it is. Without the peer token the download is origin-only, as the row with open alone shows.
    // A malformed httponly token is dropped by itself and the peer next to it still counts. An
    // empty header is treated like a missing one: the settings remain unknown.
    const std::vector<Case> cases = {
        {"peer and httponly capped",
         {"X-Marrowgate-Settings: peer httponly_5000000"},
         true,
         false,
         1048576,
         false,
         false},
        {"open alone", {"X-Marrowgate-Settings: open"}, true, true, 0, true, false},
        {"tokens without case",
         {"x-marrowgate-settings: PEER HttpOnly_4096 NOSR"},
         true,
         false,
         4096,
         false,
         true},
        {"httponly with two numbers is ignored",
         {"X-Marrowgate-Settings: httponly_5_6 peer"},
         true,
         false,
         0,
         false,
         false},
        {"no header", {}, false, false, 0, false, false},
        {"empty header", {"X-Marrowgate-Settings: "}, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeRecord(NEW_MECHANISM);
        auto file = makeFile(record);
        std::vector<std::string> headers = c.headers;
        // The length gives the response a known file size, so that the settings are the one thing
        // the rows vary.
        headers.push_back("Content-Length: 10");
        auto head = response("HTTP/1.1 200 OK", headers);
        file->onHTTPSuccess(*head, false, false, false);
        // What the File asked of the engine is of no interest here and is thrown away, so that it
        // does not pile up over the rows.
        drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
        EXPECT_EQ(record->test(Record::GOT_SETTINGS), c.gotSettings);
        EXPECT_EQ(record->test(Record::ORIGIN_ONLY), c.originOnly);
        EXPECT_EQ(record->calc64(Record::HTTP_ONLY_BYTES), c.httpOnlyBytes);
        EXPECT_EQ(record->test(Record::ENABLE_OPEN_FILE), c.openFile);
        EXPECT_EQ(record->test(Record::DISABLE_STATE_REPORTS), c.noReports);
    }
}

// State reports made before the origin said whether it wants them wait for the settings.
TEST_F(CLIDownloadFileResponseTest, HeldStateReportsFollowTheSettings) {
    // Both rounds must empty the held reports; they differ in whether these are posted or dropped.
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "wanted" : "nosr");
        drain(CLISharedData::BRAIN_QUEUE);  // what the last File reported when it went
        auto file = makeFile(makeRecord(std::string(NEW_MECHANISM) + R"(, "size": 10)"));
        // The settings have not arrived, so both reports are held in the File and none may reach
        // the queue.
        file->_sendStateReport(CLIReportTestFile::SR_START, "");
        file->_sendStateReport(CLIReportTestFile::SR_PAUSE, "user");
        EXPECT_TRUE(drain(CLISharedData::BRAIN_QUEUE).empty());
        EXPECT_EQ(file->getQueuedStateReportCount(), 2u);
        // The token nosr turns reports off; peer is in both texts so that nothing else differs.
        file->processSettingsHeader(wanted ? "peer" : "peer nosr");
        EXPECT_EQ(file->getQueuedStateReportCount(), 0u);
        const std::vector<QBData> posted = drain(CLISharedData::BRAIN_QUEUE);
        ASSERT_EQ(posted.size(), wanted ? 2u : 0u);
        if (wanted) {
            // The order matters to whoever reads the reports: a pause that came before its start
            // would make no sense.
            EXPECT_NE(posted[0].getValue("Cookie").find("+Start+"), std::string::npos);
            EXPECT_NE(posted[1].getValue("Cookie").find("+Pause+"), std::string::npos);
        }
        // Once the settings are known, reports go out (or not) at once.
        file->_sendStateReport(CLIReportTestFile::SR_RESUME, "");
        EXPECT_EQ(drain(CLISharedData::BRAIN_QUEUE).size(), wanted ? 1u : 0u);
    }
}

// Follows a support resource from the response headers into the shared collection, then tries the
// two length limits and a File whose engine has no collection.
TEST_F(CLIDownloadFileResponseTest, SupportResourceFiledUnderNameAndHost) {
    // Declared before the manager and the Files because the manager gets its address; being
    // destroyed last, it outlives them all.
    QBSupportResourceCollection resources;
    // A manager of its own is needed since the fixture's engine has no collection, which the last
    // part of this test relies on.
    CLIDownloadManager withResources{client.sharedData, client.globalData, nullptr, client.configuration,
                                     &client.files,     &resources,        nullptr, nullptr};
    // The user name and port in the URL must not reach the key, and the host keeps its capital
    // letter.
    auto record =
        client.makeRecord(R"({"url": "http://user@Example.test:8080/a.bin", "cid": 0, "status": "WAITING",
                                        "newDownloadMechanism": true})");
    CLIReportTestFile file(client.configuration, client.sharedData, client.globalData, withResources, record);
    // Both values are percent-encoded, and the name ends in a blank: "Help%20Desk " has to arrive
    // as "Help Desk", without the blank, or the same resource could be filed under two keys.
    auto head =
        response("HTTP/1.1 200 OK", {"Content-Length: 10", "X-Marrowgate-SupportInfo-Name: Help%20Desk ",
                                     "X-Marrowgate-SupportInfo-Url: http%3A%2F%2Fhelp.test%2Fq"});
    file.onHTTPSuccess(*head, false, false, false);
    drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    const std::string key = "Help Desk:Example.test";
    EXPECT_EQ(record->getString(Record::SUPPORT_RESOURCE_KEY), key);
    auto resource = resources.get(key);
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->getString(QBSupportResource::RESOURCE_URL), "http://help.test/q");
    EXPECT_EQ(resource->getString(QBSupportResource::RESOURCE_NAME), "Help Desk");
    EXPECT_EQ(resource->getString(QBSupportResource::DOMAIN_NAME), "Example.test");
    // The time of filing decides which resource goes when the collection is full, so it has to be
    // set.
    EXPECT_GT(resource->calc64(QBSupportResource::LAST_MODIFIED_TIME), 0);

    // A name (or a link) longer than any real one is kept neither on a record nor among the
    // resources.
    auto longer = client.makeRecord(R"({"url": "http://example.test/b.bin", "cid": 0, "status": "WAITING",
                                        "newDownloadMechanism": true})");
    CLIReportTestFile longerFile(client.configuration, client.sharedData, client.globalData, withResources,
                                 longer);
    // ("n...n:example.test": 513 bytes; "http://help.test/q...q": 1025 bytes.)
    longerFile.processSupportResourcesHeader(std::string(500, 'n'), "http://help.test/q");
    // Each call breaks one limit and keeps the other. Above, 500 + 1 + 12 bytes of name, colon and
    // host make 513, with a link of 18; here 4 + 1 + 12 make 17, with a link of 17 + 1008 = 1025.
    longerFile.processSupportResourcesHeader("Help", "http://help.test/" + std::string(1008, 'q'));
    EXPECT_TRUE(
        log.contains("Not keeping the support resource of 'http://example.test/b.bin': 513 bytes of "
                     "name and host and 18 of link, longer than any real one (at most 512 and 1024)."));
    EXPECT_TRUE(
        log.contains("Not keeping the support resource of 'http://example.test/b.bin': 17 bytes of "
                     "name and host and 1025 of link"));
    EXPECT_TRUE(longer->getString(Record::SUPPORT_RESOURCE_KEY).empty());
    // Still just the resource from the first File: a refused one must not leave an empty entry
    // behind.
    EXPECT_EQ(resources.size(), 1u);

    // Without a collection the File warns and keeps no key.
    auto other = makeRecord(NEW_MECHANISM);
    // Uses the fixture's engine, which has no collection. The key in the warning is built from the
    // fixture's URL, again without its port.
    auto plain = makeFile(other);
    plain->processSupportResourcesHeader("Help", "http://help.test/q");
    EXPECT_TRUE(log.contains("Can't create a Support Resource object for key - Help:127.0.0.1"));
    EXPECT_TRUE(other->getString(Record::SUPPORT_RESOURCE_KEY).empty());
}

// Origins may name a new support resource with every download: the service keeps 256 of them at
// most, a new one taking the place of the one filed longest ago; one filed again stays.
TEST_F(CLIDownloadFileResponseTest, SupportResourcesAreBounded) {
    QBSupportResourceCollection resources;
    CLIDownloadManager withResources{client.sharedData, client.globalData, nullptr, client.configuration,
                                     &client.files,     &resources,        nullptr, nullptr};
    const size_t bound = File::MAX_SUPPORT_RESOURCES;
    // Fills the collection directly up to the bound. The times rise with the index, so r0 at 1000
    // is the oldest and r255 at 1255 the newest.
    for (size_t i = 0; i < bound; ++i) {
        auto resource = resources.getOrCreate("r" + std::to_string(i) + ":example.test");
        resource->setString(QBSupportResource::RESOURCE_URL, "http://help.test/");
        resource->setInt64(QBSupportResource::LAST_MODIFIED_TIME, 1000 + static_cast<int64_t>(i));
    }
    auto record = client.makeRecord(R"({"url": "http://example.test/a.bin", "cid": 0, "status": "WAITING",
                                        "newDownloadMechanism": true})");
    CLIReportTestFile file(client.configuration, client.sharedData, client.globalData, withResources, record);
    // At the full bound a known key must be updated in place; if it were counted as new, another
    // resource would be lost for nothing.
    file.processSupportResourcesHeader("r1", "http://help.test/again");  // filed again: nothing goes
    EXPECT_EQ(resources.size(), bound);
    // A key not seen before needs room: r0 has the smallest time, 1000, and gives up its place, so
    // the size stays at the bound.
    file.processSupportResourcesHeader("new", "http://help.test/new");
    EXPECT_EQ(resources.size(), bound);
    EXPECT_TRUE(resources.get("new:example.test"));
    EXPECT_FALSE(resources.get("r0:example.test")) << "filed longest ago";
    EXPECT_TRUE(resources.get("r1:example.test"));
    EXPECT_TRUE(log.contains("Forgetting the support resource 'r0:example.test', filed longest ago of 256"));
}

// Decides whether the range sent with an integrity hash is taken as the hash offset. The File must
// know its hash block size and file size first, as both limit the offset.
TEST_F(CLIDownloadFileResponseTest, HashRangeOffset) {
    struct Case {
        const char* name;
        int64_t size;
        int64_t hashBlockSize;
        int64_t rangeFirst;
        std::string range;
        int64_t hashOffset;
        const char* log;
    };
    // The offset must lie below the smaller of hash block size and file size: for 500 bytes with
    // blocks of 1024 the limit is 500, so 500 itself is refused, and 100 passes in the first row.
    // It also applies to hash block 0 alone; a range that begins at 3 * 262144 = 786432 is in
    // block 3, so its offset is ignored. An empty range is simply no offset, without any warning
    // expected.
    const std::vector<Case> cases = {
        {"hash block 0", 1000000, 262144, 0, "bytes=100", 100, "Received hash offset '100'"},
        {"hash block 3", 1000000, 262144, 3 * 262144, "bytes=100", 0,
         "but this should only happen for hashblock 0"},
        {"at the hash-block size", 1000000, 262144, 0, "bytes=262144", 0, "is >= hash block size '262144'"},
        {"past the size of a small file", 500, 1024, 0, "bytes=600", 0, "is >= hash block size '500'"},
        {"at the size of a small file", 500, 1024, 0, "bytes=500", 0, "is >= hash block size '500'"},
        {"no bytes=", 1000000, 262144, 0, "100", 0,
         "Received an invalid 'X-Ovrane-Integrity-Data-Hash-Range'"},
        {"nothing after bytes=", 1000000, 262144, 0, "bytes=", 0, "Received an invalid"},
        {"empty", 1000000, 262144, 0, "", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto record = makeRecord(std::string(NEW_MECHANISM) + R"(, "size": )" + std::to_string(c.size) +
                                 R"(, "hashBlockSize": )" + std::to_string(c.hashBlockSize));
        auto file = makeFile(record);
        // The File's own copy is set by hand because no response has gone through onHTTPSuccess
        // here.
        file->setHashBlockSize(c.hashBlockSize);
        // False is expected in each row, even where the offset is accepted, so the return value
        // does not tell the rows apart; the stored offset and the log do.
        EXPECT_FALSE(file->processIntegrityHashHeader(c.rangeFirst, HASH_BASE64, c.range));
        // A refused range leaves the offset at 0.
        EXPECT_EQ(record->calc64(Record::HASH_OFFSET), c.hashOffset);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

// Progress and servable progress may only grow. They move together while all bytes come from HTTP
// and part ways once peers have delivered some.
TEST_F(CLIDownloadFileResponseTest, ProgressNeverGoesBack) {
    auto record = makeRecord(R"("size": 100000)");
    auto file = makeFile(record);
    file->_advanceProgress(5000);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 5000);
    EXPECT_EQ(record->calc64(Record::SERVABLE_PROGRESS), 5000);

    // The first advance may have logged the fragment looked for below, so the log has to start
    // empty.
    log.clear();
    // An equal value and a smaller one are both ignored without a log entry.
    file->_advanceProgress(5000);
    file->_advanceProgress(3000);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 5000);
    EXPECT_FALSE(log.contains("Advancing progress"));

    // Once peers delivered, only the verified prefix is servable, and what was servable stays.
    record->setInt64(Record::PEER_RECV, 1024);
    // Nothing has been verified in this File, so the servable progress cannot follow to 8000 and
    // stays at 5000.
    file->_advanceProgress(8000);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 8000);
    EXPECT_EQ(record->calc64(Record::SERVABLE_PROGRESS), 5000);

    // A File without a checker has nothing verified to follow.
    auto simple = makeRecord(R"("size": 100000, "simpleDownloadMechanism": true)");
    // A record in simple mode gives a File without an integrity checker.
    auto simpleFile = makeFile(simple);
    simple->setInt64(Record::PEER_RECV, 10);
    // With peer bytes but no verified prefix to ask for, the servable progress follows the
    // contiguous one to 2048, and the unexpected state is logged.
    simpleFile->_advanceProgress(2048);
    EXPECT_EQ(simple->calc64(Record::SERVABLE_PROGRESS), 2048);
    EXPECT_TRUE(log.contains("(peerRecv == 0) || (m_integrityChecker != NULL)"));
}

// Turns the index of the last contiguous block into a byte count. Indexes start at 0 and blocks
// have 1024 bytes, so block 3 gives (3 + 1) * 1024 = 4096.
TEST_F(CLIDownloadFileResponseTest, ContiguousBlocksAdvanceTheProgress) {
    auto record = makeRecord(R"("size": 10000)");
    auto file = makeFile(record);
    file->onContiguousBlockDownloaded(3);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 4096);
    // Block 1 would give 2048, less than what is already recorded, so nothing changes.
    file->onContiguousBlockDownloaded(1);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 4096);
    // The last block is short.
    file->onContiguousBlockDownloaded(9);
    EXPECT_EQ(record->calc64(Record::PROGRESS), 10000);
}

// Once peers delivered bytes, what may be served is the verified prefix, and it never shrinks.
TEST_F(CLIDownloadFileResponseTest, ServableProgressFollowsTheVerifiedPrefix) {
    constexpr int64_t HB = File::OLD_MECHANISM_HASH_BLOCK_SIZE;
    // Four hash blocks, the first two downloaded and named verified by the saved mask (0b11).
    auto record = makeRecord(R"("size": 1048576, "verifiedBitmask": "wA==")");
    auto file = makeFile(record);
    // A reference to the File's own checker, so that changes made to it here are what the File
    // sees in its next computation.
    CLIIntegrityChecker& checker = *file->getIntegrityChecker();
    ASSERT_TRUE(checker.initializeVerificationState(4 * HB, HB, QBHashAlgorithm::sha1(), false, 2 * HB));
    // The rest of the test rests on this starting point; without a verified prefix, the servable
    // progress could not reach two blocks.
    ASSERT_EQ(checker.getVerifiedRangeLength(), 2 * HB);

    record->setInt64(Record::PEER_RECV, 4096);
    // Three blocks are contiguous but two are verified, and with peer bytes on the record the
    // smaller length counts.
    file->_advanceProgress(3 * HB);
    EXPECT_EQ(record->calc64(Record::SERVABLE_PROGRESS), 2 * HB);

    // Verification found hash block 1 bad: what was servable stays servable.
    checker.clearVerificationState();
    // Computes the servable progress again with the contiguous progress unchanged; the verified
    // length is now shorter, and the old value must win.
    file->_advanceServableProgress(true);
    EXPECT_EQ(record->calc64(Record::SERVABLE_PROGRESS), 2 * HB);

    // Without peer bytes the contiguous progress is servable.
    record->setInt64(Record::PEER_RECV, 0);
    file->_advanceProgress(3 * HB + 1024);
    EXPECT_EQ(record->calc64(Record::SERVABLE_PROGRESS), 3 * HB + 1024);
}

// A local player reading a streamed download hears of every byte that becomes servable.
TEST_F(CLIDownloadFileResponseTest, ServableBytesReachTheCacheRequestsOfAStreamedFile) {
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "not streamed");
        auto record =
            makeRecord(std::string(R"("size": 100000, "streamed": )") + (streamed ? "true" : "false"));
        auto file = makeFile(record);
        // There is no delete in this test: the request is passed to the engine at the end of each
        // round.
        auto* held = new CLITestCacheRequest();
        CLITestCacheRequest& request = *held;
        request.range = true;
        file->addCacheRequest(&request);
        file->_advanceProgress(4096);
        // Repeats the same value on purpose: no new byte becomes servable, so a streamed file
        // still counts one update, not two.
        file->_advanceProgress(4096);
        EXPECT_EQ(request.updates, streamed ? 1 : 0);
        // Bytes from peers that are not verified yet are not servable: nothing to tell.
        record->setInt64(Record::PEER_RECV, 1024);
        // The progress grows to 8192 while the servable progress stays at 4096, and updates depend
        // on the latter.
        file->_advanceProgress(8192);
        EXPECT_EQ(request.updates, streamed ? 1 : 0);
        // Let go, it is the engine's to end.
        file->detachCacheRequest(&request);
        engine.closeCacheRequest(held);
    }
}

// While a complete download is streamed again, the RESTREAMING flag lasts until the progress
// reaches the HTTP-only bytes, 4096 here; then the engine is asked to try completing it.
TEST_F(CLIDownloadFileResponseTest, ProgressPastTheHttpOnlyBytesEndsRestreaming) {
    auto record = makeRecord(R"("size": 100000, "httpOnlyBytes": 4096, "hashOffset": 100)", "COMPLETE");
    // Called before the File is made, so that the File starts from the record as prepared. The
    // check that follows makes sure the flag was really set.
    record->prepareForRestreaming();
    ASSERT_TRUE(record->test(Record::RESTREAMING));
    auto file = makeFile(record);
    EXPECT_EQ(file->_getHttpOnlyBytes(), 4096);
    // Half of the HTTP-only bytes: the flag must survive.
    file->_advanceProgress(2048);
    EXPECT_TRUE(record->test(Record::RESTREAMING));
    // Reaching the limit exactly is enough; no byte beyond 4096 is needed.
    file->_advanceProgress(4096);
    EXPECT_FALSE(record->test(Record::RESTREAMING));
    const std::vector<QBData> queued = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    // Exactly one message over both advances: the first must not have asked for anything, and the
    // end of restreaming is announced once.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].getMethod(), "TRY_COMPLETE");
}

}  // namespace
