// The rights with which the service acts on a path. The service runs as root, but a path that a
// caller named (a download's target and the files made beside it, a file to delete, a challenge's
// token file) lies in a folder that a local user controls: every act on it (an open, a create, a
// rename, a delete, a look) is made with the file-system identity of one account, so that the
// kernel allows exactly what that account could do there and nothing more. The service's own
// folders (the cache) stay acts of its own.
//
// Whose identity:
//   - an act made for a local API call (the thread is in a CLICaller::Scope): the calling
//     account's, known from the kernel. A caller whose account is unknown acts on no path;
//   - any other act (what the engine does on its own: placing, opening, the move into place, the
//     renewal, housekeeping's deletes): the download's owner, the account that proved its path
//     (the record's "owner" and "ownerUid"). A download without an owner (made by an earlier
//     version, or with no caller known) acts on no path of a caller's until a caller asks for it
//     again.
// A caller whose user id has no entry in the account database owns the downloads it asks for by
// that user id alone (no name): they count in the bounds of such callers (CLICaller::WITHOUT_ENTRY)
// and are its own for isOwner, but like one without an owner they act on no path of a caller's.
// An owner is the user id kept with its name: it acts only while that user's account still has
// that name. An account removed, or made again under the same name with another user id, is an
// unknown owner: no act. (A name kept by an earlier version without its user id gets the user id
// its name has when this version first loads the record, completeLegacy; until then, and when
// the account database did not answer then, it is looked up by name as before.)
// The service's own account (root calling, or root the owner) acts with the service's own rights:
// it could make the act itself. An account that cannot be found, or whose identity cannot be
// taken, gets no act at all: ok() is false and errno EACCES.
//
// A scope on the calling thread (PlatformFsIdentity): made right before the act and ended right
// after it; what was opened in it may be used afterwards (writes go through the descriptor).
// inFolderOf() is the one way to act on a caller's path: it opens the folder that holds the path
// in the right identity and runs the act on it inside the scope.
//
// Any thread; one scope at a time per thread. Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "PlatformAccountCache.h"
#include "PlatformDirHandle.h"
#include "PlatformFsIdentity.h"

class CLICaller;
class CLIFileAttributes;

class CLIActAsOwner {
public:
    // An account as a record keeps it: its name and user id.
    struct Who {
        std::string name;
        // Absent: kept by an earlier version without it. -1: the account was gone then.
        std::optional<int64_t> uid;

        // The line of turns the record takes, by user id (CLIAccountKey::ofStored(...).uidKey()):
        // the user id kept with a name; CLICaller::WITHOUT_ENTRY for a user id kept without a
        // name; none for no owner, a name kept without its user id (an earlier version's) or one
        // whose account was gone.
        std::optional<uid_t> boundedAs() const;

        // The download's owner ("owner", "ownerUid"), and the account whose call asked for its
        // deletion ("deleteAs", "deleteAsUid").
        static Who ownerOf(const CLIFileAttributes& record);
        static Who deleterOf(const CLIFileAttributes& record);
    };
    // Whether the account a record names is there as it was.
    enum class Known {
        YES,     // its user id's account has its name (or, without a user id, the name has one)
        GONE,    // no name, no such account, or the user id's account has another name now
        UNSURE,  // the account database did not answer
    };

    // For an act on the path for the record (its owner, or the caller acting on this thread).
    CLIActAsOwner(const CLIFileAttributes& record, const std::string& path);
    // The same from the account and the cache folder (a record that is gone already).
    CLIActAsOwner(const Who& owner, const std::string& path, const std::string& cachePath);
    ~CLIActAsOwner();
    CLIActAsOwner(const CLIActAsOwner&) = delete;
    CLIActAsOwner& operator=(const CLIActAsOwner&) = delete;

    // Whether the act may go ahead.
    bool ok() const { return m_ok; }
    // Whether the thread acts as another account than the service's now.
    bool asOwner() const { return m_identity.has_value(); }

    // Opens the folder that holds the path (PlatformDirHandle::openParentOf) with the identity
    // the act is for, and runs act(folder) inside that identity: its result, or false with errno
    // set when the identity could not be taken or the folder not be opened (ENOENT when it is not
    // there). What the act opened it may use after the scope ended.
    template <typename Act>
    static bool inFolderOf(const Who& owner, const std::string& path, const std::string& cachePath,
                           Act&& act) {
        const CLIActAsOwner as(owner, path, cachePath);
        PlatformDirHandle folder;
        if (!as.ok() || folder.openParentOf(path) != 0) {
            return false;
        }
        return act(folder);
    }
    template <typename Act>
    static bool inFolderOf(const CLIFileAttributes& record, const std::string& path, Act&& act) {
        const CLIActAsOwner as(record, path);
        PlatformDirHandle folder;
        if (!as.ok() || folder.openParentOf(path) != 0) {
            return false;
        }
        return act(folder);
    }

    // Whether the path lies outside the cache folder, in a folder the service does not own
    // ("" as the cache folder: every path does). Only what lies below the cache folder itself
    // counts as inside: a case variant or a sibling whose name begins like the cache folder's is
    // a user's. (A caller never names a path inside the service's folders: the validation refuses
    // one, decided on the folder itself.)
    static bool isCallerPath(const std::string& cachePath, const std::string& path);

    // The account of the record's name and user id (Known::YES), as found in the account database.
    static Known lookup(const Who& who, PlatformAccountCache::Account& account);
    static Known ownerKnown(const CLIFileAttributes& record);
    // Whether the caller is the record's owner: its user id is the owner's (an owner kept without
    // a user id: its name is the caller's account's).
    static bool isOwner(const CLIFileAttributes& record, const CLICaller& caller);
    // Whether the record keeps an owner at all (a name, or a user id without an entry).
    static bool hasOwner(const CLIFileAttributes& record);
    // Makes the caller the download's owner (name and user id; a caller whose user id has no entry
    // by its user id alone), or the account that asked for its deletion (name and user id; both go
    // for a caller without a name).
    static void setOwner(CLIFileAttributes& record, const CLICaller& caller);
    static void setDeleter(CLIFileAttributes& record, const CLICaller& caller);
    static void clearDeleter(CLIFileAttributes& record);
    // A name kept by an earlier version without its user id gets the one its account has now, or
    // -1 when there is no such account; nothing changes when the account database does not answer
    // (the next load tries again).
    static void completeLegacy(CLIFileAttributes& record);

private:
    void _take(const PlatformFsIdentity::Account& account, const std::string& who, const std::string& path);
    void _refuse();

    std::optional<PlatformFsIdentity> m_identity;
    bool m_ok = true;
};
