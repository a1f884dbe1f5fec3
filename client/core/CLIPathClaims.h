// The names of data files being placed: created, or renamed into place, before the record that
// will name them says so. Whoever deletes files that no record names (the cache purge) deletes
// through here, under the same lock as the placing, so that a file is never taken for a stray in
// the moment between its placing and its record naming it. A download's known-good copy is
// claimed the same way for as long as its finder uses it, so that the housekeeping thread, which
// deletes old copies, never deletes one in use.
//
// A placing holds a Claim on every name it touches from before the file operation until the
// record holds the new path. A deleter notes generation() before it reads the records' paths and
// hands it to deleteUnclaimed: a placing that ended since makes the answer STALE (read the paths
// again), one under way makes it CLAIMED. Any thread may use it; its lock is taken last (nothing
// else is locked while it is held, but for what the deletion itself locks).
//
// Names may also be kept: the data files of downloads a start set aside (CLIStateSetAside), which
// no record names while they are set aside and which are no strays. A kept name is CLAIMED for
// every deleter, and the purge neither counts nor lists the file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CLIPathClaims {
public:
    // The names of one placing, claimed from construction to destruction.
    class Claim {
    public:
        Claim(CLIPathClaims& owner, const std::vector<std::string>& paths);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        CLIPathClaims& m_owner;
        std::vector<std::string> m_paths;
    };

    enum class Deletion { DELETED, CLAIMED, STALE, FAILED };
    // Where the file lies: in a folder of the service's own (the cache), or in one a local user
    // may control (beside a download to a path), where it is removed relative to its folder,
    // opened once, and never through a link (QBFileDeleteWithoutLinks).
    enum class Folder { SERVICE_OWN, USER_CONTROLLED };

    // Changes whenever a placing ends.
    uint64_t generation() const;
    // Deletes the file at the path unless a placing claims the name (CLAIMED) or a placing ended
    // after the caller noted the generation (STALE). FAILED: the file could not be deleted.
    Deletion deleteUnclaimed(const std::string& path, uint64_t generation, Folder folder = Folder::SERVICE_OWN);
    // The same with the caller's own removal of the file, run under the lock once the name is
    // free: it answers whether no file of the caller's is left at the name.
    Deletion deleteUnclaimed(const std::string& path, uint64_t generation,
                             const std::function<bool()>& remove);

    // Keeps the names (replacing those kept before) until keep is called again.
    void keep(const std::set<std::string>& paths);
    bool isKept(const std::string& path) const;

    // One spelling per file: "a//b/./c" and "a/b/c" are the same name.
    static std::string normalized(const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::multiset<std::string> m_claimed;
    std::set<std::string> m_kept;  // normalized
    uint64_t m_generation = 0;
};
