// wrk as the load of a benchmark against servers on 127.0.0.1: whether the programs are there,
// one run with or without keep-alive (wrk's own report, unchanged) and the figures read back from
// it, rounds of runs against several targets in an order that turns every round (each measured
// run after an untimed warm-up run of its own), the median and spread of the per-round ratios of
// two targets' figures, the number of cores the run was given, and three free consecutive
// loopback ports for the local API. Header-only; one benchmark's thread.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QBBenchSpread.h"
#include "QBNetTcpPort.h"

namespace qbbench {

// The command's output (standard error too when the command says 2>&1) and its exit status.
inline std::string runCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    status = ::pclose(pipe);
    return output;
}

inline bool haveProgram(const char* program) {
    int status = 0;
    runCommand(std::string("command -v ") + program + " >/dev/null 2>&1", status);
    return status == 0;
}

// The number of an argument "<name>N" (name ends with "=") among the arguments (the last one
// given), else the default.
inline int intArgument(int argc, char** argv, const std::string& name, int value) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(name, 0) == 0) {
            value = std::atoi(argument.c_str() + name.size());
        }
    }
    return value;
}

// The seconds of --duration=SECONDS among the arguments (the last one given), else the default.
inline int durationArgument(int argc, char** argv, int seconds = 10) {
    return intArgument(argc, argv, "--duration=", seconds);
}

// The number of cores this process may run on (what taskset or the scheduler's affinity gives
// it), at least 1.
inline int coresGiven() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(CPU_COUNT(&set), 1);
}

// Whether wrk and nginx are there; when not, says that the benchmark is skipped.
inline bool haveWrkAndNginx(const char* benchmark) {
    if (!haveProgram("wrk") || (!haveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx"))) {
        std::printf("%s: needs wrk and nginx (scripts/packages.txt); skipped.\n", benchmark);
        return false;
    }
    return true;
}

// wrk -t<threads> -c<connections> with the latency distribution, for the given seconds; with
// keep-alive ("Connection: keep-alive") or without it ("Connection: close": wrk opens a new
// connection for every request once the server has closed the last one).
inline std::string wrk(const std::string& url, int seconds, bool keepAlive, int threads = 4,
                       int connections = 100) {
    int status = 0;
    const std::string output =
        runCommand("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                       std::to_string(seconds) + "s --latency -H 'Connection: " +
                       (keepAlive ? "keep-alive" : "close") + "' '" + url + "' 2>&1",
                   status);
    return status == 0 ? output : "wrk failed:\n" + output;
}

// The figures of a wrk report: requests per second, and the 50th and 99th percentile of the
// latency in milliseconds, negative when the report lacks them; and the answers that were no
// success (status other than 2xx or 3xx) and the socket errors (connect, read, write, timeout).
struct WrkFigures {
    double requestsPerSec = -1;
    double p50Ms = -1;
    double p99Ms = -1;
    long long errors = 0;
};

// wrk writes latencies as a number and a unit (us, ms, s, m).
inline double wrkMilliseconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        return -1;
    }
    const std::string unit(end);
    if (unit.rfind("us", 0) == 0) {
        return value / 1000;
    }
    if (unit.rfind("ms", 0) == 0) {
        return value;
    }
    if (unit.rfind("s", 0) == 0) {
        return value * 1000;
    }
    if (unit.rfind("m", 0) == 0) {
        return value * 60000;
    }
    return -1;
}

inline WrkFigures wrkFigures(const std::string& report) {
    WrkFigures figures;
    auto after = [&](const std::string& label) {
        const size_t at = report.find(label);
        if (at == std::string::npos) {
            return std::string();
        }
        const size_t start = report.find_first_not_of(' ', at + label.size());
        const size_t end = report.find_first_of(" \n", start);
        return start == std::string::npos ? std::string() : report.substr(start, end - start);
    };
    const std::string rate = after("Requests/sec:");
    if (!rate.empty()) {
        figures.requestsPerSec = std::strtod(rate.c_str(), nullptr);
    }
    const std::string p50 = after(" 50%");
    const std::string p99 = after(" 99%");
    figures.p50Ms = p50.empty() ? -1 : wrkMilliseconds(p50);
    figures.p99Ms = p99.empty() ? -1 : wrkMilliseconds(p99);
    figures.errors = std::atoll(after("Non-2xx or 3xx responses:").c_str());
    const size_t socketErrors = report.find("Socket errors:");
    if (socketErrors != std::string::npos) {
        const std::string line = report.substr(socketErrors, report.find('\n', socketErrors) - socketErrors);
        for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
            const size_t at = line.find(kind);
            if (at != std::string::npos) {
                figures.errors += std::atoll(line.c_str() + at + std::string(kind).size());
            }
        }
    }
    return figures;
}

// How a target is loaded: the measured run's and the warm-up run's seconds, keep-alive or
// not, and wrk's threads and connections.
struct WrkLoad {
    int seconds = 5;
    int warmUpSeconds = 2;
    bool keepAlive = true;
    int threads = 2;
    int connections = 100;
};

// One measured wrk run against the URL after an untimed warm-up run of the same load; the
// measured run's report is printed under the heading.
inline WrkFigures wrkMeasure(const std::string& heading, const std::string& url, const WrkLoad& load) {
    if (load.warmUpSeconds > 0) {
        wrk(url, load.warmUpSeconds, load.keepAlive, load.threads, load.connections);
    }
    const std::string report = wrk(url, load.seconds, load.keepAlive, load.threads, load.connections);
    std::printf("== %s: %s (%s, %d s after %d s warm-up)\n%s\n", heading.c_str(), url.c_str(),
                load.keepAlive ? "keep-alive" : "no keep-alive", load.seconds, load.warmUpSeconds, report.c_str());
    std::fflush(stdout);
    return wrkFigures(report);
}

// Rounds in which every target is measured once, in an order that turns every round (round r
// starts with target r mod count), so that none always runs first or last; measure(target,
// round) gives a run's figures. The figures by target and round.
inline std::vector<std::vector<WrkFigures>> wrkRotated(size_t targets, int rounds,
                                                       const std::function<WrkFigures(size_t, int)>& measure) {
    std::vector<std::vector<WrkFigures>> figures(targets, std::vector<WrkFigures>(size_t(std::max(rounds, 0))));
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < targets; ++k) {
            const size_t target = (size_t(round) + k) % targets;
            figures[target][size_t(round)] = measure(target, round);
        }
    }
    return figures;
}

// A figure of every round (NaN where a round has none: the report lacked it).
inline std::vector<double> wrkRates(const std::vector<WrkFigures>& rounds) {
    std::vector<double> values;
    for (const WrkFigures& f : rounds) {
        values.push_back(f.requestsPerSec > 0 ? f.requestsPerSec : std::nan(""));
    }
    return values;
}

inline std::vector<double> wrkP99s(const std::vector<WrkFigures>& rounds) {
    std::vector<double> values;
    for (const WrkFigures& f : rounds) {
        values.push_back(f.p99Ms > 0 ? f.p99Ms : std::nan(""));
    }
    return values;
}

// Prints both targets' requests per second, p99 latency and failed requests (medians and
// spreads over the rounds), and the median and spread of the per-round ratios of a's requests
// per second and p99 to b's.
inline void wrkPrintComparison(const std::string& a, const std::vector<WrkFigures>& aRounds, const std::string& b,
                               const std::vector<WrkFigures>& bRounds, const char* rateGoal, const char* p99Goal) {
    for (const auto* side : {&aRounds, &bRounds}) {
        const QBBenchSpread rate = QBBenchSpreadOf(QBBenchFigures(wrkRates(*side)));
        const QBBenchSpread p99 = QBBenchSpreadOf(QBBenchFigures(wrkP99s(*side)));
        long long errors = 0;
        for (const WrkFigures& f : *side) {
            errors += f.errors;
        }
        std::printf("  %s: %.0f requests/s (spread %.0f-%.0f), p99 %.2f ms (spread %.2f-%.2f), %lld failed "
                    "requests in all\n",
                    (side == &aRounds ? a : b).c_str(), rate.median, rate.min, rate.max, p99.median, p99.min,
                    p99.max, errors);
    }
    const QBBenchSpread rate = QBBenchSpreadOf(QBBenchRoundRatios(wrkRates(aRounds), wrkRates(bRounds)));
    const QBBenchSpread p99 = QBBenchSpreadOf(QBBenchRoundRatios(wrkP99s(aRounds), wrkP99s(bRounds)));
    std::printf("  requests/s %s / %s: median %.3f, spread %.3f-%.3f over %zu rounds (goal %s)\n", a.c_str(),
                b.c_str(), rate.median, rate.min, rate.max, rate.count, rateGoal);
    std::printf("  p99 %s / %s: median %.2f, spread %.2f-%.2f over %zu rounds (goal %s)\n", a.c_str(), b.c_str(),
                p99.median, p99.min, p99.max, p99.count, p99Goal);
}

// A port p with p, p+1 and p+2 free on 127.0.0.1; 0 when none was found.
inline int freeLoopbackPorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QBNetTcpPort* probe = QBNetTcpPortOpen("127.0.0.1:0");
        if (probe == nullptr) {
            continue;
        }
        const std::string host = QBNetTcpPortGetLocalHost(probe);
        QBNetTcpPortClose(probe);
        const int first = std::atoi(host.substr(host.find(':') + 1).c_str());
        QBNetTcpPort* second = QBNetTcpPortOpen("127.0.0.1:" + std::to_string(first + 1));
        QBNetTcpPort* third = second ? QBNetTcpPortOpen("127.0.0.1:" + std::to_string(first + 2)) : nullptr;
        if (second != nullptr) {
            QBNetTcpPortClose(second);
        }
        if (third != nullptr) {
            QBNetTcpPortClose(third);
            return first;
        }
    }
    return 0;
}

}  // namespace qbbench
