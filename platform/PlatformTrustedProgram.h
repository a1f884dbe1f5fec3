// A program that root may run: opened once by its path and checked, then run through the open
// descriptor, never by its name again. The service runs as root, so a program it starts must be
// one that no other account could have put at its path or changed: anyone who could would run
// their own code as root.
//
// The path's folder is made absolute and free of links (realpath; a link on the way is judged by
// where it leads) and walked from "/" one component at a time (openat with O_PATH | O_DIRECTORY |
// O_NOFOLLOW relative to the folder before), each looked at through its own descriptor, so that no
// folder can be swapped between its check and the next step. The program is refused unless:
//   - every folder on the way and the program belong to root (or to the account of this process,
//     which runs nothing with more rights than its own that way);
//   - no folder on the way may be written by group or others, unless it is sticky (as /tmp): there
//     no other account may rename or remove an entry of root's, so root's own entry counts as safe;
//   - the program is a regular file, not a link (the name is opened with O_NOFOLLOW), executable,
//     and neither group nor others may write it (an access list that grants another account the
//     right to write shows in the group bits, its mask).
// A group-writable folder or file is refused even when the group is root's: the check does not
// judge who is in a group. The file is opened with O_PATH (nothing is read or written through it)
// and kept open; as the service's and its children's "/proc/self/fd/N" it names exactly the file
// that was checked, whatever is put at the path later (runPath).
//
// One object per program; its descriptor is closed by the destructor. The object changes only in
// open; any thread may read it afterwards. No log lines: refusal() says why, for the caller's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class PlatformTrustedProgram {
public:
    PlatformTrustedProgram() = default;
    ~PlatformTrustedProgram();
    PlatformTrustedProgram(const PlatformTrustedProgram&) = delete;
    PlatformTrustedProgram& operator=(const PlatformTrustedProgram&) = delete;

    // Opens and checks the program at the absolute path: true when it may be run; false with
    // refusal() saying why ("the folder '/a' may be written by others (mode 0777)", "it is a
    // link", "it does not exist", ...).
    bool open(const std::string& path);

    bool isOpen() const { return m_fd >= 0; }
    // The open descriptor (O_PATH, close-on-exec), -1 when not open.
    int fd() const { return m_fd; }
    // The path as given, and the checked path it resolved to.
    const std::string& path() const { return m_path; }
    const std::string& checkedPath() const { return m_checkedPath; }
    const std::string& refusal() const { return m_refusal; }

    // The name under which a process runs the program when the descriptor is its descriptor
    // childFd ("/proc/self/fd/<childFd>"): a child is given the descriptor there (dup2, which
    // clears close-on-exec) and runs that name.
    static std::string runPath(int childFd);

private:
    bool _refuse(const std::string& why);
    // The checks of a folder on the way and of the program, each on the status of its own
    // descriptor.
    bool _checkFolder(const std::string& folder, const struct stat& status);
    bool _checkProgram(const struct stat& status);
    bool _trustedOwner(uid_t uid) const;

    int m_fd = -1;
    std::string m_path;
    std::string m_checkedPath;
    std::string m_refusal;
};
