// A support resource: a URL announced for a download under a resource name, filed under a domain
// name, with the time it was last modified. Stored under "<domainName>:<resourceName>".
#pragma once

#include <string>

#include "QBJsonDictionary.h"

class QBSupportResource : public QBJsonDictionary {
public:
#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED) static const KIND##Key MEMBER;
#include "QBSupportResourceKeys.def"
#undef QB_RECORD_KEY

    // Takes ownership of the value; null gives an empty record.
    explicit QBSupportResource(QBJsonData* value = nullptr);

    static const KeyMap& keyMap();

    // "domainName" + ":" + "resourceName".
    std::string getKey() const override;
    const KeyMap& getKeyMap() const override;

private:
    static KeyMap& _keyMap();
};
