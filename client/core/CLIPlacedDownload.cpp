/*
 * Answers, from a download's record and a calling account, whether that account may learn where
 * the file lies, act on the download or be served its bytes. The answers turn on atCallersPath: a
 * download in the cache is open to every account, while one at a caller's path is checked against
 * its owner. For serving, mayServeAccount settles what the record alone can tell, and mayServe
 * then adds what the rights of the opened file allow.
 */
#include "CLIPlacedDownload.h"

#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "QBGuards.h"

namespace {

bool isRoot(const CLICaller& caller) {
    return caller.known() && caller.uid() == 0;
}

bool ownerIsRoot(CLIFileAttributes& record) {
    const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
    // The user id decides when the owner has one; the name counts only without it.
    return owner.uid ? *owner.uid == 0 : owner.name == "root";
}

}  // namespace

CLIPlacedDownload::FileRights CLIPlacedDownload::FileRights::of(int fd, const struct stat& status) {
    FileRights rights;
    rights.status = status;
    // When the list cannot be read, the group is not looked up and groupError stays 0, so aclError
    // has to be checked before the group's fields mean anything.
    rights.aclError = PlatformFileAcl::readAccess(fd, rights.acl);
    // (Asked only where the file's group may write it: by the mode, or by the list under its mask.)
    if (rights.aclError == 0 && PlatformFileAcl::writersOf(rights.acl, status.st_mode).fileGroup) {
        rights.groupError = PlatformGroupMembers::lookup(status.st_gid, rights.groupAccounts);
    }
    return rights;
}

std::string CLIPlacedDownload::placedPath(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    // One lock covers the reads, so the path and the flag come from the same state of the record.
    std::string placed = record.getString(QBFileAttributes::PATH);
    if (placed.empty() && record.test(QBFileAttributes::VALID_PATH)) {
        placed = record.getString(QBFileAttributes::CHECK_PATH);
    }
    return placed;
}

bool CLIPlacedDownload::atCallersPath(CLIFileAttributes& record, const std::string& cachePath) {
    const std::string placed = placedPath(record);
    // With neither path set this is false, and the rules below then treat the download like one in
    // the cache.
    return !placed.empty() && CLIActAsOwner::isCallerPath(cachePath, placed);
}

bool CLIPlacedDownload::isAnotherAccounts(CLIFileAttributes& record, const std::string& cachePath,
                                          const CLICaller& caller) {
    // Any answer but GONE counts as an owner who is there and keeps the download from others.
    return atCallersPath(record, cachePath) && !CLIActAsOwner::isOwner(record, caller) &&
           CLIActAsOwner::ownerKnown(record) != CLIActAsOwner::Known::GONE;
}

bool CLIPlacedDownload::withoutOwner(CLIFileAttributes& record, const std::string& cachePath) {
    return atCallersPath(record, cachePath) &&
           CLIActAsOwner::ownerKnown(record) == CLIActAsOwner::Known::GONE;
}

bool CLIPlacedDownload::keptFrom(CLIFileAttributes& record, const std::string& cachePath,
                                 const CLICaller& caller) {
    return !isRoot(caller) && isAnotherAccounts(record, cachePath, caller);
}

bool CLIPlacedDownload::pathShownTo(CLIFileAttributes& record, const std::string& cachePath,
                                    const CLICaller& caller) {
    return isRoot(caller) || !atCallersPath(record, cachePath) || CLIActAsOwner::isOwner(record, caller);
}

bool CLIPlacedDownload::mayServeAccount(CLIFileAttributes& record, const std::string& cachePath,
                                        const CLICaller& player) {
    return isRoot(player) || !atCallersPath(record, cachePath) || CLIActAsOwner::isOwner(record, player) ||
           ownerIsRoot(record);
}

bool CLIPlacedDownload::mayServe(CLIFileAttributes& record, const std::string& cachePath,
                                 const CLICaller& player, int fd, const struct stat& file) {
    if (!atCallersPath(record, cachePath)) {
        return true;
    }
    if (!mayServeAccount(record, cachePath, player)) {
        return false;
    }
    // Reading the rights through the descriptor ties them to the opened file, even if its name has
    // come to stand for another one.
    return onlyPlayerOrRootWrites(FileRights::of(fd, file), player);
}

bool CLIPlacedDownload::onlyPlayerOrRootWrites(const FileRights& file, const CLICaller& player) {
    const struct stat& status = file.status;
    // Root's player: root's alone.
    const uid_t account = player.known() ? player.uid() : 0;
    // For a player with uid 1000, a file owned by 1000 or 0 goes on to the next checks; one owned
    // by 1001, or with mode 0666, is refused here.
    if ((status.st_uid != 0 && status.st_uid != account) || (status.st_mode & S_IWOTH) != 0 ||
        file.aclError != 0) {
        return false;
    }
    const PlatformFileAcl::Writers writers = PlatformFileAcl::writersOf(file.acl, status.st_mode);
    if (writers.others || !writers.groups.empty()) {
        return false;
    }
    // A named entry for the player's account or root's (the owner is one of the two) lets no
    // other account write.
    for (const uint32_t user : writers.users) {
        if (user != account && user != 0) {
            return false;
        }
    }
    // Without group write the accounts were never looked up, so this must return before they are
    // read.
    if (!writers.fileGroup) {
        return true;
    }
    return file.groupError == 0 && file.groupAccounts.onlyOf(account);
}
