// Runs a fuzz target's entry point once over every file of the given folders (or over the
// given files), in name order, for builds without the fuzzing engine. A crash or a sanitizer
// report ends the run like it would under the engine; the exit status is 0 otherwise. Every
// target is linked in under a name of its own (QBFuzzTargets.inc, made by the build); the first
// argument names the one to run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

using QBFuzzEntry = int (*)(const uint8_t* data, size_t size);

#define QB_FUZZ_TARGET(name) extern "C" int QBFuzzTarget_##name(const uint8_t* data, size_t size);
#include "QBFuzzTargets.inc"
#undef QB_FUZZ_TARGET

namespace {

struct QBFuzzTarget {
    const char* name;
    QBFuzzEntry entry;
};

#define QB_FUZZ_TARGET(name) {#name, &QBFuzzTarget_##name},
const QBFuzzTarget kTargets[] = {
#include "QBFuzzTargets.inc"
};
#undef QB_FUZZ_TARGET

QBFuzzEntry findTarget(const char* name) {
    for (const QBFuzzTarget& target : kTargets) {
        if (std::strcmp(target.name, name) == 0) {
            return target.entry;
        }
    }
    return nullptr;
}

bool readFile(const std::filesystem::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARGET FOLDER_OR_FILE...\n", argc > 0 ? argv[0] : "fuzz_seeds");
        return 2;
    }
    const QBFuzzEntry target = findTarget(argv[1]);
    if (target == nullptr) {
        std::fprintf(stderr, "No such fuzz target: '%s'\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(arg, error)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            if (error) {
                std::fprintf(stderr, "Cannot list '%s': %s\n", argv[i], error.message().c_str());
                return 2;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (std::filesystem::is_regular_file(arg, error)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "No such file or folder: '%s'\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "No input files given\n");
        return 2;
    }
    std::string bytes;
    for (const auto& path : inputs) {
        if (!readFile(path, bytes)) {
            std::fprintf(stderr, "Cannot read '%s'\n", path.c_str());
            return 2;
        }
        std::fprintf(stderr, "Running %s (%zu bytes)\n", path.c_str(), bytes.size());
        // A copy of exactly the file's size, so that the sanitizers see every read past its end.
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        target(copy.data(), copy.size());
    }
    std::fprintf(stderr, "Executed %zu inputs\n", inputs.size());
    return 0;
}
