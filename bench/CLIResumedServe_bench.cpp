// A player's serve of a download that the serve itself resumes, against the serve of a COMPLETE
// one, the whole service (through its host) with nginx on 127.0.0.1 as the origin
// (QBTestNginx, an origin of the content network: block mode, whose pause keeps what it
// downloaded). The origin holds a 1 GiB file of pseudo-random bytes; the service downloads it
// twice over its local API, as two URLs of that file: once ("/file.bin") until it is COMPLETE,
// once ("/file.bin?paced") until kServedBytes plus a margin are in, when the page pauses it. The
// origin sends that much at once, then 16 KiB/s per connection, and once a flag file exists
// (written then) 16 KiB/s from the first byte. Then, round after round, a player (curl,
// "-r 0-<kServedBytes - 1>") fetches the same range through serveFile in four ways, in an order
// that turns from round to round:
//   - "resumed": the paced download PAUSED by its last serve's own pause (the player before let
//     go a second earlier); the serve resumes it, and the download runs slowly while it serves;
//   - "running": the same download resumed by its page first (downloadFile), DOWNLOADING;
//   - "simple": a third download of the file in simple mode (at "/plain/file.bin", where the
//     origin sends no integrity headers; it slows to 512 KiB/s past the served range and a margin),
//     whose player let go 1.5 s before: a pause would start it again from byte 0, and its serve
//     finds it still DOWNLOADING (how often it found it otherwise is printed);
//   - "complete": the COMPLETE download.
// Each serve's rate is the range over the seconds from starting curl to its end. Prints the rates,
// the median and spread (min-max) over the rounds of resumed / complete and simple / complete
// (goal: at least 0.9 each) and running / complete, and the service host's CPU time per GiB
// served by each way.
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

enum Way { RESUMED, RUNNING, SIMPLE, COMPLETE, WAYS };
const char* const kWayNames[WAYS] = {"resumed", "running", "simple", "complete"};

int benchRounds() {
    const char* text = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds >= 1 ? rounds : 5;
}

// The origin's server lines. Each response sends its first bytes at once and the rest at
// 16 KiB/s: the first kFilledBytes and 16 MiB while the set-up fills the downloads, none once a
// flag file exists (written then), so that a download resumed later runs slowly (server-wide:
// the integrity headers come from a location of the file's own). A range of the paced URL that
// begins past kFilledBytes (about 833 MB on) is slow from its first byte even before: the paced
// download stops short of its end however fast the machine, and its page's pause finds it
// running. The plain location ("/plain/", no integrity headers: simple mode) sends its first
// kFilledBytes and 16 MiB at once, then 512 KiB/s. Both downloads run on past the served range
// for minutes.
// clang-format off
std::string pacing(const std::string& root, const std::string& flag) {
    const std::string filled = std::to_string((kFilledBytes >> 20) + 16) + "m";
    return "set $limit_rate 16k;\n"
           "set $qb_bench_after " + filled + ";\n"
           "if (-f \"" + flag + "\") {\n"
           "    set $qb_bench_after 0;\n"
           "}\n"
           "set $qb_bench_past \"\";\n"
           "if ($args = \"paced\") {\n"
           "    set $qb_bench_past \"paced\";\n"
           "}\n"
           "if ($http_range ~ \"^bytes=(87[3-9][0-9]{6}|8[89][0-9]{7}|9[0-9]{8}|[1-9][0-9]{9})-\") {\n"
           "    set $qb_bench_past \"${qb_bench_past}-past\";\n"
           "}\n"
           "if ($qb_bench_past = \"paced-past\") {\n"
           "    set $qb_bench_after 0;\n"
           "}\n"
           "limit_rate_after $qb_bench_after;\n"
           "location /plain/ {\n"
           "    alias \"" + root + "/\";\n"
           "    set $limit_rate 512k;\n"
           "    limit_rate_after " + filled + ";\n"
           "}\n";
}
// clang-format on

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
        std::fprintf(stderr, "play of %s: exit status %d, answer '%s'\n", url.c_str(), status,
                     answer.c_str());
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QBTestNginx::Options options;
    options.serverLines = pacing(root, flag);
    options.integrityHashBlockSize = int64_t{1} << 20;
    options.scriptLimit = std::chrono::seconds(300);
    QBTestNginx nginx(root, options);
    if (!nginx.started()) {
        std::fprintf(stderr, "nginx did not start: %s; nothing measured\n", nginx.error().c_str());
        return 1;
    }
    qbtest::Service service;
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start: %s; nothing measured\n",
                     service.hostErrors().c_str());
        return 1;
    }
    const std::string completeUrl = nginx.url("/file.bin");
    const std::string pacedUrl = nginx.url("/file.bin?paced");
    const std::string simpleUrl = nginx.url("/plain/file.bin");
    using namespace std::chrono_literals;
    std::map<std::string, std::string> attributes;
    if (service.downloadFile(completeUrl) != "null" ||
        service.waitForStatus(completeUrl, "COMPLETE", 5min)["status"] != "COMPLETE") {
        std::fprintf(stderr, "the complete download did not finish; nothing measured\n");
        return 1;
    }
    // The simple-mode download, left running slowly past the served range; the paced one, filled
    // fast, then paused by its page with the served range in.
    const auto filled = [](std::map<std::string, std::string>& a) {
        return number(a["progress"]) >= kFilledBytes || a["status"] == "COMPLETE";
    };
    if (service.downloadFile(simpleUrl) != "null" ||
        !filled(attributes = pollUntil(service, simpleUrl, 10ms, 5min, filled)) ||
        attributes["status"] != "DOWNLOADING") {
        std::fprintf(stderr, "the simple-mode download is %s at %s bytes; nothing measured\n",
                     attributes["status"].c_str(), attributes["progress"].c_str());
        return 1;
    }
    if (service.downloadFile(pacedUrl) != "null") {
        std::fprintf(stderr, "downloadFile of the paced URL refused; nothing measured\n");
        return 1;
    }
    attributes = pollUntil(service, pacedUrl, 10ms, 5min, filled);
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
    const std::string servePaced =
        service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(pacedUrl));
    const std::string serveSimple =
        service.apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(simpleUrl));
    // Warm-up, untimed: each file read once; the paced one is then left to its serve's pause.
    if (playRange(serveComplete) < 0 || playRange(serveSimple) < 0 || playRange(servePaced) < 0) {
        std::fprintf(stderr, "a warm-up play failed; nothing measured\n");
        return 1;
    }

    std::vector<double> rates[WAYS];
    int simpleFoundStopped = 0;
    std::vector<double> cpuPerGiB[WAYS];
    const auto paused = [](std::map<std::string, std::string>& a) { return a["status"] == "PAUSED"; };
    const auto downloading = [](std::map<std::string, std::string>& a) {
        return a["status"] == "DOWNLOADING";
    };
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < WAYS; ++turn) {
            const Way way = static_cast<Way>((round + turn) % WAYS);
            if (way == RESUMED || way == RUNNING) {
                // Paused by the last serve's own pause (a page's resume in between would end it).
                attributes = pollUntil(service, pacedUrl, 1500ms, 30s, paused);
                if (!paused(attributes)) {
                    std::fprintf(stderr,
                                 "the paced download was not paused after its player let go (%s); "
                                 "nothing measured\n",
                                 attributes["status"].c_str());
                    return 1;
                }
            }
            if (way == RUNNING) {
                service.downloadFile(pacedUrl);
                if (!downloading(attributes = pollUntil(service, pacedUrl, 10ms, 30s, downloading))) {
                    std::fprintf(stderr,
                                 "the page did not resume the paced download (%s); nothing measured\n",
                                 attributes["status"].c_str());
                    return 1;
                }
            }
            if (way == SIMPLE) {
                // (No call names it meanwhile: each would put its serve's pause off.)
                std::this_thread::sleep_for(1500ms);
                simpleFoundStopped += service.fileAttributes(simpleUrl)["status"] != "DOWNLOADING";
            }
            const double cpuBefore = service.hostCpuSeconds();
            const double seconds = playRange(way == COMPLETE ? serveComplete
                                             : way == SIMPLE ? serveSimple
                                                             : servePaced);
            const double cpuAfter = service.hostCpuSeconds();
            if (seconds <= 0) {
                std::fprintf(stderr, "a %s play failed; nothing measured\n", kWayNames[way]);
                return 1;
            }
            rates[way].push_back(double(kServedBytes) / seconds);
            cpuPerGiB[way].push_back((cpuAfter - cpuBefore) * double(int64_t{1} << 30) /
                                     double(kServedBytes));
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
    const QBBenchSpread simple = QBBenchSpreadOf(QBBenchRoundRatios(rates[SIMPLE], rates[COMPLETE]));
    std::printf("resumed / complete: %.3f (spread %.3f-%.3f over %zu rounds; goal >= 0.9)\n", resumed.median,
                resumed.min, resumed.max, resumed.count);
    std::printf("simple / complete: %.3f (spread %.3f-%.3f over %zu rounds; goal >= 0.9)\n", simple.median,
                simple.min, simple.max, simple.count);
    std::printf("running / complete: %.3f (spread %.3f-%.3f over %zu rounds)\n", running.median, running.min,
                running.max, running.count);
    std::printf(
        "simple-mode download found stopped (not DOWNLOADING) before its serve: %d of %d rounds (goal: 0)\n",
        simpleFoundStopped, rounds);
    return status == 0 ? 0 : 1;
}
