// client.ini texts as the configuration server sends them: the import and every reader of
// the result, and the raw line reader used before the import.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CLIConfig.h"
#include "CLIIniReader.h"
#include "QBFile.h"
#include "QBFuzzSupport.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"

namespace {

// The import reads a file; one folder per process, emptied after every input and removed at the
// exit with whatever the import left beside the file. Its name is never destroyed: the removal at
// the exit still reads it (a static string would be gone by then, and the folder left behind).
const std::string& workDir() {
    static const std::string* const dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qbfuzz-ini-XXXXXX";
        QBFuzz::check(mkdtemp(pattern.data()) != nullptr, "cannot make a folder for the import");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(workDir(), ignored);
        });
        return new std::string(pattern);
    }();
    return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);

    for (const auto& [name, key] : CLIConfig::Key::registry()) {
        (void)CLIEscapeHatch::getIniNumber(*key, text);
        (void)CLIEscapeHatch::getIniInt(*key, text);
        (void)CLIEscapeHatch::getIniBool(*key, text);
    }

    const std::string path = workDir() + "/client.ini";
    QBFuzz::check(QBFileSave(path, text), "cannot write the input");
    QBJsonLockingData config(new QBJsonObject());
    const bool imported = CLIConfig::importFile(config, path);
    unlink(path.c_str());
    const std::string saved = path + ".json";
    std::string written;
    const bool wrote = QBFileLoad(saved, written);
    unlink(saved.c_str());
    QBFuzz::check(imported, "import of a readable file failed");

    // What the import writes next to the file is read back on the next start.
    QBFuzz::check(wrote, "no copy written");
    std::string errors;
    std::unique_ptr<QBJsonData> back(QBJsonParse(written, &errors));
    QBFuzz::check(back != nullptr && back->isObject(), "written copy is no JSON object", errors);

    for (const auto& [name, key] : CLIConfig::Key::registry()) {
        (void)key->contains(config);
        if (const auto* number = dynamic_cast<const CLIConfig::NumberKey*>(key)) {
            (void)number->calc64(config);
            (void)number->getDouble(config);
            for (int64_t cid : {int64_t{0}, int64_t{7}, int64_t{12345}}) {
                (void)CLIConfig::cidCalc64(config, cid, *number);
            }
        } else if (const auto* flag = dynamic_cast<const CLIConfig::BoolKey*>(key)) {
            (void)flag->test(config);
            for (int64_t cid : {int64_t{0}, int64_t{7}, int64_t{12345}}) {
                (void)CLIConfig::cidTest(config, cid, *flag);
            }
        } else if (const auto* string = dynamic_cast<const CLIConfig::StringKey*>(key)) {
            (void)string->getString(config);
        } else if (const auto* array = dynamic_cast<const CLIConfig::ArrayKey*>(key)) {
            std::vector<std::string> items;
            CLIConfig::stringVectorFromJsonArray(config, *array, items);
        }
    }
    for (int64_t cid : {int64_t{0}, int64_t{7}, int64_t{12345}}) {
        (void)CLIConfig::cidContains(config, cid);
        (void)CLIConfig::cidGetDouble(config, cid);
    }
    (void)CLIConfig::getConfigurationVersion(config);
    CLIConfig::logData(config);
    return 0;
}
