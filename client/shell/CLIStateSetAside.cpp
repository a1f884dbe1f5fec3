#include "CLIStateSetAside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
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
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonText.h"
#include "QBJsonValues.h"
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
    for (auto& [whose, account] : m_accounts) {
        _boundAccount(account, whose == desktop);
    }
    _boundInSumStateFirst(desktop);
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
        Summary all = m_stillSummary;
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
        account.items.insert(account.items.end(), nobody->second.items.begin(), nobody->second.items.end());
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

// Whether the open set-aside file is the service's own (EPERM when not), made 0600 when others
// could read it: 0, or the errno of what failed. Its status in st.
int setAsideOwnFile(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (st.st_uid != ::geteuid()) {
        return EPERM;
    }
    return (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0 ? errno : 0;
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
    int code = setAsideOwnFile(fd, st);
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
                m_stillSummary[item->owner].add(*item);
            }
        } else {
            CLIFileCollection::FileRecord record = m_files.getFileAttributes(item->key);
            if (record && m_files.removeFile(record, false)) {
                result.downloads += 1;
                m_stillSummary[item->owner].add(*item);
            }
        }
    }
    return result;
}

std::string CLIStateSetAside::_describe(const CLIAccountKey& whose) {
    return whose.describe();
}

// ---- Taking back what an earlier start set aside ----

namespace {

// Opens the set-aside file (or its summary) to read it, with the care its writing takes: reached in
// its folder without following a link, never a FIFO, device or folder, never a file with a second
// name or of another account; one of the service's open to others is made 0600 first. 0 with the
// descriptor in fd and its status in st, or the errno of what failed (ENOENT: there is none).
int openSetAsideFile(const std::string& path, int& fd, struct stat& st) {
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return errno;
    }
    fd = folder.openRegularFile(folder.name(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    const int code = setAsideOwnFile(fd, st);
    if (code != 0) {
        ::close(fd);
        fd = -1;
    }
    return code;
}

// Reads a whole small file beside the set-aside file (its summary) with the same care. 0, or the
// errno of what failed (ENOENT: there is none).
int readSetAsideFile(const std::string& path, std::string& text) {
    int fd = -1;
    struct stat st {};
    int code = openSetAsideFile(path, fd, st);
    if (code != 0) {
        return code;
    }
    text.clear();
    char buffer[65536];
    while (code == 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            code = errno;
        }
    }
    ::close(fd);
    return code;
}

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
        code = openSetAsideFile(path, m_fd, st);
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
    return collection.createItem(object);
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
            const QBJsonObject* data = file->getData().getConstJsonObject();
            item.bytes = data != nullptr ? CLIAccountBounds::recordWeight(*data)
                                         : CLIAccountBounds::recordWeight(size_t{0});
            for (const CLIPathChecks::Check& check : CLIPathChecks::all(*file)) {
                const CLIAccountKey whose = CLIAccountKey::ofUid(check.uid);
                if (!taken && whose.bounded()) {
                    Account& account = m_accounts[whose];
                    account.fixedBytes = CLIAccountBounds::sum(
                        account.fixedBytes, CLIAccountBounds::challengeWeight(check.token.size() + check.asked.size() +
                                                                              check.checkPath.size()));
                }
            }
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
            // Root's come back whatever the state holds.
            QBJsonDictionaryCollection& collection = urlSets ? static_cast<QBJsonDictionaryCollection&>(m_urlSets)
                                                             : static_cast<QBJsonDictionaryCollection&>(m_files);
            if (collection.add(key, record)) {
                takenBack.insert(key);
                still.erase(entry);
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
    // as fixed meanwhile, out of the turns.
    std::vector<Item*> state;
    std::map<CLIAccountKey, int64_t> fixedBytes;
    for (auto& [whose, account] : m_accounts) {
        fixedBytes[whose] = account.fixedBytes;
        for (Item& item : account.items) {
            if (!item.takenBack && item.kept) {
                account.fixedBytes = CLIAccountBounds::sum(account.fixedBytes, item.bytes);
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
                    m_takenBackSummary[item.owner].add(item);
                    continue;
                }
                item.kept = false;  // (the file changed under the reading: it stays there)
            }
            // Still no room: it stays in the file as it was read.
            m_stillSummary[item.owner].add(item);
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
        _writeSummary(Summary());
        return;
    }
    // What stays set aside is copied from the file as it stands there, item by item: the file
    // this start read (and appended to), never another one put at its name meanwhile.
    int fd = -1;
    struct stat st {};
    const int code = openSetAsideFile(path, fd, st);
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

namespace {

// The status of the set-aside file, reached with the care of its reading: 0, or the errno of
// what failed (ENOENT: there is none).
int setAsideFileStatus(const std::string& path, struct stat& st) {
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return errno;
    }
    const int fd = folder.openRegularFile(folder.name(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    const int code = setAsideOwnFile(fd, st);
    ::close(fd);
    return code;
}

// The summary's name of an owner: "account <uid>", "without entry", "no owner".
std::string summaryOwnerName(const CLIAccountKey& whose) {
    switch (whose.kind()) {
        case CLIAccountKey::Kind::ACCOUNT:
            return "account " + std::to_string(*whose.uidKey());
        case CLIAccountKey::Kind::WITHOUT_ENTRY:
            return "without entry";
        case CLIAccountKey::Kind::NO_OWNER:
            break;
    }
    return "no owner";
}

std::optional<CLIAccountKey> summaryOwnerOf(const std::string& name) {
    if (name == "no owner") {
        return CLIAccountKey();
    }
    if (name == "without entry") {
        return CLIAccountKey::withoutEntry();
    }
    const std::string prefix = "account ";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 10 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long uid = std::stoull(name.substr(prefix.size()));
    if (uid > std::numeric_limits<uid_t>::max()) {
        return std::nullopt;
    }
    return CLIAccountKey::account(static_cast<uid_t>(uid));
}

// A whole number of the object at least 0, or none.
std::optional<int64_t> summaryNumber(const QBJsonObject& object, const char* name) {
    const QBJsonData* value = object.get(name);
    if (value == nullptr || !value->isNumber()) {
        return std::nullopt;
    }
    const double number = value->asNumber()->getValue();
    if (!(number >= 0 && number <= 9.0e15) || number != static_cast<double>(static_cast<int64_t>(number))) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

// The figures that tell the file a summary describes: its size, inode and time of change, and the
// weights of a record with no texts and with 1 KiB of them (a version that weighs records otherwise
// does not take the summary's weights).
QBJsonObject* summaryFileOf(const struct stat& st) {
    auto* file = new QBJsonObject();
    file->set("bytes", new QBJsonNumber(static_cast<double>(st.st_size)));
    file->set("inode", new QBJsonString(std::to_string(st.st_ino)));
    file->set("seconds", new QBJsonNumber(static_cast<double>(st.st_mtim.tv_sec)));
    file->set("nanoseconds", new QBJsonNumber(static_cast<double>(st.st_mtim.tv_nsec)));
    file->set("emptyRecordWeight", new QBJsonNumber(static_cast<double>(CLIAccountBounds::recordWeight(size_t{0}))));
    file->set("kibibyteRecordWeight",
              new QBJsonNumber(static_cast<double>(CLIAccountBounds::recordWeight(size_t{1024}))));
    return file;
}

// The lightest weight of the summary ("none" when it has none of them).
constexpr int64_t kNone = INT64_MAX;

}  // namespace

void CLIStateSetAside::Aside::add(const Item& item) {
    if (item.urlSet) {
        urlSets += 1;
        lightestUrlSet = std::min(lightestUrlSet, item.bytes);
        fewestEntries = std::min(fewestEntries, static_cast<int64_t>(item.entries));
    } else {
        downloads += 1;
        lightestDownload = std::min(lightestDownload, item.bytes);
    }
}

void CLIStateSetAside::Aside::add(const Aside& other) {
    downloads += other.downloads;
    lightestDownload = std::min(lightestDownload, other.lightestDownload);
    urlSets += other.urlSets;
    lightestUrlSet = std::min(lightestUrlSet, other.lightestUrlSet);
    fewestEntries = std::min(fewestEntries, other.fewestEntries);
}

std::unique_ptr<CLIStateSetAside::SummaryRead> CLIStateSetAside::_readSummary(const std::string& asidePath) const {
    const std::string path = summaryPathFor(m_journalPath);
    struct stat file {};
    std::string text;
    {
        const PlatformFsIdentity::ProcessOwn own;
        QBFileRemoveAbandonedTemporaries(path, false);
        if (setAsideFileStatus(asidePath, file) != 0 || readSetAsideFile(path, text) != 0) {
            return nullptr;
        }
    }
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(text));
    const QBJsonObject* object = parsed != nullptr ? parsed->asObject() : nullptr;
    const QBJsonData* described = object != nullptr ? object->get("file") : nullptr;
    const QBJsonData* owners = object != nullptr ? object->get("owners") : nullptr;
    const QBJsonData* paths = object != nullptr ? object->get("paths") : nullptr;
    if (described == nullptr || !described->isObject() || owners == nullptr || !owners->isObject() ||
        paths == nullptr || !paths->isArray()) {
        return nullptr;
    }
    // Of this very file, as it stands, weighed as this version weighs.
    const std::unique_ptr<QBJsonObject> now(summaryFileOf(file));
    if (!described->equals(now.get())) {
        return nullptr;
    }
    auto summary = std::make_unique<SummaryRead>();
    for (const QBJsonData* path : paths->asArray()->getElements()) {
        if (path == nullptr || !path->isString()) {
            return nullptr;
        }
        summary->paths.insert(path->asString()->getValue());
    }
    for (const auto& [name, value] : *owners->asObject()) {
        const std::optional<CLIAccountKey> whose = summaryOwnerOf(name);
        const QBJsonObject* figures = value != nullptr ? value->asObject() : nullptr;
        if (!whose || figures == nullptr) {
            return nullptr;
        }
        Aside& aside = summary->owners[*whose];
        const auto read = [&](const char* label, auto& into, bool lightest) {
            const QBJsonData* member = figures->get(label);
            if (lightest && member != nullptr && member->isNull()) {
                into = kNone;
                return true;
            }
            const std::optional<int64_t> number = summaryNumber(*figures, label);
            if (number) {
                into = static_cast<std::remove_reference_t<decltype(into)>>(*number);
            }
            return number.has_value();
        };
        if (!read("downloads", aside.downloads, false) || !read("lightestDownload", aside.lightestDownload, true) ||
            !read("urlSets", aside.urlSets, false) || !read("lightestUrlSet", aside.lightestUrlSet, true) ||
            !read("fewestEntries", aside.fewestEntries, true)) {
            return nullptr;
        }
    }
    return summary;
}

void CLIStateSetAside::_writeSummary(const Summary& summary) const {
    const std::string asidePath = pathFor(m_journalPath);
    const std::string path = summaryPathFor(m_journalPath);
    const PlatformFsIdentity::ProcessOwn own;
    struct stat file {};
    if (setAsideFileStatus(asidePath, file) != 0) {
        // No file (or none to describe): no summary, so that none describes another file.
        PlatformDirHandle folder;
        if (folder.openParentOf(path) == 0 && folder.removeEntry(folder.name()) != 0 && errno != ENOENT) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't remove '", path, "': ", std::strerror(errno));
        }
        return;
    }
    auto owners = std::make_unique<QBJsonObject>();
    for (const auto& [whose, aside] : summary) {
        auto* figures = new QBJsonObject();
        const auto lightest = [](int64_t weight) -> QBJsonData* {
            return weight == kNone ? static_cast<QBJsonData*>(new QBJsonNull())
                                   : new QBJsonNumber(static_cast<double>(weight));
        };
        figures->set("downloads", new QBJsonNumber(static_cast<double>(aside.downloads)));
        figures->set("lightestDownload", lightest(aside.lightestDownload));
        figures->set("urlSets", new QBJsonNumber(static_cast<double>(aside.urlSets)));
        figures->set("lightestUrlSet", lightest(aside.lightestUrlSet));
        figures->set("fewestEntries", lightest(aside.fewestEntries));
        owners->set(summaryOwnerName(whose), figures);
    }
    auto paths = std::make_unique<QBJsonArray>();
    for (const std::string& kept : m_stillPaths) {
        paths->append(new QBJsonString(kept));
    }
    QBJsonObject object;
    object.set("file", summaryFileOf(file));
    object.set("owners", owners.release());
    object.set("paths", paths.release());
    if (!QBFileSaveAtomic(path, object.serialize(-1) + "\n", 0600)) {
        // The summary left there describes the file as it was, not as it is: the next start reads
        // the file.
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't write '", path, "'; the next start reads '", asidePath,
              "' whole.");
    }
}

bool CLIStateSetAside::_mayTakeBack(const CLIAccountKey& desktop) {
    const std::string path = pathFor(m_journalPath);
    struct stat file {};
    int code = 0;
    {
        const PlatformFsIdentity::ProcessOwn own;
        code = setAsideFileStatus(path, file);
    }
    if (code == ENOENT) {
        m_fileExists = false;
        m_summaryKnown = true;
        return false;
    }
    if (code != 0) {
        return true;  // the reading says why nothing comes back
    }
    std::unique_ptr<SummaryRead> summary = _readSummary(path);
    if (summary == nullptr) {
        return true;
    }
    // The room the state's own items leave, as the bounding takes them.
    for (auto& [whose, account] : m_accounts) {
        _boundAccount(account, whose == desktop);
    }
    _boundInSum(desktop);
    struct Held {
        int64_t bytes = 0;
        int64_t downloads = 0;
        int64_t urlSets = 0;
        int64_t entries = 0;
    };
    std::map<CLIAccountKey, Held> held;
    int64_t others = 0;
    for (const auto& [whose, account] : m_accounts) {
        Held& figures = held[whose];
        figures.bytes = account.fixedBytes;
        for (const Item& item : account.items) {
            if (item.kept) {
                figures.bytes = CLIAccountBounds::sum(figures.bytes, item.bytes);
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
            return weight != kNone &&
                   CLIAccountBounds::sum(figures.bytes, weight) <=
                       CLIAccountBounds::maxStateBytes(m_configuration, isDesktop) &&
                   (isDesktop || CLIAccountBounds::sum(others, weight) <= maxOthers);
        };
        const bool download = aside.downloads > 0 &&
                              figures.downloads < CLIAccountBounds::maxDownloads(m_configuration, isDesktop) &&
                              fits(aside.lightestDownload);
        const bool urlSet = aside.urlSets > 0 && figures.urlSets < CLIAccountBounds::maxUrlSets(m_configuration) &&
                            aside.fewestEntries != kNone &&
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
