#include "OvUninstallProgram.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "OvInstallDir.h"
#include "OvLastError.h"
#include "OvMessageBox.h"
#include "OvRegistry.h"
#include "OvRunHidden.h"
#include "OvUninstall.h"
#include "QBLocalizedMessages.h"
#include "QBPlatformService.h"
#include "ov_api.h"

namespace {

using QBInstallerHelper_::QBLocalized;

constexpr const char* kLockFile = "uninstall.lock";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane";
constexpr int32_t kUninstallButton = 200;
constexpr int32_t kCancelButton = 201;
constexpr int32_t kFinalOkButton = 202;
constexpr int kProgressJoinMs = 5000;

constexpr const char* kUsage =
    "Usage: uninstall [silentRun]\n"
    "Removes the Ovrane service from this machine: stops and deletes the service through the service\n"
    "control program (QB_SC_PROGRAM, default /usr/bin/qbsc) and removes the installation folder\n"
    "(QB_INSTALL_DIR, a whole path from /, at most 259 bytes; unset or empty: /opt/Ovrane). A folder\n"
    "that does not exist or holds no installation is left alone. Needs the administrator (root).\n"
    "Afterwards it deletes its own file when that lies inside the installation folder.\n"
    "  (no argument)  asks for confirmation, shows progress and removes the whole folder\n"
    "  silentRun      asks nothing and keeps installer.txt and guid.ini\n"
    "  --help         prints this text\n"
    "Exit status: 0 when the service was removed or the user cancelled; 1 when removing it failed\n"
    "or nothing is installed in the folder.\n";

// Why the uninstall engine failed, in words: a missing service-control program by its name, else
// the text of the engine's last error.
std::string failureCause() {
    const int error = ov_getLastError();
    const std::string sc = _ov_scProgram();
    if (::access(sc.c_str(), X_OK) != 0) {
        return "the service control program " + sc + " cannot be run (" + std::strerror(errno) +
               "); QB_SC_PROGRAM names another.";
    }
    return std::string("the uninstall engine failed: ") + ov_errorToString(error) + " (error " +
           std::to_string(error) + ").";
}

// Shows a message box that may be cancelled, with the localized title and content; the id of the
// button that ended it, or 0 when it failed.
int32_t showMessage(int titleId, int contentId, intptr_t icon, const SuperMessageButton* buttons,
                    uint32_t count) {
    const std::string title = QBLocalized(titleId);
    const std::string content = QBLocalized(contentId);
    SuperMessageConfig config{};
    config.cbSize = sizeof config;
    config.dwFlags = kSuperMessageAllowCancellation;
    config.pszWindowTitle = title.c_str();
    config.mainIcon = icon;
    config.pszContent = content.c_str();
    config.cButtons = count;
    config.pButtons = buttons;
    int32_t pressed = 0;
    return SuperMessageBox(&config, &pressed) == kSuperMessageOk ? pressed : 0;
}

class ConsoleProgress : public IOvUninstallProgress {
public:
    ~ConsoleProgress() override {
        if (m_thread.joinable()) {
            m_thread.detach();
        }
    }
    bool start(const std::string& caption, const std::string& text) override {
        m_thread = std::thread([this, caption, text] {
            std::cout << caption << ": " << text << std::endl;
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [this] { return m_done; });
            m_finished = true;
            m_changed.notify_all();
        });
        return true;
    }
    void finish(int limitMs) override {
        std::unique_lock<std::mutex> hold(m_lock);
        m_done = true;
        m_changed.notify_all();
        const bool ended =
            m_changed.wait_for(hold, std::chrono::milliseconds(limitMs), [this] { return m_finished; });
        hold.unlock();
        if (ended) {
            m_thread.join();
        }
    }

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;      // "uninstallDone"
    bool m_finished = false;  // the thread has left its wait
};

std::string ownExecutable() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open folder is ancestor or lies below it, walking up through "..", which follows no
// link; the walk ends at the root, whose ".." is itself.
bool liesWithin(int folderFd, const struct stat& ancestor) {
    int current = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    bool within = false;
    for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
        struct stat info {};
        if (::fstat(current, &info) != 0) {
            break;
        }
        if (sameFile(info, ancestor)) {
            within = true;
            break;
        }
        const int up = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        if (up < 0 || ::fstat(up, &above) != 0 || sameFile(above, info)) {
            if (up >= 0) {
                ::close(up);
            }
            break;
        }
        ::close(current);
        current = up;
    }
    if (current >= 0) {
        ::close(current);
    }
    return within;
}

// Where the installation folder came from, for the user: empty when QB_INSTALL_DIR named it.
std::string installDirSource() {
    const char* configured = std::getenv(kOvInstallDirVariable);
    if (configured == nullptr) {
        return " (the default folder: QB_INSTALL_DIR is not set)";
    }
    return *configured == '\0' ? " (the default folder: QB_INSTALL_DIR is empty)" : "";
}

}  // namespace

std::unique_ptr<IOvUninstallProgress> OvMakeConsoleProgress() {
    return std::make_unique<ConsoleProgress>();
}

OvUninstallProgram::OvUninstallProgram(std::unique_ptr<IOvUninstallProgress> progress)
    : m_progress(progress != nullptr ? std::move(progress) : OvMakeConsoleProgress()) {}

OvUninstallProgram::~OvUninstallProgram() {
    if (m_selfFolderFd >= 0) {
        ::close(m_selfFolderFd);
    }
}

int OvUninstallProgram::run(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    // The rights first: the lock lives in the service's run folder, which only the
    // administrator may write, and a user without rights must hear why nothing happens.
    if (!_isAdministrator()) {
        _plainMessage(147, 146);
        return kExitFailed;
    }
    switch (_takeInstanceLock()) {
        case LockTaken:
            break;
        case LockBusy:
            return kExitSuccess;  // another uninstaller is at work; it reports the end
        case LockFailed:
            std::cerr << "Cannot take the uninstaller's lock in '" << qbplatform::serviceRunFolder()
                      << "': " << std::strerror(m_lockErrno) << std::endl;
            return kExitFailed;
    }
    const bool silent = argc == 2 && std::strcmp(argv[1], "silentRun") == 0;
    std::string folder;
    if (_ov_installDir(folder)) {
        _findSelfInside(folder);  // while the folder is still there
    }
    if (!silent) {
        if (!_confirm()) {
            return kExitSuccess;
        }
        if (!m_progress->start(QBLocalized(2), QBLocalized(143))) {
            _plainMessage(148, 149);
            return kExitFailed;
        }
    }
    const bool removed = silent ? _ov_uninstallClient(nullptr, true)
                                : m_progress->runWhileShown([] { return _ov_uninstallClient(nullptr, false); });
    if (!silent) {
        m_progress->finish(kProgressJoinMs);
    }
    if (!removed) {
        const std::string cause = failureCause();  // before the folder's check, which may set another error
        const std::string refusal = _refusedFolder();
        if (!silent) {
            _plainMessage(148, 149, refusal.empty() ? cause : refusal + "\n" + cause);  // also on stderr
        } else {
            if (!refusal.empty()) {
                std::cerr << refusal << std::endl;
            }
            std::cerr << "uninstall: " << cause << std::endl;
        }
        return kExitFailed;
    }
    _removeUninstallValues();
    if (!silent) {
        _showFinal();
    }
    _deleteSelf(silent);
    return kExitSuccess;
}

std::string OvUninstallProgram::_refusedFolder() const {
    std::string folder;
    if (!_ov_installDir(folder)) {
        return std::string("Nothing was removed: ") + _ov_getLastErrorDetailTls() + ".";
    }
    const std::string refusal = _ov_installDirRemovalRefusal(folder);
    return refusal.empty() ? std::string()
                           : "Not removing '" + folder + "'" + installDirSource() + ": " + refusal +
                                 "; nothing was removed.";
}

// The name from /proc/self/exe (links resolved by the kernel when the program started) gives the
// folder that holds the program; that folder, opened, must hold the very file that runs (same
// device and inode) under that name, so a path changed since then is never taken for it. The
// folders above are then walked through "..", up to the installation folder, which is opened
// without following a link at its end. Only the open folder and the name are used afterwards.
void OvUninstallProgram::_findSelfInside(const std::string& folder) {
    struct stat self {};
    const std::string path = ownExecutable();
    const size_t slash = path.rfind('/');
    if (::stat("/proc/self/exe", &self) != 0 || slash == std::string::npos || slash + 1 == path.size()) {
        return;
    }
    const std::string name = path.substr(slash + 1);
    const std::string holder = slash == 0 ? "/" : path.substr(0, slash);
    const int holderFd = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (holderFd < 0) {
        return;
    }
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat installation {};
    struct stat entry {};
    const bool inside = folderFd >= 0 && ::fstat(folderFd, &installation) == 0 &&
                        ::fstatat(holderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                        sameFile(entry, self) && liesWithin(holderFd, installation);
    if (folderFd >= 0) {
        ::close(folderFd);
    }
    if (!inside) {
        ::close(holderFd);
        return;
    }
    m_selfFolderFd = holderFd;
    m_selfName = name;
    m_selfDevice = self.st_dev;
    m_selfInode = self.st_ino;
}

OvUninstallProgram::LockResult OvUninstallProgram::_takeInstanceLock() {
    const std::string folder = qbplatform::serviceRunFolder();
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + kLockFile;
    m_lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        m_lockErrno = errno;
        return LockFailed;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? LockBusy : (m_lockErrno = errno, LockFailed);
    }
    return LockTaken;
}

bool OvUninstallProgram::_isAdministrator() const {
    const char* stand = std::getenv("QB_UNINSTALL_EUID");
    if (stand != nullptr && *stand != '\0') {
        return std::strtol(stand, nullptr, 10) == 0;
    }
    return ::geteuid() == 0;
}

bool OvUninstallProgram::_confirm() const {
    const std::string uninstall = QBLocalized(142);
    const std::string cancel = QBLocalized(8);
    const SuperMessageButton buttons[] = {{kUninstallButton, uninstall.c_str()},
                                          {kCancelButton, cancel.c_str()}};
    return showMessage(151, 145, kSuperMessageWarningIcon, buttons, 2) == kUninstallButton;
}

void OvUninstallProgram::_showFinal() const {
    const std::string ok = QBLocalized(131);
    const SuperMessageButton buttons[] = {{kFinalOkButton, ok.c_str()}};
    showMessage(2, 150, kSuperMessageInformationIcon, buttons, 1);
}

void OvUninstallProgram::_plainMessage(int textNumber, int captionNumber, const std::string& detail) const {
    const std::string caption = QBLocalized(captionNumber);
    const std::string text = detail.empty() ? std::string(QBLocalized(textNumber))
                                            : std::string(QBLocalized(textNumber)) + "\n" + detail;
    std::cerr << caption << ": " << text << std::endl;  // seen also where no dialog can be shown
    SuperMessageConfig config{};
    config.cbSize = sizeof config;
    config.dwCommonButtons = kSuperMessageOkButton;
    config.pszWindowTitle = caption.c_str();
    config.pszContent = text.c_str();
    SuperMessageBox(&config, nullptr);
}

void OvUninstallProgram::_removeUninstallValues() const {
    for (const char* name : {"DisplayName", "InstallLocation", "UninstallString"}) {
        _ov_deleteRegValue(kUninstallKey, name);
    }
}

void OvUninstallProgram::_deleteSelf(bool silent) const {
    // A running program's file can be removed; no script has to outlive the process. Only the copy
    // inside the installation folder goes (the engine has mostly removed it already), and only
    // while its name there still names the file that runs.
    struct stat entry {};
    if (m_selfFolderFd >= 0 &&
        ::fstatat(m_selfFolderFd, m_selfName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == m_selfDevice && entry.st_ino == m_selfInode) {
        ::unlinkat(m_selfFolderFd, m_selfName.c_str(), 0);
    }
    std::string folder;
    if (!silent && _ov_installDir(folder)) {
        _ov_removeDirectory(folder, false);
    }
}
