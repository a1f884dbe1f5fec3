// wrk as the load of a benchmark against servers on 127.0.0.1: whether the programs are there,
// one run with or without keep-alive (wrk's own report, unchanged) and the figures read back from
// it, the median and spread of per-round figures, and three free consecutive loopback ports for
// the local API. Header-only; one benchmark's thread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// The seconds of --duration=SECONDS among the arguments (the last one given), else the default.
inline int durationArgument(int argc, char** argv, int seconds = 10) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--duration=", 0) == 0) {
            seconds = std::atoi(argument.c_str() + 11);
        }
    }
    return seconds;
}

// Whether wrk and nginx are there; when not, says that the benchmark is skipped.
inline bool haveWrkAndNginx(const char* benchmark) {
    if (!haveProgram("wrk") || (!haveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx"))) {
        std::printf("%s: needs wrk and nginx (scripts/packages.txt); skipped.\n", benchmark);
        return false;
    }
    return true;
}

// wrk -t4 -c100 with keep-alive and the latency distribution, for the given seconds.
inline std::string wrk(const std::string& url, int seconds) {
    int status = 0;
    const std::string output = runCommand("wrk -t4 -c100 -d" + std::to_string(seconds) +
                                              "s --latency -H 'Connection: keep-alive' '" + url + "' 2>&1",
                                          status);
    return status == 0 ? output : "wrk failed:\n" + output;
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
// latency in milliseconds; negative when the report lacks them.
struct WrkFigures {
    double requestsPerSec = -1;
    double p50Ms = -1;
    double p99Ms = -1;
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
    return figures;
}

// The median, the smallest and the largest of a set of figures (per-round ratios); zeros when
// there are none.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    spread.median = values.size() % 2 == 1 ? values[values.size() / 2]
                                           : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    spread.min = values.front();
    spread.max = values.back();
    return spread;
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
