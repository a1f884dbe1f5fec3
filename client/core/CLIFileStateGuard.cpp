/*
 * Decides whether a download record may go from one state to another, and writes the new status
 * when it may. A fixed table pairs each permitted change with a check on the record, its data file
 * and the connection; a pair that is not in the table counts as a violation. Requests for a change
 * go through _set, which checks and writes under one hold of the record's lock, and parks the
 * record as PAUSED when the change is refused. COMPLETE can be reached only by complete(), with a
 * completion gate's proof for the same record. Whether violations are refused or only logged
 * depends on a configuration switch.
 */
#include "CLIFileStateGuard.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

#include "CLIAccountBounds.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOfflineDownload.h"
#include "PlatformFileId.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"

namespace {

using Check = bool (*)(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                       CLIGlobalData& globalData, QBJsonLockingData& configuration, bool blockMapAttached);

std::string urlOf(const CLIFileAttributes& record) {
    return record.getString(QBFileAttributes::URL);
}

// The connection check: connected to the control plane, or allowed to download offline.
bool connected(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
               CLIGlobalData& globalData, QBJsonLockingData& configuration, const char* failure) {
    // The offline permission is asked only when the control plane is not connected. The failure
    // text starts with the quote that closes the URL in the log line, so a new caller must pass it
    // in that form.
    if (globalData.test(CLIGlobalData::CONNECTED_TO_CN) ||
        CLIIsOfflineDownloadAllowed(configuration, record)) {
        return true;
    }
    QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition '", transition.toString(), "' requested for '",
          urlOf(record), failure);
    return false;
}

// The disconnect check: only while not connected.
bool disconnected(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                  CLIGlobalData& globalData) {
    if (!globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        return true;
    }
    QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition '", transition.toString(), "' requested for '",
          urlOf(record), "' failed, disconnect requested but we're connected.");
    return false;
}

// The length the data file should have on disk. A block map counts only for downloads that do not
// use the simple mechanism: with SIZE 1000 and a map attached the file should hold 1001 bytes, but
// a simple download is still expected to hold 1000.
int64_t expectedSize(CLIFileAttributes& record, bool blockMapAttached) {
    const int64_t size = record.calc64(QBFileAttributes::SIZE);
    if (blockMapAttached && !record.test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
        return CLIFileStateGuard::sizeWithBlockMap(size);
    }
    return size;
}

bool basic(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record, CLIGlobalData&,
           QBJsonLockingData&, bool) {
    return CLIFileStateGuard::basicFileStateChecks(record);
}

bool basicThenConnected(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                        CLIGlobalData& globalData, QBJsonLockingData& configuration, bool) {
    // The file checks come first, so a record whose file is missing is refused for that reason and
    // the connection is not looked at.
    return CLIFileStateGuard::basicFileStateChecks(record) &&
           connected(transition, record, globalData, configuration, "' failed, not connected.");
}

bool basicThenConnectedToWait(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                              CLIGlobalData& globalData, QBJsonLockingData& configuration, bool) {
    return CLIFileStateGuard::basicFileStateChecks(record) &&
           connected(transition, record, globalData, configuration,
                     "' failed, waiting requested but we're disconnected.");
}

bool completeToMoving(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                      CLIGlobalData&, QBJsonLockingData&, bool blockMapAttached) {
    // Two conditions on top of the basic ones: the bytes must be complete, with the block map
    // counted if the caller says that it is attached, and the download must be one written under a
    // ".part" name, since otherwise there is no move to make.
    if (!CLIFileStateGuard::basicFileStateChecks(record) ||
        !CLIFileStateGuard::completeFileStateChecks(record, expectedSize(record, blockMapAttached))) {
        return false;
    }
    if (!record.test(QBFileAttributes::USE_DOT_PART)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition '", transition.toString(), "' requested for '",
              urlOf(record), "' failed, 'use_dotpart' not set.");
        return false;
    }
    return true;
}

bool movedToComplete(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record, CLIGlobalData&,
                     QBJsonLockingData&, bool) {
    // Expects exactly SIZE bytes whatever the caller says about a block map: a file that still
    // carries its map does not pass here unless it was streamed before, where
    // completeFileStateChecks accepts either length.
    return CLIFileStateGuard::basicFileStateChecks(record) &&
           CLIFileStateGuard::completeFileStateChecks(record, record.calc64(QBFileAttributes::SIZE));
}

bool downloadedToComplete(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record, CLIGlobalData&,
                          QBJsonLockingData&, bool blockMapAttached) {
    return CLIFileStateGuard::basicFileStateChecks(record) &&
           CLIFileStateGuard::completeFileStateChecks(record, expectedSize(record, blockMapAttached));
}

bool basicThenDisconnected(const CLIFileStateGuard::TransitionBase& transition, CLIFileAttributes& record,
                           CLIGlobalData& globalData, QBJsonLockingData&, bool) {
    return CLIFileStateGuard::basicFileStateChecks(record) && disconnected(transition, record, globalData);
}

bool restreamingThenBasic(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record, CLIGlobalData&,
                          QBJsonLockingData&, bool) {
    // The flag is tested first, so a finished download that is not being streamed again is refused
    // without a look at its file.
    return record.test(QBFileAttributes::RESTREAMING) && CLIFileStateGuard::basicFileStateChecks(record);
}

// A finished download only goes back when its file holds other bytes than the download.
bool completeOverOtherBytes(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record,
                            CLIGlobalData&, QBJsonLockingData&, bool) {
    return CLIEngineQueue::isCompleteOverOtherBytes(record);
}

bool diskSpace(const CLIFileStateGuard::TransitionBase&, CLIFileAttributes& record, CLIGlobalData&,
               QBJsonLockingData&, bool) {
    return CLIFileStateGuard::transitionToInsufficientDiskSpace(record);
}

// The name and path checks shared by the basic and the disk-space check.
bool hasNameAndPath(CLIFileAttributes& record, std::string& path) {
    // Fills path only once the name is known to be set; callers may use it only after a true
    // result.
    const std::string url = urlOf(record);
    if (record.getString(QBFileAttributes::NAME).empty()) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "name not set for '", url, "'");
        return false;
    }
    path = record.getString(QBFileAttributes::PATH);
    if (path.empty()) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "File path not set for '", url, "'");
        return false;
    }
    return true;
}

// The status of the regular file at the record's path, looked at through its folder as the
// account the look is for (the caller of a call, else the owner: CLIDataFile::lookAt), never
// through a link. False when none stands there, or none that account can reach.
// lengthToo: as CLIDataFile::lookAt (false when only whether it stands there matters).
bool regularFileAtPath(const CLIFileAttributes& record, struct stat& out, bool lengthToo) {
    // A folder, a device or anything else that is not a regular file counts as no file. The out
    // parameter is written only on success, so callers must not read a length from it after false.
    PlatformFileId entry;
    if (CLIDataFile(record).lookAt(entry, nullptr, lengthToo) != CLIDataFile::Look::FOUND ||
        !S_ISREG(entry.status().st_mode)) {
        return false;
    }
    out = entry.status();
    return true;
}

}  // namespace

// The two states are template arguments by reference, so each pair is a type of its own and from()
// and to() return the very QBFileState objects. The registry relies on that, because it looks
// pairs up by address.
template <const QBFileState& From, const QBFileState& To>
class CLIFileStateGuard::Transition : public TransitionBase {
public:
    explicit Transition(Check check) : m_check(check) {}

    bool sanityCheck(CLIFileAttributes& record, CLIGlobalData& globalData, QBJsonLockingData& configuration,
                     bool blockMapAttached) const override {
        return m_check(*this, record, globalData, configuration, blockMapAttached);
    }
    const QBFileState& from() const override { return From; }
    const QBFileState& to() const override { return To; }

private:
    const Check m_check;
};

namespace {

using Pair = std::pair<const QBFileState*, const QBFileState*>;

// The allowed transitions, one object per pair, and their lookup by identity of the states.
class Registry {
public:
    Registry() {
        using G = CLIFileStateGuard;
        using S = QBFileState;
        // A state may follow itself only where such a pair is listed. DOWNLOADING to DOWNLOADING
        // is, WAITING to WAITING is not, so asking for WAITING twice is an undefined transition.
        // Pairs are also one-way: each direction needs its own entry.
        _add<G::Transition<S::S_DOWNLOADING, S::S_DOWNLOADING>>(basic);
        _add<G::Transition<S::S_DOWNLOADING, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_DOWNLOADING, S::S_NOT_FOUND>>(basic);
        _add<G::Transition<S::S_DOWNLOADING, S::S_WAITING>>(basic);
        _add<G::Transition<S::S_DOWNLOADING, S::S_FORBIDDEN>>(basic);
        _add<G::Transition<S::S_WAITING, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_PAUSED, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_NOT_FOUND, S::S_NOT_FOUND>>(basic);
        _add<G::Transition<S::S_DISCONNECTED, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_INSUFFICIENT_DISK_SPACE, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_FORBIDDEN, S::S_FORBIDDEN>>(basic);
        // Starting to download needs a connection or the offline permission, from whichever state
        // it starts; stopping or failing, in the entries above, does not.
        _add<G::Transition<S::S_WAITING, S::S_DOWNLOADING>>(basicThenConnected);
        _add<G::Transition<S::S_PAUSED, S::S_DOWNLOADING>>(basicThenConnected);
        _add<G::Transition<S::S_DOWNLOADING, S::S_MOVING>>(completeToMoving);
        _add<G::Transition<S::S_MOVING, S::S_COMPLETE>>(movedToComplete);
        // A refused move into place keeps the finished bytes under their ".part" name, paused;
        // the move tried again from there ends COMPLETE.
        _add<G::Transition<S::S_MOVING, S::S_PAUSED>>(basic);
        _add<G::Transition<S::S_PAUSED, S::S_COMPLETE>>(movedToComplete);
        // A finished file that the completion gate finds cut is fetched again: at once by the
        // running engine, once taken up again after a restart.
        _add<G::Transition<S::S_MOVING, S::S_WAITING>>(basic);
        _add<G::Transition<S::S_MOVING, S::S_DISCONNECTED>>(basicThenDisconnected);
        _add<G::Transition<S::S_DOWNLOADING, S::S_COMPLETE>>(downloadedToComplete);
        // The entries that lead to DISCONNECTED hold only while the control plane is not
        // connected, so a record cannot be marked so during a working connection.
        _add<G::Transition<S::S_DOWNLOADING, S::S_DISCONNECTED>>(basicThenDisconnected);
        _add<G::Transition<S::S_PAUSED, S::S_DISCONNECTED>>(basicThenDisconnected);
        // COMPLETE has just two ways out, this one and the next. A finished download therefore
        // cannot go straight to DOWNLOADING; it passes through WAITING or PAUSED first.
        _add<G::Transition<S::S_COMPLETE, S::S_WAITING>>(restreamingThenBasic);
        _add<G::Transition<S::S_COMPLETE, S::S_PAUSED>>(completeOverOtherBytes);
        _add<G::Transition<S::S_WAITING, S::S_DISCONNECTED>>(basicThenDisconnected);
        _add<G::Transition<S::S_DISCONNECTED, S::S_DOWNLOADING>>(basicThenConnected);
        _add<G::Transition<S::S_FORBIDDEN, S::S_DOWNLOADING>>(basicThenConnected);
        _add<G::Transition<S::S_NOT_FOUND, S::S_DOWNLOADING>>(basicThenConnected);
        // These two skip the basic checks on purpose of the state itself: a download that found no
        // room may have no data file yet.
        _add<G::Transition<S::S_WAITING, S::S_INSUFFICIENT_DISK_SPACE>>(diskSpace);
        _add<G::Transition<S::S_DOWNLOADING, S::S_INSUFFICIENT_DISK_SPACE>>(diskSpace);
        _add<G::Transition<S::S_PAUSED, S::S_WAITING>>(basicThenConnectedToWait);
    }

    // Compares the addresses of the states, not their names, so callers must pass the shared
    // QBFileState constants; a copy of a state would not be found. Null means that the pair is not
    // listed.
    const CLIFileStateGuard::TransitionBase* find(const QBFileState& from, const QBFileState& to) const {
        const auto found = m_map.find(Pair(&from, &to));
        return found != m_map.end() ? found->second : nullptr;
    }

private:
    template <typename T>
    void _add(Check check) {
        m_transitions.push_back(std::make_unique<T>(check));
        // The map keeps plain pointers to objects that the vector owns. They stay valid while the
        // vector grows, because only the unique_ptrs move, not the transitions themselves. Listing
        // a pair twice would leave the first entry in force, since emplace does not replace.
        const CLIFileStateGuard::TransitionBase& added = *m_transitions.back();
        m_map.emplace(Pair(&added.from(), &added.to()), &added);
    }

    std::vector<std::unique_ptr<CLIFileStateGuard::TransitionBase>> m_transitions;
    boost::unordered_map<Pair, const CLIFileStateGuard::TransitionBase*, boost::hash<Pair>> m_map;
};

const Registry& registry() {
    // Built once, on first use, which the language makes safe between threads. Nothing changes it
    // afterwards, so lookups take no lock.
    static const Registry instance;
    return instance;
}

}  // namespace

std::string CLIFileStateGuard::TransitionBase::toString() const {
    return from().toString() + "->" + to().toString();
}

// Keeps references only: the record, the configuration and the client-wide data must outlive the
// guard.
CLIFileStateGuard::CLIFileStateGuard(CLIFileAttributes& record, QBJsonLockingData& configuration,
                                     CLIGlobalData& globalData)
    : m_record(record), m_configuration(configuration), m_globalData(globalData) {}

// Asks without changing the record. The lock is released on return, so the answer holds for the
// state at that moment; _set therefore checks again under its own lock instead of relying on an
// earlier answer.
bool CLIFileStateGuard::isValidTransition(const QBFileState& to, bool blockMapAttached) {
    QBScopedLock lock(m_record);
    return _isValid(m_record.getState(), to, blockMapAttached);
}

// Call it holding the record's lock, as the state passed in and the attributes the check reads
// must belong together.
bool CLIFileStateGuard::_isValid(const QBFileState& from, const QBFileState& to, bool blockMapAttached) {
    const std::string name = from.toString() + "->" + to.toString();
    const std::string url = urlOf(m_record);
    bool result = false;
    const TransitionBase* transition = registry().find(from, to);
    if (transition == nullptr) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Undefined transition '", name, "' requested for '", url, "'");
    } else {
        result = transition->sanityCheck(m_record, m_globalData, m_configuration, blockMapAttached);
    }
    if (!result) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition '", name, "' requested for '", url,
              "' violates policy.");
        // Only with enforcement on does a violation stop the change. With it off, even an
        // undefined transition is logged as a violation and then allowed, so true does not prove
        // that the check passed.
        if (CLIConfig::enforcestatetransitions.test(m_configuration)) {
            return false;
        }
    }
    QBLOG(CLI_FILE_STATE_GUARD, INFO, "Transition for '", name, "' requested for '", url, "' is allowed.");
    return true;
}

bool CLIFileStateGuard::transition(const QBFileState& to) {
    // This refusal comes before the table and does not depend on the enforcement switch. A record
    // that is not COMPLETE already is parked, so a caller that asks for COMPLETE here also stops
    // the download.
    if (&to == &QBFileState::S_COMPLETE) {
        QBScopedLock lock(m_record);
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition '", m_record.getState().toString(), "->", to.toString(),
              "' requested for '", urlOf(m_record),
              "' without the completion gate: refused (a download becomes COMPLETE only through it).");
        _park();
        return false;
    }
    return _set(to);
}

bool CLIFileStateGuard::complete(const CLICompletionGate::Proof& proof) {
    // The proof must be for this same record object, compared by address. A wrong proof leaves the
    // record as it is, with no parking, unlike a change refused by _set.
    if (&proof.record() != &m_record) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Transition to COMPLETE requested for '", urlOf(m_record),
              "' with the proof of another download: refused.");
        return false;
    }
    // Even with a proof the table still applies: COMPLETE is listed only after MOVING, PAUSED or
    // DOWNLOADING, each with the checks for a complete file.
    return _set(QBFileState::S_COMPLETE);
}

void CLIFileStateGuard::leaveCompleteWithinRoom(const QBFileState& to) {
    QBScopedLock lock(m_record);
    _leaveCompleteWithinRoom(m_record.getState(), to);
}

// Call it holding the record's lock, and before the new status is written: it works only while the
// record is still leaving COMPLETE. Staying COMPLETE, or coming from another state, changes
// nothing.
void CLIFileStateGuard::_leaveCompleteWithinRoom(const QBFileState& from, const QBFileState& to) {
    if (&to == &QBFileState::S_COMPLETE || &from != &QBFileState::S_COMPLETE) {
        return;
    }
    // An empty text means that there is room for the integrity data again, and the record keeps
    // its mechanism. Otherwise the text is the reason, and the figures worked out below serve only
    // the log.
    const std::string refusal = m_record.stateRefusal(to);
    if (refusal.empty()) {
        return;
    }
    const int64_t size = m_record.calc64(QBFileAttributes::SIZE);
    const int64_t hashBlockSize = m_record.calc64(QBFileAttributes::HASH_BLOCK_SIZE);
    const int64_t bytes = CLIAccountBounds::integrityWeight(size, hashBlockSize, false);
    const int64_t blocks = CLIAccountBounds::hashBlockCount(size, hashBlockSize);
    const std::string url = urlOf(m_record);
    // A re-stream fetches the first bytes the file lacks (kept in memory only): its file cannot be
    // served as it is, so it streams again with a single GET, as any other road downloads.
    if (&to == &QBFileState::S_WAITING && m_record.test(QBFileAttributes::RESTREAMING)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Not re-streaming '", url, "' in hash blocks: its integrity data, ",
              blocks, " hash blocks of ", hashBlockSize, " bytes, would hold ", bytes, " bytes again [",
              refusal, "], streaming it again with a single GET request.");
    } else {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Excessive hash blocks for the account's room: ", blocks, " of ",
              hashBlockSize, " bytes for '", url, "' would hold ", bytes,
              " bytes again as it leaves COMPLETE for ", to.toString(), " [", refusal,
              "], downloading with a single GET request.");
    }
    // The change of state is not refused for lack of room; the download gives up its hash blocks
    // instead. From here on completeFileStateChecks treats it as simple and no longer compares
    // lengths or verified bytes.
    m_record.setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    m_record.setBool(QBFileAttributes::UNPAUSABLE, true);
}

// One lock covers reading the old state, the check and the write, so no other thread can change
// the state in between. The check runs with no block map attached: a file of SIZE 1000 that still
// carries its one-byte map (1001 bytes) fails a move to MOVING, unless it was streamed before.
bool CLIFileStateGuard::_set(const QBFileState& to) {
    QBScopedLock lock(m_record);
    const std::string url = urlOf(m_record);
    const QBFileState& from = m_record.getState();
    if (_isValid(from, to, false)) {
        // The room is asked of every move out of COMPLETE, enforced or not: without it the
        // download goes on with a single GET.
        _leaveCompleteWithinRoom(from, to);
        QBLOG(CLI_FILE_STATE_GUARD, INFO, "Setting new status ", to.toString(), "' requested for '", url);
        m_record.setString(QBFileAttributes::STATUS, to.toString());
        return true;
    }
    _park();
    return false;
}

// Writes PAUSED directly instead of through _set, so parking cannot itself be refused and call
// back here. A COMPLETE record is left alone: a wrong request must not undo a finished download.
// Call it holding the record's lock.
void CLIFileStateGuard::_park() {
    if (&m_record.getState() != &QBFileState::S_COMPLETE) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Setting state of '", urlOf(m_record),
              "' to PAUSED with reason 'state_violation'");
        m_record.setString(QBFileAttributes::STATUS, QBFileState::S_PAUSED.toString());
        m_record.setString(QBFileAttributes::PAUSE_REASON, "state_violation");
    }
}

bool CLIFileStateGuard::basicFileStateChecks(CLIFileAttributes& record) {
    // Downloads with the new mechanism pass at once, without a name, a path or a file, so a true
    // result does not prove that a data file exists.
    if (record.test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM)) {
        return true;
    }
    std::string path;
    if (!hasNameAndPath(record, path)) {
        return false;
    }
    struct stat file {};
    if (!regularFileAtPath(record, file, false)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "File path '", path, "' does not exist for '", urlOf(record), "'");
        return false;
    }
    return true;
}

bool CLIFileStateGuard::completeFileStateChecks(CLIFileAttributes& record, int64_t expected) {
    const std::string url = urlOf(record);
    // Presence is tested apart from the value, because a recorded size of 0 is valid for a simple
    // download while a missing size is not.
    if (!record.getData().contains(QBFileAttributes::SIZE)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "File size not set for '", url, "'");
        return false;
    }
    const int64_t size = record.calc64(QBFileAttributes::SIZE);
    const bool simple = record.test(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM);
    // An empty file is accepted only for the simple mechanism; a negative size never is.
    if (size < 0 || (size == 0 && !simple)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Improper value for file attribute size ", size, " for '", url,
              "'");
        return false;
    }
    const std::string path = record.getString(QBFileAttributes::PATH);
    if (path.empty()) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "File path not set for '", url, "'");
        return false;
    }
    // A simple download needs only a valid size and a path here. Its length on disk, the expected
    // value and the verified bytes are not compared.
    if (simple) {
        return true;
    }
    struct stat file {};
    // No regular file at the path counts as length 0. As size is at least 1 by now, a missing file
    // fails the comparison below with the lengths that this code's checks expect.
    const int64_t actual = regularFileAtPath(record, file, true) ? static_cast<int64_t>(file.st_size) : 0;
    // A file never streamed must have exactly the expected length. One that was streamed may be
    // with or without its block map: for size 1000 and expected 1001, both lengths pass and 1002
    // is refused.
    if (record.calc64(QBFileAttributes::STREAM_COUNT) == 0) {
        if (expected != actual) {
            QBLOG(CLI_FILE_STATE_GUARD, WARN, "File size '", expected, "' does not match actual size '",
                  actual, "' for '", url, "'");
            return false;
        }
    } else if (expected != actual && size != actual) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "For restreamed file, actual size ", actual,
              " matches neither expected size with block map (", expected, "), nor S_SIZE attribute (", size,
              ")");
        return false;
    }
    // Compared with the plain size, not the expected length, since the bytes of a block map are
    // not part of the download's verified bytes.
    const int64_t verified = record.calc64(QBFileAttributes::VERIFIED_BYTES);
    if (verified != size) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Verified bytes '", verified, "' is not equal to file size '", size,
              "' for '", url, "'");
        return false;
    }
    // Missing settings are only logged; they do not keep the download from completing.
    if (record.test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM) &&
        !record.test(QBFileAttributes::GOT_SETTINGS)) {
        QBLOG(CLI_FILE_STATE_GUARD, WARN, "Download complete but didn't get per-object settings for '", url,
              "'");
    }
    return true;
}

// Accepts the state only while no bytes are on disk: no regular file at the path, or one of length
// 0. A file of a single byte refuses it. The length is asked for here because it decides the
// answer.
bool CLIFileStateGuard::transitionToInsufficientDiskSpace(CLIFileAttributes& record) {
    std::string path;
    if (!hasNameAndPath(record, path)) {
        return false;
    }
    const std::string url = urlOf(record);
    struct stat file {};
    if (regularFileAtPath(record, file, true)) {
        const auto size = static_cast<int64_t>(file.st_size);
        if (size != 0) {
            QBLOG(CLI_FILE_STATE_GUARD, WARN, "Non-zero size file at path '", path, "' exists for '", url,
                  "', size '", size, "'");
            return false;
        }
    }
    return true;
}

// Adds one bit for each 1024-byte block, with both the blocks and the bytes of the map rounded up.
// For 1,000,000 bytes that is 977 blocks and 123 map bytes, 1,000,123 in all; for 1 byte it is 2,
// and 0 stays 0.
int64_t CLIFileStateGuard::sizeWithBlockMap(int64_t size) {
    const int64_t blocks = (size + 1023) / 1024;
    return size + (blocks + 7) / 8;
}
