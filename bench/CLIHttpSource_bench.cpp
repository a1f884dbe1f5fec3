// Fetching a 1 GiB file from nginx on 127.0.0.1: one HTTP source asking for 4 MiB ranges from a
// stand-in scheduler state and writing them with pwrite through a stand-in File, driven by one
// event-set wait per pass as the engine drives it; and curl ("curl -s -o") fetching the same URL
// into the same folder. The two take turns, round after round, in one run. Prints both rates,
// the median ratio of the source's rate to curl's (goal: at least 1.0) and the CPU time each
// spends per GiB (the source's own process time; curl's as a child).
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

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLISharedData.h"
#include "QBBenchRates.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;
constexpr int64_t RANGE_BYTES = int64_t{4} << 20;

double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Output of a command's first line, or empty.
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

// A temporary folder holding the 1 GiB file, served by nginx through scripts/nginx-serve.
class Origin {
public:
    Origin() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qb-http-bench-XXXXXX";
        // The served file and one fetched copy at a time.
        struct statvfs fs {};
        if (::statvfs(pattern.substr(0, pattern.rfind('/')).c_str(), &fs) == 0 &&
            uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t(2 * TOTAL_BYTES + (TOTAL_BYTES >> 2))) {
            m_error = "less than 2.25 GiB free in the temporary folder";
            return;
        }
        if (::mkdtemp(pattern.data()) == nullptr) {
            m_error = "no temporary folder";
            return;
        }
        m_dir = pattern;
        ::mkdir((m_dir + "/root").c_str(), 0700);
        const int fd = ::open((m_dir + "/root/file.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    std::string output(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
    std::string m_url;
    std::string m_error;
};

Origin* g_origin = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 curl, 1 source

// A File that writes ranges into an open file with pwrite.
class PwriteFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        if (length > 0 && ::pwrite(fd, bytes, static_cast<size_t>(length), offset) == length) {
            written += length;
        }
    }
    int fd = -1;
    int64_t written = 0;
};

void sourceFetch(benchmark::State& state) {
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::USER_AGENT, "bench");
    CLISharedData sharedData(g_origin->output(""), "data.dat", configuration);
    for (auto _ : state) {
        const std::string path = g_origin->output("source.bin");
        PwriteFile file;
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int64_t offset = 0; offset < TOTAL_BYTES; offset += RANGE_BYTES) {
            file.ranges.push_back({offset, RANGE_BYTES});
        }
        auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
        record->setString(QBFileAttributes::ORIGIN_URL, g_origin->url());
        record->setInt64(QBFileAttributes::SIZE, TOTAL_BYTES);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        {
            CLIDownloadManager::HTTPSource source(&globalData, &file, &configuration, false, record);
            bool ended = false;
            while (!ended && file.written < TOTAL_BYTES) {
                std::list<QBNetEvent> events;
                QBNetEventSetWait(file.engine.eventSet, 250000, events);
                ended = source.update(true, true);
            }
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ::close(file.fd);
        ::unlink(path.c_str());
        if (file.written != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(cpuSeconds(after) - cpuSeconds(before));
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void curlFetch(benchmark::State& state) {
    for (auto _ : state) {
        const std::string path = g_origin->output("curl.bin");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("curl", "curl", "-s", "-o", path.c_str(), g_origin->url().c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        struct stat info {};
        const bool complete = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                              ::stat(path.c_str(), &info) == 0 && info.st_size == TOTAL_BYTES;
        ::unlink(path.c_str());
        if (!complete) {
            state.SkipWithError("curl failed");
            break;
        }
        g_cpuPerGiB[0].push_back(cpuSeconds(usage));
    }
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
    QBBenchRunPaired({"Curl", "curl", curlFetch, &g_cpuPerGiB[0]},
                     {"HttpSource", "HTTP source", sourceFetch, &g_cpuPerGiB[1]}, ">= 1.0");
    return 0;
}
