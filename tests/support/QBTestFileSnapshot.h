// Test helper: what a test keeps of whatever stands at a name, to show later that nothing changed
// it: whether anything stands there, and what, looked at without following a link (its device and
// inode, owner and group, type and mode bits with the set-user-id bit, link count) and the bytes
// of a regular file. Two snapshots are equal when the same file stands at the name unchanged. A
// value; any thread.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>

namespace qbtest {

struct FileSnapshot {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    std::string bytes;

    static FileSnapshot of(const std::string& path);

    bool operator==(const FileSnapshot& other) const = default;
};

// "inode 1234, owner 0, group 0, mode 104755, 1 link, 37 bytes", or "nothing", in a failure
// message.
std::ostream& operator<<(std::ostream& out, const FileSnapshot& snapshot);

}  // namespace qbtest
