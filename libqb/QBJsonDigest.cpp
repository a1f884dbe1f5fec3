/*
 * Turns a JSON object into a tree of name-sorted member lists with 64-bit hashes at the leaves,
 * compares such trees and merges changed members into one. memberOf and the first of call each
 * other to go down through nested objects, and sipHash digests the other values under one key held
 * for the life of the process, so digests cannot be compared between processes. find, differs and
 * update all rely on the name order, which both of functions set up by sorting and update keeps.
 */
#include "QBJsonDigest.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "QBJsonObject.h"
#include "QBJsonValues.h"

namespace {

uint64_t rotl(uint64_t x, int b) {
    // b must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void take(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// The process's secret key, drawn at first use.
const uint64_t* digestKey() {
    // A static local is initialised once even when several threads arrive together, so all digests
    // of the process use the same two halves.
    static const uint64_t* key = [] {
        static uint64_t k[2];
        std::random_device random;
        for (uint64_t& half : k) {
            half = (static_cast<uint64_t>(random()) << 32) ^ random();
        }
        return k;
    }();
    return key;
}

// SipHash-2-4 of the bytes under the process's key.
uint64_t sipHash(const char* data, size_t size) {
    const uint64_t* key = digestKey();
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    // Rounds down to whole 8-byte words: a size of 13 gives 8, and the other 5 bytes go into the
    // last word.
    const size_t whole = size & ~size_t{7};
    for (size_t at = 0; at < whole; at += 8) {
        uint64_t m;
        std::memcpy(&m, data + at, 8);  // little-endian hosts only, as the rest of the library
        s.take(m);
    }
    // The top byte holds the size modulo 256 and the leftover bytes fill from the bottom. This
    // word is taken even when nothing is left over, so an empty text is hashed too.
    uint64_t last = static_cast<uint64_t>(size) << 56;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bytes.
    for (size_t i = 0; i < size - whole; ++i) {
        last |= static_cast<uint64_t>(static_cast<unsigned char>(data[whole + i])) << (8 * i);
    }
    s.take(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool byName(const QBJsonDigest::Member& x, const QBJsonDigest::Member& y) {
    return *x.name < *y.name;
}

}  // namespace

std::unique_ptr<QBJsonDigest> QBJsonDigest::of(const QBJsonObject& object, Names& names) {
    auto digest = std::make_unique<QBJsonDigest>();
    digest->m_members.reserve(object.size());
    for (const auto& [name, value] : object) {
        digest->m_members.push_back(memberOf(name, *value, names));
    }
    std::sort(digest->m_members.begin(), digest->m_members.end(), byName);
    return digest;
}

std::unique_ptr<QBJsonDigest> QBJsonDigest::of(std::vector<Member>&& members) {
    auto digest = std::make_unique<QBJsonDigest>();
    digest->m_members = std::move(members);
    digest->m_members.shrink_to_fit();
    std::sort(digest->m_members.begin(), digest->m_members.end(), byName);
    return digest;
}

QBJsonDigest::Member QBJsonDigest::memberOf(const std::string& name, const QBJsonData& value, Names& names) {
    Member member;
    member.name = names.intern(name);
    // Only objects are descended into; an object inside an array is part of the array's text, so a
    // change there marks the whole array.
    if (const QBJsonObject* object = value.asObject()) {
        member.object = of(*object, names);
    } else if (const QBJsonString* text = value.asString()) {
        member.digest = sipHash(text->getValue().data(), text->getValue().size());
    } else if (const QBJsonNumber* number = value.asNumber()) {
        // By its bits (0 and -0 are equal numbers). Each kind of value has a constant of its own
        // in its digests: values of two kinds have the same digest only by the odds of any two.
        const double bits = number->getValue() == 0 ? 0.0 : number->getValue();
        char bytes[1 + sizeof bits] = {'\x01'};
        std::memcpy(bytes + 1, &bits, sizeof bits);
        member.digest = sipHash(bytes, sizeof bytes) ^ 0x9e3779b97f4a7c15ULL;
    } else {
        // Arrays, booleans and null by their text. (No buffer kept per thread: the library is
        // also loaded into other programs, whose static room for thread-local data is small.)
        std::string text;
        value.serializeTo(text, -1);
        member.digest = sipHash(text.data(), text.size()) ^ 0xc2b2ae3d27d4eb4fULL;
    }
    return member;
}

bool QBJsonDigest::differs(const Member* was, const Member& now) {
    if (was == nullptr || (was->object != nullptr) != (now.object != nullptr)) {
        return true;
    }
    if (now.object == nullptr) {
        return was->digest != now.digest;
    }
    // Both lists are sorted, so equal objects have the same name at each index and one parallel
    // walk is enough.
    const std::vector<Member>& x = was->object->m_members;
    const std::vector<Member>& y = now.object->m_members;
    if (x.size() != y.size()) {
        return true;
    }
    for (size_t i = 0; i < x.size(); ++i) {
        if (*x[i].name != *y[i].name || differs(&x[i], y[i])) {
            return true;
        }
    }
    return false;
}

const QBJsonDigest::Member* QBJsonDigest::find(const std::string& name) const {
    auto it = std::lower_bound(
        m_members.begin(), m_members.end(), name,
        [](const Member& member, const std::string& wanted) { return *member.name < wanted; });
    // For an absent name the search stops at the next larger one or at the end, hence both tests.
    return it != m_members.end() && *it->name == name ? &*it : nullptr;
}

void QBJsonDigest::update(std::vector<Member>&& changed, std::vector<std::string> removed) {
    std::sort(removed.begin(), removed.end());
    // With 1000 members, 62 changes give 992 and are made in place; 63 give 1008 and take the
    // merge, since each insertion or erasure in place shifts the members behind it.
    if ((changed.size() + removed.size()) * 16 < m_members.size()) {
        // A few among many (a pass over a large collection): in place.
        for (Member& member : changed) {
            auto at = std::lower_bound(m_members.begin(), m_members.end(), member, byName);
            // A name both changed and removed ends up removed; the loop below erases its old
            // member.
            if (std::binary_search(removed.begin(), removed.end(), *member.name)) {
                continue;
            }
            if (at != m_members.end() && *at->name == *member.name) {
                *at = std::move(member);
            } else {
                m_members.insert(at, std::move(member));
            }
        }
        for (const std::string& name : removed) {
            auto at = std::lower_bound(
                m_members.begin(), m_members.end(), name,
                [](const Member& member, const std::string& wanted) { return *member.name < wanted; });
            if (at != m_members.end() && *at->name == name) {
                m_members.erase(at);
            }
        }
        return;
    }
    // Merges two sorted runs, so changed must be sorted: old never steps back. With old a, c, e,
    // changed b, c and removed e, the result is a, b and the new c.
    std::vector<Member> merged;
    merged.reserve(m_members.size() + changed.size());
    auto old = m_members.begin();
    auto gone = removed.begin();
    for (Member& member : changed) {
        for (; old != m_members.end() && *old->name < *member.name; ++old) {
            while (gone != removed.end() && *gone < *old->name) {
                ++gone;
            }
            if (gone == removed.end() || *gone != *old->name) {
                merged.push_back(std::move(*old));
            }
        }
        if (old != m_members.end() && *old->name == *member.name) {
            ++old;
        }
        // gone has moved only as far as the old names required, so it cannot answer for this name.
        if (!std::binary_search(removed.begin(), removed.end(), *member.name)) {
            merged.push_back(std::move(member));
        }
    }
    for (; old != m_members.end(); ++old) {
        while (gone != removed.end() && *gone < *old->name) {
            ++gone;
        }
        if (gone == removed.end() || *gone != *old->name) {
            merged.push_back(std::move(*old));
        }
    }
    m_members = std::move(merged);
}
