#include "QBBreakpad.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "PlatformDump.h"
#include "PlatformFs.h"
#include "QBAbort.h"
#include "QBFileDir.h"
#include "QBLog.h"

namespace {

// The one handler, null while crash dumps are not installed.
std::atomic<PlatformDumpWriter*> g_handler{nullptr};

std::mutex g_folderLock;
std::string g_dumpFolder;

constexpr size_t kIdTextSize = 64;
constexpr size_t kFolderTextSize = 1024;
const char kNullText[] = "NULL";
const char kConversionError[] = "<conversion error>";
const char kFallbackFolder[] = "./Logs/dump";

// Copies the text into a callback buffer preset to "NULL" (which stays when there is no
// text); a text that does not fit or is not valid UTF-8 becomes "<conversion error>".
bool convertInto(char* buffer, size_t size, const char* text) {
    std::memcpy(buffer, kNullText, sizeof kNullText);
    if (text == nullptr) {
        return true;
    }
    size_t length = std::strlen(text);
    if (length >= size || PlatformUtf16Length(std::string_view(text, length)) == SIZE_MAX) {
        std::memcpy(buffer, kConversionError, sizeof kConversionError);
        return false;
    }
    std::memcpy(buffer, text, length + 1);
    return true;
}

// Receives the outcome of every dump and passes it on in the form minidumpCallback takes.
bool onDumpWritten(const char* folder, const char* id, bool succeeded) {
    char idText[kIdTextSize];
    char folderText[kFolderTextSize];
    if (!convertInto(idText, sizeof idText, id)) {
        QBLOG(QB_BREAKPAD, WARN, "BP - mindumpCallback - breakpad dump name conversion failed");
    }
    if (!convertInto(folderText, sizeof folderText, folder)) {
        QBLOG(QB_BREAKPAD, WARN, "BP - minidumpCallback - guid generated, path conversion failed");
    }
    return QBBreakpad::minidumpCallback(folderText, idText, succeeded);
}

// The file is complete before anything is logged, so a log lock that the failing thread
// still holds cannot cost the dump.
bool writeDump(const PlatformDumpWriter& handler, const QBAbortSignalContext* signalContext) {
    char id[kPlatformDumpIdSize];
    bool written = signalContext != nullptr ? handler.write(signalContext->signal, signalContext->info,
                                                            signalContext->ucontext, id)
                                            : handler.write(0, nullptr, nullptr, id);
    return onDumpWritten(handler.folder(), id, written);
}

// The abort path's dump writer: runs on the aborting thread, inside the fatal-signal handler
// when a signal started the abort.
bool abortDumpWriter(const QBAbortSignalContext* signalContext) {
    PlatformDumpWriter* handler = g_handler.load();
    if (handler == nullptr) {
        QBLOG(QB_BREAKPAD, WARN, "BP - miniDump requested before breakpad was initialized");
        return false;
    }
    if (signalContext != nullptr && !QBBreakpad::filterCallback(nullptr, signalContext)) {
        return false;
    }
    return writeDump(*handler, signalContext);
}

}  // namespace

bool QBBreakpad::breakpadInit() {
    const std::string moduleDirectory = QBGetModuleDirectory();
    const std::string folder = moduleDirectory + kSeparator + kDumpFolder;
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        g_dumpFolder = folder;
    }
    if (g_handler.load() == nullptr) {
        std::string usedFolder = folder;
        // Without a module directory the path would name the root's "Logs/dump".
        if (moduleDirectory.empty() || !PlatformPathFits(folder)) {
            QBLOG(QB_BREAKPAD, WARN, "BP - error converting ", folder, ", using Logs/dump");
            usedFolder = kFallbackFolder;
        }
        auto* handler = new PlatformDumpWriter(usedFolder.c_str());
        PlatformDumpWriter* none = nullptr;
        if (g_handler.compare_exchange_strong(none, handler)) {
            QBSetMiniDumpWriter(abortDumpWriter);
        } else {
            delete handler;  // another thread installed one meanwhile
        }
    }
    QBLOG(QB_BREAKPAD, INFO, "BP - breakpad initialized!");
    return true;
}

void QBBreakpad::breakpadShutdown() {
    PlatformDumpWriter* handler = g_handler.exchange(nullptr);
    if (handler != nullptr) {
        QBSetMiniDumpWriter(nullptr);
        delete handler;
    }
}

bool QBBreakpad::writeMiniDump() {
    PlatformDumpWriter* handler = g_handler.load();
    if (handler == nullptr) {
        QBLOG(QB_BREAKPAD, WARN, "BP - miniDump requested before breakpad was initialized");
        return false;
    }
    return writeDump(*handler, nullptr);
}

bool QBBreakpad::filterCallback(void* /*context*/, const QBAbortSignalContext* /*signalContext*/) {
    QBLOG(QB_BREAKPAD, WARN, "BP - Exception");
    return true;
}

bool QBBreakpad::minidumpCallback(const char* folder, const char* id, bool succeeded) {
    if (succeeded) {
        QBLOG(QB_BREAKPAD, WARN, "BP - minidumpCallback - dumped: ", folder, kSeparator, id);
    } else {
        QBLOG(QB_BREAKPAD, WARN,
              "BP - minidumpCallback - dump file generation file failed!, path was: ", folder);
    }
    return succeeded;
}

std::string QBBreakpad::getDumpFolder() {
    std::lock_guard<std::mutex> guard(g_folderLock);
    return g_dumpFolder;
}
