/*
 * Keeps a table of heap-allocated values that the object owns, and compares, copies and prints
 * whole trees of them. Replacing, erasing or clearing deletes a value, while take hands it out
 * undeleted. diff writes the change between two trees as an updates tree and a deletions tree, and
 * mergeUpdates and applyDeletions replay these on a tree equal to the old one. The two results of
 * one diff do not contradict each other, so they may be replayed in either order.
 */
#include "QBJsonObject.h"

#include <utility>

#include "QBJsonText.h"
#include "QBJsonValues.h"

QBJsonObject::QBJsonObject(const QBJsonObject& other) : QBJsonData(other) {
    for (const auto& [name, value] : other.m_members) {
        m_members.emplace(name, value->clone());
    }
}

QBJsonObject& QBJsonObject::operator=(const QBJsonObject& other) {
    // Without this test, clear would destroy the very members that are about to be cloned.
    if (this != &other) {
        clear();
        for (const auto& [name, value] : other.m_members) {
            m_members.emplace(name, value->clone());
        }
    }
    return *this;
}

QBJsonObject::~QBJsonObject() {
    clear();
}

QBJsonData* QBJsonObject::get(const std::string& name) {
    auto it = m_members.find(name);
    return it == m_members.end() ? nullptr : it->second;
}

const QBJsonData* QBJsonObject::get(const std::string& name) const {
    auto it = m_members.find(name);
    return it == m_members.end() ? nullptr : it->second;
}

void QBJsonObject::set(const std::string& name, QBJsonData* value) {
    set(std::string(name), value);
}

void QBJsonObject::set(std::string&& name, QBJsonData* value) {
    if (value == nullptr) {
        value = new QBJsonNull();
    }
    auto [it, inserted] = m_members.try_emplace(std::move(name), value);
    // try_emplace leaves an existing entry as it was, so the old value is still within reach. The
    // pointers are compared because deleting a value that is being stored again would leave the
    // table holding freed memory.
    if (!inserted && it->second != value) {
        delete it->second;
        it->second = value;
    }
}

void QBJsonObject::erase(const std::string& name) {
    auto it = m_members.find(name);
    if (it != m_members.end()) {
        // The value goes first, since the iterator is no longer valid once the entry is erased.
        delete it->second;
        m_members.erase(it);
    }
}

QBJsonData* QBJsonObject::take(const std::string& name) {
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        return nullptr;
    }
    QBJsonData* value = it->second;
    m_members.erase(it);
    return value;
}

void QBJsonObject::clear() {
    for (auto& member : m_members) {
        delete member.second;
    }
    m_members.clear();
}

// From {a:1, b:{x:1, y:2}, c:3} to {a:1, b:{x:5}, d:4} the updates are {b:{x:5}, d:4} and the
// deletions {b:{y:null}, c:null}; the unchanged a appears in neither.
void QBJsonObject::diff(const QBJsonObject& newer, QBJsonObject& updates, QBJsonObject& deletions) const {
    for (const auto& [name, newValue] : newer.m_members) {
        const QBJsonData* oldValue = get(name);
        if (oldValue != nullptr && oldValue->isObject() && newValue->isObject()) {
            auto* subUpdates = new QBJsonObject();
            auto* subDeletions = new QBJsonObject();
            static_cast<const QBJsonObject*>(oldValue)->diff(*static_cast<const QBJsonObject*>(newValue),
                                                             *subUpdates, *subDeletions);
            // Empty partial results are dropped, so a nested object without changes leaves no
            // trace and two equal trees give two empty results.
            if (subUpdates->empty()) {
                delete subUpdates;
            } else {
                updates.set(name, subUpdates);
            }
            if (subDeletions->empty()) {
                delete subDeletions;
            } else {
                deletions.set(name, subDeletions);
            }
        } else if (oldValue == nullptr || !oldValue->equals(newValue)) {
            // A member that changes between object and another type lands here whole, with no
            // deletion mark, because the merge replaces it in one step.
            updates.set(name, newValue->clone());
        }
    }
    for (const auto& member : m_members) {
        if (!newer.contains(member.first)) {
            // The test is for the name, so a member whose new value is a JSON null counts as an
            // update and not as a deletion.
            deletions.set(member.first, new QBJsonNull());
        }
    }
}

void QBJsonObject::mergeUpdates(const QBJsonObject* updates) {
    if (updates == nullptr || updates == this) {
        return;
    }
    for (const auto& [name, update] : updates->m_members) {
        QBJsonData* current = get(name);
        if (current != nullptr && current->isObject() && update->isObject()) {
            static_cast<QBJsonObject*>(current)->mergeUpdates(static_cast<const QBJsonObject*>(update));
        } else {
            set(name, update->clone());
        }
    }
}

void QBJsonObject::applyDeletions(const QBJsonObject* deletions) {
    // Erasing from the table that the loop below walks would invalidate its iterator.
    if (deletions == nullptr || deletions == this) {
        return;
    }
    for (const auto& [name, mark] : deletions->m_members) {
        // A mark that is neither null nor an object is ignored. A nested object that loses its
        // last member stays as an empty object.
        if (mark->isNull()) {
            erase(name);
        } else if (mark->isObject()) {
            QBJsonData* current = get(name);
            if (current != nullptr && current->isObject()) {
                static_cast<QBJsonObject*>(current)->applyDeletions(static_cast<const QBJsonObject*>(mark));
            }
        }
    }
}

void QBJsonObject::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    if (m_members.empty()) {
        out.append("{}", 2);
        return;
    }
    if (indent < 0) {
        out.push_back('{');
        for (const auto& [name, value] : m_members) {
            QBJsonAppendQuoted(out, name);
            out.push_back(':');
            value->serializeTo(out, -1);
            out.push_back(',');
        }
        // The last member's comma becomes the closing brace. The early return for an empty table
        // guarantees that there is a comma to overwrite.
        out.back() = '}';
        return;
    }
    out.append("{\n", 2);
    for (const auto& [name, value] : m_members) {
        QBJsonAppendLead(out, indent + 1);
        QBJsonAppendQuoted(out, name);
        out.push_back(':');
        // A nested container starts on its own line and writes its own lead; other values are
        // written compactly right after the colon.
        if (value->isContainer()) {
            out.push_back('\n');
            value->serializeTo(out, indent + 1);
        } else {
            value->serializeTo(out, -1);
        }
        out.append(",\n", 2);
    }
    out.resize(out.size() - 2);
    out.push_back('\n');
    QBJsonAppendLead(out, indent);
    out.push_back('}');
}

bool QBJsonObject::equals(const QBJsonData* other) const {
    if (other == nullptr || !other->isObject()) {
        return false;
    }
    const auto& theirs = static_cast<const QBJsonObject*>(other)->m_members;
    if (theirs.size() != m_members.size()) {
        return false;
    }
    // With equal sizes and unique names, finding each of our members in the other table is enough;
    // no pass the other way is needed.
    for (const auto& [name, value] : m_members) {
        auto it = theirs.find(name);
        if (it == theirs.end() || !value->equals(it->second)) {
            return false;
        }
    }
    return true;
}
