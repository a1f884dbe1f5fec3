/*
 * Formats an errno value for messages, for example 2 as "[2] No such file or directory"; zero
 * never reaches the C library.
 */
#include "QBSystemErrorText.h"

#include <cstring>

#include "QBString.h"

std::string QBSystemErrorText(int error) {
    if (error == 0) {
        return "[0] <No error.>";
    }
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
    std::string out = "[";
    QBStringAppendAll(out, error, "] ", text);
    return out;
}
