// The health check of the service: whether it is installed and running and answers the ping of
// its local API with "pong". The installer waits on it after starting the service, and the
// uninstaller asks it before it talks to the service.
//
// The service counts as running when its key exists in the registry store (below
// HKLM\SYSTEM\CurrentControlSet\Services) and the pid file of its host names a live process:
// what "qbsc query" reports as RUNNING. The check sets no error code; it answers true or false.
// Stateless; any thread.
#pragma once

// The service's name in the service control manager.
inline constexpr const char* kOvServiceName = "Ovrane";

// Whether the service exists and is neither stopped nor stopping.
bool _ov_isServiceRunning();
// Whether 127.0.0.1:<local port> accepts a connection and answers the ping with a text holding
// "pong": a non-blocking connect with up to 100 waits of 1 s, the HTTP/1.1 ping in one send, one
// wait of 1 s and one receive of at most 1023 bytes.
bool _ov_checkClient();
// Both of the above.
bool _ov_isClientRunning();
