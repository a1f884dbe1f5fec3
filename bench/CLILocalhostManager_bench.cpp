// Requests per second and latency of the whole service's local API under 100 clients, against
// nginx on the same machine in the same run. The real service runs through its host
// (tests/support/QBTestService.h, DisableAutoShutdown on: the load is far above a page's and
// would otherwise end the service) and holds the records of 100 small files it downloaded from
// the nginx started for the comparison; nginx runs as many workers as the cores this run was
// given (taskset), unless told otherwise. wrk (-t<cores> -c100) drives, in turn:
//   the service's getFileAttributes (complete=1) of one of the records, and its ping;
//   nginx serving files that hold the same bytes as those two answers;
// once with keep-alive and once without it (every request on a new connection). Each round
// measures all four, in an order that turns from round to round, each measured run after an
// untimed warm-up run of its own. For each form it prints wrk's reports, each target's requests
// per second, p99 and failed requests (medians and spreads over the rounds), and the median and
// the spread (min-max) over the rounds of the service's requests per second divided by nginx's
// (goal: at least 0.5) and of its p99 latency divided by nginx's (goal: at most 2). Needs wrk and
// nginx; without them it says so and ends. Packets go to 127.0.0.1 only.
//
// --idle=N keeps N further connections open and idle on the measured server during each
// measured run (each asked once with keep-alive), as pages that hold a connection do.
//
//   CLILocalhostManager_bench [--duration=SECONDS] [--warm-up=SECONDS] [--rounds=N]
//                             [--nginx-workers=N] [--idle=N]
//   (defaults 5, 2, 3, the cores given and 0; other arguments are ignored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QBBenchWrk.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

constexpr int kWrkConnections = 100;
constexpr int kRecords = 100;
constexpr int kAskedRecord = 50;

struct LocalBenchTarget {
    std::string name;
    std::string url;  // http://127.0.0.1:port/path
};

// The port and the path of a target's URL.
int localBenchPort(const std::string& url) {
    return std::atoi(url.c_str() + url.find(':', 7) + 1);
}

std::string localBenchPath(const std::string& url) {
    return url.substr(url.find('/', 7));
}

// Connections that each ask once with keep-alive, read the answer and then stay idle (pages that
// keep a connection open), so that the measured load runs beside them; closed when it goes.
class LocalBenchIdleConnections {
public:
    LocalBenchIdleConnections(const LocalBenchTarget& target, int count) {
        const std::string request =
            "GET " + localBenchPath(target.url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(localBenchPort(target.url)));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
                if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
            m_fds.push_back(fd);
        }
        char buffer[4096];
        for (const int fd : m_fds) {
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 5000) == 1) {
                (void)::recv(fd, buffer, sizeof buffer, 0);
            }
        }
    }
    ~LocalBenchIdleConnections() {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }
    LocalBenchIdleConnections(const LocalBenchIdleConnections&) = delete;
    LocalBenchIdleConnections& operator=(const LocalBenchIdleConnections&) = delete;
    size_t size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

std::string localBenchRecordPath(int index) {
    return "/files/" + std::to_string(index) + ".bin";
}

// The service downloads the records' files from nginx; false (with the reason printed) when one
// does not complete.
bool localBenchDownloadRecords(qbtest::Service& service, const QBTestNginx& nginx) {
    for (int i = 0; i < kRecords; ++i) {
        if (service.downloadFile(nginx.url(localBenchRecordPath(i))) != "null") {
            std::printf("downloadFile of %s refused\n", localBenchRecordPath(i).c_str());
            return false;
        }
    }
    for (int i = 0; i < kRecords; ++i) {
        const std::string url = nginx.url(localBenchRecordPath(i));
        if (service.waitForStatus(url, "COMPLETE", std::chrono::minutes(1))["status"] != "COMPLETE") {
            std::printf("the service's download of %s did not complete\n", url.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int cores = qbbench::coresGiven();
    qbbench::WrkLoad load;
    load.seconds = qbbench::durationArgument(argc, argv, 5);
    load.warmUpSeconds = qbbench::intArgument(argc, argv, "--warm-up=", 2);
    load.threads = cores;
    load.connections = kWrkConnections;
    const int rounds = qbbench::intArgument(argc, argv, "--rounds=", 3);
    const int nginxWorkers = qbbench::intArgument(argc, argv, "--nginx-workers=", cores);
    const int idle = qbbench::intArgument(argc, argv, "--idle=", 0);
    if (!qbbench::haveWrkAndNginx("CLILocalhostManager_bench")) {
        return 0;
    }
    QBTestTempDir folder;
    const std::string www = folder.path() + "/www";
    std::filesystem::create_directories(www + "/files");
    for (int i = 0; i < kRecords; ++i) {
        std::ofstream(www + localBenchRecordPath(i)) << std::string(1024, char('a' + i % 26));
    }
    QBTestNginx::Options nginxOptions;
    nginxOptions.workers = nginxWorkers;
    QBTestNginx nginx(www, nginxOptions);
    if (!nginx.started()) {
        std::printf("nginx did not start: %s\n", nginx.error().c_str());
        return 1;
    }
    qbtest::Service service;
    if (!service.start()) {
        std::printf("the service did not start: %s\n", service.hostErrors().c_str());
        return 1;
    }
    if (!localBenchDownloadRecords(service, nginx)) {
        service.stop();
        return 1;
    }
    const std::string attributesQuery = "function=getFileAttributes&cid=0&complete=1&url=" +
                                        qbtest::Service::encode(nginx.url(localBenchRecordPath(kAskedRecord)));
    // nginx serves the very bytes the service answers.
    const std::string attributes = service.api(attributesQuery);
    const std::string pong = service.api("function=ping");
    std::ofstream(www + "/attributes.json") << attributes;
    std::ofstream(www + "/ping.json") << pong;
    std::printf("cores given: %d; nginx workers: %d; wrk -t%d -c%d; answers of %zu (getFileAttributes) and %zu "
                "(ping) bytes\n",
                cores, nginxWorkers, load.threads, load.connections, attributes.size(), pong.size());

    enum { SERVICE_ATTRIBUTES, NGINX_ATTRIBUTES, SERVICE_PING, NGINX_PING, TARGETS };
    const LocalBenchTarget targets[TARGETS] = {
        {"service getFileAttributes", service.apiUrl(attributesQuery)},
        {"nginx, the same bytes", nginx.url("/attributes.json")},
        {"service ping", service.apiUrl("function=ping")},
        {"nginx, the ping's bytes", nginx.url("/ping.json")},
    };
    std::vector<std::vector<qbbench::WrkFigures>> figures[2];  // with keep-alive, without
    for (const bool keepAlive : {true, false}) {
        load.keepAlive = keepAlive;
        figures[keepAlive ? 0 : 1] = qbbench::wrkRotated(TARGETS, rounds, [&](size_t which, int round) {
            const LocalBenchTarget& target = targets[which];
            LocalBenchIdleConnections idleConnections(target, idle);
            return qbbench::wrkMeasure("round " + std::to_string(round) + ", " + target.name + ", " +
                                           std::to_string(idleConnections.size()) + " idle connections",
                                       target.url, load);
        });
    }
    for (const bool keepAlive : {true, false}) {
        const std::vector<std::vector<qbbench::WrkFigures>>& form = figures[keepAlive ? 0 : 1];
        std::printf("%s, %d rounds of %d s (each after %d s warm-up), %d connections (%d more idle), nginx with %d "
                    "worker(s), %d core(s) given:\n",
                    keepAlive ? "keep-alive" : "no keep-alive", rounds, load.seconds, load.warmUpSeconds,
                    load.connections, idle, nginxWorkers, cores);
        qbbench::wrkPrintComparison(targets[SERVICE_ATTRIBUTES].name, form[SERVICE_ATTRIBUTES],
                                    targets[NGINX_ATTRIBUTES].name, form[NGINX_ATTRIBUTES], ">= 0.5", "<= 2");
        qbbench::wrkPrintComparison(targets[SERVICE_PING].name, form[SERVICE_PING], targets[NGINX_PING].name,
                                    form[NGINX_PING], ">= 0.5", "<= 2");
    }
    const int status = service.stop();
    return status == 0 ? 0 : 1;
}
