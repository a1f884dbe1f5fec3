// The service's status as the service control manager sees it, and its control handler.
//
// One process-wide status record: type own | share process, controls accepted STOP,
// SHUTDOWN and SESSIONCHANGE. It is reported RUNNING from registration on; only a STOP or
// SHUTDOWN control makes it STOPPED. The handler runs on the host's dispatcher thread.
#pragma once

#include <cstdint>

#include "QBPlatformService.h"

// The service's name with the service control manager.
inline constexpr const char* CLI_SERVICE_NAME = "Ovrane";

// Fills the status record (START_PENDING), registers CLIServiceCtrlHandler under
// CLI_SERVICE_NAME (a failure is ignored) and reports RUNNING.
void CLIServiceRegister();

// A copy of the status record.
qbplatform::ServiceStatus CLIServiceGetStatus();

// STOP and SHUTDOWN: exit code 0, state STOPPED (the run itself is not told). A
// SESSIONCHANGE with a user logon, while a client runs: the client's logon handler. Every
// control, these and any other: the status record is reported again; the result is that of
// the report (1 or 0).
uint32_t CLIServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

// The running client as the handler sees it: its logon handler, set just before the client
// runs and cleared (null) right after, before the client is destroyed. Clearing waits for a
// logon call in progress, so the handler never reaches a destroyed client.
using CLIUserLogonHandlerFunction = void (*)();
void CLIServiceSetRunningClient(CLIUserLogonHandlerFunction logonHandler);
