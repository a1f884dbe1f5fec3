/*
 * Provides one shared object per hash algorithm and finds it by name through a map that the first
 * lookup fills from those objects. The map holds the same addresses that md5() and sha1() return.
 */
#include "QBHashAlgorithm.h"

#include <unordered_map>

#include "QBLog.h"

namespace {

using Registry = std::unordered_map<std::string, const QBHashAlgorithm*>;

const Registry& registry() {
    static const Registry map = [] {
        Registry m;
        m.max_load_factor(1.0f);
        // The keys come from toString(); an algorithm left out of this list cannot be found by
        // name.
        for (const QBHashAlgorithm* algorithm : {QBHashAlgorithm::md5(), QBHashAlgorithm::sha1()}) {
            m.emplace(algorithm->toString(), algorithm);
        }
        return m;
    }();
    return map;
}

}  // namespace

const QBHashAlgorithm* QBHashAlgorithm::md5() {
    static const QBMd5HashAlgorithm instance;
    return &instance;
}

const QBHashAlgorithm* QBHashAlgorithm::sha1() {
    static const QBSha1HashAlgorithm instance;
    return &instance;
}

const QBHashAlgorithm* QBHashAlgorithm::getInstance(const std::string& name) {
    const Registry& map = registry();
    auto it = map.find(name);
    if (it == map.end()) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "Could not find hash algorithm with name ", name);
        return nullptr;
    }
    return it->second;
}
