#include "MarrowgatePac.h"

#include <pacparser.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace marrowgatepac {
namespace {

constexpr const char* kProgramName = "marrowgate_pac";
constexpr rlim_t kMaxDescriptors = 32;

std::string errorText(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

bool parseNumber(const char* text, uint64_t& out) {
    if (text == nullptr || *text < '1' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = value;
    return true;
}

void closeOtherDescriptors() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    for (int fd = 3; fd < 65536; ++fd) {
        ::close(fd);
    }
}

bool setLimit(int resource, rlim_t soft, rlim_t hard, const char* name, std::string& error) {
    const rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) != 0) {
        error = errorText(name);
        return false;
    }
    return true;
}

bool setLimits(const Options& options, std::string& error) {
    const rlim_t memory = static_cast<rlim_t>(options.memoryBytes);
    const rlim_t cpu = static_cast<rlim_t>(options.cpuSeconds);
    return setLimit(RLIMIT_AS, memory, memory, "RLIMIT_AS", error) &&
           setLimit(RLIMIT_DATA, memory, memory, "RLIMIT_DATA", error) &&
           setLimit(RLIMIT_CPU, cpu, cpu + 1, "RLIMIT_CPU", error) &&
           setLimit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE", error) && setLimit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE", error) &&
           setLimit(RLIMIT_NOFILE, kMaxDescriptors, kMaxDescriptors, "RLIMIT_NOFILE", error) &&
           setLimit(RLIMIT_NPROC, 0, 0, "RLIMIT_NPROC", error);
}

// As root: the ids the service chose, no groups, no capability left to regain.
bool dropRoot(const Options& options, std::string& error) {
    if (::geteuid() != 0 && ::getuid() != 0) {
        return true;  // started by an account without privileges: nothing to drop
    }
    const uid_t uid = static_cast<uid_t>(options.userId);
    const gid_t gid = static_cast<gid_t>(options.groupId);
    if (uid == 0 || gid == 0 || uid != options.userId || gid != options.groupId) {
        error = "no user and group id to take";
        return false;
    }
    for (int capability = 0; capability < 64; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno == EINVAL) {
            break;  // past the last capability this kernel knows
        }
    }
    if (::setgroups(0, nullptr) != 0) {
        error = errorText("setgroups");
        return false;
    }
    if (::setresgid(gid, gid, gid) != 0) {
        error = errorText("setresgid");
        return false;
    }
    if (::setresuid(uid, uid, uid) != 0) {
        error = errorText("setresuid");
        return false;
    }
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid || saved != uid ||
        ::setuid(0) == 0) {
        error = "root could not be dropped";
        return false;
    }
    return true;
}

bool lockDown(const Options& options, std::string& error) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = errorText("PR_SET_NO_NEW_PRIVS");
        return false;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        error = errorText("PR_SET_DUMPABLE");
        return false;
    }
    // Set after the ids changed (a change of ids clears it). A service gone before it was set
    // left another parent (init, or the nearest subreaper): the service's pid is given, so that
    // a service that is itself pid 1 of its namespace is told from init.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        error = errorText("PR_SET_PDEATHSIG");
        return false;
    }
    if (static_cast<uint64_t>(::getppid()) != options.servicePid) {
        error = "the service is gone";
        return false;
    }
    if (::chdir("/") != 0) {
        error = errorText("chdir");
        return false;
    }
    return true;
}

// What the script engine reports during the evaluation, bounded.
std::string g_engineMessages;

int collectEngineMessage(const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n > 0 && g_engineMessages.size() < QBPacWire::MAX_MESSAGES_BYTES) {
        g_engineMessages.append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    }
    return n;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    Options parsed;
    const struct {
        const char* name;
        uint64_t Options::*field;
    } known[] = {
        {"--memory-bytes", &Options::memoryBytes}, {"--cpu-seconds", &Options::cpuSeconds},
        {"--service-pid", &Options::servicePid},   {"--user-id", &Options::userId},
        {"--group-id", &Options::groupId},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        uint64_t* target = nullptr;
        for (const auto& option : known) {
            if (name == option.name) {
                target = &(parsed.*option.field);
            }
        }
        if (target == nullptr || equals == std::string::npos || *target != 0 ||
            !parseNumber(argv[i] + equals + 1, *target)) {
            error = "unknown or repeated option, or not a positive number: " + argument;
            return false;
        }
    }
    for (const auto& option : known) {
        if (parsed.*option.field == 0) {
            error = std::string(option.name) + " is needed";
            return false;
        }
    }
    options = parsed;
    return true;
}

bool confine(const Options& options, std::string& error) {
    // Run as /proc/self/fd/N, it would be known by the descriptor's number.
    ::prctl(PR_SET_NAME, kProgramName, 0, 0, 0);
    closeOtherDescriptors();
    return setLimits(options, error) && dropRoot(options, error) && lockDown(options, error);
}

bool readQuestion(QBPacWire::Question& question) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > QBPacWire::MAX_QUESTION_FRAME_BYTES) {
            return false;
        }
    }
    return QBPacWire::decodeQuestion(bytes, question);
}

QBPacWire::Answer evaluate(const QBPacWire::Question& question) {
    QBPacWire::Answer answer;
    pacparser_set_error_printer(collectEngineMessage);
    if (pacparser_init() == 0) {
        answer.outcome = QBPacWire::Outcome::INTERNAL;
        answer.text = "the script engine did not start";
        answer.messages = g_engineMessages;
        return answer;
    }
    answer.outcome = QBPacWire::Outcome::BAD_SCRIPT;
    if (pacparser_parse_pac_string(question.script.c_str()) != 0) {
        const char* result = pacparser_find_proxy(question.url.c_str(), question.host.c_str());
        if (result != nullptr) {
            answer.outcome = QBPacWire::Outcome::ANSWERED;
            answer.text = result;
        }
    }
    // No pacparser_cleanup: the process ends with the answer.
    answer.messages = g_engineMessages;
    return answer;
}

bool writeAnswer(const QBPacWire::Answer& answer) {
    const std::string frame = QBPacWire::encodeAnswer(answer);
    size_t at = 0;
    while (at < frame.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, frame.data() + at, frame.size() - at);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        at += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace marrowgatepac
