// The turns of each account's downloads in the engine: an account other than root runs at most
// MaxRunningDownloadsPerAccount downloads at once (CLIAccountBounds::maxRunning). A download
// asked beyond that does not start: it waits its turn in its account's line, in the order asked,
// and its record stays as it is (WAITING, or DISCONNECTED after a restart). The engine counts the
// account's running downloads afresh on each top-down update (recount) and starts the next ones
// of the line as running ones end (next). A download streamed to a player never waits (a player
// cannot wait for other downloads to end), but counts as running. A running download whose File
// closes only to be opened again at once (its switch to simple mode) keeps its turn (keepTurn).
// Whose a download is: its owner (CLIActAsOwner::Who::ownerOf by user id); root's, and one without
// an owner known, never wait.
//
// Owned by the engine (CLIDownloadManager); only its thread. Messages go to CLI_DOWNLOAD_MANAGER.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CLIFileAttributes;
class QBJsonLockingData;

class CLIDownloadTurns {
public:
    // A download that waits: its record's key and the application that asked for it.
    struct Turn {
        std::string key;
        std::string appName;
    };

    explicit CLIDownloadTurns(QBJsonLockingData& configuration) : m_configuration(configuration) {}

    // The bounded account the download runs for: its owner's user id, unless that is root's or
    // none is known.
    static std::optional<uid_t> accountOf(const CLIFileAttributes& record);

    // Whether the record's download may start now (then it counts as running); when not, it is put
    // at the end of its account's line (once).
    bool mayStart(const CLIFileAttributes& record, const std::string& appName);
    // The running download's File closes and its start follows at once (the engine's next message):
    // that start takes the place the download holds, instead of waiting at the end of the line.
    void keepTurn(const CLIFileAttributes& record);
    // The downloads running now, by account (one entry per running download of a bounded account),
    // and those whose turn is kept; a kept turn not taken up by then is given up.
    void recount(const std::vector<uid_t>& running);
    // The first download of a line whose account has room, taken out of the line; none when no
    // account has room or nothing waits. The engine starts it (mayStart then counts it) or drops
    // it when its record is gone or no longer wants to start.
    std::optional<Turn> next();

    size_t running(uid_t uid) const;
    size_t waiting(uid_t uid) const;

private:
    QBJsonLockingData& m_configuration;
    std::map<uid_t, size_t> m_running;
    std::map<uid_t, std::deque<Turn>> m_lines;
    std::set<std::string> m_waitingKeys;
    std::map<std::string, uid_t> m_keptTurns;
};
