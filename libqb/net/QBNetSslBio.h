// The OpenSSL BIO under every SSL connection: reads and writes one socket, writes with
// MSG_NOSIGNAL, and for a server that also takes plain-text peers looks at the first byte
// before OpenSSL consumes anything.
#pragma once

#include <openssl/bio.h>

#include "PlatformSocket.h"

struct QBNetSslBioState {
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    // Set while the first byte from the peer has not been looked at (fallback servers only).
    bool sniffing = false;
    // The first byte was not the start of an SSL/TLS record: the peer speaks plain text. The
    // BIO then reads nothing more, so the peer's bytes stay on the socket.
    bool plainTextPeer = false;
};

// A BIO over state->sock that does not close the socket; the state must outlive the BIO.
BIO* QBNetSslBioCreate(QBNetSslBioState* state);
