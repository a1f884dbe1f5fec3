// Writing 1 GiB in 64 KiB pieces through a download File (a fake source delivering them in order)
// against plain pwrite loops of the same pieces in the same folder. Normal mode writes into a
// fresh sparse partial file of its size with the block map behind it, as the File opens it for a
// record that knows its size; its reference is a plain loop into a fresh sparse file of that
// length. Simple mode writes into a file that grows as it is written: a simple-mode File always
// starts over from an empty file, with its record's size forgotten (the first answer gives it
// again, which the benchmark does right after the open); its reference is a plain loop into a
// fresh empty file that the writes grow. After one untimed warm-up run each, the forms take turns
// in the same run, the order turning every round. Prints the rates and the median and the spread
// (min-max) of the per-round ratios of each form's rate to its reference's (goals: simple mode at
// least 0.9, normal mode at least 0.6), and of the growing file's plain loop to the sparse one's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLISchedulerSourceState.h"
#include "CLISharedData.h"
#include "CLISource.h"
#include "QBBenchRates.h"
#include "QBBenchTempDir.h"
#include "QBFileAttributes.h"
#include "QBJsonLockingData.h"
#include "QBJsonParse.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

namespace {

constexpr int64_t FILE_BYTES = int64_t{1} << 30;
constexpr int64_t PIECE = 64 * 1024;

class BenchFile : public CLIDownloadManager::File {
public:
    using File::File;
    using File::_openFile;
};

// Takes every block, as a scheduler does for blocks it has not seen.
class AcceptingState : public CLIScheduler::SourceState {
public:
    AcceptingState() : SourceState("bench", FILE_BYTES, false, 0) {}
    bool getRangeRequest(CLIScheduler::ByteRange& out, bool, int32_t) override {
        out.offset = -1;
        return false;
    }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};

class BenchSource : public CLIDownloadManager::Source {
public:
    BenchSource(CLIGlobalData& globalData, QBJsonLockingData& configuration, CLIDownloadManager::File& file,
                std::shared_ptr<CLIFileAttributes> record, CLIScheduler::SourceState* state)
        : Source(&globalData, &file, &configuration, 0, std::move(record)) {
        _sourceState = state;
    }
    ~BenchSource() override { _sourceState = nullptr; }
    bool update(bool, bool) override { return false; }
    std::string getDescription() override { return "bench origin"; }
    bool isUploading() override { return false; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}
};

class Fixture {
public:
    Fixture() {
        CLIConfig::setDefaults(configuration);
        piece.resize(PIECE);
        uint32_t x = 1;
        for (char& c : piece) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
    }

    QBBenchTempDir tempDir;
    const std::string dir = tempDir.path();
    const std::string path = dir + "/file.bin.part";
    // The download's owner, the account whose rights it acts with outside the cache: the one
    // running the benchmark.
    const std::string owner = [] {
        const struct passwd* me = ::getpwuid(::geteuid());
        return std::string(me != nullptr ? me->pw_name : "root");
    }();
    std::vector<char> piece;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir, "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
    CLIDownloadManager engine{sharedData, globalData, nullptr, configuration,
                              &files,     nullptr,    nullptr, nullptr};
};

Fixture* g_fixture = nullptr;

// The plain loop: into a fresh file of the partial file's length (sparse), or into a fresh empty
// file that the writes grow.
void plainPwrite(benchmark::State& state, bool growing) {
    Fixture& f = *g_fixture;
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(f.path.c_str());
        state.ResumeTiming();
        const int fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || (!growing && ::ftruncate(fd, FILE_BYTES + CLIDownloadManager::File::blockMapLength(
                                                                    FILE_BYTES)) != 0)) {
            state.SkipWithError("cannot create the file");
            return;
        }
        for (int64_t offset = 0; offset < FILE_BYTES; offset += PIECE) {
            if (::pwrite(fd, f.piece.data(), PIECE, offset) != PIECE) {
                state.SkipWithError("short write");
                break;
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void fileWrite(benchmark::State& state, bool simple) {
    Fixture& f = *g_fixture;
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(f.path.c_str());
        // (A simple-mode File would forget a size named here.)
        auto record = std::make_shared<CLIFileAttributes>(
            f.globalData, f.configuration, f.sharedData,
            QBJsonParse(
                R"({"url": "http://127.0.0.1:1/file.bin", "cid": 0, "status": "DOWNLOADING", "owner": ")" +
                f.owner + R"(", "path": ")" + f.path + "\", " +
                (simple ? R"("simpleDownloadMechanism": true)" : R"("size": )" + std::to_string(FILE_BYTES)) +
                "}"));
        BenchFile file(f.configuration, f.sharedData, f.globalData, f.engine, record);
        AcceptingState sourceState;
        BenchSource source(f.globalData, f.configuration, file, record, simple ? nullptr : &sourceState);
        state.ResumeTiming();
        if (!file._openFile(false)) {
            state.SkipWithError("cannot open the partial file");
            return;
        }
        if (simple) {
            record->setInt64(QBFileAttributes::SIZE, FILE_BYTES);  // as the first answer gives it
        }
        for (int64_t offset = 0; offset < FILE_BYTES; offset += PIECE) {
            file.write(f.piece.data(), offset, PIECE, &source);
        }
        file.getFileHandle()->closeForDownload();
        state.PauseTiming();
        if (record->calc64(QBFileAttributes::UNIQUE_RECV) != FILE_BYTES) {
            state.SkipWithError("not every byte was counted");
        }
        record->setString(QBFileAttributes::STATUS, "PAUSED");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QBLog::channelConfig().setFilterFromString("*,WARN+");
    Fixture fixture;
    g_fixture = &fixture;
    QBBenchRotation rotation;
    rotation.rounds = 6;
    QBBenchRunRotated(
        {{"PlainPwrite", "plain pwrite", [](benchmark::State& state) { plainPwrite(state, false); }},
         {"PlainPwriteGrowing", "plain pwrite, growing file",
          [](benchmark::State& state) { plainPwrite(state, true); }, nullptr, nullptr, nullptr, 0},
         {"FileWriteSimpleMode", "simple mode, growing file",
          [](benchmark::State& state) { fileWrite(state, true); }, nullptr, ">= 0.9", nullptr, 1},
         {"FileWriteNormalMode", "normal mode with block map",
          [](benchmark::State& state) { fileWrite(state, false); }, nullptr, ">= 0.6", nullptr, 0}},
        rotation);
    std::remove(fixture.path.c_str());
    return 0;
}
