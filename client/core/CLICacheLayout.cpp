#include "CLICacheLayout.h"

#include <unistd.h>

bool CLICacheLayout::isOwnCacheFolder(const struct stat& status) {
    return status.st_uid == ::geteuid() && (status.st_mode & S_ISVTX) == 0;
}

bool CLICacheLayout::isLayoutFolder(const std::string& below) {
    // "<cid>" (std::to_string of the customer's number), "<a>" or "known_good" at the top;
    // "<a>/<b>" below a one-character folder. Nothing deeper.
    const size_t slash = below.find('/');
    if (slash != std::string::npos) {
        return slash == 1 && below.size() == 3;
    }
    const size_t digits = below.starts_with('-') ? 1 : 0;
    const bool number =
        below.size() > digits && below.find_first_not_of("0123456789", digits) == std::string::npos;
    return below.size() == 1 || number || below == KNOWN_GOOD;
}

bool CLICacheLayout::isExposed(const struct stat& status) {
    return status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}
