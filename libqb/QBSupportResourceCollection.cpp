/*
 * Decides which imported support resources are acceptable and wraps values in records.
 * isValidItem() chains the two static checks: first the three required strings, then the match
 * between the storage key and the key composed from the object's own members. The checks log the
 * reason for a refusal themselves, so the caller only gets a yes or no.
 */
#include "QBSupportResourceCollection.h"

#include <memory>

#include "QBComposeKey.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBSupportResource.h"

namespace {

// The member's string, or "" when absent or not a string.
std::string stringMember(const QBJsonObject& object, const std::string& name) {
    const QBJsonData* member = object.get(name);
    const QBJsonString* text = member != nullptr ? member->asString() : nullptr;
    return text != nullptr ? text->getValue() : std::string();
}

}  // namespace

const QBJsonDictionary::KeyMap& QBSupportResourceCollection::getKeyMap() const {
    return QBSupportResource::keyMap();
}

// A null value is refused without a warning, since there is no JSON to quote. The object is passed
// twice to each check: once to be examined and once as the text for the warning.
bool QBSupportResourceCollection::isValidItem(const std::string& key, QBJsonObject* value) {
    if (value == nullptr) {
        return false;
    }
    const std::string& domainName = QBSupportResource::DOMAIN_NAME.toString();
    const std::string& resourceName = QBSupportResource::RESOURCE_NAME.toString();
    // The chain stops at the first failure, so a bad item logs one warning. The key comparison
    // comes last and can count on both names being non-empty.
    return hasValidStringKey(*value, domainName, key, *value) &&
           hasValidStringKey(*value, resourceName, key, *value) &&
           hasValidStringKey(*value, QBSupportResource::RESOURCE_URL.toString(), key, *value) &&
           hasValidSupportResourceKey(*value, domainName, key, *value, resourceName);
}

QBJsonDictionaryCollection::Record QBSupportResourceCollection::createItem(QBJsonData* value) {
    return std::make_shared<QBSupportResource>(value);
}

bool QBSupportResourceCollection::hasValidStringKey(const QBJsonObject& object, const std::string& name,
                                                    const std::string& key, const QBJsonObject& json) {
    if (!object.contains(name)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Can not find attribute ", name,
              " in the support resource! Key: ", key, "! JSON: ", json.serialize(-1));
        return false;
    }
    // A member of another type, such as the number 5, also reads as "" and is reported as empty.
    if (stringMember(object, name).empty()) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Support Resource has an empty ", name, "! Key: ", key,
              "! JSON: ", json.serialize(-1));
        return false;
    }
    return true;
}

bool QBSupportResourceCollection::hasValidSupportResourceKey(const QBJsonObject& object,
                                                             const std::string& domainName,
                                                             const std::string& key, const QBJsonObject& json,
                                                             const std::string& resourceName) {
    const std::string domain = stringMember(object, domainName);
    const std::string resource = stringMember(object, resourceName);
    // Domain "example.com" and resource "manual" need the key "example.com:manual"; the same
    // object stored under "manual" is refused.
    if (key != QBComposeKey(domain, resource)) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Support Resource Key: ", key, " does not match the Domain Name ",
              domain, " and the Resource Name: ", resource, ". JSON: ", json.serialize(-1));
        return false;
    }
    return true;
}
