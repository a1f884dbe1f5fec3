// The guard of the two operations that name a local path (a download target and a file to
// delete). The service acts with its own rights, so a caller must show that it can write at the
// path: the first call gets a random token, and the operation goes ahead once a repeated call
// finds exactly that token in the file at the path. The logged-on user must also be able to
// write the target directory, or the file to delete, when no challenge is asked for. The token
// file lies in a folder the caller controls: it is opened once, through that folder, and only
// when it is a regular file at the name itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformFs.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileName.h"
#include "QBLog.h"
#include "QBProcessToken.h"
#include "QBString.h"

namespace {

// The account name with every character replaced by "*".
std::string maskedUserName() {
    std::string user;
    std::string domain;
    QBGetCurrentUserName(user, domain);
    return std::string(user.size(), '*');
}

// The token file at the path, looked at once: opened through its folder (no link at the name or
// in place of a folder on the way, a regular file only, never waiting on a FIFO), then sized and
// read on that descriptor. False when there is no such file; else its size, and its bytes when
// the size is the expected one.
bool readTokenFile(const std::string& path, size_t expected, int64_t& size, std::string& content) {
    PlatformDirHandle folder;
    if (path.empty() || !PlatformPathFits(path) || folder.openParentOf(path) != 0) {
        return false;
    }
    const int fd = folder.openRegularFile(folder.name(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    const bool found = ::fstat(fd, &status) == 0;
    size = found ? static_cast<int64_t>(status.st_size) : 0;
    if (found && size == static_cast<int64_t>(expected)) {
        content.resize(expected);
        // A file cut meanwhile reads short: what was read does not match.
        content.resize(PlatformFdReadAll(fd, content.data(), expected));
    }
    ::close(fd);
    return found;
}

}  // namespace

bool CLIAPIRequest::validateUnsafeOperation(std::string& challengeToken,
                                            std::shared_ptr<CLIFileAttributes>& record,
                                            const std::string& path, UnsafeOperation operation,
                                            bool severalUrls, std::string& error) {
    challengeToken.clear();
    if (path.empty() || !record) {
        return false;
    }
    const std::string cid = QBToString(static_cast<long long>(record->calc64(QBFileAttributes::CID)));
    bool challenge = record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM) ||
                     m_globalData.getCustomerBool(CHALLENGE_ENABLED_KEY, cid) || !isExemptUserAgent();
    if (!record->getString(QBFileAttributes::CHECK_TOKEN).empty()) {
        return _verifyChallengeToken(record, path, operation, challenge, error);
    }

    const std::string url = record->getString(QBFileAttributes::URL);
    std::string checkPath = path;
    if (operation == UNSAFE_DELETE) {
        if (challenge) {
            if (record->test(QBFileAttributes::DISABLE_CHALLENGE_RESPONSE)) {
                QBLOG(CLI_API_REQUEST, INFO, "Challenge response disabled when deleting: ", path);
                challenge = false;
            }
        } else if (QBFileExists(path) && !QBFileCanWrite(path)) {
            QBLOG(CLI_API_REQUEST, INFO, "User '", maskedUserName(),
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
        if (record->test(QBFileAttributes::VALID_PATH) ||
            !record->getString(QBFileAttributes::PATH).empty()) {
            QBLOG(CLI_API_REQUEST, INFO, "Already validated '", url, "', for path '", path,
                  "', not validating.");
            return false;
        }
        const std::string directory = severalUrls ? path : QBDirTrimLast(path);
        if (!QBDirExists(directory)) {
            error = "Target directory doesn't exist.";
            QBLOG(CLI_API_REQUEST, INFO, "Target directory doesn't exist: ", directory);
            return true;
        }
        if ((record->test(QBFileAttributes::USE_DOT_PART) || !challenge) && !QBFileCanWrite(directory)) {
            QBLOG(CLI_API_REQUEST, INFO, "Permission denied, directory '", directory, "' not using .part");
            if (!challenge) {
                error = "Permission denied, directory.";
                QBLOG(CLI_API_REQUEST, INFO, "Overwrite permission denied, directory.");
                return true;
            }
            record->setBool(QBFileAttributes::USE_DOT_PART, false);
        }
        // Several downloads into one directory: each gets its own file there, named after its
        // URL, which is also where its token must be written.
        if (severalUrls) {
            checkPath = (QBEndsWith(path, "/") ? path : path + "/") + QBFileNameFromUrl(url);
        }
    }
    if (challenge) {
        challengeToken = generateChallengeToken();
        // Without a token there is nothing the caller could prove: the operation is refused,
        // never let through.
        if (challengeToken.empty()) {
            error = "Permission denied. Can't create a challenge token";
            return true;
        }
        record->setString(QBFileAttributes::CHECK_TOKEN, challengeToken);
    }
    record->setString(QBFileAttributes::CHECK_PATH, checkPath);
    return false;
}

bool CLIAPIRequest::_verifyChallengeToken(std::shared_ptr<CLIFileAttributes>& record, const std::string& path,
                                          UnsafeOperation operation, bool challenge, std::string& error) {
    const std::string checkPath = record->getString(QBFileAttributes::CHECK_PATH);
    const std::string token = record->getString(QBFileAttributes::CHECK_TOKEN);
    // One attempt per token, whatever its outcome.
    record->erase(QBFileAttributes::CHECK_TOKEN);
    if (!challenge) {
        QBLOG(CLI_API_REQUEST, WARN, "Expected condition false. (", "challenge", ")");
    }
    int64_t size = 0;
    std::string content;
    if (!readTokenFile(checkPath, token.size(), size, content)) {
        QBLOG(CLI_API_REQUEST, WARN, "File '", checkPath, "' doesn't exist, can't validate token.");
        error = "Permission denied. Can't validate token (no file)";
        _markForDeletion(record);
        return true;
    }
    if (size != static_cast<int64_t>(token.size())) {
        QBLOG(CLI_API_REQUEST, WARN, "File '", checkPath, "' size ", static_cast<long long>(size),
              " doesn't match expected size ", static_cast<unsigned long long>(token.size()));
        error = "Permission denied. Can't validate token (invalid file size)";
        if (operation == UNSAFE_DOWNLOAD) {
            _markForDeletion(record);
        }
        return true;
    }
    if (!QBEqualsI(content, token)) {
        // The file is read with the service's rights: its content never goes to the log.
        QBLOG(CLI_API_REQUEST, WARN, "Token at location '", checkPath, "' does not match the expected ",
              static_cast<unsigned long long>(token.size()), " characters.");
        error = "Permission denied, Can't validate token (invalid token)";
        if (operation == UNSAFE_DOWNLOAD) {
            _markForDeletion(record);
        }
        return true;
    }
    QBLOG(CLI_API_REQUEST, INFO, "File '", path, "' contains valid token, unsafe operation authorized.");
    if (record->getString(QBFileAttributes::PATH).empty()) {
        QBFileDeleteWithoutLinks(checkPath);
    }
    record->setBool(QBFileAttributes::VALID_PATH, true);
    return false;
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
