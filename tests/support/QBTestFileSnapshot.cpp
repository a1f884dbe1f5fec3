/*
 * Collects a file's metadata with lstat and, for a regular file, its content, and prints a
 * one-line summary.
 */
#include "QBTestFileSnapshot.h"

#include <sys/stat.h>

#include "QBTestFiles.h"

namespace qbtest {

FileSnapshot FileSnapshot::of(const std::string& path) {
    FileSnapshot snapshot;
    struct stat status {};
    // Any failure, not just a missing name, gives the default snapshot with exists false.
    if (::lstat(path.c_str(), &status) != 0) {
        return snapshot;
    }
    snapshot.exists = true;
    snapshot.device = status.st_dev;
    snapshot.inode = status.st_ino;
    snapshot.owner = status.st_uid;
    snapshot.group = status.st_gid;
    snapshot.mode = status.st_mode;
    snapshot.links = status.st_nlink;
    // Opening a link would follow it and a FIFO could block, so neither is read.
    if (S_ISREG(status.st_mode)) {
        snapshot.bytes = readFile(path);
    }
    return snapshot;
}

std::ostream& operator<<(std::ostream& out, const FileSnapshot& snapshot) {
    if (!snapshot.exists) {
        return out << "nothing";
    }
    // The mode is printed in octal, then the stream goes back to decimal for the link count and
    // later output.
    return out << "inode " << snapshot.inode << ", owner " << snapshot.owner << ", group " << snapshot.group
               << ", mode " << std::oct << snapshot.mode << std::dec << ", " << snapshot.links
               << (snapshot.links == 1 ? " link, " : " links, ") << snapshot.bytes.size() << " bytes";
}

}  // namespace qbtest
