// Random JSON trees for the JSON tests: seeded, small alphabets so that names and values
// collide often between two trees.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "QBJson.h"

// Draws come from one generator, so a tree depends on the seed and on the draws made before it.
// object() and value() call each other, with depth as the limit, and hand out raw pointers that
// the caller must take over.
class QBJsonTestTrees {
public:
    explicit QBJsonTestTrees(unsigned seed) : m_random(seed) {}

    QBJsonObject* object(int depth) {
        auto* result = new QBJsonObject();
        const int count = pick(0, 5);
        // Up to five names are drawn from six letters, so set() can meet a name that the object
        // already has.
        for (int i = 0; i < count; ++i) {
            result->set(name(), value(depth - 1));
        }
        return result;
    }

    QBJsonData* value(int depth) {
        // At depth 0 or below the draw ends at 4, which leaves only scalars and stops the
        // recursion. Above that, 6 and 7 both reach the default case, so an object comes up twice
        // as often as an array.
        switch (pick(0, depth > 0 ? 7 : 4)) {
            case 0:
                return new QBJsonNull();
            case 1:
                return new QBJsonBool(pick(0, 1) == 1);
            case 2:
                return new QBJsonNumber(number());
            case 3:
            case 4:
                return new QBJsonString(text());
            case 5: {
                auto* array = new QBJsonArray();
                const int count = pick(0, 3);
                for (int i = 0; i < count; ++i) {
                    array->append(value(depth - 1));
                }
                return array;
            }
            default:
                // The depth is passed on unchanged because object() lowers it for its members.
                return object(depth);
        }
    }

    // Applies a few random changes to a copy of the object: changed, added and removed
    // members, at any depth.
    QBJsonObject* mutate(const QBJsonObject& source, int depth) {
        auto* result = static_cast<QBJsonObject*>(source.clone());
        _mutate(*result, depth);
        return result;
    }

    std::string name() { return std::string(1, static_cast<char>('a' + pick(0, 5))); }

    std::string text() {
        static const char kBytes[] = {'x',  'y',    ' ',    '"',    '\\',   '/',   '\n',
                                      '\t', '\x01', '\x1f', '\x7f', '\xc3', '\xa9'};
        std::string out;
        const int length = pick(0, 6);
        for (int i = 0; i < length; ++i) {
            // pick() includes both ends, so the upper bound is the last index: 12 for the 13
            // bytes. Bytes are drawn singly, so the text need not be valid UTF-8.
            out.push_back(kBytes[pick(0, sizeof kBytes - 1)]);
        }
        return out;
    }

    double number() {
        switch (pick(0, 4)) {
            case 0:
                return pick(-3, 3);
            case 1:
                // Within 2^53 - 1 on either side of zero a double holds each integer exactly, so
                // the cast loses nothing.
                return static_cast<double>(
                    std::uniform_int_distribution<int64_t>(-(1LL << 53) + 1, (1LL << 53) - 1)(m_random));
            case 2:
                return std::round(std::uniform_real_distribution<double>(-1e6, 1e6)(m_random) * 1000) / 1000;
            case 3:
                return 0.25 * pick(-100, 100);
            default:
                return 1700000000000000.0 + pick(0, 1000000);  // microsecond timestamps
        }
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

private:
    void _mutate(QBJsonObject& target, int depth) {
        const int changes = pick(1, 4);
        for (int i = 0; i < changes; ++i) {
            const std::string member = name();
            // This pointer belongs to target and is not used after the member is erased or
            // replaced.
            QBJsonData* current = target.get(member);
            const int action = pick(0, 2);
            if (action == 0) {
                target.erase(member);
            } else if (action == 1 && current != nullptr && current->isObject() && depth > 0) {
                _mutate(*current->asObject(), depth - 1);
            } else {
                // Also reached when action 1 finds no nested object or no depth left, so that draw
                // still sets a value.
                target.set(member, value(depth));
            }
        }
    }

    std::mt19937 m_random;
};
