// Which programs root may run: a table of programs and folders that no other account could have
// put in place or changed, and of those it could (another account's file or folder, a file or
// folder that group or others may write, a link), and a program run through the descriptor that
// checked it although another file was put at its path since.
#include "PlatformTrustedProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "QBTestAsUser.h"
#include "QBTestTempDir.h"

namespace {

namespace fs = std::filesystem;

// /usr/bin/true, copied: a program root owns (the test runs as root) with the given mode.
void copyTrue(const std::string& path, mode_t mode = 0755) {
    fs::copy_file("/usr/bin/true", path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void makeFolder(const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void giveTo(const std::string& path, const std::string& account) {
    ASSERT_EQ(::lchown(path.c_str(), qbtest::uidOf(account), qbtest::gidOf(account)), 0) << path;
}

// The exit status of the program run through its descriptor, as the service runs it: the
// descriptor as the child's descriptor 3, the name /proc/self/fd/3.
int runThroughDescriptor(const PlatformTrustedProgram& program) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, program.fd(), 3);
    const std::string name = PlatformTrustedProgram::runPath(3);
    char* arguments[] = {const_cast<char*>("program"), nullptr};
    char* environment[] = {nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, arguments, environment);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PlatformTrustedProgramTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || qbtest::uidOf("nobody") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        // Another account reaches the sticky folder of a case (to plant its file there).
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    }

    // Below /tmp, which is root's and sticky everywhere, so that the folders above the cases'
    // pass whatever TMPDIR is.
    QBTestTempDir m_dir{"/tmp"};
};

TEST_F(PlatformTrustedProgramTest, OnlyAProgramNoOtherAccountCouldPlaceOrChangeMayRun) {
    struct Case {
        const char* name;
        // Makes the case's files below the folder given; the program's path.
        std::function<std::string(const std::string&)> arrange;
        bool runs;
        const char* refusal;  // a part of refusal() when it does not run
    };
    const Case cases[] = {
        {"root's program in root's folders",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program");
             return base + "/bin/program";
         },
         true, ""},
        {"root's program in a mode-0700 folder of root's",
         [](const std::string& base) {
             makeFolder(base + "/private", 0700);
             copyTrue(base + "/private/program", 0700);
             return base + "/private/program";
         },
         true, ""},
        {"root's program in a sticky folder every account may write (as /tmp)",
         [](const std::string& base) {
             makeFolder(base + "/sticky", 01777);
             copyTrue(base + "/sticky/program");
             return base + "/sticky/program";
         },
         true, ""},
        {"a link to root's program",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/real");
             fs::create_symlink(base + "/bin/real", base + "/bin/program");
             return base + "/bin/program";
         },
         false, "it is a link"},
        {"another account's program",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program");
             giveTo(base + "/bin/program", "nobody");
             return base + "/bin/program";
         },
         false, "it belongs to uid "},
        {"another account's program planted in a sticky folder every account may write",
         [](const std::string& base) {
             makeFolder(base + "/sticky", 01777);
             EXPECT_TRUE(qbtest::makeFileAsUser("nobody", base + "/sticky/program", "#!/bin/sh\nid\n", 0755));
             return base + "/sticky/program";
         },
         false, "it belongs to uid "},
        {"a program its group may write",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program", 0775);
             return base + "/bin/program";
         },
         false, "it may be written by group or others (mode 0775)"},
        {"a program others may write",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program", 0757);
             return base + "/bin/program";
         },
         false, "it may be written by group or others (mode 0757)"},
        {"a program whose access list lets another account write",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program");
             const std::string text = "u::rwx,u:" + std::to_string(qbtest::uidOf("nobody")) + ":rwx,g::r-x,m::rwx,o::r-x";
             const acl_t list = ::acl_from_text(text.c_str());
             EXPECT_NE(list, nullptr);
             EXPECT_EQ(::acl_set_file((base + "/bin/program").c_str(), ACL_TYPE_ACCESS, list), 0);
             ::acl_free(list);
             return base + "/bin/program";
         },
         false, "it may be written by group or others (mode 0775)"},
        {"a folder of another account's on the way",
         [](const std::string& base) {
             makeFolder(base + "/home/user/bin", 0755);
             giveTo(base + "/home/user", "nobody");
             copyTrue(base + "/home/user/bin/program");
             return base + "/home/user/bin/program";
         },
         false, "/home/user' belongs to uid "},
        {"a folder its group may write on the way",
         [](const std::string& base) {
             makeFolder(base + "/shared", 0775);
             makeFolder(base + "/shared/bin", 0755);
             copyTrue(base + "/shared/bin/program");
             return base + "/shared/bin/program";
         },
         false, "/shared' may be written by group or others (mode 0775)"},
        {"a folder every account may write, not sticky",
         [](const std::string& base) {
             makeFolder(base + "/open", 0777);
             copyTrue(base + "/open/program");
             return base + "/open/program";
         },
         false, "/open' may be written by group or others (mode 0777)"},
        {"a link on the way that leads into another account's folder",
         [](const std::string& base) {
             makeFolder(base + "/theirs", 0755);
             giveTo(base + "/theirs", "nobody");
             copyTrue(base + "/theirs/program");
             fs::create_symlink(base + "/theirs", base + "/mine");
             return base + "/mine/program";
         },
         false, "/theirs' belongs to uid "},
        {"a file that is not executable",
         [](const std::string& base) {
             makeFolder(base + "/bin", 0755);
             copyTrue(base + "/bin/program", 0644);
             return base + "/bin/program";
         },
         false, "it is not executable (mode 0644)"},
        {"a folder at the name",
         [](const std::string& base) {
             makeFolder(base + "/bin/program", 0755);
             return base + "/bin/program";
         },
         false, "it is not a regular file"},
        {"nothing at the name", [](const std::string& base) { return base + "/bin/program"; }, false,
         "it does not exist"},
        {"a relative name", [](const std::string&) { return std::string("bin/program"); }, false,
         "it is not an absolute path of a file"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = m_dir.path() + "/case" + std::to_string(index++);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        const std::string path = c.arrange(base);
        PlatformTrustedProgram program;
        EXPECT_EQ(program.open(path), c.runs) << program.refusal();
        EXPECT_EQ(program.isOpen(), c.runs);
        if (c.runs) {
            EXPECT_EQ(runThroughDescriptor(program), 0);
        } else {
            EXPECT_NE(program.refusal().find(c.refusal), std::string::npos) << program.refusal();
        }
    }
}

// What was checked is what runs: a file renamed over the path after the check is not run, the
// one that was checked is.
TEST_F(PlatformTrustedProgramTest, TheCheckedFileRunsThroughItsDescriptorWhateverIsPutAtThePathLater) {
    const std::string path = m_dir.path() + "/program";
    copyTrue(path);
    PlatformTrustedProgram program;
    ASSERT_TRUE(program.open(path)) << program.refusal();
    EXPECT_EQ(program.checkedPath(), fs::canonical(path).string());

    fs::copy_file("/usr/bin/false", m_dir.path() + "/other");
    fs::rename(m_dir.path() + "/other", path);
    EXPECT_EQ(runThroughDescriptor(program), 0);  // true's, not false's 1
}

}  // namespace
