// The guard of the two operations that name a local path (a download target and a file to
// delete). The service runs as root and acts for the account that called (CLICaller), with that
// account's rights: a caller whose account the kernel did not tell acts on no path. A caller must
// also show that it can write at the path: the first call gets a random token, and the operation
// goes ahead once a repeated call finds exactly that token in the file at the path. Every look of
// the guard (the folder, the name, the right to write) is made with the caller's rights, so that
// nobody learns through it what lies in a folder they cannot enter; a folder the caller cannot
// reach is answered like one that is not there. A download without a challenge may only make a
// new file (an existing one at the name needs the challenge). A download into a folder where the
// caller may make no name is written in place, into the file that held the token. The token file
// lies in a folder the caller controls: it is opened once, through that folder, and only when it
// is a regular file of one name at the name itself. A path in the service's own folders is never
// a caller's. A path longer than the file functions take is refused at the first call, with the
// limit in the answer. The account that proves a download's path becomes its owner: what the
// engine does there later is done with that account's rights.
//
// A challenge is the asking account's own (CLIPathChecks): only a later call of that account
// answers it, and for a download only a call that names the same path (one that names another
// asks anew). The token counts only in a file that account may write. Another account's call gets
// a challenge of its own, for its own path, beside the first; the first account to prove its path
// has the download placed there and owns it, and the other accounts' pending checks are void then.
// A check kept by an earlier version, which names no account, answers nobody.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLIPlacedDownload.h"
#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformFs.h"
#include "PlatformWriteAccess.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileName.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBLogFileWriter.h"
#include "QBString.h"

namespace {

// The calling account's name with every character replaced by "*".
std::string maskedCallerName() {
    const CLICaller* caller = CLICaller::current();
    return std::string(caller != nullptr ? caller->accountName().size() : 0, '*');
}

// Whether the calling thread's account may write the entry (a folder: write and search in it),
// as the kernel would decide an open of it: with the thread's file-system identity
// (PlatformWriteAccess), which also catches a read-only file system. The entry itself is never
// followed.
bool mayWriteEntry(const PlatformDirHandle& folder, const std::string& name, bool isFolder) {
    return PlatformWriteAccess::mayWrite(folder.fd(), name, isFolder);
}

// The path without the slashes that end it ("/" stays).
std::string withoutEndSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

enum class TokenFile { NONE, NOT_WRITABLE, FOUND };

// The token file at the path, looked at once with the caller's rights: opened through its folder
// (no link at the name or in place of a folder on the way, a regular file of one name only, never
// waiting on a FIFO), then sized and read on that descriptor. NONE when there is no such file;
// NOT_WRITABLE when the caller may not write it (asked of the kernel on the opened folder, in the
// caller's identity, of the very file that was opened); else FOUND with its size, and its bytes
// when the size is the expected one.
TokenFile readTokenFile(const CLIFileAttributes& record, const std::string& path, size_t expected,
                        int64_t& size, std::string& content) {
    if (path.empty() || !PlatformPathFits(path)) {
        return TokenFile::NONE;
    }
    int fd = -1;
    bool writable = false;
    CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        fd = folder.openRegularFile(folder.name(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        struct stat opened {};
        struct stat named {};
        writable = mayWriteEntry(folder, folder.name(), false) && ::fstat(fd, &opened) == 0 &&
                   folder.statEntry(folder.name(), &named) == 0 && named.st_dev == opened.st_dev &&
                   named.st_ino == opened.st_ino;
        return true;
    });
    if (fd < 0) {
        return TokenFile::NONE;
    }
    struct stat status {};
    const bool found = ::fstat(fd, &status) == 0;
    size = found ? static_cast<int64_t>(status.st_size) : 0;
    if (found && writable && size == static_cast<int64_t>(expected)) {
        content.resize(expected);
        // A file cut meanwhile reads short: what was read does not match.
        content.resize(PlatformFdReadAll(fd, content.data(), expected));
    }
    ::close(fd);
    return !found ? TokenFile::NONE : (writable ? TokenFile::FOUND : TokenFile::NOT_WRITABLE);
}

// Whether anything stands at the path (a file, a folder, a link, also one that points nowhere),
// looked at with the caller's rights. A name that cannot be looked at through its folder (a folder
// on the way that a user may have swapped for a link, no rights) counts as taken: only a name
// known to be free is new.
bool nameTaken(const CLIFileAttributes& record, const std::string& path) {
    bool taken = false;
    const bool opened = CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        struct stat entry {};
        taken = folder.statEntry(folder.name(), &entry) == 0 || errno != ENOENT;
        return true;
    });
    return opened ? taken : errno != ENOENT;
}

// Whether the caller may write at the path: the file there, or (isFolder) make names in the folder
// the path names.
bool callerMayWrite(const CLIFileAttributes& record, const std::string& path, bool isFolder) {
    const std::string target = isFolder ? withoutEndSlashes(path) : path;
    if (target == "/") {
        const CLIActAsOwner as(record, target);
        PlatformDirHandle root;
        return as.ok() && root.open("/") == 0 && mayWriteEntry(root, ".", true);
    }
    return CLIActAsOwner::inFolderOf(record, target, [&](const PlatformDirHandle& folder) {
        return mayWriteEntry(folder, folder.name(), isFolder);
    });
}

// Whether a regular file, a folder or anything else stands at the path, looked at with the
// caller's rights (no rights to look: nothing).
bool callerSeesEntry(const CLIFileAttributes& record, const std::string& path) {
    return CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        struct stat entry {};
        return folder.statEntry(folder.name(), &entry) == 0;
    });
}

// The device and inode of each of the service's own folders that exists. The root folder is
// never one (a setting that names it would make every path the service's).
std::vector<std::pair<dev_t, ino_t>> serviceFolderIds(const std::vector<std::string>& folders) {
    std::vector<std::pair<dev_t, ino_t>> ids;
    const PlatformFsIdentity::ProcessOwn own;
    struct stat root {};
    const bool rootKnown = ::stat("/", &root) == 0;
    for (const std::string& path : folders) {
        struct stat status {};
        if (!path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            !(rootKnown && status.st_dev == root.st_dev && status.st_ino == root.st_ino)) {
            ids.emplace_back(status.st_dev, status.st_ino);
        }
    }
    return ids;
}

// Whether the open folder, or a folder above it, is one of those: the walk goes up through ".."
// until the root (whose ".." is itself).
bool folderIsOrLiesBelow(const PlatformDirHandle& folder, const std::vector<std::pair<dev_t, ino_t>>& ids) {
    int current = ::openat(folder.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
        struct stat status {};
        if (::fstat(current, &status) != 0) {
            break;
        }
        for (const auto& id : ids) {
            if (id.first == status.st_dev && id.second == status.st_ino) {
                ::close(current);
                return true;
            }
        }
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        const bool top = parent < 0 || (::fstat(parent, &above) == 0 && above.st_dev == status.st_dev &&
                                         above.st_ino == status.st_ino);
        ::close(current);
        current = parent;
        if (top) {
            break;
        }
    }
    if (current >= 0) {
        ::close(current);
    }
    return false;
}

// The answer to a path longer than limit UTF-16 units ("" when it fits). The units are bytes for
// ASCII and never more than the bytes, so the answer's "bytes" holds. A path that is no valid
// UTF-8 has no length here: the later checks refuse it.
std::string tooLong(const std::string& path, size_t limit) {
    const size_t units = PlatformUtf16Length(path);
    if (units == SIZE_MAX || units <= limit) {
        return std::string();
    }
    return "Path too long (over " + std::to_string(limit) + " bytes).";
}

}  // namespace

// A file to delete as long as the file functions take, a download target with its ".part" name.
static_assert(CLIAPIRequest::MAX_DELETE_PATH_UNITS == kPlatformPathUnits - 1, "the file functions' limit");
static_assert(CLIAPIRequest::MAX_DOWNLOAD_PATH_UNITS + sizeof ".part" - 1 ==
                  CLIAPIRequest::MAX_DELETE_PATH_UNITS,
              "room for the .part name");

bool CLIAPIRequest::validateUnsafeOperation(std::string& challengeToken,
                                            std::shared_ptr<CLIFileAttributes>& record,
                                            const std::string& path, UnsafeOperation operation,
                                            bool severalUrls, std::string& error) {
    challengeToken.clear();
    if (path.empty() || !record) {
        return false;
    }
    // Every act and look below is made with the caller's rights, and only for a caller known.
    const std::string account = _callerAccount(error);
    if (account.empty()) {
        QBLOG(CLI_API_REQUEST, WARN, "Not acting on '", path, "' for ", getCaller().describe(), ": ", error);
        return true;
    }
    const CLICaller::Scope acting(getCaller());
    const std::string cid = QBToString(static_cast<long long>(record->calc64(QBFileAttributes::CID)));
    bool challenge = record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM) ||
                     m_globalData.getCustomerBool(CHALLENGE_ENABLED_KEY, cid) || !isExemptUserAgent();
    _voidUnownedCheck(*record);
    // A download asked for meanwhile ends a deletion that waits for its check: the check is void,
    // and the download's path is decided below.
    if (operation == UNSAFE_DOWNLOAD && CLIPathChecks::anyPending(*record, true)) {
        m_files.voidDeleteCheck(*record);
    }
    // The caller's own pending check, when this call answers it.
    bool answered = false;
    const bool refused = _verifyChallengeToken(record, path, operation, challenge, error, answered);
    if (answered) {
        return refused;
    }

    const std::string url = record->getString(QBFileAttributes::URL);
    std::string checkPath = path;
    if (operation == UNSAFE_DELETE) {
        error = tooLong(path, MAX_DELETE_PATH_UNITS);
        if (!error.empty()) {
            QBLOG(CLI_API_REQUEST, INFO, "Not deleting '", path, "': ", error);
            return true;
        }
        if (challenge) {
            if (record->test(QBFileAttributes::DISABLE_CHALLENGE_RESPONSE)) {
                QBLOG(CLI_API_REQUEST, INFO, "Challenge response disabled when deleting: ", path);
                challenge = false;
            }
        } else if (callerSeesEntry(*record, path) && !callerMayWrite(*record, path, false)) {
            QBLOG(CLI_API_REQUEST, INFO, "User '", maskedCallerName(),
                  "' doesn't have permission to delete: ", path);
            error = "Permission denied.";
            return true;
        }
    } else {
        if (challenge && isExemptUserAgent() && CLIConfig::EnableLegacyChallengeResponse.test(m_config) &&
            _isLegacyExemptHost(url)) {
            QBLOG(CLI_API_REQUEST, INFO, "Disabling challenge response for cid: ", m_unmappedCustomerId,
                  ", url: ", url);
            record->setBool(QBFileAttributes::DISABLE_CHALLENGE_RESPONSE, true);
            challenge = false;
        }
        if (CLIEngineQueue::needsPathProof(*record)) {
            // The download's own file holds the user's edit: it is written over only once the
            // caller proves the path again, whoever the caller is.
            QBLOG(
                CLI_API_REQUEST, INFO, "The file '", path, "' of '", url,
                "' was changed since it was finished: asking for the challenge before it is fetched again.");
            return _askChallenge(challengeToken, *record, path, path, UNSAFE_DOWNLOAD, error);
        }
        if (record->test(QBFileAttributes::VALID_PATH) ||
            !record->getString(QBFileAttributes::PATH).empty()) {
            QBLOG(CLI_API_REQUEST, INFO, "Already validated '", url, "', for path '", path,
                  "', not validating.");
            return false;
        }
        const std::string directory = severalUrls ? path : QBDirTrimLast(path);
        // Several downloads into one directory: each gets its own file there, named after its
        // URL, which is also where its token must be written.
        if (severalUrls) {
            checkPath = (QBEndsWith(path, "/") ? path : path + "/") + QBFileNameFromUrl(url);
        }
        // A path the file functions cannot take could never be proved nor written: refused now,
        // not with a challenge that cannot be passed.
        error = tooLong(checkPath, MAX_DOWNLOAD_PATH_UNITS);
        if (!error.empty()) {
            QBLOG(CLI_API_REQUEST, INFO, "Not downloading '", url, "' to '", checkPath, "': ", error);
            return true;
        }
        if (!_folderThere(*record, directory)) {
            error = "Target directory doesn't exist.";
            QBLOG(CLI_API_REQUEST, INFO, "Target directory doesn't exist: ", directory);
            return true;
        }
        if (_inServiceFolder(*record, checkPath)) {
            error = "Permission denied, the service's own folder.";
            QBLOG(CLI_API_REQUEST, WARN, "Not downloading '", url, "' to '", checkPath,
                  "': it lies in a folder of the service's own.");
            return true;
        }
        // What spares a caller the challenge (its User-Agent) proves nothing about a file that
        // exists: the download would end by putting its bytes in that file's place.
        if (!challenge && nameTaken(*record, checkPath)) {
            QBLOG(CLI_API_REQUEST, INFO, "'", checkPath, "' exists, asking for the challenge before '", url,
                  "' takes its place.");
            record->erase(QBFileAttributes::DISABLE_CHALLENGE_RESPONSE);
            challenge = true;
        }
        if ((record->test(QBFileAttributes::USE_DOT_PART) || !challenge) &&
            !callerMayWrite(*record, directory, true)) {
            QBLOG(CLI_API_REQUEST, INFO, "Permission denied, directory '", directory, "' not using .part");
            if (!challenge) {
                error = "Permission denied, directory.";
                QBLOG(CLI_API_REQUEST, INFO, "Overwrite permission denied, directory.");
                return true;
            }
            record->setBool(QBFileAttributes::USE_DOT_PART, false);
        }
    }
    if (challenge) {
        return _askChallenge(challengeToken, *record, path, checkPath, operation, error);
    }
    // A deletion without a check leaves nothing behind that could later be taken for a path to
    // download to.
    if (operation == UNSAFE_DOWNLOAD) {
        QBScopedLock lock(*record);
        record->erase(QBFileAttributes::CHECK_FOR_DELETE);
        record->setString(QBFileAttributes::CHECK_PATH, checkPath);
        // Authorized without a token: the caller is the account whose path it is, and the checks
        // other accounts still had pending are void.
        _voidOtherChecks(*record);
        CLIActAsOwner::setOwner(*record, getCaller());
    }
    return false;
}

const CLICaller& CLIAPIRequest::getCaller() {
    if (!m_caller) {
        m_caller = m_callerSource ? m_callerSource() : CLICaller();
    }
    return *m_caller;
}

std::string CLIAPIRequest::_callerAccount(std::string& error) {
    const std::string account = getCaller().accountName();
    if (account.empty()) {
        error = "Permission denied. The calling account is not known.";
    }
    return account;
}

bool CLIAPIRequest::_folderThere(const CLIFileAttributes& record, const std::string& directory) const {
    const std::string folder = withoutEndSlashes(directory);
    const CLIActAsOwner as(record, folder);
    PlatformDirHandle handle;
    return as.ok() && handle.open(folder) == 0;
}

bool CLIAPIRequest::_inServiceFolder(const CLIFileAttributes& record, const std::string& path) const {
    std::vector<std::string> folders = {m_globalData.getString(CLIGlobalData::INSTALL_PATH),
                                        m_globalData.getString(CLIGlobalData::CACHE_PATH)};
    if (const std::shared_ptr<QBLog::FileWriter> log = QBLog::getFileWriter()) {
        folders.push_back(QBDirTrimLast(log->getPath()));
    }
    const std::vector<std::pair<dev_t, ino_t>> ids = serviceFolderIds(folders);
    return !ids.empty() && CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        return folderIsOrLiesBelow(folder, ids);
    });
}

bool CLIAPIRequest::_keptFromCaller(CLIFileAttributes& record) {
    return CLIPlacedDownload::keptFrom(record, _cachePath(), getCaller());
}

void CLIAPIRequest::_voidUnownedCheck(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    if (record.getString(QBFileAttributes::CHECK_TOKEN).empty()) {
        return;
    }
    QBLOG(CLI_API_REQUEST, INFO, "The check pending for '", record.getString(QBFileAttributes::URL), "' at '",
          record.getString(QBFileAttributes::CHECK_PATH),
          "' was kept without the account that asked for it: it is void, and a new one is asked.");
    record.erase(QBFileAttributes::CHECK_TOKEN);
    record.erase(QBFileAttributes::CHECK_PATH);
    record.erase(QBFileAttributes::CHECK_FOR_DELETE);
}

void CLIAPIRequest::_voidOtherChecks(CLIFileAttributes& record) {
    const size_t voided = CLIPathChecks::removeAll(record, false);
    if (voided > 0) {
        QBLOG(CLI_API_REQUEST, INFO, "'", record.getString(QBFileAttributes::URL), "' is ",
              getCaller().describe(), "'s now: the path checks of ", static_cast<unsigned long long>(voided),
              " other account(s) are void.");
    }
}

bool CLIAPIRequest::_askChallenge(std::string& challengeToken, CLIFileAttributes& record,
                                  const std::string& asked, const std::string& checkPath,
                                  UnsafeOperation operation, std::string& error) {
    // An account at its bounds is asked no further challenge (CLIAPIRequestBounds.cpp).
    const bool forDelete = operation == UNSAFE_DELETE;
    if (_beyondAccountBounds(record.getString(QBFileAttributes::URL), &record, true, forDelete, error)) {
        return true;
    }
    challengeToken = generateChallengeToken();
    // Without a token there is nothing the caller could prove: the operation is refused, never
    // let through.
    if (challengeToken.empty()) {
        error = "Permission denied. Can't create a challenge token";
        return true;
    }
    CLIPathChecks::Check check;
    check.uid = getCaller().uid();
    check.token = challengeToken;
    check.asked = asked;
    check.checkPath = checkPath;
    check.dotPart = record.test(QBFileAttributes::USE_DOT_PART);
    check.forDelete = operation == UNSAFE_DELETE;
    // The caller's earlier check goes; other accounts' stay as they are.
    CLIPathChecks::put(record, check);
    QBLOG(CLI_API_REQUEST, INFO, "Asked ", getCaller().describe(), " for the ",
          check.forDelete ? "deletion's" : "path's", " token in '", checkPath, "' for '",
          record.getString(QBFileAttributes::URL), "'.");
    return false;
}

bool CLIAPIRequest::_verifyChallengeToken(std::shared_ptr<CLIFileAttributes>& record, const std::string& path,
                                          UnsafeOperation operation, bool challenge, std::string& error,
                                          bool& answered) {
    // The whole check under the record's lock: the engine places a download (taking its path only
    // once proved) under that lock too, and must never find the token gone and the path not yet
    // proved. A failed check drops the download once the lock is let go.
    bool drop = false;
    bool refused = false;
    answered = false;
    {
        QBScopedLock lock(*record);
        const std::optional<CLIPathChecks::Check> mine = CLIPathChecks::of(*record, getCaller().uid());
        if (!mine) {
            return false;
        }
        // A deletion's check is answered by the caller's next deletion of the download; the
        // check of a path to download to only by a call that names that path again.
        answered =
            mine->forDelete == (operation == UNSAFE_DELETE) && (mine->forDelete || mine->asked == path);
        if (!answered) {
            QBLOG(CLI_API_REQUEST, INFO, "The call of ", getCaller().describe(), " for '", path,
                  "' is no answer to its check pending for '", mine->asked, "': a new one is asked.");
            return false;
        }
        refused = _checkChallengeToken(*record, *mine, operation, challenge, error, drop);
    }
    if (drop) {
        _markForDeletion(record);
    }
    return refused;
}

bool CLIAPIRequest::_checkChallengeToken(CLIFileAttributes& record, const CLIPathChecks::Check& check,
                                         UnsafeOperation operation, bool challenge, std::string& error,
                                         bool& drop) {
    const std::string& checkPath = check.checkPath;
    const std::string& token = check.token;
    // One attempt per token, whatever its outcome: a later call asks a new one.
    CLIPathChecks::remove(record, check.uid);
    if (!challenge) {
        QBLOG(CLI_API_REQUEST, WARN, "Expected condition false. (", "challenge", ")");
    }
    int64_t size = 0;
    std::string content;
    // A failed check of a path to download to drops the download that waited for it, unless
    // another account's check still waits for it too, or another account's call without a path
    // waits for it (it goes into the cache for that call then); one of a placed download's own
    // file (its path proved again) leaves the download as it is, and its file too.
    const bool placed = !record.getString(QBFileAttributes::PATH).empty();
    const bool dropOnFailure = operation == UNSAFE_DOWNLOAD && !placed &&
                               !CLIPathChecks::anyPending(record, false) &&
                               !CLIPathChecks::cacheWanted(record);
    const TokenFile found = readTokenFile(record, checkPath, token.size(), size, content);
    if (found == TokenFile::NONE) {
        QBLOG(CLI_API_REQUEST, WARN, "File '", checkPath, "' doesn't exist, can't validate token.");
        error = "Permission denied. Can't validate token (no file)";
        // A deletion whose file is gone goes ahead; one whose file the user may not read does not.
        if (dropOnFailure || (operation == UNSAFE_DELETE &&
                              CLIDataFile(record).lookAtPath() == CLIDataFile::AtPath::NOTHING)) {
            drop = true;
        }
        return true;
    }
    if (found == TokenFile::NOT_WRITABLE) {
        // A file the caller may only read proves nothing about the caller's right to the path.
        QBLOG(CLI_API_REQUEST, WARN, "File '", checkPath, "' is not one that ", getCaller().describe(),
              " may write, can't validate token.");
        error = "Permission denied. Can't validate token (file not writable)";
        if (dropOnFailure) {
            drop = true;
        }
        return true;
    }
    if (size != static_cast<int64_t>(token.size())) {
        QBLOG(CLI_API_REQUEST, WARN, "File '", checkPath, "' size ", static_cast<long long>(size),
              " doesn't match expected size ", static_cast<unsigned long long>(token.size()));
        error = "Permission denied. Can't validate token (invalid file size)";
        if (dropOnFailure) {
            drop = true;
        }
        return true;
    }
    if (!QBEqualsI(content, token)) {
        // The file's content never goes to the log.
        QBLOG(CLI_API_REQUEST, WARN, "Token at location '", checkPath, "' does not match the expected ",
              static_cast<unsigned long long>(token.size()), " characters.");
        error = "Permission denied, Can't validate token (invalid token)";
        if (dropOnFailure) {
            drop = true;
        }
        return true;
    }
    QBLOG(CLI_API_REQUEST, INFO, "File '", checkPath, "' contains valid token, unsafe operation authorized.");
    if (operation == UNSAFE_DOWNLOAD) {
        // The token file goes when the download is written under a ".part" name (it would stand
        // in the way of the move into place), removed with the caller's rights. Without one the
        // download is written into this very file, in a folder where the user may not make a
        // name: removed, it could only come back as a new name there. A file whose name the user
        // may not remove (another account's file that the user may write, in a shared sticky
        // folder) is written in place too. (What this caller's check decided about the name
        // stands, whatever other accounts' calls decided meanwhile for their own paths.)
        if (!placed) {
            record.setBool(QBFileAttributes::USE_DOT_PART, check.dotPart);
            if (check.dotPart && !_removeTokenFile(record, checkPath)) {
                QBLOG(CLI_API_REQUEST, INFO, "The user may not remove '", checkPath,
                      "': the download is written into that file in place.");
                record.setBool(QBFileAttributes::USE_DOT_PART, false);
            }
        }
        record.setString(QBFileAttributes::CHECK_PATH, checkPath);
        // The account that proved the path owns the download from now on; the checks other
        // accounts asked for their own paths are void.
        _voidOtherChecks(record);
        CLIActAsOwner::setOwner(record, getCaller());
    }
    record.setBool(QBFileAttributes::VALID_PATH, true);
    record.erase(QBFileAttributes::PROVE_PATH_AGAIN);
    return false;
}

bool CLIAPIRequest::_removeTokenFile(const CLIFileAttributes& record, const std::string& path) {
    bool removed = false;
    const bool opened = CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
        // Anything but a refusal of the user's counts as removed.
        removed = folder.removeEntry(folder.name()) == 0 || (errno != EPERM && errno != EACCES);
        return true;
    });
    return opened ? removed : errno == ENOENT;
}

bool CLIAPIRequest::_isLegacyExemptHost(const std::string& url) const {
    if (m_unmappedCustomerId != LEGACY_EULA_CID_1 && m_unmappedCustomerId != LEGACY_EULA_CID_2) {
        return false;
    }
    const std::string host = _hostOf(url);
    if (host.empty()) {
        return false;
    }
    for (const std::string domain : {LEGACY_EXEMPT_DOMAIN_1, LEGACY_EXEMPT_DOMAIN_2}) {
        if (!domain.empty() && host == domain) {
            return true;
        }
    }
    // Subdomains only of the customer's own domain.
    const std::string own =
        m_unmappedCustomerId == LEGACY_EULA_CID_1 ? LEGACY_EXEMPT_DOMAIN_1 : LEGACY_EXEMPT_DOMAIN_2;
    return !own.empty() && QBEndsWith(host, ("." + own).c_str());
}
