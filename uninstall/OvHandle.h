// The client-API handle: what one application's session with the service keeps between calls.
// Created by ov_initialize and owned by the library until ov_uninitialize; it carries one
// request at a time, so one thread at a time may use it (no lock).
#pragma once

struct OvHandle {
    char* userAgent = nullptr;  // private copy (malloc'ed), sent as "User-Agent" on every request
    int socket = -1;            // the keep-alive connection to the local API, -1 while none is open
};
