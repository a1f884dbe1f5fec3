/*
 * Indexes a journal of JSON records through a sliding window, then rebuilds or copies single
 * values from the byte ranges it noted. index() hands each record's start to _readRecord, which
 * descends through _readPart and _readItems; these collect changes in a Record that _apply puts
 * into the two maps only once the record's closing brace was reached. The readers pass an absolute
 * file offset along and get their bytes through _at, which moves the shared window (m_window,
 * m_base) when the offset lies outside it. value() and copy() read the descriptor into buffers of
 * their own, so they work after index() dropped the window, as long as the descriptor stays open.
 */
#include "CLIStateSetAsideFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "CLIAPIDownloadRequestCollection.h"
#include "PlatformDirHandle.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonValues.h"

namespace {

constexpr const char* kFilesPart = "files";

// Takes an int so that the -1 of _at() passes through as no blank, which ends _skipBlanks() at the
// end of the file or after a failed read.
bool isJsonBlank(int c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Reads the bytes at the offset into out, all of them; false when that failed.
bool readAllAt(int fd, uint64_t offset, char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // pread may give fewer bytes than asked, so the place in the file and in out both move on
        // by done. It also leaves the descriptor's own position alone.
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            // A 0 from pread means that the file ends before size bytes were read: a file that
            // became shorter fails here instead of leaving the rest of out unfilled.
            return false;
        }
    }
    return true;
}

// Merges an update into merged as the journal's reading does, taking its values.
void mergeTaking(QBJsonObject& merged, QBJsonObject& update) {
    // The names are gathered first because take() below changes update, which must not happen
    // while a loop runs over it.
    std::vector<std::string> names;
    names.reserve(update.size());
    for (const auto& member : update) {
        names.push_back(member.first);
    }
    for (const std::string& name : names) {
        QBJsonData* current = merged.get(name);
        QBJsonData* value = update.get(name);
        // Only two objects are merged member by member: {"a":{"x":1,"y":2}} with an update
        // {"a":{"y":3}} becomes {"a":{"x":1,"y":3}}. With any other pair, arrays included, the
        // update's value replaces the one there.
        if (current != nullptr && current->isObject() && value->isObject()) {
            mergeTaking(*current->asObject(), *value->asObject());
        } else {
            merged.set(name, update.take(name));
        }
    }
}

}  // namespace

// Works on the descriptor, not on a path, so the owner checked and the mode changed are those of
// the same file even when its name is moved meanwhile.
int CLIStateSetAsideFile::ownFile(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (st.st_uid != ::geteuid()) {
        return EPERM;
    }
    // Any bit for group or others counts: 0644 & 077 is 044 and leads to fchmod, 0600 & 077 is 0
    // and does not. st was filled before, so its st_mode still shows the earlier mode.
    return (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0 ? errno : 0;
}

int CLIStateSetAsideFile::open(const std::string& path, int& fd, struct stat& st) {
    PlatformDirHandle folder;
    if (folder.openParentOf(path) != 0) {
        return errno;
    }
    fd = folder.openRegularFile(folder.name(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    // The result is kept in code before the descriptor is closed, so that close() cannot change
    // the error returned. fd goes back to -1 then, and a caller has nothing to close after a
    // failure.
    const int code = ownFile(fd, st);
    if (code != 0) {
        ::close(fd);
        fd = -1;
    }
    return code;
}

// Opens the file for its status, so even a mere query sets the mode to 0600 when others had rights
// to the file.
int CLIStateSetAsideFile::status(const std::string& path, struct stat& st) {
    int fd = -1;
    const int code = open(path, fd, st);
    if (fd >= 0) {
        ::close(fd);
    }
    return code;
}

// A window of 0 bytes is raised to 1: copy() advances by at most m_windowBytes a round and would
// never end with 0, and _at() needs at least one byte loaded to answer from.
CLIStateSetAsideFile::CLIStateSetAsideFile(int fd, uint64_t size, size_t windowBytes)
    : m_fd(fd), m_size(size), m_windowBytes(std::max<size_t>(windowBytes, 1)) {}

CLIStateSetAsideFile::~CLIStateSetAsideFile() = default;

bool CLIStateSetAsideFile::_load(uint64_t offset, size_t want) {
    // At least a window's worth, but never past the end: with m_size 2500000, offset 2000000 and a
    // window of 1048576, length is 500000. The inner min keeps the subtraction from wrapping round
    // when the offset lies behind the end.
    const uint64_t length = std::min<uint64_t>(std::max(want, m_windowBytes), m_size - std::min(offset, m_size));
    // The same buffer each time, grown only for a longer value: the reading does not leave a
    // megabyte behind each time it moves on.
    m_window.resize(static_cast<size_t>(length));
    m_base = offset;
    if (!readAllAt(m_fd, offset, m_window.data(), m_window.size())) {
        // Nothing half read stays in the window. m_readFailed is not reset afterwards, so each
        // later _at() gives -1 and index() stops at its next round instead of taking the failure
        // for one bad record.
        m_window.clear();
        m_readFailed = true;
        return false;
    }
    return true;
}

int CLIStateSetAsideFile::_at(uint64_t offset) {
    if (offset >= m_size || m_readFailed) {
        return -1;
    }
    // An empty window covers no offset, so the first call loads. An offset before m_base loads
    // too, which lets the readers go back in the file; the new window then starts at that offset.
    if (offset < m_base || offset >= m_base + m_window.size()) {
        if (!_load(offset, m_windowBytes)) {
            return -1;
        }
    }
    // Through unsigned char, a byte such as 0xFF comes out as 255 and cannot be mistaken for the
    // -1 that means no byte.
    return static_cast<unsigned char>(m_window[static_cast<size_t>(offset - m_base)]);
}

uint64_t CLIStateSetAsideFile::_skipBlanks(uint64_t offset) {
    while (isJsonBlank(_at(offset))) {
        ++offset;
    }
    return offset;
}

// Parses from the value's first byte anew with each longer window. With the default window and a
// value that starts 148576 bytes before the window's end, the tries see 148576 bytes, then 1, 2,
// 4, 8 and 16 MiB from the value's start, after which kMaxValueBytes ends them.
std::unique_ptr<QBJsonData> CLIStateSetAsideFile::_parseAt(uint64_t offset, uint64_t& end, std::string& error) {
    offset = _skipBlanks(offset);
    // First in the window as it stands; a value that goes on behind it, in one from its start,
    // twice as long as what was read of it each time.
    size_t want = 0;
    for (;;) {
        // Besides finding the end of the file, this call brings the offset into the window, which
        // the subtraction of m_base below depends on.
        if (_at(offset) < 0) {
            error = m_readFailed ? std::string("the file could not be read: ") + std::strerror(errno)
                                 : "the file ends at byte " + std::to_string(m_size) + " where a value should be";
            return nullptr;
        }
        if (want > 0 && !_load(offset, want)) {
            error = std::string("the file could not be read: ") + std::strerror(errno);
            return nullptr;
        }
        const size_t start = static_cast<size_t>(offset - m_base);
        const bool toTheEnd = m_base + m_window.size() >= m_size;
        std::string reason;
        size_t stop = 0;
        std::unique_ptr<QBJsonData> value(QBJsonParseAt(m_window, start, &reason, &stop));
        // A value that ends right at the window's end may go on behind it (a number): it counts
        // only when a byte behind it closed it, or the file ends there.
        if (value != nullptr && (stop < m_window.size() || toTheEnd)) {
            // stop counts from the window's start; adding m_base makes it a file offset, which
            // stays valid when the window moves.
            end = m_base + stop;
            return value;
        }
        // The parser's failure does not tell a syntax error from a value cut off by the window, so
        // both are tried again with more text. Once the window reaches the end of the file, more
        // text cannot come and the reason is final.
        if (toTheEnd) {
            error = "the value at byte " + std::to_string(offset) + " cannot be read (" + reason + " in the " +
                    std::to_string(m_window.size() - start) + " bytes from there)";
            return nullptr;
        }
        if (m_window.size() - start >= kMaxValueBytes) {
            error = "the value at byte " + std::to_string(offset) + " is not read within " +
                    std::to_string(kMaxValueBytes) + " bytes";
            return nullptr;
        }
        want = std::min(kMaxValueBytes, std::max(m_windowBytes, 2 * (m_window.size() - start)));
    }
}

bool CLIStateSetAsideFile::_readName(uint64_t& offset, std::string& name, std::string& error) {
    offset = _skipBlanks(offset);
    // Checked before parsing, since a value that starts with a quote can only be a string:
    // asString() below relies on that.
    if (_at(offset) != '"') {
        error = "no member name at byte " + std::to_string(offset);
        return false;
    }
    uint64_t end = 0;
    const std::unique_ptr<QBJsonData> value = _parseAt(offset, end, error);
    if (value == nullptr) {
        return false;
    }
    name = value->asString()->getValue();
    // The offset moves on even when the colon is missing. That does no harm, as _readRecord()
    // works on its own copy and index() still has the record's start to go on from.
    offset = _skipBlanks(end);
    if (_at(offset) != ':') {
        error = "no colon behind the member name at byte " + std::to_string(offset);
        return false;
    }
    offset += 1;
    return true;
}

bool CLIStateSetAsideFile::_readItems(uint64_t& offset, bool urlSets, bool deletion, const Seen& seen,
                                      Record& record, std::string& error) {
    // offset stands on the opening brace.
    offset = _skipBlanks(offset + 1);
    if (_at(offset) == '}') {
        offset += 1;
        return true;
    }
    for (;;) {
        std::string key;
        if (!_readName(offset, key, error)) {
            return false;
        }
        // _parseAt() would skip the blanks as well, but start has to be the value's first byte for
        // end - start to be its length: {"x":1} at byte 105 gives the range 105, 7.
        const uint64_t start = _skipBlanks(offset);
        uint64_t end = 0;
        const std::unique_ptr<QBJsonData> value = _parseAt(start, end, error);
        if (value == nullptr) {
            return false;
        }
        Change change;
        change.range = Range{start, end - start, deletion};
        if (!deletion) {
            // The value lives only until the end of this round, so seen must take what it needs
            // from it during the call.
            if (seen) {
                change.note = seen(urlSets, key, *value);
            }
            record.updates[{urlSets, std::move(key)}] = change;
        } else if (value->isNull() || value->isObject()) {
            // A null takes the whole item out; an object, members of it (anything else, nothing).
            change.removed = value->isNull();
            record.deletions[{urlSets, std::move(key)}] = change;
        } else {
            // A value that deletes nothing still replaces what the same key said earlier in this
            // part, so that earlier deletion has to go.
            record.deletions.erase({urlSets, std::move(key)});
        }
        offset = _skipBlanks(end);
        const int next = _at(offset);
        offset += 1;
        if (next == '}') {
            return true;
        }
        // The -1 at the end of the file lands here too, so a record cut off behind a value is
        // unreadable. After a comma _readName() wants a quote, which refuses {"a":1,} as well.
        if (next != ',') {
            error = "neither a comma nor a closing brace behind the value at byte " + std::to_string(end);
            return false;
        }
    }
}

bool CLIStateSetAsideFile::_readPart(uint64_t& offset, bool deletion, const Seen& seen, Record& record,
                                     std::string& error) {
    offset = _skipBlanks(offset);
    if (_at(offset) != '{') {
        error = std::string(deletion ? "deletions" : "updates") + " of no object at byte " + std::to_string(offset);
        return false;
    }
    offset = _skipBlanks(offset + 1);
    if (_at(offset) == '}') {
        offset += 1;
        return true;
    }
    for (;;) {
        std::string label;
        if (!_readName(offset, label, error)) {
            return false;
        }
        const bool files = label == kFilesPart;
        const bool urlSets = label == CLIAPIDownloadRequestCollection::PERSISTED_LABEL;
        if (files || urlSets) {
            // Done before the new value is looked at: {"files":{"a":{}},"files":{"b":{}}} keeps
            // only b, and a second "files" that is no object leaves none of the first one's items.
            _forget(deletion ? record.deletions : record.updates, urlSets, false);
            if (deletion) {
                (urlSets ? record.clearUrlSets : record.clearFiles) = false;
            }
        }
        offset = _skipBlanks(offset);
        // Walking the object item by item means that kMaxValueBytes bounds each item, not the
        // label as a whole. A label parsed in one go in the other branch has to fit in that bound
        // itself.
        if ((files || urlSets) && _at(offset) == '{') {
            if (!_readItems(offset, urlSets, deletion, seen, record, error)) {
                return false;
            }
        } else {
            uint64_t end = 0;
            const std::unique_ptr<QBJsonData> value = _parseAt(offset, end, error);
            if (value == nullptr) {
                return false;
            }
            if (!deletion) {
                record.holdsMore = true;  // another label, or one of the two as no object
            } else if (value->isNull()) {
                (urlSets ? record.clearUrlSets : record.clearFiles) = files || urlSets;
            }
            offset = end;
        }
        offset = _skipBlanks(offset);
        const int next = _at(offset);
        offset += 1;
        if (next == '}') {
            return true;
        }
        if (next != ',') {
            error = "neither a comma nor a closing brace at byte " + std::to_string(offset - 1);
            return false;
        }
    }
}

bool CLIStateSetAsideFile::_readRecord(uint64_t offset, const Seen& seen, Record& record, uint64_t& end,
                                       std::string& error) {
    // index() has skipped the blanks, so stray bytes between two records fail here and are passed
    // over by _nextRecordStart().
    if (_at(offset) != '{') {
        error = "no record starts at byte " + std::to_string(offset);
        return false;
    }
    offset = _skipBlanks(offset + 1);
    if (_at(offset) == '}') {
        end = offset + 1;
        return true;
    }
    for (;;) {
        std::string name;
        if (!_readName(offset, name, error)) {
            return false;
        }
        if (name == "updates" || name == "deletions") {
            if (name == "deletions") {
                _forget(record.deletions, false, true);
                record.clearFiles = record.clearUrlSets = false;
            } else {
                _forget(record.updates, false, true);
            }
            if (!_readPart(offset, name == "deletions", seen, record, error)) {
                return false;
            }
        } else {
            // A part the journal does not load is passed over, as its own reading does.
            uint64_t behind = 0;
            // Parsed only to find where it ends; the value is freed at once. It still has to be
            // well formed and within kMaxValueBytes, or the whole record is dropped.
            if (_parseAt(offset, behind, error) == nullptr) {
                return false;
            }
            offset = behind;
        }
        offset = _skipBlanks(offset);
        const int next = _at(offset);
        offset += 1;
        if (next == '}') {
            end = offset;
            return true;
        }
        if (next != ',') {
            error = "neither a comma nor a closing brace at byte " + std::to_string(offset - 1);
            return false;
        }
    }
}

void CLIStateSetAsideFile::_forget(Changes& changes, bool urlSets, bool both) {
    // The first half of a key tells URL sets from files. With both set, urlSets has no effect and
    // the map is emptied.
    std::erase_if(changes, [&](const auto& change) { return both || change.first.first == urlSets; });
}

// Keeps each entry's ranges in file order, which value() needs to merge them rightly. For one key,
// a first record that sets it gives [r1]; a second that updates it and takes a member out gives
// [r1, r2, r3]; a null deletion drops the entry, and a later update starts again with a single
// range.
void CLIStateSetAsideFile::_apply(const Record& record) {
    m_holdsMore = m_holdsMore || record.holdsMore;
    for (const auto& [which, change] : record.updates) {
        Entry& entry = (which.first ? m_urlSets : m_files)[which.second];
        entry.ranges.push_back(change.range);
        // An update without a note leaves the one from an earlier record standing.
        if (!change.note.empty()) {
            entry.note = change.note;
        }
    }
    // Clearing after the updates means that items this same record set under the label go as well.
    if (record.clearFiles) {
        m_files.clear();
    }
    if (record.clearUrlSets) {
        m_urlSets.clear();
    }
    for (const auto& [which, change] : record.deletions) {
        Part& part = which.first ? m_urlSets : m_files;
        const auto found = part.find(which.second);
        // Nothing is held under the key, so there is nothing to take members from. A key that this
        // record has just updated is found, since the updates ran first.
        if (found == part.end()) {
            continue;
        }
        if (change.removed) {
            part.erase(found);
        } else {
            found->second.ranges.push_back(change.range);
        }
    }
}

uint64_t CLIStateSetAsideFile::_nextRecordStart(uint64_t after) {
    // The same places as QBPersistentData's reading takes: a brace that ends the line of the
    // unreadable record's start, else a brace at the start of a line, or right behind a closing
    // brace there.
    uint64_t lineEnd = after;
    while (lineEnd < m_size && _at(lineEnd) != '\n') {
        ++lineEnd;
    }
    // The bound makes the result lie behind after, so index() always gets further. For a line
    // {"upd{ from byte 100, lineEnd is 106 and the reading goes on at 105; a line of a single
    // brace would only give the unreadable record's own start again.
    if (lineEnd > after + 1 && _at(lineEnd - 1) == '{') {
        return lineEnd - 1;
    }
    for (uint64_t at = lineEnd; at < m_size && !m_readFailed; ++at) {
        if (_at(at) != '\n') {
            continue;
        }
        if (_at(at + 1) == '{') {
            return at + 1;
        }
        if (_at(at + 1) == '}' && _at(at + 2) == '{') {
            return at + 2;
        }
    }
    // No start was found: m_size ends the loop in index(), and the rest of the file stays
    // unindexed.
    return m_size;
}

bool CLIStateSetAsideFile::index(const Seen& seen, std::string& errors) {
    m_files.clear();
    m_urlSets.clear();
    m_holdsMore = false;
    errors.clear();
    uint64_t offset = 0;
    for (;;) {
        offset = _skipBlanks(offset);
        if (offset >= m_size || m_readFailed) {
            break;
        }
        Record record;
        std::string error;
        uint64_t end = 0;
        // Each round has a Record of its own, so nothing of an unreadable record reaches the maps.
        // seen may already have been called for some of its items, though.
        if (_readRecord(offset, seen, record, end, error)) {
            _apply(record);
            offset = end;
            continue;
        }
        errors += (errors.empty() ? "" : "\n") + ("a record at byte " + std::to_string(offset) + ": " + error);
        offset = _nextRecordStart(offset);
    }
    // A read that fails between two records ends the loop without naming a record; this line is
    // then what makes index() return false.
    if (m_readFailed) {
        errors += (errors.empty() ? "" : "\n") + std::string("the file could not be read to its end");
    }
    // The window is not needed behind the reading.
    std::string().swap(m_window);
    // Swapping with a new string gives the buffer back, which clear() would not be bound to do.
    m_base = 0;
    return errors.empty();
}

std::unique_ptr<QBJsonData> CLIStateSetAsideFile::value(const Ranges& ranges, std::string& error) const {
    // The item under one key, merged as the journal's reading merges its records.
    static const std::string kKey = "item";
    QBJsonObject merged;
    // Each value is wrapped under kKey so that the merge treats the item as it would a member of
    // its label. The ranges {"a":1,"b":2}, a deletion {"b":null} and an update {"c":3} give
    // {"a":1,"c":3}; in another order the result could differ.
    for (const Range& range : ranges) {
        // Checked before a buffer of that length is allocated.
        if (range.length > kMaxValueBytes) {
            error = "a value of " + std::to_string(range.length) + " bytes";
            return nullptr;
        }
        std::string text(static_cast<size_t>(range.length), '\0');
        if (!readAllAt(m_fd, range.offset, text.data(), text.size())) {
            error = std::string("the file could not be read: ") + std::strerror(errno);
            return nullptr;
        }
        std::string reason;
        std::unique_ptr<QBJsonData> value(QBJsonParse(text, &reason));
        if (value == nullptr) {
            error = "the value at byte " + std::to_string(range.offset) + " cannot be read again: " + reason;
            return nullptr;
        }
        QBJsonObject change;
        change.set(kKey, value.release());
        if (range.deletion) {
            merged.applyDeletions(&change);
        } else {
            mergeTaking(merged, change);
        }
    }
    // Without ranges, or when the deletions took the item itself out, there is no member to take:
    // null is returned with a reason, as for a failed read.
    std::unique_ptr<QBJsonData> value(merged.take(kKey));
    if (value == nullptr) {
        error = "nothing is left of it";
    }
    return value;
}

// With the default window, 2.5 MiB reach put as 1, 1 and 0.5 MiB, in file order. The buffer is
// used again for the next piece, so data is valid only during the call. On false, the pieces
// before have already been handed over; a range of length 0 gives true without a call.
bool CLIStateSetAsideFile::copy(const Range& range, const std::function<bool(const char* data, size_t size)>& put) const {
    std::string piece;
    for (uint64_t done = 0; done < range.length;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(range.length - done, m_windowBytes));
        piece.resize(size);
        if (!readAllAt(m_fd, range.offset + done, piece.data(), size) || !put(piece.data(), size)) {
            return false;
        }
        done += size;
    }
    return true;
}
