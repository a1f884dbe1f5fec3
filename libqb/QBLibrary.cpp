/*
 * Counts starts and stops under one mutex, so that set-up runs on the first start and teardown on
 * the stop that brings the count back to zero.
 */
#include "QBLibrary.h"

#include <mutex>

#include "QBCheck.h"
#include "QBPac.h"
#include "QBSignals.h"
#include "QBThread.h"

namespace {

std::mutex g_startLock;
int g_startCount = 0;

}  // namespace

void QBInit() {
    QBThreadInit();
    QBThreadTableOpen("(main)");
}

void QBLibraryStart() {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (g_startCount++ == 0) {
        QBInit();
    }
}

void QBLibraryStop() {
    // Carries the finding out of the locked block, so the check below reports with g_startLock
    // released.
    bool unbalanced = false;
    {
        std::lock_guard<std::mutex> guard(g_startLock);
        if (g_startCount == 0) {
            unbalanced = true;
        } else if (--g_startCount == 0) {
            // The PAC thread is in the table: it ends first.
            QBNetPacSessionClose();
            QBThreadTableClose();
        }
    }
    QBEXPECT(QB, !unbalanced);
}
