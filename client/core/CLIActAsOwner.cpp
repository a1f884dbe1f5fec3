#include "CLIActAsOwner.h"

#include <filesystem>

#include <unistd.h>

#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "PlatformAccountCache.h"
#include "QBLog.h"

CLIActAsOwner::CLIActAsOwner(const CLIFileAttributes& record, const std::string& path)
    : CLIActAsOwner(record.getString(QBFileAttributes::OWNER), path,
                    record.getGlobalData().getString(CLIGlobalData::CACHE_PATH)) {}

CLIActAsOwner::CLIActAsOwner(const std::string& owner, const std::string& path,
                             const std::string& cachePath) {
    if (!isCallerPath(cachePath, path)) {
        return;
    }
    PlatformAccountCache::Account account;
    if (const CLICaller* caller = CLICaller::current()) {
        if (!caller->known() || PlatformAccountCache::process().lookup(caller->uid(), account) != 0) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "' for ", caller->describe(),
                  ": the calling account is not known.");
            _refuse();
            return;
        }
        _take(account.identity, caller->describe(), path);
        return;
    }
    if (owner.empty()) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path,
              "': the download that named it has no owner; a caller who asks for it again becomes its owner.");
        _refuse();
        return;
    }
    if (PlatformAccountCache::process().lookup(owner, account) != 0) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the account '", owner,
              "' of the download that named it is unknown.");
        _refuse();
        return;
    }
    _take(account.identity, "'" + owner + "'", path);
}

void CLIActAsOwner::_take(const PlatformFsIdentity::Account& account, const std::string& who,
                          const std::string& path) {
    if (account.uid == ::geteuid()) {
        return;  // the service's own account: its own rights are the account's
    }
    m_identity.emplace(account);
    if (!m_identity->taken()) {
        const int code = errno;
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the rights of ", who, " cannot be taken (", code,
              ").");
        m_identity.reset();
        _refuse();
    }
}

void CLIActAsOwner::_refuse() {
    m_ok = false;
    errno = EACCES;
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
