// The state journal with 10,000 file records: a persist pass (difference against what was saved,
// one appended record) when one or a hundred records changed, and the same pass comparing the whole
// state, against a full save of the same state; the collection's own deep copy of its persisted
// members (what a whole-state pass starts with); and the memory that the journal keeps of what it
// saved (saved_copy_MB: once a copy of the state, now its digest) next to the state itself.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QBFileAttributes.h"
#include "QBFileCollection.h"
#include "QBJson.h"
#include "QBPersistentData.h"

namespace {

constexpr int kRecords = 10000;

size_t heapInUse() {
    return mallinfo2().uordblks;
}

void fillRecord(QBJsonDictionary& record, int index) {
    const std::string id = std::to_string(index);
    const std::string url = "http://cdn" + std::to_string(index % 7) + ".example.com/releases/package-" + id +
                            "/installer_full_x64.exe";
    record.setInt64(QBFileAttributes::CID, 1042);
    record.setString(QBFileAttributes::URL, url);
    record.setString(QBFileAttributes::PATH, "/home/someone/Downloads/package-" + id + "/setup.exe");
    record.setString(QBFileAttributes::STATUS, index % 3 ? "DOWNLOADING" : "COMPLETE");
    record.setString(QBFileAttributes::LOCAL_URL,
                     "http://127.0.0.1:9421/api?function=serveFile&cid=1042&url=package-" + id);
    record.setString(QBFileAttributes::ORIGIN_URL, url);
    record.setString(QBFileAttributes::CONTENT_TYPE, "application/octet-stream");
    record.setString(QBFileAttributes::VERIFIED_CONTENT_MD5, "0123456789abcdef0123456789abcdef");
    record.setString(QBFileAttributes::SRID, "sr-" + id);
    record.setString(QBFileAttributes::REFERER, "http://www.example.com/downloads");
    record.setInt64(QBFileAttributes::PROGRESS, 1000 * index);
    record.setInt64(QBFileAttributes::SIZE, 4000000000LL + index);
    record.setInt64(QBFileAttributes::UNIQUE_RECV, 900 * index);
    record.setInt64(QBFileAttributes::TOTAL_RECV, 1100 * index);
    record.setInt64(QBFileAttributes::PEER_RECV, 300 * index);
    record.setInt64(QBFileAttributes::PEER_SENT, 200 * index);
    record.setInt64(QBFileAttributes::DOWNLOADING_TIME, 60 * index);
    record.setInt64(QBFileAttributes::SEARCHES, index % 17);
    record.setInt64(QBFileAttributes::ERROR, 0);
    record.setInt64(QBFileAttributes::SUB_ERROR, 0);
    record.setBool(QBFileAttributes::UNPAUSABLE, false);
    record.setBool(QBFileAttributes::SEARCH_BLACKOUT, index % 5 == 0);
    record.setInt64(QBFileAttributes::DOWNLOAD_RATE, 125000);  // in memory only
    record.setInt64(QBFileAttributes::USE_COUNT, 1);           // in memory only
    auto* servers = new QBJsonArray();
    servers->append(new QBJsonString("edge" + std::to_string(index % 40) + ".example.net"));
    servers->append(new QBJsonString("edge" + std::to_string(index % 41) + ".example.net"));
    record.getData().replace(QBFileAttributes::DREVIKS.toString(), servers);
}

// A folder with the journal of 10,000 file records, saved whole once.
struct Setup {
    std::string folder;
    QBFileCollection files;
    std::unique_ptr<QBPersistentData> journal;
    size_t stateBytes = 0;
    size_t savedCopyBytes = 0;

    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbjournal.XXXXXX").string();
        folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
        const size_t before = heapInUse();
        for (int i = 0; i < kRecords; ++i) {
            auto record = std::make_shared<QBFileAttributes>();
            fillRecord(*record, i);
            files.add(record->getKey(), record);
        }
        stateBytes = heapInUse() - before;
        journal = std::make_unique<QBPersistentData>(QBPersistentData::PersistableMap{{"files", &files}},
                                                     folder + "/qze_state.json");
        const size_t beforeSave = heapInUse();
        journal->saveAll();
        savedCopyBytes = heapInUse() - beforeSave;
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// A pass after `changes` records changed; with change tracking off, the pass exports and compares
// the whole state.
void persistPass(benchmark::State& state, int changes, bool tracking) {
    Setup& s = setup();
    s.journal->setChangeTracking(tracking);
    s.journal->saveAll();
    std::vector<std::string> keys;
    s.files.getKeys(keys);
    size_t next = 0;
    int64_t progress = 0;
    for (auto _ : state) {
        for (int i = 0; i < changes; ++i) {
            s.files.get(keys[next++ % keys.size()])->setInt64(QBFileAttributes::PROGRESS, ++progress);
        }
        s.journal->persistChanges();
    }
    s.journal->setChangeTracking(true);
    s.journal->saveAll();
    state.counters["records"] = kRecords;
    state.counters["changed"] = changes;
}

void BM_PersistPassOneChange(benchmark::State& state) {
    persistPass(state, 1, true);
}
BENCHMARK(BM_PersistPassOneChange)->Unit(benchmark::kMillisecond);

void BM_PersistPassHundredChanges(benchmark::State& state) {
    persistPass(state, 100, true);
}
BENCHMARK(BM_PersistPassHundredChanges)->Unit(benchmark::kMillisecond);

// The same pass comparing the whole state, as it goes when the records cannot be tracked.
void BM_PersistPassOneChangeWholeState(benchmark::State& state) {
    persistPass(state, 1, false);
}
BENCHMARK(BM_PersistPassOneChangeWholeState)->Unit(benchmark::kMillisecond);

void BM_FullSave(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        s.journal->saveAll();
    }
    state.counters["records"] = kRecords;
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond);

// What every pass costs before the journal compares anything: the collection's deep copy of its
// persisted members, and dropping the previous one.
void BM_CollectionPersistedCopy(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        std::unique_ptr<QBJsonObject> copy(s.files.getPersistedJsonRepresentation());
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_CollectionPersistedCopy)->Unit(benchmark::kMillisecond);

// The memory of the saved copy next to the state's own (heap bytes in use after building each).
void BM_SavedCopyMemory(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.savedCopyBytes);
    }
    state.counters["state_MB"] = static_cast<double>(s.stateBytes) / 1e6;
    state.counters["saved_copy_MB"] = static_cast<double>(s.savedCopyBytes) / 1e6;
    state.counters["copy_to_state"] =
        static_cast<double>(s.savedCopyBytes) / static_cast<double>(s.stateBytes);
}
BENCHMARK(BM_SavedCopyMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
