// The JSON reader: any text gives a value or an error, and a value read back from the
// writer's text (compact or indented) equals the value written.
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

    // Numbers may be rounded by the first trip through the writer ("%.15g"), NaN and the
    // infinities become null; after that a value reads back equal. Members have no order.
    const Value second = reparse(value->serialize(-1));
    const std::string compact = second->serialize(-1);
    QBFuzz::check(reparse(compact)->equals(second.get()), "compact text reads back differently", compact);
    QBFuzz::check(reparse(second->serialize(0))->equals(second.get()), "indented text reads back differently",
                  compact);
    const Value copy(second->clone());
    QBFuzz::check(copy->equals(second.get()), "clone differs", compact);
    return 0;
}
