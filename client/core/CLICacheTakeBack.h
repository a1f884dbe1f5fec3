// The cache made the service's own again at its start. A cache download is one record that every
// account is served, so its files must be writable by the service alone; an earlier version gave
// a cache download's data file to the account that asked for it first, which could then write
// other bytes into the finished file in place, or keep a descriptor open across a restart and
// write through it later. Run once, after the state is loaded and before any thread of the
// service acts on a record or the cache:
//
//   1. The folders. The cache folder is the service's own when its user owns it and it has no
//      sticky bit: then it becomes writable by no group or other account (before its folders are
//      read), and so does each folder below it that the service made, which also becomes the
//      service's (its user and group) when another account owns it. The service makes only the
//      folders of its cache's layout (a block-mode download's "<a>/" and "<a>/<b>/", one
//      character each; a simple-mode download's "<cid>/", a number; "known_good/"), and only
//      those, known by their place and name, are taken (CLICacheLayout, the rule the cache purge
//      shares); any other folder (a user's project copied in, say) stays as it is, and what lies
//      below it counts as exposed. A cache folder that belongs to another account, or that every
//      account may write (a shared sticky folder), is one a setting named
//      (global_cachefolderpath, or an earlier product's download folder): not the service's to
//      change, nor is any folder below it, whatever its name, as another account could have made
//      it. It is left as it is, with a warning, and every data file below it counts as exposed.
//      The walk goes through descriptors, follows no link and enters only the folders it may
//      take.
//   2. The data files. A cache download's data file (the record's path below the cache folder)
//      that another account owns or may write, or that lies in any folder but one the walk found
//      the service's and closed (with every folder above it), is taken back: a new file of the
//      service's own is made beside it and renamed over it, so that a descriptor still open on
//      the old file writes nothing the download holds. What that account could have written is
//      then checked before it counts (checkFor):
//        - REVERIFY, block mode (hash blocks and their integrity data): the bytes are copied into
//          the new file, no more than the download's size and the block map the engine keeps
//          behind it (however long the account made the file; a finished one gets its block map
//          back behind its content), and nothing of them counts as verified or servable: the
//          download runs again, every hash block is verified against the integrity data and
//          what does not match is fetched again;
//        - REFETCH, simple mode (nothing to check the bytes against) or no hash blocks yet: the
//          new file is empty and the download starts again from its first byte. So is a finished
//          download whose owner has no room for the integrity data it weighs again once it is not
//          finished: it goes to a single GET, as every move out of COMPLETE without that room
//          does (CLIFileStateGuard::leaveCompleteWithinRoom).
//      A COMPLETE download taken back is DISCONNECTED (the engine takes it up once it is
//      connected, or at the next downloadFile or serveFile; a player waits meanwhile): it is not
//      COMPLETE, nor served, before that check passed. The record keeps the new file's identity.
//      The new file takes the name by a swap of the two names, so that a file another account
//      put at the name meanwhile goes back to it. In the service's own cache folder the
//      download's own file is the one the record's identity names, however many names it has:
//      the account it was given to may have linked it (a hard link) in a folder of its own, and
//      that name keeps the old file, the account's, when the new one takes the download's name.
//      A file at a record's name that is not the download's own (another account's, or the
//      user's own in a cache folder that is a user's, where a file with a second name may be the
//      user's too) is never replaced, moved or written: it stays as it is, and nothing of the
//      download counts (as REFETCH, pinned to no file): the engine, taking it up, pauses it for
//      its file ("Disk Error.Permission denied"), as any download with another file at its name.
// The service's other files in the cache (integrity files, known-good copies) were never given
// to an account: an integrity file is checked against its hash whenever it is read, and a
// known-good copy is only compared with. Paths a caller named (outside the cache) are the
// owner's and are not looked at here.
//
// One object per run, on the starting thread, before the client's threads exist (the record
// locks are taken all the same). Messages go to CLI_STARTUP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

class CLIDataFile;
class CLIFileAttributes;
class CLIFileCollection;
class PlatformDirHandle;
class PlatformFileId;

class CLICacheTakeBack {
public:
    // What a download whose data file another account could write needs before its bytes count.
    enum class Check {
        REVERIFY,  // every hash block verified again, what fails fetched again
        REFETCH,   // fetched again from its first byte
    };

    CLICacheTakeBack(CLIFileCollection& files, const std::string& cachePath);

    // The two steps; the number of downloads whose data file was taken back.
    size_t run();

    // The check the record's download gets: REVERIFY when it runs in block mode with its integrity
    // data at hand (the new mechanism's hash algorithm and hash-block size, or the old one's
    // integrity file) and a known size; REFETCH otherwise.
    static Check checkFor(const CLIFileAttributes& record);
    // Makes the record wait for that check of its new data file (whose identity it keeps from now
    // on): nothing it held counts as verified or servable (REVERIFY) or as received at all
    // (REFETCH), and a COMPLETE record becomes DISCONNECTED. Called holding the record's lock.
    static void requireCheck(CLIFileAttributes& record, Check check, const PlatformFileId& file);
    // The block map of a finished download of size bytes, every block received (one bit per
    // 1024-byte block, the first block in the top bit of the first byte).
    static std::string fullBlockMap(int64_t size);

private:
    // Step 1 from the open folder fd at path (lexically normal), below the cache folder at
    // "below" (its path from there: "" for the cache folder, "a/4" for a block-mode folder), below
    // a folder another account could write when exposedAbove; takes the descriptor.
    void _walk(int fd, const std::string& path, const std::string& below, bool exposedAbove);
    // The cache folder: whether it is the service's own (m_ownCache), which is closed to other
    // writers; true when another account could write it.
    bool _secureCacheFolder(int fd, const std::string& path);
    // A folder the service made below its own cache folder: the service's and closed to other
    // writers; true when another account could write it before.
    bool _secureFolder(int fd, const std::string& path);
    // Step 2 for one record: true when its data file was taken back.
    bool _takeBack(CLIFileAttributes& record);
    // Whether the path lies in a folder another account could write or might have made: any but
    // one the walk found the service's and closed, with every folder above it.
    bool _inExposedFolder(const std::string& path) const;
    // Puts the new file at made (beside the record's file, in the folder opened on it) in the
    // place of the download's own file: the names are swapped, and anything but the download's
    // own file that stood there goes back to its name. False with errno set (EEXIST: what stands
    // there is not the download's own) when the new file is not in place.
    bool _putInPlace(const CLIDataFile& file, const PlatformDirHandle& folder, const std::string& made) const;
    // Whether what stands at a name in the folder is the download's own file: as every act on it
    // tells it (CLIDataFile::isOwn), or, in the service's own cache folder, the file the record's
    // identity names, whatever other names it has.
    bool _isTheDownloadsOwn(const CLIDataFile& file, const PlatformFileId& entry,
                            const PlatformDirHandle& folder) const;
    // Removes the new file at made, only when it is still that file.
    static void _removeMade(const PlatformDirHandle& folder, const std::string& made, const PlatformFileId& taken);

    CLIFileCollection& m_files;
    std::string m_cachePath;
    bool m_ownCache = false;
    std::set<std::string> m_closedFolders;
};
