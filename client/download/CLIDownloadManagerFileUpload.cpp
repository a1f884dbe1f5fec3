// The File's side of uploads to peers over Mega connections: reading verified blocks and the
// block sender.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "CLIBlockSender.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "QBFileState.h"
#include "QBLog.h"

bool CLIDownloadManager::File::isFileDownloading() const {
    return &m_fileAttr->getState() == &QBFileState::S_DOWNLOADING;
}

bool CLIDownloadManager::File::read(char* buffer, int64_t offset, int64_t length) {
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Cannot read '", _url, "' for a peer: the data file is not open.");
        return false;
    }
    if (buffer == nullptr || offset < 0 || length <= 0 || length >= (int64_t{1} << 30)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Refusing to read ", length, " bytes at ", offset, " of '", _url,
              "' for a peer.");
        return false;
    }
    return read(buffer, offset, static_cast<int32_t>(length)) == length;
}

bool CLIDownloadManager::File::isBlockDownloaded(int64_t block, int64_t count) {
    // Every block of the run must hold bytes of the file (the hash block of a block past the end
    // may well be verified).
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (block < 0 || count <= 0 || block > std::numeric_limits<int32_t>::max() - count + 1 ||
        (block + count - 1) * BLOCK_SIZE >= size) {
        return false;
    }
    for (int64_t b = block; b < block + count; ++b) {
        if (!isBlockDownloaded(static_cast<int32_t>(b), true)) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<ICLIBlockSender> CLIDownloadManager::File::createBlockSender(int64_t fileSize) {
    if (fileSize <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Cannot upload '", _url, "' to a peer before its size is known.");
        return nullptr;
    }
    return std::make_unique<CLIBlockSender>(fileSize);
}
