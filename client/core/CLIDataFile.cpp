#include "CLIDataFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "PlatformFs.h"
#include "QBSystemFileAllocate.h"
#include "QBGuards.h"
#include "QBLog.h"

CLIDataFile::CLIDataFile(const CLIFileAttributes& record)
    : m_path(record.getString(QBFileAttributes::PATH)),
      m_owner(CLIActAsOwner::Who::ownerOf(record)),
      m_deleteAs(CLIActAsOwner::Who::deleterOf(record)),
      m_cachePath(record.getGlobalData().getString(CLIGlobalData::CACHE_PATH)),
      m_pin(record.getString(QBFileAttributes::DATA_FILE_ID)),
      m_inPlace(writesInPlace(record)) {}

bool CLIDataFile::callerPath() const {
    return CLIActAsOwner::isCallerPath(m_cachePath, m_path);
}

namespace {

// "device:inode:owner:birth" of a file, made on the stack: the finished look of every poll
// compares it.
class PinText {
public:
    explicit PinText(const PlatformFileId& file) {
        // A file system may give a removed file's inode number to the next file made (ext4 does
        // at once): the owner tells another account's file, the birth any other file.
        const struct stat& status = file.status();
        char* at = m_text;
        char* const end = m_text + sizeof(m_text);
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_dev)).ptr;
        *at++ = ':';
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_ino)).ptr;
        *at++ = ':';
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_uid)).ptr;
        m_threeFields = static_cast<size_t>(at - m_text);
        if (file.birth() == PlatformFileId::Birth::TIME) {
            *at++ = ':';
            *at++ = 'b';
            at = std::to_chars(at, end, static_cast<long long>(file.birthSeconds())).ptr;
            *at++ = '.';
            at = std::to_chars(at, end, static_cast<unsigned long>(file.birthNanoseconds())).ptr;
        } else if (file.birth() == PlatformFileId::Birth::GENERATION) {
            *at++ = ':';
            *at++ = 'g';
            at = std::to_chars(at, end, static_cast<unsigned long long>(file.generation())).ptr;
        }
        m_length = static_cast<size_t>(at - m_text);
    }
    std::string_view view() const { return {m_text, m_length}; }

    // Whether the pin names this file: the whole text, or for a pin kept before births were kept,
    // its three fields. A pin with a birth never matches a file whose birth is unknown here.
    bool matches(std::string_view pin) const {
        return pin == view() || pin == std::string_view(m_text, m_threeFields);
    }

private:
    // Four 64-bit numbers (one signed), three colons, the tag, the point and the nanoseconds.
    char m_text[4 * 20 + 3 + 2 + 10];
    size_t m_threeFields = 0;
    size_t m_length = 0;
};

}  // namespace

std::string CLIDataFile::_pinText(const PlatformFileId& file) {
    return std::string(PinText(file).view());
}

bool CLIDataFile::isOwn(const PlatformFileId& id, const struct stat* folder) const {
    return _isOwn(m_pin, m_owner, id, folder);
}

bool CLIDataFile::isOwnFile(const CLIFileAttributes& record, const PlatformFileId& file) {
    // The owner counts only for a record without a pin (kept from before identities were kept).
    const std::string pin = record.getString(QBFileAttributes::DATA_FILE_ID);
    return _isOwn(pin, pin.empty() ? CLIActAsOwner::Who::ownerOf(record) : CLIActAsOwner::Who{}, file, nullptr);
}

bool CLIDataFile::_isOwn(const std::string& pin, const CLIActAsOwner::Who& owner, const PlatformFileId& id,
                         const struct stat* folder) {
    const struct stat& file = id.status();
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1) {
        return false;
    }
    if (!pin.empty()) {
        return PinText(id).matches(pin);
    }
    // Kept from before identities were kept: the owner's, or where only root could have put it.
    if (folder != nullptr && folder->st_uid == 0 && (folder->st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    PlatformAccountCache::Account account;
    const uid_t uid =
        CLIActAsOwner::lookup(owner, account) == CLIActAsOwner::Known::YES ? account.identity.uid : 0;
    return file.st_uid == uid;
}

CLIDataFile::AtPath CLIDataFile::lookAtPath() const {
    if (m_path.empty()) {
        return AtPath::NOTHING;
    }
    AtPath found = AtPath::UNREACHABLE;
    const bool looked = CLIActAsOwner::inFolderOf(m_owner, m_path, m_cachePath, [&](const PlatformDirHandle& folder) {
        PlatformFileId entry;
        if (folder.fileIdEntry(folder.name(), entry) != 0) {
            return false;
        }
        found = isOwn(entry, &folder.status()) ? AtPath::OWN : AtPath::OTHER;
        return true;
    });
    return looked ? found : (errno == ENOENT ? AtPath::NOTHING : AtPath::UNREACHABLE);
}

bool CLIDataFile::remove() const {
    if (m_path.empty()) {
        return true;
    }
    if (m_inPlace) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Keeping '", m_path,
              "': the download was written in place into the caller's own file, which stays.");
        return true;
    }
    // The folder may be a user's: the deletion never follows a link swapped in for it, and is made
    // with the rights of the account that asked for it (deleteFile), else of the owner.
    enum class Found { ITS_OWN, OTHER } found = Found::OTHER;
    const bool looked = CLIActAsOwner::inFolderOf(
        m_deleteAs.name.empty() ? m_owner : m_deleteAs, m_path, m_cachePath, [&](const PlatformDirHandle& folder) {
            PlatformFileId entry;
            if (folder.fileIdEntry(folder.name(), entry) != 0) {
                return false;
            }
            if (!isOwn(entry, &folder.status())) {
                return true;
            }
            found = Found::ITS_OWN;
            return folder.removeEntry(folder.name()) == 0 || errno == ENOENT;
        });
    if (!looked) {
        const int code = errno;
        if (code == ENOENT) {
            return true;
        }
        QBLOG(QB_JSON_DICTIONARY, WARN, found == Found::ITS_OWN ? "Unable to delete '" : "Not deleting '", m_path,
              "': ",
              code == ELOOP ? "a folder on its way is a link that a user may have put there"
                            : std::strerror(code));
        return false;
    }
    if (found != Found::ITS_OWN) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not deleting '", m_path,
              "': what stands there is not the download's own file, and it stays as it is.");
        return false;
    }
    return true;
}

bool CLIDataFile::setLength(int64_t length) const {
    if (m_path.empty()) {
        errno = ENOENT;
        return false;
    }
    int fd = -1;
    CLIActAsOwner::inFolderOf(m_owner, m_path, m_cachePath, [&](const PlatformDirHandle& folder) {
        fd = folder.openRegularFile(folder.name(), O_WRONLY);
        return fd >= 0;
    });
    if (fd < 0) {
        return false;
    }
    PlatformFileId file;
    int code = 0;
    if (PlatformFileId::ofDescriptor(fd, file) != 0) {
        code = errno;
    } else if (!isOwn(file)) {
        code = EEXIST;  // another file holds the name
    } else if (QBFileAllocate(fd, m_path, length)) {
        ::close(fd);
        return true;
    } else {
        code = errno;
    }
    ::close(fd);
    errno = code;
    return false;
}

bool CLIDataFile::moveTo(const std::string& target) const {
    const size_t slash = target.find_last_of('/');
    const std::string targetName = slash == std::string::npos ? target : target.substr(slash + 1);
    const size_t ours = m_path.find_last_of('/');
    // One folder handle holds one folder: a move to another folder would have to reach it by its
    // path.
    if (targetName.empty() || ours == std::string::npos || slash == std::string::npos ||
        m_path.compare(0, ours, target, 0, slash) != 0 || ours != slash) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not moving '", m_path, "' to '", target,
              "': a move between two folders is not made.");
        errno = EINVAL;
        return false;
    }
    int code = 0;
    const bool reached = CLIActAsOwner::inFolderOf(m_owner, m_path, m_cachePath, [&](const PlatformDirHandle& folder) {
        PlatformFileId entry;
        if (folder.fileIdEntry(folder.name(), entry) != 0) {
            return false;
        }
        if (!isOwn(entry, &folder.status())) {
            code = EPERM;
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not moving '", m_path, "' to '", target,
                  "': what stands there is not the download's own file.");
        } else if (folder.renameEntryNoReplace(folder.name(), targetName) != 0) {
            code = errno;
        }
        return true;
    });
    if (!reached) {
        code = errno;
    }
    if (code == 0) {
        return true;
    }
    QBLOG(QB_JSON_DICTIONARY, WARN, "Couldn't move '", m_path, "' to '", target, "': ",
          code == EEXIST ? "something stands at that name already, and it is not replaced"
                         : std::strerror(code));
    errno = code;
    return false;
}

bool CLIDataFile::moveIntoPlace(CLIFileAttributes& record, const std::string& target) {
    QBScopedLock lock(record);
    if (!CLIDataFile(record).moveTo(target)) {
        return false;
    }
    record.setString(QBFileAttributes::PATH, target);
    return true;
}

void CLIDataFile::pin(CLIFileAttributes& record, const PlatformFileId& file) {
    record.setString(QBFileAttributes::DATA_FILE_ID, _pinText(file));
}

void CLIDataFile::unpin(CLIFileAttributes& record) {
    record.erase(QBFileAttributes::DATA_FILE_ID);
}

bool CLIDataFile::isPinned(const CLIFileAttributes& record) {
    return !record.getString(QBFileAttributes::DATA_FILE_ID).empty();
}

bool CLIDataFile::writesInPlace(const CLIFileAttributes& record) {
    // Only the validation of a proved path ever turns the flag off: a download into the cache
    // never has it, and one under a ".part" name has it on until its move into place drops it.
    return record.getData().contains(QBFileAttributes::USE_DOT_PART) &&
           !record.test(QBFileAttributes::USE_DOT_PART);
}
