// A folder opened once, so that the entries in it are acted on by name relative to that open
// folder (openat, unlinkat, renameat) and never through a link that was put in the folder's
// place after it was looked at. The service runs as root and acts on paths in folders that a
// local user controls (download targets, files to delete or serve): between the check of such a
// path and the act, the user could swap a folder of it for a link to a folder only root may
// enter.
//
// Opening walks the path one component at a time from "/" (or the current folder), each with
// O_PATH | O_DIRECTORY | O_NOFOLLOW relative to the folder before: a folder on the way needs only
// the search right, as for the user's own open, never the right to list it (a home or web folder
// of mode 0711 lets a user through to the user's own folder below it). The descriptor serves the
// entry operations (openat, fstatat, statx, unlinkat, renameat, linkat, readlinkat) and fstat; it
// cannot be read, listed, changed (fchmod, fchown) or given an ioctl. With O_PATH a link met on
// the way opens as itself and O_DIRECTORY then fails with ENOTDIR. A link on the way is followed
// only when a user other than root could not have put it there: the link is root's and lies in a
// folder that is root's and not writable by group or others (e.g. "/var/run", "/tmp" itself when
// it is a link). Any other link fails with ELOOP. At most MAX_LINKS links are followed.
// The entry operations never follow a link at the entry's name either.
//
// Calls return what the system calls return (0 or -1 with errno set, a descriptor or -1); no
// logging here. One object per use, on one thread; the descriptor is closed by the destructor.
#pragma once

#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

class PlatformFileId;

class PlatformDirHandle {
public:
    static constexpr int MAX_LINKS = 40;

    PlatformDirHandle() = default;
    ~PlatformDirHandle();
    PlatformDirHandle(const PlatformDirHandle&) = delete;
    PlatformDirHandle& operator=(const PlatformDirHandle&) = delete;

    // Opens the folder; 0 or -1 with errno (ELOOP for a link that is not followed, ENOTDIR,
    // ENOENT, EACCES ...).
    int open(const std::string& folder);
    // Opens the folder that holds the path's last component and keeps that component as
    // name(); EISDIR when the path ends in "/" or names no entry ("/", "", ".", "..").
    int openParentOf(const std::string& path);

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The last component given to openParentOf.
    const std::string& name() const { return m_name; }
    // The open folder's own status (owner, mode), as fstat saw it when it was opened.
    const struct stat& status() const { return m_status; }

    // The entry's status, following a link at the name only when followLink is set.
    int statEntry(const std::string& name, struct stat* out, bool followLink = false) const;
    // The entry's identity and status, a link at the name looked at itself (PlatformFileId).
    int fileIdEntry(const std::string& name, PlatformFileId& out) const;
    // openat with O_NOFOLLOW | O_CLOEXEC added: a link at the name fails with ELOOP.
    int openEntry(const std::string& name, int flags, mode_t mode = 0644) const;
    // openEntry for a regular file only: a FIFO, socket or device at the name is never opened in a
    // way that blocks (the open is non-blocking, the mode checked before and after it) and is
    // refused with EINVAL; a folder with EISDIR. Any open, for reading too, refuses a file that
    // has a second name with EMLINK: a user may have made it as a hard link to a file of root's,
    // whose bytes the service would then write, serve or upload. O_TRUNC cuts the file only once
    // it passed these checks. The descriptor returned is in blocking mode.
    int openRegularFile(const std::string& name, int flags, mode_t mode = 0644) const;
    // unlinkat of a file entry (a link is removed itself, never what it points at).
    int removeEntry(const std::string& name) const;
    // renameat within this folder, replacing an existing target entry.
    int renameEntry(const std::string& from, const std::string& to) const;
    // The same, but never replacing: EEXIST when anything (a file, a folder, a link) stands at the
    // target name, decided by the system in the rename itself (renameat2 with RENAME_NOREPLACE;
    // on a file system without that flag, a hard link under the new name, which fails the same
    // way, and then the removal of the old name).
    int renameEntryNoReplace(const std::string& from, const std::string& to) const;
    // Swaps the two entries' names in one step (renameat2 with RENAME_EXCHANGE), whatever each
    // entry is (a file, a folder, a link, which is not followed): neither name is free at any
    // moment, and what stood at the one name can be looked at under the other afterwards, and
    // swapped back. ENOENT when either name is missing; EINVAL (or ENOSYS) from a file system
    // that cannot swap names (NFS, some FUSE file systems), which is left to the caller.
    int exchangeEntries(const std::string& first, const std::string& second) const;

    // The status of what lies at the path, reached in one look that follows no link at all: not at
    // the name (a link there is looked at itself), nor in a folder on the way, even one that only
    // root could have placed (openat2 with RESOLVE_NO_SYMLINKS, O_PATH and O_NOFOLLOW: nothing
    // is opened for reading or writing). 0, or -1 with errno: ELOOP for a link on the way, ENOENT
    // when nothing is there, ENOSYS from a kernel without openat2. Needs no open folder.
    static int statWithoutLinks(const std::string& path, struct stat* out);
    // The same look for the identity and status of what lies there (PlatformFileId); a regular file
    // there is opened for reading, in the same way, for its generation.
    static int fileIdWithoutLinks(const std::string& path, PlatformFileId& out);

    // Runs after every successful open, with the folder's path: lets a test change the file
    // system between the open and the act. Process-wide, and may be set or removed (null) while
    // other threads open folders; a hook being run when it is replaced still runs to its end.
    using OpenedHook = std::function<void(const std::string& folder)>;
    static void setOpenedHook(OpenedHook hook);

private:
    void _close();

    int m_fd = -1;
    std::string m_name;
    struct stat m_status {};
};
