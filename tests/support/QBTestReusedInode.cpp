#include "QBTestReusedInode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbtest {

std::string makeFileWithInode(const std::string& folder, ino_t inode, int tries) {
    for (int n = 0; n < tries; ++n) {
        const std::string path = folder + "/reuse." + std::to_string(n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return std::string();
        }
        struct stat made {};
        const bool got = ::fstat(fd, &made) == 0 && made.st_ino == inode;
        ::close(fd);
        if (got) {
            return path;
        }
    }
    return std::string();
}

}  // namespace qbtest
