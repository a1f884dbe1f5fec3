// The proxy script evaluator: the program "marrowgate_pac" that the service starts for each
// question to a proxy auto-configuration script (QBPacEvaluator), so that the script, which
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
// once the kill at the parent's end is asked for means the service is gone. Then it reads one
// question (QBPacWire, up to end of input), evaluates FindProxyForURL with libpacparser, writes
// one answer and exits 0. A step that fails is answered INTERNAL, with what failed, and the
// program exits 1 without evaluating.
//
// One thread; the functions are called in the order main calls them.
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

// Reads standard input to its end (at most one question frame's bytes): false when it held no
// question.
bool readQuestion(QBPacWire::Question& question);

// FindProxyForURL(url, host) of the question's script.
QBPacWire::Answer evaluate(const QBPacWire::Question& question);

// Writes the answer's frame to standard output; false when it could not.
bool writeAnswer(const QBPacWire::Answer& answer);

}  // namespace marrowgatepac
