// The challenges pending for a download's path ("pendingChecks" of the record): a check belongs to
// the account that asked for it, and only a call of that account answers it. An account has at
// most one check pending on a download (its newest replaces the one before); the checks of
// different accounts stand side by side, so that no account's flow waits for another's answer nor
// is voided by another's new challenge. At most kMaxAccounts accounts have one at a time: beyond,
// the oldest check goes (its account is asked anew on its next call).
//
// A check is of a path to download to (the download's file not placed yet, or its own file to be
// proved again) or of the deletion of the download's file. Stored values that are no check (a
// member of another kind, a user id out of range) are skipped as if absent.
//
// A check left unanswered is void LIFETIME_SECONDS after it was asked (so is one whose time lies
// that far ahead, after the clock was put back, and one kept without a time): it is skipped as if
// absent, and goes from the record with the next change of its checks. Its account's next call
// asks a new one.
//
// A check asked no longer ago than a short bound (the seconds a page takes to write its token) is
// a proof in the making: another account's call without a path waits for it rather than taking the
// download into the cache over it. Checks voided for the cache once they were older leave their
// accounts a note (voidForCache), so that the account's next call with a path is told its path was
// not used instead of being taken as accepted. A note is kept at most LIFETIME_SECONDS, one per
// account and at most kMaxAccounts of them, beside the checks in the same stored array; it is no
// check (all, of, anyPending never see it). So is the note that calls without a path wait for the
// proofs in the making (markCacheWanted), with the callers whose calls wait (the first
// kMaxAccounts of them, each once): once none is in the making any more (a proof that failed, a
// check voided or older than the wait), the download goes into the cache for them (intoCache),
// so that a call answered as accepted is never left waiting for a proof that never comes. It is
// the first waiting caller's then (its owner) that its bounds leave room for, and starts in the
// turns of the callers that waited. An account's withdrawal of such a download (its deletion, its
// reset in a URL set) withdraws only its own part (withdraw): the calls of the others still wait
// for it. The note too is kept at most LIFETIME_SECONDS.
//
// Every function takes the record's lock for its own duration; a caller that reads and then
// writes holds the lock across both. No messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CLICaller.h"

class CLIFileAttributes;

class CLIPathChecks {
public:
    struct Check {
        uid_t uid = 0;           // the account that asked
        std::string token;       // what it must write into the file
        std::string asked;       // the path its call named (the download's own file for a deletion)
        std::string checkPath;   // the file the token is read from
        bool dotPart = true;     // a download then written under a ".part" name, else in place
        bool forDelete = false;  // the check of a deletion
        int64_t askedAt = 0;     // when it was asked, in seconds since 1970 (put sets it)
    };
    static constexpr size_t kMaxAccounts = 8;
    // How long a check waits for its answer (on the service's clock, QBGetTimeUsec).
    static constexpr int64_t LIFETIME_SECONDS = 600;

    // Every check, oldest first.
    static std::vector<Check> all(CLIFileAttributes& record);
    // The account's check, if any.
    static std::optional<Check> of(CLIFileAttributes& record, uid_t uid);
    // Stores the check, asked now, in the place of the account's earlier one (at the end, as the
    // newest).
    static void put(CLIFileAttributes& record, const Check& check);
    // Removes the account's check; whether there was one.
    static bool remove(CLIFileAttributes& record, uid_t uid);
    // Removes every check of the kind (deletions, or paths to download to); how many went.
    static size_t removeAll(CLIFileAttributes& record, bool forDelete);
    // Whether a check of the kind is pending.
    static bool anyPending(CLIFileAttributes& record, bool forDelete);
    // Removes from the record what its checks hold that is void (past its lifetime, or no check at
    // all), and the notes past their lifetime, so that nothing counts them any more; whether
    // anything went.
    static bool dropVoid(CLIFileAttributes& record);

    // Whether a check of a path to download to was asked no more than waitSeconds ago (a proof in
    // the making, which another account's call without a path waits for); never for waitSeconds
    // below 1, nor once the first call noted as waiting (markCacheWanted) is older than that.
    static bool anyInTheMaking(CLIFileAttributes& record, int64_t waitSeconds);
    // Removes every check of a path to download to, the download going into the cache over them,
    // and leaves each of their accounts a note of it in the place of its earlier one; how many went.
    static size_t voidForCache(CLIFileAttributes& record);
    // The account's note that its check was voided for the cache, taken from the record (gone
    // then); none when there is none, or it is past its lifetime.
    static std::optional<Check> takeVoidedNote(CLIFileAttributes& record, uid_t uid);
    // The calls without a path that wait for the proofs in the making: since when (the first of
    // them), and their callers, first first (each once, at most kMaxAccounts; none for a note an
    // earlier version kept).
    struct Waiting {
        int64_t since = 0;
        std::vector<CLICaller> callers;
    };
    // Notes that the caller's call without a path waits for the proofs in the making: a note there
    // is already keeps its time, and gains the caller when it does not name it yet and has room.
    static void markCacheWanted(CLIFileAttributes& record, const CLICaller& caller);
    // Whether such a call waits, and the note itself; clear: the note goes (the download went into
    // the cache, or its place was decided otherwise).
    static bool cacheWanted(CLIFileAttributes& record);
    static std::optional<Waiting> cacheWaiting(CLIFileAttributes& record);
    static void clearCacheWanted(CLIFileAttributes& record);
    // Puts the note back as it was (its time and callers) on the record made again for the
    // download by a reset: the calls that waited wait for the new one.
    static void keepCacheWaiting(CLIFileAttributes& record, const Waiting& waiting);

    // Whether the download's place is still undecided (no path placed, validated or proved; a
    // check an earlier version kept without its account decides nothing): what calls without a
    // path may wait for.
    static bool undecided(CLIFileAttributes& record);

    // Whether the caller's bounds leave it room to take the download as its own now
    // (CLIAccountBounds::takeRefusal); none: every caller may.
    using MayTake = std::function<bool(const CLICaller&)>;

    // What intoCache did: the callers whose calls waited (first first), the distinct turns they
    // take (CLICaller::boundedAs, first first) and how many accounts' checks it voided.
    struct IntoCache {
        std::vector<CLICaller> waiters;
        std::vector<uid_t> turns;
        size_t voided = 0;
    };
    // Takes the download into the cache for the calls that wait (markCacheWanted) and for the
    // taker's call when one takes it there now (null: none), once no proof is in the making any
    // more (anyInTheMaking with waitSeconds) and its place is still undecided (undecided): the
    // checks of paths to download to still pending are void (voidForCache: each account gets its
    // note), so is a check an earlier version kept, the path is the cache's (valid, without a
    // ".part" name), the note goes, and the download is the first waiting caller's (else the
    // taker's; an unknown caller owns nothing, and the owner stays) that may take it (mayTake),
    // else the first of them all the same, but for a download of root's or of nobody's, which
    // stays so (_heir). None when nothing changed: nothing waits and no taker, a proof still in
    // the making, or its place decided otherwise or the download going (a note left then goes).
    // Under the record's lock; no messages: the caller starts the download in the turns.
    static std::optional<IntoCache> intoCache(CLIFileAttributes& record, int64_t waitSeconds,
                                              const CLICaller* taker, const MayTake& mayTake = {});

    // The caller withdraws the download (deletes it, resets it) while its place is undecided (and
    // it is not going) and calls without a path of other callers wait for it (a note an earlier
    // version kept, which names no caller, counts as such a call): only the caller's part goes, its
    // pending check and its name among the callers that wait, and a download it owned is the first
    // waiting caller's whose account is known as intoCache chooses it (mayTake; none known: the
    // owner stays). True then: the withdrawal ends there, and intoCache takes the download into
    // the cache for the others once no proof is in the making. False, and nothing changed, when
    // its place is decided, no other caller's call waits, or the caller has no part in it (it
    // neither waits, nor has a check pending, nor owns it; noPart, when given, tells this last
    // case): a deletion acts as it would on the whole download then, with the rights it has. Under
    // the record's lock; no messages.
    static bool withdraw(CLIFileAttributes& record, const CLICaller& caller, const MayTake& mayTake,
                         bool* noPart = nullptr);

private:
    // What the record keeps beside its checks: the notes of checks voided for the cache, and when
    // a call without a path first waited for the proofs in the making (0: none waits), and whose.
    struct Kept {
        std::vector<Check> notes;
        int64_t cacheWantedAt = 0;
        std::vector<CLICaller> waiters;
    };
    // The checks and what is kept beside them, each past its lifetime (or no check) skipped.
    static void _read(CLIFileAttributes& record, std::vector<Check>* checks, Kept* kept);
    // Stores the checks, keeping what the record keeps beside them.
    static void _store(CLIFileAttributes& record, const std::vector<Check>& checks);
    static void _storeAll(CLIFileAttributes& record, const std::vector<Check>& checks, const Kept& kept);
    // Whose the download is at a handover: the callers that waited whose account is known (first
    // first), then the taker when known; the first of them that may take it, else the first of
    // them when the download counts in an account's bounds already. None (the owner stays) when
    // none is known, or none may take one of root's or of nobody's.
    static std::optional<CLICaller> _heir(CLIFileAttributes& record, const std::vector<CLICaller>& waiters,
                                          const CLICaller* taker, const MayTake& mayTake);
};
