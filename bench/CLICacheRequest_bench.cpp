// Serving a COMPLETE 1 GiB file to a player on 127.0.0.1, the whole service against nginx: nginx
// (scripts/nginx-serve) serves the file; the real service, running through its host, downloads
// it from there once over its local API until the record is COMPLETE; then curl ("curl -s -o
// /dev/null") fetches the file from nginx and from the service's serveFile URL in turn, round
// after round, in an order that alternates from round to round (one untimed fetch of each
// first, so that both copies are in the page cache alike). Prints both rates, the median and the
// spread (min-max) over the rounds of the service's rate divided by nginx's (goal: at least 0.9),
// the service host's CPU time per GiB served, and how many requests reached nginx while the
// service served (goal: none; a COMPLETE file is served from disk).
//
//   CLICacheRequest_bench [--rounds=N]   (default 5; Google Benchmark's own flags are taken too)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QBBenchNginxOrigin.h"
#include "QBBenchWrk.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr int64_t kServeBenchBytes = QBBenchNginxOrigin::kBytes;

struct ServeBenchSetup {
    QBBenchNginxOrigin* origin = nullptr;
    qbtest::Service* service = nullptr;
    std::string serveUrl;
    std::vector<double> rates[2];  // bytes per second by round: 0 nginx, 1 the service
    std::vector<double> serviceCpuPerGiB;
    bool failed = false;
};

ServeBenchSetup* g_serveBench = nullptr;

// One curl fetch of the URL into /dev/null: the seconds it took, or a negative number when it
// did not end with status 200 and the whole file.
double serveBenchFetch(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    const std::string answer =
        qbbench::runCommand("curl -s -o /dev/null -w '%{http_code} %{size_download}' '" + url + "'", status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0 || answer != "200 " + std::to_string(kServeBenchBytes)) {
        std::fprintf(stderr, "fetch of %s: exit status %d, answer '%s'\n", url.c_str(), status, answer.c_str());
        return -1;
    }
    return seconds;
}

// A round of one of the two: which = 0 nginx, 1 the service.
void serveBenchRound(benchmark::State& state, int which) {
    ServeBenchSetup& setup = *g_serveBench;
    for (auto _ : state) {
        if (setup.failed) {
            state.SkipWithError("an earlier fetch failed");
            break;
        }
        const double cpuBefore = which == 1 ? setup.service->hostCpuSeconds() : 0;
        const double seconds = serveBenchFetch(which == 0 ? setup.origin->url() : setup.serveUrl);
        const double cpuAfter = which == 1 ? setup.service->hostCpuSeconds() : 0;
        if (seconds <= 0) {
            setup.failed = true;
            state.SkipWithError("fetch failed");
            break;
        }
        setup.rates[which].push_back(double(kServeBenchBytes) / seconds);
        if (which == 1) {
            setup.serviceCpuPerGiB.push_back((cpuAfter - cpuBefore) * double(int64_t{1} << 30) / kServeBenchBytes);
        }
    }
    state.SetBytesProcessed(state.iterations() * kServeBenchBytes);
}

size_t serveBenchRequestsLogged(const QBBenchNginxOrigin& origin) {
    const std::string log = QBTestTempDir::read(origin.dir() + "/state/access.log");
    size_t lines = 0;
    for (const char c : log) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = [&] {
        int value = 5;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument.rfind("--rounds=", 0) == 0) {
                value = std::atoi(argument.c_str() + 9);
            }
        }
        return value;
    }();
    QBBenchNginxOrigin origin("qb-serve-bench", 1);
    if (origin.url().empty()) {
        std::fprintf(stderr, "%s; nothing measured\n", origin.error().c_str());
        return 1;
    }
    qbtest::Service service;
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start: %s; nothing measured\n", service.hostErrors().c_str());
        return 1;
    }
    if (service.downloadFile(origin.url()) != "null") {
        std::fprintf(stderr, "downloadFile refused; nothing measured\n");
        return 1;
    }
    std::map<std::string, std::string> attributes =
        service.waitForStatus(origin.url(), "COMPLETE", std::chrono::minutes(5));
    if (attributes["status"] != "COMPLETE" || attributes["progress"] != std::to_string(kServeBenchBytes)) {
        std::fprintf(stderr, "the service's download did not complete (status %s); nothing measured\n",
                     attributes["status"].c_str());
        return 1;
    }
    ServeBenchSetup setup;
    setup.origin = &origin;
    setup.service = &service;
    setup.serveUrl = service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(origin.url()));
    g_serveBench = &setup;
    // Warm-up: each copy read once, untimed.
    if (serveBenchFetch(origin.url()) < 0 || serveBenchFetch(setup.serveUrl) < 0) {
        std::fprintf(stderr, "a warm-up fetch failed; nothing measured\n");
        return 1;
    }
    const size_t requestsBefore = serveBenchRequestsLogged(origin);

    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (round + turn) % 2;
            const std::string name = std::string(which == 0 ? "Nginx" : "ServeFile") + "/round:" + std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), [which](benchmark::State& state) { serveBenchRound(state, which); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Requests to nginx during the rounds: the nginx rounds' own, and any the service made.
    const size_t originRequests = serveBenchRequestsLogged(origin) - requestsBefore - setup.rates[0].size();
    const int status = service.stop();
    if (setup.failed || setup.rates[0].empty() || setup.rates[0].size() != setup.rates[1].size()) {
        std::fprintf(stderr, "incomplete rounds; no ratio\n");
        return 1;
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < setup.rates[0].size(); ++i) {
        ratios.push_back(setup.rates[1][i] / setup.rates[0][i]);
    }
    const QBBenchSpread ratio = QBBenchSpreadOf(ratios);
    const QBBenchSpread nginxRate = QBBenchSpreadOf(setup.rates[0]);
    const QBBenchSpread serviceRate = QBBenchSpreadOf(setup.rates[1]);
    std::printf("nginx: %.0f MB/s (spread %.0f-%.0f); service's serveFile: %.0f MB/s (spread %.0f-%.0f) (medians over "
                "%zu rounds)\n",
                nginxRate.median / 1e6, nginxRate.min / 1e6, nginxRate.max / 1e6, serviceRate.median / 1e6,
                serviceRate.min / 1e6, serviceRate.max / 1e6, ratios.size());
    std::printf("serveFile / nginx: %.3f (spread %.3f-%.3f; goal >= 0.9)\n", ratio.median, ratio.min, ratio.max);
    std::printf("service host's CPU per GiB served: %.3f s (median)\n", QBBenchMedian(setup.serviceCpuPerGiB));
    std::printf("requests the service sent to nginx while serving: %zu (goal: 0)\n", originRequests);
    return status == 0 ? 0 : 1;
}
