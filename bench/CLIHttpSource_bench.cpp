// Fetching a 1 GiB file from nginx on 127.0.0.1: one HTTP source asking for 4 MiB ranges from a
// stand-in scheduler state and writing them with pwrite through a stand-in File, driven by one
// event-set wait per pass as the engine drives it; and curl ("curl -s -o") fetching the same URL
// into the same folder. Both are timed from the start of the fetch (the source made; curl
// started) until the copy is written and closed (the source gone and its file closed; curl has
// exited); removing the copy comes after, for both. After one untimed warm-up fetch each, the
// two take turns, round after round, in one run, the order turning every round; before each
// fetch what the last one wrote is flushed and the origin's file is read once. Prints both
// rates, the median and the spread (min-max) of the per-round ratios of the source's rate to
// curl's (goal: at least 1.0) and of the CPU time each spends per GiB (the source's own process
// time; curl's as a child).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLISharedData.h"
#include "QBBenchCurl.h"
#include "QBBenchNginxOrigin.h"
#include "QBBenchRates.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;
constexpr int64_t RANGE_BYTES = int64_t{4} << 20;

QBBenchNginxOrigin* g_origin = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 curl, 1 source

// A File that writes ranges into an open file with pwrite.
class PwriteFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        if (length > 0 && ::pwrite(fd, bytes, static_cast<size_t>(length), offset) == length) {
            written += length;
        }
    }
    int fd = -1;
    int64_t written = 0;
};

// Flushes what earlier fetches wrote and reads the origin's file once, so that each fetch starts
// with a clean disk queue and the source in the page cache.
void warmFetch() {
    const int dirFd = ::open(g_origin->dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::syncfs(dirFd);
        ::close(dirFd);
    }
    const int fd = ::open(g_origin->path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1 << 20);
    while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

void sourceFetch(benchmark::State& state) {
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::USER_AGENT, "bench");
    CLISharedData sharedData(g_origin->dir() + "/", "data.dat", configuration);
    for (auto _ : state) {
        const std::string path = g_origin->dir() + "/source.bin";
        PwriteFile file;
        for (int64_t offset = 0; offset < TOTAL_BYTES; offset += RANGE_BYTES) {
            file.ranges.push_back({offset, RANGE_BYTES});
        }
        auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
        record->setString(QBFileAttributes::ORIGIN_URL, g_origin->url());
        record->setInt64(QBFileAttributes::SIZE, TOTAL_BYTES);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        {
            CLIDownloadManager::HTTPSource source(&globalData, &file, &configuration, false, record);
            bool ended = false;
            while (!ended && file.written < TOTAL_BYTES) {
                std::list<QBNetEvent> events;
                QBNetEventSetWait(file.engine.eventSet, 250000, events);
                ended = source.update(true, true);
            }
        }
        ::close(file.fd);
        state.SetIterationTime(QBBenchSecondsSince(start));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ::unlink(path.c_str());
        if (file.written != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(qbbench::cpuSeconds(after) - qbbench::cpuSeconds(before));
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void curlFetch(benchmark::State& state) {
    for (auto _ : state) {
        const qbbench::CurlFetch fetch = qbbench::curlFetch(g_origin->url(), g_origin->dir() + "/curl.bin", TOTAL_BYTES);
        state.SetIterationTime(fetch.seconds);
        if (!fetch.complete) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(fetch.cpu);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBBenchNginxOrigin origin("qb-http-bench", 1);
    if (origin.url().empty()) {
        std::fprintf(stderr, "%s; nothing measured\n", origin.error().c_str());
        return 1;
    }
    g_origin = &origin;
    QBBenchRotation rotation;
    rotation.rounds = 4;
    rotation.manualTime = true;
    rotation.beforeEach = warmFetch;
    QBBenchRunRotated({{"Curl", "curl", curlFetch, &g_cpuPerGiB[0]},
                       {"HttpSource", "HTTP source", sourceFetch, &g_cpuPerGiB[1], ">= 1.0", nullptr}},
                      rotation);
    return 0;
}
