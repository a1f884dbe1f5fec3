#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PlatformFdIo.h"
#include "QBTestDirFixture.h"

namespace {

constexpr int kInterruptSignal = SIGURG;

std::atomic<int> g_interrupts{0};

void countInterrupt(int) {
    g_interrupts.fetch_add(1);
}

// A pipe whose ends close with it.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// A call made on a thread of its own, which the test interrupts with a signal whose handler does
// not restart calls: each time the thread sleeps in the call, the signal makes that read or write
// return EINTR, or a short count when some bytes had moved.
class InterruptedCall {
public:
    template <typename Call>
    explicit InterruptedCall(Call call) {
        struct sigaction action {};
        action.sa_handler = countInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        ::sigaction(kInterruptSignal, &action, &m_previous);
        m_thread = std::thread([this, call] {
            m_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            call();
            m_done.store(true);
        });
    }
    ~InterruptedCall() {
        finish();
        ::sigaction(kInterruptSignal, &m_previous, nullptr);
    }
    InterruptedCall(const InterruptedCall&) = delete;
    InterruptedCall& operator=(const InterruptedCall&) = delete;

    // Waits until the call sleeps (or has ended) and signals it; false when it ended.
    bool interruptWhenBlocked() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_done.load() && std::chrono::steady_clock::now() < deadline) {
            if (_sleeping()) {
                ::pthread_kill(m_thread.native_handle(), kInterruptSignal);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    void finish() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    bool _sleeping() const {
        const pid_t tid = m_tid.load();
        if (tid == 0) {
            return false;
        }
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name = stat.rfind(") ");
        return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
    }

    struct sigaction m_previous {};
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

class PlatformFdIoTest : public QBTestDirFixture {
protected:
    // A file holding the bytes, open with the flags.
    int file(const std::string& name, const std::string& bytes, int flags) {
        std::ofstream(at(name), std::ios::binary) << bytes;
        return ::open(at(name).c_str(), flags | O_CLOEXEC);
    }
    std::string contentOf(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Bytes that come in pieces, with the reader interrupted while it waits before and between them:
// the read goes on to the count asked for, or to the end of the file (errno 0 there).
TEST_F(PlatformFdIoTest, ReadAllGoesOnThroughShortReadsAndInterruptionsToTheCountOrTheEnd) {
    for (const size_t asked : {size_t{6}, size_t{10}, size_t{64}}) {
        SCOPED_TRACE(asked);
        Pipe pipe;
        ASSERT_GE(pipe.read, 0);
        std::string got(asked, '\0');
        size_t count = 0;
        int error = -1;
        const int before = g_interrupts.load();
        InterruptedCall reader([&] {
            count = PlatformFdReadAll(pipe.read, got.data(), asked);
            error = errno;
        });
        for (const char* piece : {"abc", "defg", "hij"}) {
            if (reader.interruptWhenBlocked()) {
                reader.interruptWhenBlocked();  // once more after the first was handled
            }
            ASSERT_EQ(::write(pipe.write, piece, std::char_traits<char>::length(piece)),
                      static_cast<ssize_t>(std::char_traits<char>::length(piece)));
        }
        pipe.closeWrite();
        reader.finish();
        const std::string sent = "abcdefghij";
        EXPECT_EQ(count, std::min(asked, sent.size()));
        EXPECT_EQ(got.substr(0, count), sent.substr(0, count));
        if (asked > sent.size()) {
            EXPECT_EQ(error, 0);  // the end of the file
        }
        EXPECT_GE(g_interrupts.load() - before, 2);
    }
}

// A megabyte through a pipe that a slow reader drains while the writer is interrupted each time
// it waits: short writes and EINTR, and every byte arrives once, in order.
TEST_F(PlatformFdIoTest, WriteAllGoesOnThroughShortWritesAndInterruptions) {
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    const std::string sent = pattern(1 << 20);
    bool written = false;
    const int before = g_interrupts.load();
    InterruptedCall writer([&] {
        written = PlatformFdWriteAll(pipe.write, sent.data(), sent.size());
        pipe.closeWrite();
    });
    std::string received;
    char block[40000];
    for (;;) {
        // The first cuts a write short, the second meets the next one before it wrote anything.
        if (writer.interruptWhenBlocked()) {
            writer.interruptWhenBlocked();
        }
        const ssize_t n = ::read(pipe.read, block, sizeof block);
        if (n <= 0) {
            break;
        }
        received.append(block, static_cast<size_t>(n));
    }
    writer.finish();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    EXPECT_GE(g_interrupts.load() - before, 2);
}

// The positional read leaves the position alone and stops at the end of the file; failures
// report their errno and the count read before them.
TEST_F(PlatformFdIoTest, ReadsAndWritesReportTheEndAndTheirFailures) {
    const std::string content = pattern(5000);
    const int fd = file("data", content, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    std::string got(6000, '\0');
    errno = EINVAL;
    EXPECT_EQ(PlatformFdReadAllAt(fd, got.data(), 100, 4000), 100u);
    EXPECT_EQ(got.substr(0, 100), content.substr(4000, 100));
    EXPECT_EQ(PlatformFdReadAllAt(fd, got.data(), 6000, 4000), 1000u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(got.substr(0, 1000), content.substr(4000));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
    EXPECT_EQ(PlatformFdReadAll(fd, got.data(), 6000), 4990u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(got.substr(0, 4990), content.substr(10));
    EXPECT_EQ(PlatformFdReadAll(fd, got.data(), 0), 0u);

    const int writeOnly = file("out", "", O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    const struct {
        const char* label;
        std::function<bool()> call;
        int error;
    } failures[] = {
        {"read of a write-only file", [&] { return PlatformFdReadAll(writeOnly, got.data(), 10) == 0; }, EBADF},
        {"positional read of a pipe", [&] { return PlatformFdReadAllAt(pipe.read, got.data(), 10, 0) == 0; },
         ESPIPE},
        {"write to a read-only file", [&] { return !PlatformFdWriteAll(fd, "x", 1); }, EBADF},
        {"write to a full device", [&] { return !PlatformFdWriteAll(full, content.data(), content.size()); },
         ENOSPC},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(contentOf("data"), content);
    ::close(fd);
    ::close(writeOnly);
    ::close(full);
}

// The copy takes what is left from the source's position, over several blocks and a last short
// one, from a file or from a pipe fed in pieces; a failed read or write is reported with its errno.
TEST_F(PlatformFdIoTest, CopyTakesTheRestOfTheSourceOrReportsTheFailure) {
    const std::string content = pattern(3 * 65536 + 1234);
    const int source = file("source", content, O_RDONLY);
    ASSERT_GE(source, 0);
    ASSERT_EQ(::lseek(source, 1000, SEEK_SET), 1000);
    const int target = file("target", "", O_WRONLY);
    ASSERT_GE(target, 0);
    EXPECT_TRUE(PlatformFdCopy(source, target));
    EXPECT_TRUE(contentOf("target") == content.substr(1000));
    EXPECT_TRUE(PlatformFdCopy(source, target));  // nothing is left to copy
    EXPECT_EQ(contentOf("target").size(), content.size() - 1000);
    ::close(target);

    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    // Room for all of it: a copy that stops early fails the test instead of holding up the feed.
    ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 1 << 20), static_cast<int>(content.size()));
    const int fromPipe = file("from-pipe", "", O_WRONLY);
    ASSERT_GE(fromPipe, 0);
    bool copied = false;
    InterruptedCall copier([&] { copied = PlatformFdCopy(pipe.read, fromPipe); });
    for (size_t at = 0; at < content.size(); at += 50000) {
        copier.interruptWhenBlocked();
        const std::string piece = content.substr(at, 50000);
        ASSERT_EQ(::write(pipe.write, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    pipe.closeWrite();
    copier.finish();
    EXPECT_TRUE(copied);
    EXPECT_TRUE(contentOf("from-pipe") == content);
    ::close(fromPipe);

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::lseek(source, 0, SEEK_SET), 0);
    errno = 0;
    EXPECT_FALSE(PlatformFdCopy(source, full));
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_FALSE(PlatformFdCopy(full, source));
    EXPECT_EQ(errno, EBADF);
    ::close(full);
    ::close(source);
}

// A bounded copy takes no more than its bound from the source's position, whatever lies behind it
// (the rest stays to be read), and all there is when the source ends first: the count it took.
TEST_F(PlatformFdIoTest, ABoundedCopyStopsAtItsBound) {
    const std::string content = pattern(2 * 65536 + 1234);
    const int64_t whole = static_cast<int64_t>(content.size());
    const struct {
        int64_t limit;
        int64_t copied;
    } cases[] = {
        {0, 0},         {1000, 1000},       {65536, 65536},     {65536 + 5, 65536 + 5},
        {whole, whole}, {whole + 1, whole}, {INT64_MAX, whole},
    };
    const int source = file("bounded-source", content, O_RDONLY);
    ASSERT_GE(source, 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string name = "bounded-" + std::to_string(++n);
        const int target = file(name, "", O_WRONLY);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::lseek(source, 0, SEEK_SET), 0);
        EXPECT_EQ(PlatformFdCopyAtMost(source, target, c.limit), c.copied);
        EXPECT_EQ(::lseek(source, 0, SEEK_CUR), c.copied) << "read beyond the bound";
        EXPECT_TRUE(contentOf(name) == content.substr(0, static_cast<size_t>(c.copied)));
        ::close(target);
    }
    ::close(source);
}

}  // namespace
