/*
 * Exercises desktop session lookup, user tokens, account names, privileges and SIDs against
 * made-up login session files and a made-up /proc. The fixture points the library at two temporary
 * folders; a test fills them, calls the library, and compares the result and, for some failures,
 * the captured log. These roots and the configured account are shared library state, so they are
 * set before each test body and reset afterwards. Service mode is entered only in child processes.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "QBLogCapture.h"
#include "QBPlatformAccounts.h"
#include "QBPlatformServiceStatus.h"
#include "QBPlatformSystemRoots.h"
#include "QBProcessToken.h"
#include "QBTestTempDir.h"

namespace {

// The caller's extra lines supply type, class and seat. The session id is not in the text: it is
// the name of the file this is written to.
std::string sessionFile(uid_t uid, const std::string& extra) {
    return "UID=" + std::to_string(uid) + "\nUSER=someone\nACTIVE=1\nSTATE=active\n" + extra;
}

const std::string kDesktop = "TYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\n";

// A fake login manager folder and /proc for one test.
class QBProcessTokenTest : public testing::Test {
protected:
    // Members are constructed before this body runs, even though they are declared further down,
    // so both folders have paths to hand over.
    QBProcessTokenTest() {
        qbplatform::setConfiguredDesktopAccount("");
        qbplatform::setLoginSessionsFolder(m_sessions.path());
        qbplatform::setProcRoot(m_proc.path());
    }
    ~QBProcessTokenTest() override { qbplatform::resetSystemRoots(); }

    // All four Uid columns get the same id, so no test depends on which one is read. The group id
    // is fixed at 100; groups is a space-separated list.
    void addProcess(pid_t pid, uid_t uid, const std::string& session, const std::string& groups) {
        const std::string id = std::to_string(uid);
        m_proc.write(std::to_string(pid) + "/status",
                     "Name:\tshell\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                         "\nGid:\t100\t100\t100\t100\nGroups:\t" + groups + "\n");
        m_proc.write(std::to_string(pid) + "/sessionid", session);
    }

    QBTestTempDir m_sessions;
    QBTestTempDir m_proc;
};

TEST_F(QBProcessTokenTest, TheLastActiveDesktopSessionIsTaken) {
    struct Case {
        const char* what;
        // Pairs of session id, used as file name, and file content.
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;
    };
    const uid_t me = ::geteuid();
    // With 9 and 10 the file for 10 is written first and a text comparison would pick 9, so only
    // numeric order gives 10. A missing seat alone does not rule a session out: tty without one is
    // refused, x11 without one is taken.
    const Case cases[] = {
        {"no sessions", {}, ""},
        {"one desktop", {{"3", sessionFile(me, kDesktop)}}, "3"},
        {"numeric order: 10 comes after 9",
         {{"10", sessionFile(me, kDesktop)}, {"9", sessionFile(me, kDesktop)}},
         "10"},
        {"not active", {{"4", "UID=0\nACTIVE=0\nSTATE=online\nSEAT=seat0\n"}}, ""},
        {"remote shell without a seat", {{"5", sessionFile(me, "TYPE=tty\nCLASS=user\n")}}, ""},
        {"login screen", {{"c1", sessionFile(me, "TYPE=x11\nCLASS=greeter\nSEAT=seat0\n")}}, ""},
        {"remote desktop without a seat", {{"6", sessionFile(me, "TYPE=x11\nCLASS=user\n")}}, "6"},
        {"file without UID", {{"7", "ACTIVE=1\nSEAT=seat0\n"}}, ""},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps the sessions of earlier cases out of the result.
        QBTestTempDir folder;
        for (const auto& file : c.files) {
            folder.write(file.first, file.second);
        }
        qbplatform::setLoginSessionsFolder(folder.path());
        EXPECT_EQ(QBGetCurrentSessionId(), c.expected) << c.what;
    }
}

TEST_F(QBProcessTokenTest, ServiceModeTakesTheSessionOwnersAccount) {
    // The status handle is never cleared, so the service side runs in a child process.
    const uid_t me = ::geteuid();
    m_sessions.write("2", sessionFile(me, kDesktop));
    // The child folds its checks into the exit code, because a failed EXPECT there would not be
    // counted by the parent. Testing token first turns a missing token into exit code 1 instead of
    // a null dereference.
    EXPECT_EXIT(
        {
            QBServiceStatusHandleSet(reinterpret_cast<QBServiceStatusHandle>(0x5));
            QBTokenPtr token = QBGetCurrentUserAccessToken();
            bool good = token && token->uid == me && token->sessionId == "2" && token->display == ":0";
            std::string user;
            std::string domain;
            QBGetCurrentUserName(user, domain);
            good = good && user == ::getpwuid(me)->pw_name && domain == qbplatform::hostName();
            ::_exit(good ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    m_sessions.remove("2");
    // The first child's handle never reached the parent, so this child sets it again. Starting
    // user as "unset" proves that the call overwrites it with the reason.
    EXPECT_EXIT(
        {
            QBServiceStatusHandleSet(reinterpret_cast<QBServiceStatusHandle>(0x5));
            bool good = !QBGetCurrentUserAccessToken();
            std::string user = "unset";
            std::string domain;
            QBGetCurrentUserName(user, domain);
            ::_exit(good && user == "didn't find token user" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(QBProcessTokenTest, ProgramModeAsRootTakesTheSessionsProcess) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a process that does not run as root uses its own user";
    }
    m_sessions.write("4", sessionFile(1234, kDesktop));
    // Only pid 300 matches both owner and session: 100 has another uid, and 200 has the right uid
    // but session 3. The extra group 44 shows that 300 was chosen over 200.
    addProcess(100, 1000, "7", "100");
    addProcess(200, 1234, "3", "100 27");
    addProcess(300, 1234, "4", "100 27 44");
    QBTokenPtr token = QBGetCurrentUserAccessToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, 1234u);
    EXPECT_EQ(token->gid, 100u);
    EXPECT_EQ(token->groups, (std::vector<gid_t>{100, 27, 44}));
    EXPECT_EQ(token->sessionId, "4");
    EXPECT_EQ(token->display, ":0");

    // the user's processes all belong to other sessions
    m_sessions.write("4", "");
    m_sessions.write("9", sessionFile(1234, kDesktop));
    // Emptying file 4 leaves 9 as the active session, while uid 1234 has processes only in 3 and
    // 4. The log names both the session found and the one wanted.
    QBLogCapture capture;
    EXPECT_FALSE(QBGetCurrentUserAccessToken());
    EXPECT_TRUE(capture.contains("Couldn't find logon PID, winlogonSessId: 4, dwSessionId: 9"));
}

TEST_F(QBProcessTokenTest, TokenUserNamesAndReasons) {
    QBToken own;
    own.uid = ::geteuid();
    QBToken unknown;
    // Fits an unsigned 32-bit uid, and the test relies on no account having it.
    unknown.uid = 3999999999u;
    std::string user;
    std::string domain;
    // Domain comes first here but second in QBGetCurrentUserName. Both are strings, so swapping
    // them still compiles. On failure the user string carries the reason.
    EXPECT_TRUE(QBGetTokenUserName(domain, &own, user));
    EXPECT_EQ(user, ::getpwuid(::geteuid())->pw_name);
    EXPECT_FALSE(QBGetTokenUserName(domain, &unknown, user));
    EXPECT_EQ(user, "didn't find SID");
    EXPECT_FALSE(QBGetTokenUserName(domain, nullptr, user));
    EXPECT_EQ(user, "didn't find token user");

    // a configured account is the logged-on user whatever the sessions say
    qbplatform::setConfiguredDesktopAccount("root");
    QBGetCurrentUserName(user, domain);
    EXPECT_EQ(user, "root");
    qbplatform::setConfiguredDesktopAccount("no-such-account-here");
    // The returned text is the same as for a null token, so only the log tells that the configured
    // account was the cause.
    QBLogCapture capture;
    QBGetCurrentUserName(user, domain);
    EXPECT_EQ(user, "didn't find token user");
    EXPECT_TRUE(capture.contains("Unable to find the configured desktop account 'no-such-account-here'"));
}

TEST_F(QBProcessTokenTest, PrivilegesFollowTheEffectiveCapabilities) {
    struct Case {
        const char* capEff;  // nullptr: no status file
        const char* privilege;
        bool enabled;
        const char* message;
    };
    // CapEff is a hexadecimal bit mask: 6 sets bits 1 and 2, 2 sets only bit 1, and 80000 sets bit
    // 19. SeChangeNotifyPrivilege passes with an empty mask yet still fails without a status file,
    // and an unknown name fails even with bits 0 to 40 set.
    const Case cases[] = {
        {"0000000000000001", "SeTakeOwnershipPrivilege", true, nullptr},
        {"0000000000000000", "SeTakeOwnershipPrivilege", false,
         "AdjustTokenPrivileges in SetPrivilege failed [[1] "},
        {"0000000000000006", "SeRestorePrivilege", true, nullptr},
        {"0000000000000002", "SeBackupPrivilege", false, "AdjustTokenPrivileges in SetPrivilege failed"},
        {"0000000000080000", "SeDebugPrivilege", true, nullptr},
        {"0000000000000000", "SeChangeNotifyPrivilege", true, nullptr},
        {"000001ffffffffff", "SeNoSuchPrivilege", false, "LookupPrivilegeValue in SetPrivilege failed"},
        {nullptr, "SeChangeNotifyPrivilege", false, "OpenProcessToken in SetPrivilege failed"},
    };
    for (const Case& c : cases) {
        // Without this the nullptr case would still read the previous case's status file.
        m_proc.remove("self");
        if (c.capEff != nullptr) {
            m_proc.write("self/status",
                         std::string("Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t") + c.capEff + "\n");
        }
        QBLogCapture capture;
        EXPECT_EQ(QBSetPrivilege(c.privilege), c.enabled)
            << c.privilege << " " << (c.capEff ? c.capEff : "-");
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.contains(c.message)) << c.privilege;
        } else {
            EXPECT_EQ(capture.lines().size(), 0u) << c.privilege;
        }
    }
}

TEST_F(QBProcessTokenTest, AccountSids) {
    std::unique_ptr<QBSid> sid;
    EXPECT_TRUE(QBGetAccountSid("root", sid, ""));
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->uid, 0u);
    EXPECT_TRUE(QBGetAccountSid("root", sid, "EXAMPLE"));  // the domain needs no controller
    EXPECT_FALSE(QBGetAccountSid("", sid, ""));
    // The pointer still held root's SID from the calls above, so this shows that a failed lookup
    // clears it.
    EXPECT_FALSE(sid);
    EXPECT_FALSE(QBGetAccountSid("no-such-account-here", sid, ""));
    // The byte FF never occurs in valid UTF-8. The escape ends before the "o", which is not a
    // hexadecimal digit.
    EXPECT_FALSE(QBLookupAccountSid("ro\xFFot", sid, ""));
}

}  // namespace
