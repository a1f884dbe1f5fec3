// 100 pollers of one download: wrk with keep-alive (-t4 -c100) against
// function=getFileAttributes&complete=1 of one URL, out of a collection of 1,000 records, on the
// local server running in this process; beside it, in the same run, function=ping on the same
// server and nginx serving a 1 KiB JSON file. Prints wrk's reports and one line per target with
// requests per second, p50 and p99; the goal is a p99 below 5 ms for the polls. Needs wrk and
// nginx; without them it says so and ends. Packets go to 127.0.0.1 only.
//
//   CLIAPIRequestAttributes_bench [--duration=SECONDS]   (default 10; other arguments are ignored)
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

struct Row {
    std::string name;
    qbbench::WrkFigures figures;
};

Row measure(const std::string& name, const std::string& url, int seconds) {
    const std::string report = qbbench::wrk(url, seconds);
    std::printf("== %s: %s (%d s)\n%s\n", name.c_str(), url.c_str(), seconds, report.c_str());
    return Row{name, qbbench::wrkFigures(report)};
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = qbbench::durationArgument(argc, argv);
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
    std::vector<Row> rows;
    rows.push_back(measure("getFileAttributes&complete=1, 1 of 1,000 records",
                           api + "function=getFileAttributes&complete=1&url=http%3A%2F%2Fcdn.test%2Ftitles%2F500.bin",
                           seconds));
    rows.push_back(measure("ping", api + "function=ping", seconds));
    server->stop(true);
    server.reset();

    // 1 KiB of JSON, like a poll's answer in size.
    std::string json = "{\"padding\":\"";
    json += std::string(1024 - json.size() - 2, 'x') + "\"}";
    std::ofstream(folder.path() + "/www/attributes.json") << json;
    {
        QBTestNginx nginx(folder.path() + "/www");
        if (nginx.started()) {
            rows.push_back(measure("nginx, 1 KiB JSON file", nginx.url("/attributes.json"), seconds));
        } else {
            std::printf("== reference: nginx did not start: %s\n", nginx.error().c_str());
        }
    }

    std::printf("%-52s %12s %10s %10s\n", "target", "requests/s", "p50 ms", "p99 ms");
    for (const Row& row : rows) {
        std::printf("%-52s %12.0f %10.3f %10.3f\n", row.name.c_str(), row.figures.requestsPerSec, row.figures.p50Ms,
                    row.figures.p99Ms);
    }
    const double p99 = rows.front().figures.p99Ms;
    std::printf("goal p99 < %.0f ms for the polls: %s\n", kGoalP99Ms,
                p99 < 0 ? "no figure" : (p99 < kGoalP99Ms ? "met" : "MISSED"));
    return 0;
}
