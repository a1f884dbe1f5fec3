#include "CLIAccountLoad.h"

#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "QBGuards.h"
#include "QBJsonObject.h"

CLIAccountLoad::Counted CLIAccountLoad::_read(CLIFileAttributes& record) {
    Counted counted;
    // (Owners whose user id has no entry count together, as one account: CLICaller::WITHOUT_ENTRY.)
    counted.owner = CLIActAsOwner::Who::ownerOf(record).boundedAs();
    counted.ownerBytes = _recordBytes(record);
    for (const CLIPathChecks::Check& check : CLIPathChecks::all(record)) {
        counted.checks.emplace_back(check.uid, CLIAccountBounds::challengeWeight(
                                                   check.token.size() + check.asked.size() + check.checkPath.size()));
    }
    return counted;
}

int64_t CLIAccountLoad::_recordBytes(CLIFileAttributes& record) {
    const QBJsonObject* data = record.getData().getConstJsonObject();
    return CLIAccountBounds::keptRecordWeight(data != nullptr ? CLIAccountBounds::textBytes(*data) : 0);
}

void CLIAccountLoad::_apply(const Counted& counted, int sign) {
    const auto change = [sign](size_t& figure) { figure = sign > 0 ? figure + 1 : figure - 1; };
    const auto weigh = [this, sign](uid_t uid, int64_t bytes) {
        Held& held = m_accounts[uid];
        held.bytes += sign > 0 ? bytes : -bytes;
        if (CLIAccountBounds::bounds(uid)) {
            m_bytes += sign > 0 ? bytes : -bytes;
        }
    };
    if (counted.owner) {
        change(m_accounts[*counted.owner].downloads);
        weigh(*counted.owner, counted.ownerBytes);
    }
    for (const auto& [uid, bytes] : counted.checks) {
        change(m_accounts[uid].pendingChecks);
        weigh(uid, bytes);
    }
    // An account that holds nothing any more leaves no entry behind.
    for (const auto& [uid, bytes] : counted.checks) {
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
    m_bytes = 0;
    for (const auto& [uid, bytes] : m_urlSetBytes) {
        m_bytes += CLIAccountBounds::bounds(uid) ? bytes : 0;
    }
}

CLIAccountLoad::Held CLIAccountLoad::of(uid_t uid) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_accounts.find(uid);
    Held held = found != m_accounts.end() ? found->second : Held{};
    const auto sets = m_urlSetBytes.find(uid);
    held.bytes += sets != m_urlSetBytes.end() ? sets->second : 0;
    return held;
}

int64_t CLIAccountLoad::bytesOfAllBut(uid_t except) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    int64_t bytes = m_bytes;
    if (CLIAccountBounds::bounds(except)) {
        const auto found = m_accounts.find(except);
        bytes -= found != m_accounts.end() ? found->second.bytes : 0;
        const auto sets = m_urlSetBytes.find(except);
        bytes -= sets != m_urlSetBytes.end() ? sets->second : 0;
    }
    return bytes;
}

void CLIAccountLoad::setUrlSetBytes(std::unordered_map<uid_t, int64_t> bytes) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& [uid, held] : m_urlSetBytes) {
        m_bytes -= CLIAccountBounds::bounds(uid) ? held : 0;
    }
    m_urlSetBytes = std::move(bytes);
    for (const auto& [uid, held] : m_urlSetBytes) {
        m_bytes += CLIAccountBounds::bounds(uid) ? held : 0;
    }
}

size_t CLIAccountLoad::recordCount() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_records.size();
}
