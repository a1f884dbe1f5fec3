#include "CLIAccountLoad.h"

#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "QBGuards.h"

CLIAccountLoad::Counted CLIAccountLoad::_read(CLIFileAttributes& record) {
    Counted counted;
    // (Owners whose user id has no entry count together, as one account: CLICaller::WITHOUT_ENTRY.)
    counted.owner = CLIActAsOwner::Who::ownerOf(record).boundedAs();
    for (const CLIPathChecks::Check& check : CLIPathChecks::all(record)) {
        counted.checks.push_back(check.uid);
    }
    return counted;
}

void CLIAccountLoad::_apply(const Counted& counted, int sign) {
    const auto change = [sign](size_t& figure) { figure = sign > 0 ? figure + 1 : figure - 1; };
    if (counted.owner) {
        change(m_accounts[*counted.owner].downloads);
    }
    for (const uid_t uid : counted.checks) {
        change(m_accounts[uid].pendingChecks);
    }
    // An account that holds nothing any more leaves no entry behind.
    for (const uid_t uid : counted.checks) {
        const auto found = m_accounts.find(uid);
        if (found != m_accounts.end() && found->second.downloads == 0 && found->second.pendingChecks == 0) {
            m_accounts.erase(found);
        }
    }
    if (counted.owner) {
        const auto found = m_accounts.find(*counted.owner);
        if (found != m_accounts.end() && found->second.downloads == 0 && found->second.pendingChecks == 0) {
            m_accounts.erase(found);
        }
    }
}

void CLIAccountLoad::add(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    Counted counted = _read(record);
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto [entry, added] = m_records.try_emplace(&record);
    if (!added) {
        _apply(entry->second, -1);
    }
    entry->second = std::move(counted);
    _apply(entry->second, 1);
}

void CLIAccountLoad::remove(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_records.find(&record);
    if (found == m_records.end()) {
        return;
    }
    _apply(found->second, -1);
    m_records.erase(found);
}

void CLIAccountLoad::update(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_records.find(&record) == m_records.end()) {
            return;
        }
    }
    Counted counted = _read(record);
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_records.find(&record);
    if (found == m_records.end()) {
        return;
    }
    _apply(found->second, -1);
    found->second = std::move(counted);
    _apply(found->second, 1);
}

void CLIAccountLoad::clear() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_records.clear();
    m_accounts.clear();
}

CLIAccountLoad::Held CLIAccountLoad::of(uid_t uid) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_accounts.find(uid);
    return found != m_accounts.end() ? found->second : Held{};
}

size_t CLIAccountLoad::recordCount() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_records.size();
}
