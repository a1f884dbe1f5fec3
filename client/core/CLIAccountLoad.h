// What each local account makes the service hold: the downloads it owns and the challenges
// pending for it ("pendingChecks" of any record, one per account and record), in count and in
// weight (what they are taken to cost in memory: CLIAccountBounds::recordWeight of a record and
// pendingCheckWeights of its checks, as a start weighs them too), and the weight of its URL sets
// as the local API last counted them (setUrlSetBytes). Every figure is kept under whose it is
// (CLIAccountKey): a download under its owner's key (CLIAccountKey::ofOwner: the callers without
// an account entry together under one), a challenge under its account's (ofUid), a URL set under
// its owner's. The local API reads the figures of the calling account's key before it creates a
// download or asks a challenge, and refuses a call that would take it beyond the bounds of
// client.ini (CLIAccountBounds); the figures are kept as records come and go rather than counted
// over every record at each call.
//
// The file collection owns it and keeps it right: a record is counted as it comes into the
// collection (created or loaded) and forgotten as it goes (onRecordAdded, onRecordRemoved,
// onRecordsCleared); a record whose owner or pending checks change is counted again (update(),
// through CLIFileAttributes::accountLoadChanged, from CLIActAsOwner and CLIPathChecks). Only
// records that the collection holds are counted: one it let go counts no more, whatever is done
// to it afterwards. A download without an owner (CLIAccountKey's no owner: an earlier version's
// until its load completes it, one whose account was gone, an unknown caller's) counts for no
// account here; a start keeps such downloads within the desktop user's room (CLIStateSetAside).
//
// Any thread. A record is read under its own lock, and the figures change under that lock too, so
// two changes of one record are counted in their order; the figures' own mutex comes after every
// other lock and is never held while another is taken. No messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CLIAccountKey.h"

class CLIFileAttributes;

class CLIAccountLoad {
public:
    struct Held {
        size_t downloads = 0;      // records the account owns
        size_t pendingChecks = 0;  // challenges pending for it, across records
        int64_t bytes = 0;         // the weight of its records, its challenges and its URL sets
    };

    // The record came into the collection: its owner and pending checks are counted.
    void add(CLIFileAttributes& record);
    // The record went: what it counted goes.
    void remove(CLIFileAttributes& record);
    // The record's owner or pending checks may have changed: counted again (nothing for a record
    // not counted).
    void update(CLIFileAttributes& record);
    // Every record went (the collection is loaded anew or cleared).
    void clear();

    using Weights = std::unordered_map<CLIAccountKey, int64_t, CLIAccountKey::Hash>;

    // What the key holds now.
    Held of(const CLIAccountKey& key) const;
    // The weight all keys but root's and the one named (the desktop user's; root's: none) hold
    // together.
    int64_t bytesOfAllBut(const CLIAccountKey& except) const;
    // The weight of each key's URL sets, replacing what was set before.
    void setUrlSetBytes(Weights bytes);
    // How many records are counted (for tests).
    size_t recordCount() const;

private:
    // What one record counts: its owner and the accounts of its pending checks.
    struct Counted {
        CLIAccountKey owner;  // no owner: counted for no account
        int64_t ownerBytes = 0;
        std::vector<std::pair<CLIAccountKey, int64_t>> checks;  // account, weight (pendingCheckWeights)
    };
    static Counted _read(CLIFileAttributes& record);
    // The weight of the record: CLIAccountBounds::recordWeight of its texts.
    static int64_t _recordBytes(CLIFileAttributes& record);
    // Adds (sign 1) or takes away (sign -1) what the record counts; under the mutex.
    void _apply(const Counted& counted, int sign);

    mutable std::mutex m_mutex;
    std::unordered_map<const CLIFileAttributes*, Counted> m_records;
    std::unordered_map<CLIAccountKey, Held, CLIAccountKey::Hash> m_accounts;  // records and checks
    Weights m_urlSetBytes;
    int64_t m_bytes = 0;  // of m_accounts and m_urlSetBytes, every key but root's
};
