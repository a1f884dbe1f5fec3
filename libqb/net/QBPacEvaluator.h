// The evaluations of one proxy auto-configuration script, in a process of its own: the program
// "marrowgate_pac" (service/MarrowgatePacMain.cpp, a program of the platform layer installed beside
// the service host) runs the script's FindProxyForURL with libpacparser and answers. A script is
// the work of whoever answers for its URL, so none of it runs in the service: a script that never
// returns or that eats memory costs its own process, which ends, and nothing of the service's.
//
// The program is the one opened and checked once (PlatformTrustedProgram: root's, in folders no
// other account may change) and is run through that descriptor, never by its name: it is given
// to each process as its descriptor 3 and run as /proc/self/fd/3, so a file put at the program's
// path later is never run. The process is started with posix_spawn (no fork of the service's
// threads), with an empty environment, default signal handling, a session of its own, /dev/null
// as standard error and no descriptor of the service's but one end of a socket pair as its
// standard input and output (and that one descriptor of the program, which it closes first). It
// is told the service's pid (this process's, as its PID namespace numbers it: 1 when the service
// is the first process there) and the user and group id to take (Program: an identity of its own,
// PlatformSpareIdentity). Before it reads anything it bounds itself (address space and data to
// MEMORY_LIMIT_BYTES, CPU time to the first question's wait, two seconds and SESSION_CPU_SECONDS,
// no files written, no further processes), drops root for that identity with no capabilities
// (bounding set emptied) and no new privileges, makes itself undumpable and asks to be killed
// when the thread that started it ends. Its sockets (the resolver's, for the script's dnsResolve)
// are that identity's, in another process: the caller look-up of the local API never takes them
// for the service's own, and no library call of the service runs meanwhile.
//
// The process is started by the first question and serves the questions of that one script
// (QBPacWire: each question names the wire's version, which the program checks, and so does this
// side on each answer), one at a time, so the script is compiled once and its engine kept. It is
// given the script's text once, with its first question; each later one names the script by its
// digest (SHA-256, digestOf), which the program checks against the digest its first question
// named (the program links no digest code: it would cost each fresh process its start). Each
// question's evaluation waits at most the time it is given (and the program bounds its CPU time
// to that and two seconds); it ends within one poll slice (100 ms) of a stop. The process is
// killed (SIGKILL) and reaped before evaluate returns whenever a question does not end in an
// answer or an evaluation of a script that fails (the wait passed, a stop, a process that ended, an
// answer that is no answer frame or of another wire version, the program's INTERNAL): the next
// question then gets a fresh process, and the script's text again. So does a question about
// another script (another digest), and one that could take the process past its CPU bound (the
// wall time of its questions so far, which is more than their CPU time, and the question's own
// bound): a process is never killed by the sum of many short questions.
//
// Owned by the one thread that evaluates (the thread "QBPac"); one evaluation at a time per object.
// No log lines (the caller reports).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QBPacWire.h"

class PlatformSpareIdentity;
class PlatformTrustedProgram;

class QBPacEvaluator {
public:
    // The program's file name, looked up beside the program this process runs (the service
    // host) unless QBNetPacSetEvaluatorProgram names another file.
    static constexpr const char* PROGRAM_NAME = "marrowgate_pac";
    // The program's descriptor in the process that runs it.
    static constexpr int PROGRAM_FD = 3;
    // The address space (and data segment) the program may use.
    static constexpr uint64_t MEMORY_LIMIT_BYTES = 128ull << 20;
    // The CPU time a process may spend on its questions beyond the first one's bound, in seconds.
    static constexpr int64_t SESSION_CPU_SECONDS = 60;

    enum class Status {
        ANSWERED,     // text holds FindProxyForURL's answer
        BAD_SCRIPT,   // the script did not compile, threw or answered no string
        NO_ANSWER,    // the process ended without an answer (killed by a limit, crashed) or sent no
                      // frame (detail says which)
        TIMED_OUT,    // no answer within the wait: the process was killed
        STOPPED,      // the stop flag was set: the process was killed
        NOT_STARTED,  // the program could not be started (error holds why) or did its part
                      // wrong (INTERNAL, another wire version: detail says what)
    };

    struct Result {
        Status status = Status::NOT_STARTED;
        std::string text;
        std::string messages;  // the script engine's reports
        std::string detail;    // for log lines: how the process ended
        int error = 0;         // NOT_STARTED: the errno of the start
        bool otherVersion = false;  // NOT_STARTED: the program speaks another wire version
    };

    // The program, opened and checked, and the identity its processes take; shared by every
    // evaluation of the process.
    struct Program {
        std::shared_ptr<const PlatformTrustedProgram> file;
        uid_t userId = 0;  // 0 until chooseIdentity chose them
        gid_t groupId = 0;
    };

    // Opens and checks the program at the path (PlatformTrustedProgram), without an identity yet:
    // false with why in error ("it is a link", ...).
    static bool openProgramFile(const std::string& path, Program& program, std::string& error);
    // Chooses the identity the program's processes take (PlatformSpareIdentity, reading and asking
    // where spare says): false with why in error (a look-up that failed, no id spare).
    static bool chooseIdentity(Program& program, const PlatformSpareIdentity& spare, std::string& error);
    // Both, with the machine's places and account database.
    static bool openProgram(const std::string& path, Program& program, std::string& error);

    // The digest a script is named by (SHA-256, QBPacWire::DIGEST_BYTES raw bytes); empty when it
    // could not be made.
    static std::string digestOf(std::string_view script);

    // sessionCpuSeconds: the CPU time a process may spend beyond its first question's bound
    // (tests make it small).
    explicit QBPacEvaluator(Program program, int64_t sessionCpuSeconds = SESSION_CPU_SECONDS);
    // Kills and reaps a process still running.
    ~QBPacEvaluator();
    QBPacEvaluator(const QBPacEvaluator&) = delete;
    QBPacEvaluator& operator=(const QBPacEvaluator&) = delete;

    // Asks the question of the process that serves its script, started for it when none does;
    // waits at most waitUsec, less once stopping is set. The question holds the script's text;
    // its digest (digestOf) is made here unless the question brings it (a caller that asks many
    // questions of one script makes it once).
    Result evaluate(const QBPacWire::Question& question, int64_t waitUsec, const std::atomic<bool>& stopping);

    // Kills and reaps the process, if one runs (the next question gets a fresh one).
    void end() { _end(); }

    // The process that serves the questions; 0 when none runs.
    pid_t pid() const { return m_pid; }
    // The program's checked path, for log lines.
    const std::string& program() const;

private:
    class Deadline;

    // The steps of an evaluation. _start: 0 or the errno of the start. _send and _receive: false
    // when the wait ended first, the process went away or sent what is no answer of this wire
    // version (result says which); a process that went away ends the sending (what it said
    // before is still read).
    int _start(int64_t cpuSeconds);
    bool _send(std::string_view frame, const Deadline& deadline, Result& result);
    bool _receive(std::string& frame, const Deadline& deadline, Result& result);
    // Whether the process still runs (one that ended between questions is reaped).
    bool _running();
    // Kills the process (it may have ended already) and reaps it: how it ended, for log lines.
    std::string _end();
    // Waits at most one slice (never past the deadline) for the events on the socket.
    void _waitOn(short events, const Deadline& deadline) const;

    const Program m_program;
    const int64_t m_sessionCpuSeconds;
    pid_t m_pid = 0;
    int m_socket = -1;  // the service's end of the pair
    // Of the process that runs: the digest of the script it serves, its CPU bound, the wall time of
    // its questions.
    std::string m_scriptDigest;
    int64_t m_cpuSeconds = 0;
    int64_t m_spentUsec = 0;
};
