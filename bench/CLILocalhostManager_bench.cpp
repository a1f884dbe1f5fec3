// Requests per second and latency of the local API under 100 clients, against nginx on the same
// machine in the same run: wrk (-t2 -c100) drives GET /api?function=ping on the local server
// running in this process (one thread) and, in turn, nginx (one worker unless told otherwise, so
// that either side keeps three cores busy) serving a 13-byte file, once with keep-alive and
// once without it (every request on a new connection). The two servers run side by side; each
// round measures both, in an order that alternates from round to round, each after a warm-up
// run of the same length. For each form it prints wrk's reports, then the median and the spread
// (min-max) over the rounds of the local API's requests per second divided by nginx's (goal: at
// least 0.5) and of its p99 latency divided by nginx's (goal: at most 2). Needs the programs wrk
// and nginx; without them it says so and ends. Packets go to 127.0.0.1 only.
//
// --idle=N keeps N further connections open and idle on the measured server during each run
// (each asked once with keep-alive), as pages that hold a connection do.
//
//   CLILocalhostManager_bench [--duration=SECONDS] [--rounds=N] [--nginx-workers=N] [--idle=N]
//   (defaults 5, 3, 1 and 0; other arguments are ignored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "QBBenchWrk.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"
#include "QBTestNginx.h"

namespace {

constexpr int kWrkThreads = 2;
constexpr int kWrkConnections = 100;

int localBenchIntArgument(int argc, char** argv, const std::string& name, int value) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(name, 0) == 0) {
            value = std::atoi(argument.c_str() + name.size());
        }
    }
    return value;
}

struct LocalBenchTarget {
    const char* name;
    std::string url;
    int port;
    std::string idleRequest;  // what an idle connection asks once, with keep-alive
};

// Connections that each ask once with keep-alive, read the answer and then stay idle (pages that
// keep a connection open), so that the measured load runs beside them; closed when it goes.
class LocalBenchIdleConnections {
public:
    LocalBenchIdleConnections(const LocalBenchTarget& target, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(target.port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, target.idleRequest.data(), target.idleRequest.size(), 0) !=
                    static_cast<ssize_t>(target.idleRequest.size())) {
                if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
            m_fds.push_back(fd);
        }
        char buffer[4096];
        for (const int fd : m_fds) {
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 5000) == 1) {
                (void)::recv(fd, buffer, sizeof buffer, 0);
            }
        }
    }
    ~LocalBenchIdleConnections() {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }
    LocalBenchIdleConnections(const LocalBenchIdleConnections&) = delete;
    LocalBenchIdleConnections& operator=(const LocalBenchIdleConnections&) = delete;
    size_t size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

// One measured wrk run after a warm-up of the same length; its report is printed.
qbbench::WrkFigures localBenchMeasure(const LocalBenchTarget& target, bool keepAlive, int seconds, int round,
                                      int idle) {
    LocalBenchIdleConnections idleConnections(target, idle);
    qbbench::wrk(target.url, seconds, keepAlive, kWrkThreads, kWrkConnections);
    const std::string report = qbbench::wrk(target.url, seconds, keepAlive, kWrkThreads, kWrkConnections);
    std::printf("== round %d, %s, %s: %s (%d s, %zu idle connections)\n%s\n", round,
                keepAlive ? "keep-alive" : "no keep-alive", target.name, target.url.c_str(), seconds,
                idleConnections.size(), report.c_str());
    return qbbench::wrkFigures(report);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = qbbench::durationArgument(argc, argv, 5);
    const int rounds = localBenchIntArgument(argc, argv, "--rounds=", 3);
    const int nginxWorkers = localBenchIntArgument(argc, argv, "--nginx-workers=", 1);
    const int idle = localBenchIntArgument(argc, argv, "--idle=", 0);
    if (!qbbench::haveWrkAndNginx("CLILocalhostManager_bench")) {
        return 0;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qbbench-local-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "www");
    ::setenv("QB_REGISTRY_ROOT", (folder / "registry").c_str(), 1);
    QBLog::channelConfig().setFilterFromString("*,ERROR+");

    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::WEB_SERVER, CLIGlobalData::DISPLAY_NAME);
    globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 1);
    globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1");
    const int port = qbbench::freeLoopbackPorts();
    globalData.setInt64(CLIGlobalData::PROXY_PORT, port);
    CLISharedData sharedData(folder.string(), "data.dat", configuration);
    CLIFileCollection files(configuration, sharedData, globalData);
    CLIProxyManager proxyManager(configuration, globalData);
    auto server = std::make_unique<CLILocalhostManager>(sharedData, globalData, configuration, files, proxyManager);
    server->start("CLILocalhostManager");

    std::ofstream(folder / "www" / "ping.json") << "{\"pong\":true}";  // 13 bytes
    int status = 0;
    {
        QBTestNginx::Options options;
        options.workers = nginxWorkers;
        QBTestNginx nginx((folder / "www").string(), options);
        if (!nginx.started()) {
            std::printf("nginx did not start: %s\n", nginx.error().c_str());
            status = 1;
        } else {
            const LocalBenchTarget targets[2] = {
                {"local API", "http://127.0.0.1:" + std::to_string(port) + "/api?function=ping", port,
                 "GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"},
                {"nginx", nginx.url("/ping.json"), nginx.port(),
                 "GET /ping.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"}};
            std::string summary;
            for (const bool keepAlive : {true, false}) {
                std::vector<double> rateRatios;
                std::vector<double> p99Ratios;
                std::vector<double> rates[2];
                std::vector<double> p99s[2];
                for (int round = 0; round < rounds; ++round) {
                    qbbench::WrkFigures figures[2];
                    for (int turn = 0; turn < 2; ++turn) {
                        const int which = (round + turn) % 2;
                        figures[which] = localBenchMeasure(targets[which], keepAlive, seconds, round, idle);
                    }
                    for (int which = 0; which < 2; ++which) {
                        rates[which].push_back(figures[which].requestsPerSec);
                        p99s[which].push_back(figures[which].p99Ms);
                    }
                    if (figures[0].requestsPerSec > 0 && figures[1].requestsPerSec > 0) {
                        rateRatios.push_back(figures[0].requestsPerSec / figures[1].requestsPerSec);
                    }
                    if (figures[0].p99Ms > 0 && figures[1].p99Ms > 0) {
                        p99Ratios.push_back(figures[0].p99Ms / figures[1].p99Ms);
                    }
                }
                char text[1024];
                const qbbench::Spread rate = qbbench::spreadOf(rateRatios);
                const qbbench::Spread p99 = qbbench::spreadOf(p99Ratios);
                std::snprintf(
                    text, sizeof text,
                    "%s, %d rounds of %d s, %d connections (%d more idle), nginx with %d worker(s):\n"
                    "  local API %.0f requests/s, p99 %.2f ms; nginx %.0f requests/s, p99 %.2f ms (medians)\n"
                    "  requests/s local API / nginx: %.3f (spread %.3f-%.3f; goal >= 0.5)\n"
                    "  p99 local API / nginx: %.2f (spread %.2f-%.2f; goal <= 2)\n",
                    keepAlive ? "keep-alive" : "no keep-alive", rounds, seconds, kWrkConnections, idle, nginxWorkers,
                    qbbench::spreadOf(rates[0]).median, qbbench::spreadOf(p99s[0]).median,
                    qbbench::spreadOf(rates[1]).median, qbbench::spreadOf(p99s[1]).median, rate.median, rate.min,
                    rate.max, p99.median, p99.min, p99.max);
                summary += text;
            }
            std::printf("%s", summary.c_str());
        }
    }
    server->stop(true);
    server.reset();
    std::filesystem::remove_all(folder);
    return status;
}
