/*
 * Tidies the installation at start-up in three independent steps: stray logs go to the log folder,
 * superseded libraries are deleted, and the uninstall entry is added to the registry. The
 * overloads without parameters take the folder and file name from the loaded module and pass them
 * to the overloads that do the work. Log paths are relative, so the current directory has to be
 * set before the first step. No step returns a result; problems end in a log line or an early
 * return.
 */
#include "CLIEscapeHatchCleanup.h"

#include "CLIEscapeHatch.h"
#include "CLIEscapeHatchModule.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformUtf16Count.h"
#include "QBString.h"
#include "PlatformFs.h"

namespace {

const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane";
// The order matters: addEntryToSystemControlPanel pairs these names by index with its values
// array.
const char* const kValueNames[] = {"DisplayName", "InstallLocation", "UninstallString"};

}  // namespace

namespace CLIEscapeHatch {

void migrateOldLogs() {
    QBLOG(CLI_ESCAPE_HATCH, INFO, "Migrating any old logs");
    QBDirListing entries;
    // A failed listing is only logged, because the rotation and the permission pass below do not
    // depend on it.
    if (!QBDirList(".", entries, ".upload")) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Couldn't get files in ", ".");
    }
    for (const auto& [name, isDirectory] : entries) {
        if (isDirectory) {
            continue;
        }
        const std::string from = std::string(".") + "/" + name;
        const std::string to = std::string(kLogFolder) + "/" + name;
        QBLOG(CLI_ESCAPE_HATCH, INFO, "Moving old log file path '", from, "' to '", to, "'");
        if (!QBFileMove(from, to)) {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Could not migrate log from '", from, "' to '", to, "'");
        }
    }
    if (QBFileExists(kLogFile)) {
        if (QBLog::rotateLogFile(kLogFile, std::string(kLogFolder) + "/")) {
            QBLOG(CLI_ESCAPE_HATCH, INFO, "Rotating existing old log '", kLogFile, "'");
        } else {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Could not rotate existing old log '", kLogFile, "'");
        }
    }
    // Logs name what callers asked for, with their URLs' query secrets: an earlier version left
    // its rotated logs open to other accounts.
    QBDirListing logs;
    // Listed after the moves and the rotation, so that files which have just arrived in the folder
    // are covered too.
    QBDirList(kLogFolder, logs, ".upload");
    for (const auto& [name, isDirectory] : logs) {
        // Stays -1 unless the call stores something else; the log line needs both success and a
        // value of at least 0.
        int was = -1;
        const std::string path = std::string(kLogFolder) + "/" + name;
        if (!isDirectory && QBFileMakePrivate(path, was) && was >= 0) {
            QBLOG(CLI_ESCAPE_HATCH, INFO, "Made the old log '", path, "' readable by the service alone");
        }
    }
}

void deleteOldClientLibraries() {
    std::string directory = getModulePath(true);
    const std::string running = getModulePath(false);
    // Equal results mean that the path has no folder part, so the current folder is searched. With
    // no library loaded both are empty, and the overload returns at once.
    if (directory == running) {
        directory = "./";
    }
    deleteOldClientLibraries(directory, running);
}

void deleteOldClientLibraries(const std::string& directory, const std::string& running) {
    // Without this name the loop could not recognise the library in use and would delete it with
    // the others.
    if (running.empty()) {
        return;
    }
    const std::string folder = directory.empty() ? "./" : directory;
    QBDirListing entries;
    QBDirList(folder, entries, "");
    for (const auto& [name, isDirectory] : entries) {
        if (isDirectory || name == running || !QBEndsWithI(name, kLibrarySuffix)) {
            continue;
        }
        if (QBStartsWithI(name, "qbwin_") || QBStartsWithI(name, "marrowgate_win_")) {
            // The folder cannot be empty here, so back() is valid. "/opt/a" gets a separator, "./"
            // does not.
            const std::string separator = folder.back() == '/' ? "" : "/";
            QBFileDelete(folder + separator + name);
        }
    }
}

void addEntryToSystemControlPanel() {
    addEntryToSystemControlPanel(getModulePath(true));
}

void addEntryToSystemControlPanel(const std::string& libraryFolder) {
    // Plain concatenation: without its trailing "/" the folder's last part would run into the file
    // name.
    const std::string uninstaller = libraryFolder + kUninstallerFile;
    // Both paths end up in the registry, so both are measured in UTF-16 units before anything is
    // written.
    if (!qbplatform::fitsUtf16Buffer(libraryFolder, kPlatformPathUnits) ||
        !qbplatform::fitsUtf16Buffer(uninstaller, kPlatformPathUnits)) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Conversion to UTF8 failed");
        return;
    }
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    const auto hive = qbplatform::RegistryHive::LocalMachine;
    bool complete = true;
    for (const char* name : kValueNames) {
        qbplatform::RegistryValue value;
        // Once one value is missing, the short circuit skips the remaining reads.
        complete = complete && store.getValue(hive, kUninstallKey, name, value) == 0;
    }
    if (complete) {
        return;  // an existing entry stays as it is, also when its values differ
    }
    QBLOG(KEY_EVENTS, INFO, "Adding an entry to Add/Remove programs");
    if (store.createKey(hive, kUninstallKey) != 0) {
        QBLOG(KEY_EVENTS, WARN, "Failed to create registry entry for Add-Remove program");
        return;
    }
    const std::string values[] = {kProductName, libraryFolder, uninstaller};
    for (size_t i = 0; i < 3; ++i) {
        if (store.setValue(hive, kUninstallKey, kValueNames[i],
                           qbplatform::RegistryValue::string(values[i])) != 0) {
            QBLOG(KEY_EVENTS, WARN, "Failed to set registry entries for Add-Remove program");
            // Removes all three values, so that no partial entry remains. The next start then
            // finds the entry incomplete and writes it again; the key itself stays.
            for (const char* name : kValueNames) {
                store.deleteValue(hive, kUninstallKey, name);
            }
            return;
        }
    }
}

}  // namespace CLIEscapeHatch
