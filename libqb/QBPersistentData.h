// The journal of the persisted state: a fixed set of named persistables (records and record
// collections) kept on disk in one file and restored at start.
//
// The file is a sequence of JSON objects (change records), each written indented over several
// lines. A record holds "updates" (label -> members to merge into that label's state) and
// "deletions" (label -> the same shape, null marking a removed member), each only when not
// empty. A full save replaces the file with one {"updates": {label: whole state}} record per
// label, back to back; a change record holding the difference since the last save is appended
// behind one line feed. Loading applies the records in file order.
//
// What the state costs is not paid twice: a load reads each record where it stands in the file's
// text and moves its values into the state (the text goes before the persistables are built),
// and a full save writes a collection record by record (QBPersistable::exportPersistedMembers)
// instead of from one copy of the whole state.
//
// The journal holds what callers must keep to themselves (cookies, credentials): it is this
// process's own file, 0600, and so are the temporary files of its full saves from their first
// byte. Each load first makes the journal and every file named after it ("<journal>.<suffix>":
// copies kept aside, a set-aside file) 0600 where other accounts could read them (an earlier
// version wrote them 0644), and removes the temporary files that full saves of a process that
// was killed left behind (QBFileRemoveAbandonedTemporaries), each logged.
//
// The file is never left half written by a full save: the new text goes to a temporary file
// that is flushed to the disk and renamed over the journal. A failed or partial append makes
// the next persistChanges write the whole file instead of appending behind a cut record. A file
// that exists but cannot be read, or of which no record can be read, is moved aside to
// "<journal>.bad-<yymmdd_hhmmss>" before anything is written. A record that cannot be read (damage
// in the middle) is skipped and the reading goes on at the next record behind it; a file with such
// a record (other than a cut last record), or that holds a record part other than "updates" and
// "deletions", is copied there first, so that the full save that follows the load loses nothing
// for good.
//
// A pass compares the state with what was saved of each label. The journal keeps no copy of it,
// only its digest (QBJsonDigest: each member's name and a keyed hash of its value, level by level),
// which tells the same changes, down to one member of a record, as a comparison with a copy would.
// Where a persistable can tell what changed since (QBPersistable::exportPersistedChanges, e.g. a
// file collection through its records' change stamps), only that is exported and compared;
// otherwise the whole state is. Both ways write the same text: the members of a label's part of a
// change record are taken in name order.
//
// Any thread may load, save or persist: those calls take the object's own (recursive) lock, so
// that a thread that must see a change on the disk before it goes on (a new download that the
// local API acknowledges) can persist while the periodic pass does too. Call them holding no
// lock of a persistable or its records. The persistables lock themselves while their
// representations are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QBJsonDigest.h"
#include "QBPersistable.h"

class QBJsonObject;

class QBPersistentData {
public:
    // Label -> persistable (borrowed, never null). Labels are saved in their sorted order.
    using PersistableMap = std::map<std::string, QBPersistable*>;

    // A null persistable is an assertion failure.
    QBPersistentData(const PersistableMap& persistables, const std::string& path);
    virtual ~QBPersistentData();
    QBPersistentData(const QBPersistentData&) = delete;
    QBPersistentData& operator=(const QBPersistentData&) = delete;

    // Replaces the persistables and forgets what was saved: the next persistChanges writes the
    // whole file.
    void setPersistableMap(const PersistableMap& persistables);

    // clearAll, then jsonImport.
    virtual void load();
    // Clears every persistable.
    void clearAll();
    // Rebuilds every persistable from the journal (every readable record is used; an unreadable
    // one is skipped and logged), then calls postProcessImport on each. A missing file reads as
    // empty.
    void jsonImport();

    // Writes the complete state as the whole file. True when it reached the disk; on failure the
    // previous file stays, nothing counts as saved and the next persistChanges tries again.
    bool saveAll();
    // Appends one change record with everything that changed since the last save, then calls
    // onChangesPersisted. Makes a full save instead (saveAll, which calls onFullSave) when none
    // has been made since construction, setPersistableMap or load, or when the last write failed.
    void persistChanges();

    // Applies every readable record of the file to merged, in order. A record that is not a
    // readable object with object parts is skipped and the reading goes on at the next record
    // start behind it (a brace that ends the line on which the unreadable part began, else a brace
    // at the start of a line, where the writer begins each record); then the result is false and
    // errors holds one line with the reason per skipped record. A missing or unreadable file reads
    // as empty.
    static bool mergeJournal(const std::string& path, std::string& errors, QBJsonObject& merged);
    // The same for the text of a journal; the path only names it in the reasons.
    static bool mergeJournalText(const std::string& path, const std::string& text, std::string& errors,
                                 QBJsonObject& merged);

    // Whether passes export only what changed where the persistables can tell (the default); off,
    // every pass exports and compares the whole state. What is written is the same either way.
    void setChangeTracking(bool enabled);
    bool isChangeTracking() const { return m_trackChanges; }
    // Whether the next pass asks the label's persistable for only what changed since its saved copy.
    bool isLabelTracked(const std::string& label) const;

    const std::string& getPath() const { return m_path; }
    // Whether the next persistChanges writes the whole file.
    bool isFullSaveDue() const { return m_fullSaveDue; }

protected:
    // Called by saveAll after the file was written, with its length (the text went to the file
    // piece by piece and is not held whole).
    virtual void onFullSave(uint64_t size);
    // Called by persistChanges after persistJsonDiff, with the text that it produced.
    virtual void onChangesPersisted(const std::string& text);
    // Writes one change record (borrowed): text becomes a line feed and, unless the record is
    // empty, the record's text, which is then appended to the file with appendToJournal.
    virtual void persistJsonDiff(QBJsonObject* record, std::string& text);

    // Appends the text to the file. False when not all of it got there; the next persistChanges
    // then writes the whole file.
    bool appendToJournal(const std::string& text);

    // A record as the journal holds it: indented, "updates" before "deletions".
    static void appendRecordText(std::string& out, const QBJsonObject& record);

private:
    enum class ReadResult { Missing, Read, Unreadable };

    // What a merge met on its way through the text.
    struct MergeStop {
        size_t applied = 0;         // records applied
        size_t skipped = 0;         // unreadable records skipped
        size_t record = 0;          // 1-based number of the first skipped record (0: none)
        size_t offset = 0;          // byte offset of that record
        bool cutTail = false;       // the last skipped record is the last one, cut short
        bool unknownParts = false;  // a record held a part other than "updates" and "deletions"
    };

    ReadResult _readJournal(std::string& text) const;
    // Applies the readable records of the text, skipping each unreadable one; false when one was
    // skipped, with one line per such record in errors.
    static bool _mergeText(const std::string& path, const std::string& text, std::string& errors,
                           QBJsonObject& merged, MergeStop& stop);
    // Applies the record that starts at the offset; false, with the reason, when it is unreadable.
    // end is set to the offset just behind it, counted from its start.
    static bool _mergeRecord(const std::string& path, const std::string& text, size_t offset,
                             QBJsonObject& merged, MergeStop& stop, std::string& error, size_t& end);
    // The offset of the first record start behind the offset: a brace that ends the offset's own
    // line, else a brace at the start of a line, or one right behind a brace there; npos when
    // there is none.
    static size_t _nextRecordStart(const std::string& text, size_t after);
    // The unused name "<journal>.bad-<yymmdd_hhmmss>[-n]" for a copy of the journal.
    std::string _asideName() const;
    // Before a load: removes the temporary files of full saves that did not finish, and makes the
    // journal and every file named after it ("<journal>.<suffix>") 0600 where other accounts
    // could read them (logged).
    void _tidyFiles();
    // Moves the journal out of the way of the next save; when that fails, no save is made.
    void _keepAside(const std::string& reason);
    enum class SaveResult {
        Saved,
        Failed,   // the file could not be written
        NoState,  // a label saved before has no state now
        Redo,     // piecewise writing found a record that only a whole copy saves, too late
    };
    // Called with whether the text is complete: hands the text to the file once it is long
    // enough (or whatever there is, for the last piece); false when that write failed.
    using Spill = std::function<bool(bool last)>;
    // The length of text a full save hands to the file at a time.
    static constexpr size_t kSavePiece = size_t{1} << 20;

    // One full save; piecewise, collections are written record by record where they can be.
    SaveResult _saveAll(bool piecewise);
    // Appends the label's whole state to text as one full record and makes its digest and
    // tracking. With spill, member by member where the persistable can hand them out so (calling
    // spill behind each, and once at the end), else from one copy of the state. NoState, with
    // nothing appended, when the persistable has no state now and the label was saved before (an
    // empty state is written for a label never saved).
    SaveResult _appendFullRecord(const std::string& label, QBPersistable& persistable, std::string& text,
                                 const Spill* spill, QBJsonDigest::Names& names,
                                 std::unique_ptr<QBJsonDigest>& digest,
                                 std::unique_ptr<QBPersistable::Tracking>& tracking);
    // Hands the heap's freed memory back to the system (after a load or a full save).
    static void _releaseFreedMemory();
    // Copies the journal aside before the next save replaces it; when that fails, no save is made.
    void _copyAside(const std::string& reason);
    static void _assertComplete(const PersistableMap& persistables);
    // The persisted representation, with the tracking for the next pass when enabled.
    QBJsonObject* _export(QBPersistable& persistable, std::unique_ptr<QBPersistable::Tracking>& tracking);

    // Held by each public call that reads or writes the state or the file.
    std::recursive_mutex m_mutex;
    PersistableMap m_persistables;
    // Per label, the digest of what was last handed to the file (QBJsonDigest: no copy of the
    // state, which would double what the state costs); a label is absent until its first full save.
    std::map<std::string, std::unique_ptr<QBJsonDigest>> m_saved;
    // The names those digests use; replaced by each full save, so that it holds no name for good.
    std::unique_ptr<QBJsonDigest::Names> m_names;
    // Per label, what its persistable needs to tell the changes since its saved copy; absent when
    // it cannot.
    std::map<std::string, std::unique_ptr<QBPersistable::Tracking>> m_tracking;
    bool m_trackChanges = true;
    std::string m_path;
    bool m_fullSaveDue = true;
    // Set when an unreadable journal could not be moved aside: the file must not be replaced.
    bool m_writesHeld = false;
};
