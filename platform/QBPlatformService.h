// Services: the stand-in for the service control manager's interfaces.
//
// A service is a library that the service host program (platform/host/qbsvchost) loads; the
// host calls its exported ServiceMain on a service thread of its own and acts as the control
// dispatcher: it delivers STOP on SIGTERM and SIGINT, a user logon on SIGUSR1 and an
// interrogation on SIGUSR2 to the control handler that the service registered. The library
// reaches the host through one C function that the host program exports by name; a process
// without a host (a test, a program calling Run directly) has none, and registering a
// control handler then fails as it does on Windows outside the service control manager.
//
// The "sc" stand-in (platform/host/qbsc) keeps the services' settings in the registry store,
// under HKLM\SYSTEM\CurrentControlSet\Services\<name>, and knows a running service by the
// pid file that its host writes into the run folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qbplatform {

// Service states, controls and the logon event type, with their Windows numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlSessionChange = 14;
inline constexpr uint32_t kWtsSessionLogon = 5;
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr uint32_t kServiceAcceptSessionChange = 0x80;

// The status record that a service reports (SERVICE_STATUS).
struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// The service's control handler (LPHANDLER_FUNCTION_EX).
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData,
                                           void* context);
// The entry that a service library exports as "ServiceMain", and its direct entry "Run".
using ServiceMainFunction = uint8_t (*)(uint32_t argc, char** argv);
using ServiceRunFunction = uint8_t (*)();

// What a host offers the service it loaded.
struct ServiceHostInterface {
    // A handle for setStatus, or null when the host refuses.
    void* (*registerControlHandler)(const char* serviceName, ServiceControlHandler handler, void* context);
    // 1 when the status was taken.
    int (*setStatus)(void* handle, const ServiceStatus* status);
};

// The C function by which a host program offers its interface (exported from the program).
inline constexpr const char* kServiceHostInterfaceSymbol = "qbsvchost_interface";
using ServiceHostInterfaceFunction = const ServiceHostInterface* (*)();

// The host of this process: the one set for a test, else the one the host program exports,
// else null.
const ServiceHostInterface* serviceHost();
// Replaces the host that serviceHost finds (null: look it up again); for tests.
void setServiceHostForTesting(const ServiceHostInterface* host);

// RegisterServiceCtrlHandlerExW: null when the process has no host or the host refuses.
void* registerServiceControlHandler(const std::string& serviceName, ServiceControlHandler handler,
                                    void* context);
// SetServiceStatus: false for a null handle or without a host.
bool setServiceStatus(void* handle, const ServiceStatus& status);

// Set by a service for the "sc" commands it starts: its own process id. A "stop" then only
// stops the service while that process is its host, so a command that comes late never
// ends an instance started after the one that asked.
inline constexpr const char* kScCallerVariable = "QB_SC_CALLER_PID";

// The registry keys of a service (below HKEY_LOCAL_MACHINE).
std::string serviceKeyPath(const std::string& serviceName);
std::string serviceParametersPath(const std::string& serviceName);

// The folder of the hosts' pid files: QB_SERVICE_RUN_DIR when set and not empty, else
// /run/marrowgate.
std::string serviceRunFolder();
// The pid file of a service: its name in lower case + ".pid" (service names ignore case).
std::string servicePidFile(const std::string& serviceName);
// Writes the pid file (through a temporary file and rename), creating the run folder.
// 0 or an errno value.
int writeServicePid(const std::string& serviceName, pid_t pid);
// The pid that the file names; 0 when there is no file or it holds no number.
pid_t readServicePid(const std::string& serviceName);
// Removes the pid file when it still names pid.
void removeServicePid(const std::string& serviceName, pid_t pid);
// The pid of the service's host when that process still runs (not ended, not a zombie);
// else 0.
pid_t runningServicePid(const std::string& serviceName);
// Whether the process exists and has not ended (a zombie counts as ended).
bool processRunning(pid_t pid);

}  // namespace qbplatform
