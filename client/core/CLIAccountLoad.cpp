/*
 * Keeps running figures per account key, so that asking what one account holds is a look-up and
 * not a walk over every record. What each record contributed is stored in m_records as it was
 * added; a change takes that stored copy away again before the fresh one goes in. URL set weights
 * stay in a map of their own and join the figures in of() and in the total m_bytes. Where both
 * locks are needed, the record's comes first and m_mutex second, and a record is read before
 * m_mutex is taken.
 */
#include "CLIAccountLoad.h"

#include "CLIAccountBounds.h"
#include "CLIFileAttributes.h"
#include "QBGuards.h"
#include "QBJsonObject.h"

CLIAccountLoad::Counted CLIAccountLoad::_read(CLIFileAttributes& record) {
    Counted counted;
    counted.owner = CLIAccountKey::ofOwner(record);
    counted.ownerBytes = _recordBytes(record);
    counted.checks = CLIAccountBounds::pendingCheckWeights(record);
    return counted;
}

int64_t CLIAccountLoad::_recordBytes(CLIFileAttributes& record) {
    const QBJsonObject* data = record.getData().getConstJsonObject();
    return data != nullptr ? CLIAccountBounds::recordWeight(*data)
                           : CLIAccountBounds::recordWeight(size_t{0});
}

void CLIAccountLoad::_apply(const Counted& counted, int sign) {
    const auto change = [sign](size_t& figure) { figure = sign > 0 ? figure + 1 : figure - 1; };
    const auto weigh = [this, sign](const CLIAccountKey& key, int64_t bytes) {
        Held& held = m_accounts[key];
        held.bytes += sign > 0 ? bytes : -bytes;
        // The total leaves out keys that are not bounded, though their own entry still grows;
        // clear() and setUrlSetBytes() must apply the same test or m_bytes drifts.
        if (key.bounded()) {
            m_bytes += sign > 0 ? bytes : -bytes;
        }
    };
    // Without an owner only the owner's part is skipped; the record's challenges still count for
    // their accounts.
    const bool owned = counted.owner.kind() != CLIAccountKey::Kind::NO_OWNER;
    if (owned) {
        change(m_accounts[counted.owner].downloads);
        weigh(counted.owner, counted.ownerBytes);
    }
    for (const auto& [key, bytes] : counted.checks) {
        change(m_accounts[key].pendingChecks);
        weigh(key, bytes);
    }
    // An account that holds nothing any more leaves no entry behind.
    const auto forgetIfEmpty = [this](const CLIAccountKey& key) {
        // An account that owns the record and also has a challenge on it is asked about twice; the
        // second look may find no entry and then does nothing.
        const auto found = m_accounts.find(key);
        if (found != m_accounts.end() && found->second.downloads == 0 && found->second.pendingChecks == 0) {
            m_accounts.erase(found);
        }
    };
    for (const auto& [key, bytes] : counted.checks) {
        forgetIfEmpty(key);
    }
    if (owned) {
        forgetIfEmpty(counted.owner);
    }
}

void CLIAccountLoad::add(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    Counted counted = _read(record);
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto [entry, added] = m_records.try_emplace(&record);
    if (!added) {
        // A record added twice must not count twice: its earlier contribution goes first.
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
    // The stored copy is taken away, not a new reading: the record may have changed since it was
    // counted.
    _apply(found->second, -1);
    m_records.erase(found);
}

void CLIAccountLoad::update(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        // Spares weighing a record that is not counted.
        if (m_records.find(&record) == m_records.end()) {
            return;
        }
    }
    Counted counted = _read(record);
    const std::lock_guard<std::mutex> guard(m_mutex);
    // Looked up again because clear() takes no record lock and may have emptied the map while the
    // record was read.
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
    // URL sets outlive the records, so the total starts again from their weight, not from 0.
    for (const auto& [key, bytes] : m_urlSetBytes) {
        m_bytes += key.bounded() ? bytes : 0;
    }
}

CLIAccountLoad::Held CLIAccountLoad::of(const CLIAccountKey& key) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_accounts.find(key);
    Held held = found != m_accounts.end() ? found->second : Held{};
    const auto sets = m_urlSetBytes.find(key);
    held.bytes += sets != m_urlSetBytes.end() ? sets->second : 0;
    return held;
}

int64_t CLIAccountLoad::bytesOfAllBut(const CLIAccountKey& except) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    int64_t bytes = m_bytes;
    // A key that is not bounded was never in m_bytes, so nothing is subtracted for it. Otherwise,
    // with a total of 700 and a key holding 200 in records and 50 in URL sets, 450 is left.
    if (except.bounded()) {
        const auto found = m_accounts.find(except);
        bytes -= found != m_accounts.end() ? found->second.bytes : 0;
        const auto sets = m_urlSetBytes.find(except);
        bytes -= sets != m_urlSetBytes.end() ? sets->second : 0;
    }
    return bytes;
}

void CLIAccountLoad::setUrlSetBytes(Weights bytes) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    // The old weights must leave the total before the move below overwrites them.
    for (const auto& [key, held] : m_urlSetBytes) {
        m_bytes -= key.bounded() ? held : 0;
    }
    m_urlSetBytes = std::move(bytes);
    for (const auto& [key, held] : m_urlSetBytes) {
        m_bytes += key.bounded() ? held : 0;
    }
}

size_t CLIAccountLoad::recordCount() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_records.size();
}
