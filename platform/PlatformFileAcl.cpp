/*
 * Turns the access list of an open descriptor into plain entries and works out from them who
 * besides the owner may write. readAccess walks libacl's list and has readEntry translate one
 * entry at a time. writersOf makes no system call: it takes those entries with the file's mode,
 * and an empty vector sends it to the mode bits. A caller must therefore check readAccess's result
 * first, since a failed read leaves the vector empty too.
 */
#include "PlatformFileAcl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

// Frees what libacl handed out when it goes out of scope.
class AclGuard {
public:
    // Takes ownership of a list or a qualifier; libacl allocates the two separately and acl_free
    // releases either. Entry handles point into the list and must not get a guard of their own.
    explicit AclGuard(void* object) : m_object(object) {}
    ~AclGuard() {
        if (m_object != nullptr) {
            ::acl_free(m_object);
        }
    }
    AclGuard(const AclGuard&) = delete;
    AclGuard& operator=(const AclGuard&) = delete;

private:
    void* m_object;
};

// One entry of the list: 0, or the errno value.
int readEntry(acl_entry_t from, PlatformFileAcl::Entry& to) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    if (::acl_get_tag_type(from, &tag) != 0 || ::acl_get_permset(from, &permissions) != 0) {
        return errno;
    }
    switch (tag) {
        case ACL_USER_OBJ:
            to.tag = PlatformFileAcl::Tag::USER_OBJ;
            break;
        case ACL_USER:
            to.tag = PlatformFileAcl::Tag::USER;
            break;
        case ACL_GROUP_OBJ:
            to.tag = PlatformFileAcl::Tag::GROUP_OBJ;
            break;
        case ACL_GROUP:
            to.tag = PlatformFileAcl::Tag::GROUP;
            break;
        case ACL_MASK:
            to.tag = PlatformFileAcl::Tag::MASK;
            break;
        case ACL_OTHER:
            to.tag = PlatformFileAcl::Tag::OTHER;
            break;
        default:
            return EINVAL;  // nothing the kernel keeps in an access list
    }
    if (tag == ACL_USER || tag == ACL_GROUP) {
        // Only the two named tags carry a qualifier; for the others the id keeps the 0 it was made
        // with. The qualifier is a copy that the caller must free, so the id is read out while the
        // guard still holds it.
        void* const qualifier = ::acl_get_qualifier(from);
        if (qualifier == nullptr) {
            return errno;
        }
        const AclGuard freed(qualifier);
        to.id =
            tag == ACL_USER ? *static_cast<const uid_t*>(qualifier) : *static_cast<const gid_t*>(qualifier);
    }
    // acl_get_perm answers 1 for set, 0 for clear and -1 for an error, so the error has to be
    // ruled out before the answers become flags.
    const int read = ::acl_get_perm(permissions, ACL_READ);
    const int write = ::acl_get_perm(permissions, ACL_WRITE);
    const int execute = ::acl_get_perm(permissions, ACL_EXECUTE);
    if (read < 0 || write < 0 || execute < 0) {
        return errno;
    }
    to.read = read == 1;
    to.write = write == 1;
    to.execute = execute == 1;
    return 0;
}

}  // namespace

int PlatformFileAcl::readAccess(int fd, std::vector<Entry>& out) {
    out.clear();
    const acl_t list = ::acl_get_fd(fd);
    if (list == nullptr) {
        // A file system without lists counts as success with no entries, which writersOf then
        // answers from the mode.
        return errno == EOPNOTSUPP ? 0 : errno;  // (ENOTSUP is the same value)
    }
    const AclGuard freed(list);
    acl_entry_t entry = nullptr;
    // acl_get_entry gives 1 for an entry, 0 past the last one and -1 on failure. A failure part
    // way drops the entries already gathered, so a cut list cannot pass for a whole one.
    for (int at = ::acl_get_entry(list, ACL_FIRST_ENTRY, &entry); at != 0;
         at = ::acl_get_entry(list, ACL_NEXT_ENTRY, &entry)) {
        if (at < 0) {
            out.clear();
            return errno;
        }
        Entry read;
        if (const int error = readEntry(entry, read); error != 0) {
            out.clear();
            return error;
        }
        out.push_back(read);
    }
    return 0;
}

PlatformFileAcl::Writers PlatformFileAcl::writersOf(const std::vector<Entry>& entries, uint32_t mode) {
    Writers writers;
    if (entries.empty()) {
        // For example, mode 0664 gives fileGroup true and others false.
        writers.fileGroup = (mode & S_IWGRP) != 0;
        writers.others = (mode & S_IWOTH) != 0;
        return writers;
    }
    // The mask bounds the named entries and the file's group; without one (a list of the mode's
    // three entries alone) nothing does.
    bool maskWrites = true;
    // The mask is looked up in a pass of its own because it may stand behind the entries it
    // bounds. With user 1000 rw- and a mask of r--, user 1000 is left out; with a mask of rw- it
    // is listed.
    for (const Entry& entry : entries) {
        if (entry.tag == Tag::MASK) {
            maskWrites = entry.write;
        }
    }
    for (const Entry& entry : entries) {
        switch (entry.tag) {
            case Tag::USER:
                if (entry.write && maskWrites) {
                    writers.users.push_back(entry.id);
                }
                break;
            case Tag::GROUP:
                if (entry.write && maskWrites) {
                    writers.groups.push_back(entry.id);
                }
                break;
            case Tag::GROUP_OBJ:
                writers.fileGroup = entry.write && maskWrites;
                break;
            case Tag::OTHER:
                writers.others = entry.write;
                break;
            case Tag::USER_OBJ:
            case Tag::MASK:
                break;
        }
    }
    return writers;
}
