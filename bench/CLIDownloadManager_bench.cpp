// The engine's wake-up and its idle cost.
//
// Wake-up latency: a command posted on "CLIDownloadManager_commandQueue" plus the one-byte signal
// to the engine's published port, until its handler has run (the REMOVEFILE handler, whose
// withdrawal lands on the online manager's queue, which this thread watches), against a bare UDP
// ping-pong between two threads on 127.0.0.1 in the same run: one untimed warm-up batch of each,
// then rounds of 10,000 round trips of each, the order turning every round. Prints the median
// round trip of each over all rounds and the median and spread (min-max) of the per-round ratios
// of the medians (goal: at most 2).
//
// Idle cost: the process's CPU time while the started engine has nothing to do for 10 seconds
// (goal: under 10 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLISignal.h"
#include "QBBenchSpread.h"
#include "QBBenchTempDir.h"
#include "QBData.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBThread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUND_TRIPS = 10000;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A UDP socket bound to an ephemeral port of 127.0.0.1.
int boundUdp(sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

// Round trips of one datagram between this thread and an echoing one.
std::vector<double> udpPingPong() {
    sockaddr_in pingAddress{};
    sockaddr_in pongAddress{};
    const int ping = boundUdp(pingAddress);
    const int pong = boundUdp(pongAddress);
    std::thread echo([&] {
        char byte = 0;
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            if (::recv(pong, &byte, 1, 0) == 1) {
                ::sendto(pong, &byte, 1, 0, reinterpret_cast<sockaddr*>(&pingAddress), sizeof pingAddress);
            }
        }
    });
    std::vector<double> trips;
    trips.reserve(ROUND_TRIPS);
    char byte = 'x';
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        const auto start = Clock::now();
        ::sendto(ping, &byte, 1, 0, reinterpret_cast<sockaddr*>(&pongAddress), sizeof pongAddress);
        ::recv(ping, &byte, 1, 0);
        trips.push_back(micros(Clock::now() - start));
    }
    echo.join();
    ::close(ping);
    ::close(pong);
    return trips;
}

class Client {
public:
    Client() {
        CLIConfig::setDefaults(configuration);
        globalData.setString(CLIGlobalData::INSTALL_PATH, dir);
        globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, 0);
    }

    QBBenchTempDir tempDir;
    const std::string dir = tempDir.path();
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir, "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
};

// Round trips from this thread's post and signal to the engine's handler.
std::vector<double> engineWakeUps(Client& client, const std::string& engineHost) {
    CLISignal poster(client.globalData, CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST);
    poster.checkPort(true);
    QBData command("REMOVEFILE");
    command.setValue("Cid", 1);
    command.setValue("Url", "http://127.0.0.1/file.bin");
    const std::string text = command.serialize();
    std::vector<double> trips;
    trips.reserve(ROUND_TRIPS);
    std::string answer;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        const auto start = Clock::now();
        client.sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, text);
        poster.signal(engineHost);
        while (!client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, answer)) {
            sched_yield();
        }
        trips.push_back(micros(Clock::now() - start));
    }
    poster.closePort();
    return trips;
}

double processCpuMillis() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main() {
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    QBThreadTableOpen("main");
    Client client;
    CLIDownloadManager engine(client.sharedData, client.globalData, nullptr, client.configuration,
                              &client.files, nullptr, nullptr, nullptr);
    engine.start("CLIDownloadManager");
    std::string engineHost;
    for (int i = 0; i < 5000 && engineHost.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engineHost = client.globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST);
    }
    if (engineHost.empty()) {
        std::fprintf(stderr, "the engine published no signal port\n");
        return 1;
    }

    // Taking turns, the order turning every round, so that both see the same machine; each
    // warmed up once first.
    constexpr int ROUNDS = 6;
    udpPingPong();
    engineWakeUps(client, engineHost);
    std::vector<double> udp, wake, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<double> u;
        std::vector<double> w;
        if (round % 2 == 0) {
            u = udpPingPong();
            w = engineWakeUps(client, engineHost);
        } else {
            w = engineWakeUps(client, engineHost);
            u = udpPingPong();
        }
        const double udpRound = QBBenchMedian(u);
        if (udpRound > 0) {
            ratios.push_back(QBBenchMedian(w) / udpRound);
        }
        udp.insert(udp.end(), u.begin(), u.end());
        wake.insert(wake.end(), w.begin(), w.end());
    }
    const QBBenchSpread ratio = QBBenchSpreadOf(ratios);
    std::printf("UDP ping-pong between two threads, median round trip: %.1f us\n", QBBenchMedian(udp));
    std::printf("Engine command + signal until its handler ran, median: %.1f us\n", QBBenchMedian(wake));
    std::printf("Wake-up latency ratio (per-round medians): median %.2f, spread %.2f-%.2f over %d rounds (goal <= 2)\n",
                ratio.median, ratio.min, ratio.max, ROUNDS);

    // Let the last commands' top-down update pass, then measure a quiet engine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpuBefore = processCpuMillis();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpuIdle = processCpuMillis() - cpuBefore;
    std::printf("CPU time of the idle engine over 10 s: %.2f ms (goal < 10 ms)\n", cpuIdle);

    engine.stop(true);
    QBThreadTableClose();
    return 0;
}
