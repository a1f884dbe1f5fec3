// What tells one file from another, and the status callers look at beside it (type and mode,
// links, owner, size, device, inode number). The device and inode number alone do not: a file
// system may give a removed file's inode number to the next file made (ext4 does so at once), so a
// file a user made after the one the service knew could pass for it. What a new file cannot share
// with the old one is its birth: the birth time (statx, seconds and nanoseconds) where the file
// system keeps one, else the inode's generation (FS_IOC_GETVERSION, which ext2/3/4, XFS and btrfs
// change each time they give out an inode number), else nothing more, and birth() says which.
//
// Two identities are the same file when device, inode number and birth are equal; a birth known
// to only one of them (or known as different kinds) is no proof, so they are not the same. Both
// unknown: the device and inode number decide, as they did before births were kept.
//
// A value, filled by one of the readers below (0, or -1 with errno); any thread. The readers never
// follow a link at the name and never wait: the open that reads a generation is non-blocking.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

class PlatformFileId {
public:
    enum class Birth : uint8_t {
        UNKNOWN,     // neither a birth time nor a generation
        TIME,        // birthSeconds() and birthNanoseconds()
        GENERATION,  // generation()
    };

    // Of the file open at the descriptor (statx with AT_EMPTY_PATH). The generation needs a
    // descriptor opened for reading or writing: through one opened with O_PATH it stays unknown.
    static int ofDescriptor(int fd, PlatformFileId& out);
    // Of the entry at the name in the folder open at folderFd (statx with AT_SYMLINK_NOFOLLOW: a
    // link at the name is looked at itself). Where the file system keeps no birth time, a regular
    // file at the name is opened for reading (non-blocking, never through a link) for its
    // generation; when that open is refused or finds another file, the birth stays unknown.
    static int ofEntry(int folderFd, const char* name, PlatformFileId& out);

    // The fields of struct stat that statx answered (the times other than the birth too).
    const struct stat& status() const { return m_status; }
    Birth birth() const { return m_birth; }
    int64_t birthSeconds() const { return m_birthSeconds; }
    uint32_t birthNanoseconds() const { return m_birthNanoseconds; }
    uint64_t generation() const { return m_generation; }

    bool sameFile(const PlatformFileId& other) const;

private:
    // Fills the status and the birth time from what statx answered.
    void _take(const struct statx& answer);
    // Reads the generation through a descriptor opened for reading or writing.
    void _readGeneration(int fd);

    struct stat m_status {};
    Birth m_birth = Birth::UNKNOWN;
    int64_t m_birthSeconds = 0;
    uint32_t m_birthNanoseconds = 0;
    uint64_t m_generation = 0;
};
