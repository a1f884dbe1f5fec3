#include "QBFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformFs.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBSystemFileSecurity.h"

namespace {

// The errno that stands for a path the system call boundary refuses.
int pathErrorCode(const std::string& path) {
    return PlatformUtf16Length(path) != SIZE_MAX && path.find('\0') == std::string::npos ? ENAMETOOLONG
                                                                                         : EINVAL;
}

// " [" error text "]" behind a failure message.
std::string bracketed(const std::string& errorText) {
    return " [" + errorText + "]";
}

enum class EntryKind { RegularFile, OtherEntry, Missing, Unknown, BadPath };

// Looks at the entry at the path, logging what QBFileExists reports about it.
EntryKind statForFile(const std::string& path) {
    if (!PlatformPathFits(path)) {
        QBLOG(QB_FILE, WARN, "Conversion to UTF16 failed. String was '", path, "'.");
        return EntryKind::BadPath;
    }
    struct stat st;
    if (PlatformFs::current().stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) {
            QBLOG(QB_FILE, INFO, "Couldn't find the file at '", path, "' after converting to UTF-16.");
        } else if (code == EINVAL) {
            QBLOG(QB_FILE, INFO, "Couldn't call _wstat64 on file at '", path, ", EINVAL.");
        } else {
            QBLOG(QB_FILE, INFO, "_wstat64 on '", path, "' failed. errno: ", code);
        }
        return code == ENOENT || code == ENOTDIR ? EntryKind::Missing : EntryKind::Unknown;
    }
    if (!S_ISREG(st.st_mode)) {
        QBLOG(QB_FILE, INFO, path, " doesn't seem to be a regular file.");
        return EntryKind::OtherEntry;
    }
    return EntryKind::RegularFile;
}

bool statPath(const std::string& path, struct stat* st) {
    return PlatformPathFits(path) && PlatformFs::current().stat(path.c_str(), st) == 0;
}

FILE* openChecked(const std::string& path, const std::string& mode) {
    if (!PlatformPathFits(path)) {
        QBLOG(QB_FILE, WARN, "Failed to open file due to unicode path conversion error.");
        return nullptr;
    }
    if (!PlatformPathFits(mode, kPlatformModeUnits)) {
        QBLOG(QB_FILE, WARN, "Failed to open file due to unicode mode conversion error.");
        return nullptr;
    }
    FILE* stream = PlatformFs::current().openStream(path.c_str(), mode.c_str());
    if (stream == nullptr) {
        // The caller may look at why: the logging keeps errno.
        const int code = errno;
        const std::string reason = QBLog::errorMessageLibC();
        QBLOG(QB_FILE, INFO, "_wfopen(", path, ", ", mode, ") failed: ", reason);
        errno = code;
    }
    return stream;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What QBFileSaveAtomic puts between the path and the saver's process and number.
constexpr const char* kTemporaryInfix = ".tmp.";

// Whether the name is "<prefix><process>.<number>", a temporary file of QBFileSaveAtomic, and
// of which process.
bool temporaryOfSaver(const std::string& name, const std::string& prefix, pid_t& pid) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const size_t dot = name.find('.', prefix.size());
    // Digits only: at least one, at most `most`.
    const auto digits = [&](size_t from, size_t to, size_t most) {
        return to > from && to - from <= most && name.find_first_not_of("0123456789", from) >= to;
    };
    if (dot == std::string::npos || !digits(prefix.size(), dot, 9) || !digits(dot + 1, name.size(), 20)) {
        return false;
    }
    pid = static_cast<pid_t>(std::stol(name.substr(prefix.size(), dot - prefix.size())));
    return pid > 0;
}

// Flushes a folder's entries (a rename inside it) to the disk; 0 or the errno.
int syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int code = ::fsync(fd) == 0 ? 0 : errno;
    if (code == EINVAL || code == EROFS) {
        code = 0;  // the file system keeps no folder data to flush
    }
    ::close(fd);
    return code;
}

// Writes, flushes and syncs the whole buffer to the stream and closes it; 0 or the errno.
int writeDurably(FILE* fp, const std::string& content) {
    int code = 0;
    if (std::fwrite(content.data(), 1, content.size(), fp) != content.size() || std::fflush(fp) != 0) {
        code = errno != 0 ? errno : EIO;
    } else {
        const int fd = ::fileno(fp);
        if (fd < 0 || ::fsync(fd) != 0) {
            code = errno != 0 ? errno : EIO;
        }
    }
    if (std::fclose(fp) != 0 && code == 0) {
        code = errno != 0 ? errno : EIO;
    }
    return code;
}

}  // namespace

FILE* QBFileOpen(const char* path, const char* mode) {
    QBASSERT(QB_FILE, path && mode);
    return openChecked(path, mode);
}

FILE* QBFileOpen(const std::string& path, const std::string& mode) {
    return openChecked(path, mode);
}

bool QBFileGetFreeSpace(const std::string& directory, int64_t& freeBytes, int64_t& totalBytes) {
    QBASSERT(QB_FILE, !directory.empty());
    if (!PlatformPathFits(directory)) {
        return false;
    }
    int64_t available = 0;
    int64_t total = 0;
    if (PlatformFs::current().diskSpace(directory.c_str(), &available, &total) != 0) {
        return false;
    }
    freeBytes = available;
    totalBytes = total;
    return true;
}

bool QBFileExists(const std::string& path) {
    QBASSERT(QB_FILE, !path.empty());
    return statForFile(path) == EntryKind::RegularFile;
}

bool QBFileMove(const std::string& fromPath, const std::string& toPath) {
    QBASSERT(QB_FILE, !fromPath.empty());
    QBASSERT(QB_FILE, !toPath.empty());
    if (!PlatformPathFits(fromPath)) {
        QBLOG(QB_FILE, WARN, "Unicode conversion failed on fromPath: ", fromPath,
              bracketed(QBLog::errorMessageWin32(pathErrorCode(fromPath))));
        return false;
    }
    if (!PlatformPathFits(toPath)) {
        QBLOG(QB_FILE, WARN, "Unicode conversion failed on toPath: ", toPath,
              bracketed(QBLog::errorMessageWin32(pathErrorCode(toPath))));
        return false;
    }
    PlatformFs& fs = PlatformFs::current();
    int result = fs.rename(fromPath.c_str(), toPath.c_str());
    if (result != 0 && errno == EXDEV) {
        // Another file system: the copy must be whole and on the disk before the original goes.
        result = fs.copyFile(fromPath.c_str(), toPath.c_str(), true);
        if (result == 0) {
            result = fs.unlink(fromPath.c_str());
        }
    }
    if (result != 0) {
        const std::string reason = QBLog::getSystemErrorMessage();
        QBLOG(QB_FILE, WARN, "Couldn't move file from '", fromPath, "' to '", toPath, "'.",
              bracketed(reason));
        return false;
    }
    return true;
}

bool QBFileCopy(const std::string& fromPath, const std::string& toPath) {
    QBASSERT(QB_FILE, !fromPath.empty());
    QBASSERT(QB_FILE, !toPath.empty());
    if (!PlatformPathFits(fromPath) || !PlatformPathFits(toPath)) {
        return false;
    }
    if (PlatformFs::current().copyFile(fromPath.c_str(), toPath.c_str(), false) != 0) {
        const std::string reason = QBLog::getSystemErrorMessage();
        QBLOG(QB_FILE, WARN, "Couldn't copy file from '", fromPath, "' to '", toPath, "'.",
              bracketed(reason));
        return false;
    }
    return true;
}

bool QBFileCopyWithoutLinks(const std::string& fromPath, const std::string& toPath, const std::string& owner,
                            bool* owned) {
    if (owned != nullptr) {
        *owned = false;
    }
    if (fromPath.empty() || toPath.empty() || !PlatformPathFits(fromPath) || !PlatformPathFits(toPath)) {
        QBLOG(QB_FILE, WARN, "Not copying '", fromPath, "' to '", toPath, "': unusable path.");
        return false;
    }
    PlatformDirHandle sourceFolder;
    PlatformDirHandle targetFolder;
    const int source = sourceFolder.openParentOf(fromPath) == 0
                           ? sourceFolder.openRegularFile(sourceFolder.name(), O_RDONLY)
                           : -1;
    if (source < 0 || targetFolder.openParentOf(toPath) != 0) {
        const int code = errno;
        if (source >= 0) {
            ::close(source);
        }
        if (code == ELOOP) {
            QBLOG(QB_FILE, WARN, "Not copying '", fromPath, "' to '", toPath,
                  "': a link that a user may have put there is on the way.");
        } else {
            QBLOG(QB_FILE, WARN, "Couldn't copy file from '", fromPath, "' to '", toPath, "'.",
                  bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        }
        return false;
    }
    // A new name of its own beside the target, made exclusively: a planted name is skipped.
    static std::atomic<uint64_t> s_serial{0};
    std::string temporary;
    int target = -1;
    for (int attempt = 0; attempt < 16 && target < 0; ++attempt) {
        temporary = ".qbcopy." + std::to_string(::getpid()) + "." + std::to_string(s_serial++);
        target = targetFolder.openRegularFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (target < 0 && errno != EEXIST) {
            break;
        }
    }
    int code = target < 0 ? errno : 0;
    struct stat st {};
    if (code == 0 && ::fstat(source, &st) != 0) {
        code = errno;
    }
    // The copy hands the bytes to the owner: a source with a second name may be a file of
    // root's that a user linked into the folder.
    if (code == 0 && st.st_nlink > 1) {
        code = EMLINK;
    }
    if (code == 0 && !owner.empty()) {
        uid_t uid = 0;
        gid_t gid = 0;
        const bool given = PlatformPathFits(owner) &&
                           PlatformFs::current().lookupAccount(owner.c_str(), &uid, &gid) == 0 &&
                           ::fchown(target, uid, gid) == 0;
        if (owned != nullptr) {
            *owned = given;
        }
    }
    // The permission bits after the owner (a change of owner clears set-id bits; none is copied).
    if (code == 0 && ::fchmod(target, st.st_mode & 0777) != 0) {
        code = errno;
    }
    if (code == 0) {
        code = PlatformFdCopy(source, target) ? 0 : errno;
    }
    if (code == 0 && ::fsync(target) != 0) {
        code = errno;
    }
    ::close(source);
    if (target >= 0 && ::close(target) != 0 && code == 0) {
        code = errno;
    }
    if (code == 0 && targetFolder.renameEntry(temporary, targetFolder.name()) != 0) {
        code = errno;
    }
    if (code != 0) {
        if (target >= 0) {
            targetFolder.removeEntry(temporary);
        }
        if (owned != nullptr) {
            *owned = false;
        }
        QBLOG(QB_FILE, WARN, "Couldn't copy file from '", fromPath, "' to '", toPath, "'.",
              bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        return false;
    }
    return true;
}

bool QBFileDelete(const std::string& path) {
    QBASSERT(QB_FILE, !path.empty());
    switch (statForFile(path)) {
        case EntryKind::Missing:
        case EntryKind::OtherEntry:
            return true;
        case EntryKind::BadPath:
        case EntryKind::Unknown:
            return false;
        case EntryKind::RegularFile:
            break;
    }
    if (PlatformFs::current().unlink(path.c_str()) != 0) {
        const int code = errno;
        if (code == ENOENT) {
            return true;  // removed by someone else meanwhile
        }
        const std::string reason = QBLog::errorMessageLibC();
        QBLOG(QB_FILE, WARN, "Failed to remove file '", path, "'.", bracketed(reason));
        return false;
    }
    return true;
}

bool QBFileMoveWithoutLinks(const std::string& fromPath, const std::string& toPath) {
    if (fromPath.empty() || toPath.empty() || !PlatformPathFits(fromPath) || !PlatformPathFits(toPath)) {
        QBLOG(QB_FILE, WARN, "Not moving '", fromPath, "' to '", toPath, "': unusable path.");
        return false;
    }
    // One folder handle holds one folder: a move to another folder would have to reach it by
    // its path.
    if (directoryOf(fromPath) != directoryOf(toPath)) {
        QBLOG(QB_FILE, WARN, "Not moving '", fromPath, "' to '", toPath,
              "': a move between two folders that a user may control is not made.");
        return false;
    }
    PlatformDirHandle folder;
    if (folder.openParentOf(fromPath) != 0) {
        if (errno == ELOOP) {
            QBLOG(QB_FILE, WARN, "Not moving '", fromPath,
                  "': a folder on its way is a link that a user may have put there.");
            return false;
        }
    } else {
        const std::string toName = toPath.substr(toPath.find_last_of('/') + 1);
        if (!toName.empty() && folder.renameEntryNoReplace(folder.name(), toName) == 0) {
            return true;
        }
        if (!toName.empty() && errno == EEXIST) {
            QBLOG(QB_FILE, WARN, "Not moving '", fromPath, "' to '", toPath,
                  "': something stands at that name already, and it is not replaced.");
            errno = EEXIST;
            return false;
        }
    }
    const int code = errno;
    const std::string reason = QBLog::getSystemErrorMessage();
    QBLOG(QB_FILE, WARN, "Couldn't move file from '", fromPath, "' to '", toPath, "'.", bracketed(reason));
    errno = code;
    return false;
}

bool QBFileDeleteWithoutLinks(const std::string& path) {
    if (path.empty() || !PlatformPathFits(path)) {
        QBLOG(QB_FILE, WARN, "Not deleting a file at an unusable path '", path, "'.");
        return false;
    }
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) {
            return true;  // no folder, so no file
        }
        if (code == ELOOP) {
            QBLOG(QB_FILE, WARN, "Not deleting '", path, "': a folder on its way is a link that a user may have put there.");
        } else {
            QBLOG(QB_FILE, WARN, "Failed to remove file '", path, "'.", bracketed(QBLog::errorMessageLibC()));
        }
        return false;
    }
    struct stat st;
    if (folder.statEntry(folder.name(), &st, true) != 0) {
        const int code = errno;
        return code == ENOENT || code == ENOTDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    if (folder.removeEntry(folder.name()) != 0) {
        if (errno == ENOENT) {
            return true;  // removed by someone else meanwhile
        }
        QBLOG(QB_FILE, WARN, "Failed to remove file '", path, "'.", bracketed(QBLog::errorMessageLibC()));
        return false;
    }
    return true;
}

int64_t QBFileSize(const std::string& filePath) {
    QBASSERT(QB_FILE, !filePath.empty());
    struct stat st;
    return statPath(filePath, &st) ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t QBFileMTime(const std::string& filePath) {
    QBASSERT(QB_FILE, !filePath.empty());
    struct stat st;
    return statPath(filePath, &st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t QBFileATime(const std::string& filePath) {
    QBASSERT(QB_FILE, !filePath.empty());
    struct stat st;
    return statPath(filePath, &st) ? static_cast<int64_t>(st.st_atime) : 0;
}

bool QBFileSetLength(const std::string& path, int64_t length) {
    QBEXPECT(QB_FILE, !path.empty());
    if (!PlatformPathFits(path)) {
        return false;
    }
    return PlatformFs::current().setLength(path.c_str(), length) == 0;
}

bool QBFileSetHidden(const std::string& path, bool /*hidden*/) {
    QBASSERT(QB_FILE, !path.empty());
    // Nothing to set, and nothing to look at: the path may lie in a user's folder, where only the
    // account an act is for may look.
    return PlatformPathFits(path);
}

bool QBFileLoad(const std::string& path, std::string& out) {
    out.clear();
    if (path.empty()) {
        return false;
    }
    FILE* fp = QBFileOpen(path, "rb");
    if (fp == nullptr) {
        return false;
    }
    char block[4096];
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, fp);
        out.append(block, n);
        if (n < sizeof block) {
            break;
        }
    }
    const bool readFailed = std::ferror(fp) != 0;
    const std::string reason = readFailed ? QBLog::errorMessageLibC() : std::string();
    QBEXPECT(QB_FILE, !fclose(fp));
    if (readFailed) {
        QBLOG(QB_FILE, WARN, "Couldn't read file '", path, "'.", bracketed(reason));
        out.clear();
        return false;
    }
    return true;
}

bool QBFileSave(const std::string& path, const char* buffer, int64_t length) {
    QBASSERT(QB_FILE, !path.empty());
    QBASSERT(QB_FILE, buffer);
    QBASSERT(QB_FILE, length >= 0);
    FILE* fp = QBFileOpen(path, "wb");
    if (fp == nullptr) {
        return false;
    }
    const size_t written = std::fwrite(buffer, 1, static_cast<size_t>(length), fp);
    // Buffered bytes reach the file only at the close, so its result counts too.
    const bool closed = std::fclose(fp) == 0;
    return written == static_cast<size_t>(length) && closed;
}

bool QBFileSave(const std::string& path, const std::string& content) {
    return QBFileSave(path, content.data(), static_cast<int64_t>(content.size()));
}

bool QBFileSaveAtomic(const std::string& path, const std::string& content) {
    return QBFileSaveAtomic(path, content, -1);
}

namespace {

// The temporary file of an atomic save, written by write (which closes it and answers 0 or the
// error), then renamed over the path.
bool saveAtomicWith(const std::string& path, int mode, const std::function<int(FILE*)>& write) {
    QBASSERT(QB_FILE, !path.empty());
    static std::atomic<uint64_t> s_serial{0};
    std::string temporary;
    FILE* fp = nullptr;
    // "x": the name must be new; a name that exists (left by a crashed process of the same
    // number, or planted) is skipped for the next.
    // With a mode the file is private while it is written: it may hold what others must not read.
    const char* const openMode = mode >= 0 ? "wbxp" : "wbx";
    for (int attempt = 0; attempt < 16 && fp == nullptr; ++attempt) {
        temporary = path + kTemporaryInfix + std::to_string(::getpid()) + "." + std::to_string(s_serial++);
        fp = QBFileOpen(temporary, openMode);
        struct stat existing {};
        if (fp == nullptr && ::lstat(temporary.c_str(), &existing) != 0) {
            break;  // not a name taken: the folder refuses the file
        }
    }
    if (fp == nullptr) {
        const int code = errno;
        QBLOG(QB_FILE, WARN, "Couldn't create '", temporary, "' to save '", path, "'.", bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        return false;
    }
    PlatformFs& fs = PlatformFs::current();
    errno = 0;
    int code = write(fp);
    if (code != 0) {
        QBLOG(QB_FILE, WARN, "Couldn't write '", temporary, "'; '", path, "' is left as it was.",
              bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        fs.unlink(temporary.c_str());
        return false;
    }
    if (mode >= 0 && ::chmod(temporary.c_str(), static_cast<mode_t>(mode)) != 0) {
        code = errno;
        QBLOG(QB_FILE, WARN, "Couldn't set the mode of '", temporary, "'; '", path, "' is left as it was.",
              bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        fs.unlink(temporary.c_str());
        return false;
    }
    if (fs.rename(temporary.c_str(), path.c_str()) != 0) {
        code = errno;
        QBLOG(QB_FILE, WARN, "Couldn't move '", temporary, "' over '", path, "'.", bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        fs.unlink(temporary.c_str());
        return false;
    }
    fs.unlink((path + ".tmp").c_str());  // an older version's temporary name, left by a crash
    code = syncDirectory(directoryOf(path));
    if (code != 0) {
        QBLOG(QB_FILE, WARN, "Couldn't flush the folder of '", path, "' to the disk.", bracketed(QBLog::errorMessageWin32(static_cast<uint32_t>(code))));
        return false;
    }
    return true;
}

}  // namespace

bool QBFileSaveAtomic(const std::string& path, const std::string& content, int mode) {
    return saveAtomicWith(path, mode, [&](FILE* fp) { return writeDurably(fp, content); });
}

bool QBFileSaveAtomic(const std::string& path, const std::function<bool(const QBFileSink& put)>& produce,
                      int mode) {
    bool given = true;
    const bool saved = saveAtomicWith(path, mode, [&](FILE* fp) {
        int code = 0;
        const QBFileSink put = [&](const char* data, size_t size) {
            if (code == 0 && std::fwrite(data, 1, size, fp) != size) {
                code = errno != 0 ? errno : EIO;
            }
            return code == 0;
        };
        given = produce(put);
        if (!given) {
            std::fclose(fp);
            return ECANCELED;
        }
        if (code != 0) {
            std::fclose(fp);
            return code;
        }
        return writeDurably(fp, std::string());  // flushed to the disk and closed
    });
    return saved && given;
}

size_t QBFileRemoveAbandonedTemporaries(const std::string& path, bool ownProcess) {
    if (path.empty() || !PlatformPathFits(path)) {
        return 0;
    }
    const std::string directory = directoryOf(path);
    const std::string prefix = path.substr(path.find_last_of('/') + 1) + kTemporaryInfix;
    std::vector<PlatformDirEntry> entries;
    if (PlatformFs::current().listDirectory(directory.c_str(), entries) != 0) {
        return 0;
    }
    PlatformDirHandle folder;
    bool opened = false;
    size_t removed = 0;
    const pid_t self = ::getpid();
    for (const PlatformDirEntry& entry : entries) {
        pid_t pid = 0;
        if (entry.isDirectory || !temporaryOfSaver(entry.name, prefix, pid)) {
            continue;
        }
        // A saver that runs may still rename its file into place; one that ended never will. A
        // process that exists but is not ours (EPERM) runs too.
        const bool ended = pid == self ? ownProcess : ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!ended) {
            continue;
        }
        if (!opened) {
            if (folder.openParentOf(path) != 0) {
                return removed;
            }
            opened = true;
        }
        struct stat st {};
        if (folder.statEntry(entry.name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1) {
            continue;
        }
        const std::string temporary = directory + "/" + entry.name;
        if (folder.removeEntry(entry.name) != 0) {
            if (errno != ENOENT) {
                QBLOG(QB_FILE, WARN, "Couldn't remove '", temporary, "', left by a save of '", path,
                      "' that did not finish.", bracketed(QBLog::errorMessageLibC()));
            }
            continue;
        }
        ++removed;
        QBLOG(QB_FILE, WARN, "Removed '", temporary, "' (", st.st_size, " bytes), left by a save of '", path,
              "' that did not finish (process ", pid, " ended before it).");
    }
    return removed;
}

bool QBFileMakePrivate(const std::string& path, int& changedFrom) {
    changedFrom = -1;
    if (path.empty() || !PlatformPathFits(path)) {
        errno = EINVAL;
        return false;
    }
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return errno == ENOENT;
    }
    // Opened for reading, as the file it is: never through a link, never a FIFO's other end,
    // never a file of root's that a second name in this folder stands for.
    const int fd = folder.openRegularFile(folder.name(), O_RDONLY);
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat st {};
    int code = ::fstat(fd, &st) != 0 ? errno : 0;
    if (code == 0 && st.st_uid != ::geteuid()) {
        code = EPERM;
    }
    if (code == 0 && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0) {
            changedFrom = static_cast<int>(st.st_mode & 07777);
        } else {
            code = errno;
        }
    }
    ::close(fd);
    errno = code;
    return code == 0;
}

bool QBFileAppend(const std::string& path, const char* buffer, int length, bool createPrivate) {
    QBASSERT(QB_FILE, !path.empty());
    QBASSERT(QB_FILE, buffer);
    QBASSERT(QB_FILE, length >= 0);
    FILE* fp = QBFileOpen(path, createPrivate ? "a+bpn" : "a+b");
    QBEXPECT(QB_FILE, fp);
    if (fp == nullptr) {
        return false;
    }
    const bool written = static_cast<int>(std::fwrite(buffer, 1, static_cast<size_t>(length), fp)) == length;
    QBEXPECT(QB_FILE, written);
    // Buffered bytes reach the file only at the close, so its result counts too.
    const bool closed = std::fclose(fp) == 0;
    QBEXPECT(QB_FILE, closed);
    return written && closed;
}

bool QBFileCanWrite(const std::string& path) {
    QBASSERT(QB_FILE, !path.empty());
    struct stat st;
    if (!statPath(path, &st)) {
        QBLOG(QB_FILE, WARN, "Can't get file's security descriptor, file: ", path);
        return false;
    }
    // The logged-on user's right, not the service's: a service running as root may write
    // anywhere. A directory also needs search, and without a logged-on user nobody may write.
    std::unique_ptr<QBSecurityDescriptor> descriptor = QBGetFileSd(path);
    if (!descriptor) {
        return false;
    }
    QBTokenPtr token = QBGetCurrentUserAccessToken();
    if (!token) {
        QBLOG(QB_FILE, INFO, "No logged-on user, no write permission for: ", path);
        return false;
    }
    if (!QBAccessCheck(*descriptor, *token, descriptor->directory ? (W_OK | X_OK) : W_OK)) {
        return false;
    }
    // The service does the writing: a read-only volume or a file it may not touch says no too.
    if (PlatformFs::current().canWrite(path.c_str()) == 0) {
        return true;
    }
    const int code = errno;
    if (code != EACCES && code != EPERM && code != EROFS && code != ETXTBSY) {
        QBLOG(QB_FILE, WARN, "Error checking permissions for file: ", path);
    }
    return false;
}
