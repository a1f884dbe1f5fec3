/*
 * Checks the lock classes, the scope guards, the deleting helpers and the log-name helpers, each
 * in small independent tests. The lock tests probe from a second thread, since a thread that
 * already holds a recursive lock would be let in again and prove nothing. The guard tests then
 * build on this by leaving a scope and probing whether the lock is free.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "QBDelete.h"
#include "QBGuards.h"
#include "QBLogCapture.h"
#include "QBSimpleLockable.h"

namespace {

// Leaves the lock as it found it: a successful attempt is undone on the same thread that made it.
// The join comes before the result is read, so the plain bool needs no atomic.
bool tryLockFromOtherThread(QBLockable& lockable) {
    bool taken = false;
    std::thread other([&] {
        taken = lockable.tryLock();
        if (taken) {
            lockable.unlock();
        }
    });
    other.join();
    return taken;
}

TEST(QBLockableTest, RecursiveLockNeedsOneUnlockPerLock) {
    QBRecursiveLockable lockable;
    lockable.lock();
    lockable.lock();
    EXPECT_TRUE(lockable.tryLock());  // the holder may take it again
    lockable.unlock();
    lockable.unlock();
    // Three acquisitions less two unlocks leave one hold, so other threads are still shut out.
    EXPECT_FALSE(tryLockFromOtherThread(lockable));
    lockable.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(lockable));
}

TEST(QBLockableTest, SharedHoldersExcludeWriters) {
    QBSharedMutexLockable lockable;
    lockable.lockShared();
    bool otherShared = false;
    // Starts as true so that the check below passes only if the attempt was really made and
    // refused.
    bool otherExclusive = true;
    std::thread other([&] {
        otherShared = lockable.tryLockShared();
        otherExclusive = lockable.tryLock();
        if (otherShared) {
            lockable.unlockShared();
        }
    });
    other.join();
    EXPECT_TRUE(otherShared);
    EXPECT_FALSE(otherExclusive);
    lockable.unlockShared();
    EXPECT_TRUE(tryLockFromOtherThread(lockable));
}

// Counts the invariant checks in an int owned by the test, which must outlive the object.
class Counted : public QBSynchronizedObject {
public:
    explicit Counted(int* tests) : m_tests(tests) {}
    void test() override {
        QBSynchronizedObject::test();
        ++*m_tests;
    }

private:
    int* m_tests;
};

TEST(QBGuardsTest, SynchronizedLockReleasesOnException) {
    int tests = 0;
    Counted object(&tests);
    EXPECT_THROW(
        {
            QBSynchronizedLock lock(object);
            QBInvariantGuard guard(object);
            throw std::runtime_error("leave the scope");
        },
        std::runtime_error);
    EXPECT_EQ(tests, 2);  // on entry and on the way out
    bool taken = false;
    // This lock blocks, so a lock leaked by the exception would show as a hang in the join, not as
    // a failed expectation.
    std::thread other([&] {
        QBSynchronizedLock lock(object);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(QBGuardsTest, ScopedLockUnlocksOnEveryPath) {
    QBRecursiveLockable lockable;
    {
        QBScopedLock lock(lockable);
        EXPECT_FALSE(tryLockFromOtherThread(lockable));
    }
    EXPECT_TRUE(tryLockFromOtherThread(lockable));
}

TEST(QBDeleteTest, ClearsPointersAndLeavesNullAlone) {
    int* a = new int(1);
    int* b = nullptr;
    QBDelete(a);
    QBDelete(b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    int* c = new int(2);
    QBDeleteOrDie(c);
    EXPECT_EQ(c, nullptr);
}

TEST(QBDeleteDeathTest, DeleteOrDieOnNullEndsTheProcess) {
    // The statement runs in a child process, so the exit ends only that child.
    EXPECT_EXIT(
        {
            QBLogCapture capture;
            int* p = nullptr;
            QBDeleteOrDie(p);
        },
        testing::ExitedWithCode(255), "");
}

TEST(QBLogPrefixTest, MethodNamesAndBaseNames) {
    struct Case {
        const char* pretty;
        const char* method;
    };
    // Return type, parameters and the "[with ...]" tail are dropped, and so is an "{anonymous}::"
    // part, even in the middle of a name; template arguments of the class stay.
    const Case cases[] = {
        {"bool QBLog::FileWriter::open(const string&)", "QBLog::FileWriter::open"},
        {"void QBDeleteOrDie(T*&) [with T = int]", "QBDeleteOrDie"},
        {"static std::string QBLog::methodName(const char*)", "QBLog::methodName"},
        {"int main()", "main"},
        {"void {anonymous}::logProxy(const string&)", "logProxy"},
        {"void qb::{anonymous}::Helper::run()", "qb::Helper::run"},
        {"const std::vector<int>& A<B>::get() const", "A<B>::get"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBLog::methodName(c.pretty), c.method) << c.pretty;
    }
    EXPECT_STREQ(QBSourceFileBaseName("libqb/net/QBData.cpp"), "QBData.cpp");
    EXPECT_STREQ(QBSourceFileBaseName(".\\QBData.cpp"), "QBData.cpp");
    EXPECT_STREQ(QBSourceFileBaseName("QBData.cpp"), "QBData.cpp");
}

}  // namespace
