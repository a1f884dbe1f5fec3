// A file's security: its owner, group and permission bits stand for the security
// descriptor and its access list, and access checks follow access(2).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "QBProcessToken.h"

// The access list of a file: its permission bits (mode & 07777).
struct QBAcl {
    mode_t mode = 0;
};

struct QBSecurityDescriptor {
    uid_t owner = 0;
    gid_t group = 0;
    bool directory = false;
    QBAcl dacl;
};

// The owner, group and permissions of a file; null (logged at Warn) when the path is not
// UTF-8, longer than 259 characters or the file cannot be read.
std::unique_ptr<QBSecurityDescriptor> QBGetFileSd(const std::string& path);

// The file's access list, which lies inside the descriptor handed out through descriptor;
// null when the descriptor could not be read.
const QBAcl* QBGetFileDacl(const std::string& path, std::unique_ptr<QBSecurityDescriptor>& descriptor);

// Whether the token's user may access a file with the descriptor, as access(2) decides for
// that user: root may read and write anything and execute what has an execute bit (or is a
// folder); otherwise the owner bits apply to the owner, the group bits to members of the
// group and the other bits to everyone else. access is a mask of R_OK, W_OK and X_OK.
bool QBAccessCheck(const QBSecurityDescriptor& descriptor, const QBToken& token, int access);
