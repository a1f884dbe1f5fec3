// A download's data file as its record names it ("path"), and the acts on it that may remove or
// take over a file: whatever the service does to it, it does to the download's own file only.
//
// The record keeps the identity (device, inode, owner and birth, "dataFileId") of the file the
// download made, or took in place when it was written into the caller's own file (pin). The birth
// (PlatformFileId: the birth time and the inode's generation, each where the file system keeps it)
// tells the download's file from a file made after it was removed that got its inode number, as
// ext4 gives it out again at once, also within the same clock tick (the generation);
// "device:inode:uid:b<seconds>.<nanoseconds>:g<generation>", without the field the file system
// does not keep, or the first three fields alone on one that keeps neither. A pin kept by an
// earlier version holds fewer fields (the three alone, or the birth time without the generation):
// it names the file on the fields it holds, and is completed (written again with every field) the
// first time its file is matched in a look that can complete it (completePin). Every later act on
// the record's file looks at that identity: through the descriptor right after an open that follows
// no link, or through the folder's entry right before a rename or a delete, made as the owner
// (CLIActAsOwner) so that what the user could change in between is only what the user may do
// anyway. A file at the name that is not the pinned one is not the download's: it is not written,
// removed or renamed; nor is one whose identity the look could not read whole (the generation of a
// file the account looking may not read). A record kept from before identities were kept has none:
// its file is then the download's own when it is a regular file of one name that belongs to the
// owner (root when the record has none or its account is unknown), or lies in a folder that only
// root may write.
//
// A file written in place (the caller's own file at the path it proved, in a folder where the
// user may make no name) is never removed or renamed by the service: deleting or resetting the
// download forgets it and keeps the file.
//
// A value: built from the record (under its lock where the caller needs a consistent view) and
// usable after the record is gone. Any thread. Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "CLIActAsOwner.h"

class CLIFileAttributes;
class PlatformDirHandle;
class PlatformFileId;

class CLIDataFile {
public:
    explicit CLIDataFile(const CLIFileAttributes& record);

    const std::string& path() const { return m_path; }
    bool writtenInPlace() const { return m_inPlace; }
    // Whether the path lies outside the service's cache folder (a caller named it).
    bool callerPath() const;

    // Whether the file whose identity is given (through a descriptor, or an entry looked at without
    // following a link) is the download's own; folder: the status of the folder that holds it,
    // when known (for a record without an identity).
    bool isOwn(const PlatformFileId& file, const struct stat* folder = nullptr) const;
    // Whether the file is the one the record's identity names, however many names it has (isOwn
    // wants a file of one name, and so does every other act on it): for the take-back of the
    // service's own cache, where a second name that an account gave the file in a folder of its
    // own keeps the old file for that account. False for a record without an identity.
    bool isPinnedWithAnyNames(const PlatformFileId& file) const;
    // The same rule from the record itself, where no folder was looked at (the one way to tell the
    // download's own file, also in each poll's finished look).
    static bool isOwnFile(const CLIFileAttributes& record, const PlatformFileId& file);
    // The rule's answer in full: the download's own file, another one, or undecided (the pin holds
    // a field that this look did not get: the generation of a file the account looking may not
    // read). isOwn and isOwnFile are true for OWN only.
    enum class Identity { OWN, OTHER, UNDECIDED };
    static Identity identify(const CLIFileAttributes& record, const PlatformFileId& file);
    // Writes the record's pin again with every field of the file's identity when the pin names
    // that file on fewer fields (kept by an earlier version); under the record's lock, logged.
    // True when it did.
    static bool completePin(CLIFileAttributes& record, const PlatformFileId& file);

    // What stands at the path, looked at through its folder, without following a link, as the
    // account the look is for (CLIActAsOwner): the calling account for a call's look, the owner
    // for the engine's own. NOTHING: the account reached the folder (or found a folder on the way
    // missing) and nothing stands at the name; FOUND: entry holds what stands there (a link looked
    // at itself) and folder (when not null) the folder's status; UNREACHABLE: the account may not
    // reach it (a folder it may not enter, a link a user put on the way, no account to act as).
    // The answer never tells more than the account could see for itself. A call's look is kept
    // for its account while nothing changed there (CLIPathLookCache): polls ask the same again and
    // again. With lengthToo false, a kept look answers also after bytes were written into the file
    // (its length and times may be older then): for a caller that asks only what stands there.
    enum class Look { NOTHING, FOUND, UNREACHABLE };
    Look lookAt(PlatformFileId& entry, struct stat* folder = nullptr, bool lengthToo = true) const;
    // A look that some account made at the path (a caller, or the service for the cache) and
    // that still holds, when it found something there (CLIPathLookCache::findAny): no look is made.
    // For a question whose answer "it is still what it was" is the same for every account.
    bool keptLookOfAnyAccount(PlatformFileId& entry, bool lengthToo) const;
    // Whether the download's file is gone from its path, as that account sees it (lookAt, kept
    // looks answering while the file is written): nothing stands there, or something that is no
    // file at all (a folder, a FIFO, a device). A link at the name is not looked through: it
    // stands there (the engine never acts through it). Out of the account's reach: not gone.
    bool isGone() const;
    // The same, told against the pin: the download's own file (OWN), another entry (OTHER); an
    // entry whose identity the look could not read whole is UNREACHABLE too.
    enum class AtPath { NOTHING, OWN, OTHER, UNREACHABLE };
    AtPath lookAtPath() const;

    // Removes the download's own file at the path, as the owner; never a file written in place,
    // never anything else that stands there (logged). True when nothing of the download's is left
    // at the path (removed, nothing there, or nothing to remove).
    bool remove() const;

    // Gives the download's own file at the path this length (zeros extend it, a shorter length
    // cuts it), as the owner, through a descriptor opened without following a link and checked to
    // be that file first. False with errno set (ENOENT when nothing is there, EEXIST when another
    // file stands there); nothing is ever made.
    bool setLength(int64_t length) const;

    // Moves the download's own file from its path to the target name in the same folder (out of
    // its ".part" name), as the owner, never over anything that stands at the target (EEXIST) and
    // never anything but the download's own file (EPERM). False with errno set (logged).
    bool moveTo(const std::string& target) const;
    // The same for the record's own file, and the record then names the target; both under the
    // record's lock, so that whoever reads the path and looks at it under that lock (the check
    // for a file that vanished) sees the old name with its file or the new one, never the old
    // name after the rename. False with errno set (logged); the record is unchanged.
    static bool moveIntoPlace(CLIFileAttributes& record, const std::string& target);

    // The identity kept in the record.
    static void pin(CLIFileAttributes& record, const PlatformFileId& file);
    static void unpin(CLIFileAttributes& record);
    static bool isPinned(const CLIFileAttributes& record);
    // Whether the record's data file is the caller's own file, written in place (the validation
    // of a proved path turned its ".part" name off, for a folder the user may not write, or for a
    // file whose name the user may not remove).
    static bool writesInPlace(const CLIFileAttributes& record);

private:
    // The rule against a pin as the record keeps it; incomplete (when not null) tells, for OWN,
    // whether the pin holds fewer fields than the file's identity.
    static Identity _identify(const std::string& pin, const CLIActAsOwner::Who& owner, const PlatformFileId& file,
                              const struct stat* folder, bool* incomplete);
    static std::string _pinText(const PlatformFileId& file);

    std::string m_path;
    CLIActAsOwner::Who m_owner;
    CLIActAsOwner::Who m_deleteAs;  // the account whose call asked for the deletion, if any
    std::string m_cachePath;
    std::string m_pin;
    bool m_inPlace = false;
};
