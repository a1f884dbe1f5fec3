#include "QBPersistentData.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "PlatformFs.h"
#include "PlatformFsIdentity.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBJsonDigest.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonText.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBPersistable.h"
#include "QBTime.h"

namespace {

const std::string kUpdates = "updates";
const std::string kDeletions = "deletions";

bool isBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The offset just behind the JSON object or array that starts at begin, found by matching
// brackets outside strings; npos when the text ends first. Lets each record be parsed on its own
// without copying the rest of the file for every record, and tells a cut record from a whole one
// (the reader takes a container that the text ends inside of as closed there).
size_t endOfContainer(const std::string& text, size_t begin) {
    int depth = 0;
    bool inString = false;
    for (size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return i + 1;
            }
        }
    }
    return std::string::npos;
}

// One member of an object at the given depth, as QBJsonObject writes it, after the text that
// opens the object (first member) or separates it from the one before.
void appendMember(std::string& out, const char* before, const std::string& name, const QBJsonData& value,
                  int depth) {
    out.append(before);
    QBJsonAppendLead(out, depth);
    QBJsonAppendQuoted(out, name);
    out.push_back(':');
    if (value.isContainer()) {
        out.push_back('\n');
        value.serializeTo(out, depth);
    } else {
        value.serializeTo(out, -1);
    }
}

// One member of an indent-0 object.
void appendTopMember(std::string& out, bool& first, const std::string& name, const QBJsonData& value) {
    appendMember(out, first ? "\n" : ",\n", name, value, 1);
    first = false;
}

// {"updates": {label: state}} written with indent 0, one member of the state at a time, as
// QBJsonObject writes the state with indent 2.
class FullRecordWriter {
public:
    FullRecordWriter(std::string& out, const std::string& label) : m_out(out) {
        m_out.append("{\n");
        QBJsonAppendLead(m_out, 1);
        m_out.append("\"updates\":\n");
        QBJsonAppendLead(m_out, 1);
        m_out.append("{\n");
        QBJsonAppendLead(m_out, 2);
        QBJsonAppendQuoted(m_out, label);
        m_out.append(":\n");
        QBJsonAppendLead(m_out, 2);
    }

    void member(const std::string& name, const QBJsonData& value) {
        appendMember(m_out, m_empty ? "{\n" : ",\n", name, value, 3);
        m_empty = false;
    }

    void end() {
        if (m_empty) {
            m_out.append("{}");
        } else {
            m_out.push_back('\n');
            QBJsonAppendLead(m_out, 2);
            m_out.push_back('}');
        }
        m_out.push_back('\n');
        QBJsonAppendLead(m_out, 1);
        m_out.append("}\n}");
    }

private:
    std::string& m_out;
    bool m_empty = true;
};

void diffObject(const QBJsonDigest& was, const QBJsonDigest& now, const QBJsonObject& newer,
                QBJsonObject& updates, QBJsonObject& deletions);

// Records in updates and deletions what turns the member that was (null when absent) into newer,
// which now describes, as QBJsonObject::diff does for one member: nested objects member by member,
// anything else whole.
void diffMember(const std::string& name, const QBJsonDigest::Member* was, const QBJsonDigest::Member& now,
                const QBJsonData& newer, QBJsonObject& updates, QBJsonObject& deletions) {
    if (was != nullptr && was->object != nullptr && now.object != nullptr) {
        auto nestedUpdates = std::make_unique<QBJsonObject>();
        auto nestedDeletions = std::make_unique<QBJsonObject>();
        diffObject(*was->object, *now.object, *newer.asObject(), *nestedUpdates, *nestedDeletions);
        if (!nestedUpdates->empty()) {
            updates.set(name, nestedUpdates.release());
        }
        if (!nestedDeletions->empty()) {
            deletions.set(name, nestedDeletions.release());
        }
    } else if (QBJsonDigest::differs(was, now)) {
        updates.set(name, newer.clone());
    }
}

// QBJsonObject::diff of the object that was into newer, which now describes.
void diffObject(const QBJsonDigest& was, const QBJsonDigest& now, const QBJsonObject& newer,
                QBJsonObject& updates, QBJsonObject& deletions) {
    for (const auto& [name, value] : newer) {
        diffMember(name, was.find(name), *now.find(name), *value, updates, deletions);
    }
    for (const QBJsonDigest::Member& member : was.members()) {
        if (now.find(*member.name) == nullptr) {
            deletions.set(*member.name, new QBJsonNull());
        }
    }
}

// Marks the removed members (sorted) in deletions.
void markRemoved(std::vector<std::string>& removed, QBJsonObject& deletions) {
    std::sort(removed.begin(), removed.end());
    for (const std::string& name : removed) {
        deletions.set(name, new QBJsonNull());
    }
}

// The difference of one label's state, whole, against the digest of its saved copy, which then
// describes the state: changed members in name order, then removed ones. The order in which
// members go into updates and deletions decides their order in the text, so the same changes
// always read the same whichever way they were found.
void diffWhole(QBJsonDigest& saved, const QBJsonObject& current, QBJsonDigest::Names& names,
               QBJsonObject& updates, QBJsonObject& deletions) {
    std::vector<std::pair<const std::string*, const QBJsonData*>> members;
    members.reserve(current.size());
    for (const auto& [name, value] : current) {
        members.emplace_back(&name, value);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& x, const auto& y) { return *x.first < *y.first; });
    std::vector<QBJsonDigest::Member> fresh;
    fresh.reserve(members.size());
    for (const auto& [name, value] : members) {
        fresh.push_back(QBJsonDigest::memberOf(*name, *value, names));
        diffMember(*name, saved.find(*name), fresh.back(), *value, updates, deletions);
    }
    std::vector<std::string> removed;
    for (const QBJsonDigest::Member& member : saved.members()) {
        if (!current.contains(*member.name)) {
            removed.push_back(*member.name);
        }
    }
    saved.update(std::move(fresh), removed);
    markRemoved(removed, deletions);
}

// The same for the changes that a persistable told.
void diffChanges(QBJsonDigest& saved, QBPersistable::Changes& changes, QBJsonDigest::Names& names,
                 QBJsonObject& updates, QBJsonObject& deletions) {
    std::stable_sort(changes.changed.begin(), changes.changed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<QBJsonDigest::Member> fresh;
    fresh.reserve(changes.changed.size());
    for (size_t i = 0; i < changes.changed.size(); ++i) {
        const auto& [name, value] = changes.changed[i];
        if (i + 1 < changes.changed.size() && changes.changed[i + 1].first == name) {
            continue;  // told twice: the later value counts
        }
        fresh.push_back(QBJsonDigest::memberOf(name, *value, names));
        diffMember(name, saved.find(name), fresh.back(), *value, updates, deletions);
    }
    std::vector<std::string> removed;
    for (std::string& name : changes.removed) {
        if (saved.find(name) != nullptr) {
            removed.push_back(std::move(name));
        }
    }
    saved.update(std::move(fresh), removed);
    markRemoved(removed, deletions);
}

// Merges an updates object into merged as QBJsonObject::mergeUpdates does, taking its values
// instead of copies of them.
void mergeTakingUpdates(QBJsonObject& merged, QBJsonObject& updates) {
    std::vector<std::string> names;
    names.reserve(updates.size());
    for (const auto& member : updates) {
        names.push_back(member.first);
    }
    for (const std::string& name : names) {
        QBJsonData* current = merged.get(name);
        QBJsonData* update = updates.get(name);
        if (current != nullptr && current->isObject() && update->isObject()) {
            mergeTakingUpdates(*current->asObject(), *update->asObject());
        } else {
            merged.set(name, updates.take(name));
        }
    }
}

}  // namespace

QBPersistentData::QBPersistentData(const PersistableMap& persistables, const std::string& path)
    : m_persistables(persistables), m_names(std::make_unique<QBJsonDigest::Names>()), m_path(path) {
    _assertComplete(m_persistables);
}

QBPersistentData::~QBPersistentData() = default;

void QBPersistentData::_assertComplete(const PersistableMap& persistables) {
    for (auto it = persistables.begin(); it != persistables.end(); ++it) {
        QBASSERT(QB_PERSISTENT_DATA, it->second);
    }
}

void QBPersistentData::setPersistableMap(const PersistableMap& persistables) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    _assertComplete(persistables);
    m_persistables = persistables;
    m_saved.clear();
    m_names = std::make_unique<QBJsonDigest::Names>();
    m_tracking.clear();
    m_fullSaveDue = true;
}

void QBPersistentData::setChangeTracking(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_trackChanges = enabled;
    m_tracking.clear();
}

bool QBPersistentData::isLabelTracked(const std::string& label) const {
    auto it = m_tracking.find(label);
    return m_trackChanges && it != m_tracking.end() && it->second != nullptr;
}

QBJsonObject* QBPersistentData::_export(QBPersistable& persistable,
                                        std::unique_ptr<QBPersistable::Tracking>& tracking) {
    if (m_trackChanges) {
        return persistable.exportPersisted(tracking);
    }
    tracking.reset();
    return persistable.getPersistedJsonRepresentation();
}

void QBPersistentData::load() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    clearAll();
    jsonImport();
}

void QBPersistentData::clearAll() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_persistables) {
        entry.second->clear();
    }
}

void QBPersistentData::onFullSave(uint64_t /*size*/) {}

void QBPersistentData::onChangesPersisted(const std::string& /*text*/) {}

QBPersistentData::ReadResult QBPersistentData::_readJournal(std::string& text) const {
    if (QBFileLoad(m_path, text)) {
        return ReadResult::Read;
    }
    struct stat st;
    if (PlatformFs::current().stat(m_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return ReadResult::Missing;
    }
    return ReadResult::Unreadable;
}

std::string QBPersistentData::_asideName() const {
    const std::string base = m_path + ".bad-" + QBTime::getCurrentTimestamp();
    std::string aside = base;
    PlatformFs& fs = PlatformFs::current();
    struct stat st;
    // Never replace a file kept aside earlier.
    for (int n = 2; fs.lstat(aside.c_str(), &st) == 0 && n < 1000; ++n) {
        aside = base + "-" + std::to_string(n);
    }
    return aside;
}

void QBPersistentData::_keepAside(const std::string& reason) {
    const std::string aside = _asideName();
    if (QBFileMove(m_path, aside)) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "The state file '", m_path, "' ", reason, "; kept aside as '", aside,
              "'.");
        return;
    }
    m_writesHeld = true;
    QBLOG(QB_PERSISTENT_DATA, ERROR, "The state file '", m_path, "' ", reason,
          " and cannot be moved aside; it will not be overwritten.");
}

void QBPersistentData::_copyAside(const std::string& reason) {
    const std::string aside = _asideName();
    if (QBFileCopy(m_path, aside)) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "The state file '", m_path, "' ", reason, "; a copy is kept as '",
              aside, "'.");
        return;
    }
    m_writesHeld = true;
    QBLOG(QB_PERSISTENT_DATA, ERROR, "The state file '", m_path, "' ", reason,
          " and cannot be copied aside; it will not be overwritten.");
}

void QBPersistentData::_tidyFiles() {
    const PlatformFsIdentity::ProcessOwn own;
    // No save of this journal runs while its lock is held: a temporary file of this process is
    // one that an earlier save of it did not finish either.
    QBFileRemoveAbandonedTemporaries(m_path, true);
    const size_t slash = m_path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : m_path.substr(0, slash);
    const std::string name = m_path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<PlatformDirEntry> entries;
    if (PlatformFs::current().listDirectory(directory.c_str(), entries) != 0) {
        return;
    }
    for (const PlatformDirEntry& entry : entries) {
        // The journal and every file named after it: copies kept aside, a set-aside file.
        if (entry.isDirectory || (entry.name != name && entry.name.rfind(name + ".", 0) != 0)) {
            continue;
        }
        const std::string path = directory + "/" + entry.name;
        int was = -1;
        if (QBFileMakePrivate(path, was) && was >= 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(was));
            QBLOG(QB_PERSISTENT_DATA, WARN, "The state's file '", path, "' was open to other accounts (mode ",
                  mode, "); it is 0600 now.");
        }
    }
}

void QBPersistentData::jsonImport() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    _tidyFiles();
    QBJsonObject merged;
    for (auto& [label, persistable] : m_persistables) {
        QBJsonObject* current = persistable->getJsonRepresentation();
        merged.set(label, current != nullptr ? current : new QBJsonObject());
        QBLOG(QB_PERSISTENT_DATA, TRACE, "Merged '", label, "' labels");
    }

    m_writesHeld = false;
    std::string text;
    switch (_readJournal(text)) {
        case ReadResult::Missing:
            break;
        case ReadResult::Unreadable:
            _keepAside("cannot be read");
            break;
        case ReadResult::Read: {
            std::string errors;
            MergeStop stop;
            if (!_mergeText(m_path, text, errors, merged, stop)) {
                // One line per record that was skipped.
                for (size_t at = 0; at <= errors.size();) {
                    const size_t line = std::min(errors.find('\n', at), errors.size());
                    QBLOG(QB_PERSISTENT_DATA, WARN, errors.substr(at, line - at));
                    at = line + 1;
                }
                if (stop.applied == 0) {
                    _keepAside("cannot be read from its first record");
                } else if (stop.skipped > 1 || !stop.cutTail) {
                    // What the skipped records held would be lost for good by the full save below.
                    const std::string first = "record " + std::to_string(stop.record) + " (byte offset " +
                                              std::to_string(stop.offset) + ")";
                    _copyAside(stop.skipped == 1 ? "cannot be read at " + first + ", which is skipped"
                                                 : "cannot be read at " + std::to_string(stop.skipped) +
                                                       " records, the first " + first + "; they are skipped");
                }
            } else if (stop.unknownParts) {
                _copyAside("holds record parts that are not loaded");
            }
            std::string().swap(text);  // not held while the records are built
            break;
        }
    }
    // The file may hold a cut or unreadable tail, or nothing at all: the next write replaces it.
    m_fullSaveDue = true;

    for (auto& [label, persistable] : m_persistables) {
        const QBJsonData* value = merged.get(label);
        if (value != nullptr && value->isObject()) {
            // Handed over rather than copied: the merged text is not needed any more.
            persistable->loadJson(static_cast<QBJsonObject*>(merged.take(label)));
            QBLOG(QB_PERSISTENT_DATA, TRACE, "Imported JSON objects for label ", label, " into object ",
                  persistable->getClassName());
        } else if (value != nullptr) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Tried to load non-object JSON into object ",
                  persistable->getClassName(), ". Aborting. Got: ", value->serialize(-1));
        }
        persistable->postProcessImport();
    }
    _releaseFreedMemory();
}

bool QBPersistentData::mergeJournal(const std::string& path, std::string& errors, QBJsonObject& merged) {
    std::string text;
    QBFileLoad(path, text);  // a missing or unreadable file reads as empty
    MergeStop stop;
    return _mergeText(path, text, errors, merged, stop);
}

bool QBPersistentData::mergeJournalText(const std::string& path, const std::string& text, std::string& errors,
                                        QBJsonObject& merged) {
    MergeStop stop;
    return _mergeText(path, text, errors, merged, stop);
}

size_t QBPersistentData::_nextRecordStart(const std::string& text, size_t after) {
    // The writer ends a record's first line with its opening brace and escapes line feeds in
    // strings, so a brace that ends a line is never inside a string. Where the unreadable part
    // began behind a record on the same line (the line feed between two records damaged into
    // "}x{"), the brace that ends that line opens the record behind it. A brace elsewhere on the
    // line may be one inside a string, which is not taken.
    const size_t lineEnd = std::min(text.find('\n', after), text.size());
    if (lineEnd > after + 1 && text[lineEnd - 1] == '{') {
        return lineEnd - 1;
    }
    // The writer indents everything inside a record: a brace at the start of a line opens a
    // record (or, as "}{" behind a full save's record, ends one and opens the next), wherever the
    // damage before it left the brackets and quotes.
    for (size_t at = text.find('\n', after); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '{') {
            return at + 1;
        }
        if (at + 2 < text.size() && text[at + 1] == '}' && text[at + 2] == '{') {
            return at + 2;
        }
    }
    return std::string::npos;
}

bool QBPersistentData::_mergeRecord(const std::string& path, const std::string& text, size_t offset,
                                    QBJsonObject& merged, MergeStop& stop, std::string& error, size_t& end) {
    // Offsets in parse errors count from the start of the record.
    const bool container = text[offset] == '{' || text[offset] == '[';
    const size_t close = container ? endOfContainer(text, offset) : std::string::npos;
    const size_t length = close != std::string::npos ? close - offset : text.size() - offset;
    std::string parseErrors;
    std::unique_ptr<QBJsonData> value;
    if (close != std::string::npos) {
        // A whole record is read where it stands: a full save's record holds the whole state, and
        // a copy of its text would be held besides the file's and the records built from it.
        size_t stop = 0;
        value.reset(QBJsonParseAt(text, offset, &parseErrors, &stop));
        if (value != nullptr && stop == close) {
            end = length;
        } else {
            value.reset();  // read again on its own, for the reason with the record's offsets
            parseErrors.clear();
        }
    }
    if (value == nullptr) {
        value.reset(QBJsonParse(text.substr(offset, length), &parseErrors, &end));
    }
    if (value == nullptr) {
        error = "Error loading data from " + path + ": " + parseErrors;
        return false;
    }
    if (container && close == std::string::npos) {
        // The reader closes what the text ends inside of; a record cut there is not applied in part.
        error = "Error loading data from " + path + ": Reached end of string inside the record at offset " +
                std::to_string(length);
        return false;
    }
    QBJsonObject* record = value->asObject();
    if (record == nullptr) {
        error = "Can only merge QBJsonObject data types! Got: " + value->serialize(-1);
        return false;
    }
    const QBJsonData* updates = record->get(kUpdates);
    if (updates != nullptr && !updates->isObject()) {
        error = "Found update JSON of non-object type, aborting import. Got: " + updates->serialize(-1);
        return false;
    }
    const QBJsonData* deletions = record->get(kDeletions);
    if (deletions != nullptr && !deletions->isObject()) {
        error = "Found deletions JSON of non-object type, aborting import. Got: " + deletions->serialize(-1);
        return false;
    }
    for (const auto& [name, part] : *record) {
        if (name != kUpdates && name != kDeletions) {
            stop.unknownParts = true;
            QBLOG(QB_PERSISTENT_DATA, WARN, "Record ", stop.applied + stop.skipped + 1, " (byte offset ",
                  offset, ") of '", path, "' holds the unknown part '", name, "'; it is not loaded.");
        }
    }
    // The record is not needed behind this: its values move into the merged state (a full save's
    // record holds the whole state, which would otherwise be held twice while it is loaded).
    if (QBJsonData* ownUpdates = record->get(kUpdates)) {
        mergeTakingUpdates(merged, *ownUpdates->asObject());
    }
    merged.applyDeletions(deletions != nullptr ? deletions->asObject() : nullptr);
    return true;
}

bool QBPersistentData::_mergeText(const std::string& path, const std::string& text, std::string& errors,
                                  QBJsonObject& merged, MergeStop& stop) {
    errors.clear();
    stop = MergeStop();
    size_t offset = 0;
    for (;;) {
        while (offset < text.size() && isBlank(text[offset])) {
            ++offset;
        }
        if (offset == text.size()) {
            break;
        }
        std::string error;
        size_t end = 0;
        if (_mergeRecord(path, text, offset, merged, stop, error, end)) {
            offset += end;
            ++stop.applied;
            continue;
        }
        // An unreadable record is skipped: the reading goes on at the next record start behind it.
        errors += (errors.empty() ? "" : "\n") + error;
        if (stop.skipped++ == 0) {
            stop.record = stop.applied + 1;
            stop.offset = offset;
        }
        const size_t next = _nextRecordStart(text, offset);
        if (next == std::string::npos) {
            // A record that neither ends nor has another begin behind it is the last one, cut
            // short by a write that did not finish.
            stop.cutTail = text.find("\n}", offset) == std::string::npos;
            break;
        }
        offset = next;
    }
    return stop.skipped == 0;
}

void QBPersistentData::appendRecordText(std::string& out, const QBJsonObject& record) {
    if (record.empty()) {
        out.append("{}");
        return;
    }
    out.push_back('{');
    bool first = true;
    for (const std::string* part : {&kUpdates, &kDeletions}) {
        if (const QBJsonData* value = record.get(*part)) {
            appendTopMember(out, first, *part, *value);
        }
    }
    for (const auto& [name, value] : record) {
        if (name != kUpdates && name != kDeletions) {
            appendTopMember(out, first, name, *value);
        }
    }
    out.append("\n}");
}

bool QBPersistentData::saveAll() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_writesHeld) {
        QBLOG(QB_PERSISTENT_DATA, ERROR, "Not saving '", m_path, "': the unreadable file there is kept.");
        m_fullSaveDue = true;
        return false;
    }
    SaveResult result = _saveAll(true);
    if (result == SaveResult::Redo) {
        // A collection found a record that only its whole export saves right after part of it
        // was written: the save starts again from whole copies.
        result = _saveAll(false);
    }
    if (result != SaveResult::Saved) {
        m_fullSaveDue = true;
        return false;
    }
    _releaseFreedMemory();
    return true;
}

QBPersistentData::SaveResult QBPersistentData::_saveAll(bool piecewise) {
    auto names = std::make_unique<QBJsonDigest::Names>();
    std::map<std::string, std::unique_ptr<QBJsonDigest>> digests;
    std::map<std::string, std::unique_ptr<QBPersistable::Tracking>> trackings;
    SaveResult result = SaveResult::Saved;
    uint64_t size = 0;
    const auto produce = [&](const QBFileSink& put) {
        // The text goes to the file a piece at a time: a large state is not held twice.
        std::string text;
        Spill spill = [&](bool last) {
            if (text.size() >= kSavePiece || (last && !text.empty())) {
                size += text.size();
                const bool written = put(text.data(), text.size());
                text.clear();
                return written;
            }
            return true;
        };
        for (auto& [label, persistable] : m_persistables) {
            std::unique_ptr<QBPersistable::Tracking> tracking;
            std::unique_ptr<QBJsonDigest> digest;
            result = _appendFullRecord(label, *persistable, text, piecewise ? &spill : nullptr, *names,
                                       digest, tracking);
            if (result != SaveResult::Saved) {
                if (result == SaveResult::NoState) {
                    // The journal keeps no copy of what it saved for the label: rather than
                    // dropping it from the file, the file stays as it is until the label has a
                    // state again.
                    QBLOG(QB_PERSISTENT_DATA, WARN, "Not saving '", m_path, "' now: '", label,
                          "' has no state to save; the save is retried.");
                }
                return false;
            }
            if (tracking != nullptr) {
                trackings.emplace(label, std::move(tracking));
            }
            digests.emplace(label, std::move(digest));
        }
        return spill(true);
    };
    const PlatformFsIdentity::ProcessOwn own;  // the service's own file, whatever thread saves it
    // Records hold callers' cookies and credentials: no other account may read the file.
    if (!QBFileSaveAtomic(m_path, produce, 0600)) {
        if (result == SaveResult::Saved || result == SaveResult::Failed) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't save the state to '", m_path,
                  "'; the previous file is kept and the save is retried.");
            result = SaveResult::Failed;
        }
        return result;
    }
    m_saved = std::move(digests);
    m_names = std::move(names);
    m_tracking = std::move(trackings);
    m_fullSaveDue = false;
    onFullSave(size);
    return SaveResult::Saved;
}

QBPersistentData::SaveResult QBPersistentData::_appendFullRecord(
    const std::string& label, QBPersistable& persistable, std::string& text, const Spill* spill,
    QBJsonDigest::Names& names, std::unique_ptr<QBJsonDigest>& digest,
    std::unique_ptr<QBPersistable::Tracking>& tracking) {
    if (spill != nullptr) {
        const size_t start = text.size();
        bool spilled = false;
        bool written = true;
        FullRecordWriter writer(text, label);
        std::vector<QBJsonDigest::Member> members;
        const bool whole = persistable.exportPersistedMembers(
            tracking, [&](const std::string& name, std::unique_ptr<QBJsonData> value) {
                if (!written) {
                    return;  // the save failed: the rest is not gathered
                }
                writer.member(name, *value);
                members.push_back(QBJsonDigest::memberOf(name, *value, names));
                if (text.size() >= kSavePiece) {
                    spilled = true;
                    written = (*spill)(false);
                }
            });
        if (!written) {
            return SaveResult::Failed;
        }
        if (whole) {
            writer.end();
            digest = QBJsonDigest::of(std::move(members));
            if (!m_trackChanges) {
                tracking.reset();
            }
            return (*spill)(false) ? SaveResult::Saved : SaveResult::Failed;
        }
        if (spilled) {
            return SaveResult::Redo;
        }
        text.resize(start);
    }
    std::unique_ptr<QBJsonObject> copy(_export(persistable, tracking));
    if (copy == nullptr) {
        if (m_saved.count(label) != 0) {
            return SaveResult::NoState;
        }
        copy = std::make_unique<QBJsonObject>();  // never saved: an empty state
    }
    FullRecordWriter writer(text, label);
    for (const auto& [name, value] : *copy) {
        writer.member(name, *value);
    }
    writer.end();
    digest = QBJsonDigest::of(*copy, names);
    return spill == nullptr || (*spill)(false) ? SaveResult::Saved : SaveResult::Failed;
}

void QBPersistentData::_releaseFreedMemory() {
#if defined(__GLIBC__)
    // A load holds the journal's text besides the state it builds, and a full save the text it
    // writes, for a moment: what they held goes back to the system, else the process's resident
    // size keeps it as if the records took it.
    ::malloc_trim(0);
#endif
}

void QBPersistentData::persistChanges() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_fullSaveDue) {
        QBLOG(QB_PERSISTENT_DATA, INFO, "Writing the whole state to '", m_path, "' instead of appending.");
        saveAll();
        return;
    }
    auto* updates = new QBJsonObject();
    auto* deletions = new QBJsonObject();
    for (auto& [label, persistable] : m_persistables) {
        std::unique_ptr<QBJsonDigest>& saved = m_saved[label];
        std::unique_ptr<QBPersistable::Tracking>& tracking = m_tracking[label];
        auto labelUpdates = std::make_unique<QBJsonObject>();
        auto labelDeletions = std::make_unique<QBJsonObject>();
        QBPersistable::Changes changes;
        if (m_trackChanges && saved != nullptr && tracking != nullptr &&
            persistable->exportPersistedChanges(*tracking, *saved, changes)) {
            diffChanges(*saved, changes, *m_names, *labelUpdates, *labelDeletions);
        } else {
            std::unique_ptr<QBJsonObject> current(_export(*persistable, tracking));
            if (current == nullptr) {
                tracking.reset();
                continue;  // nothing to compare now; the saved copy stays
            }
            if (saved == nullptr) {
                saved = std::make_unique<QBJsonDigest>();
            }
            diffWhole(*saved, *current, *m_names, *labelUpdates, *labelDeletions);
        }
        if (!labelUpdates->empty()) {
            updates->set(label, labelUpdates.release());
        }
        if (!labelDeletions->empty()) {
            deletions->set(label, labelDeletions.release());
        }
    }
    QBJsonObject record;
    record.set(kUpdates, updates);
    record.set(kDeletions, deletions);
    if (updates->empty()) {
        record.erase(kUpdates);
    }
    if (deletions->empty()) {
        record.erase(kDeletions);
    }
    std::string text;
    persistJsonDiff(&record, text);
    onChangesPersisted(text);
}

void QBPersistentData::persistJsonDiff(QBJsonObject* record, std::string& text) {
    text = "\n";
    if (record == nullptr || record->empty()) {
        return;
    }
    appendRecordText(text, *record);
    appendToJournal(text);
}

bool QBPersistentData::appendToJournal(const std::string& text) {
    if (m_writesHeld) {
        QBLOG(QB_PERSISTENT_DATA, ERROR, "Not appending to '", m_path,
              "': the unreadable file there is kept.");
        m_fullSaveDue = true;
        return false;
    }
    const PlatformFsIdentity::ProcessOwn own;  // the service's own file, whatever thread appends
    if (text.size() > static_cast<size_t>(INT_MAX) ||
        !QBFileAppend(m_path, text.data(), static_cast<int>(text.size()), true)) {
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't append to '", m_path,
              "'; the next save writes the whole file.");
        m_fullSaveDue = true;
        return false;
    }
    return true;
}
