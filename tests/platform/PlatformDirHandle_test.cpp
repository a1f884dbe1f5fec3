#include "PlatformDirHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFileId.h"
#include "PlatformFsIdentity.h"
#include "QBFile.h"
#include "QBTestAsUser.h"
#include "QBTestDirFixture.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"

namespace {

// Run as root with the account nobody, in a folder nobody can reach wherever TMPDIR lies: "root"
// is a folder only root may change, "user" one that nobody owns, "open" one everybody may write;
// "target" holds root's file.
class PlatformDirHandleTest : public testing::Test {
protected:
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        m_uid = nobody->pw_uid;
        m_gid = nobody->pw_gid;
        ASSERT_TRUE(m_reachable.ready());
        dir = m_reachable.path();
        for (const char* name : {"root", "user", "open", "target"}) {
            ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0);
        }
        ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
        ASSERT_EQ(::chown(at("user").c_str(), m_uid, m_gid), 0);
        ASSERT_EQ(::chmod(at("target").c_str(), 0700), 0);
        ASSERT_TRUE(QBFileSave(at("target/file.bin"), "root's file"));
    }
    void TearDown() override { PlatformDirHandle::setOpenedHook(nullptr); }

    // The path of an entry below the folder.
    std::string at(const std::string& relative) const { return dir + "/" + relative; }

    QBTestReachableDir m_reachable;
    std::string dir;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// Links on the way are followed only when no user but root could have put them there.
TEST_F(PlatformDirHandleTest, OnlyLinksThatOnlyRootCouldPlaceAreFollowed) {
    ASSERT_EQ(::symlink(at("target").c_str(), at("root/by-root").c_str()), 0);
    ASSERT_EQ(::symlink("../target", at("root/relative").c_str()), 0);
    ASSERT_EQ(::symlink(at("target").c_str(), at("root/by-nobody").c_str()), 0);
    ASSERT_EQ(::lchown(at("root/by-nobody").c_str(), m_uid, m_gid), 0);
    ASSERT_EQ(::symlink(at("target").c_str(), at("open/by-root").c_str()), 0);
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        return ::symlink(at("target").c_str(), at("user/mine").c_str()) == 0;
    }));
    ASSERT_EQ(::symlink(at("root/by-root").c_str(), at("root/chain").c_str()), 0);
    ASSERT_EQ(::symlink(at("user/mine").c_str(), at("root/into-user").c_str()), 0);
    const struct {
        const char* path;
        int error;  // 0: opens, and is the target folder
    } cases[] = {
        {"target", 0},
        {"root/by-root", 0},
        {"root/relative", 0},
        {"root/chain", 0},
        {"root/../root/./by-root", 0},
        {"root/by-nobody", ELOOP},
        {"open/by-root", ELOOP},
        {"user/mine", ELOOP},
        {"root/into-user", ELOOP},
        {"root/missing", ENOENT},
        {"target/file.bin", ENOTDIR},
    };
    struct stat target;
    ASSERT_EQ(::stat(at("target").c_str(), &target), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PlatformDirHandle folder;
        errno = 0;
        EXPECT_EQ(folder.open(at(c.path)), c.error == 0 ? 0 : -1);
        EXPECT_EQ(c.error == 0 ? 0 : errno, c.error);
        EXPECT_EQ(folder.isOpen(), c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(folder.status().st_ino, target.st_ino);
        }
    }
}

// The user's acts in the user's own folder below a folder of root's that the user may pass through
// but not list (a home or web folder of mode 0711): the folders on the way need only the search
// right, as for the user's own open, and the user's own folder need not be readable either. Where
// the user may not pass (no search right on root's folder), the walk is refused as the user's own
// open would be.
TEST_F(PlatformDirHandleTest, AFolderTheUserMayOnlyPassThroughStopsNoActOfTheUsers) {
    PlatformFsIdentity::Account nobody;
    ASSERT_EQ(PlatformFsIdentity::lookup("nobody", nobody), 0);
    const struct {
        const char* name;
        mode_t passage;  // root's folder on the way
        mode_t own;      // the user's folder in it, where the acts are made
        int error;       // 0: every act is made
    } cases[] = {
        {"root's folder may only be searched", 0711, 0755, 0},
        {"nor may the user list the user's own folder", 0711, 0300, 0},
        {"root's folder is closed", 0700, 0755, EACCES},
        {"root's folder may be listed, not searched", 0744, 0755, EACCES},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string passage = at("passage" + std::to_string(++n));
        const std::string own = passage + "/mine";
        ASSERT_EQ(::mkdir(passage.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
        ASSERT_EQ(::chown(own.c_str(), m_uid, m_gid), 0);
        ASSERT_EQ(::chmod(own.c_str(), c.own), 0);
        ASSERT_EQ(::chmod(passage.c_str(), c.passage), 0);
        // Each act as the user, in order; the errno of the first refused one (0: none).
        int refused = -1;
        std::string read;
        PlatformFileId made;
        std::thread([&] {
            PlatformFsIdentity scope(nobody);
            if (!scope.taken()) {
                return;
            }
            PlatformDirHandle folder;
            const auto act = [&](bool done) {
                if (!done && refused <= 0) {
                    refused = errno;
                }
                return done;
            };
            refused = 0;
            if (!act(folder.openParentOf(own + "/file.bin") == 0)) {
                return;
            }
            int fd = folder.openRegularFile(folder.name(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (!act(fd >= 0) || !act(::write(fd, "mine", 4) == 4) || !act(::close(fd) == 0)) {
                return;
            }
            fd = folder.openRegularFile(folder.name(), O_RDONLY);
            if (!act(fd >= 0)) {
                return;
            }
            char buffer[16] = {};
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            read.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
            ::close(fd);
            if (act(folder.fileIdEntry(folder.name(), made) == 0) &&
                act(folder.renameEntryNoReplace(folder.name(), "moved.bin") == 0)) {
                act(folder.removeEntry("moved.bin") == 0);
            }
        }).join();
        EXPECT_EQ(refused, c.error) << std::strerror(refused);
        if (c.error != 0) {
            continue;
        }
        EXPECT_EQ(read, "mine");
        EXPECT_EQ(made.status().st_uid, m_uid) << "made by the user";
        EXPECT_EQ(made.status().st_size, 4);
        EXPECT_FALSE(QBFileExists(own + "/file.bin"));
        EXPECT_FALSE(QBFileExists(own + "/moved.bin"));
    }
}

TEST_F(PlatformDirHandleTest, EntriesAreNeverReachedThroughALinkAtTheirName) {
    ASSERT_EQ(::symlink(at("target/file.bin").c_str(), at("user/file.bin").c_str()), 0);
    PlatformDirHandle folder;
    ASSERT_EQ(folder.openParentOf(at("user/file.bin")), 0);
    EXPECT_EQ(folder.name(), "file.bin");
    errno = 0;
    EXPECT_EQ(folder.openEntry("file.bin", O_WRONLY | O_TRUNC), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(folder.removeEntry("file.bin"), 0) << "the link goes, not what it names";
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    for (const char* path : {"/", "", "user/", "user/.."}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(folder.openParentOf(path), -1);
        EXPECT_EQ(errno, EISDIR);
    }
}

// The user swaps the folder for a link to root's folder right after the service opened it: the
// deletion acts in the folder that was opened, and root's file of the same name survives.
TEST_F(PlatformDirHandleTest, AFolderSwappedAfterItWasOpenedIsNotFollowed) {
    const std::string folder = at("user/downloads");
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        const int fd = (::mkdir(folder.c_str(), 0755) == 0) ? ::open((folder + "/file.bin").c_str(),
                                                                    O_WRONLY | O_CREAT, 0644)
                                                              : -1;
        return fd >= 0 && ::close(fd) == 0;
    }));
    std::vector<std::string> swapped;
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        if (opened == folder && swapped.empty() && qbtest::runAsUser("nobody", [&] {
                return ::rename(folder.c_str(), at("user/moved").c_str()) == 0 &&
                       ::symlink(at("target").c_str(), folder.c_str()) == 0;
            })) {
            swapped.push_back(opened);
        }
    });
    EXPECT_TRUE(QBFileDeleteWithoutLinks(folder + "/file.bin"));
    ASSERT_EQ(swapped.size(), 1u) << "the swap ran between the open and the act";
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_FALSE(QBFileExists(at("user/moved/file.bin"))) << "the user's own file went";
    // Now that the link stands, the next deletion refuses to follow it.
    EXPECT_FALSE(QBFileDeleteWithoutLinks(folder + "/file.bin"));
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
}

// A download's move from its ".part" name to its own: the same swap never makes it rename root's
// files, and with the link in place it is refused.
TEST_F(PlatformDirHandleTest, AMoveInAFolderSwappedAfterItWasOpenedStaysInTheOpenedFolder) {
    const std::string folder = at("user/downloads");
    ASSERT_TRUE(QBFileSave(at("target/file.bin.part"), "root's part"));
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        const int fd = (::mkdir(folder.c_str(), 0755) == 0) ? ::open((folder + "/file.bin.part").c_str(),
                                                                    O_WRONLY | O_CREAT, 0644)
                                                              : -1;
        return fd >= 0 && ::write(fd, "mine", 4) == 4 && ::close(fd) == 0;
    }));
    bool swapped = false;
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        if (opened == folder && !swapped) {
            swapped = qbtest::runAsUser("nobody", [&] {
                return ::rename(folder.c_str(), at("user/moved").c_str()) == 0 &&
                       ::symlink(at("target").c_str(), folder.c_str()) == 0;
            });
        }
    });
    EXPECT_TRUE(QBFileMoveWithoutLinks(folder + "/file.bin.part", folder + "/file.bin"));
    ASSERT_TRUE(swapped);
    EXPECT_EQ(qbtest::readFile(at("user/moved/file.bin")), "mine");
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_EQ(qbtest::readFile(at("target/file.bin.part")), "root's part");
    EXPECT_FALSE(QBFileMoveWithoutLinks(folder + "/file.bin.part", folder + "/file.bin"));
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_EQ(qbtest::readFile(at("target/file.bin.part")), "root's part");
    // A move out of the folder would reach the other folder by its path: it is refused, not made
    // by a move that follows links.
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::rename(at("user/moved").c_str(), folder.c_str()), 0);
    EXPECT_FALSE(QBFileMoveWithoutLinks(folder + "/file.bin", at("user/file.bin")));
    EXPECT_EQ(qbtest::readFile(folder + "/file.bin"), "mine");
    EXPECT_FALSE(QBFileExists(at("user/file.bin")));
}

// What the service does to a download's file in the user's folder (cut or extend it, copy into
// or out of the folder) never reaches root's file through what the user put
// at the name or on the way: a link, a hard link (a second name of root's file), a FIFO, a
// folder swapped for a link. Only the user's own regular file is acted on.
TEST_F(PlatformDirHandleTest, FileOperationsInAUsersFolderActOnlyOnTheUsersOwnFile) {
    ASSERT_TRUE(QBFileSave(at("user/own.bin"), "the user's"));
    ASSERT_TRUE(QBFileSave(at("root/source.bin"), "root's copy source"));
    ASSERT_EQ(::symlink(at("target/file.bin").c_str(), at("user/link.bin").c_str()), 0);
    ASSERT_EQ(::link(at("target/file.bin").c_str(), at("user/hard.bin").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("user/fifo.bin").c_str(), 0600), 0);
    ASSERT_TRUE(qbtest::runAsUser(
        "nobody", [&] { return ::symlink(at("target").c_str(), at("user/swapped").c_str()) == 0; }));
    const struct {
        const char* name;
        bool acted;     // length and a copy out of it
        bool copiedTo;  // a copy to the name (a rename over the entry, never through it)
    } cases[] = {
        {"user/own.bin", true, true},
        {"user/link.bin", false, true},
        {"user/hard.bin", false, true},
        {"user/fifo.bin", false, true},
        {"user/swapped/file.bin", false, false},
        {"user/missing.bin", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name);
        EXPECT_EQ(QBFileSetLength(path, 3), c.acted);
        EXPECT_EQ(QBFileCopyWithoutLinks(path, at("user/out.bin"), "nobody"), c.acted);
        if (c.acted) {
            EXPECT_EQ(qbtest::readFile(at("user/out.bin")), "the");
        }
        bool owned = false;
        EXPECT_EQ(QBFileCopyWithoutLinks(at("root/source.bin"), path, "nobody", &owned), c.copiedTo);
        EXPECT_EQ(owned, c.copiedTo);
        struct stat copy;
        if (c.copiedTo) {
            ASSERT_EQ(::lstat(path.c_str(), &copy), 0);
            EXPECT_TRUE(S_ISREG(copy.st_mode));
            EXPECT_EQ(copy.st_uid, m_uid);
            EXPECT_EQ(qbtest::readFile(path), "root's copy source");
        }
        EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
        struct stat root;
        ASSERT_EQ(::stat(at("target/file.bin").c_str(), &root), 0);
        EXPECT_EQ(root.st_uid, 0u);
    }
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_FALSE(QBFileExists(at("target/out.bin")));
    // Nothing was left under a temporary name.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(at("user"))) {
        EXPECT_EQ(entry.path().filename().string().find(".qbcopy."), std::string::npos) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 7u);
}

// The user swaps the folder for a link to root's folder right after the service opened it: the
// cut and the copy act in the folder that was opened, and root's files of the same names
// survive.
TEST_F(PlatformDirHandleTest, ALengthOrACopyInAFolderSwappedAfterItWasOpenedStaysInTheOpenedFolder) {
    const std::string folder = at("user/downloads");
    ASSERT_TRUE(QBFileSave(at("target/copy.bin"), "root's copy"));
    ASSERT_TRUE(QBFileSave(at("root/source.bin"), "the download"));
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        return ::mkdir(folder.c_str(), 0755) == 0 && QBFileSave(folder + "/file.bin", "mine");
    }));
    int swaps = 0;
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        if (opened == folder && qbtest::runAsUser("nobody", [&] {
                return ::rename(folder.c_str(), at("user/moved").c_str()) == 0 &&
                       ::symlink(at("target").c_str(), folder.c_str()) == 0;
            })) {
            ++swaps;
        }
    });
    EXPECT_TRUE(QBFileSetLength(folder + "/file.bin", 2));
    ASSERT_EQ(swaps, 1);
    EXPECT_EQ(qbtest::readFile(at("user/moved/file.bin")), "mi");
    PlatformDirHandle::setOpenedHook(nullptr);
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        return ::unlink(folder.c_str()) == 0 && ::rename(at("user/moved").c_str(), folder.c_str()) == 0;
    }));
    PlatformDirHandle::setOpenedHook([&](const std::string& opened) {
        if (opened == folder && qbtest::runAsUser("nobody", [&] {
                return ::rename(folder.c_str(), at("user/moved").c_str()) == 0 &&
                       ::symlink(at("target").c_str(), folder.c_str()) == 0;
            })) {
            ++swaps;
        }
    });
    EXPECT_TRUE(QBFileCopyWithoutLinks(at("root/source.bin"), folder + "/copy.bin", "nobody"));
    ASSERT_EQ(swaps, 2);
    EXPECT_EQ(qbtest::readFile(at("user/moved/copy.bin")), "the download");
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_EQ(qbtest::readFile(at("target/copy.bin")), "root's copy");
    // With the link standing, neither goes through it.
    EXPECT_FALSE(QBFileSetLength(folder + "/file.bin", 0));
    EXPECT_FALSE(QBFileCopyWithoutLinks(at("root/source.bin"), folder + "/copy.bin", "nobody"));
    EXPECT_EQ(qbtest::readFile(at("target/file.bin")), "root's file");
    EXPECT_EQ(qbtest::readFile(at("target/copy.bin")), "root's copy");
}

// Only a regular file is opened: a FIFO at the name neither blocks the caller nor is opened, a
// folder or a link is refused, and the descriptor of a file is in blocking mode.
class PlatformDirHandleEntryTest : public QBTestDirFixture {};

TEST_F(PlatformDirHandleEntryTest, OnlyRegularFilesAreOpened) {
    ASSERT_TRUE(QBFileSave(at("file.bin"), "bytes"));
    ASSERT_TRUE(QBFileSave(at("cut.bin"), "bytes"));
    ASSERT_TRUE(QBFileSave(at("other.bin"), "another file"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(at("file.bin").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(::link(at("other.bin").c_str(), at("hard").c_str()), 0);
    PlatformDirHandle folder;
    ASSERT_EQ(folder.open(dir), 0);
    const struct {
        const char* name;
        int flags;
        int error;  // 0: opens
    } cases[] = {
        {"file.bin", O_RDONLY, 0},
        {"file.bin", O_RDWR, 0},
        {"new.bin", O_RDWR | O_CREAT | O_EXCL, 0},
        {"cut.bin", O_WRONLY | O_TRUNC, 0},
        {"fifo", O_RDONLY, EINVAL},
        {"fifo", O_WRONLY, EINVAL},
        {"folder", O_RDONLY, EISDIR},
        {"link", O_RDONLY, ELOOP},
        {"missing", O_RDONLY, ENOENT},
        // A second name: never read, written or cut (it may be a name of root's file).
        {"hard", O_RDONLY, EMLINK},
        {"hard", O_RDWR, EMLINK},
        {"hard", O_WRONLY | O_TRUNC, EMLINK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int fd = folder.openRegularFile(c.name, c.flags, 0600);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
    }
    EXPECT_TRUE(QBFileExists(at("new.bin")));
    EXPECT_EQ(qbtest::readFile(at("cut.bin")), "");
    EXPECT_EQ(qbtest::readFile(at("other.bin")), "another file");
}

// The look that follows no link answers a plain path with the status of what is there, looks at a
// link at the name itself, and refuses a link on the way, which a walk from "/" would follow in a
// folder that only root may change.
TEST_F(PlatformDirHandleEntryTest, ALookWithoutLinksAnswersAPlainPathAndRefusesALinkOnTheWay) {
    // (The test's folder may itself lie below a link, as TMPDIR may.)
    const std::string real = std::filesystem::canonical(dir).string();
    ASSERT_EQ(::mkdir((real + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(QBFileSave(real + "/sub/file.bin", "bytes"));
    ASSERT_EQ(::symlink("file.bin", (real + "/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (real + "/linked").c_str()), 0);
    struct stat file {};
    ASSERT_EQ(::stat((real + "/sub/file.bin").c_str(), &file), 0);
    const struct {
        const char* path;
        int error;    // 0: answers
        mode_t type;  // what it answers
    } cases[] = {
        {"sub/file.bin", 0, S_IFREG},
        {"sub/link", 0, S_IFLNK},
        {"linked/file.bin", ELOOP, 0},
        {"sub/missing", ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat status {};
        errno = 0;
        const int result = PlatformDirHandle::statWithoutLinks(real + "/" + c.path, &status);
        if (result != 0 && errno == ENOSYS) {
            GTEST_SKIP() << "the kernel has no openat2";
        }
        if (c.error != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(status.st_mode & S_IFMT, c.type);
        if (c.type == S_IFREG) {
            EXPECT_EQ(status.st_ino, file.st_ino);
            EXPECT_EQ(status.st_size, 5);
        }
    }
}

// The move into place never replaces what stands at the target name, whatever it is: the move is
// refused (EEXIST) and both entries stay as they were. A free name takes the file.
TEST_F(PlatformDirHandleEntryTest, AMoveIntoPlaceNeverReplacesWhatStandsAtTheName) {
    enum class AtTheName { NOTHING, FILE, DANGLING_LINK, FOLDER };
    const struct {
        const char* name;
        AtTheName atTheName;
    } cases[] = {
        {"a free name", AtTheName::NOTHING},
        {"another file", AtTheName::FILE},
        {"a link that points nowhere", AtTheName::DANGLING_LINK},
        {"an empty folder", AtTheName::FOLDER},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = at("file" + std::to_string(++n) + ".bin");
        ASSERT_TRUE(QBFileSave(target + ".part", "the download"));
        if (c.atTheName == AtTheName::FILE) {
            ASSERT_TRUE(QBFileSave(target, "another account's file"));
        } else if (c.atTheName == AtTheName::DANGLING_LINK) {
            ASSERT_EQ(::symlink(at("nowhere").c_str(), target.c_str()), 0);
        } else if (c.atTheName == AtTheName::FOLDER) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        }
        errno = 0;
        const bool moved = QBFileMoveWithoutLinks(target + ".part", target);
        EXPECT_EQ(moved, c.atTheName == AtTheName::NOTHING);
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        if (moved) {
            EXPECT_EQ(qbtest::readFile(target), "the download");
            EXPECT_FALSE(std::filesystem::exists(target + ".part"));
            continue;
        }
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(qbtest::readFile(target + ".part"), "the download");
        if (c.atTheName == AtTheName::FILE) {
            EXPECT_EQ(qbtest::readFile(target), "another account's file");
        }
        EXPECT_EQ(S_ISLNK(st.st_mode), c.atTheName == AtTheName::DANGLING_LINK);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.atTheName == AtTheName::FOLDER);
    }
}

// Two names swap whatever stands at them in one step, a link as the link itself (never what it
// points at), and swapping again puts each back; a missing name swaps nothing (ENOENT) and leaves
// the other entry where it was.
TEST_F(PlatformDirHandleEntryTest, TwoEntriesSwapNamesAndSwapBack) {
    enum class Entry { FILE, FOLDER, LINK, NOTHING };
    const struct {
        const char* name;
        Entry second;
    } cases[] = {
        {"two files", Entry::FILE},
        {"a file and a folder", Entry::FOLDER},
        {"a file and a link", Entry::LINK},
        {"a file and no entry", Entry::NOTHING},
    };
    ASSERT_TRUE(QBFileSave(at("pointed-at.bin"), "the link's target"));
    PlatformDirHandle folder;
    ASSERT_EQ(folder.open(dir), 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "new" + std::to_string(++n) + ".bin";
        const std::string second = "old" + std::to_string(n) + ".bin";
        ASSERT_TRUE(QBFileSave(at(first), "the new file"));
        if (c.second == Entry::FILE) {
            ASSERT_TRUE(QBFileSave(at(second), "the old file"));
        } else if (c.second == Entry::FOLDER) {
            ASSERT_EQ(::mkdir(at(second).c_str(), 0700), 0);
        } else if (c.second == Entry::LINK) {
            ASSERT_EQ(::symlink(at("pointed-at.bin").c_str(), at(second).c_str()), 0);
        }
        // The kind of entry at a name, as lstat sees it (0: none).
        const auto kind = [&](const std::string& name) -> mode_t {
            struct stat st {};
            return ::lstat(at(name).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
        };
        const mode_t firstKind = kind(first);
        const mode_t secondKind = kind(second);
        errno = 0;
        const int swapped = folder.exchangeEntries(first, second);
        if (c.second == Entry::NOTHING) {
            EXPECT_EQ(swapped, -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(qbtest::readFile(at(first)), "the new file");
            EXPECT_EQ(kind(second), 0u);
            continue;
        }
        ASSERT_EQ(swapped, 0);
        EXPECT_EQ(kind(first), secondKind);
        EXPECT_EQ(kind(second), firstKind);
        EXPECT_EQ(qbtest::readFile(at(second)), "the new file");
        ASSERT_EQ(folder.exchangeEntries(first, second), 0);
        EXPECT_EQ(kind(first), firstKind);
        EXPECT_EQ(kind(second), secondKind);
        EXPECT_EQ(qbtest::readFile(at(first)), "the new file");
    }
    EXPECT_EQ(qbtest::readFile(at("pointed-at.bin")), "the link's target");
}

// A test may set and clear the opened hook while folders are opened on other threads: a hook
// runs whole or not at all, and the hook in use is never destroyed under its caller.
TEST_F(PlatformDirHandleEntryTest, TheOpenedHookMayChangeWhileFoldersAreOpened) {
    constexpr int kOpens = 20000;
    std::atomic<bool> opening{true};
    std::atomic<int> failed{0};
    std::atomic<int> broken{0};
    std::thread opener([&] {
        for (int i = 0; i < kOpens; ++i) {
            PlatformDirHandle folder;
            if (folder.open(dir) != 0) {
                ++failed;
            }
        }
        opening = false;
    });
    // The hook keeps the folder it expects in storage of its own, which goes when it is replaced.
    const std::string expected = dir + std::string(64, '/');
    while (opening) {
        PlatformDirHandle::setOpenedHook([&broken, expected](const std::string& folder) {
            if (expected.compare(0, folder.size(), folder) != 0) {
                ++broken;
            }
        });
        PlatformDirHandle::setOpenedHook(nullptr);
    }
    opener.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(broken, 0);
}

}  // namespace
