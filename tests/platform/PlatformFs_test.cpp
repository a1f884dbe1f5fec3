/*
 * Checks the rules for path text and the real PlatformFs object against actual files, then the
 * scoped replacement of the current object. The path test needs no disk; the file tests build
 * their entries under the fixture's folder, call the real object and look at the result by other
 * means. A refusal shows as a null stream or -1, mostly with its errno checked, and the tests then
 * read the files back to see that the refused call changed nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFs.h"
#include "QBTestDirFixture.h"

namespace {

namespace fs = std::filesystem;

// Length counts UTF-16 units, not bytes, and 259 is the longest that fits by default. A character
// above U+FFFF takes two units: 257 + 2 = 259 fits, 258 + 2 = 260 does not. Malformed UTF-8 has no
// length, so it gives SIZE_MAX and never fits. An inner NUL is counted but still refused; that
// case passes its size because the literal would otherwise end at the NUL.
TEST(PlatformFsTest, PathRules) {
    const std::string smiley = "\xf0\x9f\x98\x80";  // two UTF-16 units
    const struct {
        const char* label;
        std::string text;
        size_t units;  // SIZE_MAX: not UTF-8
        bool fits;
    } cases[] = {
        {"plain", "/tmp/a", 6, true},
        {"empty", "", 0, true},
        {"259 units", std::string(259, 'a'), 259, true},
        {"260 units", std::string(260, 'a'), 260, false},
        {"257 + astral", std::string(257, 'a') + smiley, 259, true},
        {"258 + astral", std::string(258, 'a') + smiley, 260, false},
        {"two-byte letters", "\xc3\xa9\xc3\xa9", 2, true},
        {"three-byte letter", "\xe2\x82\xac", 1, true},
        {"NUL inside", std::string("a\0b", 3), 3, false},
        {"lone continuation", "a\x80", SIZE_MAX, false},
        {"overlong slash", "\xc0\xaf", SIZE_MAX, false},
        {"overlong three-byte", "\xe0\x80\xaf", SIZE_MAX, false},
        {"surrogate", "\xed\xa0\x80", SIZE_MAX, false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", SIZE_MAX, false},
        {"cut short", "\xe2\x82", SIZE_MAX, false},
        {"0xFF", "\xff", SIZE_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PlatformUtf16Length(c.text), c.units);
        EXPECT_EQ(PlatformPathFits(c.text), c.fits);
    }
    // The second argument replaces the default limit: here 63 units fit and 64 do not.
    EXPECT_TRUE(PlatformPathFits(std::string(63, 'b'), kPlatformModeUnits));
    EXPECT_FALSE(PlatformPathFits(std::string(64, 'b'), kPlatformModeUnits));
}

class PlatformFsFileTest : public QBTestDirFixture {
protected:
    // Reads through the standard library, so the check does not rest on the code under test.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Counts direct entries of any kind without descending, so a leftover temporary file would
    // show whatever its name.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST_F(PlatformFsFileTest, OpenStreamModes) {
    PlatformFs& pfs = PlatformFs::real();
    // A fixed umask makes the expected mode independent of the environment: 0666 & ~022 = 0644. It
    // is put back before the first assertion, which could leave the test early.
    const mode_t previous = ::umask(022);
    FILE* f = pfs.openStream(at("f").c_str(), "wb");
    ::umask(previous);
    ASSERT_NE(f, nullptr);
    std::fputs("one", f);
    std::fclose(f);
    struct stat st;
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Append mode must keep the first write and put the second after it.
    f = pfs.openStream(at("f").c_str(), "a+b");
    ASSERT_NE(f, nullptr);
    std::fputs("two", f);
    std::fclose(f);
    EXPECT_EQ(readAll(at("f")), "onetwo");

    EXPECT_EQ(pfs.openStream(at("f").c_str(), "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(pfs.openStream(at("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // In turn: no letter, an unknown first letter, an unknown modifier, and exclusive creation
    // combined with reading.
    for (const char* bad : {"", "q", "rz", "rx"}) {
        EXPECT_EQ(pfs.openStream(at("f").c_str(), bad), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // On Linux a plain read-only open of a folder succeeds and only reading fails, so the refusal
    // has to be made at the open.
    EXPECT_EQ(pfs.openStream(dir.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(readAll(at("f")), "onetwo");
}

// An "n" in the mode asks for a regular file with a single name. A link gives ELOOP even when its
// target is missing, another kind of file EINVAL, and a second hard link EMLINK.
TEST_F(PlatformFsFileTest, RegularOnlyModeRefusesLinksFifosAndDevices) {
    PlatformFs& pfs = PlatformFs::real();
    std::ofstream(at("file")) << "content";
    std::ofstream(at("emptied")) << "content";
    ASSERT_EQ(::symlink(at("file").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // A second name of the file, as a hard link a user made to someone else's file is.
    std::ofstream(at("shared")) << "someone else's";
    ASSERT_EQ(::link(at("shared").c_str(), at("hard").c_str()), 0);
    const struct {
        std::string path;
        const char* mode;
        int error;  // 0: opens
    } cases[] = {
        {at("file"), "rbn", 0},
        {at("file"), "rb+n", 0},
        {at("new"), "wb+n", 0},
        {at("emptied"), "wbn", 0},
        {at("link"), "rbn", ELOOP},
        {at("link"), "wb+n", ELOOP},
        {at("dangling"), "wb+n", ELOOP},
        {at("fifo"), "rbn", EINVAL},
        {at("fifo"), "wbn", EINVAL},  // never opened, so never waited for
        {"/dev/null", "rb+n", EINVAL},
        {at("hard"), "rbn", EMLINK},
        {at("hard"), "rb+n", EMLINK},
        {at("hard"), "wbn", EMLINK},
        {at("hard"), "ab+n", EMLINK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        // Cleared so that an errno left by an earlier case cannot pass for this one's.
        errno = 0;
        FILE* f = pfs.openStream(c.path.c_str(), c.mode);
        if (c.error == 0) {
            ASSERT_NE(f, nullptr);
            // The caller must get an ordinary blocking stream, whatever flags the open itself
            // used.
            EXPECT_EQ(::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK, 0);
            std::fclose(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(readAll(at("file")), "content");
    EXPECT_EQ(readAll(at("emptied")), "");
    // The "wbn" case on the hard link must be refused before truncation; truncating first would
    // have emptied this file through its other name.
    EXPECT_EQ(readAll(at("shared")), "someone else's");
    // Following the dangling link with a creating mode would have made its target.
    EXPECT_FALSE(fs::exists(at("nowhere")));
}

// Setting a length reaches only a regular file of one name, through its folder, never through a
// link, and makes no file.
TEST_F(PlatformFsFileTest, SetLengthTouchesOnlyAFileOfItsOwn) {
    PlatformFs& pfs = PlatformFs::real();
    std::ofstream(at("file")) << "content";
    std::ofstream(at("other")) << "someone else's";
    ASSERT_EQ(::symlink(at("other").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(::link(at("other").c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0755), 0);
    const struct {
        std::string path;
        int error;  // 0: done
    } cases[] = {
        {at("file"), 0},
        {at("link"), ELOOP},
        {at("hard"), EMLINK},
        {at("fifo"), EINVAL},
        {at("folder"), EISDIR},
        {at("missing"), ENOENT},
    };
    struct stat before;
    ASSERT_EQ(::stat(at("other").c_str(), &before), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(pfs.setLength(c.path.c_str(), 3), c.error == 0 ? 0 : -1);
        // errno means something only after a failure, so a success is compared as 0.
        EXPECT_EQ(c.error == 0 ? 0 : errno, c.error);
    }
    // Seven bytes cut to three leave "con".
    EXPECT_EQ(readAll(at("file")), "con");
    EXPECT_EQ(readAll(at("other")), "someone else's");
    EXPECT_FALSE(fs::exists(at("missing")));
    // A negative length is refused with the file left at its three bytes.
    EXPECT_EQ(pfs.setLength(at("file").c_str(), -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(readAll(at("file")), "con");
}

// Three failures come first: a missing source, a folder as source, and a folder as target. The
// good copy comes last, since it replaces the "old" text that shows the target untouched.
TEST_F(PlatformFsFileTest, FailedCopyLeavesTargetAndNoTemporaryFile) {
    PlatformFs& pfs = PlatformFs::real();
    std::ofstream(at("to")) << "old";
    EXPECT_EQ(pfs.copyFile(at("missing").c_str(), at("to").c_str(), true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pfs.copyFile(dir.c_str(), at("to").c_str(), false), -1);
    EXPECT_EQ(errno, EISDIR);
    fs::create_directory(at("busy"));
    std::ofstream(at("from")) << "new";
    EXPECT_EQ(pfs.copyFile(at("from").c_str(), at("busy").c_str(), false), -1);  // cannot replace a directory
    EXPECT_EQ(readAll(at("to")), "old");
    EXPECT_EQ(entries(), 3u);  // to, busy, from: no temporary file left behind
    EXPECT_EQ(pfs.copyFile(at("from").c_str(), at("to").c_str(), true), 0);
    EXPECT_EQ(readAll(at("to")), "new");
    // The copy replaced an existing name, so the count stays at three; a leftover would make it
    // four.
    EXPECT_EQ(entries(), 3u);
}

// Links are judged by their target: "ld" counts as a directory, "lf" does not. A dangling link is
// still listed, as no directory, and does not fail the listing.
TEST_F(PlatformFsFileTest, ListDirectoryMarksDirectories) {
    fs::create_directory(at("d"));
    std::ofstream(at("f")) << "x";
    fs::create_directory_symlink(at("d"), at("ld"));
    fs::create_symlink(at("f"), at("lf"));
    fs::create_symlink(at("nowhere"), at("dangling"));
    std::vector<PlatformDirEntry> list;
    ASSERT_EQ(PlatformFs::real().listDirectory(dir.c_str(), list), 0);
    // Directory order is unspecified, so entries are compared by name; an extra or missing name
    // also fails the comparison.
    std::map<std::string, bool> got;
    for (const auto& entry : list) {
        got[entry.name] = entry.isDirectory;
    }
    const std::map<std::string, bool> expected{
        {"d", true}, {"f", false}, {"ld", true}, {"lf", false}, {"dangling", false}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(PlatformFs::real().listDirectory(at("missing").c_str(), list), -1);
}

// Overrides nest: each one's end brings back the object current before it, not simply the real
// one. The replacements are declared first and so outlive the overrides that point to them.
TEST(PlatformFsOverrideTest, RestoresThePreviousObject) {
    PlatformFs first;
    PlatformFs second;
    EXPECT_EQ(&PlatformFs::current(), &PlatformFs::real());
    {
        PlatformFsOverride a(first);
        EXPECT_EQ(&PlatformFs::current(), &first);
        {
            PlatformFsOverride b(second);
            EXPECT_EQ(&PlatformFs::current(), &second);
        }
        EXPECT_EQ(&PlatformFs::current(), &first);
    }
    EXPECT_EQ(&PlatformFs::current(), &PlatformFs::real());
}

}  // namespace
