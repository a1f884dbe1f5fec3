// The four scalar JSON values: null, boolean, number (a double) and string (bytes).
#pragma once

#include <string>
#include <utility>

#include "QBJsonData.h"

// The four final classes here pass a fixed type tag to the QBJsonData base, through which callers
// write, copy and compare them without naming the class. All but the null value hold one member
// that a setter can replace. A clone is a new heap object that shares nothing with its source.
class QBJsonNull final : public QBJsonData {
public:
    QBJsonNull() : QBJsonData(Type::Null) {}
    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonNull(); }
    // With no value to compare, two nulls are equal by type alone.
    bool equals(const QBJsonData* other) const override { return other != nullptr && other->isNull(); }
};

class QBJsonBool final : public QBJsonData {
public:
    explicit QBJsonBool(bool value = false) : QBJsonData(Type::Bool), m_value(value) {}
    bool getValue() const { return m_value; }
    void setValue(bool value) { m_value = value; }

    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonBool(m_value); }
    bool equals(const QBJsonData* other) const override;

private:
    bool m_value;
};

class QBJsonNumber final : public QBJsonData {
public:
    explicit QBJsonNumber(double value = 0) : QBJsonData(Type::Number), m_value(value) {}
    double getValue() const { return m_value; }
    void setValue(double value) { m_value = value; }

    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonNumber(m_value); }
    // Double equality: NaN equals nothing.
    bool equals(const QBJsonData* other) const override;

private:
    // May be NaN or infinite. Such a value is written as null, so it does not come back as a
    // number from the text.
    double m_value;
};

class QBJsonString final : public QBJsonData {
public:
    QBJsonString() : QBJsonData(Type::String) {}
    // Taken by value and moved into place, so passing a temporary saves a copy of the bytes.
    explicit QBJsonString(std::string value) : QBJsonData(Type::String), m_value(std::move(value)) {}
    // The reference points into this object and must not outlive it.
    const std::string& getValue() const { return m_value; }
    void setValue(std::string value) { m_value = std::move(value); }

    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonString(m_value); }
    bool equals(const QBJsonData* other) const override;

private:
    std::string m_value;
};
