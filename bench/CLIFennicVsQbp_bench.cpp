// The same 64 MiB file fetched on 127.0.0.1 by a pair of QBP sources over TCP (the reference)
// and by a pair of Fennic sources over two Mega ports, taking turns round after round in one
// run. Both downloaders take their work from the contiguous scheduler (CLIContigutron) through
// a stand-in File that writes with pwrite and reports every completed block to the scheduler,
// and refreshes its speeds every 2 s as the engine's reschedule timer does; both uploaders read
// the source file with pread. Each side runs on its own thread, one event-set wait per pass:
// a QBP source is updated after every wait, a Fennic source when its port brought news for its
// socket, while its upload is active, and at least every 100 ms. A third form tells the
// scheduler's pacing (a REQUEST each second and whenever half of the last one has arrived,
// sized from the measured speed) from the transport's own cost: the Fennic pair with every
// REQUEST listing all missing blocks. Each transfer is timed from the first connection attempt
// until every byte is in and both sides have ended; checking the copy comes after. After one
// untimed warm-up transfer of each form, the three take turns, the order turning every round.
// Prints each form's rate and CPU time per GiB (process time of all threads), and the median
// and spread (min-max) of the per-round ratios of each Fennic form to the QBP pair.
//
//   build/bench/CLIFennicVsQbp_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../tests/client/download/CLIDownloadTestSupport.h"
#include "../tests/client/download/sources/CLIFennicTestSupport.h"
#include "CLIConfig.h"
#include "CLIContigutron.h"
#include "CLIFennicSource.h"
#include "CLIQBPSource.h"
#include "ICLISchedulerController.h"
#include "QBBenchCpu.h"
#include "QBBenchQbpHandOver.h"
#include "QBBenchRates.h"
#include "QBBenchTempDir.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBTimeClock.h"

namespace {

constexpr int64_t FILE_BYTES = int64_t{64} << 20;
constexpr int64_t BLOCKS = FILE_BYTES / 1024;
constexpr int64_t HASH_BLOCK = int64_t{1} << 20;
constexpr int64_t RESCHEDULE_USEC = 2000000;
constexpr int64_t LIMIT_USEC = 120 * 1000000LL;
constexpr int64_t FENNIC_IDLE_UPDATE_USEC = 100000;

// The 64 MiB source file and the copy, in a temporary folder.
class Folder {
public:
    Folder() {
        const int fd = ::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> chunk(1 << 20);
        int64_t written = 0;
        for (int64_t n = 0; fd >= 0 && written < FILE_BYTES; ++n) {
            for (size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<char>((i * 31 + static_cast<size_t>(n) * 7) % 251);
            }
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                break;
            }
            written += static_cast<int64_t>(chunk.size());
        }
        if (fd >= 0) {
            ::close(fd);
        }
        ok = written == FILE_BYTES;
    }
    std::string source() const { return dir.path() + "/file.bin"; }
    std::string output() const { return dir.path() + "/copy.bin"; }

    QBBenchTempDir dir;
    bool ok = false;
};

Folder* g_folder = nullptr;
std::vector<double> g_cpuPerGiB[3];  // 0 QBP pair, 1 Fennic pair, 2 Fennic pair asking for all it lacks

class AllHashesKnown : public ICLISchedulerController {
public:
    bool isBlockDownloaded(int32_t, bool) override { return false; }
    bool hasHashForHashblock(int32_t) override { return true; }
    bool isHashblockUnverifiable(int32_t) override { return false; }
    void onContiguousBlockDownloaded(int32_t) override {}
    void onHashblockDownloaded(int32_t, bool) override {}
};

// Lists the runs of blocks not yet in, at most as many as one REQUEST holds.
class MissingBlocksState : public fennictest::ListState {
public:
    explicit MissingBlocksState(const std::vector<uint16_t>& fill) : m_fill(fill) {}
    bool getRangeRequest(BlockRangeList& out) override {
        out.clear();
        for (int32_t block = 0; block < BLOCKS && out.size() < CLIFennicPacket::MAX_REQUEST_RANGES;) {
            if (m_fill[static_cast<size_t>(block)] == 1024) {
                ++block;
                continue;
            }
            const int32_t first = block;
            while (block < BLOCKS && m_fill[static_cast<size_t>(block)] != 1024) {
                ++block;
            }
            out.push_back(BlockRange{first, block - first});
        }
        return !out.empty();
    }

private:
    const std::vector<uint16_t>& m_fill;
};

// The downloader's File: the contiguous scheduler hands out the work, bytes land in the copy
// with pwrite, and every block whose bytes are all in is reported to the scheduler once.
class SchedulerFile : public fennictest::FennicFile {
public:
    SchedulerFile()
        : scheduler(&controller, FILE_BYTES, HASH_BLOCK, 0, {}, 0, false, false, 10, false,
                    "http://127.0.0.1/file.bin"),
          fill(static_cast<size_t>(BLOCKS), 0) {
        downloading = true;
        fd = ::open(g_folder->output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ~SchedulerFile() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source* source) override {
        if (askForTheRest) {
            rest = std::make_unique<MissingBlocksState>(fill);
            current = rest.get();
        } else {
            current = scheduler.openSource(source->getDescription(), source->isPeer(), 0);
        }
        return current;
    }
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override {
        if (state != rest.get()) {
            scheduler.closeSource(state);
        }
        if (state == current) {
            current = nullptr;
        }
    }
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        if (length <= 0 || ::pwrite(fd, bytes, static_cast<size_t>(length), offset) != length) {
            return;
        }
        for (int64_t at = offset; at < offset + length;) {
            const int64_t block = at / 1024;
            const int64_t piece = std::min(offset + length, (block + 1) * 1024) - at;
            uint16_t& have = fill[static_cast<size_t>(block)];
            if (have < 1024) {
                have = static_cast<uint16_t>(std::min<int64_t>(have + piece, 1024));
                if (have == 1024) {
                    written.fetch_add(1024);
                    if (current != nullptr && rest == nullptr) {
                        current->onRecvBlock(static_cast<int32_t>(block));
                    }
                }
            }
            at += piece;
        }
    }
    // The engine's reschedule timer.
    void reschedule() {
        const int64_t now = QBGetTimeUsec();
        if (now - lastReschedule >= RESCHEDULE_USEC) {
            lastReschedule = now;
            scheduler.updateSpeeds();
        }
    }

    // Instead of the scheduler, every REQUEST asks for every missing block (at most the ranges
    // one REQUEST holds): what the transport moves once the scheduler's pacing is out of the way.
    bool askForTheRest = false;
    std::unique_ptr<MissingBlocksState> rest;
    AllHashesKnown controller;
    CLIContigutron scheduler;
    CLIScheduler::SourceState* current = nullptr;
    std::vector<uint16_t> fill;  // bytes in of each block
    std::atomic<int64_t> written{0};
    int64_t lastReschedule = 0;
    int fd = -1;
};

// The uploader's File: the source file read with pread (QBP sends it, Fennic reads blocks),
// every hash block verified.
class PreadFile : public fennictest::FennicFile {
public:
    PreadFile() { fd = ::open(g_folder->source().c_str(), O_RDONLY); }
    ~PreadFile() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool read(char* out, int64_t offset, int64_t length) override {
        return ::pread(fd, out, static_cast<size_t>(length), offset) == length;
    }
    int64_t send(int64_t offset, int64_t length, QBNetTcpSocket* s) override {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length, 256 * 1024));
        buffer.resize(std::max(buffer.size(), n));
        const ssize_t got = ::pread(fd, buffer.data(), n, offset);
        return got <= 0 ? 0 : std::max(QBNetTcpSocketSend(s, buffer.data(), static_cast<int>(got)), 0);
    }
    bool createHASVectors(std::vector<std::string>& vectors) override {
        vectors = CLIFennicPacket::buildHASVectors(FILE_BYTES, HASH_BLOCK, [](int64_t) { return true; });
        return true;
    }
    int fd = -1;
    std::vector<char> buffer;
};

std::shared_ptr<CLIFileAttributes> makeRecord(CLIDownloadTestClient& client, bool complete) {
    auto record = client.makeRecord(R"({"integrityMasterVersion":"m1","integrityVersion":"v1"})");
    record->setInt64(QBFileAttributes::SIZE, FILE_BYTES);
    record->setInt64(QBFileAttributes::PROGRESS, complete ? FILE_BYTES : 0);
    record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, HASH_BLOCK);
    record->setString(QBFileAttributes::HASH, "bench");
    record->setString(QBFileAttributes::STATUS, complete ? "COMPLETE" : "DOWNLOADING");
    return record;
}

// Whether the copy equals the source file.
bool sameBytes() {
    const int a = ::open(g_folder->source().c_str(), O_RDONLY);
    const int b = ::open(g_folder->output().c_str(), O_RDONLY);
    std::vector<char> x(1 << 20), y(1 << 20);
    bool same = a >= 0 && b >= 0;
    for (int64_t offset = 0; same && offset < FILE_BYTES; offset += int64_t(x.size())) {
        same = ::pread(a, x.data(), x.size(), offset) == ssize_t(x.size()) &&
               ::pread(b, y.data(), y.size(), offset) == ssize_t(y.size()) && x == y;
    }
    ::close(a);
    ::close(b);
    return same;
}

void qbpPair(benchmark::State& state) {
    CLIDownloadTestClient client;
    for (auto _ : state) {
        SchedulerFile downFile;
        PreadFile upFile;
        QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
        const double before = qbbench::processCpuSeconds();
        const int64_t start = QBGetTimeUsec();
        const auto started = std::chrono::steady_clock::now();
        {
            CLIDownloadManager::QBPSource downloader(&client.globalData, &downFile, &client.configuration, 0,
                                                     makeRecord(client, false),
                                                     CLIMakePeer("ab", QBNetTcpPortGetLocalHost(port)), nullptr,
                                                     false, false);
            // The engine's part: accept, read the CONNECT, give the socket to an uploader.
            QBNetTcpSocket* accepted = qbbench::acceptConnect(downloader, port);
            std::atomic<bool> stop{false};
            auto uploaderRecord = makeRecord(client, true);
            std::thread uploading([&] {
                CLIDownloadManager::QBPSource uploader(&client.globalData, &upFile, &client.configuration, 0,
                                                       uploaderRecord, CLIMakePeer("cd", "127.0.0.1:1"), accepted,
                                                       true, false);
                while (!stop.load()) {
                    std::list<QBNetEvent> events;
                    QBNetEventSetWait(upFile.fennicEngine.eventSet, 100000, events);
                    if (uploader.update(true, true)) {
                        break;
                    }
                }
                upFile.fennicEngine.flushShutdownSockets();
            });
            while (downFile.written.load() < FILE_BYTES && QBGetTimeUsec() - start < LIMIT_USEC) {
                std::list<QBNetEvent> events;
                QBNetEventSetWait(downFile.fennicEngine.eventSet, 100000, events);
                downFile.reschedule();
                if (downloader.update(true, true)) {
                    break;
                }
            }
            stop = true;
            uploading.join();
        }
        downFile.fennicEngine.flushShutdownSockets();
        state.SetIterationTime(QBBenchSecondsSince(started));
        const double cpu = qbbench::processCpuSeconds() - before;
        QBNetTcpPortClose(port);
        if (downFile.written.load() != FILE_BYTES || !sameBytes()) {
            state.SkipWithError("QBP transfer incomplete or wrong");
            break;
        }
        g_cpuPerGiB[0].push_back(cpu * double(int64_t{1} << 30) / double(FILE_BYTES));
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

// One side of the Fennic pair: its port, its source and its own event set, on its own thread.
// Runs until stop is set or the source ends; true when the source ended.
bool runFennicSide(CLIDownloadTestClient& client, CLIMegaPort& port, fennictest::FennicFile& file,
                   std::shared_ptr<CLIFileAttributes> record, const std::string& peer,
                   const std::atomic<bool>& stop, SchedulerFile* downloading) {
    QBNetEventSet* eventSet = QBNetEventSetOpen();
    file.fennicEngine.port = &port;
    bool ended = false;
    {
        CLIDownloadManager::FennicSource source(&client.sharedData, &client.globalData, &file, &client.configuration,
                                                std::move(record), peer, 7, nullptr, false, 0);
        int64_t lastUpdate = 0;
        std::set<CLIMegaSocket*> reached;
        while (!stop.load() && !ended) {
            const int64_t wait = port.update();
            port.updateEventSet(eventSet, false);
            std::list<QBNetEvent> events;
            QBNetEventSetWait(eventSet, std::min<int64_t>(wait, FENNIC_IDLE_UPDATE_USEC), events);
            port.processPackets(reached);
            if (downloading != nullptr) {
                downloading->reschedule();
            }
            const int64_t now = QBGetTimeUsec();
            if (reached.count(source.getSocket()) != 0 || source.isUploadActive() ||
                now - lastUpdate >= FENNIC_IDLE_UPDATE_USEC) {
                lastUpdate = now;
                ended = source.update(true, true);
            }
        }
    }
    // Let the closing socket say goodbye before the port goes.
    port.update();
    port.updateEventSet(eventSet, true);
    QBNetEventSetClose(eventSet);
    return ended;
}

// One transfer by a Fennic pair, its timed seconds in seconds; false when it did not complete
// byte-exact.
bool fennicTransfer(bool askForTheRest, int form, double& seconds) {
    CLIDownloadTestClient client;
    {
        SchedulerFile downFile;
        downFile.askForTheRest = askForTheRest;
        PreadFile upFile;
        CLIMegaPort down(client.configuration);
        CLIMegaPort up(client.configuration);
        down.update();
        up.update();
        const std::string downAt = "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(down.getLocalAddress()));
        const std::string upAt = "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(up.getLocalAddress()));
        auto downRecord = makeRecord(client, false);
        auto upRecord = makeRecord(client, true);
        std::atomic<bool> stop{false};
        const double before = qbbench::processCpuSeconds();
        const int64_t start = QBGetTimeUsec();
        const auto started = std::chrono::steady_clock::now();
        std::thread uploading([&] {
            runFennicSide(client, up, upFile, upRecord, "down(lan:udp:" + downAt + ";fullcone:udp:" + downAt + ")",
                          stop, nullptr);
        });
        std::thread downloading([&] {
            runFennicSide(client, down, downFile, downRecord, "up(lan:udp:" + upAt + ";fullcone:udp:" + upAt + ")",
                          stop, &downFile);
            stop = true;
        });
        while (downFile.written.load() < FILE_BYTES && QBGetTimeUsec() - start < LIMIT_USEC && !stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        downloading.join();
        uploading.join();
        seconds = QBBenchSecondsSince(started);
        const double cpu = qbbench::processCpuSeconds() - before;
        if (downFile.written.load() != FILE_BYTES || !sameBytes()) {
            return false;
        }
        g_cpuPerGiB[form].push_back(cpu * double(int64_t{1} << 30) / double(FILE_BYTES));
    }
    return true;
}

void fennicPair(benchmark::State& state, bool askForTheRest) {
    for (auto _ : state) {
        double seconds = 0;
        const bool complete = fennicTransfer(askForTheRest, askForTheRest ? 2 : 1, seconds);
        state.SetIterationTime(seconds);
        if (!complete) {
            state.SkipWithError("Fennic transfer incomplete or wrong");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    Folder folder;
    if (!folder.ok) {
        std::fprintf(stderr, "could not write the 64 MiB file; nothing measured\n");
        return 1;
    }
    g_folder = &folder;
    QBBenchRotation rotation;
    rotation.rounds = 3;
    rotation.manualTime = true;
    QBBenchRunRotated(
        {{"QbpPair", "QBP source pair", qbpPair, &g_cpuPerGiB[0]},
         {"FennicPair", "Fennic source pair", [](benchmark::State& state) { fennicPair(state, false); },
          &g_cpuPerGiB[1], ">= 0.5", nullptr},
         {"FennicPairAskingForAll", "Fennic source pair, every REQUEST asking for every missing block",
          [](benchmark::State& state) { fennicPair(state, true); }, &g_cpuPerGiB[2], nullptr, nullptr}},
        rotation);
    return 0;
}
