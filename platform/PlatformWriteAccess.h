// Whether the calling thread may write an entry of an open folder (a folder: write in it and search
// it), as the kernel decides an act of the thread: with its file-system identity (the user, group
// and groups a PlatformFsIdentity scope took, root's own outside one), never following a link at
// the entry's name. The service asks it in a user's identity of the token file that proves a
// challenge and of a download's folder.
//
// The C library's faccessat(AT_EACCESS) does not serve: where the kernel has no faccessat2 (before
// Linux 5.8) the library decides itself, with the process's effective user and group, and in the
// root service every entry would count as writable, whatever identity the thread took. So the
// kernel's own faccessat2 is asked directly (AT_EACCESS: the thread's file-system identity and
// its capabilities). Where the kernel does not have it (ENOSYS, or a filter that refuses the call
// with EPERM, found once by a question about "/" that no kernel refuses), the answer is decided
// here as the kernel's own check decides it, from the entry's status (statx on the entry opened
// with O_PATH through the folder, which is also the lookup the kernel makes, in the thread's
// identity) and the thread's identity read back from the kernel:
//   - an entry of a read-only mount (statvfs ST_RDONLY) that is a regular file, folder or link is
//     never writable (EROFS); an immutable entry never (EPERM);
//   - the owner's bits when the thread's user owns the entry, else the group's bits when the
//     entry's group is the thread's group or one of its groups, else the others' bits;
//   - user 0 (which holds the capabilities that override the bits: the service runs as root, and
//     a thread that took another account's identity holds none) may write whatever is left, and
//     search any folder; only a file's execute right needs an x bit for it.
// Access lists and a file system's own rules (network file systems, FUSE) are not looked at there.
//
// Static functions, any thread; never throws, no messages.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PlatformWriteAccess {
public:
    // What the decision without faccessat2 takes of an entry.
    struct Entry {
        mode_t mode = 0;  // type and bits, as stat gives them
        uid_t uid = 0;
        gid_t gid = 0;
        bool immutable = false;
        bool readOnlyMount = false;
    };
    // The identity the decision is made for: a thread's file-system user, group and groups.
    struct Identity {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };

    // Whether the calling thread may write the entry name of the folder open at folderFd ("." for
    // the folder itself); isFolder: write and search in it. False also when the entry cannot be
    // looked at.
    static bool mayWrite(int folderFd, const std::string& name, bool isFolder);

    // The decision without faccessat2, from the entry's status and the identity.
    static bool decide(const Entry& entry, const Identity& who, bool isFolder);

    // While an object lives, mayWrite decides without faccessat2, as where the kernel has none
    // (tests; process-wide).
    class OwnDecisionOnly {
    public:
        OwnDecisionOnly();
        ~OwnDecisionOnly();
        OwnDecisionOnly(const OwnDecisionOnly&) = delete;
        OwnDecisionOnly& operator=(const OwnDecisionOnly&) = delete;
    };

private:
    // faccessat2 of the kernel: 0, or the errno value (ENOSYS where the kernel has none).
    static int _askKernel(int folderFd, const std::string& name, bool isFolder);
    // The entry's status and the thread's identity, then decide; false when either cannot be had.
    static bool _decideHere(int folderFd, const std::string& name, bool isFolder);
};
