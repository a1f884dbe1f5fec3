/*
 * Finds the service library among the modules loaded in the process and builds the log prefix from
 * the version in its file name. When no binary version is passed in, getLogPrefix walks the
 * modules through getModulePath and cuts the version out of the name found. Nothing is cached, so
 * each such call repeats the walk.
 */
#include "CLIEscapeHatchModule.h"

#include <link.h>

#include <vector>

#include "CLIConfig.h"
#include "CLIConfigurationVersion.h"
#include "CLIIniReader.h"
#include "QBPlatformUtf16Count.h"
#include "QBString.h"
#include "PlatformFs.h"

namespace {

int collectModule(struct dl_phdr_info* info, size_t, void* data) {
    auto* paths = static_cast<std::vector<std::string>*>(data);
    // A std::string must not be built from a null pointer; the empty entry is skipped by
    // getModulePath.
    paths->push_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
    // A nonzero result would end the walk before the remaining modules.
    return 0;
}

}  // namespace

namespace CLIEscapeHatch {

std::string getModulePath(bool directoryWanted) {
    std::vector<std::string> paths;
    dl_iterate_phdr(collectModule, &paths);
    for (const std::string& path : paths) {
        if (path.empty() || !qbplatform::fitsUtf16Buffer(path, kPlatformPathUnits)) {
            continue;
        }
        if (path.find(kLibrarySuffix) == std::string::npos || !QBContainsI(path, kLibraryBaseName)) {
            continue;
        }
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return path;
        }
        return directoryWanted ? path.substr(0, slash + 1) : path.substr(slash + 1);
    }
    return "";
}

std::string getVersionString(const std::string& clientIniText) {
    return CLIMakeConfigurationVersion(getIniValue(CLIConfig::ClientBinId, clientIniText),
                                       getIniValue(CLIConfig::DeployId, clientIniText),
                                       getIniValue(CLIConfig::ClientIniKey, clientIniText));
}

std::string getBinaryVersion() {
    return getBinaryVersion(getModulePath(false));
}

std::string getBinaryVersion(const std::string& libraryName) {
    const size_t underscore = libraryName.rfind('_');
    std::string version = underscore == std::string::npos ? "" : libraryName.substr(underscore + 1);
    const size_t dot = version.rfind('.');
    // Only the last dot ends the version, so "marrowgate_win_1.2.so" gives "1.2".
    if (dot != std::string::npos) {
        version.resize(dot);
    }
    // An empty name stays empty, which makes getLogPrefix leave out the parentheses.
    return version.empty() ? libraryName : version;
}

std::string getLogPrefix(const std::string& version) {
    return getLogPrefix(version, getBinaryVersion());
}

std::string getLogPrefix(const std::string& version, const std::string& binaryVersion) {
    // Version "2.1" with binary version "1234" gives "V2.1(1234):".
    std::string prefix = "V";
    prefix += version.empty() ? CLI_COMPONENT_VERSION : version;
    if (!binaryVersion.empty()) {
        prefix.append("(").append(binaryVersion).append(")");
    }
    prefix += ":";
    return prefix;
}

}  // namespace CLIEscapeHatch
