// Test helper: the process's table of threads, opened as the service opens it at its start and
// closed at the end of the scope. Tests that start QBThreadObject threads hold one.
#pragma once

#include "QBThread.h"

namespace qbtest {

class ScopedThreadTable {
public:
    ScopedThreadTable() { QBThreadTableOpen("main"); }
    ~ScopedThreadTable() { QBThreadTableClose(); }
    ScopedThreadTable(const ScopedThreadTable&) = delete;
    ScopedThreadTable& operator=(const ScopedThreadTable&) = delete;
};

}  // namespace qbtest
