/*
 * Checks how a download reports its statistics, through two outputs: DLSTAT messages read back
 * with controlPlaneMessages(), and STATEMSG messages on the brain queue, whose Cookie value holds
 * the state report. A typical test builds a record from JSON members and a status, wraps it in a
 * File, triggers one report and compares the message with values worked out by hand. Many tests
 * keep the record pointer, because the File writes its bookkeeping (previous totals, sent flags)
 * back into that same record. Reading a queue also empties it, so each read sees just what was
 * sent since the last one. Table-driven tests reuse the queues and the log from case to case and
 * have to empty them first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadFileReportSupport.h"
#include "CLISourceTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIPauseReason.h"
#include "QBFileState.h"
#include "QBTimeTestClock.h"

namespace {

using Record = CLIFileAttributes;
using File = CLIDownloadManager::File;

// 32 lower-case hex digits, the form that recordTransfer counts as a peer. The same digits in
// upper case are listed as a source but stay out of the peer totals.
constexpr const char* PEER_GUID = "0123456789abcdef0123456789abcdef";
// A new-mechanism record that can be announced (signature, version and size).
constexpr const char* NEW_MECHANISM_MEMBERS =
    R"("newDownloadMechanism": true, "integritySignature": "SIG", "integrityVersion": "0b", "size": 1000,
       "transId": 9, "apiVersion": "2.1", "contenttype": "video/mp4")";

// Both queues and the log outlive a single File, so a test that creates several Files sees all
// their output together unless it empties them in between. gtest builds a new fixture object for
// each test.
class CLIDownloadStatisticsTest : public testing::Test, public CLIDownloadFileReportFixture {
protected:
    CLIDownloadStatisticsTest() {
        client.globalData.setString(CLIGlobalData::GUID, "GUID1");
        client.globalData.setString(CLIGlobalData::EXTERNAL_IP_ADDRESS, "10.0.0.9");
    }

    // Empties both queues and drops what they held. Loops call it before they make the next File,
    // since a leftover message would break the exact count asserted after the next report.
    void discardReports() {
        drain(CLISharedData::BRAIN_QUEUE);
        controlPlaneMessages();
    }

    // Takes the pending state reports off the queue and returns their cookies in sending order. A
    // second call returns only newer reports. The method and cidURL checks are EXPECTs, so a wrong
    // message fails the test but its cookie is still returned for comparison.
    std::vector<std::string> cookies() {
        std::vector<std::string> out;
        for (const QBData& message : drain(CLISharedData::BRAIN_QUEUE)) {
            EXPECT_EQ(message.getMethod(), "STATEMSG");
            EXPECT_EQ(message.getValue("cidURL"), "0:" + std::string(URL));
            out.push_back(message.getValue("Cookie"));
        }
        return out;
    }
};

// The reported value depends on the status and on the fennic flag. In the pairs listed with both
// flags, fennic gives a value 40 lower: 60 and 20 for status 1, 90 and 50 for 12, 77 and 37 for
// 16.
TEST_F(CLIDownloadStatisticsTest, TransferStatusValues) {
    struct Case {
        int32_t status;
        bool fennic;
        int32_t value;
    };
    // The last row of the table holds the edges. Without the flag, 0 and 17 have no value of their
    // own and give 100; with it, 0 and -5 give 60, again 40 lower. Status 100 stays 100 even with
    // the flag.
    const std::vector<Case> cases = {
        {1, false, 60},  {2, false, 71},   {3, false, 76},   {4, false, 72}, {5, false, 80}, {11, false, 86},
        {12, false, 90}, {13, false, 73},  {16, false, 77},  {1, true, 20},  {12, true, 50}, {16, true, 37},
        {0, false, 100}, {17, false, 100}, {100, true, 100}, {0, true, 60},  {-5, true, 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(File::transferStatusValue(c.status, c.fennic), c.value)
            << "status " << c.status << (c.fennic ? " fennic" : "");
    }
}

// Each transfer adds one entry to each of four parallel lists (name, content bytes, time, status),
// and its bytes to the running totals that the full report sends.
TEST_F(CLIDownloadStatisticsTest, RecordTransferListsAndTotals) {
    auto file = makeFile(makeRecord(NEW_MECHANISM_MEMBERS));
    file->makeContigutron();
    // Set to a non-zero value first, so that the 0 expected after the origin transfer proves that
    // recording it resets the count.
    file->setNonFatalHttpErrorCount(3);
    file->recordTransfer("origin", 1000, 1200, 10, 2500000, 1, false, true);
    EXPECT_EQ(file->getNonFatalHttpErrorCount(), 0);
    file->recordTransfer(PEER_GUID, 500, 600, 70, 3000000, 1, true, false);
    file->recordTransfer(PEER_GUID, 0, 40, 0, 999, 100, true, false);
    // A name that is no GUID (upper case) is not counted as a peer.
    file->recordTransfer("0123456789ABCDEF0123456789ABCDEF", 7, 8, 0, 1000, 2, false, false);
    // "Ignoring" concerns only the status: the transfer still gets an entry in every list, with
    // status value 100, and its 40 bytes still count. That keeps the lists equally long.
    EXPECT_TRUE(log.contains("Source '" + std::string(PEER_GUID) +
                             "' recording trasfer with unrecognized status #100, ignoring."));
    EXPECT_TRUE(log.contains("Source 'origin' finished transfer with '60'"));

    EXPECT_EQ(file->getDlstatSourceNameList(),
              "origin, " + std::string(PEER_GUID) + ", " + PEER_GUID + ", 0123456789ABCDEF0123456789ABCDEF");
    // Entries stay in recording order and are not merged by name, so the peer that was recorded
    // twice appears twice.
    EXPECT_EQ(file->getDlstatSourceContentBytesList(), "1000, 500, 0, 7");
    // Times are recorded in microseconds and listed in whole milliseconds, rounded down: 2500000
    // gives 2500, 999 gives 0 and 1000 gives 1.
    EXPECT_EQ(file->getDlstatSourceTimeList(), "2500, 3000, 0, 1");
    // Status 1 becomes 60 for the origin but 20 for the peer, whose transfer was recorded with the
    // fennic flag.
    EXPECT_EQ(file->getDlstatSourceStatusList(), "60, 20, 100, 71");
    // Statuses 100 and 2 were recorded above, but this record is not in simple mode, so they leave
    // no pending failure.
    EXPECT_FALSE(file->hasPendingSimpleModeFailure());

    // The full report carries the totals: all sources, and the peers apart.
    file->_sendDLSTAT(false, "");
    const std::vector<QBData> sent = controlPlaneMessages();
    ASSERT_EQ(sent.size(), 1u);
    // The third argument of each transfer summed over all sources: 1200 + 600 + 40 + 8 = 1848. The
    // fourth argument (10 and 70) is not part of it.
    EXPECT_EQ(sent[0].getValue("TotalBytes"), "1848");
    // The second argument of each transfer: 1000 + 500 + 0 + 7 = 1507.
    EXPECT_EQ(sent[0].getValue("ContentBytes"), "1507");
    EXPECT_EQ(sent[0].getValue("PeerContentBytes"), "500");
    // Only the two PEER_GUID transfers count here: 600 + 40 = 640. The upper-case name adds
    // nothing.
    EXPECT_EQ(sent[0].getValue("PeerTotalBytes"), "640");
    EXPECT_EQ(sent[0].getValue("PeerTime"), "3000");
    // Despite its name this list covers every source, the origin included, unlike the peer totals
    // above.
    EXPECT_EQ(sent[0].getValue("PeerStatusList"), "60, 20, 100, 71");
    file->clearCounters();
}

// In simple mode a transfer with status 1 leaves the download unmarked, while status 5 marks it as
// having a pending failure.
TEST_F(CLIDownloadStatisticsTest, FailedTransferInSimpleModeMarksTheDownload) {
    auto file =
        makeFile(makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "simpleDownloadMechanism": true)"));
    ASSERT_TRUE(file->isSimpleMode());
    file->recordTransfer("origin", 10, 10, 0, 1000, 1, false, true);
    EXPECT_FALSE(file->hasPendingSimpleModeFailure());
    file->recordTransfer("origin", 10, 10, 0, 1000, 5, false, true);
    EXPECT_TRUE(file->hasPendingSimpleModeFailure());
    file->clearCounters();
}

// Compares whole cookies, so any change in field order, rounding or separators fails here. The
// records lack newDownloadMechanism, and their reports go out at once without waiting for
// settings.
TEST_F(CLIDownloadStatisticsTest, StateReportCookies) {
    QBTimeTestClock clock(1000000000);
    const CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_FILE");
    struct Case {
        const char* name;
        std::string members;
        int32_t code;
        std::string reason;
        bool contigutron;
        std::string cookie;
    };
    // Shows how the numbers are derived. The received counts appear as the offset of the last
    // byte, 4000 as 3999 and 4500 as 4499, while the size stays 5000; a count of 0 stays 0, as the
    // last case shows. The downloading time of 12340999 microseconds becomes 12.34 seconds.
    const std::string counters = R"("srid": "ABCDEFGHIJ", "size": 5000, "uniquerecv": 4000, "totalrecv": 4500,
                                    "downloadingTime": 12340999)";
    // What follows this tail depends on the code: a reason with its underscores removed
    // (disk_error_ becomes diskerror), since an underscore starts each field here; the failed
    // bytes for Integrity; or the peer efficiency in percent for Complete, 250 of 1000 giving 25.
    const std::string tail = "_Guid=GUID1_IP=10.0.0.9";
    // TransId is printed as eight hex digits and keeps only the low 32 bits: 255 gives 000000ff,
    // and 6604705263, which is 0x189abcdef, gives 89abcdef.
    const std::vector<Case> cases = {
        {"Start always carries 0.00", counters + R"(, "transId": 255)", File::SR_START, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+0.00+Start+3999+4499+5000+TransId=000000ff" + tail + "\""},
        {"Resume carries the downloading time", counters, File::SR_RESUME, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+12.34+Resume+3999+4499+5000+TransId=00000000" + tail + "\""},
        {"DLComplete without a Contigutron", counters, File::SR_DL_COMPLETE, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+12.34+DLComplete+3999+4499+5000+TransId=00000000" + tail + "\""},
        {"DLComplete adds the current download", counters, File::SR_DL_COMPLETE, "", true,
         "DlmState=\"3+0+ABCDEFGHIJ+15.00+DLComplete+3999+4499+5000+TransId=00000000" + tail + "\""},
        {"Pause with its reason", counters, File::SR_PAUSE, "delete_requested", false,
         "DlmState=\"3+0+ABCDEFGHIJ+12.34+Pause+3999+4499+5000+TransId=00000000" + tail +
             "_Reason=deleterequested\""},
        {"Error with its reason", counters, File::SR_ERROR, "disk_error_", false,
         "DlmState=\"3+0+ABCDEFGHIJ+12.34+Error+3999+4499+5000+TransId=00000000" + tail +
             "_Reason=diskerror\""},
        {"Integrity with failed bytes", counters + R"(, "failedBytes": 77)", File::SR_INTEGRITY, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+12.34+Integrity+3999+4499+5000+TransId=00000000" + tail +
             "_Integrity=Pass_FailedBytes=77\""},
        {"Complete with its peer efficiency",
         R"("srid": "ABCDEFGHIJ", "size": 1000, "uniquerecv": 1000, "totalrecv": 1000, "peerrecv": 250)",
         File::SR_COMPLETE, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+0.00+Complete+999+999+1000+TransId=00000000" + tail + "_PeerEff=25\""},
        {"a transId wider than 32 bits and the cookie string",
         R"("srid": "ABCDEFGHIJ", "size": 1, "transId": 6604705263, "cookieString": "a=1; b=2")",
         File::SR_START, "", false,
         "DlmState=\"3+0+ABCDEFGHIJ+0.00+Start+0+0+1+TransId=89abcdef" + tail + "\";a=1; b=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discardReports();  // what the last File reported when it went
        auto file = makeFile(makeRecord(c.members));
        // The Contigutron has to exist before the clock moves, so that the step counts as time of
        // the current download. 12340999 + 2660000 = 15000999 microseconds, reported as 15.00.
        if (c.contigutron) {
            file->makeContigutron();
            clock.advanceUsec(2660000);
        }
        file->_sendStateReport(c.code, c.reason);
        const std::vector<std::string> sent = cookies();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.cookie);
    }
    // The log shows what the report says of the download, never the caller's cookies it carries.
    EXPECT_TRUE(log.contains("TransId=89abcdef" + tail + "\";*'"));
    EXPECT_FALSE(log.contains("b=2"));
}

// Three ways in which a state report does not reach the queue: reports disabled by the settings, a
// code outside the known range, and a new-mechanism record whose settings have not arrived, where
// the reports are held in the File.
TEST_F(CLIDownloadStatisticsTest, StateReportsNotSent) {
    auto disabled = makeFile(makeRecord(std::string(NEW_MECHANISM_MEMBERS) +
                                        R"(, "gotSettings": true, "disableStateReports": true)"));
    disabled->_sendStateReport(File::SR_START, "");
    EXPECT_TRUE(log.contains("State reports are disabled for object 0:" + std::string(URL)));

    auto old = makeFile(makeRecord(""));
    old->_sendStateReport(7, "");
    old->_sendStateReport(-1, "");
    EXPECT_TRUE(log.contains("Invalid State report Code sent: 7.Ignoring."));
    EXPECT_TRUE(cookies().empty());

    // Before the settings at most 21 reports are held; the 22nd is dropped.
    auto waiting = makeFile(makeRecord(NEW_MECHANISM_MEMBERS));
    // One more than the queue holds: the first 21 are kept, and the last is dropped with a single
    // log line.
    for (int i = 0; i < 22; ++i) {
        waiting->_sendStateReport(File::SR_PAUSE, "user");
    }
    EXPECT_EQ(waiting->getQueuedStateReportCount(), 21u);
    EXPECT_EQ(log.count("queue is full."), 1u);
    EXPECT_TRUE(cookies().empty());
}

// The initial report is a Start the first time and a Resume when a start was sent before and the
// download is resuming. It needs a known size and a download that is still running.
TEST_F(CLIDownloadStatisticsTest, InitialStateReport) {
    struct Case {
        const char* name;
        std::string members;
        std::string status;
        const char* sent;  // the code name in the cookie, or null
        bool startMarked;
    };
    const std::vector<Case> cases = {
        {"first start", R"("size": 10)", "DOWNLOADING", "+Start+", true},
        {"resumed after a start", R"("size": 10, "sentSRStartMsg": true, "resuming": true)", "DOWNLOADING",
         "+Resume+", true},
        {"started before, not resuming", R"("size": 10, "sentSRStartMsg": true)", "DOWNLOADING", nullptr,
         true},
        {"size unknown", R"("size": 0)", "DOWNLOADING", nullptr, false},
        {"already complete", R"("size": 10)", "COMPLETE", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discardReports();  // what the last File reported when it went
        auto file = makeFile(makeRecord(c.members, c.status));
        // Called twice to show that the report goes out once. After a first start, the second call
        // finds the start mark set on a record that is not resuming, which is the third case of
        // the table, and sends nothing.
        file->_sendInitialStateReport();
        file->_sendInitialStateReport();
        const std::vector<std::string> sent = cookies();
        ASSERT_EQ(sent.size(), c.sent != nullptr ? 1u : 0u);
        if (c.sent != nullptr) {
            EXPECT_NE(sent[0].find(c.sent), std::string::npos) << sent[0];
        }
        // With the size unknown the mark stays unset, so the start is not recorded as sent when it
        // was not.
        EXPECT_EQ(file->getRecord().test(Record::SENT_SR_START_MSG), c.startMarked);
    }
}

// A deltas-only report sends the difference between each counter and its prev counterpart, then
// moves the prev value up to the counter.
TEST_F(CLIDownloadStatisticsTest, DeltasOnlyReport) {
    auto record =
        makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "verifiedBytes": 800, "prevVerifiedBytes": 300,
        "failedBytes": 50, "prevFailedBytes": 10, "totalrecv": 900, "prevTotalRecv": 100, "peerrecv": 200,
        "prevPeerRecv": 50, "firstByteCount": 3, "lastByteCount": 4, "originOnly": true)");
    auto file = makeFile(record);
    file->_sendDLSTAT(true, "");
    const std::vector<QBData> sent = controlPlaneMessages();
    ASSERT_EQ(sent.size(), 1u);
    const QBData& m = sent[0];
    EXPECT_EQ(m.getMethod(), "DLSTAT");
    EXPECT_TRUE(m.hasValue("Timestamp"));
    EXPECT_EQ(m.getValue("IntegritySig"), "SIG");
    EXPECT_EQ(m.getValue("ApiVersion"), "2.1");
    EXPECT_EQ(m.getValue("TransId"), "9");
    // 800 verified now less 300 reported before gives 500; the failed bytes follow the same rule,
    // 50 - 10 = 40.
    EXPECT_EQ(m.getValue("HashedContentBytesDelta"), "500");
    EXPECT_EQ(m.getValue("HashFailedContentBytesDelta"), "40");
    // The origin share is what remains after the peers: (900 - 100) - (200 - 50) = 650.
    EXPECT_EQ(m.getValue("OriginContentBytesDelta"), "650");
    EXPECT_EQ(m.getValue("PeerContentBytesDelta"), "150");
    // The first and last byte counts have no prev counterpart. They are sent as they stand and
    // then set to 0 in the record, which is what keeps them from being reported twice.
    EXPECT_EQ(m.getValue("FirstByteCountDelta"), "3");
    EXPECT_EQ(m.getValue("LastByteCountDelta"), "4");
    EXPECT_EQ(m.getValue("ContentType"), "video/mp4");
    EXPECT_EQ(m.getValue("RequestedEdgeOnly"), "1");
    EXPECT_EQ(m.getValue("DeltasOnly"), "1");
    // Status belongs to the full report, so its absence here, together with DeltasOnly, tells the
    // two kinds apart.
    EXPECT_FALSE(m.hasKey("Status"));
    EXPECT_EQ(record->calc64(Record::PREV_VERIFIED_BYTES), 800);
    EXPECT_EQ(record->calc64(Record::PREV_FAILED_BYTES), 50);
    EXPECT_EQ(record->calc64(Record::PREV_TOTAL_RECV), 900);
    EXPECT_EQ(record->calc64(Record::PREV_PEER_RECV), 200);
    EXPECT_EQ(record->calc64(Record::FIRST_BYTE_COUNT), 0);
    EXPECT_EQ(record->calc64(Record::LAST_BYTE_COUNT), 0);

    // Each byte is reported once: the next report carries no deltas.
    file->_sendDLSTAT(true, "");
    const std::vector<QBData> next = controlPlaneMessages();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].getValue("HashedContentBytesDelta"), "0");
    EXPECT_EQ(next[0].getValue("OriginContentBytesDelta"), "0");
}

// Several figures come in two versions. The plain ones cover the counters of this File, and the V2
// ones come from the record, which can include earlier runs of the same download.
TEST_F(CLIDownloadStatisticsTest, FullReport) {
    QBTimeTestClock clock(2000000000);
    client.globalData.setString(CLIGlobalData::MEGA_ADDRESS,
                                "g(lan:udp:10.0.0.9:4000;fullcone:udp:1.2.3.4:5000)");
    auto record =
        makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "startTime": 1234.5678, "verifiedBytes": 700,
        "failedBytes": 5, "totalrecv": 900, "peerrecv": 200, "timeTaken": 4000000, "totalRecvWithOverhead": 100,
        "extraFailureInfo": "x-cache")",
                   "PAUSED");
    auto file = makeFile(record);
    // Created before the clock advances, so the 3000000 microseconds that follow are counted as
    // download time.
    file->makeContigutron();
    clock.advanceUsec(3000000);
    // Gives the File its own hashed and total bytes, deliberately different from the record's 700
    // and 900, so that a mix-up between the plain and V2 fields shows.
    file->setDlstatCounters(650, 950);
    file->setNumHashFailures(2);
    file->_sendDLSTAT(false, "user_pause");
    const std::vector<QBData> sent = controlPlaneMessages();
    ASSERT_EQ(sent.size(), 1u);
    const QBData& m = sent[0];
    EXPECT_FALSE(m.hasKey("DeltasOnly"));
    // Rounded to three decimals: 1234.5678 becomes 1234.568.
    EXPECT_EQ(m.getValue("StartTime"), "1234.568");
    EXPECT_EQ(m.getValue("Status"), "PAUSED");
    EXPECT_EQ(m.getValue("HashedContentBytes"), "650");
    EXPECT_EQ(m.getValue("HashedContentBytesV2"), "700");
    EXPECT_EQ(m.getValue("HashFailedContentBytes"), "5");
    // No transfer was recorded on this File, so its own content bytes are 0, while the V2 field
    // takes 900 from the record.
    EXPECT_EQ(m.getValue("ContentBytes"), "0");
    EXPECT_EQ(m.getValue("ContentBytesV2"), "900");
    EXPECT_EQ(m.getValue("TotalBytes"), "950");
    // The record's 100 bytes with overhead from before plus the 950 of this File.
    EXPECT_EQ(m.getValue("TotalBytesV2"), "1050");
    EXPECT_EQ(m.getValue("Time"), "3000");
    // The stored 4000000 microseconds plus the 3000000 of this run, in milliseconds.
    EXPECT_EQ(m.getValue("TimeV2"), "7000");
    EXPECT_EQ(m.getValue("PeerContentBytesV2"), "200");
    // Taken from the address set at the top of the test: the lan entry is passed over, and the
    // type and protocol of the next entry are used.
    EXPECT_EQ(m.getValue("NatType"), "fullcone:udp");
    EXPECT_EQ(m.getValue("NumHashFailures"), "2");
    EXPECT_EQ(m.getValue("PauseReason"), "user_pause");
    EXPECT_EQ(m.getValue("ExtraInfo"), "x-cache");
    EXPECT_FALSE(m.hasKey("Hash"));
    // A full report writes the new sums back to the record, so the next run continues from 7000000
    // microseconds and 1050 bytes.
    EXPECT_EQ(record->calc64(Record::TIME_TAKEN), 7000000);
    EXPECT_EQ(record->calc64(Record::TOTAL_RECV_WITH_OVERHEAD), 1050);
    // The extra failure information is emptied once it has been sent.
    EXPECT_TRUE(record->getString(Record::EXTRA_FAILURE_INFO).empty());
    EXPECT_FALSE(log.contains("but state isn't PAUSED"));
    file->clearCounters();
}

// Covers the headers that depend on the state. ExtraInfo is present for the disconnected and
// unknown states even when the record holds no text for it, and absent for downloading, moving and
// complete, even when text is stored.
TEST_F(CLIDownloadStatisticsTest, FullReportStatusAndWarnings) {
    struct Case {
        const char* name;
        std::string status;
        std::string members;
        std::string reason;
        const char* reportedStatus;
        const char* pauseReason;  // null: no PauseReason header
        bool extraInfo;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"resumed download sends its stored pause reason", "DOWNLOADING", R"("pauseReason": "autopause")", "",
         "DOWNLOADING", "autopause", false, nullptr},
        {"moving counts as complete", "MOVING", R"("extraFailureInfo": "kept")", "", "COMPLETE", nullptr,
         false, nullptr},
        {"reason without a pause", "COMPLETE", "", "user", "COMPLETE", "user", false,
         "Pause reason set to 'user', but state isn't PAUSED or DISCONNECTED."},
        {"unknown state", "SEARCHING_NOT", "", "", "", nullptr, true, "Got S_UNKNOWN state."},
        {"no mega address", "DISCONNECTED", "", "", "DISCONNECTED", nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discardReports();  // what the last File reported when it went
        // Without this, a warning logged by an earlier case could satisfy the log check of a later
        // one.
        log.clear();
        auto record = makeRecord(
            std::string(NEW_MECHANISM_MEMBERS) + (c.members.empty() ? "" : ", " + c.members), c.status);
        auto file = makeFile(record);
        file->_sendDLSTAT(false, c.reason);
        const std::vector<QBData> sent = controlPlaneMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].getValue("Status"), c.reportedStatus);
        EXPECT_EQ(sent[0].hasKey("PauseReason"), c.pauseReason != nullptr);
        if (c.pauseReason != nullptr) {
            EXPECT_EQ(sent[0].getValue("PauseReason"), c.pauseReason);
        }
        EXPECT_EQ(sent[0].hasKey("ExtraInfo"), c.extraInfo);
        // This test sets no mega address, so there is no type to read and the fallback is sent in
        // every case.
        EXPECT_EQ(sent[0].getValue("NatType"), "unknown:udp");
        // Only the downloading case is really tested here: once sent, its stored pause reason must
        // be gone from the record. For the other statuses the condition holds by itself.
        EXPECT_TRUE(record->getString(Record::PAUSE_REASON).empty() || c.status != "DOWNLOADING");
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

// The report compares the length of the name list with those of the other three lists. Here
// "origin" and "a,b" split into three names against two entries in each other list.
TEST_F(CLIDownloadStatisticsTest, ListLengthWarnings) {
    auto file = makeFile(makeRecord(NEW_MECHANISM_MEMBERS));
    file->makeContigutron();
    file->recordTransfer("origin", 10, 10, 0, 1000, 1, false, true);
    // A name holding the separator makes the name list longer than the others.
    file->recordTransfer("a,b", 10, 10, 0, 1000, 1, false, true);
    file->_sendDLSTAT(false, "");
    EXPECT_TRUE(log.contains(
        "Expected condition false. (peerGUIDList.size() == peerContentBytesReceivedList.size())"));
    EXPECT_TRUE(log.contains("Expected condition false. (peerGUIDList.size() == peerTimeList.size())"));
    EXPECT_TRUE(log.contains("Expected condition false. (peerGUIDList.size() == peerStatusList.size())"));
    // A mismatch is only logged; the report is still sent.
    EXPECT_EQ(controlPlaneMessages().size(), 1u);
    file->clearCounters();
}

// Without newDownloadMechanism the report uses another method line and identifies the download by
// Cid, Url, Hash and Filesize.
TEST_F(CLIDownloadStatisticsTest, OldMechanismReports) {
    auto record = makeRecord(R"("size": 1000, "totalrecv": 500, "hash": "abc", "transId": 3)", "PAUSED");
    auto file = makeFile(record);
    // Before any peer search nothing is sent, and nothing is counted as sent.
    file->_sendDLSTAT(false, "");
    EXPECT_TRUE(controlPlaneMessages().empty());
    EXPECT_EQ(record->calc64(Record::PREV_TOTAL_RECV), 0);

    file->setSearchCounters(1, false);
    file->_sendDLSTAT(false, "");
    const std::vector<QBData> sent = controlPlaneMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getMethod(), "QBP/1.0 CLI_CN_DLSTAT");
    EXPECT_EQ(sent[0].getValue("Cid"), "0");
    EXPECT_EQ(sent[0].getValue("Url"), URL);
    EXPECT_EQ(sent[0].getValue("Hash"), "abc");
    EXPECT_EQ(sent[0].getValue("Filesize"), "1000");
    // The whole 500 is still there because the suppressed report above left the previous total at
    // 0.
    EXPECT_EQ(sent[0].getValue("OriginContentBytesDelta"), "500");
    EXPECT_EQ(record->calc64(Record::PREV_TOTAL_RECV), 500);
    file->clearCounters();
}

// With no signature, version or size in the record the message cannot be queued. Unlike the old
// mechanism before a search, the previous totals still move forward, so these 500 bytes will not
// appear in a later delta.
TEST_F(CLIDownloadStatisticsTest, NewMechanismWithoutIntegrityHeadersIsNotQueued) {
    auto record = makeRecord(R"("newDownloadMechanism": true, "totalrecv": 500)");
    auto file = makeFile(record);
    file->_sendDLSTAT(true, "");
    EXPECT_TRUE(controlPlaneMessages().empty());
    // The deltas count as reported all the same.
    EXPECT_EQ(record->calc64(Record::PREV_TOTAL_RECV), 500);
}

// The initiated flag is set only when the message is sent. It stops the second call for the signed
// record, and it stays unset for the unsigned one.
TEST_F(CLIDownloadStatisticsTest, InitiateMessageOnceAndOnlyWithASignature) {
    // The trailing underscore is needed because unsigned is a keyword.
    auto unsigned_ = makeRecord(R"("newDownloadMechanism": true, "integrityVersion": "0b", "size": 1000)");
    auto file = makeFile(unsigned_);
    file->sendInitiateMessageIfNeeded();
    EXPECT_TRUE(log.contains("No signature for URL \"" + std::string(URL) + "\""));
    EXPECT_TRUE(controlPlaneMessages().empty());
    EXPECT_FALSE(unsigned_->test(Record::INITIATED));

    auto record = makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "appName": "player")");
    auto signedFile = makeFile(record);
    signedFile->sendInitiateMessageIfNeeded();
    signedFile->sendInitiateMessageIfNeeded();
    const std::vector<QBData> sent = controlPlaneMessages();
    ASSERT_EQ(sent.size(), 1u);
    const QBData& m = sent[0];
    EXPECT_EQ(m.getMethod(), "DLSTAT");
    EXPECT_EQ(m.getValue("Status"), "INITIATED");
    EXPECT_EQ(m.getValue("TransId"), "9");
    EXPECT_EQ(m.getValue("AppNew"), "1");
    EXPECT_EQ(m.getValue("AppName"), "player");
    EXPECT_EQ(m.getValue("APIVersion"), "2.1");
    EXPECT_EQ(m.getValue("IntegritySig"), "SIG");
    EXPECT_TRUE(record->test(Record::INITIATED));
}

// The reports of a download that ends: the DLSTAT, then the state reports of the state reached.
TEST_F(CLIDownloadStatisticsTest, ReportsWhenADownloadEnds) {
    using Reason = CLIDownloadManager::PauseReason;
    struct Case {
        const char* name;
        const QBFileState* state;
        const Reason* reason;
        bool deltasOnly;
        std::vector<std::string> reports;  // the code names, in order
        bool startMarked;                  // sentSRStartMsg afterwards
    };
    // The record starts with the start mark set, and only the forbidden state clears it. A later
    // initial report would then be a Start again, whereas after running out of disk space the mark
    // is kept. Completion sends two state reports, and their order matters.
    const std::vector<Case> cases = {
        {"paused by the user", &QBFileState::S_PAUSED, &Reason::USER, false, {"Pause+"}, true},
        {"disconnected", &QBFileState::S_DISCONNECTED, &Reason::NONE, false, {"Pause+"}, true},
        {"forbidden", &QBFileState::S_FORBIDDEN, &Reason::NONE, false, {"Error+"}, false},
        {"out of disk space",
         &QBFileState::S_INSUFFICIENT_DISK_SPACE,
         &Reason::NONE,
         false,
         {"Error+"},
         true},
        {"complete", &QBFileState::S_COMPLETE, &Reason::NONE, false, {"Integrity+", "Complete+"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discardReports();  // what the last File reported when it went
        // gotSettings is needed because a new-mechanism record without it would hold the state
        // reports back, and cookies() would come back empty.
        auto record =
            makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "gotSettings": true, "sentSRStartMsg": true,
                                 "progress": 1000, "srid": "ABCDEFGHIJ")");
        auto file = makeFile(record);
        ASSERT_TRUE(QBFileSave(dataPath(), std::string(1000, 'd')));  // what a finished download wrote
        file->recordTransfer("origin", 1000, 1100, 0, 5000, 1, false, true);
        file->_finishDownload(*c.state, *c.reason);
        const std::vector<QBData> sent = controlPlaneMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hasKey("DeltasOnly"), c.deltasOnly);
        EXPECT_EQ(sent[0].getValue("PeerGUIDList"), c.deltasOnly ? "" : "origin");
        // The table stores pointers to the shared reason objects, so comparing addresses is enough
        // to recognise the case.
        if (c.reason == &Reason::USER) {
            EXPECT_EQ(sent[0].getValue("PauseReason"), "user");
        }
        const std::vector<std::string> reported = cookies();
        ASSERT_EQ(reported.size(), c.reports.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            // The names in the table end in a plus and one is added in front, so a whole field has
            // to match: "+Complete+" is not found inside "+DLComplete+".
            EXPECT_NE(reported[i].find("+" + c.reports[i]), std::string::npos) << reported[i];
        }
        if (c.state == &QBFileState::S_FORBIDDEN) {
            EXPECT_NE(reported[0].find("_Reason=FORBIDDEN"), std::string::npos) << reported[0];
        }
        EXPECT_EQ(record->test(Record::SENT_SR_START_MSG), c.startMarked);
        // Finishing the download also empties the source lists, so the transfers just reported
        // cannot be sent again with the next report.
        EXPECT_TRUE(file->getDlstatSourceNameList().empty());
    }
}

// Going back to downloading sends a full DLSTAT at once, but only for a resuming record that has
// its integrity data.
TEST_F(CLIDownloadStatisticsTest, ResumedDownloadReportsAtOnce) {
    struct Case {
        const char* name;
        std::string members;
        size_t reports;
    };
    const std::vector<Case> cases = {
        {"resuming with integrity data", std::string(NEW_MECHANISM_MEMBERS) + R"(, "resuming": true)", 1},
        {"resuming without integrity data yet", R"("newDownloadMechanism": true, "resuming": true)", 0},
        {"not resuming", NEW_MECHANISM_MEMBERS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discardReports();
        // Starts as paused, so the DOWNLOADING status in the message shows that the state changes
        // before the report is built.
        auto record = makeRecord(c.members, "PAUSED");
        auto file = makeFile(record);
        file->setDownloading();
        const std::vector<QBData> sent = controlPlaneMessages();
        ASSERT_EQ(sent.size(), c.reports);
        if (c.reports == 1) {
            EXPECT_EQ(sent[0].getValue("Status"), "DOWNLOADING");
            EXPECT_FALSE(sent[0].hasKey("DeltasOnly"));
        }
        // The flag is cleared in every case, also when the missing integrity data kept the report
        // from being sent.
        EXPECT_FALSE(record->test(Record::RESUMING));
    }
}

// The last byte reported once, then the end of a finished download.
TEST_F(CLIDownloadStatisticsTest, CompletionReportsInOrder) {
    auto record =
        makeRecord(std::string(NEW_MECHANISM_MEMBERS) + R"(, "gotSettings": true, "progress": 1000)");
    auto file = makeFile(record);
    // The file on disk has the 1000 bytes that the record gives as both size and progress, so the
    // download can be completed.
    ASSERT_TRUE(QBFileSave(dataPath(), std::string(1000, 'd')));
    EXPECT_TRUE(file->onTRYCOMPLETE());
    std::vector<std::string> codes;
    // Collects the matching names in sending order and skips other codes. Comparing the whole list
    // afterwards catches a missing, repeated or misplaced report in one check.
    for (const std::string& cookie : cookies()) {
        for (const char* name : {"+DLComplete+", "+Integrity+", "+Complete+"}) {
            if (cookie.find(name) != std::string::npos) {
                codes.push_back(name);
            }
        }
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"+DLComplete+", "+Integrity+", "+Complete+"}));
    EXPECT_TRUE(record->test(Record::SENT_SR_DL_COMPLETE));
}

}  // namespace
