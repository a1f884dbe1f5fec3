// What tells one file from another, and the status callers look at beside it (type and mode,
// links, owner, size, device, inode number). The device and inode number alone do not: a file
// system may give a removed file's inode number to the next file made (ext4 does so at once), so a
// file a user made after the one the service knew could pass for it. Nor does the birth time
// alone: it is kept to the nanosecond but taken from a clock that moves one tick at a time (a few
// milliseconds), so a file removed and made again at once on ext4 gets the same inode number and
// the same birth time. What a new file cannot share with the old one is the inode's generation
// (FS_IOC_GETVERSION: ext2/3/4, XFS and btrfs draw a new one each time they give out an inode
// number). An identity keeps each of the two that the file system gives: the birth time (statx,
// seconds and nanoseconds) and the generation; hasBirthTime() and hasGeneration() say which.
//
// Two identities are the same file when device and inode number are equal, and each of the birth
// time and the generation is equal where both know it; one known to only one of them is no proof,
// so they are not the same. Neither known by either: the device and inode number decide, as they
// did before births were kept.
//
// The generation needs a descriptor opened for reading or writing: a reader that has none opens
// the file for reading, with the calling thread's file-system identity (a look made as an account
// that may not read the file leaves the generation unknown).
//
// A value, filled by one of the readers below (0, or -1 with errno); any thread. The readers never
// follow a link at the name and never wait: the open that reads a generation is non-blocking.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

class PlatformFileId {
public:
    // Of the file open at the descriptor (statx with AT_EMPTY_PATH). The generation needs a
    // descriptor opened for reading or writing: through one opened with O_PATH it stays unknown.
    static int ofDescriptor(int fd, PlatformFileId& out);
    // Of the entry at the name in the folder open at folderFd (statx with AT_SYMLINK_NOFOLLOW: a
    // link at the name is looked at itself). A regular file at the name is opened for reading
    // (non-blocking, never through a link) for its generation; when that open is refused or finds
    // another file, the generation stays unknown.
    static int ofEntry(int folderFd, const char* name, PlatformFileId& out);

    // The fields of struct stat that statx answered (the times other than the birth too).
    const struct stat& status() const { return m_status; }
    bool hasBirthTime() const { return m_hasBirthTime; }
    int64_t birthSeconds() const { return m_birthSeconds; }
    uint32_t birthNanoseconds() const { return m_birthNanoseconds; }
    bool hasGeneration() const { return m_hasGeneration; }
    uint64_t generation() const { return m_generation; }

    bool sameFile(const PlatformFileId& other) const;

private:
    // Fills the status and the birth time from what statx answered.
    void _take(const struct statx& answer);
    // Reads the generation through a descriptor opened for reading or writing.
    void _readGeneration(int fd);

    struct stat m_status {};
    bool m_hasBirthTime = false;
    bool m_hasGeneration = false;
    int64_t m_birthSeconds = 0;
    uint32_t m_birthNanoseconds = 0;
    uint64_t m_generation = 0;
};
