#include <unistd.h>

#include "QBCheck.h"

// The abort path: the failure has been logged by the caller.
void QBSimulateAbortSignal() {
    QBLOG(QB_WIN32, WARN, "Causing hard abort (simulating SIGABRT)");
    QBLOG(QB_WIN32, WARN, "Signal 'SIGABRT' caught, aborting.");
    QBLOG(QB, WARN, "---- ERROR: UNCLEAN SHUTDOWN ----");
    _exit(255);
}
