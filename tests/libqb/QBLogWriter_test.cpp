/*
 * Tests the way of a log statement to its writers, and the text helpers around it. A statement is
 * laid out as one line for each registered writer according to that writer's flags, and LineWriter
 * keeps those lines for comparison or holds the logging thread inside writeRaw() on request.
 * Writers are registered process-wide under unique names, so the fixture removes them after each
 * test. The remaining tests call the helpers for file names, method names and text blocks directly
 * and need no writer.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBString.h"
#include "QBTimeTestClock.h"

namespace {

// Keeps every finished line; optionally with other flags, optionally blocking in writeRaw.
class LineWriter : public QBLog::Writer {
public:
    // A caller that passes a flag must keep it alive until the writer is gone, as the destructor
    // writes through the pointer.
    explicit LineWriter(std::string name, bool* destroyed = nullptr)
        : QBLog::Writer(std::move(name)), m_destroyed(destroyed) {}
    ~LineWriter() override {
        if (m_destroyed != nullptr) {
            *m_destroyed = true;
        }
    }
    void showChannel() {
        // Starts from a copy of the current flags, so the others keep their values.
        Flags f = flags();
        f.channelShown = true;
        setFlags(f);
    }
    void writeRaw(const std::string& line) override {
        std::unique_lock<std::mutex> guard(m_lock);
        // Stored before the wait, so the line is already recorded while the call is held up.
        m_lines.push_back(line);
        if (m_blocking) {
            m_entered = true;
            m_changed.notify_all();
            // The wait gives up m_lock while it sleeps, so release() and lines() can still get in.
            // The predicate keeps it waiting after a wake-up that was not a release.
            m_changed.wait(guard, [this] { return !m_blocking; });
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        // Returns a copy made under the lock, so the caller can read it while other threads go on
        // writing.
        return m_lines;
    }
    // Has to be called before the log statement that is to be held up.
    void block() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_blocking = true;
    }
    // Returns at once if the writer was entered earlier, because m_entered is never reset.
    void waitUntilEntered() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_entered; });
    }
    // Needed after block(), or the thread inside writeRaw() never returns and joining it hangs.
    void release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_blocking = false;
        m_changed.notify_all();
    }

private:
    bool* m_destroyed;
    std::mutex m_lock;
    // Serves two different waits, for entry and for release, so signals go to all waiters.
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_blocking = false;
    bool m_entered = false;
};

class QBLogWriterTest : public testing::Test {
protected:
    // A writer left behind would receive the lines of later tests and keep its name occupied.
    ~QBLogWriterTest() override { QBLog::unregisterAllWriters(); }

    // Registers a writer and keeps a shared pointer to it.
    std::shared_ptr<LineWriter> add(const std::string& name) {
        // registerWriter() takes the object over, even when it refuses it. EXPECT is used because
        // an ASSERT cannot leave a function that returns a value.
        EXPECT_TRUE(QBLog::registerWriter(new LineWriter(name)));
        // The cast relies on the name being unused before; otherwise the writer found here would
        // be an earlier one.
        return std::static_pointer_cast<LineWriter>(QBLog::getWriter(name));
    }
};

}  // namespace

namespace logprobe {
struct Probe {
    static int logLine(const std::string& host) {
        // The arguments are joined without separators, and 2.5 comes out as "2.50".
        QBLOG(QB_NET, WARN, "Cannot connect to '", host, "': ", 42, ' ', 2.5);
        // Gives the line of the statement above, so the two must stay on neighbouring lines.
        return __LINE__ - 1;
    }
};
}  // namespace logprobe

namespace {

TEST_F(QBLogWriterTest, LineLayoutFollowsTheFlags) {
    QBTimeTestClock clock(1796878036LL * 1000000);  // 2026-12-10 04:47:16 UTC
    auto plain = add("plain");
    auto withChannel = add("withChannel");
    // Flags belong to the single writer, so one statement yields two layouts that differ only in
    // "{QB_NET} ".
    withChannel->showChannel();
    // The prefix also reaches writers that are already registered.
    QBLog::setWritersPrefix("v1.2:");

    const int line = logprobe::Probe::logLine("example.org");
    const std::string text = "QBLogWriter_test.cpp:logprobe::Probe::logLine(" + std::to_string(line) +
                             "): Cannot connect to 'example.org': 42 2.50\n";
    ASSERT_EQ(plain->lines().size(), 1u);
    EXPECT_EQ(plain->lines()[0], "v1.2:261210_044716: [warn] " + text);
    ASSERT_EQ(withChannel->lines().size(), 1u);
    EXPECT_EQ(withChannel->lines()[0], "v1.2:261210_044716: [warn] {QB_NET} " + text);
    EXPECT_EQ(plain->getPrefix(), "v1.2:");
}

TEST_F(QBLogWriterTest, LongTextsAreCutTo4096Bytes) {
    auto writer = add("cut");
    struct Case {
        size_t size;
        bool cut;
    };
    // 4095 bytes pass whole, while 4096 are already cut, although the result is 4096 bytes long
    // again.
    for (const Case c : {Case{4095, false}, Case{4096, true}, Case{10000, true}}) {
        std::string text;
        // Fills all but the last byte with a running alphabet, so a piece taken one byte off does
        // not match.
        for (size_t i = 0; text.size() + 1 < c.size; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        text += '\n';
        ASSERT_EQ(text.size(), c.size);
        writer->write(QBLogChannelId::QB, QBLogSeverityId::ERROR, text);
        std::string line = writer->lines().back();
        // "[eror] " is seven characters long; the text proper starts behind it.
        std::string body = line.substr(line.find("[eror] ") + 7);
        if (!c.cut) {
            EXPECT_EQ(body, text);
            continue;
        }
        // A head of 3951 bytes, a marker of 17 and a tail of 128 make 4096.
        ASSERT_EQ(body.size(), 4096u) << c.size;
        EXPECT_EQ(body.substr(0, 3951), text.substr(0, 3951));
        EXPECT_EQ(body.substr(3951, 17), "\n...truncated...\n");
        EXPECT_EQ(body.substr(3968), text.substr(text.size() - 128));
        EXPECT_EQ(body.back(), '\n');
    }
}

// A cut that would split a character keeps it whole on neither side: the head ends before it, the
// tail begins after it, and the line stays valid UTF-8 (a two-, three- and four-byte character
// across each cut).
TEST_F(QBLogWriterTest, LongTextsAreCutAtCharactersBoundaries) {
    auto writer = add("cutUtf8");
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
        SCOPED_TRACE(character.size());
        // The character runs across the head's end (it begins a byte before it) and across the
        // tail's start (it ends a byte after it).
        const std::string head = std::string(3950, 'h') + character;
        const std::string tail = character + std::string(127, 't');
        // The middle part takes even the two-byte case over the limit: 3952 + 500 + 129 = 4581
        // bytes.
        const std::string text = head + std::string(500, 'm') + tail;
        writer->write(QBLogChannelId::QB, QBLogSeverityId::ERROR, text);
        const std::string line = writer->lines().back();
        const std::string body = line.substr(line.find("[eror] ") + 7);
        EXPECT_TRUE(QBIsValidUtf8(body));
        EXPECT_LE(body.size(), 4096u);
        // Each side gives up its one byte of the split character, so the body has 3950 + 17 + 127
        // = 4094 bytes.
        EXPECT_EQ(body, std::string(3950, 'h') + "\n...truncated...\n" + std::string(127, 't'));
    }
}

TEST_F(QBLogWriterTest, DuplicateNameIsRefusedAndTheFirstWriterStays) {
    QBLogCapture capture;  // registers "testCapture"
    bool secondDestroyed = false;
    ASSERT_TRUE(QBLog::registerWriter(new LineWriter("fileWriter")));
    auto first = QBLog::getWriter("fileWriter");
    EXPECT_FALSE(QBLog::registerWriter(new LineWriter("fileWriter", &secondDestroyed)));
    // The refused writer is already destroyed when registerWriter() returns, so its caller must
    // not touch or delete it.
    EXPECT_TRUE(secondDestroyed);
    EXPECT_EQ(QBLog::getWriter("fileWriter"), first);
    EXPECT_TRUE(capture.contains(
        "Could not register new writer 'fileWriter', there already exists a writer with the same name!"));
    EXPECT_EQ(QBLog::getWriter("absent"), nullptr);
}

TEST_F(QBLogWriterTest, NoWriterDropsTheMessage) {
    QBLog::unregisterAllWriters();
    QBLOG(QB_NET, ERROR, "nobody hears this");
    auto late = add("late");
    EXPECT_TRUE(late->lines().empty());  // nothing held back for writers registered later
}

TEST_F(QBLogWriterTest, UnregisteredWriterFinishesTheLineInProgress) {
    bool destroyed = false;
    ASSERT_TRUE(QBLog::registerWriter(new LineWriter("slow", &destroyed)));
    // A weak pointer keeps the test from holding the writer alive; each lock() below holds it for
    // one statement only.
    std::weak_ptr<LineWriter> weak = std::static_pointer_cast<LineWriter>(QBLog::getWriter("slow"));
    weak.lock()->block();
    std::thread logger([] { QBLOG(QB_NET, ERROR, "in progress"); });
    // Makes sure the logging thread is inside writeRaw() before the writer is unregistered.
    weak.lock()->waitUntilEntered();
    QBLog::unregisterAllWriters();
    EXPECT_FALSE(destroyed);  // the log call still holds it
    weak.lock()->release();
    // The log call may be the last holder of the writer, so the flag is read only after its thread
    // has ended.
    logger.join();
    EXPECT_TRUE(destroyed);
}

TEST_F(QBLogWriterTest, ConcurrentStatementsGiveWholeLines) {
    auto writer = add("many");
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter, so text mixed in from another thread would be seen.
            const std::string filler(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // KEY_EVENTS has every severity in the default filter, so INFO lines get through.
                QBLOG(KEY_EVENTS, INFO, "thread ", t, " line ", i, " ", filler);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto lines = writer->lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        size_t at = line.find("thread ");
        ASSERT_NE(at, std::string::npos);
        // Reads one digit after the seven characters of "thread ", which works for up to ten
        // threads.
        const int t = line[at + 7] - '0';
        // The last 201 characters are the filler of 200 and the line feed.
        EXPECT_EQ(line.substr(line.size() - 201), std::string(200, static_cast<char>('a' + t)) + "\n");
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

TEST(QBLogDeathTest, NullWriterAborts) {
    EXPECT_EXIT(QBLog::registerWriter(nullptr), testing::ExitedWithCode(255), "");
}

TEST(QBLogPrefixTest, SourceBaseNamesAndMethodNames) {
    // Both kinds of slash separate, even mixed in one path, and a path that ends in one has an
    // empty base name.
    const char* paths[][2] = {
        {"/home/build/libqb/QBLog.cpp", "QBLog.cpp"},
        {".\\QBLog.cpp", "QBLog.cpp"},
        {"src\\net/QBData.cpp", "QBData.cpp"},
        {"QBLog.cpp", "QBLog.cpp"},
        {"dir/", ""},
    };
    for (const auto& p : paths) {
        EXPECT_STREQ(QBSourceFileBaseName(p[0]), p[1]) << p[0];
    }
    // Return type, parameters and lambda suffix go. Operators are the hard part: in "operator()()"
    // the first pair of brackets belongs to the name, and "operator bool" contains a space.
    const char* methods[][2] = {
        {"bool Foo::operator<(const Foo&) const", "Foo::operator<"},
        {"bool Foo::operator>(const Foo&) const", "Foo::operator>"},
        {"void Foo::operator()()", "Foo::operator()"},
        {"Foo::operator bool() const", "Foo::operator bool"},
        {"std::ostream& operator<<(std::ostream&, const Foo&)", "operator<<"},
        {"Foo::run()::<lambda()>", "Foo::run"},
        {"static void QBLog::ChannelConfig::logLogFilter() const", "QBLog::ChannelConfig::logLogFilter"},
    };
    for (const auto& m : methods) {
        EXPECT_EQ(QBLog::methodName(m[0]), m[1]) << m[0];
    }
}

TEST(QBSplitTextIntoBlocksTest, CutsAtLineFeedsAndNumbersTheBlocks) {
    // The old entry must vanish even when the text gives no blocks.
    std::vector<std::string> blocks{"stale"};
    QBSplitTextIntoBlocks("", blocks);
    EXPECT_TRUE(blocks.empty());

    QBSplitTextIntoBlocks("one line\n", blocks);
    EXPECT_EQ(blocks, std::vector<std::string>{"one line"});

    QBSplitTextIntoBlocks(std::string(3996, 'x'), blocks);
    EXPECT_EQ(blocks, std::vector<std::string>{std::string(3996, 'x')});

    // One character more than fits makes two blocks. Headers appear only with several blocks and
    // are not counted in the 3996.
    QBSplitTextIntoBlocks(std::string(3997, 'x'), blocks);
    EXPECT_EQ(blocks, (std::vector<std::string>{"BLOCK #1/2:\n" + std::string(3996, 'x'), "BLOCK #2/2:\nx"}));

    // The only line feed is at the very start, so the first block is empty and the line feed is
    // dropped.
    QBSplitTextIntoBlocks("\n" + std::string(3996, 'y'), blocks);
    EXPECT_EQ(blocks, (std::vector<std::string>{"BLOCK #1/2:\n", "BLOCK #2/2:\n" + std::string(3996, 'y')}));

    // The last line feed within the first 3996 characters ends the block.
    const std::string text =
        std::string(3000, 'a') + "\n" + std::string(1500, 'b') + "\n" + std::string(10, 'c');
    // The line feed at index 3000 is the only one in reach, as the next is at 4501. The remaining
    // 1511 characters fit in one block, so the line feed inside them stays.
    QBSplitTextIntoBlocks(text, blocks);
    EXPECT_EQ(blocks, (std::vector<std::string>{
                          "BLOCK #1/2:\n" + std::string(3000, 'a'),
                          "BLOCK #2/2:\n" + std::string(1500, 'b') + "\n" + std::string(10, 'c')}));
}

TEST(QBSplitTextIntoBlocksTest, CutsAtLineFeedsWithinTheBlockSize) {
    struct Case {
        std::string text;
        std::vector<std::string> blocks;
    };
    const std::string full(3996, 'a');
    // A line feed at index 3995 is the last one in reach and is dropped at the cut; at index 3996
    // it is out of reach, so the block ends at full size and the next begins with the line feed. A
    // two-byte character at 3995 would end at 3997, so it moves to the second block whole.
    const Case cases[] = {
        {"", {}},
        {"short\n", {"short"}},
        {full, {full}},
        {full + "b", {"BLOCK #1/2:\n" + full, "BLOCK #2/2:\nb"}},
        {"\n" + full, {"BLOCK #1/2:\n", "BLOCK #2/2:\n" + full}},
        {std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\n",
         {"BLOCK #1/2:\n" + std::string(3000, 'a'), "BLOCK #2/2:\n" + std::string(3000, 'b')}},
        {std::string(3995, 'a') + "\n" + "c", {"BLOCK #1/2:\n" + std::string(3995, 'a'), "BLOCK #2/2:\nc"}},
        {std::string(3996, 'a') + "\n" + "c", {"BLOCK #1/2:\n" + full, "BLOCK #2/2:\n\nc"}},
        // Without a line feed, a block ends before a character that the block size would split.
        {std::string(3995, 'a') + "\xC3\xA9z",
         {"BLOCK #1/2:\n" + std::string(3995, 'a'), "BLOCK #2/2:\n\xC3\xA9z"}},
        {std::string(3994, 'a') + "\xF0\x9D\x84\x9Ez",
         {"BLOCK #1/2:\n" + std::string(3994, 'a'), "BLOCK #2/2:\n\xF0\x9D\x84\x9Ez"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> blocks{"stale"};
        QBSplitTextIntoBlocks(c.text, blocks);
        // Prints the size to tell the cases apart.
        EXPECT_EQ(blocks, c.blocks) << c.text.size();
    }
}

}  // namespace
