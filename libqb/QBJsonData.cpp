/*
 * Holds the non-virtual part of the JSON base class: a string-returning wrapper over the virtual
 * serializeTo, and checked downcasts to the value classes.
 */
#include "QBJsonData.h"

#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"

std::string QBJsonData::serialize(int indent) const {
    std::string out;
    serializeTo(out, indent);
    return out;
}

// The casts here test the stored type tag instead of using dynamic_cast, so they are right only
// while each class passes its own Type to the base constructor. The result is this same object,
// not a copy, and ownership does not move.
QBJsonBool* QBJsonData::asBool() {
    return isBool() ? static_cast<QBJsonBool*>(this) : nullptr;
}
const QBJsonBool* QBJsonData::asBool() const {
    return isBool() ? static_cast<const QBJsonBool*>(this) : nullptr;
}
QBJsonNumber* QBJsonData::asNumber() {
    return isNumber() ? static_cast<QBJsonNumber*>(this) : nullptr;
}
const QBJsonNumber* QBJsonData::asNumber() const {
    return isNumber() ? static_cast<const QBJsonNumber*>(this) : nullptr;
}
QBJsonString* QBJsonData::asString() {
    return isString() ? static_cast<QBJsonString*>(this) : nullptr;
}
const QBJsonString* QBJsonData::asString() const {
    return isString() ? static_cast<const QBJsonString*>(this) : nullptr;
}
QBJsonArray* QBJsonData::asArray() {
    return isArray() ? static_cast<QBJsonArray*>(this) : nullptr;
}
const QBJsonArray* QBJsonData::asArray() const {
    return isArray() ? static_cast<const QBJsonArray*>(this) : nullptr;
}
QBJsonObject* QBJsonData::asObject() {
    return isObject() ? static_cast<QBJsonObject*>(this) : nullptr;
}
const QBJsonObject* QBJsonData::asObject() const {
    return isObject() ? static_cast<const QBJsonObject*>(this) : nullptr;
}
