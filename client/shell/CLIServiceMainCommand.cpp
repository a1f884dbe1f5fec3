/*
 * Turns the outcome of a service run into an "sc" command line and starts it as a separate
 * process. The registry check decides which service name the command builder puts in the text. The
 * runner takes that text apart again, puts a program path in place of its first word and spawns
 * the result, so the builder's output must stay splittable at blanks.
 */
#include "CLIServiceMainCommand.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "CLIServiceMainControl.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBPlatformProcess.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"
#include "QBPlatformUtf16Count.h"
#include "QBString.h"

namespace {

constexpr size_t kMaxCommandUnits = 260;
constexpr const char* kLegacyServiceName = "quillbraeservice";

// Runs of blanks count as one separator, and blank text gives an empty list. Quotes mean nothing
// here, so no word can hold a blank. "sc stop Ovrane & sc start Ovrane" gives seven words, the "&"
// being one of them.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t start = text.find_first_not_of(" \t");
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(" \t", end);
    }
    return words;
}

}  // namespace

std::string CLIServiceFinalCommand(bool legacyInstallation, bool restart) {
    const std::string name = legacyInstallation ? kLegacyServiceName : CLI_SERVICE_NAME;
    std::string command = "sc stop " + name;
    if (restart) {
        command += " & sc start " + name;
    }
    return command;
}

bool CLIServiceIsLegacyInstallation() {
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    if (!store.keyExists(qbplatform::RegistryHive::LocalMachine, CLI_LEGACY_SERVICE_KEY)) {
        return false;
    }
    QBLOG(CLI_ESCAPE_HATCH, WARN, "This client is still using the old 'quillbraeservice' service name.");
    return true;
}

std::string CLIScProgram() {
    const char* program = std::getenv("QB_SC_PROGRAM");
    if (program != nullptr && *program != '\0') {
        return program;
    }
    return QBGetSystemDirectory() + "/qbsc";
}

bool CLIRunCommand(const std::string& command) {
    const std::string systemDirectory = QBGetSystemDirectory();
    // The system directory is also the working folder below, so an empty one fails the call even
    // when QB_SC_PROGRAM names a program.
    if (systemDirectory.empty() || !qbplatform::fitsUtf16Buffer(command, kMaxCommandUnits)) {
        return false;
    }
    std::vector<std::string> words = splitWords(command);
    if (words.empty() || !QBEqualsI(words[0], "sc")) {
        return false;
    }
    // Only the first word is replaced: an "sc" behind "&" reaches the program as a plain argument.
    words[0] = CLIScProgram();
    qbplatform::SpawnRequest request;
    request.arguments = words;
    request.environment = qbplatform::currentEnvironment();
    // The commands act on this process's own service instance: a late "stop" never ends an
    // instance that was started after this one.
    qbplatform::setEnvironmentValue(request.environment, qbplatform::kScCallerVariable,
                                    std::to_string(::getpid()));
    request.workingFolder = systemDirectory;
    request.detached = true;
    pid_t ignored;
    return qbplatform::spawnProcess(request, ignored) == 0;
}
