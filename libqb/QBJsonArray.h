// A JSON array: an ordered sequence of owned values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "QBJsonData.h"

class QBJsonArray final : public QBJsonData {
public:
    QBJsonArray() : QBJsonData(Type::Array) {}
    QBJsonArray(const QBJsonArray& other);
    QBJsonArray& operator=(const QBJsonArray& other);
    ~QBJsonArray() override;

    const std::vector<QBJsonData*>& getElements() const { return m_elements; }
    size_t size() const { return m_elements.size(); }
    bool empty() const { return m_elements.empty(); }
    QBJsonData* at(size_t index) { return m_elements.at(index); }
    const QBJsonData* at(size_t index) const { return m_elements.at(index); }

    // Appends the value and takes ownership of it; null appends a JSON null.
    void append(QBJsonData* value);
    // Whether an element equals the value.
    bool containsEqual(const QBJsonData* value) const;
    // Destroys every element.
    void clear();
    void reserve(size_t count) { m_elements.reserve(count); }

    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonArray(*this); }
    bool equals(const QBJsonData* other) const override;

private:
    std::vector<QBJsonData*> m_elements;
};
