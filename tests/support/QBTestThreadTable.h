// Test helper: the service's table of threads, opened as the service opens it at its start and
// closed at the end of the scope. Tests that start component threads hold one.
#pragma once

#include "QBThread.h"

class QBTestThreadTable {
public:
    QBTestThreadTable() { QBThreadTableOpen("main"); }
    ~QBTestThreadTable() { QBThreadTableClose(); }
    QBTestThreadTable(const QBTestThreadTable&) = delete;
    QBTestThreadTable& operator=(const QBTestThreadTable&) = delete;
};
