// A stand-in for the service host in the installer's tests. The sc stand-in starts it as
// "<its folder>/qbsvchost -k Ovrane"; it listens on 127.0.0.1:QZE_OVERRIDE_PROXY_PORT, then
// writes the service's pid file (so the service counts as running), answers every connection
// with a "pong" page, and on SIGTERM removes the pid file and ends.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QBPlatformService.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onTerm(int) {
    g_stop = 1;
}

void answer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 2000) > 0) {
        char request[2048];
        (void)::recv(fd, request, sizeof request, 0);
    }
    static const char kPong[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
    (void)::send(fd, kPong, sizeof kPong - 1, MSG_NOSIGNAL);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* portText = std::getenv("QZE_OVERRIDE_PROXY_PORT");
    if (argc != 3 || std::strcmp(argv[1], "-k") != 0 || portText == nullptr) {
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(portText)));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        return 1;
    }
    const std::string service = argv[2];
    if (qbplatform::writeServicePid(service, ::getpid()) != 0) {
        return 1;
    }
    while (g_stop == 0) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                answer(fd);
            }
        }
    }
    qbplatform::removeServicePid(service, ::getpid());
    return 0;
}
