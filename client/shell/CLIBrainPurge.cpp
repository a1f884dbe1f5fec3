// The file upkeep of the housekeeping thread: the cache purge, the companion files other parts
// leave behind, records whose data file vanished, administrative downloads, the legacy
// control-panel file and the retry of downloads that a server refused with HTTP 503.
#include <filesystem>
#include <map>
#include <queue>
#include <set>
#include <vector>

#include "CLIBrain.h"
#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathChecks.h"
#include "CLIGlobalData.h"
#include "CLIOnlineQueue.h"
#include "CLIRegistryManager.h"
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

// One spelling per file: "a//b/./c" and "a/b/c" name the same file, and a record's path must
// match the listing's whatever doubled separators its folder names gave it.
std::string normalizedPath(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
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
    int64_t used = 0;
    int64_t free = 0;
    int64_t maxFiles = 0;
    int deleted = 0;
    std::map<std::string, int64_t> files;  // path relative to the cache folder -> size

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
    size_t dropped = 0;
    for (const CLIFileCollection::FileRecord& record : allRecords(m_files)) {
        dropped += CLIPathChecks::dropVoid(*record) ? 1 : 0;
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
        m_startDownload(*record);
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
    QBDirListing listing;
    QBDirListRecursive(cachePath, listing);
    for (const auto& [relative, isFolder] : listing) {
        if (isFolder) {
            continue;
        }
        const int64_t size = QBFileSize(cachePath + "/" + relative);
        usage.used += size;
        usage.files[relative] = size;
    }
    return true;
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
    for (const auto& [relative, size] : usage.files) {
        if (usage.used <= usage.limit() || usage.deleted >= kPurgeDeletionCap) {
            QBLOG(CLI_BRAIN, INFO, "Under disk space limit or hit deletion cap while examining stray files.");
            return;
        }
        if (QBEndsWithI(relative, INTEGRITY_FILE_SUFFIX)) {
            continue;
        }
        const std::string path = cachePath + "/" + relative;
        CLIPathClaims::Deletion deletion = CLIPathClaims::Deletion::STALE;
        while (deletion == CLIPathClaims::Deletion::STALE) {
            if (recordPaths.count(normalizedPath(path)) != 0) {
                break;
            }
            deletion = claims.deleteUnclaimed(path, generation);
            if (deletion == CLIPathClaims::Deletion::STALE) {
                readRecordPaths();
            }
        }
        if (deletion == CLIPathClaims::Deletion::STALE || deletion == CLIPathClaims::Deletion::CLAIMED) {
            continue;
        }
        usage.deleted += 1;
        usage.used -= size;
        usage.free += size;
        QBLOG(CLI_BRAIN, INFO, "Deleting stray file '", path, "' (", QBBytesToString(size),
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
