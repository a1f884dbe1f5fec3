// Serving a COMPLETE 1 GiB file to a player on 127.0.0.1: curl ("curl -s -o /dev/null") fetches
// it from a cache request, driven by one event-set wait per pass as the download engine drives
// it, over a connection accepted on a loopback port; and the same curl fetches the same file
// from nginx (scripts/nginx-serve). The two take turns, round after round, in one run. Prints
// both rates, the median ratio of the cache request's rate to nginx's (goal: at least 0.9) and
// the CPU time per GiB: curl's for the nginx rounds, the serving thread's for the cache request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLISharedData.h"
#include "QBBenchRates.h"
#include "QBData.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;

double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string runForLine(const std::string& command) {
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line = buffer;
        }
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// A temporary folder holding the 1 GiB file, also served by nginx.
class Origin {
public:
    Origin() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qb-serve-bench-XXXXXX";
        struct statvfs fs {};
        if (::statvfs(pattern.substr(0, pattern.rfind('/')).c_str(), &fs) == 0 &&
            uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t(TOTAL_BYTES + (TOTAL_BYTES >> 2))) {
            m_error = "less than 1.25 GiB free in the temporary folder";
            return;
        }
        if (::mkdtemp(pattern.data()) == nullptr) {
            m_error = "no temporary folder";
            return;
        }
        m_dir = pattern;
        ::mkdir((m_dir + "/root").c_str(), 0700);
        const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>('a' + i % 23);
        }
        for (int64_t written = 0; fd >= 0 && written < TOTAL_BYTES; written += int64_t(chunk.size())) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                break;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        const std::string port = runForLine("/bin/bash " QB_BENCH_NGINX_SERVE " start --state " + m_dir +
                                            "/state --root " + m_dir + "/root");
        if (!port.empty() && std::atoi(port.c_str()) > 0) {
            m_url = "http://127.0.0.1:" + port + "/file.bin";
        } else {
            m_error = "nginx did not start";
        }
    }
    ~Origin() {
        if (!m_dir.empty()) {
            runForLine("/bin/bash " QB_BENCH_NGINX_SERVE " stop --state " + m_dir + "/state");
            runForLine("rm -rf " + m_dir);
        }
    }
    const std::string& url() const { return m_url; }
    const std::string& error() const { return m_error; }
    std::string path() const { return m_dir + "/root/file.bin"; }
    std::string dir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_url;
    std::string m_error;
};

Origin* g_origin = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 nginx (curl's), 1 cache request (serving thread's)

// curl fetching the URL to /dev/null; its exit status and CPU time.
pid_t startCurl(const std::string& url) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool finishCurl(pid_t pid, rusage& usage) {
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void nginxFetch(benchmark::State& state) {
    for (auto _ : state) {
        rusage usage{};
        if (!finishCurl(startCurl(g_origin->url()), usage)) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(cpuSeconds(usage));
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void cacheRequestFetch(benchmark::State& state) {
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    CLISharedData sharedData(g_origin->dir(), "data.dat", configuration);
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setString(QBFileAttributes::URL, "http://origin.example/file.bin");
    record->setString(QBFileAttributes::PATH, g_origin->path());
    record->setString(QBFileAttributes::STATUS, "COMPLETE");
    record->setInt64(QBFileAttributes::SIZE, TOTAL_BYTES);
    record->setInt64(QBFileAttributes::SERVABLE_PROGRESS, TOTAL_BYTES);
    QBNetTcpPort* listener = QBNetTcpPortOpen("127.0.0.1:0");
    const std::string url = "http://" + QBNetTcpPortGetLocalHost(listener) + "/api?function=serveFile";
    QBNetEventSet* events = QBNetEventSetOpen();
    for (auto _ : state) {
        const pid_t curl = startCurl(url);
        QBNetTcpSocket* socket = nullptr;
        for (int i = 0; i < 100000 && socket == nullptr; ++i) {
            socket = QBNetTcpPortAccept(listener);
            if (socket == nullptr) {
                ::usleep(100);
            }
        }
        std::string text;
        QBData head;
        for (int i = 0; socket != nullptr && i < 100000; ++i) {
            QBNetTcpSocketRecvAppend(socket, text, 65536);
            if (CLILocalhostConnection::parseHead(text, head) > 0) {
                break;
            }
            ::usleep(100);
        }
        int64_t sent = 0;
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        if (socket != nullptr) {
            QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(events, socket);
            {
                CLICacheRequest request(socket, false, globalData, configuration, record, head, "");
                request.setEventSetEntry(entry);
                bool finished = false;
                while (!finished) {
                    finished = request.update(true, true);
                    std::list<QBNetEvent> fired;
                    QBNetEventSetWait(events, 250000, fired);
                    for (const QBNetEvent& event : fired) {
                        finished = finished || request.update((event.flags & QBNetEventReadable) != 0,
                                                              (event.flags & QBNetEventWritable) != 0);
                    }
                }
                sent = request.getTotalSent();
            }
            QBNetEventSetRemoveEntry(entry, events);
            QBNetTcpSocketClose(socket);
        }
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        rusage usage{};
        if (!finishCurl(curl, usage) || sent != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(cpuSeconds(after) - cpuSeconds(before));
    }
    QBNetEventSetClose(events);
    QBNetTcpPortClose(listener);
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Origin origin;
    if (origin.url().empty()) {
        std::fprintf(stderr, "%s; nothing measured\n", origin.error().c_str());
        return 1;
    }
    g_origin = &origin;
    QBBenchRunPaired({"Nginx", "nginx (curl's CPU)", nginxFetch, &g_cpuPerGiB[0]},
                     {"CacheRequest", "cache request (serving thread's CPU)", cacheRequestFetch, &g_cpuPerGiB[1]},
                     ">= 0.9");
    return 0;
}
