// Moving a 1 GiB file between two QBP sources over 127.0.0.1: a downloading source asking for
// 4 MiB ranges from a stand-in scheduler state and writing them with pwrite through a stand-in
// File, and an uploading source serving them from the file's bytes, each on its own thread with
// its own event set and one wait per pass, as the engine drives its sources. Baseline in the same
// run: a plain TCP copy of the same file (read and send on one thread, recv and pwrite on the
// other, 64 KiB pieces). Both are timed from the first connection attempt until every byte is
// written and both sides have ended, into a copy opened (fresh) before the timed region. After
// one untimed warm-up copy each, the two take turns, round after round, the order turning every
// round; before each copy the last one is removed, what it wrote flushed and the file read once.
// Prints both rates, the median and the spread (min-max) of the per-round ratios of the sources'
// rate to the copy's (goal: at least 0.6) and of the CPU time of each per GiB (the process time
// of both threads).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIQBPSource.h"
#include "CLISharedData.h"
#include "QBBenchCpu.h"
#include "QBBenchQbpHandOver.h"
#include "QBBenchRates.h"
#include "QBBenchTempDir.h"
#include "QBJsonLockingData.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t TOTAL_BYTES = int64_t{1} << 30;
constexpr int64_t RANGE_BYTES = int64_t{4} << 20;
constexpr size_t PIECE = 64 * 1024;

// A temporary folder holding the 1 GiB file and one copy at a time.
class Folder {
public:
    Folder() {
        struct statvfs fs {};
        if (::statvfs(m_dir.path().c_str(), &fs) == 0 &&
            uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t(2 * TOTAL_BYTES + (TOTAL_BYTES >> 2))) {
            m_error = "less than 2.25 GiB free in the temporary folder";
            return;
        }
        const int fd = ::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>('a' + i % 23);
        }
        int64_t written = 0;
        while (fd >= 0 && written < TOTAL_BYTES &&
               ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
            written += int64_t(chunk.size());
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (written != TOTAL_BYTES) {
            m_error = "could not write the file";
        }
    }
    std::string source() const { return m_dir.path() + "/file.bin"; }
    std::string output() const { return m_dir.path() + "/copy.bin"; }
    const std::string& dir() const { return m_dir.path(); }
    const std::string& error() const { return m_error; }

private:
    QBBenchTempDir m_dir;
    std::string m_error;
};

Folder* g_folder = nullptr;
std::vector<double> g_cpuPerGiB[2];  // 0 plain copy, 1 QBP sources

// The downloader's File: ranges land in the output with pwrite.
class PwriteFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        if (length > 0 && ::pwrite(fd, bytes, static_cast<size_t>(length), offset) == length) {
            written += length;
        }
    }
    int fd = -1;
    std::atomic<int64_t> written{0};
};

// The uploader's File: the file's bytes, read with pread and sent as far as the socket takes them.
class PreadFile : public CLIFakeSourceFile {
public:
    int64_t send(int64_t offset, int64_t length, QBNetTcpSocket* s) override {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length, int64_t(4) * PIECE));
        if (buffer.size() < n) {
            buffer.resize(n);
        }
        const ssize_t got = ::pread(fd, buffer.data(), n, offset);
        if (got <= 0) {
            return 0;
        }
        return std::max(QBNetTcpSocketSend(s, buffer.data(), static_cast<int>(got)), 0);
    }
    int fd = -1;
    std::vector<char> buffer;
};

// One pass per event-set wait until stop; false when the source ended.
bool drive(CLIDownloadManager::QBPSource& source, CLIFakeSourceFile& file, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        std::list<QBNetEvent> events;
        QBNetEventSetWait(file.engine.eventSet, 250000, events);
        if (source.update(true, true)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<CLIFileAttributes> makeRecord(CLIGlobalData& globalData, QBJsonLockingData& configuration,
                                              CLISharedData& sharedData, int64_t progress) {
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setInt64(QBFileAttributes::SIZE, TOTAL_BYTES);
    record->setInt64(QBFileAttributes::PROGRESS, progress);
    record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, RANGE_BYTES);
    record->setString(QBFileAttributes::HASH, "bench");
    record->setString(QBFileAttributes::STATUS, progress == TOTAL_BYTES ? "COMPLETE" : "DOWNLOADING");
    return record;
}

void qbpSources(benchmark::State& state) {
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
    CLISharedData sharedData(g_folder->dir(), "data.dat", configuration);
    for (auto _ : state) {
        PwriteFile downFile;
        PreadFile upFile;
        downFile.fd = ::open(g_folder->output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        upFile.fd = ::open(g_folder->source().c_str(), O_RDONLY);
        for (int64_t offset = 0; offset < TOTAL_BYTES; offset += RANGE_BYTES) {
            downFile.ranges.push_back({offset, RANGE_BYTES});
        }
        QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
        const double before = qbbench::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        {
            CLIDownloadManager::QBPSource downloader(
                &globalData, &downFile, &configuration, 0, makeRecord(globalData, configuration, sharedData, 0),
                CLIMakePeer("ab", QBNetTcpPortGetLocalHost(port)), nullptr, false, false);
            // The engine's part: accept, read the CONNECT, give the socket to an uploader.
            QBNetTcpSocket* accepted = qbbench::acceptConnect(downloader, port);
            std::atomic<bool> stop{false};
            std::thread uploading([&] {
                CLIDownloadManager::QBPSource uploader(
                    &globalData, &upFile, &configuration, 0,
                    makeRecord(globalData, configuration, sharedData, TOTAL_BYTES), CLIMakePeer("cd", "127.0.0.1:1"),
                    accepted, true, false);
                drive(uploader, upFile, stop);
                upFile.engine.flushShutdownSockets();
            });
            while (downFile.written.load() < TOTAL_BYTES) {
                std::list<QBNetEvent> events;
                QBNetEventSetWait(downFile.engine.eventSet, 250000, events);
                if (downloader.update(true, true)) {
                    break;
                }
            }
            stop = true;
            uploading.join();
        }
        downFile.engine.flushShutdownSockets();
        state.SetIterationTime(QBBenchSecondsSince(start));
        const double cpu = qbbench::processCpuSeconds() - before;
        QBNetTcpPortClose(port);
        ::close(downFile.fd);
        ::close(upFile.fd);
        if (downFile.written.load() != TOTAL_BYTES) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        g_cpuPerGiB[1].push_back(cpu);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

void plainCopy(benchmark::State& state) {
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const int out = ::open(g_folder->output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const double before = qbbench::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::thread sending([address] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(s);
                return;
            }
            const int fd = ::open(g_folder->source().c_str(), O_RDONLY);
            std::vector<char> piece(PIECE);
            ssize_t n = 0;
            while ((n = ::read(fd, piece.data(), piece.size())) > 0) {
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = ::send(s, piece.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) {
                        n = -1;
                        break;
                    }
                    sent += m;
                }
            }
            ::close(fd);
            ::close(s);
        });
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> piece(PIECE);
        int64_t received = 0;
        ssize_t n = 0;
        while (s >= 0 && (n = ::recv(s, piece.data(), piece.size(), 0)) > 0) {
            if (::pwrite(out, piece.data(), static_cast<size_t>(n), received) != n) {
                break;
            }
            received += n;
        }
        sending.join();
        state.SetIterationTime(QBBenchSecondsSince(start));
        const double cpu = qbbench::processCpuSeconds() - before;
        ::close(out);
        if (s >= 0) {
            ::close(s);
        }
        ::close(listener);
        if (received != TOTAL_BYTES) {
            state.SkipWithError("copy incomplete");
            break;
        }
        g_cpuPerGiB[0].push_back(cpu);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES);
}

// Removes the last copy, flushes what it wrote and reads the file once, so that each copy
// starts with a clean disk queue and the file in the page cache.
void warmCopy() {
    ::unlink(g_folder->output().c_str());
    const int dirFd = ::open(g_folder->dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::syncfs(dirFd);
        ::close(dirFd);
    }
    const int fd = ::open(g_folder->source().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1 << 20);
    while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Folder folder;
    if (!folder.error().empty()) {
        std::fprintf(stderr, "%s; nothing measured\n", folder.error().c_str());
        return 1;
    }
    g_folder = &folder;
    QBBenchRotation rotation;
    rotation.rounds = 4;
    rotation.manualTime = true;
    rotation.beforeEach = warmCopy;
    QBBenchRunRotated({{"PlainCopy", "plain TCP copy", plainCopy, &g_cpuPerGiB[0]},
                       {"QbpSources", "QBP sources", qbpSources, &g_cpuPerGiB[1], ">= 0.6", nullptr}},
                      rotation);
    return 0;
}
