/*
 * Decodes one UTF-8 character by choosing the length and the smallest allowed value from the lead
 * byte, then adding six bits per continuation byte.
 */
#include "PlatformUtf8.h"

// The caller must pass pos below text.size(), as the lead byte is read unchecked; after false, cp
// may hold a partial value.
bool PlatformUtf8Decode(std::string_view text, size_t& pos, char32_t& cp) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        ++pos;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (text.size() - pos < length) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // E0 80 80 gives 0, below the minimum 0x800, and so is refused as overlong.
    if (cp < minimum || cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    pos += length;
    return true;
}
