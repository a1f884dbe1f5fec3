// Requests per second and latency of the local API: wrk with keep-alive against function=ping on
// the local server running in this process, and, as the reference on the same machine in the
// same run, against nginx serving a 13-byte file. Both figures are printed as wrk reports them.
// Needs the programs wrk and nginx; without them it says so and ends. Packets go to 127.0.0.1 only.
//
//   CLILocalhostManager_bench [--duration=SECONDS]   (default 10; other arguments are ignored)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "QBBenchWrk.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"
#include "QBTestNginx.h"

int main(int argc, char** argv) {
    const int seconds = qbbench::durationArgument(argc, argv);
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

    std::printf("== local API: GET /api?function=ping on 127.0.0.1:%d (%d s)\n%s\n", port, seconds,
                qbbench::wrk("http://127.0.0.1:" + std::to_string(port) + "/api?function=ping", seconds).c_str());
    server->stop(true);
    server.reset();

    std::ofstream(folder / "www" / "ping.json") << "{\"pong\":true}";  // 13 bytes
    {
        QBTestNginx nginx((folder / "www").string());
        if (nginx.started()) {
            std::printf("== reference: nginx serving a 13-byte file (%d s)\n%s\n", seconds,
                        qbbench::wrk(nginx.url("/ping.json"), seconds).c_str());
        } else {
            std::printf("== reference: nginx did not start: %s\n", nginx.error().c_str());
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
