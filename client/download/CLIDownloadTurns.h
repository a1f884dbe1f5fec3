// The turns of each account's downloads in the engine: an account other than root runs at most
// MaxRunningDownloadsPerAccount downloads at once (CLIAccountBounds::maxRunning). A download
// asked beyond that does not start: it waits its turn in its account's line, in the order asked,
// and its record stays as it is (WAITING, or DISCONNECTED after a restart). The engine counts the
// running downloads afresh on each top-down update (recount) and starts the next ones of the
// lines as running ones end (next).
//
// Whose turn a start takes:
//   - a start that a local API call asks for (CLIEngineQueue::Call): the calling account's
//     (CLICaller::boundedAs: every caller whose user id has no account entry shares one key, and
//     root's calls take no turn). A download in the cache is the service's own, every account's:
//     another account's call never waits in the line of the account that asked for it first; it
//     starts the download in its own turn, or waits in its own line (a download may wait in
//     several lines: the first turn that comes starts it);
//   - a start the engine makes on its own (a resume after a restart, the start again after a
//     download ended waiting, a refetch): the turn of the account the download last ran or
//     waited for, else its owner's (CLIActAsOwner::Who::boundedAs; a download without an owner
//     known takes none).
// The download then counts for that account while it runs.
//
// A player's serve (a call with play, or a download a player reads now: its record's
// "activeStreamCount") starts it at once, above the bound (a player cannot wait for other
// downloads to end), but it counts as running. That lift lasts only while a player reads: once
// none has read it for PLAY_GRACE_USEC, the download keeps running only within its account's
// bound; beyond it recount hands it back to the engine to wait its turn again.
// A running download whose File closes only to be opened again at once (its switch to simple
// mode) keeps its turn (keepTurn).
//
// Owned by the engine (CLIDownloadManager); only its thread. Messages go to CLI_DOWNLOAD_MANAGER.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CLIEngineQueue.h"

class CLIFileAttributes;
class QBJsonLockingData;

class CLIDownloadTurns {
public:
    // How long a play's lift outlasts the last look that found a player reading (and the start
    // of the play, for a player still on its way): longer than the second after which a serve
    // whose player let go pauses its download.
    static constexpr int64_t PLAY_GRACE_USEC = 3'000'000;

    // A download that waits: its record's key, the application that asked for it, and the account
    // whose line it waited in (the turn it takes when it starts).
    struct Turn {
        std::string key;
        std::string appName;
        uid_t account = 0;
    };
    // A download running now, as the engine sees it on its update: its record's key, its owner's
    // account (accountOf) and whether a player reads it.
    struct Running {
        std::string key;
        std::optional<uid_t> owner;
        bool playing = false;
    };

    explicit CLIDownloadTurns(QBJsonLockingData& configuration) : m_configuration(configuration) {}

    // The bounded account of the record's owner: none for root's and for a record without an
    // owner known.
    static std::optional<uid_t> accountOf(const CLIFileAttributes& record);

    // Whether the record's download may start now (then it counts as running for the turn's
    // account); when not, it is put at the end of that account's line (once). call: the local
    // API call that asks (none: the engine's own start).
    bool mayStart(const CLIFileAttributes& record, const std::string& appName,
                  const std::optional<CLIEngineQueue::Call>& call);
    // The running download's File closes and its start follows at once (the engine's next message):
    // that start takes the place the download holds, instead of waiting at the end of the line.
    void keepTurn(const CLIFileAttributes& record);
    // The downloads running now, counted by the account whose turn each runs in, and those whose
    // turn is kept; a kept turn not taken up by then is given up. Returns the keys of the running
    // downloads whose play's lift ended with their account beyond its bound: the engine ends them
    // WAITING, and their start again waits its turn.
    std::vector<std::string> recount(const std::vector<Running>& running);
    // The first download of a line whose account has room, taken out of every line; none when no
    // account has room or nothing waits. The engine starts it in that account's turn (mayStart
    // then counts it) or drops it when its record is gone or no longer wants to start.
    std::optional<Turn> next();
    // Takes out of every line the waiting downloads for whose key gone is true (a record deleted,
    // or paused while it waited).
    void dropWaiting(const std::function<bool(const std::string& key)>& gone);

    size_t running(uid_t uid) const;
    size_t waiting(uid_t uid) const;

private:
    // Whose turn a running download takes, and the play that lifts it above the bound.
    struct Run {
        std::optional<uid_t> account;  // none: root's, or no account known
        bool lifted = false;
        int64_t lastPlayerUsec = 0;  // when a player was last seen reading it (or the play began)
    };
    // The turn the engine's own start of a download takes: the account it last ran or waited for.
    struct Last {
        uid_t account = 0;
        int64_t seenUsec = 0;
    };

    size_t _bound() const;
    // The account whose turn the start takes (none: no bounded account).
    std::optional<uid_t> _turnOf(const CLIFileAttributes& record,
                                 const std::optional<CLIEngineQueue::Call>& call);
    void _leaveLines(const std::string& key);
    // Forgets the last turns of downloads neither running nor waiting for a while.
    void _pruneLast(int64_t now);

    QBJsonLockingData& m_configuration;
    std::map<uid_t, size_t> m_running;
    std::map<uid_t, std::deque<Turn>> m_lines;
    std::map<std::string, std::set<uid_t>> m_waiting;  // key -> the accounts whose line holds it
    std::map<std::string, Run> m_runs;
    std::map<std::string, Run> m_keptTurns;
    std::map<std::string, Last> m_last;
};
