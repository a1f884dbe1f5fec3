#include "CLIDownloadTurns.h"

#include <limits>

#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "QBLog.h"

std::optional<uid_t> CLIDownloadTurns::accountOf(const CLIFileAttributes& record) {
    const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
    if (owner.name.empty() || !owner.uid || *owner.uid < 0 ||
        *owner.uid > static_cast<int64_t>(std::numeric_limits<uid_t>::max())) {
        return std::nullopt;
    }
    const auto uid = static_cast<uid_t>(*owner.uid);
    return CLIAccountBounds::bounds(uid) ? std::optional<uid_t>(uid) : std::nullopt;
}

bool CLIDownloadTurns::mayStart(const CLIFileAttributes& record, const std::string& appName) {
    const std::optional<uid_t> account = accountOf(record);
    if (!account) {
        return true;
    }
    size_t& running = m_running[*account];
    const std::string key = record.getKey();
    if (m_keptTurns.erase(key) > 0) {
        return true;  // counted already: its place was never given up
    }
    const bool streamed = record.test(QBFileAttributes::STREAMED);
    if (streamed || running < static_cast<size_t>(CLIAccountBounds::maxRunning(m_configuration))) {
        ++running;
        return true;
    }
    if (m_waitingKeys.insert(key).second) {
        m_lines[*account].push_back(Turn{key, appName});
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "'", key,
              "' waits its turn: ", static_cast<unsigned long long>(running),
              " downloads of its owner's run already.");
    }
    return false;
}

void CLIDownloadTurns::keepTurn(const CLIFileAttributes& record) {
    if (const std::optional<uid_t> account = accountOf(record)) {
        m_keptTurns[record.getKey()] = *account;
    }
}

void CLIDownloadTurns::recount(const std::vector<uid_t>& running) {
    m_running.clear();
    for (const uid_t uid : running) {
        ++m_running[uid];
    }
    for (const auto& [key, uid] : m_keptTurns) {
        ++m_running[uid];
    }
    m_keptTurns.clear();
}

std::optional<CLIDownloadTurns::Turn> CLIDownloadTurns::next() {
    const auto bound = static_cast<size_t>(CLIAccountBounds::maxRunning(m_configuration));
    for (auto line = m_lines.begin(); line != m_lines.end();) {
        if (line->second.empty()) {
            line = m_lines.erase(line);
            continue;
        }
        if (running(line->first) < bound) {
            Turn turn = std::move(line->second.front());
            line->second.pop_front();
            m_waitingKeys.erase(turn.key);
            if (line->second.empty()) {
                m_lines.erase(line);
            }
            return turn;
        }
        ++line;
    }
    return std::nullopt;
}

size_t CLIDownloadTurns::running(uid_t uid) const {
    const auto found = m_running.find(uid);
    return found != m_running.end() ? found->second : 0;
}

size_t CLIDownloadTurns::waiting(uid_t uid) const {
    const auto found = m_lines.find(uid);
    return found != m_lines.end() ? found->second.size() : 0;
}
