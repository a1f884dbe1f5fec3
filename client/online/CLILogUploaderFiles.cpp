// The uploader's file handling: listings, renames and the deletion of stale files.
#include <algorithm>

#include "CLIConfig.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "CLILogUploader.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBTimeClock.h"

// Returns the non-empty files that match the suffix, as full paths with time and size, and deletes
// the others as it goes: files whose size is zero or negative, or every matching file when
// DeleteLogFiles is on. A call can therefore remove files, and an empty result can also mean that
// the directory could not be read.
CLILogUploader::FileList CLILogUploader::acquireLogFiles(const std::string& directory, const std::string& text,
                                                         const std::string& suffix) {
    const bool deleteAll = CLIEscapeHatch::getIniBool(CLIConfig::DeleteLogFiles, text);
    FileList files;
    QBDirListing listing;
    if (!QBDirList(directory, listing, suffix)) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Couldn't get files in ", directory);
        return files;
    }
    for (const auto& [name, isDirectory] : listing) {
        if (isDirectory) {
            continue;
        }
        const std::string path = directory + "/" + name;
        const int64_t size = QBFileSize(path);
        if (!deleteAll && size > 0) {
            files.push_back(FileRecord{QBFileMTime(path), path, size});
            continue;
        }
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Deleting file '", path,
              "' with either zero or undetermined size, delete all log files ", deleteAll ? 1 : 0);
        QBFileDelete(path);
    }
    return files;
}

void CLILogUploader::renameSentFilesForResend() {
    for (const char* directory : {CLIEscapeHatch::kLogFolder, CLIEscapeHatch::kDumpFolder}) {
        // The listing itself already deletes empty sent files. With false, a file that cannot be
        // renamed stays as a sent file instead of being lost.
        changeFileExtensions(acquireLogFiles(directory, "", kSentSuffix), kSentSuffix, kUploadSuffix, false);
    }
}

void CLILogUploader::changeFileExtensions(const FileList& files, const std::string& from, const std::string& to,
                                          bool deleteOnFailure) {
    for (const FileRecord& record : files) {
        std::string target = record.path;
        // The last occurrence is taken, so the same text earlier in the path stays untouched: from
        // ".a" to ".b", "/x.a/log.a" becomes "/x.a/log.b". A path without the text gets the new
        // one appended.
        const size_t at = target.rfind(from);
        if (at == std::string::npos) {
            target += to;
        } else {
            target.replace(at, from.size(), to);
        }
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "Moving log from '", record.path, "' to '", target, "'");
        if (QBFileMove(record.path, target)) {
            continue;
        }
        if (deleteOnFailure) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not move file from '", record.path, "' to '", target,
                  "', deleting file");
            QBFileDelete(record.path);
        } else {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not move file from '", record.path, "' to '", target, "'");
        }
    }
}

void CLILogUploader::deleteStaleLogFiles(const std::string& directory, const std::string& text) {
    // Both listings delete empty files first, so the limits below count only files with content,
    // waiting and sent ones together.
    FileList files = acquireLogFiles(directory, text, kUploadSuffix);
    const FileList sent = acquireLogFiles(directory, text, kSentSuffix);
    files.insert(files.end(), sent.begin(), sent.end());
    // The walk below starts at the back and takes that record as the newest, so older records must
    // sort first.
    std::sort(files.begin(), files.end());
    if (!files.empty()) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "Determining files to delete from ", files.size(), " files...");
        _printLogFiles(files);
    }
    const int64_t maxFiles = CLIEscapeHatch::getIniNumber(CLIConfig::MaxLogFiles, text);
    const int64_t maxTotal = CLIEscapeHatch::getIniNumber(CLIConfig::MaxTotalLogFileSize, text);
    const int64_t maxAge = CLIEscapeHatch::getIniNumber(CLIConfig::MaxLogFileAgeSec, text);
    // The clock is in microseconds, file times are in seconds. At 1000 s with a maximum age of 300
    // the bound is 700: a file from 699 goes, one from 700 stays. An age beyond the clock gives 0
    // instead of a negative bound.
    const int64_t minTime = std::max<int64_t>(0, QBGetTimeUsec() / 1000000 - maxAge);

    // Newest first: the first file that breaks a limit and every older one go.
    size_t survivors = 0;
    // The sum holds kept files only. With a limit of 100 and sizes 60, 50, 10 from the newest, 60
    // stays, 110 breaks the limit, and the 10 goes too although it would fit.
    int64_t sum = 0;
    for (size_t i = files.size(); i-- > 0;) {
        const FileRecord& record = files[i];
        // Indexes 0 to i are this file and the older ones; with five files and a maximum of two,
        // the walk stops at i = 2 and three go.
        const size_t remaining = i + 1;
        if (static_cast<int64_t>(survivors) >= maxFiles) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Max files ", maxFiles, " exceeded; deleting the remaining ",
                  remaining, " files");
        } else if (record.time < minTime) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Min epoch time ", minTime, ", max file age ", maxAge,
                  "s exceeded; deleting the remaining ", remaining, " files");
        } else if (sum + record.size > maxTotal) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Max total file size ", maxTotal, " exceeded; deleting the remaining ",
                  remaining, " files");
        } else {
            sum += record.size;
            ++survivors;
            continue;
        }
        for (size_t j = 0; j < remaining; ++j) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Deleting file '", files[j].path, "'");
            QBFileDelete(files[j].path);
        }
        return;
    }
    QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, "No files to delete");
}

void CLILogUploader::_printLogFiles(const FileList& files) {
    for (size_t i = 0; i < files.size(); ++i) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, TRACE, i, ") File age ", files[i].time, ", File path ", files[i].path,
              ", File size ", files[i].size);
    }
}
