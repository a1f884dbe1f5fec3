/*
 * Evaluates proxy auto-configuration scripts with pacparser in a confined process that answers
 * questions from standard input on standard output. parseOptions reads the limits and ids, and
 * confine applies them before input is handled. Each question then passes through readQuestion,
 * boundQuestionCpu, evaluate and writeAnswer. Input bytes, engine and engine messages are kept in
 * globals between the calls without a lock, so all of this belongs on one thread. The first
 * question fixes the script for the life of the process.
 */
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

// Linux keeps 15 characters of a process name; this one has 14.
constexpr const char* kProgramName = "marrowgate_pac";
constexpr rlim_t kMaxDescriptors = 32;

// Call it straight after the failing step, as later calls may overwrite errno.
std::string errorText(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

bool parseNumber(const char* text, uint64_t& out) {
    // strtoull would accept blanks, a sign and leading zeros, and would wrap "-1" to a huge
    // number. Asking for a first digit from 1 to 9 rules these out, and zero with them, which
    // parseOptions relies on.
    if (text == nullptr || *text < '1' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches values beyond 64 bits, the end pointer trailing text such as "12x". The output
    // is left alone on failure.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = value;
    return true;
}

// Keeps standard input, output and error, and drops whatever else was inherited. The loop serves
// kernels without close_range and covers descriptors 3 to 65535.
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

// Runs before dropRoot, while a root process may still raise a hard limit that is too low. The
// first failure ends the chain and names its limit. With cpuSeconds 10, SIGXCPU comes at 10
// seconds and SIGKILL at 11. A file size of 0 does not hinder answers written to a pipe.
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
    // The options hold 64 bits and the ids fewer: 4294967297 would turn into id 1, and comparing
    // after the cast refuses it. Id 0 would mean staying root.
    if (uid == 0 || gid == 0 || uid != options.userId || gid != options.groupId) {
        error = "no user and group id to take";
        return false;
    }
    // Has to come before setresuid, since shrinking the bounding set itself needs a capability
    // that goes with root.
    for (int capability = 0; capability < 64; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno == EINVAL) {
            break;  // past the last capability this kernel knows
        }
    }
    // Groups first, then the group id, the user id last: after setresuid the process may no longer
    // change the others.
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
    // The calls are not taken at their word: all three user ids are read back, and an attempt to
    // become root again has to fail.
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid || saved != uid ||
        ::setuid(0) == 0) {
        error = "root could not be dropped";
        return false;
    }
    return true;
}

bool lockDown(const Options& options, std::string& error) {
    // Cannot be undone: from here on, running a set-user-id program gains no rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = errorText("PR_SET_NO_NEW_PRIVS");
        return false;
    }
    // Prevents core dumps and keeps other processes of the same user from attaching. It follows
    // the change of ids, which resets this flag.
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
    // Checked after the death signal is armed. A service that ends before this check shows up as
    // another parent, one that ends later triggers the signal; the other order would leave a gap.
    if (static_cast<uint64_t>(::getppid()) != options.servicePid) {
        error = "the service is gone";
        return false;
    }
    // Gives up the inherited folder, which would otherwise stay in use as long as the process
    // runs.
    if (::chdir("/") != 0) {
        error = errorText("chdir");
        return false;
    }
    return true;
}

// What the script engine reports during the evaluation, bounded.
std::string g_engineMessages;

// The bytes read from standard input and not yet taken as a question.
std::string g_input;

// The engine: started, and the script compiled, for the first question.
struct Engine {
    // Becomes true once pacparser has started, even if the script then fails to compile, so a bad
    // script is not compiled again.
    bool started = false;
    std::string script;
    std::string digest;  // the script's, which later questions name it by
    bool compiled = false;
    std::string compileMessages;  // until the first answer (each answer when it did not compile)
};
Engine g_engine;

// Given to pacparser as its printer. vsnprintf returns the full length even when it cut the text:
// for a message of 700 bytes n is 700, but 511 are appended. Once the limit is reached, further
// messages are dropped.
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
    // Filled in first and copied out at the end, so the caller's options are unchanged on failure.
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
        // Zero stands for "not given", so a value other than zero means a repeated option. The
        // test for "=" comes before the value is addressed: in "--cpu-seconds=10" it is found at
        // 13 and the number starts at 14.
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

// The order matters: limits are set while root may still raise them, and lockDown follows dropRoot
// because a change of ids undoes some of its settings. False means that the process must not go on
// to a script.
bool confine(const Options& options, std::string& error) {
    // Run as /proc/self/fd/N, it would be known by the descriptor's number.
    ::prctl(PR_SET_NAME, kProgramName, 0, 0, 0);
    closeOtherDescriptors();
    return setLimits(options, error) && dropRoot(options, error) && lockDown(options, error);
}

// Returns one question per call. END is given when the input closes between two questions; a close
// in the middle of one is a failure.
Read readQuestion(QBPacWire::Question& question, std::string& error) {
    char buffer[65536];
    for (;;) {
        unsigned version = 0;
        size_t frameBytes = 0;
        const QBPacWire::Head head =
            QBPacWire::readHead(g_input, QBPacWire::MAX_QUESTION_FRAME_BYTES, version, frameBytes);
        if (head == QBPacWire::Head::OTHER_VERSION) {
            error = "a question of wire version " + std::to_string(version) +
                    "; this evaluator speaks version " + std::to_string(QBPacWire::VERSION);
            return Read::FAILED;
        }
        if (head == QBPacWire::Head::NOT_A_FRAME) {
            error = "no question read";
            return Read::FAILED;
        }
        if (head == QBPacWire::Head::FRAME && g_input.size() >= frameBytes) {
            // The view points into g_input, so the frame is erased after decoding, and erased even
            // when decoding fails.
            const bool decoded =
                QBPacWire::decodeQuestion(std::string_view(g_input).substr(0, frameBytes), question);
            g_input.erase(0, frameBytes);
            if (!decoded) {
                error = "no question read";
                return Read::FAILED;
            }
            return Read::QUESTION;
        }
        // No further than the head, then the frame's end: the next question stays unread.
        const size_t end = head == QBPacWire::Head::FRAME ? frameBytes : QBPacWire::HEAD_BYTES;
        // For a frame of 70000 bytes with 100 held, 69900 are wanted; one read gives at most
        // 65536, and the next asks for the remaining 4364. The 1 avoids a read of zero bytes,
        // whose result would look like the end of input.
        const size_t wanted = end > g_input.size() ? end - g_input.size() : 1;
        const ssize_t got = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, wanted));
        if (got == 0) {
            if (g_input.empty()) {
                return Read::END;
            }
            error = "a question cut short";
            return Read::FAILED;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errorText("read");
            return Read::FAILED;
        }
        g_input.append(buffer, static_cast<size_t>(got));
    }
}

// The kernel counts CPU time over the whole life of the process, so the soft limit is moved ahead
// for each question.
bool boundQuestionCpu(uint32_t seconds, std::string& error) {
    rusage usage{};
    rlimit limit{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) {
        error = errorText("RLIMIT_CPU");
        return false;
    }
    // The added second makes up for dropped fractions. With 2.4 s of user and 0.3 s of system
    // time, used is 3, and 5 seconds allowed give a soft limit of 8.
    const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
    rlim_t soft = used + seconds;
    if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max) {
        // setrlimit refuses a soft limit above the hard one. The hard limit stays as setLimits
        // left it and bounds all questions together.
        soft = limit.rlim_max;
    }
    return setLimit(RLIMIT_CPU, soft, limit.rlim_max, "RLIMIT_CPU", error);
}

QBPacWire::Answer evaluate(const QBPacWire::Question& question) {
    QBPacWire::Answer answer;
    g_engineMessages.clear();
    if (!g_engine.started) {
        // The script's text comes with the first question; the digest that question names it by
        // names it from then on.
        if (question.byDigest) {
            answer.outcome = QBPacWire::Outcome::INTERNAL;
            answer.text = "a question that names its script by digest alone, and no script was given";
            return answer;
        }
        // Installed before the start, so that messages from a failed start reach the answer.
        pacparser_set_error_printer(collectEngineMessage);
        if (pacparser_init() == 0) {
            answer.outcome = QBPacWire::Outcome::INTERNAL;
            answer.text = "the script engine did not start";
            answer.messages = g_engineMessages;
            return answer;
        }
        // Not reached when the start fails, so the next question that brings the script tries
        // again.
        g_engine.started = true;
        g_engine.script = question.script;
        g_engine.digest = question.scriptDigest;
        g_engine.compiled = pacparser_parse_pac_string(g_engine.script.c_str()) != 0;
        g_engine.compileMessages = g_engineMessages;
        g_engineMessages.clear();
    } else if (question.scriptDigest != g_engine.digest ||
               (!question.byDigest && question.script != g_engine.script)) {
        // The digest has to match each time, and the text too when it is sent along. The digest is
        // taken from the first question, not computed here.
        answer.outcome = QBPacWire::Outcome::INTERNAL;
        answer.text = "a question about another script than the one this evaluator serves";
        return answer;
    }
    // Stands for both a script that did not compile and one that gave no result; an actual result
    // replaces it below.
    answer.outcome = QBPacWire::Outcome::BAD_SCRIPT;
    if (!g_engine.compiled) {
        answer.messages = g_engine.compileMessages;  // each answer says why
        return answer;
    }
    const char* result = pacparser_find_proxy(question.url.c_str(), question.host.c_str());
    if (result != nullptr) {
        answer.outcome = QBPacWire::Outcome::ANSWERED;
        answer.text = result;
    }
    // What the compilation reported goes with the first answer.
    answer.messages = g_engine.compileMessages + g_engineMessages;
    g_engine.compileMessages.clear();
    // No pacparser_cleanup: the engine lasts as long as the process.
    return answer;
}

// A pipe may take part of a frame: if 4096 of 10000 bytes go out, the next write offers the other
// 5904. After false a partial frame may have been sent, so no further answer can follow on this
// stream.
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
