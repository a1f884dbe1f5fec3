#include "QBTestPacEvaluator.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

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
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        // "pid (comm) state ppid ..."
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.find(name) != std::string::npos && stat.size() > close + 4 &&
            std::atoi(stat.c_str() + close + 4) == parent) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace qbtest
