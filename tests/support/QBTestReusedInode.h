// Test helper: a new file that takes the inode number a removed file had, as a user's file may
// take that of a download's removed data file. A file system may give a freed inode number to the
// next file made (ext4 does so at once); tmpfs and others never do within a test's time.
#pragma once

#include <sys/types.h>

#include <string>

namespace qbtest {

// Makes new empty files in the folder (named "reuse.<n>", with the calling thread's file-system
// identity) until one gets the inode number, trying at most that many files; the path of that
// file, or "" when none got it. The other files stay in the folder.
std::string makeFileWithInode(const std::string& folder, ino_t inode, int tries = 10000);

}  // namespace qbtest
