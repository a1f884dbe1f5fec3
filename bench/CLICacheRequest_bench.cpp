// Serving a COMPLETE 1 GiB file to a player on 127.0.0.1: curl ("curl -s -o /dev/null") fetches
// it from a cache request, driven by one event-set wait per pass as the download engine drives
// it, over a connection accepted on a loopback port; and the same curl fetches the same file
// from nginx (scripts/nginx-serve). The two take turns, round after round, in one run. Prints
// both rates, the median ratio of the cache request's rate to nginx's (goal: at least 0.9) and
// the CPU time per GiB: curl's for the nginx rounds, the serving thread's for the cache request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLISharedData.h"
#include "QBBenchCurl.h"
#include "QBBenchNginxOrigin.h"
#include "QBBenchRates.h"
#include "QBData.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;

QBBenchNginxOrigin* g_origin = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 nginx (curl's), 1 cache request (serving thread's)

void nginxFetch(benchmark::State& state) {
    for (auto _ : state) {
        rusage usage{};
        if (!qbbench::finishCurl(qbbench::startCurl(g_origin->url()), usage)) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(qbbench::cpuSeconds(usage));
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void cacheRequestFetch(benchmark::State& state) {
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    CLISharedData sharedData(g_origin->dir(), "data.dat", configuration);
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setString(QBFileAttributes::URL, "http://origin.example/file.bin");
    record->setString(QBFileAttributes::PATH, g_origin->path());
    record->setString(QBFileAttributes::STATUS, "COMPLETE");
    record->setInt64(QBFileAttributes::SIZE, TOTAL_BYTES);
    record->setInt64(QBFileAttributes::SERVABLE_PROGRESS, TOTAL_BYTES);
    QBNetTcpPort* listener = QBNetTcpPortOpen("127.0.0.1:0");
    const std::string url = "http://" + QBNetTcpPortGetLocalHost(listener) + "/api?function=serveFile";
    QBNetEventSet* events = QBNetEventSetOpen();
    for (auto _ : state) {
        const pid_t curl = qbbench::startCurl(url);
        QBNetTcpSocket* socket = nullptr;
        for (int i = 0; i < 100000 && socket == nullptr; ++i) {
            socket = QBNetTcpPortAccept(listener);
            if (socket == nullptr) {
                ::usleep(100);
            }
        }
        std::string text;
        QBData head;
        for (int i = 0; socket != nullptr && i < 100000; ++i) {
            QBNetTcpSocketRecvAppend(socket, text, 65536);
            if (CLILocalhostConnection::parseHead(text, head) > 0) {
                break;
            }
            ::usleep(100);
        }
        int64_t sent = 0;
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        if (socket != nullptr) {
            QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(events, socket);
            {
                CLICacheRequest request(socket, false, globalData, configuration, record, head, "");
                request.setEventSetEntry(entry);
                bool finished = false;
                while (!finished) {
                    finished = request.update(true, true);
                    std::list<QBNetEvent> fired;
                    QBNetEventSetWait(events, 250000, fired);
                    for (const QBNetEvent& event : fired) {
                        finished = finished || request.update((event.flags & QBNetEventReadable) != 0,
                                                              (event.flags & QBNetEventWritable) != 0);
                    }
                }
                sent = request.getTotalSent();
            }
            QBNetEventSetRemoveEntry(entry, events);
            QBNetTcpSocketClose(socket);
        }
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        rusage usage{};
        if (!qbbench::finishCurl(curl, usage) || sent != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(qbbench::cpuSeconds(after) - qbbench::cpuSeconds(before));
    }
    QBNetEventSetClose(events);
    QBNetTcpPortClose(listener);
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBBenchNginxOrigin origin("qb-serve-bench", 0);
    if (origin.url().empty()) {
        std::fprintf(stderr, "%s; nothing measured\n", origin.error().c_str());
        return 1;
    }
    g_origin = &origin;
    QBBenchRunPaired({"Nginx", "nginx (curl's CPU)", nginxFetch, &g_cpuPerGiB[0]},
                     {"CacheRequest", "cache request (serving thread's CPU)", cacheRequestFetch, &g_cpuPerGiB[1]},
                     ">= 0.9");
    return 0;
}
