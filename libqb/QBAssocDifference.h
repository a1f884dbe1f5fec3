// Difference between the keys of an associative container and a list of keys.
#pragma once

#include <type_traits>
#include <unordered_set>
#include <vector>

#include "QBCheck.h"

namespace qb_detail {

template <typename Container>
const typename Container::key_type& QBAssocKeyOf(const typename Container::value_type& item) {
    if constexpr (requires { typename Container::mapped_type; }) {
        return item.first;
    } else {
        return item;
    }
}

}  // namespace qb_detail

// Appends to *removals the keys that are in the container but not in the list, and to
// *additions the keys that are in the list but not in the container. The outputs are not
// cleared first; the order within each output is unspecified (hash order). Both outputs
// must be present (fatal assertions).
template <typename Container, typename Key = typename Container::key_type>
void QBComputeAssocContainerDifference(const Container& container, const std::vector<Key>& list,
                                       std::vector<Key>* additions, std::vector<Key>* removals) {
    QBASSERT(QB, additions);
    QBASSERT(QB, removals);
    std::unordered_set<Key> containerKeys;
    for (const auto& item : container) {
        containerKeys.insert(qb_detail::QBAssocKeyOf<Container>(item));
    }
    std::unordered_set<Key> listKeys(list.begin(), list.end());
    for (const Key& key : containerKeys) {
        if (listKeys.erase(key) == 0) {
            removals->push_back(key);
        }
    }
    for (const Key& key : listKeys) {
        additions->push_back(key);
    }
}
