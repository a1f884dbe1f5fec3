/*
 * Starts programs as the logged-on user and sees to it that each started child is collected with a
 * wait, since an ended child stays a zombie until then. A launch builds the environment in layers,
 * checks the arguments, spawns, and hands the caller a record holding the pid. Polling and waiting
 * both store the status in that record, and its ended flag keeps a collected pid from being waited
 * for again. A record destroyed while its program still runs passes the pid to a mutex-guarded
 * list shared by the process, which later launches and closes go through.
 */
#include "QBProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "QBLog.h"
#include "QBPlatformAccounts.h"
#include "QBPlatformProcess.h"
#include "QBPlatformUtf16Count.h"
#include "QBProcessToken.h"

namespace {

// Programs whose record was released while they ran; reaped once they have ended, so
// that they do not stay behind as zombies.
struct Unwaited {
    std::mutex lock;
    std::vector<pid_t> pids;
};

// Allocated once and never freed, so a record destroyed during static destruction at exit still
// finds a live list and mutex.
Unwaited& unwaited() {
    static Unwaited* u = new Unwaited;
    return *u;
}

void reapUnwaited() {
    Unwaited& u = unwaited();
    std::lock_guard<std::mutex> guard(u.lock);
    u.pids.erase(std::remove_if(u.pids.begin(), u.pids.end(),
                                [](pid_t pid) {
                                    bool ended = false;
                                    int status = 0;
                                    int error = qbplatform::tryReapProcess(pid, ended, status);
                                    // A pid whose reaping fails is dropped too; otherwise it would
                                    // be tried again on every later call.
                                    return error != 0 || ended;
                                }),
                 u.pids.end());
}

// Any stat failure counts as absent, including a path that may not be searched.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The service's environment with the user's own entries over it.
std::vector<std::string> userEnvironment(const QBToken& token) {
    std::vector<std::string> environment = qbplatform::currentEnvironment();
    qbplatform::UserAccount account;
    // When the account lookup fails, these entries keep the values inherited from the service.
    if (qbplatform::lookupAccount(token.uid, account) == 0) {
        qbplatform::setEnvironmentValue(environment, "HOME", account.home);
        qbplatform::setEnvironmentValue(environment, "USER", account.name);
        qbplatform::setEnvironmentValue(environment, "LOGNAME", account.name);
        if (!account.shell.empty()) {
            qbplatform::setEnvironmentValue(environment, "SHELL", account.shell);
        }
    }
    // For uid 1000 this gives /run/user/1000 and, if the bus entry exists there,
    // unix:path=/run/user/1000/bus.
    const std::string runtime = "/run/user/" + std::to_string(token.uid);
    if (exists(runtime)) {
        qbplatform::setEnvironmentValue(environment, "XDG_RUNTIME_DIR", runtime);
        if (exists(runtime + "/bus")) {
            qbplatform::setEnvironmentValue(environment, "DBUS_SESSION_BUS_ADDRESS",
                                            "unix:path=" + runtime + "/bus");
        }
    }
    if (!token.display.empty()) {
        qbplatform::setEnvironmentValue(environment, "DISPLAY", token.display);
    }
    return environment;
}

}  // namespace

QBProcess::~QBProcess() {
    // Once ended is set the pid has been reaped and the system may give it to another process, so
    // it must not be touched here.
    if (pid > 0 && !ended) {
        bool done = false;
        int code = 0;
        if (qbplatform::tryReapProcess(pid, done, code) == 0 && !done) {
            Unwaited& u = unwaited();
            std::lock_guard<std::mutex> guard(u.lock);
            u.pids.push_back(pid);
        }
    }
}

std::string QBCommandLineText(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        // An empty argument becomes "", so the line is no longer empty and the next argument still
        // gets its blank. A single quote causes quoting but is not escaped itself: it's becomes
        // "it's", while a"b becomes "a\"b".
        bool quote = argument.empty() || argument.find_first_of(" \t\"\\'") != std::string::npos;
        if (!quote) {
            line += argument;
            continue;
        }
        line += '"';
        for (char c : argument) {
            if (c == '"' || c == '\\') {
                line += '\\';
            }
            line += c;
        }
        line += '"';
    }
    return line;
}

bool QBCreateProcess(const std::vector<std::string>& arguments, std::unique_ptr<QBProcess>* out) {
    return QBCreateProcess(arguments, {}, out);
}

bool QBCreateProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     std::unique_ptr<QBProcess>* out) {
    reapUnwaited();
    const std::string commandLine = QBCommandLineText(arguments);
    QBLOG(QB_WIN32, INFO, "Launching '", commandLine, "' into user session.");
    QBTokenPtr token = QBGetCurrentUserAccessToken();
    if (!token) {
        QBLOG(QB_WIN32, WARN, "Error opening token");
        return false;
    }
    qbplatform::SpawnRequest request;
    request.arguments = arguments;
    request.environment = userEnvironment(*token);
    // Applied last, so the caller's entries win over the user's. The split is at the first equals
    // sign: A=b=c sets A to b=c. Entries without a name or without an equals sign are skipped
    // silently.
    for (const std::string& entry : environment) {
        const size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0) {
            qbplatform::setEnvironmentValue(request.environment, entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    request.newSession = true;
    request.detached = out == nullptr;
    // Credentials are requested only when the user or group differs from the effective one of this
    // process. An empty group list is replaced by the primary group alone.
    if (token->uid != ::geteuid() || token->gid != ::getegid()) {
        qbplatform::SpawnCredentials credentials;
        credentials.uid = token->uid;
        credentials.gid = token->gid;
        credentials.groups = token->groups.empty() ? std::vector<gid_t>{token->gid} : token->groups;
        request.credentials = credentials;
    }
    // Bad arguments set EINVAL and skip the spawn, so they share the logging and the false result
    // of a failed start.
    int error = arguments.empty() ? EINVAL : 0;
    for (const std::string& argument : arguments) {
        size_t units = 0;
        if (!qbplatform::utf16Units(argument, units)) {
            error = EINVAL;
        }
    }
    pid_t pid = 0;
    if (error == 0) {
        error = qbplatform::spawnProcess(request, pid);
    }
    if (error != 0) {
        QBLOG(QB_WIN32, WARN, "Error creating process as user executed with path '", commandLine, "'. [",
              QBLog::errorMessageWin32(error), "]");
        return false;
    }
    if (out != nullptr) {
        *out = std::make_unique<QBProcess>();
        (*out)->path = commandLine;
        (*out)->pid = pid;
    }
    return true;
}

bool QBHasProcessEnded(QBProcess* process) {
    if (process == nullptr || process->pid <= 0) {
        return false;
    }
    if (!process->ended) {
        bool ended = false;
        int status = 0;
        // A failed check reads the same as a program still running: false, with the record
        // unchanged.
        if (qbplatform::tryReapProcess(process->pid, ended, status) != 0 || !ended) {
            return false;
        }
        process->ended = true;
        process->status = status;
    }
    return true;
}

bool QBWaitForProcessToExit(QBProcess* process) {
    if (process == nullptr || process->pid <= 0) {
        return false;
    }
    // If QBHasProcessEnded has already collected the program, its stored status is used, as a
    // second wait on that pid would fail.
    if (!process->ended) {
        int error = qbplatform::waitProcess(process->pid, process->status);
        if (error != 0) {
            QBLOG(QB_WIN32, INFO, "Error ", -1, " while waiting for the process with path ", process->path,
                  " to exit. [", QBLog::errorMessageWin32(error), "]");
            return false;
        }
        process->ended = true;
    }
    const int code = qbplatform::exitCodeOf(process->status);
    // A status without an exit code is only logged; the result stays true because the wait itself
    // succeeded.
    if (code < 0) {
        QBLOG(QB_WIN32, INFO, "Couldn't get exit code after execution of '", process->path, "'. [",
              QBLog::errorMessageWin32(ECHILD), "]");
    } else {
        QBLOG(QB_WIN32, INFO, "Process executed with path '", process->path, "' exited with exit code ", code,
              ".");
    }
    return true;
}

void QBCloseProcess(std::unique_ptr<QBProcess>& process) {
    // The reset comes first: the destructor may put the pid on the list, and the pass behind it
    // then tries that pid again at once. Both take the same non-recursive mutex, so neither may
    // run inside the other.
    process.reset();
    reapUnwaited();
}
