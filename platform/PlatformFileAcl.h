// The access list of an open file: the POSIX access ACL (the "system.posix_acl_access" attribute)
// as the kernel keeps it, read from the file's descriptor through libacl (acl_get_fd), which also
// parses the attribute's binary form. A file without a list of its own reads as the three entries
// of its mode bits (owner, group, others); a file system that keeps no lists (EOPNOTSUPP) as none
// at all.
//
// The serve asks it of a download's file at a caller's path: which accounts besides its owner may
// write it. As the kernel reads the list, a named user or group entry and the file's group entry
// grant no more than the mask leaves them where the list has one (the mode's group bits are then
// the mask's); the owner's and the others' entries are not bound by it, and a mask grants no one
// anything by itself. The owner's access is its own entry's: a named entry that names the owner
// grants the owner nothing.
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

    // Who may write a file besides its owner, by its list.
    struct Writers {
        std::vector<uint32_t> users;   // named users whose write the mask leaves, in list order
        std::vector<uint32_t> groups;  // named groups whose write the mask leaves, in list order
        bool fileGroup = false;        // the members of the file's group
        bool others = false;           // every account
    };

    // The entries of the access list of the file open at fd into out (replaced). 0, or the errno
    // value of why the list could not be read (out is then empty).
    static int readAccess(int fd, std::vector<Entry>& out);
    // The writers of a file with these entries (readAccess's) and mode: the mode's bits for the
    // file's group and the others where the entries are none (a file system that keeps no lists).
    static Writers writersOf(const std::vector<Entry>& entries, uint32_t mode);
};
