// CLIDownloadManager::File: a data file that another program cut under the download. A page that
// answers the delete check writes its token into the download's own file, cutting it to 44 bytes,
// and the download, writing at its own offsets, would grow it back with zeros: bytes it counted,
// verified and served would be gone without a trace in the file's length. The engine holds the
// file's descriptor, so the length the file must have is checked through it (fstat): about every
// tenth of a second on the passes, before every verification and peer read, and before the
// download ends; a block-map write finds a cut by its own short read. Writes of the content are
// not looked after: each look is a system call, and it would prove no more (a cut may land right
// behind any look). A cut makes every byte count as lost, and the download is fetched again, into
// a new file at the same path (the program that cut the old one may still write into it), or into
// the same file when it is written in place in a folder where the user may make no name
// (CLIFileCollection::renewDataFile).
//
// A cut that a write grows back before a look (each write of a file that grows as it is written
// does, as does one that ends the content of a file without a block map) leaves the right length
// over a hole. Not every hole is a cut: a file system may keep a run of zeros the download wrote
// as a hole (compressing ones do). The File knows which file-system blocks it wrote as zeros
// (CLIWrittenZeros, fed by every write): a hole that lies wholly in those holds the download's own
// bytes; any other hole is a cut, bytes written before this File opened the file (an earlier run)
// included. A player is never served a cut: CLICacheRequest looks for holes in each range of a
// running download that it is about to send, and waits at one unless its File wrote zeros there.
// The last look before the download ends finished looks at every hole of the content (SEEK_HOLE,
// SEEK_DATA), and a cut found there is fetched again like any other, in block mode too; the
// completion gate (CLICompletionGate) looks once more, by the same rule, right before the state
// becomes COMPLETE, and before a finished file is moved out of its ".part" name (after this File
// is gone too: then every hole is a cut). A cut that takes no more than the bytes of the file's
// last file-system block, grown back before a look, leaves zeros there but no hole: no look finds
// that one.
#include <optional>
#include <string>

#include "CLICompletionGate.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "QBLog.h"

bool CLIDownloadManager::File::_noticeCut() {
    if (_pendingCut) {
        return true;
    }
    if (_dataFileLength <= 0 || !m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) {
        return false;
    }
    const int64_t length = m_fileHandlePtr->getLength();
    if (length < 0 || length >= _dataFileLength) {
        return false;
    }
    _forgetCutData("holds " + std::to_string(length) + " bytes where it must hold " + std::to_string(_dataFileLength) +
                   ": another program cut it");
    return true;
}

void CLIDownloadManager::File::_forgetDataFileBytes(const std::string& finding) {
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "The data file '", m_fileAttr->getString(CLIFileAttributes::PATH),
          "' of '", _url, "' ", finding, ". Nothing of it counts any more; it is fetched again.");
    const int64_t length = m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload() ? m_fileHandlePtr->getLength() : -1;
    CLIEngineQueue::forgetDownloadedBytes(*m_fileAttr);
    _writtenZeros.clear();
    _resetVerification();
    if (m_integrityChecker) {
        m_integrityChecker->forgetDownloaded();
    }
    // A block map behind the content may have been written after the cut: it would name blocks
    // present that are not.
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (size > 0 && length > size) {
        m_fileHandlePtr->setLength(size);
    }
}

void CLIDownloadManager::File::_forgetCutData(const std::string& finding) {
    _forgetDataFileBytes(finding);
    _dataFileLength = -1;
    _pendingCut = true;
}

void CLIDownloadManager::File::_noteWritten(int64_t end) {
    if (_dataFileLength >= 0 && end > _dataFileLength && end > m_fileHandlePtr->getMemBufLen()) {
        _dataFileLength = end;
    }
}

CLIDownloadManager::File::DataFileCheck CLIDownloadManager::File::_checkDataFileAtCompletion() {
    if (_noticeCut()) {
        return DataFileCheck::CUT;
    }
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload() || _readOnlyDataFile) {
        return DataFileCheck::WHOLE;
    }
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    const int64_t from = m_fileHandlePtr->getMemBufLen();
    if (size <= from) {
        return DataFileCheck::WHOLE;
    }
    // Every hole of the content, by the completion gate's rule (which looks again when the state
    // is set).
    const CLIFileHandle& handle = *m_fileHandlePtr;
    const std::optional<CLICompletionGate::Hole> cut = CLICompletionGate::firstCut(
        [&handle](int64_t at) { return handle.findHole(at); },
        [&handle](int64_t at) { return handle.findData(at); }, from, size, &_writtenZeros);
    if (cut) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "The data file '",
              m_fileAttr->getString(CLIFileAttributes::PATH), "' of '", _url, "' has a hole at ", cut->start,
              " (up to ", cut->end, "), before the end of its ", size,
              " bytes, where the download did not write zeros: another program cut the file.");
        return DataFileCheck::HOLES;
    }
    return DataFileCheck::WHOLE;
}

bool CLIDownloadManager::File::_dataFileFitToFinish(bool& reverify) {
    reverify = m_integrityChecker && CLIConfig::cidTest(_config, _cid, CLIConfig::ReverifyOnComplete);
    switch (_checkDataFileAtCompletion()) {
        case DataFileCheck::CUT:
            return false;
        case DataFileCheck::HOLES:
            _forgetCutData("has a hole where the download wrote bytes other than zeros: another program cut it");
            return false;
        case DataFileCheck::WHOLE:
            break;
    }
    return true;
}

void CLIDownloadManager::File::_lowerServableToVerified() {
    if (!m_integrityChecker) {
        return;
    }
    const int64_t verified = m_integrityChecker->getVerifiedRangeLength();
    if (m_fileAttr->calc64(CLIFileAttributes::SERVABLE_PROGRESS) > verified) {
        m_fileAttr->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, verified);
    }
}
