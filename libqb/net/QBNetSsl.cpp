/*
 * Runs TLS over sockets, one OpenSSL call at a time. A context holds the trust store and one
 * cached client session; connections borrow the context and reach the socket through a custom BIO.
 * The handshake advances in QBNetSslConnectContinue and QBNetSslAccept, or inside QBNetSslRecv and
 * QBNetSslSend, and the call that completes it judges the peer. A result of zero or less must be
 * judged before other OpenSSL calls on the thread, because the error queue and errno are per
 * thread. QBNetSslFree may hand a session back to the context, so the context must outlive its
 * connections.
 */
#include "QBNetSsl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QBBase64.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBNetSocketCommon.h"
#include "QBNetSslBio.h"
#include "QBNetSslHostCheck.h"
#include "QBNetSslRootCerts.h"
#include "QBString.h"

// Keeps at most one session; cachedHost has a meaning only while cachedSession is set. Connections
// change both fields without a lock, so those sharing a context must not do so from several
// threads at once.
struct QBNetSslContext {
    SSL_CTX* ctx = nullptr;
    int flags = 0;
    std::string cachedHost;                // the host of the cached session
    SSL_SESSION* cachedSession = nullptr;  // of the last verified client connection freed
};

// The OpenSSL BIO keeps a pointer to the bio member, so the record must stay at its address until
// ssl has been freed.
struct QBNetSslConnection {
    SSL* ssl = nullptr;
    QBNetSslContext* context = nullptr;
    bool hasHost = false;  // client connections carry the host they were made for
    std::string host;
    bool verified = false;  // the peer passed the check
    QBNetSslBioState bio;
};

namespace {

constexpr const char* OVERRIDE_VARIABLE = "QZE_OVERRIDE_ROOT_CERTS_FILE";
constexpr const char* DEFAULT_ROOT_CERTS_FILE = "root.pem";

std::string errorString(unsigned long code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Takes the oldest entry off the thread's error queue, so a second call reports the next one.
std::string lastErrorString() {
    return errorString(ERR_get_error());
}

// Base64 of DER to bytes; false when nothing could be decoded.
bool decodeBase64(const std::string& text, std::string& bytes) {
    // Four base64 characters give at most three bytes, so the text's own length is room enough: 8
    // characters yield at most 6 bytes, and the final resize cuts the rest.
    bytes.assign(text.size(), '\0');
    int n = QBFromBase64(text, bytes.data(), bytes.size());
    if (n <= 0) {
        bytes.clear();
        return false;
    }
    bytes.resize(static_cast<size_t>(n));
    return true;
}

// The built-in root certificates, for a process that did not write root.pem (one that runs
// inside another program's current folder, like the installer).
bool loadBuiltInRoots(SSL_CTX* ctx) {
    // The length -1 means up to the terminating zero. The BIO reads the text in place without
    // copying it.
    BIO* bio = BIO_new_mem_buf(ROOT_CA_CERTS, -1);
    if (bio == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes a reference of its own, so ours is released whether or not the
        // certificate was added. A certificate that is refused does not stop the loop; one that
        // was added is enough for success.
        added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text shows as an error
    return added > 0;
}

// Whether one of the folders (separated by ':') holds certificates under their subject's hash
// ("5ad8a5d6.0"), the names under which OpenSSL looks an issuer up.
bool holdsHashedCertificates(const std::string& folders) {
    size_t start = 0;
    // For "/a:/b" the first round takes "/a" and moves start to 3, the second takes "/b" and moves
    // it to 6, past the size of 5, which ends the loop. Empty parts and folders that cannot be
    // opened are skipped.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
        if (dir == nullptr) {
            continue;
        }
        bool found = false;
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            const size_t length = std::strlen(name);
            // "5ad8a5d6.0" has length 10: eight hex digits, the dot, then one digit for the
            // remaining 10 - 9 characters. "5ad8a5d6.r0" fails, because no digit follows the dot
            // directly.
            if (length >= 10 && name[8] == '.' && std::strspn(name, "0123456789abcdef") == 8 &&
                std::strspn(name + 9, "0123456789") == length - 9) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        if (found) {
            return true;
        }
    }
    return false;
}

// Adds the system's trust store to the context's. Where its folder holds the certificates under
// their hashes (update-ca-certificates keeps them there beside its bundle), the context looks up
// the one a handshake needs when it needs it, and keeps only those: reading the bundle whole
// would hold every root certificate of the system (some 140, 0.9 MB) in each context from the
// start, and each connection of an HTTPS download has a context of its own. A bundle that
// SSL_CERT_FILE names, or a system without such a folder, is read whole, as OpenSSL's default.
bool addSystemTrustStore(SSL_CTX* ctx) {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* folders = std::getenv(X509_get_default_cert_dir_env());
    // A variable that is set but empty counts as unset, for the file as well as for the folders.
    if ((file == nullptr || file[0] == '\0') &&
        holdsHashedCertificates(folders != nullptr && folders[0] != '\0' ? folders : X509_get_default_cert_dir())) {
        return SSL_CTX_set_default_verify_dir(ctx) == 1;
    }
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

// Judges the peer of a completed handshake.
bool _QBNetSslCheckCert(QBNetSslConnection* connection) {
    int flags = connection->context->flags;
    // The flag also sets verified, which lets QBNetSslFree cache the session of a client
    // connection and QBNetSslConnectContinue return early.
    if (flags & QBNetSslFlagNoCertCheck) {
        QBLOG(QB_NET_SSL, TRACE, "Certificate checking disabled for this context.");
        connection->verified = true;
        return true;
    }
    // QBNetSslAccept sets no host, so a server connection passes this function only in a context
    // with QBNetSslFlagNoCertCheck.
    if (!connection->hasHost) {
        QBLOG(QB_NET_SSL, WARN, "Certificate checking not disabled but no host set!");
        return false;
    }
    // No verify mode is set on the context, so a client handshake completes even when the chain is
    // bad, and the result has to be read here. It is X509_V_OK too when the peer presented no
    // certificate, and says nothing about the name, so the host match below is needed as well.
    long verifyResult = SSL_get_verify_result(connection->ssl);
    if (verifyResult != X509_V_OK) {
        QBLOG(QB_NET_SSL, WARN, "Didn't receive X509_V_OK, got: ", verifyResult);
        return false;
    }
    std::string host = QBNetSslHostWithoutPort(connection->host);
    X509* peer = SSL_get1_peer_certificate(connection->ssl);
    const bool passed = QBNetSslCertMatchesHost(peer, host, (flags & QBNetSslFlagMatchDomain) != 0);
    // The name is read only for the log line, and before the certificate's reference is given up.
    const std::string commonName = passed ? std::string() : QBNetSslCommonName(peer);
    X509_free(peer);
    if (!passed) {
        QBLOG(QB_NET_SSL, WARN, "Host '", host, "' doesn't match CN host '", commonName, "'");
        return false;
    }
    connection->verified = true;
    return true;
}

// Uses the context's cached session when it belongs to the same host and is still valid;
// any other cached session is dropped.
bool _QBNetSslGetPrevSession(const std::string& host, QBNetSslConnection* connection) {
    QBNetSslContext* context = connection->context;
    if (context->cachedSession == nullptr) {
        QBLOG(QB_NET_SSL, TRACE, "No previous session exists.");
        return false;
    }
    SSL_SESSION* session = context->cachedSession;
    // The start is a point in time and the timeout a length, both in seconds: a session from 1000
    // with a timeout of 300 is still used at 1300 and dropped at 1301.
    long expires = static_cast<long>(SSL_SESSION_get_time(session)) + SSL_SESSION_get_timeout(session);
    if (expires < static_cast<long>(std::time(nullptr))) {
        QBLOG(QB_NET_SSL, TRACE, "Previous session timed out.");
    } else if (QBEqualsI(context->cachedHost, host)) {
        // OpenSSL takes its own reference, so the context keeps the session for further
        // connections. The hosts compared include any port, so sessions for "host:443" and
        // "host:8443" are not shared.
        if (SSL_set_session(connection->ssl, session) == 1) {
            return true;
        }
        QBLOG(QB_NET_SSL, TRACE, "SSL_set_session failed: ", lastErrorString());
    } else {
        QBLOG(QB_NET_SSL, TRACE, "Previous session host '", context->cachedHost,
              "' doesn't match current host '", host, "'");
    }
    SSL_SESSION_free(context->cachedSession);
    context->cachedSession = nullptr;
    context->cachedHost.clear();
    return false;
}

// Relies on the BIO, which sets plainTextPeer after a look at the peer's first byte. The queue is
// cleared because a caller that gets true leaves the SSL error path.
bool _QBNetSslIsPlainTextPeer(QBNetSslConnection* connection) {
    if ((connection->context->flags & QBNetSslFlagPlainTextFallback) == 0 || !connection->bio.plainTextPeer) {
        return false;
    }
    ERR_clear_error();
    return true;
}

// The peer speaks plain text: SSL is dropped without a word to the peer, and what the peer
// sent is read as it is. Nothing was consumed by SSL, so nothing is lost.
int _QBNetSslHandlePlainText(char* buffer, QBNetSslConnection*& connection, int size) {
    // Copied out first, since QBNetSslFree deletes the record that holds it.
    PlatformSocket sock = connection->bio.sock;
    QBNetSslFree(connection, false);
    connection = nullptr;
    // From here the result follows the rules of a plain receive. With the connection gone,
    // QBNetSslIsError can no longer judge it.
    return static_cast<int>(PlatformSocketRecv(sock, buffer, static_cast<size_t>(size)));
}

// Logs why an SSL call failed and takes the reported entries off OpenSSL's queue. socketError must
// be the errno saved right after that call, since later calls may change it.
void _QBNetSslLogTrueError(int result, int sslError, int socketError, int* error) {
    QBASSERT(QB_NET_SSL, result <= 0);
    char text[256];
    switch (sslError) {
        case SSL_ERROR_SSL: {
            *error = 0;
            unsigned long first = ERR_peek_error();
            if (first == 0) {
                QBLOG(QB_NET_SSL, WARN, "Error: SSL_ERROR_SSL = empty error queue");
                QBEXPECT(QB_NET_SSL, false);
                return;
            }
            // OpenSSL reports a stream that ends without a close alert as a protocol error. It is
            // logged as an ordinary close only when the newest entry equals the oldest, so a
            // different error queued after it still reaches the loop below.
            if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
                ERR_peek_last_error() == first) {
                // The peer closed the socket without a close alert.
                ERR_get_error();
                QBLOG(QB_NET_SSL, INFO, "Error: SSL_ERROR_SYSCALL = <Underlying socket connection closed.>");
                return;
            }
            unsigned long code;
            for (int i = 0; (code = ERR_get_error()) != 0; ++i) {
                ERR_error_string_n(code, text, sizeof text);
                QBLOG(QB_NET_SSL, WARN, "Error ", i, ": SSL_ERROR_SSL = ", text);
            }
            return;
        }
        case SSL_ERROR_SYSCALL: {
            if (ERR_peek_error() != 0) {
                unsigned long code;
                for (int i = 0; (code = ERR_get_error()) != 0; ++i) {
                    ERR_error_string_n(code, text, sizeof text);
                    QBLOG(QB_NET_SSL, WARN, "Error ", i, ": SSL_ERROR_SYSCALL = ", text);
                }
                return;
            }
            // A result of 0 or an errno of 0 means that the stream ended without a socket error,
            // so the caller gets 0.
            if (result == 0 || socketError == 0) {
                *error = 0;
                QBLOG(QB_NET_SSL, INFO, "Error: SSL_ERROR_SYSCALL = <Underlying socket connection closed.>");
                return;
            }
            *error = socketError;
            // A reset is logged at a lower level than other socket errors, but its code reaches
            // the caller all the same.
            if (socketError == ECONNRESET) {
                QBLOG(QB_NET_SSL, INFO, "Error: SSL_ERROR_SYSCALL = ",
                      QBLog::errorMessageWin32(static_cast<uint32_t>(socketError)));
            } else {
                QBLOG(QB_NET_SSL, WARN, "Error: SSL_ERROR_SYSCALL = ",
                      QBLog::errorMessageWin32(static_cast<uint32_t>(socketError)));
            }
            return;
        }
        default:
            *error = 0;
            QBLOG(QB_NET_SSL, WARN, "Error: <not SSL_ERROR_{SSL|SYSCALL}> = ", sslError);
            return;
    }
}

// Builds what client and server connections have in common; the caller then chooses the role. On
// failure nothing stays allocated, and the socket is left open for its owner.
QBNetSslConnection* newConnection(PlatformSocket sock, QBNetSslContext* context) {
    SSL* ssl = SSL_new(context->ctx);
    if (ssl == nullptr) {
        QBLOG(QB_NET_SSL, WARN, "SSL_new failed: ", lastErrorString());
        return nullptr;
    }
    SSL_clear(ssl);
    QBNetSslConnection* connection = new QBNetSslConnection;
    connection->ssl = ssl;
    connection->context = context;
    connection->bio.sock = sock;
    BIO* bio = QBNetSslBioCreate(&connection->bio);
    if (bio == nullptr) {
        QBLOG(QB_NET_SSL, WARN, "Cannot create the socket BIO: ", lastErrorString());
        // The SSL object has no BIO yet, so it and the record are released separately.
        SSL_free(ssl);
        delete connection;
        return nullptr;
    }
    // One BIO serves both directions. The SSL object takes over its single reference, so SSL_free
    // releases it and nothing else may.
    SSL_set_bio(ssl, bio, bio);
    return connection;
}

}  // namespace

void QBNetSslInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A file named by the operator is only ever read: it may be a shared bundle.
    const char* override = std::getenv(OVERRIDE_VARIABLE);
    if (override != nullptr && override[0] != '\0') {
        return;
    }
    // A failed save does not stop the start: QBNetSslCreateContext falls back to the same built-in
    // text when root.pem cannot be loaded.
    QBEXPECT(QB_NET_SSL, QBFileSave(_QBNetRootCertsFile(), ROOT_CA_CERTS, strlen(ROOT_CA_CERTS)));
}

// The environment is read anew at each call, so QBNetSslInit and later contexts agree on the file
// only while the variable stays unchanged.
std::string _QBNetRootCertsFile() {
    const char* override = std::getenv(OVERRIDE_VARIABLE);
    if (override != nullptr && override[0] != '\0') {
        return override;
    }
    return DEFAULT_ROOT_CERTS_FILE;
}

// Loads the context's own certificate, then the roots it trusts, and carries failures in ok to one
// cleanup. certFile wins over the texts; with neither, the context has no certificate of its own,
// which is enough for client connections.
QBNetSslContext* QBNetSslCreateContext(const std::string& certFile, const std::string& certText, int flags,
                                       const std::string& keyText) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        QBLOG(QB_NET_SSL, WARN, "SSL_CTX_new failed: ", lastErrorString());
        return nullptr;
    }
    bool ok = true;
    if (!certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
            QBLOG(QB_NET_SSL, WARN, "Can't read certificate file: ", certFile,
                  " reason: ", lastErrorString());
            ok = false;
        } else if (SSL_CTX_use_PrivateKey_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            QBLOG(QB_NET_SSL, WARN, "Can't read key file: ", certFile, " reason: ", lastErrorString());
            ok = false;
        } else {
            // This turns off OpenSSL's own session cache; cachedSession is held apart from it.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
    } else if (!certText.empty() && !keyText.empty()) {
        std::string der;
        // The certificate goes in before the key, because OpenSSL checks a new key against the
        // certificate already loaded and refuses one that does not match. The same buffer serves
        // both in turn.
        if (!decodeBase64(certText, der) ||
            SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()),
                                         reinterpret_cast<const unsigned char*>(der.data())) != 1) {
            QBLOG(QB_NET_SSL, WARN, "Can't read certificate: ", certText, " reason: ", lastErrorString());
            ok = false;
        } else if (!decodeBase64(keyText, der) ||
                   SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx,
                                               reinterpret_cast<const unsigned char*>(der.data()),
                                               static_cast<long>(der.size())) != 1) {
            QBLOG(QB_NET_SSL, WARN, "Can't read key: ", keyText, " reason: ", lastErrorString());
            ok = false;
        }
    }
    if (ok) {
        std::string rootFile = _QBNetRootCertsFile();
        // The built-in roots replace only the default file. A file named by the operator that
        // cannot be loaded makes the context fail, so peers are not judged by roots the operator
        // did not choose.
        if (SSL_CTX_load_verify_locations(ctx, rootFile.c_str(), nullptr) != 1 &&
            !(rootFile == DEFAULT_ROOT_CERTS_FILE && loadBuiltInRoots(ctx))) {
            QBLOG(QB_NET_SSL, WARN, "Can't read CA list from: ", rootFile, " reason: ", lastErrorString());
            ok = false;
        } else if (!addSystemTrustStore(ctx)) {
            // Peers are verified against the system's trust store as well; without it only the
            // root-certificate file counts.
            QBLOG(QB_NET_SSL, WARN, "Can't read the system's trust store, reason: ", lastErrorString());
        }
    }
    // SSL_get_error looks at the thread's queue, so entries left by the loading steps could be
    // taken for the failure of a later connection.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // A write that had to wait must be repeated with the same bytes. This mode lets the repeat
    // come from another address, as after a buffer has been reallocated; without it OpenSSL
    // rejects the repeat.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    QBNetSslContext* context = new QBNetSslContext;
    context->ctx = ctx;
    context->flags = flags;
    return context;
}

void QBNetSslDestroyContext(QBNetSslContext* context) {
    if (context == nullptr) {
        return;
    }
    // The cache owns one reference to the session, taken in QBNetSslFree.
    if (context->cachedSession != nullptr) {
        SSL_SESSION_free(context->cachedSession);
    }
    SSL_CTX_free(context->ctx);
    delete context;
}

QBNetSslConnection* QBNetSslConnect(const std::string& host, PlatformSocket sock, QBNetSslContext* context) {
    QBASSERT(QB_NET_SSL, context);
    QBNetSslConnection* connection = newConnection(sock, context);
    if (connection == nullptr) {
        return nullptr;
    }
    SSL_set_connect_state(connection->ssl);
    connection->hasHost = true;
    // The port stays in the stored host, which becomes the key of the session cache; it is cut off
    // only for the server name and the certificate match.
    connection->host = host;
    std::string serverName = QBNetSslHostWithoutPort(host);
    // The server name extension carries DNS names, not IP addresses, so nothing is sent for a
    // dotted address.
    if (!serverName.empty() && !QBNetSslIsDottedAddress(serverName)) {
        SSL_set_tlsext_host_name(connection->ssl, serverName.c_str());
    }
    // A session has to be set before the handshake begins. Without one, the connection simply goes
    // through a full handshake.
    if (_QBNetSslGetPrevSession(host, connection)) {
        QBLOG(QB_NET_SSL, TRACE, "Attempting to reuse a previous SSL session to '", host, "'");
    }
    return connection;
}

bool QBNetSslConnectContinue(int* stepCode, QBNetSslConnection* connection) {
    QBASSERT(QB_NET_SSL, connection);
    int ignored = 0;
    // A caller that passes null still gets the result; the step is written to a local that is
    // thrown away.
    int& step = stepCode != nullptr ? *stepCode : ignored;
    // Once the peer has been accepted, further calls return at once without touching the socket.
    if (connection->verified && SSL_is_init_finished(connection->ssl)) {
        step = 0;
        return true;
    }
    ERR_clear_error();
    int result = SSL_connect(connection->ssl);
    if (result > 0) {
        step = 0;
        if (!_QBNetSslCheckCert(connection)) {
            QBLOG(QB_NET_SSL, WARN, "Certificate did not pass x.509 verification.");
            QBNetSslFree(connection, true);
            return false;
        }
        QBLOG(QB_NET_SSL, TRACE, "Certificate passed x.509 verification.");
        return true;
    }
    // Saved before the calls below can overwrite errno.
    int socketError = errno;
    // A plain-text peer counts as done although no handshake took place. The connection is kept,
    // and the next QBNetSslRecv drops SSL and reads the peer's bytes.
    if (_QBNetSslIsPlainTextPeer(connection)) {
        step = 0;
        return true;
    }
    int sslError = SSL_get_error(connection->ssl, result);
    // The handshake is only waiting: the caller keeps the connection and calls again once the
    // socket is ready in the direction the step names.
    if (sslError == SSL_ERROR_WANT_READ) {
        step = 1;
        return true;
    }
    if (sslError == SSL_ERROR_WANT_WRITE) {
        step = 2;
        return true;
    }
    int error = 0;
    _QBNetSslLogTrueError(result, sslError, socketError, &error);
    ERR_clear_error();
    QBNetSslFree(connection, true);
    return false;
}

QBNetSslConnection* QBNetSslAccept(PlatformSocket sock, QBNetSslContext* context) {
    QBASSERT(QB_NET_SSL, context);
    QBNetSslConnection* connection = newConnection(sock, context);
    if (connection == nullptr) {
        return nullptr;
    }
    SSL_set_accept_state(connection->ssl);
    // Must be set before SSL_accept, whose first read through the BIO does the sniffing.
    connection->bio.sniffing = (context->flags & QBNetSslFlagPlainTextFallback) != 0;
    ERR_clear_error();
    // Often the client's first message has not arrived yet. The connection is then returned
    // unfinished, and QBNetSslRecv or QBNetSslSend carries the handshake on.
    int result = SSL_accept(connection->ssl);
    if (result > 0) {
        if (!_QBNetSslCheckCert(connection)) {
            QBLOG(QB_NET_SSL, WARN, "Certificate did not pass x.509 verification.");
            QBNetSslFree(connection, true);
            return nullptr;
        }
        QBLOG(QB_NET_SSL, TRACE, "Certificate passed x.509 verification.");
        return connection;
    }
    int socketError = errno;
    // A plain-text peer is not turned away here. The connection is returned as it is, because the
    // switch happens in QBNetSslRecv, which can clear the caller's pointer.
    if (!_QBNetSslIsPlainTextPeer(connection)) {
        int sslError = SSL_get_error(connection->ssl, result);
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
            int error = 0;
            _QBNetSslLogTrueError(result, sslError, socketError, &error);
            ERR_clear_error();
            QBNetSslFree(connection, true);
            return nullptr;
        }
    }
    return connection;
}

int QBNetSslRecv(char* buffer, QBNetSslConnection*& connection, int size) {
    QBASSERT(QB_NET_SSL, connection);
    // SSL_read runs the handshake itself when it is unfinished. Comparing the state before and
    // after finds the one call that completed it and has to judge the peer.
    bool wasComplete = SSL_is_init_finished(connection->ssl);
    ERR_clear_error();
    int result = SSL_read(connection->ssl, buffer, size);
    if (wasComplete) {
        return result;
    }
    if (SSL_is_init_finished(connection->ssl)) {
        if (SSL_session_reused(connection->ssl)) {
            QBLOG(QB_NET_SSL, TRACE, "SSL session reused.");
        }
        if (!_QBNetSslCheckCert(connection)) {
            QBLOG(QB_NET_SSL, WARN, "Certificate did not pass x.509 verification.");
            // Even if the read delivered data, 0 keeps it from being used. The connection is not
            // freed here; the caller must end it, since later calls find the handshake complete
            // and do not judge the peer again.
            return 0;
        }
        QBLOG(QB_NET_SSL, TRACE, "Certificate passed x.509 verification.");
    } else if (result < 1 && _QBNetSslIsPlainTextPeer(connection)) {
        QBLOG(QB_NET_SSL, TRACE, "Downgrading connection to non-SSL.");
        return _QBNetSslHandlePlainText(buffer, connection, size);
    }
    return result;
}

int QBNetSslSend(const char* data, QBNetSslConnection* connection, int length) {
    QBASSERT(QB_NET_SSL, connection);
    ERR_clear_error();
    if (SSL_is_init_finished(connection->ssl)) {
        // Partial writes are not enabled, so a positive result is the full length. After a wait
        // the caller repeats the call with the same data.
        return SSL_write(connection->ssl, data, length);
    }
    // Before the handshake is complete, a send only advances it, in the connection's own role. No
    // payload leaves until the peer has passed the check.
    int result = SSL_is_server(connection->ssl) ? SSL_accept(connection->ssl) : SSL_connect(connection->ssl);
    if (!SSL_is_init_finished(connection->ssl)) {
        // A positive handshake result must not be taken for a number of bytes sent, so it becomes
        // -1.
        return result <= 0 ? result : -1;
    }
    if (SSL_session_reused(connection->ssl)) {
        QBLOG(QB_NET_SSL, TRACE, "SSL session reused.");
    }
    if (!_QBNetSslCheckCert(connection)) {
        QBLOG(QB_NET_SSL, WARN, "Certificate did not pass x.509 verification.");
        return 0;
    }
    QBLOG(QB_NET_SSL, TRACE, "Certificate passed x.509 verification.");
    ERR_clear_error();
    // When this call completes the handshake it goes straight on to write, so the caller's data
    // needs no second call.
    return SSL_write(connection->ssl, data, length);
}

bool QBNetSslIsError(int* error, QBNetSslConnection* connection, int result) {
    // Saved first, as the calls below may change errno.
    int socketError = errno;
    QBASSERT(QB_NET_SSL, connection);
    if (result > 0) {
        return false;
    }
    // The result must come from the latest operation on this connection. For example, -1 with
    // SSL_ERROR_WANT_READ is no failure: the caller tries again when data arrives.
    int sslError = SSL_get_error(connection->ssl, result);
    switch (sslError) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
        case SSL_ERROR_WANT_CONNECT:
            ERR_clear_error();
            return false;
        // The peer sent a close alert, an orderly end: it is reported as true with error 0, so
        // that the caller stops using the connection.
        case SSL_ERROR_ZERO_RETURN:
            *error = 0;
            ERR_clear_error();
            return true;
        default:
            _QBNetSslLogTrueError(result, sslError, socketError, error);
            ERR_clear_error();
            return true;
    }
}

void QBNetSslFree(QBNetSslConnection* connection, bool notify) {
    if (connection == nullptr) {
        return;
    }
    QBNetSslContext* context = connection->context;
    // Only sessions of client connections whose peer passed the check are kept, so a rejected peer
    // cannot be resumed later.
    if (connection->hasHost && connection->verified) {
        // Taken at the end of the connection because TLS 1.3 servers send their resumption tickets
        // after the handshake. The call returns a reference of our own, which either moves into
        // the cache or is released below.
        SSL_SESSION* session = SSL_get1_session(connection->ssl);
        if (session != nullptr && SSL_SESSION_is_resumable(session)) {
            if (context->cachedSession != nullptr) {
                SSL_SESSION_free(context->cachedSession);
            }
            context->cachedSession = session;
            context->cachedHost = connection->host;
        } else if (session != nullptr) {
            SSL_SESSION_free(session);
        }
    }
    // In quiet mode SSL_shutdown only marks the connection as closed and sends nothing.
    SSL_set_quiet_shutdown(connection->ssl, notify ? 0 : 1);
    // Shutting down during a handshake is an error in OpenSSL. After one, the call is needed even
    // in quiet mode, because SSL_free treats the session of a connection that was not shut down as
    // bad. It is made once, without waiting for the peer's alert.
    if (SSL_is_init_finished(connection->ssl)) {
        SSL_shutdown(connection->ssl);
    }
    ERR_clear_error();
    // Frees the BIO as well, which points into the record, so the record is deleted last.
    SSL_free(connection->ssl);
    delete connection;
}
