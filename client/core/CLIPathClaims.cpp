/*
 * Guards deletions by path against work still using those paths. A Claim holds its paths from
 * construction to destruction, and keep sets a further list that is spared. A deleter reads
 * generation() first, decides what to delete, then passes that number to deleteUnclaimed, which
 * refuses if any claim has ended since. One mutex covers it all.
 */
#include "CLIPathClaims.h"

#include <filesystem>
#include <utility>

#include "QBFile.h"

CLIPathClaims::Claim::Claim(CLIPathClaims& owner, const std::vector<std::string>& paths) : m_owner(owner) {
    for (const std::string& path : paths) {
        if (!path.empty()) {
            m_paths.push_back(normalized(path));
        }
    }
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    m_owner.m_claimed.insert(m_paths.begin(), m_paths.end());
}

CLIPathClaims::Claim::~Claim() {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    for (const std::string& path : m_paths) {
        // Erasing through the iterator takes one entry per held path, where erase(path) would take
        // all equal ones.
        auto it = m_owner.m_claimed.find(path);
        if (it != m_owner.m_claimed.end()) {
            m_owner.m_claimed.erase(it);
        }
    }
    ++m_owner.m_generation;
}

uint64_t CLIPathClaims::generation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

CLIPathClaims::Deletion CLIPathClaims::deleteUnclaimed(const std::string& path, uint64_t generation, Folder folder) {
    return deleteUnclaimed(path, generation, [&] {
        return folder == Folder::USER_CONTROLLED ? QBFileDeleteWithoutLinks(path) : QBFileDelete(path);
    });
}

CLIPathClaims::Deletion CLIPathClaims::deleteUnclaimed(const std::string& path, uint64_t generation,
                                                       const std::function<bool()>& remove) {
    const std::string name = normalized(path);
    // Held through remove(), so no claim can begin between the checks and the deletion; remove
    // must not call back into this object, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_claimed.count(name) != 0 || m_kept.count(name) != 0) {
        return Deletion::CLAIMED;
    }
    // With 5 read earlier and one claim ended since, m_generation is 6: the caller's decision may
    // be outdated.
    if (generation != m_generation) {
        return Deletion::STALE;
    }
    return remove() ? Deletion::DELETED : Deletion::FAILED;
}

void CLIPathClaims::keep(const std::set<std::string>& paths) {
    std::set<std::string> kept;
    for (const std::string& path : paths) {
        if (!path.empty()) {
            kept.insert(normalized(path));
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the earlier list whole; an empty set keeps nothing.
    m_kept = std::move(kept);
}

bool CLIPathClaims::isKept(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_kept.empty() && m_kept.count(normalized(path)) != 0;
}

std::string CLIPathClaims::normalized(const std::string& path) {
    // Purely lexical, links are not resolved: "/a/./b/" becomes "/a/b", while "/" stays.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}
