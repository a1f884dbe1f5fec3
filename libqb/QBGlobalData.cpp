#include "QBGlobalData.h"

// The map is built on first use, so it exists before the first key registers in it.
QBJsonDictionary::KeyMap& QBGlobalData::_keyMap() {
    static KeyMap map;
    return map;
}

#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED)                                      \
    const QBJsonDictionary::KIND##Key QBGlobalData::MEMBER(NAME, QBGlobalData::_keyMap(), EXPORTED, \
                                                           PERSISTED);
#include "QBGlobalDataKeys.def"
#undef QB_RECORD_KEY

QBGlobalData::QBGlobalData(QBJsonData* value) : QBJsonDictionary(value) {}

const QBJsonDictionary::KeyMap& QBGlobalData::keyMap() {
    return _keyMap();
}

const QBJsonDictionary::KeyMap& QBGlobalData::getKeyMap() const {
    return _keyMap();
}

std::string QBGlobalData::getKey() const {
    return "QBGlobalData";
}
