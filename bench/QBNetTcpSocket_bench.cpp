// Receiving 1 GiB over loopback: through QBNetTcpSocketRecv driven by one poll() per pass, and
// through a plain blocking recv() loop. After one untimed warm-up run each, the forms take turns
// in the same run, the order turning every round. Prints the rates and the median and spread
// (min-max) of the per-round ratios of the library's rate to the plain loop's (goal: at least 0.9).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "QBBenchRates.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;
constexpr size_t BUFFER_BYTES = 64 * 1024;

// A listener on 127.0.0.1 whose one connection is sent TOTAL_BYTES by a thread.
class Sender {
public:
    Sender() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listener, 1);
        socklen_t length = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Sender() {
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }

private:
    void run() {
        int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        std::vector<char> chunk(256 * 1024, 'q');
        int64_t left = TOTAL_BYTES;
        while (left > 0) {
            ssize_t n = ::send(fd, chunk.data(), std::min<int64_t>(left, static_cast<int64_t>(chunk.size())),
                               MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            left -= n;
        }
        ::close(fd);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Connects through the library and receives everything, one poll() per pass; per pass either
// one receive, or receives until the socket would block (as owners that drain do).
void libraryReceive(benchmark::State& state, bool drain) {
    std::vector<char> buffer(BUFFER_BYTES);
    for (auto _ : state) {
        Sender sender;
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, "127.0.0.1:" + std::to_string(sender.port()));
        int flags = QBNetWantWrite;
        while (ns != nullptr && QBNetTcpSocketOpenContinue(ns, &flags) && flags != QBNetWantNothing) {
            pollfd p{ns->sock, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        int64_t total = 0;
        while (ns != nullptr && total < TOTAL_BYTES && QBNetTcpSocketIsAlive(ns)) {
            pollfd p{ns->sock, POLLIN, 0};
            ::poll(&p, 1, 250);
            int n;
            do {
                n = QBNetTcpSocketRecv(ns, buffer.data(), static_cast<int>(buffer.size()));
                total += n;
            } while (drain && n > 0);
        }
        if (ns != nullptr) {
            QBNetTcpSocketClose(ns);
        }
        if (total != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void plainReceive(benchmark::State& state) {
    std::vector<char> buffer(BUFFER_BYTES);
    for (auto _ : state) {
        Sender sender;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(sender.port());
        int64_t total = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ssize_t n;
            while (total < TOTAL_BYTES && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                total += n;
            }
        }
        ::close(fd);
        if (total != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBBenchRotation rotation;
    rotation.rounds = 6;
    QBBenchRunRotated({{"PlainBlockingRecv", "plain blocking recv", plainReceive},
                       {"QBNetTcpSocketRecvPollPerPass", "QBNetTcpSocketRecv, one poll and one receive per pass",
                        [](benchmark::State& state) { libraryReceive(state, false); }, nullptr, ">= 0.9", nullptr},
                       {"QBNetTcpSocketRecvPollPerPassDrain",
                        "QBNetTcpSocketRecv, one poll per pass, receiving until it would block",
                        [](benchmark::State& state) { libraryReceive(state, true); }}},
                      rotation);
    return 0;
}
