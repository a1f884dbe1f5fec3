#include "CLIActAsOwner.h"

#include <cerrno>
#include <filesystem>

#include <unistd.h>

#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "QBLog.h"

CLIActAsOwner::CLIActAsOwner(const CLIFileAttributes& record, const std::string& path)
    : CLIActAsOwner(record.getString(QBFileAttributes::OWNER), path,
                    record.getGlobalData().getString(CLIGlobalData::CACHE_PATH)) {}

CLIActAsOwner::CLIActAsOwner(const std::string& owner, const std::string& path,
                             const std::string& cachePath) {
    if (owner.empty() || !isCallerPath(cachePath, path)) {
        return;
    }
    PlatformFsIdentity::Account account;
    if (PlatformFsIdentity::lookup(owner, account) != 0) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the account '", owner,
              "' of the download that named it is unknown.");
        m_ok = false;
        errno = EACCES;
        return;
    }
    if (account.uid == ::geteuid()) {
        return;  // the service's own account: its own rights are the owner's
    }
    m_identity.emplace(account);
    if (!m_identity->taken()) {
        const int code = errno;
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the rights of '", owner,
              "' cannot be taken (", code, ").");
        m_identity.reset();
        m_ok = false;
        errno = EACCES;
    }
}

CLIActAsOwner::~CLIActAsOwner() {
    const int code = errno;
    m_identity.reset();
    errno = code;  // what the act found stays for its caller to read
}

bool CLIActAsOwner::isCallerPath(const std::string& cachePath, const std::string& path) {
    if (cachePath.empty()) {
        return true;
    }
    std::string folder = std::filesystem::path(cachePath).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    folder += "/";
    const std::string normalized = std::filesystem::path(path).lexically_normal().string();
    return !(normalized.size() > folder.size() && normalized.compare(0, folder.size(), folder) == 0);
}
