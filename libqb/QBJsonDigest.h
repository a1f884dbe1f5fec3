// What the journal keeps of a JSON object that it saved, to tell later which members changed
// without holding a second copy of the object: per member its name and a digest of its value (a
// keyed 64-bit hash of a text's bytes, a number's bits, or else the value's compact text, with a
// key drawn once per process), and for a member that is an object, the same for that object's
// members, level by level, so that a change deep inside is written as the same nested change
// record as a comparison of whole objects writes. Members are kept sorted by name; names are
// shared through a Names table that the journal owns.
//
// Two different values have the same digest only by chance (about one in 2^64 per comparison,
// not to be provoked from outside: the key is secret). Equal arrays whose texts differ (members of
// an object inside them in another order) read as changed, which writes their value again.
//
// Owned by one journal, used under its lock only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class QBJsonData;
class QBJsonObject;

class QBJsonDigest {
public:
    // The names the digests of one journal use, each held once. Every pointer it hands out stays
    // good while the table lives.
    class Names {
    public:
        const std::string* intern(const std::string& name) { return &*m_names.insert(name).first; }
        size_t size() const { return m_names.size(); }

    private:
        std::unordered_set<std::string> m_names;
    };

    struct Member {
        const std::string* name = nullptr;
        // The digest of the value's text; 0 for an object, whose members are in object.
        uint64_t digest = 0;
        std::unique_ptr<QBJsonDigest> object;
    };

    QBJsonDigest() = default;
    QBJsonDigest(QBJsonDigest&&) = default;
    QBJsonDigest& operator=(QBJsonDigest&&) = default;

    // The digest of an object (every level), its names in the table.
    static std::unique_ptr<QBJsonDigest> of(const QBJsonObject& object, Names& names);
    // The digest of the members (each name once, in any order).
    static std::unique_ptr<QBJsonDigest> of(std::vector<Member>&& members);
    // The member that describes the value under the name.
    static Member memberOf(const std::string& name, const QBJsonData& value, Names& names);
    // Whether the member's value is no longer described by was (null: it was absent), as
    // QBJsonData::equals tells for anything but objects, which are compared member by member.
    static bool differs(const Member* was, const Member& now);

    const std::vector<Member>& members() const { return m_members; }
    size_t size() const { return m_members.size(); }
    bool empty() const { return m_members.empty(); }
    // The member of that name, or null.
    const Member* find(const std::string& name) const;

    // Puts the members (sorted by name, each name once) in place of those of the same names and
    // removes the named ones (in any order; names absent are ignored), in one pass.
    void update(std::vector<Member>&& changed, std::vector<std::string> removed);

private:
    std::vector<Member> m_members;
};
