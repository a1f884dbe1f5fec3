// What an account found at a path, kept while the file system has told of no change there: the
// looks that every poll of a download makes at its file (is anything there, is it still the
// download's own) are made as the calling account, and taking that account's identity for each
// poll would cost more than the poll itself. A look is kept only when the kernel can tell of every
// change that could alter it: inotify watches on the folder the look went through (for the entry
// at the name: made, removed, renamed in or out, changed; for the folder itself: renamed, removed,
// its rights changed) and on what stood at the name (written, changed, renamed, removed), added in
// the account's own identity, so the kernel lets the account watch only what it may read. A
// kept look holds until one of those events comes, until the kernel's queue of events overflows,
// or for LIFETIME at most (a folder further up the way renamed, or the account's groups changed,
// which no watch on these two tells of). The watches hold no file open: a removed file's space is
// freed and its file system can be unmounted as before.
//
// Only looks made through a folder that the look could watch, and whose entry (when there is one)
// could be watched too, are kept: any other is made anew each time. Nothing is ever kept from one
// account for another. What is kept is what the account itself found: it never tells more than
// the account could see.
//
// One instance per process (process()); any thread; one lock. Looks are made outside the lock
// but for the watches' setup. No logging.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "PlatformFileId.h"

class PlatformDirHandle;

class CLIPathLookCache {
public:
    // How long a kept look holds at most.
    static constexpr std::chrono::milliseconds LIFETIME{1000};
    // How many looks are kept at most; beyond it the oldest goes.
    static constexpr size_t MOST_LOOKS = 512;

    // A look at one path through its open folder.
    struct Look {
        bool found = false;     // something stands at the name (else nothing does)
        PlatformFileId entry;   // what stands there (a link looked at itself), when found
        struct stat folder {};  // the folder's status as it was opened
    };

    static CLIPathLookCache& process();

    // The look the account made at the path, when it still holds (every event the kernel queued
    // so far read first). With lengthToo false, only what stands there must hold (its type, owner,
    // links and identity): bytes written into it since (which change its length and times only)
    // do not count, so a look at a file being written still answers. True with the look, else
    // false.
    bool find(uid_t account, const std::string& path, Look& out, bool lengthToo = true);

    // A look that some account made at the path and that still holds, when it found something
    // there (the first such in the order of the accounts' user ids). What one account found there is
    // what any other account finds that may reach the path (the same walk from the root, through
    // the same folders), and an account that may not reach it is answered as if nothing changed
    // there: a caller that needs no more than "it is still what it was" may take it.
    bool findAny(const std::string& path, Look& out, bool lengthToo = true);

    // Looks at the folder's entry (PlatformFileId::ofEntry), with the calling thread's identity,
    // which must be the account's: the folder was opened with it. The look is kept for the
    // account and the path when the folder and the entry can be watched (the watches are added
    // first, so that a change made during the look is told of). 0 (out.found false when nothing
    // stands at the name: a look too, kept the same way), or -1 with errno from the look.
    int lookAndKeep(uid_t account, const std::string& path, const PlatformDirHandle& folder, Look& out);

    // Forgets every kept look and removes every watch (tests).
    void clear();

    CLIPathLookCache(const CLIPathLookCache&) = delete;
    CLIPathLookCache& operator=(const CLIPathLookCache&) = delete;

private:
    CLIPathLookCache();
    ~CLIPathLookCache();

    // A watch of the inotify instance: what events told of since it was added. Its serial tells it
    // from a watch that the kernel gave the same number later.
    // Changes told of: bytes written (IN_MODIFY), and any other.
    struct Changes {
        uint64_t written = 0;
        uint64_t other = 0;
        bool operator==(const Changes&) const = default;
    };
    struct Watch {
        uint64_t serial = 0;
        int users = 0;
        Changes changes;  // of the inode itself
        struct Name {
            int users = 0;
            Changes changes;
        };
        std::unordered_map<std::string, Name> names;  // of the entries that kept looks look at
    };
    // Where a kept look's watches stood when it was made.
    struct Mark {
        int wd = -1;
        uint64_t serial = 0;
        Changes changes;
    };
    struct Kept {
        Look look;
        std::string name;
        Mark folder;
        Changes folderName;
        Mark entry;  // wd -1: nothing stood at the name
        uint64_t overflows = 0;
        std::chrono::steady_clock::time_point made;
    };
    using Key = std::pair<std::string, uid_t>;  // path first: the looks at one path lie together

    // Reads every queued event and counts it for its watch (and name). Under the lock.
    void _readEvents();
    // Adds (or finds) the watch of the inode at the path (with inotify's flags for the add) and
    // counts one more user of it; the mark of where it stands now, or wd -1 (errno) when it could
    // not be added. Under the lock.
    Mark _watch(const std::string& path, uint32_t flags);
    void _release(const Mark& mark, const std::string& name);
    bool _holds(const Kept& kept, bool lengthToo) const;
    void _forget(std::map<Key, Kept>::iterator it);
    // Removes the looks past their lifetime, and the oldest beyond MOST_LOOKS.
    void _prune(std::chrono::steady_clock::time_point now);

    std::mutex m_lock;
    int m_fd = -1;
    uint64_t m_serials = 0;
    uint64_t m_overflows = 0;
    std::unordered_map<int, Watch> m_watches;
    std::map<Key, Kept> m_kept;
};
