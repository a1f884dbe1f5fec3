/*
 * Settles which folder the installer and the uninstaller work in, and whether a folder may be
 * removed. The file path is built from the folder, and both pass the length check before they
 * reach the caller's string. The removal check first makes sure of an open descriptor, then runs
 * its tests on that descriptor instead of the path, so a rename meanwhile cannot make two tests
 * look at different folders. Where the root cannot be examined or listed, the answer is a refusal.
 */
#include "OvInstallDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "OvLastError.h"

namespace {

// False with error 4 when the path is too long; the error's detail names the limit.
bool fits(const std::string& path, const char* what) {
    // The + 1 is the closing NUL: 259 bytes pass (260 > 260 is false), 260 bytes fail.
    if (path.size() + 1 > kOvPathLimit) {
        const std::string detail = std::string(what) + " holds " + std::to_string(path.size()) +
                                   " bytes, more than the " + std::to_string(kOvPathLimit - 1) +
                                   " bytes a path may hold";
        _ov_setLastErrorDetail(kOvErrorMemory, detail.c_str());
        return false;
    }
    return true;
}

// Device and inode together identify a folder, so two spellings of a path, or a path through a
// link, still compare equal.
bool sameFolder(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holdsFile(int folderFd, const char* name) {
    struct stat info {};
    // A link of that name does not count: AT_SYMLINK_NOFOLLOW examines the link itself, which is
    // no regular file.
    return ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// "/" itself, a folder whose parent is "/", or one that an entry of "/" names (such as /bin,
// a link to /usr/bin).
bool isTopLevel(int folderFd, const struct stat& folder) {
    struct stat root {};
    if (::stat("/", &root) != 0) {
        return true;  // nothing can be vouched for
    }
    struct stat parent {};
    if (sameFolder(folder, root) || (::fstatat(folderFd, "..", &parent, 0) == 0 && sameFolder(parent, root))) {
        return true;
    }
    DIR* listing = ::opendir("/");
    if (listing == nullptr) {
        return true;
    }
    bool named = false;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat target {};
        // Flags 0 follow a link in "/" to its target, so the folder is recognised even when its
        // own parent is not "/".
        if (::fstatat(::dirfd(listing), entry->d_name, &target, 0) == 0 && sameFolder(target, folder)) {
            named = true;
            break;
        }
    }
    ::closedir(listing);
    return named;
}

bool isHomeFolder(const struct stat& folder) {
    struct stat home {};
    const char* own = std::getenv("HOME");
    // HOME may name a folder that no account entry holds, so it is tested besides the account list
    // below; unset or empty, it is passed over.
    if (own != nullptr && *own != '\0' && ::stat(own, &home) == 0 && sameFolder(home, folder)) {
        return true;
    }
    bool found = false;
    ::setpwent();
    while (const passwd* account = ::getpwent()) {
        if (account->pw_dir != nullptr && ::stat(account->pw_dir, &home) == 0 && sameFolder(home, folder)) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

}  // namespace

std::string _ov_installDirRemovalRefusal(const std::string& folder, int folderFd) {
    if (folder.empty() || folder[0] != '/') {
        return "it is a relative path, so nothing is installed there (an installation folder is named "
               "by its whole path, from /)";
    }
    int fd = folderFd;
    if (fd < 0) {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                return "nothing is installed there (the folder does not exist)";
            }
            return "the folder cannot be opened as a folder of its own (it may be a link)";
        }
    }
    std::string refusal;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        refusal = "the folder cannot be examined";
    } else if (isTopLevel(fd, info)) {
        refusal = "it is the root folder or a folder at the top of the file system";
    } else if (isHomeFolder(info)) {
        refusal = "it is a home folder";
    } else if (!holdsFile(fd, "guid.ini") && !holdsFile(fd, "installer.txt")) {
        refusal = "it holds neither guid.ini nor installer.txt, so it is no installation";
    }
    // Only a descriptor opened here is closed; the caller's stays open for its own use.
    if (fd != folderFd) {
        ::close(fd);
    }
    return refusal;
}

bool _ov_installDir(std::string& folder) {
    const char* configured = std::getenv(kOvInstallDirVariable);
    std::string result = configured != nullptr && *configured != '\0' ? configured : kOvDefaultInstallDir;
    // Stops at one character, so "/" or "///" ends as "/" and not as an empty path.
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();  // "<folder>/<file>" then has exactly one separator
    }
    if (!fits(result, "the installation folder (QB_INSTALL_DIR)")) {
        return false;
    }
    folder = std::move(result);
    return true;
}

bool _ov_installFilePath(const char* fileName, std::string& path) {
    if (fileName == nullptr || *fileName == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    std::string folder;
    if (!_ov_installDir(folder)) {
        return false;
    }
    std::string result = folder == "/" ? "/" + std::string(fileName) : folder + "/" + fileName;
    if (!fits(result, ("the path of " + std::string(fileName) + " in the installation folder").c_str())) {
        return false;
    }
    // Assigned only now, so a failed call leaves the caller's text as it was; uploadLogs counts on
    // that when it tests for an empty path.
    path = std::move(result);
    return true;
}
