// SSL over OpenSSL for the socket layer: contexts, client and server connections on
// non-blocking sockets, handshakes stepped one call at a time, the peer check against the host
// name, reuse of a context's last session, and OpenSSL's error reports as log lines.
#pragma once

#include <string>

#include "PlatformSocket.h"

struct QBNetSslContext;
struct QBNetSslConnection;

// Context flags.
constexpr int QBNetSslFlagNoCertCheck = 1;        // every peer passes
constexpr int QBNetSslFlagMatchDomain = 4;        // the host's part behind its first "." is matched
constexpr int QBNetSslFlagPlainTextFallback = 8;  // a server connection may go on in plain text
constexpr int QBNetSslFlagFullCheck = 2;          // the full check (what the HTTP contexts pass)

// Once per process, before the first socket: starts OpenSSL and writes the built-in root
// certificates to "root.pem" in the current directory (nothing is written when
// QZE_OVERRIDE_ROOT_CERTS_FILE names a file of the operator's own).
void QBNetSslInit();

// The file the peers are verified against (besides the system's trust store): the value of
// QZE_OVERRIDE_ROOT_CERTS_FILE when it is set and not empty, else "root.pem".
std::string _QBNetRootCertsFile();

// A context for client and server connections. Peers are verified against the root-certificate
// file and the system's trust store; when the file is the default root.pem and cannot be read
// (a process that never wrote it), the built-in root certificates stand in for it. certFile: a
// PEM file with the certificate chain and the private key; else certText and keyText: base64 of
// DER, both needed. Null on failure.
QBNetSslContext* QBNetSslCreateContext(const std::string& certFile, const std::string& certText, int flags,
                                       const std::string& keyText);
// Frees the context and its cached session; null is ignored. Its connections must be gone.
void QBNetSslDestroyContext(QBNetSslContext* context);

// Prepares the client side on a connected or connecting socket; host is "host[:port]", used
// for the peer check, the server name sent and the session cache. The handshake has not begun.
QBNetSslConnection* QBNetSslConnect(const std::string& host, PlatformSocket sock, QBNetSslContext* context);

// One handshake step. *stepCode: 0 done, 1 wants to read, 2 wants to write. False: the
// handshake failed or the peer was rejected, and the connection has been freed.
bool QBNetSslConnectContinue(int* stepCode, QBNetSslConnection* connection);

// Starts the server side on an accepted socket; null when it failed (and was freed).
QBNetSslConnection* QBNetSslAccept(PlatformSocket sock, QBNetSslContext* context);

// Bytes read (> 0), 0 (treat the connection as closed) or a value <= 0 for QBNetSslIsError.
// When the peer turns out to speak plain text (fallback contexts), the connection is freed,
// the pointer cleared, and the peer's bytes are returned as they are.
int QBNetSslRecv(char* buffer, QBNetSslConnection*& connection, int size);

// Bytes written (> 0), 0 (the peer was rejected) or a value <= 0 for QBNetSslIsError.
int QBNetSslSend(const char* data, QBNetSslConnection* connection, int length);

// Whether a result <= 0 is a real failure (not a wait for the socket). *error: the socket error
// behind it, or 0.
bool QBNetSslIsError(int* error, QBNetSslConnection* connection, int result);

// Hands a verified client session back to the context, shuts down (with a close alert to the
// peer when notify is set) and frees the connection. Call it before the socket is closed.
void QBNetSslFree(QBNetSslConnection* connection, bool notify);
