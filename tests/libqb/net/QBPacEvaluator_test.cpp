// The evaluator's process as the service starts it: it answers also when the service is the first
// process of its PID namespace (a container's entrypoint), still refuses to run for a parent that
// is not the service it was told of, runs as an identity of its own that no other account's
// process may signal, and is given its script once.
#include "QBPacEvaluator.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QBTestAsUser.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"

namespace {

constexpr const char* kFirstProcessVariable = "QB_TEST_PAC_FIRST_PROCESS";
constexpr const char* kDirectScript = "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }";

// The build's evaluator, opened as the service opens it.
QBPacEvaluator::Program evaluatorProgram() {
    QBPacEvaluator::Program program;
    std::string error;
    EXPECT_TRUE(QBPacEvaluator::openProgram(qbtest::pacEvaluatorProgram(), program, error)) << error;
    return program;
}

// The line of /proc/<pid>/status that begins with the label ("Uid:"); "" when none.
std::string evaluatorStatusLine(pid_t pid, const std::string& label) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(label, 0) == 0) {
            return line;
        }
    }
    return "";
}

// This very test run again in a new PID namespace, where it is the first process, as a service
// that is a container's entrypoint; inside, it evaluates as the service does. Before the service
// passed its pid, the evaluator took its parent's pid 1 for init and refused: "confinement
// failed: the service is gone".
TEST(QBPacEvaluatorTest, AnswersWhenTheServiceIsTheFirstProcessOfItsPidNamespace) {
    if (std::getenv(kFirstProcessVariable) != nullptr) {
        ASSERT_EQ(::getpid(), 1);
        QBPacEvaluator evaluator(evaluatorProgram());
        const std::atomic<bool> stopping{false};
        const QBPacEvaluator::Result result =
            evaluator.evaluate({kDirectScript, "http://d.example:80/f", "d.example"}, 20 * 1000 * 1000, stopping);
        EXPECT_EQ(result.status, QBPacEvaluator::Status::ANSWERED) << result.detail;
        EXPECT_EQ(result.text, "PROXY d.example:1");
        return;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a PID namespace";
    }
    QBTestTempDir dir;
    std::vector<std::string> environment = qbtest::currentEnvironment();
    environment.push_back(std::string(kFirstProcessVariable) + "=1");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t child = qbtest::startProgram(
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", self,
         "--gtest_filter=QBPacEvaluatorTest.AnswersWhenTheServiceIsTheFirstProcessOfItsPidNamespace"},
        environment, dir.path() + "/out", dir.path() + "/err");
    ASSERT_GT(child, 0);
    EXPECT_EQ(qbtest::finishProgram(child, std::chrono::seconds(60)), 0)
        << QBTestTempDir::read(dir.path() + "/out") << QBTestTempDir::read(dir.path() + "/err");
    EXPECT_NE(QBTestTempDir::read(dir.path() + "/out").find("[  PASSED  ] 1 test"), std::string::npos)
        << QBTestTempDir::read(dir.path() + "/out");
}

// The evaluator answers the service whose pid it is given; started by a parent that is not that
// service (as when the service went and another process took its child over), it confines itself
// and stops there, before it reads a question.
TEST(QBPacEvaluatorTest, ItRunsOnlyForTheServiceWhosePidItIsGiven) {
    const QBPacEvaluator::Program program = evaluatorProgram();
    QBPacEvaluator evaluator(program);
    const std::atomic<bool> stopping{false};
    const QBPacEvaluator::Result result =
        evaluator.evaluate({kDirectScript, "http://d.example:80/f", "d.example"}, 20 * 1000 * 1000, stopping);
    EXPECT_EQ(result.status, QBPacEvaluator::Status::ANSWERED) << result.detail;

    // Started by a shell for another service's pid, its answer through a pipe (it may write no
    // file).
    QBTestTempDir dir;
    const pid_t child = qbtest::startProgram(
        {"/bin/bash", "-c", "\"$0\" \"$@\" | cat; exit ${PIPESTATUS[0]}", qbtest::pacEvaluatorProgram(),
         "--memory-bytes=134217728", "--cpu-seconds=5", "--service-pid=" + std::to_string(::getpid()),
         "--user-id=" + std::to_string(program.userId), "--group-id=" + std::to_string(program.groupId)},
        {}, dir.path() + "/out", dir.path() + "/err");
    ASSERT_GT(child, 0);
    EXPECT_EQ(qbtest::finishProgram(child, std::chrono::seconds(30)), 1);
    EXPECT_NE(QBTestTempDir::read(dir.path() + "/out").find("confinement failed: the service is gone"),
              std::string::npos);
}

// Other processes ran as "nobody" too, the identity the evaluator took before: they could kill an
// evaluation, and its connection went without the script's proxy. Now it runs as a user and group
// that no account has, and no other account's process may signal it.
TEST(QBPacEvaluatorTest, NoOtherAccountMaySignalTheEvaluator) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the evaluator changes its identity only when started as root";
    }
    const QBPacEvaluator::Program program = evaluatorProgram();
    ASSERT_NE(program.userId, 0u);
    EXPECT_EQ(::getpwuid(program.userId), nullptr);

    QBPacEvaluator evaluator(program);
    std::atomic<bool> stopping{false};
    QBPacEvaluator::Result result;
    std::thread evaluation([&] {
        result = evaluator.evaluate({"function FindProxyForURL(url, host) { while (true) {} }", "http://d.example:80/f",
                                     "d.example"},
                                    60 * 1000 * 1000, stopping);
    });
    const std::string uid = std::to_string(program.userId);
    pid_t pid = 0;
    EXPECT_TRUE(qbtest::waitUntil(
        [&] {
            const std::vector<pid_t> running = qbtest::runningPacEvaluators(::getpid());
            pid = running.empty() ? 0 : running.front();
            return pid != 0 && evaluatorStatusLine(pid, "Uid:") == "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid;
        },
        std::chrono::seconds(10)))
        << evaluatorStatusLine(pid, "Uid:");
    const std::string gid = std::to_string(program.groupId);
    EXPECT_EQ(evaluatorStatusLine(pid, "Gid:"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(evaluatorStatusLine(pid, "Groups:"), "Groups:\t ");  // none

    const struct {
        const char* name;
        uid_t uid;
        gid_t gid;
    } others[] = {
        {"nobody", qbtest::uidOf("nobody"), qbtest::gidOf("nobody")},
        {"daemon", qbtest::uidOf("daemon"), qbtest::gidOf("daemon")},
        {"a user id without an account", qbtest::kNoAccountUid, qbtest::kNoAccountGid},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        if (other.uid == static_cast<uid_t>(-1)) {
            continue;
        }
        int error = 0;
        EXPECT_TRUE(qbtest::runAsIds(other.uid, other.gid, {}, [&] {
            error = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
            return true;
        }));
        EXPECT_EQ(error, EPERM);
    }
    EXPECT_EQ(::kill(pid, 0), 0);  // still there

    stopping.store(true);
    evaluation.join();
    EXPECT_EQ(result.status, QBPacEvaluator::Status::STOPPED);
}

// The bytes the process has read so far ("rchar" of /proc/<pid>/io); -1 when it cannot be read.
long long evaluatorBytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return -1;
}

// Each question carried the whole script, up to 1 MiB, to the process that had compiled it
// already. Now a kept process is given the script once: the questions after its first name it by
// its digest and cost the process a few hundred bytes; a fresh process (after the kept one ended,
// or for another script) is given the text again.
TEST(QBPacEvaluatorTest, AKeptProcessIsGivenItsScriptOnce) {
    const std::string padding = "\n//";
    const std::string longest =
        kDirectScript + padding +
        std::string(QBPacWire::MAX_SCRIPT_BYTES - std::strlen(kDirectScript) - padding.size(), 'x');
    const std::string other = std::string(kDirectScript) + padding + std::string(1000, 'y');
    QBPacEvaluator evaluator(evaluatorProgram());
    const std::atomic<bool> stopping{false};
    const auto ask = [&](const std::string& script) {
        const QBPacEvaluator::Result result =
            evaluator.evaluate({script, "http://d.example:80/f", "d.example"}, 20 * 1000 * 1000, stopping);
        EXPECT_EQ(result.status, QBPacEvaluator::Status::ANSWERED) << result.detail;
        EXPECT_EQ(result.text, "PROXY d.example:1");
    };
    ask(longest);
    const pid_t kept = evaluator.pid();
    ASSERT_GT(kept, 0);
    const long long afterFirst = evaluatorBytesRead(kept);
    if (afterFirst < 0) {
        GTEST_SKIP() << "the evaluator's /proc/" << kept << "/io cannot be read";
    }
    EXPECT_GE(afterFirst, static_cast<long long>(QBPacWire::MAX_SCRIPT_BYTES));
    for (int question = 0; question < 3; ++question) {
        ask(longest);
    }
    EXPECT_EQ(evaluator.pid(), kept);
    EXPECT_LT(evaluatorBytesRead(kept) - afterFirst, 3 * 1024);

    evaluator.end();
    ask(longest);
    EXPECT_NE(evaluator.pid(), kept);
    EXPECT_GE(evaluatorBytesRead(evaluator.pid()), static_cast<long long>(QBPacWire::MAX_SCRIPT_BYTES));

    const pid_t before = evaluator.pid();
    ask(other);
    EXPECT_NE(evaluator.pid(), before) << "another script gets a fresh process";
    EXPECT_GE(evaluatorBytesRead(evaluator.pid()), static_cast<long long>(other.size()));
}

}  // namespace
