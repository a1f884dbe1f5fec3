// The client-wide record. Its members are the typed keys listed in QBGlobalDataKeys.def: run-time
// state shared between the client's threads (rates, ports, flags such as QBGlobalData::EXIT),
// never saved, and data that survives restarts (QBGlobalData::GUID, lifetime counters, ...). No
// member is exported.
#pragma once

#include <string>

#include "QBJsonDictionary.h"

class QBGlobalData : public QBJsonDictionary {
public:
#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED) static const KIND##Key MEMBER;
#include "QBGlobalDataKeys.def"
#undef QB_RECORD_KEY

    // Takes ownership of the value; null gives an empty record.
    explicit QBGlobalData(QBJsonData* value = nullptr);

    static const KeyMap& keyMap();

    // "QBGlobalData".
    std::string getKey() const override;
    const KeyMap& getKeyMap() const override;

private:
    static KeyMap& _keyMap();
};
