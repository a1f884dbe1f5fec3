/*
 * Brings about inode reuse by making files and comparing what the file system gave them.
 * makeFileWithInode adds files to a folder until one has the wanted number, while
 * makeFileAgainWithinATick makes, removes and remakes one path and compares the two identities
 * makeWithBytes read. Both stop after a number of tries, since the file system alone decides which
 * number it gives out.
 */
#include "QBTestReusedInode.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qbtest {

namespace {

// Keep STATX_CTIME and STATX_MTIME out of this mask; STATX_BASIC_STATS would bring them in.
constexpr unsigned kNoChangeTimes = STATX_INO | STATX_UID | STATX_BTIME;

// Makes the file with the bytes; what it is (never asking for its change times), or false.
bool makeWithBytes(const std::string& path, const std::string& bytes, RemovedFile& out) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    struct statx made {};
    // A short write counts as failure. statx with an empty path looks at the open descriptor, so
    // it describes the file just made.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::statx(fd, "", AT_EMPTY_PATH, kNoChangeTimes, &made) == 0;
    // Zeroed first because ext4 stores only an int through the pointer; when the call fails,
    // generation stays 0.
    long generation = 0;
    out = RemovedFile();
    out.device = makedev(made.stx_dev_major, made.stx_dev_minor);
    out.inode = static_cast<ino_t>(made.stx_ino);
    out.owner = made.stx_uid;
    // The returned mask tells whether the file system really supplied the birth time asked for.
    out.hasBirthTime = (made.stx_mask & STATX_BTIME) != 0;
    out.birthSeconds = made.stx_btime.tv_sec;
    out.birthNanoseconds = made.stx_btime.tv_nsec;
    out.hasGeneration = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    out.generation = static_cast<uint64_t>(generation);
    ::close(fd);
    return written;
}

}  // namespace

std::string makeFileWithInode(const std::string& folder, ino_t inode, int tries) {
    for (int n = 0; n < tries; ++n) {
        const std::string path = folder + "/reuse." + std::to_string(n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // A name already taken, as by an earlier call in the same folder, ends the search as well.
        if (fd < 0) {
            return std::string();
        }
        struct stat made {};
        const bool got = ::fstat(fd, &made) == 0 && made.st_ino == inode;
        ::close(fd);
        // A file that does not match is kept, so its number stays in use and the next file gets
        // another one.
        if (got) {
            return path;
        }
    }
    return std::string();
}

bool makeFileAgainWithinATick(const std::string& path, const std::string& bytes, RemovedFile& removed,
                              int tries) {
    for (int n = 0; n < tries; ++n) {
        RemovedFile again;
        if (!makeWithBytes(path, bytes, removed) || ::unlink(path.c_str()) != 0 ||
            !makeWithBytes(path, bytes, again)) {
            ::unlink(path.c_str());
            return false;
        }
        const bool birthTimes = removed.hasBirthTime && again.hasBirthTime;
        // Equal inodes are not enough where birth times exist: at 250 ticks a second, a file made
        // one tick later differs by 4,000,000 ns, and the pair is discarded.
        if (removed.inode == again.inode &&
            (!birthTimes || (removed.birthSeconds == again.birthSeconds &&
                             removed.birthNanoseconds == again.birthNanoseconds))) {
            return true;
        }
        ::unlink(path.c_str());
    }
    return false;
}

}  // namespace qbtest
