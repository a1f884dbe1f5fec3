// Test helper: runs a step with the rights of another account (the tests run as root): a thread of
// its own takes the account's user and group and runs the step; the caller waits for it. The
// kernel keeps credentials per thread, so no other thread of the test changes, and the step may
// do anything a thread may (no fork: a child of a process with threads could find a lock of the
// allocator held for ever).
#pragma once

#include <functional>
#include <string>

namespace qbtest {

// True when the account exists, the thread could take its rights and the step returned true.
bool runAsUser(const std::string& account, const std::function<bool()>& step);

}  // namespace qbtest
