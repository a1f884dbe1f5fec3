// The one way a download becomes COMPLETE. Every road that finishes a download goes through
// complete(): the end of its fetch (a cache download, or one written in place), the move of its
// finished file out of its ".part" name (right after the fetch, tried again after a refused move,
// or at the next start when a stop came between the end and the move), and a file found finished
// when a download is opened again (it ends as a fetch does). Before the state is set, the
// record's data file is looked at through one descriptor:
//   - the pin: what stands at the record's path is the download's own file (CLIDataFile), opened
//     through its folder, without following a link, with the rights of the account the act is
//     for (CLIActAsOwner), never by the path's text as root;
//   - the length: exactly the download's size;
//   - the holes: every hole of the content (SEEK_HOLE, SEEK_DATA; the prefix the download keeps
//     in memory only is left out) must lie where the download wrote zeros (ICLIWrittenZeros: a
//     file system may keep a run of written zeros as a hole). Where that knowledge is gone (no
//     File wrote the bytes in this run: after a restart, for a move tried again later) every
//     hole is a cut. A file that passes keeps the holes that lay over the download's zeros in
//     its record ("ownHoles"): a later look at the finished file (a serve) counts only those as
//     the download's own (isOwnHole), every other hole as a cut. Up to MAX_OWN_HOLES of them are
//     kept one by one; a file with more (a file system that keeps every run of zeros as a hole)
//     keeps, in a bounded size whatever its number of holes, a digest of its hole map in each of
//     at most OWN_HOLE_SEGMENTS equal segments of the file: a later look at a hole walks the
//     holes of the segments the hole lies in, and the hole is the download's own when each of
//     those segments holds exactly the holes it held when the download finished. However many
//     holes a finished file has over its own zeros, none is ever taken for a cut; any other
//     hole (a cut, which makes a hole where there was none or grows one) changes its segment's
//     map, and is a cut. Either form stays within what the record's base covers of it
//     (CLIAccountBounds::kMaxOwnHolesBytes, its numbers counted), so the write weighs nothing on
//     the owner's account; a record an earlier version wrote (up to 1,024 holes one by one, or
//     1,024 digests) is still read, and weighs what lies beyond.
// A file that fails is never made COMPLETE and never moved into place. Its judgement tells the
// caller what follows: a file that is not the download's own, or cannot be reached, leaves the
// download paused for its file (pauseForItsFile); bytes that are not the download's (a cut, a
// wrong length) are forgotten and fetched again (forgetBytes), into a new file.
//
// Only complete() makes the Proof that CLIFileStateGuard::complete takes: no other code can set
// a record COMPLETE. Static; any thread. complete() holds the record's lock from the look to the
// state change (the move, when given, runs inside it); nothing here logs: callers log the
// judgement's text once they let the record's lock go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CLIAccountBounds.h"

class CLIFileAttributes;
class ICLIWrittenZeros;
class QBJsonObject;

class CLICompletionGate {
public:
    // The pause reason of a download that waits for its file (the engine's NO_FILE_PERMISSIONS).
    static constexpr const char* PAUSED_FOR_ITS_FILE = "no_file_permissions";

    enum class Verdict {
        WHOLE,         // passed; from complete(): COMPLETE now
        NOTHING,       // nothing at the record's path (or no path)
        OTHER_FILE,    // something other than the download's own file stands there
        UNREACHABLE,   // the file cannot be looked at with the rights the act is for (error)
        WRONG_LENGTH,  // the download's own file, not of its size (or the size is not known)
        CUT,           // a hole where the download wrote no zeros
        MOVE_REFUSED,  // whole, but the move into place was refused (error)
        REFUSED,       // whole, but the state guard refused COMPLETE (enforced transitions)
    };

    // A hole of the file, [start, end).
    struct Hole {
        int64_t start;
        int64_t end;
    };
    // The most holes over the download's zeros that a finished record keeps one by one (two
    // numbers each); a file with more keeps the digests of its hole map instead, one of
    // OWN_HOLE_DIGEST_BYTES hex digits for each of at most OWN_HOLE_SEGMENTS segments of the file
    // (each a whole number of 4096-byte blocks, at least MIN_OWN_HOLE_SEGMENT bytes), with two
    // numbers (where the content begins, the segments' length). Both as many as the record's
    // base covers (CLIAccountBounds::ownHolesBytes within kMaxOwnHolesBytes).
    static constexpr size_t MAX_OWN_HOLES =
        CLIAccountBounds::kMaxOwnHolesBytes / (2 * CLIAccountBounds::kOwnHoleNumberBytes);
    static constexpr size_t OWN_HOLE_DIGEST_BYTES = 16;
    static constexpr int64_t OWN_HOLE_SEGMENTS = static_cast<int64_t>(
        (CLIAccountBounds::kMaxOwnHolesBytes - 2 * CLIAccountBounds::kOwnHoleNumberBytes) / OWN_HOLE_DIGEST_BYTES);
    static constexpr int64_t MIN_OWN_HOLE_SEGMENT = 64 * 1024;

    struct Judgement {
        Verdict verdict = Verdict::UNREACHABLE;
        int error = 0;        // errno of UNREACHABLE and MOVE_REFUSED
        int64_t size = -1;    // the download's size (-1: not known)
        int64_t length = -1;  // the file's length as looked at
        int64_t holeStart = -1;
        int64_t holeEnd = -1;  // a CUT's first hole [holeStart, holeEnd)
        // WHOLE: the holes that lie over zeros the download wrote, when no more than
        // MAX_OWN_HOLES (else empty, and ownHoleMap holds their digests).
        std::vector<Hole> ownHoles;
        size_t ownHoleCount = 0;
        std::string ownHoleMap;

        bool whole() const { return verdict == Verdict::WHOLE; }
        // The file is the download's own, but its bytes are not the download's: forgotten and
        // fetched again.
        bool fetchAgain() const { return verdict == Verdict::WRONG_LENGTH || verdict == Verdict::CUT; }
        // What was found, for a log line ("has a hole at 4096 (up to 69632) ...").
        std::string text() const;
    };

    // What only complete() makes, and CLIFileStateGuard::complete takes: this record's file
    // passed the gate right now.
    class Proof {
    public:
        Proof(const Proof&) = delete;
        Proof& operator=(const Proof&) = delete;
        const CLIFileAttributes& record() const { return m_record; }

    private:
        friend class CLICompletionGate;
        explicit Proof(const CLIFileAttributes& record) : m_record(record) {}
        const CLIFileAttributes& m_record;
    };

    // The look alone, at the record's path (under the record's lock). zeros: what the File that
    // wrote the bytes knows, null when no such File lives.
    static Judgement judge(CLIFileAttributes& record, const ICLIWrittenZeros* zeros);

    // The look, and when the file passed: the move (when given; it returns false with errno set
    // when refused, else the record names the moved file) and the look again at the moved file
    // through the first look's descriptor, then the state COMPLETE through the record's state
    // guard. The record is left as it was on any other verdict (but for what a refusing guard
    // does), but for a file cut between the look and the move: the verdict is the second look's,
    // and the record names the moved file, without a ".part" name (it is fetched again there).
    static Judgement complete(CLIFileAttributes& record, const ICLIWrittenZeros* zeros,
                              const std::function<bool()>& move = {});

    // What follows a verdict that is neither WHOLE nor fetchAgain() nor REFUSED: the download is
    // PAUSED with the disk error (not found for NOTHING, or a refused move's ENOENT; else
    // permission denied) and waits for its file (PAUSED_FOR_ITS_FILE), its bytes and ".part"
    // keys kept; the next downloadFile looks again.
    static void pauseForItsFile(CLIFileAttributes& record, const Judgement& judgement);
    // What follows a fetchAgain() verdict: every byte of the download is forgotten and its next
    // start puts a new data file at its path. The state is the caller's to move on.
    static void forgetBytes(CLIFileAttributes& record);

    // The rule for holes, on its own: the first hole of [from, size) that does not lie wholly in
    // zeros the download wrote (every hole when zeros is null), as [start, end). findHole and
    // findData answer as lseek's SEEK_HOLE and SEEK_DATA (-1 when the system cannot tell, or for
    // SEEK_DATA when only a hole follows). The holes passed over as the download's own before it
    // go to own, in order, when given.
    static std::optional<Hole> firstCut(const std::function<int64_t(int64_t)>& findHole,
                                        const std::function<int64_t(int64_t)>& findData, int64_t from,
                                        int64_t size, const ICLIWrittenZeros* zeros,
                                        const std::function<void(const Hole&)>& own = {});

    // Whether the hole [start, end) of the record's finished file lies within one that the gate
    // found over the download's own zeros when it made the record COMPLETE ("ownHoles"). For a
    // file with more such holes than kept one by one, the file's hole map is looked at through
    // fd (the finished file, open; -1: not looked at, false) in the segments the hole lies in.
    // False for a record that is not COMPLETE. Under the record's lock.
    static bool isOwnHole(CLIFileAttributes& record, int64_t start, int64_t end, int fd = -1);
    // A finished record whose "ownHoles" lists more holes one by one than MAX_OWN_HOLES (an
    // earlier version kept up to 1,024) keeps the digests of their map instead, as completion
    // makes it of the same holes now: the same holes count as the download's own, within what the
    // record's base covers. Any other record, and a list that is not one of holes, stays as it is.
    // True when the record changed. Under the record's lock; for a record as it is loaded.
    static bool compactOwnHoles(CLIFileAttributes& record);

private:
    // judge(); a file that passed leaves its descriptor open in kept (when given).
    static Judgement _judge(CLIFileAttributes& record, const ICLIWrittenZeros* zeros, int* kept);
    // The length (judgement.length) and the holes of the file open at fd, for the record.
    static void _lookThrough(const CLIFileAttributes& record, int fd, const ICLIWrittenZeros* zeros,
                             Judgement& judgement);
    // A finished record's "ownHoles" from the judgement (the holes, or the digests of its hole
    // map), and no cut found any more.
    static void _keepOwnHoles(CLIFileAttributes& record, const Judgement& judgement);
    // Whether each segment of the file open at fd that [start, end) touches holds the holes whose
    // digests the map (an "ownHoles" entry) keeps. The map's own segment length is taken (an
    // earlier version made more, shorter segments), as long as its digests are as many as the
    // segments of the file.
    static bool _inOwnHoleMap(const QBJsonObject& map, int64_t size, int fd, int64_t start, int64_t end);
};
