/*
 * Runs the log file writer against real files in a temporary folder. A rotation renames the log to
 * a time-stamped .upload file and opens a new log under the old name; the test clock fixes the
 * stamp, so the names can be predicted. Failures are brought about by a missing folder, a deleted
 * log or a file system object that refuses to rename, and logging must go on after each of them.
 * Several tests join the rotated files in order, add the current log and compare the sum with what
 * was written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "PlatformFs.h"
#include "QBAbort.h"
#include "QBLogCapture.h"
#include "QBLogFileWriter.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace {

// 2026-01-02 03:04:05 UTC
constexpr int64_t kNowSeconds = 1767323045;
// The same moment as year, month, day and time, in the form used in log lines and in the names of
// rotated files.
const char kStamp[] = "260102_030405";

// The rotated files beside the log, in the order in which they were made: by time stamp,
// then by the number that a same-second rotation adds (none before 1, 2, ...).
std::vector<std::string> rotatedFiles(const std::string& folder) {
    // The number is part of the sort key as an int because by text ".10" would come before ".2".
    std::vector<std::pair<std::pair<std::string, int>, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        const std::string suffix = ".upload";
        // The length is checked first, since the subtraction in the comparison would wrap around
        // for a name shorter than the suffix.
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string stem = name.substr(0, name.size() - suffix.size());
        int number = 0;
        size_t dot = stem.rfind('.');
        // A time stamp holds an underscore and a number does not. In "debug.log.260102_030405.1"
        // the last part is "1", so it is cut off and becomes the number; without it the last part
        // is the stamp, and the number stays 0.
        if (dot != std::string::npos && stem.find('_', dot) == std::string::npos) {
            number = std::stoi(stem.substr(dot + 1));
            stem.resize(dot);
        }
        found.push_back({{stem, number}, name});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& item : found) {
        names.push_back(item.second);
    }
    return names;
}

// Refuses every rename, as a file system may when the log file is held by another program.
class RenameRefusingFs : public PlatformFs {
public:
    int rename(const char*, const char*) override {
        // Callers look for the reason in errno, as after a failed system call.
        errno = EACCES;
        return -1;
    }
};

class FileWriterTest : public testing::Test {
protected:
    std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }
    std::string read(const std::string& name) const { return QBTestTempDir::read(file(name)); }

    // Must stay ahead of m_path, which is built from it, since members are initialized in the
    // order of their declaration.
    QBTestTempDir m_dir;
    const std::string m_path = m_dir.path() + "/debug.log";
    // The clock takes microseconds.
    QBTimeTestClock m_clock{kNowSeconds * 1000000};
};

TEST_F(FileWriterTest, AppendsFormattedLinesAndFlushesEachAtOnce) {
    m_dir.write("debug.log", "from before\n");
    QBLog::FileWriter writer(m_path);
    EXPECT_TRUE(writer.isOpen());
    EXPECT_EQ(writer.getName(), "fileWriter");
    writer.setPrefix("svc ");
    writer.write(QBLogChannelId::QB_NET, QBLogSeverityId::WARN, "hello\n");
    // The length of 24 takes in the zero byte and what follows it. The writer stops at that byte,
    // so the line feed is lost too and the next call supplies it.
    writer.writeRaw(std::string("cut here\0 never written\n", 24));
    writer.writeRaw("\n");
    // Read while the writer still holds the file: every line has reached it already.
    EXPECT_EQ(read("debug.log"), std::string("from before\nsvc ") + kStamp + ": [warn] hello\ncut here\n");
}

TEST_F(FileWriterTest, RotationNamesCarryTheTimeAndNeverOverwrite) {
    QBLog::FileWriter writer(m_path);
    // Rotations within one second are told apart by a number from 1 on. Once the clock moves to
    // the next second, the plain name is free again.
    const char* const expected[][2] = {
        {"one\n", "debug.log.260102_030405.upload"},
        {"two\n", "debug.log.260102_030405.1.upload"},
        {"three\n", "debug.log.260102_030405.2.upload"},
        {"four\n", "debug.log.260102_030406.upload"},
    };
    for (const auto& step : expected) {
        if (std::string(step[0]) == "four\n") {
            m_clock.advanceSeconds(1);
        }
        writer.writeRaw(step[0]);
        EXPECT_TRUE(writer.reopen());
        EXPECT_EQ(read(step[1]), step[0]) << step[1];
        EXPECT_EQ(read("debug.log"), "");
    }
    // As many files as rotations: none was overwritten and no stray one was made.
    EXPECT_EQ(rotatedFiles(m_dir.path()).size(), std::size(expected));
    writer.writeRaw("five\n");
    EXPECT_EQ(read("debug.log"), "five\n");
}

TEST_F(FileWriterTest, RotateLogFileMovesOldLogsIntoAFolder) {
    // The start-up's migration: a bare file name and a folder with a slash as prefix.
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is changed so that the bare file name
    // is looked up in the temporary folder, and it is set back below before the paths are checked.
    std::filesystem::current_path(m_dir.path());
    m_dir.write("debug.log", "old log\n");
    m_dir.write("Logs/keep", "");
    // The second argument is put directly before the new name, so the slash makes it a folder.
    EXPECT_TRUE(QBLog::rotateLogFile("debug.log", "Logs/"));
    EXPECT_FALSE(QBLog::rotateLogFile(m_path, ""));  // nothing left to move
    EXPECT_FALSE(QBLog::rotateLogFile("", "Logs/"));
    std::filesystem::current_path(before);
    EXPECT_EQ(read(std::string("Logs/debug.log.") + kStamp + ".upload"), "old log\n");
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(FileWriterTest, LoggingGoesOnAfterAFailedRotation) {
    struct Case {
        const char* name;
        bool refuseRename;
        const char* expectedFile;  // the log file after the rotation and one more line
    };
    // A deleted log takes its earlier line with it, while a refused rename leaves the line in
    // place and later ones are added after it.
    const Case cases[] = {
        {"log file deleted from outside", false, "after\n"},
        {"rename refused", true, "before\nafter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        const std::string path = dir.path() + "/debug.log";
        QBLogCapture capture;
        RenameRefusingFs refusing;
        {
            QBLog::FileWriter writer(path);
            writer.writeRaw("before\n");
            bool ok;
            if (c.refuseRename) {
                // The override covers this one rotation only, so the later reopen() can rename
                // again.
                PlatformFsOverride use(refusing);
                ok = writer.reopen();
            } else {
                // Unlinking removes only the name. The writer still holds the open file and meets
                // the loss when it tries to rename.
                ASSERT_EQ(::unlink(path.c_str()), 0);
                ok = writer.reopen();
            }
            EXPECT_FALSE(ok);
            EXPECT_TRUE(capture.contains("Cannot rename log file " + path));
            // Failing to rename and failing to open are reported separately, and here the file
            // could be opened.
            EXPECT_FALSE(capture.contains("Could not reopen file"));
            EXPECT_TRUE(writer.isOpen());
            writer.writeRaw("after\n");
            EXPECT_EQ(QBTestTempDir::read(path), c.expectedFile);
            // The next rotation that can rename works as usual.
            EXPECT_TRUE(writer.reopen());
        }
        EXPECT_EQ(QBTestTempDir::read(dir.path() + "/debug.log." + kStamp + ".upload"), c.expectedFile);
    }
}

TEST_F(FileWriterTest, UnopenableFileDropsLinesUntilItCanBeOpened) {
    QBLogCapture capture;
    // The Logs folder does not exist yet, so neither the constructor nor the first reopen() can
    // create the file.
    const std::string path = m_dir.path() + "/Logs/debug.log";
    QBLog::FileWriter writer(path);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_TRUE(capture.contains("Cannot open log file '" + path + "', going on."));
    writer.writeRaw("dropped\n");

    EXPECT_FALSE(writer.reopen());
    EXPECT_TRUE(capture.contains("Could not reopen file " + path));

    std::filesystem::create_directory(m_dir.path() + "/Logs");
    EXPECT_FALSE(writer.reopen());  // nothing to rotate, but the file is open now
    EXPECT_TRUE(writer.isOpen());
    writer.writeRaw("kept\n");
    // The line written while no file was open is gone; it was not kept for later.
    EXPECT_EQ(read("Logs/debug.log"), "kept\n");
}

TEST_F(FileWriterTest, SizeLimitRotatesWholeLines) {
    const std::string line = "0123456789012345678901234567\n";  // 29 bytes
    struct Case {
        const char* name;
        bool refuseRename;
        size_t rotatedFiles;
        size_t renameWarnings;
    };
    // 12 lines against a limit of 100: a rotation after every 4th line; when the rename is
    // refused, the next try waits for another 100 bytes (lines 4, 8 and 12, not every line from
    // the 4th on).
    const Case cases[] = {
        {"renames", false, 3, 0},
        {"rename refused", true, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        const std::string path = dir.path() + "/debug.log";
        QBLogCapture capture;
        RenameRefusingFs refusing;
        // The optional lets the override be installed in one case only and yet last until the end
        // of the loop body. It is declared after the object it refers to, so it is destroyed
        // first.
        std::optional<PlatformFsOverride> use;
        if (c.refuseRename) {
            use.emplace(refusing);
        }
        QBLog::FileWriter writer(path);
        writer.setMaxFileSize(100);
        for (int i = 0; i < 12; ++i) {
            writer.writeRaw(line);
        }
        std::vector<std::string> rotated = rotatedFiles(dir.path());
        EXPECT_EQ(rotated.size(), c.rotatedFiles);
        EXPECT_EQ(capture.count("Cannot rename log file"), c.renameWarnings);
        std::string all;
        for (const std::string& name : rotated) {
            std::string text = QBTestTempDir::read(dir.path() + "/" + name);
            // Each rotated file holds four whole lines, 116 bytes, so the line that passes the
            // limit is not split.
            EXPECT_EQ(text.size(), 4 * line.size()) << name;
            all += text;
        }
        all += QBTestTempDir::read(path);
        std::string expected;
        for (int i = 0; i < 12; ++i) {
            expected += line;
        }
        // Joined in order, the files give back all twelve lines. With the rename refused, the
        // current log alone holds all 348 bytes.
        EXPECT_EQ(all, expected);
    }
}

TEST_F(FileWriterTest, ConcurrentLinesSurviveRotationsWholeAndInOrder) {
    QBLog::FileWriter writer(m_path);
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kLines; ++i) {
                writer.writeRaw("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                std::string(40, 'x') + "\n");
            }
        });
    }
    // The clock stands still, so these 15 rotations share one stamp and are told apart by numbers
    // up to 14. The joined text below therefore depends on the numeric sorting in rotatedFiles().
    for (int r = 0; r < 15; ++r) {
        EXPECT_TRUE(writer.reopen());
        std::this_thread::yield();
    }
    for (std::thread& t : threads) {
        t.join();
    }

    std::string all;
    for (const std::string& name : rotatedFiles(m_dir.path())) {
        all += read(name);
    }
    all += read("debug.log");
    // A thread seen for the first time gets 0 from the map, which is its first line number.
    std::map<int, int> next;  // thread -> the line number expected next
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        // Text without a closing line feed would mean that a line was torn.
        ASSERT_NE(end, std::string::npos);
        std::string text = all.substr(at, end - at);
        int t = -1;
        int i = -1;
        char tail[64] = {};
        // The width of 63 leaves room in tail for the terminating zero. Two lines mixed together
        // would fail here or in one of the next two checks.
        ASSERT_EQ(std::sscanf(text.c_str(), "t%d %d %63s", &t, &i, tail), 3) << text;
        EXPECT_EQ(std::string(tail), std::string(40, 'x')) << text;
        EXPECT_EQ(i, next[t]) << text;
        next[t] = i + 1;
        at = end + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        // The loop above notices gaps but not missing last lines, so each count must also arrive
        // at 400.
        EXPECT_EQ(next[t], kLines) << t;
    }
}

TEST_F(FileWriterTest, GetFileWriterFindsOnlyTheRegisteredFileWriter) {
    class OtherWriter : public QBLog::Writer {
    public:
        // Bears the name of the real file writer but is of another type, to show that the name
        // alone is not enough for getFileWriter().
        OtherWriter() : QBLog::Writer("fileWriter") {}
        void writeRaw(const std::string&) override {}
    };
    // The registry is shared by the whole process, so the test clears it before it starts and
    // again when it ends.
    QBLog::unregisterAllWriters();
    EXPECT_EQ(QBLog::getFileWriter(), nullptr);
    auto* writer = new QBLog::FileWriter(m_path);
    // The registry takes over the writer, which is why the test never deletes it.
    ASSERT_TRUE(QBLog::registerWriter(writer));
    EXPECT_EQ(QBLog::getFileWriter().get(), writer);

    QBLOG(QB_LOGGER, WARN, "through the registry");
    EXPECT_NE(read("debug.log").find("[warn] QBLogFileWriter_test.cpp:"), std::string::npos);
    EXPECT_NE(read("debug.log").find("through the registry\n"), std::string::npos);

    QBLog::unregisterAllWriters();
    EXPECT_EQ(QBLog::getFileWriter(), nullptr);
    ASSERT_TRUE(QBLog::registerWriter(new OtherWriter));
    EXPECT_EQ(QBLog::getFileWriter(), nullptr);
    QBLog::unregisterAllWriters();
}

// Lines that wait in the stream's buffer (flushing after each line switched off) still reach
// the file when the process aborts.
class BufferingFileWriter : public QBLog::FileWriter {
public:
    explicit BufferingFileWriter(const std::string& path) : QBLog::FileWriter(path) {
        // The flags are read, changed in one place and set again, so the others keep their values.
        Flags f = flags();
        f.flushEachLine = false;
        setFlags(f);
    }
};

TEST_F(FileWriterTest, AbortFlushesBufferedLines) {
    // The block runs in a child process, so the writer registered there does not reach this
    // process. The file on disk does, and it is read afterwards.
    EXPECT_EXIT(
        {
            // A writer that is gone has taken its flush back (the sanitizer build sees a stale one).
            delete new BufferingFileWriter(m_path + ".gone");
            QBLog::registerWriter(new BufferingFileWriter(m_path));
            QBLOG(QB_LOGGER, WARN, "last words");
            QBAbort();
        },
        testing::ExitedWithCode(255), "");
    const std::string text = read("debug.log");
    // With flushing after each line switched off, this line was still in the buffer when the abort
    // began.
    EXPECT_NE(text.find("last words\n"), std::string::npos) << text;
    EXPECT_NE(text.find("---- ERROR: UNCLEAN SHUTDOWN ----\n"), std::string::npos) << text;
}

}  // namespace
