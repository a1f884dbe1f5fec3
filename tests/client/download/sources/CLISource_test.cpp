// The source base: budgets on the test clock, the transfer record and what destruction adds to
// the lifetime counters.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "../CLIDownloadTestSupport.h"
#include "../CLISourceTestSupport.h"
#include "QBLogCapture.h"
#include "QBTimeTestClock.h"

namespace {

// Checks a source's budgets, speed, transfer record and lifetime counters against a fake file and
// a test clock. A test sets speed targets and peer counts on the file, builds a source on it,
// triggers one operation and reads the result from the source, the file's recorded transfers or
// the global counters. The clock stands at T0, 1000 s in microseconds, until a test advances it,
// so elapsed times are exact. T0 must stay well above 0, because a last budget time of 0 stands
// for a budget that was never computed.
constexpr int64_t T0 = 1000 * 1000000LL;

class TestSource : public CLIDownloadManager::Source {
public:
    TestSource(CLIDownloadTestClient& client, CLIFakeSourceFile& file)
        : Source(&client.globalData, &file, &client.configuration, 4096,
                 client.makeRecord(R"({"url":"u"})")) {}

    bool update(bool, bool) override { return false; }
    std::string getDescription() override { return "test"; }
    bool isUploading() override { return uploading; }
    bool isDownloading() override { return downloading; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}

    void updateBudget() { _updateBudget(); }
    // Writing the last computation time lets a test choose the elapsed time without moving the
    // clock.
    void setBudgets(int32_t recv, int32_t send, int64_t lastTime) {
        _recvBudget = recv;
        _sendBudget = send;
        _lastBudgetTime = lastTime;
    }
    // The downcast holds because the fake file opens fake states. The state goes into
    // _sourceState, so the source's destructor finds it there and closes it.
    CLIFakeSourceState* openState() {
        _sourceState = _file->openSchedulerSourceState(this);
        return static_cast<CLIFakeSourceState*>(_sourceState);
    }
    void addUploaded(int64_t bytes) { _pendingUploadBytes += bytes; }

    // These flags select which budget is computed. With the defaults the send budget keeps its
    // value.
    bool downloading = true;
    bool uploading = false;
};

class CLISourceTest : public testing::Test {
protected:
    int64_t lifetime(const QBJsonDictionary::NumberKey& key) { return client.globalData.calc64(key); }

    // Declared first, so it is constructed before the client and the file and destroyed after
    // them.
    QBTimeTestClock clock{T0};
    CLIDownloadTestClient client;
    CLIFakeSourceFile file;
};

TEST_F(CLISourceTest, BudgetFollowsTheShareOfTheTargetSpeed) {
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        int64_t target;
        int32_t dlPeers, httpSources;
        int32_t budget;     // before the computation
        int64_t sinceLast;  // microseconds since the last computation (-1: never computed)
        int32_t expected;
    };
    // The share is the target divided by the sources and peers, with a divisor of at least 1. With
    // 100000 for two, the share is 50000, and 0.5 s adds 25000 to 20000, giving 45000. With a
    // share of 10000, 19000 plus one second makes 29000, which the cap of twice the share cuts to
    // 20000. Exactly 250 ms changes nothing. For the huge targets neither the share, its double
    // nor the product with the elapsed time may overflow before the result is limited to MAX.
    const Case cases[] = {
        {"negative target reads without limit", -1, 0, 1, 500, 1000000, -1},
        {"100 ms after the last computation nothing changes", 100000, 0, 1, 700, 100000, 700},
        {"250 ms is still too soon", 100000, 0, 1, 700, 250000, 700},
        {"one HTTP source and one peer share the target", 100000, 1, 1, 20000, 500000, 45000},
        {"5 s of silence adds at most 2 s of share", 10000, 0, 1, 5000, 5000000, 20000},
        {"never more than twice the share", 10000, 0, 1, 19000, 1000000, 20000},
        {"no sources counts as one", 10000, 0, 0, 0, 1000000, 10000},
        {"first computation starts from -1 with 2 s elapsed", 100000, 1, 1, -1, -1, 99999},
        {"a share above 1 GB/s stops at the int32 limit", 3000000000LL, 0, 1, -1, -1, MAX},
        {"a full budget at the limit stays there", 3000000000LL, 0, 1, MAX, 2000000, MAX},
        {"a target beyond any link speed", std::numeric_limits<int64_t>::max(), 0, 1, 10, 300000, MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file.targetDownloadSpeed = c.target;
        file.numDLPeers = c.dlPeers;
        file.httpSourceCount = c.httpSources;
        TestSource source(client, file);
        // For a budget never computed the last time is 0, which is 1000 s ago on this clock.
        // Counting 2 s of that gives -1 + 2 * 50000 = 99999; counting more would have ended at the
        // cap of 100000.
        source.setBudgets(c.budget, -1, c.sinceLast < 0 ? 0 : T0 - c.sinceLast);
        source.updateBudget();
        EXPECT_EQ(source.getRecvBudget(), c.expected);
        EXPECT_EQ(source.getSendBudget(), -1);
    }
}

TEST_F(CLISourceTest, BudgetComputationsAreSpacedAndLogged) {
    QBLogCapture log;
    CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_SOURCE");
    file.targetDownloadSpeed = 100000;
    file.numDLPeers = 1;
    file.httpSourceCount = 1;
    TestSource source(client, file);
    source.updateBudget();
    EXPECT_EQ(source.getRecvBudget(), 99999);
    source.setBudgets(20000, -1, T0);
    clock.advanceUsec(100000);
    source.updateBudget();
    EXPECT_EQ(source.getRecvBudget(), 20000);
    // A computation that comes too soon must not move the last computation time. 500 ms at 50000
    // per second add 25000 to 20000; had the skipped call restarted the interval, 400 ms would
    // give 40000.
    clock.advanceUsec(400000);  // 500 ms after the last computation
    source.updateBudget();
    EXPECT_EQ(source.getRecvBudget(), 45000);
    // The logged speed is the share, 50000 / 1024 = 48.83, and not the file's target of 100000.
    EXPECT_TRUE(
        log.contains("Throttling source 'test': target download speed 48.83KBps, budget=45000B (old=20000B), "
                     "elapsed=500ms."))
        << log.count("Throttling");
}

TEST_F(CLISourceTest, UploadBudgetUsesTheUploadTargetAndUploadingPeers) {
    file.targetDownloadSpeed = 1000;
    file.targetUploadSpeed = 40000;
    file.numULPeers = 2;
    TestSource source(client, file);
    source.downloading = false;
    source.uploading = true;
    // One second at 40000 / 2 adds 20000 to an empty budget. The download target of 1000 differs,
    // so using the wrong target would show.
    source.setBudgets(-1, 0, T0 - 1000000);
    source.updateBudget();
    EXPECT_EQ(source.getSendBudget(), 20000);
    EXPECT_EQ(source.getRecvBudget(), -1) << "not downloading: the receive budget is left alone";
}

TEST_F(CLISourceTest, SpeedIsTheSchedulerStateRateTruncated) {
    TestSource source(client, file);
    EXPECT_EQ(source.getSpeed(), 0) << "no scheduler state";
    EXPECT_EQ(source.getInitialSpeed(), 4096);
    CLIFakeSourceState* state = source.openState();
    state->setRate(12345.9);
    EXPECT_EQ(source.getSpeed(), 12345);
    // 1e12 does not fit an int, and converting such a double directly is undefined, so the rate
    // has to be limited before the conversion.
    state->setRate(1e12);
    EXPECT_EQ(source.getSpeed(), std::numeric_limits<int>::max());
}

TEST_F(CLISourceTest, RecordTransferPassesTheStatusAndCountsDownloadedBytes) {
    for (int32_t status : {0, 1, 17}) {
        SCOPED_TRACE(status);
        file.transfers.clear();
        // The counter lives in the client and grows from one status to the next, so the check
        // compares against its value before this source.
        const int64_t before = lifetime(QBGlobalData::LIFETIME_DOWNLOAD_BYTES);
        TestSource source(client, file);
        CLIFakeSourceState* state = source.openState();
        state->setFileBytesRecv(2000);
        clock.advanceSeconds(3);
        source.setTransferStatus(status);
        // The second argument is the bytes sent and the third the bytes received. The 2500 passed
        // here differs from the state's 2000 to show that the lifetime counter follows the
        // scheduler state.
        source.recordTransfer("origin", 10, 2500, false, true);

        ASSERT_EQ(file.transfers.size(), 1u);
        const CLIFakeSourceFile::Transfer& t = file.transfers[0];
        EXPECT_EQ(t.kind, "origin");
        EXPECT_EQ(t.stateBytes, 2000);
        EXPECT_EQ(t.bytesReceived, 2500);
        EXPECT_EQ(t.bytesSent, 10);
        EXPECT_EQ(t.elapsedUsec, 3000000);
        EXPECT_EQ(t.status, status);
        EXPECT_FALSE(t.overMega);
        EXPECT_TRUE(t.isHttp);
        // Recording consumes the status, so a later record doesn't inherit it.
        EXPECT_EQ(source.getTransferStatus(), 0);
        EXPECT_EQ(lifetime(QBGlobalData::LIFETIME_DOWNLOAD_BYTES), before + 2000);
    }
}

TEST_F(CLISourceTest, RecordTransferWithoutSchedulerStateCountsNothing) {
    TestSource source(client, file);
    source.setTransferStatus(CLIDownloadManager::Source::CLINDLMSTAT_NODATA);
    source.recordTransfer("qbp", 0, 0, true, false);
    // A record is filed even without a state, with zero bytes and zero elapsed time.
    ASSERT_EQ(file.transfers.size(), 1u);
    EXPECT_EQ(file.transfers[0].stateBytes, 0);
    EXPECT_EQ(file.transfers[0].elapsedUsec, 0);
    EXPECT_EQ(file.transfers[0].status, 5);
    EXPECT_TRUE(file.transfers[0].overMega);
    EXPECT_EQ(lifetime(QBGlobalData::LIFETIME_DOWNLOAD_BYTES), 0);
}

TEST_F(CLISourceTest, DestructionAddsUploadsAndClosesTheSchedulerState) {
    // Kept outside the inner scope to compare addresses after the source is gone; it is not
    // dereferenced there.
    CLIScheduler::SourceState* state = nullptr;
    {
        TestSource source(client, file);
        CLIFakeSourceState* fake = source.openState();
        state = fake;
        fake->setFileBytesRecv(2000);
        source.addUploaded(1000);
        source.recordTransfer("peer", 1000, 2000, false, false);  // a subclass's last record
        EXPECT_EQ(lifetime(QBGlobalData::LIFETIME_UPLOAD_BYTES), 0) << "uploads count at destruction";
    }
    EXPECT_EQ(lifetime(QBGlobalData::LIFETIME_UPLOAD_BYTES), 1000);
    // The record already counted these 2000 bytes, and destruction must not add them a second
    // time.
    EXPECT_EQ(lifetime(QBGlobalData::LIFETIME_DOWNLOAD_BYTES), 2000);
    ASSERT_EQ(file.closedStates.size(), 1u);
    EXPECT_EQ(file.closedStates[0], state);
}

}  // namespace
