#include "CLIDataFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPathLookCache.h"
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

// The account a look at the path is made as, to keep it for: the service's own for a path in the
// cache (whoever asks), the calling account for a path a caller named. None for the engine's own
// looks at a caller's path (made each time, as the owner), nor for a caller whose account is
// unknown (it looks at no path).
std::optional<uid_t> dataFileLookingAccount(const std::string& cachePath, const std::string& path) {
    if (!CLIActAsOwner::isCallerPath(cachePath, path)) {
        static const uid_t service = ::geteuid();  // a call to the kernel: asked once
        return service;
    }
    const CLICaller* caller = CLICaller::current();
    if (caller == nullptr || !caller->known()) {
        return std::nullopt;
    }
    return caller->uid();
}

// "device:inode:owner[:b<seconds>.<nanoseconds>][:g<generation>]" of a file, made on the stack:
// the finished look of every poll compares it.
class PinText {
public:
    explicit PinText(const PlatformFileId& file) {
        // A file system may give a removed file's inode number to the next file made (ext4 does
        // at once): the owner tells another account's file, the birth time and the generation any
        // other file (the birth time alone not one made within the same clock tick).
        const struct stat& status = file.status();
        char* at = m_text;
        char* const end = m_text + sizeof(m_text);
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_dev)).ptr;
        *at++ = ':';
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_ino)).ptr;
        *at++ = ':';
        at = std::to_chars(at, end, static_cast<unsigned long long>(status.st_uid)).ptr;
        m_threeFields = static_cast<size_t>(at - m_text);
        if (file.hasBirthTime()) {
            char* const field = at;
            *at++ = ':';
            *at++ = 'b';
            at = std::to_chars(at, end, static_cast<long long>(file.birthSeconds())).ptr;
            *at++ = '.';
            at = std::to_chars(at, end, static_cast<unsigned long>(file.birthNanoseconds())).ptr;
            m_birthTime = std::string_view(field + 1, static_cast<size_t>(at - field - 1));
        }
        if (file.hasGeneration()) {
            char* const field = at;
            *at++ = ':';
            *at++ = 'g';
            at = std::to_chars(at, end, static_cast<unsigned long long>(file.generation())).ptr;
            m_generation = std::string_view(field + 1, static_cast<size_t>(at - field - 1));
        }
        m_length = static_cast<size_t>(at - m_text);
    }
    PinText(const PinText&) = delete;  // the fields' views point into the text
    PinText& operator=(const PinText&) = delete;
    std::string_view view() const { return {m_text, m_length}; }

    // How the pin names this file. Its three fields must be this file's; each birth field the pin
    // holds ("b..." or "g...") must be this file's too, and one this look did not get (a
    // generation that the account looking may not read) leaves it undecided. A pin that holds
    // fewer fields than this look got (one kept by an earlier version: the three fields alone, or
    // the birth time alone) names the file on the fields it holds, and is incomplete.
    CLIDataFile::Identity match(std::string_view pin, bool* incomplete) const {
        const std::string_view three(m_text, m_threeFields);
        if (pin.substr(0, three.size()) != three || (pin.size() > three.size() && pin[three.size()] != ':')) {
            return CLIDataFile::Identity::OTHER;
        }
        bool birthTime = false;
        bool generation = false;
        bool undecided = false;
        std::string_view rest = pin.substr(three.size());
        while (!rest.empty()) {
            rest.remove_prefix(1);  // the colon
            const size_t colon = rest.find(':');
            const std::string_view field = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
            const bool isBirthTime = !field.empty() && field[0] == 'b';
            const bool isGeneration = !field.empty() && field[0] == 'g';
            bool& seen = isBirthTime ? birthTime : generation;
            if ((!isBirthTime && !isGeneration) || seen) {
                return CLIDataFile::Identity::OTHER;  // not a pin this version wrote
            }
            seen = true;
            const std::string_view ours = isBirthTime ? m_birthTime : m_generation;
            if (ours.empty()) {
                undecided = true;
            } else if (field != ours) {
                return CLIDataFile::Identity::OTHER;
            }
        }
        if (undecided) {
            return CLIDataFile::Identity::UNDECIDED;
        }
        if (incomplete != nullptr) {
            *incomplete = (!birthTime && !m_birthTime.empty()) || (!generation && !m_generation.empty());
        }
        return CLIDataFile::Identity::OWN;
    }

private:
    // Four 64-bit numbers (one signed), a 64-bit generation, four colons, two tags, the point and
    // the nanoseconds.
    char m_text[5 * 20 + 4 + 2 + 1 + 10];
    size_t m_threeFields = 0;
    size_t m_length = 0;
    std::string_view m_birthTime;   // "b<seconds>.<nanoseconds>", when known
    std::string_view m_generation;  // "g<generation>", when known
};

}  // namespace

std::string CLIDataFile::_pinText(const PlatformFileId& file) {
    return std::string(PinText(file).view());
}

bool CLIDataFile::isOwn(const PlatformFileId& id, const struct stat* folder) const {
    return _identify(m_pin, m_owner, id, folder, nullptr) == Identity::OWN;
}

bool CLIDataFile::isPinnedWithAnyNames(const PlatformFileId& file) const {
    return !m_pin.empty() && S_ISREG(file.status().st_mode) &&
           PinText(file).match(m_pin, nullptr) == Identity::OWN;
}

bool CLIDataFile::isOwnFile(const CLIFileAttributes& record, const PlatformFileId& file) {
    return identify(record, file) == Identity::OWN;
}

CLIDataFile::Identity CLIDataFile::identify(const CLIFileAttributes& record, const PlatformFileId& file) {
    // The owner counts only for a record without a pin (kept from before identities were kept).
    const std::string pin = record.getString(QBFileAttributes::DATA_FILE_ID);
    return _identify(pin, pin.empty() ? CLIActAsOwner::Who::ownerOf(record) : CLIActAsOwner::Who{}, file, nullptr,
                     nullptr);
}

bool CLIDataFile::completePin(CLIFileAttributes& record, const PlatformFileId& file) {
    QBScopedLock lock(record);
    const std::string pin = record.getString(QBFileAttributes::DATA_FILE_ID);
    bool incomplete = false;
    if (pin.empty() ||
        _identify(pin, CLIActAsOwner::Who{}, file, nullptr, &incomplete) !=
            Identity::OWN ||
        !incomplete) {
        return false;
    }
    const std::string whole = _pinText(file);
    QBLOG(QB_JSON_DICTIONARY, INFO, "The data file '", record.getString(QBFileAttributes::PATH), "' of '",
          record.getString(QBFileAttributes::URL), "' was pinned as '", pin,
          "' by an earlier version: now as '", whole, "'.");
    record.setString(QBFileAttributes::DATA_FILE_ID, whole);
    return true;
}

CLIDataFile::Identity CLIDataFile::_identify(const std::string& pin, const CLIActAsOwner::Who& owner,
                                             const PlatformFileId& id, const struct stat* folder,
                                             bool* incomplete) {
    const struct stat& file = id.status();
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1) {
        return Identity::OTHER;
    }
    if (!pin.empty()) {
        return PinText(id).match(pin, incomplete);
    }
    // Kept from before identities were kept: the owner's, or where only root could have put it.
    if (folder != nullptr && folder->st_uid == 0 && (folder->st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return Identity::OWN;
    }
    PlatformAccountCache::Account account;
    const uid_t uid =
        CLIActAsOwner::lookup(owner, account) == CLIActAsOwner::Known::YES ? account.identity.uid : 0;
    return file.st_uid == uid ? Identity::OWN : Identity::OTHER;
}

CLIDataFile::Look CLIDataFile::lookAt(PlatformFileId& entry, struct stat* folderStatus,
                                      bool lengthToo) const {
    if (m_path.empty()) {
        return Look::NOTHING;
    }
    const std::optional<uid_t> account = dataFileLookingAccount(m_cachePath, m_path);
    CLIPathLookCache& kept = CLIPathLookCache::process();
    CLIPathLookCache::Look look;
    if (!account || !kept.find(*account, m_path, look, lengthToo)) {
        const bool looked =
            CLIActAsOwner::inFolderOf(m_owner, m_path, m_cachePath, [&](const PlatformDirHandle& folder) {
                if (account) {
                    return kept.lookAndKeep(*account, m_path, folder, look) == 0;
                }
                look.folder = folder.status();
                look.found = folder.fileIdEntry(folder.name(), look.entry) == 0;
                return look.found || errno == ENOENT;
            });
        if (!looked) {
            // A folder on the way missing is what the account sees for itself; anything else
            // (a folder it may not enter, a link on the way) leaves it unreachable.
            return errno == ENOENT || errno == ENOTDIR ? Look::NOTHING : Look::UNREACHABLE;
        }
    }
    if (!look.found) {
        return Look::NOTHING;
    }
    entry = look.entry;
    if (folderStatus != nullptr) {
        *folderStatus = look.folder;
    }
    return Look::FOUND;
}

bool CLIDataFile::keptLookOfAnyAccount(PlatformFileId& entry, bool lengthToo) const {
    CLIPathLookCache::Look look;
    if (m_path.empty() || !CLIPathLookCache::process().findAny(m_path, look, lengthToo)) {
        return false;
    }
    entry = look.entry;
    return true;
}

bool CLIDataFile::isGone() const {
    PlatformFileId entry;
    switch (lookAt(entry, nullptr, false)) {
        case Look::NOTHING:
            return true;
        case Look::UNREACHABLE:
            return false;
        case Look::FOUND:
            break;
    }
    const mode_t mode = entry.status().st_mode;
    return !S_ISREG(mode) && !S_ISLNK(mode);
}

CLIDataFile::AtPath CLIDataFile::lookAtPath() const {
    PlatformFileId entry;
    struct stat folder {};
    switch (lookAt(entry, &folder, false)) {
        case Look::NOTHING:
            return AtPath::NOTHING;
        case Look::UNREACHABLE:
            return AtPath::UNREACHABLE;
        case Look::FOUND:
            break;
    }
    switch (_identify(m_pin, m_owner, entry, &folder, nullptr)) {
        case Identity::OWN:
            return AtPath::OWN;
        case Identity::OTHER:
            return AtPath::OTHER;
        case Identity::UNDECIDED:
            break;
    }
    return AtPath::UNREACHABLE;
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
