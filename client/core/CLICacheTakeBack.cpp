#include "CLICacheTakeBack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIActAsOwner.h"
#include "CLICacheLayout.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformFileId.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

std::string takeBackNormal(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

std::string takeBackMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

CLICacheTakeBack::CLICacheTakeBack(CLIFileCollection& files, const std::string& cachePath)
    : m_files(files), m_cachePath(cachePath.empty() ? std::string() : takeBackNormal(cachePath)) {}

size_t CLICacheTakeBack::run() {
    if (m_cachePath.empty()) {
        return 0;
    }
    PlatformDirHandle cache;
    const int fd =
        cache.open(m_cachePath) == 0 ? ::openat(cache.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // Nothing there yet (or nothing that can be reached): no file of it was given to anyone.
        QBLOG(CLI_STARTUP, INFO, "Not looking at the cache folder '", m_cachePath,
              "': ", std::strerror(errno));
        return 0;
    }
    _walk(fd, m_cachePath, std::string(), false);
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    size_t taken = 0;
    for (const std::string& key : keys) {
        const CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        if (record && _takeBack(*record)) {
            ++taken;
        }
    }
    if (taken > 0) {
        QBLOG(CLI_STARTUP, WARN, "Took back the data files of ", taken,
              " cache download(s) that another account could write; their bytes count once checked.");
    }
    return taken;
}

void CLICacheTakeBack::_walk(int fd, const std::string& path, const std::string& below, bool exposedAbove) {
    const bool exposed =
        (below.empty() ? _secureCacheFolder(fd, path) : _secureFolder(fd, path)) || exposedAbove;
    if (!exposed) {
        m_closedFolders.insert(path);
    }
    // Below a cache folder that is not the service's, no name is one the service alone could
    // have made: nothing there is walked or taken.
    if (!m_ownCache) {
        ::close(fd);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string child = below.empty() ? name : below + "/" + name;
        struct stat status {};
        // Only folders are walked (the files are looked at through their records), and only the
        // service's own.
        if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) ||
            ::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode)) {
            continue;
        }
        if (!CLICacheLayout::isLayoutFolder(child)) {
            QBLOG(CLI_STARTUP, INFO, "Leaving the folder '", path, "/", name,
                  "' as it is: the service makes no such folder in its cache.");
            continue;
        }
        const int opened =
            ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened >= 0) {
            _walk(opened, path + "/" + name, child, exposed);
        }
    }
}

bool CLICacheTakeBack::_secureCacheFolder(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return true;  // unknown: what lies below is checked
    }
    // A cache folder a setting named may be another account's, or shared by all (like /tmp): not
    // the service's to take, nor is anything below it.
    m_ownCache = CLICacheLayout::isOwnCacheFolder(status);
    if (!m_ownCache) {
        QBLOG(CLI_STARTUP, WARN, "The cache folder '", path, "' (owner ", status.st_uid, ", mode ",
              takeBackMode(status.st_mode),
              ") is not the service's own: it and its folders are left as they are, and the files of "
              "its downloads are checked at each start.");
        return true;
    }
    if (!CLICacheLayout::isExposed(status)) {
        return false;
    }
    QBLOG(CLI_STARTUP, WARN, "The cache folder '", path, "' (mode ", takeBackMode(status.st_mode),
          ") was open to another account: it is closed again, and its files are checked.");
    if (::fchmod(fd, status.st_mode & 0755) != 0) {
        QBLOG(CLI_STARTUP, WARN, "Unable to close the folder '", path,
              "' to other writers: ", std::strerror(errno));
    }
    return true;
}

bool CLICacheTakeBack::_secureFolder(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return true;  // unknown: what lies below is checked
    }
    if (!CLICacheLayout::isExposed(status)) {
        return false;
    }
    QBLOG(CLI_STARTUP, WARN, "The cache folder '", path, "' (owner ", status.st_uid, ", mode ",
          takeBackMode(status.st_mode),
          ") was open to another account: it is the service's own again, and its files are checked.");
    if (status.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
        QBLOG(CLI_STARTUP, WARN, "Unable to take back the folder '", path, "': ", std::strerror(errno));
    }
    if (::fchmod(fd, status.st_mode & 0755) != 0) {
        QBLOG(CLI_STARTUP, WARN, "Unable to close the folder '", path,
              "' to other writers: ", std::strerror(errno));
    }
    return true;
}

bool CLICacheTakeBack::_inExposedFolder(const std::string& path) const {
    return m_closedFolders.count(path.substr(0, path.rfind('/'))) == 0;
}

bool CLICacheTakeBack::_takeBack(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::string stored = record.getString(QBFileAttributes::PATH);
    if (stored.empty() || CLIActAsOwner::isCallerPath(m_cachePath, stored)) {
        return false;
    }
    const std::string path = takeBackNormal(stored);
    const std::string url = record.getString(QBFileAttributes::URL);
    PlatformDirHandle folder;
    PlatformFileId entry;
    if (folder.openParentOf(path) != 0 || folder.fileIdEntry(folder.name(), entry) != 0 ||
        !S_ISREG(entry.status().st_mode)) {
        return false;  // nothing there, or no file: the open refuses anything but the download's own
    }
    if (!CLICacheLayout::isExposed(entry.status()) && !_inExposedFolder(path)) {
        return false;
    }
    const CLIDataFile file(record);
    if (!_isTheDownloadsOwn(file, entry, folder)) {
        // Another account's file (or the user's own, in a cache folder that is a user's) is never
        // the service's to replace: it stays as it is, and nothing of it counts. The download is
        // paused for its file when it is taken up.
        QBLOG(CLI_STARTUP, WARN, "What stands at '", path, "' for '", url, "' (owner ", entry.status().st_uid,
              ", mode ", takeBackMode(entry.status().st_mode),
              ") is not the download's own file: it stays as it is, and nothing of the download counts.");
        PlatformFileId none;
        requireCheck(record, Check::REFETCH, none);
        return false;
    }
    // The bytes another account could have written are copied only where they are checked: a
    // finished download whose owner has no room for the integrity data it weighs again once it is
    // not finished goes to a single GET instead, and is fetched again.
    record.getStateGuard().leaveCompleteWithinRoom(QBFileState::S_DISCONNECTED);
    Check check = checkFor(record);
    const std::string name = folder.name();
    const std::string made = "." + name + ".takeback" + std::to_string(QBRandom() % 900000 + 100000);
    const int to = folder.openRegularFile(made, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (to < 0) {
        QBLOG(CLI_STARTUP, WARN, "Unable to make a new data file beside '", path, "' for '", url,
              "': ", std::strerror(errno), "; it is not used until the download is fetched again.");
        // The exposed file is no longer the download's: the open refuses it, and nothing of it counts.
        PlatformFileId none;
        requireCheck(record, Check::REFETCH, none);
        return true;
    }
    if (check == Check::REVERIFY) {
        const int64_t size = record.calc64(QBFileAttributes::SIZE);
        const bool complete = record.isInState(QBFileState::S_COMPLETE);
        // Never more than the download and the block map the engine keeps behind it: how far
        // the account that held the file made it grow decides nothing of what is written here.
        const int64_t bound = CLIFileStateGuard::sizeWithBlockMap(size);
        const int from = folder.openEntry(name, O_RDONLY | O_NONBLOCK);
        struct stat status {};
        const bool same = from >= 0 && ::fstat(from, &status) == 0 && S_ISREG(status.st_mode) &&
                          status.st_ino == entry.status().st_ino;
        // A finished file of a length no finished file has is not copied: nothing of it is kept.
        const bool finishedLength = status.st_size == size || status.st_size == bound;
        const int64_t length =
            same && (!complete || finishedLength) ? PlatformFdCopyAtMost(from, to, bound) : -1;
        if (from >= 0) {
            ::close(from);
        }
        bool copied = length >= 0;
        if (copied && complete && length == size) {
            // A finished file was cut to its size: it gets back the map a partial file carries,
            // written behind the content the copy left the descriptor at.
            const std::string map = fullBlockMap(size);
            copied = PlatformFdWriteAll(to, map.data(), map.size());
        } else if (copied && complete && length != bound) {
            copied = false;  // cut or grown while it was copied
        }
        if (!copied) {
            check = Check::REFETCH;
            QBEXPECT(CLI_STARTUP, ::ftruncate(to, 0) == 0);
        }
    }
    PlatformFileId taken;
    const bool ready = PlatformFileId::ofDescriptor(to, taken) == 0 && ::fsync(to) == 0;
    ::close(to);
    if (!ready || !_putInPlace(file, folder, made)) {
        const int code = errno;
        _removeMade(folder, made, taken);
        QBLOG(CLI_STARTUP, WARN, "Unable to put a new data file in the place of '", path, "' for '", url,
              "': ", std::strerror(code), "; what stands there stays as it is, and is not used until "
              "the download is fetched again.");
        PlatformFileId none;
        requireCheck(record, Check::REFETCH, none);
        return true;
    }
    QBLOG(CLI_STARTUP, WARN, "The data file '", path, "' of '", url, "' (owner ", entry.status().st_uid,
          ", mode ", takeBackMode(entry.status().st_mode),
          ") could be written by another account: it is the service's own again",
          check == Check::REVERIFY
              ? ", and every hash block is verified again before the download counts as finished."
              : ", and the download is fetched again from its first byte.");
    requireCheck(record, check, taken);
    return true;
}

bool CLICacheTakeBack::_isTheDownloadsOwn(const CLIDataFile& file, const PlatformFileId& entry,
                                          const PlatformDirHandle& folder) const {
    // In the service's own cache folder no account makes a name: a second name of the download's
    // own file lies elsewhere, where the account it was given to linked it, and keeps the old file
    // for that account once the new one stands at the download's name. In a cache folder that is a
    // user's, a file with a second name may be the user's own.
    return file.isOwn(entry, &folder.status()) || (m_ownCache && file.isPinnedWithAnyNames(entry));
}

bool CLICacheTakeBack::_putInPlace(const CLIDataFile& file, const PlatformDirHandle& folder,
                                   const std::string& made) const {
    const std::string& name = folder.name();
    PlatformFileId displaced;
    if (folder.exchangeEntries(made, name) == 0) {
        // What stood at the name stands at the new file's name now, where it is looked at: the
        // name itself was never free for anything else to take. Anything but the download's own
        // file (another account's, put there since the look) goes back to its name.
        if (folder.fileIdEntry(made, displaced) == 0 && _isTheDownloadsOwn(file, displaced, folder)) {
            folder.removeEntry(made);
            return true;
        }
        const int code = folder.exchangeEntries(made, name) == 0 ? EEXIST : errno;
        if (code != EEXIST) {
            QBLOG(CLI_STARTUP, WARN, "Unable to put back what stood at '", file.path(), "': ", std::strerror(code));
        }
        errno = code;
        return false;
    }
    if (errno == ENOENT) {
        // Nothing at the name any more: the new file takes it, never over what came meanwhile.
        return folder.renameEntryNoReplace(made, name) == 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system that cannot swap names: a look right before a plain rename.
    if (folder.fileIdEntry(name, displaced) != 0) {
        return errno == ENOENT && folder.renameEntryNoReplace(made, name) == 0;
    }
    if (!_isTheDownloadsOwn(file, displaced, folder)) {
        errno = EEXIST;
        return false;
    }
    return folder.renameEntry(made, name) == 0;
}

void CLICacheTakeBack::_removeMade(const PlatformDirHandle& folder, const std::string& made,
                                   const PlatformFileId& taken) {
    // Only the new file itself: whatever else came to stand at its name stays.
    struct stat status {};
    if (folder.statEntry(made, &status) == 0 && status.st_dev == taken.status().st_dev &&
        status.st_ino == taken.status().st_ino) {
        folder.removeEntry(made);
    }
}

CLICacheTakeBack::Check CLICacheTakeBack::checkFor(const CLIFileAttributes& record) {
    if (record.test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM) ||
        record.calc64(QBFileAttributes::SIZE) <= 0) {
        return Check::REFETCH;
    }
    if (record.test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)) {
        return record.calc64(QBFileAttributes::HASH_BLOCK_SIZE) > 0 &&
                       !record.getString(QBFileAttributes::INTEGRITY_HASH_ALGORITHM).empty()
                   ? Check::REVERIFY
                   : Check::REFETCH;
    }
    return record.getString(QBFileAttributes::METADATA_HASH).empty() ? Check::REFETCH : Check::REVERIFY;
}

void CLICacheTakeBack::requireCheck(CLIFileAttributes& record, Check check, const PlatformFileId& file) {
    QBScopedLock lock(record);
    // A finished download weighs its integrity data again once it is not: asked for as by every
    // move out of COMPLETE. Without room it goes to a single GET, which has nothing to check the
    // bytes against: they are fetched again.
    if (record.isInState(QBFileState::S_COMPLETE)) {
        record.getStateGuard().leaveCompleteWithinRoom(QBFileState::S_DISCONNECTED);
        if (record.test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
            check = Check::REFETCH;
        }
    }
    CLIDataFile::pin(record, file);
    record.erase(QBFileAttributes::COMPLETE_MTIME);
    record.erase(QBFileAttributes::LAST_MTIME);
    if (check == Check::REFETCH) {
        CLIEngineQueue::forgetDownloadedBytes(record);
    } else {
        record.setInt64(QBFileAttributes::VERIFIED_BYTES, 0);
        record.setInt64(QBFileAttributes::SERVABLE_PROGRESS, 0);
        record.erase(QBFileAttributes::VERIFIED_BITMASK);
    }
    if (record.isInState(QBFileState::S_COMPLETE)) {
        // No transition of the state guard leads back from a finished download that still holds its
        // file: this one is taken up as an interrupted download is after a load.
        record.setString(QBFileAttributes::STATUS, QBFileState::S_DISCONNECTED.toString());
        record.erase(QBFileAttributes::PAUSE_REASON);
    }
}

std::string CLICacheTakeBack::fullBlockMap(int64_t size) {
    const int64_t blocks = size > 0 ? (size + 1023) / 1024 : 0;
    std::string map(static_cast<size_t>((blocks + 7) / 8), '\xff');
    if (blocks % 8 != 0) {
        map.back() = static_cast<char>(0xff << (8 - blocks % 8));
    }
    return map;
}
