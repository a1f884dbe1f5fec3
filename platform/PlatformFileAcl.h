// The access list of an open file: the POSIX access ACL (the "system.posix_acl_access" attribute)
// as the kernel keeps it, read from the file's descriptor through libacl (acl_get_fd), which also
// parses the attribute's binary form. A file without a list of its own reads as the three entries
// of its mode bits (owner, group, others); a file system that keeps no lists (EOPNOTSUPP) as none
// at all.
//
// The serve asks it of a download's file at a caller's path: a named user or group entry, or a
// mask, that grants write lets other accounts write what the mode bits alone keep to the owner.
//
// Static functions, any thread; no messages.
#pragma once

#include <cstdint>
#include <vector>

class PlatformFileAcl {
public:
    enum class Tag {
        USER_OBJ,   // the file's owner
        USER,       // a named user (id)
        GROUP_OBJ,  // the file's group
        GROUP,      // a named group (id)
        MASK,       // the most any named entry and the file's group get
        OTHER,      // everybody else
    };
    struct Entry {
        Tag tag = Tag::OTHER;
        uint32_t id = 0;  // the user or group of a named entry; 0 for the others
        bool read = false;
        bool write = false;
        bool execute = false;

        bool operator==(const Entry&) const = default;
    };

    // The entries of the access list of the file open at fd into out (replaced). 0, or the errno
    // value of why the list could not be read (out is then empty).
    static int readAccess(int fd, std::vector<Entry>& out);
    // Whether an entry beyond the mode bits grants write: a named user or group, or the mask.
    static bool grantsWriteBeyondMode(const std::vector<Entry>& entries);
};
