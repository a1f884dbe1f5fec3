// The accounts whose calls asked for a download ("askedBy" of the record): every known account
// but root's whose downloadFile, or whose player's serveFile, was answered for it (null, or a
// challenge for a path of its own), by user id, each once. The newest kMaxAccounts of them are
// kept: an account that asks again becomes the newest, and the oldest goes beyond the bound (its
// next call notes it again). A record made again for the download (a reset) starts without them.
//
// With the download's owner and root they are the accounts that have a part in it (hasPart): a
// download in the cache is every account's to ask for and to be served, but only an account that
// has a part in it stops it for the others (pauseFile). The user ids are numbers, which the
// record's weight does not count (its base covers them, as it covers its URL set ids): so they are
// a few, as many accounts as a record keeps path checks of (CLIPathChecks::kMaxAccounts). Stored
// values that are no user id (another kind, out of range) are skipped as if absent.
//
// Every function takes the record's lock for its own duration. No messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

class CLICaller;
class CLIFileAttributes;

class CLIDownloadAskers {
public:
    static constexpr size_t kMaxAccounts = 8;

    // The accounts noted, oldest first.
    static std::vector<uid_t> all(CLIFileAttributes& record);
    // Notes the caller as one whose call asked for the download (an unknown caller and root are
    // not noted: the one names no account, the other has a part in every download).
    static void note(CLIFileAttributes& record, const CLICaller& caller);
    // Whether the caller's call asked for the download (noted), or asked for a path of its own for
    // it that waits for its proof (CLIPathChecks::of, a check of a path to download to: one an
    // earlier version asked before it noted its askers). A check of a deletion is none.
    static bool asked(CLIFileAttributes& record, const CLICaller& caller);
    // Whether the caller has a part in the download: root, the owner (CLIActAsOwner::isOwner), or
    // an account that asked for it. An unknown caller has none.
    static bool hasPart(CLIFileAttributes& record, const CLICaller& caller);
};
