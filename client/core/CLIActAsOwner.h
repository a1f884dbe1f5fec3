// The rights with which the service acts on a path. The service runs as root, but a path that a
// caller named (a download's target and the files made beside it, a file to delete, a challenge's
// token file) lies in a folder that a local user controls: every act on it (an open, a create, a
// rename, a delete) is made with the file-system identity of the download's owner, the desktop
// user who asked for it (the record's "owner"), so that the kernel allows exactly what that user
// could do there and nothing more. The service's own folders (the cache) stay acts of its own.
//
// A scope on the calling thread (PlatformFsIdentity): made right before the act and ended right
// after it; what was opened in it may be used afterwards (writes go through the descriptor). When
// the owner is the service's own account, or there is none (no desktop user was found when the
// download was made), the service acts with its own rights as it always did. An owner whose
// account cannot be found, or whose identity cannot be taken, gets no act at all: ok() is false
// and errno EACCES.
//
// Any thread; one scope at a time per thread. Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <optional>
#include <string>

#include "PlatformFsIdentity.h"

class CLIFileAttributes;

class CLIActAsOwner {
public:
    // For an act on the path for the record's owner.
    CLIActAsOwner(const CLIFileAttributes& record, const std::string& path);
    // The same from the owner's name and the cache folder (a record that is gone already).
    CLIActAsOwner(const std::string& owner, const std::string& path, const std::string& cachePath);
    ~CLIActAsOwner();
    CLIActAsOwner(const CLIActAsOwner&) = delete;
    CLIActAsOwner& operator=(const CLIActAsOwner&) = delete;

    // Whether the act may go ahead.
    bool ok() const { return m_ok; }
    // Whether the thread acts as another account than the service's now.
    bool asOwner() const { return m_identity.has_value(); }

    // Whether the path lies outside the cache folder, in a folder the service does not own
    // ("" as the cache folder: every path does). Only what lies below the cache folder itself
    // counts as inside: a case variant or a sibling whose name begins like the cache folder's is
    // a user's.
    static bool isCallerPath(const std::string& cachePath, const std::string& path);

private:
    std::optional<PlatformFsIdentity> m_identity;
    bool m_ok = true;
};
