/*
 * Carries out file operations as direct system calls behind one replaceable object, with extra
 * steps where a single call is not enough. openStream turns a mode string into open flags and
 * wraps the descriptor in a stream; copyFile fills a temporary file and renames it; setLength and
 * the "n" mode reach their file through PlatformDirHandle. Errors travel in errno, which is why
 * much of the clean-up runs under an ErrnoKeeper. current() gives the object that exchange() put
 * in place, or the shared real one when there is none.
 */
#include "PlatformFs.h"

#include "PlatformAccountCache.h"
#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformUtf8.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Null stands for the real file system. The pointer does not own its object, which must outlive
// its time in place.
std::atomic<PlatformFs*> g_current{nullptr};

// Keeps errno across clean-up calls on a failure path.
class ErrnoKeeper {
public:
    // Saves errno at the point of declaration, so it has to be declared after the call that failed
    // and before the clean-up.
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int m_saved;
};

// Turns an fopen-style mode into open(2) flags and the matching fdopen mode; regularOnly is set
// for the "n" letter, and createMode is 0600 for the "p" letter, else 0644.
bool parseMode(const char* mode, int* flags, std::string* fdMode, bool* regularOnly, mode_t* createMode) {
    if (mode == nullptr || mode[0] == '\0') {
        return false;
    }
    bool plus = false;
    bool exclusive = false;
    *regularOnly = false;
    *createMode = 0644;
    // The first letter is left to the switch below; the rest may come in any order, and an unknown
    // one refuses the mode. For example, "wbxp" gives write-only, create, truncate and exclusive
    // flags, createMode 0600 and the fdopen mode "w": the letters that fdopen need not know are
    // dropped.
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
            case '+':
                plus = true;
                break;
            case 'x':
                exclusive = true;
                break;
            case 'n':
                *regularOnly = true;
                break;
            case 'p':
                *createMode = 0600;
                break;
            case 'b':
            case 't':
                break;
            default:
                return false;
        }
    }
    int access = plus ? O_RDWR : 0;
    switch (mode[0]) {
        case 'r':
            *flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            *flags = (plus ? access : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            *flags = (plus ? access : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    if (exclusive) {
        // O_EXCL has a defined meaning only together with O_CREAT, which "r" does not set.
        if (mode[0] == 'r') {
            return false;
        }
        *flags |= O_EXCL;
    }
    *flags |= O_CLOEXEC;
    *fdMode = std::string(1, mode[0]) + (plus ? "+" : "");
    return true;
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a bare name, so the result can always be opened
// as a folder path.
std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Flushes the directory itself: a rename changes the directory's data, which an fsync of the file
// does not promise to write.
int syncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int result = ::fsync(fd);
    if (result != 0 && (errno == EINVAL || errno == EROFS)) {
        result = 0;  // the file system keeps no directory data to flush
    }
    ErrnoKeeper keep;
    ::close(fd);
    return result;
}

}  // namespace

// Code points from U+10000 on take a surrogate pair: "a" followed by U+1F600 needs 1 + 2 = 3
// units. The decoder moves pos on.
size_t PlatformUtf16Length(std::string_view text) {
    size_t units = 0;
    size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!PlatformUtf8Decode(text, pos, cp)) {
            return SIZE_MAX;
        }
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool PlatformPathFits(std::string_view text, size_t bufferUnits) {
    // The system would end the path at the first NUL and so act on a different, shorter name.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t units = PlatformUtf16Length(text);
    // The strict comparison leaves room for the terminator: with 260 units, a text of 259 fits and
    // one of 260 does not.
    return units != SIZE_MAX && units < bufferUnits;
}

FILE* PlatformFs::openStream(const char* path, const char* mode) {
    int flags = 0;
    std::string fdMode;
    bool regularOnly = false;
    mode_t createMode = 0644;
    if (!parseMode(mode, &flags, &fdMode, &regularOnly, &createMode)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = -1;
    if (regularOnly) {
        // A regular file only, and none reached through a link swapped in for a folder on the way.
        PlatformDirHandle folder;
        // folder.name() is the last part of the path and is asked for only once openParentOf has
        // succeeded.
        fd = folder.openParentOf(path) == 0 ? folder.openRegularFile(folder.name(), flags, createMode) : -1;
    } else {
        fd = ::open(path, flags, createMode);
        struct stat st;
        // open(2) lets a directory be opened for reading, so without this test the error would
        // only appear at the first read. errno is set after the close, which could otherwise
        // change it.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;  // a directory is not a file to read or write
            return nullptr;
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    // From here the stream owns the descriptor and fclose closes it; only when fdopen fails is it
    // still ours to close.
    FILE* stream = ::fdopen(fd, fdMode.c_str());
    if (stream == nullptr) {
        ErrnoKeeper keep;
        ::close(fd);
    }
    return stream;
}

int PlatformFs::stat(const char* path, struct stat* out) {
    return ::stat(path, out);
}

int PlatformFs::lstat(const char* path, struct stat* out) {
    return ::lstat(path, out);
}

int PlatformFs::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int PlatformFs::unlink(const char* path) {
    return ::unlink(path);
}

int PlatformFs::mkdir(const char* path) {
    return ::mkdir(path, 0755);
}

int PlatformFs::setLength(const char* path, int64_t length) {
    // Refused before the file is opened, so a bad length touches nothing.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return -1;
    }
    const int fd = folder.openRegularFile(folder.name(), O_WRONLY);
    if (fd < 0) {
        return -1;
    }
    int result = ::ftruncate(fd, static_cast<off_t>(length));
    ErrnoKeeper keep;
    if (::close(fd) != 0 && result == 0) {
        return -1;
    }
    return result;
}

int PlatformFs::copyFile(const char* from, const char* to, bool durable) {
    int source = ::open(from, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(source, &st) != 0) {
        ErrnoKeeper keep;
        ::close(source);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(source);
        errno = EISDIR;
        return -1;
    }
    const std::string targetDirectory = directoryOf(to);
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems. mkostemp writes the chosen name over the X's in this string, which the rename and
    // the unlink below then use.
    std::string temporary = targetDirectory + "/.qbcopy-XXXXXX";
    int target = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (target < 0) {
        ErrnoKeeper keep;
        ::close(source);
        return -1;
    }
    // mkostemp creates the file with mode 0600; fchmod gives it the source's bits without the
    // umask taking any away.
    int result = ::fchmod(target, st.st_mode & 07777);
    if (result == 0) {
        result = PlatformFdCopy(source, target) ? 0 : -1;
    }
    if (result == 0 && durable) {
        // The content has to reach the disk before the rename does, or a crash could leave the
        // target's name on an incomplete file.
        result = ::fsync(target);
    }
    {
        // The block ends the keeper before the target is closed, so that it cannot overwrite an
        // errno from that close.
        ErrnoKeeper keep;
        ::close(source);
    }
    // Some file systems report a failed write only at close, so a copy counts as whole only after
    // this succeeds.
    if (::close(target) != 0 && result == 0) {
        result = -1;
    }
    if (result == 0) {
        result = ::rename(temporary.c_str(), to);
    }
    // The target has not been replaced on this path; only the temporary file has to go.
    if (result != 0) {
        ErrnoKeeper keep;
        ::unlink(temporary.c_str());
        return -1;
    }
    if (durable) {
        // When this fails the result is -1 although the target already holds the new copy.
        return syncDirectory(targetDirectory);
    }
    return 0;
}

int PlatformFs::listDirectory(const char* path, std::vector<PlatformDirEntry>& out) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call. Entries are appended to out, and those read before an
        // error stay there.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                result = -1;
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        bool isDirectory = entry->d_type == DT_DIR;
        // The entry's type does not say where a link leads, and some file systems give no type at
        // all. fstatat follows the link here, so one that leads nowhere is listed as no directory.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDirectory = ::fstatat(::dirfd(dir), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(PlatformDirEntry{name, isDirectory});
    }
    ErrnoKeeper keep;
    ::closedir(dir);
    return result;
}

int PlatformFs::diskSpace(const char* path, int64_t* freeBytes, int64_t* totalBytes) {
    struct statvfs info;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000. On failure
    // neither output is written.
    if (::statvfs(path, &info) != 0) {
        return -1;
    }
    *freeBytes = static_cast<int64_t>(info.f_bfree) * static_cast<int64_t>(info.f_frsize);
    *totalBytes = static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
    return 0;
}

int PlatformFs::canWrite(const char* path) {
    // AT_EACCESS asks with the effective user and group, those that an open would use; plain
    // access(2) goes by the real ones.
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS);
}

int PlatformFs::lookupAccount(const char* name, uid_t* uid, gid_t* gid) {
    PlatformAccountCache::Account account;
    // The cache returns its error as a value, which is moved into errno to keep this class's
    // convention. uid and gid are written only on success.
    const int rc = name == nullptr ? ENOENT : PlatformAccountCache::process().lookup(std::string(name), account);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    *uid = account.identity.uid;
    *gid = account.identity.gid;
    return 0;
}

ssize_t PlatformFs::writeAt(int fd, const void* buffer, size_t length, off_t offset) {
    // The system may take fewer bytes than asked, and the rest is left to the caller. On Linux a
    // descriptor opened for appending writes at the end of the file whatever the offset.
    return ::pwrite(fd, buffer, length, offset);
}

int PlatformFs::currentDirectory(std::string& out) {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            out.assign(buffer.c_str());
            return 0;
        }
        // ERANGE means that the buffer was too small. It doubles from PATH_MAX, and the last try
        // is made with the first size above 1 MiB.
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return -1;
        }
        buffer.resize(buffer.size() * 2);
    }
}

PlatformFs& PlatformFs::real() {
    static PlatformFs* fs = new PlatformFs;  // never destroyed: late static destructors may still log
    return *fs;
}

PlatformFs& PlatformFs::current() {
    // Pairs with the release in exchange(): a thread that sees the new pointer also sees the
    // object behind it fully built.
    PlatformFs* fs = g_current.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : real();
}

PlatformFs* PlatformFs::exchange(PlatformFs* fs) {
    // The former pointer goes back to PlatformFsOverride, whose destructor puts it in place again;
    // nested overrides therefore have to end in reverse order.
    PlatformFs* previous = g_current.exchange(fs, std::memory_order_acq_rel);
    return previous;
}

const char* PlatformFsSystemDirectory() {
    return "/usr/bin";
}
