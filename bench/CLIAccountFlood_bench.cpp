// One ordinary account's flood of downloads to paths of its own, against the whole service with
// its watchdog on (DisableAutoShutdown false). nginx on 127.0.0.1 serves --downloads distinct
// 4 KiB files; the account daemon, with a folder of its own, sends on one keep-alive connection a
// downloadFile call with a path in that folder for each of them (a challenge each), writes every
// token into its file, and sends the calls again; with --rounds=N it does so again for the
// downloads not accepted yet, up to N rounds or until a round accepts nothing. Meanwhile root pings the
// service every 100 ms on a connection of its own each. Once a second the benchmark samples the service
// host's CPU share of that second and its resident size (VmRSS). It prints what the answers of both rounds
// were, the service's CPU share (median and largest of the samples) and its largest resident size, the pings
// answered and their latency (median, largest), the watchdog's lines of the log ("CPU use is", "memory use
// is") and whether the service was still up when the benchmark ended it.
//
//   CLIAccountFlood_bench [--downloads=N] [--rounds=N] [--watch=S] [--ini=TEXT]
//   (defaults 10000, 1 round and 60 seconds of watching after the last call; --ini adds client.ini lines,
//   "Key=value" separated by ";")
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QBBenchSpread.h"
#include "QBJson.h"
#include "QBTestAsUser.h"
#include "QBTestChallenge.h"
#include "QBTestHttpConnection.h"
#include "QBTestJson.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 4096;
constexpr const char* kFlooder = "daemon";

// The service host's CPU time (user + system) in clock ticks and its resident size in bytes, read
// from /proc; false when the process is gone.
bool accountFloodSample(pid_t pid, unsigned long long& ticks, long long& residentBytes) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            user = std::strtoull(field.c_str(), nullptr, 10);
        } else if (index == 15) {
            system = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    ticks = user + system;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    residentBytes = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            residentBytes = std::atoll(line.c_str() + 6) * 1024;
        }
    }
    return true;
}

// Whether the service host still runs (a child that ended stays a zombie until it is waited for).
bool accountFloodAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The answer's member for the URL as text ("null", the text, or "?" when there is none).
std::string accountFloodMember(const std::string& body, const std::string& url) {
    std::unique_ptr<QBJsonData> value = qbtest::parse(body);
    const QBJsonObject* object = value ? value->asObject() : nullptr;
    const QBJsonData* member = object != nullptr ? object->get(url) : nullptr;
    if (member == nullptr) {
        return body.empty() ? "(no answer)" : "?";
    }
    if (member->isString()) {
        return member->asString()->getValue();
    }
    return "null";
}

// What a round's answers were: each text (a challenge counted as "Challenge:...") and how often.
void accountFloodPrintAnswers(const char* round, const std::map<std::string, size_t>& answers) {
    std::printf("%s:\n", round);
    for (const auto& [text, count] : answers) {
        std::printf("  %6zu  %s\n", count, text.c_str());
    }
}

struct Options {
    size_t downloads = 10000;
    int watchSeconds = 60;
    int rounds = 1;
    std::string ini;
};

Options accountFloodOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--downloads=", 0) == 0) {
            options.downloads = std::strtoull(argument.c_str() + 12, nullptr, 10);
        } else if (argument.rfind("--rounds=", 0) == 0) {
            options.rounds = std::max(1, std::atoi(argument.c_str() + 9));
        } else if (argument.rfind("--watch=", 0) == 0) {
            options.watchSeconds = std::atoi(argument.c_str() + 8);
        } else if (argument.rfind("--ini=", 0) == 0) {
            std::string lines = argument.substr(6);
            std::replace(lines.begin(), lines.end(), ';', '\n');
            std::string ini;
            std::istringstream each(lines);
            std::string line;
            while (std::getline(each, line)) {
                ini += line + "\r\n";
            }
            options.ini = ini;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = accountFloodOptions(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "CLIAccountFlood_bench: needs root (it calls as the account %s)\n", kFlooder);
        return 1;
    }
    // The origin's files: one file of 4 KiB under a name of its own for each download.
    QBTestReachableDir origin(0755);
    QBTestReachableDir home(0755);
    if (!origin.ready() || !home.ready()) {
        std::fprintf(stderr, "CLIAccountFlood_bench: no folders\n");
        return 1;
    }
    const std::string content(kFileBytes, 'x');
    { std::ofstream(origin.path() + "/one.bin", std::ios::binary) << content; }
    for (size_t i = 0; i < options.downloads; ++i) {
        const std::string name = origin.path() + "/f" + std::to_string(i) + ".bin";
        if (::link((origin.path() + "/one.bin").c_str(), name.c_str()) != 0) {
            std::fprintf(stderr, "CLIAccountFlood_bench: cannot link %s\n", name.c_str());
            return 1;
        }
    }
    QBTestNginx::Options nginxOptions;
    nginxOptions.workers = 2;
    QBTestNginx nginx(origin.path(), nginxOptions);
    if (!nginx.started()) {
        std::fprintf(stderr, "CLIAccountFlood_bench: nginx: %s\n", nginx.error().c_str());
        return 1;
    }
    const std::string folder = home.path() + "/own-" + kFlooder;
    if (!qbtest::makeFolderFor(kFlooder, folder, 0755)) {
        std::fprintf(stderr, "CLIAccountFlood_bench: no folder for %s\n", kFlooder);
        return 1;
    }

    qbtest::Service::Options serviceOptions;
    serviceOptions.disableAutoShutdown = false;
    serviceOptions.reachableByEveryAccount = true;
    serviceOptions.extraIni = options.ini;
    qbtest::Service service(serviceOptions);
    service.setCallingAccount("root");
    if (!service.start()) {
        std::fprintf(stderr, "CLIAccountFlood_bench: the service did not start%s\n",
                     service.diagnostics().c_str());
        return 1;
    }
    const pid_t host = service.hostPid();
    const uint16_t port = service.machine().apiPort();

    // The samples and the pings, on threads of their own until the end.
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<double> cpuShares;
    std::vector<double> residentMiB;
    std::vector<double> pingMs;
    size_t pingsFailed = 0;
    std::thread sampler([&] {
        const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
        unsigned long long lastTicks = 0;
        long long resident = 0;
        Clock::time_point last = Clock::now();
        accountFloodSample(host, lastTicks, resident);
        while (!done) {
            std::this_thread::sleep_for(1s);
            unsigned long long ticks = 0;
            if (!accountFloodSample(host, ticks, resident)) {
                break;
            }
            const Clock::time_point now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            const std::lock_guard<std::mutex> guard(lock);
            cpuShares.push_back(100.0 * static_cast<double>(ticks - lastTicks) / ticksPerSecond / seconds);
            residentMiB.push_back(static_cast<double>(resident) / 1048576.0);
            lastTicks = ticks;
            last = now;
        }
    });
    std::thread pinger([&] {
        while (!done) {
            const Clock::time_point start = Clock::now();
            qbtest::HttpConnection connection(port, "root");
            const qbtest::HttpConnection::Response answer = connection.exchange(
                "GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            {
                const std::lock_guard<std::mutex> guard(lock);
                if (answer.complete && answer.body.find("pong") != std::string::npos) {
                    pingMs.push_back(ms);
                } else {
                    ++pingsFailed;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // The flood: every call on one keep-alive connection of the account's.
    qbtest::HttpConnection connection(port, kFlooder);
    std::vector<std::string> urls;
    std::vector<std::string> paths;
    std::vector<std::string> tokens(options.downloads);
    for (size_t i = 0; i < options.downloads; ++i) {
        urls.push_back(nginx.url("/f" + std::to_string(i) + ".bin"));
        paths.push_back(folder + "/f" + std::to_string(i) + ".bin");
    }
    auto call = [&](size_t i) {
        const std::string request = "GET /api?function=downloadFile&cid=0&apiversion=capi_1.7.1&url=" +
                                    qbtest::Service::encode(urls[i]) +
                                    "&path=" + qbtest::Service::encode(paths[i]) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        return accountFloodMember(connection.exchange(request, 30000).body, urls[i]);
    };
    const Clock::time_point floodStart = Clock::now();
    // A round asks every download not accepted yet, writes the tokens of its challenges and asks
    // those again; the rounds go on (--rounds) while one accepts anything.
    std::vector<bool> accepted(options.downloads, false);
    std::vector<std::map<std::string, size_t>> firstAnswers;
    std::vector<std::map<std::string, size_t>> secondAnswers;
    double firstSeconds = 0;
    for (int round = 0; round < options.rounds; ++round) {
        std::map<std::string, size_t>& first = firstAnswers.emplace_back();
        for (size_t i = 0; i < options.downloads; ++i) {
            tokens[i].clear();
            if (accepted[i]) {
                continue;
            }
            const std::string answer = call(i);
            if (qbtest::isChallenge(answer)) {
                tokens[i] = qbtest::tokenOf(answer);
                ++first["Challenge:..."];
            } else {
                ++first[answer];
            }
        }
        if (round == 0) {
            firstSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
        }
        qbtest::runAsUser(kFlooder, [&] {
            for (size_t i = 0; i < options.downloads; ++i) {
                if (!tokens[i].empty()) {
                    std::ofstream(paths[i], std::ios::binary | std::ios::trunc) << tokens[i];
                }
            }
            return true;
        });
        std::map<std::string, size_t>& second = secondAnswers.emplace_back();
        size_t acceptedNow = 0;
        for (size_t i = 0; i < options.downloads; ++i) {
            if (!tokens[i].empty()) {
                const std::string answer = call(i);
                ++second[qbtest::isChallenge(answer) ? "Challenge:..." : answer];
                accepted[i] = answer == "null";
                acceptedNow += accepted[i] ? 1 : 0;
            }
        }
        if (acceptedNow == 0) {
            break;
        }
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    for (int second = 0; second < options.watchSeconds && accountFloodAlive(host); ++second) {
        std::this_thread::sleep_for(1s);
    }
    done = true;
    pinger.join();
    sampler.join();
    const bool up = accountFloodAlive(host) && qbtest::HttpConnection(port, "root").connected();

    std::printf("downloads asked: %zu; first calls %.1f s, every round %.1f s\n", options.downloads,
                firstSeconds, floodSeconds);
    for (size_t round = 0; round < firstAnswers.size(); ++round) {
        const std::string name = "round " + std::to_string(round + 1);
        accountFloodPrintAnswers((name + ", the calls").c_str(), firstAnswers[round]);
        accountFloodPrintAnswers((name + ", asked again after the tokens").c_str(), secondAnswers[round]);
    }
    std::printf("downloads accepted: %zu\n",
                static_cast<size_t>(std::count(accepted.begin(), accepted.end(), true)));
    const QBBenchSpread cpu = QBBenchSpreadOf(cpuShares);
    const QBBenchSpread resident = QBBenchSpreadOf(residentMiB);
    const QBBenchSpread ping = QBBenchSpreadOf(pingMs);
    std::printf("service CPU share per second: median %.0f %%, range %.0f-%.0f %% (%zu samples)\n",
                cpu.median, cpu.min, cpu.max, cpu.count);
    std::printf("service resident size: median %.1f MiB, range %.1f-%.1f MiB\n", resident.median,
                resident.min, resident.max);
    std::printf("root's pings: %zu answered, %zu failed; latency median %.1f ms, largest %.1f ms\n",
                ping.count, pingsFailed, ping.median, ping.max);
    std::printf("CPU share per second, in order:");
    for (size_t i = 0; i < cpuShares.size(); ++i) {
        std::printf("%s%.0f", i % 20 == 0 ? "\n  " : " ", cpuShares[i]);
    }
    std::printf("\nresident MiB per second, in order:");
    for (size_t i = 0; i < residentMiB.size(); ++i) {
        std::printf("%s%.0f", i % 20 == 0 ? "\n  " : " ", residentMiB[i]);
    }
    std::printf("\n");
    const std::string log = service.log();
    std::istringstream lines(log);
    std::string line;
    std::printf("the watchdog's lines of the log:\n");
    while (std::getline(lines, line)) {
        if (line.find("CPU use is") != std::string::npos || line.find("emory use is") != std::string::npos ||
            line.find("UNCLEAN SHUTDOWN") != std::string::npos) {
            std::printf("  %s\n", line.c_str());
        }
    }
    std::printf("the service %s\n", up ? "is up" : "ended");
    if (up) {
        service.stop();
    }
    return 0;
}
