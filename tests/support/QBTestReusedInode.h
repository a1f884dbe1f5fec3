// Test helper: a new file that takes the inode number a removed file had, as a user's file may
// take that of a download's removed data file. A file system may give a freed inode number to the
// next file made (ext4 does so at once); tmpfs and others never do within a test's time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qbtest {

// Makes new empty files in the folder (named "reuse.<n>", with the calling thread's file-system
// identity) until one gets the inode number, trying at most that many files; the path of that
// file, or "" when none got it. The other files stay in the folder.
std::string makeFileWithInode(const std::string& folder, ino_t inode, int tries = 10000);

// What a removed file was: read as the service keeps a file's identity, but without asking for its
// change times. On a kernel with fine-grained timestamps (Linux 6.13 and later), a look at a file's
// change time makes its next change take a fine-grained time, and every file made after that gets a
// later birth time than the file had: a test that must see a birth time given out again reads
// none of them.
struct RemovedFile {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    bool hasBirthTime = false;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
    bool hasGeneration = false;
    uint64_t generation = 0;
};

// A file holding the bytes made at the path (nothing may stand there), then removed and made again
// at once, until the new file gets the removed one's inode number and birth time to the
// nanosecond: made within the same tick of the clock that file systems take birth times from, as
// ext4 does most of the time. True once a new file got both (on a file system that keeps no birth
// time, the inode number alone); it then stands at the path, holding the bytes, and removed holds
// what the file before it was. False when no try of that many did (nothing is left at the path).
bool makeFileAgainWithinATick(const std::string& path, const std::string& bytes, RemovedFile& removed,
                              int tries = 500);

}  // namespace qbtest
