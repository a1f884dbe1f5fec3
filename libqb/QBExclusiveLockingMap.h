// Name-to-shared-pointer hash maps: QBNonLockingMap without any lock, and
// QBExclusiveLockingMap, which takes its recursive lock around each of its own operations.
// A caller that needs several operations as one takes the lock (lock/unlock or a scoped
// lock) and may then also use the non-locking operations of the base.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QBGuards.h"
#include "QBSimpleLockable.h"

template <typename T>
class QBNonLockingMap {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<T>>;

    QBNonLockingMap() : m_items(11) { m_items.max_load_factor(1.0f); }
    QBNonLockingMap(const QBNonLockingMap&) = delete;
    QBNonLockingMap& operator=(const QBNonLockingMap&) = delete;
    virtual ~QBNonLockingMap() = default;

    // The item, or an empty pointer when absent.
    std::shared_ptr<T> find(const std::string& key) const {
        auto it = m_items.find(key);
        return it == m_items.end() ? std::shared_ptr<T>() : it->second;
    }
    // False, and the map unchanged, when the key is taken.
    bool insert(const std::string& key, const std::shared_ptr<T>& item) {
        return m_items.emplace(key, item).second;
    }
    void erase(const std::string& key) { m_items.erase(key); }
    // Whether this very item object is held.
    bool containsItem(const T* item) const {
        for (const auto& entry : m_items) {
            if (entry.second.get() == item) {
                return true;
            }
        }
        return false;
    }
    void clear() { m_items.clear(); }
    // Clears the list, then appends every key.
    void keys(std::vector<std::string>& out) const {
        out.clear();
        out.reserve(m_items.size());
        for (const auto& entry : m_items) {
            out.push_back(entry.first);
        }
    }
    size_t size() const { return m_items.size(); }
    const Map& items() const { return m_items; }

private:
    Map m_items;
};

template <typename T>
class QBExclusiveLockingMap : public QBRecursiveLockable, public QBNonLockingMap<T> {
public:
    using Base = QBNonLockingMap<T>;

    bool insertIfAbsent(const std::string& key, const std::shared_ptr<T>& item) {
        QBScopedLock lock(*this);
        return Base::insert(key, item);
    }
    void replace(const std::string& key, const std::shared_ptr<T>& item) {
        QBScopedLock lock(*this);
        Base::erase(key);
        Base::insert(key, item);
    }
    std::shared_ptr<T> get(const std::string& key) {
        QBScopedLock lock(*this);
        return Base::find(key);
    }
    void remove(const std::string& key) {
        QBScopedLock lock(*this);
        Base::erase(key);
    }
    bool containsItem(const T* item) {
        QBScopedLock lock(*this);
        return Base::containsItem(item);
    }
    void clear() {
        QBScopedLock lock(*this);
        Base::clear();
    }
    void keys(std::vector<std::string>& out) {
        QBScopedLock lock(*this);
        Base::keys(out);
    }
};
