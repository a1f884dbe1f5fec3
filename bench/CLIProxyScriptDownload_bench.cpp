// A download through a proxy script against one without, the whole service (through its host)
// with nginx on 127.0.0.1 as the origin: services side by side in one run, each with its own
// machine, all downloading 64 KiB files of the one origin when asked over their local API:
//   - "none": no proxy setting;
//   - "script": this build, the desktop user's AutoConfigURL naming a script (on a loopback
//     server of its own) that answers DIRECT for every destination;
//   - "before": the same with the service library, host and evaluator of another build (the
//     version before), when QB_BENCH_BEFORE_BUILD names its build folder (such as main's build).
// Each service first downloads one file untimed (its first of the origin's host, printed); then
// the services take turns, round after round, the order turning every round, each downloading a
// file of its own, in two phases:
//   - "known host": all from 127.0.0.1, whose content server check the service made before;
//   - "new host": each from a loopback address of its own (127.0.0.2 on; nginx listens on all of
//     them), which the service checks first (its content server answers yes for each): one more
//     connection, and so one more question to the script.
// A download is timed from the downloadFile call until getFileAttributes reports it COMPLETE,
// looking every 5 ms. Its CPU time is the service host's with its children (the evaluator processes
// it reaped) and the evaluator processes that still run, read from /proc (clock ticks) before and
// after.
//
// Prints, per phase, each side's seconds per download, its CPU time per download and the per-round
// ratio of its seconds to those of "none" (goal for "script": at most 2), as the median and spread
// (min-max) over the rounds; the CPU medians are of clock ticks, so their mean is printed too. For
// the script sides: how often their script host was asked per download, and the CPU time per
// question spent on the script (the side's mean CPU per download less that of "none", over the
// questions per download, which the "before" side's fetches count: it fetches the script for each
// question).
//
//   CLIProxyScriptDownload_bench   (QB_BENCH_ROUNDS=N sets the rounds of each phase, default 20;
//                                   QB_BENCH_BEFORE_BUILD=<build folder> adds the "before" side)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchRates.h"
#include "QBBenchSpread.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestPacEvaluator.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr size_t kFileBytes = 64 * 1024;
constexpr std::chrono::milliseconds kPollPeriod{5};
constexpr std::chrono::seconds kDownloadLimit{60};
constexpr const char* kScript = "function FindProxyForURL(url, host) { return 'DIRECT'; }\n";

int benchRounds() {
    const char* text = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds >= 1 ? rounds : 20;
}

// Fields 14-17 of /proc/<pid>/stat (user, system, and those of the children reaped), in clock
// ticks; the first two alone unless withChildren.
long long cpuTicks(pid_t pid, bool withChildren) {
    std::string text;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; fields >> field && index <= 17; ++index) {
        if (index >= 14 && (index <= 15 || withChildren)) {
            ticks += std::atoll(field.c_str());
        }
    }
    return ticks;
}

// The service's CPU time so far, in seconds: the host's, its reaped children's, and that of the
// evaluator processes that run.
double serviceCpuSeconds(const qbtest::Service& service) {
    long long ticks = cpuTicks(service.hostPid(), true);
    for (const pid_t evaluator : qbtest::runningPacEvaluators(service.hostPid())) {
        ticks += cpuTicks(evaluator, false);
    }
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// One phase's figures of a side.
struct Figures {
    std::vector<double> seconds;
    std::vector<double> cpu;
    size_t fetches = 0;  // of the script
};

struct Side {
    std::string name;
    std::string build;  // "" for this build's
    bool script = false;
    std::unique_ptr<QBTestHttpServer> scriptHost;
    std::unique_ptr<qbtest::Service> service;
    double firstSeconds = 0;
    Figures phases[2];
    int files = 0;
};

// The loopback address of the new host of a side's download (index within the side's phase).
std::string newHost(size_t side, int index, int rounds) {
    const int number = 2 + int(side) * rounds + index;
    return "127.0." + std::to_string(number / 256) + "." + std::to_string(number % 256);
}

// Downloads the next file of the side from the host: the seconds from the call to COMPLETE and the
// CPU time spent meanwhile; false when it did not complete with the origin's bytes.
bool download(Side& side, const std::string& host, uint16_t port,
              const std::map<std::string, std::string>& files, double& seconds, double& cpu) {
    qbtest::Service& service = *side.service;
    const std::string name = side.name + "-" + std::to_string(side.files++) + ".bin";
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/" + name;
    const double cpuBefore = serviceCpuSeconds(service);
    const auto start = std::chrono::steady_clock::now();
    if (service.downloadFile(url) != "null") {
        std::fprintf(stderr, "%s: downloadFile refused\n", side.name.c_str());
        return false;
    }
    std::map<std::string, std::string> attributes = service.fileAttributes(url);
    const auto deadline = start + kDownloadLimit;
    while (attributes["status"] != "COMPLETE" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPeriod);
        attributes = service.fileAttributes(url);
    }
    seconds = QBBenchSecondsSince(start);
    cpu = serviceCpuSeconds(service) - cpuBefore;
    if (attributes["status"] != "COMPLETE" || qbtest::readFile(attributes["path"]) != files.at(name)) {
        std::fprintf(stderr, "%s: the download of %s ended %s\n%s\n", side.name.c_str(), name.c_str(),
                     attributes["status"].c_str(), service.diagnostics().c_str());
        return false;
    }
    return true;
}

void printSpread(const char* what, const std::string& side, const std::vector<double>& values, double scale,
                 const char* unit) {
    const QBBenchSpread spread = QBBenchSpreadOf(values);
    std::printf("  %-8s %s: %.2f %s (median of %zu; %.2f-%.2f)\n", side.c_str(), what, spread.median * scale,
                unit, spread.count, spread.min * scale, spread.max * scale);
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) {
        sum += value;
    }
    return values.empty() ? 0 : sum / double(values.size());
}

const char* const kPhaseNames[2] = {"known host", "new host"};

// The rounds of a phase: false when a download failed.
bool runPhase(int phase, int rounds, std::vector<Side>& sides, const QBTestNginx& nginx,
              const std::map<std::string, std::string>& files) {
    std::vector<size_t> fetchesBefore;
    for (const Side& side : sides) {
        fetchesBefore.push_back(side.scriptHost ? side.scriptHost->requests().size() : 0);
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            const size_t index = (size_t(round) + turn) % sides.size();
            Side& side = sides[index];
            const std::string host = phase == 0 ? "127.0.0.1" : newHost(index, round, rounds);
            double seconds = 0;
            double cpu = 0;
            if (!download(side, host, nginx.port(), files, seconds, cpu)) {
                return false;
            }
            side.phases[phase].seconds.push_back(seconds);
            side.phases[phase].cpu.push_back(cpu);
        }
    }
    for (size_t i = 0; i < sides.size(); ++i) {
        if (sides[i].scriptHost) {
            sides[i].phases[phase].fetches = sides[i].scriptHost->requests().size() - fetchesBefore[i];
        }
    }
    return true;
}

void printPhase(int phase, int rounds, const std::vector<Side>& sides) {
    std::printf("%s: a 64 KiB download, from the downloadFile call to COMPLETE, %d rounds:\n",
                kPhaseNames[phase], rounds);
    for (const Side& side : sides) {
        printSpread("seconds per download", side.name, side.phases[phase].seconds, 1, "s");
    }
    for (size_t i = 1; i < sides.size(); ++i) {
        printSpread("/ none (goal for script: at most 2)", sides[i].name,
                    QBBenchRoundRatios(sides[i].phases[phase].seconds, sides[0].phases[phase].seconds), 1,
                    "");
    }
    for (const Side& side : sides) {
        printSpread("CPU per download", side.name, side.phases[phase].cpu, 1000, "ms");
        std::printf("  %-8s CPU per download, mean: %.2f ms\n", side.name.c_str(),
                    mean(side.phases[phase].cpu) * 1000);
    }
    double questionsPerDownload = 0;
    for (const Side& side : sides) {
        if (side.scriptHost) {
            const double fetches = double(side.phases[phase].fetches) / double(rounds);
            std::printf("  %-8s script fetches per download: %.2f\n", side.name.c_str(), fetches);
            if (side.name == "before") {
                questionsPerDownload = fetches;
            }
        }
    }
    if (questionsPerDownload > 0) {
        for (const Side& side : sides) {
            if (side.scriptHost) {
                std::printf(
                    "  %-8s CPU per question spent on the script: %.2f ms (%.2f questions per download)\n",
                    side.name.c_str(),
                    (mean(side.phases[phase].cpu) - mean(sides[0].phases[phase].cpu)) * 1000 /
                        questionsPerDownload,
                    questionsPerDownload);
            }
        }
    }
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = benchRounds();
    std::vector<Side> sides(2);
    sides[0].name = "none";
    sides[1].name = "script";
    sides[1].script = true;
    if (const char* before = std::getenv("QB_BENCH_BEFORE_BUILD"); before != nullptr && *before != '\0') {
        Side& side = sides.emplace_back();
        side.name = "before";
        side.build = before;
        side.script = true;
    } else {
        std::printf("(QB_BENCH_BEFORE_BUILD names no build of the version before: no \"before\" side)\n");
    }

    QBTestTempDir dir;
    const std::string root = dir.path() + "/root";
    std::filesystem::create_directories(root);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::map<std::string, std::string> files;
    for (const Side& side : sides) {
        for (int file = 0; file < 1 + 2 * rounds; ++file) {
            const std::string name = side.name + "-" + std::to_string(file) + ".bin";
            files[name] = qbtest::randomContent(kFileBytes);
            qbtest::writeFile(root + "/" + name, files[name]);
        }
    }
    QBTestNginx::Options nginxOptions;
    nginxOptions.port = qbtest::freeLoopbackPorts(1);
    for (size_t side = 0; side < sides.size(); ++side) {
        for (int round = 0; round < rounds; ++round) {
            nginxOptions.serverLines +=
                "listen " + newHost(side, round, rounds) + ":" + std::to_string(nginxOptions.port) + ";\n";
        }
    }
    QBTestNginx nginx(root, nginxOptions);
    if (nginxOptions.port == 0 || !nginx.started()) {
        std::fprintf(stderr, "nginx did not start: %s; nothing measured\n", nginx.error().c_str());
        return 1;
    }
    for (Side& side : sides) {
        qbtest::Service::Options options;
        options.build = side.build;
        side.service = std::make_unique<qbtest::Service>(options);
        if (side.script) {
            side.scriptHost = std::make_unique<QBTestHttpServer>();
            side.scriptHost->setHandler([](const std::string&) {
                QBTestHttpServer::Reply reply;
                reply.pieces.push_back(QBTestHttpServer::response(
                    200, "OK", kScript, {"Content-Type: application/x-ns-proxy-autoconfig"}));
                return reply;
            });
            side.service->machine().setInternetSettings(
                qbtest::Service::ownAccount(), {"sz\tAutoConfigURL\t" + side.scriptHost->url("/proxy.pac")});
        }
        for (size_t other = 0; other < sides.size(); ++other) {
            for (int round = 0; round < rounds; ++round) {
                side.service->policy().setAnswer(
                    newHost(other, round, rounds),
                    QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=3600"}));
            }
        }
        if (!side.service->start()) {
            std::fprintf(stderr, "the %s service did not start: %s; nothing measured\n", side.name.c_str(),
                         side.service->hostErrors().c_str());
            return 1;
        }
        double cpu = 0;
        if (!download(side, "127.0.0.1", nginx.port(), files, side.firstSeconds, cpu)) {
            return 1;
        }
    }
    for (const Side& side : sides) {
        std::printf("  %-8s first download of the host: %.3f s\n", side.name.c_str(), side.firstSeconds);
    }
    for (int phase = 0; phase < 2; ++phase) {
        if (!runPhase(phase, rounds, sides, nginx, files)) {
            return 1;
        }
        printPhase(phase, rounds, sides);
    }
    for (Side& side : sides) {
        side.service->stop();
    }
    return 0;
}
