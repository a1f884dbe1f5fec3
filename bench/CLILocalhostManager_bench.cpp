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
//   CLILocalhostManager_bench [--duration=SECONDS] [--rounds=N] [--nginx-workers=N]
//   (defaults 5, 3 and 1; other arguments are ignored)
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
};

// One measured wrk run after a warm-up of the same length; its report is printed.
qbbench::WrkFigures localBenchMeasure(const LocalBenchTarget& target, bool keepAlive, int seconds, int round) {
    qbbench::wrk(target.url, seconds, keepAlive, kWrkThreads, kWrkConnections);
    const std::string report = qbbench::wrk(target.url, seconds, keepAlive, kWrkThreads, kWrkConnections);
    std::printf("== round %d, %s, %s: %s (%d s)\n%s\n", round, keepAlive ? "keep-alive" : "no keep-alive",
                target.name, target.url.c_str(), seconds, report.c_str());
    return qbbench::wrkFigures(report);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = qbbench::durationArgument(argc, argv, 5);
    const int rounds = localBenchIntArgument(argc, argv, "--rounds=", 3);
    const int nginxWorkers = localBenchIntArgument(argc, argv, "--nginx-workers=", 1);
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
                {"local API", "http://127.0.0.1:" + std::to_string(port) + "/api?function=ping"},
                {"nginx", nginx.url("/ping.json")}};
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
                        figures[which] = localBenchMeasure(targets[which], keepAlive, seconds, round);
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
                    "%s, %d rounds of %d s, %d connections, nginx with %d worker(s):\n"
                    "  local API %.0f requests/s, p99 %.2f ms; nginx %.0f requests/s, p99 %.2f ms (medians)\n"
                    "  requests/s local API / nginx: %.3f (spread %.3f-%.3f; goal >= 0.5)\n"
                    "  p99 local API / nginx: %.2f (spread %.2f-%.2f; goal <= 2)\n",
                    keepAlive ? "keep-alive" : "no keep-alive", rounds, seconds, kWrkConnections, nginxWorkers,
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
