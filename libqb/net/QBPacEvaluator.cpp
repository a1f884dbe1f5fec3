/*
 * Runs a script in a child process and exchanges one question and one answer at a time with it
 * over a socket pair. evaluate decides whether the process of the last question can serve again,
 * otherwise ends it and starts another, then sends the frame, reads the answer and turns its
 * outcome into a status. m_pid and m_socket are the shared state: _start sets them, _end clears
 * them, and _end has to come before _start or the old process and descriptor would be lost. One
 * Deadline per evaluation bounds sending and receiving together.
 */
#include "QBPacEvaluator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "PlatformSpareIdentity.h"
#include "PlatformTrustedProgram.h"

namespace {

// The longest single poll, in milliseconds. poll cannot see the stop flag, so this slice decides
// how late a stop is noticed.
constexpr int kSliceMs = 100;

// The spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
public:
    // Each init result is remembered, since only an object that was initialised may be destroyed.
    SpawnSetup() {
        m_actionsReady = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributesReady = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup() {
        if (m_actionsReady) {
            ::posix_spawn_file_actions_destroy(&m_actions);
        }
        if (m_attributesReady) {
            ::posix_spawnattr_destroy(&m_attributes);
        }
    }
    // A copy would destroy the same spawn objects a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child's end of the pair as its standard input and output, /dev/null as its standard
    // error, the program's descriptor as QBPacEvaluator::PROGRAM_FD (to run it through), nothing
    // else of ours; default signal handling, nothing blocked, a session of its own.
    int prepare(int childEnd, int programFd) {
        if (!m_actionsReady || !m_attributesReady) {
            return ENOMEM;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The first error sticks: once error is not 0, the later calls are skipped. The child
        // carries out the file actions in the order they are added, and childEnd may itself be
        // descriptor 3, so it is copied to 0 and 1 before PROGRAM_FD is overwritten.
        int error = ::posix_spawn_file_actions_adddup2(&m_actions, childEnd, STDIN_FILENO);
        error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&m_actions, childEnd, STDOUT_FILENO);
        error = error != 0 ? error
                           : ::posix_spawn_file_actions_addopen(&m_actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        error = error != 0 ? error
                           : ::posix_spawn_file_actions_adddup2(&m_actions, programFd, QBPacEvaluator::PROGRAM_FD);
        // Has to follow the copy to PROGRAM_FD: it closes 4 and up, which can include the
        // descriptors the copies were made from.
        error = error != 0 ? error
                           : ::posix_spawn_file_actions_addclosefrom_np(&m_actions, QBPacEvaluator::PROGRAM_FD + 1);
        // The mask and the default set below take effect only with these flags.
        error = error != 0 ? error
                           : ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                                           POSIX_SPAWN_SETSID);
        error = error != 0 ? error : ::posix_spawnattr_setsigmask(&m_attributes, &none);
        error = error != 0 ? error : ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        return error;
    }

    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actionsReady = false;
    bool m_attributesReady = false;
};

}  // namespace

// The end of the evaluation: its wait is over, or the stop flag is set.
class QBPacEvaluator::Deadline {
public:
    // A negative wait counts as 0, so passed() is true from the start. The stop flag is held by
    // reference and read afresh on each check, so it must outlive this object.
    Deadline(int64_t waitUsec, const std::atomic<bool>& stopping)
        : m_end(Clock::now() + std::chrono::microseconds(waitUsec > 0 ? waitUsec : 0)), m_stopping(stopping) {}
    bool stopping() const { return m_stopping.load(); }
    bool passed() const { return stopping() || Clock::now() >= m_end; }
    int sliceMs() const {
        // The cast drops the fraction of a millisecond, so 1 is added; otherwise the last part of
        // the wait would poll with 0 and spin. With 0.4 ms left this gives 1, with 30.5 ms 31, and
        // with 250 ms the slice of 100.
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count() + 1;
        return left <= 0 || stopping() ? 0 : static_cast<int>(left < kSliceMs ? left : kSliceMs);
    }

private:
    using Clock = std::chrono::steady_clock;
    const Clock::time_point m_end;
    const std::atomic<bool>& m_stopping;
};

bool QBPacEvaluator::openProgramFile(const std::string& path, Program& program, std::string& error) {
    auto file = std::make_shared<PlatformTrustedProgram>();
    if (!file->open(path)) {
        error = file->refusal();
        return false;
    }
    // Starts from an empty Program, so ids chosen for an earlier file do not carry over. On a
    // refusal the caller's program stays as it was.
    program = Program();
    program.file = std::move(file);
    return true;
}

bool QBPacEvaluator::chooseIdentity(Program& program, const PlatformSpareIdentity& spare,
                                    std::string& error) {
    uid_t userId = 0;
    gid_t groupId = 0;
    std::string why;
    if (!spare.find(userId, groupId, why)) {
        error = "no user id of its own (" + why + ")";
        return false;
    }
    program.userId = userId;
    program.groupId = groupId;
    return true;
}

bool QBPacEvaluator::openProgram(const std::string& path, Program& program, std::string& error) {
    Program opened;
    // Works on a local Program, so a failure in either step leaves the caller's untouched. No
    // identity is looked for when the file is refused.
    if (!openProgramFile(path, opened, error) || !chooseIdentity(opened, PlatformSpareIdentity(), error)) {
        return false;
    }
    program = std::move(opened);
    return true;
}

std::string QBPacEvaluator::digestOf(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != QBPacWire::DIGEST_BYTES) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

QBPacEvaluator::QBPacEvaluator(Program program, int64_t sessionCpuSeconds)
    : m_program(std::move(program)), m_sessionCpuSeconds(sessionCpuSeconds) {}

QBPacEvaluator::~QBPacEvaluator() {
    _end();
}

const std::string& QBPacEvaluator::program() const {
    // Static, because the function returns a reference that must stay valid after the call.
    static const std::string kNone;
    return m_program.file ? m_program.file->checkedPath() : kNone;
}

QBPacEvaluator::Result QBPacEvaluator::evaluate(const QBPacWire::Question& question, int64_t waitUsec,
                                                const std::atomic<bool>& stopping) {
    Result result;
    // The evaluator's own bound on the question's CPU time, should it outlive this wait: the wait
    // and two seconds.
    const int64_t questionCpuSeconds = (waitUsec > 0 ? waitUsec : 0) / 1000000 + 2;
    std::string digest = question.scriptDigest.empty() ? digestOf(question.script) : question.scriptDigest;
    // A process serves one script, and never up to its CPU bound: its questions' wall time so far
    // (counted in whole seconds), the question's bound and the second the program rounds up. The
    // one that serves it is asked by the script's digest; a fresh one is given its text.
    const int64_t spentSeconds = (m_spentUsec + 999999) / 1000000;
    // _running comes first, as it also reaps a process that ended since the last question.
    // Example: a wait of 5000000 us bounds the question to 5 + 2 = 7 s, and with 60 session
    // seconds a fresh process gets 67; it is kept while spentSeconds is at most 59, since 59 + 7 +
    // 1 = 67.
    const bool kept =
        _running() && digest == m_scriptDigest && spentSeconds + questionCpuSeconds + 1 <= m_cpuSeconds;
    QBPacWire::Question asked{kept ? std::string() : question.script,    question.url, question.host,
                              static_cast<uint32_t>(questionCpuSeconds), digest,       kept};
    std::string frame;
    // Encoded before any process is ended or started, so a question that cannot be encoded does
    // not cost a running process its place.
    if (!QBPacWire::encodeQuestion(asked, frame)) {
        result.error = EMSGSIZE;
        result.detail =
            asked.scriptDigest.size() == QBPacWire::DIGEST_BYTES ? "question too long" : "no digest";
        return result;
    }
    // Made before the start, so the time taken to end the old process and start a new one counts
    // against the wait.
    const Deadline deadline(waitUsec, stopping);
    if (!kept) {
        _end();
        const int64_t cpuSeconds = questionCpuSeconds + m_sessionCpuSeconds;
        if (const int error = _start(cpuSeconds); error != 0) {
            result.error = error;
            result.detail = std::strerror(error);
            return result;
        }
        // Recorded only after a successful start. The frame is already encoded, so the digest can
        // be moved away.
        m_scriptDigest = std::move(digest);
        m_cpuSeconds = cpuSeconds;
        m_spentUsec = 0;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string answerFrame;
    const bool exchanged = _send(frame, deadline, result) && _receive(answerFrame, deadline, result);
    m_spentUsec +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (!exchanged) {
        // The process must go even if it is healthy: a late answer left in the socket would be
        // read as the answer to the next question. A detail set by _receive says more than the
        // ending, so it is kept.
        const std::string ending = _end();
        if (result.detail.empty()) {
            result.detail = ending;
        }
        return result;
    }
    QBPacWire::Answer answer;
    if (!QBPacWire::decodeAnswer(answerFrame, answer)) {
        _end();
        result.status = Status::NOT_STARTED;
        result.detail = "an answer that is no answer frame";
        return result;
    }
    result.text = std::move(answer.text);
    result.messages = std::move(answer.messages);
    // ANSWERED and BAD_SCRIPT leave the process running for the next question; INTERNAL ends it,
    // and its text becomes the detail because it is no answer.
    switch (answer.outcome) {
        case QBPacWire::Outcome::ANSWERED:
            result.status = Status::ANSWERED;
            break;
        case QBPacWire::Outcome::BAD_SCRIPT:
            result.status = Status::BAD_SCRIPT;
            break;
        case QBPacWire::Outcome::INTERNAL:
            _end();
            result.status = Status::NOT_STARTED;
            result.detail = result.text;
            result.text.clear();
            break;
    }
    return result;
}

int QBPacEvaluator::_start(int64_t cpuSeconds) {
    if (!m_program.file || !m_program.file->isOpen()) {
        return ENOENT;
    }
    // pair[0] stays here and pair[1] goes to the child. Our copy of pair[1] is closed after the
    // spawn, whether or not it worked; while it stayed open, recv would never report that the
    // child went away. SOCK_CLOEXEC keeps both ends out of other programs the service runs, and
    // the child's copies on 0 and 1 do not carry that flag.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return errno;
    }
    SpawnSetup setup;
    int error = setup.prepare(pair[1], m_program.file->fd());
    if (error == 0) {
        // These strings must live until posix_spawn returns, as the argument array points into
        // them.
        std::string name = PROGRAM_NAME;
        std::string memoryArgument = "--memory-bytes=" + std::to_string(MEMORY_LIMIT_BYTES);
        std::string cpuArgument = "--cpu-seconds=" + std::to_string(cpuSeconds);
        std::string serviceArgument = "--service-pid=" + std::to_string(::getpid());
        std::string userArgument = "--user-id=" + std::to_string(m_program.userId);
        std::string groupArgument = "--group-id=" + std::to_string(m_program.groupId);
        char* arguments[] = {name.data(),           memoryArgument.data(), cpuArgument.data(), serviceArgument.data(),
                             userArgument.data(),   groupArgument.data(),  nullptr};
        char* environment[] = {nullptr};
        const std::string runPath = PlatformTrustedProgram::runPath(PROGRAM_FD);
        pid_t pid = 0;
        // posix_spawn returns the error number itself and need not set errno.
        error = ::posix_spawn(&pid, runPath.c_str(), setup.actions(), setup.attributes(), arguments, environment);
        if (error == 0) {
            m_pid = pid;
        }
    }
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        return error;
    }
    m_socket = pair[0];
    // Non-blocking, so that send and recv return at once and the waiting happens in _waitOn, under
    // the deadline. The two ends have separate flags, so the child's end stays blocking.
    const int flags = ::fcntl(m_socket, F_GETFL);
    ::fcntl(m_socket, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    return 0;
}

bool QBPacEvaluator::_send(std::string_view frame, const Deadline& deadline, Result& result) {
    while (!frame.empty()) {
        // Checked before each send, so with a wait of 0 the result is TIMED_OUT and nothing is
        // sent.
        if (deadline.passed()) {
            result.status = deadline.stopping() ? Status::STOPPED : Status::TIMED_OUT;
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a process that has gone would raise SIGPIPE in the
        // service. send may take only part of the frame; the rest goes in the next round.
        const ssize_t sent = ::send(m_socket, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            frame.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            _waitOn(POLLOUT, deadline);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // It ended before it took the whole question: what it said before it went (why it
            // could not confine itself) is still to be read.
            return true;
        }
    }
    return true;
}

bool QBPacEvaluator::_receive(std::string& frame, const Deadline& deadline, Result& result) {
    char buffer[4096];
    // The head is read again after each chunk, until the frame is whole. With a frame of 40 bytes,
    // 30 received means another recv, 40 is the answer, and 41 is refused because one question has
    // one answer.
    for (;;) {
        unsigned version = 0;
        size_t frameBytes = 0;
        const QBPacWire::Head head =
            QBPacWire::readHead(frame, QBPacWire::MAX_ANSWER_FRAME_BYTES, version, frameBytes);
        if (head == QBPacWire::Head::OTHER_VERSION) {
            result.status = Status::NOT_STARTED;
            result.otherVersion = true;
            result.detail = "it speaks wire version " + std::to_string(version) + ", this service version " +
                            std::to_string(QBPacWire::VERSION);
            return false;
        }
        if (head == QBPacWire::Head::NOT_A_FRAME) {
            result.status = Status::NOT_STARTED;
            result.detail = "an answer that is no answer frame";
            return false;
        }
        if (head == QBPacWire::Head::FRAME && frame.size() >= frameBytes) {
            if (frame.size() > frameBytes) {
                result.status = Status::NOT_STARTED;
                result.detail = "more than one answer";
                return false;
            }
            return true;
        }
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            frame.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // With nothing received the detail stays empty, and evaluate fills it with how the process
        // ended.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // It went away before its answer was whole.
            result.status = frame.empty() ? Status::NO_ANSWER : Status::NOT_STARTED;
            if (!frame.empty()) {
                result.detail = "an answer cut short";
            }
            return false;
        }
        // Looked at only once the socket has nothing to read, so an answer that had already
        // arrived still counts when the wait has just ended.
        if (deadline.passed()) {
            result.status = deadline.stopping() ? Status::STOPPED : Status::TIMED_OUT;
            return false;
        }
        _waitOn(POLLIN, deadline);
    }
}

bool QBPacEvaluator::_running() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    pid_t reaped = -1;
    do {
        // WNOHANG makes this a question, not a wait: 0 means the process is still running.
        reaped = ::waitpid(m_pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
        return true;
    }
    // Reaped now (its pid is free for others: it is not killed) or not ours to wait for.
    m_pid = 0;
    // With m_pid at 0 this only closes the socket.
    _end();
    return false;
}

// The result of poll is not needed: after readiness, a timeout or a signal alike, the callers try
// the socket again and check the deadline themselves.
void QBPacEvaluator::_waitOn(short events, const Deadline& deadline) const {
    pollfd entry{};
    entry.fd = m_socket;
    entry.events = events;
    ::poll(&entry, 1, deadline.sliceMs());
}

// Can be called repeatedly: with no socket and no process it does nothing and returns an empty
// string.
std::string QBPacEvaluator::_end() {
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_pid <= 0) {
        return "";
    }
    // Whatever it does now, it is done: a process that answered has exited or is about to.
    ::kill(m_pid, SIGKILL);
    // The wait blocks, which is short only because SIGKILL was sent first. Until it is reaped the
    // pid cannot pass to another process, so m_pid is cleared after the wait.
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(m_pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    m_pid = 0;
    if (reaped < 0) {
        // ECHILD means there is no such child left to wait for, so its status is unknown.
        return errno == ECHILD ? "ended" : "not reaped";
    }
    // A process that had exited before the kill still reports its own exit status; one stopped by
    // the kill reports signal 9.
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}
