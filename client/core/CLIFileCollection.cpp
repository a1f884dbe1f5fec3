#include "CLIFileCollection.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLICompletionGate.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLISharedData.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "PlatformFs.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileName.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBProcessToken.h"
#include "QBString.h"
#include "QBUrl.h"

CLIFileCollection::CLIFileCollection(QBJsonLockingData& configuration, CLISharedData& sharedData,
                                     CLIGlobalData& globalData)
    : m_configuration(configuration),
      m_sharedData(sharedData),
      m_globalData(globalData),
      m_accountLoad(std::make_shared<CLIAccountLoad>()) {}

CLIFileCollection::~CLIFileCollection() = default;

QBJsonDictionaryCollection::Record CLIFileCollection::createItem(QBJsonData* value) {
    return std::make_shared<CLIFileAttributes>(m_globalData, m_configuration, m_sharedData, value);
}

void CLIFileCollection::onRecordAdded(const Record& record) {
    if (auto* file = dynamic_cast<CLIFileAttributes*>(record.get())) {
        // Counted again whenever its owner or pending checks change.
        file->setAccountLoad(m_accountLoad);
        m_accountLoad->add(*file);
    }
}

void CLIFileCollection::onRecordRemoved(const Record& record) {
    if (auto* file = dynamic_cast<CLIFileAttributes*>(record.get())) {
        m_accountLoad->remove(*file);
    }
}

void CLIFileCollection::onRecordsCleared() {
    m_accountLoad->clear();
}

bool CLIFileCollection::isSavedAsIs(const std::string&, const QBJsonDictionary& record,
                                    const QBJsonObject* persisted) {
    // The record's export is its base's with "originurl" filled in, which keeps its key; only the
    // exact classes are known to keep it so.
    return typeid(*this) == typeid(CLIFileCollection) && typeid(record) == typeid(CLIFileAttributes) &&
           keepsKeyOnExport(persisted);
}

CLIFileCollection::FileRecord CLIFileCollection::getFileAttributes(const std::string& fileKey) {
    return std::dynamic_pointer_cast<CLIFileAttributes>(getByFileKey(fileKey));
}

bool CLIFileCollection::addFile(const std::string& url, int32_t cid, int32_t targetSpeed, bool originOnly,
                                bool sequential, const std::string& originUrl, int64_t cidUpgradedFrom) {
    const std::string logKey = std::to_string(cid) + ":" + url;
    if (cid < 0) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Trying to create a file with an invalid CID '", cid, "', and url '",
              url, "'.");
        return false;
    }
    if (!QBIsValidHttpUrl(url)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Trying to create a file with an invalid URL '", url, "', and cid '",
              cid, "'.");
        return false;
    }
    const std::string name = QBFileNameFromUrl(url);
    const FileRecord record =
        std::dynamic_pointer_cast<CLIFileAttributes>(getOrCreate(QBFileAttributes::makeFileKey(cid, url)));
    if (!record) {
        return false;
    }
    QBScopedLock lock(*record);
    if (record->getData().contains(QBFileAttributes::CID)) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Not adding file '", logKey, "'.");
        if (record->getString(QBFileAttributes::NAME).empty()) {
            record->setString(QBFileAttributes::NAME, name);
            QBLOG(QB_JSON_DICTIONARY, WARN, "Strange, name for '", logKey,
                  "' was empty but file aready exists, name set to '", name, "'.");
        }
    } else {
        _initialiseRecord(*record, logKey, url, cid, originUrl, cidUpgradedFrom, name);
    }
    if (&record->getState() != &QBFileState::S_COMPLETE) {
        record->setInt64(QBFileAttributes::TARGET_SPEED, static_cast<int64_t>(targetSpeed));
        record->setBool(QBFileAttributes::ORIGIN_ONLY, originOnly);
        record->setBool(QBFileAttributes::SEQUENTIAL, sequential);
    }
    return true;
}

void CLIFileCollection::_initialiseRecord(CLIFileAttributes& record, const std::string& logKey,
                                          const std::string& url, int32_t cid, const std::string& originUrl,
                                          int64_t cidUpgradedFrom, const std::string& name) {
    QBLOG(QB_JSON_DICTIONARY, INFO, "Adding file '", logKey, "'.");
    record.setInt64(QBFileAttributes::CID, cid);
    record.setString(QBFileAttributes::URL, url);
    // The URL is kept once: "originurl" only where a call named another, "localurl" never
    // (CLIFileAttributes::originUrl, localUrl); the journal's text writes "originurl" for all
    // (CLIFileAttributes::getPersistedJsonRepresentation).
    if (!originUrl.empty() && originUrl != url) {
        record.setString(QBFileAttributes::ORIGIN_URL, originUrl);
    }
    record.setString(QBFileAttributes::NAME, name);
    record.setBool(QBFileAttributes::ADDED, false);
    if (cid == 0) {
        record.setBool(QBFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    }
    if (cidUpgradedFrom > 0) {
        record.setInt64(QBFileAttributes::CID_UPGRADED_FROM, cidUpgradedFrom);
    }
    record.setString(QBFileAttributes::STATUS, QBFileState::S_WAITING.toString());
    record.setInt64(QBFileAttributes::TRANS_ID, QBRandom() & 0x7FFFFFFF);
    // No owner yet: the local API makes the account that asks for the download its owner, and the
    // one that proves its path (CLIAPIRequest).
}

bool CLIFileCollection::voidChallengeOfGoneFile(CLIFileAttributes& record, const std::string& gonePath) {
    QBScopedLock lock(record);
    if (!record.getString(QBFileAttributes::PATH).empty()) {
        return false;
    }
    const std::string checkPath = record.getString(QBFileAttributes::CHECK_PATH);
    const bool pending = !record.getString(QBFileAttributes::CHECK_TOKEN).empty();
    // A deletion's check (of an account, or kept by an earlier version), or (kept from before
    // checks said what they were for) a pending check that can only be one: of the file just
    // removed, or of a record whose path was authorized already (the check of a path to download
    // to is never asked of such a record).
    const bool deleteCheck = record.test(QBFileAttributes::CHECK_FOR_DELETE) ||
                             (pending && ((!gonePath.empty() && checkPath == gonePath) ||
                                          record.test(QBFileAttributes::VALID_PATH)));
    const bool accountsDeleteCheck = CLIPathChecks::anyPending(record, true);
    if (!accountsDeleteCheck && (!deleteCheck || (!pending && checkPath.empty()))) {
        return false;
    }
    voidDeleteCheck(record);
    return true;
}

bool CLIFileCollection::dropLeftOverCheck(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::string checkPath = record.getString(QBFileAttributes::CHECK_PATH);
    if (checkPath.empty() || !record.getString(QBFileAttributes::CHECK_TOKEN).empty() ||
        record.test(QBFileAttributes::CHECK_FOR_DELETE)) {
        return false;
    }
    // A path to download to is only ever proved for a record without a file, and a caller never
    // proves one in the service's own cache: what stands here is what a deletion's check used to
    // leave behind.
    const std::string cachePath = m_globalData.getString(CLIGlobalData::CACHE_PATH);
    if (record.getString(QBFileAttributes::PATH).empty() &&
        CLIActAsOwner::isCallerPath(cachePath, checkPath)) {
        return false;
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "Dropping what a used delete check left on '",
          record.getString(QBFileAttributes::URL), "': '", checkPath, "'.");
    record.erase(QBFileAttributes::CHECK_PATH);
    return true;
}

void CLIFileCollection::voidDeleteCheck(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    // The deletion checks the accounts asked for.
    const size_t voided = CLIPathChecks::removeAll(record, true);
    if (voided > 0) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "The delete checks pending for '",
              record.getString(QBFileAttributes::URL), "' (", static_cast<unsigned long long>(voided),
              ") are void.");
    }
    // One kept by an earlier version.
    if (record.getString(QBFileAttributes::CHECK_TOKEN).empty() &&
        !record.test(QBFileAttributes::CHECK_FOR_DELETE)) {
        return;
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "The delete check pending for '", record.getString(QBFileAttributes::URL),
          "' named the file '", record.getString(QBFileAttributes::CHECK_PATH),
          "', which the download no longer holds: the check is void.");
    record.erase(QBFileAttributes::CHECK_TOKEN);
    record.erase(QBFileAttributes::CHECK_PATH);
    record.erase(QBFileAttributes::CHECK_FOR_DELETE);
}

bool CLIFileCollection::setFilePath(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    voidChallengeOfGoneFile(record);
    const std::string path = record.getString(QBFileAttributes::PATH);
    const std::string checkToken = record.getString(QBFileAttributes::CHECK_TOKEN);
    // A path to download to that an account's check waits for is not decided yet.
    const bool checkPending = !checkToken.empty() || CLIPathChecks::anyPending(record, false);
    if (!path.empty() || checkPending) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Not setting path, S_PATH was '", path, "', and a path check is ",
              checkPending ? "pending" : "not pending",
              ". At least one must have been set to fire this message.");
        return false;
    }
    const std::string url = record.getString(QBFileAttributes::URL);
    // Only a path to download to that the caller proved is taken; anything else left from a check
    // is not a place for the download.
    dropLeftOverCheck(record);
    std::string checkPath = record.getString(QBFileAttributes::CHECK_PATH);
    if (!checkPath.empty() && !record.test(QBFileAttributes::VALID_PATH)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not placing '", url, "' at '", checkPath,
              "': that path was never proved.");
        record.erase(QBFileAttributes::CHECK_PATH);
        checkPath.clear();
    }
    const std::string folder = _chooseFolder(record);
    if (checkPath.empty() && !QBDirCreateRecursive(folder)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Expected condition false. (", "QBDirCreateRecursive(path)", ")");
    }
    const bool dotPart = record.test(QBFileAttributes::USE_DOT_PART);
    // Without a ".part" name the proved path is the caller's own file, written in place. Anything
    // else is a new file of the download's own under a name chosen free: in a folder where another
    // account may make names (a shared cache folder, a caller's), a name can be taken between its
    // choice and its making, and what was put there is never opened: another name is chosen.
    const DataFile which = dotPart || checkPath.empty() ? DataFile::NEW : DataFile::EXISTING;
    // Until the record names it, the new file is claimed: no purge takes it for a stray.
    std::optional<CLIPathClaims::Claim> claim;
    std::string fullPath;
    std::string suffix;
    for (int tries = 1;; ++tries) {
        fullPath = checkPath.empty()
                       ? QBFilePathFromNameAndDirAndUrl(record.getString(QBFileAttributes::NAME), folder, url,
                                                        dotPart ? kDotPartSuffixRoom : 0)
                       : checkPath;
        if (dotPart) {
            suffix = _freeDotPartSuffix(record, fullPath);
            fullPath += suffix;
            QBLOG(QB_JSON_DICTIONARY, INFO, "Creating file for '", url,
                  "' with .part extension at: ", fullPath);
        }
        // A name the file functions cannot take (a ".N.part" beyond the longest path) is never made:
        // nothing could open, move or delete it afterwards.
        if (!PlatformPathFits(fullPath)) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not placing the data file of '", url, "' at '", fullPath,
                  "': the path is too long.");
            return false;
        }
        QBLOG(QB_JSON_DICTIONARY, INFO, "path set to '", fullPath, "' for '", url, "'.");
        claim.reset();
        claim.emplace(m_pathClaims, std::vector<std::string>{fullPath});
        // The record and the checked file change only once the data file exists, so a refused
        // file loses nothing and can be placed again. (The token file at a proved path was removed
        // when its token was read.)
        const Made made = _createDataFile(record, fullPath, which);
        if (made == Made::MADE) {
            break;
        }
        if (made == Made::FAILED) {
            return false;
        }
        if (tries == kMaxPlacementTries) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not placing the data file of '", url, "': each of the ",
                  kMaxPlacementTries, " names chosen for it was taken before it was made, the last '",
                  fullPath, "'.");
            return false;
        }
        QBLOG(QB_JSON_DICTIONARY, WARN, "The name '", fullPath, "' chosen for the data file of '", url,
              "' was taken before it was made; what stands there is left alone, and another name is chosen.");
    }
    if (dotPart) {
        record.setString(QBFileAttributes::DOT_PART_EXT, suffix);
    }
    // The path first, then the proved path goes: a look without the lock finds one of the two.
    record.setString(QBFileAttributes::PATH, fullPath);
    if (!checkPath.empty()) {
        record.erase(QBFileAttributes::CHECK_PATH);
    }
    return true;
}

std::string CLIFileCollection::_chooseFolder(CLIFileAttributes& record) {
    const std::string cachePath = m_globalData.getString(CLIGlobalData::CACHE_PATH);
    const std::string version = record.getString(QBFileAttributes::INTEGRITY_VERSION);
    if (version.empty()) {
        return cachePath + "/" + std::to_string(record.calc64(QBFileAttributes::CID)) + "/";
    }
    if (version.size() < 2) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Integrity version is unusably short, but not empty: " + version);
    }
    record.setString(QBFileAttributes::NAME, version);
    const std::string first = QBToLower(version.substr(0, 1));
    const std::string second = version.size() > 1 ? QBToLower(version.substr(1, 1)) : std::string();
    return cachePath + "/" + first + "/" + second + "/";
}

std::string CLIFileCollection::_freeDotPartSuffix(const CLIFileAttributes& record,
                                                  const std::string& fullPath) {
    // Anything under the name counts as taken, a link that points nowhere too: the data file is
    // only ever made as a new file of its own. Looked at through its folder with the owner's
    // rights, as the file is made (a folder that cannot be reached takes none: the making fails).
    std::string suffix = ".part";
    CLIActAsOwner::inFolderOf(record, fullPath + suffix, [&](const PlatformDirHandle& folder) {
        const std::string name = folder.name().substr(0, folder.name().size() - suffix.size());
        struct stat entry {};
        for (int n = 2; folder.statEntry(name + suffix, &entry) == 0; ++n) {
            suffix = "." + std::to_string(n) + ".part";
        }
        return true;
    });
    return suffix;
}

CLIFileCollection::Made CLIFileCollection::_createDataFile(CLIFileAttributes& record,
                                                           const std::string& fullPath, DataFile which) {
    // The folder may belong to the caller (checkPath): the file is made or opened with the
    // owner's rights, and a link planted under the name must never make the service create,
    // truncate or hand over another file.
    // Nor a link put in place of a folder on the way: the entry is created relative to its
    // folder, opened once. Only a regular file is ever opened there, and an existing one (the
    // caller's own file, when no ".part" name is used) is emptied only when it has no second
    // name: it could be a hard link to a file of root's. The caller's file is never made anew:
    // its folder may be one where the user may not make a name.
    // A new file is only ever one this call made: whatever stands at its name (put there after
    // the name was chosen) is not opened, emptied or pinned, whoever put it there.
    // A file made in the cache is the service's own and stays so: no account (not the one that
    // asked first) is given a file whose bytes every account is served.
    int fd = -1;
    bool taken = false;
    CLIActAsOwner::inFolderOf(record, fullPath, [&](const PlatformDirHandle& folder) {
        if (which == DataFile::NEW) {
            fd = folder.openRegularFile(folder.name(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            taken = fd < 0 && errno == EEXIST;
        } else {
            fd = folder.openRegularFile(folder.name(), O_WRONLY | O_TRUNC);
        }
        return fd >= 0;
    });
    if (taken) {
        return Made::TAKEN;
    }
    PlatformFileId opened;
    if (fd >= 0 && PlatformFileId::ofDescriptor(fd, opened) != 0) {
        const int code = errno;
        ::close(fd);
        fd = -1;
        errno = code;
    }
    if (fd < 0) {
        const int code = errno;
        QBLOG(QB_JSON_DICTIONARY, WARN, "Unable to create the data file '", fullPath, "' for '",
              record.getString(QBFileAttributes::URL), "': ", std::strerror(code));
        return Made::FAILED;
    }
    QBFileSetHidden(fullPath, true);
    // From now on only this file is the download's.
    CLIDataFile::pin(record, opened);
    ::close(fd);
    QBLOG(QB_JSON_DICTIONARY, INFO, "Made the data file '", fullPath, "' for '", record.getString(QBFileAttributes::URL),
          "'.");
    return Made::MADE;
}

namespace {

// Removes the entry at the name when it is still the file of that identity (a new data file that
// did not take the download's place), and nothing else.
void collectionRemoveNewFile(const PlatformDirHandle& folder, const std::string& name, const struct stat& made) {
    struct stat entry {};
    if (folder.statEntry(name, &entry) == 0 && entry.st_dev == made.st_dev && entry.st_ino == made.st_ino) {
        folder.removeEntry(name);
    }
}

}  // namespace

bool CLIFileCollection::otherFileAtPath(const CLIFileAttributes& record) {
    // A file written in place kept from before identities were kept is the caller's own, fetched
    // again into itself.
    const CLIDataFile file(record);
    if (file.writtenInPlace() && !CLIDataFile::isPinned(record)) {
        return false;
    }
    return file.lookAtPath() == CLIDataFile::AtPath::OTHER;
}

bool CLIFileCollection::renewDataFile(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::string path = record.getString(QBFileAttributes::PATH);
    const std::string url = record.getString(QBFileAttributes::URL);
    // The user's edit at a caller's path (a file edited in place, or saved over the download's)
    // is replaced only once the path is proved again: the record may have taken such a file
    // since its start looked, under this lock.
    if (CLIEngineQueue::needsPathProof(record)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not putting a new data file in the place of '", path, "' for '", url,
              "': it holds the user's edit, and the path is not proved again yet.");
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, record);
        return false;
    }
    const CLIDataFile file(record);
    if (file.writtenInPlace()) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "The data file '", path, "' of '", url,
              "' is the caller's own, written in place: it is fetched again into the same file.");
        return true;
    }
    if (path.empty()) {
        return true;
    }
    // Every step with the owner's rights where a caller named the path: what the user may change
    // between the looks and the acts is only what the user may do anyway.
    const CLIActAsOwner as(record, path);
    PlatformDirHandle folder;
    PlatformFileId old;
    if (!as.ok() || folder.openParentOf(path) != 0 || folder.fileIdEntry(folder.name(), old) != 0) {
        return true;  // nothing there, or nothing to reach: the next open decides
    }
    if (!file.isOwn(old, &folder.status())) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not putting a new data file in the place of '", path, "' for '", url,
              "': what stands there is not the download's own file, and it stays as it was.");
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, record);
        return false;
    }
    const std::string name = "." + folder.name() + ".renew" + std::to_string(QBRandom() % 900000 + 100000);
    const std::string renewing = path.substr(0, path.size() - folder.name().size()) + name;
    // The new file has a name no record gives until it takes the data file's.
    const CLIPathClaims::Claim claim(m_pathClaims, {renewing, path});
    const int fd = folder.openRegularFile(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    PlatformFileId made;
    if (fd < 0 || PlatformFileId::ofDescriptor(fd, made) != 0) {
        const int code = errno;
        if (fd >= 0) {
            ::close(fd);
            folder.removeEntry(name);
        }
        // The download's own file is then fetched again as it is.
        QBLOG(QB_JSON_DICTIONARY, WARN, "Unable to make a new data file beside '", path,
              "': ", std::strerror(code), "; the download is fetched again into the one there.");
        return true;
    }
    ::close(fd);
    if (!_swapInNewDataFile(file, url, folder, name, made.status())) {
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, record);
        return false;
    }
    CLIDataFile::pin(record, made);
    // A check of the file that is gone now is void.
    voidDeleteCheck(record);
    QBFileSetHidden(path, true);
    QBLOG(QB_JSON_DICTIONARY, INFO, "A new data file is in the place of '", path, "' for '", url, "'.");
    return true;
}

bool CLIFileCollection::_swapInNewDataFile(const CLIDataFile& file, const std::string& url,
                                           const PlatformDirHandle& folder, const std::string& renewing,
                                           const struct stat& made) {
    const std::string& target = folder.name();
    const std::string& path = file.path();
    PlatformFileId displaced;
    if (folder.exchangeEntries(renewing, target) == 0) {
        // What stood at the name now stands at the new file's name, where it is looked at: the
        // name itself was never free for anything else to take.
        if (folder.fileIdEntry(renewing, displaced) == 0 && file.isOwn(displaced, &folder.status())) {
            folder.removeEntry(renewing);
            return true;
        }
        if (folder.exchangeEntries(renewing, target) != 0) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Unable to put back what stood at '", path, "': ", std::strerror(errno));
        }
        collectionRemoveNewFile(folder, target, made);
    } else if (errno == ENOENT) {
        // Nothing at the name any more: the new file takes it, never over what came meanwhile.
        if (folder.renameEntryNoReplace(renewing, target) == 0) {
            return true;
        }
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system that cannot swap names: a look before a plain rename.
        if (folder.fileIdEntry(target, displaced) != 0) {
            if (errno == ENOENT && folder.renameEntryNoReplace(renewing, target) == 0) {
                return true;
            }
        } else if (file.isOwn(displaced, &folder.status()) && folder.renameEntry(renewing, target) == 0) {
            return true;
        }
    }
    collectionRemoveNewFile(folder, renewing, made);
    QBLOG(QB_JSON_DICTIONARY, WARN, "Not putting a new data file in the place of '", path, "' for '", url,
          "': what stands there is not the download's own file, and it stays as it was.");
    return false;
}

void CLIFileCollection::persistNow() {
    if (m_persist) {
        m_persist();
    }
}

bool CLIFileCollection::removeFile(FileRecord& record, bool removePhysicalFile) {
    QBScopedLock lock(getLock());
    if (!record) {
        return true;
    }
    const std::string key = record->getKey();
    if (get(key).get() != record.get()) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Unknown race, ", key, " not available for deletion.");
        record.reset();
        return true;
    }
    // Asked through the base pointer type without a copy, which would count as one more holder.
    Record held = std::move(record);
    const long count = held.use_count();
    const bool inUse = isItemInUse(held);
    record = std::static_pointer_cast<CLIFileAttributes>(std::move(held));
    if (inUse) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Unable to delete file ", key, ", use count = ", count);
        return false;
    }
    QBLOG(QB_JSON_DICTIONARY, TRACE, "Able to delete file ", key, ", use count = ", count);
    remove(key);
    deleteResumeShortcut(*record);
    if (removePhysicalFile) {
        record->remove();
    }
    record.reset();
    return true;
}

void CLIFileCollection::createResumeShortcut(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::string url = record.getString(QBFileAttributes::URL);
    const std::string resumeUrl = record.getString(QBFileAttributes::RESUME_URL);
    const std::string resumeFilename = record.getString(QBFileAttributes::RESUME_FILENAME);
    if (resumeUrl.empty() || resumeFilename.empty() || !QBIsHttpUrl(resumeUrl)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "No resume URL set for ", url, ", not creating shortcut.");
        return;
    }
    QBData message("CREATERESUMELINK");
    message.setValue("resumeFileName", resumeFilename);
    message.setValue("resumeUrl", resumeUrl);
    QBLOG(QB_JSON_DICTIONARY, INFO, "Sending create resume link message to GUIManager for file ", url);
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, message.serialize());
}

void CLIFileCollection::deleteResumeShortcut(CLIFileAttributes& record) {
    const std::string name = record.getString(QBFileAttributes::RESUME_FILENAME);
    if (name.empty()) {
        return;
    }
    record.erase(QBFileAttributes::RESUME_FILENAME);
    record.erase(QBFileAttributes::RESUME_URL);
    QBScopedLock lock(getLock());
    std::vector<std::string> keys;
    getKeys(keys);
    for (const std::string& key : keys) {
        const Record other = get(key);
        if (other && other.get() != &record && other->getString(QBFileAttributes::RESUME_FILENAME) == name) {
            return;
        }
    }
    QBLOG(QB_JSON_DICTIONARY, INFO, "Sending delete resume links message to GUIManager for file ", name);
    QBData message("DELETERESUMELINKS");
    message.addListValue("resumeFileNames", name);
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, message.serialize());
}

void CLIFileCollection::postProcessImport() {
    std::vector<std::string> keys;
    getKeys(keys);
    for (const std::string& key : keys) {
        const FileRecord record = std::dynamic_pointer_cast<CLIFileAttributes>(get(key));
        if (!record) {
            continue;
        }
        if (!record->getData().contains(QBFileAttributes::CID) ||
            !QBIsValidHttpUrl(record->getString(QBFileAttributes::URL))) {
            // Pieced together from later changes of a record whose first record was not loaded.
            QBLOG(QB_JSON_DICTIONARY, WARN, "Dropping the imported record '", key,
                  "': it names no download (no customer id or URL).");
            remove(key);
            continue;
        }
        QBScopedLock lock(*record);
        record->dropDerivedUrls();
        // An earlier version's long list of a finished file's own holes, as this one keeps them.
        CLICompletionGate::compactOwnHoles(*record);
        dropLeftOverCheck(*record);
        CLIActAsOwner::completeLegacy(*record);
        if (&record->getState() == &QBFileState::S_SEARCHING) {
            record->getStateGuard().transition(QBFileState::S_PAUSED);
        }
        const QBFileState& state = record->getState();
        if (&state == &QBFileState::S_COMPLETE) {
            record->erase(QBFileAttributes::RESUME_FILENAME);
            record->erase(QBFileAttributes::RESUME_URL);
        } else if (&state == &QBFileState::S_DOWNLOADING || &state == &QBFileState::S_WAITING) {
            // Stopped before or after its first byte, a download waits the same way to be taken
            // up again: nothing would ever start one left WAITING.
            record->getStateGuard().transition(QBFileState::S_DISCONNECTED);
        } else if (&state == &QBFileState::S_MOVING) {
            _finishInterruptedMove(*record);
        }
        record->erase(QBFileAttributes::TYPE);
    }
}

void CLIFileCollection::_finishInterruptedMove(CLIFileAttributes& record) {
    const std::string url = record.getString(QBFileAttributes::URL);
    const std::string ext = record.getString(QBFileAttributes::DOT_PART_EXT);
    const std::string path = record.getString(QBFileAttributes::PATH);
    std::optional<CLIPathClaims::Claim> claim;
    std::function<bool()> move;
    if (!ext.empty() && path.size() > ext.size() && QBEndsWithI(path, ext)) {
        const std::string target = path.substr(0, path.size() - ext.size());
        // Both names stay claimed until the record names the moved file.
        claim.emplace(m_pathClaims, std::vector<std::string>{path, target});
        if (CLIDataFile(record).lookAtPath() == CLIDataFile::AtPath::NOTHING &&
            _movedBeforeStop(record, target)) {
            // Moved before the stop; only the record did not say so yet.
            QBLOG(QB_JSON_DICTIONARY, INFO, "The download '", url, "' was moved to '", target,
                  "' before a stop.");
            record.setString(QBFileAttributes::PATH, target);
        } else {
            QBLOG(QB_JSON_DICTIONARY, INFO, "Finishing the move of '", url, "' from '", path, "' to '", target,
                  "' that a stop interrupted.");
            move = [&record, target] { return CLIDataFile::moveIntoPlace(record, target); };
        }
    }
    // No File that wrote the bytes lives any more: every hole in the file is a cut.
    const CLICompletionGate::Judgement judgement = CLICompletionGate::complete(record, nullptr, move);
    const std::string now = record.getString(QBFileAttributes::PATH);
    if (judgement.whole() || judgement.verdict == CLICompletionGate::Verdict::REFUSED) {
        // At its own name now (a refusing state guard parks the download there).
        record.erase(QBFileAttributes::USE_DOT_PART);
        record.erase(QBFileAttributes::DOT_PART_EXT);
    } else if (judgement.fetchAgain()) {
        // Cut while the service was stopped: fetched again, into a new file, once the download is
        // taken up again as every download stopped before its end is.
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not finishing the download '", url, "': its file '", now, "' ",
              judgement.text(), ". Nothing of it counts any more; it is fetched again.");
        CLICompletionGate::forgetBytes(record);
        if (!move) {
            // No ".part" file to move (its file stood at its own name already): it is fetched
            // again where it stands, and finishes there.
            record.erase(QBFileAttributes::USE_DOT_PART);
            record.erase(QBFileAttributes::DOT_PART_EXT);
        }
        record.getStateGuard().transition(QBFileState::S_DISCONNECTED);
    } else {
        // Refused (the folder is read-only now, the owner's account is gone), or no file of the
        // download's there: the download keeps its bytes and its ".part" keys, and is not
        // COMPLETE at a name where its file does not stand. It waits as the running engine's
        // refused move does; the next downloadFile looks again.
        QBLOG(QB_JSON_DICTIONARY, WARN, "The download '", url, "' stays under '", now, "' (its file ",
              judgement.text(), "): paused until it is asked for again.");
        CLICompletionGate::pauseForItsFile(record, judgement);
    }
}

bool CLIFileCollection::_movedBeforeStop(CLIFileAttributes& record, const std::string& target) {
    const CLIDataFile file(record);
    return CLIActAsOwner::inFolderOf(record, target, [&](const PlatformDirHandle& folder) {
        PlatformFileId entry;
        if (folder.fileIdEntry(folder.name(), entry) != 0) {
            return false;
        }
        // The download's own file by its identity (a rename keeps it); one kept from before
        // identities were kept, by its size.
        return CLIDataFile::isPinned(record)
                   ? file.isOwn(entry, &folder.status())
                   : S_ISREG(entry.status().st_mode) &&
                         entry.status().st_size == record.calc64(QBFileAttributes::SIZE);
    });
}
