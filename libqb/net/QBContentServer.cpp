/*
 * Picks the content server's host anew on each call, environment before built-in default, and
 * builds https URLs from it.
 */
#include "QBContentServer.h"

#include <cstdlib>

namespace QBContentServer {

std::string getServer() {
    const char* value = std::getenv(OVERRIDE_VARIABLE);
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return DEFAULT_HOST;
}

std::string makeUrl(const std::string& path) {
    return "https://" + getServer() + path;
}

}  // namespace QBContentServer
