/*
 * Connects service code to the process that hosts it and tracks running services through pid
 * files. Handler registration and status reports go through a table of functions that serviceHost
 * finds at run time, or through one set for testing. Separately, writeServicePid records a
 * process, readServicePid and processRunning together decide whether it still lives, and
 * removeServicePid clears the record. Both sides work without a host: the calls then report
 * failure.
 */
#include "QBPlatformService.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "QBPlatformSystemRoots.h"

namespace qbplatform {
namespace {

// While not null it takes precedence over the host's own table. Just the pointer is stored, so the
// table must outlive its use.
std::atomic<const ServiceHostInterface*> s_testHost{nullptr};

const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

int makeServiceFolders(const std::string& folder) {
    if (folder.empty()) {
        return EINVAL;
    }
    // Creates each prefix in turn. On the last pass slash is npos, so substr yields the whole
    // path: "/run/marrowgate" makes "/run", then itself.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
        if (slash == std::string::npos) {
            return 0;
        }
    }
}

}  // namespace

const ServiceHostInterface* serviceHost() {
    if (const ServiceHostInterface* host = s_testHost.load()) {
        return host;
    }
    // Searches the symbols already loaded in this process; null means that it exports no service
    // host. The symbol is a function that returns the table, not the table itself.
    void* symbol = ::dlsym(RTLD_DEFAULT, kServiceHostInterfaceSymbol);
    if (symbol == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ServiceHostInterfaceFunction>(symbol)();
}

void setServiceHostForTesting(const ServiceHostInterface* host) {
    s_testHost.store(host);
}

// Null means no handle: no host, a host without this function, or a null handler. The result is
// the handle that setServiceStatus expects.
void* registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler,
                                    void* context) {
    const ServiceHostInterface* host = serviceHost();
    if (host == nullptr || host->registerControlHandler == nullptr || handler == nullptr) {
        return nullptr;
    }
    return host->registerControlHandler(serviceName.c_str(), handler, context);
}

bool setServiceStatus(void* handle, const ServiceStatus& status) {
    const ServiceHostInterface* host = serviceHost();
    if (handle == nullptr || host == nullptr || host->setStatus == nullptr) {
        return false;
    }
    return host->setStatus(handle, &status) != 0;
}

std::string serviceKeyPath(const std::string& serviceName) {
    return kServicesKey + serviceName;
}

std::string serviceParametersPath(const std::string& serviceName) {
    return serviceKeyPath(serviceName) + "\\Parameters";
}

std::string serviceRunFolder() {
    const char* folder = std::getenv("QB_SERVICE_RUN_DIR");
    if (folder != nullptr && *folder != '\0') {
        return folder;
    }
    return "/run/marrowgate";
}

// Lower case makes spellings of one service share a file, and replacing "/" keeps the name inside
// the run folder: "Print/Spool" gives "print_spool.pid".
std::string servicePidFile(const std::string& serviceName) {
    std::string name = serviceName;
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '/') {
            c = '_';
        }
    }
    return serviceRunFolder() + "/" + name + ".pid";
}

int writeServicePid(const std::string& serviceName, pid_t pid) {
    if (int error = makeServiceFolders(serviceRunFolder())) {
        return error;
    }
    const std::string path = servicePidFile(serviceName);
    // The writer's own pid keeps two processes from sharing a temporary file; the rename below
    // then shows readers a complete file.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << pid << "\n";
        out.flush();
        if (!out) {
            // A stream failure need not set errno; EIO keeps the error from being returned as 0,
            // which means success.
            int error = errno != 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return error;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

// Returns 0 for a missing file, text that is no number, or a value outside 1 to 0x7fffffff, the
// largest that a 32-bit pid_t holds.
pid_t readServicePid(const std::string& serviceName) {
    std::ifstream in(servicePidFile(serviceName));
    long long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > 0x7fffffff) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

void removeServicePid(const std::string& serviceName, pid_t pid) {
    // Another instance may have written its own pid since; its file must stay.
    if (readServicePid(serviceName) == pid) {
        ::unlink(servicePidFile(serviceName).c_str());
    }
}

bool processRunning(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    // Signal 0 delivers nothing and only tests for existence. Other errors, such as EPERM, mean
    // that the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // The state letter follows the closing parenthesis of the command name.
    std::ifstream stat(procRoot() + "/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << stat.rdbuf();
    const std::string line = text.str();
    // Searches from the end because a command name may itself contain ")": in "42 (a) b) S 1" the
    // last one precedes the state S.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return true;  // no /proc to ask: the process exists
    }
    const char state = line[close + 2];
    // A zombie (Z) or dead (X) process still has an entry but no longer runs.
    return state != 'Z' && state != 'X';
}

// A pid file left by a process that has ended gives 0, just like no file.
pid_t runningServicePid(const std::string& serviceName) {
    const pid_t pid = readServicePid(serviceName);
    return processRunning(pid) ? pid : 0;
}

}  // namespace qbplatform
