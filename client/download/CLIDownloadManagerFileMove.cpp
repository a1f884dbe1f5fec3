// CLIDownloadManager::File: the move of a finished download's data file out of its ".part" name,
// when its File closes and again when the download is asked for after a refused move. Every
// move goes through the completion gate (CLICompletionGate): the file is the download's own, of
// its size, and holds no hole that is not the download's (what the File that wrote it knows of
// its zeros counts; after that File is gone, every hole is a cut) before it is moved, and only
// then is the download COMPLETE. A file that another program cut while it waited (emptied and
// grown back, a hole punched) is never moved into place: its bytes are forgotten and fetched
// again into a new file, which then finishes as any download does.
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "CLIActAsOwner.h"
#include "CLICompletionGate.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBString.h"

using StoredRecord = QBFileAttributes;

bool CLIDownloadManager::File::_moveAfterClose() {
    CLIFileAttributes& record = *m_fileAttr;
    const std::string ext = record.getString(StoredRecord::DOT_PART_EXT);
    if (ext.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No dot part ext specified, leaving download of '", _url,
              "' in the working directory.");
        return false;
    }
    const std::string path = record.getString(StoredRecord::PATH);
    if (!QBEndsWithI(path, ext)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "File '", _url, "' is already moved, strange...");
        record.erase(StoredRecord::USE_DOT_PART);
        record.erase(StoredRecord::DOT_PART_EXT);
        return false;
    }
    if (record.getString(StoredRecord::OWNER).empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "File: ", _url,
              " downloaded with 'saveas' but no owner specified.");
    }
    switch (moveFinishedIntoPlace(record, _manager.getFileCollection(), &_writtenZeros)) {
        case Move::MOVED:
            return true;
        case Move::FETCH_AGAIN:
            // Started again at once, on a later pass, as a download that ends waiting is.
            record.getStateGuard().transition(QBFileState::S_WAITING);
            CLIEngineQueue::restartDownload(_globalData, _sharedData, _config, m_fileAttr.get());
            return false;
        case Move::PAUSED:
        case Move::NOT_MOVED:
            break;
    }
    return false;
}

CLIDownloadManager::File::Move CLIDownloadManager::File::moveFinishedIntoPlace(
    CLIFileAttributes& record, CLIFileCollection* files, const ICLIWrittenZeros* zeros) {
    const std::string url = record.getString(StoredRecord::URL);
    const std::string path = record.getString(StoredRecord::PATH);
    const std::string ext = record.getString(StoredRecord::DOT_PART_EXT);
    if (ext.empty() || path.size() <= ext.size() || !QBEndsWithI(path, ext)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not moving '", url, "': its path '", path,
              "' has no \".part\" name '", ext, "' to leave.");
        return Move::NOT_MOVED;
    }
    const std::string target = path.substr(0, path.size() - ext.size());
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Moving download '", url, "' from '", path, "' to '", target, "'");
    // Both names stay claimed until the record names the moved file: a purge in between would
    // take it for a stray.
    std::optional<CLIPathClaims::Claim> claim;
    if (files != nullptr) {
        claim.emplace(files->pathClaims(), std::vector<std::string>{path, target});
    }
    // The look, the rename, the path and the state change together under the record's lock:
    // whoever reads the record meanwhile (or persists it) finds the ".part" file unfinished or the
    // moved file COMPLETE, never the moved file with a state that would have it fetched again.
    CLICompletionGate::Judgement judgement;
    Move outcome = Move::PAUSED;
    {
        QBScopedLock lock(record);
        const bool triedAgain = record.isInState(QBFileState::S_PAUSED);
        // The file keeps the owner it was given when it was made: a rename keeps the file, and
        // nothing is handed over by a path that a swapped folder could lead elsewhere. Only the
        // download's own file moves, with its owner's rights where a caller named the path.
        judgement = CLICompletionGate::complete(record, zeros,
                                                [&] { return CLIDataFile::moveIntoPlace(record, target); });
        if (judgement.whole() || judgement.verdict == CLICompletionGate::Verdict::REFUSED) {
            // Moved (a refusing state guard parks the download, at its own name now).
            record.erase(StoredRecord::USE_DOT_PART);
            record.erase(StoredRecord::DOT_PART_EXT);
        }
        if (judgement.whole()) {
            outcome = Move::MOVED;
            if (triedAgain) {
                // What the refusal left goes with it.
                record.setInt64(StoredRecord::ERROR, 0);
                record.setInt64(StoredRecord::SUB_ERROR, 0);
                record.erase(StoredRecord::ERROR_STRING);
                record.erase(StoredRecord::PAUSE_REASON);
            }
        } else if (judgement.fetchAgain()) {
            outcome = Move::FETCH_AGAIN;
            CLICompletionGate::forgetBytes(record);
        } else if (judgement.verdict != CLICompletionGate::Verdict::REFUSED) {
            // Never COMPLETE at a name the file does not stand at: the proved name would never
            // appear, and every later downloadFile would answer that it is finished.
            CLICompletionGate::pauseForItsFile(record, judgement);
        }
    }
    // Logged once the record's lock is let go: a line may wait on the log's writer.
    switch (outcome) {
        case Move::MOVED:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Moved download '", url, "' to '", target, "'");
            break;
        case Move::FETCH_AGAIN:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not moving the download '", url, "': its file '", path,
                  "' ", judgement.text(), ". Nothing of it counts any more; it is fetched again.");
            break;
        case Move::PAUSED:
        case Move::NOT_MOVED:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "The download '", url, "' stays under '", path,
                  "' (its file ", judgement.text(),
                  "): paused until it is asked for again, when the move is tried again.");
            break;
    }
    return outcome;
}

bool CLIDownloadManager::File::waitsOnlyForItsMove(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::string path = record.getString(StoredRecord::PATH);
    const std::string ext = record.getString(StoredRecord::DOT_PART_EXT);
    if (!record.isInState(QBFileState::S_PAUSED) ||
        record.calc64(StoredRecord::ERROR) != CLIErrorDiskError::CODE ||
        !record.test(StoredRecord::USE_DOT_PART) || ext.empty() || path.size() <= ext.size() ||
        !QBEndsWithI(path, ext) || record.test(StoredRecord::RENEW_DATA_FILE) ||
        !record.getData().contains(StoredRecord::SIZE)) {
        return false;
    }
    const int64_t size = record.calc64(StoredRecord::SIZE);
    const bool simple = record.test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM);
    if (size < 0 || record.calc64(StoredRecord::PROGRESS) != size ||
        (!simple && (size == 0 || record.calc64(StoredRecord::VERIFIED_BYTES) != size))) {
        return false;
    }
    // Cut to its size when it finished (a partial file checked block by block still carries its
    // block map behind), and still the download's own file: anything else is fetched as usual.
    // (Whether its bytes are still the download's is the completion gate's to judge, at the move.)
    bool own = false;
    const bool looked = CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        PlatformFileId entry;
        if (folder.fileIdEntry(folder.name(), entry) != 0) {
            return false;
        }
        own = CLIDataFile(record).isOwn(entry, &folder.status()) &&
              static_cast<int64_t>(entry.status().st_size) == size;
        return true;
    });
    // Out of reach (the owner's account gone, a folder on the way that the owner may not enter):
    // the move is tried, and refused, again, and the download stays paused with its bytes rather
    // than being fetched anew into a file it cannot reach. Nothing there is a file gone.
    return looked ? own : errno != ENOENT;
}
