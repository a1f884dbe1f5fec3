/*
 * Decides whether the service is up, in two independent ways that _ov_isClientRunning joins. One
 * looks at the registry key and the process id; the other opens a non-blocking socket to the local
 * port, waits for the connect, sends a fixed ping and searches the answer. Each step runs only if
 * the one before it succeeded, and the socket guard closes the descriptor on every path.
 */
#include "OvHealthCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "OvHttp.h"
#include "PlatformSocket.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"

namespace {

constexpr int kWaitMs = 1000;
constexpr int kMaxConnectWaits = 100;
constexpr size_t kMaxAnswer = 1023;
constexpr char kPing[] = "GET /api?function=ping&cid=0&installcpcode=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Waits up to one second for the event; a wait cut by a signal is repeated.
bool waitFor(int fd, short event) {
    pollfd entry{fd, event, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, kWaitMs);
    } while (ready < 0 && errno == EINTR);
    // Errors and hang-ups also make poll report the socket as ready, so callers must still ask the
    // socket how things went.
    return ready > 0;
}

// Closes the socket when the check ends, whichever way.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : m_fd(fd) {}
    ~SocketGuard() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor twice.
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool connectLocal(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(_ov_localPort()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // These codes mean that the connect may still be under way; others, such as ECONNREFUSED, are
    // final.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        return false;
    }
    for (int wait = 0; wait < kMaxConnectWaits; ++wait) {
        // A wait that passes without an event ends the check; another round follows only while
        // SO_ERROR still reports a connect in progress.
        if (!waitFor(fd, POLLOUT)) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return false;
        }
        if (error == 0) {
            return true;
        }
        if (error != EINPROGRESS && error != EALREADY) {
            return false;
        }
    }
    return false;
}

bool sendPing(int fd) {
    // The size leaves out the literal's NUL, and a partial send counts as a failure rather than
    // being continued.
    const ssize_t sent = PlatformSocketSend(fd, kPing, sizeof kPing - 1);
    if (sent != static_cast<ssize_t>(sizeof kPing - 1) || !waitFor(fd, POLLIN)) {
        return false;
    }
    char answer[kMaxAnswer];
    const ssize_t got = PlatformSocketRecv(fd, answer, sizeof answer);
    // The bytes received carry no NUL, so the search is bounded by their count.
    return got > 0 && ::memmem(answer, static_cast<size_t>(got), "pong", 4) != nullptr;
}

}  // namespace

bool _ov_isServiceRunning() {
    try {
        const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
        // The key is tested first, so the process lookup is skipped for a service that is not
        // installed.
        return store.keyExists(qbplatform::RegistryHive::LocalMachine,
                               qbplatform::serviceKeyPath(kOvServiceName)) &&
               qbplatform::runningServicePid(kOvServiceName) != 0;
    } catch (const std::exception&) {
        // An exception from the store or the lookup counts as "not running".
        return false;
    }
}

bool _ov_checkClient() {
    const SocketGuard socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    return socket.fd() >= 0 && connectLocal(socket.fd()) && sendPing(socket.fd());
}

bool _ov_isClientRunning() {
    return _ov_isServiceRunning() && _ov_checkClient();
}
