#include "CLIPlacedDownload.h"

#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "PlatformAccountCache.h"
#include "QBGuards.h"

namespace {

bool isRoot(const CLICaller& caller) {
    return caller.known() && caller.uid() == 0;
}

bool ownerIsRoot(CLIFileAttributes& record) {
    const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
    return owner.uid ? *owner.uid == 0 : owner.name == "root";
}

// Whether no account but the player's and root's may write the file: it is the player's or root's,
// no other account may write it, and its group may write it only where that group is the player's
// own primary group.
bool onlyPlayerOrRootWrites(const struct stat& file, const CLICaller& player) {
    if ((file.st_uid != 0 && file.st_uid != player.uid()) || (file.st_mode & S_IWOTH) != 0) {
        return false;
    }
    if ((file.st_mode & S_IWGRP) == 0) {
        return true;
    }
    PlatformAccountCache::Account account;
    return PlatformAccountCache::process().lookup(player.uid(), account) == 0 &&
           account.identity.gid == file.st_gid;
}

}  // namespace

std::string CLIPlacedDownload::placedPath(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    std::string placed = record.getString(QBFileAttributes::PATH);
    if (placed.empty() && record.test(QBFileAttributes::VALID_PATH)) {
        placed = record.getString(QBFileAttributes::CHECK_PATH);
    }
    return placed;
}

bool CLIPlacedDownload::atCallersPath(CLIFileAttributes& record, const std::string& cachePath) {
    const std::string placed = placedPath(record);
    return !placed.empty() && CLIActAsOwner::isCallerPath(cachePath, placed);
}

bool CLIPlacedDownload::isAnotherAccounts(CLIFileAttributes& record, const std::string& cachePath,
                                          const CLICaller& caller) {
    return atCallersPath(record, cachePath) && !CLIActAsOwner::isOwner(record, caller) &&
           CLIActAsOwner::ownerKnown(record) != CLIActAsOwner::Known::GONE;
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
                                 const CLICaller& player, const struct stat& file) {
    if (isRoot(player) || !atCallersPath(record, cachePath)) {
        return true;
    }
    return (CLIActAsOwner::isOwner(record, player) || ownerIsRoot(record)) && onlyPlayerOrRootWrites(file, player);
}
