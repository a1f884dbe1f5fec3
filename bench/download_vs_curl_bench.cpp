// The whole service against curl: nginx on 127.0.0.1 serves a 1 GiB file; the real service,
// running through its host with a default client.ini (DisableAutoShutdown false), downloads it
// when asked over its local API (customer 0, the cache folder), timed from the downloadFile call
// until getFileAttributes reports "COMPLETE"; curl ("curl -s -o") fetches the same file. The two
// take turns, round after round, in one run. Prints both rates, the median ratio of the service's
// rate to curl's (goal: at least 1.0), the CPU time each spends per GiB (the service host's own
// process time over the round; curl's as a child), the service's peak resident size (VmHWM; goal:
// under 40 MiB) and whether its log says it was shutting itself down (goal: never).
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
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QBBenchCurl.h"
#include "QBBenchRates.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;

struct Setup {
    std::unique_ptr<QBTestTempDir> dir;
    std::unique_ptr<QBTestNginx> nginx;
    std::unique_ptr<qbtest::Service> service;
    int round = 0;
    std::string error;
};

Setup* g_setup = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 curl, 1 service

bool writeOrigin(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int64_t written = 0; written < TOTAL_BYTES; written += int64_t(chunk.size())) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&chunk[i], &state, 8);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

void serviceFetch(benchmark::State& state) {
    for (auto _ : state) {
        qbtest::Service& service = *g_setup->service;
        // A new URL each round: a new record and a new file in the cache folder.
        const std::string url = g_setup->nginx->url("/file.bin?round=" + std::to_string(++g_setup->round));
        const double cpuBefore = service.hostCpuSeconds();
        if (service.downloadFile(url) != "null") {
            state.SkipWithError("downloadFile refused");
            break;
        }
        std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", std::chrono::minutes(5));
        const double cpuAfter = service.hostCpuSeconds();
        state.PauseTiming();
        const bool complete =
            attributes["status"] == "COMPLETE" && attributes["progress"] == std::to_string(TOTAL_BYTES);
        if (!attributes["path"].empty()) {
            ::unlink(attributes["path"].c_str());
        }
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError("download incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(cpuAfter - cpuBefore);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void curlFetch(benchmark::State& state) {
    for (auto _ : state) {
        double cpu = 0;
        if (!qbbench::curlFetch(g_setup->nginx->url("/file.bin"), g_setup->dir->path() + "/curl.bin",
                                TOTAL_BYTES, cpu)) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(cpu);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

bool prepare(Setup& setup) {
    setup.dir = std::make_unique<QBTestTempDir>();
    struct statvfs fs {};
    if (::statvfs(setup.dir->path().c_str(), &fs) != 0 ||
        uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t(2 * TOTAL_BYTES + (TOTAL_BYTES >> 2))) {
        setup.error = "less than 2.25 GiB free in the temporary folder";
        return false;
    }
    std::filesystem::create_directories(setup.dir->path() + "/root");
    if (!writeOrigin(setup.dir->path() + "/root/file.bin")) {
        setup.error = "could not write the origin's file";
        return false;
    }
    setup.nginx = std::make_unique<QBTestNginx>(setup.dir->path() + "/root");
    if (!setup.nginx->started()) {
        setup.error = "nginx did not start: " + setup.nginx->error();
        return false;
    }
    qbtest::Service::Options options;
    options.disableAutoShutdown = false;
    setup.service = std::make_unique<qbtest::Service>(options);
    if (!setup.service->start()) {
        setup.error = "the service did not start: " + setup.service->hostErrors();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup setup;
    if (!prepare(setup)) {
        std::fprintf(stderr, "%s; nothing measured\n", setup.error.c_str());
        return 1;
    }
    g_setup = &setup;
    QBBenchRunPaired({"Curl", "curl", curlFetch, &g_cpuPerGiB[0]},
                     {"Service", "service", serviceFetch, &g_cpuPerGiB[1]}, ">= 1.0");
    const int64_t peak = setup.service->hostPeakResidentBytes();
    const std::string log = QBTestTempDir::read(setup.service->machine().debugLog());
    const bool shuttingDown = log.find("shutting down") != std::string::npos;
    std::printf("service peak resident size (VmHWM): %.1f MiB (goal < 40 MiB)\n", double(peak) / (1 << 20));
    std::printf("service log says \"shutting down\": %s (goal: no)\n", shuttingDown ? "yes" : "no");
    const int status = setup.service->stop();
    return status == 0 ? 0 : 1;
}
