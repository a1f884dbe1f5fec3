#include "QBPlatformUtf16Count.h"

namespace qbplatform {

bool utf16Units(std::string_view utf8, size_t& units) {
    units = 0;
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++units;
            ++i;
            continue;
        }
        size_t length;
        unsigned long codePoint;
        unsigned long minimum;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        units += codePoint >= 0x10000 ? 2 : 1;
        i += length;
    }
    return true;
}

bool fitsUtf16Buffer(std::string_view utf8, size_t bufferUnits) {
    size_t units = 0;
    return utf16Units(utf8, units) && units + 1 <= bufferUnits;
}

}  // namespace qbplatform
