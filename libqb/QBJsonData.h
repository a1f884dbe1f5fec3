// The JSON value model: the abstract base of the six value classes.
//
// A value is a tree of heap objects owned from its root. Containers own what
// they hold; `clone` copies deeply, `equals` compares deeply and `serialize`
// writes JSON text, compact (indent < 0) or indented (indent >= 0, starting at
// that depth, two blanks per level).
#pragma once

#include <string>

class QBJsonNull;
class QBJsonBool;
class QBJsonNumber;
class QBJsonString;
class QBJsonArray;
class QBJsonObject;

class QBJsonData {
public:
    enum class Type : unsigned char { Null, Bool, Number, String, Array, Object };

    virtual ~QBJsonData() = default;

    // The value as JSON text.
    std::string serialize(int indent) const;
    // Appends the value as JSON text to out (what `serialize` does without the temporary).
    virtual void serializeTo(std::string& out, int indent) const = 0;
    // A new deep copy, owned by the caller.
    virtual QBJsonData* clone() const = 0;
    // Deep equality; values of different classes are never equal, null other is never equal.
    virtual bool equals(const QBJsonData* other) const = 0;

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isBool() const { return m_type == Type::Bool; }
    bool isNumber() const { return m_type == Type::Number; }
    bool isString() const { return m_type == Type::String; }
    bool isArray() const { return m_type == Type::Array; }
    bool isObject() const { return m_type == Type::Object; }
    bool isContainer() const { return m_type == Type::Array || m_type == Type::Object; }

    // The value as its own class, or null when it is of another class.
    QBJsonBool* asBool();
    const QBJsonBool* asBool() const;
    QBJsonNumber* asNumber();
    const QBJsonNumber* asNumber() const;
    QBJsonString* asString();
    const QBJsonString* asString() const;
    QBJsonArray* asArray();
    const QBJsonArray* asArray() const;
    QBJsonObject* asObject();
    const QBJsonObject* asObject() const;

protected:
    explicit QBJsonData(Type type) : m_type(type) {}
    QBJsonData(const QBJsonData&) = default;
    QBJsonData& operator=(const QBJsonData&) { return *this; }  // the class, hence the type, is the same

private:
    Type m_type;
};
