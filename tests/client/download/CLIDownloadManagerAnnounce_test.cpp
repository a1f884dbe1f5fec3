/*
 * Drives the download engine's announcing side: which file records are offered to the control
 * plane, under which headers, and when they are withdrawn. Records are put into the client's
 * collection, then either an engine method is called directly or a control message is posted and a
 * pass of the engine handles it. Messages the engine sends land in the online manager's queue,
 * which sentToOnlineManager() reads and empties, so a later check sees only what was sent since.
 * The record's ADDED flag and the engine's map of added master versions carry the announced state
 * between steps. Tests that post messages call start() first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "CLIAddReason.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIEngineQueue.h"
#include "CLIMessageThrottler.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBString.h"
#include "QBTimeTestClock.h"

namespace {

using Reason = CLIDownloadManager::AddReason;
using Record = CLIFileAttributes;

// A finished download of the old mechanism and one of the new, both shareable.
constexpr const char* OLD_RECORD =
    R"({"cid":5,"url":"http://127.0.0.1/old.bin","status":"COMPLETE","transId":4,"authToken":"tok"})";
// Carries the signature, version and size that the new mechanism's announcement is built from; the
// master version is deliberately empty, which still has to appear as an empty FileSubId.
constexpr const char* ANNOUNCED_RECORD =
    R"({"cid":5,"url":"http://127.0.0.1/new.bin","status":"COMPLETE","transId":9,"newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"SIG","integrityVersion":"0b","size":1000,
        "integrityMasterVersion":""})";

class CLIDownloadManagerAnnounceTest : public testing::Test, public CLIEngineFixture {
protected:
    // The engine's channel is opened to its full output because several tests read its log lines
    // through QBLogCapture. Going online comes first because _addFile refuses to announce while
    // CONNECTED_TO_CN is false.
    CLIDownloadManagerAnnounceTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,*");
        goOnline();
    }
    // The channel filter outlives the fixture, so it is reset here to keep the verbose setting
    // from leaking into other tests.
    ~CLIDownloadManagerAnnounceTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Builds an expected message for comparison as a whole, so an unexpected extra header fails a
    // test just as a missing one does.
    static QBData message(const char* method, std::vector<std::pair<const char*, std::string>> headers) {
        QBData out(method);
        for (const auto& [name, value] : headers) {
            out.setValue(name, value);
        }
        return out;
    }

    // A READD of the control plane with no pacing of later messages.
    static QBData readd(int64_t delayMsec, const std::string& serials, int64_t numSerial, int64_t region) {
        // An empty serials list with numSerial 0 and region -1 means no filter; a filtered READD
        // gives all three.
        QBData out("QBP/1.0 CN_CLI_READD");
        out.setValue("DelayMsec", delayMsec);
        out.setValue("ThrottlingAddRemoveUSec", int64_t{0});
        out.setValue("Serials", serials);
        out.setValue("NumSerial", numSerial);
        out.setValue("Region", region);
        return out;
    }

    // The regions of the READDs run while the capture listened, in their order (one digit each).
    static std::string regionsRun(const QBLogCapture& capture) {
        std::string out;
        for (const QBLogCapture::Line& line : capture.lines()) {
            // The marker is 13 characters long, so the digit right after it is the region. Lines
            // without the marker are passed over, which leaves one digit per READD in the order
            // they ran.
            const size_t at = line.text.find("' in region '");
            if (at != std::string::npos) {
                out += line.text.substr(at + 13, 1);
            }
        }
        return out;
    }
};

TEST_F(CLIDownloadManagerAnnounceTest, ShareableRecords) {
    // Customer 6 is edge-only. In the cases below that blocks its old-mechanism record but not its
    // new-mechanism one that has its settings, so the flag must not be read as a ban on the whole
    // customer.
    client.globalData.setCustomerEdgeOnly("6", true);
    struct Case {
        const char* json;
        bool shareable;
    };
    // A paused file turns shareable at exactly 262144 of progress; one less is refused. A
    // new-mechanism file also needs gotSettings, and originOnly overrules it.
    const Case cases[] = {
        {R"({"cid":5,"status":"COMPLETE"})", true},
        {R"({"cid":5,"status":"COMPLETE","dontShare":true})", false},
        {R"({"cid":5,"status":"COMPLETE","peerRatioExceeded":true})", false},
        {R"({"cid":5,"status":"PAUSED","progress":262143})", false},
        {R"({"cid":5,"status":"PAUSED","progress":262144})", true},
        {R"({"cid":5,"status":"COMPLETE","simpleDownloadMechanism":true})", false},
        {R"({"cid":5,"status":"COMPLETE","newDownloadMechanism":true})", false},
        {R"({"cid":5,"status":"COMPLETE","newDownloadMechanism":true,"gotSettings":true})", true},
        {R"({"cid":6,"status":"COMPLETE","newDownloadMechanism":true,"gotSettings":true})", true},
        {R"({"cid":5,"status":"COMPLETE","newDownloadMechanism":true,"gotSettings":true,"originOnly":true})",
         false},
        {R"({"cid":6,"status":"COMPLETE"})", false},  // the customer serves from the edge only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIEngineQueue::isFileShareable(*client.makeRecord(c.json), client.globalData),
                  c.shareable)
            << c.json;
    }

    EXPECT_FALSE(CLIEngineQueue::hasShareableFiles(client.files, client.globalData));
    EXPECT_FALSE(CLIEngineQueue::hasDownloadingFiles(client.files));
    // A disconnected record counts as downloading although it has nothing to share, so the two
    // collection queries must stay independent.
    addRecord(R"({"cid":6,"url":"http://127.0.0.1/a","status":"DISCONNECTED"})");
    EXPECT_TRUE(CLIEngineQueue::hasDownloadingFiles(client.files));
    EXPECT_FALSE(CLIEngineQueue::hasShareableFiles(client.files, client.globalData));
    addRecord(OLD_RECORD);
    EXPECT_TRUE(CLIEngineQueue::hasShareableFiles(client.files, client.globalData));
}

TEST_F(CLIDownloadManagerAnnounceTest, AnnouncementsAndWithdrawalsCarryTheirHeaders) {
    auto oldRecord = addRecord(OLD_RECORD);
    auto newRecord = addRecord(ANNOUNCED_RECORD);
    // The second argument becomes Completed, whatever the record's status: the old record is
    // COMPLETE but is announced below with "0". Region -1 leaves the Region header out, while 2 is
    // sent as "2".
    EXPECT_TRUE(engine._addFile(Reason::OTHERS, true, -1, *newRecord));
    EXPECT_TRUE(engine._addFile(Reason::QBP_GATEWAY, false, 2, *oldRecord));
    engine._removeFile(*newRecord);
    engine._removeFile(*oldRecord);

    // New-mechanism records are named by signature, version and size, old ones by Cid and Url. A
    // withdrawal repeats the naming headers and TransId but drops Completed, AddReason and Auth.
    const std::vector<QBData> expected = {
        message("QBP/1.0 CLI_CN_ADD2", {{"IntegritySig", "SIG"},
                                        {"FileId", "0b"},
                                        {"FileSize", "1000"},
                                        {"FileSubId", ""},  // present, though empty
                                        {"Completed", "1"},
                                        {"TransId", "9"},
                                        {"AddReason", "OTHERS"}}),
        message("QBP/1.0 CLI_CN_ADD", {{"Cid", "5"},
                                       {"Url", "http://127.0.0.1/old.bin"},
                                       {"Auth", "tok"},
                                       {"Completed", "0"},
                                       {"TransId", "4"},
                                       {"AddReason", "QBP_GATEWAY"},
                                       {"Region", "2"}}),
        message("QBP/1.0 CLI_CN_REMOVE2", {{"IntegritySig", "SIG"},
                                           {"FileId", "0b"},
                                           {"FileSize", "1000"},
                                           {"FileSubId", ""},
                                           {"TransId", "9"}}),
        message("QBP/1.0 CLI_CN_REMOVE",
                {{"Cid", "5"}, {"Url", "http://127.0.0.1/old.bin"}, {"TransId", "4"}}),
    };
    EXPECT_EQ(sentToOnlineManager(), expected);
    EXPECT_FALSE(oldRecord->test(Record::ADDED));

    // Withdrawn already: nothing more to send.
    QBLogCapture capture;
    // The first withdrawal cleared ADDED, and that flag is what makes the second a logged no-op
    // instead of a duplicate message.
    engine._removeFile(*oldRecord);
    EXPECT_TRUE(capture.contains("Not removing 'http://127.0.0.1/old.bin since it is not added."));
    EXPECT_TRUE(sentToOnlineManager().empty());
}

TEST_F(CLIDownloadManagerAnnounceTest, RecordsThatCannotBeNamedOrServedAreNotAnnounced) {
    // A missing auth token does not prevent an announcement; the Auth header is simply left out,
    // as checked further down.
    auto noAuth = addRecord(R"({"cid":5,"url":"http://127.0.0.1/plain","status":"COMPLETE","transId":1})");
    auto noCid = addRecord(R"({"cid":0,"url":"http://127.0.0.1/nocid","status":"COMPLETE"})");
    auto noIntegrity = addRecord(
        R"({"cid":5,"url":"http://127.0.0.1/noint","status":"COMPLETE","newDownloadMechanism":true,
            "gotSettings":true,"integrityVersion":"0b"})");
    QBLogCapture capture;
    EXPECT_FALSE(engine._addFile(Reason::OTHERS, true, -1, *noCid));
    EXPECT_TRUE(capture.contains("Not Adding 'http://127.0.0.1/nocid' with progress 0B and wrong cid '0!"));
    // Both missing fields are reported in one log line, so the check gathers what is absent before
    // it gives up rather than stopping at the first gap.
    EXPECT_FALSE(engine._addFile(Reason::OTHERS, true, -1, *noIntegrity));
    EXPECT_TRUE(
        capture.contains("Can't add integrity headers in method 'QBP/1.0 CLI_CN_ADD2' for URL "
                         "'http://127.0.0.1/noint' due to missing signature, missing file size"));
    EXPECT_TRUE(sentToOnlineManager().empty());

    // Served on neither transport.
    client.configuration.setBool("disableqbpport", true);
    EXPECT_FALSE(engine._addFile(Reason::OTHERS, true, -1, *noAuth));
    EXPECT_TRUE(capture.contains("Not adding file for url 'http://127.0.0.1/plain'"));
    // Either transport is enough: with the qbp port still disabled, enabling the other lets the
    // same record be announced.
    client.configuration.setBool("enablemega", true);
    EXPECT_TRUE(engine._addFile(Reason::OTHERS, true, -1, *noAuth));
    const std::vector<QBData> sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].hasKey("Auth"));

    // Offline, nothing is announced or withdrawn.
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    EXPECT_FALSE(engine._addFile(Reason::OTHERS, true, -1, *noAuth));
    // The record was announced while online. Since the withdrawal cannot be sent now, ADDED stays
    // set and the flag keeps matching what the control plane was last told.
    engine._removeFile(*noAuth);
    EXPECT_TRUE(sentToOnlineManager().empty());
    EXPECT_TRUE(noAuth->test(Record::ADDED));
}

TEST_F(CLIDownloadManagerAnnounceTest, ReaddSkipsWhatIsAnnouncedOtherReasonsSendItAgain) {
    start();
    addRecord(OLD_RECORD);
    // The second round finds the record already marked ADDED and still expects one message,
    // because only a READD skips announced records.
    for (int i = 0; i < 2; ++i) {
        post("ADDALLFILES\r\nAddReason: QBP_GATEWAY\r\n\r\n");
        pass();
        const std::vector<QBData> sent = sentToOnlineManager();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].getValue("AddReason"), "QBP_GATEWAY");
    }
    QBLogCapture capture;
    post(readd(0, "", 0, -1));
    pass();
    EXPECT_TRUE(sentToOnlineManager().empty());
    EXPECT_TRUE(
        capture.contains("Not adding 'http://127.0.0.1/old.bin' with progress 0B since it is added already"));

    // After a reconnection everything is announced again.
    post("CONNECTED\r\n\r\n");
    // CONNECTED and this READD are handled in the same pass, in posting order. The reconnection
    // has to drop the announced state first, or the READD would skip the record as it did above.
    post(readd(0, "", 0, -1));
    pass();
    EXPECT_EQ(sentToOnlineManager().size(), 1u);
}

TEST_F(CLIDownloadManagerAnnounceTest, SerialFilterSelectsRecordsAndRejectsInvalidCombinations) {
    struct Case {
        const char* serials;
        int64_t numSerial;
        int64_t region;
        bool valid;
    };
    // The three filter values are accepted all absent or all given; the partial combinations
    // listed are invalid. "x" passes because this check looks at presence, not at whether the
    // serial is a number.
    const Case cases[] = {
        {"", 0, -1, true},   {"1", 0, -1, false}, {"", 3, -1, false}, {"", 0, 0, false},
        {"1", 3, -1, false}, {"1", 0, 0, false},  {"1", 3, 0, true},  {"x", 3, 0, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps an earlier rejection from counting for a later one.
        QBLogCapture capture;
        engine._addFiles(Reason::READD, c.serials, c.numSerial, c.region);
        EXPECT_EQ(capture.contains("Invalid READD request."), !c.valid)
            << c.serials << c.numSerial << c.region;
    }

    // Serials of the old mechanism come from the hash: 3 % 3 = 0, 4 % 3 = 1.
    addRecord(R"({"cid":5,"url":"http://127.0.0.1/three","status":"COMPLETE","hash":"00000000000003"})");
    addRecord(R"({"cid":5,"url":"http://127.0.0.1/four","status":"COMPLETE","hash":"00000000000004ff"})");
    addRecord(R"({"cid":5,"url":"http://127.0.0.1/bad","status":"COMPLETE","hash":"zz"})");
    addRecord(R"({"cid":5,"url":"http://127.0.0.1/none","status":"COMPLETE"})");
    QBLogCapture capture;
    // With three serials, "four" has remainder 1 and is picked, while "three" has 0 and is not.
    // Remainders stop at 2, so the 7 in the list selects nothing more. The unreadable hash is
    // logged and skipped, and the record without a hash is left out too.
    engine._addFiles(Reason::READD, "1,7", 3, 0);
    std::vector<QBData> sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getValue("Url"), "http://127.0.0.1/four");
    EXPECT_EQ(sent[0].getValue("Region"), "0");
    EXPECT_TRUE(capture.contains("Illegal hash 'zz'."));
}

TEST_F(CLIDownloadManagerAnnounceTest, DelayedReaddsRunInOrderAfterTheirDelaysAndAnUndelayedOneAtOnce) {
    // The test clock stands still until advanced, so the delays can be checked to the microsecond.
    QBTimeTestClock clock(1000000000);
    start();
    post(readd(1000, "0", 1, 1));
    post(readd(500, "0", 1, 2));
    // Posted last but run first: a READD without delay does not join the queue behind the two
    // waiting ones.
    post(readd(0, "0", 1, 3));
    QBLogCapture capture;
    pass();
    EXPECT_EQ(regionsRun(capture), "3");
    EXPECT_EQ(engine.getReaddQueueSize(), 2u);
    clock.advanceUsec(1000000);  // the first delay has not passed yet
    pass();
    EXPECT_EQ(regionsRun(capture), "3");
    // A delay must be exceeded, not just reached: 1000 ms is 1000000 microseconds, and the READD
    // runs at 1000001.
    clock.advanceUsec(1);
    pass();
    EXPECT_EQ(regionsRun(capture), "31");
    clock.advanceUsec(500000);  // the second waits its own delay from the first one's run
    pass();
    EXPECT_EQ(regionsRun(capture), "31");
    // Region 2 asked for 500 ms but runs 1500002 microseconds after posting: 1000001 until region
    // 1 ran, then 500001 of its own.
    clock.advanceUsec(1);
    pass();
    EXPECT_EQ(regionsRun(capture), "312");
    EXPECT_EQ(engine.getReaddQueueSize(), 0u);
    // A duration of 0 shows the alarm is disarmed once the queue is empty.
    EXPECT_EQ(engine.getReaddAlarm().duration, 0);
}

TEST_F(CLIDownloadManagerAnnounceTest, AReaddDelayedBeyondTheClocksRangeWaitsInsteadOfRunningAtOnce) {
    // The control plane's delay in microseconds does not fit 64 bits: it is the longest wait, not
    // a product wrapped into the past. It is queued behind a READD that runs.
    QBTimeTestClock clock(1000000000);
    start();
    post(readd(1000, "0", 1, 1));
    // Converting this delay from milliseconds multiplies it by 1000, which overflows int64_t
    // unless the result is capped.
    post(readd(std::numeric_limits<int64_t>::max(), "0", 1, 2));
    QBLogCapture capture;
    pass();
    clock.advanceUsec(1000001);
    pass();
    EXPECT_EQ(regionsRun(capture), "1");
    clock.advanceUsec(int64_t{1} << 60);  // some 36000 years
    pass();
    pass();
    EXPECT_EQ(regionsRun(capture), "1");
    // The entry is still queued, which shows it is waiting and was not dropped.
    EXPECT_EQ(engine.getReaddQueueSize(), 1u);
}

TEST_F(CLIDownloadManagerAnnounceTest, FragmentsOfOneStreamAreWithdrawnWithTheirLastFragment) {
    start();
    // The two fragments differ in URL and version (0b and 0c) but share master version 0a, which
    // is what ties them into one stream.
    constexpr const char* FRAGMENT =
        R"({"cid":5,"url":"http://127.0.0.1/f%d","status":"COMPLETE","newDownloadMechanism":true,
            "gotSettings":true,"integritySignature":"S","integrityVersion":"0%c","size":10,
            "integrityMasterVersion":"0a"})";
    std::string first, second;
    QBStringPrintf(first, FRAGMENT, 1, 'b');
    QBStringPrintf(second, FRAGMENT, 2, 'c');
    auto f1 = addRecord(first);
    auto f2 = addRecord(second);

    post("ADDALLFILES\r\nAddReason: OTHERS\r\n\r\n");
    pass();
    std::vector<QBData> sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].getValue("FileId"), "0b");
    EXPECT_EQ(sent[1].getValue("FileId"), "0c");
    EXPECT_EQ(sent[1].getValue("FileSubId"), "0a");
    // The map goes from master version to the fragment versions announced under it; its set tells
    // whether a withdrawn fragment is the last.
    EXPECT_EQ(engine.getAddedMasterVersions().at("0a"), (std::set<std::string>{"0b", "0c"}));

    // A withdrawal asked for on another thread comes back through the online manager's queue.
    QBLogCapture capture;
    for (auto& fragment : {f1, f2}) {
        CLIEngineQueue::sendRemoveFileMessage(*fragment, client.globalData, client.sharedData);
        sent = sentToOnlineManager();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].getMethod(), "REMOVEFILE");
        // Posting the message back plays the online manager's part of returning it to the engine.
        // Withdrawing 0b only shrinks the set, as 0c is still there; withdrawing 0c empties it and
        // sends the single REMOVE2.
        post(sent[0]);
        pass();
    }
    EXPECT_TRUE(
        capture.contains("Not REMOVE '0a:0b' since other 1 fragments in the same stream are shareable."));
    sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getMethod(), "QBP/1.0 CLI_CN_REMOVE2");
    EXPECT_EQ(sent[0].getValue("FileId"), "0c");
    EXPECT_FALSE(sent[0].hasKey("Url"));
    EXPECT_TRUE(engine.getAddedMasterVersions().empty());

    // A serial-filtered READD announces one fragment of the stream.
    post(readd(0, "0", 1, 0));
    pass();
    sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getValue("FileId"), "0b");
}

TEST_F(CLIDownloadManagerAnnounceTest, PeerRatio) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t sent, size, userRatio, cnRatio, configRatio;
        bool exceeded;
    };
    // The limit is size times ratio: 100 × 2 = 200, so 200 sent is exceeded and 199 is not. With
    // user ratio 5 and control plane ratio 3, 300 sent stays under 500. In the last case the
    // product would wrap to -4 in 64 bits and wrongly count as exceeded.
    const Case cases[] = {
        {200, 100, 2, 0, 0, true},                                      // equal counts as exceeded
        {199, 100, 2, 0, 0, false},         {1000, 0, 2, 0, 0, false},  // size unknown: never limited
        {300, 100, 0, 3, 0, true},          {299, 100, 0, 3, 0, false},
        {300, 100, 0, 0, 3, true},  // the configuration's ratio when the control plane set none
        {1000000, 100, 0, 0, 0, false},     {300, 100, 5, 3, 0, false},  // the user's ratio comes first
        {MAX / 2, MAX / 2, 4, 0, 0, false},                              // size × ratio beyond 64 bits
    };
    for (const Case& c : cases) {
        // The flag starts out true, so the cases that expect false also prove that the check
        // clears it rather than only setting it.
        auto record = client.makeRecord(R"({"cid":5,"status":"COMPLETE","peerRatioExceeded":true})");
        record->setInt64(Record::PEER_SENT, c.sent);
        record->setInt64(Record::SIZE, c.size);
        // All three ratios are written for each case, zeros included, because the settings are
        // shared and a leftover value would change which one applies.
        client.globalData.setInt64(CLIGlobalData::USER_SETTING_PEER_RATIO, c.userRatio);
        client.globalData.setInt64(CLIGlobalData::MAX_UL_DL_RATIO, c.cnRatio);
        client.configuration.setInt64("MaxUploadRatio", c.configRatio);
        EXPECT_EQ(engine._checkPeerRatioExceeded(*record), c.exceeded) << c.sent << " " << c.size;
        EXPECT_EQ(record->test(Record::PEER_RATIO_EXCEEDED), c.exceeded);
    }
}

TEST_F(CLIDownloadManagerAnnounceTest, ClearAddedDropsUnsentMessages) {
    // A pacing rate of one second makes announcements wait in the throttler until update() is
    // called, which gives clearAdded() something to discard.
    client.globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, 1000000);
    auto record = addRecord(OLD_RECORD);
    auto fragment =
        addRecord(R"({"cid":5,"url":"http://127.0.0.1/f","status":"COMPLETE","newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"S","integrityVersion":"0b","size":10,"integrityMasterVersion":"0a"})");
    EXPECT_TRUE(engine._addFile(Reason::OTHERS, true, -1, *record));
    EXPECT_TRUE(engine._addFile(Reason::OTHERS, true, -1, *fragment));
    EXPECT_EQ(engine.getMessageThrottler().pendingCount(), 2u);
    // ADDED is set when the message is queued, not when it leaves, so dropping the queue must also
    // clear the flag.
    EXPECT_TRUE(record->test(Record::ADDED));

    engine.clearAdded();
    EXPECT_EQ(engine.getMessageThrottler().pendingCount(), 0u);
    EXPECT_FALSE(record->test(Record::ADDED));
    EXPECT_TRUE(engine.getAddedMasterVersions().empty());
    // Running the throttler afterwards shows that the dropped messages are gone, not merely
    // delayed.
    engine.getMessageThrottler().update();
    EXPECT_TRUE(sentToOnlineManager().empty());
}

TEST_F(CLIDownloadManagerAnnounceTest, LookupsByVersionNeedAVersion) {
    // This record has no version at all, so a plain comparison with an empty string could match
    // it; the lookups must return null for an empty version instead.
    auto noIntegrity = addRecord(R"({"cid":6,"url":"http://127.0.0.1/other-customer","status":"COMPLETE"})");
    auto versioned = addRecord(R"({"cid":5,"url":"http://127.0.0.1/v","status":"DOWNLOADING",
        "integrityVersion":"0b","integrityMasterVersion":"0a"})");
    EXPECT_EQ(engine._lookupFileByVersion(""), nullptr);
    EXPECT_EQ(engine._lookupFileByVersion("0b"), versioned);
    // Versions are compared case-sensitively: "0B" does not find "0b".
    EXPECT_EQ(engine._lookupFileByVersion("0B"), nullptr);
    EXPECT_EQ(engine._lookupDownloadingFileByMasterVersion(""), nullptr);
    EXPECT_EQ(engine._lookupDownloadingFileByMasterVersion("0a"), versioned);
}

TEST_F(CLIDownloadManagerAnnounceTest, RemovingARecordsFilesWithdrawsIt) {
    auto record = addRecord(OLD_RECORD);
    // The flag is set by hand, standing in for an announcement, so no ADD message has to be
    // drained before the check.
    record->setBool(Record::ADDED, true);
    // Removal goes through the online manager's queue as REMOVEFILE, not directly as a control
    // plane message, and clears ADDED on the record.
    record->remove();
    const std::vector<QBData> sent = sentToOnlineManager();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              message("REMOVEFILE", {{"Cid", "5"}, {"Url", "http://127.0.0.1/old.bin"}, {"TransId", "4"}}));
    EXPECT_FALSE(record->test(Record::ADDED));
}

}  // namespace
