/*
 * Runs the directory helpers against real files and folders below the fixture's directory. Most
 * tests make their entries first, then call a helper and compare its result or the listing it
 * filled, a map from name to whether the entry is a directory. The last test changes the process's
 * working directory for a moment, because the module directory follows it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "QBFileDir.h"
#include "QBLogCapture.h"
#include "QBTestDirFixture.h"

namespace {

namespace fs = std::filesystem;

class QBFileDirTest : public QBTestDirFixture {
protected:
    // Parent folders must exist already: an ofstream that cannot open its file creates none and
    // throws nothing.
    void touch(const std::string& relative) const { std::ofstream(at(relative)) << "x"; }
};

// Separators of both kinds are ignored at the end of a path, but a path of slashes alone is still
// the root.
TEST_F(QBFileDirTest, DirExistsIgnoresTrailingSeparators) {
    fs::create_directory(at("d"));
    touch("f");
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {at("d"), true},  {at("d/"), true},  {at("d//\\"), true},    {"/", true}, {"///", true},
        {at("f"), false}, {at("f/"), false}, {at("missing"), false}, {dir, true}, {dir + "/./d", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBDirExists(c.path), c.exists) << c.path;
    }
}

TEST_F(QBFileDirTest, CreateRecursiveMakesEachLevel) {
    EXPECT_TRUE(QBDirCreateRecursive(at("a//b/c/")));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    EXPECT_TRUE(QBDirCreateRecursive(at("a/b/c")));  // already there

    // A file in the way fails that level and those below it, but the loop goes on.
    touch("blocked");
    EXPECT_FALSE(QBDirCreateRecursive(at("blocked/x")));
    QBLogCapture capture;
    EXPECT_FALSE(QBDirCreateRecursive(""));
    EXPECT_TRUE(capture.contains("Empty path given."));
}

// A directory that exists already counts as success; a missing parent or a file of that name does
// not.
TEST_F(QBFileDirTest, CreateMakesOneLevel) {
    EXPECT_TRUE(QBDirCreate(at("one")));
    EXPECT_TRUE(QBDirCreate(at("one")));
    EXPECT_FALSE(QBDirCreate(at("no/two")));
    touch("file");
    EXPECT_FALSE(QBDirCreate(at("file")));
}

TEST_F(QBFileDirTest, ListFiltersBySuffixAndSkipsDotNames) {
    touch("x.upload");
    touch("Y.UPLOAD");
    touch("y.log");
    touch(".hidden.upload");
    fs::create_directory(at("d.upload"));
    fs::create_directory(at("plain"));
    fs::create_directory_symlink(at("plain"), at("link.upload"));

    // An entry that is in the map beforehand must survive: listing adds to the map and does not
    // clear it.
    QBDirListing listing{{"kept", false}};
    ASSERT_TRUE(QBDirList(dir, listing, ".upload"));
    const QBDirListing expected{
        {"kept", false}, {"x.upload", false}, {"Y.UPLOAD", false}, {"d.upload", true}, {"link.upload", true}};
    EXPECT_EQ(listing, expected);

    QBDirListing all;
    ASSERT_TRUE(QBDirList(dir + "/", all, ""));
    // Six, because the folders and the link count and the dot name does not.
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.count(".hidden.upload"), 0u);

    QBDirListing none;
    EXPECT_TRUE(QBDirList(dir, none, ".nothing"));
    EXPECT_TRUE(none.empty());
}

TEST_F(QBFileDirTest, ListOfMissingDirectoryFailsWithWarning) {
    QBLogCapture capture;
    QBDirListing listing;
    EXPECT_FALSE(QBDirList(at("missing"), listing, ".upload"));
    EXPECT_TRUE(capture.contains("Error when looking for files in '" + at("missing") +
                                 "'; File name suffix .upload [[2] No such file or directory]"));
}

TEST_F(QBFileDirTest, ListRecursiveGivesFilesByRelativePath) {
    fs::create_directories(at("a/b"));
    fs::create_directory(at("empty"));
    touch("top");
    touch("a/one");
    touch("a/b/two");
    touch("a/.dot");
    QBDirListing listing;
    ASSERT_TRUE(QBDirListRecursive(dir, listing));
    // Folders appear only as part of a file's path, so the empty one leaves no trace, and .dot is
    // skipped here too.
    const QBDirListing expected{{"a/b/two", false}, {"a/one", false}, {"top", false}};
    EXPECT_EQ(listing, expected);
    QBDirListing none;
    EXPECT_FALSE(QBDirListRecursive(at("missing"), none));
}

// Cuts behind the last '/'; a path without one comes back whole.
TEST_F(QBFileDirTest, TrimLast) {
    const struct {
        const char* path;
        const char* trimmed;
    } cases[] = {
        {"C:/Logs/debug.log", "C:/Logs/"},
        {"debug.log", "debug.log"},
        {"/var/lib/", "/var/lib/"},
        {"/x", "/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBDirTrimLast(c.path), c.trimmed) << c.path;
    }
}

TEST_F(QBFileDirTest, ModuleDirectoryIsTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const std::string directory = QBGetModuleDirectory();
    // Restored before the checks, since the working directory belongs to the whole process.
    fs::current_path(before);
    EXPECT_EQ(fs::canonical(directory), fs::canonical(dir));
    EXPECT_TRUE(QBDirExists(QBGetSystemDirectory()));
}

}  // namespace
