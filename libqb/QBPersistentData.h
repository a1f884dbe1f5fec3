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
// The file is never left half written by a full save: the new text goes to a temporary file
// that is flushed to the disk and renamed over the journal. A failed or partial append makes
// the next persistChanges write the whole file instead of appending behind a cut record. A file
// that exists but cannot be read, or whose first record cannot be read, is moved aside to
// "<journal>.bad-<yymmdd_hhmmss>" before anything is written. A file whose reading stops at a later
// record for any reason other than a cut last record (damage in the middle: the records behind it
// are not used), or that holds a record part other than "updates" and "deletions", is copied
// there first, so that the full save that follows the load loses nothing for good.
//
// A pass compares the state with the saved copy of each label. Where a persistable can tell what
// changed since (QBPersistable::exportPersistedChanges, e.g. a file collection through its records'
// change stamps), only that is exported and compared; otherwise the whole state is. Both ways
// write the same text: the members of a label's part of a change record are taken in name order.
//
// Any thread may load, save or persist: those calls take the object's own (recursive) lock, so
// that a thread that must see a change on the disk before it goes on (a new download that the
// local API acknowledges) can persist while the periodic pass does too. Call them holding no
// lock of a persistable or its records. The persistables lock themselves while their
// representations are taken.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    // Rebuilds every persistable from the journal (the records before a bad one are used), then
    // calls postProcessImport on each. A missing file reads as empty.
    void jsonImport();

    // Writes the complete state as the whole file. True when it reached the disk; on failure the
    // previous file stays, nothing counts as saved and the next persistChanges tries again.
    bool saveAll();
    // Appends one change record with everything that changed since the last save, then calls
    // onChangesPersisted. Makes a full save instead (saveAll, which calls onFullSave) when none
    // has been made since construction, setPersistableMap or load, or when the last write failed.
    void persistChanges();

    // Applies every record of the file to merged, in order. False at the first record that is
    // not a readable object with object parts, with the reason in errors; the records before it
    // stay applied. A missing or unreadable file reads as empty.
    static bool mergeJournal(const std::string& path, std::string& errors, QBJsonObject& merged);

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
    // Called by saveAll after the file was written, with the complete text.
    virtual void onFullSave(const std::string& text);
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

    // How far a merge got through the text.
    struct MergeStop {
        size_t applied = 0;         // records applied
        size_t record = 0;          // 1-based number of the record it stopped at (0: read to the end)
        size_t offset = 0;          // byte offset of that record
        bool cutTail = false;       // the record it stopped at is the last one, cut short
        bool unknownParts = false;  // a record held a part other than "updates" and "deletions"
    };

    ReadResult _readJournal(std::string& text) const;
    // Applies the records of the text.
    static bool _mergeText(const std::string& path, const std::string& text, std::string& errors,
                           QBJsonObject& merged, MergeStop& stop);
    // The unused name "<journal>.bad-<yymmdd_hhmmss>[-n]" for a copy of the journal.
    std::string _asideName() const;
    // Moves the journal out of the way of the next save; when that fails, no save is made.
    void _keepAside(const std::string& reason);
    // Copies the journal aside before the next save replaces it; when that fails, no save is made.
    void _copyAside(const std::string& reason);
    static void _assertComplete(const PersistableMap& persistables);
    // The persisted representation, with the tracking for the next pass when enabled.
    QBJsonObject* _export(QBPersistable& persistable, std::unique_ptr<QBPersistable::Tracking>& tracking);

    // Held by each public call that reads or writes the state or the file.
    std::recursive_mutex m_mutex;
    PersistableMap m_persistables;
    // What was last handed to the file per label; a label is absent until its first full save.
    std::map<std::string, std::unique_ptr<QBJsonObject>> m_savedCopies;
    // Per label, what its persistable needs to tell the changes since its saved copy; absent when
    // it cannot.
    std::map<std::string, std::unique_ptr<QBPersistable::Tracking>> m_tracking;
    bool m_trackChanges = true;
    std::string m_path;
    bool m_fullSaveDue = true;
    // Set when an unreadable journal could not be moved aside: the file must not be replaced.
    bool m_writesHeld = false;
};
