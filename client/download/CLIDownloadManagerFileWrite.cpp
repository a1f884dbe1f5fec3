// CLIDownloadManager::File: the bytes of the data file. Received ranges come in through write
// (with the checks made on every received range and the block map kept behind the content of a
// partial file), peers are served through read and send, and the free space is checked when the
// data file is opened.
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CLIActAsOwner.h"
#include "CLIDownloadManagerFile.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "CLISchedulerSourceState.h"
#include "CLISimpleSchedulerSourceState.h"
#include "CLISource.h"
#include "PlatformDirHandle.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t BLOCK = CLIScheduler::BLOCK_SIZE;
constexpr int32_t SEND_CHUNK = 65536;

}  // namespace

const char* CLIDownloadManager::File::errorName(int errorNumber) {
    switch (errorNumber) {
        case ENOENT:
            return "ENOENT";
        case E2BIG:
            return "E2BIG";
        case ENOEXEC:
            return "ENOEXEC";
        case EBADF:
            return "EBADF";
        case ECHILD:
            return "ECHILD";
        case EAGAIN:
            return "EAGAIN";
        case ENOMEM:
            return "ENOMEM";
        case EACCES:
            return "EACCES";
        case EEXIST:
            return "EEXIST";
        case EXDEV:
            return "EXDEV";
        case EINVAL:
            return "EINVAL";
        case EMFILE:
            return "EMFILE";
        case ENOSPC:
            return "ENOSPC";
        case EDOM:
            return "EDOM";
        case ERANGE:
            return "ERANGE";
        case EDEADLOCK:
            return "EDEADLOCK";
        case EILSEQ:
            return "EILSEQ";
        default:
            return "(unknown)";
    }
}

void CLIDownloadManager::File::_assertOpenForDownload() const {
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) {
        QBLOG_ALWAYS(CLI_DOWNLOAD_MANAGER_FILE, ERROR,
                     "Assertion failed, aborting. (m_fileHandlePtr->isOpenForDownload())");
        QBSimulateAbortSignal();
    }
}

void CLIDownloadManager::File::write(const char* buffer, int64_t offset, int64_t length, Source* source) {
    _assertOpenForDownload();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, length < (1 << 30));
    const int64_t fileSize = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (length == 0) {
        _writeEndOfUnknownLength(fileSize);
        return;
    }
    if (length < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Asked to write negative length ", length, " to file ", _url);
        return;
    }
    // Nothing is written over a file another program cut: its bytes are fetched again first.
    if (&m_fileAttr->getState() != &QBFileState::S_DOWNLOADING || _pendingCut) {
        return;
    }
    if (!_checkWriteRange(fileSize, offset, length) || !_acceptWriteFrom(source, fileSize, offset, length)) {
        return;
    }
    // No look at the file here: the write is the only call. A cut that this write leaves short
    // is found by the next look (on the pass, before a verification, a read for a peer or the
    // end); one that it grows back leaves a hole where the cut took bytes, which a player is
    // never served (CLICacheRequest looks for holes in what it sends) and which the last look
    // before the download ends finds. What is written is noted as zeros or not, block by block,
    // so that those looks tell such a hole from a run of zeros the file system keeps as one.
    recordPerformanceEvent(source->getDescription(), length);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Writing to '", _url, "', length=", length, ", offset=", offset);
    errno = 0;
    const int64_t numWritten = m_fileHandlePtr->write(offset, buffer, static_cast<int32_t>(length));
    const int writeError = errno;
    _noteWritten(offset + numWritten);

    if (numWritten > 0) {
        _writtenZeros.noteWritten(offset, buffer, numWritten);
        m_fileAttr->increment(CLIFileAttributes::TOTAL_RECV, numWritten);
        if (source->isPeer()) {
            m_fileAttr->increment(CLIFileAttributes::PEER_RECV, numWritten);
        }
    }
    if (numWritten != 0) {
        _checkKnownGood(source, buffer, offset, length, fileSize);
        if (_simpleMode) {
            _countSimpleModeWrite(source, fileSize, length);
        } else {
            _markBlocksReceived(source, fileSize, offset, numWritten);
        }
    }
    if (numWritten != length) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Only able to write ", numWritten, " of ", length, " bytes (",
              errorName(writeError), ") to '", m_fileAttr->getString(CLIFileAttributes::PATH), ", tagging ",
              QBFileState::S_INSUFFICIENT_DISK_SPACE.toString(), ".");
        _setDiskError(writeError);
        _pendingInsufficientDiskSpace = true;
    }
}

void CLIDownloadManager::File::_writeEndOfUnknownLength(int64_t fileSize) {
    if (fileSize != 0 || !_simpleMode) {
        return;
    }
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    const bool hadZero = m_fileAttr->getData().contains(CLIFileAttributes::SIZE.toString());
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Setting size to progress '", progress, "' for '", _url,
          "', downloaded in simple download mode with ", hadZero ? "zero" : "unknown", " size");
    m_fileAttr->setInt64(CLIFileAttributes::SIZE, progress);
    _postTryComplete();
}

bool CLIDownloadManager::File::_checkWriteRange(int64_t fileSize, int64_t offset, int64_t& length) {
    // The offset is tested before the length is cut to the end of the file: an offset at or past
    // the end (a peer naming a block beyond the file) would otherwise make the length negative.
    if (offset < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Asked to write at negative offset ", offset, " in file ",
              _url);
        return false;
    }
    if (fileSize > 0 && offset >= fileSize) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Asked to write at offset ", offset, " at or past the end (",
              fileSize, ") of file ", _url, ", not writing.");
        return false;
    }
    if (fileSize > 0 && offset + length > fileSize) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Asked to write past the end of the file! Truncating write length.");
        length = fileSize - offset;
    }
    return true;
}

bool CLIDownloadManager::File::_acceptWriteFrom(Source* source, int64_t fileSize, int64_t offset,
                                                int64_t length) {
    if (!source->isPeer()) {
        if (fileSize > 0) {
            if (offset == 0) {
                m_fileAttr->increment(CLIFileAttributes::FIRST_BYTE_COUNT, 1);
            }
            if (offset + length >= fileSize) {
                m_fileAttr->increment(CLIFileAttributes::LAST_BYTE_COUNT, 1);
            }
        }
    } else if (m_fileAttr->test(CLIFileAttributes::STREAMED) &&
               m_fileAttr->calc64(CLIFileAttributes::FAILED_BYTES) > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Throwing away peer bytes for '", _url,
              "' because there have been hash failures.");
        return false;
    }
    if (!_simpleMode && _rangeContainsVerifiedBytes(source->getSourceState(), offset, length)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Range from '", source->getDescription(),
              "' contains already verified bytes, not writing, offset: ", offset, ", length: ", length,
              " for '", _url, "'");
        return false;
    }
    return true;
}

void CLIDownloadManager::File::_countSimpleModeWrite(Source* source, int64_t fileSize, int64_t length) {
    m_fileAttr->increment(CLIFileAttributes::UNIQUE_RECV, length);
    _advanceProgress(m_fileAttr->calc64(CLIFileAttributes::PROGRESS) + length);
    auto* simpleState =
        dynamic_cast<CLISimpleScheduler::SimpleSchedulerSourceState*>(source->getSourceState());
    if (simpleState != nullptr) {
        simpleState->updateTransferRate(m_fileAttr->calc64(CLIFileAttributes::PROGRESS));
    }
    if (fileSize > 0 && m_fileAttr->calc64(CLIFileAttributes::PROGRESS) == fileSize) {
        _postTryComplete();
    }
}

void CLIDownloadManager::File::_markBlocksReceived(Source* source, int64_t fileSize, int64_t offset,
                                                   int64_t numWritten) {
    const int64_t first = offset / BLOCK;
    int64_t end = (offset + numWritten) / BLOCK;
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, offset + numWritten <= fileSize);
    if (fileSize % BLOCK != 0 && offset + numWritten >= fileSize) {
        end += 1;
    }
    CLIScheduler::SourceState* state = source->getSourceState();
    if (state == nullptr || end <= first) {
        return;
    }
    // The map bits of the accepted blocks are set with one read and one write of the map bytes
    // that this range touches.
    const int64_t mapFirst = first / 8;
    std::vector<uint8_t> map(static_cast<size_t>((end - 1) / 8 - mapFirst + 1), 0);
    int64_t uniqueBytes = 0;
    bool anyAccepted = false;
    for (int64_t block = first; block < end; ++block) {
        if (!state->onRecvBlock(static_cast<int32_t>(block))) {
            continue;
        }
        uniqueBytes += CLIScheduler::computeBlockSizeInFile(block, fileSize);
        map[static_cast<size_t>(block / 8 - mapFirst)] |= static_cast<uint8_t>(0x80 >> (block % 8));
        anyAccepted = true;
    }
    // A cut found at the map forgets what was counted: nothing is added after.
    if (anyAccepted && _writeBlockMapBits(fileSize + mapFirst, map)) {
        m_fileAttr->increment(CLIFileAttributes::UNIQUE_RECV, uniqueBytes);
    }
}

bool CLIDownloadManager::File::_writeBlockMapBits(int64_t mapOffset, const std::vector<uint8_t>& bits) {
    const auto count = static_cast<int32_t>(bits.size());
    std::vector<uint8_t> current(bits.size(), 0);
    // The map is sparse until written, and unwritten bytes read as 0. The data file was given
    // the map's length when it was opened, so a short read means a file cut since: this look
    // costs no call of its own, and keeps a cut that a write in the middle left short from
    // growing back past the content.
    if (m_fileHandlePtr->readForDownload(mapOffset, reinterpret_cast<char*>(current.data()), count) < count &&
        _noticeCut()) {
        return false;
    }
    for (size_t i = 0; i < bits.size(); ++i) {
        current[i] |= bits[i];
    }
    if (m_fileHandlePtr->write(mapOffset, reinterpret_cast<const char*>(current.data()), count) != count) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Failed to write blockmap byte in '",
              m_fileAttr->getString(CLIFileAttributes::PATH), "', skipping blockmap write.");
    }
    return true;
}

bool CLIDownloadManager::File::_rangeContainsVerifiedBytes(CLIScheduler::SourceState* state, int64_t offset,
                                                           int64_t length) {
    const int64_t fileSize = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, offset + length <= fileSize);
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) {
        return false;
    }
    const int64_t first = offset / BLOCK;
    int64_t end = (offset + length) / BLOCK;
    if (fileSize % BLOCK != 0 && offset + length == fileSize) {
        end += 1;
    }
    bool verified = false;
    for (int64_t block = first; block < end; ++block) {
        const auto hashblock = static_cast<int32_t>(block * BLOCK / m_integrityChecker->getHashBlockSize());
        if (!m_integrityChecker->isVerified(hashblock)) {
            continue;
        }
        verified = true;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
              "A hash block in this range is already marked verified for file '", _url,
              "' hashblock: ", hashblock, ", block: ", block, ", offset: ", offset, ", length: ", length);
        if (state != nullptr && state->onRecvBlock(static_cast<int32_t>(block))) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
                  "Expected condition false. (sourceState->onRecvBlock( block ) == false)");
        }
    }
    return verified;
}

int32_t CLIDownloadManager::File::read(char* buffer, int64_t offset, int32_t length) {
    _assertOpenForDownload();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, buffer);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, length > 0);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, length < (1 << 30));
    if (_noticeCut()) {
        return 0;  // what a cut file holds is not the download's
    }
    const int32_t got = m_fileHandlePtr->readForDownload(offset, buffer, length);
    if (got < length) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Error Reading file '",
              m_fileAttr->getString(CLIFileAttributes::PATH), "'.");
    }
    return got;
}

int64_t CLIDownloadManager::File::send(int64_t offset, int64_t length, QBNetTcpSocket* socket) {
    _assertOpenForDownload();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, length < (1 << 30));
    if (length <= 0 || _noticeCut()) {
        return 0;
    }
    std::vector<char> buffer(SEND_CHUNK);
    int64_t sent = 0;
    int64_t remaining = length;
    while (remaining > 0) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(remaining, SEND_CHUNK));
        const int64_t position = offset + sent;
        const int32_t got = m_fileHandlePtr->readForDownload(position, buffer.data(), chunk);
        if (got != chunk) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to read '", chunk, "' bytes from offset '",
                  position, "' from file with progress '", m_fileAttr->calc64(CLIFileAttributes::PROGRESS),
                  "', only read '", got, "'.");
        }
        if (got == 0) {
            break;
        }
        const int64_t took = QBNetTcpSocketSend(socket, buffer.data(), got);
        if (took > 0) {
            sent += took;
            remaining -= took;
            updatePeerSent(took);
        }
        if (took != got) {
            break;
        }
    }
    return sent;
}

bool CLIDownloadManager::File::_checkSpace() {
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (size == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Size of '", _url,
              "' unknown, can't check for free disk space.");
        return true;
    }
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    // A record not placed yet has no folder to look at (and the file-size call refuses an empty
    // path by ending the process): the open that places it checks again.
    if (path.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No path for '", _url,
              "' yet, can't check for free disk space.");
        return true;
    }
    // Both looked at as the owner through the folder opened with its rights (never through a link
    // a user put on the way): the length of what stands at the path, and the free space of the
    // file system that folder lies on (through the open folder itself).
    int64_t length = 0;
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    bool spaceKnown = false;
    CLIActAsOwner::inFolderOf(*m_fileAttr, path, [&](const PlatformDirHandle& folder) {
        struct stat entry {};
        if (folder.statEntry(folder.name(), &entry) == 0 && S_ISREG(entry.st_mode)) {
            length = static_cast<int64_t>(entry.st_size);
        }
        spaceKnown =
            QBFileGetFreeSpace("/proc/self/fd/" + std::to_string(folder.fd()), freeBytes, totalBytes);
        return true;
    });
    if (length >= size) {
        return true;
    }
    if (!spaceKnown) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to check disk space while downloading '", _url,
              "', no idea if there's more than '", size, "' free.");
        return true;
    }
    const int64_t needed = size - m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    if (needed < freeBytes) {
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Cannot download '", _url, "' because is '", size, "' bytes (",
          needed, " remain) and only ", freeBytes, " free, tagging ",
          QBFileState::S_INSUFFICIENT_DISK_SPACE.toString(), ".");
    CLIErrorDiskError::set(CLIErrorDiskError::SubError::INSUFFICIENT_DISK_SPACE, *m_fileAttr);
    _pendingInsufficientDiskSpace = true;
    return false;
}

void CLIDownloadManager::File::_setDiskError(int32_t errorNumber) {
    CLIErrorDiskError::set(CLIErrorDiskError::fromSystemError(errorNumber), *m_fileAttr);
}
