#include "PlatformFsIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QBAbort.h"
#include "QBSignals.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"

namespace {

// The fourth field of a thread's "Uid:" line: its file-system user.
uid_t fsUserOf(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned ids[4] = {};
        if (std::sscanf(line.c_str(), "Uid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
            return ids[3];
        }
    }
    return static_cast<uid_t>(-1);
}

pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The switch hook of the death test's child: leaves the n-th checked switch of the thread as a
// switch the kernel refused would leave it.
int g_breakAt = 0;
int g_switches = 0;
void (*g_leave)() = nullptr;
uid_t g_strayUser = 0;
gid_t g_strayGroup = 0;

void breakNthSwitch() {
    if (++g_switches == g_breakAt && g_leave != nullptr) {
        g_leave();
    }
}

void leaveUser() {
    ::setfsuid(g_strayUser);
}

void leaveGroup() {
    ::setfsgid(g_strayGroup);
}

void leaveGroups() {
    const gid_t groups[] = {g_strayGroup};
    ::syscall(SYS_setgroups, 1, groups);
}

// Stands in for the crash report that the service's SIGABRT handler writes.
bool reportCrash(const QBAbortSignalContext*) {
    static const char kLine[] = "crash report written\n";
    return ::write(STDERR_FILENO, kLine, sizeof kLine - 1) > 0;
}

class PlatformFsIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        ASSERT_EQ(PlatformFsIdentity::lookup("nobody", m_nobody), 0);
        ASSERT_EQ(m_nobody.uid, nobody->pw_uid);
        ASSERT_EQ(m_nobody.gid, nobody->pw_gid);
    }

    PlatformFsIdentity::Account m_nobody;
};

TEST_F(PlatformFsIdentityTest, AnUnknownAccountIsNotFound) {
    PlatformFsIdentity::Account account;
    errno = 0;
    EXPECT_EQ(PlatformFsIdentity::lookup("no-such-account-qbtest", account), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PlatformFsIdentity::lookup("", account), -1);
}

// One thread acts as nobody while another keeps root's rights: only the first is refused root's
// file, a file it makes is nobody's, and once its scope ends it is root again.
TEST_F(PlatformFsIdentityTest, OnlyTheThreadInTheScopeActsAsTheAccount) {
    QBTestReachableDir dir(01777);
    ASSERT_TRUE(dir.ready());
    const std::string secret = dir.path() + "/secret";
    qbtest::writeFile(secret, "root's");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    pid_t worker = 0;
    int refusedInScope = 0;
    uid_t madeBy = 0;
    bool readAfter = false;
    const auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return step >= wanted; });
    };
    const auto advance = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++step;
        changed.notify_all();
    };
    std::thread thread([&] {
        {
            PlatformFsIdentity scope(m_nobody);
            ASSERT_TRUE(scope.taken());
            EXPECT_EQ(PlatformFsIdentity::currentUser(), m_nobody.uid);
            worker = threadId();
            const int fd = ::open(secret.c_str(), O_RDONLY);
            refusedInScope = fd < 0 ? errno : 0;
            if (fd >= 0) {
                ::close(fd);
            }
            const std::string made = dir.path() + "/made";
            const int created = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            struct stat st {};
            if (created >= 0 && ::fstat(created, &st) == 0) {
                madeBy = st.st_uid;
            }
            if (created >= 0) {
                ::close(created);
            }
            advance();   // 1: the scope holds
            waitFor(2);  // the other thread has looked
        }
        const int fd = ::open(secret.c_str(), O_RDONLY);
        readAfter = fd >= 0;
        ::close(fd);
    });
    waitFor(1);
    EXPECT_EQ(fsUserOf(worker), m_nobody.uid);
    EXPECT_EQ(fsUserOf(threadId()), 0u);
    EXPECT_EQ(PlatformFsIdentity::currentUser(), 0u);
    const int fd = ::open(secret.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "the other threads keep root's rights";
    ::close(fd);
    advance();
    thread.join();
    EXPECT_EQ(refusedInScope, EACCES);
    EXPECT_EQ(madeBy, m_nobody.uid) << "a file made in the scope is the account's, without a chown";
    EXPECT_TRUE(readAfter) << "the thread is root again after its scope";
}

// In the middle of an act for the account, the thread may write the service's own files (a log
// rotated by a line logged then) with the process's rights, and is the account again afterwards.
TEST_F(PlatformFsIdentityTest, TheProcessesOwnRightsComeBackForAWhileInsideAScope) {
    QBTestReachableDir dir;
    ASSERT_TRUE(dir.ready());
    const std::string log = dir.path() + "/service.log";
    qbtest::writeFile(log, "");
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
    const auto canAppend = [&] {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    };
    std::thread([&] {
        PlatformFsIdentity scope(m_nobody);
        ASSERT_TRUE(scope.taken());
        EXPECT_FALSE(canAppend());
        {
            const PlatformFsIdentity::ProcessOwn own;
            EXPECT_TRUE(canAppend());
        }
        EXPECT_FALSE(canAppend());
        EXPECT_EQ(PlatformFsIdentity::currentUser(), m_nobody.uid);
    }).join();
}

// The same act, made by a root thread in nobody's scope and by a thread that became nobody
// altogether, in a sticky folder everyone may write and in root's folder: the kernel decides both
// alike, so the scope refuses exactly what nobody's own act is refused, and the files stay as the
// act left them in both cases.
TEST_F(PlatformFsIdentityTest, AnActInTheScopeIsRefusedWhereTheAccountsOwnActIs) {
    struct Case {
        const char* name;
        std::function<int(const std::string& dir)> act;  // 0 or the errno of the refusal
    };
    const auto result = [](int rc) { return rc == 0 ? 0 : errno; };
    const auto openFor = [](const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    };
    const std::vector<Case> cases = {
        {"remove root's file from the sticky folder",
         [&](const std::string& dir) { return result(::unlink((dir + "/sticky/roots").c_str())); }},
        {"remove root's file everyone may write from the sticky folder",
         [&](const std::string& dir) { return result(::unlink((dir + "/sticky/roots-open").c_str())); }},
        {"rename root's file in the sticky folder",
         [&](const std::string& dir) {
             return result(::rename((dir + "/sticky/roots").c_str(), (dir + "/sticky/taken").c_str()));
         }},
        {"swap root's file with one's own in the sticky folder",
         [&](const std::string& dir) {
             return result(
                 static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, (dir + "/sticky/own").c_str(), AT_FDCWD,
                                            (dir + "/sticky/roots").c_str(), RENAME_EXCHANGE)));
         }},
        {"remove one's own file from the sticky folder",
         [&](const std::string& dir) { return result(::unlink((dir + "/sticky/own").c_str())); }},
        {"write root's file everyone may write",
         [&](const std::string& dir) { return openFor(dir + "/sticky/roots-open", O_WRONLY); }},
        {"create over root's file everyone may write",
         [&](const std::string& dir) { return openFor(dir + "/sticky/roots-open", O_WRONLY | O_CREAT); }},
        {"write root's file",
         [&](const std::string& dir) { return openFor(dir + "/sticky/roots", O_WRONLY); }},
        {"make a file in root's folder",
         [&](const std::string& dir) { return openFor(dir + "/root/new", O_WRONLY | O_CREAT | O_EXCL); }},
        {"remove a file from root's folder",
         [&](const std::string& dir) { return result(::unlink((dir + "/root/file").c_str())); }},
        {"make a file in the sticky folder",
         [&](const std::string& dir) { return openFor(dir + "/sticky/new", O_WRONLY | O_CREAT | O_EXCL); }},
    };
    // The folders as each act finds them: "sticky" (01777) with root's file, root's file that
    // everyone may write and nobody's own file; "root" (0755) with root's file.
    const auto prepare = [&](const std::string& dir) {
        EXPECT_EQ(::mkdir((dir + "/sticky").c_str(), 0755), 0);
        EXPECT_EQ(::chmod((dir + "/sticky").c_str(), 01777), 0);
        EXPECT_EQ(::mkdir((dir + "/root").c_str(), 0755), 0);
        qbtest::writeFile(dir + "/sticky/roots", "root's");
        qbtest::writeFile(dir + "/sticky/roots-open", "root's, open");
        EXPECT_EQ(::chmod((dir + "/sticky/roots-open").c_str(), 0666), 0);
        qbtest::writeFile(dir + "/sticky/own", "nobody's");
        EXPECT_EQ(::chown((dir + "/sticky/own").c_str(), m_nobody.uid, m_nobody.gid), 0);
        qbtest::writeFile(dir + "/root/file", "root's");
    };
    const auto listing = [](const std::string& dir) {
        std::string out;
        for (const char* name : {"sticky/roots", "sticky/roots-open", "sticky/own", "sticky/taken",
                                 "sticky/new", "root/file", "root/new"}) {
            struct stat st {};
            out += std::string(name) +
                   (::lstat((dir + "/" + name).c_str(), &st) == 0
                        ? ":" + std::to_string(st.st_uid) + ":" + qbtest::readFile(dir + "/" + name)
                        : ":-") +
                   "\n";
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestReachableDir inScope;
        QBTestReachableDir asUser;
        ASSERT_TRUE(inScope.ready() && asUser.ready());
        prepare(inScope.path());
        prepare(asUser.path());
        int scoped = -1;
        std::thread([&] {
            PlatformFsIdentity scope(m_nobody);
            scoped = scope.taken() ? c.act(inScope.path()) : -1;
        }).join();
        int own = -1;
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            own = c.act(asUser.path());
            return true;
        }));
        EXPECT_EQ(scoped, own) << "in the scope: " << std::strerror(scoped)
                               << "; as nobody: " << std::strerror(own);
        EXPECT_EQ(listing(inScope.path()), listing(asUser.path()));
    }
}

// A thread that does not get the identity a switch should give it (its own after a scope, the
// process's inside one, the user's again after that) goes on with rights that are not its own:
// the process ends at once, on the fatal path that writes the crash report.
TEST_F(PlatformFsIdentityTest, ASwitchThatLeavesTheThreadWithAnotherIdentityEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<gid_t> rootGroups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
    rootGroups.resize(static_cast<size_t>(
        std::max(0, ::getgroups(static_cast<int>(rootGroups.size()), rootGroups.data()))));
    const bool strayGroupIsRoots = m_nobody.gid == 0 || std::find(rootGroups.begin(), rootGroups.end(),
                                                                  m_nobody.gid) != rootGroups.end();
    const struct {
        const char* name;
        int breakAt;  // the checked switch left as refused: 1 the first
        void (*leave)();
        uid_t strayUser;
        bool processOwn;  // a ProcessOwn inside the scope
    } cases[] = {
        {"the scope's end leaves the thread the user", 1, leaveUser, m_nobody.uid, false},
        {"the scope's end leaves the thread the user's group", 1, leaveGroup, 0, false},
        {"the scope's end leaves the thread the user's groups", 1, leaveGroups, 0, false},
        {"the process's own identity inside the scope is not taken", 1, leaveUser, m_nobody.uid, true},
        {"the user's identity after the process's own is not given back", 2, leaveUser, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.leave != leaveUser && strayGroupIsRoots) {
            continue;  // nobody's group is one of root's: leaving it changes nothing
        }
        const PlatformFsIdentity::Account nobody = m_nobody;
        EXPECT_EXIT(
            {
                QBThreadInit();
                QBSetMiniDumpWriter(reportCrash);
                g_breakAt = c.breakAt;
                g_leave = c.leave;
                g_strayUser = c.strayUser;
                g_strayGroup = nobody.gid;
                PlatformFsIdentity::setSwitchHook(breakNthSwitch);
                {
                    PlatformFsIdentity scope(nobody);
                    if (c.processOwn) {
                        const PlatformFsIdentity::ProcessOwn own;
                    }
                }
                std::fprintf(stderr, "the thread went on\n");
                std::exit(0);
            },
            testing::ExitedWithCode(255), "did not get .*ending the process.*crash report written");
    }
}

}  // namespace
