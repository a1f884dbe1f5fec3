#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "../../libqb/QBTestTempDir.h"
#include "CLIGlobalData.h"
#include "CLIPersistentData.h"
#include "PlatformFs.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestKilledWriter.h"

namespace {

constexpr const char* kLabel = "globalData";

// A file system on which appends to one path, or renames, fail.
class FailingFs : public PlatformFs {
public:
    std::string failAppendsTo;
    bool failRenames = false;

    FILE* openStream(const char* path, const char* mode) override {
        if (path == failAppendsTo && mode[0] == 'a') {
            errno = EIO;
            return nullptr;
        }
        return PlatformFs::openStream(path, mode);
    }
    int rename(const char* from, const char* to) override {
        if (failRenames) {
            errno = EIO;
            return -1;
        }
        return PlatformFs::rename(from, to);
    }
};

class CLIPersistentDataTest : public testing::Test {
protected:
    CLIPersistentDataTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_PERSISTENT_DATA,INFO+");
    }
    ~CLIPersistentDataTest() override { QBLog::channelConfig().setFilterFromString(""); }

    std::string path() const { return m_dir.path() + "/qze_state.json"; }
    std::string fileText() const { return QBTestTempDir::read(path()); }
    uint64_t fileSize() const { return std::filesystem::file_size(path()); }

    // What a fresh client reads from the file.
    int64_t loadedUploadBytes() {
        QBJsonLockingData config;
        CLIGlobalData global(config);
        CLIPersistentData journal({{kLabel, &global}}, m_dir.path(), config);
        journal.load();
        return global.calc64(CLIGlobalData::LIFETIME_UPLOAD_BYTES);
    }

    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLIPersistentData m_journal{{{kLabel, &m_global}}, m_dir.path(), m_config};
};

// A load writes the journal back as one record; a save without changes writes nothing.
TEST_F(CLIPersistentDataTest, LoadCompactsTheFileAndAnUnchangedStateWritesNothing) {
    m_dir.write("qze_state.json",
                "{\"updates\":{\"globalData\":{\"guid\":\"0123456789abcdef0123456789abcdef\",\"cachePath\":"
                "\"C:/c\"}}}\n"
                "{\"updates\":{\"globalData\":{\"lifetimeUploadBytes\":5}}}\n"
                "{\"deletions\":{\"globalData\":{\"cachePath\":null}}}\n");
    m_journal.load();
    EXPECT_EQ(m_global.calc64(CLIGlobalData::LIFETIME_UPLOAD_BYTES), 5);
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::CACHE_PATH));
    // The post-import fix-ups ran.
    EXPECT_EQ(m_global.calc64(CLIGlobalData::PROXY_PORT), 9421);

    const std::string compact = fileText();
    EXPECT_EQ(compact.find("cachePath"), std::string::npos);
    EXPECT_EQ(m_journal.getLastFullSize(), compact.size());
    EXPECT_EQ(m_journal.getCurrentSize(), compact.size());

    // Run-time members are not persisted: changing them is no change of the file.
    m_global.setInt64(CLIGlobalData::RECV_CURRENT_BYTES_SEC, 77);
    m_journal.persistChanges();
    EXPECT_EQ(fileText(), compact);
    EXPECT_EQ(m_journal.getCurrentSize(), compact.size());

    // A missing file loads as empty and is created by the load.
    m_dir.remove("qze_state.json");
    m_journal.load();
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(m_journal.getLastFullSize(), fileSize());
}

// Records are appended while the file stays at or below ratio x the last full save's size;
// the record that would pass it makes a full rewrite instead, and the sizes restart from it.
TEST_F(CLIPersistentDataTest, AppendsUpToTheRatioThenRewritesWhole) {
    struct Case {
        double ratio;  // 0: StateFullRewriteRatio absent
        const char* message;
    };
    const Case cases[] = {
        {2, "qze_state.json increased in size by 2.00x, doing full rewrite."},
        {0, "qze_state.json increased in size by 10.00x, doing full rewrite."},
        {3.5, "qze_state.json increased in size by 3.50x, doing full rewrite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        if (c.ratio > 0) {
            m_config.setDouble("StateFullRewriteRatio", c.ratio);
        } else {
            m_config.erase("StateFullRewriteRatio");
        }
        const double ratio = c.ratio > 0 ? c.ratio : 10;
        m_journal.load();
        int64_t value = 1000000;  // every change record has the same length
        m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, value);
        m_global.setString(CLIGlobalData::CACHE_PATH, std::string(300, 'p'));
        ASSERT_TRUE(m_journal.saveAll());

        // The length of one change record.
        m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, ++value);
        m_journal.persistChanges();
        const uint64_t recordSize = m_journal.getCurrentSize() - m_journal.getLastFullSize();
        ASSERT_GT(recordSize, 0u);
        ASSERT_EQ(fileSize(), m_journal.getCurrentSize());

        // Pad the state until (ratio - 1) x the full size is a whole number of records, so that
        // the last append reaches the limit exactly; each character of padding adds one byte.
        const uint64_t unpadded = m_journal.getLastFullSize();
        uint64_t full = 0;
        for (uint64_t candidate = unpadded; candidate < unpadded + 4 * recordSize && full == 0; ++candidate) {
            const double room = static_cast<double>(candidate) * (ratio - 1);
            if (room == static_cast<double>(static_cast<uint64_t>(room)) &&
                static_cast<uint64_t>(room) % recordSize == 0) {
                full = candidate;
            }
        }
        m_global.setString(CLIGlobalData::CACHE_PATH, std::string(300 + (full - unpadded), 'p'));
        ASSERT_TRUE(m_journal.saveAll());
        ASSERT_EQ(m_journal.getLastFullSize(), full);
        ASSERT_NE(full, 0u);
        ASSERT_EQ(fileSize(), full);
        const uint64_t appends = static_cast<uint64_t>(static_cast<double>(full) * (ratio - 1)) / recordSize;

        QBLogCapture capture;
        for (uint64_t i = 1; i <= appends; ++i) {
            m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, ++value);
            m_journal.persistChanges();
            ASSERT_EQ(m_journal.getLastFullSize(), full) << "append " << i;
            ASSERT_EQ(fileSize(), full + i * recordSize) << "append " << i;
        }
        EXPECT_DOUBLE_EQ(static_cast<double>(fileSize()), static_cast<double>(full) * ratio);
        EXPECT_FALSE(capture.contains("doing full rewrite"));

        m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, ++value);
        m_journal.persistChanges();
        EXPECT_EQ(capture.count(c.message), 1u);
        EXPECT_EQ(m_journal.getLastFullSize(), full);  // the same state, written whole
        EXPECT_EQ(m_journal.getCurrentSize(), full);
        EXPECT_EQ(fileSize(), full);
        EXPECT_EQ(loadedUploadBytes(), value);
    }
}

// A change whose append failed is not left only in memory: the next persist writes the whole
// state, with it. The same holds when the full rewrite itself failed.
TEST_F(CLIPersistentDataTest, FailedWritesAreMadeUpByTheNextPersist) {
    m_journal.load();
    {
        FailingFs failing;
        failing.failAppendsTo = path();
        PlatformFsOverride use(failing);
        m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, 11);
        m_journal.persistChanges();
    }
    EXPECT_EQ(loadedUploadBytes(), 0);
    m_journal.persistChanges();  // nothing changed since, but the lost record is written now
    EXPECT_EQ(loadedUploadBytes(), 11);

    // A tiny ratio makes every change a full rewrite; the rewrite fails once.
    m_config.setDouble("StateFullRewriteRatio", 0.5);
    {
        FailingFs failing;
        failing.failRenames = true;
        PlatformFsOverride use(failing);
        m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, 12);
        m_journal.persistChanges();
    }
    EXPECT_EQ(loadedUploadBytes(), 11);
    m_journal.persistChanges();
    EXPECT_EQ(loadedUploadBytes(), 12);
}

// ---- A writer killed while it saves ----

// The state of step n: the upload counter, one known-good file per step and a status report
// per step (the list capped at 20), so that records grow and full rewrites come often.
void applyStep(CLIGlobalData& global, int64_t n) {
    global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, n);
    global.addKnownGoodFile("C:/files/f" + std::to_string(n));
    global.onlineOnlyCommandListPushBack("QBP/1.0 DLSTAT\r\nstep:" + std::to_string(n) + "\r\n\r\n");
}

[[noreturn]] void saveForever(const std::string& directory, std::atomic<int64_t>* committed) {
    QBLog::channelConfig().setFilterFromString("*,ERROR");
    QBJsonLockingData config;
    config.setDouble("StateFullRewriteRatio", 3);
    config.setInt64("dlStatListMaxSize", 20);
    CLIGlobalData global(config);
    CLIPersistentData journal({{kLabel, &global}}, directory, config);
    journal.load();
    int64_t n = global.getData().contains(CLIGlobalData::LIFETIME_UPLOAD_BYTES)
                    ? global.calc64(CLIGlobalData::LIFETIME_UPLOAD_BYTES)
                    : -1;
    committed->store(n);
    for (int step = 0; step < 3000; ++step) {
        applyStep(global, ++n);
        journal.persistChanges();
        committed->store(n);  // acknowledged: persistChanges returned
    }
    ::_exit(0);
}

TEST(CLIPersistentDataCrashTest, KilledWriterLeavesALoadableFileWithEveryAcknowledgedChange) {
    QBTestTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    qbtest::SharedCounter shared;
    ASSERT_TRUE(shared.ok());
    std::atomic<int64_t>* committed = shared.get();

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int64_t previous = -1;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round the kill falls only after the writer acknowledged a change of its
        // own, so that however slow the machine, the writers get somewhere; the others may end
        // it anywhere, even while it loads.
        const int64_t before = committed->load();
        const auto acknowledged = [&] { return committed->load() > before; };
        ASSERT_TRUE(qbtest::runAndKill([&] { saveForever(dir.path(), committed); }, random, 20000,
                                       round % 2 == 1 ? std::function<bool()>(acknowledged) : nullptr));
        const int64_t done = std::max(committed->load(), previous);

        QBJsonLockingData config;
        config.setInt64("dlStatListMaxSize", 20);
        CLIGlobalData global(config);
        {
            QBLog::channelConfig().setFilterFromString("*,ERROR");
            CLIPersistentData journal({{kLabel, &global}}, dir.path(), config);
            journal.load();
            QBLog::channelConfig().setFilterFromString("");
        }
        const int64_t n = global.getData().contains(CLIGlobalData::LIFETIME_UPLOAD_BYTES)
                              ? global.calc64(CLIGlobalData::LIFETIME_UPLOAD_BYTES)
                              : -1;
        EXPECT_GE(n, done);
        EXPECT_LE(n, done + 1);
        // Every step up to the loaded one is there, and nothing else.
        std::vector<std::string> files;
        global.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, files);
        ASSERT_EQ(static_cast<int64_t>(files.size()), n + 1);
        for (int64_t i = 0; i <= n; ++i) {
            ASSERT_EQ(files[static_cast<size_t>(i)], "C:/files/f" + std::to_string(i));
        }
        const size_t reports = global.onlineOnlyCommandListSize();
        EXPECT_EQ(reports, static_cast<size_t>(std::min<int64_t>(n + 1, 20)));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos);
        }
        previous = n;
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(committed->load(), 0);
}

}  // namespace
