/*
 * Removes an application's registration and, when no other application is left, the service and
 * its installation folder. The order runs from the list of applications, through a notice to the
 * running service and the end of the user interface program, to the service commands, the registry
 * and finally the files. The number of lines left in the list decides whether the removal stops
 * after the user interface. Test hooks replace some of the steps; they are shared state behind a
 * mutex, and each operation works on its own copy.
 */
#include "OvUninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OvAppRegistryLock.h"
#include "OvHealthCheck.h"
#include "OvHttp.h"
#include "OvInstallDir.h"
#include "OvJson.h"
#include "OvLastError.h"
#include "OvRegistry.h"
#include "OvRunHidden.h"
#include "QBPlatformProcFs.h"
#include "ov_api.h"

namespace {

constexpr const char* kApiVersion = "capi_1.7.1";
constexpr size_t kMaxLine = 1023;  // longer lines are read as several lines
constexpr const char* kSvcHostKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost";
constexpr const char* kAppletKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace\\"
    "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}",
    "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanelWOW64\\NameSpace\\"
    "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}",
};
constexpr const char* kAppletClassKey = "CLSID\\{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}";

std::mutex g_hooksLock;
OvUninstallHooks g_hooks;

// Returns a copy so that the lock is not held while a hook runs, and a hook that is replaced
// meanwhile stays valid for the caller that is using it.
OvUninstallHooks hooks() {
    const std::lock_guard<std::mutex> hold(g_hooksLock);
    return g_hooks;
}

void sleepSeconds(const OvUninstallHooks& h, int seconds) {
    if (h.sleepSeconds) {
        h.sleepSeconds(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Tells the running service that it is being removed and gives it up to timeout polls, one
// second apart, to report that it has told the control plane.
void noticeService(const OvUninstallHooks& h, const char* appId, bool lastOne, int timeout) {
    const bool running = h.isClientRunning ? h.isClientRunning() : _ov_isClientRunning();
    if (!running) {
        return;
    }
    const char* agent = appId != nullptr ? appId : "(force)";
    const int port = _ov_localPort();
    const std::string request = "http://127.0.0.1:" + std::to_string(port) + "/api?function=uninstall&cid=1" +
                                (lastOne ? "&removing=true" : "");
    char* answer = _ov_fetchUrl(agent, request.c_str(), nullptr, nullptr);
    if (answer == nullptr) {
        return;
    }
    std::free(answer);
    const std::string poll = "http://127.0.0.1:" + std::to_string(port) +
                             "/api?function=getClientAttributes&cid=1&apiversion=" + kApiVersion +
                             "&complete";
    // A timeout of 5 means at most five polls with a one-second pause after each unsuccessful one;
    // the time the requests take comes on top. The loop ends early when the service confirms, or
    // when it stops answering, since nothing is left to wait for.
    for (int i = 0; i < timeout; ++i) {
        char* attributes = _ov_fetchUrl(agent, poll.c_str(), nullptr, nullptr);
        if (attributes == nullptr) {
            return;
        }
        const bool sent = _ov_jsonIsTrue(attributes, "uninstallMsgSent");
        std::free(attributes);
        if (sent) {
            return;
        }
        sleepSeconds(h, 1);
    }
}

// Declared early because it and removeEntry call each other to work down through nested folders.
void removeEntries(int folderFd, bool keep);

// Removes one entry of the open folder; a folder is emptied first. Links are never followed:
// the entry's own kind decides, and a folder is opened with O_NOFOLLOW.
void removeEntry(int folderFd, const char* name) {
    struct stat info {};
    // A link to a folder is reported as a link here, so the link itself is unlinked and its target
    // is left alone.
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(folderFd, name, 0);
        return;
    }
    // O_NOFOLLOW also covers a folder that is exchanged for a link after the check above: the open
    // fails and the entry stays.
    const int child = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        return;
    }
    removeEntries(child, false);  // closes child
    ::unlinkat(folderFd, name, AT_REMOVEDIR);
}

// Removes the entries of the open folder and closes it.
void removeEntries(int folderFd, bool keep) {
    // On success the listing owns folderFd and closedir closes it; on failure it has to be closed
    // here. Callers must therefore not use or close the descriptor after this call.
    DIR* listing = ::fdopendir(folderFd);
    if (listing == nullptr) {
        ::close(folderFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The two files are kept at the top level only, because removeEntry passes false for the
        // folders below.
        if (keep && (name == "installer.txt" || name == "guid.ini")) {
            continue;
        }
        names.push_back(name);
    }
    // Names are gathered before anything is deleted, since changing a folder while readdir walks
    // it can affect which entries it returns. The listing stays open because the deletions are
    // made relative to its descriptor.
    for (const std::string& name : names) {
        removeEntry(::dirfd(listing), name.c_str());
    }
    ::closedir(listing);
}

}  // namespace

void _ov_setUninstallHooks(OvUninstallHooks newHooks) {
    const std::lock_guard<std::mutex> hold(g_hooksLock);
    g_hooks = std::move(newHooks);
}

// Zero means that the folder's name is empty or too long, and the caller gives up on it. Otherwise
// the result lies between 1 and 86400, or is the default when the file, the key or a positive
// number is missing.
int _ov_uninstallTimeout(const std::string& folder) {
    if (folder.empty() || folder.size() + 1 > kOvPathLimit) {
        return 0;
    }
    std::ifstream in(folder + "/client.ini", std::ios::binary);
    if (!in) {
        return kOvDefaultUninstallTimeoutSec;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::string key = "UninstallTimeOutSec=";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return kOvDefaultUninstallTimeoutSec;
    }
    const long value = std::strtol(text.c_str() + at + key.size(), nullptr, 10);
    if (value <= 0) {
        return kOvDefaultUninstallTimeoutSec;
    }
    // Limits the wait to one day: 100000 becomes 86400.
    return value > 86400 ? 86400 : static_cast<int>(value);
}

// Rewrites the list without the lines equal to appId, so duplicates of it go together, and counts
// the rest in keptLines. The new list is built in a file beside the old one and takes its place by
// a rename, so readers see either the old list or the new one. The lock is held from before the
// reading until the function returns, which keeps two removals from overwriting each other's
// result.
bool _ov_removeAppRegistration(const std::string& folder, const std::string& appId, int& keptLines) {
    keptLines = 0;
    const OvAppRegistryLock serialized(folder);
    const std::string path = folder + "/" + kOvAppRegistryFile;
    FilePtr old(std::fopen(path.c_str(), "rb"));
    if (!old) {
        // Without a list no application is registered, so this succeeds with keptLines at 0.
        if (errno == ENOENT) {
            return true;
        }
        _ov_setLastError(kOvErrorDiskIo);
        return false;
    }
    const std::string temporary = path + ".new";
    const OvUninstallHooks h = hooks();
    FilePtr fresh(h.createListFile ? h.createListFile(temporary) : std::fopen(temporary.c_str(), "wb"));
    if (!fresh) {
        _ov_setLastError(kOvErrorDiskIo);
        return false;
    }
    char line[kMaxLine + 1];
    int kept = 0;
    bool written = true;
    while (std::fgets(line, sizeof line, old.get()) != nullptr) {
        size_t length = std::strlen(line);
        while (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        }
        // The whole line must match, case included: "app1" does not remove "app10".
        if (appId == line) {
            continue;
        }
        ++kept;
        written = written && std::fputs(line, fresh.get()) >= 0 && std::fputc('\n', fresh.get()) != EOF;
    }
    struct stat mode {};
    if (::fstat(::fileno(old.get()), &mode) == 0) {
        ::fchmod(::fileno(fresh.get()), mode.st_mode & 07777);  // the list keeps its permissions
    }
    const bool readFailed = std::ferror(old.get()) != 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete list.
    written = written && std::fflush(fresh.get()) == 0 && ::fsync(::fileno(fresh.get())) == 0;
    fresh.reset();
    // A read error ends the loop above just as the end of the file does. Without this check a
    // partly read list would replace the full one.
    if (readFailed || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        _ov_setLastError(kOvErrorDiskIo);
        return false;
    }
    // Set only once the new list is in place; after a failure the caller sees 0 together with
    // false.
    keptLines = kept;
    return true;
}

// Finds processes by the file they execute, not by their name, and asks them to end with SIGTERM.
// It does not wait for them.
void _ov_terminateProcessesAt(const std::string& path) {
    std::vector<pid_t> pids;
    if (qbplatform::listProcessIds(pids) != 0) {
        return;
    }
    const pid_t self = ::getpid();
    for (pid_t pid : pids) {
        if (pid == self) {
            continue;
        }
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // Processes that have ended meanwhile, or whose link may not be read, are passed over.
        if (length <= 0) {
            continue;
        }
        // readlink adds no terminator, so the length it returns sets the end of the string.
        std::string executable(target, static_cast<size_t>(length));
        // Linux appends this to the link when the running file has been unlinked. Cutting it off
        // lets a process still match after its program was deleted or replaced.
        static const std::string deleted = " (deleted)";
        if (executable.size() > deleted.size() &&
            executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
            executable.resize(executable.size() - deleted.size());
        }
        if (executable == path) {
            ::kill(pid, SIGTERM);
        }
    }
}

bool _ov_removeDirectory(const std::string& folder, bool keep) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return true;  // nothing to remove
    }
    // The refusal check is given the open descriptor, and the deletion works through that same
    // descriptor, so a later change of the name does not redirect it to another folder.
    if (fd < 0 || !_ov_installDirRemovalRefusal(folder, fd).empty()) {
        if (fd >= 0) {
            ::close(fd);
        }
        _ov_setLastError(kOvErrorNotInstalled);
        return false;
    }
    // Entries that cannot be removed are skipped without a report, and rmdir fails on a folder
    // that is not empty, so true does not promise that the folder is gone.
    removeEntries(fd, keep);
    if (!keep) {
        ::rmdir(folder.c_str());
    }
    return true;
}

// A null appId skips the list and goes straight to full removal, as if no application were left.
// With an id, full removal happens only when the list has no other lines.
bool _ov_uninstallClient(const char* appId, bool keep) {
    const OvUninstallHooks h = hooks();
    std::string folder;
    if (!_ov_installDir(folder)) {
        const std::string why = _ov_getLastErrorDetailTls();  // the length limit
        _ov_setLastErrorDetail(kOvErrorInternal, why.c_str());
        return false;
    }
    // A folder that is no installation (QB_INSTALL_DIR naming "/", a home folder, a relative path,
    // a folder that does not exist, ...) stops the removal before anything is changed: nothing is
    // unregistered, and the service that runs from another folder is left alone.
    if (!_ov_installDirRemovalRefusal(folder).empty()) {
        _ov_setLastError(kOvErrorNotInstalled);
        return false;
    }
    int keptLines = 0;
    if (appId != nullptr && !_ov_removeAppRegistration(folder, appId, keptLines)) {
        return false;
    }
    const int timeout = _ov_uninstallTimeout(folder);
    if (timeout == 0) {
        return false;
    }
    // The notice must come before the stop command, while the service can still answer and pass
    // the message on.
    noticeService(h, appId, keptLines == 0, timeout);
    _ov_terminateProcessesAt(folder + "/" + kOvUserInterfaceProgram);
    if (keptLines > 0) {
        return true;  // other applications still use the service
    }
    const std::string sc = _ov_scProgram();
    // Only a command that cannot be launched ends the removal here. A stop that the program itself
    // reports as failed goes unnoticed, because exit codes are not read.
    if (!_ov_runHidden({sc, "stop", kOvServiceName})) {
        _ov_setLastError(kOvErrorStoppingClient);
        return false;
    }
    _ov_runHidden({sc, "stop", kOvServiceName});
    _ov_runHidden({sc, "delete", kOvServiceName});
    _ov_deleteRegValue(kSvcHostKey, kOvServiceName);
    for (const char* key : kAppletKeys) {
        _ov_deleteRegTree(key);
    }
    _ov_deleteRegTree(kAppletClassKey, qbplatform::RegistryHive::ClassesRoot);
    // Gives the stopped service a moment before its files are deleted.
    sleepSeconds(h, 1);
    if (!_ov_installDir(folder)) {
        _ov_setLastError(kOvErrorInternal);
        return false;
    }
    return _ov_removeDirectory(folder, keep);
}

int ov_uninstall(const char* appId, int keep) {
    if (appId == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    // Any keep other than 0 counts as true. A null appId was turned away above, so this entry
    // point cannot start the removal that ignores the list.
    return _ov_uninstallClient(appId, keep != 0) ? 0 : -1;
}
