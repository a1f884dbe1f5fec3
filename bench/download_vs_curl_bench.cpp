// The whole service against curl: nginx on 127.0.0.1 serves a 1 GiB file; the real service,
// running through its host with a default client.ini (DisableAutoShutdown false), downloads it
// when asked over its local API (customer 0, the cache folder); curl ("curl -s -o") fetches the
// same file into a file of the same folder tree. Both are timed alike: from the request (the
// downloadFile call; starting curl) until the benchmark sees the download done, looking every
// 10 ms (getFileAttributes reports "COMPLETE"; curl has exited). Checking the result and removing
// the downloaded file come after the timed region, for both. Each side first downloads once
// untimed (a warm-up); then the two take turns, round after round, the order turning every round;
// before each side's run what the last run wrote is flushed to the disk and the origin's file is
// read once, so that both find the same caches. The service's file must equal the origin's byte
// for byte. Prints both rates, the median and the spread (min-max) of the per-round ratios of the
// service's rate to curl's (goal: at least 1.3) and of the CPU time each spends per GiB (the
// service host's own process time over the run; curl's as a child; goal: at most 0.7), the
// service's first download after start-up (its warm-up), its peak resident size (VmHWM; goal:
// under 40 MiB) and whether its log says it was shutting itself down (goal: never).
//
//   download_vs_curl_bench   (QB_BENCH_ROUNDS=N sets the rounds, default 6)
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
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchCurl.h"
#include "QBBenchFiles.h"
#include "QBBenchRates.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;
// How often the benchmark looks whether a download is done, for both sides.
constexpr std::chrono::milliseconds POLL_PERIOD{10};
constexpr std::chrono::minutes DOWNLOAD_LIMIT{5};

struct Setup {
    std::unique_ptr<QBTestTempDir> dir;
    std::unique_ptr<QBTestNginx> nginx;
    std::unique_ptr<qbtest::Service> service;
    int round = 0;
    std::string error;
};

Setup* g_setup = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 curl, 1 service
std::vector<double> g_serviceSeconds;  // timed seconds of each service run, the warm-up first

// Rounds per side; QB_BENCH_ROUNDS sets another number (at least 2).
int benchRounds() {
    const char* text = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds >= 2 ? rounds : 6;
}

std::string originPath() {
    return g_setup->dir->path() + "/root/file.bin";
}

// Flushes what earlier rounds wrote and reads the origin's file once, so that each side starts
// its round with a clean disk queue and the source in the page cache.
void warmRound() {
    const int dirFd = ::open(g_setup->dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::syncfs(dirFd);
        ::close(dirFd);
    }
    const int fd = ::open(originPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Whether the two files hold the same bytes.
bool sameBytes(const std::string& a, const std::string& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(1 << 20);
    std::vector<char> bb(1 << 20);
    while (same) {
        const ssize_t na = ::read(fa, ba.data(), ba.size());
        ssize_t nb = 0;
        while (nb < na) {
            const ssize_t got = ::read(fb, bb.data() + nb, size_t(na - nb));
            if (got <= 0) {
                break;
            }
            nb += got;
        }
        if (na < 0 || nb != na || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0) {
            same = false;
        }
        if (na == 0) {
            char extra = 0;
            same = same && ::read(fb, &extra, 1) == 0;
            break;
        }
    }
    if (fa >= 0) {
        ::close(fa);
    }
    if (fb >= 0) {
        ::close(fb);
    }
    return same;
}

// getFileAttributes for the URL every POLL_PERIOD until it reports COMPLETE or the limit has
// passed; the last attributes.
std::map<std::string, std::string> pollUntilComplete(const qbtest::Service& service, const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + DOWNLOAD_LIMIT;
    std::map<std::string, std::string> attributes = service.fileAttributes(url);
    while (attributes["status"] != "COMPLETE" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(POLL_PERIOD);
        attributes = service.fileAttributes(url);
    }
    return attributes;
}

void serviceFetch(benchmark::State& state) {
    for (auto _ : state) {
        qbtest::Service& service = *g_setup->service;
        // A new URL each run: a new record and a new file in the cache folder.
        const std::string url = g_setup->nginx->url("/file.bin?round=" + std::to_string(++g_setup->round));
        const double cpuBefore = service.hostCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (service.downloadFile(url) != "null") {
            state.SkipWithError("downloadFile refused");
            break;
        }
        std::map<std::string, std::string> attributes = pollUntilComplete(service, url);
        const double seconds = QBBenchSecondsSince(start);
        const double cpuAfter = service.hostCpuSeconds();
        state.SetIterationTime(seconds);
        const bool complete =
            attributes["status"] == "COMPLETE" && attributes["progress"] == std::to_string(TOTAL_BYTES);
        const bool identical = complete && sameBytes(attributes["path"], originPath());
        if (!attributes["path"].empty()) {
            ::unlink(attributes["path"].c_str());
        }
        if (!complete) {
            state.SkipWithError("download incomplete");
            break;
        }
        if (!identical) {
            state.SkipWithError("the downloaded file differs from the origin's");
            break;
        }
        g_cpuPerGiB[1].push_back(cpuAfter - cpuBefore);
        g_serviceSeconds.push_back(seconds);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void curlFetch(benchmark::State& state) {
    for (auto _ : state) {
        const qbbench::CurlFetch fetch = qbbench::curlFetch(
            g_setup->nginx->url("/file.bin"), g_setup->dir->path() + "/curl.bin", TOTAL_BYTES, POLL_PERIOD);
        state.SetIterationTime(fetch.seconds);
        if (!fetch.complete) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(fetch.cpu);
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
    if (!QBBenchWritePseudoRandomFile(setup.dir->path() + "/root/file.bin", TOTAL_BYTES, 0x9e3779b97f4a7c15ULL)) {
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
    QBBenchRotation rotation;
    rotation.rounds = benchRounds();
    rotation.manualTime = true;
    rotation.beforeEach = warmRound;
    const QBBenchRotationResult result =
        QBBenchRunRotated({{"Curl", "curl", curlFetch, &g_cpuPerGiB[0]},
                           {"Service", "service", serviceFetch, &g_cpuPerGiB[1], ">= 1.3", "<= 0.7"}},
                          rotation);
    if (!g_serviceSeconds.empty()) {
        std::printf("service's first download after start-up (its warm-up): %.2f s, %.2f s CPU (the rounds' "
                    "medians: %.2f s, %.2f s CPU)\n",
                    g_serviceSeconds.front(), g_cpuPerGiB[1].front(),
                    QBBenchMedian(std::vector<double>(g_serviceSeconds.begin() + 1, g_serviceSeconds.end())),
                    QBBenchMedian(QBBenchFigures(result.cpuPerGiB[1])));
    }
    const int64_t peak = setup.service->hostPeakResidentBytes();
    const std::string log = QBTestTempDir::read(setup.service->machine().debugLog());
    const bool shuttingDown = log.find("shutting down") != std::string::npos;
    std::printf("service peak resident size (VmHWM): %.1f MiB (goal < 40 MiB)\n", double(peak) / (1 << 20));
    std::printf("service log says \"shutting down\": %s (goal: no)\n", shuttingDown ? "yes" : "no");
    const int status = setup.service->stop();
    return status == 0 ? 0 : 1;
}
