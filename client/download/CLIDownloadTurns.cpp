/*
 * Decides whether a download starts now or waits behind others of the same account. mayStart
 * either counts a start and records its run, or puts it in a line; recount rebuilds the counts
 * from the list it is given; next hands out the front of a line whose account has room. next
 * reserves nothing, so its download has to go through mayStart before next is asked again.
 * m_waiting mirrors m_lines by key, and both change together.
 */
#include "CLIDownloadTurns.h"

#include <algorithm>

#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "QBLog.h"
#include "QBTimeClock.h"

namespace {

// A last turn is kept this long after the download last ran or waited: its engine's own start
// again (after it ended waiting, a refetch) comes well within it.
constexpr int64_t kLastTurnKeptUsec = 10 * 60 * 1'000'000LL;

}  // namespace

std::optional<uid_t> CLIDownloadTurns::accountOf(const CLIFileAttributes& record) {
    const std::optional<uid_t> account = CLIActAsOwner::Who::ownerOf(record).boundedAs();
    return account && CLIAccountBounds::bounds(*account) ? account : std::nullopt;
}

size_t CLIDownloadTurns::_bound() const {
    return static_cast<size_t>(CLIAccountBounds::maxRunning(m_configuration));
}

// A call decides alone: when its account is not a bounded one, the start takes no turn, and
// neither the last turn nor the owner is looked at.
std::optional<uid_t> CLIDownloadTurns::_turnOf(const CLIFileAttributes& record,
                                               const std::optional<CLIEngineQueue::Call>& call) {
    if (call) {
        return CLIAccountBounds::bounds(call->turnOf) ? std::optional<uid_t>(call->turnOf) : std::nullopt;
    }
    const auto last = m_last.find(record.getKey());
    if (last != m_last.end()) {
        return last->second.account;
    }
    return accountOf(record);
}

bool CLIDownloadTurns::mayStart(const CLIFileAttributes& record, const std::string& appName,
                                const std::optional<CLIEngineQueue::Call>& call) {
    const std::string key = record.getKey();
    const auto kept = m_keptTurns.find(key);
    if (kept != m_keptTurns.end()) {
        m_runs[key] = kept->second;  // counted already: its place was never given up
        m_keptTurns.erase(kept);
        return true;
    }
    const int64_t now = QBGetTimeUsec();
    const std::optional<uid_t> account = _turnOf(record, call);
    if (!account) {
        // A start without a turn still leaves the lines, or next could later hand out a download
        // that has already started.
        _leaveLines(key);
        m_runs[key] = Run{};
        return true;
    }
    m_last[key] = Last{*account, now};
    size_t& running = m_running[*account];
    const bool playing = (call && call->play) || record.calc64(QBFileAttributes::ACTIVE_STREAM_COUNT) > 0;
    if (playing || running < _bound()) {
        ++running;
        _leaveLines(key);
        // Tested after the increment: with a bound of 3, a play that makes the count 4 is lifted,
        // while one that makes it 3 fits and never faces the grace period.
        m_runs[key] = Run{*account, playing && running > _bound(), now};
        return true;
    }
    // Asking again while already in this line inserts nothing, so the download keeps its place.
    if (m_waiting[key].insert(*account).second) {
        m_lines[*account].push_back(Turn{key, appName, *account});
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "'", key,
              "' waits its turn: ", static_cast<unsigned long long>(running),
              " downloads of its account's run already.");
    }
    return false;
}

void CLIDownloadTurns::keepTurn(const CLIFileAttributes& record) {
    const std::string key = record.getKey();
    const auto run = m_runs.find(key);
    if (run != m_runs.end()) {
        m_keptTurns[key] = run->second;
    } else if (const std::optional<uid_t> account = accountOf(record)) {
        m_keptTurns[key] = Run{*account, false, QBGetTimeUsec()};
    }
}

std::vector<std::string> CLIDownloadTurns::recount(const std::vector<Running>& running) {
    const int64_t now = QBGetTimeUsec();
    const size_t bound = _bound();
    // Counting starts from zero, so a download missing from the list gives up its place without an
    // explicit end call.
    m_running.clear();
    std::map<std::string, Run> runs;
    std::vector<std::pair<std::string, Run>> liftEnded;
    for (const Running& download : running) {
        const auto known = m_runs.find(download.key);
        Run run = known != m_runs.end() ? known->second : Run{};
        if (known == m_runs.end()) {
            const auto last = m_last.find(download.key);
            run.account = last != m_last.end() ? std::optional<uid_t>(last->second.account) : download.owner;
        }
        if (!run.account) {
            runs[download.key] = run;
            continue;
        }
        m_last[download.key] = Last{*run.account, now};
        if (run.lifted) {
            if (download.playing) {
                run.lastPlayerUsec = now;
            } else if (now - run.lastPlayerUsec >= PLAY_GRACE_USEC) {
                // Set aside until the others and the kept turns are counted, so it gets only the
                // room they leave. With a player last seen at 10.0 s, a count at 12.9 s keeps the
                // lift and one at 13.0 s ends it.
                liftEnded.emplace_back(download.key, run);
                continue;
            }
        }
        ++m_running[*run.account];
        runs[download.key] = run;
    }
    for (const auto& [key, run] : m_keptTurns) {
        if (run.account) {
            ++m_running[*run.account];
        }
        runs[key] = run;
    }
    m_keptTurns.clear();
    // A play that no player reads any more keeps its download running only within the bound.
    std::vector<std::string> waitAgain;
    for (auto& [key, run] : liftEnded) {
        // With a bound of 3 and 2 counted, the first ended lift takes the third place as an
        // ordinary run; a second one of the same account finds 3 and must wait.
        size_t& count = m_running[*run.account];
        if (count < bound) {
            ++count;
            run.lifted = false;
            runs[key] = run;
            continue;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "'", key, "' is read by no player any more and ",
              static_cast<unsigned long long>(count),
              " downloads of its account's run already: it waits its turn.");
        waitAgain.push_back(key);
    }
    // Replaced only now because the first loop reads the old runs, and before pruning, which
    // spares downloads found in the new ones.
    m_runs = std::move(runs);
    _pruneLast(now);
    return waitAgain;
}

std::optional<CLIDownloadTurns::Turn> CLIDownloadTurns::next() {
    const size_t bound = _bound();
    for (auto line = m_lines.begin(); line != m_lines.end();) {
        if (line->second.empty()) {
            line = m_lines.erase(line);
            continue;
        }
        if (running(line->first) < bound) {
            // Copied first: _leaveLines erases this element and perhaps the whole line, leaving
            // the iterator unusable.
            Turn turn = line->second.front();
            _leaveLines(turn.key);
            return turn;
        }
        ++line;
    }
    return std::nullopt;
}

void CLIDownloadTurns::dropWaiting(const std::function<bool(const std::string& key)>& gone) {
    std::vector<std::string> dropped;
    // Keys are collected first, since _leaveLines erases from the map walked here.
    for (const auto& [key, accounts] : m_waiting) {
        if (gone(key)) {
            dropped.push_back(key);
        }
    }
    for (const std::string& key : dropped) {
        _leaveLines(key);
    }
}

// m_waiting tells which lines to search. The key must not refer to a string stored in m_lines or
// m_waiting, as both are erased from here.
void CLIDownloadTurns::_leaveLines(const std::string& key) {
    const auto waiting = m_waiting.find(key);
    if (waiting == m_waiting.end()) {
        return;
    }
    for (const uid_t account : waiting->second) {
        const auto line = m_lines.find(account);
        if (line == m_lines.end()) {
            continue;
        }
        std::erase_if(line->second, [&](const Turn& turn) { return turn.key == key; });
        if (line->second.empty()) {
            m_lines.erase(line);
        }
    }
    m_waiting.erase(waiting);
}

void CLIDownloadTurns::_pruneLast(int64_t now) {
    std::erase_if(m_last, [&](const auto& entry) {
        // A waiting or running download keeps its entry whatever its age, as a line may take
        // longer than ten minutes to move.
        return now - entry.second.seenUsec > kLastTurnKeptUsec && m_waiting.count(entry.first) == 0 &&
               m_runs.count(entry.first) == 0;
    });
}

// Looks up without inserting, so an account with no entry reads as 0 and gains none.
size_t CLIDownloadTurns::running(uid_t uid) const {
    const auto found = m_running.find(uid);
    return found != m_running.end() ? found->second : 0;
}

size_t CLIDownloadTurns::waiting(uid_t uid) const {
    const auto found = m_lines.find(uid);
    return found != m_lines.end() ? found->second.size() : 0;
}
