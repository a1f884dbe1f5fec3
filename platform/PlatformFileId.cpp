/*
 * Fills a file's identity from one statx answer and, for a regular file, the generation read by
 * ioctl, and compares two such identities. Both readers run _take first: it clears what an earlier
 * file left in the object and sets the status that the regular-file test looks at. A reader fails
 * only when statx does; a birth time or generation that cannot be had just leaves its flag unset.
 * sameFile weighs those flags along with the values.
 */
#include "PlatformFileId.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

struct timespec timeOf(const struct statx_timestamp& stamp) {
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(stamp.tv_sec);
    out.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return out;
}

}  // namespace

void PlatformFileId::_take(const struct statx& answer) {
    // Starts from zero so that an object used again keeps nothing of its former file, the
    // generation included, which may not be read this time.
    m_status = {};
    m_status.st_dev = makedev(answer.stx_dev_major, answer.stx_dev_minor);
    m_status.st_ino = static_cast<ino_t>(answer.stx_ino);
    m_status.st_mode = static_cast<mode_t>(answer.stx_mode);
    m_status.st_nlink = static_cast<nlink_t>(answer.stx_nlink);
    m_status.st_uid = answer.stx_uid;
    m_status.st_gid = answer.stx_gid;
    m_status.st_rdev = makedev(answer.stx_rdev_major, answer.stx_rdev_minor);
    m_status.st_size = static_cast<off_t>(answer.stx_size);
    m_status.st_blksize = static_cast<blksize_t>(answer.stx_blksize);
    m_status.st_blocks = static_cast<blkcnt_t>(answer.stx_blocks);
    m_status.st_atim = timeOf(answer.stx_atime);
    m_status.st_mtim = timeOf(answer.stx_mtime);
    m_status.st_ctim = timeOf(answer.stx_ctime);
    m_hasBirthTime = false;
    m_hasGeneration = false;
    m_birthSeconds = 0;
    m_birthNanoseconds = 0;
    m_generation = 0;
    // The kernel sets this bit only when the file system supplied a birth time; without it the
    // stamp must not be used, as a zero would look like a real time.
    if ((answer.stx_mask & STATX_BTIME) != 0) {
        m_hasBirthTime = true;
        m_birthSeconds = answer.stx_btime.tv_sec;
        m_birthNanoseconds = answer.stx_btime.tv_nsec;
    }
}

void PlatformFileId::_readGeneration(int fd) {
    // The file systems answer an int through a pointer to a long; the rest of the long stays 0.
    long generation = 0;
    // A file system without this ioctl is no failure for the caller, so errno is put back as it
    // was.
    const int code = errno;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        m_hasGeneration = true;
        m_generation = static_cast<uint64_t>(generation);
    }
    errno = code;
}

int PlatformFileId::ofDescriptor(int fd, PlatformFileId& out) {
    struct statx answer {};
    // When statx fails, out keeps what it held before.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kWanted, &answer) != 0) {
        return -1;
    }
    out._take(answer);
    // On a device the ioctl would reach the device's driver instead of a file system, so only
    // regular files are asked.
    if (S_ISREG(out.m_status.st_mode)) {
        out._readGeneration(fd);  // fails quietly on a descriptor opened with O_PATH
    }
    return 0;
}

int PlatformFileId::ofEntry(int folderFd, const char* name, PlatformFileId& out) {
    struct statx answer {};
    if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &answer) != 0) {
        return -1;
    }
    out._take(answer);
    if (!S_ISREG(out.m_status.st_mode)) {
        return 0;
    }
    // The generation needs an open file. What stands at the name may change meanwhile: the
    // open never follows a link nor waits on a FIFO, and its generation counts only when it is
    // the same regular file.
    const int code = errno;
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat opened {};
        // Device and inode number tie the opened file to the one statx described; on a mismatch
        // the identity stands without a generation.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == out.m_status.st_dev &&
            opened.st_ino == out.m_status.st_ino) {
            out._readGeneration(fd);
        }
        ::close(fd);
    }
    errno = code;
    return 0;
}

bool PlatformFileId::sameFile(const PlatformFileId& other) const {
    // The flags must agree before any value is compared. The same file looked at once through an
    // O_PATH descriptor and once through a readable one can thus compare as different, because
    // only the second look learned the generation. With equal birth times, generations 7 and 8
    // also mean two files.
    if (m_status.st_dev != other.m_status.st_dev || m_status.st_ino != other.m_status.st_ino ||
        m_hasBirthTime != other.m_hasBirthTime || m_hasGeneration != other.m_hasGeneration) {
        return false;
    }
    return (!m_hasBirthTime ||
            (m_birthSeconds == other.m_birthSeconds && m_birthNanoseconds == other.m_birthNanoseconds)) &&
           (!m_hasGeneration || m_generation == other.m_generation);
}
