/*
 * Updates the control-panel program in its installation folder and registers it as an applet. An
 * existing program is first moved aside, then the installer runs to its end; on success the backup
 * folder is removed and the registry entries and task file are written, on failure the missing
 * items are moved back. File steps of the update go through a replaceable FileOperations object
 * that reports failure by exceptions, which are caught here and turned into log lines and results.
 * Paths are checked for length and encoding before they are used, and a refusal leaves its reason
 * in errno for the log.
 */
#include "QBInstallHelper.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "PlatformFs.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLocalizedMessages.h"
#include "QBLog.h"
#include "QBPlatformProcess.h"
#include "QBRegistry.h"
#include "QBString.h"
#include "QBSystemInfo.h"

namespace {

// Both the move and the restore loop walk this list, so an item added here takes part in both.
const char* const kMovedItems[] = {QBInstallHelper::kProgramName, QBInstallHelper::kDataFolderName};

// The lock guards the two replacements. The operations object is not owned: whoever sets it must
// keep it alive until it is replaced or set back to null.
struct TestHooks {
    std::mutex lock;
    QBInstallHelper::FileOperations* operations = nullptr;
    QBInstallHelper::OSInfoSource osInfo;
};

TestHooks& hooks() {
    // Allocated once and never freed, so the hooks stay usable while other static objects are
    // being destroyed.
    static TestHooks* h = new TestHooks;
    return *h;
}

// The lock covers the choice of the object, not its use: the reference is used after the lock has
// been released.
QBInstallHelper::FileOperations& fileOperations() {
    static QBInstallHelper::FileOperations real;
    std::lock_guard<std::mutex> guard(hooks().lock);
    return hooks().operations != nullptr ? *hooks().operations : real;
}

void osInfo(std::string& osName, bool& wow64) {
    QBInstallHelper::OSInfoSource source;
    {
        // The function is copied under the lock and called outside it, so a source that itself
        // sets the hooks does not deadlock.
        std::lock_guard<std::mutex> guard(hooks().lock);
        source = hooks().osInfo;
    }
    if (source) {
        source(osName, wow64);
        return;
    }
    std::string version;
    QBGetOSInfo(osName, version, wow64);
}

// Whether the text may be handed to the system as a path or command (valid UTF-8 without
// NUL that fits a buffer of 260 UTF-16 units); when not, errno tells why.
bool convertible(const std::string& text) {
    if (PlatformPathFits(text)) {
        return true;
    }
    // The reason is set here because callers log the refusal right afterwards with the system's
    // error text. Malformed UTF-8 or a NUL gives EILSEQ; what remains is a text that is too long.
    errno =
        PlatformUtf16Length(text) == SIZE_MAX || text.find('\0') != std::string::npos ? EILSEQ : ENAMETOOLONG;
    return false;
}

void logConversionError(const char* what, const std::string& text) {
    QBLOG(QB_INSTALLER, WARN, "Character conversion error for ", what, " '", text, "'", " [",
          QBLog::getSystemErrorMessage(), "]");
}

std::string backupFolderOf(const std::string& installFolder) {
    return installFolder + "/" + QBInstallHelper::kBackupFolderName;
}

// Works in one pass over the original characters, so the ampersand that starts a replacement is
// not escaped a second time. The quote is covered too, which also makes the result fit for a
// double-quoted attribute.
void appendXmlEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

bool QBInstallHelper::FileOperations::exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A path that does not exist gives false and does not throw, which the cleanup relies on when
// there is no backup folder.
bool QBInstallHelper::FileOperations::isDirectory(const std::string& path) {
    return std::filesystem::is_directory(path);
}

// Creates one level only: the parent, here the installation folder, must exist.
void QBInstallHelper::FileOperations::createDirectory(const std::string& path) {
    std::filesystem::create_directory(path);
}

void QBInstallHelper::FileOperations::rename(const std::string& from, const std::string& to) {
    std::filesystem::rename(from, to);
}

// Throws when the source is a directory; _moveProgramAside counts on that for the data folder.
// Without overwrite_existing a file already at the target would be an error too.
void QBInstallHelper::FileOperations::copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A path that is already gone is no error, but a directory that still has entries is.
void QBInstallHelper::FileOperations::removeFile(const std::string& path) {
    std::filesystem::remove(path);
}

void QBInstallHelper::FileOperations::removeAll(const std::string& path) {
    std::filesystem::remove_all(path);
}

void QBInstallHelper::setFileOperationsForTesting(FileOperations* operations) {
    std::lock_guard<std::mutex> guard(hooks().lock);
    hooks().operations = operations;
}

void QBInstallHelper::setOSInfoSourceForTesting(OSInfoSource source) {
    std::lock_guard<std::mutex> guard(hooks().lock);
    hooks().osInfo = std::move(source);
}

bool QBInstallHelper::run(const std::string& command, const std::string& folder) {
    QBLOG(QB_INSTALLER, INFO, "run(command='", command, "', path='", folder, "')");
    std::string workingFolder = folder;
    if (workingFolder.empty()) {
        // The system directory is taken as delivered; the length and encoding check below applies
        // to a folder given by the caller.
        workingFolder = QBGetSystemDirectory();
        if (workingFolder.empty()) {
            QBLOG(QB_INSTALLER, WARN, "Error getting system directory", " [", QBLog::getSystemErrorMessage(),
                  "]");
            return false;
        }
    } else if (!convertible(workingFolder)) {
        logConversionError("path", folder);
        return false;
    }
    if (command.empty() || !convertible(command)) {
        // An empty command never reaches the check that sets errno, so a reason is set here for
        // the log line.
        if (command.empty()) {
            errno = ENOENT;
        }
        logConversionError("command", command);
        return false;
    }

    // Hidden: no terminal and a session of its own; the service's environment.
    qbplatform::SpawnRequest request;
    // With folder "/opt/app" the command "setup" becomes "/opt/app/setup"; a command that contains
    // a "/" is passed on unchanged. It is the sole argument, so blanks in it do not split it.
    request.arguments = {command.find('/') == std::string::npos ? workingFolder + "/" + command : command};
    request.environment = qbplatform::currentEnvironment();
    request.workingFolder = workingFolder;
    request.newSession = true;
    request.detached = false;
    pid_t pid = 0;
    if (qbplatform::spawnProcess(request, pid) != 0) {
        return false;
    }
    int status = 0;
    // Blocks until the process ends, without a time limit. A failed wait counts as a failed run,
    // because the exit code is then unknown.
    const int error = qbplatform::waitProcess(pid, status);
    if (error != 0) {
        QBLOG(QB_INSTALLER, WARN, "Failure getting exit code for: '", command, "' was: ", error);
        return false;
    }
    const int code = qbplatform::exitCodeOf(status);
    QBLOG(QB_INSTALLER, INFO, "Process exit code for: '", command, "' was: ", code);
    return code == 0;
}

bool QBInstallHelper::controlPanelTempDirCleanup(const std::string& installFolder) {
    const std::string backup = backupFolderOf(installFolder);
    if (!convertible(backup)) {
        logConversionError("path", backup);
        return false;
    }
    FileOperations& files = fileOperations();
    try {
        // A missing folder is a success: nothing is left to remove. The check and the removal
        // share one try block since both may throw.
        if (files.isDirectory(backup)) {
            files.removeAll(backup);
        }
    } catch (const std::exception& e) {
        QBLOG(QB_INSTALLER, WARN, "Error removing  '", backup, "' was: ", e.what());
        return false;
    }
    return true;
}

// Only the two parameters are escaped; the constants written between them contain no XML special
// characters.
std::string QBInstallHelper::controlPanelTasksXml(const std::string& programPath,
                                                  const std::string& taskName) {
    std::string xml;
    xml += "<?xml version=\"1.0\" ?>\n";
    xml +=
        "  <applications xmlns=\"http://schemas.microsoft.com/windows/cpltasks/v1\" "
        "xmlns:sh=\"http://schemas.microsoft.com/windows/tasks/v1\">\n";
    QBStringAppendAll(xml, "  <application id=\"", kAppletClsid, "\">\n");
    QBStringAppendAll(xml, "    <sh:task id=\"", kTaskId, "\">\n");
    xml += "      <sh:name>";
    appendXmlEscaped(xml, taskName);
    xml += "</sh:name>\n";
    QBStringAppendAll(xml, "      <sh:keywords>", kTaskKeyword, "</sh:keywords>\n");
    xml += "      <sh:command>";
    appendXmlEscaped(xml, programPath);
    xml += "</sh:command>\n";
    xml += "    </sh:task>\n";
    QBStringAppendAll(xml, "    <category id=\"", kCategory, "\">\n");
    // Refers to the task defined above by the same id; the two must stay equal for the category to
    // show that task.
    QBStringAppendAll(xml, "      <sh:task idref=\"", kTaskId, "\"/>\n");
    xml += "    </category>\n";
    xml += "  </application>\n";
    xml += "</applications>\n";
    return xml;
}

bool QBInstallHelper::runControlPanelInstaller(const std::string& installFolder,
                                               const std::string& osNameOverride) {
    if (!QBEndsWith(kInstallerName, ".exe")) {
        QBLOG(QB_INSTALLER, WARN, "Control panel installer '", kInstallerName, "' doesn't end with '", ".exe",
              "'");
        return false;
    }
    if (installFolder.empty()) {
        QBLOG(QB_INSTALLER, WARN, "No installation folder given; control panel not installed.");
        return false;
    }
    const std::string program = installFolder + "/" + kProgramName;
    if (!convertible(program)) {
        logConversionError("control panel path", program);
        return false;
    }
    const std::string backup = backupFolderOf(installFolder);
    bool update = false;
    try {
        // When the check itself fails, update stays false and the run goes on as a new
        // installation: nothing is moved aside and nothing is restored later.
        update = fileOperations().exists(program);
    } catch (const std::exception& e) {
        QBLOG(QB_INSTALLER, WARN, "Error checking '", program, "' was: ", e.what());
    }
    if (update) {
        // Checked before the first move, so a refused path ends the update with the installed
        // files untouched.
        if (!convertible(backup)) {
            logConversionError("path", backup);
            return false;
        }
        if (!_moveProgramAside(installFolder, backup)) {
            return false;
        }
    } else {
        QBLOG(QB_INSTALLER, INFO, "Don't see ", program, ", assuming new install");
    }

    // Returns after the installer has exited; a start that failed and a non-zero exit code are
    // handled alike.
    if (!run(kInstallerName, installFolder)) {
        QBLOG(QB_INSTALLER, WARN, "Couldn't launch '", kInstallerName, "' control panel not installed.");
        if (update) {
            _restoreMissingItems(installFolder, backup);
        }
        return false;
    }
    // The moved copies are no longer needed once the installer has done its work.
    if (update) {
        // The result is not used: a backup folder that cannot be removed does not stop the
        // registration, and the next update tries the removal again.
        controlPanelTempDirCleanup(installFolder);
    }
    return _registerApplet(installFolder, osNameOverride);
}

// True means that the paths were accepted and no folder creation failed, not that each item was
// moved: a failed move, copy or delete is logged and the installer still gets its chance.
bool QBInstallHelper::_moveProgramAside(const std::string& installFolder, const std::string& backupFolder) {
    FileOperations& files = fileOperations();
    // If the old backup folder could not be removed, no new one is created and the moves below go
    // into what is there.
    if (controlPanelTempDirCleanup(installFolder)) {
        try {
            files.createDirectory(backupFolder);
        } catch (const std::exception& e) {
            QBLOG(QB_INSTALLER, WARN, "Error creating '", backupFolder, "' was: ", e.what());
            return false;
        }
    }
    // The running program can be renamed but not replaced: it goes into the backup folder
    // and a copy takes its place for the installer to overwrite. The data folder cannot be
    // copied back as a file; it waits in the backup folder until the installer has
    // succeeded, and is put back when the installer fails.
    for (const char* item : kMovedItems) {
        // Both items share their folders, and "Brantle.exe" (11 characters) is longer than
        // "Languages" (9). A path too long is therefore refused in the first round, before
        // anything has been moved.
        const std::string source = installFolder + "/" + item;
        const std::string target = backupFolder + "/" + item;
        if (!convertible(source)) {
            logConversionError("path", source);
            return false;
        }
        if (!convertible(target)) {
            logConversionError("path", target);
            return false;
        }
        // Names the operation in progress, so that the single catch block can tell which of the
        // three failed.
        std::string step;
        try {
            step = "moving '" + source + "' to '" + target + "'";
            QBLOG(QB_INSTALLER, INFO, step);
            // For the program, all three operations normally succeed and only the copy remains.
            // For the data folder the rename succeeds, copyFile throws on the directory, and the
            // catch block leaves the folder in the backup while the loop goes on.
            files.rename(source, target);
            step = "copying '" + target + "' to '" + source + "'";
            QBLOG(QB_INSTALLER, INFO, step);
            files.copyFile(target, source);
            step = "deleting '" + target + "'";
            QBLOG(QB_INSTALLER, INFO, step);
            // With the real operations a directory does not get this far, since its copy has
            // already thrown; the branch serves replaced operations that can copy one.
            if (files.isDirectory(target)) {
                files.removeAll(target);
            } else {
                files.removeFile(target);
            }
        } catch (const std::exception& e) {
            QBLOG(QB_INSTALLER, WARN, "Error ", step, " was: ", e.what());
        }
    }
    return true;
}

// Undoes the move after a failed installer run. After the usual sequence the program's copy is in
// place and is skipped, while the data folder is missing and is renamed back.
bool QBInstallHelper::_restoreMissingItems(const std::string& installFolder,
                                           const std::string& backupFolder) {
    FileOperations& files = fileOperations();
    bool restored = true;
    for (const char* item : kMovedItems) {
        const std::string source = installFolder + "/" + item;
        const std::string moved = backupFolder + "/" + item;
        try {
            // An item present in the installation folder is never overwritten, and one that was
            // not moved has nothing to bring back; neither counts as a failure.
            if (files.exists(source) || !files.exists(moved)) {
                continue;
            }
            QBLOG(QB_INSTALLER, INFO, "restoring '", moved, "' to '", source, "'");
            files.rename(moved, source);
        } catch (const std::exception& e) {
            QBLOG(QB_INSTALLER, WARN, "Error restoring '", moved, "' to '", source, "' was: ", e.what());
            restored = false;
        }
    }
    // What could not be put back stays in the backup folder.
    if (restored) {
        // One failed item keeps the whole backup folder, because it may hold the sole remaining
        // copy.
        controlPanelTempDirCleanup(installFolder);
    }
    return restored;
}

// Writes the registry entries and the task file in a fixed order, stopping at the first failure
// and deleting the keys that the failed step names.
bool QBInstallHelper::_registerApplet(const std::string& installFolder, const std::string& osNameOverride) {
    std::string osName;
    bool wow64 = false;
    osInfo(osName, wow64);
    // The override replaces the name alone; the WOW64 flag still comes from the system.
    if (!osNameOverride.empty()) {
        osName = osNameOverride;
    }
    QBLOG(QB_INSTALLER, INFO, "OS Type: ", osName);

    std::string nameSpaceKey;
    // WOW64 with "Win7" takes the plain key, WOW64 with another name the 64-bit one, and without
    // WOW64 the name does not matter. The 64-bit parent key is created first; the undo steps below
    // do not remove it.
    if (wow64 && osName != "Win7") {
        QBLOG(QB_INSTALLER, INFO, "This is a 64 bit system.");
        nameSpaceKey = kNameSpaceKey64;
        if (!QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, nameSpaceKey, "", "")) {
            QBLOG(QB_INSTALLER, WARN, "Unable to create 64 bit registry key.");
            return false;
        }
    } else {
        QBLOG(QB_INSTALLER, INFO, "This is either a 32 bit system or 64 bit Win7.");
        nameSpaceKey = kNameSpaceKey;
    }

    const std::string appletEntry = nameSpaceKey + "\\" + kAppletClsid;
    const std::string clsidKey = std::string("CLSID\\") + kAppletClsid;
    const std::string program = installFolder + "/" + kProgramName;
    const std::string tasksFile = installFolder + "/" + kTasksFileName;

    // How much a failure at a step undoes: nothing, the NameSpace entry, or both keys.
    enum Undo { kNothing, kAppletEntry, kBothKeys };
    // One registry value to write. An empty name stands for the key's default value, and value is
    // a string of its own so that localized texts live as long as the table.
    struct Step {
        HKEY hive;
        std::string key;
        const char* name;
        std::string value;
        const char* failure;
        Undo undo;
    };
    // The undo level grows with what has been written: nothing before the applet entry, that entry
    // while the CLSID key is being started, both keys from then on. A step inserted here needs the
    // level that fits its place.
    const Step before[] = {
        {HKEY_LOCAL_MACHINE, appletEntry, "", kAppletName, "Failed at setting control panel applet name.",
         kNothing},
        {HKEY_CLASSES_ROOT, clsidKey, "", kAppletName, "Failed at setting control panel CLSID.",
         kAppletEntry},
        {HKEY_CLASSES_ROOT, clsidKey, "InfoTip", kInfoTip, "Failed at setting control panel InfoTip.",
         kBothKeys},
        {HKEY_CLASSES_ROOT, clsidKey, "LocalizedString", QBInstallerHelper_::QBLocalized(69),
         "Failed at setting control panel LocalizedString.", kBothKeys},
        {HKEY_CLASSES_ROOT, clsidKey, "System.ApplicationName", kApplicationName,
         "Failed at setting control panel Apllication Name.", kBothKeys},
        {HKEY_CLASSES_ROOT, clsidKey, "System.ControlPanel.Category", kCategory,
         "Failed at setting control panel System.ControlPanel.Category.", kBothKeys},
    };
    // Kept apart from the first table so that TasksFileUrl is written only after the file it
    // points to has been saved.
    const Step after[] = {
        {HKEY_CLASSES_ROOT, clsidKey, "System.Software.TasksFileUrl", tasksFile,
         "Failed at setting control panel System.Software.TasksFileUrl.", kBothKeys},
        {HKEY_CLASSES_ROOT, clsidKey + "\\DefaultIcon", "", program,
         "Failed at setting control panel DefaultIcon.", kBothKeys},
        {HKEY_CLASSES_ROOT, clsidKey + "\\Shell\\Open\\Command", "", program,
         "Failed at setting control panel Command.", kBothKeys},
    };

    // The comparisons rely on the order of the enumerators: kBothKeys passes both tests,
    // kAppletEntry the first, kNothing neither.
    auto undo = [&](Undo what) {
        if (what >= kAppletEntry) {
            QBRegistryDeleteKey(HKEY_LOCAL_MACHINE, appletEntry);
        }
        if (what >= kBothKeys) {
            QBRegistryDeleteKey(HKEY_CLASSES_ROOT, clsidKey);
        }
    };
    // Logs the step's own failure text and undoes before returning false, so the loops need only
    // stop.
    auto write = [&](const Step& step) {
        if (QBRegistry::setRegistryKey(step.hive, step.key, step.name, step.value)) {
            return true;
        }
        QBLOG(QB_INSTALLER, WARN, step.failure);
        undo(step.undo);
        return false;
    };

    for (const Step& step : before) {
        if (!write(step)) {
            return false;
        }
    }
    const std::string xml = controlPanelTasksXml(program, QBInstallerHelper_::QBLocalized(68));
    // Both keys exist by now, so a failed save removes both, like the failures of the steps that
    // follow.
    if (!QBFileSave(tasksFile, xml)) {
        QBLOG(QB_INSTALLER, WARN, "Unable to write to CplTasks.xml file", " [",
              QBLog::getSystemErrorMessage(), "]");
        undo(kBothKeys);
        return false;
    }
    for (const Step& step : after) {
        if (!write(step)) {
            return false;
        }
    }
    return true;
}
