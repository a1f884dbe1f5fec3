// UTF-8 checks for texts that the Windows interfaces took in UTF-16 buffers: a text is
// passed on as UTF-8, but only when it is well formed, holds no NUL and its UTF-16 form
// fits the buffer the caller gives.
#pragma once

#include <cstddef>
#include <string_view>

namespace qbplatform {

// Counts the UTF-16 code units of a UTF-8 text (two for a character above U+FFFF).
// False for malformed UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut
// sequences) and for a text holding a NUL byte.
bool utf16Units(std::string_view utf8, size_t& units);

// True when the text is well-formed UTF-8 without NUL and its UTF-16 form plus the
// terminating zero fits a buffer of bufferUnits code units.
bool fitsUtf16Buffer(std::string_view utf8, size_t bufferUnits);

}  // namespace qbplatform
