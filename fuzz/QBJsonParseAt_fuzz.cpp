// The JSON reader started inside a text (as the state journal reads each record where it stands):
// whatever stands before the start, it reads the value behind it exactly as the text from the
// start on its own, and ends at the same place. The first byte tells how many of the bytes behind
// it come before the start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QBFuzzSupport.h"
#include "QBJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size == 0) {
        return 0;
    }
    const std::string text = QBFuzz::text(data + 1, size - 1);
    const size_t start = std::min<size_t>(data[0], text.size());
    std::string alone;
    size_t aloneEnd = 0;
    const std::unique_ptr<QBJsonData> expected(QBJsonParse(text.substr(start), &alone, &aloneEnd));
    std::string inPlace;
    size_t inPlaceEnd = 0;
    const std::unique_ptr<QBJsonData> value(QBJsonParseAt(text, start, &inPlace, &inPlaceEnd));
    QBFuzz::check((value == nullptr) == (expected == nullptr), "read in place and alone disagree",
                  inPlace + " / " + alone);
    if (value != nullptr) {
        QBFuzz::check(value->equals(expected.get()) && value->serialize(-1) == expected->serialize(-1),
                      "read in place, another value", value->serialize(-1));
        QBFuzz::check(inPlaceEnd == start + aloneEnd, "read in place, another end",
                      std::to_string(inPlaceEnd));
    }
    return 0;
}
