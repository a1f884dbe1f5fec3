// The proxy script evaluator: the program "marrowgate_pac" that the service starts for each
// question to a proxy auto-configuration script (QBPacEvaluator), so that the script, which
// whoever answers for its URL wrote, runs in a process of its own and never in the service. It is
// built beside the service library (build/service/) and installed with it; the service finds it
// in its own folder.
//
//   marrowgate_pac --memory-bytes=N --cpu-seconds=N
//
// Standard input and output are one socket (or pipe) pair to the service. Before it reads a byte,
// the program confines itself: every descriptor but 0, 1 and 2 closed; its address space and data
// segment bounded to N bytes, its CPU time to N seconds (SIGXCPU, a second later SIGKILL), no file
// written, no core, no further process; as root, the account "nobody" (65534 when there is none)
// with no supplementary groups, an empty capability bounding set and so no capabilities; no new
// privileges, not dumpable (no other process of nobody's may trace it), killed when the thread
// that started it ends; "/" as its folder. Then it reads one question (QBPacWire, up to end of
// input), evaluates FindProxyForURL with libpacparser, writes one answer and exits 0. A step that
// fails is answered INTERNAL, with what failed, and the program exits 1 without evaluating.
//
// One thread; the functions are called in the order main calls them.
#pragma once

#include <cstdint>
#include <string>

#include "QBPacWire.h"

namespace marrowgatepac {

struct Limits {
    uint64_t memoryBytes = 0;
    uint64_t cpuSeconds = 0;
};

// Parses both options (each once, positive); false with a message in error otherwise.
bool parseOptions(int argc, char** argv, Limits& limits, std::string& error);

// The confinement above; false with what failed in error.
bool confine(const Limits& limits, std::string& error);

// Reads standard input to its end (at most one question frame's bytes): false when it held no
// question.
bool readQuestion(QBPacWire::Question& question);

// FindProxyForURL(url, host) of the question's script.
QBPacWire::Answer evaluate(const QBPacWire::Question& question);

// Writes the answer's frame to standard output; false when it could not.
bool writeAnswer(const QBPacWire::Answer& answer);

}  // namespace marrowgatepac
