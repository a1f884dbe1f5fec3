// The JSON reader: any text gives a value or an error, and a value read back from the
// writer's text (compact or indented) equals the value written. Every finite number read is
// written as text that reads back as the same double, bit for bit, and is written again alike.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QBFuzzSupport.h"
#include "QBJson.h"

namespace {

using Value = std::unique_ptr<QBJsonData>;

// Parses text that the writer produced: it must be accepted whole.
Value reparse(const std::string& text) {
    std::string errors;
    size_t end = 0;
    Value value(QBJsonParse(text, &errors, &end));
    QBFuzz::check(value != nullptr, "written text rejected", text + " -> " + errors);
    QBFuzz::check(end == text.size(), "written text not read to its end", text);
    return value;
}

// Checks the written text of every number in the value; true when all of them are finite.
// NaN and the infinities (a number too large for a double reads as one) are written as null.
bool checkNumbers(const QBJsonData& value) {
    if (const QBJsonNumber* number = value.asNumber()) {
        const double x = number->getValue();
        const std::string text = number->serialize(-1);
        if (!std::isfinite(x)) {
            QBFuzz::check(text == "null", "NaN or infinity not written as null", text);
            return false;
        }
        const Value back = reparse(text);
        QBFuzz::check(back->isNumber(), "number read back as another value", text);
        const double y = back->asNumber()->getValue();
        QBFuzz::check(std::bit_cast<uint64_t>(y) == std::bit_cast<uint64_t>(x),
                      "number read back as another double", text);
        QBFuzz::check(back->serialize(-1) == text, "number written again differently", text);
        return true;
    }
    bool allFinite = true;
    if (const QBJsonArray* array = value.asArray()) {
        for (size_t i = 0; i < array->size(); ++i) {
            allFinite = checkNumbers(*array->at(i)) && allFinite;
        }
    } else if (const QBJsonObject* object = value.asObject()) {
        for (const auto& member : *object) {
            allFinite = checkNumbers(*member.second) && allFinite;
        }
    }
    return allFinite;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);
    std::string errors;
    size_t end = text.size() + 1;
    Value value(QBJsonParse(text, &errors, &end));
    if (value == nullptr) {
        QBFuzz::check(!errors.empty(), "no value and no error");
        QBFuzz::check(end == text.size() + 1, "end offset set on failure");
        return 0;
    }
    QBFuzz::check(errors.empty(), "a value and an error");
    QBFuzz::check(end <= text.size(), "end offset behind the text");

    // Numbers keep their double through the writer; only NaN and the infinities become null on
    // the first trip, after which a value reads back equal. Members have no order.
    const bool allFinite = checkNumbers(*value);
    const Value second = reparse(value->serialize(-1));
    if (allFinite) {
        QBFuzz::check(second->equals(value.get()), "first trip changed the value", value->serialize(-1));
    }
    const std::string compact = second->serialize(-1);
    QBFuzz::check(reparse(compact)->equals(second.get()), "compact text reads back differently", compact);
    QBFuzz::check(reparse(second->serialize(0))->equals(second.get()), "indented text reads back differently",
                  compact);
    const Value copy(second->clone());
    QBFuzz::check(copy->equals(second.get()), "clone differs", compact);
    return 0;
}
