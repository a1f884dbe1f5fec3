// A set of keys that remembers the order in which they arrived (newest first) and,
// when timed, the clock value at which each was inserted. No lock of its own.
// The clock may be set back: an entry inserted "in the future" counts as expired.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "QBCheck.h"
#include "QBTimeClock.h"

template <typename Key>
class QBTimedSet {
public:
    using List = std::list<Key>;
    using Position = typename List::iterator;

    // timed: whether entries record their insertion time.
    explicit QBTimedSet(bool timed = false) : m_timed(timed) {}
    // Entries point into the key list, so a copy would point into the wrong list.
    QBTimedSet(const QBTimedSet&) = delete;
    QBTimedSet& operator=(const QBTimedSet&) = delete;
    QBTimedSet(QBTimedSet&&) = default;
    QBTimedSet& operator=(QBTimedSet&&) = default;

    // Adds the key at the front. An existing key keeps its place and time: its
    // position is returned with false.
    std::pair<Position, bool> insert(const Key& key) {
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            return {found->second.position, false};
        }
        m_keys.push_front(key);
        m_entries.emplace(key, Entry{m_keys.begin(), m_timed ? QBGetTimeUsec() : -1});
        return {m_keys.begin(), true};
    }

    // 1 when the key was there (and is now removed), else 0.
    size_t erase(const Key& key) {
        auto found = m_entries.find(key);
        if (found == m_entries.end()) {
            return 0;
        }
        m_keys.erase(found->second.position);
        m_entries.erase(found);
        return 1;
    }

    // The key inserted longest ago; the set must not be empty.
    const Key& oldestKey() const {
        QBASSERT(QB, !empty());
        return m_keys.back();
    }

    bool contains(const Key& key) const { return m_entries.count(key) != 0; }
    // The clock value at which the key was inserted; -1 when untimed or absent.
    int64_t insertionTimeUsec(const Key& key) const {
        auto found = m_entries.find(key);
        return found == m_entries.end() ? -1 : found->second.insertedUsec;
    }
    // Whether the key was inserted more than ageUsec ago, or after now (the clock was set back
    // since). False when untimed or absent.
    bool isExpired(const Key& key, int64_t ageUsec) const {
        const int64_t inserted = insertionTimeUsec(key);
        if (inserted < 0) {
            return false;
        }
        const int64_t now = QBGetTimeUsec();
        return now < inserted || now - inserted > ageUsec;
    }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear() {
        m_entries.clear();
        m_keys.clear();
    }

private:
    struct Entry {
        Position position;
        int64_t insertedUsec;
    };
    bool m_timed;
    List m_keys;
    std::unordered_map<Key, Entry> m_entries;
};
