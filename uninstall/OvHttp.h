// The minimal HTTP client of the client-API library, over plain POSIX sockets: one HTTP/1.0 GET
// exchange on an open socket, a one-shot fetch that follows redirects, the keep-alive exchange of
// a client-API handle with the service's local API, and the ping of the service.
//
// The core runs inside other applications: every send passes MSG_NOSIGNAL, sockets are
// close-on-exec, nothing is logged and no exception leaves a function. Each connect, send and
// receive waits at most the time limit (30 s; expiry: error 5). Failures set the calling
// thread's error (OvLastError.h): 1 bad argument, 2 service not reachable, 4 memory or a refused
// Content-Length, 5 network failure. "New" results are malloc'ed and belong to the caller (free).
// No state of its own apart from the time limit; any thread, one exchange per socket at a time.
#pragma once

#include <cstddef>

struct OvHandle;

// The port of the local API: QZE_OVERRIDE_PROXY_PORT when set to a number in 1..65533 (the
// service's own setting), else 9421.
int _ov_localPort();

// The limit of each connect, send and receive in milliseconds (30000 unless changed; tests
// shorten it). Values below 1 restore the default.
void _ov_setNetworkTimeLimitMs(int milliseconds);
int _ov_networkTimeLimitMs();

// A connected TCP socket to the host (resolved by name, IPv4) and port, or -1: error 1 when the
// name has no address, 5 when no socket can be made or the connect fails.
int _ov_connect(const char* host, int port);

// One exchange on the open socket: sends "GET /<path> HTTP/1.0" with the Host, User-Agent and
// "Connection: keep-alive" lines and reads the answer. The head is at most 4096 bytes through its
// blank line; a body with "Content-Length: " must be 1..10485760 bytes (else error 4) and arrive
// exactly (else 5); without one the body is read until the peer closes. Answers the new
// NUL-terminated body, or null. When asked, outHead receives a new copy of the head (through its
// final "\r\n\r\n") and outBodyLength the body's length. The status is not examined.
char* _ov_httpGet(const char* path, const char* host, const char* userAgent, int socket, char** outHead,
                  size_t* outBodyLength);

// Splits "scheme://host[:port]/path": new copies of the host and of the path after the first "/"
// behind the host (without it; empty when there is none), and the port when the host names one
// (else *port stays as given). False with error 1 when there is no "://", the host is empty or
// its port is not a number in 1..65535; 4 when memory runs out.
bool _ov_parseUrl(const char* url, char** outHost, char** outPath, int* port);

// Fetches an "http://" URL on a new connection and answers the new body of a 200 answer, or null.
// A 3xx answer with a "Location: " line is followed on a new connection, at most 10 times (then
// error 5). With outSocket the connection of the 200 answer is handed to the caller, else closed;
// outBodyLength receives the body's length.
char* _ov_fetchUrl(const char* userAgent, const char* url, int* outSocket, size_t* outBodyLength);

// The client-API exchange: the request path on the handle's keep-alive connection to
// 127.0.0.1:<local port> with "Host: localhost" and the handle's user agent, opening the
// connection when the handle has none (failure: error 2). Any answer with a readable body is
// returned whatever its status. A failed exchange, or one whose answer ended the connection,
// closes it and sets it to -1, so the next request opens a new one.
char* _ov_apiRequest(OvHandle* handle, const char* path);

// Pings the service on a connection of its own; true when the ping FAILED (no 200 answer).
bool _ov_pingClient(const char* userAgent);
