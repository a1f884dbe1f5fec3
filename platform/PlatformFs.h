// The file system as the runtime library sees it: path rules at the system call and
// one replaceable object through which every file operation goes.
//
// Production uses the real file system. A test replaces it for a while with
//   PlatformFsOverride use(myFakeFs);
// where the fake derives from PlatformFs and changes only the calls it wants to fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// Path buffers at the system call hold 260 UTF-16 units, the terminator included, so a
// path may have at most 259 units. File modes ("rb", "a+b") get 64 units.
constexpr size_t kPlatformPathUnits = 260;
constexpr size_t kPlatformModeUnits = 64;

// The number of UTF-16 units the text needs, or SIZE_MAX when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t PlatformUtf16Length(std::string_view text);

// True when the text may be handed to the system as a path or mode: valid UTF-8, no NUL
// byte, and it fits a buffer of bufferUnits UTF-16 units with its terminator.
bool PlatformPathFits(std::string_view text, size_t bufferUnits = kPlatformPathUnits);

struct PlatformDirEntry {
    std::string name;
    bool isDirectory = false;
};

// Every call returns what the system call returns (0 or -1 with errno set, or a null
// stream), so callers report errors the same way whichever object is in place.
class PlatformFs {
public:
    PlatformFs() = default;
    PlatformFs(const PlatformFs&) = delete;
    PlatformFs& operator=(const PlatformFs&) = delete;
    virtual ~PlatformFs() = default;

    // fopen-style modes ("r", "w", "a", with "+", "b", "x"); files are created with mode 0644,
    // or 0600 with our own letter "p" (a private file: no other account may read it from its
    // first byte on; an existing file keeps its mode). Our own letter "n" is for a path in a
    // folder that a local user may control: the folder is opened first and the file relative to
    // it (PlatformDirHandle::openRegularFile), so a link at the name, or one that a user could
    // have put in place of a folder on the way, fails with ELOOP; a FIFO or device with EINVAL (a
    // FIFO without waiting for its other end); a file with a second name with EMLINK, for reading
    // too; and "w" cuts only a file that passed.
    virtual FILE* openStream(const char* path, const char* mode);
    virtual int stat(const char* path, struct stat* out);
    virtual int lstat(const char* path, struct stat* out);
    // Replaces an existing target (rename(2)); EXDEV when the two lie on different file systems.
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path);
    // Sets the length of an existing regular file: zeros extend, a shorter length cuts.
    // Extension allocates nothing (a sparse file). The path may lie in a folder that a local
    // user controls: the file is reached as openStream's "n" reaches it for writing (no link on
    // the way or at the name, ELOOP; no FIFO or device, EINVAL; no second name, EMLINK), and a
    // missing file is not created (ENOENT).
    virtual int setLength(const char* path, int64_t length);
    // Copies the content and permission bits into a new file beside the target and renames
    // it over the target, so the target is either the old file or the whole copy. With
    // durable set the copy and the target's directory are flushed to the disk first.
    virtual int copyFile(const char* from, const char* to, bool durable);
    // The entries of a directory except "." and "..", in the system's order. A symbolic
    // link counts as a directory when it points at one.
    virtual int listDirectory(const char* path, std::vector<PlatformDirEntry>& out);
    // The volume's free bytes (all of them, also those reserved for the superuser) and size.
    virtual int diskSpace(const char* path, int64_t* freeBytes, int64_t* totalBytes);
    // Whether this process may write the entry (0) or not (-1, errno EACCES, EROFS, ENOENT ...).
    virtual int canWrite(const char* path);
    // The account's user and primary group; -1 with errno ENOENT when there is no such account.
    // The real one asks PlatformAccountCache, which keeps answers a while.
    virtual int lookupAccount(const char* name, uid_t* uid, gid_t* gid);
    virtual int currentDirectory(std::string& out);
    // pwrite(2) on a descriptor this object's openStream gave: the bytes the system took, or -1.
    virtual ssize_t writeAt(int fd, const void* buffer, size_t length, off_t offset);

    // The object in place now (the real file system unless a test replaced it).
    static PlatformFs& current();
    static PlatformFs& real();

private:
    friend class PlatformFsOverride;
    static PlatformFs* exchange(PlatformFs* fs);
};

// Puts a file system in place for the lifetime of this object (tests only; not for use
// while other threads run file operations).
class PlatformFsOverride {
public:
    explicit PlatformFsOverride(PlatformFs& fs) : m_previous(PlatformFs::exchange(&fs)) {}
    ~PlatformFsOverride() { PlatformFs::exchange(m_previous); }
    PlatformFsOverride(const PlatformFsOverride&) = delete;
    PlatformFsOverride& operator=(const PlatformFsOverride&) = delete;

private:
    PlatformFs* m_previous;
};

// The stand-in for the Windows system directory: where the system's programs live.
const char* PlatformFsSystemDirectory();
