// What a start does with a state beyond the bounds of CLIAccountBounds (one an earlier version
// kept, or a flood from before the bounds): right after the journal is read, and before it is
// written back, the records and URL sets beyond them are taken out of the state and kept in the
// file beside the journal "qze_state.json.set-aside", so that the service starts within its
// memory lines and stays up, and nothing is lost.
//
// Each download, URL set and challenge counts for whose it is as the running service counts it
// (CLIAccountKey, CLIAccountLoad): an account by its user id, every user id without an account
// entry together as one account (among the other accounts), and what names no owner. Per account
// other than root: its downloads within MaxDownloadsPerAccount, and its downloads, challenges and
// URL sets within MaxStateBytesPerAccount of weight; its URL sets within MaxUrlSetsPerAccount and
// MaxUrlSetEntriesPerAccount. The desktop user (the logged-on user; with nobody logged on, the
// account that holds the most) has its own bounds, which it shares with the downloads and URL sets
// that name no owner (an earlier version's). Then in sum: the accounts other than root's and the
// desktop user's keep at most MaxStateBytesOfOtherAccounts together, taken in turns, one item of
// each account at a time, so that no account's flood takes the others' room. An account's
// downloads are kept in the order of their keys, then its URL sets in theirs; what does not fit is
// set aside. URL sets no call used for UrlSetIdleSeconds are forgotten (logged). Pending challenges
// are counted, never set aside: each is void within minutes.
//
// A download not finished whose integrity data (CLIAccountBounds::integrityWeight: an earlier
// version's, in small hash blocks) does not fit its account's room, per account or in sum, is not
// set aside for it: it is kept as a download with a single GET, as the engine sends one at run time
// where there is no room (CLIDownloadManager::File::switchToSimpleDownloadMode): the record gets
// "simpleDownloadMechanism" (and "unpausable"), loses its hash algorithm, integrity version and
// hash-block size, and forgets what it downloaded and verified (CLIEngineQueue::
// forgetDownloadedBytes), so that its integrity data weighs no more and the engine fetches its file
// again from the first byte (the engine empties the partial file when it opens a download in that
// mode) rather than mixing verified bytes with unchecked ones; one log line per download, in the
// engine's words. Only one that does not fit even so is set aside (whole, with its integrity data).
// A finished download weighs its states alone and is kept or set aside as it is.
//
// The set-aside file is a journal of its own (QBPersistentData's format): each start that sets
// something aside appends, per download or URL set, one record {"updates": {"files": {key: ...}}}
// (or "downloadrequests") with the record as it was loaded, handed to the file a megabyte at a
// time; an earlier version appended one record of everything. Either reads with
// QBPersistentData::mergeJournal. It is the
// service's own file, 0600 from its first byte: records hold cookies and credentials. It is
// reached without following a link and must be a regular file of the service's with one name;
// anything else at that name (a link, a folder, a FIFO, another account's file) is refused without
// waiting on it, and a write that fails (a full disk) is cut off again. Only records that reached
// the disk there are taken out of the state: when the file could not be written, they all stay,
// beyond the bounds until a later start sets them aside, and the full save after the load keeps
// them in the journal. One log line per account says what was set aside, or kept, and whose it was.
//
// A later start with room takes them back. The desktop user (with nobody logged on, the account
// that holds the most) is chosen on the state's own records first, so that nothing that comes back
// moves the desktop user's bounds from one account to another. Beside the file lies its summary
// "qze_state.json.set-aside-summary" (CLIStateSetAsideSummary), written with it: per owner, how
// many downloads and URL sets the file holds and the weight of the lightest of each (the least it
// could come back with: a download not finished as a single GET), and the data files its downloads
// name, with the size, inode and time of the file it describes. The start bounds the state's own
// items, and when the summary describes the file as it is and no owner in it has room for its
// lightest item (per account, and in sum for the other accounts), the file is not read at all
// (logged): a start with no room for any of it costs what a start without it does. A summary that
// is missing, unreadable or of another file (a stop between the file's write and its summary's, an
// earlier version's write) means the file is read. While the file is not read, what
// this start sets aside is appended behind a record of deletions of its keys, so that it replaces
// whole what the file may hold under them.
//
// When the file is read, it is opened with the same care as it is written (reached without a link,
// a regular file of the service's with one name, made 0600) and read a piece at a time
// (CLIStateSetAsideFile), however large it is: first where each download and URL set stands in it,
// then one item at a time, weighed and let go before the next; the state never holds the file, nor
// what does not come back. One whose key the state holds now is dropped, as the state's is newer
// (the file marks it gone at once, with a record of deletions, so that the state's, set aside
// again, is never merged into the one dropped). The bounding then runs over the state's items and
// the file's, the state's own first (per account and in sum), so that no item the state held is
// set aside for one that comes back; what fits is read once more and put into the state (sent to a
// single GET first where only so it fits), and what does not fit stays in the file, as it stands
// there. The path checks pending on a download of the file weigh on their accounts only with it:
// once the state's own items are bounded, as it comes back (it comes back where they fit too), and
// not at all while it stays set aside. A file read whole gets a new summary at the end of run(). A
// file that cannot be read so, or holds an unreadable record, is left as it is and nothing is taken
// back from it (logged). One log line per account says what was taken back, and
// what of it stays set aside; one what was dropped.
//
// The file lets go of what was taken back only once the journal holds it: run() changes the state
// (and appends what it newly sets aside), the load's full save writes the journal, and only then
// does letGoOfTakenBack() replace the file by one that holds exactly what is still set aside, one
// record per item, copied from the old file by its byte ranges (a new file beside it, 0600,
// flushed, renamed over it; the file is removed when nothing remains). A stop between the two, or a
// full save that fails, leaves records both in the journal and in the file (and in the summary,
// which counts what came back until the file lets go of it): the next start drops those of the file
// whose keys the state holds, and takes back the others again. So the file holds only what came out
// of the state, each key once, and never grows beyond what the state held.
//
// While a download is set aside its data file is no stray: the paths of the set-aside records are
// handed to the cache's path claims (CLIPathClaims::keep), which the purge asks.
//
// Made and run once by the client's load, on the thread that loads, before any other thread
// starts; letGoOfTakenBack on the same thread right after the load. Messages go to
// QB_PERSISTENT_DATA.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIStateSetAsideFile.h"
#include "CLIStateSetAsideSummary.h"

class CLIAPIDownloadRequestCollection;
class CLIFileAttributes;
class CLIFileCollection;
class QBJsonDictionary;
class QBJsonLockingData;
class QBJsonObject;

class CLIStateSetAside {
public:
    static constexpr const char* SUFFIX = ".set-aside";
    static constexpr const char* SUMMARY_SUFFIX = ".set-aside-summary";

    // What one run set aside, and what it took back from the set-aside file (and kept).
    struct Result {
        size_t downloads = 0;
        size_t urlSets = 0;
        size_t takenBackDownloads = 0;
        size_t takenBackUrlSets = 0;
    };

    // All borrowed; journalPath is the state file's path (the set-aside file lies beside it). The
    // desktop user's user id when one is logged on (else the account that holds the most).
    CLIStateSetAside(QBJsonLockingData& configuration, CLIFileCollection& files,
                     CLIAPIDownloadRequestCollection& urlSets, std::string journalPath,
                     std::optional<uid_t> desktopUser);
    ~CLIStateSetAside();
    CLIStateSetAside(const CLIStateSetAside&) = delete;
    CLIStateSetAside& operator=(const CLIStateSetAside&) = delete;

    Result run();
    // Called after the full save that follows run(), with whether it reached the disk: only then
    // does the set-aside file lose what was taken back (rewritten to what is still set aside, or
    // removed when nothing is); without it the file stays as it is, and the next start drops what
    // the journal holds again.
    void letGoOfTakenBack(bool saved);

    // The set-aside file of the journal.
    static std::string pathFor(const std::string& journalPath) { return journalPath + SUFFIX; }
    // Its summary.
    static std::string summaryPathFor(const std::string& journalPath) { return journalPath + SUMMARY_SUFFIX; }

private:
    // Whether a download is kept only as a single GET, for want of room under which bound: its
    // account's (an ordinary account's or the desktop user's) or the other accounts' in sum.
    enum class SingleGet : uint8_t { NO, OWN_BOUND, DESKTOP_USERS_BOUND, BOUND_IN_SUM };
    // A download or a URL set, as it counts for its account. (A start holds one for each record:
    // what only some need stays out of the others.)
    struct Item {
        std::string key;
        CLIAccountKey owner;  // whose it is
        bool urlSet = false;
        bool kept = true;
        bool takenBack = false;  // from the set-aside file at this start
        SingleGet singleGet = SingleGet::NO;
        int64_t bytes = 0;  // as it was loaded
        // A download not finished whose integrity data weighs: what it weighs sent to a single GET
        // (_sendToSingleGet); -1 for any other item.
        int64_t singleGetBytes = -1;
        size_t entries = 0;  // a URL set's URLs
        // One of the file's: its key is that of its entry there (key is left empty, as a file's
        // keys may be many and long).
        const std::string* stillKey = nullptr;
        // A download of the file with path checks pending on it: their weights on their (bounded)
        // accounts, which they weigh on only with it (CLIAccountBounds::pendingCheckWeights).
        std::unique_ptr<CLIAccountBounds::CheckWeights> checks;
        // What it weighs as it is kept, and the least it could come back with.
        int64_t weight() const { return singleGet != SingleGet::NO ? singleGetBytes : bytes; }
        int64_t leastBytes() const { return singleGetBytes >= 0 ? std::min(bytes, singleGetBytes) : bytes; }
        // Its checks (none: empty).
        const CLIAccountBounds::CheckWeights& pendingChecks() const;
    };
    // What one account holds, its items in the order they are kept.
    struct Account {
        std::vector<Item> items;
        int64_t fixedBytes = 0;  // its pending challenges
        // Its challenges pending on what came back from the set-aside file whatever the state holds
        // (root's): they weigh once the state's own items are bounded, before what may come back.
        int64_t comingBackBytes = 0;
    };
    // The bounds of client.ini, read once for a walk over the items: an ordinary account's [0]
    // and the desktop user's [1].
    struct Bounds {
        int64_t downloads[2] = {0, 0};
        int64_t bytes[2] = {0, 0};
        int64_t urlSets = 0;
        int64_t urlSetEntries = 0;
    };
    // What an account holds so far as the bounding walks its items.
    struct Held {
        int64_t bytes = 0;
        int64_t downloads = 0;
        int64_t urlSets = 0;
        int64_t entries = 0;
    };
    // Who holds what: every record and URL set by owner (root's left out).
    void _gather();
    // The desktop user: the one logged on, else the account holding the most; no owner when no
    // account holds anything.
    CLIAccountKey _desktopUser() const;
    // What names no owner joins the desktop user's items (with no desktop user, it has that room to
    // itself).
    void _joinNoOwnerTo(const CLIAccountKey& desktop);
    // Marks the items of every account beyond its own bounds: the state's own items first, each
    // account's in turn, then those taken back in the room they leave, each with its pending checks
    // on their accounts.
    void _boundAccounts(const CLIAccountKey& desktop);
    // One item of the account's (whose) within its bounds and those of its checks' accounts, with
    // what they hold so far: kept as it is, as a single GET where only so it fits, or not at all.
    void _boundItem(Item& item, const CLIAccountKey& whose, const CLIAccountKey& desktop,
                    const Bounds& bounds, std::map<CLIAccountKey, Held>& held);
    // Marks, in turns, the items of the other accounts beyond their bound in sum.
    void _boundInSum(const CLIAccountKey& desktop);
    // Gives the record of each item kept only as a single GET the changes that make it one
    // (_sendToSingleGet), in the state (those taken back get them as they come back).
    void _keepAsSingleGets();
    // Writes what was marked to the set-aside file, then takes it out of the state and logs it;
    // when the file could not be written, nothing is taken out (logged).
    Result _setAside();
    static std::string _describe(const CLIAccountKey& whose);

    // The weight of the record (the one of CLIAccountBounds::recordWeight), and what it would weigh
    // sent to a single GET where it is a download not finished whose integrity data weighs (-1
    // otherwise). Under the record's lock.
    static int64_t _weightOf(CLIFileAttributes& record);
    static int64_t _singleGetWeightOf(CLIFileCollection& files, CLIFileAttributes& record);
    // Why the item is kept only as a single GET: the answer of the bound it did not fit.
    std::string _singleGetWhy(const Item& item) const;
    // Makes the record a download with a single GET, as the engine makes one where its account
    // has no room for its integrity data: "simpleDownloadMechanism" and "unpausable", no hash
    // algorithm, integrity version or hash-block size, and nothing downloaded or verified (its
    // file is fetched again from the first byte). Logged with the bound's answer (why) when it is
    // given. Takes the record's lock.
    static void _sendToSingleGet(CLIFileAttributes& record, const std::string& why);

    // Whether the set-aside file is to be read: there is one, and its summary is missing, is of
    // another file, or names an owner with room (after the state's own items) for its lightest
    // item. Otherwise the summary is what the file holds (m_stillSummary).
    bool _mayTakeBack(const CLIAccountKey& desktop);
    // Writes the summary of the file as it stands now, or removes it when there is no file.
    void _writeSummary(const CLIStateSetAsideSummary::Owners& summary) const;

    // Reads the set-aside file an item at a time: each record and URL set whose key is free
    // joins its account's items (what names no owner the desktop user's), as one that may come
    // back, with where it stands in the file (m_stillFiles, m_stillSets); those whose keys the
    // state holds are dropped (logged). None is put into the state yet, but root's.
    void _takeBack(const CLIAccountKey& desktop);
    // The same for one part of the file; the keys of those dropped go to droppedKeys (null
    // each), the items that may come back to items, by owner.
    void _takeBackPart(bool urlSets, QBJsonObject& droppedKeys, std::map<CLIAccountKey, std::vector<Item>>& items);
    // The record or URL set the file holds under the ranges, as a load makes it (only the members
    // its class knows); null when it cannot be read or loaded.
    std::shared_ptr<QBJsonDictionary> _recordOf(bool urlSets, const std::string& key,
                                                const CLIStateSetAsideFile::Ranges& ranges);
    // Per account, the items the state held before the ones from the file, so that those have
    // only the room the state's leave them.
    void _putTheStateFirst();
    // _boundInSum for the state's items first, then for those taken back in what room is left.
    void _boundInSumStateFirst(const CLIAccountKey& desktop);
    // What may come back and fits is put into the state, read from the file once more; the rest
    // stays in the file. One log line per account says what was taken back and what stays set
    // aside.
    void _leaveAsideWhatDoesNotFit();
    // What _setAside took out of the state joins what stays set aside; the data files of all of it
    // go to the path claims, for the purge.
    void _keepSetAside();
    // Adds the item to the summary's figures of its owner, at the least it could come back with.
    static void _summarize(CLIStateSetAsideSummary::Owners& summary, const Item& item);

    QBJsonLockingData& m_configuration;
    CLIFileCollection& m_files;
    CLIAPIDownloadRequestCollection& m_urlSets;
    std::string m_journalPath;
    std::optional<uid_t> m_desktopUser;
    std::map<CLIAccountKey, Account> m_accounts;

    // What the file holds that stays set aside, per part ("files", "downloadrequests"): by key,
    // where it stands there and the data file a download names (the items that may come back,
    // until they do). A rewrite copies them from there, one at a time.
    CLIStateSetAsideFile::Part m_stillFiles;
    CLIStateSetAsideFile::Part m_stillSets;
    // What _setAside appended to the file at this start, by key.
    CLIStateSetAsideFile::Part m_newFiles;
    CLIStateSetAsideFile::Part m_newSets;
    // The set-aside file as this start read it (open until the end of run()), and which file it was.
    int m_fd = -1;
    std::unique_ptr<CLIStateSetAsideFile> m_file;
    dev_t m_fileDevice = 0;
    ino_t m_fileInode = 0;
    // Whether the file is to be rewritten: something of it was taken back or dropped.
    bool m_rewrite = false;
    // Whether the file was read at this start; whether its summary is known (read whole, or the
    // summary described it); whether the file or its summary is to be written at the end of run().
    bool m_fileExists = true;  // until a look finds none
    bool m_read = false;
    bool m_summaryKnown = false;
    bool m_summaryDue = false;
    // What the file holds that stays set aside (with what this start set aside), and what it took
    // back (which the file holds until letGoOfTakenBack).
    CLIStateSetAsideSummary::Owners m_stillSummary;
    CLIStateSetAsideSummary::Owners m_takenBackSummary;
    // The data files of the downloads that stay set aside, kept from the purge (and named in the
    // summary, for a start that does not read the file).
    std::set<std::string> m_stillPaths;
    // The keys taken back into the state (or forgotten there, as no call used them for too long).
    std::set<std::string> m_takenBackFiles;
    std::set<std::string> m_takenBackSets;
};
