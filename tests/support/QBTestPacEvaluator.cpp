/*
 * Gives tests the evaluator programs of the build, whose paths come from compile-time macros, and
 * looks for running evaluators by scanning /proc. The process search matches on both the program
 * name and the parent's pid, so evaluators started by other processes are left out.
 */
#include "QBTestPacEvaluator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "QBPac.h"
#include "QBPacEvaluator.h"

namespace qbtest {

bool usePacEvaluator() {
    QBNetPacSetEvaluatorProgram(pacEvaluatorProgram());
    return true;
}

std::string pacEvaluatorProgram() {
    return QB_TEST_PAC_EVALUATOR_PROGRAM;
}

bool openPacEvaluator(QBPacEvaluator::Program& program, std::string& error, const std::string& path) {
    return QBPacEvaluator::openProgram(path.empty() ? pacEvaluatorProgram() : path, program, error);
}

std::string fakePacEvaluatorProgram() {
    return QB_TEST_FAKE_PAC_EVALUATOR_PROGRAM;
}

std::vector<pid_t> runningPacEvaluators(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const std::string name = std::string("(") + QBPacEvaluator::PROGRAM_NAME + ")";
    // Read without the heap: tests poll this, and a sanitizer build keeps what is freed a while.
    char path[64];
    char stat[512];
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // One byte of the buffer is kept back for the terminator that atoi below relies on.
        const ssize_t got = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (got <= 0) {
            continue;
        }
        stat[got] = '\0';
        // "pid (comm) state ppid ..."
        const std::string_view text(stat, static_cast<size_t>(got));
        // The name in parentheses may itself contain ")", so the last one ends it. The parent's
        // pid starts four characters further on: in "42 (x) S 17" the ")" is at 5, the state at 7
        // and the 17 at 9.
        const size_t close = text.rfind(')');
        if (close != std::string_view::npos && text.find(name) != std::string_view::npos &&
            text.size() > close + 4 && std::atoi(stat + close + 4) == parent) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace qbtest
