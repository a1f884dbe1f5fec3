/*
 * Defines the record's static keys and collects them in one key map shared by all instances, which
 * both map accessors return. getKey() composes the record's storage key from its domain and
 * resource names.
 */
#include "QBSupportResource.h"

#include "QBComposeKey.h"

// The map is built on first use, so it exists before the first key registers in it.
QBJsonDictionary::KeyMap& QBSupportResource::_keyMap() {
    static KeyMap map;
    return map;
}

// The header expands the same list into declarations, so one entry there both declares a key and
// defines it here.
#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED)                                      \
    const QBJsonDictionary::KIND##Key QBSupportResource::MEMBER(NAME, QBSupportResource::_keyMap(), \
                                                                EXPORTED, PERSISTED);
#include "QBSupportResourceKeys.def"
#undef QB_RECORD_KEY

QBSupportResource::QBSupportResource(QBJsonData* value) : QBJsonDictionary(value) {}

const QBJsonDictionary::KeyMap& QBSupportResource::keyMap() {
    return _keyMap();
}

const QBJsonDictionary::KeyMap& QBSupportResource::getKeyMap() const {
    return _keyMap();
}

std::string QBSupportResource::getKey() const {
    const std::string domain = getString(DOMAIN_NAME);
    return QBComposeKey(domain, getString(RESOURCE_NAME));
}
