// The proxy script evaluator: the program "marrowgate_pac" that the service starts to answer the
// questions to a proxy auto-configuration script (QBPacEvaluator), so that the script, which
// whoever answers for its URL wrote, runs in a process of its own and never in the service. It is
// a program of the platform layer, as the system's own proxy script service is on Windows: built
// beside the service host (build/platform/) and installed with it, where the service finds it
// (beside the program it runs in), not with the service library.
//
//   marrowgate_pac --memory-bytes=N --cpu-seconds=N --service-pid=N --user-id=N --group-id=N
//
// Standard input and output are one socket (or pipe) pair to the service. Before it reads a byte,
// the program confines itself: its name "marrowgate_pac" (it is run through a descriptor, as
// /proc/self/fd/N); every descriptor but 0, 1 and 2 closed; its address space and data segment
// bounded to N bytes, its CPU time to N seconds (SIGXCPU, a second later SIGKILL), no file
// written, no core, no further process; as root, the user and group ids given (an identity of its
// own that the service chose, PlatformSpareIdentity, so that no other process may signal it) with
// no supplementary groups, an empty capability bounding set and so no capabilities; no new
// privileges, not dumpable, killed when the thread that started it ends; "/" as its folder. The
// service is its parent: the pid given (the service's own, as the service's PID namespace numbers
// it, which is 1 when the service is the first process of its namespace). A parent of another pid
// once the kill at the parent's end is asked for means the service is gone. Then it answers
// questions (QBPacWire) one after another until its input ends, then exits 0: the first
// question's script is compiled once, into an engine (libpacparser) that evaluates
// FindProxyForURL for that question and every later one, so the script's global state lasts from
// one question to the next. The first question brings the script's text and the digest
// (SHA-256, made by the service) that names it; the later ones name the script by that digest
// alone (or bring the same text again); a question about another script (another digest or text)
// is not evaluated. Before each evaluation the program bounds its CPU time to what it has used and the
// question's CPU seconds (within the bound it was started with). A step that fails (confinement,
// a question of another wire version, of another script, a first question without the script,
// bytes that are no question) is answered INTERNAL, with what
// failed, and the program exits 1 (2 for what it read) without evaluating.
//
// One thread; the functions are called in the order main calls them (readQuestion, evaluate and
// writeAnswer once per question, in turn). The input read ahead and the engine are the file's own.
#pragma once

#include <cstdint>
#include <string>

#include "QBPacWire.h"

namespace marrowgatepac {

struct Options {
    uint64_t memoryBytes = 0;
    uint64_t cpuSeconds = 0;
    uint64_t servicePid = 0;
    uint64_t userId = 0;
    uint64_t groupId = 0;
};

// Parses the options (each once, positive, all of them); false with a message in error otherwise.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// The confinement above; false with what failed in error.
bool confine(const Options& options, std::string& error);

// Reads the next question from standard input. END when the input ends before a question
// begins; FAILED, with what failed in error, for bytes that are no question of this wire version
// (another version's is named) or input that ends within one.
enum class Read { QUESTION, END, FAILED };
Read readQuestion(QBPacWire::Question& question, std::string& error);

// Bounds the CPU time of the process to what it has used so far (the second under way counted
// whole) and the question's seconds, within the hard bound confine set; false with what failed.
bool boundQuestionCpu(uint32_t seconds, std::string& error);

// FindProxyForURL(url, host) of the question's script: the engine is made and the script
// compiled for the first question, which must bring the text (and names it by its digest from
// then on); a later question about another script is answered INTERNAL.
QBPacWire::Answer evaluate(const QBPacWire::Question& question);

// Writes the answer's frame to standard output; false when it could not.
bool writeAnswer(const QBPacWire::Answer& answer);

}  // namespace marrowgatepac
