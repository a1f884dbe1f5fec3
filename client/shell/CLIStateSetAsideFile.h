// The set-aside file (CLIStateSetAside) read piece by piece: however large it is, what a read
// holds is a window of its text, the value of one item at a time and, per item, where its value
// stands in the file.
//
// The file is a journal in QBPersistentData's format, and index() reads it as
// QBPersistentData::mergeJournal would: record by record, each record's "updates" applied before its
// "deletions", a record that cannot be read skipped whole (and the reading goes on at the next
// record start behind it, as the journal's does). But where mergeJournal builds every record's
// values, index() walks the members of "files" and "downloadrequests" one at a time
// (QBJsonParseAt on the window, which slides along and grows only for a value longer than it),
// and keeps, per key, the byte ranges of what the records since its last deletion say of it: an
// item set aside once has one range, which a rewrite copies as it stands. value() builds an
// item's value from its ranges, as the merge would have made it.
//
// The file is borrowed as an open descriptor; it is read with pread, never changed. Its opening
// is the caller's, with the care of a file that holds credentials, which open() and status() take
// for the set-aside file and the files beside it alike (CLIStateSetAside, CLIStateSetAsideSummary).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QBJsonData;

class CLIStateSetAsideFile {
public:
    // What one record says of an item: the bytes of its value in the file, merged into what the
    // records before said (an update), or a deletion that takes members out of it.
    struct Range {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool deletion = false;
    };
    using Ranges = std::vector<Range>;
    // What the file holds of an item: the ranges since its last deletion whole, in file order, and
    // the caller's note of it.
    struct Entry {
        Ranges ranges;
        std::string note;
    };
    // An item's key -> its entry.
    using Part = std::map<std::string, Entry>;
    // Called with each item value that index() reads in an update (files or URL sets): its note
    // (the data file a download names), kept with the entry unless empty.
    using Seen = std::function<std::string(bool urlSet, const std::string& key, const QBJsonData& value)>;

    // fd borrowed, size the file's length: the reading stops there. windowBytes: how much of the
    // text is read at a time.
    CLIStateSetAsideFile(int fd, uint64_t size, size_t windowBytes = kWindowBytes);
    ~CLIStateSetAsideFile();
    CLIStateSetAsideFile(const CLIStateSetAsideFile&) = delete;
    CLIStateSetAsideFile& operator=(const CLIStateSetAsideFile&) = delete;

    // Reads the whole file. False when a record could not be read (skipped, with one line per
    // such record in errors); the others are indexed all the same.
    bool index(const Seen& seen, std::string& errors);
    // What the file holds under "files" and under "downloadrequests".
    const Part& files() const { return m_files; }
    const Part& urlSets() const { return m_urlSets; }
    // The same, handed over (their keys are not copied).
    Part takeFiles() { return std::move(m_files); }
    Part takeUrlSets() { return std::move(m_urlSets); }
    // Whether its records also put something else in the state than the two (another label, or
    // one of them as no object): such a file is no one to take records back from.
    bool holdsMore() const { return m_holdsMore; }

    // The value of an item from its ranges, as merging the records makes it; null (with the
    // reason) when they cannot be read again.
    std::unique_ptr<QBJsonData> value(const Ranges& ranges, std::string& error) const;
    // Hands the bytes of the range to put, a piece at a time; false when a read or put failed.
    bool copy(const Range& range, const std::function<bool(const char* data, size_t size)>& put) const;

    // Opens the set-aside file (or a file beside it, its summary) to read it, with the care its
    // writing takes: reached in its folder without following a link, never a FIFO, device or
    // folder, never a file with a second name or of another account; one of the service's open to
    // others is made 0600 first. 0 with the descriptor in fd (the caller's to close) and its status
    // in st, or the errno of what failed (ENOENT: there is none).
    static int open(const std::string& path, int& fd, struct stat& st);
    // The status of such a file, reached with the same care: 0, or the errno of what failed
    // (ENOENT: there is none).
    static int status(const std::string& path, struct stat& st);
    // Whether the open file is the service's own (EPERM when not), made 0600 when others could
    // read it: 0, or the errno of what failed. Its status in st.
    static int ownFile(int fd, struct stat& st);

    // The longest value read: one longer than that makes its record unreadable.
    static constexpr size_t kMaxValueBytes = size_t{16} << 20;
    static constexpr size_t kWindowBytes = size_t{1} << 20;

private:
    // One item's change in the record being read, applied only when the record was read whole.
    struct Change {
        Range range;
        bool removed = false;  // a deletion of the whole item
        std::string note;
    };
    // (URL set or not, key) -> its change.
    using Changes = std::map<std::pair<bool, std::string>, Change>;
    // A record's changes: its updates apply before its deletions. As in the record's value, a
    // member named again replaces what the name said before.
    struct Record {
        Changes updates;
        Changes deletions;
        bool clearFiles = false;  // a deletion of a whole label
        bool clearUrlSets = false;
        bool holdsMore = false;
    };
    // Forgets the changes of one label (or of both) when it is named again.
    static void _forget(Changes& changes, bool urlSets, bool both);

    // The byte at the offset; -1 at the end of the file (or when the read failed).
    int _at(uint64_t offset);
    // The offset of the first byte behind the blanks at the offset.
    uint64_t _skipBlanks(uint64_t offset);
    // Reads the JSON value at the offset (blanks before it skipped): the value, and end behind it.
    std::unique_ptr<QBJsonData> _parseAt(uint64_t offset, uint64_t& end, std::string& error);
    // Makes the window hold the bytes from the offset on, at least want of them (fewer at the end
    // of the file); false when the read failed.
    bool _load(uint64_t offset, size_t want);
    // One record from its opening brace: its changes, and end behind it.
    bool _readRecord(uint64_t offset, const Seen& seen, Record& record, uint64_t& end, std::string& error);
    // The members of a record's "updates" or "deletions" from the brace that opens them.
    bool _readPart(uint64_t& offset, bool deletion, const Seen& seen, Record& record, std::string& error);
    // The items of one label from the brace that opens them.
    bool _readItems(uint64_t& offset, bool urlSets, bool deletion, const Seen& seen, Record& record,
                    std::string& error);
    // Reads the quoted member name at the offset and the colon behind it.
    bool _readName(uint64_t& offset, std::string& name, std::string& error);
    void _apply(const Record& record);
    // Where the reading goes on behind an unreadable record, as the journal's own reading does.
    uint64_t _nextRecordStart(uint64_t after);

    int m_fd;
    uint64_t m_size;
    size_t m_windowBytes;
    std::string m_window;  // the bytes from m_base on
    uint64_t m_base = 0;
    bool m_readFailed = false;
    Part m_files;
    Part m_urlSets;
    bool m_holdsMore = false;
};
