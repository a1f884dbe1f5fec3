/*
 * Keeps one status record for the process and hands it to the service control manager after
 * registration and after each control. g_statusLock covers the record and its handle, g_clientLock
 * the logon callback; no function here locks both.
 */
#include "CLIServiceMainControl.h"

#include <mutex>

#include "QBPlatformServiceStatus.h"

namespace {

std::mutex g_statusLock;
qbplatform::ServiceStatus g_status;
// Null until CLIServiceRegister stores it, so a report made earlier goes out with a null handle.
void* g_statusHandle = nullptr;

// Held while the logon handler runs and while the running client changes.
std::mutex g_clientLock;
CLIUserLogonHandlerFunction g_logonHandler = nullptr;

// Copies the record and handle under the lock and calls the platform after releasing it, so a slow
// report holds up nobody who needs the status.
bool reportStatus() {
    qbplatform::ServiceStatus status;
    void* handle;
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        status = g_status;
        handle = g_statusHandle;
    }
    return qbplatform::setServiceStatus(handle, status);
}

}  // namespace

void CLIServiceRegister() {
    {
        // Filled before the handler is registered: a control may arrive at once, and a reset after
        // that would wipe out its STOPPED.
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_status = qbplatform::ServiceStatus();
        g_status.serviceType = qbplatform::kServiceWin32OwnProcess | qbplatform::kServiceWin32ShareProcess;
        g_status.currentState = qbplatform::kServiceStartPending;
        g_status.controlsAccepted = qbplatform::kServiceAcceptStop | qbplatform::kServiceAcceptShutdown |
                                    qbplatform::kServiceAcceptSessionChange;
    }
    void* handle =
        qbplatform::registerServiceControlHandler(CLI_SERVICE_NAME, CLIServiceCtrlHandler, nullptr);
    QBServiceStatusHandleSet(handle);
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_statusHandle = handle;
        // A stop that reached the handler as soon as it was registered stays: running now
        // would hide it, and the host would wait for a STOPPED that never comes.
        if (g_status.currentState == qbplatform::kServiceStartPending) {
            g_status.currentState = qbplatform::kServiceRunning;
        }
    }
    // Sends the state again now that the handle is stored, whichever state the check above left.
    reportStatus();
}

qbplatform::ServiceStatus CLIServiceGetStatus() {
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_status;
}

uint32_t CLIServiceCtrlHandler(uint32_t control, uint32_t eventType, void*, void*) {
    if (control == qbplatform::kServiceControlStop || control == qbplatform::kServiceControlShutdown) {
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_status.win32ExitCode = 0;
        g_status.currentState = qbplatform::kServiceStopped;
    } else if (control == qbplatform::kServiceControlSessionChange &&
               eventType == qbplatform::kWtsSessionLogon) {
        std::lock_guard<std::mutex> guard(g_clientLock);
        if (g_logonHandler != nullptr) {
            // Runs under g_clientLock, so the callback must not call CLIServiceSetRunningClient:
            // the mutex is not recursive.
            g_logonHandler();
        }
    }
    // Both guards have ended by here; reportStatus locks g_statusLock itself.
    return reportStatus() ? 1 : 0;
}

void CLIServiceSetRunningClient(CLIUserLogonHandlerFunction logonHandler) {
    std::lock_guard<std::mutex> guard(g_clientLock);
    g_logonHandler = logonHandler;
}
