#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "QBFileName.h"
#include "QBTestDirFixture.h"

namespace {

namespace fs = std::filesystem;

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

TEST_F(QBFilePathTest, JoinsDirectoryAndNameWithOneSeparator) {
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", dir, ""), dir + "/f.bin");
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", dir + "/", ""), dir + "/f.bin");
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("f.bin", "", ""), "f.bin");
}

// Names can come from a server; none of them may lead out of the download folder.
TEST_F(QBFilePathTest, GivenNamesStayInsideTheFolder) {
    fs::create_directory(dir + "/sub");
    const std::string folder = dir + "/sub/";
    const char* names[] = {"../escape.txt", "..\\escape.txt", "/etc/passwd",  "C:/Windows/evil.dll", "..",
                           "a/../../b",     "./.hidden",      "sub/inner.txt"};
    for (const char* name : names) {
        const std::string path = QBFilePathFromNameAndDirAndUrl(name, folder, "http://h/fallback.bin");
        ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << name << " -> " << path;
        const std::string rest = path.substr(folder.size());
        EXPECT_FALSE(rest.empty()) << name;
        EXPECT_EQ(rest.find('/'), std::string::npos) << name << " -> " << path;
        EXPECT_NE(rest.front(), '.') << name << " -> " << path;
    }
    EXPECT_EQ(QBFilePathFromNameAndDirAndUrl("..", folder, "http://h/fallback.bin"), folder + "fallback.bin");
    const std::string unnamed = QBFilePathFromNameAndDirAndUrl("..", folder, "");
    EXPECT_TRUE(std::regex_match(unnamed.substr(folder.size()), std::regex("Unnamed[0-9]{4}"))) << unnamed;
}

TEST(QBFileNameDeathTest, NeedsNameOrUrl) {
    EXPECT_EXIT(QBFilePathFromNameAndDirAndUrl("", "/tmp/", ""), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBFileNameFromUrl("ftp://h/x"), testing::ExitedWithCode(255), "");
}

}  // namespace
