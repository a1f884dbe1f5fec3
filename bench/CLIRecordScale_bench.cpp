// What the whole service costs against the number of its records: 1,000, 5,000 and 10,000
// downloads (--sizes), half of them COMPLETE at paths of the account daemon's (hard links of one
// finished file, so that every record's file stands where it says) and half waiting (cache
// downloads of daemon's that never started: DISCONNECTED after the load, as every download stopped
// before its end). The records are those of a real download, taken from the state file of a first
// service and written, with their own URLs and paths, as the state file that each measured service
// loads at its start. The service runs with its watchdog on (DisableAutoShutdown false) and
// default bounds. For each size, round after round (QB_BENCH_ROUNDS, default 2), a new service:
//   - its start: from the host's start until the local API answers;
//   - its idle CPU: the host's CPU time over --window seconds (default 61: every pass group of the
//     housekeeping thread, the journal's saves every 10 s, the minute's cache upkeep, the engine's
//     passes), as the share of one core and in milliseconds per second (per housekeeping pass);
//   - a forced housekeeping run (runPeriodicTasks: every group at once), its answer's time;
//   - 200 polls (getFileAttributes of a COMPLETE download, one kept connection): median latency
//     and the host's CPU per poll;
//   - 50 downloadFile calls of daemon's for COMPLETE downloads (each saves the journal before it
//     answers): median latency and CPU per call;
//   - its resident size after all that (VmRSS) and its peak (VmHWM), and whether the watchdog
//     spoke ("CPU use is", "memory use is").
// It prints, for each size, the median and the range (min-max) of each figure over the rounds.
//
// What a record costs grows with its URL, which a record holds in several members: --url-bytes=N
// makes every URL N bytes long (a query behind the path). With --builds, each round starts the
// services of several builds one after the other on the same records (a build of main before a
// change, this one after), so that their figures come from one run; --start-only takes only what
// the start costs: its time, the peak resident size when the API first answers (the load and the
// full save behind it) and the resident size once the service has settled (5 s later).
//
//   CLIRecordScale_bench [--sizes=1000,5000,10000] [--window=S] [--no-watchdog] [--url-bytes=N]
//                        [--builds=NAME=DIR,NAME=DIR ("this" for this build)] [--start-only]
//   (--no-watchdog: DisableAutoShutdown, to take the figures also of a size beyond the watchdog's
//   lines; the watchdog's warnings are counted all the same)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchSpread.h"
#include "QBJson.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestHttpConnection.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"
#include "QBUrl.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOwner = "daemon";

double scaleMs(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// VmRSS or VmHWM of the process, MiB.
double scaleResidentMiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return static_cast<double>(std::atoll(line.c_str() + std::strlen(field))) / 1024.0;
        }
    }
    return 0;
}

// The record with another URL and path: its key members follow.
QBJsonObject* scaleClone(const QBJsonObject& record, const std::string& url, const std::string& path,
                         uint16_t apiPort) {
    auto* clone = static_cast<QBJsonObject*>(record.clone());
    clone->set("url", new QBJsonString(url));
    clone->set("originurl", new QBJsonString(url));
    clone->set("localurl", new QBJsonString("http://127.0.0.1:" + std::to_string(apiPort) +
                                            "/api?function=serveFile&cid=0&url=" + QBUrlEncode(url)));
    if (path.empty()) {
        clone->erase("path");
    } else {
        clone->set("path", new QBJsonString(path));
    }
    return clone;
}

// The URL numbered n, padded by a query to bytes long (no padding for 0 or a shorter length).
std::string scaleUrl(const QBTestNginx& nginx, size_t n, size_t bytes) {
    std::string url = nginx.url("/r" + std::to_string(n) + ".bin");
    if (url.size() + 3 < bytes) {
        url += "?p=" + std::string(bytes - url.size() - 3, static_cast<char>('a' + n % 26));
    }
    return url;
}

struct Figures {
    std::vector<double> startPeakMiB, settledMiB;
    std::vector<double> startMs, idleShare, idleMsPerSecond, forcedRunMs, pollMs, pollCpuMs, callMs,
        callCpuMs, residentMiB, peakMiB;
    size_t watchdogLines = 0;
    size_t ended = 0;
};

void scalePrint(const char* name, const std::vector<double>& values, const char* unit) {
    if (values.empty()) {
        return;
    }
    const QBBenchSpread spread = QBBenchSpreadOf(values);
    std::printf("  %-34s median %9.3f %s, range %.3f-%.3f (%zu rounds)\n", name, spread.median, unit,
                spread.min, spread.max, spread.count);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {1000, 5000, 10000};
    int window = 61;
    bool watchdog = true;
    size_t urlBytes = 0;
    bool startOnly = false;
    // Name and folder of each build whose services run (empty folder: this build's).
    std::vector<std::pair<std::string, std::string>> builds = {{"this build", ""}};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::istringstream each(argument.substr(8));
            std::string size;
            while (std::getline(each, size, ',')) {
                sizes.push_back(std::strtoull(size.c_str(), nullptr, 10));
            }
        } else if (argument == "--no-watchdog") {
            watchdog = false;
        } else if (argument.rfind("--window=", 0) == 0) {
            window = std::atoi(argument.c_str() + 9);
        } else if (argument.rfind("--url-bytes=", 0) == 0) {
            urlBytes = std::strtoull(argument.c_str() + 12, nullptr, 10);
        } else if (argument == "--start-only") {
            startOnly = true;
        } else if (argument.rfind("--builds=", 0) == 0) {
            builds.clear();
            std::istringstream each(argument.substr(9));
            std::string build;
            while (std::getline(each, build, ',')) {
                const size_t equals = build.find('=');
                const std::string dir = equals == std::string::npos ? "this" : build.substr(equals + 1);
                builds.emplace_back(build.substr(0, equals), dir == "this" ? std::string() : dir);
            }
        }
    }
    const char* roundsText = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 2;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "CLIRecordScale_bench: needs root (the records are the account %s's)\n", kOwner);
        return 1;
    }
    QBTestReachableDir origin(0755);
    QBTestReachableDir home(0755);
    const std::string folder = home.path() + "/own";
    if (!origin.ready() || !home.ready() || !qbtest::makeFolderFor(kOwner, folder, 0755)) {
        std::fprintf(stderr, "CLIRecordScale_bench: no folders\n");
        return 1;
    }
    std::ofstream(origin.path() + "/file.bin", std::ios::binary) << std::string(4096, 'x');
    QBTestNginx nginx(origin.path());
    if (!nginx.started()) {
        std::fprintf(stderr, "CLIRecordScale_bench: nginx: %s\n", nginx.error().c_str());
        return 1;
    }

    // The records of a real download: a finished one at daemon's path, and one of the cache.
    std::unique_ptr<QBJsonObject> complete;
    std::unique_ptr<QBJsonObject> waiting;
    const std::string templatePath = folder + "/template.bin";
    {
        qbtest::Service service;
        service.machine().setEnvironment("QB_DESKTOP_USER", "nobody");
        if (!service.start()) {
            std::fprintf(stderr, "CLIRecordScale_bench: no service%s\n", service.diagnostics().c_str());
            return 1;
        }
        const std::string url = nginx.url("/file.bin");
        const std::string cacheUrl = nginx.url("/never.bin");
        {
            const qbtest::CallingAs owner(service, kOwner);
            service.downloadFileProved(url, templatePath, kOwner);
            service.api("function=downloadFile&cid=0&wait&url=" + qbtest::Service::encode(cacheUrl));
        }
        const std::string status = service.waitForEnd(url, 60s)["status"];
        service.stop();
        complete = service.storedRecord(url);
        waiting = service.storedRecord(cacheUrl);
        if (status != "COMPLETE" || !complete || !waiting) {
            std::fprintf(stderr, "CLIRecordScale_bench: no template records (%s)\n", status.c_str());
            return 1;
        }
        waiting->set("status", new QBJsonString("WAITING"));
    }

    std::map<std::pair<size_t, size_t>, Figures> figures;  // by size and build
    for (int round = 0; round < rounds; ++round) {
        for (const size_t size : sizes) {
            for (size_t build = 0; build < builds.size(); ++build) {
                Figures& out = figures[{size, build}];
                qbtest::Service::Options options;
                options.disableAutoShutdown = !watchdog;
                options.build = builds[build].second;
                qbtest::Service service(options);
                service.machine().setEnvironment("QB_DESKTOP_USER", "nobody");
                QBJsonObject files;
                std::vector<std::string> completeUrls;
                for (size_t i = 0; i < size; ++i) {
                    const bool finished = i % 2 == 0;
                    const std::string url = scaleUrl(nginx, i, urlBytes);
                    std::string path;
                    if (finished) {
                        path = folder + "/r" + std::to_string(i) + ".bin";
                        ::unlink(path.c_str());
                        if (::link(templatePath.c_str(), path.c_str()) != 0) {
                            std::fprintf(stderr, "CLIRecordScale_bench: cannot link %s\n", path.c_str());
                            return 1;
                        }
                        completeUrls.push_back(url);
                    }
                    files.set("0:" + url, scaleClone(finished ? *complete : *waiting, url, path,
                                                     service.machine().apiPort()));
                }
                service.machine().dir().write("install/qze_state.json",
                                              "{\"updates\":{\"files\":" + files.serialize(-1) + "}}\n");
                const Clock::time_point started = Clock::now();
                if (!service.start(180s)) {
                    std::fprintf(stderr, "CLIRecordScale_bench: %zu records: no start%s\n", size,
                                 service.diagnostics().c_str());
                    ++out.ended;
                    continue;
                }
                out.startMs.push_back(scaleMs(Clock::now() - started));
                const pid_t host = service.hostPid();
                out.startPeakMiB.push_back(scaleResidentMiB(host, "VmHWM:"));
                std::this_thread::sleep_for(5s);
                out.settledMiB.push_back(scaleResidentMiB(host, "VmRSS:"));
                if (startOnly) {
                    if (service.api("function=ping").find("pong") == std::string::npos) {
                        ++out.ended;
                        std::fprintf(stderr, "CLIRecordScale_bench: %zu records, %s: the service ended%s\n",
                                     size, builds[build].first.c_str(), service.diagnostics().c_str());
                    }
                    service.stop();
                    continue;
                }

                const double idleStart = service.hostCpuSeconds();
                std::this_thread::sleep_for(std::chrono::seconds(window));
                const double idle = service.hostCpuSeconds() - idleStart;
                out.idleShare.push_back(100.0 * idle / window);
                out.idleMsPerSecond.push_back(1000.0 * idle / window);

                Clock::time_point before = Clock::now();
                service.api("function=runPeriodicTasks", 120000);
                out.forcedRunMs.push_back(scaleMs(Clock::now() - before));

                std::vector<double> polls;
                std::unique_ptr<qbtest::HttpConnection> kept = service.keptConnection();
                double cpuBefore = service.hostCpuSeconds();
                const std::string polled = "function=getFileAttributes&cid=0&complete=1&url=" +
                                           qbtest::Service::encode(completeUrls[completeUrls.size() / 2]);
                for (int i = 0; kept && i < 200; ++i) {
                    before = Clock::now();
                    service.apiOn(*kept, polled);
                    polls.push_back(scaleMs(Clock::now() - before));
                }
                out.pollCpuMs.push_back(1000.0 * (service.hostCpuSeconds() - cpuBefore) / 200);
                out.pollMs.push_back(QBBenchMedian(polls));

                std::vector<double> calls;
                {
                    const qbtest::CallingAs owner(service, kOwner);
                    std::unique_ptr<qbtest::HttpConnection> own = service.keptConnection();
                    cpuBefore = service.hostCpuSeconds();
                    for (int i = 0; own && i < 50; ++i) {
                        before = Clock::now();
                        service.downloadFileOn(*own, completeUrls[(i * 37) % completeUrls.size()]);
                        calls.push_back(scaleMs(Clock::now() - before));
                    }
                    out.callCpuMs.push_back(1000.0 * (service.hostCpuSeconds() - cpuBefore) / 50);
                }
                out.callMs.push_back(QBBenchMedian(calls));
                out.residentMiB.push_back(scaleResidentMiB(host, "VmRSS:"));
                out.peakMiB.push_back(scaleResidentMiB(host, "VmHWM:"));
                const std::string log = service.log();
                for (const char* line : {"CPU use is", "memory use is"}) {
                    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
                        ++out.watchdogLines;
                    }
                }
                if (service.api("function=ping").find("pong") == std::string::npos) {
                    ++out.ended;
                }
                service.stop();
            }
        }
    }
    for (const size_t size : sizes) {
        for (size_t build = 0; build < builds.size(); ++build) {
            const Figures& out = figures[{size, build}];
            std::printf("%zu records (%zu COMPLETE, %zu waiting), URLs of %zu bytes, %s:\n", size,
                        (size + 1) / 2, size / 2, scaleUrl(nginx, 0, urlBytes).size(),
                        builds[build].first.c_str());
            scalePrint("start until the API answers", out.startMs, "ms");
            scalePrint("peak resident size at start", out.startPeakMiB, "MiB");
            scalePrint("resident size, settled (5 s)", out.settledMiB, "MiB");
            scalePrint("idle CPU, share of one core", out.idleShare, "%");
            scalePrint("idle CPU per second (per pass)", out.idleMsPerSecond, "ms");
            scalePrint("forced housekeeping run", out.forcedRunMs, "ms");
            scalePrint("poll, latency", out.pollMs, "ms");
            scalePrint("poll, service CPU", out.pollCpuMs, "ms");
            scalePrint("downloadFile call, latency", out.callMs, "ms");
            scalePrint("downloadFile call, service CPU", out.callCpuMs, "ms");
            scalePrint("resident size at the end", out.residentMiB, "MiB");
            scalePrint("peak resident size", out.peakMiB, "MiB");
            std::printf("  watchdog lines: %zu; rounds in which the service did not start or ended: %zu\n",
                        out.watchdogLines, out.ended);
        }
    }
    return 0;
}
