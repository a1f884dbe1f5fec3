// Whose a download is that an account placed at a path of its own. A download is one record per
// customer id and URL for every account. In the cache, the service's own folder, it is every
// account's: one file the service made and keeps. At a path a caller named (placed there, or that
// path proved and not placed yet) it is its owner's, the account that proved the path: only the
// owner's calls and root's reach the download itself (reset it, pause it, delete it, change its
// options, start it, learn where it lies). Another account's call of such a download learns what
// every account may know of it (its status and counters) and changes nothing.
//
// The serve's rule: a player is served the bytes of a file at a caller's path only where no
// account other than the player's and root's may write that file, root's players included; any
// other player is sent to the origin. Who may be served at all: the owner's players and root's,
// and every account's when root is the owner. Who may write the file (onlyPlayerOrRootWrites):
//   - its owner (the file must be the player's or root's);
//   - everybody, where the others' bits grant write;
//   - anybody an access list names with write that its mask leaves (PlatformFileAcl::writersOf,
//     as the kernel reads the list): a named user other than the player's account and root's
//     (an entry that names the owner itself gives no one else write), any named group; a list
//     that cannot be read counts as other accounts that may write. A mask by itself, or an entry
//     whose write the mask takes away, lets no one write;
//   - the members of its group, where the group may write (its bits, or its entry in the list
//     under the mask): every account whose primary group it is and every member its entry names
//     (PlatformGroupMembers, whose answers are kept a while); only a group to which no account
//     but the player's (and root's) belongs, and whose accounts could be learnt, leaves the file
//     the player's.
// The service's own file in the cache is served to every account's player.
//
// A placed download whose owner is gone (kept from an earlier version, or its account removed),
// placed or proved and not placed yet, is nobody's: it is not "another account's" (the next caller
// that names a path of its own starts it again and owns it), and its file is served to root's
// players only.
//
// Static functions, any thread; each reads the record under its lock. The account database is
// asked (through CLIActAsOwner, which keeps its answers a while) only for an owner kept by name,
// and (through PlatformGroupMembers) for the accounts of a file's group that may write it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "PlatformFileAcl.h"
#include "PlatformGroupMembers.h"

class CLICaller;
class CLIFileAttributes;

class CLIPlacedDownload {
public:
    // What the serve's rule reads of an opened file.
    struct FileRights {
        struct stat status {};
        // Its access list's entries (PlatformFileAcl), or why they could not be read.
        std::vector<PlatformFileAcl::Entry> acl;
        int aclError = 0;
        // The accounts of its group, asked only where the group may write it (by the mode, or
        // by the list under its mask), or why they are not known.
        PlatformGroupMembers::Accounts groupAccounts;
        int groupError = 0;

        // Of the file open at fd, whose status that is.
        static FileRights of(int fd, const struct stat& status);
    };

    // Where the download's file is, or the path proved for it and not placed yet; "" when neither.
    static std::string placedPath(CLIFileAttributes& record);
    // Whether that path lies outside the cache folder: in a folder a caller named.
    static bool atCallersPath(CLIFileAttributes& record, const std::string& cachePath);
    // Whether the download lies at a caller's path for an owner that is there and is not the
    // caller (also when the caller is root: for the path calls, which name a place of their own).
    static bool isAnotherAccounts(CLIFileAttributes& record, const std::string& cachePath,
                                  const CLICaller& caller);
    // Whether the download lies at a caller's path for an owner that is gone: nobody's.
    static bool withoutOwner(CLIFileAttributes& record, const std::string& cachePath);
    // Whether the call reaches the download no further than every account does: it is another
    // account's and the caller is not root.
    static bool keptFrom(CLIFileAttributes& record, const std::string& cachePath, const CLICaller& caller);
    // Whether the caller may learn where the download lies: always in the cache; at a caller's
    // path only its owner and root.
    static bool pathShownTo(CLIFileAttributes& record, const std::string& cachePath, const CLICaller& caller);
    // Whether the player may be served the bytes of the file open at fd (whose status that is) of
    // the download: always in the cache; at a caller's path the serve's rule above.
    static bool mayServe(CLIFileAttributes& record, const std::string& cachePath, const CLICaller& player,
                         int fd, const struct stat& file);
    // The same before the file is opened (the file's rights not known yet): whether the player
    // could be served at all.
    static bool mayServeAccount(CLIFileAttributes& record, const std::string& cachePath,
                                const CLICaller& player);
    // Whether no account but the player's and root's may write the file.
    static bool onlyPlayerOrRootWrites(const FileRights& file, const CLICaller& player);
};
