// The gate of every state change of a download. The guard knows the allowed transitions between
// file states, each with a sanity check of the record and of its data on disk. A transition that
// is undefined or fails its check is logged; with the configuration key enforcestatetransitions
// it is also refused, and transition then parks the download in PAUSED with the pause reason
// "state_violation" (a COMPLETE download stays as it is). Without that key every request goes
// through after the warnings.
//
// COMPLETE is the one state that the guard sets only with the proof of the completion gate
// (CLICompletionGate, which only it makes: the download's own file looked at, of its size, without
// a hole that is not the download's): complete() takes it; transition to COMPLETE is always
// refused, and parks the download as any refused transition does.
//
// A finished download made unfinished again weighs its whole integrity data again (its hash
// blocks' digests and verified map besides their states: CLIAccountBounds::integrityWeight), so
// every move out of COMPLETE asks its owner's room for it first (leaveCompleteWithinRoom), whatever
// road leads there (a player's re-stream, the engine's take-back of a changed file, a move the
// guard lets through unchecked, a start's take-back of the cache), and whether or not transitions
// are enforced. Where the owner has no room, the download does without: the move goes on with the
// download marked for a single GET ("simpleDownloadMechanism") in the same locked change, so that
// its record never weighs the integrity data, not even for a moment (a re-stream, whose file
// lacks the first bytes it kept in memory, then streams again with a single GET).
//
// One guard per record, created and owned by the record; it borrows the record, the
// configuration and the client-wide data. The table of transitions is built on first use and
// only read afterwards. transition holds the record's lock from the test to the write of
// "status", so it may be called from any thread (the engine's and the local API's). The guard
// never throws and never deletes anything. Messages go to CLI_FILE_STATE_GUARD.
#pragma once

#include <cstdint>
#include <string>

#include "CLICompletionGate.h"

class CLIFileAttributes;
class CLIGlobalData;
class QBFileState;
class QBJsonLockingData;

class CLIFileStateGuard {
public:
    class TransitionBase;
    template <const QBFileState& From, const QBFileState& To>
    class Transition;

    CLIFileStateGuard(CLIFileAttributes& record, QBJsonLockingData& configuration, CLIGlobalData& globalData);

    // Moves the record to the state when the move is allowed (see above) and says so; otherwise
    // false, the record parked in PAUSED with "state_violation" unless it is COMPLETE.
    // Never to COMPLETE (refused, see above). A move out of COMPLETE asks for the room first
    // (leaveCompleteWithinRoom): without it, the record goes on marked for a single GET.
    bool transition(const QBFileState& to);
    // Moves the record to COMPLETE, as transition would, on the completion gate's proof for
    // this record (CLICompletionGate::complete is the caller).
    bool complete(const CLICompletionGate::Proof& proof);
    // The room rule of every move out of COMPLETE, for the record that is about to go to the
    // state: where its owner has no room for what it would weigh there (CLIFileAttributes::
    // stateRefusal), it is marked for a single GET ("simpleDownloadMechanism", and "unpausable" as
    // the engine marks such a download), logged with the bound's answer (a re-stream, WAITING with
    // "restreaming", with a line of its own). Nothing changes for a record that is not COMPLETE, a
    // move to COMPLETE and one with room. The caller holds the record's lock from this to its
    // write of "status" (transition does; so does a road that writes the state itself).
    void leaveCompleteWithinRoom(const QBFileState& to);
    // The test alone. blockMapAttached: the partial file still carries its block map, so a
    // complete download is that much longer than its size.
    bool isValidTransition(const QBFileState& to, bool blockMapAttached);

    // The record has a name and a path at which a file exists (records of the new download
    // mechanism pass without).
    static bool basicFileStateChecks(CLIFileAttributes& record);
    // The record's size is known and sane, the file at its path is expectedSize long (or, when
    // streamed again, its size) and every byte is verified.
    static bool completeFileStateChecks(CLIFileAttributes& record, int64_t expectedSize);
    // The record has a name and a path, and nothing has been written at that path yet.
    static bool transitionToInsufficientDiskSpace(CLIFileAttributes& record);

    // The length of a partial file of size bytes with its block map (one bit per 1024-byte
    // block) still appended.
    static int64_t sizeWithBlockMap(int64_t size);

private:
    // The move itself, after the test (transition's body).
    bool _set(const QBFileState& to);
    // isValidTransition and leaveCompleteWithinRoom for the record's state of now, read once by
    // the caller, which holds the record's lock.
    bool _isValid(const QBFileState& from, const QBFileState& to, bool blockMapAttached);
    void _leaveCompleteWithinRoom(const QBFileState& from, const QBFileState& to);
    // A refused transition parks the download in PAUSED ("state_violation"), unless COMPLETE.
    void _park();

    CLIFileAttributes& m_record;
    QBJsonLockingData& m_configuration;
    CLIGlobalData& m_globalData;
};

// One allowed transition. Its text form is "FROM->TO".
class CLIFileStateGuard::TransitionBase {
public:
    TransitionBase() = default;
    TransitionBase(const TransitionBase&) = delete;
    TransitionBase& operator=(const TransitionBase&) = delete;
    virtual ~TransitionBase() = default;

    virtual bool sanityCheck(CLIFileAttributes& record, CLIGlobalData& globalData,
                             QBJsonLockingData& configuration, bool blockMapAttached) const = 0;
    virtual const QBFileState& from() const = 0;
    virtual const QBFileState& to() const = 0;

    std::string toString() const;
};
