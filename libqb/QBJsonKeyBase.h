// The named base of typed record keys: a static value that carries a JSON member name
// and registers itself under that name in the key map of its record class.
#pragma once

#include <string>
#include <unordered_map>

class QBJsonKeyBase {
public:
    // Member name to key; never owns the keys.
    using LookupMap = std::unordered_map<std::string, QBJsonKeyBase*>;

    // Stores the key in the map under its name; a later key of the same name takes the entry.
    QBJsonKeyBase(std::string name, LookupMap& map);
    virtual ~QBJsonKeyBase() = default;
    QBJsonKeyBase(const QBJsonKeyBase&) = delete;
    QBJsonKeyBase& operator=(const QBJsonKeyBase&) = delete;

    const std::string& toString() const { return m_name; }

    // The key of that name converted to T, or null when absent or of another class.
    template <typename T>
    static T* getByName(const LookupMap& map, const std::string& name) {
        auto it = map.find(name);
        return it == map.end() ? nullptr : dynamic_cast<T*>(it->second);
    }

private:
    const std::string m_name;
};
