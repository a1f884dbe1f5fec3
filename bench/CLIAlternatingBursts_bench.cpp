// Two versions of the whole service side by side: which one answers the local API faster, to
// within a few per cent. Each build's service library runs through that build's own service host,
// in an installation folder of its own (tests/support/QBTestService.h), both at once; each holds
// the record of the same 1 KB file it downloaded from nginx into its cache. wrk then sends bursts
// (--seconds each) to one service and then the other, the order turning every pair (A then B, B
// then A, ...), so that whatever else the machine does meanwhile weighs on both alike; a pair's
// ratio is B's requests per second divided by A's. The kinds of call, each with its own pairs
// after an untimed burst to each side:
//   getFileAttributes&complete=1 of the record, keep-alive;
//   the same, a new connection for each call (Connection: close);
//   downloadFile of the record with a path, a new connection each (the caller is looked up; the
//   download is finished, so nothing else is done);
//   serveFile of the record, a new connection each (the engine sends the 1 KB).
// For each kind it prints every pair's figures, then the median and the range (min-max) of the
// per-pair ratios, and each side's service CPU time per call (median over the bursts, from the
// host's /proc/<pid>/stat, in clock ticks). wrk runs as --as (an account name; the calls come from
// its sockets, so root's calls are the ones whose caller's socket is checked against the service's
// own), nobody unless told. With --held=N each service first starts N downloads of its own from a
// second nginx that sends each at 1 KB/s (files of 2 MiB, half an hour each), so that it holds a
// socket and a file for each while the bursts run, as a busy service does: the bursts begin once
// it holds N descriptors more than before, and the count is printed before each kind. (A service
// ends itself past 100 MB resident, which about 1,000 such downloads reach: --held=500 holds about
// 1,000 descriptors.) With --runs
// above 1 the services are started afresh for each
// run, the second of each two in the other order (B's service started first). With --perf=FOLDER,
// perf records each service during each measured burst (perf record -g, 1999 samples a second):
// FOLDER/<kind>-<A|B>-<run>-<pair>.data, for perf report. Needs wrk and nginx.
// Packets go to 127.0.0.1 only.
//
//   CLIAlternatingBursts_bench --a=BUILD --b=BUILD [--pairs=N] [--runs=N] [--seconds=S]
//                              [--threads=N] [--connections=N] [--as=ACCOUNT] [--kinds=LIST]
//                              [--held=N] [--perf=FOLDER]
//   BUILD: a build folder of this checkout's CMake project (its platform/qbsvchost and
//   service/marrowgate_win.so). Defaults: 8 pairs, 1 run, 3 s, wrk -t2 -c50, nobody, every kind
//   (LIST: the kinds' numbers, 1-4, e.g. --kinds=13), no held downloads.
//   bench/alternating-bursts runs it: bench/alternating-bursts <build A> <build B> [options].
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QBBenchSpread.h"
#include "QBBenchWrk.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

struct BurstKind {
    std::string name;
    std::string query;  // of /api, without apiversion
    bool keepAlive;
};

struct BurstFigures {
    double rate = 0;          // requests per second, 0 when wrk gave none
    long long calls = 0;      // requests wrk completed
    long long failed = 0;     // non-2xx/3xx answers and socket errors
    double cpuUsPerCall = 0;  // the service's CPU time per call
};

std::string burstArgument(int argc, char** argv, const std::string& name, const std::string& value) {
    std::string found = value;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(name, 0) == 0) {
            found = argument.substr(name.size());
        }
    }
    return found;
}

// The number of requests a wrk report says it completed ("N requests in 3.00s").
long long burstRequests(const std::string& report) {
    const size_t at = report.find(" requests in ");
    if (at == std::string::npos) {
        return 0;
    }
    size_t start = report.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::atoll(report.c_str() + start);
}

// One burst of wrk, run as the account (user and group ids, as setpriv takes them), against the
// service: its figures.
// With a profile file, perf records the service's threads meanwhile.
BurstFigures burst(const qbtest::Service& service, const BurstKind& kind, int seconds, int threads,
                   int connections, const std::string& account, const std::string& profile = "") {
    const passwd* entry = ::getpwnam(account.c_str());
    const std::string ids = entry == nullptr ? std::string("--reuid=" + account)
                                             : "--reuid=" + std::to_string(entry->pw_uid) +
                                                   " --regid=" + std::to_string(entry->pw_gid);
    std::string command = "setpriv " + ids + " --clear-groups wrk -t" + std::to_string(threads) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s -H 'Connection: " + (kind.keepAlive ? "keep-alive" : "close") + "' '" +
                          service.apiUrl(kind.query) + "' 2>&1";
    if (!profile.empty()) {
        command = "perf record -q -F 1999 -g -p " + std::to_string(service.hostPid()) + " -o '" + profile +
                  "' -- sleep " + std::to_string(seconds) + " >/dev/null 2>&1 & " + command + "; wait";
    }
    const double cpuBefore = service.hostCpuSeconds();
    int status = 0;
    const std::string report = qbbench::runCommand(command, status);
    const double cpu = service.hostCpuSeconds() - cpuBefore;
    BurstFigures figures;
    const qbbench::WrkFigures parsed = qbbench::wrkFigures(report);
    figures.rate = status == 0 && parsed.requestsPerSec > 0 ? parsed.requestsPerSec : 0;
    figures.calls = burstRequests(report);
    figures.failed = parsed.errors;
    figures.cpuUsPerCall = figures.calls > 0 ? cpu * 1e6 / double(figures.calls) : 0;
    if (figures.rate == 0) {
        std::printf("wrk gave no rate:\n%s\n", report.c_str());
    }
    return figures;
}

bool burstAccountExists(const std::string& account) {
    return ::getpwnam(account.c_str()) != nullptr;
}

// The descriptors the service's host holds now.
size_t burstDescriptors(const qbtest::Service& service) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(service.hostPid()) + "/fd", error),
         end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// The held downloads of --held: each of the slow origin's files, started by downloadFile, and a
// bounded wait until the service holds that many descriptors more than before; false with the
// reason printed.
bool burstHoldDownloads(qbtest::Service& service, const QBTestNginx& slow, int count) {
    const size_t before = burstDescriptors(service);
    for (int i = 0; i < count; ++i) {
        const std::string url = slow.url("/held" + std::to_string(i) + ".bin");
        if (const std::string answer = service.downloadFile(url); answer != "null") {
            std::printf("downloadFile of %s answered %s\n", url.c_str(), answer.c_str());
            return false;
        }
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (burstDescriptors(service) < before + size_t(count)) {
        if (std::chrono::steady_clock::now() > limit) {
            std::printf("the service holds %zu descriptors, %zu before its %d downloads\n",
                        burstDescriptors(service), before, count);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// The record's 1 KB file, downloaded by the service; false with the reason printed.
bool burstDownload(qbtest::Service& service, const std::string& url) {
    if (service.downloadFile(url) != "null") {
        std::printf("downloadFile of %s refused\n", url.c_str());
        return false;
    }
    if (service.waitForStatus(url, "COMPLETE", std::chrono::minutes(1))["status"] != "COMPLETE") {
        std::printf("the download of %s did not complete\n", url.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string builds[2] = {burstArgument(argc, argv, "--a=", ""),
                                   burstArgument(argc, argv, "--b=", "")};
    const int pairs = qbbench::intArgument(argc, argv, "--pairs=", 8);
    const int runs = qbbench::intArgument(argc, argv, "--runs=", 1);
    const int seconds = qbbench::intArgument(argc, argv, "--seconds=", 3);
    const int threads = qbbench::intArgument(argc, argv, "--threads=", 2);
    const int connections = qbbench::intArgument(argc, argv, "--connections=", 50);
    const std::string account = burstArgument(argc, argv, "--as=", "nobody");
    const std::string kindList = burstArgument(argc, argv, "--kinds=", "1234");
    const std::string profiles = burstArgument(argc, argv, "--perf=", "");
    const int held = qbbench::intArgument(argc, argv, "--held=", 0);
    for (const std::string& build : builds) {
        if (build.empty() || !std::filesystem::exists(build + "/platform/qbsvchost") ||
            !std::filesystem::exists(build + "/service/marrowgate_win.so")) {
            std::printf(
                "usage: CLIAlternatingBursts_bench --a=BUILD --b=BUILD [options]; '%s' holds no "
                "platform/qbsvchost and service/marrowgate_win.so\n",
                build.c_str());
            return 2;
        }
    }
    if (!qbbench::haveWrkAndNginx("CLIAlternatingBursts_bench") || !qbbench::haveProgram("setpriv")) {
        return 0;
    }
    if (!burstAccountExists(account)) {
        std::printf("no account '%s'\n", account.c_str());
        return 2;
    }

    QBTestTempDir folder;
    std::filesystem::create_directories(folder.path() + "/www");
    std::ofstream(folder.path() + "/www/record.bin") << std::string(1024, 'r');
    QBTestNginx nginx(folder.path() + "/www");
    if (!nginx.started()) {
        std::printf("nginx did not start: %s\n", nginx.error().c_str());
        return 1;
    }
    const std::string url = nginx.url("/record.bin");
    // The slow origin of the held downloads: sparse files, each sent at 1 KB/s on each connection;
    // workers enough for every connection of both services.
    std::unique_ptr<QBTestNginx> slow;
    if (held > 0) {
        std::filesystem::create_directories(folder.path() + "/slow");
        for (int i = 0; i < held; ++i) {
            const std::string file = folder.path() + "/slow/held" + std::to_string(i) + ".bin";
            std::ofstream{file}.close();
            std::filesystem::resize_file(file, 2 << 20);
        }
        QBTestNginx::Options slowOptions;
        slowOptions.workers = 8;
        slowOptions.serverLines = "limit_rate 1k;\n";
        slow = std::make_unique<QBTestNginx>(folder.path() + "/slow", slowOptions);
        if (!slow->started()) {
            std::printf("the slow nginx did not start: %s\n", slow->error().c_str());
            return 1;
        }
    }
    const std::string encoded = qbtest::Service::encode(url);
    // A path in a folder every account may write; the download is finished, so nothing is placed.
    const std::string path = qbtest::Service::encode(folder.path() + "/placed.bin");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    const std::vector<BurstKind> allKinds = {
        {"getFileAttributes, keep-alive", "function=getFileAttributes&cid=0&complete=1&url=" + encoded, true},
        {"getFileAttributes, a new connection each",
         "function=getFileAttributes&cid=0&complete=1&url=" + encoded, false},
        {"downloadFile with a path, a new connection each (a look-up)",
         "function=downloadFile&cid=0&url=" + encoded + "&path=" + path, false},
        {"serveFile of the finished 1 KB download, a new connection each",
         "function=serveFile&cid=0&url=" + encoded, false},
    };
    std::vector<BurstKind> kinds;
    for (size_t k = 0; k < allKinds.size(); ++k) {
        if (kindList.find(char('1' + k)) != std::string::npos) {
            kinds.push_back(allKinds[k]);
        }
    }
    std::printf(
        "A: %s\nB: %s\n%d run(s) of %d pairs per kind, bursts of %d s, wrk -t%d -c%d as %s, %d held "
        "download(s) per service\n",
        builds[0].c_str(), builds[1].c_str(), runs, pairs, seconds, threads, connections, account.c_str(),
        held);

    // By kind: every pair's ratio, and each side's CPU per call, over all runs.
    std::vector<std::vector<double>> ratios(kinds.size());
    std::vector<std::vector<double>> cpu[2] = {std::vector<std::vector<double>>(kinds.size()),
                                               std::vector<std::vector<double>>(kinds.size())};
    for (int run = 0; run < runs; ++run) {
        std::unique_ptr<qbtest::Service> services[2];
        for (int i = 0; i < 2; ++i) {
            qbtest::Service::Options options;
            options.build = builds[i];
            if (held > 0) {
                // The held downloads stay in the cache however many there are.
                options.extraIni = "MaxCacheFiles=1000000\r\n";
            }
            services[i] = std::make_unique<qbtest::Service>(options);
        }
        // Every second run starts B first.
        for (int k = 0; k < 2; ++k) {
            const int i = run % 2 == 0 ? k : 1 - k;
            if (!services[i]->start()) {
                std::printf("service %c did not start: %s\n", 'A' + i, services[i]->hostErrors().c_str());
                return 1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!burstDownload(*services[i], url) ||
                (held > 0 && !burstHoldDownloads(*services[i], *slow, held))) {
                return 1;
            }
        }
        std::printf("run %d: A on port %u, B on port %u, %s started first\n", run,
                    services[0]->machine().apiPort(), services[1]->machine().apiPort(),
                    run % 2 == 0 ? "A" : "B");
        for (size_t k = 0; k < kinds.size(); ++k) {
            const BurstKind& kind = kinds[k];
            for (int i = 0; i < 2; ++i) {
                burst(*services[i], kind, 1, threads, connections, account);  // warm-up
            }
            std::printf("%s:\n", kind.name.c_str());
            if (held > 0) {
                std::printf("  descriptors held: A %zu, B %zu\n", burstDescriptors(*services[0]),
                            burstDescriptors(*services[1]));
            }
            for (int pair = 0; pair < pairs; ++pair) {
                BurstFigures figures[2];
                const int first = pair % 2;  // A first in even pairs, B first in odd ones
                for (const int i : {first, 1 - first}) {
                    const std::string profile = profiles.empty()
                                                    ? std::string()
                                                    : profiles + "/" + std::to_string(k + 1) + "-" +
                                                          char('A' + i) + "-" + std::to_string(run) + "-" +
                                                          std::to_string(pair) + ".data";
                    figures[i] = burst(*services[i], kind, seconds, threads, connections, account, profile);
                }
                const double ratio = figures[0].rate > 0 ? figures[1].rate / figures[0].rate : 0;
                std::printf(
                    "  pair %d (%s first): A %.0f/s, %.1f us CPU per call, %lld failed; B %.0f/s, %.1f us "
                    "CPU "
                    "per call, %lld failed; B/A %.3f\n",
                    pair, first == 0 ? "A" : "B", figures[0].rate, figures[0].cpuUsPerCall, figures[0].failed,
                    figures[1].rate, figures[1].cpuUsPerCall, figures[1].failed, ratio);
                std::fflush(stdout);
                if (ratio > 0) {
                    ratios[k].push_back(ratio);
                }
                for (int i = 0; i < 2; ++i) {
                    if (figures[i].cpuUsPerCall > 0) {
                        cpu[i][k].push_back(figures[i].cpuUsPerCall);
                    }
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            services[i]->stop();
        }
    }
    std::printf(
        "\nrequests per second, B/A per pair (median, min-max over %d pairs in %d run(s)); service CPU per "
        "call "
        "(median over the bursts):\n",
        pairs, runs);
    for (size_t k = 0; k < kinds.size(); ++k) {
        const QBBenchSpread ratio = QBBenchSpreadOf(ratios[k]);
        const QBBenchSpread cpuA = QBBenchSpreadOf(cpu[0][k]);
        const QBBenchSpread cpuB = QBBenchSpreadOf(cpu[1][k]);
        const long lower = std::count_if(ratios[k].begin(), ratios[k].end(), [](double r) { return r < 1; });
        std::printf("  %s: B/A %.3f (%.3f-%.3f), B lower in %ld of %zu; CPU per call A %.1f us, B %.1f us\n",
                    kinds[k].name.c_str(), ratio.median, ratio.min, ratio.max, lower, ratio.count,
                    cpuA.median, cpuB.median);
    }
    return 0;
}
