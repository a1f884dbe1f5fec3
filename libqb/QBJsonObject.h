// A JSON object: an unordered table of owned member values by name, plus the
// difference and merge operations that carry change records between trees.
#pragma once

#include <cstddef>
#include <string>

#include <boost/unordered_map.hpp>

#include "QBJsonData.h"

class QBJsonObject final : public QBJsonData {
public:
    using Members = boost::unordered_map<std::string, QBJsonData*>;
    using const_iterator = Members::const_iterator;

    QBJsonObject() : QBJsonData(Type::Object) {}
    QBJsonObject(const QBJsonObject& other);
    // Destroys every current member, then stores clones of the other's members.
    QBJsonObject& operator=(const QBJsonObject& other);
    ~QBJsonObject() override;

    size_t size() const { return m_members.size(); }
    bool empty() const { return m_members.empty(); }
    const_iterator begin() const { return m_members.begin(); }
    const_iterator end() const { return m_members.end(); }

    // The member of that name, or null when absent; the object keeps ownership.
    QBJsonData* get(const std::string& name);
    const QBJsonData* get(const std::string& name) const;
    bool contains(const std::string& name) const { return m_members.find(name) != m_members.end(); }

    // Stores the value under the name and takes ownership; a value stored there before is
    // destroyed. Storing the very value already held under the name changes nothing; null
    // stores a JSON null.
    void set(const std::string& name, QBJsonData* value);
    void set(std::string&& name, QBJsonData* value);
    // Destroys and removes the member; nothing when absent.
    void erase(const std::string& name);
    // Takes the member out and hands its value to the caller (null when there is none).
    QBJsonData* take(const std::string& name);
    // Destroys every member.
    void clear();

    // Called on the old object: fills updates and deletions (empty on entry) with what turns
    // this object into newer. Deep along nested objects; arrays and scalars are taken whole.
    void diff(const QBJsonObject& newer, QBJsonObject& updates, QBJsonObject& deletions) const;
    // Merges an updates object into this one (nested objects member by member); null does nothing.
    void mergeUpdates(const QBJsonObject* updates);
    // Removes what a deletions object marks with null, following nested objects; null does nothing.
    void applyDeletions(const QBJsonObject* deletions);

    void serializeTo(std::string& out, int indent) const override;
    QBJsonData* clone() const override { return new QBJsonObject(*this); }
    bool equals(const QBJsonData* other) const override;

private:
    Members m_members;
};
