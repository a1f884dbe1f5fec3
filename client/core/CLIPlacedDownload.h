// Whose a download is that an account placed at a path of its own. A download is one record per
// customer id and URL for every account. In the cache, the service's own folder, it is every
// account's: one file the service made and keeps. At a path a caller named (placed there, or that
// path proved and not placed yet) it is its owner's, the account that proved the path: the owner
// may write that file, so its bytes are served from it only to the owner's players and root's
// (and to every account's when root is the owner), and to a player other than root's only while
// no account but the player's and root's may write it; only the owner's calls and root's reach
// the download itself (reset it, pause it, delete it,
// change its options, start it, learn where it lies). Another account's call of such a download
// learns what every account may know of it (its status and counters) and changes nothing.
//
// A placed download whose owner is gone (kept from an earlier version, or its account removed)
// is nobody's: it is not "another account's" (the next caller that names a path of its own starts
// it again and owns it), and its file is served to root's players only.
//
// Static functions, any thread; each reads the record under its lock. The account database is
// asked (through CLIActAsOwner, which keeps its answers a while) only for an owner kept by name.
#pragma once

#include <sys/stat.h>

#include <string>

class CLICaller;
class CLIFileAttributes;

class CLIPlacedDownload {
public:
    // Where the download's file is, or the path proved for it and not placed yet; "" when neither.
    static std::string placedPath(CLIFileAttributes& record);
    // Whether that path lies outside the cache folder: in a folder a caller named.
    static bool atCallersPath(CLIFileAttributes& record, const std::string& cachePath);
    // Whether the download lies at a caller's path for an owner that is there and is not the
    // caller (also when the caller is root: for the path calls, which name a place of their own).
    static bool isAnotherAccounts(CLIFileAttributes& record, const std::string& cachePath,
                                  const CLICaller& caller);
    // Whether the call reaches the download no further than every account does: it is another
    // account's and the caller is not root.
    static bool keptFrom(CLIFileAttributes& record, const std::string& cachePath, const CLICaller& caller);
    // Whether the caller may learn where the download lies: always in the cache; at a caller's
    // path only its owner and root.
    static bool pathShownTo(CLIFileAttributes& record, const std::string& cachePath,
                            const CLICaller& caller);
    // Whether the player may be served the bytes of the opened file (its status) of a download at
    // a caller's path: root's players; the owner's, and every account's when root is the owner,
    // while the file is the player's or root's and no other account may write it (its group only
    // where that is the player's primary group). Always in the cache.
    static bool mayServe(CLIFileAttributes& record, const std::string& cachePath, const CLICaller& player,
                         const struct stat& file);
    // The same before the file is opened (the file's rights not known yet): whether the player
    // could be served at all.
    static bool mayServeAccount(CLIFileAttributes& record, const std::string& cachePath,
                                const CLICaller& player);
};
