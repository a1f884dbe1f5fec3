// Test helper: points the proxy script code of a test program (QBPac) at this build's evaluator
// program (build/service/marrowgate_pac), which a test program does not find in its folder as the
// service does; and finds the evaluator processes that run. A test file that has scripts evaluated calls it once, at file scope:
//
//   [[maybe_unused]] const bool kBrokerTestsEvaluateScripts = qbtest::usePacEvaluator();
//
// Any thread; the setting is process-wide.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qbtest {

// Sets the program (QBNetPacSetEvaluatorProgram); always true.
bool usePacEvaluator();
// The program's path in this build.
std::string pacEvaluatorProgram();
// The stand-in evaluator that answers in another wire version or in none, as its file name says
// (tests/programs/fake_pac_evaluator.cpp): a test copies it under such a name.
std::string fakePacEvaluatorProgram();
// The evaluator processes that the process parent started and that still run (or wait to be
// reaped), from /proc.
std::vector<pid_t> runningPacEvaluators(pid_t parent);

}  // namespace qbtest
