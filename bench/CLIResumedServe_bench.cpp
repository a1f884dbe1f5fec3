// A player's serve of a download that the serve itself resumes, against the serve of a COMPLETE
// one, the whole service (through its host) with nginx on 127.0.0.1 as the origin
// (QBTestNginx). The origin holds a 1 GiB file of pseudo-random bytes; the service downloads it
// twice over its local API: once at the origin's plain URL until it is COMPLETE, and once at a
// paced URL (fast while the set-up fills it, 1 MiB/s per connection once a flag file exists)
// until kServedBytes plus a margin are in, when the page pauses it. Then, round after round, a
// player (curl, "-r 0-<kServedBytes - 1>") fetches the same range through serveFile in three
// ways, in an order that turns from round to round:
//   - "resumed": the paced download PAUSED by its last serve's own pause (the player before let
//     go a second earlier); the serve resumes it, and the download runs slowly while it serves;
//   - "running": the same download resumed by its page first (downloadFile), DOWNLOADING;
//   - "complete": the COMPLETE download.
// Each serve's rate is the range over the seconds from starting curl to its end. Prints the rates,
// the median and spread (min-max) over the rounds of resumed / complete (goal: at least 0.9) and
// running / complete, and the service host's CPU time per GiB served by each way.
//
//   CLIResumedServe_bench   (QB_BENCH_ROUNDS=N sets the rounds, default 5)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchFiles.h"
#include "QBBenchRates.h"
#include "QBBenchSpread.h"
#include "QBBenchWrk.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int64_t kServedBytes = int64_t{768} << 20;
// How far the paced download is taken before its page pauses it: the served range and a margin.
constexpr int64_t kFilledBytes = kServedBytes + (int64_t{64} << 20);

enum Way { RESUMED, RUNNING, COMPLETE, WAYS };
const char* const kWayNames[WAYS] = {"resumed", "running", "complete"};

int benchRounds() {
    const char* text = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds >= 1 ? rounds : 5;
}

// The nginx lines of the paced location: 96 MiB/s per connection while the set-up fills the
// download, 1 MiB/s per connection for requests made once the flag file exists.
std::string pacedLocation(const std::string& root, const std::string& flag) {
    return "location /paced/ {\n"
           "    alias \"" + root + "/\";\n"
           "    set $limit_rate 96m;\n"
           "    if (-f \"" + flag + "\") {\n"
           "        set $limit_rate 1m;\n"
           "    }\n"
           "}\n";
}

int64_t number(const std::string& text) {
    return text.empty() ? 0 : std::atoll(text.c_str());
}

// getFileAttributes every period until the condition holds or the limit passed; the last ones.
// (Every call that names a download puts its serve's pause off by a second: a wait for that pause
// looks less often than that.)
template <typename Condition>
std::map<std::string, std::string> pollUntil(const qbtest::Service& service, const std::string& url,
                                             std::chrono::milliseconds period, std::chrono::seconds limit,
                                             Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::map<std::string, std::string> attributes = service.fileAttributes(url);
    while (!condition(attributes) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(period);
        attributes = service.fileAttributes(url);
    }
    return attributes;
}

// One player's fetch of the served range: its seconds, or a negative number when it did not get
// "206" with the whole range.
double playRange(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    const std::string answer =
        qbbench::runCommand("curl -s -o /dev/null -r 0-" + std::to_string(kServedBytes - 1) +
                                " -w '%{http_code} %{size_download}' '" + url + "'",
                            status);
    const double seconds = QBBenchSecondsSince(start);
    if (status != 0 || answer != "206 " + std::to_string(kServedBytes)) {
        std::fprintf(stderr, "play of %s: exit status %d, answer '%s'\n", url.c_str(), status, answer.c_str());
        return -1;
    }
    return seconds;
}

}  // namespace

int main() {
    const int rounds = benchRounds();
    QBTestTempDir dir;
    const std::string root = dir.path() + "/root";
    const std::string flag = dir.path() + "/paced.flag";
    std::filesystem::create_directories(root);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    if (!QBBenchWritePseudoRandomFile(root + "/file.bin", kFileBytes, 0x2545f4914f6cdd1dULL)) {
        std::fprintf(stderr, "could not write the origin's file (3.25 GiB free needed); nothing measured\n");
        return 1;
    }
    QBTestNginx::Options options;
    options.serverLines = pacedLocation(root, flag);
    QBTestNginx nginx(root, options);
    if (!nginx.started()) {
        std::fprintf(stderr, "nginx did not start: %s; nothing measured\n", nginx.error().c_str());
        return 1;
    }
    qbtest::Service service;
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start: %s; nothing measured\n", service.hostErrors().c_str());
        return 1;
    }
    const std::string completeUrl = nginx.url("/file.bin");
    const std::string pacedUrl = nginx.url("/paced/file.bin");
    using namespace std::chrono_literals;
    if (service.downloadFile(completeUrl) != "null" ||
        service.waitForStatus(completeUrl, "COMPLETE", 5min)["status"] != "COMPLETE") {
        std::fprintf(stderr, "the complete download did not finish; nothing measured\n");
        return 1;
    }
    // The paced download, filled fast, then paused by its page with the served range in.
    if (service.downloadFile(pacedUrl) != "null") {
        std::fprintf(stderr, "downloadFile of the paced URL refused; nothing measured\n");
        return 1;
    }
    std::map<std::string, std::string> attributes =
        pollUntil(service, pacedUrl, 10ms, 5min, [](std::map<std::string, std::string>& a) {
            return number(a["progress"]) >= kFilledBytes || a["status"] == "COMPLETE";
        });
    qbtest::writeFile(flag, "paced\n");
    service.pauseFile(pacedUrl);
    attributes = service.waitForStatus(pacedUrl, "PAUSED", 30s);
    if (attributes["status"] != "PAUSED" || number(attributes["progress"]) < kFilledBytes) {
        std::fprintf(stderr, "the paced download is %s at %s bytes, not PAUSED past %lld; nothing measured\n",
                     attributes["status"].c_str(), attributes["progress"].c_str(),
                     static_cast<long long>(kFilledBytes));
        return 1;
    }
    const std::string serveComplete =
        service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(completeUrl));
    const std::string servePaced = service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(pacedUrl));
    // Warm-up, untimed: each file read once; the paced one is then left to its serve's pause.
    if (playRange(serveComplete) < 0 || playRange(servePaced) < 0) {
        std::fprintf(stderr, "a warm-up play failed; nothing measured\n");
        return 1;
    }

    std::vector<double> rates[WAYS];
    std::vector<double> cpuPerGiB[WAYS];
    const auto paused = [](std::map<std::string, std::string>& a) { return a["status"] == "PAUSED"; };
    const auto downloading = [](std::map<std::string, std::string>& a) { return a["status"] == "DOWNLOADING"; };
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < WAYS; ++turn) {
            const Way way = static_cast<Way>((round + turn) % WAYS);
            if (way != COMPLETE) {
                // Paused by the last serve's own pause (a page's resume in between would end it).
                attributes = pollUntil(service, pacedUrl, 1500ms, 30s, paused);
                if (!paused(attributes)) {
                    std::fprintf(stderr, "the paced download was not paused after its player let go (%s); "
                                 "nothing measured\n", attributes["status"].c_str());
                    return 1;
                }
            }
            if (way == RUNNING) {
                service.downloadFile(pacedUrl);
                if (!downloading(attributes = pollUntil(service, pacedUrl, 10ms, 30s, downloading))) {
                    std::fprintf(stderr, "the page did not resume the paced download (%s); nothing measured\n",
                                 attributes["status"].c_str());
                    return 1;
                }
            }
            const double cpuBefore = service.hostCpuSeconds();
            const double seconds = playRange(way == COMPLETE ? serveComplete : servePaced);
            const double cpuAfter = service.hostCpuSeconds();
            if (seconds <= 0) {
                std::fprintf(stderr, "a %s play failed; nothing measured\n", kWayNames[way]);
                return 1;
            }
            rates[way].push_back(double(kServedBytes) / seconds);
            cpuPerGiB[way].push_back((cpuAfter - cpuBefore) * double(int64_t{1} << 30) / double(kServedBytes));
            std::printf("round %d %-8s %7.0f MB/s, %.2f s CPU per GiB\n", round, kWayNames[way],
                        rates[way].back() / 1e6, cpuPerGiB[way].back());
        }
    }
    const int status = service.stop();
    for (int way = 0; way < WAYS; ++way) {
        const QBBenchSpread rate = QBBenchSpreadOf(rates[way]);
        const QBBenchSpread cpu = QBBenchSpreadOf(cpuPerGiB[way]);
        std::printf("%-8s serve: %.0f MB/s (spread %.0f-%.0f), host CPU %.2f s per GiB (spread %.2f-%.2f)\n",
                    kWayNames[way], rate.median / 1e6, rate.min / 1e6, rate.max / 1e6, cpu.median, cpu.min,
                    cpu.max);
    }
    const QBBenchSpread resumed = QBBenchSpreadOf(QBBenchRoundRatios(rates[RESUMED], rates[COMPLETE]));
    const QBBenchSpread running = QBBenchSpreadOf(QBBenchRoundRatios(rates[RUNNING], rates[COMPLETE]));
    std::printf("resumed / complete: %.3f (spread %.3f-%.3f over %zu rounds; goal >= 0.9)\n", resumed.median,
                resumed.min, resumed.max, resumed.count);
    std::printf("running / complete: %.3f (spread %.3f-%.3f over %zu rounds)\n", running.median, running.min,
                running.max, running.count);
    return status == 0 ? 0 : 1;
}
