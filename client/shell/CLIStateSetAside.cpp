#include "CLIStateSetAside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICompletionGate.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "PlatformDirHandle.h"
#include "PlatformFs.h"
#include "PlatformFsIdentity.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonText.h"
#include "QBJsonValues.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBPersistentData.h"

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

CLIStateSetAside::~CLIStateSetAside() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

CLIStateSetAside::Result CLIStateSetAside::run() {
    m_urlSets.sweep(static_cast<int64_t>(::time(nullptr)), CLIAccountBounds::urlSetIdleSeconds(m_configuration));
    _gather();
    // Whose the desktop user's bounds are is told by the state's own items: nothing that comes
    // back moves them to another account (which would set the state's own aside, and the next
    // start move them back).
    const CLIAccountKey desktop = _desktopUser();
    _joinNoOwnerTo(desktop);
    if (_mayTakeBack(desktop)) {
        _takeBack(desktop);
    }
    _putTheStateFirst();
    _boundAccounts(desktop);
    _boundInSumStateFirst(desktop);
    _keepAsSingleGets();
    _leaveAsideWhatDoesNotFit();
    // What came back is in the state: the file is read no more (a rewrite opens it anew).
    m_file.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    Result result = _setAside();
    _keepSetAside();
    const auto figures = m_urlSets.sweep(static_cast<int64_t>(::time(nullptr)),
                                         CLIAccountBounds::urlSetIdleSeconds(m_configuration));
    m_files.accountLoad().setUrlSetBytes(CLIAPIDownloadRequestCollection::weights(figures));
    // (A URL set taken back that no call used for too long is forgotten as any other.)
    result.takenBackDownloads = m_takenBackFiles.size();
    result.takenBackUrlSets = static_cast<size_t>(std::count_if(
        m_takenBackSets.begin(), m_takenBackSets.end(),
        [this](const std::string& key) { return static_cast<bool>(m_urlSets.findRequest(key)); }));
    if (m_summaryKnown && m_summaryDue) {
        // Until the file lets go of them, it holds what came back too.
        CLIStateSetAsideSummary::Owners all = m_stillSummary;
        for (const auto& [whose, aside] : m_takenBackSummary) {
            all[whose].add(aside);
        }
        _writeSummary(all);
    }
    return result;
}

void CLIStateSetAside::_joinNoOwnerTo(const CLIAccountKey& desktop) {
    const auto nobody = m_accounts.find(CLIAccountKey());
    if (nobody != m_accounts.end() && desktop != CLIAccountKey()) {
        Account& account = m_accounts[desktop];
        account.items.insert(account.items.end(), std::make_move_iterator(nobody->second.items.begin()),
                             std::make_move_iterator(nobody->second.items.end()));
        account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, nobody->second.fixedBytes);
        m_accounts.erase(nobody);
    }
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
        // Whose each is, as the running service counts it (CLIAccountLoad). The state's pending
        // checks weigh before anything: they are never set aside.
        for (const auto& [whose, bytes] : CLIAccountBounds::pendingCheckWeights(*record)) {
            if (whose.bounded()) {
                Account& account = m_accounts[whose];
                account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, bytes);
            }
        }
        const CLIAccountKey owner = CLIAccountKey::ofOwner(*record);
        if (!owner.bounded()) {
            continue;
        }
        Item item;
        item.key = key;
        item.owner = owner;
        // As the running service weighs it (CLIAccountLoad).
        item.bytes = _weightOf(*record);
        item.singleGetBytes = _singleGetWeightOf(m_files, *record);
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

void CLIStateSetAside::_boundAccounts(const CLIAccountKey& desktop) {
    Bounds bounds;
    for (const bool isDesktop : {false, true}) {
        bounds.downloads[isDesktop] = CLIAccountBounds::maxDownloads(m_configuration, isDesktop);
        bounds.bytes[isDesktop] = CLIAccountBounds::maxStateBytes(m_configuration, isDesktop);
    }
    bounds.urlSets = CLIAccountBounds::maxUrlSets(m_configuration);
    bounds.urlSetEntries = CLIAccountBounds::maxUrlSetEntries(m_configuration);
    std::map<CLIAccountKey, Held> held;
    for (const auto& [whose, account] : m_accounts) {
        held[whose].bytes = account.fixedBytes;
    }
    // Each account's items in their order (its downloads in the order of their keys, then its URL
    // sets), the state's own of every account before any that comes back: what comes back, and
    // the pending checks it brings for any account, takes only the room the state leaves.
    for (const bool takenBack : {false, true}) {
        for (auto& [whose, account] : m_accounts) {
            if (takenBack) {
                held[whose].bytes = CLIAccountBounds::sum(held[whose].bytes, account.comingBackBytes);
            }
            for (Item& item : account.items) {
                if (item.takenBack == takenBack) {
                    _boundItem(item, whose, desktop, bounds, held);
                }
            }
        }
    }
}

void CLIStateSetAside::_boundItem(Item& item, const CLIAccountKey& whose, const CLIAccountKey& desktop,
                                  const Bounds& bounds, std::map<CLIAccountKey, Held>& held) {
    const bool isDesktop = whose == desktop;
    Held& own = held[whose];
    item.singleGet = SingleGet::NO;
    if (item.urlSet) {
        const int64_t entries = CLIAccountBounds::sum(own.entries, static_cast<int64_t>(item.entries));
        const int64_t bytes = CLIAccountBounds::sum(own.bytes, item.bytes);
        item.kept = own.urlSets < bounds.urlSets && entries <= bounds.urlSetEntries &&
                    bytes <= bounds.bytes[isDesktop];
        if (item.kept) {
            own.bytes = bytes;
            own.urlSets += 1;
            own.entries = entries;
        }
        return;
    }
    item.kept = own.downloads < bounds.downloads[isDesktop];
    if (!item.kept) {
        return;
    }
    // A download that comes back brings the checks pending on it: each weighs on its account, and
    // it comes back only where they fit there too.
    int64_t ownChecks = 0;
    for (const auto& [account, weight] : item.pendingChecks()) {
        if (account == whose) {
            ownChecks = CLIAccountBounds::sum(ownChecks, weight);
        } else if (account.bounded() &&
                   CLIAccountBounds::sum(held[account].bytes, weight) > bounds.bytes[account == desktop]) {
            item.kept = false;
            return;
        }
    }
    const int64_t maxBytes = bounds.bytes[isDesktop];
    const auto fits = [&](int64_t bytes) {
        return CLIAccountBounds::sum(own.bytes, CLIAccountBounds::sum(bytes, ownChecks)) <= maxBytes;
    };
    if (!fits(item.bytes)) {
        // Its integrity data does not fit: as a single GET, where even so it does.
        item.kept = item.singleGetBytes >= 0 && fits(item.singleGetBytes);
        if (!item.kept) {
            return;
        }
        item.singleGet = isDesktop ? SingleGet::DESKTOP_USERS_BOUND : SingleGet::OWN_BOUND;
    }
    own.downloads += 1;
    own.bytes = CLIAccountBounds::sum(own.bytes, item.weight());
    for (const auto& [account, weight] : item.pendingChecks()) {
        if (account.bounded()) {
            Held& theirs = held[account];
            theirs.bytes = CLIAccountBounds::sum(theirs.bytes, weight);
        }
    }
}

void CLIStateSetAside::_boundInSum(const CLIAccountKey& desktop) {
    const int64_t maxBytes = CLIAccountBounds::maxStateBytesOfOthers(m_configuration);
    // What the checks pending on a download that comes back weigh on the other accounts.
    const auto checksOfOthers = [&desktop](const Item& item) {
        int64_t bytes = 0;
        for (const auto& [account, weight] : item.pendingChecks()) {
            if (account.bounded() && account != desktop) {
                bytes = CLIAccountBounds::sum(bytes, weight);
            }
        }
        return bytes;
    };
    // Each other account's place in its items; an account leaves the turns at its first item
    // that does not fit. What comes back into the desktop user's room brings its checks for the
    // others as they stand.
    std::vector<std::pair<Account*, size_t>> turns;
    int64_t bytes = 0;
    for (auto& [whose, account] : m_accounts) {
        if (whose != desktop) {
            turns.emplace_back(&account, 0);
            bytes = CLIAccountBounds::sum(bytes, account.fixedBytes);
            continue;
        }
        for (const Item& item : account.items) {
            bytes = CLIAccountBounds::sum(bytes, item.kept ? checksOfOthers(item) : 0);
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
            Item& item = items[next];
            const int64_t others = CLIAccountBounds::sum(bytes, checksOfOthers(item));
            int64_t weighs = CLIAccountBounds::sum(others, item.weight());
            if (weighs > maxBytes && item.singleGetBytes >= 0 && item.singleGet == SingleGet::NO &&
                CLIAccountBounds::sum(others, item.singleGetBytes) <= maxBytes) {
                // Its integrity data does not fit: it goes to a single GET, as so it does.
                item.singleGet = SingleGet::BOUND_IN_SUM;
                weighs = CLIAccountBounds::sum(others, item.weight());
            }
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

// Hands out the text to append a piece at a time: fills piece with the next one, given the offset in
// the file where it will stand; false once it handed out the last.
using SetAsidePieces = std::function<bool(uint64_t at, std::string& piece)>;

// Appends the pieces to the set-aside file, the service's own: reached in its folder without
// following a link, never a FIFO, device or folder (no open waits for another end), never a file
// with a second name or of another account; made 0600 from its first byte (one of the service's
// from before is made 0600 too) and flushed to the disk. What a failed write added is cut off
// again and a file this call made is removed, so that the file holds whole records only and
// nothing is left where nothing was set aside. 0, or the errno of what failed.
int appendSetAsideRecords(const std::string& path, const SetAsidePieces& next) {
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
    int code = CLIStateSetAsideFile::ownFile(fd, st);
    const off_t start = st.st_size;
    size_t done = 0;
    std::string text;
    for (bool more = true; code == 0 && more;) {
        text.clear();
        more = next(static_cast<uint64_t>(start) + done, text);
        for (size_t put = 0; code == 0 && put < text.size();) {
            const ssize_t wrote = PlatformFs::current().writeAt(fd, text.data() + put, text.size() - put,
                                                                start + static_cast<off_t>(done));
            if (wrote > 0) {
                put += static_cast<size_t>(wrote);
                done += static_cast<size_t>(wrote);
            } else if (wrote == 0 || errno != EINTR) {
                code = wrote == 0 ? ENOSPC : errno;
            }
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

int appendSetAsideRecord(const std::string& path, const std::string& text) {
    return appendSetAsideRecords(path, [&text](uint64_t, std::string& piece) {
        piece = text;
        return false;
    });
}

// The text of one item's record, {"updates": {label: {key: value}}}, on a line of its own, as the
// set-aside file holds each: the text before the value (the one behind it is kItemRecordTail).
std::string itemRecordHead(const char* label, const std::string& key) {
    std::string head = "\n{\"updates\":{";
    QBJsonAppendQuoted(head, label);
    head += ":{";
    QBJsonAppendQuoted(head, key);
    head += ':';
    return head;
}
constexpr const char* kItemRecordTail = "}}}\n";

// The data file a download's record names; empty when none.
std::string recordPath(const QBJsonData& value) {
    const QBJsonObject* object = value.asObject();
    const QBJsonData* path = object != nullptr ? object->get(QBFileAttributes::PATH.toString()) : nullptr;
    return path != nullptr && path->isString() ? path->asString()->getValue() : std::string();
}

}  // namespace

CLIStateSetAside::Result CLIStateSetAside::_setAside() {
    Result result;
    // Per owner: downloads, URL sets, weight.
    struct Whose {
        size_t downloads = 0;
        size_t urlSets = 0;
        int64_t bytes = 0;
    };
    std::map<CLIAccountKey, Whose> whose;
    // What goes to the file, in the order of the accounts; their keys, for a record of deletions.
    std::vector<const Item*> leaving;
    auto fileKeys = std::make_unique<QBJsonObject>();
    auto setKeys = std::make_unique<QBJsonObject>();
    for (const auto& [uid, account] : m_accounts) {
        for (const Item& item : account.items) {
            if (item.kept) {
                continue;
            }
            Whose& figures = whose[item.owner];
            figures.bytes = CLIAccountBounds::sum(figures.bytes, item.bytes);
            if (item.urlSet ? static_cast<bool>(m_urlSets.findRequest(item.key))
                            : static_cast<bool>(m_files.getFileAttributes(item.key))) {
                (item.urlSet ? figures.urlSets : figures.downloads) += 1;
                (item.urlSet ? setKeys : fileKeys)->set(item.key, new QBJsonNull());
                leaving.push_back(&item);
            }
        }
    }
    if (leaving.empty()) {
        return result;
    }
    const std::string path = pathFor(m_journalPath);
    std::string deletions;
    if (m_fileExists && !m_read) {
        // The file was not read: what it may hold under these keys goes first, so that each is
        // replaced whole rather than merged into an older record of its key.
        auto parts = std::make_unique<QBJsonObject>();
        parts->set(FILES_LABEL, fileKeys.release());
        parts->set(CLIAPIDownloadRequestCollection::PERSISTED_LABEL, setKeys.release());
        QBJsonObject record;
        record.set("deletions", parts.release());
        deletions = "\n" + record.serialize(-1) + "\n";
    }
    fileKeys.reset();
    setKeys.reset();
    // One record per item, so that a later read takes one item at a time, handed to the file a
    // megabyte at a time: what leaves the state is never held twice whole.
    m_newFiles.clear();
    m_newSets.clear();
    size_t next = 0;
    const auto pieces = [&](uint64_t at, std::string& piece) {
        piece = std::move(deletions);
        deletions.clear();
        for (; next < leaving.size() && piece.size() < (size_t{1} << 20); ++next) {
            const Item& item = *leaving[next];
            std::unique_ptr<QBJsonObject> value;
            if (item.urlSet) {
                if (const auto request = m_urlSets.findRequest(item.key)) {
                    value.reset(request->getJsonRepresentation());
                }
            } else if (const auto record = m_files.getFileAttributes(item.key)) {
                value.reset(record->getJsonRepresentation());
            }
            if (value == nullptr) {
                continue;
            }
            piece += itemRecordHead(item.urlSet ? CLIAPIDownloadRequestCollection::PERSISTED_LABEL : FILES_LABEL,
                                    item.key);
            const uint64_t offset = at + piece.size();
            piece += value->serialize(-1);
            CLIStateSetAsideFile::Entry& entry = (item.urlSet ? m_newSets : m_newFiles)[item.key];
            entry.ranges = {CLIStateSetAsideFile::Range{offset, at + piece.size() - offset, false}};
            entry.note = item.urlSet ? std::string() : recordPath(*value);
            piece += kItemRecordTail;
        }
        return next < leaving.size();
    };
    int code = 0;
    {
        const PlatformFsIdentity::ProcessOwn own;
        code = appendSetAsideRecords(path, pieces);
    }
    // A failed write adds nothing beside the state, not even a summary: the next start reads the
    // file as it stands.
    m_fileExists = m_fileExists || code == 0;
    m_summaryDue = code == 0;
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
        m_newFiles.clear();
        m_newSets.clear();
        return result;
    }
    // Taken out of the state now: the full save that follows the load writes the journal without.
    for (const Item* item : leaving) {
        if (item->urlSet) {
            CLIAPIDownloadRequestCollection::Request request = m_urlSets.findRequest(item->key);
            if (request && m_urlSets.removeDownloadRequest(request)) {
                result.urlSets += 1;
                _summarize(m_stillSummary, *item);
            }
        } else {
            CLIFileCollection::FileRecord record = m_files.getFileAttributes(item->key);
            if (record && m_files.removeFile(record, false)) {
                result.downloads += 1;
                _summarize(m_stillSummary, *item);
            }
        }
    }
    return result;
}

// ---- Downloads kept as a single GET ----

int64_t CLIStateSetAside::_weightOf(CLIFileAttributes& record) {
    const QBJsonObject* data = record.getData().getConstJsonObject();
    return data != nullptr ? CLIAccountBounds::recordWeight(*data)
                           : CLIAccountBounds::recordWeight(size_t{0});
}

int64_t CLIStateSetAside::_singleGetWeightOf(CLIFileCollection& files, CLIFileAttributes& record) {
    const QBJsonObject* data = record.getData().getConstJsonObject();
    if (data == nullptr || CLIAccountBounds::integrityWeight(*data) == 0 ||
        record.isInState(QBFileState::S_COMPLETE)) {
        return -1;
    }
    // Weighed as the record would be: a copy of it, out of the collection, given the changes.
    const QBJsonDictionaryCollection::Record copy = files.createItem(data->clone());
    auto& single = static_cast<CLIFileAttributes&>(*copy);
    _sendToSingleGet(single, std::string());
    QBScopedLock lock(single);
    return _weightOf(single);
}

void CLIStateSetAside::_sendToSingleGet(CLIFileAttributes& record, const std::string& why) {
    QBScopedLock lock(record);
    if (!why.empty()) {
        const QBJsonObject* data = record.getData().getConstJsonObject();
        const int64_t size = record.calc64(QBFileAttributes::SIZE);
        const int64_t hashBlockSize = record.calc64(QBFileAttributes::HASH_BLOCK_SIZE);
        QBLOG(QB_PERSISTENT_DATA, WARN, "Excessive hash blocks for the account's room: ",
              CLIAccountBounds::hashBlockCount(size, hashBlockSize), " of ", hashBlockSize, " bytes for '",
              record.getString(QBFileAttributes::URL), "' would hold ",
              data != nullptr ? CLIAccountBounds::integrityWeight(*data) : 0, " bytes [", why,
              "], downloading with a single GET request from its first byte.");
    }
    // What the engine's switch to a single GET gives the record (CLIDownloadManager::File::
    // _requestSimpleMode, switchToSimpleDownloadMode); its state stays as the load left it (a
    // paused download stays paused, an interrupted one is taken up again).
    record.setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    record.setBool(QBFileAttributes::UNPAUSABLE, true);
    record.erase(QBFileAttributes::INTEGRITY_HASH_ALGORITHM);
    record.erase(QBFileAttributes::INTEGRITY_VERSION);
    record.erase(QBFileAttributes::HASH_BLOCK_SIZE);
    // Nothing of what it verified in hash blocks counts beside bytes a GET sends unchecked: its
    // file is fetched again from the first byte (the engine empties it as it opens a download with
    // a single GET).
    CLIEngineQueue::forgetDownloadedBytes(record);
}

const CLIAccountBounds::CheckWeights& CLIStateSetAside::Item::pendingChecks() const {
    static const CLIAccountBounds::CheckWeights none;
    return checks ? *checks : none;
}

std::string CLIStateSetAside::_singleGetWhy(const Item& item) const {
    // The bound's answer, as a call beyond it gets it (CLIAccountBounds).
    const bool inSum = item.singleGet == SingleGet::BOUND_IN_SUM;
    const int64_t bound = inSum ? CLIAccountBounds::maxStateBytesOfOthers(m_configuration)
                                : CLIAccountBounds::maxStateBytes(
                                      m_configuration, item.singleGet == SingleGet::DESKTOP_USERS_BOUND);
    return std::string(inSum ? CLIAccountBounds::TOO_MUCH_STATE_IN_SUM : CLIAccountBounds::TOO_MUCH_STATE) +
           " (at most " + std::to_string(bound) + " bytes).";
}

void CLIStateSetAside::_keepAsSingleGets() {
    for (auto& [whose, account] : m_accounts) {
        for (const Item& item : account.items) {
            if (!item.kept || item.singleGet == SingleGet::NO || item.takenBack) {
                continue;
            }
            if (const CLIFileCollection::FileRecord record = m_files.getFileAttributes(item.key)) {
                _sendToSingleGet(*record, _singleGetWhy(item));
            }
        }
    }
}

std::string CLIStateSetAside::_describe(const CLIAccountKey& whose) {
    return whose.describe();
}

// ---- Taking back what an earlier start set aside ----

namespace {

// What one account had in the set-aside file and what became of it.
struct TakenBack {
    size_t downloads = 0;
    size_t urlSets = 0;
    size_t asideDownloads = 0;  // could come back, and stays set aside: still no room
    size_t asideUrlSets = 0;
};

}  // namespace

void CLIStateSetAside::_takeBack(const CLIAccountKey& desktop) {
    const std::string path = pathFor(m_journalPath);
    struct stat st {};
    int code = 0;
    {
        const PlatformFsIdentity::ProcessOwn own;
        // A rewrite that a stop cut short left its temporary file, which holds nothing the file
        // or the journal does not.
        QBFileRemoveAbandonedTemporaries(path, false);
        code = CLIStateSetAsideFile::open(path, m_fd, st);
    }
    if (code == ENOENT) {
        m_fileExists = false;
        m_summaryKnown = true;
        return;
    }
    if (code != 0) {
        QBLOG(QB_PERSISTENT_DATA, ERROR, "Taking nothing back from '", path, "' (", setAsideRefusal(code),
              "); it is left as it is.");
        return;
    }
    m_read = true;
    m_fileDevice = st.st_dev;
    m_fileInode = st.st_ino;
    m_file = std::make_unique<CLIStateSetAsideFile>(m_fd, static_cast<uint64_t>(st.st_size));
    std::string errors;
    const bool whole = m_file->index(
        [](bool urlSet, const std::string&, const QBJsonData& value) {
            return urlSet ? std::string() : recordPath(value);
        },
        errors);
    if (!whole || m_file->holdsMore()) {
        // What could be read of it still names the data files to keep.
        for (const auto& [key, entry] : m_file->files()) {
            if (!entry.note.empty()) {
                m_stillPaths.insert(entry.note);
            }
        }
        QBLOG(QB_PERSISTENT_DATA, ERROR, "Taking nothing back from '", path,
              "': ", whole ? std::string("it holds more than downloads and URL sets.") : errors,
              " It is left as it is.");
        return;
    }
    // Read whole: its summary is written anew from what it holds.
    m_summaryKnown = true;
    m_summaryDue = true;
    QBJsonObject droppedFiles;
    QBJsonObject droppedSets;
    std::map<CLIAccountKey, std::vector<Item>> items;
    m_stillFiles = m_file->takeFiles();
    m_stillSets = m_file->takeUrlSets();
    _takeBackPart(false, droppedFiles, items);
    _takeBackPart(true, droppedSets, items);
    // Behind the state's items of their accounts, as a load would have put them; what names no
    // owner behind the desktop user's own.
    const auto join = [this](const CLIAccountKey& whose, std::vector<Item>& list) {
        Account& account = m_accounts[whose];
        account.items.insert(account.items.end(), std::make_move_iterator(list.begin()),
                             std::make_move_iterator(list.end()));
    };
    for (auto& [owner, list] : items) {
        if (owner != CLIAccountKey()) {
            join(owner, list);
        }
    }
    if (const auto nobody = items.find(CLIAccountKey()); nobody != items.end()) {
        join(desktop, nobody->second);
    }
    if (droppedFiles.empty() && droppedSets.empty()) {
        return;
    }
    // The file says at once that those are gone: the state holds them, and one of them set aside
    // again by this start is appended whole, never merged into the one dropped (should the file not
    // be rewritten after the save).
    auto deletions = std::make_unique<QBJsonObject>();
    deletions->set(FILES_LABEL, droppedFiles.clone());
    deletions->set(CLIAPIDownloadRequestCollection::PERSISTED_LABEL, droppedSets.clone());
    QBJsonObject record;
    record.set("deletions", deletions.release());
    {
        const PlatformFsIdentity::ProcessOwn own;
        code = appendSetAsideRecord(path, "\n" + record.serialize(-1) + "\n");
    }
    if (code != 0) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't mark in '", path,
              "' what the state holds newer: ", setAsideRefusal(code), ".");
    }
}

std::shared_ptr<QBJsonDictionary> CLIStateSetAside::_recordOf(bool urlSets, const std::string& key,
                                                              const CLIStateSetAsideFile::Ranges& ranges) {
    QBJsonDictionaryCollection& collection =
        urlSets ? static_cast<QBJsonDictionaryCollection&>(m_urlSets) : static_cast<QBJsonDictionaryCollection&>(m_files);
    std::string error;
    std::unique_ptr<QBJsonData> value = m_file->value(ranges, error);
    QBJsonObject* object = value != nullptr ? value->asObject() : nullptr;
    if (object == nullptr) {
        return nullptr;
    }
    // As a load takes a record: only the members its class knows.
    const QBJsonDictionary::KeyMap& keys = collection.getKeyMap();
    std::vector<std::string> strays;
    for (const auto& member : *object) {
        if (QBJsonDictionary::Key::getByName<QBJsonDictionary::Key>(keys, member.first) == nullptr) {
            strays.push_back(member.first);
        }
    }
    for (const std::string& name : strays) {
        object->erase(name);
    }
    if (!collection.isValidItem(key, object)) {
        return nullptr;
    }
    value.release();
    std::shared_ptr<QBJsonDictionary> record = collection.createItem(object);
    // As a load takes it: an earlier version's long list of a finished file's own holes as its map.
    if (auto download = std::dynamic_pointer_cast<CLIFileAttributes>(record)) {
        CLICompletionGate::compactOwnHoles(*download);
    }
    return record;
}

void CLIStateSetAside::_takeBackPart(bool urlSets, QBJsonObject& droppedKeys,
                                     std::map<CLIAccountKey, std::vector<Item>>& items) {
    CLIStateSetAsideFile::Part& still = urlSets ? m_stillSets : m_stillFiles;
    std::set<std::string>& takenBack = urlSets ? m_takenBackSets : m_takenBackFiles;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    const int64_t idleSeconds = CLIAccountBounds::urlSetIdleSeconds(m_configuration);
    std::map<CLIAccountKey, size_t> dropped;
    size_t unreadable = 0;
    // One item at a time: read, weighed and let go before the next is read. Each stays in the file
    // (in still) until it comes back.
    for (auto next = still.begin(); next != still.end();) {
        const auto entry = next++;
        const std::string& key = entry->first;
        const QBJsonDictionaryCollection::Record record = _recordOf(urlSets, key, entry->second.ranges);
        if (record == nullptr) {
            unreadable += 1;
            continue;
        }
        const bool taken = urlSets ? static_cast<bool>(m_urlSets.findRequest(key))
                                   : static_cast<bool>(m_files.getFileAttributes(key));
        Item item;
        item.stillKey = &key;
        item.urlSet = urlSets;
        item.takenBack = true;
        if (urlSets) {
            const auto request = std::static_pointer_cast<CLIAPIDownloadRequest>(record);
            item.owner = request->whose();
            if (!taken && request->getData().contains(CLIAPIDownloadRequest::LAST_USED.toString())) {
                // One that no call used for too long is forgotten as the state's are.
                const int64_t used = request->calc64(CLIAPIDownloadRequest::LAST_USED);
                if (used <= now && now - used >= idleSeconds) {
                    QBLOG(QB_JSON_DICTIONARY, INFO, "Forgetting URL set ", key, " (", request->entryCount(),
                          " URLs): no call used it for ", now - used, " seconds.");
                    takenBack.insert(key);
                    m_rewrite = true;
                    still.erase(entry);
                    continue;
                }
            }
            item.bytes = request->weight();
            item.entries = request->entryCount();
        } else {
            const auto file = std::static_pointer_cast<CLIFileAttributes>(record);
            QBScopedLock lock(*file);
            item.owner = CLIAccountKey::ofOwner(*file);
            item.bytes = _weightOf(*file);
            // Its pending checks weigh with it, once it comes back (none while it stays aside).
            for (const auto& [whose, bytes] : CLIAccountBounds::pendingCheckWeights(*file)) {
                if (whose.bounded()) {
                    if (!item.checks) {
                        item.checks = std::make_unique<CLIAccountBounds::CheckWeights>();
                    }
                    item.checks->emplace_back(whose, bytes);
                }
            }
            item.singleGetBytes = _singleGetWeightOf(m_files, *file);
        }
        if (taken) {
            // The state's is newer: it wins, and the file loses this one.
            dropped[item.owner] += 1;
            droppedKeys.set(key, new QBJsonNull());
            m_rewrite = true;
            still.erase(entry);
            continue;
        }
        if (!item.owner.bounded()) {
            // Root's come back whatever the state holds (its checks weigh once the state's own
            // items are bounded).
            QBJsonDictionaryCollection& collection = urlSets ? static_cast<QBJsonDictionaryCollection&>(m_urlSets)
                                                             : static_cast<QBJsonDictionaryCollection&>(m_files);
            if (collection.add(key, record)) {
                takenBack.insert(key);
                still.erase(entry);
                for (const auto& [whose, bytes] : item.pendingChecks()) {
                    Account& account = m_accounts[whose];
                    account.comingBackBytes = CLIAccountBounds::sum(account.comingBackBytes, bytes);
                }
            }
            continue;
        }
        items[item.owner].push_back(std::move(item));
    }
    const std::string path = pathFor(m_journalPath);
    for (const auto& [whose, count] : dropped) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "Dropped ", count, urlSets ? " URL sets" : " downloads", " of ",
              _describe(whose), " from '", path, "': the state holds newer ones under the same keys.");
    }
    if (unreadable > 0) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "'", path, "' holds ", unreadable,
              urlSets ? " URL sets" : " downloads", " that cannot be loaded; they stay there.");
    }
}

void CLIStateSetAside::_putTheStateFirst() {
    for (auto& [whose, account] : m_accounts) {
        std::stable_partition(account.items.begin(), account.items.end(),
                              [](const Item& item) { return !item.takenBack; });
    }
}

void CLIStateSetAside::_boundInSumStateFirst(const CLIAccountKey& desktop) {
    // First the turns as the state alone takes them: what was taken back waits.
    std::vector<Item*> waiting;
    for (auto& [whose, account] : m_accounts) {
        for (Item& item : account.items) {
            if (item.takenBack && item.kept) {
                item.kept = false;
                waiting.push_back(&item);
            }
        }
    }
    _boundInSum(desktop);
    if (waiting.empty()) {
        return;
    }
    // Then the turns of what was taken back, in the room left: the state's items that stay weigh
    // as fixed meanwhile, out of the turns, and so do the checks of what came back whatever the
    // state holds.
    std::vector<Item*> state;
    std::map<CLIAccountKey, int64_t> fixedBytes;
    for (auto& [whose, account] : m_accounts) {
        fixedBytes[whose] = account.fixedBytes;
        account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, account.comingBackBytes);
        for (Item& item : account.items) {
            if (!item.takenBack && item.kept) {
                account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, item.weight());
                item.kept = false;
                state.push_back(&item);
            }
        }
    }
    for (Item* item : waiting) {
        item->kept = true;
    }
    _boundInSum(desktop);
    for (Item* item : state) {
        item->kept = true;
    }
    for (auto& [whose, account] : m_accounts) {
        account.fixedBytes = fixedBytes[whose];
    }
}

void CLIStateSetAside::_leaveAsideWhatDoesNotFit() {
    std::map<CLIAccountKey, TakenBack> whose;
    for (auto& [uid, account] : m_accounts) {
        for (Item& item : account.items) {
            if (!item.takenBack) {
                continue;
            }
            TakenBack& figures = whose[item.owner];
            CLIStateSetAsideFile::Part& still = item.urlSet ? m_stillSets : m_stillFiles;
            if (item.kept) {
                // Read from the file once more, and into the state.
                const std::string key = *item.stillKey;
                const auto found = still.find(key);
                const QBJsonDictionaryCollection::Record record =
                    found != still.end() ? _recordOf(item.urlSet, key, found->second.ranges) : nullptr;
                if (record != nullptr && item.singleGet != SingleGet::NO) {
                    // It comes back only as a single GET (the file keeps it as it was until it
                    // lets go of it).
                    _sendToSingleGet(static_cast<CLIFileAttributes&>(*record), _singleGetWhy(item));
                }
                const bool added = record != nullptr &&
                                   (item.urlSet ? static_cast<QBJsonDictionaryCollection&>(m_urlSets)
                                                : static_cast<QBJsonDictionaryCollection&>(m_files))
                                       .add(key, record);
                if (added) {
                    item.key = key;
                    item.stillKey = nullptr;
                    (item.urlSet ? m_takenBackSets : m_takenBackFiles).insert(key);
                    still.erase(found);
                    (item.urlSet ? figures.urlSets : figures.downloads) += 1;
                    _summarize(m_takenBackSummary, item);
                    continue;
                }
                item.kept = false;  // (the file changed under the reading: it stays there)
            }
            // Still no room: it stays in the file as it was read.
            _summarize(m_stillSummary, item);
            (item.urlSet ? figures.asideUrlSets : figures.asideDownloads) += 1;
        }
        std::erase_if(account.items, [](const Item& item) { return item.takenBack && !item.kept; });
    }
    // The file is rewritten only when it loses something: not when all it held is still set aside.
    m_rewrite = m_rewrite || !m_takenBackFiles.empty() || !m_takenBackSets.empty();
    const std::string path = pathFor(m_journalPath);
    for (const auto& [owner, figures] : whose) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "Took back ", figures.downloads, " downloads and ", figures.urlSets,
              " URL sets of ", _describe(owner), " that an earlier start set aside in '", path, "'; ",
              figures.asideDownloads, " downloads and ", figures.asideUrlSets,
              " URL sets of theirs stay set aside there, beyond what the state may hold.");
    }
}

void CLIStateSetAside::_keepSetAside() {
    // Only what left the state went to the file.
    for (auto& [key, entry] : m_newFiles) {
        if (!m_files.getFileAttributes(key)) {
            m_stillFiles[key] = std::move(entry);
        }
    }
    for (auto& [key, entry] : m_newSets) {
        if (!m_urlSets.findRequest(key)) {
            m_stillSets[key] = std::move(entry);
        }
    }
    m_newFiles.clear();
    m_newSets.clear();
    // (With the file unread, m_stillPaths holds already what its summary names.)
    for (const auto& [key, entry] : m_stillFiles) {
        if (!entry.note.empty()) {
            m_stillPaths.insert(entry.note);
        }
    }
    m_files.pathClaims().keep(m_stillPaths);
}

void CLIStateSetAside::letGoOfTakenBack(bool saved) {
    if (!m_rewrite) {
        return;
    }
    m_rewrite = false;
    const std::string path = pathFor(m_journalPath);
    if (!saved) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "'", path,
              "' still holds what this start took back, as the state could not be saved; a later start "
              "drops it there once the state file holds it.");
        return;
    }
    const PlatformFsIdentity::ProcessOwn own;
    if (m_stillFiles.empty() && m_stillSets.empty()) {
        PlatformDirHandle folder;
        if (folder.openParentOf(path) != 0 || (folder.removeEntry(folder.name()) != 0 && errno != ENOENT)) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't remove '", path,
                  "', which holds only what was taken back: ", std::strerror(errno));
            return;
        }
        QBLOG(QB_PERSISTENT_DATA, INFO, "Removed '", path, "': nothing is set aside any more.");
        _writeSummary(CLIStateSetAsideSummary::Owners());
        return;
    }
    // What stays set aside is copied from the file as it stands there, item by item: the file
    // this start read (and appended to), never another one put at its name meanwhile.
    int fd = -1;
    struct stat st {};
    const int code = CLIStateSetAsideFile::open(path, fd, st);
    if (code != 0 || st.st_dev != m_fileDevice || st.st_ino != m_fileInode) {
        if (fd >= 0) {
            ::close(fd);
        }
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't rewrite '", path, "' (",
              code != 0 ? setAsideRefusal(code) : std::string("it is another file than the one read"),
              "): it still holds what this start took back, which a later start drops there.");
        return;
    }
    const CLIStateSetAsideFile file(fd, static_cast<uint64_t>(st.st_size));
    std::string failure;
    const auto produce = [&](const QBFileSink& put) {
        std::string text;
        const auto flush = [&](bool always) {
            if (!always && text.size() < (size_t{1} << 20)) {
                return true;
            }
            const bool done = put(text.data(), text.size());
            text.clear();
            return done;
        };
        const auto copy = [&](const char* data, size_t size) {
            text.append(data, size);
            return flush(false);
        };
        for (const bool urlSets : {false, true}) {
            for (const auto& [key, entry] : urlSets ? m_stillSets : m_stillFiles) {
                const CLIStateSetAsideFile::Ranges& ranges = entry.ranges;
                text += itemRecordHead(urlSets ? CLIAPIDownloadRequestCollection::PERSISTED_LABEL : FILES_LABEL, key);
                if (ranges.size() == 1 && !ranges.front().deletion) {
                    if (!file.copy(ranges.front(), copy)) {
                        failure = "it could not be read again";
                        return false;
                    }
                } else {
                    // What several records said of it, merged into one.
                    std::unique_ptr<QBJsonData> value = file.value(ranges, failure);
                    if (value == nullptr) {
                        return false;
                    }
                    value->serializeTo(text, -1);
                }
                text += kItemRecordTail;
                if (!flush(false)) {
                    return false;
                }
            }
        }
        return flush(true);
    };
    // A new file beside it, 0600 from its first byte, flushed and renamed over it: a stop at any
    // moment leaves the one file or the other, whole.
    const bool rewritten = QBFileSaveAtomic(path, produce, 0600);
    ::close(fd);
    if (!rewritten) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't rewrite '", path, "'",
              failure.empty() ? std::string() : " (" + failure + ")",
              ": it still holds what this start took back, which a later start drops there.");
        return;
    }
    QBLOG(QB_PERSISTENT_DATA, INFO, "'", path, "' now holds the ", m_stillFiles.size(), " downloads and ",
          m_stillSets.size(), " URL sets still set aside.");
    if (m_summaryKnown) {
        _writeSummary(m_stillSummary);
    }
}

// ---- The summary beside the set-aside file ----

void CLIStateSetAside::_summarize(CLIStateSetAsideSummary::Owners& summary, const Item& item) {
    summary[item.owner].add(item.urlSet, item.leastBytes(), item.entries);
}

void CLIStateSetAside::_writeSummary(const CLIStateSetAsideSummary::Owners& summary) const {
    CLIStateSetAsideSummary::write(summaryPathFor(m_journalPath), pathFor(m_journalPath), summary,
                                   m_stillPaths);
}

bool CLIStateSetAside::_mayTakeBack(const CLIAccountKey& desktop) {
    const std::string path = pathFor(m_journalPath);
    struct stat file {};
    int code = 0;
    {
        const PlatformFsIdentity::ProcessOwn own;
        code = CLIStateSetAsideFile::status(path, file);
    }
    if (code == ENOENT) {
        m_fileExists = false;
        m_summaryKnown = true;
        return false;
    }
    if (code != 0) {
        return true;  // the reading says why nothing comes back
    }
    std::unique_ptr<CLIStateSetAsideSummary::Read> summary =
        CLIStateSetAsideSummary::read(summaryPathFor(m_journalPath), path);
    if (summary == nullptr) {
        return true;
    }
    // The room the state's own items leave, as the bounding takes them.
    _boundAccounts(desktop);
    _boundInSum(desktop);
    std::map<CLIAccountKey, Held> held;
    int64_t others = 0;
    for (const auto& [whose, account] : m_accounts) {
        Held& figures = held[whose];
        figures.bytes = account.fixedBytes;
        for (const Item& item : account.items) {
            if (item.kept) {
                figures.bytes = CLIAccountBounds::sum(figures.bytes, item.weight());
                (item.urlSet ? figures.urlSets : figures.downloads) += 1;
                figures.entries += item.urlSet ? static_cast<int64_t>(item.entries) : 0;
            }
        }
        if (whose != desktop) {
            others = CLIAccountBounds::sum(others, figures.bytes);
        }
    }
    const int64_t maxOthers = CLIAccountBounds::maxStateBytesOfOthers(m_configuration);
    size_t downloads = 0;
    size_t urlSets = 0;
    for (const auto& [owner, aside] : summary->owners) {
        // What names no owner has the desktop user's room.
        const CLIAccountKey whose = owner == CLIAccountKey() && desktop != CLIAccountKey() ? desktop : owner;
        const bool isDesktop = whose == desktop;
        const Held& figures = held[whose];
        const auto fits = [&](int64_t weight) {
            return weight != CLIStateSetAsideSummary::NONE &&
                   CLIAccountBounds::sum(figures.bytes, weight) <=
                       CLIAccountBounds::maxStateBytes(m_configuration, isDesktop) &&
                   (isDesktop || CLIAccountBounds::sum(others, weight) <= maxOthers);
        };
        const bool download = aside.downloads > 0 &&
                              figures.downloads < CLIAccountBounds::maxDownloads(m_configuration, isDesktop) &&
                              fits(aside.lightestDownload);
        const bool urlSet = aside.urlSets > 0 &&
                            figures.urlSets < CLIAccountBounds::maxUrlSets(m_configuration) &&
                            aside.fewestEntries != CLIStateSetAsideSummary::NONE &&
                            CLIAccountBounds::sum(figures.entries, aside.fewestEntries) <=
                                CLIAccountBounds::maxUrlSetEntries(m_configuration) &&
                            fits(aside.lightestUrlSet);
        if (!whose.bounded() || download || urlSet) {
            return true;
        }
        downloads += aside.downloads;
        urlSets += aside.urlSets;
    }
    m_summaryKnown = true;
    m_stillPaths = std::move(summary->paths);
    m_stillSummary = std::move(summary->owners);
    QBLOG(QB_PERSISTENT_DATA, WARN, "Taking nothing back from '", path, "': the state leaves no room for any of the ",
          downloads, " downloads and ", urlSets, " URL sets set aside there.");
    return false;
}
