// The "Range" header of a local player's request, as a served file reads it. The first line of
// the input is the file size (decimal; 1000 when it is not a positive number), the rest the
// header value. Every range must lie inside the file and be non-empty; a refused header serves
// the whole file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLICacheRequest.h"
#include "QBFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    const size_t newline = input.find('\n');
    int64_t fileSize = 0;
    if (newline != std::string::npos) {
        for (size_t i = 0; i < newline && i < 18 && input[i] >= '0' && input[i] <= '9'; ++i) {
            fileSize = fileSize * 10 + (input[i] - '0');
        }
    }
    if (fileSize <= 0) {
        fileSize = 1000;
    }
    const std::string value = newline == std::string::npos ? input : input.substr(newline + 1);
    for (bool hasRange : {false, true}) {
        const auto ranges = CLICacheRequest::parseByteRanges(hasRange, value, fileSize);
        QBFuzz::check(hasRange || ranges.empty(), "ranges without a Range header");
        QBFuzz::check(ranges.size() <= CLICacheRequest::MAX_RANGES, "more parts than allowed",
                      std::to_string(ranges.size()));
        for (size_t i = 0; i < ranges.size(); ++i) {
            for (size_t j = i + 1; j < ranges.size(); ++j) {
                QBFuzz::check(ranges[i].start + ranges[i].length <= ranges[j].start ||
                                  ranges[j].start + ranges[j].length <= ranges[i].start,
                              "overlapping ranges left unmerged");
            }
        }
        for (const CLICacheRequest::Range& range : ranges) {
            QBFuzz::check(range.start >= 0 && range.length >= 1 && range.sent == 0, "an empty or negative range",
                          std::to_string(range.start) + "+" + std::to_string(range.length));
            QBFuzz::check(range.length <= fileSize - range.start, "a range beyond the end of the file",
                          std::to_string(range.start) + "+" + std::to_string(range.length));
        }
    }
    return 0;
}
