/*
 * Sorts a URL path into fragment, manifest or neither by its prefix, its ending and the markers
 * inside it.
 */
#include "CLIStreamingUrl.h"

#include "QBString.h"

bool CLIStreamingUrl::isStreamingFragmentUrl(const std::string& fullPath, bool allowManifest) {
    const std::string path = fullPath.substr(0, fullPath.find('?'));
    if (QBStartsWithI(path, "/ms/")) {
        if (allowManifest && (QBEndsWithI(path, ".isml/Manifest") || QBEndsWithI(path, ".ism/Manifest"))) {
            return true;
        }
        return QBContainsI(path, "/Fragments(") &&
               (QBContainsI(path, ".isml/QualityLevels(") || QBContainsI(path, ".ism/QualityLevels("));
    }
    if (QBStartsWithI(path, "/adobe/")) {
        if (allowManifest && QBEndsWith(path, ".f4m")) {
            return true;
        }
        if (QBEndsWith(path, ".bootstrap")) {
            return true;
        }
        // "/adobe/xSeg1-Frag12" passes and "/adobe/xSeg1-Frag" does not, as the last character
        // must be a digit. The prefix test above ensures that back() has a character to read.
        return path.find("Seg") != std::string::npos && path.find("-Frag") != std::string::npos &&
               path.back() >= '0' && path.back() <= '9';
    }
    return false;
}
