// Test helper: runs a step with the rights of another account (the tests run as root): a forked
// child drops to the account's user and group and runs the step; the parent waits for it. Only
// file system calls belong in the step (the child is a copy of a process with threads).
#pragma once

#include <functional>
#include <string>

namespace qbtest {

// True when the account exists, the child could take its rights and the step returned true.
bool runAsUser(const std::string& account, const std::function<bool()>& step);

}  // namespace qbtest
