// What one download in small hash blocks costs the whole service, two builds side by side: each
// build's service library runs through that build's own service host (tests/support/QBTestService.h,
// a new service for every download), and one account (--as, daemon unless told) downloads one file
// into its cache from an origin of the content network (nginx on 127.0.0.1 with its integrity
// headers) that names the case's hash-block size, at full speed. The service checks each hash block
// against its digest as it arrives, so its CPU time grows with the hash blocks of the download.
//
// A case is a hash-block size and a number of hash blocks (the file is that many whole hash
// blocks). For each case it measures the service host's CPU time (user + system, from
// /proc/<pid>/stat) from just before the call until the download is COMPLETE, and the host's peak
// resident size (VmHWM) then. Round after round (--rounds, default 3), every case on both builds,
// the builds' order turning every round (A then B, B then A, ...), so that whatever else the
// machine does meanwhile weighs on both alike. It prints, per case and build, the median and
// range (min-max) of the CPU time, of the CPU time per byte (nanoseconds) and of the peak
// resident size, the per-round ratio of B's CPU time to A's, and for each build the ratio of the
// CPU time of each case to the one of the same hash-block size with half as many hash blocks, when
// both are measured (a download whose CPU time grows with its hash blocks gives about 2).
// Needs nginx and root (it calls as the account).
//
//   CLIHashBlockDownload_bench --a=BUILD --b=BUILD [--rounds=N] [--as=ACCOUNT]
//                              [--cases=SIZExCOUNT,...] [--limit=SECONDS] [--logs=FOLDER]
//                              [--log-filter=FILTER]
//   BUILD: a build folder of this checkout's CMake project (its platform/qbsvchost and
//   service/marrowgate_win.so), e.g. the version before and this one. Default cases:
//   1024x72000,2048x36000,2048x72000,1048576x256 (72,000 hash blocks of 2 KiB are some 140 MiB,
//   within daemon's room). --limit: how long one download may take (default 600 s); one that does
//   not end COMPLETE in time is reported and left out of the figures. --logs: each service's debug
//   log is kept as FOLDER/<hash-block size>x<count>-<A|B>-<round>.log; --log-filter: the services'
//   LogFilterString (what their logs hold; more lines cost CPU time).
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchSpread.h"
#include "QBTestCallingAs.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"

namespace {

using namespace std::chrono_literals;

struct DownloadCase {
    int64_t hashBlockSize = 0;
    int64_t hashBlocks = 0;
    int64_t bytes() const { return hashBlockSize * hashBlocks; }
    std::string name() const {
        return std::to_string(hashBlocks) + " hash blocks of " + std::to_string(hashBlockSize) + " bytes";
    }
};

struct DownloadOptions {
    std::string builds[2];
    int rounds = 3;
    std::string account = "daemon";
    std::vector<DownloadCase> cases = {{1024, 72000}, {2048, 36000}, {2048, 72000}, {1048576, 256}};
    int limitSeconds = 600;
    std::string logs;
    std::string logFilter;
};

DownloadOptions downloadOptions(int argc, char** argv) {
    DownloadOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--a=", 0) == 0) {
            options.builds[0] = argument.substr(4);
        } else if (argument.rfind("--b=", 0) == 0) {
            options.builds[1] = argument.substr(4);
        } else if (argument.rfind("--rounds=", 0) == 0) {
            options.rounds = std::max(1, std::atoi(argument.c_str() + 9));
        } else if (argument.rfind("--as=", 0) == 0) {
            options.account = argument.substr(5);
        } else if (argument.rfind("--log-filter=", 0) == 0) {
            options.logFilter = argument.substr(13);
        } else if (argument.rfind("--logs=", 0) == 0) {
            options.logs = argument.substr(7);
        } else if (argument.rfind("--limit=", 0) == 0) {
            options.limitSeconds = std::max(1, std::atoi(argument.c_str() + 8));
        } else if (argument.rfind("--cases=", 0) == 0) {
            options.cases.clear();
            std::istringstream each(argument.substr(8));
            std::string item;
            while (std::getline(each, item, ',')) {
                const size_t x = item.find('x');
                DownloadCase c;
                if (x != std::string::npos) {
                    c.hashBlockSize = std::strtoll(item.c_str(), nullptr, 10);
                    c.hashBlocks = std::strtoll(item.c_str() + x + 1, nullptr, 10);
                }
                if (c.hashBlockSize <= 0 || c.hashBlockSize % 1024 != 0 || c.hashBlocks <= 0) {
                    std::fprintf(stderr,
                                 "CLIHashBlockDownload_bench: a case is SIZExCOUNT, SIZE a multiple of "
                                 "1024: %s\n",
                                 item.c_str());
                    std::exit(2);
                }
                options.cases.push_back(c);
            }
        } else {
            std::fprintf(stderr, "CLIHashBlockDownload_bench: unknown argument %s\n", argument.c_str());
            std::exit(2);
        }
    }
    return options;
}

// The host's VmHWM in MiB (0 when it is gone).
double downloadPeakMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return static_cast<double>(std::atoll(line.c_str() + 6)) / 1024.0;
        }
    }
    return 0;
}

struct DownloadFigures {
    std::vector<double> cpuSeconds;  // NaN for a round whose download did not end COMPLETE
    std::vector<double> peakMiB;
    size_t failed = 0;
    std::vector<std::string> failures;
};

// One download of the case on one build: a new service, the call, the wait.
void downloadOnce(const DownloadOptions& options, const std::string& build, const std::string& url,
                  const std::string& logName, DownloadFigures& out) {
    qbtest::Service::Options serviceOptions;
    serviceOptions.build = build;
    serviceOptions.reachableByEveryAccount = true;
    if (!options.logFilter.empty()) {
        serviceOptions.extraIni = "LogFilterString=" + options.logFilter + "\r\n";
    }
    qbtest::Service service(serviceOptions);
    const auto fail = [&](const std::string& why) {
        ++out.failed;
        out.failures.push_back(why);
        out.cpuSeconds.push_back(std::nan(""));
        out.peakMiB.push_back(std::nan(""));
    };
    if (!service.start()) {
        fail("no service" + service.diagnostics(600));
        return;
    }
    std::this_thread::sleep_for(1s);  // its start-up work done
    const qbtest::CallingAs as(service, options.account);
    const double before = service.hostCpuSeconds();
    const std::string answer = service.downloadFile(url);
    if (answer != "null") {
        fail("downloadFile answered " + answer);
        return;
    }
    std::map<std::string, std::string> last;
    const bool complete = service.waitForAttributes(
        url, [](auto& attributes) { return attributes["status"] == "COMPLETE"; },
        std::chrono::seconds(options.limitSeconds), &last);
    const double cpu = service.hostCpuSeconds() - before;
    const double peak = downloadPeakMiB(service.hostPid());
    if (!options.logs.empty()) {
        std::ofstream(options.logs + "/" + logName) << service.log();
    }
    if (!complete) {
        fail("not COMPLETE in time: " + last["status"] + ", progress " + last["progress"] +
             service.diagnostics(600));
        service.stop();
        return;
    }
    if (service.log().find("downloading with a single GET request") != std::string::npos) {
        fail("the download went to a single GET (no room for its integrity data)");
        service.stop();
        return;
    }
    out.cpuSeconds.push_back(cpu);
    out.peakMiB.push_back(peak);
    service.stop();
}

void downloadPrint(const char* name, const std::vector<double>& values, double scale, const char* unit) {
    std::vector<double> kept;
    for (const double value : values) {
        if (!std::isnan(value)) {
            kept.push_back(value * scale);
        }
    }
    if (kept.empty()) {
        std::printf("    %-34s none\n", name);
        return;
    }
    const QBBenchSpread spread = QBBenchSpreadOf(kept);
    std::printf("    %-34s median %9.3f %s, range %.3f-%.3f (%zu rounds)\n", name, spread.median, unit,
                spread.min, spread.max, spread.count);
}

}  // namespace

int main(int argc, char** argv) {
    const DownloadOptions options = downloadOptions(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "CLIHashBlockDownload_bench: needs root (it calls as the account)\n");
        return 1;
    }
    for (const std::string& build : options.builds) {
        if (build.empty() || !std::filesystem::exists(build + "/platform/qbsvchost") ||
            !std::filesystem::exists(build + "/service/marrowgate_win.so")) {
            std::fprintf(stderr,
                         "CLIHashBlockDownload_bench: --a=BUILD and --b=BUILD name build folders with "
                         "platform/qbsvchost and service/marrowgate_win.so\n");
            return 2;
        }
    }
    const struct passwd* entry = ::getpwnam(options.account.c_str());
    if (entry == nullptr || entry->pw_uid == 0) {
        std::fprintf(stderr, "CLIHashBlockDownload_bench: no account %s (other than root)\n",
                     options.account.c_str());
        return 1;
    }
    int64_t largest = 0;
    for (const DownloadCase& c : options.cases) {
        largest = std::max(largest, c.bytes());
    }
    // The origin's files and two services' caches at once, at the worst.
    struct statvfs tmpSpace {};
    if (::statvfs("/tmp", &tmpSpace) != 0 ||
        largest * static_cast<int64_t>(options.cases.size() + 2) >
            static_cast<int64_t>(tmpSpace.f_bavail * tmpSpace.f_frsize / 2)) {
        std::fprintf(stderr,
                     "CLIHashBlockDownload_bench: the files would take more than half the free space of "
                     "/tmp\n");
        return 1;
    }

    // An origin for each hash-block size, each serving the files of its cases.
    QBTestReachableDir files(0755);
    if (!files.ready()) {
        std::fprintf(stderr, "CLIHashBlockDownload_bench: no folder\n");
        return 1;
    }
    std::map<int64_t, std::unique_ptr<QBTestNginx>> origins;
    std::vector<std::string> paths;
    for (const DownloadCase& c : options.cases) {
        const std::string folder = files.path() + "/origin" + std::to_string(c.hashBlockSize);
        ::mkdir(folder.c_str(), 0755);
        paths.push_back("/file-" + std::to_string(c.hashBlocks) + ".bin");
        std::ofstream out(folder + paths.back(), std::ios::binary);
        std::string chunk(1 << 20, '\0');
        uint64_t state = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(c.bytes());
        for (int64_t written = 0; written < c.bytes();) {
            for (char& byte : chunk) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                byte = static_cast<char>(state >> 56);
            }
            const int64_t count = std::min<int64_t>(static_cast<int64_t>(chunk.size()), c.bytes() - written);
            out.write(chunk.data(), count);
            written += count;
        }
    }
    for (const DownloadCase& c : options.cases) {
        if (origins.count(c.hashBlockSize) != 0) {
            continue;
        }
        QBTestNginx::Options nginxOptions;
        nginxOptions.integrityHashBlockSize = c.hashBlockSize;
        nginxOptions.scriptLimit = std::chrono::minutes(15);
        auto origin = std::make_unique<QBTestNginx>(
            files.path() + "/origin" + std::to_string(c.hashBlockSize), nginxOptions);
        if (!origin->started()) {
            std::fprintf(stderr, "CLIHashBlockDownload_bench: nginx: %s\n", origin->error().c_str());
            return 1;
        }
        origins[c.hashBlockSize] = std::move(origin);
    }

    // figures[case][build]
    std::vector<std::vector<DownloadFigures>> figures(options.cases.size(), std::vector<DownloadFigures>(2));
    for (int round = 0; round < options.rounds; ++round) {
        for (size_t c = 0; c < options.cases.size(); ++c) {
            for (int turn = 0; turn < 2; ++turn) {
                const int side = round % 2 == 0 ? turn : 1 - turn;
                std::fprintf(stderr, "round %d: %s on %c\n", round + 1, options.cases[c].name().c_str(),
                             side == 0 ? 'A' : 'B');
                const std::string logName = std::to_string(options.cases[c].hashBlockSize) + "x" +
                                            std::to_string(options.cases[c].hashBlocks) + "-" +
                                            (side == 0 ? "A" : "B") + "-" + std::to_string(round + 1) +
                                            ".log";
                downloadOnce(options, options.builds[side],
                             origins[options.cases[c].hashBlockSize]->url(paths[c]), logName,
                             figures[c][static_cast<size_t>(side)]);
            }
        }
    }

    std::printf(
        "One download as %s at full speed, a new service each, %d rounds, the builds' order turning "
        "every round; service host CPU time (utime+stime, /proc) from the call to COMPLETE\n",
        options.account.c_str(), options.rounds);
    std::printf("  A: %s\n  B: %s\n", options.builds[0].c_str(), options.builds[1].c_str());
    for (size_t c = 0; c < options.cases.size(); ++c) {
        const DownloadCase& theCase = options.cases[c];
        std::printf("%s (%.1f MiB):\n", theCase.name().c_str(),
                    static_cast<double>(theCase.bytes()) / 1048576.0);
        for (int side = 0; side < 2; ++side) {
            const DownloadFigures& out = figures[c][static_cast<size_t>(side)];
            std::printf("  %c:\n", side == 0 ? 'A' : 'B');
            downloadPrint("CPU time", out.cpuSeconds, 1.0, "s");
            downloadPrint("CPU time per byte", out.cpuSeconds, 1e9 / static_cast<double>(theCase.bytes()),
                          "ns");
            downloadPrint("peak resident size (VmHWM)", out.peakMiB, 1.0, "MiB");
            for (const std::string& failure : out.failures) {
                std::printf("    failed: %s\n", failure.c_str());
            }
        }
        downloadPrint("B's CPU time / A's, per round",
                      QBBenchRoundRatios(figures[c][1].cpuSeconds, figures[c][0].cpuSeconds), 1.0, "");
    }
    // How the CPU time grows with the hash blocks: each case against the one of its hash-block size
    // with half as many.
    for (size_t c = 0; c < options.cases.size(); ++c) {
        for (size_t half = 0; half < options.cases.size(); ++half) {
            if (options.cases[half].hashBlockSize != options.cases[c].hashBlockSize ||
                options.cases[half].hashBlocks * 2 != options.cases[c].hashBlocks) {
                continue;
            }
            std::printf("%lld against %lld hash blocks of %lld bytes, CPU time per round:\n",
                        static_cast<long long>(options.cases[c].hashBlocks),
                        static_cast<long long>(options.cases[half].hashBlocks),
                        static_cast<long long>(options.cases[c].hashBlockSize));
            for (int side = 0; side < 2; ++side) {
                downloadPrint(side == 0 ? "A" : "B",
                              QBBenchRoundRatios(figures[c][static_cast<size_t>(side)].cpuSeconds,
                                                 figures[half][static_cast<size_t>(side)].cpuSeconds),
                              1.0, "");
            }
        }
    }
    return 0;
}
