// A flood of calls that look their caller up, over a large TCP table, on the local server running
// in this process. The table is grown to about --lines lines (idle loopback connections of this
// process to a listener of its own, two lines each; the descriptor limit is raised for them), and
// the look-ups are made from the kernel's tables, as where netlink fails (ProcTablesOnly; with
// --netlink the server asks netlink as usual, for comparison). Then --calls downloadFile calls
// with a path are fired at once, each on a connection of its own made as a user id that has no
// account (the look-up finds it, and the call is refused at once: only the look-up counts), while
// a kept connection of its own sends a ping every 20 ms. For each round it prints the lines of
// the table, how long the calls took until every one was answered, how many got no answer, and
// the pings' latency during the flood (median and largest: a ping answered late shows a server
// that stalled). Packets go to 127.0.0.1 only.
//
//   CLICallerLookupFlood_bench [--lines=N] [--calls=N] [--rounds=N] [--netlink]
//   (defaults 7000, 500 and 3; other arguments are ignored)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "PlatformSocketOwner.h"
#include "QBBenchClientState.h"
#include "QBBenchSpread.h"
#include "QBBenchTempDir.h"
#include "QBBenchWrk.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

// The customer of the calls, whose domain verdicts are at hand (no check goes out).
constexpr int kCid = 5;
// A user id without an account: the look-up names it, and the call stops there.
constexpr uid_t kCallerUid = 4000123;
constexpr int kPingPeriodMs = 20;

double floodMs(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

int floodConnect(uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

size_t floodTableLines() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    size_t lines = 0;
    while (std::getline(table, line)) {
        ++lines;
    }
    return lines > 0 ? lines - 1 : 0;
}

// Idle connections of this process to a listener of its own: two lines of the table each.
class FloodTable {
public:
    explicit FloodTable(size_t lines) {
        uint16_t port = 0;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1024) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        const size_t have = floodTableLines();
        for (size_t made = have; made + 2 <= lines; made += 2) {
            const int caller = floodConnect(port, true);
            const int accepted = caller >= 0 ? ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (accepted < 0) {
                if (caller >= 0) {
                    ::close(caller);
                }
                break;
            }
            m_fds.push_back(caller);
            m_fds.push_back(accepted);
        }
    }
    // Reset, not closed: no TIME_WAIT remnant stays in the table of a later run.
    ~FloodTable() {
        const linger reset{1, 0};
        for (const int fd : m_fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    FloodTable(const FloodTable&) = delete;
    FloodTable& operator=(const FloodTable&) = delete;

private:
    int m_listener = -1;
    std::vector<int> m_fds;
};

// Sockets made as the user id (the raw system calls change only the thread that makes them).
std::vector<int> floodConnectAs(uid_t uid, uint16_t port, int count) {
    std::vector<int> fds;
    std::thread maker([&] {
        const gid_t gid = static_cast<gid_t>(uid);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = floodConnect(port, false);
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
    });
    maker.join();
    return fds;
}

struct FloodRound {
    size_t lines = 0;
    double allAnsweredMs = 0;
    int answered = 0;
    int unanswered = 0;
    std::vector<double> callMs;  // each answered call's time from the start
    std::vector<double> pingMs;
};

// Pings on a kept connection every kPingPeriodMs until stop: each one's latency.
void floodPings(uint16_t port, const std::atomic<bool>& stop, std::vector<double>& latencies) {
    const int fd = floodConnect(port, true);
    if (fd < 0) {
        return;
    }
    const std::string ping =
        "GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    std::string pending;
    char buffer[4096];
    auto next = Clock::now();
    while (!stop.load()) {
        const auto sent = Clock::now();
        if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) {
            break;
        }
        // The answer ends with its body.
        const std::string pong = "{\"pong\":true}";
        while (pending.find(pong) == std::string::npos) {
            pollfd one{fd, POLLIN, 0};
            const ssize_t n = ::poll(&one, 1, 60000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        pending.erase(0, pending.find(pong) + pong.size());
        latencies.push_back(floodMs(Clock::now() - sent));
        next += std::chrono::milliseconds(kPingPeriodMs);
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

// Fires the calls at once and waits for every answer (bounded).
FloodRound floodRound(uint16_t port, int calls) {
    FloodRound round;
    round.lines = floodTableLines();
    std::atomic<bool> stop{false};
    std::vector<double> pings;
    std::thread pinger([&] { floodPings(port, stop, pings); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPingPeriodMs));

    const std::string request = "GET /api?function=downloadFile&cid=" + std::to_string(kCid) +
                                "&url=http%3A%2F%2Fcdn.test%2Fflood.bin&path=%2Ftmp%2Fflood.bin HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto start = Clock::now();
    std::vector<int> fds = floodConnectAs(kCallerUid, port, calls);
    std::vector<pollfd> watched;
    std::vector<bool> sent(fds.size(), false);
    std::vector<std::string> got(fds.size());
    for (const int fd : fds) {
        watched.push_back(pollfd{fd, POLLOUT, 0});
    }
    size_t open = fds.size();
    const auto deadline = start + std::chrono::minutes(5);
    while (open > 0 && Clock::now() < deadline) {
        if (::poll(watched.data(), watched.size(), 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        for (size_t i = 0; i < watched.size(); ++i) {
            pollfd& one = watched[i];
            if (one.fd < 0 || one.revents == 0) {
                continue;
            }
            if (!sent[i] && (one.revents & POLLOUT) != 0) {
                sent[i] = ::send(one.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
                one.events = POLLIN;
                if (sent[i]) {
                    continue;
                }
            }
            const ssize_t n = sent[i] ? ::recv(one.fd, buffer, sizeof buffer, 0) : -1;
            if (n > 0) {
                got[i].append(buffer, static_cast<size_t>(n));
                continue;
            }
            // The server closed after its answer, or cut the connection.
            ::close(one.fd);
            one.fd = -1;
            --open;
            if (got[i].find("\r\n\r\n") != std::string::npos) {
                ++round.answered;
                round.callMs.push_back(floodMs(Clock::now() - start));
            } else {
                ++round.unanswered;
            }
        }
    }
    round.allAnsweredMs = floodMs(Clock::now() - start);
    for (pollfd& one : watched) {
        if (one.fd >= 0) {
            ::close(one.fd);
            ++round.unanswered;
        }
    }
    round.unanswered += calls - static_cast<int>(fds.size());
    stop = true;
    pinger.join();
    // The pings from the flood's start on.
    const size_t before = 3;
    round.pingMs.assign(pings.begin() + static_cast<long>(std::min(before, pings.size())), pings.end());
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t lines = static_cast<size_t>(qbbench::intArgument(argc, argv, "--lines=", 7000));
    const int calls = qbbench::intArgument(argc, argv, "--calls=", 500);
    const int rounds = qbbench::intArgument(argc, argv, "--rounds=", 3);
    bool netlink = false;
    for (int i = 1; i < argc; ++i) {
        netlink = netlink || std::string(argv[i]) == "--netlink";
    }
    if (::geteuid() != 0) {
        std::printf(
            "CLICallerLookupFlood_bench: needs root (the calls come from another user id); skipped.\n");
        return 0;
    }
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    const rlim_t wanted = static_cast<rlim_t>(lines + static_cast<size_t>(calls) + 1000);
    descriptors.rlim_cur =
        std::max<rlim_t>(descriptors.rlim_cur, std::min<rlim_t>(wanted, descriptors.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &descriptors);

    QBBenchTempDir folder;
    ::setenv("QB_REGISTRY_ROOT", (folder.path() + "/registry").c_str(), 1);
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    const int port = qbbench::freeLoopbackPorts();
    QBBenchClientState client(folder.path(), port);
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    const std::string cid = std::to_string(kCid);
    client.globalData.setCustomerAuthorizedDomains({}, cid);
    client.globalData.setCustomerValidDomains({}, cid);
    client.globalData.setCustomerLastDomainAuthTime(cid, std::time(nullptr));
    // The calls are all of one account (the user ids without an entry count as one): its share of
    // the connections is the whole flood, so that what is measured stays the look-ups alone.
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsPerAccount.toString(), calls);
    CLIProxyManager proxyManager(client.configuration, client.globalData);

    std::optional<PlatformSocketOwner::ProcTablesOnly> procOnly;
    if (!netlink) {
        procOnly.emplace();
    }
    auto server = std::make_unique<CLILocalhostManager>(client.sharedData, client.globalData,
                                                        client.configuration, client.files, proxyManager);
    server->start("CLILocalhostManager");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::printf(
        "%d downloadFile calls with a path at once, each on a connection of its own, caller looked up %s; "
        "a ping every %d ms on a kept connection meanwhile\n",
        calls, netlink ? "with netlink" : "from the kernel's tables (netlink not used)", kPingPeriodMs);
    std::vector<double> allMs;
    std::vector<double> worstPingMs;
    const FloodTable table(lines);
    for (int r = 0; r < rounds; ++r) {
        const FloodRound round = floodRound(static_cast<uint16_t>(port), calls);
        const QBBenchSpread pings = QBBenchSpreadOf(round.pingMs);
        const QBBenchSpread answers = QBBenchSpreadOf(round.callMs);
        std::printf(
            "round %d: %zu lines in /proc/net/tcp; all %d calls answered after %.0f ms (a call's answer "
            "after %.0f ms median; %d answered, %d without an answer); %zu pings meanwhile, latency median "
            "%.1f ms, largest %.1f ms\n",
            r, round.lines, calls, round.allAnsweredMs, answers.median, round.answered, round.unanswered,
            pings.count, pings.median, pings.max);
        std::fflush(stdout);
        allMs.push_back(round.allAnsweredMs);
        worstPingMs.push_back(pings.max);
    }
    server->stop(true);
    server.reset();
    const QBBenchSpread all = QBBenchSpreadOf(allMs);
    const QBBenchSpread worst = QBBenchSpreadOf(worstPingMs);
    std::printf(
        "over %d rounds: every call answered after %.0f ms (median; spread %.0f-%.0f); the largest ping "
        "latency of a round %.1f ms (median; spread %.1f-%.1f)\n",
        rounds, all.median, all.min, all.max, worst.median, worst.min, worst.max);
    return 0;
}
