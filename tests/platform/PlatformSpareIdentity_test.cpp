// An identity of its own: the first candidate id that no process, no subordinate range and no
// account or group has, as user and as group. A table over a stand-in /proc and subordinate-id
// files, one over stand-in account look-ups (one that fails ends the search), and a thread of this
// process that runs as the first candidate on the real /proc.
#include "PlatformSpareIdentity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QBTestAsUser.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"

namespace {

constexpr uid_t kFirst = PlatformSpareIdentity::FIRST_ID;

std::string id(unsigned offset) {
    return std::to_string(kFirst + offset);
}

// A status text of /proc with these ids.
std::string statusText(const std::string& uids, const std::string& gids, const std::string& groups) {
    return "Name:\tstand-in\nUid:\t" + uids + "\nGid:\t" + gids + "\nGroups:\t" + groups + "\n";
}

TEST(PlatformSpareIdentityTest, TheFirstCandidateThatNothingTakesIsFound) {
    const std::string root = statusText("0\t0\t0\t0", "0\t0\t0\t0", "");
    struct Case {
        const char* name;
        // Files below the stand-in folder (proc/..., subuid, subgid) and what they hold.
        std::vector<std::pair<std::string, std::string>> files;
        unsigned expected;  // offset from the first candidate
    };
    const Case cases[] = {
        {"nothing takes a candidate", {{"proc/1/task/1/status", root}}, 0},
        {"a process's saved user id", {{"proc/7/task/7/status", statusText("0\t0\t" + id(0) + "\t0", "0\t0\t0\t0", "")}}, 1},
        {"a process's file-system user id",
         {{"proc/7/task/7/status", statusText("0\t0\t0\t" + id(0), "0\t0\t0\t0", "")}}, 1},
        {"a thread other than the first runs as it",
         {{"proc/7/task/7/status", root}, {"proc/7/task/9/status", statusText(id(0) + "\t" + id(0) + "\t" + id(0) + "\t" + id(0), "0\t0\t0\t0", "")}},
         1},
        {"a process's effective group", {{"proc/7/task/7/status", statusText("0\t0\t0\t0", "0\t" + id(0) + "\t0\t0", "")}}, 1},
        {"a process's supplementary group",
         {{"proc/7/task/7/status", statusText("0\t0\t0\t0", "0\t0\t0\t0", "4 " + id(0) + " 27")}}, 1},
        {"the first two in an account's subordinate user ids",
         {{"proc/1/task/1/status", root}, {"subuid", "someone:100000:65536\nother:" + id(0) + ":2\n"}}, 2},
        {"the first in an account's subordinate group ids", {{"proc/1/task/1/status", root}, {"subgid", "other:" + id(0) + ":1\n"}}, 1},
        {"a range that ends just before the first", {{"subuid", "other:" + std::to_string(kFirst - 10) + ":10\n"}}, 0},
        {"several taken in several ways",
         {{"proc/7/task/7/status", statusText(id(0) + "\t" + id(0) + "\t" + id(0) + "\t" + id(0), "0\t0\t0\t0", "")},
          {"proc/8/task/8/status", statusText("0\t0\t0\t0", id(1) + "\t" + id(1) + "\t" + id(1) + "\t" + id(1), "")},
          {"subuid", "other:" + id(2) + ":1\n"}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        dir.write("proc/.keep", "");
        for (const auto& [name, text] : c.files) {
            dir.write(name, text);
        }
        const PlatformSpareIdentity spare({dir.path() + "/proc", dir.path() + "/subuid", dir.path() + "/subgid"});
        uid_t uid = 0;
        gid_t gid = 0;
        std::string error;
        ASSERT_TRUE(spare.find(uid, gid, error)) << error;
        EXPECT_EQ(uid, kFirst + c.expected);
        EXPECT_EQ(gid, kFirst + c.expected);
    }
}

// Before, a look-up that failed counted as an account's: with the directory out of reach every
// candidate was looked up, 4,096 look-ups each as slow as the directory's time-out, and the search
// was refused all the same. Now one that fails ends the search with its error; "no such entry"
// and an account's or group's entry go on as before.
TEST(PlatformSpareIdentityTest, ALookUpThatFailsEndsTheSearch) {
    struct Case {
        const char* name;
        std::set<unsigned> users;   // offsets that an account has
        std::set<unsigned> groups;  // that a group has
        int userError;              // the error of a user look-up past the taken ones (0: none)
        int groupError;             // of a group look-up
        bool found;
        unsigned expected;  // the offset found, or the one whose look-up failed
        int lookUps;
    };
    const Case cases[] = {
        {"no such entry", {}, {}, 0, 0, true, 0, 2},
        {"the first two an account's, the third a group's", {0, 1}, {2}, 0, 0, true, 3, 6},
        {"the first user look-up fails", {}, {}, EIO, 0, false, 0, 1},
        {"a user look-up after two accounts fails", {0, 1}, {}, EAGAIN, 0, false, 2, 3},
        {"the first group look-up fails", {}, {}, 0, ETIMEDOUT, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        dir.write("proc/1/task/1/status", statusText("0\t0\t0\t0", "0\t0\t0\t0", ""));
        int lookUps = 0;
        const auto standIn = [&lookUps](const std::set<unsigned>& taken, int error) {
            return [&lookUps, taken, error](unsigned candidate, bool& isTaken) {
                ++lookUps;
                isTaken = taken.count(candidate - kFirst) != 0;
                return isTaken ? 0 : error;
            };
        };
        PlatformSpareIdentity::Places places{dir.path() + "/proc", dir.path() + "/subuid",
                                             dir.path() + "/subgid"};
        places.user = standIn(c.users, c.userError);
        places.group = standIn(c.groups, c.groupError);
        uid_t uid = 0;
        gid_t gid = 0;
        std::string error;
        EXPECT_EQ(PlatformSpareIdentity(places).find(uid, gid, error), c.found) << error;
        EXPECT_EQ(lookUps, c.lookUps);
        if (c.found) {
            EXPECT_EQ(uid, kFirst + c.expected);
            EXPECT_EQ(gid, kFirst + c.expected);
        } else {
            const int failed = c.userError != 0 ? c.userError : c.groupError;
            EXPECT_EQ(error, "the account database did not answer for " +
                                 std::string(c.userError != 0 ? "user id " : "group id ") + id(c.expected) +
                                 " (" + std::strerror(failed) + ")");
        }
    }
}

// The kernel keeps ids per thread: a thread of this process that runs as the first candidate
// keeps it from being found on the real /proc.
TEST(PlatformSpareIdentityTest, AThreadRunningAsTheCandidateOnThisMachineTakesIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a thread as another user";
    }
    uid_t before = 0;
    gid_t group = 0;
    std::string error;
    ASSERT_TRUE(PlatformSpareIdentity().find(before, group, error)) << error;

    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        qbtest::runAsIds(before, before, {}, [&] {
            running.store(true);
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        });
    });
    EXPECT_TRUE(qbtest::waitUntil([&] { return running.load(); }, std::chrono::seconds(10)));
    uid_t during = 0;
    EXPECT_TRUE(PlatformSpareIdentity().find(during, group, error)) << error;
    done.store(true);
    other.join();
    EXPECT_GT(during, before);
}

}  // namespace
