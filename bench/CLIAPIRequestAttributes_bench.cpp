// 100 pollers of one download: wrk with keep-alive (-t<cores> -c100) against
// function=getFileAttributes&complete=1 of one URL, out of a collection of 1,000 records, on the
// local server running in this process; beside it, in the same run, function=ping on the same
// server and nginx (as many workers as the cores this run was given) serving a file that holds
// the very bytes of the poll's answer. Each round measures the three, in an order that turns from
// round to round, each measured run after an untimed warm-up run of its own. Prints wrk's
// reports, each target's requests per second, p99 and failed requests (medians and spreads over
// the rounds), the median and spread (min-max) of the per-round ratios of the polls' and the
// ping's requests per second and p99 to nginx's, and whether the polls' median p99 is below 5 ms
// (the goal). Needs wrk and nginx; without them it says so and ends. Packets go to 127.0.0.1 only.
//
//   CLIAPIRequestAttributes_bench [--duration=SECONDS] [--warm-up=SECONDS] [--rounds=N]
//   (defaults 10, 2 and 3; other arguments are ignored)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "QBBenchTempDir.h"
#include "QBBenchWrk.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"
#include "QBTestNginx.h"

namespace {

constexpr int kRecords = 1000;
constexpr double kGoalP99Ms = 5;

}  // namespace

int main(int argc, char** argv) {
    const int cores = qbbench::coresGiven();
    qbbench::WrkLoad load;
    load.seconds = qbbench::durationArgument(argc, argv);
    load.warmUpSeconds = qbbench::intArgument(argc, argv, "--warm-up=", 2);
    load.threads = cores;
    const int rounds = qbbench::intArgument(argc, argv, "--rounds=", 3);
    if (!qbbench::haveWrkAndNginx("CLIAPIRequestAttributes_bench")) {
        return 0;
    }
    QBBenchTempDir folder;
    std::filesystem::create_directories(folder.path() + "/www");
    ::setenv("QB_REGISTRY_ROOT", (folder.path() + "/registry").c_str(), 1);
    QBLog::channelConfig().setFilterFromString("*,ERROR+");

    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::WEB_SERVER, CLIGlobalData::DISPLAY_NAME);
    globalData.setString(CLIGlobalData::CACHE_PATH, folder.path() + "/cache");
    globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 1);
    globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1");
    const int port = qbbench::freeLoopbackPorts();
    globalData.setInt64(CLIGlobalData::PROXY_PORT, port);
    CLISharedData sharedData(folder.path(), "data.dat", configuration);
    CLIFileCollection files(configuration, sharedData, globalData);
    for (int i = 0; i < kRecords; ++i) {
        const std::string url = "http://cdn.test/titles/" + std::to_string(i) + ".bin";
        if (!files.addFile(url, 0, 0, false, false, "", 0)) {
            std::printf("could not add %s\n", url.c_str());
            return 1;
        }
        auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        record->setString(QBFileAttributes::STATUS, QBFileState::S_DOWNLOADING.toString());
        record->setInt64(QBFileAttributes::SIZE, 1000000000);
        record->setInt64(QBFileAttributes::PROGRESS, 1000L * i);
    }
    CLIProxyManager proxyManager(configuration, globalData);
    auto server = std::make_unique<CLILocalhostManager>(sharedData, globalData, configuration, files, proxyManager);
    server->start("CLILocalhostManager");
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api?";
    const std::string pollUrl = api + "function=getFileAttributes&complete=1&url=http%3A%2F%2Fcdn.test%2Ftitles%2F500.bin";

    // nginx serves the very bytes of the poll's answer.
    int status = 0;
    const std::string answer = qbbench::runCommand("curl -s '" + pollUrl + "'", status);
    std::ofstream(folder.path() + "/www/attributes.json") << answer;
    QBTestNginx::Options nginxOptions;
    nginxOptions.workers = cores;
    QBTestNginx nginx(folder.path() + "/www", nginxOptions);
    if (status != 0 || answer.empty() || !nginx.started()) {
        std::printf("no answer to the poll (%s), or nginx did not start: %s\n", answer.c_str(), nginx.error().c_str());
        server->stop(true);
        return 1;
    }
    std::printf("cores given: %d; nginx workers: %d; wrk -t%d -c%d; the poll's answer: %zu bytes\n", cores, cores,
                load.threads, load.connections, answer.size());

    enum { POLLS, PING, NGINX, TARGETS };
    const std::string names[TARGETS] = {"getFileAttributes&complete=1, 1 of 1,000 records", "ping",
                                        "nginx, the poll's bytes"};
    const std::string urls[TARGETS] = {pollUrl, api + "function=ping", nginx.url("/attributes.json")};
    const std::vector<std::vector<qbbench::WrkFigures>> figures =
        qbbench::wrkRotated(TARGETS, rounds, [&](size_t which, int round) {
            return qbbench::wrkMeasure("round " + std::to_string(round) + ", " + names[which], urls[which], load);
        });
    server->stop(true);
    server.reset();

    std::printf("keep-alive, %d rounds of %d s (each after %d s warm-up), %d connections:\n", rounds, load.seconds,
                load.warmUpSeconds, load.connections);
    qbbench::wrkPrintComparison(names[POLLS], figures[POLLS], names[NGINX], figures[NGINX], "none", "none");
    qbbench::wrkPrintComparison(names[PING], figures[PING], names[NGINX], figures[NGINX], "none", "none");
    const double p99 = QBBenchSpreadOf(QBBenchFigures(qbbench::wrkP99s(figures[POLLS]))).median;
    std::printf("goal p99 < %.0f ms for the polls (median over the rounds): %s\n", kGoalP99Ms,
                p99 <= 0 ? "no figure" : (p99 < kGoalP99Ms ? "met" : "MISSED"));
    return 0;
}
