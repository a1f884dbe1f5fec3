#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIBadSourceFinder.h"
#include "CLIBrain.h"
#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIBrainSendStateReport.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIStateSetAside.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathClaims.h"
#include "CLIGlobalData.h"
#include "CLIPersistentData.h"
#include "CLISharedData.h"
#include "PlatformFs.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBLogWriter.h"
#include "QBTestHttpServer.h"
#include "QBTimeTestClock.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogFilter = "*,WARN+ ; CLI_BRAIN,* ; CLI_DOWNLOAD_MANAGER_FILE,* ; QB_JSON_DICTIONARY,*";

int64_t realNowUsec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets a file's access and modification time (seconds since 1970).
void setFileTimes(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file system whose volume has a chosen amount of free space, whose unlink fails for one path,
// and which can run a hook when a file is opened for reading.
class ScriptedFs : public PlatformFs {
public:
    std::optional<int64_t> freeBytes;  // none: the real figure
    std::string failUnlinkOf;
    std::function<void(const std::string& path)> onOpenForReading;

    int diskSpace(const char* path, int64_t* free, int64_t* total) override {
        if (!freeBytes) {
            return PlatformFs::diskSpace(path, free, total);
        }
        *free = *freeBytes;
        *total = *freeBytes * 2;
        return 0;
    }
    int unlink(const char* path) override {
        if (path == failUnlinkOf) {
            errno = EACCES;
            return -1;
        }
        return PlatformFs::unlink(path);
    }
    FILE* openStream(const char* path, const char* mode) override {
        if (mode[0] == 'r' && onOpenForReading) {
            onOpenForReading(path);
        }
        return PlatformFs::openStream(path, mode);
    }
};

// A log writer that moves the test clock on whenever a line holds a marker.
class ClockMovingWriter : public QBLog::Writer {
public:
    ClockMovingWriter(QBTimeTestClock& clock, std::string marker, int64_t seconds)
        : QBLog::Writer("clockMovingWriter"),
          m_clock(clock),
          m_marker(std::move(marker)),
          m_seconds(seconds) {}
    void write(QBLogChannelId, QBLogSeverityId, const std::string& text) override {
        if (text.find(m_marker) != std::string::npos) {
            m_clock.advanceSeconds(m_seconds);
        }
    }
    void writeRaw(const std::string&) override {}

private:
    QBTimeTestClock& m_clock;
    std::string m_marker;
    int64_t m_seconds;
};

// The brain among the client objects it works with, over a temporary installation folder
// (cache folder "<dir>/cache"), with a test clock and scripted load figures. Several may live at
// once; they share one log capture.
struct Harness {
    explicit Harness(QBLogCapture& capture) : log(capture) {
        CLIConfig::setDefaults(configuration);
        fs::create_directories(cachePath());
        globalData.setString(CLIGlobalData::CACHE_PATH, cachePath());
        globalData.setString(CLIGlobalData::INSTALL_PATH, dir.path());
        globalData.setInt64(CLIGlobalData::PROXY_PORT, 9421);
        globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
        // Loads never run into the limits unless a test says so.
        configuration.setBool(CLIConfig::DisableAutoShutdown.toString(), true);
    }
    ~Harness() {
        if (started) {
            brain().onThreadShutdown();
        }
        m_brain.reset();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    std::string cachePath() const { return dir.path() + "/cache"; }

    CLIBrain& brain() {
        if (!m_brain) {
            CLIBrain::Probes probes;
            probes.readSystemStat = [this](std::string& text) {
                text = statText;
                return !statText.empty();
            };
            probes.processCpuUsec = [this] { return cpuUsec; };
            probes.processMemoryBytes = [this] {
                ++memoryReads;
                return memoryBytes;
            };
            probes.releaseFreedMemory = [this] {
                ++releases;
                memoryBytes -= freedBytes;
                freedBytes = 0;
            };
            probes.processorCount = [] { return int64_t{2}; };
            probes.sleepUsec = [](int64_t) {};
            probes.abort = [this] { ++aborts; };
            m_brain = std::make_unique<CLIBrain>(sharedData, globalData, configuration, persistent, files,
                                                 nullptr, probes);
            m_brain->setLogUploadRequester([this](bool resend) { uploads.push_back(resend); });
            m_brain->setDownloadStarter(
                [this](CLIFileAttributes& record, const std::optional<CLIEngineQueue::Call>&) {
                    restarted.push_back(record.getString(QBFileAttributes::URL));
                });
        }
        return *m_brain;
    }

    // The thread's start, run on the test thread (the log-upload thread does start).
    void start() {
        brain().onThreadStartup();
        started = true;
    }

    CLIFileCollection::FileRecord addRecord(const std::string& url, const std::string& status,
                                            int32_t cid = 7) {
        EXPECT_TRUE(files.addFile(url, cid, 0, false, false, "", 0));
        CLIFileCollection::FileRecord record =
            files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
        record->setString(QBFileAttributes::STATUS, status);
        return record;
    }

    // A finished download in the cache folder: its data file of size bytes, last cached at the time.
    CLIFileCollection::FileRecord addCachedFile(const std::string& name, int64_t size,
                                                int64_t cacheTimestamp) {
        const std::string path = cachePath() + "/7/" + name;
        dir.write("cache/7/" + name, std::string(static_cast<size_t>(size), 'x'));
        CLIFileCollection::FileRecord record = addRecord("http://origin.test/" + name, "COMPLETE");
        record->setString(QBFileAttributes::PATH, path);
        record->setInt64(QBFileAttributes::SIZE, size);
        record->setInt64(QBFileAttributes::CACHE_TIMESTAMP, cacheTimestamp);
        return record;
    }

    std::vector<QBData> drain(const std::string& queue) {
        std::vector<QBData> out;
        std::string entry;
        while (sharedData.dequeue(queue, entry)) {
            out.emplace_back();
            out.back().deserialize(entry, false);
        }
        return out;
    }
    std::vector<std::string> drainRaw(const std::string& queue) {
        std::vector<std::string> out;
        std::string entry;
        while (sharedData.dequeue(queue, entry)) {
            out.push_back(entry);
        }
        return out;
    }
    void post(const std::string& command) {
        sharedData.enqueue(CLISharedData::BRAIN_QUEUE, QBData(command).serialize());
    }

    std::vector<std::string> recentEulas() {
        std::vector<std::string> out;
        globalData.getStringsInArray(CLIGlobalData::RECENT_EULA_VERSIONS, out);
        return out;
    }

    QBLogCapture& log;
    QBTimeTestClock clock{realNowUsec() / 1000000 * 1000000};
    QBTestTempDir dir;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir.path(), "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
    CLIPersistentData persistent{
        CLIPersistentData::PersistableMap{{"globalData", &globalData}, {"files", &files}}, dir.path(),
        configuration};

    std::string statText;
    int64_t cpuUsec = 0;
    int64_t memoryBytes = 1 << 20;
    int memoryReads = 0;
    int releases = 0;
    int64_t freedBytes = 0;  // what the allocator holds free: the next release takes it off
    int aborts = 0;
    std::vector<bool> uploads;
    std::vector<std::string> restarted;
    bool started = false;

private:
    std::unique_ptr<CLIBrain> m_brain;
};

struct LogCapture {
    LogCapture() { QBLog::channelConfig().setFilterFromString(kLogFilter); }
    ~LogCapture() { QBLog::channelConfig().setFilterFromString(""); }
    QBLogCapture capture;
};

class CLIBrainTest : public testing::Test, protected LogCapture, protected Harness {
protected:
    CLIBrainTest() : Harness(capture) {}
};

// ---- The pass and its timers ----

// Which groups a pass ran, read from what each group leaves behind.
struct GroupsRun {
    bool tenSeconds, thirtySeconds, minute, halfHour, fourHours, logUpload;
    bool operator==(const GroupsRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GroupsRun& g) {
    return out << "{10s " << g.tenSeconds << ", 30s " << g.thirtySeconds << ", 1min " << g.minute
               << ", 30min " << g.halfHour << ", 4h " << g.fourHours << ", upload " << g.logUpload << "}";
}

// Records for every group to act on, and a pass that tells which groups ran.
struct GroupProbe {
    explicit GroupProbe(Harness& harness) : h(harness) {
        blocked = h.addRecord("http://origin.test/blocked", "PAUSED");
        complete = h.addRecord("http://origin.test/done", "COMPLETE");
        complete->setInt64(QBFileAttributes::SIZE, 10);
        complete->setInt64(QBFileAttributes::PROGRESS, 10);
        admin = h.addRecord("http://origin.test/admin", "PAUSED");
        admin->setBool(QBFileAttributes::ADMIN_DOWNLOAD, true);  // held here, so never removed
    }

    GroupsRun pass() {
        blocked->setInt64(QBFileAttributes::HTTP_BLOCKED_UNTIL, h.clock.nowUsec() / 1000000 - 1);
        const int reads = h.memoryReads;
        const size_t restarts = h.restarted.size();
        const size_t purges = h.log.count("Running cache purge check.");
        const size_t admins = h.log.count("Deleting admin download");
        const size_t uploads = h.uploads.size();
        h.drain(CLISharedData::ONLINE_MANAGER_QUEUE);
        h.brain().onThreadLoop();
        bool searched = false;
        for (const QBData& message : h.drain(CLISharedData::ONLINE_MANAGER_QUEUE)) {
            searched |= message.getMethod() == "QBP/1.0 CLI_CN_SEARCH" &&
                        message.getValue("Url") == "http://origin.test/done";
        }
        return {h.memoryReads > reads,
                h.restarted.size() > restarts,
                h.log.count("Running cache purge check.") > purges,
                searched,
                h.log.count("Deleting admin download") > admins,
                h.uploads.size() > uploads};
    }

    Harness& h;
    CLIFileCollection::FileRecord blocked, complete, admin;
};

TEST_F(CLIBrainTest, FirstPassRunsEveryGroupAndAForcedRunStartsThemAgain) {
    GroupProbe probe(*this);
    start();
    const GroupsRun all{true, true, true, true, true, true};
    const GroupsRun none{false, false, false, false, false, false};
    EXPECT_EQ(probe.pass(), all);
    clock.advanceSeconds(1);
    EXPECT_EQ(probe.pass(), none);
    clock.advanceSeconds(10);
    EXPECT_EQ(probe.pass(), (GroupsRun{true, false, false, false, false, false}));

    clock.advanceSeconds(1);
    const int64_t requested = clock.nowUsec();
    post(CLIBrain::kRunPeriodicTasks);
    EXPECT_EQ(probe.pass(), all);
    for (const char* queue : {CLISharedData::LOCALHOST_MANAGER_QUEUE, CLISharedData::GUI_MANAGER_QUEUE}) {
        const std::vector<QBData> answers = drain(queue);
        ASSERT_EQ(answers.size(), 1u) << queue;
        EXPECT_EQ(answers[0].getMethod(), CLIBrain::kRunPeriodicTasksDone);
        EXPECT_EQ(answers[0].getValue("success"), "true");
        EXPECT_EQ(answers[0].getInt64("starttime"), requested);
        EXPECT_EQ(answers[0].getInt64("endtime"), requested);
    }
    // The forced run restarted every timer: a second later nothing is due.
    clock.advanceSeconds(1);
    EXPECT_EQ(probe.pass(), none);
    EXPECT_TRUE(drain(CLISharedData::LOCALHOST_MANAGER_QUEUE).empty());
}

TEST_F(CLIBrainTest, TheThreadAnswersARunRequestAndStopsWithItsUploadThread) {
    brain().start(CLIBrain::kThreadName);
    post(CLIBrain::kRunPeriodicTasks);
    std::vector<QBData> answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answers = drain(CLISharedData::GUI_MANAGER_QUEUE);
    }
    brain().stop(false);
    brain().stop(true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].getMethod(), CLIBrain::kRunPeriodicTasksDone);
    EXPECT_FALSE(uploads.empty()) << "the first pass uploads the logs";
}

TEST_F(CLIBrainTest, TwoRunRequestsInOneDrainGiveOneAnswerWithTheSecondsStartTime) {
    start();
    brain().onThreadLoop();
    // An unrecognized command between the two requests moves the clock on by 5 s as it is logged.
    QBLog::registerWriter(new ClockMovingWriter(clock, "Unrecognized command 'TICK'", 5));
    clock.advanceSeconds(1);
    post(CLIBrain::kRunPeriodicTasks);
    post("TICK");
    post("run_periodic_tasks");
    const int64_t second = clock.nowUsec() + 5000000;
    brain().onThreadLoop();
    const std::vector<QBData> answers = drain(CLISharedData::LOCALHOST_MANAGER_QUEUE);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].getInt64("starttime"), second);
    EXPECT_EQ(drain(CLISharedData::GUI_MANAGER_QUEUE).size(), 1u);
}

TEST_F(CLIBrainTest, LogUploadPeriodComesFromTheOverrideElseTheConfiguration) {
    const struct {
        const char* name;
        int64_t configured;
        int64_t override;  // -1: none
        int64_t expectedUsec;
    } cases[] = {
        {"configured", 3600, -1, 3600000000},
        {"override wins", 3600, 120, 120000000},
        {"override 0 turns uploads off", 3600, 0, 0},
        {"configured 0", 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configuration.setInt64(CLIConfig::LogfileUploadPeriod.toString(), c.configured);
        globalData.erase(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC);
        if (c.override >= 0) {
            globalData.setInt64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC, c.override);
        }
        brain().updateLogUploadPeriod();
        EXPECT_EQ(brain().getLogUploadTimer().duration, c.expectedUsec);
    }
}

TEST_F(CLIBrainTest, WithoutAPeriodOnlyCommandsUploadAndAChangedPeriodTakesEffect) {
    configuration.setInt64(CLIConfig::LogfileUploadPeriod.toString(), 0);
    start();
    brain().onThreadLoop();
    post(CLIBrain::kRunPeriodicTasks);
    brain().onThreadLoop();
    EXPECT_TRUE(uploads.empty()) << "no periodic upload, even in a forced run";
    post("CN_CLI_UPLOADLOGFILES");
    brain().onThreadLoop();
    EXPECT_EQ(uploads, std::vector<bool>{false});

    // The control plane sets a period: the next pass picks it up and uploads at once.
    globalData.setInt64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC, 60);
    clock.advanceSeconds(1);
    brain().onThreadLoop();
    clock.advanceSeconds(1);
    brain().onThreadLoop();
    EXPECT_EQ(uploads.size(), 2u);
    clock.advanceSeconds(61);
    brain().onThreadLoop();
    EXPECT_EQ(uploads.size(), 3u);
}

TEST_F(CLIBrainTest, CommandsAreMatchedAsTheTableSays) {
    configuration.setBool(CLIConfig::KeepLogFiles.toString(), true);
    const struct {
        const char* command;
        std::vector<bool> uploads;  // the resend flag of each upload asked for
        const char* logged;
    } cases[] = {
        {"CN_CLI_UPLOADLOGFILES", {false}, ""},
        {"admin_cli_uploadlogfiles", {false}, ""},
        {"OTHER_UPLOADLOGFILES", {}, "Not processing log files due to KeepLogFiles set"},
        {"CN_CLI_RESENDLOGFILES", {true}, ""},
        {"cn_cli_resendlogfiles", {}, "Unrecognized command 'cn_cli_resendlogfiles', ignoring."},
        {"STATEMSG", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        uploads.clear();
        log.clear();
        post(c.command);
        brain().processCommandQueue();
        EXPECT_EQ(uploads, c.uploads);
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged));
        }
        EXPECT_FALSE(log.contains("Unrecognized") && *c.logged == '\0');
    }
    // A periodic upload honours KeepLogFiles.
    uploads.clear();
    brain().uploadLogFiles(false, false);
    EXPECT_TRUE(uploads.empty());

    sharedData.enqueue(CLISharedData::BRAIN_QUEUE, "no head end");
    brain().processCommandQueue();
    EXPECT_TRUE(log.contains("Malformed command, ignoring: no head end"));
    EXPECT_EQ(sharedData.queueSize(CLISharedData::BRAIN_QUEUE), 0u);
}

TEST_F(CLIBrainTest, StateReportSendsAHeadWithTheRecordsCredentialsAndLogsAFailure) {
    QBTestHttpServer server;
    CLIFileCollection::FileRecord record = addRecord(server.url("/movie.mp4"), "DOWNLOADING");
    record->setString(QBFileAttributes::QUERY_AUTH, "token=abc");
    record->setString(QBFileAttributes::REFERER, "http://page.test/");
    record->setString(QBFileAttributes::BASIC_AUTH, "dXNlcjpwdw==");
    QBData message("STATEMSG");
    message.setValue("cidURL", record->getKey());
    message.setValue("Cookie", "session=1");
    sharedData.enqueue(CLISharedData::BRAIN_QUEUE, message.serialize());
    QBData unknown("STATEMSG");
    unknown.setValue("cidURL", "7:http://origin.test/none");
    sharedData.enqueue(CLISharedData::BRAIN_QUEUE, unknown.serialize());

    brain().processCommandQueue();
    CLIBrain::SendStateReport& reports = brain().getSendStateReport();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.getPendingCount() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reports.sendPendingStateMsgs();
    }
    ASSERT_EQ(reports.getPendingCount(), 0u);
    ASSERT_EQ(server.requests().size(), 1u) << "a key without a record sends nothing";
    const std::string request = server.requests()[0];
    EXPECT_EQ(request.rfind("HEAD /movie.mp4?token=abc HTTP/1.0\r\n", 0), 0u) << request;
    QBData head;
    ASSERT_GT(head.deserialize(request, true), 0u);
    EXPECT_EQ(head.getValue("Cookie"), "session=1");
    EXPECT_EQ(head.getValue("Referer"), "http://page.test/");
    EXPECT_EQ(head.getValue("Authorization"), "Basic dXNlcjpwdw==");
    // The log names the download, never the caller's query authentication.
    EXPECT_TRUE(log.contains("Unsuccessful in Sending state report message for Url: " +
                             server.url("/movie.mp4") + ".  Response Code returned is 404."));
    EXPECT_FALSE(log.contains("token=abc"));
    EXPECT_EQ(CLIBrain::SendStateReport::reportUrl("http://a.test/x?y=1", "q=2"), "http://a.test/x?y=1&q=2");
}

TEST_F(CLIBrainTest, BurnInStoresTheInstallCpCodeAfterTheDelay) {
    const struct {
        const char* name;
        int64_t defaultCode;
        bool tarn;
        int64_t expected;  // 0: left absent
    } cases[] = {
        {"default code", 78333, false, 78333},
        {"tarn EULA", 78333, true, 89538},
        {"code 0 refused", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Harness fresh(log);
        fresh.configuration.setInt64(CLIConfig::DefaultInstallationCpCode.toString(), c.defaultCode);
        if (c.tarn) {
            fresh.globalData.getEulaVersionObject("5_TarnPlayer");
        }
        fresh.start();
        ASSERT_TRUE(fresh.brain().hasBurnInTimer());
        fresh.clock.advanceSeconds(600);
        fresh.brain().onThreadLoop();
        EXPECT_TRUE(fresh.brain().hasBurnInTimer()) << "not before the delay has passed";
        fresh.clock.advanceSeconds(1);
        fresh.brain().onThreadLoop();
        EXPECT_FALSE(fresh.brain().hasBurnInTimer());
        std::vector<std::string> waiting;
        fresh.globalData.getStringsInArray(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST, waiting);
        if (c.expected == 0) {
            EXPECT_FALSE(fresh.globalData.getData().contains(CLIGlobalData::INSTALL_CP_CODE));
            EXPECT_TRUE(fresh.log.contains("Default install CP code is 0, which looks invalid. Ignoring."));
            EXPECT_TRUE(waiting.empty());
        } else {
            EXPECT_EQ(fresh.globalData.calc64(CLIGlobalData::INSTALL_CP_CODE), c.expected);
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_NE(waiting[0].find(std::to_string(c.expected)), std::string::npos);
        }
    }
    // An installation already reported needs no timer.
    globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 5);
    globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1700000000");
    start();
    EXPECT_FALSE(brain().hasBurnInTimer());
}

// ---- Deferred deletion and auto-pause ----

TEST_F(CLIBrainTest, FlaggedRecordIsRemovedOnceFreeAndAClearedFlagKeepsIt) {
    CLIFileCollection::FileRecord gone = addCachedFile("gone.bin", 10, 0);
    CLIFileCollection::FileRecord busy = addCachedFile("busy.bin", 10, 0);
    CLIFileCollection::FileRecord wanted = addCachedFile("wanted.bin", 10, 0);
    const std::string gonePath = gone->getString(QBFileAttributes::PATH);
    for (const auto& record : {gone, busy, wanted}) {
        brain().markFileForDeletion(record, true);
        EXPECT_TRUE(record->test(QBFileAttributes::DELETE));
    }
    brain().getDeleteFileA().setDelete(wanted, false);  // requested again
    const std::string goneKey = gone->getKey();
    const std::string busyKey = busy->getKey();
    gone.reset();
    wanted.reset();

    brain().getDeleteFileA().deleteMarkedFiles();
    EXPECT_FALSE(files.getFileAttributes(goneKey));
    EXPECT_FALSE(fs::exists(gonePath)) << "the data file goes with the record";
    EXPECT_TRUE(files.getFileAttributes(busyKey)) << "still held by someone";
    EXPECT_TRUE(files.getFileAttributes(QBFileAttributes::makeFileKey(7, "http://origin.test/wanted.bin")));
    EXPECT_EQ(brain().getDeleteFileA().getQueuedKeys(), std::vector<std::string>{busyKey});

    busy.reset();
    brain().getDeleteFileA().deleteMarkedFiles();
    EXPECT_FALSE(files.getFileAttributes(busyKey));
    EXPECT_TRUE(brain().getDeleteFileA().getQueuedKeys().empty());
}

TEST_F(CLIBrainTest, FlagsOfAnEarlierRunAreQueuedAgain) {
    addCachedFile("left.bin", 10, 0)->setBool(QBFileAttributes::DELETE, true);
    addCachedFile("kept.bin", 10, 0);
    EXPECT_EQ(brain().getDeleteFileA().getQueuedKeys(),
              std::vector<std::string>{QBFileAttributes::makeFileKey(7, "http://origin.test/left.bin")});
    brain().getDeleteFileA().deleteMarkedFiles();
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(CLIBrainTest, AutoPausePausesAnUnwatchedDownloadAfterItsTime) {
    CLIFileCollection::FileRecord plain = addRecord("http://origin.test/plain", "DOWNLOADING");
    CLIFileCollection::FileRecord streamed = addRecord("http://origin.test/streamed", "DOWNLOADING");
    CLIFileCollection::FileRecord paused = addRecord("http://origin.test/paused", "PAUSED");
    CLIFileCollection::FileRecord doomed = addRecord("http://origin.test/doomed", "DOWNLOADING");
    CLIFileCollection::FileRecord noDelay = addRecord("http://origin.test/nodelay", "DOWNLOADING");
    for (const auto& record : {plain, streamed, paused, doomed}) {
        record->setInt64(QBFileAttributes::AUTO_PAUSE, 30);
        brain().scheduleAutoPause(record);
    }
    brain().scheduleAutoPause(noDelay);
    EXPECT_EQ(brain().getAutoPause().getPauseTime(noDelay->getKey()), -1);
    streamed->setInt64(QBFileAttributes::ACTIVE_STREAM_COUNT, 1);
    brain().markFileForDeletion(doomed, true);
    EXPECT_EQ(brain().getAutoPause().getPauseTime(doomed->getKey()), -1) << "deletion cancels the pause";
    brain().scheduleAutoPause(doomed);
    EXPECT_EQ(brain().getAutoPause().getPauseTime(doomed->getKey()), -1) << "no new entry while flagged";

    clock.advanceSeconds(30);
    brain().getAutoPause().autoPauseFiles();
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty()) << "not before the time has passed";

    clock.advanceSeconds(1);
    brain().getAutoPause().autoPauseFiles();
    const std::vector<QBData> commands = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].getMethod(), "PAUSE");
    EXPECT_EQ(commands[0].getValue("CustomerID"), "7");
    EXPECT_EQ(commands[0].getValue("URL"), "http://origin.test/plain");
    EXPECT_EQ(commands[0].getValue("Reason"), "autopause");
    EXPECT_TRUE(plain->test(QBFileAttributes::AUTO_PAUSE_QUEUED)) << "sent, for a call to take back";
    EXPECT_EQ(brain().getAutoPause().getPauseTime(plain->getKey()), -1);
    EXPECT_EQ(brain().getAutoPause().getPauseTime(paused->getKey()), -1) << "not downloading: dropped";

    // However late, a watched download is not paused; once the stream ends it is.
    clock.advanceSeconds(3600);
    brain().getAutoPause().autoPauseFiles();
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
    streamed->setInt64(QBFileAttributes::ACTIVE_STREAM_COUNT, 0);
    brain().getAutoPause().autoPauseFiles();
    ASSERT_EQ(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).size(), 1u);
}

// The pause a player's serve asked for (the download has no delay of its own) lasts while the
// player plays and the second after it lets go, and ends there: a download that pause paused is
// not paused again when a page resumes it, and one that a page asked for after its player let go
// (the serve's pause given up) is not paused at all. Nor is a download in simple mode
// ("unpausable", a pause would start it again from byte 0), unless a page gave it a delay.
TEST_F(CLIBrainTest, AServesPauseEndsWithItsPlayer) {
    CLIFileCollection::FileRecord played = addRecord("http://origin.test/played", "DOWNLOADING");
    CLIFileCollection::FileRecord resumed = addRecord("http://origin.test/resumed", "DOWNLOADING");
    CLIFileCollection::FileRecord simple = addRecord("http://origin.test/simple", "DOWNLOADING");
    CLIFileCollection::FileRecord delayed = addRecord("http://origin.test/simple-delayed", "DOWNLOADING");
    for (const auto& record : {simple, delayed}) {
        record->setBool(QBFileAttributes::UNPAUSABLE, true);
    }
    delayed->setInt64(QBFileAttributes::AUTO_PAUSE, 1);
    for (const auto& record : {played, resumed, simple, delayed}) {
        record->setBool(QBFileAttributes::SERVE_AUTO_PAUSE, true);
        record->setInt64(QBFileAttributes::ACTIVE_STREAM_COUNT, 1);
        brain().scheduleAutoPause(record);
        EXPECT_EQ(brain().getAutoPause().getPauseTime(record->getKey()), clock.nowUsec() + 1000000);
    }
    clock.advanceSeconds(5);
    brain().getAutoPause().autoPauseFiles();
    EXPECT_TRUE(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty()) << "paused while it is played";

    // The players let go; the page of the second asks for its download before the next pass.
    for (const auto& record : {played, resumed, simple, delayed}) {
        record->setInt64(QBFileAttributes::ACTIVE_STREAM_COUNT, 0);
    }
    resumed->erase(QBFileAttributes::SERVE_AUTO_PAUSE);
    brain().scheduleAutoPause(resumed);
    brain().getAutoPause().autoPauseFiles();
    std::vector<std::string> paused;
    for (const QBData& command : drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
        paused.push_back(command.getValue("URL"));
    }
    std::sort(paused.begin(), paused.end());
    EXPECT_EQ(paused,
              (std::vector<std::string>{"http://origin.test/played", "http://origin.test/simple-delayed"}));
    for (const auto& record : {played, resumed, simple, delayed}) {
        EXPECT_FALSE(record->test(QBFileAttributes::SERVE_AUTO_PAUSE)) << record->getKey();
        EXPECT_EQ(brain().getAutoPause().getPauseTime(record->getKey()), -1) << record->getKey();
    }

    // Resumed by its page afterwards: no pause is due any more.
    brain().scheduleAutoPause(played);
    EXPECT_EQ(brain().getAutoPause().getPauseTime(played->getKey()), -1);
}

TEST_F(CLIBrainTest, RecordsWithoutTheirFileAndAdminDownloadsAreFlagged) {
    CLIFileCollection::FileRecord present = addCachedFile("present.bin", 1, 0);
    CLIFileCollection::FileRecord vanished = addRecord("http://origin.test/vanished", "COMPLETE");
    vanished->setString(QBFileAttributes::PATH, cachePath() + "/7/vanished");
    CLIFileCollection::FileRecord waiting = addRecord("http://origin.test/waiting", "WAITING");
    CLIFileCollection::FileRecord admin = addCachedFile("admin.bin", 1, 0);
    admin->setBool(QBFileAttributes::ADMIN_DOWNLOAD, true);
    brain().verifyGlobalFileList();
    brain().deleteAdminDownloads();
    EXPECT_FALSE(present->test(QBFileAttributes::DELETE));
    EXPECT_FALSE(waiting->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(vanished->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(admin->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(log.contains("Marking file at '" + cachePath() + "/7/vanished' for deletion."));
    EXPECT_TRUE(log.contains("Deleting admin download 'http://origin.test/admin.bin'."));
}

TEST_F(CLIBrainTest, BlockedDownloadsAreRetriedOnceTheirBlockTimeHasPassed) {
    const int64_t now = clock.nowUsec() / 1000000;
    CLIFileCollection::FileRecord due = addRecord("http://origin.test/due", "PAUSED");
    due->setInt64(QBFileAttributes::HTTP_BLOCKED_UNTIL, now - 1);
    CLIFileCollection::FileRecord later = addRecord("http://origin.test/later", "PAUSED");
    later->setInt64(QBFileAttributes::HTTP_BLOCKED_UNTIL, now + 60);
    brain().startFilesBlockedOnHTTP503();
    EXPECT_EQ(restarted, std::vector<std::string>{"http://origin.test/due"});
    EXPECT_FALSE(due->getData().contains(QBFileAttributes::HTTP_BLOCKED_UNTIL));
    EXPECT_EQ(later->calc64(QBFileAttributes::HTTP_BLOCKED_UNTIL), now + 60);
    EXPECT_EQ(globalData.getString(CLIGlobalData::USER_ACTIVITY),
              "Retrying download of HTTP 503 blocked file");
}

TEST_F(CLIBrainTest, WithoutAReplacementTheRetryGoesToTheEngine) {
    globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    CLIFileCollection::FileRecord due = addRecord("http://origin.test/due", "PAUSED");
    due->setInt64(QBFileAttributes::HTTP_BLOCKED_UNTIL, clock.nowUsec() / 1000000 - 1);
    CLIBrain plain(sharedData, globalData, configuration, persistent, files, nullptr);
    plain.startFilesBlockedOnHTTP503();
    const std::vector<QBData> posted = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].getMethod(), "DOWNLOAD");
    EXPECT_EQ(posted[0].getValue("URL"), "http://origin.test/due");
}

// ---- The cache purge ----

// The cache folder's volume with a scripted amount of free space, in place while it lives.
struct FakeVolume {
    FakeVolume() : override(fs) {}
    // Free space such that the limit, a quarter of used plus free, is limit when used bytes are in use.
    void setLimit(int64_t used, int64_t limit) { fs.freeBytes = limit * 4 - used; }

    ScriptedFs fs;
    PlatformFsOverride override;
};

TEST_F(CLIBrainTest, StrayFilesGoInPathOrderUntilUnderTheSizeLimit) {
    FakeVolume volume;
    // A record whose folder gave its path a doubled "/" is still the file of that record.
    CLIFileCollection::FileRecord live = addRecord("http://origin.test/live", "DOWNLOADING");
    dir.write("cache/a/live.bin", std::string(100, 'x'));
    live->setString(QBFileAttributes::PATH, cachePath() + "/a//live.bin");
    dir.write("cache/a/movie.qbmd", std::string(100, 'x'));
    dir.write("cache/b/stray1", std::string(100, 'x'));
    dir.write("cache/c/stray2", std::string(100, 'x'));
    dir.write("cache/d/stray3", std::string(100, 'x'));
    dir.write("cache/e/stray4", std::string(100, 'x'));
    // A cache exactly at its limit is within it.
    volume.setLimit(600, 600);
    brain().purgeCache();
    EXPECT_TRUE(fs::exists(cachePath() + "/b/stray1"));
    EXPECT_TRUE(log.contains("No cleanup neccesary based on size."));

    // 600 bytes used against a limit of 450: two stray files must go, the first two by path.
    volume.setLimit(600, 450);
    brain().purgeCache();
    EXPECT_TRUE(fs::exists(cachePath() + "/a/live.bin"));
    EXPECT_TRUE(fs::exists(cachePath() + "/a/movie.qbmd"));
    EXPECT_FALSE(fs::exists(cachePath() + "/b/stray1"));
    EXPECT_FALSE(fs::exists(cachePath() + "/c/stray2"));
    EXPECT_TRUE(fs::exists(cachePath() + "/d/stray3"));
    EXPECT_TRUE(fs::exists(cachePath() + "/e/stray4"));
    EXPECT_FALSE(live->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(log.contains("Under disk space limit or hit deletion cap while examining stray files."));
}

// A download that a start set aside is named by no record while it is set aside; its data file is
// no stray: it stays through a purge that removes strays, and it counts for nothing in the cache's
// use (no purge frees it), so that no download in the state goes for it. A real stray still goes.
TEST_F(CLIBrainTest, TheDataFileOfASetAsideDownloadIsNoStray) {
    uid_t uids[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const struct passwd* account = ::getpwnam(i == 0 ? "daemon" : "nobody");
        if (account == nullptr || account->pw_uid == 0) {
            GTEST_SKIP() << "needs the accounts daemon and nobody";
        }
        uids[i] = account->pw_uid;
    }
    const uid_t daemon = uids[0];
    const uid_t nobody = uids[1];
    FakeVolume volume;
    // daemon's two downloads, old enough to be purged; its bound keeps the first.
    for (const char* name : {"a0.bin", "a1.bin"}) {
        CLIActAsOwner::setOwner(*addCachedFile(name, 100, 0), CLICaller::ofUser(daemon));
    }
    configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    CLIAPIDownloadRequestCollection urlSets;
    ASSERT_EQ(CLIStateSetAside(configuration, files, urlSets, dir.path() + "/qze_state.json", nobody)
                  .run()
                  .downloads,
              1u);
    const CLIFileCollection::FileRecord kept =
        files.getFileAttributes(QBFileAttributes::makeFileKey(7, "http://origin.test/a0.bin"));
    ASSERT_TRUE(kept);
    ASSERT_FALSE(files.getFileAttributes(QBFileAttributes::makeFileKey(7, "http://origin.test/a1.bin")));
    dir.write("cache/7/stray", std::string(100, 'x'));

    // 200 bytes the purge can free (a0.bin and the stray) against a limit of 100.
    volume.setLimit(200, 100);
    brain().purgeCache();
    EXPECT_TRUE(fs::exists(cachePath() + "/7/a1.bin"));
    EXPECT_FALSE(fs::exists(cachePath() + "/7/stray"));
    EXPECT_TRUE(fs::exists(cachePath() + "/7/a0.bin"));
    EXPECT_FALSE(kept->test(QBFileAttributes::DELETE));
}

// The cache folder is a setting: it may be a user's own folder, or one every account may write.
// A file that no download names goes only where the service alone puts files: directly in a
// folder of its layout ("<cid>", "<a>", "<a>/<b>") that is the service's and closed to other
// writers, in a cache folder that is the service's own. A user's files, links and what they lead
// to, and anything in a cache folder that is not the service's stay; the downloads' own files are
// purged by their records all the same, their size counting in every cache folder.
TEST_F(CLIBrainTest, StrayFilesGoOnlyFromTheServicesOwnFoldersOfItsOwnCacheFolder) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const uid_t other = nobody->pw_uid;
    const auto setOwner = [this](const std::string& relative, uid_t owner, mode_t mode) {
        const std::string path = dir.path() + "/" + relative;
        ASSERT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const auto link = [this](const std::string& target, const std::string& relative) {
        fs::create_symlink(dir.path() + "/" + target, dir.path() + "/" + relative);
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> gone;  // paths from the temporary folder
        std::vector<std::string> kept;
    } cases[] = {
        {"in the service's folders of its own cache folder",
         [&] {
             dir.write("cache/7/stray", std::string(100, 'x'));
             dir.write("cache/a/4/stray", std::string(100, 'x'));
         },
         {"cache/7/stray", "cache/a/4/stray"},
         {}},
        {"a user's files in a folder of theirs, or at the top of the cache folder",
         [&] {
             dir.write("cache/proj/mine", std::string(100, 'x'));
             dir.write("cache/proj/7/mine", std::string(100, 'x'));
             dir.write("cache/notes.txt", std::string(100, 'x'));
             setOwner("cache/proj/7/mine", other, 0644);
             setOwner("cache/proj/7", other, 0755);
             setOwner("cache/proj/mine", other, 0644);
             setOwner("cache/proj", other, 0755);
         },
         {},
         {"cache/proj/mine", "cache/proj/7/mine", "cache/notes.txt"}},
        {"folders of the layout another account owns or may write",
         [&] {
             dir.write("cache/8/stray", std::string(100, 'x'));
             dir.write("cache/9/stray", std::string(100, 'x'));
             dir.write("cache/c/5/stray", std::string(100, 'x'));
             setOwner("cache/8", other, 0755);
             setOwner("cache/9", 0, 0777);
             setOwner("cache/c", 0, 0775);
         },
         {},
         {"cache/8/stray", "cache/9/stray", "cache/c/5/stray"}},
        {"links, and what they lead to",
         [&] {
             dir.write("outside/mine", std::string(100, 'x'));
             dir.write("outside/folder/mine", std::string(100, 'x'));
             link("outside/mine", "cache/7/link");
             link("outside/folder", "cache/b");
         },
         {},
         {"cache/7/link", "cache/b", "outside/mine", "outside/folder/mine"}},
        {"a user's cache folder",
         [&] {
             dir.write("cache/7/stray", std::string(100, 'x'));
             setOwner("cache", other, 0755);
         },
         {},
         {"cache/7/stray"}},
        {"a cache folder shared by all (1777)",
         [&] {
             dir.write("cache/7/stray", std::string(100, 'x'));
             setOwner("cache", 0, 01777);
         },
         {},
         {"cache/7/stray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.remove("cache");
        dir.remove("outside");
        fs::create_directories(cachePath());
        CLIFileCollection::FileRecord download = addCachedFile("movie", 1000, 0);
        c.arrange();
        FakeVolume volume;
        volume.fs.freeBytes = 0;  // over the limit whatever is counted
        brain().purgeCache();
        for (const std::string& path : c.gone) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/" + path))) << path;
        }
        for (const std::string& path : c.kept) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() + "/" + path))) << path;
        }
        EXPECT_TRUE(fs::exists(cachePath() + "/7/movie"));
        EXPECT_TRUE(download->test(QBFileAttributes::DELETE));
        files.removeFile(download, false);
    }
}

// A log writer that runs a hook on every message holding a marker, on the thread that logs it.
// It stays registered until the log capture goes: the test clears the hook before its objects go.
class LogHookWriter : public QBLog::Writer {
public:
    using Hook = std::function<void(const std::string& text)>;
    // Writers are registered by name: each hook needs a name of its own.
    LogHookWriter(const std::string& name, std::string marker, std::shared_ptr<Hook> hook)
        : QBLog::Writer(name), m_marker(std::move(marker)), m_hook(std::move(hook)) {}
    void write(QBLogChannelId, QBLogSeverityId, const std::string& text) override {
        if (text.find(m_marker) != std::string::npos && *m_hook) {
            (*m_hook)(text);
        }
    }
    void writeRaw(const std::string&) override {}

private:
    std::string m_marker;
    std::shared_ptr<Hook> m_hook;
};

// A writer of data files run on a second thread and held where its file is in place but its
// record does not name it yet (the test calls hold() from a hook that runs there, on the writer's
// thread) until the test lets the writer go on.
class PausedWriter {
public:
    explicit PausedWriter(std::function<void()> write) : m_write(std::move(write)) {}
    ~PausedWriter() {
        goOn();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    PausedWriter(const PausedWriter&) = delete;
    PausedWriter& operator=(const PausedWriter&) = delete;

    // The first call waits until goOn(); later ones return at once.
    void hold() {
        if (!m_held.exchange(true)) {
            m_placed.set_value();
            m_goOn.get_future().wait();
        }
    }
    void start() {
        m_thread = std::thread([this] {
            m_write();
            m_finished.set_value();
        });
    }
    // True once the writer is held with its file in place.
    bool placed() { return isReady(m_placedFuture); }
    void goOn() {
        if (!m_released.exchange(true)) {
            m_goOn.set_value();
        }
    }
    // True once the writer has gone on to its end.
    bool finished() { return isReady(m_finishedFuture); }

private:
    static bool isReady(std::future<void>& future) {
        return future.valid() && future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

    std::function<void()> m_write;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
    std::promise<void> m_placed;
    std::future<void> m_placedFuture = m_placed.get_future();
    std::promise<void> m_goOn;
    std::promise<void> m_finished;
    std::future<void> m_finishedFuture = m_finished.get_future();
    std::thread m_thread;
};

// A data file is in place before its record names it: a download's move renames it out of its
// ".part" name, and a new download's file may take a name that the purge listed for a file gone
// since (the same file downloaded before, deleted meanwhile). The purge, which listed the folder
// and read the records' paths at other moments, must not take it for a stray, whether the writer
// (the real one, on a second thread) is still in that moment when the purge comes to the file or
// ended it in the middle of the purge.
TEST_F(CLIBrainTest, AFilePlacedDuringAPurgeIsNeverTakenForAStray) {
    const std::string placed = cachePath() + "/7/movie.bin";
    const std::string stray1 = cachePath() + "/0/stray1";
    const std::string stray2 = cachePath() + "/z/stray2";
    const struct passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string owner = me->pw_name;
    CLIDownloadManager engine(sharedData, globalData, nullptr, configuration, &files, nullptr, nullptr,
                              nullptr);
    // The purge deletes stray1, then judges the placed file, then deletes stray2.
    auto onDeletion = std::make_shared<LogHookWriter::Hook>();
    QBLog::registerWriter(new LogHookWriter("onDeletion", "Deleting stray file '", onDeletion));
    // Where each writer holds: the move right after it (its log line; the rename and the record's
    // new path are one step under the record's lock), the new file right after it is made (its log
    // line), when the file is in place and its record does not name it yet.
    auto onMoved = std::make_shared<LogHookWriter::Hook>();
    QBLog::registerWriter(new LogHookWriter("onMoved", "Moved download '", onMoved));
    auto onMade = std::make_shared<LogHookWriter::Hook>();
    QBLog::registerWriter(new LogHookWriter("onMade", "Made the data file '", onMade));
    const struct {
        const char* name;
        bool move;                // else the new download's file at the stray's name
        bool endsDuringThePurge;  // else still under way when the purge comes to the file
    } cases[] = {
        {"a move under way", true, false},
        {"a move that ends during the purge", true, true},
        {"a new file under way", false, false},
        {"a new file that ends during the purge", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVolume volume;
        dir.remove("cache");
        for (const std::string& path : {stray1, stray2, c.move ? placed + ".part" : placed}) {
            dir.write(path.substr(dir.path().size() + 1), std::string(100, 'x'));
        }
        CLIFileCollection::FileRecord record =
            addRecord("http://origin.test/movie", c.move ? "MOVING" : "WAITING");
        record->setString(QBFileAttributes::OWNER, owner);
        std::unique_ptr<CLIDownloadManager::File> download;
        std::function<void()> write;
        if (c.move) {
            record->setString(QBFileAttributes::PATH, placed + ".part");
            record->setString(QBFileAttributes::DOT_PART_EXT, ".part");
            record->setBool(QBFileAttributes::USE_DOT_PART, true);
            record->setInt64(QBFileAttributes::SIZE, 100);
            record->setInt64(QBFileAttributes::PROGRESS, 100);
            record->setInt64(QBFileAttributes::VERIFIED_BYTES, 100);
            download = std::make_unique<CLIDownloadManager::File>(configuration, sharedData, globalData,
                                                                  engine, record);
            write = [&] { download.reset(); };  // a finished download's File moves its file as it goes
        } else {
            record->setString(QBFileAttributes::NAME, "movie.bin");
            write = [&] { files.setFilePath(*record); };
        }
        PausedWriter writer(write);
        if (c.move) {
            *onMoved = [&](const std::string&) { writer.hold(); };
        } else {
            *onMade = [&](const std::string& text) {
                if (text.find(placed) != std::string::npos) {
                    writer.hold();
                }
            };
        }
        if (c.move) {
            // The file is renamed before the purge lists the folder.
            writer.start();
            ASSERT_TRUE(writer.placed());
            ASSERT_TRUE(fs::exists(placed));
        }
        bool heldAsPlanned = true;
        *onDeletion = [&](const std::string& text) {
            if (text.find(stray1) != std::string::npos) {
                // The purge has read the records' paths: the listed file goes, and the new file
                // takes its name.
                if (!c.move) {
                    std::error_code ignored;
                    fs::remove(placed, ignored);
                    writer.start();
                    heldAsPlanned = heldAsPlanned && writer.placed();
                }
                if (c.endsDuringThePurge) {
                    writer.goOn();
                    heldAsPlanned = heldAsPlanned && writer.finished();
                }
            } else {
                // The placed file has been judged.
                writer.goOn();
            }
        };
        // 300 bytes against a limit of 100: everything but one file would go.
        volume.setLimit(300, 100);
        brain().purgeCache();
        *onDeletion = nullptr;
        writer.goOn();
        ASSERT_TRUE(writer.finished());
        *onMoved = nullptr;
        *onMade = nullptr;
        EXPECT_TRUE(heldAsPlanned);
        EXPECT_TRUE(fs::exists(placed));
        EXPECT_EQ(CLIPathClaims::normalized(record->getString(QBFileAttributes::PATH)), placed);
        EXPECT_FALSE(fs::exists(stray1));
        EXPECT_FALSE(fs::exists(stray2));
        std::shared_ptr<CLIFileAttributes> held = record;
        record.reset();
        files.removeFile(held, false);
    }
}

// The cache folder's path may lie in a folder a user controls, who can put something else in its
// place while the purge runs: a file that no download names is deleted only in the very folder
// that was listed, reached without a link a user could have made, and while it is still the
// service's. What stands in the cache folder's place (with a file at a listed name) stays.
TEST_F(CLIBrainTest, AStrayFileIsDeletedOnlyInTheFolderThatWasListed) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const uid_t other = nobody->pw_uid;
    const std::string elsewhere = dir.path() + "/elsewhere";
    const struct {
        const char* name;
        uid_t owner;  // of the folders put in the cache folder's place, or of the link
        bool link;    // else the folders themselves
    } cases[] = {
        {"another account's folder", other, false},
        {"a link another account made", other, true},
        {"a link only root could make, to another folder", 0, true},
    };
    auto onDeleted = std::make_shared<LogHookWriter::Hook>();
    QBLog::registerWriter(new LogHookWriter("onStrayDeleted", "Deleting stray file '", onDeleted));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"cache", "cache.listed", "elsewhere"}) {
            dir.remove(folder);
        }
        dir.write("cache/7/stray1", std::string(100, 'x'));
        dir.write("cache/8/stray2", std::string(100, 'x'));
        dir.write("elsewhere/8/stray2", std::string(100, 'x'));
        for (const std::string& path : {elsewhere + "/8/stray2", elsewhere + "/8", elsewhere}) {
            ASSERT_EQ(::chown(path.c_str(), c.link ? 0 : c.owner, 0), 0) << path;
        }
        // Once the first file went, the cache folder is moved away and something else takes its
        // place.
        bool swapped = false;
        *onDeleted = [&](const std::string&) {
            if (std::exchange(swapped, true)) {
                return;
            }
            fs::rename(cachePath(), dir.path() + "/cache.listed");
            if (c.link) {
                fs::create_symlink(elsewhere, cachePath());
                EXPECT_EQ(::lchown(cachePath().c_str(), c.owner, 0), 0);
            } else {
                fs::rename(elsewhere, cachePath());
            }
        };
        FakeVolume volume;
        volume.fs.freeBytes = 0;  // over the limit whatever is deleted
        brain().purgeCache();
        *onDeleted = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_FALSE(fs::exists(dir.path() + "/cache.listed/7/stray1"));
        EXPECT_TRUE(fs::exists(dir.path() + "/cache.listed/8/stray2"));
        EXPECT_TRUE(fs::exists(cachePath() + "/8/stray2"));
    }
    for (const char* folder : {"cache", "cache.listed"}) {
        dir.remove(folder);
    }
    fs::create_directories(cachePath());
}

TEST_F(CLIBrainTest, OldestCachedDownloadsGoFirstAndYoungOnesOnlyOverTheFileLimit) {
    FakeVolume volume;
    const int64_t now = clock.nowUsec() / 1000000;
    CLIFileCollection::FileRecord oldest = addCachedFile("oldest", 100, now - 3 * 86400);
    CLIFileCollection::FileRecord old = addCachedFile("old", 100, now - 2 * 86400);
    CLIFileCollection::FileRecord young = addCachedFile("young", 100, now - 3600);
    CLIFileCollection::FileRecord moving = addCachedFile("moving", 100, now - 4 * 86400);
    moving->setString(QBFileAttributes::STATUS, "MOVING");
    CLIFileCollection::FileRecord elsewhere = addRecord("http://origin.test/elsewhere", "COMPLETE");
    elsewhere->setString(QBFileAttributes::PATH, dir.path() + "/Downloads/elsewhere");
    // Over the size limit, with no file limit in sight: only what is a day old goes.
    volume.setLimit(400, 100);
    brain().purgeCache();
    EXPECT_TRUE(oldest->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(old->test(QBFileAttributes::DELETE));
    EXPECT_FALSE(young->test(QBFileAttributes::DELETE)) << "younger than a day";
    EXPECT_FALSE(moving->test(QBFileAttributes::DELETE));
    EXPECT_FALSE(elsewhere->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(log.contains("File http://origin.test/moving is in state MOVING, not deleting."));
    EXPECT_TRUE(log.contains("No more files in consideration for deletion."));

    // Within the size limit but over the file limit: the oldest go until the limit is met.
    const auto unflag = [&] {
        for (const auto& record : {oldest, old, young}) {
            record->setBool(QBFileAttributes::DELETE, false);
        }
        log.clear();
    };
    unflag();
    volume.fs.freeBytes = 1 << 30;
    CLIFileCollection::FileRecord younger = addCachedFile("younger", 100, now - 60);
    configuration.setInt64(CLIConfig::MaxCacheFiles.toString(), 3);
    brain().purgeCache();
    EXPECT_TRUE(log.contains("We have 6 files and a MaxCacheFiles is set to 3, continuing with cleanup."));
    EXPECT_TRUE(log.contains("Now have 5 files in consideration for deletion."));
    EXPECT_TRUE(oldest->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(old->test(QBFileAttributes::DELETE));
    EXPECT_FALSE(young->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(log.contains("No longer exceeding cache limits."));

    // The file limit overrides the age.
    unflag();
    configuration.setInt64(CLIConfig::MaxCacheFiles.toString(), 2);
    brain().purgeCache();
    EXPECT_TRUE(oldest->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(old->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(young->test(QBFileAttributes::DELETE));
    EXPECT_FALSE(younger->test(QBFileAttributes::DELETE));
}

TEST_F(CLIBrainTest, OnePurgeDeletesAtMost300Files) {
    FakeVolume volume;
    for (int i = 0; i < 310; ++i) {
        dir.write("cache/s/" + std::to_string(1000 + i), "x");
    }
    // A big download keeps the cache over its limit whatever the stray files free.
    CLIFileCollection::FileRecord big = addCachedFile("big", 1000, 0);
    volume.setLimit(1310, 1310 / 4);
    brain().purgeCache();
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(cachePath() + "/s")) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 10u);
    EXPECT_FALSE(big->test(QBFileAttributes::DELETE));
    EXPECT_TRUE(log.contains("Hit file deletion cap at 300 files."));
}

// Old known-good copies lie beside downloads, in folders users may control, and a download may
// take one up again at any moment: a copy is deleted only through its own folder (a folder
// swapped for a link to a root-only folder is not followed), and never while a finder uses it or
// when a placing ended during the pass (it is listed again for the next one).
TEST_F(CLIBrainTest, KnownGoodCopiesAreDeletedOnlyThroughTheirFolderAndWhenNotInUse) {
    const int64_t hoursAgo = clock.nowUsec() / 1000000 - 7200;
    // Links in a folder that others may write are not the service's.
    const std::string shared = dir.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string rootOnly = dir.path() + "/root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);

    // Runs a hook when the pass looks at a path (its access time).
    struct LookingFs : PlatformFs {
        std::function<void(const std::string&)> onLook;
        int stat(const char* path, struct stat* out) override {
            if (onLook) {
                onLook(path);
            }
            return PlatformFs::stat(path, out);
        }
    } lookingFs;
    PlatformFsOverride useIt(lookingFs);
    std::optional<CLIBadSourceFinder> finder;

    struct Case {
        const char* name;
        // Arranges the case for the copy at the path, in its folder.
        std::function<void(const std::string& folder, const std::string& path)> arrange;
        bool deleted;
        bool listed;  // afterwards
    };
    const std::vector<Case> cases = {
        {"unused", [](const std::string&, const std::string&) {}, true, false},
        {"in use by a finder",
         [&](const std::string& folder, const std::string&) {
             finder.emplace("http://127.0.0.1:1/movie.bin", folder + "/movie.bin", globalData, nullptr,
                            &files.pathClaims());
         },
         false, false},
        {"a placing ended during the pass",
         [&](const std::string&, const std::string& path) {
             lookingFs.onLook = [&, path, fired = false](const std::string& looked) mutable {
                 if (!fired && looked == path) {
                     fired = true;
                     const CLIPathClaims::Claim ended(files.pathClaims(), {dir.path() + "/elsewhere"});
                 }
             };
         },
         false, true},
        {"folder swapped for a link to a root-only folder",
         [&](const std::string& folder, const std::string&) {
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink(rootOnly.c_str(), folder.c_str()), 0);
         },
         false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = shared + "/dl" + std::to_string(++n);
        const std::string path = folder + "/movie.bin.known_good";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        for (const std::string& copy : {path, rootOnly + "/movie.bin.known_good"}) {
            std::ofstream(copy) << "copy";
            setFileTimes(copy, hoursAgo);
        }
        c.arrange(folder, path);
        // Listed (an older list restored, say) whatever the finder did with the list.
        globalData.addKnownGoodFile(path);
        brain().deleteKnownGoodFiles();
        finder.reset();
        lookingFs.onLook = nullptr;

        const bool swapped = fs::is_symlink(fs::symlink_status(folder));
        EXPECT_EQ(fs::exists(swapped ? folder + ".moved/movie.bin.known_good" : path), !c.deleted);
        EXPECT_TRUE(fs::exists(rootOnly + "/movie.bin.known_good")) << "root's file of the same name stays";
        std::vector<std::string> listed;
        globalData.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, listed);
        EXPECT_EQ(listed, c.listed ? std::vector<std::string>{path} : std::vector<std::string>{});
        globalData.removeStringFromArray(CLIGlobalData::KNOWN_GOOD_FILES, path);
    }
}

TEST_F(CLIBrainTest, KnownGoodFilesGoAfterAnHourAndObsoleteFilesAreRetried) {
    FakeVolume volume;
    const int64_t now = clock.nowUsec() / 1000000;
    dir.write("recent", "x");
    dir.write("stale", "x");
    setFileTimes(dir.path() + "/recent", now - 60);
    setFileTimes(dir.path() + "/stale", now - 7200);
    QBJsonLockingData& data = globalData.getData();
    for (const std::string& path : {dir.path() + "/recent", dir.path() + "/stale", dir.path() + "/missing"}) {
        data.pushBack(CLIGlobalData::KNOWN_GOOD_FILES.toString(), new QBJsonString(path));
    }
    data.pushBack(CLIGlobalData::KNOWN_GOOD_FILES.toString(), new QBJsonNumber(5));
    brain().deleteKnownGoodFiles();
    std::vector<std::string> kept;
    globalData.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, kept);
    EXPECT_EQ(kept, std::vector<std::string>{dir.path() + "/recent"});
    EXPECT_TRUE(fs::exists(dir.path() + "/recent"));
    EXPECT_FALSE(fs::exists(dir.path() + "/stale"));
    EXPECT_TRUE(log.contains("Known good file of non-string type. Weird: 5"));

    dir.write("obsolete", "x");
    dir.write("stuck", "x");
    volume.fs.failUnlinkOf = dir.path() + "/stuck";
    for (const std::string& path : {dir.path() + "/obsolete", dir.path() + "/stuck"}) {
        data.pushBack(CLIGlobalData::FILES_TO_DELETE.toString(), new QBJsonString(path));
    }
    data.pushBack(CLIGlobalData::FILES_TO_DELETE.toString(), new QBJsonBool(true));
    brain().removeObsoleteFiles();
    std::vector<std::string> waiting;
    globalData.getStringsInArray(CLIGlobalData::FILES_TO_DELETE, waiting);
    EXPECT_EQ(waiting, std::vector<std::string>{dir.path() + "/stuck"});
    EXPECT_TRUE(
        log.contains("Couldn't remove obsolete file '" + dir.path() + "/stuck', will try again next time."));
    EXPECT_TRUE(log.contains("Couldn't delete file 'true', as not a string, dropping entry."));
    volume.fs.failUnlinkOf.clear();
    brain().removeObsoleteFiles();
    waiting.clear();
    globalData.getStringsInArray(CLIGlobalData::FILES_TO_DELETE, waiting);
    EXPECT_TRUE(waiting.empty());
    EXPECT_FALSE(fs::exists(dir.path() + "/stuck"));
}

// ---- EULA ----

TEST_F(CLIBrainTest, EulaLinesAreRewrittenCheckedAndRecorded) {
    globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    // The customer id is the text before the first "_"; the cases run in order, so a line
    // accepted again is recorded again but is not new.
    const struct {
        const char* line;
        bool result;
        const char* recorded;  // "" when refused
    } cases[] = {
        {"0_Player", true, "78333_Player"},
        {"5_a;b;c", true, "5_a,b,c"},
        {"12abc_Viewer", false, ""},
        {"abc_Viewer", false, ""},
        {"0x_Viewer", false, ""},
        {"12", false, ""},
        {"5_a;b;c", false, "5_a,b,c"},
        {"5_x", true, "5_x"},
        {"5__x", true, "5__x"},
        {"5_x_", true, "5_x_"},
        {"_5_x", false, ""},
        {"__5_x", false, ""},
        {" _5_x", false, ""},
        {"_0_x", false, ""},
        {"x_5", false, ""},
        {"0_", false, ""},
        {"5_", false, ""},
        {"5__", false, ""},
        {"5_ _", false, ""},
        {"_", false, ""},
        {"", false, ""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        log.clear();
        EXPECT_EQ(brain().acceptEULA(c.line), c.result);
        const bool refused = *c.recorded == '\0';
        EXPECT_EQ(log.contains("Encountered invalid EULA string '"), refused);
        if (!refused) {
            expected.push_back(c.recorded);
            EXPECT_NE(globalData.findEulaVersionObject(c.recorded), nullptr);
        }
        EXPECT_EQ(recentEulas(), expected);
    }
    EXPECT_EQ(recentEulas(), expected) << "a version accepted twice is listed twice";
    EXPECT_TRUE(drainRaw(CLISharedData::ONLINE_MANAGER_QUEUE).empty()) << "accepted before: nothing posted";
}

TEST_F(CLIBrainTest, FirstAcceptancePostsByTheUsersUploadPause) {
    const struct {
        const char* name;
        int64_t pausedUntil;  // 0: not paused
        std::vector<std::string> online;
        std::vector<std::string> engine;
    } cases[] = {
        {"uploads allowed", 0, {"QBP/1.0 CLI_CN_CONFIG_UPDATE", "DOWNLOADCLIENTINI"}, {"ADDALLFILES"}},
        {"uploads paused", -1, {"DOWNLOADCLIENTINI"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Harness fresh(log);
        if (c.pausedUntil != 0) {
            fresh.globalData.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, c.pausedUntil);
        }
        EXPECT_TRUE(fresh.brain().acceptEULA("5_Player"));
        EXPECT_TRUE(fresh.globalData.test(CLIGlobalData::EULA_ACCEPTED));
        EXPECT_EQ(fresh.globalData.getString(CLIGlobalData::USER_ACTIVITY), "Accepted EULA");
        std::vector<std::string> online;
        for (const QBData& message : fresh.drain(CLISharedData::ONLINE_MANAGER_QUEUE)) {
            online.push_back(message.getMethod());
            if (message.getMethod() == "QBP/1.0 CLI_CN_CONFIG_UPDATE") {
                EXPECT_EQ(message.getValue("UploadStatus"), "1");
            }
        }
        EXPECT_EQ(online, c.online);
        std::vector<std::string> engine;
        for (const QBData& message : fresh.drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
            engine.push_back(message.getMethod());
            EXPECT_FALSE(message.hasKey("AddReason"));
        }
        EXPECT_EQ(engine, c.engine);
        EXPECT_TRUE(fresh.brain().acceptEULA("6_Other"));
        EXPECT_TRUE(fresh.drainRaw(CLISharedData::ONLINE_MANAGER_QUEUE).empty()) << "only the first posts";
    }
}

TEST_F(CLIBrainTest, RecentEulasAreReportedUntilAcknowledgedWithinTheInterval) {
    EXPECT_EQ(CLIBrain::eulaReportText("5_Player", ""), "QBP/1.0 CLI_CN_EULA\r\nVersion: 5_Player\r\n\r\n");
    EXPECT_EQ(CLIBrain::eulaReportText("5_Player", "2026-01-02"),
              "QBP/1.0 CLI_CN_EULA\r\nVersion: 5_Player\r\nTimestamp:2026-01-02\r\n\r\n");

    brain().sendRecentEULAs();
    EXPECT_TRUE(log.contains("Recent EULA list empty."));
    globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    brain().acceptEULA("5_Player");
    brain().acceptEULA("6_Acked");
    brain().acceptEULA("7_Old");
    globalData.setEulaTime("5_Player", "2026-01-02");
    const int64_t now = clock.nowUsec() / 1000000;
    globalData.setEulaLastAckTime("6_Acked", now - 100);
    globalData.setEulaLastAckTime("7_Old", now - 86400);
    brain().sendRecentEULAs();
    EXPECT_EQ(drainRaw(CLISharedData::ONLINE_MANAGER_QUEUE),
              (std::vector<std::string>{CLIBrain::eulaReportText("5_Player", "2026-01-02"),
                                        CLIBrain::eulaReportText("7_Old", "")}));
    EXPECT_TRUE(
        log.contains("We received an ack for '6_Acked' 100 seconds ago, within interval of 86400 "
                     "seconds, not sending again."));
}

TEST_F(CLIBrainTest, UploadsUnpausedAnnounceEveryFileOnce) {
    globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    globalData.setBool(CLIGlobalData::ALL_FILES_REMOVED, true);
    globalData.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME,
                        clock.nowUsec() / 1000000 + 60);
    brain().checkIfUploadsAreUnpaused();
    EXPECT_TRUE(drainRaw(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty()) << "still paused";
    clock.advanceSeconds(61);
    brain().checkIfUploadsAreUnpaused();
    const std::vector<QBData> engine = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].getMethod(), "ADDALLFILES");
    EXPECT_EQ(engine[0].getValue("AddReason"), "UNPAUSED");
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE).size(), 1u);
    EXPECT_FALSE(globalData.getData().contains(CLIGlobalData::ALL_FILES_REMOVED));
    brain().checkIfUploadsAreUnpaused();
    EXPECT_TRUE(drainRaw(CLISharedData::DOWNLOAD_MANAGER_QUEUE).empty());
}

TEST_F(CLIBrainTest, EulaFileIsReadOnceAndDeleted) {
    brain().acceptEULAs();
    EXPECT_TRUE(log.contains("Didn't find accepteula.txt at '" + dir.path() + "/accepteula.txt'"));
    dir.write("accepteula.txt", "5_Player\r\n0_Viewer\r\nbad\r\n\r\n");
    brain().acceptEULAs();
    EXPECT_FALSE(fs::exists(dir.path() + "/accepteula.txt"));
    EXPECT_EQ(recentEulas(), (std::vector<std::string>{"5_Player", "78333_Viewer"}));
    std::vector<std::string> waiting;
    globalData.getStringsInArray(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST, waiting);
    EXPECT_EQ(waiting, std::vector<std::string>{QBData("EULASTATUS").serialize()});

    dir.write("accepteula.txt", "\r\n");
    brain().acceptEULAs();
    EXPECT_TRUE(log.contains("Read a EULA acceptance file, but it had no contents. Strange."));
    EXPECT_FALSE(fs::exists(dir.path() + "/accepteula.txt"));
}

TEST_F(CLIBrainTest, ALineAppendedWhileTheFileIsReadReachesTheStateFile) {
    persistent.load();  // which clears the run-time members
    globalData.setString(CLIGlobalData::INSTALL_PATH, dir.path());
    globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    dir.write("accepteula.txt", "5_Player\r\n");
    ScriptedFs scripted;
    bool appended = false;
    scripted.onOpenForReading = [&](const std::string& path) {
        if (!appended && path.find("accepteula.txt") != std::string::npos) {
            appended = true;
            std::ofstream(dir.path() + "/accepteula.txt", std::ios::app) << "6_LateApp\r\n";
        }
    };
    {
        PlatformFsOverride override(scripted);
        start();
        ASSERT_TRUE(appended);
        EXPECT_EQ(recentEulas(), std::vector<std::string>{"5_Player"});
        // The 10-second group saves, then reads the file anew; the next one saves that too.
        brain().onThreadLoop();
        clock.advanceSeconds(11);
        brain().onThreadLoop();
    }
    std::string errors;
    QBJsonObject merged;
    ASSERT_TRUE(
        QBPersistentData::mergeJournal(dir.path() + "/" + CLIPersistentData::STATE_FILE_NAME, errors, merged))
        << errors;
    const QBJsonData* saved = merged.get("globalData");
    ASSERT_NE(saved, nullptr);
    const QBJsonData* recent = saved->asObject()->get("recentEulaVersions");
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->serialize(-1), R"(["5_Player","6_LateApp"])");
    EXPECT_FALSE(fs::exists(dir.path() + "/accepteula.txt"));
}

// ---- Load ----

TEST_F(CLIBrainTest, ProcessCpuShareWarnsAndEndsTheProcessOverARealInterval) {
    const struct {
        const char* name;
        int64_t percent;  // of both processors
        int64_t seconds;  // since the last computed sample
        bool disabled;    // DisableAutoShutdown
        bool computed;
        bool warned;
        bool aborted;
    } cases[] = {
        {"29 % is quiet", 29, 10, false, true, false, false},
        {"89 % warns", 89, 10, false, true, true, false},
        {"90 % ends the process", 90, 10, false, true, true, true},
        {"90 % with DisableAutoShutdown", 90, 10, true, true, true, false},
        {"100 % over a forced second decides nothing", 100, 1, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Harness fresh(log);
        fresh.configuration.setBool(CLIConfig::DisableAutoShutdown.toString(), c.disabled);
        fresh.cpuUsec = 5000000;
        fresh.brain().updateCPUAndMemory();
        EXPECT_FALSE(fresh.globalData.getData().contains(CLIGlobalData::CPU_CURRENT_PERCENT))
            << "the first sample only sets the base";
        fresh.clock.advanceSeconds(c.seconds);
        fresh.cpuUsec += c.percent * 2 * c.seconds * 1000000 / 100;
        fresh.brain().updateCPUAndMemory();
        EXPECT_EQ(fresh.globalData.getData().contains(CLIGlobalData::CPU_CURRENT_PERCENT), c.computed);
        if (c.computed) {
            EXPECT_EQ(fresh.globalData.calc64(CLIGlobalData::CPU_CURRENT_PERCENT), c.percent);
            EXPECT_EQ(fresh.globalData.calc64(CLIGlobalData::CPU_MAX_PERCENT), c.percent);
        }
        EXPECT_EQ(fresh.log.contains("CPU use is '"), c.warned);
        EXPECT_EQ(fresh.log.contains("'!, shutting down."), c.aborted);
        EXPECT_EQ(fresh.aborts, c.aborted ? 1 : 0);
    }
}

TEST_F(CLIBrainTest, ForcedRunsAddUpToOneRealIntervalBeforeTheShareIsComputed) {
    configuration.setBool(CLIConfig::DisableAutoShutdown.toString(), false);
    cpuUsec = 1000000;
    brain().updateCPUAndMemory();
    // Bursts a second apart: each alone would be 100 %, but no share is computed below 10 s.
    for (int i = 0; i < 9; ++i) {
        clock.advanceSeconds(1);
        cpuUsec += i < 2 ? 2000000 : 0;
        brain().updateCPUAndMemory();
    }
    EXPECT_FALSE(globalData.getData().contains(CLIGlobalData::CPU_CURRENT_PERCENT));
    clock.advanceSeconds(1);
    brain().updateCPUAndMemory();
    EXPECT_EQ(globalData.calc64(CLIGlobalData::CPU_CURRENT_PERCENT), 20)
        << "4 s of CPU over 10 s of two processors";
    EXPECT_EQ(aborts, 0);
}

TEST_F(CLIBrainTest, MemoryUseWarnsAndEndsTheProcessWhateverTheSwitchSays) {
    const struct {
        int64_t bytes;
        bool warned;
        bool aborted;
    } cases[] = {
        {CLIBrain::kMemoryWarnBytes, false, false},
        {CLIBrain::kMemoryWarnBytes + 1, true, false},
        {CLIBrain::kMemoryAbortBytes + 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        log.clear();
        Harness fresh(log);  // DisableAutoShutdown is set
        fresh.memoryBytes = c.bytes;
        fresh.brain().updateCPUAndMemory();
        EXPECT_EQ(fresh.globalData.calc64(CLIGlobalData::MEMORY_BYTES), c.bytes);
        EXPECT_EQ(fresh.globalData.calc64(CLIGlobalData::MAX_MEMORY_BYTES), c.bytes);
        EXPECT_EQ(fresh.log.contains("Memory use is '" + std::to_string(c.bytes) + "' bytes!"), c.warned);
        EXPECT_EQ(fresh.aborts, c.aborted ? 1 : 0);
    }
    EXPECT_EQ(CLIBrain::kMemoryWarnBytes, 41943040 * CLIBrain::kMemoryScale + CLIBrain::kQuarantineBytes);
    EXPECT_EQ(CLIBrain::kMemoryAbortBytes, 104857600 * CLIBrain::kMemoryScale + CLIBrain::kQuarantineBytes);
}

TEST_F(CLIBrainTest, FreedMemoryGoesBackBeforeTheMemoryUseIsJudged) {
    // Over the warning line only by what the allocator holds free: released first, the service's
    // real size is what is recorded and judged.
    memoryBytes = CLIBrain::kMemoryWarnBytes + (int64_t{2} << 20);
    freedBytes = int64_t{3} << 20;
    start();
    brain().onThreadLoop();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(memoryReads, 1);
    EXPECT_EQ(globalData.calc64(CLIGlobalData::MEMORY_BYTES), CLIBrain::kMemoryWarnBytes - (int64_t{1} << 20));
    EXPECT_FALSE(log.contains("Memory use is"));
    // Once in each pass of the 10-second group, as the memory is read, not in the passes between.
    clock.advanceSeconds(1);
    brain().onThreadLoop();
    EXPECT_EQ(releases, 1);
    clock.advanceSeconds(10);
    brain().onThreadLoop();
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(memoryReads, 2);
    // Real memory over the line is still judged as such.
    memoryBytes = CLIBrain::kMemoryWarnBytes + 1;
    clock.advanceSeconds(11);
    brain().onThreadLoop();
    EXPECT_EQ(releases, 3);
    EXPECT_TRUE(log.contains("Memory use is '" + std::to_string(CLIBrain::kMemoryWarnBytes + 1) + "' bytes!"));
}

TEST_F(CLIBrainTest, SystemCpuValueNeedsTwoGoodSamples) {
    EXPECT_EQ(brain().getSystemCpuPercent(), -1.0);
    statText = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n";
    brain().runPeriodicTasks();
    EXPECT_EQ(brain().getSystemCpuPercent(), -1.0);
    statText = "cpu  200 0 200 1500 100 0 0 0 0 0\n";
    brain().runPeriodicTasks();
    EXPECT_DOUBLE_EQ(brain().getSystemCpuPercent(), 20.0);
    EXPECT_DOUBLE_EQ(globalData.getSystemCpuPercent(), 20.0) << "published for the local API";
    statText.clear();
    brain().runPeriodicTasks();
    EXPECT_EQ(brain().getSystemCpuPercent(), -1.0) << "a failed sample";
    EXPECT_EQ(globalData.getSystemCpuPercent(), -1.0);
}

// ---- Locks ----

TEST_F(CLIBrainTest, EulaReportsAndPostsUnderTheGlobalLockDoNotDeadlock) {
    globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    for (int i = 1; i <= 20; ++i) {
        brain().acceptEULA(std::to_string(i) + "_Player");
    }
    CLIBrain& housekeeping = brain();
    std::atomic<bool> stop{false};
    // One thread takes the global data's lock and then the queue's (as an acceptance that posts
    // under it); the other reports, reading the global data and queueing the reports.
    auto poster = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            QBScopedLock lock(globalData);
            globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
            sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, "x");
        }
    });
    auto reporter = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            housekeeping.sendRecentEULAs();
        }
    });
    const bool finished = poster.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                          reporter.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        ADD_FAILURE() << "the two lock orders deadlocked";
        std::_Exit(1);
    }
    EXPECT_EQ(sharedData.queueSize(CLISharedData::ONLINE_MANAGER_QUEUE), 2000u + 200u * 20u);
}

}  // namespace
