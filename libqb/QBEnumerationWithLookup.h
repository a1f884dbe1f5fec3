// A named constant that registers itself in a lookup map of its class, so that a
// text can be turned back into the value.
//
// Each class that supports lookup owns one map. Build it on first use so that values
// defined in any source file find it constructed:
//
//   class Color : public QBEnumerationWithLookup {
//   public:
//       static LookupMap& lookupMap() { static LookupMap map; return map; }
//       explicit Color(std::string name) : QBEnumerationWithLookup(std::move(name), lookupMap()) {}
//       static const Color RED;
//   };
//   const Color* c = QBEnumerationWithLookup::getByName<Color>(Color::lookupMap(), "RED");
//
// Registration replaces an entry of the same name: the earlier value stays alive but
// can no longer be found. Classes that must not have duplicates check in their own
// constructors. Maps are written only while values are being created (static
// initialization) and read without a lock afterwards.
#pragma once

#include <string>
#include <unordered_map>

#include "QBEnumeration.h"

class QBEnumerationWithLookup : public QBEnumeration {
public:
    using LookupMap = std::unordered_map<std::string, const QBEnumerationWithLookup*>;

    QBEnumerationWithLookup(std::string name, LookupMap& map);

    // The value registered under the name, converted to T; null when the name is
    // absent or its value is not a T.
    template <typename T>
    static const T* getByName(const LookupMap& map, const std::string& name) {
        auto it = map.find(name);
        return it == map.end() ? nullptr : dynamic_cast<const T*>(it->second);
    }
};
