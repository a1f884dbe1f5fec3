// What the integrity data of running downloads costs the whole service when every account is at
// its bounds: the desktop user (nobody) and --accounts ordinary accounts (default daemon, bin, sys
// and games: four, whose bounds together fill MaxStateBytesOfOtherAccounts) each ask for as many
// downloads as may run at once (MaxRunningDownloadsPerAccount), cache downloads of files of their
// own, from an origin of the content network (nginx on 127.0.0.1 with its integrity headers) that
// names the smallest hash block the service takes (1 KiB: hash blocks are whole multiples of 1024
// bytes). Each file is as large as its account's room lets its integrity data be: the account's
// state bound (MaxStateBytesOfDesktopUser, MaxStateBytesPerAccount) less what its records weigh,
// shared among its running downloads and weighed with CLIAccountBounds::integrityWeight, so that
// every download keeps its integrity checker (none goes to a single GET) and verifies as it
// downloads. The same downloads from an origin that names 1 MiB hash blocks, the ordinary case,
// are measured beside them.
//
// The service runs with default client.ini bounds and its watchdog on (DisableAutoShutdown
// false); every call comes from a socket of the account it is made for. For each hash-block size,
// round after round (QB_BENCH_ROUNDS, default 3; the sizes in turns, the first one alternating),
// a new service: the calls, then --window seconds (default 30) in which the service host's
// resident size (VmRSS) is sampled every 250 ms while the downloads run (nginx's limit_rate
// --rate per connection on their data, default 32k, keeps them running), then its peak (VmHWM), what became of
// each download (running, COMPLETE, stopped) and the bytes they received, how many of the records
// saved at the service's stop hold a hash-block size (their integrity data kept, no single GET)
// and a map of verified hash blocks with any set, the log's lines of downloads sent to a single
// GET ("downloading with a single GET request") and the watchdog's ("Memory use is", a warning
// past 40 MiB; "Aborting because memory use is", its end past 100 MiB; "CPU use is"), the last of
// them printed. It prints the median and the range (min-max) of each figure over the rounds, the
// sizes side by side.
//
// Data that comes slowly for the whole window is the worst case of the charge: the rate holds back
// the downloads' data only, never the integrity source's requests for the hash blocks' digests
// (one byte each, "X-Ovrane-Get-Integrity-Data: integrity"; at a low rate their response heads
// alone would take seconds each), so that the checker learns every digest at once and keeps it
// until the bytes of its hash block come. --rate=slow takes the rate per connection at which even
// kSlowConnections connections bring a download less than a tenth of its file within the window,
// but at least kSlowestRate: below some 2 KiB a second per connection the engine's passes come so
// seldom that the digests come slowly too (some 100 a second in all at 358 bytes a second, against
// thousands at 2 KiB). The figures settle once the service learnt every digest (minutes).
// With --builds=NAME=DIR,... each round measures the services of several builds one after the
// other ("this" for this build's, a build folder of this checkout's project for another: the
// version before a change), from the same origins and files, and prints each build's figures.
//
//   CLIIntegrityAtBounds_bench [--accounts=NAME,NAME] [--window=S] [--rate=RATE|0|slow]
//                              [--block-sizes=1024,1048576] [--no-watchdog] [--pause=S]
//                              [--builds=NAME=DIR,NAME=this]
//   (--rate=0: no limit; --no-watchdog: DisableAutoShutdown, which turns off the watchdog's end
//   for CPU use only: past 100 MiB the service ends whatever the setting, and a round whose service
//   ended still gives the resident sizes sampled until then; --pause=S: S seconds between the
//   service's start, whose process id it prints, and the calls, the time to attach a heap profiler
//   to it that then sees every download's allocations)
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIConfig.h"
#include "QBBenchSpread.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBTestCallingAs.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDesktopUser = "nobody";
// What each of a download's record texts that weigh is taken to be at most, beyond its URL (its
// name, the service's texts beyond what the base covers): the room left for the integrity data is
// reckoned with it, so that no download's integrity data is refused for a few bytes.
constexpr size_t kRecordTextAllowance = 512;

// --rate=slow: at most a tenth of a download's file over this many connections within the window
// (the engine opens four for a download: three for its data, one for its digests).
constexpr int64_t kSlowConnections = 8;
constexpr int64_t kSlowShare = 10;
constexpr int64_t kSlowestRate = 2048;

// VmRSS or VmHWM of the process, MiB (0 when it is gone).
double atBoundsResidentMiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return static_cast<double>(std::atoll(line.c_str() + std::strlen(field))) / 1024.0;
        }
    }
    return 0;
}

size_t atBoundsCount(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

// An account of the run: its name, whether it is the desktop user, the size of its downloads'
// files (the largest whose integrity data in hash blocks of the smallest size fits its share of
// the account's room) and what that integrity data weighs.
struct AtBoundsAccount {
    std::string name;
    bool desktop = false;
    int64_t fileBytes = 0;
    int64_t integrityBytes = 0;  // of one download, in the smallest hash blocks
};

// The largest file whose integrity data in hash blocks of that size weighs at most the share: a
// whole number of hash blocks.
int64_t atBoundsFileBytes(int64_t share, int64_t hashBlockSize) {
    int64_t low = 0;
    int64_t high = share;  // a hash block weighs more than a byte of room
    while (low < high) {
        const int64_t blocks = (low + high + 1) / 2;
        if (CLIAccountBounds::integrityWeight(blocks * hashBlockSize, hashBlockSize, false) <= share) {
            low = blocks;
        } else {
            high = blocks - 1;
        }
    }
    return low * hashBlockSize;
}

// What one round of one hash-block size measured.
struct AtBoundsRound {
    double largestMiB = 0;  // the largest VmRSS sample of the window
    double medianMiB = 0;   // the median of the window's samples
    double peakMiB = 0;     // VmHWM at the end of the window
    size_t accepted = 0;
    size_t running = 0;  // still downloading at the end of the window
    size_t complete = 0;
    size_t stopped = 0;  // neither (an error, PAUSED, unknown)
    double receivedMiB = 0;
    // Of the saved records once the service stopped: the downloads that kept their integrity data
    // (a hash-block size, not a single GET) and those of them with verified hash blocks.
    size_t withIntegrity = 0;
    size_t verifying = 0;
    size_t singleGet = 0;      // the log's lines of downloads sent to a single GET
    size_t watchdogLines = 0;  // "Memory use is" (and "... memory use is"), "CPU use is"
    std::string lastWatchdogLine;
    bool ended = false;        // did not start, or ended before the window's end
};

struct AtBoundsFigures {
    std::vector<double> largestMiB, medianMiB, peakMiB, receivedMiB, running, complete, stopped, withIntegrity,
        verifying;
    size_t accepted = 0, asked = 0, singleGet = 0, watchdogLines = 0, ended = 0;
    std::map<std::string, size_t> refusals;  // the answers other than "null", all rounds
    std::vector<std::string> watchdogTexts;  // the last watchdog line of each round that had one
};

void atBoundsPrint(const char* name, const std::vector<double>& values, const char* unit) {
    if (values.empty()) {
        return;
    }
    const QBBenchSpread spread = QBBenchSpreadOf(values);
    std::printf("  %-44s median %8.1f %s, range %.1f-%.1f (%zu rounds)\n", name, spread.median, unit, spread.min,
                spread.max, spread.count);
}

struct AtBoundsOptions {
    std::vector<std::string> others = {"daemon", "bin", "sys", "games"};
    int windowSeconds = 30;
    std::string rate = "32k";
    std::vector<int64_t> blockSizes = {1024, 1 << 20};
    bool watchdog = true;
    int pauseSeconds = 0;
    // The builds whose services are measured, each round: {name, folder} ("": this build's).
    std::vector<std::pair<std::string, std::string>> builds = {{"this", ""}};
};

AtBoundsOptions atBoundsOptions(int argc, char** argv) {
    AtBoundsOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto list = [](const std::string& text) {
            std::vector<std::string> items;
            std::istringstream each(text);
            std::string item;
            while (std::getline(each, item, ',')) {
                if (!item.empty()) {
                    items.push_back(item);
                }
            }
            return items;
        };
        if (argument.rfind("--accounts=", 0) == 0) {
            options.others = list(argument.substr(11));
        } else if (argument.rfind("--window=", 0) == 0) {
            options.windowSeconds = std::max(1, std::atoi(argument.c_str() + 9));
        } else if (argument.rfind("--rate=", 0) == 0) {
            options.rate = argument.substr(7);
        } else if (argument.rfind("--block-sizes=", 0) == 0) {
            options.blockSizes.clear();
            for (const std::string& size : list(argument.substr(14))) {
                options.blockSizes.push_back(std::strtoll(size.c_str(), nullptr, 10));
            }
        } else if (argument.rfind("--pause=", 0) == 0) {
            options.pauseSeconds = std::max(0, std::atoi(argument.c_str() + 8));
        } else if (argument.rfind("--builds=", 0) == 0) {
            options.builds.clear();
            for (const std::string& build : list(argument.substr(9))) {
                const size_t equals = build.find('=');
                const std::string dir = equals == std::string::npos ? "this" : build.substr(equals + 1);
                options.builds.emplace_back(build.substr(0, equals), dir == "this" ? std::string() : dir);
            }
        } else if (argument == "--no-watchdog") {
            options.watchdog = false;
        } else {
            std::fprintf(stderr, "CLIIntegrityAtBounds_bench: unknown argument %s\n", argument.c_str());
            std::exit(2);
        }
    }
    return options;
}

// The URL path of the account's download numbered n.
std::string atBoundsName(const AtBoundsAccount& account, int64_t n) {
    return "/" + account.name + "-" + std::to_string(n) + ".bin";
}

// One round of one hash-block size: a new service, every account's calls, the window.
AtBoundsRound atBoundsRound(const AtBoundsOptions& options, const std::string& build,
                            const std::vector<AtBoundsAccount>& accounts, int64_t running, const QBTestNginx& origin,
                            std::map<std::string, size_t>& refusals) {
    AtBoundsRound out;
    qbtest::Service::Options serviceOptions;
    serviceOptions.disableAutoShutdown = !options.watchdog;
    serviceOptions.reachableByEveryAccount = true;
    serviceOptions.build = build;
    qbtest::Service service(serviceOptions);
    service.machine().setEnvironment("QB_DESKTOP_USER", kDesktopUser);
    if (!service.start()) {
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: no service%s\n", service.diagnostics().c_str());
        out.ended = true;
        return out;
    }
    const pid_t host = service.hostPid();
    if (options.pauseSeconds > 0) {
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: the service's process is %d; the calls in %d s\n",
                     static_cast<int>(host), options.pauseSeconds);
        std::this_thread::sleep_for(std::chrono::seconds(options.pauseSeconds));
    }
    // The calls in turns, one of each account after the other, so that every account's downloads
    // start together.
    for (int64_t n = 0; n < running; ++n) {
        for (const AtBoundsAccount& account : accounts) {
            const qbtest::CallingAs as(service, account.name);
            const std::string answer = service.downloadFile(origin.url(atBoundsName(account, n)));
            if (answer == "null") {
                ++out.accepted;
            } else {
                ++refusals[account.name + ": " + answer];
            }
        }
    }
    std::vector<double> samples;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(options.windowSeconds);
    while (Clock::now() < end) {
        const double resident = atBoundsResidentMiB(host, "VmRSS:");
        if (resident <= 0) {
            break;
        }
        samples.push_back(resident);
        std::this_thread::sleep_for(250ms);
    }
    out.largestMiB = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    out.medianMiB = QBBenchMedian(samples);
    out.peakMiB = atBoundsResidentMiB(host, "VmHWM:");
    int64_t received = 0;
    for (const AtBoundsAccount& account : accounts) {
        const qbtest::CallingAs as(service, account.name);
        for (int64_t n = 0; n < running; ++n) {
            std::map<std::string, std::string> attributes = service.fileAttributes(origin.url(atBoundsName(account, n)));
            const std::string status = attributes["status"];
            if (status == "DOWNLOADING") {
                ++out.running;
            } else if (status == "COMPLETE") {
                ++out.complete;
            } else {
                ++out.stopped;
            }
            received += std::atoll(attributes["progress"].c_str());
        }
    }
    out.receivedMiB = static_cast<double>(received) / 1048576.0;
    const std::string log = service.log();
    out.singleGet = atBoundsCount(log, "downloading with a single GET request");
    // "Memory use is" warns, "Aborting because memory use is" ends it.
    out.watchdogLines = atBoundsCount(log, "emory use is") + atBoundsCount(log, "CPU use is");
    for (const char* line : {"CPU use is", "emory use is"}) {
        const size_t at = log.rfind(line);
        if (at != std::string::npos) {
            const size_t begin = log.rfind('\n', at);
            const size_t end = log.find('\n', at);
            out.lastWatchdogLine = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                              (end == std::string::npos ? log.size() : end) - (begin + 1));
        }
    }
    if (service.api("function=ping").find("pong") == std::string::npos) {
        out.ended = true;
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: the service ended%s\n", service.diagnostics(600).c_str());
    }
    service.stop();
    for (const AtBoundsAccount& account : accounts) {
        for (int64_t n = 0; n < running; ++n) {
            const std::unique_ptr<QBJsonObject> record = service.storedRecord(origin.url(atBoundsName(account, n)));
            if (!record || !CLIAccountBounds::hasIntegrityWeight(*record)) {
                continue;
            }
            ++out.withIntegrity;
            const QBJsonData* mask = record->get("verifiedBitmask");
            if (mask != nullptr && mask->isString() &&
                mask->asString()->getValue().find_first_not_of("A=") != std::string::npos) {
                ++out.verifying;
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const AtBoundsOptions options = atBoundsOptions(argc, argv);
    const char* roundsText = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: needs root (it calls as the accounts it models)\n");
        return 1;
    }
    if (options.blockSizes.empty() || options.blockSizes.front() <= 0) {
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: no hash-block size to measure\n");
        return 2;
    }
    QBJsonLockingData configuration;  // client.ini's defaults, as the measured services have them
    CLIConfig::setDefaults(configuration);
    const int64_t running = CLIAccountBounds::maxRunning(configuration);
    const int64_t smallest = options.blockSizes.front();

    // Each account's share of its room: its state bound less its downloads' records (their URLs
    // and a generous allowance for their other texts), among its running downloads; the others
    // together within MaxStateBytesOfOtherAccounts as well.
    std::vector<AtBoundsAccount> accounts;
    std::vector<std::string> names = options.others;
    names.insert(names.begin(), kDesktopUser);
    const int64_t togetherShare = CLIAccountBounds::maxStateBytesOfOthers(configuration) /
                                  std::max<int64_t>(1, static_cast<int64_t>(options.others.size()));
    for (const std::string& name : names) {
        const struct passwd* entry = ::getpwnam(name.c_str());
        if (entry == nullptr || entry->pw_uid == 0) {
            std::fprintf(stderr, "CLIIntegrityAtBounds_bench: no account %s (other than root)\n", name.c_str());
            return 1;
        }
        AtBoundsAccount account;
        account.name = name;
        account.desktop = name == kDesktopUser;
        int64_t room = CLIAccountBounds::maxStateBytes(configuration, account.desktop);
        if (!account.desktop) {
            room = std::min(room, togetherShare);
        }
        const size_t urlBytes = std::string("http://127.0.0.1:65535").size() + atBoundsName(account, running).size();
        room -= running * CLIAccountBounds::recordWeight(2 * urlBytes + kRecordTextAllowance);
        account.fileBytes = atBoundsFileBytes(std::max<int64_t>(0, room / running), smallest);
        account.integrityBytes = CLIAccountBounds::integrityWeight(account.fileBytes, smallest, false);
        accounts.push_back(std::move(account));
    }

    // The files grow with the smallest hash-block size (about 50 GB for the desktop user's with
    // 1 MiB hash blocks): a run whose files would take more than half the free space of /tmp,
    // where they are made, is refused before anything is written.
    int64_t filesBytes = 0;
    for (const AtBoundsAccount& account : accounts) {
        filesBytes += account.fileBytes;
    }
    struct statvfs tmpSpace {};
    if (::statvfs("/tmp", &tmpSpace) != 0 ||
        filesBytes > static_cast<int64_t>(tmpSpace.f_bavail * tmpSpace.f_frsize / 2)) {
        std::fprintf(stderr,
                     "CLIIntegrityAtBounds_bench: the origin files would take %lld bytes, more than half the "
                     "free space of /tmp (the smallest hash-block size, %lld, sets them)\n",
                     static_cast<long long>(filesBytes), static_cast<long long>(smallest));
        return 1;
    }

    // The origins' folders: each account's downloads are links of one file of its size, under
    // names of their own; an origin for each hash-block size serves links of the same files.
    QBTestReachableDir files(0755);
    if (!files.ready()) {
        std::fprintf(stderr, "CLIIntegrityAtBounds_bench: no folder\n");
        return 1;
    }
    for (const AtBoundsAccount& account : accounts) {
        const std::string file = files.path() + "/" + account.name + ".data";
        {
            std::ofstream out(file, std::ios::binary);
            std::string chunk(1 << 20, '\0');
            uint64_t state = 0x9e3779b97f4a7c15ULL ^ std::hash<std::string>()(account.name);
            for (int64_t written = 0; written < account.fileBytes;) {
                for (char& byte : chunk) {
                    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                    byte = static_cast<char>(state >> 56);
                }
                const int64_t count = std::min<int64_t>(static_cast<int64_t>(chunk.size()), account.fileBytes - written);
                out.write(chunk.data(), count);
                written += count;
            }
        }
        for (size_t size = 0; size < options.blockSizes.size(); ++size) {
            const std::string folder = files.path() + "/origin" + std::to_string(size);
            ::mkdir(folder.c_str(), 0755);
            for (int64_t n = 0; n < running; ++n) {
                const std::string link = folder + atBoundsName(account, n);
                if (::link(file.c_str(), link.c_str()) != 0) {
                    std::fprintf(stderr, "CLIIntegrityAtBounds_bench: cannot link %s\n", link.c_str());
                    return 1;
                }
            }
        }
    }
    AtBoundsOptions chosen = options;
    if (options.rate == "slow") {
        int64_t smallestFile = INT64_MAX;
        for (const AtBoundsAccount& account : accounts) {
            smallestFile = std::min(smallestFile, account.fileBytes);
        }
        chosen.rate = std::to_string(std::max<int64_t>(
            kSlowestRate, smallestFile / (kSlowShare * kSlowConnections * options.windowSeconds)));
    }
    std::vector<std::unique_ptr<QBTestNginx>> origins;
    for (size_t size = 0; size < options.blockSizes.size(); ++size) {
        QBTestNginx::Options nginxOptions;
        nginxOptions.integrityHashBlockSize = options.blockSizes[size];
        nginxOptions.scriptLimit = std::chrono::minutes(15);
        if (chosen.rate != "0") {
            // The data's rate: the integrity source's requests for digests are never held back.
            nginxOptions.httpLines = "map $http_x_ovrane_get_integrity_data $qb_bench_rate {\n"
                                     "    integrity 0;\n"
                                     "    default " + chosen.rate + ";\n"
                                     "}\n";
            nginxOptions.serverLines = "limit_rate $qb_bench_rate;\n";
        }
        origins.push_back(
            std::make_unique<QBTestNginx>(files.path() + "/origin" + std::to_string(size), nginxOptions));
        if (!origins.back()->started()) {
            std::fprintf(stderr, "CLIIntegrityAtBounds_bench: nginx: %s\n", origins.back()->error().c_str());
            return 1;
        }
    }

    // By size, then build.
    const size_t builds = options.builds.size();
    std::vector<AtBoundsFigures> figures(options.blockSizes.size() * builds);
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < options.blockSizes.size() * builds; ++turn) {
            // The first size and the first build alternate between first and last, so that
            // neither side always runs on a machine the other has just warmed.
            const size_t sizeTurn = turn / builds;
            const size_t buildTurn = turn % builds;
            const size_t size = round % 2 == 0 ? sizeTurn : (sizeTurn + 1) % options.blockSizes.size();
            const size_t build = round % 2 == 0 ? buildTurn : (buildTurn + 1) % builds;
            AtBoundsFigures& out = figures[size * builds + build];
            const AtBoundsRound measured = atBoundsRound(options, options.builds[build].second, accounts, running,
                                                         *origins[size], out.refusals);
            out.asked += static_cast<size_t>(running) * accounts.size();
            out.accepted += measured.accepted;
            out.singleGet += measured.singleGet;
            out.watchdogLines += measured.watchdogLines;
            if (!measured.lastWatchdogLine.empty()) {
                out.watchdogTexts.push_back(measured.lastWatchdogLine);
            }
            if (measured.ended) {
                ++out.ended;
            }
            if (measured.largestMiB <= 0) {
                continue;  // it never ran
            }
            // A round whose service ended still tells how large it was until then.
            out.largestMiB.push_back(measured.largestMiB);
            out.medianMiB.push_back(measured.medianMiB);
            if (measured.peakMiB > 0) {  // 0: the host was gone when it was read
                out.peakMiB.push_back(measured.peakMiB);
            }
            out.receivedMiB.push_back(measured.receivedMiB);
            out.running.push_back(static_cast<double>(measured.running));
            out.complete.push_back(static_cast<double>(measured.complete));
            out.stopped.push_back(static_cast<double>(measured.stopped));
            out.withIntegrity.push_back(static_cast<double>(measured.withIntegrity));
            out.verifying.push_back(static_cast<double>(measured.verifying));
        }
    }

    std::printf("Every account at its bounds (default client.ini): %lld running downloads each, origin rate %s per "
                "connection, a window of %d s\n",
                static_cast<long long>(running), chosen.rate == "0" ? "unlimited" : chosen.rate.c_str(),
                options.windowSeconds);
    int64_t integritySum = 0;
    for (const AtBoundsAccount& account : accounts) {
        std::printf("  %-18s files of %lld bytes (%lld hash blocks of %lld bytes), integrity data weighing %lld "
                    "bytes each, %lld for the account\n",
                    (account.name + (account.desktop ? " (desktop)" : "")).c_str(),
                    static_cast<long long>(account.fileBytes),
                    static_cast<long long>(CLIAccountBounds::hashBlockCount(account.fileBytes, smallest)),
                    static_cast<long long>(smallest), static_cast<long long>(account.integrityBytes),
                    static_cast<long long>(account.integrityBytes * running));
        integritySum += account.integrityBytes * running;
    }
    std::printf("  integrity data of every running download, weighed: %.1f MiB\n",
                static_cast<double>(integritySum) / 1048576.0);
    for (size_t at = 0; at < figures.size(); ++at) {
        const size_t size = at / builds;
        const AtBoundsFigures& out = figures[at];
        const auto& [buildName, buildDir] = options.builds[at % builds];
        std::printf("hash blocks of %lld bytes, %s (%s):\n", static_cast<long long>(options.blockSizes[size]),
                    buildName.c_str(), buildDir.empty() ? "this build" : buildDir.c_str());
        atBoundsPrint("resident size while running, largest", out.largestMiB, "MiB");
        atBoundsPrint("resident size while running, median", out.medianMiB, "MiB");
        atBoundsPrint("peak resident size (VmHWM)", out.peakMiB, "MiB");
        atBoundsPrint("downloads running at the window's end", out.running, "");
        atBoundsPrint("downloads COMPLETE at the window's end", out.complete, "");
        atBoundsPrint("downloads stopped or unknown", out.stopped, "");
        atBoundsPrint("bytes received in all", out.receivedMiB, "MiB");
        atBoundsPrint("saved downloads with integrity data", out.withIntegrity, "");
        atBoundsPrint("... and with verified hash blocks", out.verifying, "");
        std::printf("  downloads accepted: %zu of %zu asked; log lines of a single GET: %zu; watchdog lines: %zu; "
                    "rounds in which the service did not start or ended: %zu\n",
                    out.accepted, out.asked, out.singleGet, out.watchdogLines, out.ended);
        for (const std::string& line : out.watchdogTexts) {
            std::printf("  the watchdog: %s\n", line.c_str());
        }
        for (const auto& [answer, count] : out.refusals) {
            std::printf("  refused %zu times: %s\n", count, answer.c_str());
        }
    }
    return 0;
}
