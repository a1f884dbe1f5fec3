/*
 * Reads a file's owner, group and mode into a descriptor and decides from it, without touching the
 * file again, whether a token's user has the wanted access. A descriptor is a snapshot: later
 * changes to the file do not show in it.
 */
#include "QBSystemFileSecurity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "QBLog.h"
#include "QBPlatformUtf16Count.h"

std::unique_ptr<QBSecurityDescriptor> QBGetFileSd(const std::string& path) {
    if (!qbplatform::fitsUtf16Buffer(path, 260)) {
        QBLOG(QB_WIN32, WARN, "Unicode conversion failed");
        return nullptr;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        int error = errno;
        QBLOG(QB_WIN32, WARN, "Error getting file security descriptor: ", " [",
              QBLog::errorMessageWin32(error), "]");
        return nullptr;
    }
    auto descriptor = std::make_unique<QBSecurityDescriptor>();
    descriptor->owner = info.st_uid;
    descriptor->group = info.st_gid;
    descriptor->directory = S_ISDIR(info.st_mode);
    descriptor->dacl.mode = info.st_mode & 07777;
    return descriptor;
}

// The returned pointer lives only as long as the descriptor object. Passing the same descriptor
// again replaces it and ends earlier pointers into it.
const QBAcl* QBGetFileDacl(const std::string& path, std::unique_ptr<QBSecurityDescriptor>& descriptor) {
    descriptor = QBGetFileSd(path);
    return descriptor ? &descriptor->dacl : nullptr;
}

bool QBAccessCheck(const QBSecurityDescriptor& descriptor, const QBToken& token, int access) {
    const mode_t mode = descriptor.dacl.mode;
    if (token.uid == 0) {
        if ((access & X_OK) == 0) {
            return true;
        }
        return descriptor.directory || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    // Exactly one class of bits counts, the first that matches, even if a later one would grant
    // more: with mode 0077 the owner gets nothing.
    unsigned granted;
    if (token.uid == descriptor.owner) {
        granted = (mode >> 6) & 7;
    } else if (token.gid == descriptor.group ||
               std::find(token.groups.begin(), token.groups.end(), descriptor.group) != token.groups.end()) {
        granted = (mode >> 3) & 7;
    } else {
        granted = mode & 7;
    }
    // For mode 0640, a group member asking to read and write has granted 4 and wanted 6, so the
    // check fails.
    const unsigned wanted =
        ((access & R_OK) ? 4u : 0u) | ((access & W_OK) ? 2u : 0u) | ((access & X_OK) ? 1u : 0u);
    return (granted & wanted) == wanted;
}
