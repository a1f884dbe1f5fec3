/*
 * Joins the version text from its arguments and two built-in constants alone, reading no
 * configuration itself.
 */
#include "CLIConfigurationVersion.h"

std::string CLIMakeConfigurationVersion(const std::string& clientBinId, const std::string& deployId,
                                        const std::string& clientIniKey) {
    if (clientBinId.empty() || deployId.empty()) {
        return clientIniKey;
    }
    std::string version = CLI_PLATFORM_WORD;
    version.append("_").append(clientBinId).append("_").append(CLI_COMPONENT_VERSION);
    version.append("-").append(deployId);
    return version;
}
