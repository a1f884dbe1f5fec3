// The file upkeep of the housekeeping thread: the cache purge, the companion files other parts
// leave behind, records whose data file vanished, administrative downloads, the legacy
// control-panel file and the retry of downloads that a server refused with HTTP 503.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIAccountBounds.h"
#include "CLIBrain.h"
#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLICacheLayout.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathChecks.h"
#include "CLIGlobalData.h"
#include "CLIOnlineQueue.h"
#include "CLIRegistryManager.h"
#include "PlatformDirHandle.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

constexpr const char* INTEGRITY_FILE_SUFFIX = ".qbmd";
constexpr const char* LEGACY_CONTROL_PANEL_FILE = "Quillbrae.cpl";
constexpr const char* LEGACY_CONTROL_PANEL_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Extended Properties\\"
    "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17} 2";
constexpr const char* LEGACY_CONTROL_PANEL_VALUE = "%SystemRoot%\\system32\\Quillbrae.cpl";

int64_t nowSeconds() {
    return QBGetTimeUsec() / 1000000;
}

// A download that calls without a path were answered for while other accounts' proofs of their
// paths were in the making goes into the cache once none of them is any more (the checks still
// pending are void then, their accounts told so by their next call with a path), as those calls
// would have taken it there (CLIPathChecks::intoCache): the turns it is to be started in (none
// with a note of an earlier version's: the engine's own start), or nothing when it is not to be
// started. One whose place was decided meanwhile (a proof placed it, or it is going) is no more
// waited for. It is the first waiting account's that may take it (mayTake: its bounds leave it
// room).
std::optional<std::vector<uid_t>> intoCacheOnceNoProofInTheMaking(CLIFileAttributes& record,
                                                                  int64_t waitSeconds,
                                                                  const CLIPathChecks::MayTake& mayTake) {
    QBScopedLock lock(record);
    const std::optional<CLIPathChecks::IntoCache> taken =
        CLIPathChecks::intoCache(record, waitSeconds, nullptr, mayTake);
    if (!taken) {
        return std::nullopt;
    }
    QBLOG(CLI_BRAIN, INFO, "'", record.getString(QBFileAttributes::URL),
          "' was asked for without a path while other accounts' proofs were in the making: it goes into the "
          "cache now",
          taken->waiters.empty() ? std::string() : " for " + taken->waiters.front().describe(),
          ", and the path checks of ", static_cast<unsigned long long>(taken->voided),
          " account(s) still pending are void.");
    if (&record.getState() != &QBFileState::S_WAITING) {
        return std::nullopt;
    }
    return taken->turns;
}

// One spelling per file: "a//b/./c" and "a/b/c" name the same file, and a record's path must
// match the listing's whatever doubled separators its folder names gave it.
std::string normalizedPath(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// Deletes the file the purge listed at the path (a stray file) through its folder, opened again
// without following a link that a user could have put on the way; only while that folder is the
// one listed, still the service's and closed to other writers, and the name still holds the
// listed regular file. True when the file is gone.
bool purgeDeleteListed(const std::string& path, dev_t device, ino_t folderInode, ino_t inode) {
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;  // no folder, so no file
        }
        QBLOG(CLI_BRAIN, WARN, "Not deleting stray file '", path, "': ", std::strerror(errno));
        return false;
    }
    const struct stat& at = folder.status();
    if (at.st_dev != device || at.st_ino != folderInode || CLICacheLayout::isExposed(at)) {
        QBLOG(CLI_BRAIN, WARN, "Not deleting stray file '", path,
              "': its folder is no longer the service's own folder that was listed.");
        return false;
    }
    struct stat entry {};
    if (folder.statEntry(folder.name(), &entry) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(entry.st_mode) || entry.st_ino != inode) {
        QBLOG(CLI_BRAIN, INFO, "Not deleting '", path, "': it is no longer the file that was listed.");
        return false;
    }
    if (folder.removeEntry(folder.name()) != 0 && errno != ENOENT) {
        QBLOG(CLI_BRAIN, WARN, "Couldn't delete stray file '", path, "': ", std::strerror(errno));
        return false;
    }
    return true;
}

// Every record of the collection, skipping keys removed meanwhile.
std::vector<CLIFileCollection::FileRecord> allRecords(CLIFileCollection& files) {
    std::vector<std::string> keys;
    files.getKeys(keys);
    std::vector<CLIFileCollection::FileRecord> records;
    records.reserve(keys.size());
    for (const std::string& key : keys) {
        if (CLIFileCollection::FileRecord record = files.getFileAttributes(key)) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace

// The sizes of one purge: what the cache folder holds, what its volume has free, and the limit,
// a quarter of both together.
struct CLIBrain::CacheUsage {
    // A file the purge may delete, as the listing found it: its size, and the identities of its
    // folder and of itself, which must be the same still when it is deleted.
    struct File {
        int64_t size = 0;
        dev_t device = 0;
        ino_t folder = 0;
        ino_t inode = 0;
    };

    int64_t used = 0;
    int64_t free = 0;
    int64_t maxFiles = 0;
    int deleted = 0;
    std::map<std::string, File> files;  // path relative to the cache folder -> the file

    int64_t limit() const { return (free + used) / 4; }
};

// ---- Deferred deletion and auto-pause of whole records ----

void CLIBrain::deleteAdminDownloads() {
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        if (record->test(QBFileAttributes::ADMIN_DOWNLOAD)) {
            QBLOG(CLI_BRAIN, WARN, "Deleting admin download '", record->getString(QBFileAttributes::URL),
                  "'.");
            markFileForDeletion(record, true);
        }
    }
}

void CLIBrain::dropVoidChecks() {
    const int64_t waitSeconds = CLIConfig::PendingProofWaitSec.calc64(m_configuration);
    size_t dropped = 0;
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        dropped += CLIPathChecks::dropVoid(*record) ? 1 : 0;
        const auto mayTake = [this, &record](const CLICaller& caller) {
            return CLIAccountBounds::takeRefusal(m_configuration, m_files.accountLoad(), caller, *record)
                .empty();
        };
        const std::optional<std::vector<uid_t>> turns =
            intoCacheOnceNoProofInTheMaking(*record, waitSeconds, mayTake);
        if (!turns) {
            continue;
        }
        if (turns->empty()) {
            m_startDownload(*record, std::nullopt);
        }
        // A download may wait in several lines: the first turn that comes starts it.
        for (const uid_t turn : *turns) {
            m_startDownload(*record, CLIEngineQueue::Call{turn, false});
        }
    }
    if (dropped > 0) {
        QBLOG(CLI_BRAIN, INFO, "Dropped the challenges left unanswered past their lifetime of ",
              static_cast<unsigned long long>(dropped), " download(s).");
    }
}

void CLIBrain::verifyGlobalFileList() {
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        std::string path;
        {
            // Under the record's lock, as the move into place renames and names the new path:
            // the old name is never looked at after the rename.
            // Looked at as the owner, through the folder opened with its rights (CLIDataFile::isGone):
            // only what the owner sees at the name counts. A file out of the owner's reach (a
            // folder it may not enter, a link put in place of a folder on the way, no owner to act
            // as) is left with its record.
            QBScopedLock lock(*record);
            path = record->getString(QBFileAttributes::PATH);
            if (path.empty() || !CLIDataFile(*record).isGone()) {
                continue;
            }
        }
        QBLOG(CLI_BRAIN, WARN, "Marking file at '", path, "' for deletion.");
        markFileForDeletion(record, true);
    }
}

void CLIBrain::startFilesBlockedOnHTTP503() {
    if (!m_startDownload) {
        // A starter set to nothing: the block time stays, so the retry happens once there is one.
        return;
    }
    const int64_t now = nowSeconds();
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        const int64_t blockedUntil = record->calc64(QBFileAttributes::HTTP_BLOCKED_UNTIL);
        if (blockedUntil <= 0 || blockedUntil >= now) {
            continue;
        }
        record->erase(QBFileAttributes::HTTP_BLOCKED_UNTIL);
        CLIOnlineQueue::setUserActivity(m_globalData, "Retrying download of HTTP 503 blocked file");
        QBLOG(CLI_BRAIN, INFO, "Retrying download of HTTP 503 blocked file '",
              record->getString(QBFileAttributes::URL), "'.");
        m_startDownload(*record, std::nullopt);
    }
}

// ---- Companion files ----

void CLIBrain::deleteKnownGoodFiles() {
    // The copies lie beside downloads, in folders users may control, and a download may take one
    // up again at any time: each is deleted through its folder, and only while no finder claims it.
    CLIPathClaims& claims = m_files.pathClaims();
    const uint64_t generation = claims.generation();
    std::vector<std::string> doomed;
    {
        QBScopedLock lock(m_globalData);
        QBJsonLockingData& data = m_globalData.getData();
        const QBJsonArray* files = data.getArray(CLIGlobalData::KNOWN_GOOD_FILES.toString());
        if (files == nullptr) {
            return;
        }
        const int64_t now = nowSeconds();
        auto* kept = new QBJsonArray();
        for (const QBJsonData* element : files->getElements()) {
            if (element == nullptr || !element->isString()) {
                QBLOG(CLI_BRAIN, WARN, "Known good file of non-string type. Weird: ",
                      element != nullptr ? element->serialize(-1) : std::string("null"));
                continue;
            }
            const std::string& path = element->asString()->getValue();
            const int64_t accessTime = QBFileATime(path);
            if (accessTime != 0 && now - accessTime < kKnownGoodKeepSeconds) {
                kept->append(element->clone());
                continue;
            }
            QBLOG(CLI_BRAIN, INFO, "Deleting '", path, "', delta ", now - accessTime, "s");
            doomed.push_back(path);
        }
        data.replace(CLIGlobalData::KNOWN_GOOD_FILES.toString(), kept);
    }
    for (const std::string& path : doomed) {
        // A claimed copy is in use and listed again when its finder ends. A finder (or any placing)
        // that ended since the list was read may have taken this copy up and listed it again: it
        // stays, listed once, for the next pass to judge.
        if (claims.deleteUnclaimed(path, generation, CLIPathClaims::Folder::USER_CONTROLLED) ==
            CLIPathClaims::Deletion::STALE) {
            m_globalData.addKnownGoodFile(path);
        }
    }
}

void CLIBrain::removeObsoleteFiles() {
    QBScopedLock lock(m_globalData);
    QBJsonLockingData& data = m_globalData.getData();
    const QBJsonArray* files = data.getArray(CLIGlobalData::FILES_TO_DELETE.toString());
    if (files == nullptr) {
        return;
    }
    auto* kept = new QBJsonArray();
    for (const QBJsonData* element : files->getElements()) {
        if (element == nullptr || !element->isString()) {
            QBLOG(CLI_BRAIN, WARN, "Couldn't delete file '",
                  element != nullptr ? element->serialize(-1) : std::string("null"),
                  "', as not a string, dropping entry.");
            continue;
        }
        const std::string& path = element->asString()->getValue();
        if (QBFileDelete(path)) {
            QBLOG(CLI_BRAIN, INFO, "Removing obsolete file '", path, "'");
        } else {
            QBLOG(CLI_BRAIN, WARN, "Couldn't remove obsolete file '", path, "', will try again next time.");
            kept->append(element->clone());
        }
    }
    data.replace(CLIGlobalData::FILES_TO_DELETE.toString(), kept);
}

void CLIBrain::removeLegacyControlPanel() {
    const std::string controlPanelPath = QBGetSystemDirectory() + "/" + LEGACY_CONTROL_PANEL_FILE;
    if (!QBFileExists(controlPanelPath)) {
        return;
    }
    QBLOG(CLI_BRAIN, WARN, "Deleting legacy Quillbrae control panel");
    // The check text is logged as written.
    // clang-format off
    QBEXPECT(CLI_BRAIN, QBFileDelete(controlPanelPath));
    // clang-format on
    CLIRegistryDelete(LEGACY_CONTROL_PANEL_KEY, LEGACY_CONTROL_PANEL_VALUE);
}

// ---- The cache purge ----

void CLIBrain::purgeCache() {
    QBLOG(CLI_BRAIN, INFO, "Running cache purge check.");
    const std::string cachePath = m_globalData.getString(CLIGlobalData::CACHE_PATH);
    QBLOG(CLI_BRAIN, INFO, "Checking free space for directory '", cachePath, "'");
    CacheUsage usage;
    if (!_measureCache(cachePath, usage)) {
        return;
    }
    bool needed = false;
    // A cache exactly at its limit is within it, here as in the loops below.
    if (usage.used <= usage.limit()) {
        QBLOG(CLI_BRAIN, INFO, "No cleanup neccesary based on size. used: ", QBBytesToString(usage.used),
              ", free: ", QBBytesToString(usage.free), ", fraction: ", 4);
    } else {
        QBLOG(CLI_BRAIN, INFO, "Using ", QBBytesToString(usage.used), " when max should be ",
              QBBytesToString(usage.limit()), ", trying cache cleanup.");
        needed = true;
    }
    const int64_t records = static_cast<int64_t>(m_files.size());
    if (usage.maxFiles > 0 && usage.maxFiles < (int64_t{1} << 32) && records > usage.maxFiles) {
        QBLOG(CLI_BRAIN, INFO, "We have ", records, " files and a MaxCacheFiles is set to ", usage.maxFiles,
              ", continuing with cleanup.");
        needed = true;
    }
    if (!needed) {
        return;
    }
    _deleteStrayFiles(cachePath, usage);
    _deleteOldestCachedFiles(usage);
}

bool CLIBrain::_measureCache(const std::string& cachePath, CacheUsage& usage) {
    int64_t total = 0;
    if (cachePath.empty() || !QBFileGetFreeSpace(cachePath, usage.free, total)) {
        QBLOG(CLI_BRAIN, WARN, "Failed to get free space from the OS. Aborting cache cleanup.");
        return false;
    }
    usage.maxFiles = CLIConfig::MaxCacheFiles.contains(m_configuration)
                         ? CLIConfig::MaxCacheFiles.calc64(m_configuration)
                         : kDefaultMaxCacheFiles;
    // The cache folder is a setting: it may be a user's own folder, or one shared by every
    // account. Only in one that is the service's own are there files of the service's that no
    // download names, and only in the folders of its layout (CLICacheLayout); no other folder is
    // walked, and no link followed.
    PlatformDirHandle cache;
    const int fd =
        cache.open(cachePath) == 0 ? ::openat(cache.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && CLICacheLayout::isOwnCacheFolder(status)) {
        _listServiceFiles(fd, std::string(), usage);
    } else if (fd >= 0) {
        ::close(fd);
        QBLOG(CLI_BRAIN, INFO, "The cache folder '", cachePath, "' (owner ", status.st_uid,
              ") is not the service's own: no file in it is deleted but the downloads' own.");
    }
    // The data file of a download set aside at the start is named by no record, yet no stray: no
    // purge deletes or frees it, so it is neither listed nor counted.
    const CLIPathClaims& claims = m_files.pathClaims();
    std::erase_if(usage.files,
                  [&](const auto& entry) { return claims.isKept(cachePath + "/" + entry.first); });
    // The use counts what the purge can free, and only that: the files listed (the downloads'
    // data files and the files beside them, and stray files, each directly in a folder of the
    // layout that is the service's and closed to other writers), and, by the size their records
    // give, the data files of the cache's downloads that lie elsewhere in the cache folder (all
    // of them in a cache folder that is not the service's own). A user's files there count for
    // nothing: no purge frees them.
    std::set<std::string> listed;
    for (const auto& [relative, file] : usage.files) {
        usage.used += file.size;
        listed.insert(normalizedPath(cachePath + "/" + relative));
    }
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        const std::string path = record->getString(QBFileAttributes::PATH);
        if (!path.empty() && record->isInCache(m_files) && listed.count(normalizedPath(path)) == 0) {
            usage.used += std::max<int64_t>(record->calc64(QBFileAttributes::SIZE), 0);
        }
    }
    return true;
}

void CLIBrain::_listServiceFiles(int fd, const std::string& below, CacheUsage& usage) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    struct stat folder {};
    if (::fstat(::dirfd(dir), &folder) != 0 || CLICacheLayout::isExposed(folder)) {
        // Another account could have put or replaced anything below a folder it may write.
        return;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat status {};
        // Names beginning with "." (the take-back's new data files while they are made) are left
        // alone.
        if (name.empty() || name[0] == '.' ||
            ::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string child = below.empty() ? name : below + "/" + name;
        if (S_ISREG(status.st_mode)) {
            // The files directly in the cache folder are its downloads' integrity files, which go
            // with their downloads, or none of the service's.
            if (!below.empty()) {
                usage.files[child] = {status.st_size, folder.st_dev, folder.st_ino, status.st_ino};
            }
        } else if (S_ISDIR(status.st_mode) && CLICacheLayout::isLayoutFolder(child)) {
            const int opened =
                ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened >= 0) {
                _listServiceFiles(opened, child, usage);
            }
        }
    }
}

void CLIBrain::_deleteStrayFiles(const std::string& cachePath, CacheUsage& usage) {
    // The listing is older than the records' paths: a file placed since (created, or moved into
    // place before its record names it) is asked about at the moment of its deletion, and a
    // placing that ended since these paths were read makes them read again.
    CLIPathClaims& claims = m_files.pathClaims();
    std::set<std::string> recordPaths;
    uint64_t generation = 0;
    const auto readRecordPaths = [&] {
        generation = claims.generation();
        recordPaths.clear();
        for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
            const std::string path = record->getString(QBFileAttributes::PATH);
            if (!path.empty()) {
                recordPaths.insert(normalizedPath(path));
            }
        }
    };
    readRecordPaths();
    for (const auto& [relative, file] : usage.files) {
        if (usage.used <= usage.limit() || usage.deleted >= kPurgeDeletionCap) {
            QBLOG(CLI_BRAIN, INFO, "Under disk space limit or hit deletion cap while examining stray files.");
            return;
        }
        if (QBEndsWithI(relative, INTEGRITY_FILE_SUFFIX)) {
            continue;
        }
        const std::string path = cachePath + "/" + relative;
        const auto remove = [&path, &file = file] {
            return purgeDeleteListed(path, file.device, file.folder, file.inode);
        };
        CLIPathClaims::Deletion deletion = CLIPathClaims::Deletion::STALE;
        while (deletion == CLIPathClaims::Deletion::STALE) {
            if (recordPaths.count(normalizedPath(path)) != 0) {
                break;
            }
            deletion = claims.deleteUnclaimed(path, generation, remove);
            if (deletion == CLIPathClaims::Deletion::STALE) {
                readRecordPaths();
            }
        }
        // Only a file that went frees its bytes.
        if (deletion != CLIPathClaims::Deletion::DELETED) {
            continue;
        }
        usage.deleted += 1;
        usage.used -= file.size;
        usage.free += file.size;
        QBLOG(CLI_BRAIN, INFO, "Deleting stray file '", path, "' (", QBBytesToString(file.size),
              ") to clean up cache.");
    }
}

void CLIBrain::_deleteOldestCachedFiles(CacheUsage& usage) {
    struct Candidate {
        int64_t cacheTimestamp;
        CLIFileCollection::FileRecord record;
    };
    struct NewerFirst {
        bool operator()(const Candidate& a, const Candidate& b) const {
            return a.cacheTimestamp > b.cacheTimestamp;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, NewerFirst> heap;
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    for (const std::string& key : keys) {
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        if (!record) {
            QBLOG(CLI_BRAIN, INFO, key, " already deleted, skipping.");
            continue;
        }
        if (!record->isInCache(m_files)) {
            QBLOG(CLI_BRAIN, INFO, key, " not in cache, skipping.");
            continue;
        }
        heap.push({record->calc64(QBFileAttributes::CACHE_TIMESTAMP), std::move(record)});
    }
    int64_t count = static_cast<int64_t>(heap.size());
    QBLOG(CLI_BRAIN, INFO, "Now have ", count, " files in consideration for deletion.");
    const int64_t now = nowSeconds();
    const auto withinFileLimit = [&] { return usage.maxFiles <= 0 || count <= usage.maxFiles; };
    while (!(usage.used <= usage.limit() && withinFileLimit()) && usage.deleted < kPurgeDeletionCap) {
        if (heap.empty()) {
            QBLOG(CLI_BRAIN, INFO, "No more files in consideration for deletion.");
            return;
        }
        const Candidate candidate = heap.top();
        heap.pop();
        CLIFileAttributes& record = *candidate.record;
        const std::string url = record.getString(QBFileAttributes::URL);
        QBLOG(CLI_BRAIN, INFO, "Considering ", url,
              " for deletion. Cache timestamp is : ", candidate.cacheTimestamp);
        const QBFileState& state = record.getState();
        if (record.test(QBFileAttributes::DELETE)) {
            QBLOG(CLI_BRAIN, INFO, url, " already marked for deletion. Skipping.");
        } else if (&state == &QBFileState::S_WAITING || &state == &QBFileState::S_DOWNLOADING ||
                   &state == &QBFileState::S_MOVING) {
            QBLOG(CLI_BRAIN, INFO, "File ", url, " is in state ", state.toString(), ", not deleting.");
        } else if (now - candidate.cacheTimestamp < kPurgeMinAgeSeconds && withinFileLimit()) {
            QBLOG(CLI_BRAIN, INFO, "File ", url,
                  " not old enough to delete unless file limit hit (it's not), not deleting.");
        } else {
            const int64_t size = record.calc64(QBFileAttributes::SIZE);
            QBLOG(CLI_BRAIN, INFO, "Removing file '", url, "' (", QBBytesToString(size),
                  ") to clean up cache.");
            usage.used -= size;
            usage.free += size;
            markFileForDeletion(candidate.record, true);
            usage.deleted += 1;
            count -= 1;
        }
    }
    if (usage.deleted == kPurgeDeletionCap) {
        QBLOG(CLI_BRAIN, INFO, "Hit file deletion cap at ", kPurgeDeletionCap, " files.");
    } else {
        QBLOG(CLI_BRAIN, INFO, "No longer exceeding cache limits. disk used: ", QBBytesToString(usage.used),
              ". Total Files: ", count, ".");
    }
}
