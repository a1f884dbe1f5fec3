// Moving 256 MiB as 1024-byte DATA payloads between two Mega sockets over two ports on
// 127.0.0.1, driven by one thread the way the engine's pass drives them (update both ports,
// wait on both in one event set, process what arrived, read and take events), against a plain
// loop that sends the same datagrams with sendto(), answers each with a 6-byte reply and reads
// the replies, one poll() per pass. After one untimed warm-up transfer each, the forms take turns,
// round after round, the order turning every round. Prints the CPU time per GiB and the
// throughput of each (medians and spread), and the median and spread (min-max) of the per-round
// ratios of CPU per GiB, Mega to plain (goal: at most 3).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "QBBenchSpread.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{256} << 20;
constexpr size_t PAYLOAD = 1024;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
    double cpuPerGiB = 0;
    double bytesPerSecond = 0;
    int64_t lost = 0;  // datagrams sent again because the first copy was lost
};

Result measure(int64_t bytes, double cpu0, double wall0, int64_t lost) {
    const double cpu = cpuSeconds() - cpu0;
    const double wall = wallSeconds() - wall0;
    return {cpu / (static_cast<double>(bytes) / GIB), static_cast<double>(bytes) / wall, lost};
}

std::string loopback(const CLIMegaPort& port) {
    return "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(port.getLocalAddress()));
}

Result megaTransfer() {
    QBJsonLockingData config;
    CLIConfig::setDefaults(config);
    CLIMegaPort a(config);
    CLIMegaPort b(config);
    a.update();
    b.update();
    const std::string atA = loopback(a);
    const std::string atB = loopback(b);
    CLIMegaSocket* sa = a.openSocket("p(lan:udp:" + atB + ";fullcone:udp:" + atB + ")", 7);
    CLIMegaSocket* sb = b.openSocket("p(lan:udp:" + atA + ";fullcone:udp:" + atA + ")", 7);
    QBNetEventSet* es = QBNetEventSetOpen();
    std::set<CLIMegaSocket*> reached;
    std::list<QBNetEvent> events;
    std::vector<CLITcpDeliveryEvent> results;
    const std::string payload(PAYLOAD, 'm');
    std::string received;
    int64_t receivedBytes = 0;
    int64_t lost = 0;
    int64_t unsent = TOTAL_BYTES / PAYLOAD;  // payloads still to queue (lost ones again)

    const double cpu0 = cpuSeconds();
    const double wall0 = wallSeconds();
    while (receivedBytes < TOTAL_BYTES) {
        if (sa->getState() == CLIMegaSocket::ESTAB) {
            while (unsent > 0 && sa->queuedSend(payload.size(), payload.data()) >= 0) {
                --unsent;
            }
        }
        const int64_t wait = std::min(a.update(), b.update());
        a.updateEventSet(es, false);
        b.updateEventSet(es, false);
        events.clear();
        QBNetEventSetWait(es, wait, events);
        a.processPackets(reached);
        b.processPackets(reached);
        while (sb->recv(received)) {
            receivedBytes += static_cast<int64_t>(received.size());
        }
        results.clear();
        sa->takeEvents(results);
        for (const CLITcpDeliveryEvent& e : results) {
            if (e.result != QBTCPR_ACKNOWLEDGED) {
                ++lost;
                ++unsent;
            }
        }
    }
    Result r = measure(receivedBytes, cpu0, wall0, lost);
    a.updateEventSet(es, true);
    b.updateEventSet(es, true);
    QBNetEventSetClose(es);
    return r;
}

int udpSocket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

Result plainTransfer() {
    uint16_t senderPort = 0, receiverPort = 0;
    const int sender = udpSocket(senderPort);
    const int receiver = udpSocket(receiverPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(receiverPort);
    std::string datagram(PAYLOAD + 6, 'p');
    std::vector<char> buffer(65536);
    int64_t receivedBytes = 0;
    int64_t inFlight = 0;
    int64_t lost = 0;
    const double cpu0 = cpuSeconds();
    const double wall0 = wallSeconds();
    while (receivedBytes < TOTAL_BYTES) {
        // As many as the Mega socket's queue may hold per pass, with as many unanswered at most.
        for (int i = 0; i < 128 && inFlight < 128; ++i) {
            if (::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                break;
            }
            ++inFlight;
        }
        pollfd p[2] = {{sender, POLLIN, 0}, {receiver, POLLIN, 0}};
        if (::poll(p, 2, 250) == 0) {
            lost += inFlight;  // nothing came back: count them lost and go on
            inFlight = 0;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n;
        while ((n = ::recvfrom(receiver, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength)) > 0) {
            receivedBytes += n - 6;
            ::sendto(receiver, buffer.data(), 6, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            fromLength = sizeof from;
        }
        while (::recv(sender, buffer.data(), buffer.size(), 0) > 0) {
            --inFlight;
        }
    }
    Result r = measure(receivedBytes, cpu0, wall0, lost);
    ::close(sender);
    ::close(receiver);
    return r;
}

}  // namespace

int main() {
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    constexpr int ROUNDS = 4;
    plainTransfer();
    megaTransfer();
    std::vector<double> megaCpu, plainCpu, megaRate, plainRate, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        Result plain;
        Result mega;
        if (round % 2 == 0) {
            plain = plainTransfer();
            mega = megaTransfer();
        } else {
            mega = megaTransfer();
            plain = plainTransfer();
        }
        std::printf("round %d (%s first): plain UDP %.3f s CPU/GiB, %.0f MB/s; Mega %.3f s CPU/GiB, %.0f MB/s, "
                    "%lld resent\n",
                    round, round % 2 == 0 ? "plain" : "Mega", plain.cpuPerGiB, plain.bytesPerSecond / 1e6,
                    mega.cpuPerGiB, mega.bytesPerSecond / 1e6, static_cast<long long>(mega.lost));
        plainCpu.push_back(plain.cpuPerGiB);
        megaCpu.push_back(mega.cpuPerGiB);
        plainRate.push_back(plain.bytesPerSecond);
        megaRate.push_back(mega.bytesPerSecond);
        ratios.push_back(mega.cpuPerGiB / plain.cpuPerGiB);
    }
    const QBBenchSpread pc = QBBenchSpreadOf(plainCpu);
    const QBBenchSpread mc = QBBenchSpreadOf(megaCpu);
    const QBBenchSpread pr = QBBenchSpreadOf(plainRate);
    const QBBenchSpread mr = QBBenchSpreadOf(megaRate);
    const QBBenchSpread ratio = QBBenchSpreadOf(ratios);
    std::printf("CPU per GiB (median, spread): plain UDP loop %.3f s (%.3f-%.3f), Mega transport %.3f s (%.3f-%.3f)\n",
                pc.median, pc.min, pc.max, mc.median, mc.min, mc.max);
    std::printf("Throughput (median, spread): plain UDP loop %.0f MB/s (%.0f-%.0f), Mega transport %.0f MB/s "
                "(%.0f-%.0f)\n",
                pr.median / 1e6, pr.min / 1e6, pr.max / 1e6, mr.median / 1e6, mr.min / 1e6, mr.max / 1e6);
    std::printf("Mega CPU per GiB / plain: median %.2f, spread %.2f-%.2f over %d rounds (goal <= 3)\n", ratio.median,
                ratio.min, ratio.max, ROUNDS);
    return 0;
}
