/*
 * Runs the QBFile functions on real files in a temporary directory made anew for each fixture
 * test, and on failures that a real disk does not give on request. For the latter a
 * PlatformFsOverride puts a FakeFs between the functions and the system; it counts calls, passes
 * them on to PlatformFs, or fails them with a chosen errno. Each fake is declared before its
 * override and so outlives it. Results are checked with the standard library or direct system
 * calls where possible, and log texts through a QBLogCapture that has to exist before the call
 * under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFs.h"
#include "QBFile.h"
#include "QBLogCapture.h"
#include "QBPlatformSystemRoots.h"

namespace {

namespace fs = std::filesystem;

// Owns one new directory and removes it with all its content at the end of its life. If it could
// not be created the path stays empty, which ok() reports and the destructor takes as nothing to
// remove.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr) {
        std::string root = base != nullptr ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string pattern = root + "/qbfile-XXXXXX";
        // mkdtemp replaces the X letters in place, so it needs a writable buffer, and the pattern
        // holds the real name only after success.
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempDir() {
        if (!m_path.empty()) {
            // The error_code form reports a failed removal without throwing filesystem_error; an
            // exception leaving a destructor would end the whole test program.
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
    }
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Reads without QBFile, so that the code under test does not confirm itself. A file that cannot be
// opened gives an empty string, just as an empty file does.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// chmod sets the exact bits, whereas the mode of a newly created file is cut by the umask. A
// failed ASSERT leaves only this helper, not the test that called it.
void writeWithMode(const std::string& path, mode_t mode) {
    writeAll(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Gives a, h, o, v, c and so on, repeating after 26 letters. Since 4096 = 157 * 26 + 14,
// neighbouring blocks of 4096 bytes differ, and a block that is lost, doubled or swapped shows up
// in a comparison.
std::string patterned(size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return text;
}

// A stdio stream whose reads give `good` bytes and then fail, or whose writes fail.
struct FaultyStream {
    // Bytes handed out before reads start to fail with EIO; 0 makes the first read fail.
    size_t good = 0;
    size_t delivered = 0;

    // Gives at most what is left of the good bytes, so the failure comes on the call after the
    // last of them. With 5000 good bytes and requests of 4096, the calls return 4096, 904 and then
    // -1.
    static ssize_t read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<FaultyStream*>(cookie);
        if (self->delivered >= self->good) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min(size, self->good - self->delivered);
        std::memset(buffer, 'x', n);
        self->delivered += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t write(void*, const char*, size_t) {
        errno = ENOSPC;
        return -1;
    }
    // The stream owns its cookie, and fclose ends up here; a stream that is not closed leaks it.
    static int close(void* cookie) {
        delete static_cast<FaultyStream*>(cookie);
        return 0;
    }
    static FILE* open(size_t goodBytes, const char* mode) {
        auto* cookie = new FaultyStream;
        cookie->good = goodBytes;
        // The null entry is the seek function, so this stream cannot be positioned and its length
        // cannot be found by seeking to the end.
        cookie_io_functions_t functions{&FaultyStream::read, &FaultyStream::write, nullptr,
                                        &FaultyStream::close};
        return ::fopencookie(cookie, mode, functions);
    }
};

// The real file system, with calls counted and single calls made to fail on demand.
class FakeFs : public PlatformFs {
public:
    // Raised in each override before a failure is chosen, so calls that are made to fail count
    // too.
    int calls = 0;
    // For this and the other errno fields, 0 lets the call through; another value fails each such
    // call until the field is changed, not just the next one.
    int statErrno = 0;
    int renameErrno = 0;
    int unlinkErrno = 0;
    int canWriteErrno = 0;
    bool faultyStreams = false;
    size_t faultyGoodBytes = 0;
    int unlinkCalls = 0;
    int copyCalls = 0;

    // A faulty stream ignores the path: nothing is opened or created on disk, and only the mode is
    // taken over.
    FILE* openStream(const char* path, const char* mode) override {
        ++calls;
        if (faultyStreams) {
            return FaultyStream::open(faultyGoodBytes, mode);
        }
        return PlatformFs::openStream(path, mode);
    }
    int stat(const char* path, struct stat* out) override {
        ++calls;
        return fail(statErrno) ? -1 : PlatformFs::stat(path, out);
    }
    // Counted, but not steered by statErrno, which acts on stat alone.
    int lstat(const char* path, struct stat* out) override {
        ++calls;
        return PlatformFs::lstat(path, out);
    }
    int rename(const char* from, const char* to) override {
        ++calls;
        return fail(renameErrno) ? -1 : PlatformFs::rename(from, to);
    }
    int unlink(const char* path) override {
        ++calls;
        ++unlinkCalls;
        return fail(unlinkErrno) ? -1 : PlatformFs::unlink(path);
    }
    int setLength(const char* path, int64_t length) override {
        ++calls;
        return PlatformFs::setLength(path, length);
    }
    int copyFile(const char* from, const char* to, bool durable) override {
        ++calls;
        ++copyCalls;
        return PlatformFs::copyFile(from, to, durable);
    }
    int diskSpace(const char* path, int64_t* freeBytes, int64_t* totalBytes) override {
        ++calls;
        return PlatformFs::diskSpace(path, freeBytes, totalBytes);
    }
    int canWrite(const char* path) override {
        ++calls;
        return fail(canWriteErrno) ? -1 : PlatformFs::canWrite(path);
    }

private:
    // Sets errno and tells the override to return -1, which is how a system call reports failure.
    // Code 0 leaves errno as it was.
    static bool fail(int code) {
        if (code == 0) {
            return false;
        }
        errno = code;
        return true;
    }
};

class QBFileTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running. With an empty directory path, dir /
    // "f" would be "/f" and the tests would work in the root directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    TempDir dir;
};

TEST_F(QBFileTest, LoadReturnsWholeFilesAroundTheBlockSize) {
    // No bytes, one byte, 4096 and its two neighbours, two full blocks, and 3 * 4096 + 1 = 12289:
    // the lengths at which a block loop may drop or repeat its last part.
    for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 12289u}) {
        SCOPED_TRACE(size);
        const std::string path = dir / "f.bin";
        const std::string content = patterned(size);
        writeAll(path, content);
        // Old content in the output must be replaced, not appended to; for size 0 it has to be
        // cleared.
        std::string loaded = "stale";
        ASSERT_TRUE(QBFileLoad(path, loaded));
        EXPECT_EQ(loaded, content);
    }
}

TEST_F(QBFileTest, LoadFailsOnReadErrorInsteadOfReturningPart) {
    // Failure on the first read, after exactly 4096 bytes, and at a length that is no multiple of
    // it. In the last two cases some data has already arrived, yet none of it may reach the
    // caller.
    for (size_t goodBytes : {0u, 4096u, 5000u}) {
        SCOPED_TRACE(goodBytes);
        writeAll(dir / "f.bin", "x");
        FakeFs fake;
        fake.faultyStreams = true;
        fake.faultyGoodBytes = goodBytes;
        PlatformFsOverride use(fake);
        QBLogCapture capture;
        std::string loaded;
        EXPECT_FALSE(QBFileLoad(dir / "f.bin", loaded));
        EXPECT_TRUE(loaded.empty());
        EXPECT_TRUE(capture.contains("Couldn't read file '"));
    }
}

TEST_F(QBFileTest, LoadOfMissingFileOrDirectoryFails) {
    std::string loaded;
    EXPECT_FALSE(QBFileLoad(dir / "missing", loaded));
    // On Linux a directory can be opened for reading and only the read fails, so checking the open
    // alone would not be enough.
    EXPECT_FALSE(QBFileLoad(dir.path(), loaded));
    // An empty path is an ordinary failure for loading, while the death test at the end shows
    // other functions ending the process on one.
    EXPECT_FALSE(QBFileLoad("", loaded));
}

TEST_F(QBFileTest, SaveTruncatesAndCreatesReadableFiles) {
    const std::string path = dir / "s.txt";
    writeAll(path, "a much longer old content");
    // The umask belongs to the whole process, so it is fixed just for this creation and then put
    // back. It turns a requested 0666 into the 0644 expected below.
    const mode_t previous = ::umask(022);
    ASSERT_TRUE(QBFileSave(dir / "new.txt", std::string("fresh")));
    ::umask(previous);
    ASSERT_TRUE(QBFileSave(path, std::string("new")));
    EXPECT_EQ(readAll(path), "new");
    struct stat st;
    ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Length 0 through the pointer form still has to truncate the file, which holds "new" at this
    // point.
    ASSERT_TRUE(QBFileSave(path, "", 0));
    EXPECT_EQ(readAll(path), "");
    EXPECT_FALSE(QBFileSave(dir / "no/such/dir/f", std::string("x")));
}

TEST_F(QBFileTest, SaveReportsWriteThatFailsWhenFlushed) {
    // The bytes fit the stream's buffer, so only the close finds out that they cannot be written.
    FakeFs fake;
    fake.faultyStreams = true;
    PlatformFsOverride use(fake);
    EXPECT_FALSE(QBFileSave(dir / "f", std::string("small")));
}

TEST_F(QBFileTest, AppendAddsAndCreates) {
    const std::string path = dir / "journal";
    QBFileAppend(path, "ab", 2);
    QBFileAppend(path, "cd", 2);
    EXPECT_EQ(readAll(path), "abcd");

    QBLogCapture capture;
    // The failure is looked for in the log, and the missing parent folder must not be created on
    // the way.
    QBFileAppend(dir / "missing/journal", "ab", 2);
    EXPECT_TRUE(capture.contains("Expected condition false. (fp)"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A file of this user's that others may read or write is made 0600; one that is private already
// is left as it is. What stands at the name and is not such a file is never touched, whatever it
// leads to: a link (to a file of root's), a FIFO (no open waits for its other end), a second name
// of another file, another account's file.
TEST_F(QBFileTest, MakePrivateTakesOnlyThisUsersOwnFile) {
    writeAll(dir / "target", "root's");
    ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
    const struct passwd* nobody = ::getpwnam("nobody");
    // Giving a file away needs root. Without it the last case stays an ordinary 0644 file of this
    // user's, and its expected values switch to those of a file that is made private.
    const bool asRoot = ::geteuid() == 0 && nobody != nullptr;
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool made;
        int error;
        // The mode the file had before it was changed, or -1 when nothing was changed, which
        // covers files already private, missing names and refusals.
        int changedFrom;
        mode_t after;
    } cases[] = {
        {"open", [](const std::string& p) { writeWithMode(p, 0644); }, true, 0, 0644, 0600},
        {"writable", [](const std::string& p) { writeWithMode(p, 0666); }, true, 0, 0666, 0600},
        {"private", [](const std::string& p) { writeWithMode(p, 0600); }, true, 0, -1, 0600},
        {"missing", [](const std::string&) {}, true, 0, -1, 0},
        {"link", [&](const std::string& p) { fs::create_symlink(dir / "target", p); }, false, ELOOP, -1, 0},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, false, EINVAL, -1, 0644},
        {"second name", [&](const std::string& p) { fs::create_hard_link(dir / "target", p); }, false, EMLINK,
         -1, 0644},
        {"another account's",
         [&](const std::string& p) {
             writeWithMode(p, 0644);
             if (asRoot) {
                 ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             }
         },
         !asRoot, asRoot ? EPERM : 0, asRoot ? -1 : 0644, asRoot ? 0644u : 0600u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        c.make(path);
        // No case expects 7, so an output that the call leaves unwritten is noticed.
        int changedFrom = 7;
        errno = 0;
        EXPECT_EQ(QBFileMakePrivate(path, changedFrom), c.made);
        if (!c.made) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(changedFrom, c.changedFrom);
        struct stat st {};
        // lstat looks at the name itself, and a link is skipped because its own mode says nothing.
        // For the missing name lstat fails, unless the call created a file, whose mode would then
        // be held against 0.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 0777, c.after);
        }
    }
    struct stat st {};
    // Looked at after the loop, since both the link and the second name lead to this file and
    // either could have changed it.
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a file of root's reached through a link or a second name";
}

// Every function refuses these paths before the file system is asked anything.
TEST_F(QBFileTest, UnusablePathsFailBeforeAnySystemCall) {
    const std::string longName(300, 'a');
    // The NUL case passes its length, because a string built from the bare literal would end after
    // "a". The last path is plain ASCII, one unit per letter, and is one unit over the limit of
    // 259.
    const struct {
        const char* label;
        std::string path;
    } cases[] = {
        {"NUL inside", dir / std::string("a\0b", 3)}, {"invalid UTF-8", dir / "bad\xff\xfe"},
        {"lone continuation byte", dir / "bad\x80"},  {"encoded surrogate", dir / "bad\xed\xa0\x80"},
        {"260 UTF-16 units", std::string(260, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fake for each case starts the call count at 0, which the last check of the loop
        // relies on.
        FakeFs fake;
        PlatformFsOverride use(fake);
        QBLogCapture capture;
        std::string loaded;
        int64_t freeBytes = 0;
        int64_t totalBytes = 0;
        EXPECT_EQ(QBFileOpen(c.path, "wb"), nullptr);
        EXPECT_TRUE(capture.contains("Failed to open file due to unicode path conversion error."));
        EXPECT_FALSE(QBFileExists(c.path));
        EXPECT_TRUE(capture.contains("Conversion to UTF16 failed."));
        EXPECT_FALSE(QBFileSave(c.path, std::string("x")));
        EXPECT_FALSE(QBFileLoad(c.path, loaded));
        QBFileAppend(c.path, "x", 1);
        EXPECT_FALSE(QBFileDelete(c.path));
        // Move has two paths to check, so the bad one is tried in each place with a usable one
        // beside it.
        EXPECT_FALSE(QBFileMove(c.path, dir / "to"));
        EXPECT_FALSE(QBFileMove(dir / "from", c.path));
        EXPECT_FALSE(QBFileCopy(c.path, dir / "to"));
        EXPECT_FALSE(QBFileSetLength(c.path, 10));
        EXPECT_FALSE(QBFileSetHidden(c.path, true));
        EXPECT_FALSE(QBFileCanWrite(c.path));
        EXPECT_FALSE(QBFileGetFreeSpace(c.path, freeBytes, totalBytes));
        // Size has no separate failure value; a refused path reads as 0, like an empty file.
        EXPECT_EQ(QBFileSize(c.path), 0);
        EXPECT_EQ(fake.calls, 0);
    }
    EXPECT_EQ(QBFileOpen(dir / "f", std::string(64, 'w')), nullptr);  // mode over 63 units
}

// With a directory under /tmp the prefix has 19 characters, so the fill is 230 letters. Ten
// two-byte letters make the name 240 units or 250 bytes, and the path 259 units or 269 bytes; a
// limit counted in bytes would refuse it.
TEST_F(QBFileTest, PathLengthLimitIs259Units) {
    // Built from a multi-byte letter so that units, not bytes, are what counts.
    const std::string prefix = dir.path() + "/";
    ASSERT_LT(prefix.size(), 100u);
    // 259 units in all; the name stays under the file system's 255-byte limit for one name.
    const std::string fill = std::string(259 - prefix.size() - 10, 'n');
    std::string name259 = fill;
    for (int i = 0; i < 10; ++i) {
        name259 += "\xc3\xa9";  // é: two bytes, one unit
    }
    const std::string path259 = prefix + name259;
    EXPECT_TRUE(QBFileSave(path259, std::string("ok")));
    EXPECT_TRUE(QBFileExists(path259));
    // One more letter gives 260 units. The check after it drops the last two-byte letter and adds
    // a character of two units: 259 - 1 + 2 = 260 again.
    EXPECT_FALSE(QBFileSave(path259 + "x", std::string("no")));
    // A character outside the basic plane needs two units.
    EXPECT_FALSE(
        QBFileSave(prefix + name259.substr(0, name259.size() - 2) + "\xf0\x9f\x98\x80", std::string("no")));
}

TEST_F(QBFileTest, ExistsIsTrueOnlyForRegularFiles) {
    writeAll(dir / "f", "x");
    EXPECT_TRUE(QBFileExists(dir / "f"));
    EXPECT_FALSE(QBFileExists(dir / "missing"));
    EXPECT_FALSE(QBFileExists(dir.path()));
}

TEST_F(QBFileTest, MoveReplacesAnExistingTarget) {
    writeAll(dir / "from", "new content");
    writeAll(dir / "to", "old");
    EXPECT_TRUE(QBFileMove(dir / "from", dir / "to"));
    EXPECT_EQ(readAll(dir / "to"), "new content");
    EXPECT_FALSE(fs::exists(dir / "from"));

    QBLogCapture capture;
    // The first move took the source away, so the same call now has to fail and must leave the
    // target as it is.
    EXPECT_FALSE(QBFileMove(dir / "from", dir / "to"));
    EXPECT_TRUE(capture.contains("Couldn't move file from '"));
    EXPECT_TRUE(capture.contains("No such file or directory]"));
    EXPECT_EQ(readAll(dir / "to"), "new content");
}

TEST_F(QBFileTest, MoveAcrossFileSystemsCopiesThenRemoves) {
    // Driven through a rename that reports another file system.
    const std::string content = patterned(100000);
    writeAll(dir / "from", content);
    writeAll(dir / "to", "old");
    FakeFs fake;
    // EXDEV is what rename reports between file systems, and here it leads the move into copying
    // and then removing the source.
    fake.renameErrno = EXDEV;
    {
        PlatformFsOverride use(fake);
        EXPECT_TRUE(QBFileMove(dir / "from", dir / "to"));
    }
    EXPECT_EQ(fake.copyCalls, 1);
    EXPECT_EQ(readAll(dir / "to"), content);
    EXPECT_FALSE(fs::exists(dir / "from"));
    // One entry is left, the target, so the copy leaves no helper file behind in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(QBFileTest, MoveAcrossFileSystemsKeepsSourceWhenCopyFails) {
    writeAll(dir / "from", "precious");
    FakeFs fake;
    fake.renameErrno = EXDEV;
    PlatformFsOverride use(fake);
    EXPECT_FALSE(QBFileMove(dir / "from", dir / "no/such/dir/to"));
    // No unlink at all was asked for, which is stronger than finding the source still there.
    EXPECT_EQ(fake.unlinkCalls, 0);
    EXPECT_EQ(readAll(dir / "from"), "precious");
}

TEST_F(QBFileTest, MoveBetweenRealFileSystems) {
    TempDir other("/dev/shm");
    // Differing device numbers mean that a plain rename cannot work here. On a single file system
    // it would succeed, and the copying would go untested.
    struct stat a;
    struct stat b;
    if (!other.ok() || ::stat(dir.path().c_str(), &a) != 0 || ::stat(other.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
        GTEST_SKIP() << "needs a second file system at /dev/shm";
    }
    const std::string content = patterned(70000);
    writeAll(dir / "from", content);
    writeAll(other / "to", "old");
    // With a usual umask neither a new file nor the old target has mode 0600, so finding it at the
    // end shows that it came from the source.
    ASSERT_EQ(::chmod((dir / "from").c_str(), 0600), 0);
    EXPECT_TRUE(QBFileMove(dir / "from", other / "to"));
    EXPECT_EQ(readAll(other / "to"), content);
    EXPECT_FALSE(fs::exists(dir / "from"));
    struct stat moved;
    ASSERT_EQ(::stat((other / "to").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mode & 0777, 0600u);
}

TEST_F(QBFileTest, CopyReplacesTargetAndKeepsSource) {
    writeAll(dir / "from", "copy me");
    writeAll(dir / "to", "old old old");
    EXPECT_TRUE(QBFileCopy(dir / "from", dir / "to"));
    EXPECT_EQ(readAll(dir / "to"), "copy me");
    EXPECT_EQ(readAll(dir / "from"), "copy me");

    QBLogCapture capture;
    // A missing source must be noticed before the target is truncated, or the old copy would be
    // lost.
    EXPECT_FALSE(QBFileCopy(dir / "missing", dir / "to"));
    EXPECT_TRUE(capture.contains("Couldn't copy file from '"));
    EXPECT_EQ(readAll(dir / "to"), "copy me");
}

// The result tells whether a file is still there, not whether one was removed: a missing name, a
// path below a file and a directory all give true without an unlink. When stat fails for another
// reason the question stays open, and the answer is false.
TEST_F(QBFileTest, DeleteIsTrueOnlyWhenNoFileRemains) {
    writeAll(dir / "f", "x");
    fs::create_directory(dir / "d");
    const struct {
        const char* label;
        std::string path;
        int statErrno;
        int unlinkErrno;
        bool expected;
        bool fileRemains;
    } cases[] = {
        {"existing file", dir / "f", 0, 0, true, false},
        {"no file there", dir / "missing", 0, 0, true, false},
        {"below a file", dir / "f/below", 0, 0, true, false},
        {"directory", dir / "d", 0, 0, true, false},
        {"stat refused", dir / "f", EACCES, 0, false, true},
        {"stat I/O error", dir / "f", EIO, 0, false, true},
        {"unlink refused", dir / "f", 0, EPERM, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written again each round, because the first case deletes it and the later ones need it.
        writeAll(dir / "f", "x");
        FakeFs fake;
        fake.statErrno = c.statErrno;
        fake.unlinkErrno = c.unlinkErrno;
        PlatformFsOverride use(fake);
        QBLogCapture capture;
        EXPECT_EQ(QBFileDelete(c.path), c.expected);
        // std::filesystem does not go through the fake, so this sees the real state. The file may
        // be gone only when the case is aimed at it and expects success.
        EXPECT_EQ(fs::exists(dir / "f"), c.fileRemains || c.path != dir / "f");
        if (c.unlinkErrno != 0) {
            EXPECT_TRUE(capture.contains("Failed to remove file '"));
        }
        if (c.statErrno != 0 || c.path != dir / "f") {
            EXPECT_EQ(fake.unlinkCalls, 0);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST_F(QBFileTest, SetLengthExtendsAndCutsButCreatesNothing) {
    const std::string path = dir / "part";
    // Cleared first, so that the ENOENT below must come from this call and not from an older
    // failure.
    errno = 0;
    EXPECT_FALSE(QBFileSetLength(path, 5000));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(path));
    writeAll(path, "");
    ASSERT_TRUE(QBFileSetLength(path, 5000));
    // The added part reads as zero bytes.
    EXPECT_EQ(readAll(path), std::string(5000, '\0'));
    writeAll(path, "abcdef");
    ASSERT_TRUE(QBFileSetLength(path, 3));
    EXPECT_EQ(readAll(path), "abc");
    ASSERT_TRUE(QBFileSetLength(path, 0));
    EXPECT_EQ(QBFileSize(path), 0);
    EXPECT_FALSE(QBFileSetLength(path, -1));
    EXPECT_FALSE(QBFileSetLength(dir / "no/dir/part", 10));
}

TEST_F(QBFileTest, SetLengthDoesNotAllocateTheExtension) {
    const std::string path = dir / "sparse";
    // 256 MiB, of which less than a sixteenth, 16 MiB, may really be taken up on disk.
    const int64_t length = int64_t{256} << 20;
    writeAll(path, "");
    ASSERT_TRUE(QBFileSetLength(path, length));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, length);
    // st_blocks counts units of 512 bytes on Linux, whatever block size the file system uses.
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, length / 16);
}

TEST_F(QBFileTest, SetHiddenLeavesTheFileAlone) {
    writeAll(dir / "f", "content");
    EXPECT_TRUE(QBFileSetHidden(dir / "f", true));
    EXPECT_TRUE(QBFileSetHidden(dir / "f", false));
    EXPECT_EQ(readAll(dir / "f"), "content");
    // Hiding must not rename the file or put a marker beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Nothing is looked at either (the path may lie where only a user's account may look).
    EXPECT_TRUE(QBFileSetHidden(dir / "missing", true));
}

TEST_F(QBFileTest, SizeAndTimes) {
    writeAll(dir / "f", "12345");
    // Access time comes first, modification time second; two different values reveal a mix-up.
    // They are set after the write, which would move the modification time on.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(QBFileSize(dir / "f"), 5);
    EXPECT_EQ(QBFileATime(dir / "f"), 1000000000);
    EXPECT_EQ(QBFileMTime(dir / "f"), 1200000000);
    EXPECT_EQ(QBFileSize(dir / "missing"), 0);
    EXPECT_EQ(QBFileMTime(dir / "missing"), 0);
}

TEST_F(QBFileTest, FreeSpaceOfTheVolume) {
    // Both start at -1, which fails the checks below if the call reports success without filling
    // them in.
    int64_t freeBytes = -1;
    int64_t totalBytes = -1;
    ASSERT_TRUE(QBFileGetFreeSpace(dir.path(), freeBytes, totalBytes));
    EXPECT_GT(totalBytes, 0);
    EXPECT_GE(freeBytes, 0);
    EXPECT_LE(freeBytes, totalBytes);
    EXPECT_FALSE(QBFileGetFreeSpace(dir / "missing", freeBytes, totalBytes));
}

TEST_F(QBFileTest, CanWrite) {
    writeAll(dir / "f", "x");
    // The answer is given for the desktop account, so that is set to the account running the test,
    // which owns these files.
    qbplatform::setConfiguredDesktopAccount(::getpwuid(::geteuid())->pw_name);
    EXPECT_TRUE(QBFileCanWrite(dir / "f"));
    EXPECT_TRUE(QBFileCanWrite(dir.path()));
    {
        QBLogCapture capture;
        // A path that cannot be examined is logged, whereas a plain refusal with EACCES, tried
        // next, is a normal answer and logs nothing.
        EXPECT_FALSE(QBFileCanWrite(dir / "missing"));
        EXPECT_TRUE(capture.contains("Can't get file's security descriptor, file: "));
    }
    {
        FakeFs fake;
        fake.canWriteErrno = EACCES;
        PlatformFsOverride use(fake);
        QBLogCapture capture;
        EXPECT_FALSE(QBFileCanWrite(dir / "f"));
        EXPECT_TRUE(capture.lines().empty());
    }
    // Undoes the configured account, which would otherwise carry over into later tests.
    qbplatform::resetSystemRoots();
}

// The answer is the logged-on user's, also when the service runs as root and could write
// anywhere itself; without a logged-on user nothing is writable.
TEST_F(QBFileTest, CanWriteAnswersForTheLoggedOnUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing files to another account needs root";
    }
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    writeAll(dir / "root-file", "x");
    ASSERT_EQ(::chmod((dir / "root-file").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "root-dir").c_str(), 0755), 0);
    writeAll(dir / "own-file", "x");
    ASSERT_EQ(::chown((dir / "own-file").c_str(), uid, gid), 0);
    ASSERT_EQ(::mkdir((dir / "own-dir").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir / "own-dir").c_str(), uid, gid), 0);
    // Write permission without search permission: creating an entry in a directory needs both, so
    // even its owner gets false.
    ASSERT_EQ(::mkdir((dir / "no-search").c_str(), 0200), 0);
    ASSERT_EQ(::chown((dir / "no-search").c_str(), uid, gid), 0);
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
    // No login sessions, no processes and no account in the environment: only a configured
    // account is a logged-on user.
    const char* envAccount = std::getenv("QB_DESKTOP_USER");
    // Copied now, because the pointer from getenv need not stay valid once the environment is
    // changed.
    const std::string savedAccount = envAccount != nullptr ? envAccount : "";
    ::unsetenv("QB_DESKTOP_USER");
    qbplatform::setLoginSessionsFolder(dir / "empty");
    qbplatform::setProcRoot(dir / "empty");

    struct Case {
        const char* account;
        std::string path;
        bool writable;
    };
    // own-file appears twice, for nobody and for an empty account, so only the missing user
    // explains the second answer. The root row shows that the result follows the account and not
    // the path.
    const Case cases[] = {
        {"nobody", dir / "root-file", false},
        {"nobody", dir / "root-dir", false},
        {"nobody", dir / "own-file", true},
        {"nobody", dir / "own-dir", true},
        {"nobody", dir / "no-search", false},
        {"root", dir / "root-dir", true},
        {"", dir / "own-file", false},
    };
    for (const Case& c : cases) {
        qbplatform::setConfiguredDesktopAccount(c.account);
        EXPECT_EQ(QBFileCanWrite(c.path), c.writable) << c.account << " " << c.path;
    }
    qbplatform::resetSystemRoots();
    // Put back only if it was set before; otherwise unset is already the former state.
    if (envAccount != nullptr) {
        ::setenv("QB_DESKTOP_USER", savedAccount.c_str(), 1);
    }
}

TEST(QBFileDeathTest, EmptyPathsAreBrokenContracts) {
    // Each statement runs in a child process, so its exit does not end the test program. The empty
    // pattern accepts whatever the child prints to stderr, and only the exit code 255 counts.
    EXPECT_EXIT(QBFileExists(""), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBFileMove("a", ""), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBFileSave("", std::string("x")), testing::ExitedWithCode(255), "");
}

}  // namespace
