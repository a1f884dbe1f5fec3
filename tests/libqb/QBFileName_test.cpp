/*
 * Turns names and URLs into file names and full paths for a download, and checks the results
 * against real folders. A given name comes first; if cleaning leaves nothing of it, the last part
 * of the URL is used, and failing that a numbered Unnamed. The name is made to fit the folder and
 * numbered until it is free. Asking for a path does not create the file, so the tests create files
 * themselves to make a name taken.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "QBFile.h"
#include "QBFileName.h"
#include "QBTestDirFixture.h"

namespace {

namespace fs = std::filesystem;

// Without its separators ../../etc/passwd is ....etcpasswd, and dropping the dots at the ends
// gives etcpasswd; dots inside a name stay, as in a..b. A device name counts in upper or lower
// case when it is the whole part before the first dot: nul.tar.gz gets an underscore, com10 and
// console do not.
TEST(QBFileNameTest, SanitizeFileName) {
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        {" ..a<b>:c.. ", "abc"},
        {"COM1.txt", "_COM1.txt"},
        {"com10", "com10"},
        {"lpt9", "_lpt9"},
        {"Clock$", "_Clock$"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"console", "console"},
        {"....", ""},
        {"a\tb\x01"
         "c\x1f",
         "abc"},
        {"x\xfc\xfd\xfe\xffy", "xy"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {std::string("a\0b", 3), "ab"},
        {"../../etc/passwd", "etcpasswd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"C:\\Windows\\evil.dll", "CWindowsevil.dll"},
        {"/abs/path", "abspath"},
        {"a..b", "a..b"},
        {"q?*\"|.txt", "q.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBSanitizeFileName(c.name), c.safe) << c.name;
    }
}

// The query must be cut before the last '/' is looked for, otherwise a?x=1/2 would give 2. Percent
// escapes stay encoded, the result is sanitized (con.txt becomes _con.txt), and a URL whose last
// part is empty or only dots gets a made-up name.
TEST(QBFileNameTest, FileNameFromUrl) {
    const struct {
        const char* url;
        const char* name;  // null: "Unnamed" and four digits
    } cases[] = {
        {"http://h/dir/a?x=1/2", "a"},
        {"https://h/dir/movie.mp4", "movie.mp4"},
        {"http://h/a%20b.bin", "a%20b.bin"},
        {"http://h/dir/con.txt", "_con.txt"},
        {"http://h/dir/", nullptr},
        {"http://h/dir/?q=1", nullptr},
        {"http://h/..", nullptr},
        {"HTTP://h/x:y", "xy"},
    };
    const std::regex unnamed("Unnamed[1-9][0-9]{3}");
    for (const auto& c : cases) {
        const std::string name = QBFileNameFromUrl(c.url);
        if (c.name == nullptr) {
            EXPECT_TRUE(std::regex_match(name, unnamed)) << c.url << " -> " << name;
        } else {
            EXPECT_EQ(name, c.name) << c.url;
        }
    }
}

class QBFilePathTest : public QBTestDirFixture {
protected:
    void touch(const std::string& name) const { std::ofstream(dir + "/" + name) << "x"; }
};

// Numbering starts at 2 and goes in front of the last dot: with movie.mp4 and movie(2).mp4 present
// the answer is movie(3).mp4, and archive.tar.gz gives archive.tar(2).gz. When both name and URL
// are given, the name decides.
TEST_F(QBFilePathTest, NumbersUntilFree) {
    touch("movie.mp4");
    touch("movie(2).mp4");
    touch("README");
    touch("archive.tar.gz");
    fs::create_directory(dir + "/taken.bin");  // a directory takes the name as well
    const struct {
        const char* name;
        const char* url;
        const char* expected;
    } cases[] = {
        {"movie.mp4", "", "movie(3).mp4"}, {"", "http://h/v/movie.mp4?t=1", "movie(3).mp4"},
        {"README", "", "README(2)"},       {"archive.tar.gz", "", "archive.tar(2).gz"},
        {"taken.bin", "", "taken(2).bin"}, {"new.txt", "http://h/other.bin", "new.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBFilePathFromNameAndDirAndUrl(c.name, dir + "/", c.url), dir + "/" + c.expected) << c.name;
    }
}

// An empty folder adds no separator, as /f.bin would lie in the root.
TEST_F(QBFilePathTest, JoinsDirectoryAndNameWithOneSeparator) {
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", dir, ""), dir + "/f.bin");
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", dir + "/", ""), dir + "/f.bin");
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", "", ""), "f.bin");
}

// A name the folder cannot take (too long for an entry, or for a path) is cut to fit, keeping
// its extension and room for numbering and the suffix the caller adds; one that fits is kept.
TEST_F(QBFilePathTest, NamesTooLongForTheFolderAreShortenedKeepingTheExtension) {
    const std::string folder = dir + "/";
    const std::string accented = "\xC3\xA9";  // two bytes, one letter
    const struct {
        const char* label;
        std::string name;
        // Bytes kept free for what the caller appends. 240 letters and .mkv are 244 bytes and
        // would fit in 255, but with 12 more they come to 256, so the name has to shrink.
        size_t suffixRoom;
        std::string extension;  // the result ends with it
        std::string stem;       // and begins with it
    } cases[] = {
        {"300 bytes", std::string(300, 'n') + ".mp4", 0, ".mp4", "nnnn"},
        {"with room for .part", std::string(240, 'p') + ".mkv", 12, ".mkv", "pppp"},
        {"60,000 bytes", std::string(60000, 'u') + ".bin", 0, ".bin", "uuuu"},
        {"no extension", std::string(400, 'x'), 0, "xxxx", "xxxx"},
        {"an extension too long to keep", "a." + std::string(300, 'e'), 0, "eeee", "a.ee"},
        {"UTF-8 never cut inside a letter",
         [&] {
             std::string n;
             for (int i = 0; i < 200; ++i) n += accented;
             return n + ".ogg";
         }(),
         0, ".ogg", accented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = QBFilePathFromNameAndDirAndUrl(c.name, folder, "", c.suffixRoom);
        ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
        const std::string name = path.substr(folder.size());
        EXPECT_LE(name.size() + c.suffixRoom, 255u);
        EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension) << name;
        EXPECT_EQ(name.substr(0, c.stem.size()), c.stem) << name;
        // The shortened name can be made (with its suffix), and a second one is numbered beside it.
        ASSERT_TRUE(QBFileSave(path + std::string(c.suffixRoom, 's'), "x")) << path;
        ASSERT_TRUE(QBFileSave(path, "x")) << path;
        // The same call again finds its first answer taken, and the number it adds must fit within
        // the limit too.
        const std::string second = QBFilePathFromNameAndDirAndUrl(c.name, folder, "", c.suffixRoom);
        EXPECT_NE(second, path);
        EXPECT_LE(second.substr(folder.size()).size() + c.suffixRoom, 255u);
        EXPECT_TRUE(QBFileSave(second, "x")) << second;
    }
    // A name that fits stays as it is.
    const std::string fits = std::string(100, 'f') + ".mp4";
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl(fits, folder, ""), folder + fits);
}

// Names can come from a server; none of them may lead out of the download folder.
TEST_F(QBFilePathTest, GivenNamesStayInsideTheFolder) {
    fs::create_directory(dir + "/sub");
    const std::string folder = dir + "/sub/";
    const char* names[] = {"../escape.txt", "..\\escape.txt", "/etc/passwd",  "C:/Windows/evil.dll", "..",
                           "a/../../b",     "./.hidden",      "sub/inner.txt"};
    // What follows the folder must be one non-empty part without a leading dot, so even
    // sub/inner.txt may not lead into a subfolder.
    for (const char* name : names) {
        const std::string path = QBFilePathFromNameAndDirAndUrl(name, folder, "http://h/fallback.bin");
        ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << name << " -> " << path;
        const std::string rest = path.substr(folder.size());
        EXPECT_FALSE(rest.empty()) << name;
        EXPECT_EQ(rest.find('/'), std::string::npos) << name << " -> " << path;
        EXPECT_NE(rest.front(), '.') << name << " -> " << path;
    }
    // Sanitizing leaves nothing of '..', so it is treated like a missing name: the URL decides,
    // and without one Unnamed is used.
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("..", folder, "http://h/fallback.bin"), folder + "fallback.bin");
    const std::string unnamed = QBFilePathFromNameAndDirAndUrl("..", folder, "");
    EXPECT_TRUE(std::regex_match(unnamed.substr(folder.size()), std::regex("Unnamed[0-9]{4}"))) << unnamed;
}

// With neither a name nor a URL, or with an ftp URL, the call does not return: the process exits
// with 255. EXPECT_EXIT runs each call in a child process, so the test itself goes on. Callers
// have to rule these inputs out first.
TEST(QBFileNameDeathTest, NeedsNameOrUrl) {
    EXPECT_EXIT(QBFilePathFromNameAndDirAndUrl("", "/tmp/", ""), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBFileNameFromUrl("ftp://h/x"), testing::ExitedWithCode(255), "");
}

}  // namespace
