/*
 * Connects OpenSSL to a socket through a custom BIO and can tell from the peer's first byte
 * whether it speaks TLS. Reads and writes go straight to the socket, and a would-block is marked
 * as a retry, which SSL_get_error then reports as a wait. The BIO owns neither the socket nor the
 * state it points to.
 */
#include "QBNetSslBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace {

constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;
constexpr unsigned char SSL2_RECORD_BIT = 0x80;

QBNetSslBioState* stateOf(BIO* bio) {
    return static_cast<QBNetSslBioState*>(BIO_get_data(bio));
}

// Decides, without consuming it, whether the peer's first byte starts an SSL/TLS record.
// Returns 1 when reading may go on, 0 at end of stream, -1 when the read must wait.
int sniffFirstByte(BIO* bio, QBNetSslBioState* state) {
    unsigned char first = 0;
    ssize_t n;
    do {
        n = ::recv(state->sock, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Without the retry flag, SSL_get_error reports other errors as failures.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // Cleared only once a byte has been seen, so a read that had to wait sniffs again next time.
    state->sniffing = false;
    // 0x16 passes as a handshake record and 0x80 by its high bit; the letter "G" (0x47) is
    // neither, so it marks plain text.
    if (first != TLS_HANDSHAKE_RECORD && (first & SSL2_RECORD_BIT) == 0) {
        state->plainTextPeer = true;
    }
    return 1;
}

int bioRead(BIO* bio, char* buffer, int length) {
    QBNetSslBioState* state = stateOf(bio);
    // A retry flag left from an earlier call would make a real error look like a wait.
    BIO_clear_retry_flags(bio);
    if (buffer == nullptr || length <= 0) {
        return 0;
    }
    if (state->sniffing) {
        int sniffed = sniffFirstByte(bio, state);
        if (sniffed <= 0) {
            return sniffed;
        }
    }
    if (state->plainTextPeer) {
        // Leave the plain text where it is; the SSL layer hands it to the caller.
        BIO_set_retry_read(bio);
        errno = EAGAIN;
        return -1;
    }
    ssize_t n = PlatformSocketRecv(state->sock, buffer, static_cast<size_t>(length));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

int bioWrite(BIO* bio, const char* buffer, int length) {
    QBNetSslBioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    if (buffer == nullptr || length <= 0) {
        return 0;
    }
    ssize_t n = PlatformSocketSend(state->sock, buffer, static_cast<size_t>(length));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) {
    size_t length = 0;
    while (text[length] != '\0' && length < INT_MAX) {
        ++length;
    }
    return bioWrite(bio, text, static_cast<int>(length));
}

long bioCtrl(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        // Writes are not buffered, so a flush has nothing to do, but it must report success or the
        // handshake would stall.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case BIO_C_GET_FD:
            if (pointer != nullptr) {
                *static_cast<int*>(pointer) = stateOf(bio)->sock;
            }
            return stateOf(bio)->sock;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    // Marked unready until QBNetSslBioCreate has attached the state, since the callbacks use it
    // unchecked.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bioDestroy(BIO* bio) {
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Built once, on first use, even with several threads, and shared by all connections.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "QBNet socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* QBNetSslBioCreate(QBNetSslBioState* state) {
    BIO_METHOD* method = socketMethod();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return bio;
}
