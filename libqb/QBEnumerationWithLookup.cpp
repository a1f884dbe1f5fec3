/*
 * Registers each value under its toString() text, as name is already moved from.
 */
#include "QBEnumerationWithLookup.h"

QBEnumerationWithLookup::QBEnumerationWithLookup(std::string name, LookupMap& map)
    : QBEnumeration(std::move(name)) {
    map.insert_or_assign(toString(), this);
}
