/*
 * Finds the service-control program and runs commands as child processes, waiting for each to end.
 */
#include "OvRunHidden.h"

#include <sys/types.h>

#include <cstdlib>

#include "OvLastError.h"
#include "PlatformFs.h"
#include "QBPlatformProcess.h"

std::string _ov_scProgram() {
    const char* program = std::getenv("QB_SC_PROGRAM");
    if (program != nullptr && *program != '\0') {
        return program;
    }
    return std::string(PlatformFsSystemDirectory()) + "/qbsc";
}

bool _ov_runHidden(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty()) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    qbplatform::SpawnRequest request;
    request.arguments = arguments;
    request.environment = qbplatform::currentEnvironment();
    request.workingFolder = PlatformFsSystemDirectory();
    pid_t pid = 0;
    if (qbplatform::spawnProcess(request, pid) != 0) {
        _ov_setLastError(kOvErrorPlatform);
        return false;
    }
    int status = 0;
    // The wait collects the ended child, which would otherwise remain as a zombie. The status is
    // not examined, so a command that ran and reported a failure still counts as true.
    qbplatform::waitProcess(pid, status);
    return true;
}
