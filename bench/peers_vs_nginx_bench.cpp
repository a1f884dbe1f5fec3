// The whole service downloading from another installation, against the same service downloading
// from nginx. nginx on 127.0.0.1 serves three 512 MiB files as an origin of the content network
// (integrity headers, 1 MiB hash blocks): ref.bin, and one qbp-<round>.bin and mega-<round>.bin
// per round, each with bytes of its own and so a file version of its own. Two pairs of real
// services, each pair logged in to a fake control-plane node of its own that answers peer
// searches: the QBP pair (QBP ports, reachable) and the Mega pair (no QBP port, Mega and Fennic
// on, NAT discovery through fake servers). The holder of each pair downloads its files from the
// fast origin and announces them; from then on the origin sends the qbp and mega files at
// 64 KiB/s per request, so that the seeker of the pair gets them from its holder. A round's file
// is new to the seeker: no record of an earlier round (deleted, but still known under its version
// for a while) can take the search results of the next.
//
// Each seeker first downloads once of each form, untimed (a warm-up: the first download after
// start-up is not a round). Then the three forms take turns, the order rotated every round, each
// timed from the downloadFile call until getFileAttributes reports "COMPLETE" (looked at every
// 20 ms, alike for all three) under a URL new to the seeker (a query string that nginx ignores):
//   Nginx   the QBP seeker downloads ref.bin, which no peer holds, from the unthrottled origin;
//   Qbp     the QBP seeker downloads the round's qbp file, the peer carrying it over QBP;
//   Fennic  the Mega seeker downloads the round's mega file, the peer carrying it over Fennic on Mega.
// Prints the warm-up downloads, each form's median rate and the seekers' CPU time per GiB (with
// their spreads), the share of the bytes that came from the peer, and the median and spread
// (min-max) over rounds of the per-round ratios Qbp / Nginx (goal >= 0.7) and Fennic / Qbp
// (goal >= 0.5).
//
//   build/bench/peers_vs_nginx_bench            (PEERS_BENCH_ROUNDS=5 for more rounds;
//   PEERS_BENCH_MIB=64 for smaller files; PEERS_BENCH_LOGS=<folder> writes the four services' debug logs there at the end;
//   PEERS_BENCH_LOG_FILTER="*,INFO+" sets their log filter)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QBBenchFiles.h"
#include "QBBenchRates.h"
#include "QBTestFakeCn.h"
#include "QBTestFakeFirewallCheck.h"
#include "QBTestFakeStunServers.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

// 512 MiB; PEERS_BENCH_MIB sets another size (a quick look at a smaller file).
int64_t g_peersBenchFileBytes = int64_t{512} << 20;
constexpr int64_t PEERS_BENCH_HASH_BLOCK = int64_t{1} << 20;
constexpr const char* PEERS_BENCH_LOG_FILTER =
    "*,WARN+ ; KEY_EVENTS,* ; CLI_ONLINE_MANAGER,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+ ; "
    "CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; CLI_DOWNLOAD_MANAGER_QBP,INFO+ ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,INFO+";

// The services' log filter: PEERS_BENCH_LOG_FILTER from the environment (to see where the time
// goes, e.g. "*,INFO+"), else the one above.
std::string peersBenchLogFilter() {
    const char* filter = std::getenv("PEERS_BENCH_LOG_FILTER");
    return filter != nullptr && *filter != 0 ? filter : PEERS_BENCH_LOG_FILTER;
}

enum PeersBenchForm { FORM_NGINX = 0, FORM_QBP = 1, FORM_FENNIC = 2, FORM_COUNT = 3 };
const char* const PEERS_BENCH_FORM_NAMES[FORM_COUNT] = {"Nginx", "Qbp", "Fennic"};

// One pair of services on a node of its own.
struct PeersBenchPair {
    const char* holderGuid;
    const char* seekerGuid;
    const char* file;  // the stem of the paths its holder holds, one per round: <file>-<round>.bin
    std::unique_ptr<QBTestFakeCn> node;
    std::unique_ptr<qbtest::Service> holder;
    std::unique_ptr<qbtest::Service> seeker;
};

struct PeersBenchSetup {
    std::unique_ptr<QBTestTempDir> dir;
    std::unique_ptr<QBTestNginx> nginx;
    std::unique_ptr<qbtest::FakeFirewallCheck> check;
    std::unique_ptr<qbtest::FakeStunServers> stun;
    PeersBenchPair qbp{"0000000000000000000000000000000a", "0000000000000000000000000000000b", "/qbp", {}, {}, {}};
    PeersBenchPair mega{"0000000000000000000000000000000c", "0000000000000000000000000000000d", "/mega", {}, {}, {}};
    int fetches = 0;
    std::string error;
};

PeersBenchSetup* g_peersBench = nullptr;
std::chrono::milliseconds g_peersBenchLimit = std::chrono::minutes(5);
int g_peersBenchRounds = 3;

// The round of the warm-up downloads, whose files are the pairs' <file>-warm-up.bin.
constexpr int PEERS_BENCH_WARM_UP = -1;

// The origin's path of a pair's file for one round (or the warm-up).
std::string peersBenchPath(const PeersBenchPair& pair, int round) {
    return std::string(pair.file) + "-" + (round == PEERS_BENCH_WARM_UP ? "warm-up" : std::to_string(round)) + ".bin";
}

// Per form, one rate (bytes per second) per round in the order of the rounds.
std::vector<double> g_peersBenchRates[FORM_COUNT];
std::vector<double> g_peersBenchCpuPerGiB[FORM_COUNT];
std::vector<double> g_peersBenchPeerShare[FORM_COUNT];

std::string peersBenchTail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// What one download by a seeker took.
struct PeersBenchDownload {
    double seconds = 0;
    int64_t progress = 0;
    bool complete = false;
    double cpuPerGiB = 0;
    double peerShare = 0;
};

// One download by the seeker, timed by the wall clock from the downloadFile call until the
// record says COMPLETE; a download still running after the bound (PEERS_BENCH_LIMIT_S, 300 s)
// ends with the bytes it had by then, so that a stalled form shows as a rate near 0 rather than
// holding up the run. The record and its file are removed afterwards, outside the time.
PeersBenchDownload peersBenchDownload(PeersBenchForm form, int round) {
    PeersBenchSetup& setup = *g_peersBench;
    qbtest::Service& seeker = form == FORM_FENNIC ? *setup.mega.seeker : *setup.qbp.seeker;
    const std::string path = form == FORM_NGINX  ? std::string("/ref.bin")
                             : form == FORM_QBP ? peersBenchPath(setup.qbp, round)
                                                : peersBenchPath(setup.mega, round);
    const std::string url = setup.nginx->url(path + "?fetch=" + std::to_string(++setup.fetches));
    PeersBenchDownload download;
    const double cpuBefore = seeker.hostCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (seeker.downloadFile(url) != "null") {
        std::fprintf(stderr, "%s: downloadFile refused\n", PEERS_BENCH_FORM_NAMES[form]);
        return download;
    }
    std::map<std::string, std::string> attributes = seeker.waitForStatus(url, "COMPLETE", g_peersBenchLimit);
    download.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuAfter = seeker.hostCpuSeconds();
    download.progress = std::stoll("0" + attributes["progress"]);
    download.complete = attributes["status"] == "COMPLETE" && download.progress == g_peersBenchFileBytes;
    download.cpuPerGiB = (cpuAfter - cpuBefore) * double(int64_t{1} << 30) / double(g_peersBenchFileBytes);
    download.peerShare = double(std::stoll("0" + attributes["peerrecv"])) / double(g_peersBenchFileBytes);
    // The record goes with its file, so that the seeker holds one round's file at a time.
    const std::string encoded = qbtest::Service::encode(url);
    if (!download.complete) {
        seeker.api("function=pauseFile&cid=0&url=" + encoded);
    }
    // Without the challenge that deleting the file would take: the file is unlinked below.
    // A file still in use is refused ("File is in use.") and let go of, so the call is made
    // again until the answer says the record is gone or marked for deletion (the
    // housekeeping thread removes it later).
    std::string answer;
    const bool deleted = qbtest::waitUntil(
        [&] {
            answer = seeker.api("function=deleteFile&cid=0&keepphysicalfileondelete=true&url=" + encoded);
            return answer.find("File does not exist.") != std::string::npos;
        },
        60s);
    if (!deleted) {
        std::fprintf(stderr, "%s: the record of %s was not deleted (%s)\n", PEERS_BENCH_FORM_NAMES[form],
                     url.c_str(), answer.c_str());
    }
    if (!attributes["path"].empty()) {
        ::unlink(attributes["path"].c_str());
    }
    if (!download.complete) {
        std::fprintf(stderr, "%s: not complete after %.0f s (%lld of %lld bytes)\n", PEERS_BENCH_FORM_NAMES[form],
                     download.seconds, static_cast<long long>(download.progress),
                     static_cast<long long>(g_peersBenchFileBytes));
    }
    return download;
}

// One round's download as a benchmark run: records the round's rate, the seeker's CPU time per
// GiB and the share of the bytes that came from the peer.
void peersBenchFetch(benchmark::State& state, PeersBenchForm form, int round) {
    for (auto _ : state) {
        const PeersBenchDownload download = peersBenchDownload(form, round);
        state.SetIterationTime(download.seconds);
        g_peersBenchRates[form].push_back(download.seconds > 0 ? double(download.progress) / download.seconds : 0);
        if (!download.complete) {
            state.SkipWithError("download incomplete");
            break;
        }
        g_peersBenchCpuPerGiB[form].push_back(download.cpuPerGiB);
        g_peersBenchPeerShare[form].push_back(download.peerShare);
    }
    state.SetBytesProcessed(state.iterations() * g_peersBenchFileBytes);
}

qbtest::Service::Options peersBenchQbpOptions(const PeersBenchPair& pair, const char* guid,
                                              const PeersBenchSetup& setup) {
    qbtest::Service::Options options;
    options.controlPlane = pair.node->endpoint();
    options.stunHosts = setup.check->endpoint();
    options.extraIni = "LogFilterString=" + peersBenchLogFilter() + "\r\n";
    options.dataDat = std::string("global_guid=") + guid + "\nglobal_qb_attributes_acceptedeula=true\n\n";
    return options;
}

qbtest::Service::Options peersBenchMegaOptions(const PeersBenchPair& pair, const char* guid,
                                               const PeersBenchSetup& setup) {
    qbtest::Service::Options options;
    options.controlPlane = pair.node->endpoint();
    options.stunHosts = setup.stun->hostList();
    options.extraIni = "LogFilterString=" + peersBenchLogFilter() +
                       "\r\nenablemega=true\r\nenablefennic=true\r\ndisableqbpport=true\r\n";
    options.dataDat = std::string("global_guid=") + guid + "\nglobal_qb_attributes_acceptedeula=true\n\n";
    return options;
}

bool peersBenchStartPair(PeersBenchPair& pair, bool mega, PeersBenchSetup& setup) {
    QBTestFakeCn::Options nodeOptions;
    nodeOptions.peerSearch = true;
    pair.node = std::make_unique<QBTestFakeCn>(nodeOptions);
    if (!pair.node->ok()) {
        setup.error = "the fake node did not start";
        return false;
    }
    for (const char* guid : {pair.holderGuid, pair.seekerGuid}) {
        auto options = mega ? peersBenchMegaOptions(pair, guid, setup) : peersBenchQbpOptions(pair, guid, setup);
        auto service = std::make_unique<qbtest::Service>(options);
        if (!service->start()) {
            setup.error = "a service did not start: " + service->hostErrors();
            return false;
        }
        (guid == pair.holderGuid ? pair.holder : pair.seeker) = std::move(service);
    }
    if (!mega) {
        // Both reachable, so that the node hands out their QBP addresses.
        QBTestFakeCn::Message status;
        for (int reports = 0; reports < 2; ++reports) {
            if (!pair.node->waitForMessage("CLI_CN_FIREWALLSTATUS", status, 60s)) {
                setup.error = "no reachability report: " + peersBenchTail(pair.holder->log());
                return false;
            }
        }
        return true;
    }
    // Both with a Mega address at the node.
    const bool addressed = qbtest::waitUntil(
        [&] {
            int found = 0;
            for (const QBTestFakeCn::Client& client : pair.node->clients()) {
                if (client.addresses.count("lan:udp") != 0) {
                    ++found;
                }
            }
            return found >= 2;
        },
        60s);
    if (!addressed) {
        setup.error = "no Mega addresses: " + peersBenchTail(pair.holder->log());
    }
    return addressed;
}

// The holder downloads the files of every round from the fast origin and announces them.
bool peersBenchHolderDownloads(PeersBenchPair& pair, PeersBenchSetup& setup) {
    for (int round = PEERS_BENCH_WARM_UP; round < g_peersBenchRounds; ++round) {
        const std::string path = peersBenchPath(pair, round);
        const std::string url = setup.nginx->url(path);
        if (pair.holder->downloadFile(url) != "null" ||
            pair.holder->waitForStatus(url, "COMPLETE", 10min)["status"] != "COMPLETE") {
            setup.error = "the holder did not download " + path + ": " + peersBenchTail(pair.holder->log());
            return false;
        }
    }
    const bool announced = qbtest::waitUntil(
        [&] {
            for (const QBTestFakeCn::Client& client : pair.node->clients()) {
                if (client.guid == pair.holderGuid && client.announced.size() >= size_t(g_peersBenchRounds + 1)) {
                    return true;
                }
            }
            return false;
        },
        60s);
    if (!announced) {
        setup.error = std::string("the holder did not announce its ") + pair.file + " files";
    }
    return announced;
}

bool peersBenchPrepare(PeersBenchSetup& setup) {
    setup.dir = std::make_unique<QBTestTempDir>();
    struct statvfs fs {};
    if (::statvfs(setup.dir->path().c_str(), &fs) != 0 ||
        uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t((4 * (g_peersBenchRounds + 1) + 4) * g_peersBenchFileBytes)) {
        setup.error = "less than (4 x (rounds + 1) + 4) times the file size free in the temporary folder";
        return false;
    }
    const std::string root = setup.dir->path() + "/root";
    const std::string conf = setup.dir->path() + "/conf";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(conf);
    ::chmod(setup.dir->path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    ::chmod(conf.c_str(), 0755);
    bool written = QBBenchWritePseudoRandomFile(root + "/ref.bin", g_peersBenchFileBytes, 0x9e3779b97f4a7c15ULL);
    for (int round = PEERS_BENCH_WARM_UP; written && round < g_peersBenchRounds; ++round) {
        const uint64_t salt =
            round == PEERS_BENCH_WARM_UP ? 0x632be59bd9b4e019ULL : uint64_t(round) * 0x9e3779b97f4a7c15ULL;
        written = QBBenchWritePseudoRandomFile(root + peersBenchPath(setup.qbp, round), g_peersBenchFileBytes,
                                               0x2545f4914f6cdd1dULL ^ salt) &&
                  QBBenchWritePseudoRandomFile(root + peersBenchPath(setup.mega, round), g_peersBenchFileBytes,
                                               0x5851f42d4c957f2dULL ^ salt);
    }
    if (!written) {
        setup.error = "could not write the origin's files";
        return false;
    }
    // The peers' files turn slow once the flag exists; ref.bin never does.
    std::ofstream(conf + "/throttle.conf") << "set $peers_bench_rate 0;\nif (-f \"" << conf
                                           << "/slow\") {\n    set $peers_bench_rate 64k;\n}\n"
                                           << "if ($uri = /ref.bin) {\n    set $peers_bench_rate 0;\n}\n"
                                           << "limit_rate $peers_bench_rate;\n";
    QBTestNginx::Options nginxOptions;
    nginxOptions.integrityHashBlockSize = PEERS_BENCH_HASH_BLOCK;
    nginxOptions.scriptLimit = std::chrono::minutes(15);
    nginxOptions.serverIncludes.push_back(conf + "/throttle.conf");
    setup.nginx = std::make_unique<QBTestNginx>(root, nginxOptions);
    if (!setup.nginx->started()) {
        setup.error = "nginx did not start: " + setup.nginx->error();
        return false;
    }
    setup.check = std::make_unique<qbtest::FakeFirewallCheck>();
    setup.stun = std::make_unique<qbtest::FakeStunServers>();
    if (!setup.check->ok() || !setup.stun->ok()) {
        setup.error = "the fake reachability check or NAT-discovery servers did not start";
        return false;
    }
    if (!peersBenchStartPair(setup.qbp, false, setup) || !peersBenchStartPair(setup.mega, true, setup)) {
        return false;
    }
    if (!peersBenchHolderDownloads(setup.qbp, setup) || !peersBenchHolderDownloads(setup.mega, setup)) {
        return false;
    }
    std::ofstream(conf + "/slow") << "";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* mibText = std::getenv("PEERS_BENCH_MIB");
    if (mibText != nullptr && std::atoi(mibText) > 0) {
        g_peersBenchFileBytes = int64_t{std::atoi(mibText)} << 20;
    }
    const char* limitText = std::getenv("PEERS_BENCH_LIMIT_S");
    if (limitText != nullptr && std::atoi(limitText) > 0) {
        g_peersBenchLimit = std::chrono::seconds(std::atoi(limitText));
    }
    const char* roundsText = std::getenv("PEERS_BENCH_ROUNDS");
    g_peersBenchRounds = std::max(roundsText != nullptr ? std::atoi(roundsText) : 3, 1);
    const int rounds = g_peersBenchRounds;
    PeersBenchSetup setup;
    if (!peersBenchPrepare(setup)) {
        std::fprintf(stderr, "%s; nothing measured\n", setup.error.c_str());
        return 1;
    }
    g_peersBench = &setup;
    // One untimed download of each form first: no round holds a seeker's first download after
    // start-up.
    for (int k = 0; k < FORM_COUNT; ++k) {
        const auto form = static_cast<PeersBenchForm>(k);
        const PeersBenchDownload download = peersBenchDownload(form, PEERS_BENCH_WARM_UP);
        std::printf("warm-up %-6s: %7.1f MB/s, %.3f s CPU per GiB (seeker), %.0f %% from the peer%s\n",
                    PEERS_BENCH_FORM_NAMES[form],
                    download.seconds > 0 ? double(download.progress) / download.seconds / 1e6 : 0.0,
                    download.cpuPerGiB, 100 * download.peerShare, download.complete ? "" : " (incomplete)");
    }
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < FORM_COUNT; ++k) {
            const auto form = static_cast<PeersBenchForm>((round + k) % FORM_COUNT);
            benchmark::RegisterBenchmark(
                (std::string(PEERS_BENCH_FORM_NAMES[form]) + "/round:" + std::to_string(round)).c_str(),
                [form, round](benchmark::State& state) { peersBenchFetch(state, form, round); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (size_t form = 0; form < FORM_COUNT; ++form) {
        const QBBenchSpread rate = QBBenchSpreadOf(g_peersBenchRates[form]);
        const QBBenchSpread cpu = QBBenchSpreadOf(g_peersBenchCpuPerGiB[form]);
        std::printf("%-6s: %7.1f MB/s (spread %.1f-%.1f), %.3f s CPU per GiB (seeker; spread %.3f-%.3f), %.0f %% "
                    "from the peer (medians over %zu rounds)\n",
                    PEERS_BENCH_FORM_NAMES[form], rate.median / 1e6, rate.min / 1e6, rate.max / 1e6, cpu.median,
                    cpu.min, cpu.max, 100 * QBBenchMedian(g_peersBenchPeerShare[form]), rate.count);
    }
    const QBBenchSpread qbp = QBBenchSpreadOf(QBBenchRoundRatios(g_peersBenchRates[FORM_QBP], g_peersBenchRates[FORM_NGINX]));
    const QBBenchSpread fennic =
        QBBenchSpreadOf(QBBenchRoundRatios(g_peersBenchRates[FORM_FENNIC], g_peersBenchRates[FORM_QBP]));
    std::printf("Qbp / Nginx:  %.3f (spread %.3f-%.3f over %zu rounds; goal >= 0.7)\n", qbp.median, qbp.min, qbp.max,
                qbp.count);
    std::printf("Fennic / Qbp: %.3f (spread %.3f-%.3f over %zu rounds; goal >= 0.5)\n", fennic.median, fennic.min,
                fennic.max, fennic.count);
    const char* logs = std::getenv("PEERS_BENCH_LOGS");
    if (logs != nullptr && *logs != 0) {
        std::filesystem::create_directories(logs);
        for (PeersBenchPair* pair : {&setup.qbp, &setup.mega}) {
            std::ofstream(std::string(logs) + "/holder-" + pair->holderGuid + ".log") << pair->holder->log();
            std::ofstream(std::string(logs) + "/seeker-" + pair->seekerGuid + ".log") << pair->seeker->log();
        }
    }
    int status = 0;
    for (PeersBenchPair* pair : {&setup.qbp, &setup.mega}) {
        for (qbtest::Service* service : {pair->seeker.get(), pair->holder.get()}) {
            status |= service->stop() == 0 ? 0 : 1;
        }
    }
    return status;
}
