// Parsing and writing a state document of 5,000 download records of about 60 members each,
// against nlohmann-json on the same text. After one untimed warm-up run of every form, the forms
// take turns round after round, the order turning every round (each run as many iterations as
// --benchmark_min_time asks). Prints each form's rate and the median and spread (min-max) of the
// per-round ratios of our rate to nlohmann-json's for each operation. The allocator's thresholds
// are fixed, so that what ran before does not change what a form's allocations cost.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QBBenchRates.h"
#include "QBJson.h"

namespace {

// Takes one draw from the shared generator for each character, so the length asked for also shifts
// all values drawn later. 16 divides the generator's 2^32 range evenly, which makes the digits
// equally likely.
std::string hexText(std::mt19937& random, int length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < length; ++i) {
        out.push_back(kHex[random() % 16]);
    }
    return out;
}

// Builds one record with 58 members: 10 strings, 26 counters, the size and customer id, 18 times,
// rates and flags, and two nested containers. The values come from the generator in statement
// order, so adding, removing or moving a draw changes this record's later values and those of the
// records after it. The record is returned as a raw pointer, which stateDocument() hands to the
// "files" object.
QBJsonObject* makeRecord(std::mt19937& random, int index) {
    auto* record = new QBJsonObject();
    const std::string id = std::to_string(index);
    // Index 10, for example, gives host cdn3 (10 % 7) and package-10, followed by a 24-digit
    // random token.
    const std::string url = "http://cdn" + std::to_string(index % 7) + ".example.com/releases/2024/package-" +
                            id + "/installer_full_x64.exe?token=" + hexText(random, 24);
    record->set("url", new QBJsonString(url));
    record->set("fileKey", new QBJsonString("1042:" + url));
    // The backslashes in this path must be escaped in JSON, as must the quotes and tab in appName
    // and the newline in lastError. This makes the parsers and writers go through their escape
    // handling as well as plain runs of text.
    record->set("targetPath",
                new QBJsonString("C:\\Users\\someone\\Downloads\\Games\\package-" + id + "\\setup.exe"));
    record->set("fileName", new QBJsonString("setup-" + id + ".exe"));
    record->set("contentMD5", new QBJsonString(hexText(random, 32)));
    record->set("integrityUrl", new QBJsonString(url + ".integrity"));
    record->set("appName", new QBJsonString("Launcher \"Pro\"\tedition"));
    record->set("state", new QBJsonString(random() % 2 ? "DOWNLOADING" : "PAUSED"));
    // Empty unless the draw is a multiple of 3, so about a third of the records carry "USER";
    // lastError is filled in about one record of five in the same way.
    record->set("pauseReason", new QBJsonString(random() % 3 ? "" : "USER"));
    record->set("lastError", new QBJsonString(random() % 5 ? "" : "Connection reset by peer\n(10054)"));
    for (int i = 0; i < 26; ++i) {
        record->set("counter" + std::to_string(i),
                    new QBJsonNumber(static_cast<double>(random() % 100000000)));
    }
    // Reaches up to 4,000,999,999, which is beyond a signed 32-bit integer but exact in a double.
    record->set("size", new QBJsonNumber(static_cast<double>(1000000 + random() % 4000000000u)));
    record->set("customerId", new QBJsonNumber(1042));
    for (int i = 0; i < 6; ++i) {
        // Sixteen-digit whole numbers. They stay below 2^53 (about 9.007e15), so a double holds
        // each one exactly.
        record->set("timeUsec" + std::to_string(i),
                    new QBJsonNumber(1700000000000000.0 + random() % 100000000000));
    }
    for (int i = 0; i < 6; ++i) {
        // Values from 0 to 999.999 with at most three decimals: a draw ending in 123456 becomes
        // 123.456. These are the record's only numbers with a fraction.
        record->set("rate" + std::to_string(i), new QBJsonNumber((random() % 1000000) / 1000.0));
    }
    for (int i = 0; i < 6; ++i) {
        record->set("flag" + std::to_string(i), new QBJsonBool(random() % 2 == 0));
    }
    // An array and an object inside the record, so that the document has one more level of nesting
    // below root, updates, files and record.
    auto* peers = new QBJsonArray();
    for (int i = 0; i < 3; ++i) {
        peers->append(new QBJsonString("10.0." + std::to_string(random() % 256) + "." +
                                       std::to_string(random() % 256) + ":9422"));
    }
    record->set("peers", peers);
    auto* settings = new QBJsonObject();
    settings->set("maxSources", new QBJsonNumber(8));
    settings->set("throttle", new QBJsonBool(true));
    settings->set("priority", new QBJsonString("normal"));
    record->set("settings", settings);
    return record;
}

// {"updates":{"files":{record key: record}}}, as the journal's full save writes it.
const QBJsonObject& stateDocument() {
    // Built on the first call and kept until the program ends; later calls return the same object,
    // so every form works on the same content.
    static std::unique_ptr<QBJsonObject> document = [] {
        // The seed is fixed and the standard defines mt19937's sequence, so the draws repeat from
        // run to run and rates can be compared between runs.
        std::mt19937 random(2024);
        auto* files = new QBJsonObject();
        for (int i = 0; i < 5000; ++i) {
            // The loop index makes each key distinct, so no record replaces another and all 5,000
            // stay in the document.
            files->set("1042:http://cdn.example.com/file" + std::to_string(i), makeRecord(random, i));
        }
        auto* updates = new QBJsonObject();
        updates->set("files", files);
        auto root = std::make_unique<QBJsonObject>();
        root->set("updates", updates);
        return root;
    }();
    return *document;
}

// Serialized once from the shared document and then kept. The callers fetch it before their timed
// loop, so neither building the document nor writing this text counts towards a parse.
const std::string& indentedText() {
    static const std::string text = stateDocument().serialize(0);
    return text;
}

const std::string& compactText() {
    static const std::string text = stateDocument().serialize(-1);
    return text;
}

// The parsed tree is owned inside the loop body, so the time of an iteration includes freeing it
// as well as building it. The nlohmann-json form destroys its value at the same point, which keeps
// the two comparable.
void BM_ParseIndented_QB(benchmark::State& state) {
    const std::string& text = indentedText();
    for (auto _ : state) {
        std::unique_ptr<QBJsonData> value(QBJsonParse(text));
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseIndented_Nlohmann(benchmark::State& state) {
    const std::string& text = indentedText();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseCompact_QB(benchmark::State& state) {
    const std::string& text = compactText();
    for (auto _ : state) {
        std::unique_ptr<QBJsonData> value(QBJsonParse(text));
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseCompact_Nlohmann(benchmark::State& state) {
    const std::string& text = compactText();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Only the writing is timed, since the document is fetched before the loop. The string is created
// anew in each iteration, so its growth and release are part of the cost.
void BM_SerializeIndented_QB(benchmark::State& state) {
    const QBJsonObject& document = stateDocument();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = document.serialize(0);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // The document does not change, so the size of the last output stands for every iteration.
    // Each writer is credited with the bytes it produced itself, because the two libraries need
    // not format the same content to the same length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SerializeIndented_Nlohmann(benchmark::State& state) {
    // Parsed from our own text before timing starts, so that both writers are given the same
    // content.
    const nlohmann::json document = nlohmann::json::parse(indentedText());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = document.dump(2);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SerializeCompact_QB(benchmark::State& state) {
    const QBJsonObject& document = stateDocument();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = document.serialize(-1);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SerializeCompact_Nlohmann(benchmark::State& state) {
    // Whitespace between tokens is not kept by parsing, so this holds the same value as the
    // document parsed from the indented text.
    const nlohmann::json document = nlohmann::json::parse(compactText());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = document.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Fixed allocator thresholds: otherwise glibc moves its mmap and trim thresholds as large
    // blocks come and go, so that a form's growing output string lands in fresh pages (and pays
    // their faults) or in kept ones depending on which form ran before it.
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Each of our forms right after the nlohmann-json form it is compared with.
    std::vector<QBBenchContestant> contestants;
    // One row per operation, pairing the two functions to be compared; a new operation needs only
    // its two functions and a row here.
    const struct {
        const char* operation;
        void (*nlohmann)(benchmark::State&);
        void (*ours)(benchmark::State&);
    } operations[] = {
        {"ParseIndented", BM_ParseIndented_Nlohmann, BM_ParseIndented_QB},
        {"ParseCompact", BM_ParseCompact_Nlohmann, BM_ParseCompact_QB},
        {"SerializeIndented", BM_SerializeIndented_Nlohmann, BM_SerializeIndented_QB},
        {"SerializeCompact", BM_SerializeCompact_Nlohmann, BM_SerializeCompact_QB},
    };
    for (const auto& operation : operations) {
        // The index the nlohmann-json form is about to take. Both forms of the operation refer to
        // it: the first operation gives reference 0 for entries 0 and 1, the second gives 2 for
        // entries 2 and 3.
        const size_t reference = contestants.size();
        QBBenchContestant nlohmann{std::string("BM_") + operation.operation + "_Nlohmann",
                                   std::string(operation.operation) + " nlohmann-json", operation.nlohmann};
        nlohmann.reference = reference;
        QBBenchContestant ours{std::string("BM_") + operation.operation + "_QB",
                               std::string(operation.operation) + " QBJson", operation.ours};
        ours.reference = reference;
        // This must be pushed first, since the reference index was taken from the size before
        // either push; swapped, our form would become the reference.
        contestants.push_back(nlohmann);
        contestants.push_back(ours);
    }
    QBBenchRotation rotation;
    rotation.rounds = 5;
    rotation.oneIteration = false;
    QBBenchRunRotated(contestants, rotation);
    return 0;
}
