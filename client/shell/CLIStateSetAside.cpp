#include "CLIStateSetAside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathChecks.h"
#include "PlatformDirHandle.h"
#include "PlatformFs.h"
#include "PlatformFsIdentity.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBJsonObject.h"
#include "QBLog.h"

namespace {

constexpr const char* FILES_LABEL = "files";

}  // namespace

CLIStateSetAside::CLIStateSetAside(QBJsonLockingData& configuration, CLIFileCollection& files,
                                   CLIAPIDownloadRequestCollection& urlSets, std::string journalPath,
                                   std::optional<uid_t> desktopUser)
    : m_configuration(configuration),
      m_files(files),
      m_urlSets(urlSets),
      m_journalPath(std::move(journalPath)),
      m_desktopUser(desktopUser) {}

CLIStateSetAside::Result CLIStateSetAside::run() {
    m_urlSets.sweep(static_cast<int64_t>(::time(nullptr)), CLIAccountBounds::urlSetIdleSeconds(m_configuration));
    _gather();
    const CLIAccountKey desktop = _desktopUser();
    // What names no owner shares the desktop user's room (with no desktop user, it has that room
    // to itself).
    const auto nobody = m_accounts.find(CLIAccountKey());
    if (nobody != m_accounts.end() && desktop != CLIAccountKey()) {
        Account& account = m_accounts[desktop];
        account.items.insert(account.items.end(), nobody->second.items.begin(), nobody->second.items.end());
        account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, nobody->second.fixedBytes);
        m_accounts.erase(nobody);
    }
    for (auto& [whose, account] : m_accounts) {
        _boundAccount(account, whose == desktop);
    }
    _boundInSum(desktop);
    const Result result = _setAside();
    const auto figures = m_urlSets.sweep(static_cast<int64_t>(::time(nullptr)),
                                         CLIAccountBounds::urlSetIdleSeconds(m_configuration));
    m_files.accountLoad().setUrlSetBytes(CLIAPIDownloadRequestCollection::weights(figures));
    return result;
}

void CLIStateSetAside::_gather() {
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        const CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        if (!record || record->getKey() != key) {
            continue;
        }
        QBScopedLock lock(*record);
        // Whose each is, as the running service counts it (CLIAccountLoad).
        for (const CLIPathChecks::Check& check : CLIPathChecks::all(*record)) {
            const CLIAccountKey whose = CLIAccountKey::ofUid(check.uid);
            if (whose.bounded()) {
                Account& account = m_accounts[whose];
                account.fixedBytes = CLIAccountBounds::sum(
                    account.fixedBytes,
                    CLIAccountBounds::challengeWeight(check.token.size() + check.asked.size() + check.checkPath.size()));
            }
        }
        const CLIAccountKey owner = CLIAccountKey::ofOwner(*record);
        if (!owner.bounded()) {
            continue;
        }
        const QBJsonObject* data = record->getData().getConstJsonObject();
        Item item;
        item.key = key;
        item.owner = owner;
        // As the running service weighs it (CLIAccountLoad).
        item.bytes = data != nullptr ? CLIAccountBounds::recordWeight(*data)
                                     : CLIAccountBounds::recordWeight(size_t{0});
        m_accounts[owner].items.push_back(std::move(item));
    }
    keys.clear();
    m_urlSets.getKeys(keys);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        const CLIAPIDownloadRequestCollection::Request request = m_urlSets.findRequest(key);
        if (!request) {
            continue;
        }
        const CLIAccountKey owner = request->whose();
        if (!owner.bounded()) {
            continue;
        }
        Item item;
        item.key = key;
        item.owner = owner;
        item.urlSet = true;
        item.bytes = request->weight();
        item.entries = request->entryCount();
        m_accounts[owner].items.push_back(std::move(item));
    }
}

CLIAccountKey CLIStateSetAside::_desktopUser() const {
    if (m_desktopUser) {
        return CLIAccountKey::account(*m_desktopUser);
    }
    // (Only an account: neither the callers without an entry nor what names no owner.)
    CLIAccountKey heaviest;
    int64_t most = -1;
    for (const auto& [whose, account] : m_accounts) {
        int64_t bytes = account.fixedBytes;
        for (const Item& item : account.items) {
            bytes = CLIAccountBounds::sum(bytes, item.bytes);
        }
        if (whose.kind() == CLIAccountKey::Kind::ACCOUNT && bytes > most) {
            heaviest = whose;
            most = bytes;
        }
    }
    return heaviest;
}

void CLIStateSetAside::_boundAccount(Account& account, bool desktop) {
    const int64_t maxDownloads = CLIAccountBounds::maxDownloads(m_configuration, desktop);
    const int64_t maxBytes = CLIAccountBounds::maxStateBytes(m_configuration, desktop);
    const int64_t maxSets = CLIAccountBounds::maxUrlSets(m_configuration);
    const int64_t maxEntries = CLIAccountBounds::maxUrlSetEntries(m_configuration);
    int64_t bytes = account.fixedBytes;
    int64_t downloads = 0;
    int64_t sets = 0;
    int64_t entries = 0;
    for (Item& item : account.items) {
        const int64_t weighs = CLIAccountBounds::sum(bytes, item.bytes);
        if (item.urlSet) {
            item.kept = sets < maxSets && CLIAccountBounds::sum(entries, static_cast<int64_t>(item.entries)) <= maxEntries &&
                        weighs <= maxBytes;
        } else {
            item.kept = downloads < maxDownloads && weighs <= maxBytes;
        }
        if (item.kept) {
            bytes = weighs;
            sets += item.urlSet ? 1 : 0;
            entries += item.urlSet ? static_cast<int64_t>(item.entries) : 0;
            downloads += item.urlSet ? 0 : 1;
        }
    }
}

void CLIStateSetAside::_boundInSum(const CLIAccountKey& desktop) {
    const int64_t maxBytes = CLIAccountBounds::maxStateBytesOfOthers(m_configuration);
    // Each other account's place in its items; an account leaves the turns at its first item
    // that does not fit.
    std::vector<std::pair<Account*, size_t>> turns;
    int64_t bytes = 0;
    for (auto& [whose, account] : m_accounts) {
        if (whose != desktop) {
            turns.emplace_back(&account, 0);
            bytes = CLIAccountBounds::sum(bytes, account.fixedBytes);
        }
    }
    bool anyTurn = true;
    while (anyTurn) {
        anyTurn = false;
        for (auto& [account, next] : turns) {
            std::vector<Item>& items = account->items;
            while (next < items.size() && !items[next].kept) {
                ++next;
            }
            if (next >= items.size()) {
                continue;
            }
            const int64_t weighs = CLIAccountBounds::sum(bytes, items[next].bytes);
            if (weighs <= maxBytes) {
                bytes = weighs;
                ++next;
                anyTurn = true;
                continue;
            }
            for (; next < items.size(); ++next) {
                items[next].kept = false;
            }
        }
    }
}

namespace {

// Why the set-aside file could not be written, for the log.
std::string setAsideRefusal(int code) {
    switch (code) {
        case ELOOP:
            return "a link stands at that name";
        case EISDIR:
            return "a folder stands at that name";
        case EINVAL:
        case ENXIO:
            return "something other than a file stands at that name";
        case EMLINK:
            return "the file there has a second name";
        case EPERM:
            return "the file there is not the service's own";
        default:
            return std::strerror(code);
    }
}

// Appends the text to the set-aside file, the service's own: reached in its folder without
// following a link, never a FIFO, device or folder (no open waits for another end), never a file
// with a second name or of another account; made 0600 from its first byte (one of the service's
// from before is made 0600 too) and flushed to the disk. What a failed write added is cut off
// again and a file this call made is removed, so that the file holds whole records only and
// nothing is left where nothing was set aside. 0, or the errno of what failed.
int appendSetAsideRecord(const std::string& path, const std::string& text) {
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return errno;
    }
    bool made = false;
    int fd = folder.openRegularFile(folder.name(), O_WRONLY);
    if (fd < 0 && errno == ENOENT) {
        fd = folder.openRegularFile(folder.name(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        made = fd >= 0;
    }
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    int code = ::fstat(fd, &st) != 0 ? errno : 0;
    if (code == 0 && st.st_uid != ::geteuid()) {
        code = EPERM;
    }
    if (code == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        code = errno;
    }
    const off_t start = st.st_size;
    size_t done = 0;
    while (code == 0 && done < text.size()) {
        const ssize_t put = PlatformFs::current().writeAt(fd, text.data() + done, text.size() - done,
                                                          start + static_cast<off_t>(done));
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put == 0 || errno != EINTR) {
            code = put == 0 ? ENOSPC : errno;
        }
    }
    if (code == 0 && ::fsync(fd) != 0) {
        code = errno;
    }
    if (code != 0 && done > 0 && !made && ::ftruncate(fd, start) != 0) {
        QBLOG(QB_PERSISTENT_DATA, ERROR, "'", path,
              "' keeps part of a record that could not be written whole: ", std::strerror(errno));
    }
    ::close(fd);
    if (code != 0 && made) {
        folder.removeEntry(folder.name());
    }
    return code;
}

}  // namespace

CLIStateSetAside::Result CLIStateSetAside::_setAside() {
    Result result;
    auto files = std::make_unique<QBJsonObject>();
    auto sets = std::make_unique<QBJsonObject>();
    // Per owner: downloads, URL sets, weight.
    struct Whose {
        size_t downloads = 0;
        size_t urlSets = 0;
        int64_t bytes = 0;
    };
    std::map<CLIAccountKey, Whose> whose;
    for (const auto& [uid, account] : m_accounts) {
        for (const Item& item : account.items) {
            if (item.kept) {
                continue;
            }
            Whose& figures = whose[item.owner];
            figures.bytes = CLIAccountBounds::sum(figures.bytes, item.bytes);
            if (item.urlSet) {
                const CLIAPIDownloadRequestCollection::Request request = m_urlSets.findRequest(item.key);
                if (request) {
                    sets->set(item.key, request->getJsonRepresentation());
                    figures.urlSets += 1;
                }
            } else {
                const CLIFileCollection::FileRecord record = m_files.getFileAttributes(item.key);
                if (record) {
                    files->set(item.key, record->getJsonRepresentation());
                    figures.downloads += 1;
                }
            }
        }
    }
    if (files->empty() && sets->empty()) {
        return result;
    }
    const std::string path = pathFor(m_journalPath);
    auto updates = std::make_unique<QBJsonObject>();
    updates->set(FILES_LABEL, files.release());
    updates->set(CLIAPIDownloadRequestCollection::PERSISTED_LABEL, sets.release());
    QBJsonObject record;
    record.set("updates", updates.release());
    const std::string text = "\n" + record.serialize(-1) + "\n";
    int code = 0;
    {
        const PlatformFsIdentity::ProcessOwn own;
        code = appendSetAsideRecord(path, text);
    }
    for (const auto& [uid, figures] : whose) {
        if (code == 0) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Set aside ", figures.downloads, " downloads and ", figures.urlSets,
                  " URL sets of ", _describe(uid), " (weighing ", figures.bytes,
                  " bytes) beyond what the state may hold; they are kept in '", path, "'.");
        } else {
            QBLOG(QB_PERSISTENT_DATA, ERROR, "Keeping ", figures.downloads, " downloads and ",
                  figures.urlSets, " URL sets of ", _describe(uid), " (weighing ", figures.bytes,
                  " bytes) beyond what the state may hold: they could not be set aside in '", path, "' (",
                  setAsideRefusal(code),
                  "). The service holds more than its bounds until a later start sets them aside.");
        }
    }
    if (code != 0) {
        // Nothing is taken out that is kept nowhere else: the full save after the load writes them.
        return result;
    }
    // Taken out of the state now: the full save that follows the load writes the journal without.
    for (auto& [uid, account] : m_accounts) {
        for (const Item& item : account.items) {
            if (item.kept) {
                continue;
            }
            if (item.urlSet) {
                CLIAPIDownloadRequestCollection::Request request = m_urlSets.findRequest(item.key);
                if (request && m_urlSets.removeDownloadRequest(request)) {
                    result.urlSets += 1;
                }
            } else {
                CLIFileCollection::FileRecord record = m_files.getFileAttributes(item.key);
                if (record && m_files.removeFile(record, false)) {
                    result.downloads += 1;
                }
            }
        }
    }
    return result;
}

std::string CLIStateSetAside::_describe(const CLIAccountKey& whose) {
    return whose.describe();
}
