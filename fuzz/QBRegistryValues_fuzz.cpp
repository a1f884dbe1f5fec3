// The values file of a registry key, which users may also write by hand: any text is either
// refused as not ours or read into values that survive being written back unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QBFuzzSupport.h"
#include "QBPlatformRegistryStore.h"

namespace {

// A folder of its own for the run, removed at the end.
struct TemporaryRoot {
    TemporaryRoot() {
        char pattern[] = "/tmp/qbregistry-fuzz.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        QBFuzz::check(made != nullptr, "no temporary folder");
        path = made;
        std::filesystem::create_directories(path + "/HKLM/key");
    }
    ~TemporaryRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& root() {
    static const TemporaryRoot folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);
    const std::string file = root() + "/HKLM/key/.values";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    using qbplatform::RegistryEntry;
    using qbplatform::RegistryHive;
    const qbplatform::RegistryStore store(root());
    std::vector<RegistryEntry> entries;
    const int error = store.listValues(RegistryHive::LocalMachine, "Key", entries);
    QBFuzz::check(error == 0 || error == EBADMSG, "unexpected error", text);
    if (error != 0) {
        return 0;
    }
    // Writing one more value rewrites the file; everything read before reads back the same.
    if (store.setValue(RegistryHive::LocalMachine, "Key", "fuzz-added",
                       qbplatform::RegistryValue::binary("\x01")) != 0) {
        return 0;  // a name the input already holds with an unusual spelling may be refused
    }
    std::vector<RegistryEntry> again;
    QBFuzz::check(store.listValues(RegistryHive::LocalMachine, "Key", again) == 0, "own file unreadable",
                  text);
    for (const RegistryEntry& entry : again) {
        bool found = false;
        for (const RegistryEntry& before : entries) {
            found = found || (before.name == entry.name && before.value == entry.value);
        }
        QBFuzz::check(found || entry.name == "fuzz-added", "a value changed when written back", entry.name);
    }
    return 0;
}
