// All support resources by their key "<domainName>:<resourceName>". Imported records need a
// non-empty domain name, resource name and URL, and must be stored under the key they compose.
#pragma once

#include <string>

#include "QBJsonDictionaryCollection.h"

class QBSupportResourceCollection : public QBJsonDictionaryCollection {
public:
    const QBJsonDictionary::KeyMap& getKeyMap() const override;
    bool isValidItem(const std::string& key, QBJsonObject* value) override;
    // A new QBSupportResource around the value (taking ownership; null gives an empty record).
    Record createItem(QBJsonData* value) override;

    // Whether the object's member of that name holds a non-empty string; warns when not, with the
    // record key and the message object.
    static bool hasValidStringKey(const QBJsonObject& object, const std::string& name, const std::string& key,
                                  const QBJsonObject& json);
    // Whether the key is the domain member's value, ":", the resource-name member's value; warns when
    // not.
    static bool hasValidSupportResourceKey(const QBJsonObject& object, const std::string& domainName,
                                           const std::string& key, const QBJsonObject& json,
                                           const std::string& resourceName);
};
