// One log line into the log file: the string output and the flush under the file lock, with
// and without a size limit, from one thread and from several at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "QBLogFileWriter.h"

namespace {

class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbbench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~LogFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file() const { return m_path + "/debug.log"; }

private:
    std::string m_path;
};

LogFolder* g_folder = nullptr;
QBLog::FileWriter* g_writer = nullptr;

// A typical line: time stamp, severity, source prefix and a short message (about 110 bytes).
const std::string kLine =
    "261212_105654: [warn] CLIDownloadManager.cpp:CLIDownloadManager::File::update(1234): "
    "Source 'cdn3.example.com' slow\n";

void setUp(const benchmark::State& state) {
    g_folder = new LogFolder;
    g_writer = new QBLog::FileWriter(g_folder->file());
    g_writer->setMaxFileSize(state.range(0));
}

void tearDown(const benchmark::State&) {
    delete g_writer;
    delete g_folder;
}

void BM_WriteLine(benchmark::State& state) {
    for (auto _ : state) {
        g_writer->writeRaw(kLine);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}

// Range: the size limit (0: rotation only on request; 4 MiB: a rotation every ~38,000 lines).
BENCHMARK(BM_WriteLine)->Arg(0)->Arg(4 << 20)->Setup(setUp)->Teardown(tearDown);
BENCHMARK(BM_WriteLine)->Arg(0)->Threads(4)->Setup(setUp)->Teardown(tearDown);

}  // namespace

BENCHMARK_MAIN();
