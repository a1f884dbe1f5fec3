/*
 * Adds a NUL check to the shared UTF-16 length function and forces the count to 0 on failure, so
 * callers never see its SIZE_MAX mark.
 */
#include "QBPlatformUtf16Count.h"

#include <cstdint>

#include "PlatformFs.h"

namespace qbplatform {

bool utf16Units(std::string_view utf8, size_t& units) {
    units = PlatformUtf16Length(utf8);
    if (units == SIZE_MAX || utf8.find('\0') != std::string_view::npos) {
        units = 0;
        return false;
    }
    return true;
}

bool fitsUtf16Buffer(std::string_view utf8, size_t bufferUnits) {
    return PlatformPathFits(utf8, bufferUnits);
}

}  // namespace qbplatform
