// Strict UTF-8 decoding, one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

// Decodes the character at pos and moves pos past it. False (pos unchanged) for any invalid
// sequence: a stray or cut sequence, an overlong form, a surrogate or a value above U+10FFFF.
bool PlatformUtf8Decode(std::string_view text, size_t& pos, char32_t& cp);
