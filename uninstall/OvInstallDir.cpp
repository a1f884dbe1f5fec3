#include "OvInstallDir.h"

#include <cstdlib>

#include "OvLastError.h"

namespace {

bool fits(const std::string& path) {
    if (path.size() + 1 > kOvPathLimit) {
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
    return true;
}

}  // namespace

bool _ov_installDir(std::string& folder) {
    const char* configured = std::getenv(kOvInstallDirVariable);
    std::string result = configured != nullptr && *configured != '\0' ? configured : kOvDefaultInstallDir;
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();  // "<folder>/<file>" then has exactly one separator
    }
    if (!fits(result)) {
        return false;
    }
    folder = std::move(result);
    return true;
}

bool _ov_installFilePath(const char* fileName, std::string& path) {
    if (fileName == nullptr || *fileName == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    std::string folder;
    if (!_ov_installDir(folder)) {
        return false;
    }
    std::string result = folder == "/" ? "/" + std::string(fileName) : folder + "/" + fileName;
    if (!fits(result)) {
        return false;
    }
    path = std::move(result);
    return true;
}
