// Test helper: points the proxy script code of a test program (QBPac) at this build's evaluator
// program (build/platform/marrowgate_pac), which a test program does not find beside itself as
// the service finds it beside the host; opens it as the service does; and finds the evaluator
// processes that run. A test file
// that has scripts evaluated calls it once, at file scope:
//
//   [[maybe_unused]] const bool kBrokerTestsEvaluateScripts = qbtest::usePacEvaluator();
//
// Any thread; the setting is process-wide.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "QBPacEvaluator.h"

namespace qbtest {

// Sets the program (QBNetPacSetEvaluatorProgram); always true.
bool usePacEvaluator();
// The program's path in this build.
std::string pacEvaluatorProgram();
// The program at the path (this build's unless given) opened and checked, with an identity of its
// own chosen, as the service opens it (QBPacEvaluator::openProgram): false with why in error.
bool openPacEvaluator(QBPacEvaluator::Program& program, std::string& error, const std::string& path = "");
// The stand-in evaluator that answers in another wire version or in none, as its file name says
// (tests/programs/fake_pac_evaluator.cpp): a test copies it under such a name, in a folder that
// passes the service's check of the programs it runs (PlatformTrustedProgram).
std::string fakePacEvaluatorProgram();
// The evaluator processes that the process parent started and that still run (or wait to be
// reaped), from /proc.
std::vector<pid_t> runningPacEvaluators(pid_t parent);

}  // namespace qbtest
